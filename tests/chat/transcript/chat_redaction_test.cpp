// A session saved by the core is redacted as the page redacts it: the same cases, the same
// texts.
#include <gtest/gtest.h>

#include <string>

#include "chat/transcript/chat_redaction.h"

namespace halvet {
namespace {

// Shared sample, copied by each test that changes it. The padded action must still count as an
// install, and `timeout_token_count` contains the word token but is no secret. The nested list
// puts a secret several levels down.
const Json kInstall = Json::parse(R"({
  "action": " install ", "name": "srv", "url": "https://mcp.example.com/sse?api_key=123#frag",
  "headers": {"Authorization": "Bearer x", "X-Team": "a"}, "env": {"HOME": "/h"},
  "bearer_token": "tok", "client_secret": "sh", "timeout_token_count": 5,
  "nested": {"password": "p", "list": [{"session_cookie": "c"}]}})");

TEST(ChatRedaction, AnInstallObjectLosesItsSecretsAnywhereAndOtherActionsKeepThem) {
  // The install object sits under `args`, so it has to be found below the top level.
  Json value{{"tool", "mcp"}, {"args", kInstall}};
  EXPECT_TRUE(redact_install_secrets(value));
  // Two rules meet here. Under `headers` and `env` every value is hidden whatever its key, so even
  // `X-Team` is replaced, with the keys left readable. Elsewhere the key's name decides, at any
  // depth.
  EXPECT_EQ(value, Json::parse(R"({"tool": "mcp", "args": {
    "action": " install ", "name": "srv", "url": "https://mcp.example.com/sse",
    "headers": {"Authorization": "[redacted]", "X-Team": "[redacted]"}, "env": {"HOME": "[redacted]"},
    "bearer_token": "[redacted]", "client_secret": "[redacted]", "timeout_token_count": 5,
    "nested": {"password": "[redacted]", "list": [{"session_cookie": "[redacted]"}]}}})"));

  Json listing = kInstall;
  // Only the action changes, so the same secrets staying in place shows that it alone switches
  // this redaction on. The false result goes with an untouched value.
  listing["action"] = "list";
  const Json before = listing;
  EXPECT_FALSE(redact_install_secrets(listing));
  EXPECT_EQ(listing, before);
}

TEST(ChatRedaction, InstallAddressesLoseQueryAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // Text that is no real address is cut at the first `?` or `#`, whichever comes first:
  // `no-query#frag?x` leaves `no-query`. A proper address also loses its user name and password,
  // and its host comes out in lower case.
  for (const Case& c : {Case{"not a url?x=1#y", "not a url"}, Case{"no-query#frag?x", "no-query"},
                        Case{"https://user:pw@H.example/x?k=1", "https://h.example/x"},
                        Case{"https://h.example/plain", "https://h.example/plain"}}) {
    Json value{{"action", "install"}, {"url", c.url}};
    redact_install_secrets(value);
    EXPECT_EQ(value["url"], c.shown) << c.url;
  }
}

TEST(ChatRedaction, AFilesWriteKeepsOnlyTheSizeOfItsContent) {
  // `héllo` has 5 characters but 6 bytes, because é takes two in UTF-8. The tool name is matched
  // after trimming and without regard to case.
  EXPECT_EQ(redact_file_write_args(" Files ", Json{{"action", "write"}, {"path", "@session/a.txt"}, {"content", "héllo"}}),
            Json::parse(R"({"action": "write", "path": "@session/a.txt", "content_redacted": true,
                            "content_chars": 5, "content_bytes_estimate": 6})"));
  const Json read{{"action", "read"}, {"content", "x"}};
  // Three ways to be left alone follow: another action, another tool, and content that is not text
  // and so has no length to report.
  EXPECT_EQ(redact_file_write_args("files", read), read);
  const Json other{{"action", "write"}, {"content", "x"}};
  EXPECT_EQ(redact_file_write_args("exec", other), other);
  const Json not_text{{"action", "append"}, {"content", 5}};
  EXPECT_EQ(redact_file_write_args("files", not_text), not_text);
}

TEST(ChatRedaction, MessageTexts) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The rows cover two ways of working. JSON that holds an install object, as the whole text or in
  // a fence, is parsed and written out again with an indent of two, which is why the untagged
  // block gains a `json` tag and plain line feeds. Everything else keeps its form and has only the
  // values of secret-looking `"key": "value"` pairs replaced in place. In `"a" "password":"p"` the
  // first quoted text has no colon after it, so the search resumes at the next quote.
  const Case cases[] = {
      {"a secret pair outside any code block", R"(Use this config: {"api_key": "sk-123", "model": "m"} and go.)",
       R"(Use this config: {"api_key": "[redacted]", "model": "m"} and go.)"},
      {"a whole JSON document with an install object, its key order kept",
       R"(  {"url":"https://h.example/x?k=1","action":"install"}  )",
       "{\n  \"url\": \"https://h.example/x\",\n  \"action\": \"install\"\n}"},
      {"a fenced JSON block", "Before\n```json\n{\"action\":\"install\",\"bearer_token\":\"t\"}\n```\nAfter",
       "Before\n```json\n{\n  \"action\": \"install\",\n  \"bearer_token\": \"[redacted]\"\n}\n```\nAfter"},
      {"an untagged fenced block with CRLF line ends", "```\r\n[{\"action\":\"install\",\"env\":{\"A\":\"1\"}}]\r\n```",
       "```json\n[\n  {\n    \"action\": \"install\",\n    \"env\": {\n      \"A\": \"[redacted]\"\n    }\n  }\n]\n```"},
      {"plain text", R"(No secrets here: "a": "b".)", R"(No secrets here: "a": "b".)"},
      {"a fenced block of another language", "```python\n{\"action\":\"install\",\"url\":\"https://h.example/x?k=1\"}\n```",
       "```python\n{\"action\":\"install\",\"url\":\"https://h.example/x?k=1\"}\n```"},
      {"a whole document without an install keeps its form", R"({"token": "t2", "x": 1})",
       R"({"token": "[redacted]", "x": 1})"},
      {"escaped quotes inside the pair", R"(say "Cookie\"s":  "a\"b" now)", R"(say "Cookie\"s":  "[redacted]" now)"},
      {"a failed pair is tried again at the next quote", R"("a" "password":"p")", R"("a" "password":"[redacted]")"},
      {"a pair broken by a line end is left", "\"token\": \"a\nb\"", "\"token\": \"a\nb\""},
      {"an already redacted value stays", R"("secret": "[redacted]")", R"("secret": "[redacted]")"},
      {"a key case-insensitively secret", R"({"X-API-KEY": "v"})", R"({"X-API-KEY": "[redacted]"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_message_content(c.content), c.expected) << c.name;
}

TEST(ChatRedaction, ASessionIsRedactedInItsMessagesToolCallsAndProgress) {
  StoredChatSession session;
  session.id = "s";
  session.messages.push_back(Json{{"id", "u"}, {"role", "user"}, {"content", R"(use {"token": "abc"})"}});
  // This message has no `content` key, which the check after redaction relies on.
  session.messages.push_back(Json{{"id", "a"},
                                  {"role", "assistant"},
                                  {"toolInvocations", Json::array({Json{{"toolName", "mcp"},
                                                                        {"args", {{"action", "install"}, {"bearer_token", "x"}}},
                                                                        {"result", {{"ok", true}}}}})}});
  // Progress is stored under the id of the message it belongs to. The first call carries content
  // to hide; the second is a read whose result must survive.
  session.progress_by_message_id["a"] = {
      Json{{"type", "tool"}, {"toolName", "files"}, {"args", {{"action", "append"}, {"content", "abc"}}}},
      Json{{"type", "tool"}, {"toolName", "files"}, {"args", {{"action", "read"}}}, {"result", {{"text", "x"}}}}};
  // Works on the session in place, so the checks below read the same object.
  redact_session_for_save(session);
  EXPECT_EQ(session.messages[0]["content"], R"(use {"token": "[redacted]"})");
  // A message that came without content leaves with an empty text.
  EXPECT_EQ(session.messages[1]["content"], "");
  EXPECT_EQ(session.messages[1]["toolInvocations"][0]["args"], Json({{"action", "install"}, {"bearer_token", "[redacted]"}}));
  // Tool results are not touched, here or in the progress rows; redaction applies to the
  // arguments.
  EXPECT_EQ(session.messages[1]["toolInvocations"][0]["result"], Json({{"ok", true}}));
  // An append is reduced like a write: `abc` gives 3 characters and 3 bytes.
  EXPECT_EQ(session.progress_by_message_id["a"][0]["args"],
            Json::parse(R"({"action": "append", "content_redacted": true, "content_chars": 3, "content_bytes_estimate": 3})"));
  EXPECT_EQ(session.progress_by_message_id["a"][1]["result"], Json({{"text", "x"}}));
}

}  // namespace
}  // namespace halvet
