/*
 * Keeps the saved state of long-term memory and works out the status shown for it.
 * update_memory_state builds a fresh state, saves it and turns it into a status.
 * semantic_memory_status goes the other way: it loads the file, repairs a rebuild that was cut
 * short, checks a "ready" state against the database and saves what it corrected. The signature
 * functions guard the rule that all indexed vectors share one embedding model and one length,
 * since vectors of different models cannot be compared. No function here takes the memory lock.
 */
#include "chat/semantic_memory/memory_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "chat/semantic_memory/memory_db.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/llm/embedding.h"
#include "infra/remote_config.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"

namespace halvet {
namespace {

std::string model_mismatch_message(std::string_view stored, std::string_view current) {
  return concat("Semantic memory was indexed with embedding model `", trim(stored), "` but the current model is `",
                trim(current), "`. Rebuild semantic memory.");
}

// Step 4 of the status: a ready state checked against the database.
Result<LongTermMemoryState> check_ready_state(LongTermMemoryState state) {
  // Failing to open or count the database is returned as an error and the saved state stays
  // "ready"; only a signature problem turns it into "failed".
  auto db = open_session_memory_db();
  if (!db) return fail(std::move(db.error()));
  auto fragments = count_memory_fragments(*db);
  if (!fragments) return fail(std::move(fragments.error()));
  auto sessions = count_memory_sessions(*db);
  if (!sessions) return fail(std::move(sessions.error()));
  if (*sessions > 0) {
    // Any signature error lands here, unreadable metadata as well as another model. Once "failed"
    // is saved, later status calls skip this check, so the state stays that way until a writer
    // such as enable or clear replaces it, even if the old model is configured again.
    if (Status signature = check_memory_model_signature(*db, current_embedding_model()); !signature) {
      auto failed = fresh_memory_state("failed", *fragments, std::move(signature.error()));
      if (!failed) return fail(std::move(failed.error()));
      if (Status saved = save_memory_state(*failed); !saved) return fail(std::move(saved.error()));
      return std::move(*failed);
    }
  }
  // The database is the authority on the count: with 12 in the file and 15 rows stored, 15 is
  // saved. The state is edited in place, so last_updated_at keeps its time.
  if (*fragments != state.entry_count) {
    state.entry_count = *fragments;
    if (Status saved = save_memory_state(state); !saved) return fail(std::move(saved.error()));
  }
  return state;
}

}  // namespace

Result<LongTermMemoryState> LongTermMemoryState::from_json(const Json& value) {
  LongTermMemoryState state;
  JsonObjectReader in(value, "struct LongTermMemoryState");
  // These keys must stay the same as those written by to_json below, or a saved state can no
  // longer be loaded.
  in.required("setup_state", state.setup_state)
      .required("backend", state.backend)
      .required("model_name", state.model_name)
      .required("storage_path", state.storage_path)
      .required("entry_count", state.entry_count)
      .optional("last_updated_at", state.last_updated_at)
      .optional("last_error", state.last_error);
  return in.finish(std::move(state));
}

OrderedJson LongTermMemoryState::to_json() const {
  OrderedJson out;
  out["setup_state"] = setup_state;
  out["backend"] = backend;
  out["model_name"] = model_name;
  out["storage_path"] = storage_path;
  out["entry_count"] = entry_count;
  // A missing time or error is written as null, so the saved file has the same seven keys each
  // time; SemanticMemoryStatus::to_json leaves such keys out.
  out["last_updated_at"] = last_updated_at ? OrderedJson(*last_updated_at) : OrderedJson();
  out["last_error"] = last_error ? OrderedJson(*last_error) : OrderedJson();
  return out;
}

OrderedJson SemanticMemoryStatus::to_json() const {
  OrderedJson out;
  out["enabled"] = enabled;
  out["initialized"] = initialized;
  out["setup_state"] = setup_state;
  out["backend"] = backend;
  out["model_name"] = model_name;
  out["entry_count"] = entry_count;
  if (last_updated_at) out["last_updated_at"] = *last_updated_at;
  out["storage_path"] = storage_path;
  out["disk_usage_bytes"] = disk_usage_bytes;
  if (last_error) out["last_error"] = *last_error;
  return out;
}

OrderedJson MemoryOverview::to_json() const {
  // The summary is taken from the same two members as the full sections, so its values agree with
  // them.
  OrderedJson summary;
  summary["rules_ready"] = global_rules.exists;
  summary["memory_enabled"] = semantic_memory.enabled;
  summary["setup_state"] = semantic_memory.setup_state;
  summary["entry_count"] = semantic_memory.entry_count;
  OrderedJson out;
  out["summary"] = std::move(summary);
  out["global_rules"] = global_rules.to_json();
  out["semantic_memory"] = semantic_memory.to_json();
  return out;
}

// Read again on each call and not cached, so a changed variable shows up as a mismatch at the next
// signature check.
std::string current_embedding_model() {
  auto model = read_env_trimmed("LLM_EMBEDDING_MODEL");
  return model ? std::move(*model) : std::string(kDefaultEmbeddingModel);
}

Result<std::filesystem::path> memory_db_path() {
  auto dir = long_term_memory_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / kMemoryDbFileName;
}

Result<std::filesystem::path> memory_state_path() {
  auto dir = long_term_memory_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / kMemoryStateFileName;
}

Result<LongTermMemoryState> default_memory_state() {
  auto path = memory_db_path();
  if (!path) return fail(std::move(path.error()));
  LongTermMemoryState state;
  state.setup_state = "disabled";
  state.backend = std::string(kMemoryBackend);
  state.model_name = current_embedding_model();
  state.storage_path = path_to_string_lossy(*path);
  return state;
}

// Stamps the current time and the current model name. After a model mismatch the state therefore
// names the new model, while last_error tells which one the index was built with. A caller that
// must keep the old time puts it back, as disable_semantic_memory does.
Result<LongTermMemoryState> fresh_memory_state(std::string_view setup_state, std::uint64_t entry_count,
                                               std::optional<std::string> error) {
  auto state = default_memory_state();
  if (!state) return fail(std::move(state.error()));
  state->setup_state = std::string(setup_state);
  state->entry_count = entry_count;
  state->last_updated_at = rfc3339_utc_offset(now());
  state->last_error = std::move(error);
  return state;
}

// Runs on loading and on saving. Backend and path are overwritten with the current ones, so a
// state file from a moved folder does not report its old location; the model name is only filled
// in when blank.
Result<LongTermMemoryState> normalize_memory_state(LongTermMemoryState state) {
  auto path = memory_db_path();
  if (!path) return fail(std::move(path.error()));
  state.backend = std::string(kMemoryBackend);
  if (trim(state.model_name).empty()) state.model_name = current_embedding_model();
  state.storage_path = path_to_string_lossy(*path);
  return state;
}

Result<LongTermMemoryState> load_memory_state() {
  auto path = memory_state_path();
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  // With no state file to be found, memory counts as never set up and the defaults apply. A file
  // that is there but cannot be read or parsed is an error instead.
  if (::stat(path->c_str(), &st) != 0) return default_memory_state();
  auto text = read_file_text(*path);
  if (!text) return fail(std::move(text.error()));
  auto doc = parse_json_document(*text);
  if (!doc) return fail(std::move(doc.error()));
  auto state = read_json<LongTermMemoryState>(*doc);
  if (!state) return fail(std::move(state.error()));
  return normalize_memory_state(std::move(*state));
}

Status save_memory_state(const LongTermMemoryState& state) {
  auto path = memory_state_path();
  if (!path) return fail(std::move(path.error()));
  // Normalizes a copy, so the caller's state stays as it was passed in.
  auto normalized = normalize_memory_state(state);
  if (!normalized) return fail(std::move(normalized.error()));
  // Replaced through a rename, so that saves of the status repairs (which take no lock)
  // and of the writers never leave a mixed file.
  return write_file_atomic(*path, to_json_pretty(normalized->to_json(), 2));
}

Result<SemanticMemoryStatus> build_memory_status(const LongTermMemoryState& state, bool enabled) {
  auto path = memory_db_path();
  if (!path) return fail(std::move(path.error()));
  SemanticMemoryStatus status;
  struct stat st {};
  // Taken from the file system and not from the state, so it tells whether the database file
  // exists at this moment, whatever setup_state says.
  status.initialized = ::stat(path->c_str(), &st) == 0;
  // Measures the main file alone; what SQLite still holds in the -wal file is not counted.
  status.disk_usage_bytes = status.initialized ? static_cast<std::uint64_t>(st.st_size) : 0;
  status.enabled = enabled;
  status.setup_state = state.setup_state;
  status.backend = state.backend;
  status.model_name = state.model_name;
  status.entry_count = state.entry_count;
  status.last_updated_at = state.last_updated_at;
  status.storage_path = state.storage_path;
  status.last_error = state.last_error;
  return status;
}

// Preferences that cannot be loaded count as memory switched off.
bool semantic_memory_preference() {
  auto prefs = load_user_preferences();
  return prefs && prefs->semantic_memory_enabled;
}

Result<SemanticMemoryStatus> update_memory_state(std::string_view setup_state, std::uint64_t entry_count,
                                                 std::optional<std::string> error) {
  auto state = fresh_memory_state(setup_state, entry_count, std::move(error));
  if (!state) return fail(std::move(state.error()));
  if (Status saved = save_memory_state(*state); !saved) return fail(std::move(saved.error()));
  // The preference is read again here, so a caller that changes it must save it first, as
  // enable_semantic_memory does.
  return build_memory_status(*state, semantic_memory_preference());
}

Result<SemanticMemoryStatus> semantic_memory_status() {
  const bool enabled = semantic_memory_preference();
  auto state = load_memory_state();
  if (!state) return fail(std::move(state.error()));
  // The running flag lives in memory while the state is on disk. "rebuilding" without the flag
  // means the rebuild ended without recording a result, for instance because the program was
  // closed, and the state would otherwise stay so for good.
  if (enabled && state->setup_state == "rebuilding" && !semantic_memory_rebuild_running().load()) {
    // The saved count is the fallback when the database cannot be opened or counted.
    std::uint64_t count = state->entry_count;
    if (auto db = open_session_memory_db()) {
      if (auto fragments = count_memory_fragments(*db)) count = *fragments;
    }
    auto failed = fresh_memory_state("failed", count, std::string(kInterruptedRebuildMessage));
    if (!failed) return fail(std::move(failed.error()));
    if (Status saved = save_memory_state(*failed); !saved) return fail(std::move(saved.error()));
    state = std::move(*failed);
  }
  // Comes after the repair above, whose result is "failed" and so passes by. A rebuild still
  // running is reported as saved, without a check.
  if (enabled && state->setup_state == "ready") {
    auto checked = check_ready_state(std::move(*state));
    if (!checked) return fail(std::move(checked.error()));
    state = std::move(*checked);
  }
  return build_memory_status(*state, enabled);
}

Result<std::uint64_t> parse_embedding_dimension(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string_view digits = trimmed;
  // std::from_chars does not accept a plus sign, so one is taken off first: " +768 " gives 768,
  // while "++768" fails the digit test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first other character, reading "12a" as 12, so the digit test
  // and the end position are needed as well. Its error code catches numbers above 64 bits, and 0
  // is refused because no vector has that length.
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size() || value == 0)
    return fail(concat("Semantic memory index has invalid embedding dimension metadata: ", trimmed));
  return value;
}

Result<std::optional<std::uint64_t>> infer_stored_embedding_dimension(sqlite::Database& db) {
  // One row can speak for the whole index because its vectors share one length, the rule
  // check_embedding_vector tests.
  auto statement = db.prepare_cached("SELECT summary_embedding FROM session_catalog LIMIT 1");
  if (!statement) return fail(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::uint64_t>();
  auto blob = (*statement)->column_blob(0);
  if (!blob) return fail(std::move(blob.error()));
  // Vectors are stored as 4-byte floats, so 3072 bytes mean 768 dimensions, while 3070 bytes
  // cannot be a whole vector.
  if (blob->size() % 4 != 0)
    return fail("Semantic memory index contains malformed summary embeddings. Rebuild semantic memory.");
  return std::optional<std::uint64_t>(blob->size() / 4);
}

Result<std::optional<EmbeddingSignature>> read_embedding_signature(sqlite::Database& db) {
  auto sessions = count_memory_sessions(db);
  if (!sessions) return fail(std::move(sessions.error()));
  // No value means that nothing is indexed yet and any model or length may start the index. This
  // is decided before the meta rows are read, since enabling writes a model name into an empty
  // database too.
  if (*sessions == 0) return std::optional<EmbeddingSignature>();
  auto model = read_memory_meta(db, kMetaEmbeddingModel);
  if (!model) return fail(std::move(model.error()));
  // The model name cannot be recovered from the vectors, so its absence is an error; a missing
  // dimension can be, and is measured below.
  if (!*model || trim(**model).empty())
    return fail("Semantic memory index predates embedding signature tracking. Rebuild semantic memory.");
  EmbeddingSignature signature{std::string(trim(**model)), 0};
  auto dimensions = read_memory_meta(db, kMetaEmbeddingDimensions);
  if (!dimensions) return fail(std::move(dimensions.error()));
  if (!*dimensions) {
    auto inferred = infer_stored_embedding_dimension(db);
    if (!inferred) return fail(std::move(inferred.error()));
    if (!*inferred)
      return fail("Semantic memory index is missing embedding dimension metadata. Rebuild semantic memory.");
    signature.dimensions = **inferred;
  } else {
    auto parsed = parse_embedding_dimension(**dimensions);
    if (!parsed) return fail(std::move(parsed.error()));
    signature.dimensions = *parsed;
  }
  return std::optional<EmbeddingSignature>(std::move(signature));
}

Status check_memory_model_signature(sqlite::Database& db, std::string_view model) {
  auto signature = read_embedding_signature(db);
  if (!signature) return fail(std::move(signature.error()));
  // Only the name is compared, but reading the signature also fails on bad dimension metadata, so
  // this check reports that too.
  if (!*signature || (*signature)->model == trim(model)) return ok();
  return fail(model_mismatch_message((*signature)->model, model));
}

Status check_embedding_vector(sqlite::Database& db, std::string_view model, std::size_t length) {
  // Refused before the database is asked, because an empty index would otherwise accept a vector
  // of any length.
  if (length == 0) return fail(std::string(kEmptyIndexVectorMessage));
  auto signature = read_embedding_signature(db);
  if (!signature) return fail(std::move(signature.error()));
  if (!*signature) return ok();
  // The model is tested before the length: two models may both return 768 numbers and still not be
  // comparable, and when both differ the message names the cause.
  if ((*signature)->model != trim(model)) return fail(model_mismatch_message((*signature)->model, model));
  if ((*signature)->dimensions == length) return ok();
  return fail(concat("Semantic memory was indexed with embedding dimension ", (*signature)->dimensions,
                     " but the current embedding endpoint returned ", length, ". Rebuild semantic memory."));
}

Result<MemoryOverview> load_memory_overview(std::optional<std::string_view> ui_language) {
  auto rules = load_global_rules_overview(ui_language);
  if (!rules) return fail(std::move(rules.error()));
  // May write as well as read, since the status saves the repairs it makes. If the rules fail to
  // load, it is not reached.
  auto status = semantic_memory_status();
  if (!status) return fail(std::move(status.error()));
  return MemoryOverview{std::move(*rules), std::move(*status)};
}

}  // namespace halvet
