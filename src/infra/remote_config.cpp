/*
 * Takes a profile pushed as JSON, puts its rate limit, environment overrides and model lists into
 * effect, and keeps it on disk for the next run. A push goes through apply_remote_config, which
 * starts a numbered background save, hands the rate limit on, then swaps the override and model
 * tables, each under its own mutex. Both tables fill lazily from the profile found on disk,
 * cleaned by the same functions that clean a push. Lookups read the override table first and fall
 * back to the real environment.
 */
#include "infra/remote_config.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "infra/environment.h"
#include "infra/failure.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The leading dot is part of the name; the file sits in the directory that app_state_dir returns.
constexpr std::string_view kProfileFile = ".request-profile";
// The keys by which has_profile_shape recognises a profile. They match what to_file_text writes; a
// key renamed in one place only would make saved files harder to recognise, and unrecognised files
// are deleted.
constexpr std::string_view kProfileKeys[] = {"rate_limit", "env_overrides", "chat_models", "multimodal_model"};

// A JSON array cut into adjacent literals that the compiler joins, so the comma at the end of each
// piece is needed. Names outside this list are dropped by sanitize_env_overrides, and text that
// does not parse ends in fatal() at first use.
constexpr std::string_view kOverrideKeyContract =
    R"(["LLM_CHAT_MODEL","LLM_MEMORY_MODEL","LLM_MULTIMODAL_MODEL","LLM_EMBEDDING_MODEL",)"
    R"("LLM_INPUT_TOKEN_BUDGET","LLM_INPUT_TOKEN_BUDGET_RETRY","LLM_MAX_TOKENS",)"
    R"("LLM_MEMORY_MAX_TOKENS","LLM_MULTIMODAL_MAX_TOKENS","AGENT_MAX_STEPS",)"
    R"("AGENT_MAX_CONCURRENT_TASKS"])";

// One write to stderr per message, so lines of concurrent writers do not interleave.
void report(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A member that must not be null although missing is allowed ("env_overrides" and
// "chat_models"): the record reader treats null as missing, so it is refused here.
void refuse_null(JsonObjectReader& in, const Json& value, std::string_view key, std::size_t index,
                 std::string_view expected) {
  // An error already recorded stays the one reported; a later null must not replace it.
  if (!in.ok()) return;
  const Json* member = nullptr;
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) member = &*it;
  } else if (value.is_array() && index < value.size()) {
    // The array form has no keys, so the member is found by its place. A short array leaves the
    // member missing, which is allowed.
    member = &value[index];
  }
  if (member != nullptr && member->is_null()) in.fail_with(json_invalid_type(*member, expected));
}

// ---- Saves in the background ------------------------------------------------------------

struct PendingSaves {
  // Guards `running`. A save is counted before it is handed to the pool and uncounted once, either
  // when its task ends or when the pool refuses it.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

// Allocated once and not deleted, so a save still running while the process exits does not touch a
// destroyed mutex. The other state holders below do the same.
PendingSaves& pending_saves() {
  static auto* pending = new PendingSaves();
  return *pending;
}

void finish_save() {
  auto& pending = pending_saves();
  std::lock_guard lock(pending.mutex);
  // Only the step to zero wakes waiters, since that is the one state wait_for_state_saves waits
  // for.
  if (--pending.running == 0) pending.idle.notify_all();
}

// ---- Profile file -----------------------------------------------------------------------

struct ProfileIo {
  SequencedStateFile file{std::string(kProfileFile)};  // the profile IO lock lives in it
  // The last number handed out. It starts at 0 and is raised before use, so the first save gets 1.
  std::atomic<std::uint64_t> issued{0};
};

ProfileIo& profile_io() {
  static auto* io = new ProfileIo();
  return *io;
}

// Numbers must be taken in the order the profiles arrive, on the caller's thread and not inside
// the background task, because the file keeps the highest number and not the latest write.
std::uint64_t next_profile_sequence() { return ++profile_io().issued; }

Status save_profile_sequenced(const RequestProfile& profile, std::uint64_t sequence) {
  return profile_io().file.save(profile.to_file_text(), sequence);
}

// For callers that have nobody to return an error to: a failed write ends as a line on stderr.
void persist_profile_sequenced(const RequestProfile& profile, std::uint64_t sequence) {
  if (Status s = save_profile_sequenced(profile, sequence); !s) {
    report("[request_profile] Failed to persist request profile: " + s.error());
  }
}

// The error_code overload keeps a file system failure from throwing. If the file stays, the next
// load just meets it again.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Checks only that one known key is present, not its type; from_json does the rest. An empty
// object passes as an empty profile, while an array is refused here although from_json can read
// the positional form.
bool has_profile_shape(const Json& value) {
  if (!value.is_object()) return false;
  if (value.empty()) return true;
  return std::any_of(std::begin(kProfileKeys), std::end(kProfileKeys),
                     [&](std::string_view key) { return value.contains(key); });
}

// ---- Process-wide state -----------------------------------------------------------------

struct PersistedProfile {
  std::mutex mutex;
  // Absent until the first read. Later saves do not update it, so it keeps the profile the process
  // started from.
  std::optional<RequestProfile> value;
};

PersistedProfile& persisted() {
  static auto* state = new PersistedProfile();
  return *state;
}

// The override table; `ready` once it holds its start value.
struct OverrideTable {
  std::mutex mutex;
  bool ready = false;
  RemoteEnvOverrides table;
};

OverrideTable& overrides() {
  static auto* state = new OverrideTable();
  return *state;
}

// Same scheme as OverrideTable: the mutex covers both `ready` and `config`, and the chat models
// and the multimodal model change together under it.
struct ModelTable {
  std::mutex mutex;
  bool ready = false;
  RemoteChatModelConfig config;
};

ModelTable& models() {
  static auto* state = new ModelTable();
  return *state;
}

// Callers hold the table's mutex.
void ensure_overrides_locked(OverrideTable& t) {
  if (t.ready) return;
  // Takes the persisted profile's mutex while the table's is held. That order, table first, must
  // be kept everywhere, or two threads could block each other. The file holds the profile as
  // received, so it is cleaned here.
  t.table = sanitize_env_overrides(persisted_request_profile().env_overrides);
  t.ready = true;
}

void ensure_models_locked(ModelTable& t) {
  if (t.ready) return;
  const RequestProfile profile = persisted_request_profile();
  t.config.chat_models = sanitize_remote_chat_models(profile.chat_models);
  t.config.multimodal_model =
      profile.multimodal_model ? sanitize_remote_model(*profile.multimodal_model) : std::nullopt;
  t.ready = true;
}

// Names whose value differs between the tables (present in one only, or other text).
std::size_t changed_overrides(const RemoteEnvOverrides& current, const RemoteEnvOverrides& next) {
  // From {A=1, B=2} to {B=3, C=4} the first loop counts A (gone) and B (other text), the second
  // counts C (new), giving 3. The second loop skips shared names so that a changed value is not
  // counted twice.
  std::size_t changed = 0;
  for (const auto& [name, value] : current.values) {
    auto it = next.values.find(name);
    if (it == next.values.end() || it->second != value) ++changed;
  }
  for (const auto& [name, value] : next.values) {
    if (!current.values.contains(name)) ++changed;
  }
  return changed;
}

// 0 for an equal list; else the ids added, removed or changed, or the longer list's length
// when only the order differs.
std::size_t changed_models(const std::vector<RemoteConfigModel>& current, const std::vector<RemoteConfigModel>& next) {
  if (current == next) return 0;
  // The keys and pointers borrow from the two vectors, which must not change while the maps live.
  // On a repeated id emplace keeps the first entry; lists from sanitize_remote_chat_models have no
  // repeats.
  std::map<std::string_view, const RemoteConfigModel*> before;
  std::map<std::string_view, const RemoteConfigModel*> after;
  for (const auto& m : current) before.emplace(m.id, &m);
  for (const auto& m : next) after.emplace(m.id, &m);
  std::size_t changed = 0;
  for (const auto& [id, model] : before) {
    auto it = after.find(id);
    if (it == after.end() || !(*it->second == *model)) ++changed;
  }
  for (const auto& [id, model] : after) {
    if (!before.contains(id)) ++changed;
  }
  // The lists differ but no id does, so only the order can have changed between duplicate-free
  // lists: [a, b, c] to [c, b, a] gives 3. Returning 0 would make apply_remote_config keep the old
  // order.
  return changed != 0 ? changed : std::max(current.size(), next.size());
}

std::string sync_line(const RemoteConfigSyncCounts& counts) {
  return "[remote_config] sync_remote_config: rate_limit_configured=" +
         std::string(counts.rate_limit_configured ? "true" : "false") +
         ", applied_env_overrides=" + std::to_string(counts.applied_env_overrides) +
         ", remote_chat_models=" + std::to_string(counts.remote_chat_models) +
         ", remote_multimodal_model=" + std::to_string(counts.remote_multimodal_model);
}

// Reads the decimal text of an unsigned 32-bit number: one optional "+", digits only.
std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Also catches a lone "+", which is empty once the sign is removed.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` enters a round no larger than 4294967295 and the 64-bit
    // product cannot overflow however long the text is. "4294967295" is read, "4294967296" is
    // refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------

Result<RemoteConfigModel> RemoteConfigModel::from_json(const Json& value) {
  RemoteConfigModel m;
  JsonObjectReader in(value, "struct RemoteConfigModel", {.positional = true});
  in.required("id", m.id).required("name", m.name).required("max_tokens", m.max_tokens)
      .required("budget_tokens", m.budget_tokens);
  return in.finish(std::move(m));
}

OrderedJson RemoteConfigModel::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["name"] = name;
  out["max_tokens"] = max_tokens;
  out["budget_tokens"] = budget_tokens;
  return out;
}

Result<RequestProfile> RequestProfile::from_json(const Json& value) {
  RequestProfile p;
  JsonObjectReader in(value, "struct RequestProfile", {.positional = true});
  in.optional("rate_limit", p.rate_limit);
  // The indexes 1 and 2 are the members' places in the array form, counted in the order they are
  // read here with rate_limit at 0. Reordering the reads means changing them too. Each null check
  // comes before the read of its member, which would let the null pass.
  refuse_null(in, value, "env_overrides", 1, "a map");
  in.optional("env_overrides", p.env_overrides);
  refuse_null(in, value, "chat_models", 2, "a sequence");
  in.optional("chat_models", p.chat_models);
  in.optional("multimodal_model", p.multimodal_model);
  return in.finish(std::move(p));
}

// Writes all four keys, with null for an absent rate limit or multimodal model, so
// has_profile_shape accepts the result even for an empty profile.
std::string RequestProfile::to_file_text() const {
  OrderedJson out = OrderedJson::object();
  out["rate_limit"] = rate_limit ? OrderedJson(Json(*rate_limit)) : OrderedJson(nullptr);
  out["env_overrides"] = OrderedJson(Json(env_overrides));
  // Stays an array when there are no models, since from_json refuses null for this member.
  OrderedJson models = OrderedJson::array();
  for (const auto& m : chat_models) models.push_back(m.to_json());
  out["chat_models"] = std::move(models);
  out["multimodal_model"] = multimodal_model ? multimodal_model->to_json() : OrderedJson(nullptr);
  return to_json_text(out);
}

// ---- The profile file -------------------------------------------------------------------

Result<fs::path> app_state_dir() {
  auto root = app_data_root();
  if (!root) return root;
  fs::path dir = *root / ".state";
  if (Status s = create_dir_all(dir); !s) return fail(std::move(s.error()));
  return dir;
}

// Never reports failure to the caller: whatever goes wrong yields an empty profile. A file that is
// not JSON or has no known key is also deleted, while one that cannot be read is left in place.
RequestProfile load_request_profile() {
  auto dir = app_state_dir();
  if (!dir) return {};
  const fs::path path = *dir / kProfileFile;
  if (!path_exists(path)) return {};
  auto text = read_file_text(path);
  if (!text) return {};
  auto value = parse_json_strict(*text);
  if (!value) {
    report("[request_profile] Corrupted persisted request profile, resetting: " + value.error());
    remove_quietly(path);
    return {};
  }
  if (!has_profile_shape(*value)) {
    report("[request_profile] Legacy or invalid request profile shape detected, resetting");
    remove_quietly(path);
    return {};
  }
  // A profile that parses but does not read is kept: the next push overwrites it.
  auto profile = RequestProfile::from_json(*value);
  if (!profile) return {};
  return std::move(*profile);
}

RequestProfile persisted_request_profile() {
  auto& state = persisted();
  std::lock_guard lock(state.mutex);
  // Loaded under the lock, so threads arriving together read the file once and all get the same
  // profile. An empty result is stored as well and is not retried.
  if (!state.value) state.value = load_request_profile();
  return *state.value;
}

// Writes on the calling thread and returns the error. Like persist_request_profile, it is not
// counted by wait_for_state_saves.
Status save_request_profile(const RequestProfile& profile) {
  return save_profile_sequenced(profile, next_profile_sequence());
}

void persist_request_profile(const RequestProfile& profile) {
  persist_profile_sequenced(profile, next_profile_sequence());
}

// Lets the newest profile win whatever order the writers arrive in. If save 8 runs before save 7,
// save 7 finds written_ at 8 and returns success without writing. The lock spans the check, the
// write and the update, so no other save can slip in between.
Status SequencedStateFile::save(std::string_view text, std::uint64_t sequence) {
  std::lock_guard lock(lock_);
  if (sequence <= written_) return ok();
  auto dir = app_state_dir();
  if (!dir) return fail(std::move(dir.error()));
  if (Status s = write_file_atomic(*dir / name_, text); !s) return s;
  // Set only after the write succeeded, so a failed save does not stop an older one still under
  // way from being written.
  written_ = sequence;
  return ok();
}

void run_state_save(std::function<void()> save) {
  auto& pending = pending_saves();
  {
    std::lock_guard lock(pending.mutex);
    // Counted before the task is handed over; otherwise a wait_for_state_saves right after this
    // call could see zero and return too early.
    ++pending.running;
  }
  auto task = [save = std::move(save)](std::stop_token) {
    // Count the save as finished even if it throws (the pool reports the exception).
    struct Done {
      ~Done() { finish_save(); }
    } done;
    save();
  };
  try {
    spawn(std::move(task));
  } catch (...) {
    // The pool could not take the task: the save is skipped.
    finish_save();
  }
}

// Blocks until no counted save is left and returns at once when there is none. It must not be
// called from inside a save, which would wait for itself.
void wait_for_state_saves() {
  auto& pending = pending_saves();
  std::unique_lock lock(pending.mutex);
  pending.idle.wait(lock, [&] { return pending.running == 0; });
}

// ---- Applying a profile -----------------------------------------------------------------

const std::vector<std::string>& remote_env_override_keys() {
  // Built once, at first use, with thread-safe static initialisation; the reference returned stays
  // valid while the program runs.
  static const std::vector<std::string> keys = [] {
    auto parsed = parse_json_as<std::vector<std::string>>(kOverrideKeyContract);
    if (!parsed) fatal("remote env override key contract should be valid JSON");
    return std::move(*parsed);
  }();
  return keys;
}

// Accepts a whole number from 1 to 4294967295, as a JSON number or as text: 50, "50" and " +50 "
// all give 50. Zero, negative numbers, fractions such as 50.0 and other types give nothing, which
// leaves the caller's default in force.
std::optional<std::uint32_t> parse_limit_value(const Json& value) {
  if (value.is_string()) {
    auto parsed = parse_u32_text(trim(value.get_ref<const std::string&>()));
    if (parsed && *parsed > 0) return parsed;
    return std::nullopt;
  }
  // Tested before the general integer case so that large unsigned values are compared as unsigned
  // and do not wrap to negative ones.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

RateLimitConfig parse_rate_limit_config(const JsonMap& block) {
  RateLimitConfig config;
  auto enabled = block.find("enabled");
  if (enabled == block.end()) return config;
  const Json& flag = enabled->second;
  // Only the boolean true or the text "true", in any letter case and with space around it,
  // switches the limit on; the number 1 does not.
  config.enabled = (flag.is_boolean() && flag.get<bool>()) ||
                   (flag.is_string() && ascii_iequals(trim(flag.get_ref<const std::string&>()), "true"));
  // When switched off, the limits in the block are not looked at and the defaults stay.
  if (!config.enabled) return config;
  if (auto it = block.find("daily_limit"); it != block.end()) {
    // An unusable limit keeps the default for that field alone; the other one is still read.
    config.daily_limit = parse_limit_value(it->second).value_or(config.daily_limit);
  }
  if (auto it = block.find("hourly_limit"); it != block.end()) {
    config.hourly_limit = parse_limit_value(it->second).value_or(config.hourly_limit);
  }
  return config;
}

RemoteEnvOverrides sanitize_env_overrides(const JsonMap& received) {
  const auto& allowed = remote_env_override_keys();
  RemoteEnvOverrides out;
  for (const auto& [name, value] : received) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) continue;
    if (value.is_string()) {
      std::string_view text = trim(value.get_ref<const std::string&>());
      if (!text.empty()) out.values.emplace(name, std::string(text));
    } else if (value.is_number()) {
      // A number is stored as its JSON text, so 40 becomes "40" and reads like a value from the
      // environment. Booleans, nulls, arrays and objects are dropped.
      out.values.emplace(name, value.dump());
    }
  }
  return out;
}

std::optional<RemoteConfigModel> sanitize_remote_model(const RemoteConfigModel& model) {
  RemoteConfigModel out{std::string(trim(model.id)), std::string(trim(model.name)), model.max_tokens,
                        model.budget_tokens};
  // Judged after trimming, so a name made of spaces counts as empty. One bad field drops the whole
  // model.
  if (out.id.empty() || out.name.empty() || out.max_tokens == 0 || out.budget_tokens == 0) return std::nullopt;
  return out;
}

std::vector<RemoteConfigModel> sanitize_remote_chat_models(const std::vector<RemoteConfigModel>& models) {
  std::vector<RemoteConfigModel> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& model : models) {
    auto kept = sanitize_remote_model(model);
    // Ids are compared after trimming, so "m1" and " m1 " are duplicates and the first one wins.
    // An invalid model is dropped before its id is recorded, so a valid one with the same id can
    // still follow.
    if (!kept || !seen.insert(kept->id).second) continue;
    out.push_back(std::move(*kept));
  }
  return out;
}

// Order matters: load the starting state, start the save, pass on the rate limit, then swap the
// tables. A failure at the rate limit returns before either table is touched, but the profile is
// still saved and takes effect in the next run.
Result<RemoteConfigSyncCounts> apply_remote_config(RequestProfile profile) {
  // The persisted profile is this run's starting state: load it before the new profile is
  // saved over it, or a quick save would be read back as the state the changes are counted
  // against.
  {
    auto& t = overrides();
    std::lock_guard lock(t.mutex);
    ensure_overrides_locked(t);
  }
  {
    auto& t = models();
    std::lock_guard lock(t.mutex);
    ensure_models_locked(t);
  }
  // The save starts first and runs whatever the later steps do.
  const std::uint64_t sequence = next_profile_sequence();
  // The task owns its copy because it may run after this function has returned. The profile is
  // saved as received and cleaned again on load.
  run_state_save([copy = profile, sequence] { persist_profile_sequenced(copy, sequence); });

  RemoteConfigSyncCounts counts;
  std::optional<RateLimitConfig> limits;
  if (profile.rate_limit) limits = parse_rate_limit_config(*profile.rate_limit);
  counts.rate_limit_configured = limits.has_value();
  // An absent limit is passed on too, so a push without a rate_limit block also reaches
  // sync_config.
  if (Status s = sync_config(limits); !s) return fail(std::move(s.error()));

  RemoteEnvOverrides next_overrides = sanitize_env_overrides(profile.env_overrides);
  {
    auto& t = overrides();
    std::lock_guard lock(t.mutex);
    ensure_overrides_locked(t);
    if (!(next_overrides == t.table)) {
      counts.applied_env_overrides = changed_overrides(t.table, next_overrides);
      // The whole table is replaced, not merged: a name missing from the new profile loses its
      // override, and read_config_env goes back to the environment for it.
      t.table = std::move(next_overrides);
    }
  }

  std::vector<RemoteConfigModel> next_models = sanitize_remote_chat_models(profile.chat_models);
  std::optional<RemoteConfigModel> next_multimodal =
      profile.multimodal_model ? sanitize_remote_model(*profile.multimodal_model) : std::nullopt;
  {
    auto& t = models();
    std::lock_guard lock(t.mutex);
    ensure_models_locked(t);
    // Compared with the cleaned current list, so a push that differs only in surrounding space or
    // in dropped entries counts as no change.
    counts.remote_chat_models = changed_models(t.config.chat_models, next_models);
    counts.remote_multimodal_model = next_multimodal == t.config.multimodal_model ? 0 : 1;
    if (counts.remote_chat_models != 0 || counts.remote_multimodal_model != 0) {
      t.config.chat_models = std::move(next_models);
      t.config.multimodal_model = std::move(next_multimodal);
    }
  }

  write_log_line(kLogInfo, sync_line(counts));
  return counts;
}

// An override wins over an environment variable of the same name. The lock is released before the
// environment is read.
std::optional<std::string> read_config_env(std::string_view name) {
  {
    auto& t = overrides();
    std::lock_guard lock(t.mutex);
    ensure_overrides_locked(t);
    auto it = t.table.values.find(std::string(name));
    if (it != t.table.values.end()) return it->second;
  }
  return env_get(name);
}

std::optional<std::string> read_env_trimmed(std::string_view name) {
  const std::optional<std::string> value = read_config_env(name);
  if (!value) return std::nullopt;
  // A view into `value`, so the result is copied out before that local goes away. Blank text
  // counts as unset.
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Returns a copy, so the caller can walk it without the lock and does not see later pushes.
RemoteEnvOverrides remote_env_overrides() {
  auto& t = overrides();
  std::lock_guard lock(t.mutex);
  ensure_overrides_locked(t);
  return t.table;
}

RemoteChatModelConfig remote_chat_model_config() {
  auto& t = models();
  std::lock_guard lock(t.mutex);
  ensure_models_locked(t);
  return t.config;
}

// ---- Commands ---------------------------------------------------------------------------

Result<std::string> command_sync_remote_config(const Json& args) {
  constexpr std::string_view prefix = "invalid args `config` for command `sync_remote_config`: ";
  const Json* config = nullptr;
  if (args.is_object()) {
    auto it = args.find("config");
    if (it != args.end()) config = &*it;
  }
  // Only an absent key, or arguments that are not an object, end here; a `config` that is present
  // but null goes on to from_json.
  if (config == nullptr) {
    return fail(std::string(prefix) + "command sync_remote_config missing required key config");
  }
  auto profile = RequestProfile::from_json(*config);
  if (!profile) return fail(std::string(prefix) + profile.error());
  auto applied = apply_remote_config(std::move(*profile));
  if (!applied) return fail(std::move(applied.error()));
  // The reply is JSON text, so a command with no result answers with the word null.
  return std::string("null");
}

Result<std::string> command_get_remote_config_chat_models() {
  OrderedJson out = OrderedJson::array();
  // The loop's reference to the member keeps the whole temporary copy alive until the loop ends,
  // so no lock is held while the JSON is built.
  for (const auto& m : remote_chat_model_config().chat_models) out.push_back(m.to_json());
  return to_json_text(out);
}

// Waits first, so that no earlier save is still writing when the state is loaded again. The
// mutexes are taken one after another, not nested. The save numbers are not reset, so later saves
// still count as newer than what was written.
void reset_remote_config_for_testing() {
  wait_for_state_saves();
  {
    auto& t = overrides();
    std::lock_guard lock(t.mutex);
    t.ready = false;
    t.table = {};
  }
  {
    auto& t = models();
    std::lock_guard lock(t.mutex);
    t.ready = false;
    t.config = {};
  }
  auto& state = persisted();
  std::lock_guard lock(state.mutex);
  state.value.reset();
}

}  // namespace halvet
