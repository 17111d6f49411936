/*
 * Opens a zip package, lists its entries with their content types and hands out part bytes either
 * whole or piece by piece. Opening builds a name index, then reads the types part through the same
 * reading path that callers use. The archive handle, the index and the running count of inflated
 * bytes sit in one shared state, which package copies and streaming sources keep alive together.
 * Both ways of reading charge that count, so the package limit applies to the sum of the reads and
 * not to a single part.
 */
#include "documents/ooxml_package.h"

#include <zip.h>

#include <algorithm>
#include <map>

#include <pugixml.hpp>

#include "infra/text.h"

namespace halvet {

// Closing uses zip_discard, which drops the archive without writing anything back. It runs when
// the last package copy or streaming source lets go of the state.
struct OoxmlPackage::State {
  zip_t* archive = nullptr;
  std::vector<OoxmlPart> parts;
  std::map<std::string, zip_uint64_t, std::less<>> index;
  // Grows over the life of the state and is not reset: reading the same part in two calls charges
  // it twice.
  mutable std::uint64_t inflated = 0;  // bytes read from the package so far
  ~State() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

// The text belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
std::string ooxml_zip_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// The view points into the node's own name, so it must not outlive the document. A name without a
// colon comes back whole.
std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

OoxmlZipFailure classify_ooxml_zip_error(int zip_code) {
  switch (zip_code) {
    case ZIP_ER_OK: return OoxmlZipFailure::none;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS: return OoxmlZipFailure::not_an_archive;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_EOF: return OoxmlZipFailure::io;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP: return OoxmlZipFailure::password;
    case ZIP_ER_CRC: return OoxmlZipFailure::checksum;
    // Codes without a case of their own, such as ZIP_ER_COMPNOTSUPP, end here, so a new code needs
    // a case only if readers must tell it apart.
    default: return OoxmlZipFailure::unsupported;
  }
}

Result<OoxmlPackage> OoxmlPackage::open(const std::filesystem::path& path, int* zip_code) {
  auto state = std::make_shared<State>();
  int code = 0;
  if (zip_code != nullptr) *zip_code = 0;
  state->archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (state->archive == nullptr) {
    if (zip_code != nullptr) *zip_code = code;
    return fail(ooxml_zip_error(code));
  }
  const zip_int64_t count = zip_get_num_entries(state->archive, 0);
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned
  // one. Folder entries count towards this limit although they are left out of the parts below.
  if (count < 0 || static_cast<std::uint64_t>(count) > kOoxmlMaxEntries) return fail("too many entries in package");
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(state->archive, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) continue;
    std::string name = raw;
    if (name.empty() || name.back() == '/') continue;
    // When two entries share a name, emplace keeps the first, so reads by name get the first entry
    // while parts lists both. The name is copied here and moved on the next line, so the two steps
    // cannot be swapped.
    state->index.emplace(name, static_cast<zip_uint64_t>(i));
    state->parts.push_back(OoxmlPart{.name = std::move(name), .content_type = {}});
  }
  // The package and the local pointer share one state, so the types filled in below through
  // state->parts are seen by the returned package.
  OoxmlPackage package(state);
  if (package.has_part("[Content_Types].xml")) {
    auto types = package.read_part("[Content_Types].xml");
    if (!types) return fail(std::move(types.error()));
    pugi::xml_document doc;
    // If the XML does not parse, the block is skipped and the package still opens with empty
    // types. A types part that is present but cannot be read fails the open above.
    if (doc.load_buffer(types->data(), types->size(), pugi::parse_default & ~pugi::parse_doctype)) {
      std::map<std::string, std::string> defaults;  // lower-case extension -> type
      std::map<std::string, std::string> overrides;  // part name -> type
      for (pugi::xml_node node : doc.document_element().children()) {
        // Testing the end of the name accepts a namespace prefix, so "ct:Default" is handled like
        // "Default".
        const std::string_view kind = node.name();
        if (kind.ends_with("Default")) {
          defaults[ascii_lower(node.attribute("Extension").value())] = node.attribute("ContentType").value();
        } else if (kind.ends_with("Override")) {
          std::string part = node.attribute("PartName").value();
          // Part names here start with a slash while zip entry names do not:
          // "/ppt/media/image1.png" must become "ppt/media/image1.png" to match below.
          if (part.starts_with('/')) part.erase(0, 1);
          overrides[part] = node.attribute("ContentType").value();
        }
      }
      for (OoxmlPart& part : state->parts) {
        if (auto o = overrides.find(part.name); o != overrides.end()) {
          part.content_type = o->second;
          continue;
        }
        const std::size_t dot = part.name.rfind('.');
        // A slash after the last dot means that the dot belongs to a folder: "a.b/c" has no
        // extension and keeps an empty type, while "_rels/.rels" has the extension "rels".
        if (dot == std::string::npos || part.name.find('/', dot) != std::string::npos) continue;
        if (auto d = defaults.find(ascii_lower(part.name.substr(dot + 1))); d != defaults.end()) {
          part.content_type = d->second;
        }
      }
    }
  }
  return package;
}

const std::vector<OoxmlPart>& OoxmlPackage::parts() const { return state_->parts; }

bool OoxmlPackage::has_part(std::string_view name) const { return state_->index.find(name) != state_->index.end(); }

// Reads the part once, keeping bytes as far as the declared size allows, and a second time only if
// some were not kept. A caller can lower the part limit with max_bytes but not raise it.
Result<std::string> OoxmlPackage::read_part(std::string_view name, int* zip_code, std::uint64_t max_bytes) const {
  const std::uint64_t limit = std::min(max_bytes, kOoxmlMaxPartBytes);
  if (zip_code != nullptr) *zip_code = 0;
  const auto found = state_->index.find(name);
  if (found == state_->index.end()) return fail("part not found: " + std::string(name));
  // The header's size only decides how much to reserve. While the inflated bytes stay
  // within it they are kept; past it (a header that lies, or a part over the limit) the
  // rest is only counted, and a part that then proves within the limits is read again
  // into a buffer of its real size. No part over the limit is ever held in memory.
  zip_stat_t stat;
  zip_stat_init(&stat);
  std::uint64_t expected = 0;
  // Without a usable size, expected stays 0; the first pass then only counts a non-empty part and
  // the second pass fetches it.
  if (zip_stat_index(state_->archive, found->second, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
    expected = stat.size;
  }
  const auto read_into = [&](std::string* out, std::uint64_t keep_up_to, bool count) -> Result<std::uint64_t> {
    zip_file_t* file = zip_fopen_index(state_->archive, found->second, 0);
    if (file == nullptr) {
      if (zip_code != nullptr) *zip_code = zip_error_code_zip(zip_get_error(state_->archive));
      return fail(std::string(zip_strerror(state_->archive)));
    }
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
      if (got < 0) {
        if (zip_code != nullptr) *zip_code = zip_error_code_zip(zip_file_get_error(file));
        std::string error = zip_file_strerror(file);
        zip_fclose(file);
        return fail(std::move(error));
      }
      if (got == 0) break;
      const auto size = static_cast<std::uint64_t>(got);
      // A piece is kept whole or not at all, and once one is dropped the total is past the mark
      // for the later ones too. With a declared size of 70,000 and a real one of 100,000, a first
      // piece of 65,536 bytes is kept and the next, of 34,464, is only counted.
      if (out != nullptr && total + size <= keep_up_to) out->append(buffer, size);
      total += size;
      if (count) state_->inflated += size;
      if (total > limit) {
        zip_fclose(file);
        return fail("part too large: " + std::string(name));
      }
      if (count && state_->inflated > kOoxmlMaxPackageBytes) {
        zip_fclose(file);
        return fail("package too large");
      }
    }
    zip_fclose(file);
    return total;
  };
  std::string out;
  const std::uint64_t keep = expected <= limit ? expected : 0;
  out.reserve(keep);
  Result<std::uint64_t> total = read_into(&out, keep, true);
  if (!total) return fail(std::move(total.error()));
  // Equal sizes mean that no piece was dropped; an empty part also returns here, with 0 on both
  // sides.
  if (*total == out.size()) return out;
  std::string whole;
  whole.reserve(*total);
  out = std::string();
  // This pass passes false for count, as the first one already charged these bytes to the package.
  Result<std::uint64_t> again = read_into(&whole, *total, false);
  if (!again) return fail(std::move(again.error()));
  if (*again != whole.size()) return fail("part changed while it was read: " + std::string(name));
  return whole;
}

Result<OoxmlPackage::PartSource> OoxmlPackage::stream_part(std::string_view name, std::uint64_t max_bytes) const {
  const std::uint64_t limit = std::min(max_bytes, kOoxmlMaxPartBytes);
  const auto found = state_->index.find(name);
  if (found == state_->index.end()) return fail("part not found: " + std::string(name));
  zip_file_t* opened = zip_fopen_index(state_->archive, found->second, 0);
  if (opened == nullptr) return fail(std::string(zip_strerror(state_->archive)));
  // The source keeps the archive open as long as it lives.
  std::shared_ptr<zip_file_t> file(opened, [state = state_](zip_file_t* f) { zip_fclose(f); });
  // Copies of the source share the open file and its read position, but each copy carries its own
  // total.
  return PartSource([state = state_, file, limit, part = std::string(name),
                     total = std::uint64_t{0}](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
    const zip_int64_t got = zip_fread(file.get(), buffer, size);
    if (got < 0) return fail(std::string(zip_file_strerror(file.get())));
    const auto count = static_cast<std::uint64_t>(got);
    total += count;
    state->inflated += count;
    // The limits are tested after the piece has been read and counted, so the piece that crosses
    // one is reported as an error instead of a size. As the total does not shrink, calling again
    // after that fails as well.
    if (total > limit) return fail("part too large: " + part);
    if (state->inflated > kOoxmlMaxPackageBytes) return fail("package too large");
    return static_cast<std::size_t>(count);
  });
}

}  // namespace halvet
