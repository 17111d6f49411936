/*
 * Checks the user preferences from JSON text to disk and back. The reader tests parse strings
 * alone. The file tests run in a private home, where a setter loads the stored object, changes its
 * fields and writes the whole object again; they cover normalising, sealing of the API key, the
 * move out of an old folder and parallel updates. Wherever a load or a failed change must leave
 * the file as it was, its raw bytes are compared. Some tests also read the log, since a key that
 * cannot be opened is reported there and not as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/secret_box.h"
#include "runtime/prefs.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask removes the file type bits, so a regular file with mode 0100600 gives 0600. If stat
  // fails, the zeroed structure gives 0.
  return st.st_mode & 07777;
}

UserPreferences parsed(std::string_view text) {
  auto p = parse_user_preferences(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error());
  // A failed parse is recorded above and defaults are returned, so the remaining cases of a table
  // still run.
  return p ? *p : UserPreferences{};
}

// ---- Reading config.json text -------------------------------------------------------------

TEST(UserPreferencesReader, AcceptedShapes) {
  UserPreferences empty;

  struct Case {
    const char* name;
    const char* text;
    UserPreferences expected;
  };
  UserPreferences flag_only;
  flag_only.semantic_memory_enabled = true;
  UserPreferences raw_texts;
  // Parsing alone does not normalise: the capital letters and the trailing space stay, and the
  // load tests below show where they are cleaned up.
  raw_texts.ui_language = "ZH ";
  raw_texts.user_name = "";
  raw_texts.auth_env = "Nowhere";
  UserPreferences endpoint_only;
  endpoint_only.custom_llm_endpoint = CustomLlmEndpoint{"http://h", std::nullopt, std::nullopt, std::nullopt};
  UserPreferences positional;
  // The array form assigns values by position, in the order in which the keys are written. Index 0
  // is the user name, index 4 the trusted flag and index 6 the endpoint, itself an array of
  // base_url and chat_model. Fields past the end keep their defaults.
  positional.user_name = "ann";
  positional.managed_runtime_trusted = true;
  positional.custom_llm_endpoint = CustomLlmEndpoint{"u", "c", std::nullopt, std::nullopt};

  const Case cases[] = {
      {"no keys", "{}", empty},
      {"writer form, all null",
       R"({"user_name":null,"ui_language":null,"custom_llm_apikey":null,"last_chat_attachment_dir":null,
           "managed_runtime_trusted":false,"semantic_memory_enabled":false,"custom_llm_endpoint":null,
           "auth_env":null,"global_shortcut":null})",
       empty},
      {"one flag", R"({"semantic_memory_enabled":true})", flag_only},
      {"texts kept as written", R"({"ui_language":"ZH ","user_name":"","auth_env":"Nowhere"})", raw_texts},
      {"endpoint with base_url only", R"({"custom_llm_endpoint":{"base_url":"http://h"}})", endpoint_only},
      {"unknown keys skipped at both levels",
       R"({"other":[1,{"x":null}],"custom_llm_endpoint":{"zzz":1,"base_url":"http://h"}})", endpoint_only},
      {"trailing white space", "{} \t\r\n ", empty},
      {"array form, short", R"(["ann",null,null,null,true,false,["u","c"]])", positional},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.text), c.expected) << c.name;
  }
}

TEST(UserPreferencesReader, RefusedInputsNameTheCause) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Text fields accept null, but flags and base_url do not. In the array of five nulls the first
  // four are fine and the fifth lands on a flag. A repeated key is refused even when both values
  // are equal. There are nine fields, so an array of ten is too long.
  const Case cases[] = {
      {R"({"semantic_memory_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"managed_runtime_trusted":"true"})", "expected a boolean"},
      {R"({"managed_runtime_trusted":1})", "expected a boolean"},
      {R"([null,null,null,null,null])", "invalid type: null, expected a boolean"},
      {R"({"custom_llm_endpoint":{"chat_model":"m"}})", "missing field `base_url`"},
      {R"({"custom_llm_endpoint":{"base_url":null}})", "invalid type: null"},
      {R"({"custom_llm_endpoint":[]})", "invalid length 0"},
      {R"({"user_name":"a","user_name":"a"})", "duplicate field `user_name`"},
      {R"({"custom_llm_endpoint":{"base_url":"u","base_url":"u"}})", "duplicate field `base_url`"},
      {R"({"user_name":5})", "expected a string"},
      {R"({} {})", ""},
      {R"({}x)", ""},
      {"", ""},
      {" \n ", ""},
      {R"({"user_name":"a)", ""},
      {"null", "invalid type: null, expected struct UserPreferences"},
      {R"("text")", "expected struct UserPreferences"},
      {R"([null,null,null,null,false,false,null,null,null,null])", "invalid length 10"},
  };
  for (const Case& c : cases) {
    auto p = parse_user_preferences(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << c.text << " -> " << p.error();
  }
}

TEST(UserPreferencesReader, NestingLimitAndPositions) {
  // The object counts as one level; an unknown key's value still counts.
  auto nested = [](int arrays) {
    return "{\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // With the object as one level, 126 arrays make 127 levels and pass, while 127 arrays make 128
  // and are refused.
  EXPECT_TRUE(parse_user_preferences(nested(126)));
  EXPECT_FALSE(parse_user_preferences(nested(127)));

  auto duplicate = parse_user_preferences("{\n  \"auth_env\": \"us\",\n  \"auth_env\": \"eu\"\n}");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("duplicate field `auth_env` at line 3"), std::string::npos) << duplicate.error();

  auto wrong_type = parse_user_preferences("{\n  \"semantic_memory_enabled\": null\n}");
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find(" at line 3 column 1"), std::string::npos) << wrong_type.error();
}

TEST(UserPreferencesReader, NormalizeUiLanguage) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // The text is trimmed and put in lower case, then has to match a supported code exactly. A
  // region suffix is not cut off, so "zh-CN" gives nothing, and a space inside the text is not
  // removed.
  const Case cases[] = {
      {"en", "en"}, {" JA ", "ja"}, {"Zh", "zh"},      {"zh-CN", std::nullopt}, {"fr", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}, {"e n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_ui_language(c.in), c.out) << (c.in ? *c.in : "<none>");
}

// ---- Files --------------------------------------------------------------------------------

// A private HOME and a log in the support profile, which keeps INFO lines.
class PrefsTest : public testing::IsolatedHomeTest {
 protected:
  PrefsTest() : IsolatedHomeTest({.log_profile = "support"}) {}

  fs::path config_file() const { return home_.config_file(); }
  // The sealing key lives outside the config folder, so moving or deleting the config leaves it in
  // place.
  fs::path key_file() const { return home_.path() / "Documents" / "Halvet" / ".state" / "secret.key"; }
  std::string log_text() const { return home_.log_text(); }
  void write_config(std::string_view text) {
    ASSERT_TRUE(create_dir_all(config_file().parent_path()));
    // The same mode that a saved config has, so that the tests start from a file like the real
    // one.
    ASSERT_TRUE(write_file_atomic(config_file(), text, 0600));
  }
  UserPreferences load() {
    auto p = load_user_preferences();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // defaults are returned.
    EXPECT_TRUE(p) << p.error();
    return p ? *p : UserPreferences{};
  }
  // Every regular file under HOME whose bytes contain `needle`.
  std::vector<fs::path> files_containing(const std::string& needle) const {
    std::vector<fs::path> hits;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      // The search covers every folder below the home, including leftover temporary files, so a
      // key in plain text is found wherever it was written.
      if (entry.is_regular_file() && slurp(entry.path()).find(needle) != std::string::npos) hits.push_back(entry.path());
    }
    return hits;
  }
};

TEST_F(PrefsTest, MissingFileGivesDefaultsAndFirstSetterWritesAllKeys) {
  EXPECT_EQ(load(), UserPreferences{});
  EXPECT_EQ(user_preferences_frontend_json(load()),
            R"({"user_name":null,"ui_language":null,"custom_llm_apikey":null,"last_chat_attachment_dir":null,)"
            R"("managed_runtime_trusted":false,"semantic_memory_enabled":false,"custom_llm_endpoint":null,)"
            R"("auth_env":null,"global_shortcut":null})");
  // Loading reports defaults without creating the file; the first save does that.
  EXPECT_FALSE(fs::exists(config_file()));

  ASSERT_TRUE(save_user_name(""));
  // The stored form is indented by two spaces and has no final newline, unlike the compact form
  // for the front end. Keys without a value are written as null, so the file shows the full set.
  EXPECT_EQ(slurp(config_file()),
            "{\n"
            "  \"user_name\": \"\",\n"
            "  \"ui_language\": null,\n"
            "  \"custom_llm_apikey\": null,\n"
            "  \"last_chat_attachment_dir\": null,\n"
            "  \"managed_runtime_trusted\": false,\n"
            "  \"semantic_memory_enabled\": false,\n"
            "  \"custom_llm_endpoint\": null,\n"
            "  \"auth_env\": null,\n"
            "  \"global_shortcut\": null\n"
            "}");
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(load().user_name, std::optional<std::string>(""));
  EXPECT_NE(log_text().find("[INFO] [config] User name saved"), std::string::npos);
}

TEST_F(PrefsTest, LoadNormalisesWithoutRewritingTheFile) {
  const fs::path folder = home_.path() / "picks";
  fs::create_directory(folder);
  const fs::path gone = home_.path() / "gone";

  struct Case {
    std::string stored;  // the members of the stored object
    UserPreferences expected;
  };
  UserPreferences zh;
  zh.ui_language = "zh";
  UserPreferences with_folder;
  with_folder.last_chat_attachment_dir = folder.string();
  UserPreferences kept;
  // Names, shortcuts and endpoint fields keep their outer spaces, unlike the language, the folder
  // and the API key.
  kept.user_name = " spaced ";
  kept.global_shortcut = " Ctrl+K ";
  kept.custom_llm_endpoint = CustomLlmEndpoint{" u ", " m ", std::nullopt, std::nullopt};
  UserPreferences trimmed_key;
  trimmed_key.custom_llm_apikey = "k";

  // An unsupported language is dropped without an error. The folder is trimmed and must be
  // absolute and exist: "picks" does exist in the home folder, but as a relative path it is
  // dropped. A blank API key counts as none.
  const Case cases[] = {
      {R"("ui_language":"ZH")", zh},
      {R"("ui_language":"fr")", {}},
      {R"("ui_language":"zh-CN")", {}},
      {"\"last_chat_attachment_dir\":\"  " + folder.string() + " \"", with_folder},
      {"\"last_chat_attachment_dir\":\"" + gone.string() + "\"", {}},
      {R"("last_chat_attachment_dir":"picks")", {}},
      {R"("custom_llm_apikey":"  ")", {}},
      {R"("custom_llm_apikey":" k ")", trimmed_key},
      {R"("user_name":" spaced ","global_shortcut":" Ctrl+K ","custom_llm_endpoint":{"base_url":" u ","chat_model":" m "})",
       kept},
  };
  for (const Case& c : cases) {
    const std::string text = "{" + c.stored + "}";
    write_config(text);
    EXPECT_EQ(load(), c.expected) << text;
    // The clean-up happens in the returned object; the file keeps its bytes until a setter saves.
    EXPECT_EQ(slurp(config_file()), text);
  }
}

TEST_F(PrefsTest, UiLanguageSetter) {
  ASSERT_TRUE(save_ui_language(" JA "));
  EXPECT_EQ(load().ui_language, std::optional<std::string>("ja"));
  EXPECT_NE(log_text().find("[config] UI language saved: ja"), std::string::npos);
  const std::string before = slurp(config_file());

  // The setter reports an unsupported language, whereas a load quietly drops it.
  auto refused = save_ui_language("fr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported ui language");
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(PrefsTest, GlobalShortcutSetterStoresAndClears) {
  // The shortcut is stored with its outer spaces, and an absent value clears it.
  ASSERT_TRUE(save_global_shortcut_pref(" Ctrl+Shift+H "));
  EXPECT_EQ(load().global_shortcut, std::optional<std::string>(" Ctrl+Shift+H "));
  ASSERT_TRUE(save_global_shortcut_pref(std::nullopt));
  EXPECT_EQ(load().global_shortcut, std::nullopt);
  EXPECT_NE(log_text().find("[config] Global shortcut saved"), std::string::npos);
}

TEST_F(PrefsTest, CustomEndpointSetterRules) {
  const CustomLlmEndpoint endpoint{" https://llm.example/v1 ", "chat", std::nullopt, "embed"};

  // An endpoint needs a key: both an absent one and one of white space are refused before a config
  // file is created.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    auto refused = save_custom_llm_endpoint_pref(endpoint, blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Custom LLM API key is required");
    EXPECT_FALSE(fs::exists(config_file()));
  }

  // The key is trimmed before it is stored, while the endpoint given with it keeps its spaces.
  ASSERT_TRUE(save_custom_llm_endpoint_pref(endpoint, "  sk-test-key-0123456789  "));
  UserPreferences p = load();
  EXPECT_EQ(p.custom_llm_endpoint, endpoint);  // fields stored unchanged
  EXPECT_EQ(p.custom_llm_apikey, std::optional<std::string>("sk-test-key-0123456789"));
  EXPECT_NE(log_text().find("[config] Custom LLM endpoint saved"), std::string::npos);

  // Removing the endpoint removes the key as well, even though a new key is passed in the same
  // call.
  ASSERT_TRUE(save_custom_llm_endpoint_pref(std::nullopt, "another-key"));
  p = load();
  EXPECT_EQ(p.custom_llm_endpoint, std::nullopt);
  EXPECT_EQ(p.custom_llm_apikey, std::nullopt);
}

TEST_F(PrefsTest, KeyIsSealedAtRest) {
  const std::string key = "sk-very-secret-key-XYZ";
  ASSERT_TRUE(save_custom_llm_endpoint_pref(CustomLlmEndpoint{"http://127.0.0.1:9", "m", "mm", "e"}, key));
  ASSERT_TRUE(save_user_name("ann"));  // a second cycle re-seals the loaded key

  // Neither the first save nor the second, which had the opened key in memory, may leave it in
  // plain text in any file.
  EXPECT_EQ(files_containing(key), std::vector<fs::path>{});
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(mode_of(key_file()), 0600u);

  const auto stored = nlohmann::json::parse(slurp(config_file()));
  ASSERT_TRUE(stored["custom_llm_apikey"].is_string());
  // The prefix marks a sealed value and tells it apart from a key typed in by hand.
  EXPECT_TRUE(stored["custom_llm_apikey"].get<std::string>().starts_with("sbx1:"));

  UserPreferences p = load();
  EXPECT_EQ(p.custom_llm_apikey, std::optional<std::string>(key));
  EXPECT_EQ(p.user_name, std::optional<std::string>("ann"));
  // The JSON for the front end carries the opened key, unlike the stored text.
  EXPECT_NE(user_preferences_frontend_json(p).find("\"custom_llm_apikey\":\"" + key + "\""), std::string::npos);
}

TEST_F(PrefsTest, FileInTheOldFolderMovesToTheConfigFolderOnce) {
  // As an earlier version left it: sealed key, endpoint, a loose mode, an interrupted write.
  ASSERT_TRUE(save_custom_llm_endpoint_pref(CustomLlmEndpoint{"http://127.0.0.1:9", "m", std::nullopt, std::nullopt},
                                            "sk-moved-key"));
  const fs::path old_dir = home_.path() / ".halvet";
  fs::create_directories(old_dir);
  // Only the config is moved back to the old place. The key file stays where it is, so the sealed
  // value can still be opened after the move.
  fs::rename(config_file(), old_dir / "config.json");
  ::chmod((old_dir / "config.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(old_dir / ".config.json.tmp-0123456789ab", "half"));

  // The load itself carries out the move, so the checks below depend on it having run.
  UserPreferences p = load();
  EXPECT_EQ(p.custom_llm_apikey, std::optional<std::string>("sk-moved-key"));
  ASSERT_TRUE(p.custom_llm_endpoint);
  EXPECT_EQ(p.custom_llm_endpoint->base_url, "http://127.0.0.1:9");
  // The folder can go only when it is empty, so the interrupted write must have been cleaned up
  // too.
  EXPECT_FALSE(fs::exists(old_dir));
  // The old file had mode 0644; the move has to tighten it.
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_NE(log_text().find("[config] Preferences moved from " + (old_dir / "config.json").string()), std::string::npos);

  // The new file wins from then on: a file put back in the old folder is left alone.
  fs::create_directories(old_dir);
  ASSERT_TRUE(write_file_atomic(old_dir / "config.json", R"({"user_name":"old"})"));
  // The moved file held no user name, so any value here would come from the file in the old
  // folder.
  EXPECT_EQ(load().user_name, std::nullopt);
  ASSERT_TRUE(save_user_name("new"));
  EXPECT_EQ(slurp(old_dir / "config.json"), R"({"user_name":"old"})");
  EXPECT_EQ(load().user_name, std::optional<std::string>("new"));
}

TEST_F(PrefsTest, OldFolderWithOtherFilesKeepsThemAndASaveAlsoMoves) {
  const fs::path old_dir = home_.path() / ".halvet";
  fs::create_directories(old_dir);
  ASSERT_TRUE(write_file_atomic(old_dir / "config.json", R"({"user_name":"ann","ui_language":"ja"})"));
  ASSERT_TRUE(write_file_atomic(old_dir / "notes.txt", "mine"));
  // A setter's cycle is the first to look: it starts from the moved file, not from defaults.
  ASSERT_TRUE(save_user_name("bo"));
  UserPreferences p = load();
  EXPECT_EQ(p.user_name, std::optional<std::string>("bo"));
  // The language was set in the old file alone. Had the setter started from defaults, it would be
  // gone.
  EXPECT_EQ(p.ui_language, std::optional<std::string>("ja"));
  EXPECT_FALSE(fs::exists(old_dir / "config.json"));
  EXPECT_EQ(slurp(old_dir / "notes.txt"), "mine");
}

TEST_F(PrefsTest, ConfigFolderFollowsXdgConfigHome) {
  // The variable is set before the first access, so no config is created in the default place.
  home_.env("XDG_CONFIG_HOME", (home_.path() / "xdg-config").string());
  ASSERT_TRUE(save_user_name("ann"));
  EXPECT_TRUE(fs::exists(home_.path() / "xdg-config" / "com.halvet.desktop" / "config.json"));
  // A newly created config folder is open to its owner only.
  EXPECT_EQ(mode_of(home_.path() / "xdg-config" / "com.halvet.desktop"), 0700u);
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(PrefsTest, HandWrittenPlainKeyIsSealedAtTheNextSave) {
  write_config(R"({"custom_llm_apikey":"plain-hand-key","user_name":"bo"})");
  // A value without the sealed prefix is taken as the key itself, so a config edited by hand works
  // at once.
  EXPECT_EQ(load().custom_llm_apikey, std::optional<std::string>("plain-hand-key"));

  // The shortcut has nothing to do with the key, but a save rewrites the whole object and seals
  // the key along the way.
  ASSERT_TRUE(save_global_shortcut_pref("F1"));
  EXPECT_EQ(files_containing("plain-hand-key"), std::vector<fs::path>{});
  UserPreferences p = load();
  EXPECT_EQ(p.custom_llm_apikey, std::optional<std::string>("plain-hand-key"));
  EXPECT_EQ(p.user_name, std::optional<std::string>("bo"));
}

TEST_F(PrefsTest, SealedValueThatDoesNotOpenLoadsAsNoKey) {
  ASSERT_TRUE(save_custom_llm_endpoint_pref(CustomLlmEndpoint{"u"}, "first-key"));
  const auto stored = nlohmann::json::parse(slurp(config_file()));
  const std::string sealed = stored["custom_llm_apikey"].get<std::string>();

  struct Case {
    const char* name;
    std::string value;
    bool drop_key_file;
  };
  // The first case swaps the last eight characters for eight others, which keeps the length but
  // spoils the content. The third keeps the sealed text intact and removes the key it was sealed
  // with. It comes last because the cases before it should fail through their text, with the key
  // file still present.
  const Case cases[] = {
      {"damaged text", sealed.substr(0, sealed.size() - 8) + "AAAAAAA=", false},
      {"not base64", "sbx1:***", false},
      {"key file lost", sealed, true},
  };
  for (const Case& c : cases) {
    if (c.drop_key_file) fs::remove(key_file());
    write_config(R"({"custom_llm_apikey":")" + c.value + R"(","user_name":"cy"})");
    // The log grows over the cases, so its length here marks where the lines of this load begin.
    const std::string log_before = log_text();
    auto p = load_user_preferences();
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(p->custom_llm_apikey, std::nullopt) << c.name;
    // A key that cannot be opened costs just that field; the rest of the preferences still load.
    EXPECT_EQ(p->user_name, std::optional<std::string>("cy")) << c.name;
    const std::string added = log_text().substr(log_before.size());
    EXPECT_NE(added.find("[WARN] [config] Stored custom LLM API key could not be unsealed"), std::string::npos)
        << c.name << ": " << added;
    // One newline means one line: the warning is given once per load and brings no other lines
    // with it.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.name << ": " << added;
    // Five characters skip the "sbx1:" prefix; the next twelve, or as many as there are, must not
    // show up in the log.
    EXPECT_EQ(added.find(std::string_view(c.value).substr(5, 12)), std::string::npos) << c.name;
  }
}

TEST_F(PrefsTest, KeyThatCannotBeSealedFailsTheSaveAndWritesNothing) {
  write_config(R"({"user_name":"dee"})");
  const std::string before = slurp(config_file());
  // A folder in place of the key file: no key can be read or created.
  fs::create_directories(key_file());

  auto s = save_custom_llm_endpoint_pref(CustomLlmEndpoint{"u"}, "unsealable-key");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Failed to protect custom LLM API key: ")) << s.error();
  // The error may end up in a log or on the screen, so it must not contain the key.
  EXPECT_EQ(s.error().find("unsealable-key"), std::string::npos);
  EXPECT_EQ(slurp(config_file()), before);
  // Sealing has to come before writing, or the plain key could be left behind in a temporary file.
  EXPECT_EQ(files_containing("unsealable-key"), std::vector<fs::path>{});

  // Saving a whole object without a setter follows the same rule and fails instead of storing the
  // key in plain text.
  UserPreferences direct;
  direct.custom_llm_apikey = "unsealable-key";
  EXPECT_FALSE(save_user_preferences(direct));
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(PrefsTest, SettersOnAnUnparsableFileFailAndLeaveItAlone) {
  // The name and the flag could be read, but the text ends after a comma. Saving over it with
  // defaults would lose both.
  const std::string broken = R"({"user_name":"eve","semantic_memory_enabled":true,)";
  write_config(broken);

  const std::function<Status()> setters[] = {
      [] { return save_user_name("x"); },
      [] { return save_ui_language("en"); },
      [] { return save_global_shortcut_pref("F2"); },
      [] { return save_custom_llm_endpoint_pref(std::nullopt, std::nullopt); },
      [] {
        return update_user_preferences([](UserPreferences& p) -> Status {
          p.managed_runtime_trusted = true;
          return ok();
        });
      },
  };
  // Each setter leaves the file untouched, so the next one meets the same broken text.
  for (const auto& setter : setters) {
    auto s = setter();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Failed to parse config: ")) << s.error();
    EXPECT_EQ(slurp(config_file()), broken);
  }
  auto loaded = load_user_preferences();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to parse config: "));
}

TEST_F(PrefsTest, UpdateWritesNothingWhenTheChangeFails) {
  ASSERT_TRUE(save_user_name("fay"));
  const std::string before = slurp(config_file());
  // The callback edits a loaded copy before it fails. The update has to drop that copy and hand
  // the callback's error back unchanged.
  auto s = update_user_preferences([](UserPreferences& p) -> Status {
    p.user_name = "changed";
    return fail("refused by caller");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "refused by caller");
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(PrefsTest, ConcurrentSettersLoseNoField) {
  // One round may happen to run the two threads one after the other, so many rounds are used to
  // let them overlap.
  for (int round = 0; round < 100; ++round) {
    const std::string name = "user-" + std::to_string(round);
    // The flag alternates, starting with true against a default of false, and the name is new each
    // time. A lost update therefore leaves the previous round's value and is noticed.
    const bool trusted = round % 2 == 0;
    Status a, b;
    {
      // Both threads are joined at the end of the enclosing block, so the two results are complete
      // before they are read.
      std::jthread names([&] { a = save_user_name(name); });
      std::jthread flags([&] {
        b = update_user_preferences([&](UserPreferences& p) -> Status {
          p.managed_runtime_trusted = trusted;
          return ok();
        });
      });
    }
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    UserPreferences p = load();
    ASSERT_EQ(p.user_name, std::optional<std::string>(name)) << "round " << round;
    ASSERT_EQ(p.managed_runtime_trusted, trusted) << "round " << round;
  }
}

}  // namespace
}  // namespace halvet
