/*
 * Checks paths into a skill folder, lists its files and builds the preview of a single one.
 * resolve_skill_file takes a path through three stages: its text alone, the rules for the access
 * mode, then the disk, where symbolic links must not lead outside. Its absolute and relative paths
 * are what build_skill_file_preview needs; that picks a kind from the extension and the first
 * bytes, loads the content within the limit for that kind and summarizes Markdown front matter.
 * The JSON functions only give finished results their output form.
 */
#include "skills/skill_file_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "infra/yaml_reader.h"
#include "skills/skill_names.h"
#include "skills/skill_paths.h"
#include "skills/skill_service.h"
#include "skills/skill_store.h"
#include "skills/skill_context_policy.h"

namespace halvet {

namespace fs = std::filesystem;

// ---- Names and paths -----------------------------------------------------------------------

Result<std::string> validate_skill_name(std::string_view name) {
  // The trimmed form is what gets checked and returned, so callers must go on with the result and
  // not with their argument.
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return fail("skill name must not be empty");
  if (!is_valid_skill_name(trimmed)) return fail("INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  return trimmed;
}

namespace {

constexpr std::string_view kSkillFilePathForbidden = "SKILL_FILE_PATH_FORBIDDEN: ";

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Looks at the text only and never at the disk. Empty and "." parts are dropped, so "docs//./a.md"
// becomes "docs/a.md". A ".." is refused and not resolved: "a/../b" fails although it would stay
// inside.
Result<fs::path> validate_skill_relative_path(std::string_view path) {
  std::string_view text = trim(path);
  if (text.empty()) return fail(concat(kSkillFilePathForbidden, "empty path"));
  // A drive prefix is recognised on every platform. "C:/x" is reported as an absolute path, "C:x"
  // and a bare "C:" as traversal.
  const bool drive = text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':';
  if ((drive && text.size() >= 3 && is_skill_path_separator(text[2])) || starts_with(text, "\\\\")) {
    return fail(concat(kSkillFilePathForbidden, "absolute paths are not allowed"));
  }
  const std::string traversal = concat(kSkillFilePathForbidden, "path traversal is not allowed (", path, ")");
  // A drive without a separator, or a leading separator (a root), is the first component.
  if (drive || is_skill_path_separator(text[0])) return fail(traversal);
  fs::path normalized;
  std::size_t start = 0;
  // start may equal the size, which gives one last empty part after a trailing separator: "a/"
  // yields "a" and an empty part that is skipped. Then start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_skill_path_separator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Must stand before the hidden-name test, since ".." also begins with a dot and would get the
    // wrong message.
    if (part == "..") return fail(traversal);
    if (part.front() == '.') return fail(concat(kSkillFilePathForbidden, "hidden paths are not allowed (", path, ")"));
    normalized /= std::string(part);
  }
  // Reached when every part was dropped, as with "." or "./.".
  if (normalized.empty()) return fail(concat(kSkillFilePathForbidden, "empty normalized path"));
  return normalized;
}

OrderedJson skill_file_nodes_json(const std::vector<SkillFileNode>& nodes) {
  OrderedJson out = OrderedJson::array();
  for (const SkillFileNode& node : nodes) {
    OrderedJson item;
    item["name"] = node.name;
    item["relative_path"] = node.relative_path;
    item["kind"] = node.directory ? "directory" : "file";
    // Files get the key too, with an empty array, so each node has the same shape.
    item["children"] = skill_file_nodes_json(node.children);
    out.push_back(std::move(item));
  }
  return out;
}

// Reads one level completely, sorts it and only then descends. Symbolic links are left out, so the
// walk cannot leave the folder or run in a circle through them. A subfolder that cannot be opened
// fails the whole walk, whereas an entry whose type cannot be read is passed over. skill_dir is
// only handed down.
Result<std::vector<SkillFileNode>> walk_skill_dir(const fs::path& skill_dir, const fs::path& absolute_dir,
                                                  const fs::path& relative_dir) {
  struct Listed {
    std::string name;
    std::string sort_key;
    fs::path path;
    bool directory = false;
  };
  std::error_code ec;
  fs::directory_iterator it(absolute_dir, ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<Listed> listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status() describes the link itself; status() would follow it, and the link test
    // below would never be true.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    // The cleaned name is used for display, sorting and relative_path, while `path` keeps the raw
    // bytes, so a folder whose name is not UTF-8 can still be opened for the descent.
    std::string name = sanitize_utf8(it->path().filename().native());
    if (name.empty() || name.front() == '.' || fs::is_symlink(status)) continue;
    std::string key = ascii_lower(name);
    listed.push_back({std::move(name), std::move(key), it->path(), fs::is_directory(status)});
  }
  // Folders first, then by lower-case name. Names that differ only in case, such as README and
  // Readme, compare equal, and the stable sort leaves them in the order the directory gave.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.directory != b.directory) return a.directory;
    return a.sort_key < b.sort_key;
  });

  std::vector<SkillFileNode> nodes;
  nodes.reserve(listed.size());
  for (Listed& entry : listed) {
    const fs::path relative = relative_dir / entry.name;
    SkillFileNode node{entry.name, path_to_slash_string(relative), entry.directory, {}};
    if (entry.directory) {
      auto children = walk_skill_dir(skill_dir, entry.path, relative);
      if (!children) return fail(std::move(children.error()));
      node.children = std::move(*children);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Expects a relative path that validate_skill_relative_path has accepted. Links are followed: one
// that ends inside the folder is fine, one that leads out is refused. The path returned is the
// plain joined one, not the canonical one used for the comparison.
Result<fs::path> locate_skill_file(const fs::path& skill_dir, const fs::path& relative) {
  const fs::path absolute = skill_dir / relative;
  const std::string shown = path_to_slash_string(relative);
  struct stat info {};
  // Any failure of stat is reported this way, a missing permission included. The call also has to
  // come before canonical(), which fails for a path that does not exist.
  if (::stat(absolute.c_str(), &info) != 0) return fail(concat("SKILL_FILE_NOT_FOUND: '", shown, "'"));
  if (!S_ISREG(info.st_mode)) return fail(concat("SKILL_FILE_NOT_READABLE: '", shown, "' is not a file"));
  std::error_code ec;
  const fs::path root = fs::canonical(skill_dir, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path target = fs::canonical(absolute, ec);
  if (ec) return fail(os_error_text(ec));
  // Compares component by component, not as strings. With the root /s/demo, the target /s/demo-2/a
  // shares the leading characters but differs at "demo-2", so root_end stops short of the end and
  // the path is refused.
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end()) {
    return fail(concat("SKILL_FILE_PATH_FORBIDDEN: '", absolute.string(), "' escapes skill root"));
  }
  return absolute;
}

// ---- Preview pieces ------------------------------------------------------------------------

std::string skill_file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // Only the part behind the last dot counts: "a.tar.gz" gives "gz". A name whose only dot comes
  // first, such as ".env", has no extension.
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return ascii_lower(extension);
}

bool is_preview_image_extension(std::string_view lower_extension) {
  static constexpr std::array<std::string_view, 7> kImages{"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg"};
  return std::find(kImages.begin(), kImages.end(), lower_extension) != kImages.end();
}

std::string mime_hint_for_path(const fs::path& path) {
  struct MimeRow {
    std::string_view extension;
    std::string_view mime;
  };
  // The lookup uses the lower-cased extension, so a row in upper case would never match. A file
  // without an extension falls through to the general type.
  static constexpr MimeRow kMimeRows[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"py", "text/x-python"},
      {"rs", "text/rust"},
      {"js", "text/javascript"},
      {"ts", "text/typescript"},
      {"json", "application/json"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const std::string extension = skill_file_extension(path);
  for (const MimeRow& row : kMimeRows) {
    if (row.extension == extension) return std::string(row.mime);
  }
  return "application/octet-stream";
}

std::string image_data_url(const fs::path& path, std::string_view bytes) {
  // The type in the URL follows from the file name; the bytes are not examined.
  return concat("data:", mime_hint_for_path(path), ";base64,", base64_encode(bytes));
}

namespace {

// The sample without a multi-byte sequence that its end cuts off (only a lead byte and
// fewer continuation bytes than it announces).
std::string_view without_cut_tail(std::string_view sample) {
  // Walks back from the end over continuation bytes (10xxxxxx) to the byte that leads them,
  // looking at four bytes at most.
  std::size_t continuation = 0;
  for (std::size_t i = sample.size(); i > 0 && continuation < 4; --i) {
    const auto byte = static_cast<unsigned char>(sample[i - 1]);
    if ((byte & 0xC0) == 0x80) {
      ++continuation;
      continue;
    }
    // The lead byte tells the length of its sequence. For E2 82 AC cut after 82, need is 3 and one
    // continuation byte was seen; 3 > 2, so the text is cut before E2. With AC present 3 > 3 fails
    // and the sample stays whole. ASCII gives 0 and is never cut.
    const std::size_t need = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 0;
    if (need > continuation + 1) return sample.substr(0, i - 1);
    break;
  }
  return sample;
}

}  // namespace

std::string_view skill_preview_kind(std::string_view lower_extension, std::string_view sample) {
  static constexpr std::array<std::string_view, 11> kBinaryExtensions{"gz",  "7z",  "pdf",  "doc",  "ppt", "xls",
                                                                      "zip", "tar", "docx", "pptx", "xlsx"};
  // The extension decides before the bytes do: an svg is an image although it holds text, and a
  // docx is binary whatever the sample shows.
  if (is_preview_image_extension(lower_extension)) return "image";
  if (std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), lower_extension) != kBinaryExtensions.end()) {
    return "binary";
  }
  // NUL is valid UTF-8, so the test below would let it through.
  if (sample.find('\0') != std::string_view::npos) return "binary";
  // A sample can stop in the middle of a character, which must not turn a text file into a binary
  // one; the second attempt forgives just that. Invalid bytes further forward still mean binary.
  if (!is_valid_utf8(sample) && !is_valid_utf8(without_cut_tail(sample))) return "binary";
  if (lower_extension == "md" || lower_extension == "markdown") return "markdown";
  return "text";
}

namespace {

// Gives the display text of a scalar. A null is kept as the text "null", while a blank string
// gives none, just like a sequence or a mapping.
std::optional<std::string> yaml_scalar_text(const YAML::Node& node) {
  if (node.IsSequence() || node.IsMap()) return std::nullopt;
  const Json value = yaml_scalar_json(node);
  if (value.is_null()) return std::string("null");
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // JSON has no notation for these values and dump() would write null, so they get their YAML
  // spelling here.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) return std::string(".nan");
    if (std::isinf(number)) return std::string(number > 0 ? ".inf" : "-.inf");
  }
  if (value.is_number()) return value.dump();
  std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> render_yaml_compact(const YAML::Node& node) {
  std::string text;
  // JSON text is preferred. What cannot be converted is emitted as YAML, with line breaks turned
  // into spaces to keep the value on one line.
  if (auto json = yaml_to_json(node)) {
    text = to_json_text(*json);
  } else {
    YAML::Emitter out;
    out << node;
    text = out.c_str();
    std::replace(text.begin(), text.end(), '\n', ' ');
  }
  std::string trimmed(trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Nested mappings become dotted keys: under "metadata", {a: 1, b: {c: 2}} gives metadata.a = 1 and
// metadata.b.c = 2. A sequence stays a single entry in compact form, and an empty mapping adds
// nothing.
void flatten_frontmatter_value(const std::string& prefix, const YAML::Node& node,
                               std::vector<SkillFrontmatterExtra>& extras) {
  // Nodes with a local tag are not opened. They go to the scalar case at the end, which yields
  // nothing for a tagged sequence or mapping.
  if (!yaml_has_local_tag(node) && node.IsSequence()) {
    if (auto text = render_yaml_compact(node)) extras.push_back({prefix, std::move(*text)});
    return;
  }
  if (!yaml_has_local_tag(node) && node.IsMap()) {
    for (const auto& entry : node) {
      auto key = yaml_scalar_text(entry.first);
      // A key without scalar text cannot form a dotted name, so the whole mapping is rendered as
      // one value under the prefix instead.
      if (!key) {
        if (auto text = render_yaml_compact(node)) extras.push_back({prefix, std::move(*text)});
        return;
      }
      flatten_frontmatter_value(prefix.empty() ? *key : prefix + "." + *key, entry.second, extras);
    }
    return;
  }
  if (auto text = yaml_scalar_text(node)) extras.push_back({prefix, std::move(*text)});
}

}  // namespace

std::optional<SkillFrontmatterSummary> summarize_frontmatter(std::string_view markdown) {
  std::optional<YAML::Node> document = split_frontmatter(markdown);
  if (!document || !document->IsMap()) return std::nullopt;
  SkillFrontmatterSummary summary;
  for (const auto& entry : *document) {
    auto key = yaml_scalar_text(entry.first);
    if (!key) continue;
    // Only top-level keys are matched here. A name or description that is a sequence or mapping
    // stays unset and does not move to the extras.
    if (*key == "name") {
      summary.name = yaml_scalar_text(entry.second);
    } else if (*key == "description") {
      summary.description = yaml_scalar_text(entry.second);
    } else {
      flatten_frontmatter_value(*key, entry.second, summary.extras);
    }
  }
  // None instead of an empty summary, so that serialize_frontmatter_field leaves the "frontmatter"
  // key out altogether.
  if (!summary.name && !summary.description && summary.extras.empty()) return std::nullopt;
  return summary;
}

OrderedJson skill_frontmatter_json(const SkillFrontmatterSummary& summary) {
  OrderedJson out = OrderedJson::object();
  if (summary.name) out["name"] = *summary.name;
  if (summary.description) out["description"] = *summary.description;
  OrderedJson extras = OrderedJson::array();
  for (const SkillFrontmatterExtra& extra : summary.extras) {
    OrderedJson item;
    item["key"] = extra.key;
    item["value"] = extra.value;
    extras.push_back(std::move(item));
  }
  // Written even when empty, unlike name and description, which are missing when unset.
  out["extras"] = std::move(extras);
  return out;
}

void serialize_frontmatter_field(OrderedJson& view, const std::optional<SkillFrontmatterSummary>& frontmatter) {
  if (frontmatter) view["frontmatter"] = skill_frontmatter_json(*frontmatter);
}

Result<ResolvedSkillFile> resolve_skill_file(const fs::path& skill_dir, std::string_view path_text) {
  // The order matters: the text check comes first, so no ".." or absolute path reaches the mode
  // rules or the file system, and both later steps work on the normalized path.
  Result<fs::path> relative = validate_skill_relative_path(path_text);
  if (!relative) return fail(std::move(relative.error()));
  if (Result<SkillPathKind> kind = check_skill_file_target(*relative, SkillFileMode::sidebar_read); !kind)
    return fail(std::move(kind.error()));
  Result<fs::path> absolute = locate_skill_file(skill_dir, *relative);
  if (!absolute) return fail(std::move(absolute.error()));
  return ResolvedSkillFile{std::move(*absolute), std::move(*relative)};
}

OrderedJson skill_file_preview_json(const SkillFilePreview& preview) {
  OrderedJson out;
  out["skill"] = preview.skill;
  out["relative_path"] = preview.relative_path;
  out["file_ref"] = preview.file_ref;
  out["preview_kind"] = preview.preview_kind;
  out["content"] = optional_text(preview.content);
  serialize_frontmatter_field(out, preview.frontmatter);
  out["size_bytes"] = preview.size_bytes;
  out["mime_hint"] = preview.mime_hint;
  out["can_open_in_system_app"] = preview.can_open_in_system_app;
  return out;
}

namespace {

// The first bytes of a file, read without following anything beyond the open.
Result<std::string> read_preview_sample(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::string sample(kSkillPreviewSampleBytes, '\0');
  std::size_t filled = 0;
  // read() may return fewer bytes than asked for, so it is repeated until the sample is full or
  // the file ends; a call interrupted by a signal is simply tried again.
  while (filled < sample.size()) {
    const ssize_t n = ::read(fd.get(), sample.data() + filled, sample.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes the buffer was filled with. Left in, they would make each file shorter
  // than the sample look binary to skill_preview_kind.
  sample.resize(filled);
  return sample;
}

}  // namespace

// The kind comes from the sample and the size from stat; the content is then read separately
// through the service. sent_path appears only in the message about size, so the caller sees the
// path as it was sent.
Result<SkillFilePreview> build_skill_file_preview(const SkillService& service, const SkillRecord& record,
                                                  const fs::path& absolute, const fs::path& relative,
                                                  std::string_view sent_path) {
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) return fail(os_error_text(errno));
  Result<std::string> sample = read_preview_sample(absolute);
  if (!sample) return fail(std::move(sample.error()));
  const std::string extension = skill_file_extension(absolute);

  SkillFilePreview preview;
  preview.skill = record.name;
  preview.relative_path = path_to_slash_string(relative);
  preview.file_ref = concat(skillfs_handle(record.name), "/", preview.relative_path);
  preview.size_bytes = static_cast<std::uint64_t>(info.st_size);
  preview.mime_hint = mime_hint_for_path(absolute);
  preview.preview_kind = std::string(skill_preview_kind(extension, *sample));

  const bool textual = preview.preview_kind == "markdown" || preview.preview_kind == "text";
  // Tested before the content is read, so oversized text is never loaded. It is an error here,
  // whereas an oversized image merely loses its content. A file of exactly the limit passes.
  if (textual && preview.size_bytes > kSkillPreviewMaxTextBytes)
    return fail(concat("SKILL_FILE_TOO_LARGE_FOR_PREVIEW: '", sent_path, "' exceeds ", kSkillPreviewMaxTextBytes, " bytes"));
  if (preview.preview_kind == "image") {
    // A larger image is shown without content, and is not read.
    std::optional<std::string> bytes;
    if (preview.size_bytes <= kSkillPreviewMaxImageBytes) {
      if (Result<std::string> read = service.read_skill_file(record.name, relative)) bytes = std::move(*read);
    }
    // An image over the limit and one that could not be read end alike: kind "binary" and no
    // content, while mime_hint keeps the image type.
    if (bytes) {
      preview.content = image_data_url(absolute, *bytes);
    } else {
      preview.preview_kind = "binary";
    }
  } else if (textual) {
    // The sample covers only the start of the file, so reading the whole can still fail; the file
    // is then shown as binary without content and not reported as an error.
    if (Result<std::string> text = service.read_skill_text(record.name, relative)) {
      if (preview.preview_kind == "markdown") preview.frontmatter = summarize_frontmatter(*text);
      preview.content = std::move(*text);
    } else {
      preview.preview_kind = "binary";
    }
  }
  // Must come last, because the branches above may have changed the kind to "binary".
  preview.can_open_in_system_app = preview.preview_kind == "image" || preview.preview_kind == "binary";
  return preview;
}

}  // namespace halvet
