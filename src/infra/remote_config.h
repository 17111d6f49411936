#pragma once
// The request profile pushed from remote configuration and its application: setting
// overrides, remote chat models and the rate-limit configuration. The last profile pushed
// is kept in ".request-profile" in the per-user state folder, and every run starts from it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/rate_limit.h"
#include "infra/result.h"

namespace halvet {

// A JSON object kept as received; members in ascending key order at every depth.
using JsonMap = std::map<std::string, Json>;

// One chat model offered by remote configuration.
struct RemoteConfigModel {
  std::string id;
  std::string name;
  std::uint32_t max_tokens = 0;
  std::uint32_t budget_tokens = 0;

  bool operator==(const RemoteConfigModel&) const = default;

  // An object with all four keys, or the array of the four values in field order.
  static Result<RemoteConfigModel> from_json(const Json& value);
  // Keys id, name, max_tokens, budget_tokens in that order.
  OrderedJson to_json() const;
};

struct RequestProfile {
  std::optional<JsonMap> rate_limit;
  JsonMap env_overrides;
  std::vector<RemoteConfigModel> chat_models;
  std::optional<RemoteConfigModel> multimodal_model;

  bool operator==(const RequestProfile&) const = default;

  // An object whose keys may all be missing ("rate_limit" and "multimodal_model" may be
  // null, the others not), or an array of at most four values in field order.
  static Result<RequestProfile> from_json(const Json& value);
  // The ".request-profile" text: compact, the four keys in field order, absent as null.
  std::string to_file_text() const;
};

// <app data root>/.state, created with its parents.
Result<std::filesystem::path> app_state_dir();

// The profile in ".request-profile"; never fails. A file that is not JSON or has a foreign
// shape is reported on stderr and deleted; one that parses but does not read is kept.
RequestProfile load_request_profile();
// The profile loaded at the first call of the run; the same value for every later call.
RequestProfile persisted_request_profile();
// Writes ".request-profile" through a temporary file and a rename. A profile older than
// the one already written is not written, so the file ends with the last profile pushed.
Status save_request_profile(const RequestProfile& profile);
// save_request_profile, reporting a failure on stderr.
void persist_request_profile(const RequestProfile& profile);

// Runs a save of a per-user state file on the worker pool, tracked so that
// wait_for_state_saves can wait for it.
void run_state_save(std::function<void()> save);

// One state file written whole (temporary file and rename) by numbered saves: a save older
// than the copy already in the file is skipped, so a late save never replaces a newer one.
class SequencedStateFile {
 public:
  explicit SequencedStateFile(std::string name) : name_(std::move(name)) {}
  // Writes `text` to <app_state_dir>/<name> unless a save numbered `sequence` or later is
  // already in the file.
  Status save(std::string_view text, std::uint64_t sequence);

 private:
  std::string name_;
  std::mutex lock_;
  std::uint64_t written_ = 0;
};
// Blocks until every save started so far has finished (shutdown and tests).
void wait_for_state_saves();

// The setting names remote configuration may override, in contract order.
const std::vector<std::string>& remote_env_override_keys();

// The override table in force: setting name to value text.
struct RemoteEnvOverrides {
  std::map<std::string, std::string> values;
  bool operator==(const RemoteEnvOverrides&) const = default;
};

// The remote chat models in force (ids unique, in received order) and the multimodal
// model.
struct RemoteChatModelConfig {
  std::vector<RemoteConfigModel> chat_models;
  std::optional<RemoteConfigModel> multimodal_model;
  bool operator==(const RemoteChatModelConfig&) const = default;
};

// A positive 32-bit limit from a JSON string (trimmed decimal, optional "+") or a plain
// integer; nothing otherwise.
std::optional<std::uint32_t> parse_limit_value(const Json& value);
// The limiter's configuration from a profile's "rate_limit" block.
RateLimitConfig parse_rate_limit_config(const JsonMap& block);
// Keeps the allowed setting names with a non-blank string (trimmed) or a number (its JSON
// text); everything else is dropped.
RemoteEnvOverrides sanitize_env_overrides(const JsonMap& overrides);
// Id and name trimmed; nothing when either is blank or a token count is 0.
std::optional<RemoteConfigModel> sanitize_remote_model(const RemoteConfigModel& model);
// sanitize_remote_model of each, the first model of each id kept.
std::vector<RemoteConfigModel> sanitize_remote_chat_models(const std::vector<RemoteConfigModel>& models);

// What a sync changed, as its INFO line reports it.
struct RemoteConfigSyncCounts {
  bool rate_limit_configured = false;
  std::size_t applied_env_overrides = 0;
  std::size_t remote_chat_models = 0;
  std::size_t remote_multimodal_model = 0;  // 0 or 1

  bool operator==(const RemoteConfigSyncCounts&) const = default;
};

// Saves the profile in the background, then applies its rate limit, overrides and models
// and logs "[remote_config] sync_remote_config: …" at INFO. The first failing step ends it
// with its error; earlier steps stay applied.
Result<RemoteConfigSyncCounts> apply_remote_config(RequestProfile profile);

// A setting's value: the pushed override when one is in force, else the environment.
std::optional<std::string> read_config_env(std::string_view name);

// read_config_env's value trimmed; nothing when unset or blank.
std::optional<std::string> read_env_trimmed(std::string_view name);

// Copies of the state in force (started from the persisted profile on first use).
RemoteEnvOverrides remote_env_overrides();
RemoteChatModelConfig remote_chat_model_config();

// Body of the command sync_remote_config: `args` is the call's argument object holding the
// profile under "config". Answers "null" or the error text.
Result<std::string> command_sync_remote_config(const Json& args);
// Body of the command get_remote_config_chat_models: the chat models as a JSON array.
// Never fails.
Result<std::string> command_get_remote_config_chat_models();

// Tests only: waits for pending saves, then forgets the persisted profile, the override
// table and the models, so the next use loads ".request-profile" again.
void reset_remote_config_for_testing();

}  // namespace halvet
