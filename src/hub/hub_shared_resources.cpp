/*
 * Prepares files for sharing and stages received skill packages, answering with an error code
 * string when a check fails. For an upload, prepare_shared_resource_upload picks the kind, gets a
 * checked canonical path from prepare_session_file_upload or prepare_skill_package_upload, then
 * reads the file under a size cap and encodes it. The other way, stage_skill_package_import cleans
 * the names, decodes the data and writes it to the imports directory. Both directions share the
 * archive check that looks for a SKILL.md. The path checks depend on their order: link test first,
 * then the canonical path, then the prefix test.
 */
#include "hub/hub_shared_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/hub_skill_unpack.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "infra/zip_archive.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "runtime/session/session_folders.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsafeRelative = "SHARED_RESOURCE_UNSAFE_RELATIVE_PATH";

std::string share_error_text(const std::error_code& ec) { return os_error_text(ec); }

// The text after the last dot of the final component, ASCII lower-cased; none for a name
// whose only dot is its first character, or without a dot.
std::string share_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name)) return {};
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

// The own metadata checks shared by both kinds, in their order.
Status check_shared_file_metadata(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  // symlink_status looks at the path itself, so a link in the last place is seen as a link and
  // refused; status would report its target. Links in parent directories are left to the canonical
  // path checks of the callers.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return fail(std::string("SHARED_RESOURCE_FILE_NOT_FOUND"));
  if (status.type() == fs::file_type::symlink) return fail(std::string("SHARED_RESOURCE_FILE_SYMLINK_NOT_ALLOWED"));
  if (status.type() != fs::file_type::regular) return fail(std::string("SHARED_RESOURCE_FILE_NOT_REGULAR"));
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(std::string("SHARED_RESOURCE_FILE_NOT_FOUND"));
  if (size == 0) return fail(std::string("SHARED_RESOURCE_FILE_EMPTY"));
  if (size > limit) return fail(std::string("SHARED_RESOURCE_FILE_TOO_LARGE"));
  return ok();
}

Result<fs::path> check_shared_session_file(const fs::path& candidate, const fs::path& session_root) {
  if (Status s = check_shared_file_metadata(candidate, kSharedHtmlMaxBytes); !s) return fail(std::move(s.error()));
  const std::string ext = share_extension(candidate);
  if (ext != "html" && ext != "htm") return fail(std::string("SHARED_RESOURCE_FILE_TYPE_UNSUPPORTED"));
  std::error_code ec;
  // Resolves ".." and links in parent directories before the prefix test, which on the raw path
  // could take root/../x for a file inside the root.
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail(concat("SHARED_RESOURCE_FILE_CANONICALIZE_FAILED: ", share_error_text(ec)));
  if (!components_prefix(session_root, canonical)) return fail(std::string("SHARED_RESOURCE_FILE_OUTSIDE_SESSION"));
  return canonical;
}

// Gives a place to look, not a verdict. No value means the base is skipped, and an absolute base
// or one with ".." can pass here because each candidate file still goes through
// check_shared_session_file.
std::optional<fs::path> resolve_shared_base_dir(const std::optional<std::string>& text, const fs::path& session_root) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  if (starts_with(trimmed, "@session/")) {
    Result<fs::path> rest = safe_relative_path(trimmed.substr(9));
    if (!rest) return std::nullopt;
    return session_root / *rest;
  }
  const fs::path path{std::string(trimmed)};
  if (path.is_absolute()) return path;
  return session_root / path;
}

// Reads at most limit + 1 bytes of the file, refusing a link in its place.
Result<std::string> read_shared_file_capped(const fs::path& path, std::uint64_t limit) {
  // O_NOFOLLOW makes the open fail when a link has taken the last place in the path since the
  // checks.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(concat("SHARED_RESOURCE_FILE_READ_FAILED: ", os_error_text(errno)));
  std::string bytes;
  char buffer[64 * 1024];
  // One byte beyond the limit is enough to tell the caller that the file is too large. With a
  // limit of 100000 the first request is for 65536 bytes and, after a full read, the next for
  // 34465. The condition keeps want above zero, since a zero-byte read would look like the end of
  // the file.
  while (bytes.size() <= limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(concat("SHARED_RESOURCE_FILE_READ_FAILED: ", os_error_text(errno)));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Status check_skill_package_reader(const Result<ZipReader>& archive) {
  if (!archive) return fail(concat("SHARED_RESOURCE_SKILL_PACKAGE_ZIP_INVALID: ", archive.error()));
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    Result<ZipEntryInfo> info = archive->entry(i);
    if (!info) return fail(concat("SHARED_RESOURCE_SKILL_PACKAGE_ZIP_INVALID: ", info.error()));
    const std::string_view name = info->name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    if (!hub_zip_name_enclosed(name)) return fail(std::string("SHARED_RESOURCE_SKILL_PACKAGE_PATH_FORBIDDEN"));
    const std::size_t cut = name.find_last_of("/\\");
    // The file may lie at any depth, with either separator: "a/SKILL.md" is cut after index 1.
    // Case matters, so "skill.md" does not count.
    if (name.substr(cut == std::string_view::npos ? 0 : cut + 1) == "SKILL.md") return ok();
  }
  return fail(std::string("SHARED_RESOURCE_SKILL_PACKAGE_SKILL_MD_REQUIRED"));
}

// Keeps ASCII letters, digits and the characters of `keep`; every other character (one or
// more bytes) becomes one "-"; "-" trimmed from both ends.
std::string clean_share_text(std::string_view text, std::string_view keep) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
      ++pos;
      continue;
    }
    (void)next_scalar(text, pos);
    out += '-';
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Writes under a temporary name and then renames, so the destination name appears only once the
// write has succeeded. Both names share a directory because a rename cannot cross file systems.
Status write_shared_skill_import(const fs::path& destination, std::string_view bytes) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail(std::string("SHARED_SKILL_IMPORT_DEST_INVALID"));
  if (Status made = create_dir_all(parent); !made)
    return fail(concat("SHARED_SKILL_IMPORT_DIR_CREATE_FAILED: ", made.error()));
  // The temporary name the format gives; the rename never replaces an existing file.
  const fs::path temp = parent / concat(".import-", uuid_v4(), ".tmp");
  if (Status written = write_file_in_place(temp, bytes); !written) {
    return fail(discard_file_with_error(temp, concat("SHARED_SKILL_IMPORT_WRITE_FAILED: ", written.error())));
  }
  // RENAME_NOREPLACE turns an existing destination into an error instead of an overwrite. errno
  // becomes text before the discard runs, as that call may change it.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(discard_file_with_error(temp, concat("SHARED_SKILL_IMPORT_ACTIVATE_FAILED: ", os_error_text(errno))));
  }
  return ok();
}

}  // namespace

// The session id and share type are not required at this point. prepare_session_file_upload
// rejects an empty session id itself, because a skill package upload has no use for one.
Result<PrepareSharedResourceUploadFileRequest> PrepareSharedResourceUploadFileRequest::from_json(const Json& value) {
  PrepareSharedResourceUploadFileRequest r;
  JsonObjectReader in(value, "struct PrepareSharedResourceUploadFileRequest", kPositional);
  in.optional_not_null("share_type", r.share_type).optional_not_null("session_id", r.session_id);
  in.required("file_path", r.file_path).optional("base_dir", r.base_dir).optional("base_dirs", r.base_dirs);
  return in.finish(std::move(r));
}

Result<StageSharedSkillPackageRequest> StageSharedSkillPackageRequest::from_json(const Json& value) {
  StageSharedSkillPackageRequest r;
  JsonObjectReader in(value, "struct StageSharedSkillPackageRequest", kPositional);
  in.required("share_code", r.share_code).required("filename", r.filename);
  in.required("content_type", r.content_type).required("data_base64", r.data_base64);
  return in.finish(std::move(r));
}

OrderedJson shared_upload_payload_json(const SharedResourceUploadPayload& payload) {
  OrderedJson out;
  out["filename"] = payload.filename;
  out["content_type"] = payload.content_type;
  out["file_size"] = payload.file_size;
  out["data_base64"] = payload.data_base64;
  return out;
}

OrderedJson staged_package_json(const StagedSharedSkillPackage& staged) {
  OrderedJson out;
  out["name"] = staged.name;
  out["path"] = staged.path;
  out["size"] = staged.size;
  return out;
}

// Works on the text alone and rejects "..", an absolute start or a drive prefix such as "C:". Both
// slashes separate, so a ".." after a backslash is found too, and "a\b/./c" becomes a/b/c. Links
// are not looked at; check_shared_session_file deals with those.
Result<fs::path> safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return fail(std::string(kUnsafeRelative));
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() >= 2 && letter(text[0]) && text[1] == ':') return fail(std::string(kUnsafeRelative));
  fs::path out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '/' && text[i] != '\\') continue;
    const std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(std::string(kUnsafeRelative));
    out /= fs::path(std::string(part));
  }
  if (out.empty()) return fail(std::string(kUnsafeRelative));
  return out;
}

// An "@session/" path and an absolute one each name a single file. A plain relative path is tried
// under the session root and under each usable base, and must lead to exactly one file.
Result<fs::path> prepare_session_file_upload(const PrepareSharedResourceUploadFileRequest& request) {
  const std::string_view session_id = trim(request.session_id);
  if (session_id.empty()) return fail(std::string("SHARED_RESOURCE_SESSION_ID_REQUIRED"));
  Result<std::optional<fs::path>> session_dir = find_session_dir(session_id);
  if (!session_dir) return fail(std::move(session_dir.error()));
  if (!*session_dir) return fail(std::string("SHARED_RESOURCE_SESSION_NOT_FOUND"));
  std::error_code ec;
  // check_shared_session_file tests canonical paths against this root, so the root has to be
  // canonical as well.
  const fs::path root = fs::canonical(**session_dir, ec);
  if (ec) return fail(concat("SHARED_RESOURCE_SESSION_ROOT_INVALID: ", share_error_text(ec)));
  const std::string_view file_path = trim(request.file_path);
  if (file_path.empty() || file_path == "@session") return fail(std::string("SHARED_RESOURCE_FILE_PATH_REQUIRED"));
  if (starts_with(file_path, "@session/")) {
    Result<fs::path> rest = safe_relative_path(file_path.substr(9));
    if (!rest) return fail(std::move(rest.error()));
    return check_shared_session_file(root / *rest, root);
  }
  const fs::path given{std::string(file_path)};
  if (given.is_absolute()) return check_shared_session_file(given, root);
  Result<fs::path> relative = safe_relative_path(file_path);
  if (!relative) return fail(std::move(relative.error()));
  std::vector<fs::path> candidates{root / *relative};
  if (std::optional<fs::path> base = resolve_shared_base_dir(request.base_dir, root)) candidates.push_back(*base / *relative);
  if (request.base_dirs) {
    for (const std::string& dir : *request.base_dirs) {
      if (std::optional<fs::path> base = resolve_shared_base_dir(dir, root)) candidates.push_back(*base / *relative);
    }
  }
  // All candidates are tried instead of stopping at the first match, so that the same relative
  // path in two folders is noticed. Canonical paths are compared, so bases "a" and "@session/a"
  // count once; a second r.html in the root makes "r.html" ambiguous.
  std::vector<fs::path> passed;
  std::string last_error;
  for (const fs::path& candidate : candidates) {
    Result<fs::path> checked = check_shared_session_file(candidate, root);
    if (!checked) {
      last_error = std::move(checked.error());
    } else if (std::find(passed.begin(), passed.end(), *checked) == passed.end()) {
      passed.push_back(std::move(*checked));
    }
  }
  // The session root always supplies a candidate, so with nothing passed at least one check has
  // failed, and last_error holds the reason of the last one.
  if (passed.empty()) return fail(std::move(last_error));
  if (passed.size() > 1) return fail(concat("SHARED_RESOURCE_RELATIVE_PATH_AMBIGUOUS: ", file_path));
  return passed.front();
}

Status check_skill_package_archive(std::string_view bytes) { return check_skill_package_reader(ZipReader::open_bytes(bytes)); }

Status check_skill_package_archive_file(const fs::path& path) { return check_skill_package_reader(ZipReader::open(path)); }

Result<fs::path> prepare_skill_package_upload(std::string_view file_path) {
  const std::string_view trimmed = trim(file_path);
  if (trimmed.empty()) return fail(std::string("SHARED_RESOURCE_FILE_PATH_REQUIRED"));
  const fs::path path{std::string(trimmed)};
  if (!path.is_absolute()) return fail(std::string("SHARED_RESOURCE_SKILL_PACKAGE_OUTSIDE_EXPORTS"));
  Result<fs::path> exports = skill_exports_dir();
  if (!exports) return fail(std::move(exports.error()));
  std::error_code ec;
  const fs::path exports_root = fs::canonical(*exports, ec);
  if (ec) return fail(concat("SHARED_RESOURCE_SKILL_EXPORTS_DIR_INVALID: ", share_error_text(ec)));
  // Runs on the path as given: canonical would resolve a link in the last place, and the link
  // check could then no longer see it.
  if (Status s = check_shared_file_metadata(path, kSharedPackageMaxBytes); !s) return fail(std::move(s.error()));
  const std::string ext = share_extension(path);
  if (ext != "zip" && ext != "skill") return fail(std::string("SHARED_RESOURCE_FILE_TYPE_UNSUPPORTED"));
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(concat("SHARED_RESOURCE_FILE_CANONICALIZE_FAILED: ", share_error_text(ec)));
  if (!components_prefix(exports_root, canonical)) return fail(std::string("SHARED_RESOURCE_SKILL_PACKAGE_OUTSIDE_EXPORTS"));
  {
    // A file that cannot be opened gets its own error code here, instead of being reported as an
    // invalid ZIP by the archive check. The block closes the descriptor at once.
    UniqueFd probe(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) return fail(concat("SHARED_RESOURCE_SKILL_PACKAGE_OPEN_FAILED: ", os_error_text(errno)));
  }
  if (Status s = check_skill_package_archive_file(canonical); !s) return fail(std::move(s.error()));
  return canonical;
}

Result<SharedResourceUploadPayload> prepare_shared_resource_upload(const PrepareSharedResourceUploadFileRequest& request) {
  const std::string share_type = ascii_lower(trim(request.share_type));
  Result<fs::path> path = fail(std::string());
  SharedResourceUploadPayload payload;
  std::uint64_t limit = 0;
  if (share_type.empty() || share_type == "html") {
    payload.content_type = "text/html";
    limit = kSharedHtmlMaxBytes;
    path = prepare_session_file_upload(request);
  } else if (share_type == "skill") {
    payload.content_type = "application/zip";
    limit = kSharedPackageMaxBytes;
    path = prepare_skill_package_upload(request.file_path);
  } else {
    return fail(std::string("SHARED_RESOURCE_SHARE_TYPE_UNSUPPORTED"));
  }
  if (!path) return fail(std::move(path.error()));
  payload.filename = path->filename().string();
  if (payload.filename.empty() || !is_valid_utf8(payload.filename))
    return fail(std::string("SHARED_RESOURCE_INVALID_FILE_NAME"));
  // The file may have changed since its metadata was checked, so emptiness and size are tested
  // again on the bytes really read. Those bytes, not the earlier size, go into the payload.
  Result<std::string> bytes = read_shared_file_capped(*path, limit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->empty()) return fail(std::string("SHARED_RESOURCE_FILE_EMPTY"));
  if (bytes->size() > limit) return fail(std::string("SHARED_RESOURCE_FILE_TOO_LARGE"));
  payload.file_size = bytes->size();
  payload.data_base64 = base64_encode(*bytes);
  return payload;
}

Result<fs::path> skill_imports_dir() {
  return app_cache_dir("skill-imports");
}

// Checks run from the cheap text fields to the decoded archive, and the file is written only after
// they have passed.
Result<StagedSharedSkillPackage> stage_skill_package_import(const StageSharedSkillPackageRequest& request) {
  const std::string_view code_text = trim(request.share_code);
  if (code_text.empty()) return fail(std::string("SHARED_SKILL_IMPORT_SHARE_CODE_REQUIRED"));
  // The code becomes part of a file name, so separators and other characters turn into "-":
  // "ab/12" gives "ab-12". A code made up only of such characters ends up empty and is refused.
  const std::string code = clean_share_text(code_text, "_-");
  if (code.empty()) return fail(std::string("SHARED_SKILL_IMPORT_SHARE_CODE_INVALID"));
  const std::string_view type_text = request.content_type;
  // Drops parameters: "Application/ZIP; x=1" becomes "application/zip". Without a ";" find gives
  // npos and substr takes the whole text.
  const std::string content_type = ascii_lower(trim(type_text.substr(0, type_text.find(';'))));
  if (content_type != "application/zip" && content_type != "application/x-zip-compressed" &&
      content_type != "application/octet-stream") {
    return fail(std::string("SHARED_SKILL_IMPORT_CONTENT_TYPE_UNSUPPORTED"));
  }
  const std::string_view filename_text = trim(request.filename);
  if (filename_text.empty()) return fail(std::string("SHARED_SKILL_IMPORT_FILENAME_REQUIRED"));
  const std::size_t cut = filename_text.find_last_of("/\\");
  const std::string_view last = filename_text.substr(cut == std::string_view::npos ? 0 : cut + 1);
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last))
    return fail(std::string("SHARED_SKILL_IMPORT_FILENAME_INVALID"));
  const std::string name = clean_share_text(last, "-._");
  // Tested again because cleaning can create these names: "-.." passes the check above and is then
  // trimmed to "..".
  if (name.empty() || name == "." || name == "..") return fail(std::string("SHARED_SKILL_IMPORT_FILENAME_INVALID"));
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(name.substr(dot + 1));
  if (ext != "zip" && ext != "skill") return fail(std::string("SHARED_SKILL_IMPORT_FILE_TYPE_UNSUPPORTED"));
  std::string_view data = trim(request.data_base64);
  // Accepts a data URL: "data:application/zip;base64,AAAA" leaves "AAAA". Without a comma the text
  // goes to the decoder unchanged.
  if (data.size() > 4 && starts_with(data, "data:")) {
    if (const std::size_t comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  }
  Result<std::string> bytes = base64_decode_described(data);
  if (!bytes) return fail(concat("SHARED_SKILL_IMPORT_BASE64_INVALID: ", bytes.error()));
  if (bytes->empty()) return fail(std::string("SHARED_SKILL_IMPORT_FILE_EMPTY"));
  if (bytes->size() > kSharedPackageMaxBytes) return fail(std::string("SHARED_SKILL_IMPORT_FILE_TOO_LARGE"));
  if (Status checked = check_skill_package_archive(*bytes); !checked) return fail(std::move(checked.error()));
  Result<fs::path> dir = skill_imports_dir();
  if (!dir) return fail(std::move(dir.error()));
  // The UUID keeps imports with the same code and name apart. The cleaned name comes last, so the
  // staged file keeps its .zip or .skill ending.
  const fs::path destination = *dir / concat(code, "-", uuid_v4(), "-", name);
  if (Status written = write_shared_skill_import(destination, *bytes); !written) return fail(std::move(written.error()));
  return StagedSharedSkillPackage{name, sanitize_utf8(destination.string()), bytes->size()};
}

}  // namespace halvet
