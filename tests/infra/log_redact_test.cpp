#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/logger.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(RedactLogText, Patterns) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // The value goes in step 1, the name in step 5.
      {"Authorization: Bearer abc.DEF-123", "[redacted]: [redacted]"},
      {R"(headers {"authorization":"Basic eHl6"} sent)", R"(headers {"[redacted]":[redacted]} sent)"},
      {"authorization='a b c', next", "[redacted]=[redacted], next"},
      {"api_key=sk-123456", "[redacted]=[redacted]"},
      {"API-KEY: sk-1 rest", "[redacted]: [redacted] rest"},
      // No word boundary in front of "token" inside "session_token".
      {"session_token: abc123", "session_token: [redacted]"},
      {"x-token: abc", "x-[redacted]: [redacted]"},
      {"Cookie: a=1; b=2", "[redacted]: [redacted]"},
      // An unquoted cookie value stops at the escaped line break.
      {"Set-Cookie: id=1\nnext line", "[redacted]: [redacted]\\nnext line"},
      {"bearer abc123XYZ and more words", "bearer [redacted] and more words"},
      {"token count 5", "[redacted] count 5"},
      {"open C:\\Users\\me\\report.docx done", "open <path> done"},
      {"/home/me/notes.txt", "<path>"},
      {"/Users/bob/a.txt and ~/notes/today.md", "<path> and <path>"},
      {"/etc/passwd stays", "/etc/passwd stays"},
      // A path inside an address is part of the address.
      {"see https://example.com/home/me/x?a=1 now", "see <url> now"},
      {"<http://a.b/c>'x'", "<<url>>'x'"},
      {"first\nsecond", "first\\nsecond"},
      {"a\r\nb", "a\\r\\nb"},
      // Unicode word boundaries: "ä" is a word character, so "ätoken" holds no term.
      {"\u00e4token=x", "\u00e4token=x"},
      // Unicode case folding: KELVIN SIGN matches "k".
      {"api_\u212aey=1", "[redacted]=[redacted]"},
      {"AUTHORIZATION=x; TOKEN=y", "[redacted]=[redacted]; [redacted]=[redacted]"},
      {"\u017fet-cookie: x", "[redacted]: [redacted]"},
      // Ill-formed UTF-8 becomes U+FFFD.
      {"bad \xff byte \xe2\x82", "bad \ufffd byte \ufffd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_log_text(c.input, 1024), c.expected);
  }
}

// The program's own keys are masked by value wherever they appear, in log lines and in the
// texts the program shows; values too short to be keys are left alone.
TEST(RedactLogText, RememberedKeysAreMaskedByValue) {
  forget_secret_values_for_tests();
  remember_secret_value("  sk-live-0123456789  ");
  remember_secret_value("sk-live-0123456789-long");  // holds the first one
  remember_secret_value("k1");
  struct Case {
    std::string input;
    std::string masked;  // mask_secret_values
    std::string logged;  // redact_log_text
  };
  const Case cases[] = {
      {"Incorrect API key provided: sk-live-0123456789. Try again, sk-live-0123456789",
       "Incorrect API key provided: [redacted]. Try again, [redacted]",
       "Incorrect API key provided: [redacted]. Try again, [redacted]"},
      {"key sk-live-0123456789-long\nend", "key [redacted]\nend", "key [redacted]\\nend"},
      {"k1 stays, sk-live-012345678 too", "k1 stays, sk-live-012345678 too", "k1 stays, sk-live-012345678 too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(mask_secret_values(c.input), c.masked);
    EXPECT_EQ(redact_log_text(c.input, 1024), c.logged);
  }
  EXPECT_EQ(redact_log_value(json{{"error", "refused sk-live-0123456789"}}), json({{"error", "refused [redacted]"}}));
  forget_secret_values_for_tests();
  EXPECT_EQ(mask_secret_values("sk-live-0123456789"), "sk-live-0123456789");
}

TEST(RedactLogText, CutsToCharacterLimit) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "\u65e5";
  std::string cjk10;
  for (int i = 0; i < 10; ++i) cjk10 += "\u65e5";
  const Case cases[] = {
      {std::string(1030, 'a'), 1024, std::string(1024, 'a') + "...[truncated]"},
      {std::string(1024, 'a'), 1024, std::string(1024, 'a')},
      {cjk, 10, cjk10 + "...[truncated]"},
      {"abc", 0, "...[truncated]"},
      // The limit applies after redaction: "token" grows to "[redacted]".
      {"token", 8, "[redacte...[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(redact_log_text(c.input, c.limit), c.expected);
  }
}

TEST(RedactLogValue, NamesMarkSecretsAtAnyDepth) {
  const json input = {
      {"apiKey", 5},
      {"monkey", "text"},
      {"nested", {{"Authorization", {{"deep", 1}}}, {"ok", true}}},
      {"list", json::array({"https://a.example/x", 1.5, nullptr, json::object({{"SessionToken", "abc"}})})},
      {"note", "see /home/me/x"},
      {"long", std::string(300, 'b')},
  };
  const json copy = input;
  const json expected = {
      {"apiKey", "[redacted]"},
      {"monkey", "[redacted]"},
      {"nested", {{"Authorization", "[redacted]"}, {"ok", true}}},
      {"list", json::array({"<url>", 1.5, nullptr, json::object({{"SessionToken", "[redacted]"}})})},
      {"note", "see <path>"},
      {"long", std::string(256, 'b') + "...[truncated]"},
  };
  EXPECT_EQ(redact_log_value(input), expected);
  EXPECT_EQ(input, copy);
  // The value itself has no name: a bare string is only redacted as text.
  EXPECT_EQ(redact_log_value(json("token=abc")), json("[redacted]=[redacted]"));
  EXPECT_EQ(redact_log_value(json(42)), json(42));
}

TEST(RedactLogText, PatternThatGivesUpYieldsNothing) {
  // Many hyphenated segments not followed by "token" make the key-value pattern backtrack.
  std::string text = "token list ";
  for (int i = 0; i < 4000; ++i) text += "a-";
  text += "b";
  set_log_redaction_match_limit_for_tests(500);
  const auto checked = redact_log_text_checked(text, 1024);
  const std::string plain = redact_log_text(text, 1024);
  const json value = redact_log_value(json{{"status", text}});
  const auto value_checked = redact_log_value_checked(json::array({text}));
  set_log_redaction_match_limit_for_tests(0);

  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "regex match limit exceeded");
  EXPECT_EQ(plain, "");
  EXPECT_EQ(value, json("[redacted]"));
  EXPECT_FALSE(value_checked.has_value());
  // With the default limit the same text passes unchanged (only cut).
  EXPECT_EQ(redact_log_text(text, 1024), "[redacted]" + text.substr(5, 1014) + "...[truncated]");
}

TEST(LogAllowLists, ExactNamesOnly) {
  struct Case {
    const char* name;
    bool event;
    bool field;
  };
  const Case cases[] = {
      {"app.start", true, false},
      {"chat.step", true, false},
      {"skill.package.repair.package_handle_registration_failed", true, false},
      {"chat.empty_response", true, false},
      {"Chat.Step", false, false},
      {"chat.step ", false, false},
      {"window.main_window_ready", false, false},
      {"app.lifecycle", false, false},
      {"provider_input_tokens", false, true},
      {"dropped_fields", false, true},
      {"persisted", false, true},
      {"app_version", false, true},
      {"prompt", false, false},
      {"Status", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_allowed_log_event(c.name), c.event);
    EXPECT_EQ(is_allowed_log_field(c.name), c.field);
  }
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// Secrets right after a line break are caught like any other.
TEST(LogRedactLineBreaks, SecretsAfterALineBreakAreRedacted) {
  struct Case {
    const char* input;
    const char* leaked;
  };
  const Case cases[] = {
      {"x\nAuthorization: Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"x\napi_key=sk-123", "sk-123"},
      {"x\r\nCookie: sid=1", "sid=1"},
  };
  for (const auto& c : cases) {
    const std::string out = redact_log_text(c.input, 1024);
    EXPECT_EQ(out.find(c.leaked), std::string::npos) << c.input << " -> " << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  }
  const std::string path = redact_log_text("see /home/me/a\nnext", 1024);
  EXPECT_NE(path.find("\\nnext"), std::string::npos) << path;
}

}  // namespace
}  // namespace halvet
