#include "infra/remote_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/rate_limit.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

Json parse(std::string_view text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : Json();
}

RequestProfile profile_of(std::string_view text) {
  auto profile = RequestProfile::from_json(parse(text));
  EXPECT_TRUE(profile) << text << ": " << profile.error();
  return profile ? *profile : RequestProfile{};
}

RemoteConfigModel model(std::string id, std::string name, std::uint32_t max_tokens = 100,
                        std::uint32_t budget_tokens = 1000) {
  return {std::move(id), std::move(name), max_tokens, budget_tokens};
}

// A private home, a fresh process-wide state and a log in the support profile (which
// writes INFO lines), all undone at the end.
class RemoteConfigTest : public testing::IsolatedHomeTest {
 protected:
  RemoteConfigTest() : IsolatedHomeTest({.log_profile = "support"}) {}
  void SetUp() override {
    reset_remote_config_for_testing();
    reset_rate_limiter_for_testing();
    reset_log_state_for_tests();
  }
  void TearDown() override {
    reset_remote_config_for_testing();
    reset_rate_limiter_for_testing();
    reset_log_state_for_tests();
  }

  fs::path root() const { return home_.path() / "Documents" / "Halvet"; }
  fs::path state_dir() const { return root() / ".state"; }
  fs::path profile_file() const { return state_dir() / ".request-profile"; }
  void write_profile_file(std::string_view text) {
    ASSERT_TRUE(create_dir_all(state_dir()));
    ASSERT_TRUE(write_file_atomic(profile_file(), text));
  }
  std::string log_text() const { return slurp(root() / "logs" / "support.log"); }
};

// ---- Reading ----------------------------------------------------------------------------

TEST(RequestProfileRead, AcceptedForms) {
  const RequestProfile full = profile_of(
      R"({"rate_limit":{"enabled":true},"env_overrides":{"X":1},"extra":[1],)"
      R"("chat_models":[{"id":"a","name":"A","max_tokens":0,"budget_tokens":4294967295,"x":1}],)"
      R"("multimodal_model":["m","M",1,2]})");
  ASSERT_TRUE(full.rate_limit);
  EXPECT_EQ(full.rate_limit->at("enabled"), Json(true));
  EXPECT_EQ(full.env_overrides.at("X"), Json(1));
  ASSERT_EQ(full.chat_models.size(), 1u);
  EXPECT_EQ(full.chat_models[0], model("a", "A", 0, 4294967295u));
  EXPECT_EQ(full.multimodal_model, model("m", "M", 1, 2));

  EXPECT_EQ(profile_of("{}"), RequestProfile{});
  EXPECT_EQ(profile_of(R"({"rate_limit":null,"multimodal_model":null})"), RequestProfile{});
  EXPECT_EQ(profile_of("[]"), RequestProfile{});
  const RequestProfile positional = profile_of(R"([{"a":1},{"B":"x"},[["i","n",1,2]]])");
  EXPECT_TRUE(positional.rate_limit);
  EXPECT_EQ(positional.env_overrides.at("B"), Json("x"));
  EXPECT_EQ(positional.chat_models, std::vector{model("i", "n", 1, 2)});
}

TEST(RequestProfileRead, Failures) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct RequestProfile"},
      {R"("p")", "invalid type: string \"p\", expected struct RequestProfile"},
      {R"({"rate_limit":5})", "invalid type: integer `5`, expected a map"},
      {R"({"env_overrides":null})", "invalid type: null, expected a map"},
      {R"({"chat_models":null})", "invalid type: null, expected a sequence"},
      {R"([null,null])", "invalid type: null, expected a map"},
      {R"([null,{},[],null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"chat_models":[{"id":"a","name":"b","max_tokens":1}]})", "missing field `budget_tokens`"},
      {R"({"chat_models":[{"id":"a","name":"b","max_tokens":-1,"budget_tokens":1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"chat_models":[{"id":"a","name":"b","max_tokens":1.5,"budget_tokens":1}]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"multimodal_model":{"id":"a","name":"b","max_tokens":4294967296,"budget_tokens":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"multimodal_model":["a","b",1]})", "invalid length 3, expected struct RemoteConfigModel with 4 elements"},
      {R"({"multimodal_model":{"id":7,"name":"b","max_tokens":1,"budget_tokens":1}})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto profile = RequestProfile::from_json(parse(c.text));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error(), c.error);
  }
}

// ---- The file ---------------------------------------------------------------------------

TEST_F(RemoteConfigTest, SavedTextHasFixedKeysAndSortedObjects) {
  ASSERT_TRUE(save_request_profile(RequestProfile{}));
  EXPECT_EQ(slurp(profile_file()), R"({"rate_limit":null,"env_overrides":{},"chat_models":[],"multimodal_model":null})");

  const RequestProfile received = profile_of(
      R"({"multimodal_model":{"budget_tokens":2,"max_tokens":1,"name":"M","id":"m"},)"
      R"("env_overrides":{"ZED":{"b":1,"a":[true]},"LLM_MAX_TOKENS":8192},)"
      R"("chat_models":[{"name":"N","id":"i","budget_tokens":4,"max_tokens":3}],"rate_limit":{"z":1,"a":"x"}})");
  ASSERT_TRUE(save_request_profile(received));
  EXPECT_EQ(slurp(profile_file()),
            R"({"rate_limit":{"a":"x","z":1},"env_overrides":{"LLM_MAX_TOKENS":8192,"ZED":{"a":[true],"b":1}},)"
            R"("chat_models":[{"id":"i","name":"N","max_tokens":3,"budget_tokens":4}],)"
            R"("multimodal_model":{"id":"m","name":"M","max_tokens":1,"budget_tokens":2}})");
  EXPECT_EQ(load_request_profile(), received);
}

TEST_F(RemoteConfigTest, LoadRecovery) {
  constexpr std::string_view kCorrupt = "[request_profile] Corrupted persisted request profile, resetting: ";
  constexpr std::string_view kLegacy = "[request_profile] Legacy or invalid request profile shape detected, resetting\n";
  enum class Report { none, corrupt, legacy };
  const struct {
    std::string text;
    Report report;  // a reported file is deleted, any other kept
  } cases[] = {
      {"", Report::corrupt},
      {"{\"rate_limit\":", Report::corrupt},
      {"null", Report::legacy},
      {"5", Report::legacy},
      {"\"profile\"", Report::legacy},
      {"[]", Report::legacy},
      {R"({"version":2,"limits":{}})", Report::legacy},
      {"{}", Report::none},
      {"{\"chat_models\":[],\"x\":\"\xff\"}", Report::none},
      {R"({"chat_models":[{"id":"a","name":"b","max_tokens":1}]})", Report::none},
      {R"({"rate_limit":5})", Report::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_profile_file(c.text);
    ::testing::internal::CaptureStderr();
    const RequestProfile loaded = load_request_profile();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, RequestProfile{});
    switch (c.report) {
      case Report::none: EXPECT_EQ(err, ""); break;
      case Report::legacy: EXPECT_EQ(err, kLegacy); break;
      case Report::corrupt:
        // The parser's error follows the prefix.
        EXPECT_TRUE(err.starts_with(kCorrupt) && err.size() > kCorrupt.size() + 1 && err.ends_with("\n")) << err;
        break;
    }
    EXPECT_EQ(fs::exists(profile_file()), c.report == Report::none);
  }

  write_profile_file(R"({"rate_limit":null,"env_overrides":{"A":1}})");
  const RequestProfile loaded = load_request_profile();
  EXPECT_FALSE(loaded.rate_limit);
  EXPECT_EQ(loaded.env_overrides.at("A"), Json(1));
}

TEST_F(RemoteConfigTest, MissingFileGivesDefaultAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_request_profile(), RequestProfile{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(profile_file()));
}

TEST_F(RemoteConfigTest, PersistedProfileIsLoadedOncePerRun) {
  write_profile_file(R"({"env_overrides":{"LLM_CHAT_MODEL":"first"}})");
  EXPECT_EQ(persisted_request_profile().env_overrides.at("LLM_CHAT_MODEL"), Json("first"));
  write_profile_file(R"({"env_overrides":{"LLM_CHAT_MODEL":"second"}})");
  EXPECT_EQ(persisted_request_profile().env_overrides.at("LLM_CHAT_MODEL"), Json("first"));
  reset_remote_config_for_testing();
  EXPECT_EQ(persisted_request_profile().env_overrides.at("LLM_CHAT_MODEL"), Json("second"));
}

TEST_F(RemoteConfigTest, SaveFailureIsReportedOnStderr) {
  ASSERT_TRUE(create_dir_all(root()));
  ASSERT_TRUE(write_file_atomic(state_dir(), "a file where the folder belongs"));
  EXPECT_EQ(save_request_profile(RequestProfile{}).error(), "File exists (os error 17)");
  ::testing::internal::CaptureStderr();
  persist_request_profile(RequestProfile{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[request_profile] Failed to persist request profile: File exists (os error 17)\n");
}

// Each sync saves on a thread of its own; whatever order the saves run in, the file ends
// with the last profile, also when a direct save follows a sync.
TEST_F(RemoteConfigTest, RapidSyncsLeaveTheLastProfileInTheFile) {
  for (int round = 0; round < 5; ++round) {
    RequestProfile last;
    for (int i = 0; i < 20; ++i) {
      last = RequestProfile{};
      last.chat_models = {model("m" + std::to_string(round) + "-" + std::to_string(i), "n")};
      ASSERT_TRUE(apply_remote_config(last));
    }
    wait_for_state_saves();
    EXPECT_EQ(load_request_profile(), last);

    RequestProfile synced;
    synced.env_overrides["LLM_CHAT_MODEL"] = "synced";
    RequestProfile direct;
    direct.env_overrides["LLM_CHAT_MODEL"] = "direct";
    ASSERT_TRUE(apply_remote_config(synced));
    ASSERT_TRUE(save_request_profile(direct));
    wait_for_state_saves();
    EXPECT_EQ(load_request_profile(), direct);
  }
}

// ---- Applying ---------------------------------------------------------------------------

TEST(RateLimitBlock, Parsing) {
  const struct {
    const char* block;
    RateLimitConfig expected;
  } cases[] = {
      {"{}", {false, 40, 5}},
      {R"({"enabled":1,"daily_limit":7})", {false, 40, 5}},
      {R"({"enabled":"yes","daily_limit":7})", {false, 40, 5}},
      {R"({"enabled":false,"daily_limit":7})", {false, 40, 5}},
      {R"({"enabled":" TRUE ","daily_limit":" 100 ","hourly_limit":0})", {true, 100, 5}},
      {R"({"enabled":true})", {true, 40, 5}},
      {R"({"enabled":true,"daily_limit":4294967295,"hourly_limit":"+7"})", {true, 4294967295u, 7}},
      {R"({"enabled":true,"daily_limit":4294967296,"hourly_limit":"12"})", {true, 40, 12}},
      {R"({"enabled":true,"daily_limit":-3,"hourly_limit":"1e2"})", {true, 40, 5}},
      {R"({"enabled":true,"daily_limit":2.5,"hourly_limit":""})", {true, 40, 5}},
      {R"({"enabled":true,"daily_limit":"-3","hourly_limit":"4294967296"})", {true, 40, 5}},
      {R"({"enabled":true,"daily_limit":3.0,"hourly_limit":null})", {true, 40, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto block = read_json<JsonMap>(parse(c.block));
    ASSERT_TRUE(block);
    EXPECT_EQ(parse_rate_limit_config(*block), c.expected);
  }
}

TEST(EnvOverrides, OnlyContractNamesWithTextOrNumbers) {
  auto received = read_json<JsonMap>(parse(
      R"({"LLM_MAX_TOKENS":8192,"LLM_CHAT_MODEL":"  gpt-x  ","LLM_MEMORY_MODEL":"   ","AGENT_MAX_STEPS":true,)"
      R"("llm_max_tokens":"1","OTHER":"x","LLM_INPUT_TOKEN_BUDGET":2.0,"LLM_MEMORY_MAX_TOKENS":-5,)"
      R"("LLM_EMBEDDING_MODEL":null,"LLM_MULTIMODAL_MODEL":["a"],"AGENT_MAX_CONCURRENT_TASKS":{"n":1}})"));
  ASSERT_TRUE(received);
  const std::map<std::string, std::string> expected = {
      {"LLM_CHAT_MODEL", "gpt-x"},
      {"LLM_INPUT_TOKEN_BUDGET", "2.0"},
      {"LLM_MAX_TOKENS", "8192"},
      {"LLM_MEMORY_MAX_TOKENS", "-5"},
  };
  EXPECT_EQ(sanitize_env_overrides(*received).values, expected);
  EXPECT_EQ(remote_env_override_keys().size(), 11u);
}

TEST(RemoteModels, SanitizedAndFirstOfEachIdKept) {
  const std::vector<RemoteConfigModel> received = {
      model(" a ", " First "), model("a", "Second"), model("  ", "blank id"), model("b", " "),
      model("c", "zero max", 0, 1),  model("d", "zero budget", 1, 0), model("e", "E"),
  };
  EXPECT_EQ(sanitize_remote_chat_models(received), (std::vector{model("a", "First"), model("e", "E")}));
}

TEST_F(RemoteConfigTest, SyncCountsAndState) {
  const RemoteConfigModel m1 = model("m1", "One"), m2 = model("m2", "Two"), mm = model("mm", "Vision");
  RequestProfile p;
  p.rate_limit = JsonMap{};
  p.env_overrides = {{"LLM_CHAT_MODEL", "m1"}, {"LLM_MAX_TOKENS", 10}};
  p.chat_models = {m1, m2};
  p.multimodal_model = mm;

  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{true, 2, 2, 1}));
  EXPECT_EQ(remote_chat_model_config(), (RemoteChatModelConfig{{m1, m2}, mm}));
  // The same profile again changes nothing.
  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{true, 0, 0, 0}));

  // Same models in another order: counted as the list length, new order kept.
  p.chat_models = {m2, m1};
  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{true, 0, 2, 0}));
  EXPECT_EQ(remote_chat_model_config().chat_models, (std::vector{m2, m1}));

  // One changed, one removed, one added; one override changed, one removed.
  const RemoteConfigModel m1b = model("m1", "One b"), m3 = model("m3", "Three");
  p.rate_limit.reset();
  p.chat_models = {m1b, m3};
  p.env_overrides = {{"LLM_CHAT_MODEL", "m3"}};
  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{false, 2, 3, 0}));
  EXPECT_EQ(remote_env_overrides().values, (std::map<std::string, std::string>{{"LLM_CHAT_MODEL", "m3"}}));

  // A multimodal model with a zero budget is absent and clears the current one.
  p.multimodal_model = model("mm", "Vision", 100, 0);
  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{false, 0, 0, 1}));
  EXPECT_EQ(remote_chat_model_config(), (RemoteChatModelConfig{{m1b, m3}, std::nullopt}));

  // Dropped values change nothing.
  p.env_overrides["OTHER"] = "x";
  p.env_overrides["LLM_MEMORY_MODEL"] = " ";
  p.chat_models.push_back(model(" m3 ", "duplicate"));
  EXPECT_EQ(apply_remote_config(p), (RemoteConfigSyncCounts{false, 0, 0, 0}));

  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] [remote_config] sync_remote_config: rate_limit_configured=true, "
                     "applied_env_overrides=2, remote_chat_models=2, remote_multimodal_model=1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [rate_limit] sync_config: missing payload, disabled by default\n"), std::string::npos);
}

TEST_F(RemoteConfigTest, OverrideWinsOverEnvironmentUntilRemoved) {
  ScopedEnv env("LLM_CHAT_MODEL", "from-env");
  EXPECT_EQ(read_config_env("LLM_CHAT_MODEL"), "from-env");

  RequestProfile p;
  p.env_overrides = {{"LLM_CHAT_MODEL", " remote "}};
  ASSERT_TRUE(apply_remote_config(p));
  EXPECT_EQ(read_config_env("LLM_CHAT_MODEL"), "remote");
  EXPECT_EQ(env_get("LLM_CHAT_MODEL"), "from-env") << "overrides never reach the process environment";

  EXPECT_EQ(apply_remote_config(RequestProfile{})->applied_env_overrides, 1u);
  EXPECT_EQ(read_config_env("LLM_CHAT_MODEL"), "from-env");
  EXPECT_EQ(read_config_env("HALVET_NOT_SET_ANYWHERE"), std::nullopt);
}

// A new run starts from the file the previous one saved.
TEST_F(RemoteConfigTest, StateStartsFromThePersistedProfile) {
  EXPECT_EQ(command_get_remote_config_chat_models(), "[]");
  reset_remote_config_for_testing();

  write_profile_file(
      R"({"rate_limit":{"enabled":"true","daily_limit":9},"env_overrides":{"AGENT_MAX_STEPS":12,"X":"y"},)"
      R"("chat_models":[{"id":" a ","name":"A","max_tokens":1,"budget_tokens":2},["a","again",1,2],["b","",1,2]],)"
      R"("multimodal_model":["v","V",3,4]})");
  EXPECT_EQ(read_config_env("AGENT_MAX_STEPS"), "12");
  EXPECT_EQ(read_config_env("X"), std::nullopt);
  EXPECT_EQ(command_get_remote_config_chat_models(), R"([{"id":"a","name":"A","max_tokens":1,"budget_tokens":2}])");
  EXPECT_EQ(remote_chat_model_config().multimodal_model, model("v", "V", 3, 4));
  auto quota = get_usage_quota();
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->daily_limit, 9u);
  EXPECT_EQ(quota->hourly_limit, 5u);

  // Syncing the same profile as the file's counts nothing but the rate limit flag.
  EXPECT_EQ(apply_remote_config(persisted_request_profile()), (RemoteConfigSyncCounts{true, 0, 0, 0}));
}

TEST_F(RemoteConfigTest, SyncCommandArguments) {
  constexpr std::string_view prefix = "invalid args `config` for command `sync_remote_config`: ";
  const struct {
    const char* args;
    std::string error;
  } failures[] = {
      {"{}", "command sync_remote_config missing required key config"},
      {"[1]", "command sync_remote_config missing required key config"},
      {R"({"config":null})", "invalid type: null, expected struct RequestProfile"},
      {R"({"config":{"chat_models":[{"id":"a"}]}})", "missing field `name`"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.args);
    EXPECT_EQ(command_sync_remote_config(parse(f.args)).error(), std::string(prefix) + f.error);
  }
  wait_for_state_saves();
  EXPECT_FALSE(fs::exists(profile_file())) << "nothing is saved when the argument does not read";
  EXPECT_EQ(command_get_remote_config_chat_models(), "[]");

  EXPECT_EQ(command_sync_remote_config(parse(R"({"config":{"chat_models":[["a","A",1,2]]},"extra":1})")), "null");
  EXPECT_EQ(command_get_remote_config_chat_models(), R"([{"id":"a","name":"A","max_tokens":1,"budget_tokens":2}])");
  wait_for_state_saves();
  EXPECT_EQ(load_request_profile().chat_models, std::vector{model("a", "A", 1, 2)});
}

}  // namespace
}  // namespace halvet
