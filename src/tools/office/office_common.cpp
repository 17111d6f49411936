/*
 * Holds what the office actions share: the table of document kinds, the JSON error payload, and
 * the handling of @session/ refs. A ref is trimmed, split into components and joined to the
 * session folder purely as text; apart from the builder file check, nothing here touches the disk.
 * The ref gate ties these steps together for an action, filling the error context as it goes and
 * returning the two refs with their resolved paths.
 */
#include "tools/office/office_common.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of OfficeKind, so the rows must stay in the order of that enum, and
// a new kind needs a row here. Extensions carry no dot, because callers compare them with the text
// after the last one.
constexpr std::array<OfficeKindInfo, 3> kKinds = {{
    {"docx", "Documents", "documents", "build_docx.py"},
    {"pptx", "Presentations", "presentations", "build_deck.py"},
    {"xlsx", "Spreadsheets", "spreadsheets", "build_workbook.py"},
}};

constexpr std::string_view kUsePlanHint = "Use refs returned by office plan_workspace.";

}  // namespace

const OfficeKindInfo& office_kind_info(OfficeKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Matches whole words after trimming and lower-casing, so " Word " is a document while "word file"
// is refused. The error quotes the normalised text, not the original.
Result<OfficeKind> resolve_office_kind(std::string_view artifact_type) {
  const std::string v = ascii_lower(trim(artifact_type));
  for (std::string_view name : {"doc", "docx", "word", "document", "documents"})
    if (v == name) return OfficeKind::document;
  for (std::string_view name : {"ppt", "pptx", "deck", "powerpoint", "presentation", "presentations"})
    if (v == name) return OfficeKind::presentation;
  for (std::string_view name : {"xls", "xlsx", "excel", "workbook", "spreadsheet", "spreadsheets"})
    if (v == name) return OfficeKind::spreadsheet;
  return fail("Unsupported Office artifact type '" + v + "'. Use doc/docx, ppt/pptx, or excel/xlsx.");
}

// File names on Linux can hold arbitrary bytes, while the JSON payloads that carry this text need
// valid UTF-8.
std::string office_path_text(const fs::path& path) { return sanitize_utf8(path.native()); }

// Returns the payload as JSON text, so it can travel as an ordinary error string. An absent path
// or workspace ref becomes null, which keeps the set of keys the same for every error.
std::string office_error_payload(const OfficeErrorContext& ctx, std::string_view code,
                                 const std::optional<std::string>& checked_path, std::string_view message,
                                 std::string_view hint) {
  Json payload = Json::object();
  payload["action"] = ctx.action;
  payload["artifact_type"] = std::string(office_kind_info(ctx.kind).extension);
  payload["checked_path"] = checked_path ? Json(*checked_path) : Json(nullptr);
  payload["error_code"] = std::string(code);
  payload["message"] = std::string(message);
  payload["repair_hint"] = std::string(hint);
  payload["workspace_ref"] = ctx.workspace_ref ? Json(*ctx.workspace_ref) : Json(nullptr);
  return to_json_text(payload);
}

std::string truncate_office_text(std::string_view text, std::size_t limit) { return truncate_chars(text, limit); }

std::string office_output_text(std::string_view bytes, std::size_t limit) {
  // Sanitised before the cut, so the limit applies to valid text and not to raw bytes.
  return truncate_office_text(sanitize_utf8(bytes), limit);
}

// Turns a ref into a relative path without consulting the disk. Both slash kinds separate
// components, and empty or "." components vanish: "@session/a\b/./c" gives a/b/c.
Result<fs::path> parse_office_ref(std::string_view ref) {
  const std::string_view text = trim(ref);
  constexpr std::string_view prefix = "@session/";
  if (!text.starts_with(prefix)) return fail("Office refs must start with @session/.");
  const std::string_view rest = text.substr(prefix.size());
  if (trim(rest).empty()) return fail("Office refs must include a session-relative path.");
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // Catches a second separator right after the prefix, as in "@session//etc", which would
  // otherwise lose its leading slash and pass as relative.
  if (is_sep(rest.front())) return fail("Office refs cannot contain absolute paths or parent traversal.");
  fs::path out;
  std::size_t start = 0;
  // The bound includes the size itself, so a trailing separator gives one last empty component,
  // which is skipped.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    // Compares the whole component, so a name such as "a..b" is still allowed.
    if (part == "..") return fail("Office refs cannot contain absolute paths or parent traversal.");
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  // Reached by refs such as "@session/." whose components were all dropped; joining an empty path
  // would name the session folder itself.
  if (out.empty()) return fail("Office refs must include a session-relative path.");
  return out;
}

Result<std::string> require_office_ref(const std::optional<std::string>& value, std::string_view name,
                                       const OfficeErrorContext& ctx) {
  if (!value || trim(*value).empty()) {
    // Works on a copy, so the payload shows a null workspace_ref while the caller's context keeps
    // its value.
    OfficeErrorContext none = ctx;
    none.workspace_ref.reset();
    return fail(office_error_payload(none, "OFFICE_BUILDER_REF_INVALID", std::nullopt,
                                     "Missing required " + std::string(name) + ".", kUsePlanHint));
  }
  return std::string(trim(*value));
}

Result<fs::path> resolve_office_ref(const fs::path& session, std::string_view ref, std::string_view code,
                                    const OfficeErrorContext& ctx, std::string_view hint) {
  auto rel = parse_office_ref(ref);
  if (!rel) return fail(office_error_payload(ctx, code, std::nullopt, rel.error(), hint));
  return session / *rel;
}

Status require_ref_folder(std::string_view ref, std::string_view folder, std::string_view code,
                          const OfficeErrorContext& ctx) {
  auto rel = parse_office_ref(ref);
  if (!rel) return fail(office_error_payload(ctx, code, std::nullopt, rel.error(), kUsePlanHint));
  // Looks for the folder as a whole component at any depth, so w/final/a.docx matches "final" and
  // w/final2/a.docx does not. Whether it lies in the right workspace is left to
  // check_under_planned_folder.
  for (const fs::path& part : *rel)
    if (part.native() == folder) return {};
  return fail(office_error_payload(ctx, code, office_path_text(*rel),
                                   "Office ref must be under " + std::string(folder) + "/.", kUsePlanHint));
}

// Compares component by component, not as a string prefix: with base /s/w/final, the path
// /s/w/final2/a.docx fails at the third name even though its text starts the same way. A path
// shorter than the base fails too.
Status check_under_planned_folder(const fs::path& resolved, const fs::path& workspace, std::string_view folder,
                                  std::string_view code, const OfficeErrorContext& ctx) {
  const fs::path base = workspace / std::string(folder);
  auto r = resolved.begin();
  bool inside = true;
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == resolved.end() || r->native() != b->native()) {
      inside = false;
      break;
    }
  }
  if (inside) return {};
  return fail(office_error_payload(ctx, code, office_path_text(resolved),
                                   "Office ref must stay under the planned workspace " + std::string(folder) +
                                       "/ directory.",
                                   "Use refs returned by office plan_workspace for the same workspace."));
}

Status check_builder_file(const fs::path& builder, const OfficeErrorContext& ctx) {
  constexpr std::string_view hint = "Write the deterministic builder at builder.default_ref before run_builder.";
  struct stat st{};
  // lstat does not follow links, so a symlinked builder is found here and then refused by the
  // regular-file test.
  if (::lstat(builder.c_str(), &st) != 0)
    return fail(office_error_payload(ctx, "OFFICE_BUILDER_REF_INVALID", office_path_text(builder),
                                     "Builder file does not exist.", hint));
  if (!S_ISREG(st.st_mode))
    return fail(office_error_payload(
        ctx, "OFFICE_BUILDER_REF_INVALID", office_path_text(builder),
        "Office workflow refs must point to regular session files, not symlinks or directories.", hint));
  return {};
}

// Trims slashes at the joints so that exactly one is added before each segment: "@session/w/" with
// "/final/" and "a.docx" gives "@session/w/final/a.docx".
std::string join_office_ref(std::string_view ref, const std::vector<std::string_view>& segments) {
  std::string out(ref);
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (std::string_view segment : segments) {
    while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
    while (!segment.empty() && segment.back() == '/') segment.remove_suffix(1);
    out += '/';
    out += segment;
  }
  return out;
}

// A value of another type is treated like a missing one, so a numeric ref ends in the same
// "Missing required" error.
std::optional<std::string> office_text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<OfficeGate> run_office_ref_gate(const fs::path& session, const Json& args, OfficeErrorContext& ctx) {
  // Any action other than run_builder is handled as one that takes a final_ref.
  const bool builder = ctx.action == "run_builder";
  const std::string_view file_arg = builder ? "builder_ref" : "final_ref";
  const std::string_view folder = builder ? "builder" : "final";
  const std::string_view file_code = builder ? "OFFICE_BUILDER_REF_INVALID" : "OFFICE_FINAL_INVALID";
  const std::string_view workspace_code = builder                         ? "OFFICE_BUILDER_REF_INVALID"
                                          : ctx.action == "render_inspect" ? "OFFICE_INSPECT_FAILED"
                                                                           : "OFFICE_FINAL_INVALID";
  const std::string_view file_hint = builder
                                         ? "Builder refs must use @session/... and stay under the planned builder/ directory."
                                         : "Use a final_ref under the planned final/ directory.";
  OfficeGate gate;
  auto workspace_ref = require_office_ref(office_text_arg(args, "workspace_ref"), "workspace_ref", ctx);
  if (!workspace_ref) return fail(workspace_ref.error());
  gate.workspace_ref = *workspace_ref;
  // Stored in the caller's context at once, so the errors below, and the caller's later ones, name
  // the workspace.
  ctx.workspace_ref = gate.workspace_ref;
  auto file_ref = require_office_ref(office_text_arg(args, file_arg), file_arg, ctx);
  if (!file_ref) return fail(file_ref.error());
  gate.file_ref = *file_ref;
  // This looks at the ref alone, while the last check compares it with the workspace. With
  // workspace "@session/w", the ref "@session/other/final/a.docx" passes here and is refused
  // there.
  if (auto s = require_ref_folder(gate.file_ref, folder, file_code, ctx); !s) return fail(s.error());
  auto workspace = resolve_office_ref(session, gate.workspace_ref, workspace_code, ctx,
                                      "Use the workspace_ref returned by office plan_workspace.");
  if (!workspace) return fail(workspace.error());
  gate.workspace = *workspace;
  auto file = resolve_office_ref(session, gate.file_ref, file_code, ctx, file_hint);
  if (!file) return fail(file.error());
  gate.file = *file;
  if (auto s = check_under_planned_folder(gate.file, gate.workspace, folder, file_code, ctx); !s)
    return fail(s.error());
  return gate;
}

}  // namespace halvet
