// The preference, credential, custom endpoint and session title commands through the
// program's command table over the shell's IPC route, against real preference files and
// loopback model endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "infra/logger.h"
#include "main/program_commands.h"
#include "runtime/llm_sources.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "support/command_harness.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every line and event kept (debug profile), the "us" region, empty credential slots and
// no credential hook; all restored afterwards.
class PreferencesCommands : public testing::IsolatedHomeTest {
 protected:
  PreferencesCommands() : IsolatedHomeTest({.log_profile = "debug"}) {
    reset_log_state_for_tests();
    reload_service_environments_for_tests();
    install_llm_config_sources();
    // The region is read before it is changed below, since the destructor needs the old value to
    // restore it.
    saved_region_ = selected_environment_index();
    select_environment(AuthEnv::us);
    // The hook goes before the keys are emptied, because a changed key calls it.
    set_lumetra_credential_change_hook(nullptr);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
  }
  // The hook must be cleared first. A test may have installed one that refers to its own local
  // variables, which are gone by now, and emptying a filled key slot below would call it.
  ~PreferencesCommands() override {
    set_lumetra_credential_change_hook(nullptr);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
    select_environment(saved_region_);
    reload_service_environments_for_tests();
    reset_log_state_for_tests();
  }

  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  // The answer of a call that must succeed.
  json ok(const std::string& name, const json& body) {
    // EXPECT is used because ASSERT cannot return from a function that has a value. After a
    // failure the caller gets null, which also equals the answer of a command that returns
    // nothing, but the failed status is already reported by then.
    auto reply = call(name, body);
    EXPECT_EQ(reply.status, 200) << name << " " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json();
  }
  // The error text of a call that must fail.
  std::string error(const std::string& name, const json& body) {
    // The body of a refused call is a JSON string; get throws if it holds something else, which
    // fails the test as well.
    auto reply = call(name, body);
    EXPECT_GE(reply.status, 400) << name << " " << reply.body;
    return reply.status >= 400 ? json::parse(reply.body).get<std::string>() : std::string();
  }
  fs::path config_file() const { return home_.config_file(); }
  // Every byte under the private home: logs, preferences and state files.
  std::string all_home_bytes() const {
    // All files are joined into one string, so a single search can show that a secret was written
    // nowhere.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.is_regular_file()) all += testing::slurp(entry.path());
    }
    return all;
  }

  AuthEnv saved_region_ = AuthEnv::us;
  // Declared before the shell, whose setup reads it: members are built in this order and destroyed
  // in reverse. Tests keep the pointer to fill and inspect the title slot directly.
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) { b.manage(manager_); }};
};

TEST_F(PreferencesCommands, PreferenceWritesAndEnvironmentRecords) {
  // The language is trimmed and put in lower case before it is checked and stored, so " JA "
  // becomes "ja".
  EXPECT_EQ(ok("set_ui_language", {{"language", " JA "}}), nullptr);
  EXPECT_EQ(load_user_preferences()->ui_language, "ja");
  // Keeping the bytes shows that a refused value does not even rewrite the file with the same
  // settings.
  const std::string before = testing::slurp(config_file());
  EXPECT_EQ(error("set_ui_language", {{"language", "zh-CN"}}), "Unsupported ui language");
  EXPECT_EQ(testing::slurp(config_file()), before);

  EXPECT_EQ(ok("set_user_name", {{"name", " Ann "}}), nullptr);
  EXPECT_EQ(ok("save_global_shortcut", {{"shortcut", "Ctrl+K"}}), nullptr);
  json prefs = ok("get_user_preferences", json::object());
  // Unlike the language, the name is stored exactly as sent, spaces included.
  EXPECT_EQ(prefs["user_name"], " Ann ");
  EXPECT_EQ(prefs["global_shortcut"], "Ctrl+K");
  // Null is a valid shortcut and removes the stored one.
  EXPECT_EQ(ok("save_global_shortcut", {{"shortcut", nullptr}}), nullptr);
  EXPECT_EQ(ok("get_user_preferences", json::object())["global_shortcut"], nullptr);

  EXPECT_EQ(ok("get_env_config", {{"env", "cn"}})["env"], "cn");
  // The message repeats the argument as it was sent.
  EXPECT_EQ(error("get_env_config", {{"env", "EU"}}), "Invalid auth env: EU");
  EXPECT_EQ(ok("get_current_auth_env", json::object()), "us");

  // An unparsable file is reported by the reader and left byte for byte by a write.
  std::ofstream(config_file(), std::ios::trunc) << "{not json";
  const std::string read_error = error("get_user_preferences", json::object());
  EXPECT_TRUE(read_error.starts_with("Failed to parse config: ")) << read_error;
  // The writers fail with the very text the reader gave, so they parse the existing file before
  // they change it. The endpoint command is normally content with no arguments, so its failure
  // here comes from the file alone.
  EXPECT_EQ(error("set_user_name", {{"name", "Bob"}}), read_error);
  EXPECT_EQ(error("save_custom_llm_endpoint", json::object()), read_error);
  EXPECT_EQ(testing::slurp(config_file()), "{not json");
}

TEST_F(PreferencesCommands, CredentialsNotifyOnChangeAndAlwaysEmptyTheTitleSlot) {
  std::atomic<int> notified{0};
  // The hook holds a reference to a local counter, which is why the fixture's destructor removes
  // it before it touches the keys.
  set_lumetra_credential_change_hook([&notified] { ++notified; });
  struct Step {
    const char* command;
    json body;
    // A running total since the start of the test, not the number of calls made by this step.
    int notified_after;
    std::optional<std::string> api_key;
    std::optional<std::string> access_key;
  };
  // The first key is trimmed and counts as a change, giving 1. Sending the same key again leaves
  // the total at 1, and the access key raises it to 2. A blank key clears its slot for 3, and a
  // missing argument clears the other for 4. Null then finds the slot already empty, so the total
  // stays at 4. Each step also states the key it does not touch, to show that the two slots are
  // independent.
  const Step steps[] = {
      {"sync_lumetra_api_key", {{"lumetraApiKey", " sk-live-key-1 "}}, 1, "sk-live-key-1", std::nullopt},
      {"sync_lumetra_api_key", {{"lumetraApiKey", "sk-live-key-1"}}, 1, "sk-live-key-1", std::nullopt},
      {"sync_lumetra_access_key", {{"lumetraAccessKey", "ak-live-key-2"}}, 2, "sk-live-key-1", "ak-live-key-2"},
      {"sync_lumetra_api_key", {{"lumetraApiKey", "   "}}, 3, std::nullopt, "ak-live-key-2"},
      {"sync_lumetra_access_key", json::object(), 4, std::nullopt, std::nullopt},
      {"sync_lumetra_access_key", {{"lumetraAccessKey", nullptr}}, 4, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body.dump());
    // The slot is filled again before each step, so the check at the end of the loop proves that
    // this step emptied it, even when the key did not change and the hook stayed silent.
    manager_->title_config = LlmConfig{};
    EXPECT_EQ(ok(step.command, step.body), nullptr);
    EXPECT_EQ(notified.load(), step.notified_after);
    EXPECT_EQ(current_lumetra_api_key(), step.api_key);
    EXPECT_EQ(current_lumetra_access_key(), step.access_key);
    EXPECT_FALSE(manager_->title_config);
  }
  // A refused argument changes nothing.
  manager_->title_config = LlmConfig{};
  // A number is refused while the arguments are read, before the command can touch the title slot.
  EXPECT_EQ(call("sync_lumetra_api_key", {{"lumetraApiKey", 5}}).status, 400);
  EXPECT_TRUE(manager_->title_config);
  // Both test keys contain this piece, so one search covers logs, preferences and state files for
  // either of them.
  EXPECT_EQ(all_home_bytes().find("live-key"), std::string::npos);
}

TEST_F(PreferencesCommands, CustomEndpointSaveRules) {
  // The temperature is not a stored field. It is here to show that an extra field is accepted and
  // then dropped.
  const json endpoint = {{"base_url", "http://127.0.0.1:9/v1"}, {"chat_model", "c"}, {"temperature", 0.2}};
  manager_->title_config = LlmConfig{};
  // A blank key next to an endpoint is refused before any effect: the title slot stays filled and
  // no preference file appears.
  EXPECT_EQ(error("save_custom_llm_endpoint", {{"endpoint", endpoint}, {"customLlmApikey", "  "}}),
            "Custom LLM API key is required");
  EXPECT_TRUE(manager_->title_config);
  EXPECT_FALSE(fs::exists(config_file()));
  const std::string missing = error("save_custom_llm_endpoint", {{"endpoint", {{"chat_model", "c"}}}});
  // Just the start of the message is compared, which names the argument and the command; the
  // detail after it is left open.
  EXPECT_TRUE(missing.starts_with("invalid args `endpoint` for command `save_custom_llm_endpoint`")) << missing;

  // The key is trimmed on its way in, and a successful save empties the title slot so that the
  // next title uses the new endpoint.
  EXPECT_EQ(ok("save_custom_llm_endpoint", {{"endpoint", endpoint}, {"customLlmApikey", " sk-endpoint-key "}}), nullptr);
  EXPECT_FALSE(manager_->title_config);
  json prefs = ok("get_user_preferences", json::object());
  // Models that were not sent are stored as null, not left out.
  EXPECT_EQ(prefs["custom_llm_endpoint"],
            json({{"base_url", "http://127.0.0.1:9/v1"}, {"chat_model", "c"}, {"multimodal_model", nullptr},
                  {"embedding_model", nullptr}}));
  EXPECT_EQ(prefs["custom_llm_apikey"], "sk-endpoint-key");

  // A key without an endpoint clears both; an optional record sent as null is absent.
  EXPECT_EQ(ok("save_custom_llm_endpoint", json::parse(R"({"endpoint":null,"customLlmApikey":null})")), nullptr);
  EXPECT_EQ(ok("get_user_preferences", json::object())["custom_llm_endpoint"], nullptr);
  EXPECT_EQ(ok("save_custom_llm_endpoint", {{"customLlmApikey", "sk-endpoint-key"}}), nullptr);
  prefs = ok("get_user_preferences", json::object());
  EXPECT_EQ(prefs["custom_llm_endpoint"], nullptr);
  EXPECT_EQ(prefs["custom_llm_apikey"], nullptr);
  // The key does belong in the preference file, so only the log is searched here and not the whole
  // home.
  EXPECT_EQ(home_.log_text().find("sk-endpoint-key"), std::string::npos);
}

TEST_F(PreferencesCommands, FetchCustomModels) {
  // Two of the four entries survive. An id that is a number and an entry without an id are
  // skipped, while an owner that is not a string becomes null and its entry stays.
  const json listing = {{"data", json::array({{{"id", "a"}, {"owned_by", "x"}}, {{"id", 5}}, {{"name", "b"}},
                                              {{"id", "c"}, {"owned_by", 7}}})}};
  testing::FakeModelServer server(std::vector<testing::ScriptRoute>{
      {"GET", "/v1/models", {}, {testing::json_script(200, listing)}},
      {"GET", "/missing/models", {}, {testing::json_script(404, {{"error", "none"}})}},
      {"GET", "/nodata/models", {}, {testing::json_script(200, {{"models", json::array()}})}},
      {"GET", "/list/models", {}, {testing::json_script(200, json::array())}},
      {"GET", "/text/models", {}, {testing::script_from_writes({"not json"})}},
  });
  // The trailing slashes are removed before /models is added, so /v1// leads to /v1/models. The
  // request path below confirms it.
  EXPECT_EQ(ok("fetch_custom_llm_models", {{"baseUrl", server.url("/v1//")}, {"apiKey", "key 1"}}),
            json::parse(R"([{"id":"a","owned_by":"x"},{"id":"c","owned_by":null}])"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  // The key goes out unchanged, inner space included, in both common header forms, so that
  // endpoints of either kind can accept it.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key 1");
  EXPECT_EQ(requests[0].header("x-api-key"), "key 1");
  EXPECT_EQ(requests[0].header("x-ai-feature"), "halvet-desktop");

  EXPECT_EQ(error("fetch_custom_llm_models", {{"baseUrl", server.url("/missing")}, {"apiKey", "k"}}),
            "Endpoint returned status 404");
  EXPECT_EQ(error("fetch_custom_llm_models", {{"baseUrl", server.url("/nodata")}, {"apiKey", "k"}}),
            "Response missing 'data' array");
  // A bare list at the top level gets the same answer as an object without data.
  EXPECT_EQ(error("fetch_custom_llm_models", {{"baseUrl", server.url("/list")}, {"apiKey", "k"}}),
            "Response missing 'data' array");
  EXPECT_TRUE(error("fetch_custom_llm_models", {{"baseUrl", server.url("/text")}, {"apiKey", "k"}})
                  .starts_with("Failed to parse response: "));
  // Nothing is expected to listen on this loopback port, so the request fails before there is any
  // status to report.
  EXPECT_TRUE(error("fetch_custom_llm_models", {{"baseUrl", "http://127.0.0.1:1"}, {"apiKey", "k"}})
                  .starts_with("Failed to fetch models: "));
}

TEST_F(PreferencesCommands, SessionTitleChecksAndBuildsItsConfigurationOncePerReset) {
  const auto title_script = testing::json_script(200, testing::openai_completion(testing::ModelReply().text("Plan")));
  testing::FakeModelServer first(std::vector<testing::StreamScript>{title_script});
  testing::FakeModelServer second(std::vector<testing::StreamScript>{title_script});
  // Both servers get the same model names, so the address and the key are all that tell one
  // configuration from the other.
  auto endpoint_of = [](const testing::FakeModelServer& server) {
    return json{{"base_url", server.url("/v1")}, {"chat_model", "chat-m"}, {"multimodal_model", "mm-m"},
                {"embedding_model", "emb-m"}};
  };
  EXPECT_EQ(ok("save_custom_llm_endpoint", {{"endpoint", endpoint_of(first)}, {"customLlmApikey", "k1"}}), nullptr);

  struct Refused {
    json request;
    std::string error;
  };
  const std::string content_error = "Session title generation requires message content or an attachment.";
  // The content check runs before the session check: the second case lacks both and reports the
  // content. The third has content, so its blank id is what gets reported.
  const Refused refused[] = {
      {{{"session_id", "s1"}, {"content", "  \n"}}, content_error},
      {{{"session_id", "  "}, {"content", " "}, {"attachments", json::array()}}, content_error},
      {{{"session_id", "  "}, {"content", "hi"}}, "Session title generation requires a session_id."},
  };
  for (const Refused& c : refused) EXPECT_EQ(error("generate_chat_session_title", {{"request", c.request}}), c.error);
  // Refused requests stop before the invoke event is logged and before a model is called.
  EXPECT_TRUE(home_.log_events("session.title.invoke").empty());
  EXPECT_TRUE(first.requests().empty());

  auto title = [&](const json& request) { return ok("generate_chat_session_title", {{"request", request}}); };
  // The id is trimmed before use, so the log below shows s1 for " s1 ". An attachment is enough
  // when the content is blank.
  EXPECT_EQ(title({{"session_id", " s1 "}, {"content", "plan the trip"}}), json({{"title", "Plan"}}));
  EXPECT_EQ(title({{"session_id", "s1"}, {"content", " "}, {"attachments", {{{"name", "a.pdf"}}}}}),
            json({{"title", "Plan"}}));
  const auto invoked = home_.log_events("session.title.invoke");
  ASSERT_EQ(invoked.size(), 2u);
  EXPECT_EQ(invoked[0]["session"], "s1");
  EXPECT_EQ(invoked[0]["attachments_count"], 0);
  EXPECT_EQ(invoked[0]["has_content"], true);
  EXPECT_EQ(invoked[0]["status"], "received");
  EXPECT_EQ(invoked[1]["has_content"], false);
  // The blank content was not sent as text, and its one attachment is counted.
  EXPECT_EQ(invoked[1]["attachments_count"], 1);
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer k1");
  // The attachment's name reaches the model, so a title can be made without any message text.
  EXPECT_NE(first.requests()[1].body.find("a.pdf"), std::string::npos);

  // The stored endpoint changed behind the cache: titles keep the configuration built first.
  CustomLlmEndpoint moved{second.url("/v1"), "chat-m", "mm-m", "emb-m"};
  // This writes the preference directly and not through the command, so the filled title slot is
  // not emptied.
  ASSERT_TRUE(save_custom_llm_endpoint_pref(moved, "k2"));
  title({{"session_id", "s1"}, {"content", "again"}});
  // The third title still goes to the first server, although the stored endpoint and key already
  // point to the second.
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_TRUE(second.requests().empty());

  // Saving through the command empties the slot: the next title builds from the new endpoint.
  EXPECT_EQ(ok("save_custom_llm_endpoint", {{"endpoint", endpoint_of(second)}, {"customLlmApikey", "k2"}}), nullptr);
  title({{"session_id", "s1"}, {"content", "again"}});
  // The first server stays at three requests and the second gets its first one, signed with the
  // new key. Address and key therefore changed together.
  EXPECT_EQ(first.requests().size(), 3u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0].header("authorization"), "Bearer k2");
}

}  // namespace
}  // namespace halvet::commands
