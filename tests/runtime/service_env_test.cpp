/*
 * Tests how the region, the environment names and the client secret are read, which values the
 * built-in rows share, and how the selected environment is created and replaced. Region text is
 * read leniently and falls back to us, while names passed to parse_auth_env must match exactly.
 * Rows and selection are shared by the whole process, so the table test rebuilds the rows through
 * BuiltInRows, the replacement test restores the earlier selection, and the first-read test runs
 * in a child process.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/service_env.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

// The length must match exactly, and upper-case digits fail: "00FF" is refused for length 4.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ServiceEnv, RegionFromEnvironment) {
  // Trimming works on the ends only, so "e u" is unknown and gives us, as do longer names such as
  // "staging". The white space literal is split before "cn" because a hex escape takes in every
  // hex digit that follows, and c is one.
  const struct {
    std::optional<std::string> value;
    AuthEnv expected;
  } cases[] = {
      {std::nullopt, AuthEnv::us},
      {"", AuthEnv::us},
      {" \t ", AuthEnv::us},
      {" EU ", AuthEnv::eu},
      {"Stage", AuthEnv::stage},
      {"\xe2\x80\x83" "cn\n", AuthEnv::cn},  // Unicode white space is trimmed too
      {"us", AuthEnv::us},
      {"staging", AuthEnv::us},
      {"international", AuthEnv::us},
      {"e u", AuthEnv::us},
      {"eu\xff", AuthEnv::us},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A null value unsets the variable. The object lives for one pass, so no case sees the value
    // of the one before.
    ScopedEnv region("HALVET_DESKTOP_REGION", c.value);
    EXPECT_EQ(region_from_env(), c.expected);
  }
}

TEST(ServiceEnv, ParseAuthEnvTakesOnlyExactNames) {
  for (AuthEnv env : kAllAuthEnvs) EXPECT_EQ(parse_auth_env(auth_env_name(env)), env);
  // "Stage", " us" and "EU" would pass as a region, but here they are errors that repeat the
  // input.
  for (std::string_view bad : {"Stage", " us", "us ", "EU", "", "international"}) {
    EXPECT_EQ(parse_auth_env(bad).error(), "Invalid auth env: " + std::string(bad));
  }
}

// The built-in rows, whatever service domains a test home set: the settings are unset and
// the rows rebuilt while this lives, and rebuilt again from the restored settings after.
class BuiltInRows {
 public:
  BuiltInRows() {
    for (const char* row : {"STAGE", "CN", "US", "EU"}) {
      // Held by pointer, so a growing vector moves the pointers and not the ScopedEnv objects.
      unset_.emplace_back(std::make_unique<ScopedEnv>(std::string("HALVET_ENV_") + row + "_HALVET_SERVICE_DOMAIN",
                                                      std::nullopt));
    }
    reload_service_environments_for_tests();
  }
  ~BuiltInRows() {
    // Members are destroyed only after the destructor body. Without this clear the reload would
    // run while the variables are still unset, and later tests would keep the built-in rows.
    unset_.clear();
    reload_service_environments_for_tests();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

TEST(ServiceEnv, TableRowsKeepTheirSharedAndDistinctValues) {
  // Comes first, so that the references below are taken from rebuilt rows.
  BuiltInRows built_in;
  const auto& stage = service_environment(AuthEnv::stage);
  const auto& cn = service_environment(AuthEnv::cn);
  const auto& us = service_environment(AuthEnv::us);
  const auto& eu = service_environment(AuthEnv::eu);

  for (AuthEnv env : kAllAuthEnvs) {
    SCOPED_TRACE(auth_env_name(env));
    const auto& row = service_environment(env);
    for (std::string_view origin : {row.account_service_domain, row.halvet_domain, row.halvet_service_domain,
                                    row.open_domain, row.open_service_domain, row.connect_domain,
                                    row.auth_server_domain, row.trellis_domain}) {
      EXPECT_TRUE(origin.starts_with("https://")) << origin;
      EXPECT_EQ(origin.find('/', 8), std::string_view::npos) << origin;
    }
    EXPECT_TRUE(row.remote_config_url.starts_with("https://"));
    EXPECT_EQ(row.llm_base_url, std::string(row.trellis_domain) + "/desktop/llm/v1");
    EXPECT_TRUE(row.builtin_api_key.empty());
    EXPECT_EQ(row.figure_image_host, stage.figure_image_host);
    // A bare host name, without scheme, port or path.
    EXPECT_EQ(row.figure_image_host.find_first_of(":/"), std::string_view::npos);
    EXPECT_TRUE(is_lower_hex(row.auth_client_id, 16)) << row.auth_client_id;
    EXPECT_TRUE(row.update_manifest_url.starts_with("https://"));
  }

  EXPECT_EQ(stage.remote_config_url, cn.remote_config_url);
  EXPECT_EQ(us.remote_config_url, eu.remote_config_url);
  EXPECT_NE(cn.remote_config_url, us.remote_config_url);

  EXPECT_EQ(stage.update_manifest_url, cn.update_manifest_url);
  // The double-brace placeholders are still unfilled in the row. cn has no suffix after the
  // architecture, us has _en and eu has _eu.
  EXPECT_TRUE(cn.update_manifest_url.ends_with("/{{target}}-{{arch}}/stable/latest.json"));
  EXPECT_TRUE(us.update_manifest_url.ends_with("/{{target}}-{{arch}}_en/stable/latest.json"));
  EXPECT_TRUE(eu.update_manifest_url.ends_with("/{{target}}-{{arch}}_eu/stable/latest.json"));

  // us and eu act as one client with one secret variable; stage and cn each have their own.
  EXPECT_EQ(us.auth_client_id, eu.auth_client_id);
  EXPECT_EQ(us.auth_client_secret_variable, eu.auth_client_secret_variable);
  EXPECT_NE(stage.auth_client_id, cn.auth_client_id);
  EXPECT_NE(stage.auth_client_id, us.auth_client_id);
  EXPECT_NE(cn.auth_client_id, us.auth_client_id);
  EXPECT_NE(stage.auth_client_secret_variable, cn.auth_client_secret_variable);
  EXPECT_NE(cn.auth_client_secret_variable, us.auth_client_secret_variable);
}

TEST(ServiceEnv, ClientSecretComesFromConfigurationAndIsNeverEchoed) {
  const std::string variable(service_environment(AuthEnv::eu).auth_client_secret_variable);
  const std::string secret = "0123456789abcdef0123456789abcdef";
  {
    // Set once and read through both rows, since us and eu name the same variable. Spaces and the
    // newline are trimmed.
    ScopedEnv value(variable, "  " + secret + "\n");
    EXPECT_EQ(auth_client_secret(AuthEnv::us), secret);
    EXPECT_EQ(auth_client_secret(AuthEnv::eu), secret);
  }
  {
    ScopedEnv value(variable, std::nullopt);
    EXPECT_EQ(auth_client_secret(AuthEnv::eu).error(), "AUTH_CLIENT_SECRET_MISSING: " + variable + " is not set");
  }
  // Upper-case digits, 16 digits instead of 32, and 33 digits.
  const std::string bad_values[] = {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef", secret + "0"};
  for (const std::string& bad : bad_values) {
    ScopedEnv value(variable, bad);
    const auto result = auth_client_secret(AuthEnv::us);
    ASSERT_FALSE(result);
    // Comparing the whole message shows that the rejected value is not in it.
    EXPECT_EQ(result.error(), "AUTH_CLIENT_SECRET_INVALID: " + variable + " must be 32 lower-case hexadecimal digits");
  }
}

TEST(ServiceEnv, EnvConfigJsonHasTwelvePublicKeysInOrder) {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys and hide a
  // change of order.
  const nlohmann::ordered_json json = env_config_for(AuthEnv::stage);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "account_service_domain", "halvet_domain", "halvet_service_domain",
                                            "open_domain", "open_service_domain", "connect_domain", "llm_base_url",
                                            "trellis_domain", "remote_config_url", "auth_server_domain",
                                            "auth_client_id"}));
  const auto& row = service_environment(AuthEnv::stage);
  EXPECT_EQ(json["env"], "stage");
  EXPECT_EQ(json["connect_domain"], row.connect_domain);
  EXPECT_EQ(json["trellis_domain"], row.trellis_domain);
  EXPECT_EQ(json["auth_client_id"], row.auth_client_id);
  EXPECT_EQ(env_config_for(AuthEnv::us).auth_client_id, env_config_for(AuthEnv::eu).auth_client_id);
  EXPECT_EQ(env_config_for(AuthEnv::eu).remote_config_url, service_environment(AuthEnv::eu).remote_config_url);
}

TEST(ServiceEnv, SelectionIsCreatedFromTheEnvironmentAtFirstRead) {
  // A fresh process, so the first read here is the selection's first access.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if both reads give eu: the first from " Eu", trimmed and in any
  // case, the second although the variable now says cn.
  EXPECT_EXIT(
      {
        ScopedEnv region("HALVET_DESKTOP_REGION", " Eu");
        const AuthEnv first = selected_environment_index();
        ScopedEnv later("HALVET_DESKTOP_REGION", "cn");  // read once only
        std::_Exit(first == AuthEnv::eu && selected_environment_index() == AuthEnv::eu ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceEnv, SelectReplacesTheSelection) {
  // Saved and put back at the end because later tests in this process share the selection.
  const AuthEnv before = selected_environment_index();
  for (AuthEnv env : kAllAuthEnvs) {
    select_environment(env);
    EXPECT_EQ(selected_environment_index(), env);
  }
  select_environment(before);
}

}  // namespace
}  // namespace halvet
