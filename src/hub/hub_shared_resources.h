#pragma once
// Sharing through the hub: a session's HTML file or an exported skill package checked and
// read for the page to upload, and a package the page received for a share code checked
// and staged in the import cache. The core itself sends nothing.
//
// Every path the page names is judged from its own metadata (links refused, never
// followed) and by its canonical form lying, component by component, inside the folder it
// must lie in; a file is read with a cap of its limit plus one byte.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::uint64_t kSharedHtmlMaxBytes = 52'428'800;
inline constexpr std::uint64_t kSharedPackageMaxBytes = 20'971'520;

// The page's request to share a file; an object, or an array of three to five values in
// field order.
struct PrepareSharedResourceUploadFileRequest {
  std::string share_type = "html";
  std::string session_id;
  std::string file_path;
  std::optional<std::string> base_dir;
  std::optional<std::vector<std::string>> base_dirs;
  static Result<PrepareSharedResourceUploadFileRequest> from_json(const Json& value);
};

// A package received for a share code; an object, or an array of exactly four values.
struct StageSharedSkillPackageRequest {
  std::string share_code;
  std::string filename;
  std::string content_type;
  std::string data_base64;
  static Result<StageSharedSkillPackageRequest> from_json(const Json& value);
};

// What the page uploads; keys filename, content_type, file_size, data_base64.
struct SharedResourceUploadPayload {
  std::string filename;
  std::string content_type;
  std::uint64_t file_size = 0;
  std::string data_base64;
};
OrderedJson shared_upload_payload_json(const SharedResourceUploadPayload& payload);

// Where a shared package was staged; keys name, path, size.
struct StagedSharedSkillPackage {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};
OrderedJson staged_package_json(const StagedSharedSkillPackage& staged);

// The normalised relative path, or "SHARED_RESOURCE_UNSAFE_RELATIVE_PATH" for an empty or
// absolute text, a drive or UNC prefix, a root or a ".." component ("/" and "\" separate).
Result<std::filesystem::path> safe_relative_path(std::string_view text);
// A session's HTML file: its canonical path, or the SHARED_RESOURCE_ texts in check order.
Result<std::filesystem::path> prepare_session_file_upload(const PrepareSharedResourceUploadFileRequest& request);
// An exported skill package inside the skill exports folder, its archive checked.
Result<std::filesystem::path> prepare_skill_package_upload(std::string_view file_path);
// A package passes when an entry named SKILL.md (final component, at any depth) comes
// before any file entry whose name is not enclosed.
Status check_skill_package_archive(std::string_view bytes);
Status check_skill_package_archive_file(const std::filesystem::path& path);

// The share type chosen, the file resolved and read (blocking: callers run it on the pool).
Result<SharedResourceUploadPayload> prepare_shared_resource_upload(const PrepareSharedResourceUploadFileRequest& request);

// <app cache>/skill-imports (app_cache_dir), created.
Result<std::filesystem::path> skill_imports_dir();
// The package checked and written to skill-imports as "<code>-<uuid>-<name>" through
// ".import-<uuid>.tmp" and a rename that never replaces a file.
Result<StagedSharedSkillPackage> stage_skill_package_import(const StageSharedSkillPackageRequest& request);

}  // namespace halvet
