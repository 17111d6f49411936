/*
 * Tests two credential slots with their change hook, the reading and writing of OAuth token
 * responses, and the environment rows that settings can override. Slots, hook, rows and the
 * selected environment outlive a single test, so each test that changes them puts them back, by a
 * fixture, a guard object or a final call. Row fields pick up their settings only when the rows
 * are rebuilt, so a test sets its variables first and reloads afterwards. The client secret is
 * different: it follows its variables at each call, with no reload.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/service_env.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

// Empty slots and a counting change hook; the no-op hook is restored afterwards.
class CredentialSlots : public ::testing::Test {
 protected:
  CredentialSlots() {
    // The old hook goes before the slots are cleared, and the counting hook comes last, so values
    // left in the slots cannot raise calls_ above 0.
    set_lumetra_credential_change_hook(nullptr);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
    set_lumetra_credential_change_hook([this] {
      ++calls_;
      // Runs after the slot lock is released: reading the slots here must not block.
      seen_api_key_ = current_lumetra_api_key();
      seen_access_key_ = current_lumetra_access_key();
    });
  }
  ~CredentialSlots() override {
    // The hook captures this, so it must be gone before the fixture is: a later store would call
    // into a destroyed object.
    set_lumetra_credential_change_hook(nullptr);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
  }

  int calls_ = 0;
  // What the hook read at its latest call. Null means either an empty slot or no call yet.
  std::optional<std::string> seen_api_key_;
  std::optional<std::string> seen_access_key_;
};

// Pairs the store and read functions of one slot, so that one table of steps runs against both
// slots.
struct Slot {
  const char* name;
  void (*store)(std::optional<std::string_view>);
  std::optional<std::string> (*current)();
};

const Slot kSlots[] = {
    {"api key", store_lumetra_api_key, current_lumetra_api_key},
    {"access key", store_lumetra_access_key, current_lumetra_access_key},
};

// The steps build on each other and their call counts are running totals: " key-1 " trims to the
// value already held and stays at 1, then "key-2" raises the total to 2.
TEST_F(CredentialSlots, StoreTrimsAndNotifiesOnlyOnChange) {
  const struct {
    std::optional<std::string_view> input;
    std::optional<std::string> stored;
    int calls;  // hook calls so far
  } steps[] = {
      {std::nullopt, std::nullopt, 0},  // nothing over nothing
      {"  key-1\t", "key-1", 1},
      {"key-1", "key-1", 1},            // the same value again
      {" key-1 ", "key-1", 1},
      {"key-2", "key-2", 2},
      {"KEY-2", "KEY-2", 3},            // byte for byte
      {std::nullopt, std::nullopt, 4},  // null after a key
      {"   ", std::nullopt, 4},         // blank is null
      {"key-3", "key-3", 5},
      {"", std::nullopt, 6},
  };
  for (const Slot& slot : kSlots) {
    SCOPED_TRACE(slot.name);
    // The first slot ends its run with 6 calls. The second is still empty from the constructor, so
    // its totals must start at 0 again.
    calls_ = 0;
    for (const auto& step : steps) {
      // The "<null>" label tells a null step from one that stores an empty string.
      SCOPED_TRACE(std::string(step.input.value_or("<null>")));
      slot.store(step.input);
      EXPECT_EQ(slot.current(), step.stored);
      EXPECT_EQ(calls_, step.calls);
    }
  }
}

TEST_F(CredentialSlots, SlotsAreIndependentAndTheHookSeesTheNewValue) {
  store_lumetra_api_key("api");
  EXPECT_EQ(seen_api_key_, "api");
  // Each call reads both slots, so this records that the access key was still empty when the api
  // key changed.
  EXPECT_EQ(seen_access_key_, std::nullopt);
  store_lumetra_access_key("access");
  EXPECT_EQ(seen_access_key_, "access");
  EXPECT_EQ(current_lumetra_api_key(), "api");
  store_lumetra_api_key(std::nullopt);
  EXPECT_EQ(current_lumetra_access_key(), "access");
  EXPECT_EQ(seen_api_key_, std::nullopt);
  // Two stores and one clear, each a real change.
  EXPECT_EQ(calls_, 3);
}

TEST_F(CredentialSlots, HookMayStoreAgainWithoutDeadlock) {
  // The MCP handler reads and may re-store credentials from inside the notification.
  set_lumetra_credential_change_hook([this] {
    ++calls_;
    store_lumetra_access_key(current_lumetra_api_key());
  });
  store_lumetra_api_key("shared");
  EXPECT_EQ(current_lumetra_access_key(), "shared");
  EXPECT_EQ(calls_, 2);  // the api key change, then the access key change it caused
}

// The error column is a part of the message, not all of it. Only expires_in is required, and 0 is
// a valid value; unknown fields and a null scope are accepted. 1e3 is refused although it equals
// 1000, because JSON readers take an exponent form as a floating-point number.
TEST(OAuthTokenResponse, Reading) {
  const struct {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"expires_in":3600})", nullptr},
      {R"({"access_token":"t","expires_in":0,"extra":[1,{"x":2}],"scope":null})", nullptr},
      {R"({"access_token":"t"})", "missing field `expires_in`"},
      {R"({"expires_in":"3600"})", "invalid type"},
      {R"({"expires_in":-1})", "invalid"},
      {R"({"expires_in":1e3})", "invalid type"},
      {R"({"expires_in":1,"refresh_token_expires_in":2.5})", "invalid type"},
      {R"({"expires_in":1,"expires_in":2})", "duplicate field `expires_in`"},
      {R"({"expires_in":1,"access_key":5})", "invalid type"},
      {R"([1])", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_oauth_token_response(c.body);
    if (!c.error) {
      EXPECT_TRUE(read) << read.error();
    } else {
      // Stops here when the body was accepted, since there would be no error to read on the next
      // line.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }

  auto full = parse_oauth_token_response(
      R"({"access_token":"at","access_key":"ak","refresh_token":"rt","token_type":"Bearer",)"
      R"("expires_in":7200,"refresh_token_expires_in":86400,"scope":"openid"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->access_token, "at");
  EXPECT_EQ(full->access_key, "ak");
  EXPECT_EQ(full->refresh_token, "rt");
  EXPECT_EQ(full->token_type, "Bearer");
  EXPECT_EQ(full->expires_in, 7200u);
  EXPECT_EQ(full->refresh_token_expires_in, 86400u);
  EXPECT_EQ(full->scope, "openid");
  // The output equals the input text, which fixes the key order and the compact form without
  // spaces.
  EXPECT_EQ(serialize_oauth_token_response(*full),
            R"({"access_token":"at","access_key":"ak","refresh_token":"rt","token_type":"Bearer",)"
            R"("expires_in":7200,"refresh_token_expires_in":86400,"scope":"openid"})");

  // An empty access_token and a null access_key are both left out when written, as are the absent
  // strings, while the absent refresh_token_expires_in is written as 0.
  auto sparse = parse_oauth_token_response(R"({"access_token":"","access_key":null,"expires_in":60})");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->access_key, std::nullopt);
  EXPECT_EQ(serialize_oauth_token_response(*sparse), R"({"expires_in":60,"refresh_token_expires_in":0})");
}

// The first non-blank value wins, access_key before access_token; when both are blank or unset
// there is nothing to store.
TEST(OAuthTokenResponse, AccessKeyToStore) {
  const struct {
    std::optional<std::string> access_key;
    std::string access_token;
    std::optional<std::string> expected;
  } cases[] = {
      {"ak", "at", "ak"},
      {" \t", "at", "at"},      // blank access_key falls back to the token
      {std::nullopt, "at", "at"},
      {std::nullopt, "  ", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    OAuthTokenResponse response;
    response.access_key = c.access_key;
    response.access_token = c.access_token;
    EXPECT_EQ(access_key_to_store(response), c.expected) << c.access_key.value_or("<unset>") << "/" << c.access_token;
  }
}

TEST(EnvironmentQueries, GetEnvConfigLeavesTheSelection) {
  const AuthEnv before = selected_environment_index();
  // Differs from the "eu" looked up next, so a lookup that also selected its environment would
  // show.
  select_environment(AuthEnv::cn);
  auto eu = get_env_config("eu");
  ASSERT_TRUE(eu) << eu.error();
  EXPECT_EQ(eu->env, "eu");
  EXPECT_EQ(eu->connect_domain, service_environment(AuthEnv::eu).connect_domain);
  EXPECT_EQ(selected_environment_index(), AuthEnv::cn);
  EXPECT_EQ(current_auth_env(), "cn");
  // Neither case nor spaces are forgiven, and the message repeats the input untrimmed: " eu"
  // leaves two spaces after the colon.
  for (std::string_view bad : {"EU", " eu", "eu ", ""}) {
    EXPECT_EQ(get_env_config(bad).error(), "Invalid auth env: " + std::string(bad));
  }
  EXPECT_EQ(selected_environment_index(), AuthEnv::cn);
  select_environment(before);
}

// Rebuilds the rows once the settings of a test are gone again.
struct ReloadRowsAtExit {
  ~ReloadRowsAtExit() { reload_service_environments_for_tests(); }
};

TEST(EnvironmentSettings, RowFieldsComeFromSettingsReadOnce) {
  // Declared before the settings because locals are destroyed in reverse order: the variables are
  // restored first, then the rows are rebuilt from them.
  ReloadRowsAtExit reload_at_exit;
  const ServiceEnvironment builtin_cn = service_environment(AuthEnv::cn);  // views on literals
  const std::string builtin_us_halvet(service_environment(AuthEnv::us).halvet_domain);
  ScopedEnv connect("HALVET_ENV_US_CONNECT_DOMAIN", " http://127.0.0.1:4567/ ");
  // Only the trellis domain is set for eu, so its LLM URL must follow it; cn sets both, and there
  // the explicit LLM URL wins.
  ScopedEnv trellis("HALVET_ENV_EU_TRELLIS_DOMAIN", "http://127.0.0.1:9");
  ScopedEnv cn_trellis("HALVET_ENV_CN_TRELLIS_DOMAIN", "http://127.0.0.1:10");
  ScopedEnv cn_llm("HALVET_ENV_CN_LLM_BASE_URL", "http://127.0.0.1:11/v9");
  ScopedEnv blank("HALVET_ENV_US_HALVET_DOMAIN", "   ");
  ScopedEnv key("HALVET_ENV_STAGE_BUILTIN_API_KEY", "builtin-secret-key");
  ScopedEnv client("HALVET_ENV_STAGE_AUTH_CLIENT_ID", "00112233445566ff");
  // Setting names count only in upper case, so this one must not reach us.open_domain.
  ScopedEnv lower("halvet_env_us_open_domain", "http://ignored");
  // Until this call the rows still hold the values from before the settings.
  reload_service_environments_for_tests();

  const auto& us = service_environment(AuthEnv::us);
  EXPECT_EQ(us.connect_domain, "http://127.0.0.1:4567");
  EXPECT_EQ(us.halvet_domain, builtin_us_halvet);  // a blank setting keeps the built-in value
  EXPECT_NE(us.open_domain, "http://ignored");
  const auto& eu = service_environment(AuthEnv::eu);
  EXPECT_EQ(eu.trellis_domain, "http://127.0.0.1:9");
  EXPECT_EQ(eu.llm_base_url, "http://127.0.0.1:9/desktop/llm/v1");
  const auto& cn = service_environment(AuthEnv::cn);
  EXPECT_EQ(cn.trellis_domain, "http://127.0.0.1:10");
  EXPECT_EQ(cn.llm_base_url, "http://127.0.0.1:11/v9");
  // Overriding some fields of a row leaves its other fields built in.
  EXPECT_EQ(cn.connect_domain, builtin_cn.connect_domain);
  EXPECT_EQ(service_environment(AuthEnv::stage).builtin_api_key, "builtin-secret-key");
  EXPECT_EQ(env_config_for(AuthEnv::stage).auth_client_id, "00112233445566ff");
  EXPECT_EQ(env_config_for(AuthEnv::us).connect_domain, "http://127.0.0.1:4567");

  // The built-in key is a row field but never part of the public record.
  const nlohmann::ordered_json stage_json = env_config_for(AuthEnv::stage);
  // Searching the whole dump finds the key under whatever field name it might appear.
  EXPECT_EQ(stage_json.dump().find("builtin-secret-key"), std::string::npos);

  // Read once: a later change of the setting is not seen until the rows are rebuilt.
  ScopedEnv changed("HALVET_ENV_US_CONNECT_DOMAIN", "http://127.0.0.1:1");
  EXPECT_EQ(service_environment(AuthEnv::us).connect_domain, "http://127.0.0.1:4567");
}

TEST(EnvironmentSettings, RowSecretSettingComesBeforeTheSharedClientVariable) {
  // The us and eu rows name the same variable, which is why the us lookup below can show the
  // shared value.
  const std::string shared(service_environment(AuthEnv::eu).auth_client_secret_variable);
  const std::string shared_secret = "0123456789abcdef0123456789abcdef";
  const std::string eu_secret = "fedcba9876543210fedcba9876543210";
  ScopedEnv shared_env(shared, shared_secret);
  {
    // Takes effect without rebuilding the rows, and the spaces around the value are trimmed.
    ScopedEnv row("HALVET_ENV_EU_AUTH_CLIENT_SECRET", " " + eu_secret + " ");
    EXPECT_EQ(auth_client_secret(AuthEnv::eu), eu_secret);
    EXPECT_EQ(auth_client_secret(AuthEnv::us), shared_secret);  // another row keeps the shared value
  }
  {
    // A blank row setting counts as unset and falls back to the shared variable.
    ScopedEnv row("HALVET_ENV_EU_AUTH_CLIENT_SECRET", "  ");
    EXPECT_EQ(auth_client_secret(AuthEnv::eu), shared_secret);
  }
  {
    // A malformed row setting is an error even though a valid shared secret is there to fall back
    // on. The message names the variable, not its value.
    ScopedEnv row("HALVET_ENV_EU_AUTH_CLIENT_SECRET", "NOT-HEX-secret-value");
    auto secret = auth_client_secret(AuthEnv::eu);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(),
              "AUTH_CLIENT_SECRET_INVALID: HALVET_ENV_EU_AUTH_CLIENT_SECRET must be 32 lower-case hexadecimal digits");
  }
  // The secret is no field of the public record.
  ScopedEnv row("HALVET_ENV_EU_AUTH_CLIENT_SECRET", eu_secret);
  const nlohmann::ordered_json eu_json = env_config_for(AuthEnv::eu);
  EXPECT_EQ(eu_json.dump().find(eu_secret), std::string::npos);
  EXPECT_EQ(eu_json.dump().find(shared_secret), std::string::npos);
}

}  // namespace
}  // namespace halvet
