/*
 * Collects a live session's loaded skills, mounted folders, handles and image assets into one
 * SkillRuntimeContext and turns that into the JSON block a model step is shown.
 * build_skill_runtime_context does the gathering, and a single SkillSnapshotsForCall is shared by
 * its document records, turn selection and content registry. A snapshot then copies or moves what
 * the block needs, and serialize_skill_runtime_state checks the text as UTF-8 and builds the
 * value. Resource states and handle entries bypass the block, so select_step_skill_selection takes
 * them out of the context separately. Fitting the skill texts to a byte budget and estimating
 * tokens are separate steps on a finished block or context.
 */
#include "chat/skill_resources/skill_runtime_context.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "skills/skill_manifest.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"
#include "tools/skills/skill_scripts.h"

namespace halvet {

namespace {

namespace fs = std::filesystem;

// This text and the next go unchanged into every hint that structured_data_source_hint returns,
// whichever kind of search data it found.
constexpr std::string_view kSearchDataPreferredUse =
    "Use this handle as a files read source or python.run read argument for charts, tables, and statistics.";
constexpr std::string_view kSearchDataScopeNote =
    "Returned rows are topk/sample unless the trace or a later exact read proves full-corpus coverage.";

// A skill folder's file as UTF-8 text, after its manifest (when there is one) reads.
std::optional<std::string> read_skill_folder_text(const fs::path& folder, std::string_view relative) {
  if (!read_skill_manifest_document(folder)) return std::nullopt;
  // The relative path goes through the root check before any read, and a failure there counts as
  // no text, just like a failed read.
  Result<fs::path> inside = resolve_file_within_skill_root(folder, fs::path(std::string(relative)));
  if (!inside) return std::nullopt;
  Result<std::string> bytes = read_file_bytes(*inside);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  // Dereferencing the result gives an lvalue, so without the move the whole file text would be
  // copied into the optional.
  return std::move(*bytes);
}

// trim, '\' to '/', ASCII lower case.
std::string normalized_hint_text(std::string_view text) {
  // Folding case and separators lets one suffix test serve all spellings: " C:\Out\Results.NDJSON
  // " becomes "c:/out/results.ndjson".
  std::string out = ascii_lower(trim(text));
  std::ranges::replace(out, '\\', '/');
  return out;
}

// Pairs an entry with its sort keys. The keys are needed only while ranking and are dropped when
// the entry is moved into the result.
struct RankedHandleEntry {
  // Registration time in milliseconds. It is 0 when no time is known, which ranks the entry behind
  // all dated ones.
  std::uint64_t recency = 0;
  std::uint8_t priority = 0;
  RecoveryArtifactEntry entry;
};

// Optional parts are left out rather than written as null: "ref" without a workspace reference,
// and "runnable_scripts" when the list is empty.
OrderedJson skill_graph_json(const std::vector<SkillGraphNode>& nodes) {
  OrderedJson loaded = OrderedJson::array();
  for (const SkillGraphNode& node : nodes) {
    OrderedJson o = OrderedJson::object();
    o["name"] = node.name;
    o["source"] = node.source;
    o["source_root_ref"] = node.source_root_ref;
    o["source_state"] = node.source_state;
    OrderedJson workspace = OrderedJson::object();
    workspace["state"] = node.workspace_state;
    if (node.workspace_ref) workspace["ref"] = *node.workspace_ref;
    o["workspace"] = std::move(workspace);
    if (!node.runnable_scripts.empty()) {
      OrderedJson scripts = OrderedJson::array();
      for (const RunnableScriptEntry& s : node.runnable_scripts)
        scripts.push_back(OrderedJson{{"id", s.id},
                                      {"script_ref", s.script_ref},
                                      {"runner", s.runner},
                                      {"default_cwd_ref", s.default_cwd_ref}});
      o["runnable_scripts"] = std::move(scripts);
    }
    loaded.push_back(std::move(o));
  }
  // The JSON library reads a braced list of string and value pairs as an object, so this one pair
  // gives {"loaded": [...]} and not a nested array.
  return OrderedJson{{"loaded", std::move(loaded)}};
}

OrderedJson loaded_skill_records_json(const std::vector<SkillDocRecord>& records) {
  OrderedJson entries = OrderedJson::array();
  for (const SkillDocRecord& r : records)
    entries.push_back(OrderedJson{{"name", r.name},
                                  {"source_root_ref", r.source_root_ref},
                                  {"restore_ref", r.restore_ref},
                                  {"source_state", r.source_state},
                                  {"content_state", r.content_state},
                                  {"content_sha256", r.content_sha256},
                                  {"content_chars", r.content_chars},
                                  {"resource_count", r.resource_count}});
  return OrderedJson{{"entries", std::move(entries)}};
}

// Writes the entries without their resource_content_records. The member names matter to
// fit_skill_docs_in_block, which later looks up "content" and "restore_ref" in these same objects.
OrderedJson registry_entries_json(const std::vector<SkillContentRegistryEntry>& registry) {
  OrderedJson entries = OrderedJson::array();
  for (const SkillContentRegistryEntry& e : registry) {
    OrderedJson o = OrderedJson::object();
    o["name"] = e.name;
    o["source_root_ref"] = e.source_root_ref;
    o["restore_ref"] = e.restore_ref;
    o["projection"] = e.projection;
    o["projection_reason"] = e.projection_reason;
    if (!e.resources.empty()) o["resources"] = skill_resource_snapshot_json(e.resources);
    o["content_state"] = e.doc.content_state;
    o["content_sha256"] = e.doc.content_sha256;
    o["content_chars"] = e.doc.content_chars;
    // The member is absent, not null or empty, when the document could not be read, so the fitting
    // step simply passes over such an entry.
    if (e.doc.content) o["content"] = *e.doc.content;
    entries.push_back(std::move(o));
  }
  return entries;
}

// Appends `,"key":value` with the value checked for valid UTF-8.
Status append_checked_member(std::string& out, std::string_view key, const OrderedJson& value) {
  // The value becomes text before `out` is touched, so a failure leaves `out` as it was.
  Result<std::string> text = checked_json_text(value);
  if (!text) return fail(std::move(text.error()));
  // The comma comes first, so the object being written must already hold a member. That is why
  // "mode" is written by hand ahead of all calls to this function.
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
  out += *text;
  return {};
}

// Every string and member name is valid UTF-8 (what the writers below would replace).
bool strings_are_utf8(const OrderedJson& value) {
  // Recurses through arrays and objects and stops at the first bad string. Numbers, booleans and
  // null hold no text and pass.
  if (value.is_string()) return is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) return std::ranges::all_of(value, strings_are_utf8);
  if (value.is_object())
    for (const auto& [key, member] : value.items())
      if (!is_valid_utf8(key) || !strings_are_utf8(member)) return false;
  return true;
}

}  // namespace

// ---- Loaded skill documents ---------------------------------------------------------------

std::string skill_restore_ref(std::string_view skill_name) { return concat(skillfs_handle(skill_name), "/SKILL.md"); }

// The pointer leads into runtime.path_handles and is usable only while that entry exists. Callers
// take null to mean that the skill's folder is unresolved.
const fs::path* skill_source_folder(const LiveSessionRuntime& runtime, std::string_view skill_name) {
  auto it = runtime.path_handles.find(skillfs_handle(skill_name));
  return it == runtime.path_handles.end() ? nullptr : &it->second.resolved_path;
}

SkillDocReadability skill_doc_readability(const LiveSessionRuntime& runtime, std::string_view skill_name,
                                          const fs::path* source_folder) {
  SkillDocReadability out;
  std::optional<std::string> content;
  // A held text wins even when source_folder is null or the file on disk differs. A held record
  // with empty text counts as not held and falls through to the folder.
  if (auto held = runtime.loaded_skill_records.find(std::string(skill_name));
      held != runtime.loaded_skill_records.end() && !held->second.skill_md_text.empty()) {
    content = held->second.skill_md_text;
    out.content_state = "loaded";
  } else if (source_folder) {
    content = read_skill_folder_text(*source_folder, "SKILL.md");
    if (content) out.content_state = "source_readable";
  }
  // Without a text the defaults stand: state "unresolved", no hash and a count of 0.
  if (!content) return out;
  // Hash and count are taken before the text is moved into `out`. The hash covers bytes while the
  // count is in scalar values, so "é" adds two bytes to the hashed data but one to content_chars.
  out.content_sha256 = sha256_hex(*content);
  out.content_chars = scalar_count(*content);
  out.content = std::move(content);
  return out;
}

// Gives one record per name, in the order of `names`, including names whose folder is unresolved.
// The text read for the hash and count is dropped here; the registry entry is what carries it.
std::vector<SkillDocRecord> build_skill_doc_records(const std::vector<std::string>& names,
                                                    const LiveSessionRuntime& runtime,
                                                    SkillSnapshotsForCall& snapshots) {
  std::vector<SkillDocRecord> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const fs::path* folder = skill_source_folder(runtime, name);
    SkillDocReadability doc = skill_doc_readability(runtime, name, folder);
    // Filled by position, so this list has to follow the member order of SkillDocRecord. The last
    // 0 is the resource count, which stays when the folder is unresolved or no descriptors are
    // found.
    SkillDocRecord record{name,
                          skillfs_handle(name),
                          skill_restore_ref(name),
                          folder ? "available" : "unresolved",
                          std::move(doc.content_state),
                          std::move(doc.content_sha256),
                          doc.content_chars,
                          0};
    if (folder)
      if (const std::vector<SkillResourceDescriptor>* descriptors = snapshots.get(name))
        record.resource_count = descriptors->size();
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<SkillResourceContentRecord> collect_skill_projection_records(
    const std::vector<SkillResourceDescriptor>& descriptors, const ReadResourceIdSet& read,
    const LiveSessionRuntime& runtime, const fs::path& source_folder) {
  std::vector<SkillResourceContentRecord> out;
  // With nothing read in this request there is nothing to project, so the descriptors are not
  // walked.
  if (read.empty()) return out;
  for (const SkillResourceDescriptor& d : descriptors) {
    if (!read.contains(d.resource_id)) continue;
    SkillResourceContentRecord record{d.resource_id, d.kind, d.relative_path, "full_text", "", "", 0};
    auto held = runtime.skill_content_entries.find(d.resource_id);
    // An empty descriptor hash has nothing to compare with, so whatever text is held is accepted.
    // A held text with a different hash is passed over and the file gets its chance below.
    if (held != runtime.skill_content_entries.end() &&
        (d.content_sha256.empty() || d.content_sha256 == held->second.content_sha256)) {
      record.content_sha256 = held->second.content_sha256;
      record.content = held->second.content;
      record.content_chars = held->second.content_chars;
    } else {
      std::optional<std::string> text = read_skill_folder_text(source_folder, d.relative_path);
      // A resource that cannot be read is skipped, so the result can be shorter than the set of
      // ids in `read`.
      if (!text) continue;
      std::string hash = sha256_hex(*text);
      if (!d.content_sha256.empty() && d.content_sha256 != hash) continue;  // changed since the snapshot
      record.content_sha256 = std::move(hash);
      record.content_chars = scalar_count(*text);
      // The move comes after the hash and the count, since both read the text.
      record.content = std::move(*text);
    }
    out.push_back(std::move(record));
  }
  return out;
}

SkillContentRegistryEntry build_skill_content_registry_entry(const LiveSessionRuntime& runtime,
                                                             std::string_view skill_name, const ReadResourceIdSet& read,
                                                             SkillSnapshotsForCall& snapshots) {
  SkillContentRegistryEntry entry;
  entry.name = std::string(skill_name);
  entry.source_root_ref = skillfs_handle(skill_name);
  entry.restore_ref = skill_restore_ref(skill_name);
  const fs::path* folder = skill_source_folder(runtime, skill_name);
  // Runs whether or not the folder resolved, because a held SKILL.md text is enough to fill the
  // document.
  entry.doc = skill_doc_readability(runtime, skill_name, folder);
  if (folder)
    if (const std::vector<SkillResourceDescriptor>* descriptors = snapshots.get(skill_name)) {
      entry.resources = *descriptors;
      entry.resource_content_records = collect_skill_projection_records(*descriptors, read, runtime, *folder);
      // The records arrive in descriptor order; sorting by id gives an order that does not depend
      // on how the descriptors were listed.
      std::ranges::stable_sort(entry.resource_content_records, {}, &SkillResourceContentRecord::resource_id);
    }
  const bool has_content = entry.doc.content.has_value();
  // Only the presence of a text decides, not the folder. Held text and folder text share one
  // reason, and doc.content_state tells them apart.
  entry.projection = has_content ? "skill_doc_full_text" : "unresolved";
  entry.projection_reason = has_content ? "loaded_skill_record" : "skill_doc_unavailable";
  return entry;
}

// ---- Skill graph ----------------------------------------------------------------------------

std::vector<SkillGraphNode> build_skill_graph_nodes(const std::vector<std::string>& names,
                                                    const LiveSessionRuntime& runtime) {
  // Gives one node per name in the given order. A name without a source folder still gets a node,
  // with both states "unresolved", no workspace reference and no scripts.
  std::vector<SkillGraphNode> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    SkillGraphNode node;
    node.name = name;
    node.source_root_ref = skillfs_handle(name);
    const fs::path* folder = skill_source_folder(runtime, name);
    node.source_state = folder ? "available" : "unresolved";
    node.workspace_state = "unresolved";
    if (folder) {
      const std::string workspace = skillws_handle(name);
      const std::string cwd = workspace;
      // Each script reference is the skill's handle plus the script's relative path, and its
      // default working directory is the workspace handle, not the source folder.
      for (const SkillScriptEntry& script : list_skill_scripts(*folder))
        node.runnable_scripts.push_back({script.script_id, concat(node.source_root_ref, "/", script.relative_path),
                                         std::string(script_runner_name(script.runner)), cwd});
      // The state depends on whether the workspace handle is registered, while the reference is
      // given whenever the source folder is known. A node can therefore carry a reference and
      // still say "unresolved".
      if (runtime.path_handles.contains(workspace)) node.workspace_state = "available";
      node.workspace_ref = workspace;
    }
    out.push_back(std::move(node));
  }
  return out;
}

// ---- Handle entries ---------------------------------------------------------------------------

std::optional<RecoveryStructuredDataSource> structured_data_source_hint(std::string_view handle,
                                                                        const PathHandleEntry& entry) {
  // Uploads, persistent files and unreadable outputs get no hint, even when their names would
  // match.
  if (entry.kind != PathHandleKind::tool_output || !entry.readable) return std::nullopt;
  const std::string name = normalized_hint_text(handle);
  // The path is brought to valid UTF-8 before it is normalized, since a file name on disk may hold
  // other bytes.
  const std::string path = normalized_hint_text(sanitize_utf8(entry.resolved_path.string()));
  const auto hint = [](std::string_view kind) {
    return RecoveryStructuredDataSource{std::string(kind), std::string(kSearchDataPreferredUse),
                                        std::string(kSearchDataScopeNote)};
  };
  // The handle may contain the marker anywhere, but the path must end with the file name. The
  // result rows are tested first, so an entry matching both tests is reported as results.
  if (contains_text(name, "results_ndjson") || path.ends_with("results.ndjson")) return hint("search_results_ndjson");
  if (contains_text(name, "search_trace_json") || path.ends_with("search_trace.json")) return hint("search_trace_json");
  return std::nullopt;
}

RuntimeHandleEntries collect_runtime_handle_entries(const LiveSessionRuntime& runtime) {
  std::vector<RankedHandleEntry> ranked;
  for (const auto& [handle, entry] : runtime.path_handles) {
    std::uint8_t priority = 0;
    // Other kinds are skipped before ranking, so they take no place in the list and are not
    // counted in left_out.
    switch (entry.kind) {
      case PathHandleKind::tool_output: priority = 2; break;
      case PathHandleKind::upload: priority = 1; break;
      case PathHandleKind::persistent_file: priority = 0; break;
      default: continue;
    }
    // Metadata sits in a table of its own and may lack the handle or its time; both cases give 0.
    std::uint64_t recency = 0;
    if (auto meta = runtime.path_handle_metadata.find(handle); meta != runtime.path_handle_metadata.end())
      recency = meta->second.registered_at_ms.value_or(0);
    RecoveryArtifactEntry out{handle, std::string(json_enum_name(entry.kind)), std::nullopt,
                              entry.expires_with_turn ? "hot_handle" : "durable_path",
                              structured_data_source_hint(handle, entry), std::nullopt};
    ranked.push_back({recency, priority, std::move(out)});
  }
  for (const auto& [ref, asset] : runtime.image_assets) {
    const bool generated = asset.origin_kind == "generated";
    // Images are ranked with recency 0, so any handle with a known registration time comes before
    // them. With 24 dated handles and 3 images, all three images are cut and left_out is 3.
    ranked.push_back({0, static_cast<std::uint8_t>(generated ? 2 : 1),
                      {asset.image_ref, generated ? "generated_image" : "image", std::nullopt, "durable_path",
                       std::nullopt, asset.provenance}});
  }
  // The tables are hash maps: order by handle first so the stable rank sort is deterministic.
  std::ranges::sort(ranked, [](const RankedHandleEntry& a, const RankedHandleEntry& b) {
    // Time outranks priority: a persistent file registered at 500 comes before a tool output
    // registered at 300. Priority decides only between equal times, such as the undated entries.
    if (a.recency != b.recency) return a.recency > b.recency;
    if (a.priority != b.priority) return a.priority > b.priority;
    // The handle is the last key, so entries equal in time and priority keep one order whatever
    // way the tables were walked.
    return a.entry.handle < b.entry.handle;
  });
  RuntimeHandleEntries out;
  const std::size_t kept = std::min(ranked.size(), kRuntimeHandleEntryLimit);
  // Computed from the full ranked count before the cut: 30 entries keep 24 and report 6, while 10
  // entries keep all and report 0.
  out.left_out = ranked.size() - kept;
  out.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.entries.push_back(std::move(ranked[i].entry));
  return out;
}

// ---- The context, its snapshot and the block ----------------------------------------------

namespace {

// Copies from a const entry or context, moves from one the caller gives up.
template <class Entry>
SkillContentRegistryEntry skill_registry_entry_for_snapshot(Entry&& entry) {
  // Each forward below touches a different member, so forwarding `entry` repeatedly never reads
  // something already moved. resource_content_records is not carried over, and this is where the
  // block loses those texts.
  SkillContentRegistryEntry out;
  out.name = std::forward<Entry>(entry).name;
  out.source_root_ref = std::forward<Entry>(entry).source_root_ref;
  out.restore_ref = std::forward<Entry>(entry).restore_ref;
  out.projection = std::forward<Entry>(entry).projection;
  out.projection_reason = std::forward<Entry>(entry).projection_reason;
  out.resources = std::forward<Entry>(entry).resources;
  out.doc = std::forward<Entry>(entry).doc;
  return out;
}

template <class Context>
SkillRuntimeStateSnapshot skill_snapshot_from_context(Context&& context) {
  SkillRuntimeStateSnapshot s;
  s.mode = std::forward<Context>(context).mode;
  s.current_epoch_id = std::forward<Context>(context).current_epoch_id;
  s.skill_graph = std::forward<Context>(context).skill_graph;
  s.loaded_skill_records = std::forward<Context>(context).loaded_skill_records;
  // Names are copied through the plain lvalue, so context.selection stays intact in the moving
  // case too.
  for (const SkillSelectionEntry& entry : context.selection) s.selected.push_back(entry.name);
  // The selection arrives in score order. Sorting by name removes that order from the block, so a
  // change of scores alone does not change its text.
  std::ranges::stable_sort(s.selected);
  s.projected_skill_docs = std::forward<Context>(context).projected_skill_docs;
  s.omitted_loaded_skills = std::forward<Context>(context).omitted_loaded_skills;
  s.context_policy = std::forward<Context>(context).context_policy;
  s.working_folders = std::forward<Context>(context).working_folders;
  s.handle_roots = std::forward<Context>(context).handle_roots;
  s.skill_content_registry.reserve(context.skill_content_registry.size());
  // A const context has its entries copied; otherwise they are moved out one by one, which leaves
  // a vector of the same length whose entries still own their content records. A non-const lvalue
  // would also be moved from, so callers pass either a const reference or an rvalue.
  for (auto& e : context.skill_content_registry)
    if constexpr (std::is_const_v<std::remove_reference_t<Context>>)
      s.skill_content_registry.push_back(skill_registry_entry_for_snapshot(e));
    else
      s.skill_content_registry.push_back(skill_registry_entry_for_snapshot(std::move(e)));
  return s;
}

}  // namespace

SkillContentRegistryEntry copy_registry_entry_for_snapshot(const SkillContentRegistryEntry& entry) {
  return skill_registry_entry_for_snapshot(entry);
}

// The const argument selects the copying branches, so the context can be used afterwards, as
// estimate_skill_runtime_state_tokens does.
SkillRuntimeStateSnapshot snapshot_skill_runtime_context(const SkillRuntimeContext& context) {
  return skill_snapshot_from_context(context);
}

SkillRuntimeStateSnapshot take_skill_runtime_snapshot(SkillRuntimeContext& context) {
  return skill_snapshot_from_context(std::move(context));
}

namespace {

// The block's text with `registry` as the registry's entries; `registry` holds
// registry_entries_json of the snapshot or, for a value that gets them spliced in after
// parsing, an empty array.
Result<std::string> skill_runtime_state_text_with(const SkillRuntimeStateSnapshot& s, const OrderedJson& registry) {
  std::string out = "{";
  append_json_string(out, "mode");
  out.push_back(':');
  append_json_string(out, s.mode);
  // Without an epoch the key is still written, with null, so the set of keys stays the same.
  if (Status ok = append_checked_member(out, "current_epoch_id",
                                        s.current_epoch_id ? OrderedJson(*s.current_epoch_id) : OrderedJson(nullptr));
      !ok)
    return fail(std::move(ok.error()));
  if (Status ok = append_checked_member(out, "skill_graph", skill_graph_json(s.skill_graph)); !ok)
    return fail(std::move(ok.error()));
  if (Status ok = append_checked_member(out, "loaded_skill_records", loaded_skill_records_json(s.loaded_skill_records));
      !ok)
    return fail(std::move(ok.error()));

  OrderedJson selected = OrderedJson::array();
  for (const std::string& name : s.selected) selected.push_back(OrderedJson{{"name", name}});
  OrderedJson projected = OrderedJson::array();
  for (const ProjectedSkillDoc& d : s.projected_skill_docs)
    projected.push_back(OrderedJson{{"name", d.name}, {"projection", d.projection}, {"reason", d.reason}});
  OrderedJson omitted = OrderedJson::array();
  for (const OmittedLoadedSkill& d : s.omitted_loaded_skills)
    omitted.push_back(
        OrderedJson{{"name", d.name}, {"restore_ref", d.restore_ref}, {"projection", d.projection}, {"reason", d.reason}});
  // These lists are checked before the key writers see them, so a bad name fails the whole text,
  // as it does for the members that go through append_checked_member.
  for (const OrderedJson* value : std::initializer_list<const OrderedJson*>{&selected, &projected, &omitted})
    if (!strings_are_utf8(*value)) return fail(std::string("skill runtime state text is not valid UTF-8"));
  if (!is_valid_utf8(s.context_policy.evidence_mode) || !is_valid_utf8(s.context_policy.search_metrics_visibility))
    return fail(std::string("context policy text is not valid UTF-8"));

  // Keys appear in the order of these appends, and each needs its own comma because the key
  // writers are called without one.
  out.push_back(',');
  write_turn_skill_selection_key(out, selected);
  out.push_back(',');
  write_step_skill_projection_key(out, projected, omitted);
  out.push_back(',');
  write_context_policy_key(out, s.context_policy);

  OrderedJson folders = OrderedJson::array();
  for (const WorkingFolderEntry& f : s.working_folders) {
    OrderedJson o{{"mount_id", f.mount_id}, {"label", f.label}};
    if (f.root_path) o["root_path"] = *f.root_path;
    o["writable"] = f.writable;
    folders.push_back(std::move(o));
  }
  if (Status ok = append_checked_member(out, "working_folders", folders); !ok) return fail(std::move(ok.error()));
  OrderedJson roots = OrderedJson::array();
  for (const HandleRootRow& r : s.handle_roots) {
    OrderedJson o{{"handle", r.handle}, {"kind", r.kind}};
    if (r.path) o["path"] = *r.path;
    o["recoverability"] = r.recoverability;
    roots.push_back(std::move(o));
  }
  if (Status ok = append_checked_member(out, "handle_roots", roots); !ok) return fail(std::move(ok.error()));
  out.push_back(',');
  write_skill_content_registry_key(out, registry);
  out.push_back('}');
  return out;
}

// Builds and checks the registry apart from the rest because serialize_skill_runtime_state never
// sends it through text. This is the UTF-8 check that covers it on both routes.
Result<OrderedJson> checked_registry_entries_json(const SkillRuntimeStateSnapshot& s) {
  OrderedJson registry = registry_entries_json(s.skill_content_registry);
  if (!strings_are_utf8(registry)) return fail(std::string("skill runtime state text is not valid UTF-8"));
  return registry;
}

}  // namespace

Result<std::string> skill_runtime_state_text(const SkillRuntimeStateSnapshot& s) {
  Result<OrderedJson> registry = checked_registry_entries_json(s);
  if (!registry) return fail(std::move(registry.error()));
  return skill_runtime_state_text_with(s, *registry);
}

Result<OrderedJson> serialize_skill_runtime_state(const SkillRuntimeStateSnapshot& snapshot) {
  // The registry (every loaded skill's resource list and SKILL.md text) is nearly all of the
  // block: it goes into the value as built rather than through text and a parse, and only
  // the small rest is parsed back.
  Result<OrderedJson> registry = checked_registry_entries_json(snapshot);
  if (!registry) return fail(std::move(registry.error()));
  // The empty array holds the registry's place, so the parsed value already has "entries" at the
  // right position.
  Result<std::string> text = skill_runtime_state_text_with(snapshot, OrderedJson::array());
  if (!text) return fail(std::move(text.error()));
  try {
    OrderedJson value = OrderedJson::parse(*text);
    // Lookup by at() throws when a key is missing. The handler below turns that, like a parse
    // error, into a failed result.
    OrderedJson& entries = value.at("skill_content_registry").at("entries");
    entries = std::move(*registry);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

// The factors cancel, counting one byte per character: 32000 tokens at four characters are 128000,
// and a quarter of that is 32000 bytes.
std::uint64_t skill_docs_byte_budget(std::uint64_t input_token_budget) { return input_token_budget; }

void fit_skill_docs_in_block(OrderedJson& block, std::uint64_t max_bytes) {
  // A block without the expected registry shape is left unchanged, here and in the checks that
  // follow.
  if (!block.is_object()) return;
  auto registry = block.find("skill_content_registry");
  if (registry == block.end() || !registry->is_object()) return;
  auto entries = registry->find("entries");
  if (entries == registry->end() || !entries->is_array()) return;
  // Pointers into the entries array. They stay valid because no entry is added or removed, and
  // sorting them leaves the entries' order in the block as it was.
  std::vector<OrderedJson*> docs;
  for (OrderedJson& entry : *entries) {
    if (!entry.is_object()) continue;
    auto content = entry.find("content");
    if (content != entry.end() && content->is_string()) docs.push_back(&entry);
  }
  const auto size_of = [](const OrderedJson* entry) { return entry->at("content").get_ref<const std::string&>().size(); };
  // Counts a last line without a newline too: "a\nb" and "a\nb\n" both have 2 lines, and an empty
  // text has 0.
  const auto line_count = [](std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n')) + (text.empty() || text.ends_with('\n') ? 0 : 1);
  };
  // Shortest first: a text under its share leaves the rest to the longer ones.
  std::ranges::stable_sort(docs, {}, size_of);
  std::uint64_t left = max_bytes;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    OrderedJson& entry = *docs[i];
    std::string& text = entry.at("content").get_ref<std::string&>();
    // With 900 bytes for texts of 100, 300 and 1000, the shares are 300, then 800 / 2 = 400, then
    // 500. The first two stay whole, and the last gets what they left over.
    const std::uint64_t share = left / (docs.size() - i);
    if (text.size() <= share) {
      left -= text.size();
      continue;
    }
    const std::string restore = entry.value("restore_ref", std::string());
    const std::size_t total_lines = line_count(text);
    // The closing line's own bytes come out of the share; its numbers take at most 40.
    constexpr std::size_t kNoteBytes = 200;
    // Guards the unsigned subtraction. A share of 500 with a 20-byte reference leaves 280 bytes
    // for text; a share no larger than the closing line's allowance leaves 0.
    const std::size_t room = share > kNoteBytes + restore.size() ? share - kNoteBytes - restore.size() : 0;
    const std::size_t kept = prefix_at_line_end(text, room).size();
    // Counted while the text is still whole. If 40 of 100 lines are kept, the closing line says 60
    // of its 100 lines were left out and gives offset 40.
    const std::size_t kept_lines = line_count(std::string_view(text).substr(0, kept));
    text.resize(kept);
    // Puts the closing line on a line of its own when the kept part ends without a newline.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += concat("[SKILL.md cut to fit the context: ", total_lines - kept_lines, " of its ", total_lines,
                   " lines were left out. Read them from ", restore, " (files head, offset ", kept_lines, ").]\n");
    // Charges the bytes actually stored, closing line included, so an unused part of this share
    // passes to the longer texts. The min stops at 0, since the counter is unsigned and the
    // closing line can be longer than a small share.
    left -= std::min<std::uint64_t>(left, text.size());
    entry["content_truncated"] = true;  // may move the member `text` refers to
  }
}

SkillRuntimeStateTokens estimate_skill_runtime_state_tokens(const SkillRuntimeContext& context) {
  // Rounds up without adding to `chars` first, which could overflow near the maximum: 0 gives 0, 4
  // gives 1 and 5 gives 2.
  const auto tokens = [](std::uint64_t chars) { return chars / 4 + (chars % 4 != 0 ? 1 : 0); };
  // Works on a copy, because the loop below removes the documents' texts so that they are counted
  // apart from the block.
  SkillRuntimeStateSnapshot snapshot = snapshot_skill_runtime_context(context);
  std::uint64_t content_chars = 0;
  for (SkillContentRegistryEntry& entry : snapshot.skill_content_registry) {
    if (entry.doc.content) content_chars = saturating_add(content_chars, scalar_count(*entry.doc.content));
    entry.doc.content.reset();
  }
  // Read from the context, since the snapshot's entries come without content records.
  std::uint64_t record_chars = 0;
  for (const SkillContentRegistryEntry& entry : context.skill_content_registry)
    for (const SkillResourceContentRecord& record : entry.resource_content_records)
      record_chars = saturating_add(record_chars, scalar_count(record.content));
  const Result<std::string> text = skill_runtime_state_text(snapshot);
  SkillRuntimeStateTokens out;
  // If the text cannot be written, the block counts as 0 and the other two figures still stand.
  out.block = tokens(text ? scalar_count(*text) : 0);
  out.skill_docs = tokens(content_chars);
  out.resource_contents = tokens(record_chars);
  // Adds parts that were each rounded up, so the total can exceed a single rounding: three parts
  // of one character give 3 tokens, not 1.
  out.total = saturating_add(saturating_add(out.block, out.skill_docs), out.resource_contents);
  return out;
}

std::vector<std::string> loaded_skill_names(const LiveSessionRuntime& runtime) {
  return {runtime.loaded_skills.begin(), runtime.loaded_skills.end()};  // a byte-ordered set
}

SkillRuntimeContext build_skill_runtime_context(const LiveSessionRuntime& runtime, const ReadResourceIdSet& current_read,
                                                const std::vector<LlmMessage>& messages, std::string_view request_id) {
  SkillSnapshotsForCall snapshots(runtime);
  SkillRuntimeContext c;
  const std::vector<std::string> names = loaded_skill_names(runtime);
  c.skill_graph = build_skill_graph_nodes(names, runtime);
  c.loaded_skill_records = build_skill_doc_records(names, runtime, snapshots);
  TurnSkillSelection selection = select_turn_skill_entries(runtime, messages, request_id, current_read, snapshots);
  // Only this member is moved out; selection.read_resource_ids is still needed for the registry at
  // the end.
  c.selection = std::move(selection.selection);
  // Every loaded name is listed with the struct's default projection and reason. Whether its text
  // was found is recorded in its registry entry.
  for (const std::string& name : names) c.projected_skill_docs.push_back({name});

  c.resource_states.reserve(runtime.skill_resource_states.size());
  for (const auto& [key, state] : runtime.skill_resource_states) c.resource_states.push_back(state);
  // The states are copied out of a keyed table, so they are sorted to give the progress pack a
  // defined order.
  sort_skill_resource_states(c.resource_states);

  // The root path is passed as nullopt on purpose: the block identifies a folder by mount id and
  // label and must not show where it lies on disk.
  for (const SessionFolderMount& mount : runtime.folder_mounts)
    c.working_folders.push_back({mount.mount_id, mount.label, std::nullopt, mount.writable});
  std::ranges::stable_sort(c.working_folders, {}, &WorkingFolderEntry::mount_id);

  c.handle_roots = handle_root_rows(runtime, true);
  for (const SessionFolderMount& mount : runtime.folder_mounts) {
    std::string handle = concat("@folder:", trim(mount.mount_id));
    // Rows from handle_root_rows take precedence. Rows added by this loop are searched too, so two
    // mounts whose ids trim to the same text give one row.
    if (std::ranges::any_of(c.handle_roots, [&](const HandleRootRow& r) { return r.handle == handle; })) continue;
    const std::string_view root = trim(mount.root_path);
    if (root.empty()) continue;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a folder
    // that is missing or cannot be reached gets no handle row while its working_folders entry
    // remains.
    if (!fs::is_directory(expand_home_path(root), ec)) continue;
    c.handle_roots.push_back({std::move(handle), "mounted_folder", "durable_path", std::nullopt});
  }
  std::ranges::stable_sort(c.handle_roots, {}, &HandleRootRow::handle);

  if (runtime.context_checkpoint) c.current_epoch_id = runtime.context_checkpoint->current_epoch_id;
  c.context_policy = ContextPolicySnapshot::of(runtime.active_context_policy);
  c.handle_entries = collect_runtime_handle_entries(runtime);
  // Comes after the selection because it projects the resource ids the selection settled on, not
  // current_read directly. Walking `names` keeps the registry in the same order as the graph and
  // the records.
  for (const std::string& name : names)
    c.skill_content_registry.push_back(
        build_skill_content_registry_entry(runtime, name, selection.read_resource_ids, snapshots));
  return c;
}

SkillRuntimeContext select_turn_skills(const LiveSessionRuntime& runtime, const std::vector<LlmMessage>& messages,
                                       std::string_view request_id) {
  return build_skill_runtime_context(runtime, current_request_read_resource_ids(messages, request_id), messages,
                                     request_id);
}

StepSkillSelection select_step_skill_selection(const LiveSessionRuntime& runtime,
                                               const std::vector<LlmMessage>& messages, std::string_view request_id) {
  SkillRuntimeContext context = select_turn_skills(runtime, messages, request_id);
  StepSkillSelection out;
  // A block that cannot be written leaves `registry` empty, and the two lists below are still
  // delivered.
  if (Result<OrderedJson> block = serialize_skill_runtime_state(take_skill_runtime_snapshot(context)))
    out.registry = std::move(*block);
  // These moves rely on take_skill_runtime_snapshot leaving resource_states and handle_entries in
  // the context. A snapshot that also took them would hand the progress pack empty lists.
  out.resource_states = std::move(context.resource_states);
  out.recovery_artifacts = std::move(context.handle_entries.entries);
  return out;
}

}  // namespace halvet
