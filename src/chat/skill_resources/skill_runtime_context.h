#pragma once
// What one model step is told about the session's skills, folders and handles: the
// in-memory context (rebuilt from the runtime state, the messages and the skill folders at
// every call, nothing cached), its snapshot and the "registry_v1" block written from it.
// Nothing here writes or fails: unreadable files, missing handles and bad manifests only
// degrade the entries they concern. The block never carries a local path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/skill_resources/recovery_artifact.h"
#include "chat/skill_resources/turn_skill_selection.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/path_references.h"

namespace halvet {

// The turn's skill selection as the step needs it: the skill runtime state block and the
// two lists the progress pack carries.
struct StepSkillSelection {
  std::optional<OrderedJson> registry;  // the "registry_v1" value; none when it could not be written
  std::vector<SkillResourceState> resource_states;
  std::vector<RecoveryArtifactEntry> recovery_artifacts;
};

// ---- Loaded skill documents ---------------------------------------------------------------

struct SkillDocReadability {
  std::string content_state = "unresolved";  // loaded, source_readable or unresolved
  std::string content_sha256;                // "" without content
  std::optional<std::string> content;
  std::uint64_t content_chars = 0;  // Unicode scalar values
  bool operator==(const SkillDocReadability&) const = default;
};

// The session's held SKILL.md text first, else the source folder's (its manifest must read
// when present, the text must be UTF-8), else unresolved.
SkillDocReadability skill_doc_readability(const LiveSessionRuntime& runtime, std::string_view skill_name,
                                          const std::filesystem::path* source_folder);

// Whether a loaded skill's source and SKILL.md can be reached, without the text.
struct SkillDocRecord {
  std::string name;
  std::string source_root_ref;
  std::string restore_ref;
  std::string source_state;  // available or unresolved
  std::string content_state;
  std::string content_sha256;
  std::uint64_t content_chars = 0;
  std::uint64_t resource_count = 0;
  bool operator==(const SkillDocRecord&) const = default;
};

struct SkillResourceContentRecord {
  std::string resource_id;
  std::string kind;
  std::string relative_path;
  std::string projection = "full_text";
  std::string content_sha256;
  std::string content;
  std::uint64_t content_chars = 0;
  bool operator==(const SkillResourceContentRecord&) const = default;
};

struct SkillContentRegistryEntry {
  std::string name;
  std::string source_root_ref;
  std::string restore_ref;
  std::string projection;         // skill_doc_full_text or unresolved
  std::string projection_reason;  // loaded_skill_record or skill_doc_unavailable
  std::vector<SkillResourceDescriptor> resources;
  std::vector<SkillResourceContentRecord> resource_content_records;  // by resource_id
  SkillDocReadability doc;
  bool operator==(const SkillContentRegistryEntry&) const = default;
};

// "@skillfs:<trimmed name>/SKILL.md".
std::string skill_restore_ref(std::string_view skill_name);
// The resolved folder of "@skillfs:<trimmed name>", or null.
const std::filesystem::path* skill_source_folder(const LiveSessionRuntime& runtime, std::string_view skill_name);

std::vector<SkillDocRecord> build_skill_doc_records(const std::vector<std::string>& names,
                                                    const LiveSessionRuntime& runtime, SkillSnapshotsForCall& snapshots);
SkillContentRegistryEntry build_skill_content_registry_entry(const LiveSessionRuntime& runtime,
                                                             std::string_view skill_name, const ReadResourceIdSet& read,
                                                             SkillSnapshotsForCall& snapshots);
// Full-text records of the descriptors in `read`, in descriptor order: the held text when
// its hash fits the descriptor, else the file when it is UTF-8 and still hashes the same.
std::vector<SkillResourceContentRecord> collect_skill_projection_records(
    const std::vector<SkillResourceDescriptor>& descriptors, const ReadResourceIdSet& read,
    const LiveSessionRuntime& runtime, const std::filesystem::path& source_folder);

// ---- Skill graph ----------------------------------------------------------------------------

struct RunnableScriptEntry {
  std::string id;
  std::string script_ref;
  std::string runner;  // python or node
  std::string default_cwd_ref;
  bool operator==(const RunnableScriptEntry&) const = default;
};

struct SkillGraphNode {
  std::string name;
  std::string source = "session";
  std::string source_root_ref;
  std::string source_state;  // available or unresolved
  std::string workspace_state;
  std::optional<std::string> workspace_ref;
  std::vector<RunnableScriptEntry> runnable_scripts;
  bool operator==(const SkillGraphNode&) const = default;
};

std::vector<SkillGraphNode> build_skill_graph_nodes(const std::vector<std::string>& names,
                                                    const LiveSessionRuntime& runtime);

// ---- Handle entries ---------------------------------------------------------------------------

inline constexpr std::size_t kRuntimeHandleEntryLimit = 24;

struct RuntimeHandleEntries {
  std::vector<RecoveryArtifactEntry> entries;  // rank order, at most 24
  std::uint64_t left_out = 0;
  bool operator==(const RuntimeHandleEntries&) const = default;
};

// The search-data hint of a readable tool-output handle, by its name or path.
std::optional<RecoveryStructuredDataSource> structured_data_source_hint(std::string_view handle,
                                                                        const PathHandleEntry& entry);
// Uploads, persistent files and tool outputs, then image assets; newest first, then by
// priority (tool outputs and generated images 2, uploads and images 1, persistent files 0),
// then by handle; cut to 24.
RuntimeHandleEntries collect_runtime_handle_entries(const LiveSessionRuntime& runtime);

// ---- The context, its snapshot and the block ----------------------------------------------

struct ProjectedSkillDoc {
  std::string name;
  std::string projection = "skill_doc_full_text";
  std::string reason = "loaded_skill_record";
  bool operator==(const ProjectedSkillDoc&) const = default;
};

struct OmittedLoadedSkill {
  std::string name;
  std::string restore_ref;
  std::string projection;
  std::string reason;
  bool operator==(const OmittedLoadedSkill&) const = default;
};

struct WorkingFolderEntry {
  std::string mount_id;
  std::string label;
  std::optional<std::string> root_path;  // never filled
  bool writable = true;
  bool operator==(const WorkingFolderEntry&) const = default;
};

struct SkillRuntimeContext {
  std::string mode = "registry_v1";
  std::vector<SkillGraphNode> skill_graph;
  std::vector<SkillDocRecord> loaded_skill_records;
  std::vector<SkillSelectionEntry> selection;  // score order
  std::vector<ProjectedSkillDoc> projected_skill_docs;
  std::vector<OmittedLoadedSkill> omitted_loaded_skills;  // always empty
  std::vector<SkillResourceState> resource_states;        // skill, resource id, then time
  ContextPolicySnapshot context_policy;
  std::vector<WorkingFolderEntry> working_folders;  // by mount_id
  std::vector<HandleRootRow> handle_roots;          // by handle
  RuntimeHandleEntries handle_entries;
  std::vector<SkillContentRegistryEntry> skill_content_registry;
  std::optional<std::string> current_epoch_id;
  bool operator==(const SkillRuntimeContext&) const = default;
};

// What the block shows: no reasons or scores, no per-resource content records, no resource
// states or handle entries (those go to the progress pack).
struct SkillRuntimeStateSnapshot {
  std::string mode;
  std::optional<std::string> current_epoch_id;
  std::vector<SkillGraphNode> skill_graph;
  std::vector<SkillDocRecord> loaded_skill_records;
  std::vector<std::string> selected;  // by name bytes
  std::vector<ProjectedSkillDoc> projected_skill_docs;
  std::vector<OmittedLoadedSkill> omitted_loaded_skills;
  ContextPolicySnapshot context_policy;
  std::vector<WorkingFolderEntry> working_folders;
  std::vector<HandleRootRow> handle_roots;
  std::vector<SkillContentRegistryEntry> skill_content_registry;  // without content records
  bool operator==(const SkillRuntimeStateSnapshot&) const = default;
};

SkillContentRegistryEntry copy_registry_entry_for_snapshot(const SkillContentRegistryEntry& entry);
SkillRuntimeStateSnapshot snapshot_skill_runtime_context(const SkillRuntimeContext& context);
// The same snapshot with the members moved out of `context`, for a context that is not used
// again: the selection, resource states and handle entries stay, the rest is left empty.
SkillRuntimeStateSnapshot take_skill_runtime_snapshot(SkillRuntimeContext& context);
// The ten keys in their fixed order as compact text; fails when a text is not valid UTF-8.
Result<std::string> skill_runtime_state_text(const SkillRuntimeStateSnapshot& snapshot);
// The same as a value.
Result<OrderedJson> serialize_skill_runtime_state(const SkillRuntimeStateSnapshot& snapshot);

// The SKILL.md texts of a written block fitted to `max_bytes` together: each text keeps an
// equal share of what the shorter ones leave, cut at a line end and closed by a line that
// says how many of its lines were left out and where to read them; a cut entry gains
// "content_truncated": true. The texts that fit stay whole; the hash and counts describe
// the whole document.
void fit_skill_docs_in_block(OrderedJson& block, std::uint64_t max_bytes);

// The share of a step's input budget (in tokens) that the loaded SKILL.md texts may take
// together, in bytes: a quarter of the budget at four characters a token.
std::uint64_t skill_docs_byte_budget(std::uint64_t input_token_budget);

// The size of a turn's block in tokens (characters / 4, rounded up, saturating): the block
// without the SKILL.md texts, those texts, the read resources' full texts, and their sum.
struct SkillRuntimeStateTokens {
  std::uint64_t block = 0;
  std::uint64_t skill_docs = 0;
  std::uint64_t resource_contents = 0;
  std::uint64_t total = 0;
  bool operator==(const SkillRuntimeStateTokens&) const = default;
};
SkillRuntimeStateTokens estimate_skill_runtime_state_tokens(const SkillRuntimeContext& context);

// Loaded skill names in byte order.
std::vector<std::string> loaded_skill_names(const LiveSessionRuntime& runtime);

SkillRuntimeContext build_skill_runtime_context(const LiveSessionRuntime& runtime, const ReadResourceIdSet& current_read,
                                                const std::vector<LlmMessage>& messages, std::string_view request_id);
// The context of one step: the current request's reads, then the assembly.
SkillRuntimeContext select_turn_skills(const LiveSessionRuntime& runtime, const std::vector<LlmMessage>& messages,
                                       std::string_view request_id);

// The step builder's skill selection: the block (none when it cannot be written), the
// resource states and the handle entries.
StepSkillSelection select_step_skill_selection(const LiveSessionRuntime& runtime,
                                               const std::vector<LlmMessage>& messages, std::string_view request_id);

}  // namespace halvet
