/*
 * Carries out cat, head, tail and grep on a resolved path. read_files_action tries three routes in
 * order: cat on a spreadsheet returns rows, a structured document is first extracted to a shadow
 * text file, and the rest is read directly. Document reads use the same line and grep readers on
 * the shadow file, then put the document's own path and extraction details into the result. For
 * pptx, the pictures are also unpacked into the session folder and the links in the text pointed
 * at them. Successful reads end by attaching the next read request.
 */
#include "tools/files/files_document_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "documents/document_types.h"
#include "documents/ooxml_package.h"
#include "documents/spreadsheet.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/media_types.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/files/files_continuation.h"
#include "tools/files/files_grep.h"
#include "tools/files/files_provenance.h"
#include "tools/files/files_text_read.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Accepts a name only if joining it to the picture folder gives an entry directly in that folder:
// separators of either kind, "." and "..", and drive forms such as "C:x" are refused.
bool is_plain_picture_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return !(name.size() >= 2 && name[1] == ':');
}

// Creates the picture exclusively; an existing entry (file or link) is left untouched.
Status write_new_picture(const fs::path& target, std::string_view bytes) {
  // O_EXCL makes the check and the creation one step, so an entry that appeared after the caller's
  // lstat gives EEXIST, which counts as success.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode_for(target, 0644)));
  if (!fd) {
    if (errno == EEXIST) return ok();
    return fail(os_error_text(errno));
  }
  if (Status s = write_all_fd(fd.get(), bytes); !s) return s;
  return ok();
}

// `stop` and `link_root` are left for the caller to set. The empty pattern is only a fallback, as
// both callers refuse a grep without a pattern first.
GrepRequest grep_request_of(const FilesReadRequest& request, const fs::path& target) {
  const FsArgs& args = request.args;
  return GrepRequest{.target = target,
                     .pattern = args.pattern.value_or(""),
                     .recursive = args.recursive.value_or(false),
                     .context_before = args.context_before.value_or(10),
                     .context_after = args.context_after.value_or(10),
                     .max_matches = request.limit,
                     .offset = request.offset};
}

// Only head uses both limit and offset; tail takes the limit alone and cat neither. grep does not
// come here, as the callers branch it off.
Result<Json> read_plain_action(const FilesReadRequest& request, const fs::path& target) {
  if (request.action == "cat") return read_file_value(target);
  if (request.action == "head") return read_head_lines(target, request.limit, request.offset);
  if (request.action == "tail") return read_tail_lines(target, request.limit);
  return fail("Unknown files action: " + std::string(request.action));
}

}  // namespace

// Expects the extension without its dot: "XLSX" matches, ".xlsx" does not.
bool is_spreadsheet_extension(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "xls" || lower == "xlsx";
}

// The file name decides first. Metadata can only add to that, for a path whose extension does not
// show that it is a workbook.
bool is_spreadsheet(const fs::path& path, const std::optional<PathHandleMetadata>& metadata) {
  if (is_spreadsheet_extension(lowercase_extension(path))) return true;
  if (!metadata) return false;
  if (metadata->original_type && is_spreadsheet_extension(*metadata->original_type)) return true;
  if (!metadata->mime_type) return false;
  const std::string mime = ascii_lower(*metadata->mime_type);
  return mime == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" ||
         mime == "application/vnd.ms-excel";
}

// Gives no handle when the deck has no image parts. Otherwise it gives the folder's handle, even
// if some pictures were skipped for their name or size.
Result<std::optional<std::string>> extract_pptx_images(const fs::path& document, const fs::path& session_folder) {
  auto package = OoxmlPackage::open(document);
  if (!package) return fail(std::move(package.error()));
  // These point into the part list owned by `package`, which must outlive them.
  std::vector<const OoxmlPart*> pictures;
  for (const OoxmlPart& part : package->parts()) {
    if (part.content_type.starts_with("image/")) pictures.push_back(&part);
  }
  if (pictures.empty()) return std::optional<std::string>();
  // The key depends on the path alone, so repeated reads of one document share a folder and find
  // the pictures written earlier.
  const std::string key = fnv1a64_hex(path_display_text(document));
  const fs::path folder = session_folder / "pptx_images" / key;
  if (Status made = create_dir_all(folder); !made) return fail(std::move(made.error()));
  std::uint64_t written_bytes = 0;
  for (const OoxmlPart* picture : pictures) {
    // "ppt/media/image1.png" gives "image1.png". Without a slash, rfind returns npos, and adding 1
    // wraps to 0, which keeps the whole name.
    const std::string_view name = std::string_view(picture->name).substr(picture->name.rfind('/') + 1);
    if (!is_plain_picture_name(name)) continue;
    const fs::path target = folder / std::string(name);
    struct stat info {};
    // Tested before the part is read, so a picture already there costs no extraction and does not
    // count toward the total. lstat also sees a link whose target is gone.
    if (::lstat(target.c_str(), &info) == 0) continue;
    if (written_bytes >= kPptxPicturesMaxBytes) break;
    auto bytes = package->read_part(picture->name, nullptr, kPptxPictureMaxBytes);
    if (!bytes) {
      // This relies on how read_part words its error. If that prefix changes, one oversized
      // picture would end the whole extraction instead of being skipped.
      if (bytes.error().starts_with("part too large")) continue;  // not extracted; the text still reads
      return fail(std::move(bytes.error()));
    }
    // The total covers what this call writes. The first picture that would exceed it ends the
    // loop, so later, smaller ones are not tried either.
    if (written_bytes + bytes->size() > kPptxPicturesMaxBytes) break;
    if (Status written = write_new_picture(target, *bytes); !written) return fail(std::move(written.error()));
    written_bytes += bytes->size();
  }
  return std::optional<std::string>("@session/pptx_images/" + key);
}

// Puts the folder handle before bare file names in Markdown links: with handle H,
// "![a](image1.png)" becomes "![a](H/image1.png)".
void rewrite_markdown_link_targets(Json& result, std::string_view folder_handle) {
  if (!result.is_object()) return;
  const auto found = result.find("content");
  if (found == result.end() || !found->is_string()) return;
  Json* content = &*found;
  // `text` refers to the string inside `content`, so the new text is built in `out` and moved in
  // only after the last read of `text`.
  const std::string& text = content->get_ref<const std::string&>();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("](", pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open + 2 - pos);
    const std::size_t close = text.find(')', open + 2);
    // Without a closing parenthesis there is no target to rewrite. The "](" is already copied, and
    // the rest follows unchanged after the loop.
    if (close == std::string::npos) {
      pos = open + 2;
      continue;
    }
    const std::string_view target = std::string_view(text).substr(open + 2, close - open - 2);
    // Empty targets, those with a slash and those starting with "http" are copied as they are.
    if (!target.empty() && target.find('/') == std::string_view::npos && !target.starts_with("http")) {
      out.append(folder_handle);
      out += '/';
    }
    out.append(target);
    out += ')';
    pos = close + 1;
  }
  out.append(text, pos);
  *content = std::move(out);
}

void attach_document_fields(Json& result, const fs::path& document, const NormalizedDocument& record) {
  if (!result.is_object()) return;
  const std::string document_text = path_display_text(document);
  // contains is asked first because operator[] on a mutable object would insert a null "matches".
  // The matches name the shadow file that was searched, so each "file" is replaced by the
  // document's path.
  if (Json* matches = result.contains("matches") ? &result["matches"] : nullptr; matches && matches->is_array()) {
    for (Json& match : *matches) {
      if (match.is_object() && match.contains("file")) match["file"] = document_text;
    }
  }
  result["cache_hit"] = record.cache_hit;
  result["content_kind"] = record.content_kind;
  result["document_char_count"] = record.char_count;
  result["document_line_count"] = record.line_count;
  result["extraction_mode"] = record.extraction_mode;
  result["extraction_status"] = record.extraction_status;
  result["normalized"] = record.normalized;
  // The one field that names the shadow file; "path" below holds the document itself.
  result["normalized_read_target"] = path_display_text(record.shadow_text_path);
  result["original_type"] = record.original_type;
  result["path"] = document_text;
  result["sections"] = record.sections;
  result["type"] = "document";
}

// An empty optional means the request is not a document read and the caller should go on; a failed
// Result means it was one and went wrong. `stop` reaches only the grep, not the extraction or the
// line reads.
std::optional<Result<Json>> dispatch_document_read(LiveSessionRuntime& runtime, const FilesReadRequest& request,
                                                   std::stop_token stop) {
  const std::string_view action = request.action;
  if (action != "cat" && action != "head" && action != "tail" && action != "grep") return std::nullopt;
  const FsArgs& args = request.args;
  const std::optional<PathHandleMetadata> metadata = path_handle_metadata_of(runtime, args.path_ref);
  if (action == "cat" && is_spreadsheet(request.path, metadata)) return std::nullopt;
  // Either sign is enough: metadata marking the handle as a document, or a structured document's
  // extension.
  const bool marked_document = metadata && metadata->content_kind && ascii_iequals(*metadata->content_kind, "document");
  if (!marked_document && !is_structured_document_extension(lowercase_extension(request.path))) return std::nullopt;

  auto record = extract_document_text(request.path, metadata ? metadata->original_type : std::nullopt,
                                      metadata ? metadata->mime_type : std::nullopt);
  if (!record) return Result<Json>(fail(std::move(record.error())));
  // A reference into `record`, which therefore has to stay alive until the read is done.
  const fs::path& target = record->shadow_text_path;
  Result<Json> result = fail(std::string());
  if (action == "grep") {
    if (!args.pattern) return Result<Json>(fail("pattern required for grep"));
    GrepRequest grep = grep_request_of(request, target);
    grep.stop = stop;
    result = grep_files(grep);
  } else {
    result = read_plain_action(request, target);
  }
  if (!result) return result;
  if (record->original_type == "pptx") {
    auto pictures = extract_pptx_images(request.path, clone_workspace_root(runtime));
    // A failed picture extraction is dropped on purpose of the text: the read still succeeds, with
    // its links unchanged and no image_dir_handle.
    if (pictures && *pictures) {
      rewrite_markdown_link_targets(*result, **pictures);
      if (result->is_object()) (*result)["image_dir_handle"] = **pictures;
    }
  }
  attach_document_fields(*result, request.path, *record);
  attach_next_read_request(*result, args);
  return result;
}

Result<Json> read_files_action(LiveSessionRuntime& runtime, const FilesReadRequest& request, std::stop_token stop) {
  const FsArgs& args = request.args;
  // Only cat gets workbook rows; head, tail and grep on the same file go on to the document check
  // below.
  if (request.action == "cat" && is_spreadsheet(request.path, path_handle_metadata_of(runtime, args.path_ref))) {
    auto rows = read_spreadsheet_text(request.path, request.offset, request.limit, stop);
    if (!rows) return rows;
    attach_next_read_request(*rows, args);
    return rows;
  }
  if (auto taken = dispatch_document_read(runtime, request, stop)) return std::move(*taken);
  Result<Json> result = fail(std::string());
  if (request.action == "grep") {
    if (!args.pattern) return fail("pattern required for grep");
    GrepRequest grep = grep_request_of(request, request.path);
    grep.stop = stop;
    // When the root cannot be resolved the grep still runs, with link_root left at its default.
    if (auto root = resolve_path_handle_root(runtime, args.path_ref, FsPathIntent::read)) grep.link_root = *root;
    result = grep_files(grep);
  } else {
    result = read_plain_action(request, request.path);
  }
  if (!result) return result;
  attach_next_read_request(*result, args);
  return result;
}

}  // namespace halvet
