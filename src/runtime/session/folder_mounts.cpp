/*
 * Turns folder paths and stored mount records into a clean mount list for a session. Both list
 * functions reduce a root to the same absolute text, use that text to spot repeats, and draw ids
 * from a set of those already taken. Adding folders picks up known mounts by root, builds records
 * for the rest, and ends with the normalizing pass, so its result obeys the same rules as a list
 * that was loaded and normalized.
 */
#include "runtime/session/folder_mounts.h"

#include <map>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
namespace {

// Trimmed, "~" expanded, and absolute; empty when the text does not name an absolute path.
std::string absolute_root(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  std::filesystem::path expanded = expand_home_path(trimmed);
  if (!expanded.is_absolute()) return {};
  return sanitize_utf8(expanded.string());
}

}  // namespace

Result<SessionFolderMount> SessionFolderMount::from_json(const Json& value) {
  SessionFolderMount m;
  JsonObjectReader in(value, "struct SessionFolderMount", JsonRecordOptions{.positional = true});
  in.required("mount_id", m.mount_id)
      .required("label", m.label)
      .required("root_path", m.root_path)
      .optional("writable", m.writable, true)
      .optional("selected_at", m.selected_at, std::uint64_t{0});
  return in.finish(std::move(m));
}

OrderedJson SessionFolderMount::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mount_id"] = mount_id;
  out["label"] = label;
  out["root_path"] = root_path;
  out["writable"] = writable;
  out["selected_at"] = selected_at;
  return out;
}

std::string slugify_mount_id(std::string_view text) {
  std::string out;
  bool last_underscore = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    // Only ASCII is kept, so an accented letter counts as a separator. "A--b!" becomes "a", "a_",
    // "a_b", "a_b_", and loses its last underscore after the loop.
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      last_underscore = false;
    } else if (c >= '0' && c <= '9') {
      out.push_back(static_cast<char>(c));
      last_underscore = false;
    } else if (!out.empty() && !last_underscore) {
      out.push_back('_');
      last_underscore = true;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '_') ++lead;
  return out.substr(lead);
}

std::string unique_mount_id(std::set<std::string>& taken, std::string_view label) {
  std::string base = slugify_mount_id(label);
  if (base.empty()) base = "folder";
  std::string candidate = base;
  // With "docs" and "docs_2" taken, the label "Docs" gives "docs_3".
  for (std::uint64_t n = 2; taken.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
  taken.insert(candidate);
  return candidate;
}

std::string folder_label_from_path(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& part : path) {
    // Roots and the empty part left by a trailing slash are not names: "/home/docs/" gives "docs",
    // while "/" leaves `last` empty and falls through to the whole path.
    if (part.empty() || part == path.root_name() || part == path.root_directory()) continue;
    last = part;
  }
  const std::string name = last.string();
  if (name != "." && name != ".." && is_valid_utf8(name)) {
    const std::string_view trimmed = trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return path.string();
}

std::vector<SessionFolderMount> normalize_session_folder_mounts(std::vector<SessionFolderMount> mounts) {
  std::set<std::string> seen_roots;
  std::set<std::string> taken_ids;
  std::vector<SessionFolderMount> out;
  for (SessionFolderMount& m : mounts) {
    std::string root = absolute_root(m.root_path);
    // The first mount with a given root wins; later ones are dropped before they can use up an id.
    if (root.empty() || !seen_roots.insert(root).second) continue;
    const std::string_view label = trim(m.label);
    m.label = label.empty() ? folder_label_from_path(std::filesystem::path(root)) : std::string(label);
    // A mount keeps the slug of its own id while that is free, otherwise its id comes from the
    // label. If two mounts both have the id "docs" and the second is labelled "Work", the second
    // becomes "work".
    if (std::string slug = slugify_mount_id(m.mount_id); !slug.empty() && !taken_ids.contains(slug)) {
      taken_ids.insert(slug);
      m.mount_id = std::move(slug);
    } else {
      m.mount_id = unique_mount_id(taken_ids, m.label);
    }
    if (m.selected_at == 0) m.selected_at = now_epoch_ms_clamped();
    m.root_path = std::move(root);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SessionFolderMount> add_session_folder_mounts(std::span<const SessionFolderMount> existing,
                                                          std::span<const std::string> paths) {
  std::map<std::string, const SessionFolderMount*> by_root;
  std::set<std::string> taken_ids;
  for (const SessionFolderMount& m : existing) {
    // The map points into `existing`, and the first mount with a root is the one found. Stored
    // roots are used as they stand, so a path matches only when its cleaned text equals the stored
    // one.
    by_root.try_emplace(m.root_path, &m);
    // Ids of existing mounts are reserved even when `paths` does not name their root, so a new
    // folder cannot take one over.
    if (std::string slug = slugify_mount_id(m.mount_id); !slug.empty()) taken_ids.insert(std::move(slug));
  }
  std::set<std::string> seen_roots;
  std::vector<SessionFolderMount> result;
  for (const std::string& text : paths) {
    std::string root = absolute_root(text);
    if (root.empty() || !seen_roots.insert(root).second) continue;
    if (auto it = by_root.find(root); it != by_root.end()) {
      // The result follows the order of `paths`; an existing mount whose root is not among them is
      // left out.
      result.push_back(*it->second);
      continue;
    }
    SessionFolderMount m;
    m.label = folder_label_from_path(std::filesystem::path(root));
    m.mount_id = unique_mount_id(taken_ids, m.label);
    m.root_path = std::move(root);
    m.writable = true;
    m.selected_at = now_epoch_ms_clamped();
    result.push_back(std::move(m));
  }
  return normalize_session_folder_mounts(std::move(result));
}

}  // namespace halvet
