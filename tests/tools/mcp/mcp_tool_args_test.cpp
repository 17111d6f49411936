/*
 * Checks the steps between a raw tool call and an action on an MCP server: reading the arguments,
 * validating an install request, normalising names and wording the proposal shown to the user. The
 * install tests first read the JSON into McpToolArgs, then hand both the JSON and the result to
 * parse_chat_install_request. Refusals come either as a plain sentence or as a JSON text with an
 * error code, and small helpers reduce both to one string so that tables of cases can compare
 * them.
 */
#include "tools/mcp/mcp_tool_args.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// The marker "<read>" takes the place of an error when reading succeeds, so a row that should have
// been refused fails with a clear mismatch.
std::string reading_error(const json& value) {
  auto args = McpToolArgs::from_json(value);
  return args ? std::string("<read>") : args.error();
}

TEST(McpToolArgs, ReadsNamedAndPositionalForms) {
  // Unknown keys are ignored, not refused, and a null value for an optional field reads the same
  // as an absent one.
  auto only_action = McpToolArgs::from_json(json{{"action", "list_servers"}, {"Transport", "stdio"}, {"name", nullptr}});
  ASSERT_TRUE(only_action) << only_action.error();
  EXPECT_EQ(only_action->action, "list_servers");
  EXPECT_FALSE(only_action->transport);  // a capitalised key is unknown
  EXPECT_FALSE(only_action->name);

  // An empty string is kept and stays distinct from an absent name. For refresh the difference
  // matters: no name means all servers, while an empty one is a name that has to be valid.
  auto empty_name = McpToolArgs::from_json(json{{"action", "refresh"}, {"name", ""}});
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->name, std::optional<std::string>(""));

  // An array fills the fields by position: action, name, transport, launcher, package and so on. A
  // short array is accepted and leaves the remaining optional fields empty.
  auto five = McpToolArgs::from_json(json::array({"install", "pkg-server", "stdio", "npx", "@scope/pkg"}));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->name, std::optional<std::string>("pkg-server"));
  EXPECT_EQ(five->transport, std::optional<std::string>("stdio"));
  EXPECT_EQ(five->launcher, std::optional<std::string>("npx"));
  EXPECT_EQ(five->package, std::optional<std::string>("@scope/pkg"));
  EXPECT_FALSE(five->command || five->args || five->cwd || five->url || five->bearer_token ||
               five->credential_provider || five->headers || five->env);

  auto with_null = McpToolArgs::from_json(json::array({"install", nullptr, "stdio"}));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->name);
}

TEST(McpToolArgs, RefusesWithTheReaderTexts) {
  // One action and 13 nulls make 14 elements, one more than the 13 fields, so the refusal is about
  // length and not about any value.
  json fourteen = json::array({"install"});
  for (int i = 0; i < 13; ++i) fourteen.push_back(nullptr);
  const struct {
    json value;
    std::string expected;
  } cases[] = {
      {json("list_servers"), "invalid type: string \"list_servers\", expected struct McpToolArgs"},
      {json::array(), "invalid length 0, expected struct McpToolArgs with 13 elements"},
      {fourteen, "invalid length 14, expected fewer elements in array"},
      {json{{"name", "x"}}, "missing field `action`"},
      {json{{"action", nullptr}}, "invalid type: null, expected a string"},
      {json{{"action", "install"}, {"args", "--flag"}}, "invalid type: string \"--flag\", expected a sequence"},
      {json{{"action", "install"}, {"env", {{"A", 1}}}}, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_error(c.value), c.expected) << c.value.dump();
}

// A failed read is recorded as a test failure, and empty arguments are returned so that the caller
// can still run on.
McpToolArgs args_of(const json& value) {
  auto args = McpToolArgs::from_json(value);
  EXPECT_TRUE(args) << args.error();
  return args ? *args : McpToolArgs{};
}

// The raw JSON goes along with the arguments read from it because the reader drops unknown keys: a
// key such as runtimeBinding can be noticed only in the raw form.
std::string install_error(const json& raw) {
  auto request = parse_chat_install_request(raw, args_of(raw));
  return request ? std::string("<accepted>") : request.error();
}

// Gives the code of a JSON refusal, or the text itself when it is a plain sentence or
// "<accepted>". Parsing runs without exceptions, so text that is not JSON yields a discarded
// value, which is not an object.
std::string error_code(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed.value("error_code", "") : text;
}

// The early rows each supply just enough to pass one check and fail at the next: runtimeBinding,
// then name present, name valid, transport present, transport known. Swapping two checks changes
// the answer of a row that breaks both.
TEST(McpChatInstallRequest, ChecksRunInOrder) {
  // Both bases leave out the field their transport requires, the url or the launcher. A row that
  // adds only a conflicting field therefore shows that the conflict is reported before the missing
  // field.
  const json http = {{"action", "install"}, {"name", "srv"}, {"transport", "streamable_http"}};
  const json stdio = {{"action", "install"}, {"name", "srv"}, {"transport", "stdio"}};
  // The base is taken by value, so the shared http and stdio objects stay as they are while the
  // extra keys are added to or replace those of the copy.
  auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  // A runtimeBinding of null is refused too, so the key's presence is what counts. Blank fields of
  // the wrong kind count as absent: args of only blanks pass for http, and a blank command passes
  // next to npx. A blank launcher is different: it is invalid, not missing. The credential
  // provider is trimmed but compared by case, so the capitalised form is refused even with a url.
  const struct {
    json raw;
    std::string expected;  // an error code, or the plain text
  } cases[] = {
      {{{"action", "install"}, {"runtimeBinding", nullptr}}, "MCP_CHAT_MANAGED_PYTHON_UNSUPPORTED"},
      {{{"action", "install"}}, "mcp.install requires 'name'"},
      {{{"action", "install"}, {"name", " "}}, "INVALID_MCP_SERVER_NAME"},
      {{{"action", "install"}, {"name", "srv"}}, "mcp.install requires 'transport'"},
      {{{"action", "install"}, {"name", "srv"}, {"transport", "STDIO"}}, "MCP_CHAT_INSTALL_ARGS_INVALID"},
      {http, "mcp.install transport=streamable_http requires 'url'"},
      {with(http, {{"launcher", "npx"}}), "MCP_CHAT_INSTALL_ARGS_INVALID"},  // H1 before H3
      {with(http, {{"credential_provider", "other"}}), "MCP_CHAT_INSTALL_ARGS_INVALID"},  // H2 before H3
      {with(http, {{"credential_provider", "LUMETRA_ACCESS_KEY"}, {"url", "https://x"}}),
       "MCP_CHAT_INSTALL_ARGS_INVALID"},
      {with(http, {{"args", {" ", ""}}, {"env", {{" ", "v"}}}, {"cwd", " "}, {"url", "https://x"}}), "<accepted>"},
      {with(http, {{"credential_provider", " lumetra_access_key "}, {"url", "https://x"}}), "<accepted>"},
      {stdio, "mcp.install transport=stdio requires 'launcher'"},
      {with(stdio, {{"launcher", " "}}), "MCP_CHAT_INSTALL_ARGS_INVALID"},
      {with(stdio, {{"launcher", "npx"}, {"command", "node"}}), "MCP_CHAT_INSTALL_ARGS_INVALID"},
      {with(stdio, {{"launcher", "npx"}, {"command", "  "}}), "<accepted>"},
      {with(stdio, {{"launcher", "command"}, {"package", "p"}}), "MCP_CHAT_INSTALL_ARGS_INVALID"},
      {with(stdio, {{"launcher", "command"}}), "<accepted>"},  // the manager refuses it later
  };
  for (const auto& c : cases) EXPECT_EQ(error_code(install_error(c.raw)), c.expected) << c.raw.dump();
}

TEST(McpChatInstallRequest, ExactRefusalTexts) {
  // No url is given here either, yet the answer is about cwd.
  EXPECT_EQ(install_error({{"action", "install"}, {"name", "srv"}, {"transport", "streamable_http"}, {"cwd", "/tmp"}}),
            R"({"error":"MCP_CHAT_INSTALL_ARGS_INVALID","error_code":"MCP_CHAT_INSTALL_ARGS_INVALID",)"
            R"("hint":"Remove stdio-only fields such as launcher, package, command, args, cwd, or env.",)"
            R"("reason":"transport=streamable_http only accepts url, bearer_token, credential_provider, and headers.",)"
            R"("retryable":false})");
  // A name of one character is too short. The transport is missing as well, but the name is judged
  // first.
  EXPECT_EQ(install_error({{"action", "install"}, {"name", "a"}}),
            R"({"error":"INVALID_MCP_SERVER_NAME","error_code":"INVALID_MCP_SERVER_NAME",)"
            R"("hint":"Choose a short kebab-case or snake_case server name.",)"
            R"("reason":"Use lowercase letters, numbers, '-' or '_' for MCP server names.","retryable":false})");
}

TEST(McpChatInstallRequest, NormalisesTheAcceptedFields) {
  const json stdio = {{"action", "install"},  {"name", "  My_Server "},          {"transport", " stdio "},
                      {"launcher", "command"}, {"command", " /bin/srv "},        {"args", {" -v ", " ", "x"}},
                      {"env", {{" K ", " 1 "}, {"K", "2"}, {" ", "z"}}}, {"url", "https://ignored"}, {"headers", {{"h", "v"}}}};
  // Name, transport, command, arguments and environment are all trimmed, and the name is
  // lowercased. Blank arguments are dropped, so {" -v ", " ", "x"} becomes {"-v", "x"}, and so is
  // an environment entry with a blank key. The url and headers given with stdio are ignored, not
  // refused.
  auto request = parse_chat_install_request(stdio, args_of(stdio));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->name, "my_server");
  // std::get throws if the variant holds the other transport, so this line also checks which one
  // was chosen.
  const auto& s = std::get<McpInstallTransport::Stdio>(request->transport.value);
  EXPECT_EQ(s.launcher, McpLauncher::Command);
  EXPECT_EQ(s.command, std::optional<std::string>("/bin/srv"));
  EXPECT_EQ(s.args, (std::vector<std::string>{"-v", "x"}));
  // " K " and "K" are one key after trimming: the later in byte order ("K") wins.
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"K", "2"}}));

  const json http = {{"action", "install"}, {"name", "web"}, {"transport", "streamable_http"},
                     {"url", " https://h/mcp "}, {"bearer_token", "  "}, {"headers", {{" X-A ", " "}, {" ", "drop"}}}};
  // A blank token becomes no token. Headers follow another rule: a blank key drops the entry,
  // while a blank value is kept as an empty string, so " X-A " with " " becomes "X-A" with "".
  auto h = parse_chat_install_request(http, args_of(http));
  ASSERT_TRUE(h) << h.error();
  const auto& t = std::get<McpInstallTransport::StreamableHttp>(h->transport.value);
  EXPECT_EQ(t.url, "https://h/mcp");
  EXPECT_FALSE(t.bearer_token);
  EXPECT_EQ(t.headers, (std::map<std::string, std::string>{{"X-A", ""}}));
}

// Outer spaces are trimmed and capitals lowered before the rule applies, but an inner space or a
// dot is refused, and so is a leading '-' or '_'. The upper limit is inclusive: 64 characters pass
// and 65 do not.
TEST(McpServerNameRule, NormalisesOrRefuses) {
  const struct {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {{" My_Server ", "my_server"}, {"a", std::nullopt},     {"-ab", std::nullopt},
               {"_ab", std::nullopt},        {"a.b", std::nullopt},   {"a b", std::nullopt},
               {std::string(64, 'a'), std::string(64, 'a')},          {std::string(65, 'a'), std::nullopt}};
  for (const auto& c : cases) {
    auto name = normalize_mcp_server_name(c.name);
    EXPECT_EQ(name ? std::optional(*name) : std::nullopt, c.expected) << c.name;
    if (!name) {
      EXPECT_EQ(error_code(name.error()), "INVALID_MCP_SERVER_NAME");
    }
  }
}

// The action is matched by case, so "Enable" falls through to the general "mutate" wording at
// medium risk, not the low risk of "enable". A missing name reads as 'unknown', except for
// refresh, where it means all installed servers and has its own wording.
TEST(McpMutationProposal, RowsByExactAction) {
  const struct {
    std::string action;
    std::optional<std::string> name;
    std::string title, summary, risk;
  } cases[] = {
      {"enable", "docs", "Allow Halvet to enable MCP server 'docs'?", "Enable MCP server 'docs'.", "low"},
      {"disable", std::nullopt, "Allow Halvet to disable MCP server 'unknown'?", "Disable MCP server 'unknown'.", "low"},
      {"refresh", std::nullopt, "Allow Halvet to refresh installed MCP server tool snapshots?",
       "Refresh installed MCP server tool snapshots.", "medium"},
      {"refresh", "docs", "Allow Halvet to refresh MCP server 'docs' tool snapshot?",
       "Refresh MCP server 'docs' tool snapshot.", "medium"},
      {"delete", "docs", "Allow Halvet to delete MCP server 'docs'?", "Delete MCP server 'docs'.", "medium"},
      {"Enable", "docs", "Allow Halvet to mutate MCP server 'docs'?", "Mutate MCP server 'docs'.", "medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const McpMutationProposal p = mcp_mutation_proposal(c.action, c.name);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.body["summary"], c.summary);
    EXPECT_EQ(p.body["risk_level"], c.risk);
    EXPECT_EQ(p.body["action"], c.action);
    // The body carries null for a missing name; the word 'unknown' appears only in the texts meant
    // for the user.
    EXPECT_EQ(p.body["server"], c.name ? json(*c.name) : json(nullptr));
    EXPECT_EQ(p.body["runtime_scope"], "mcp_registry");
    EXPECT_EQ(p.body["validation"], json::array({"Update the managed MCP server registry",
                                                 "Expose any MCP tool availability changes on the next chat turn"}));
    // The seven members are the six checked above and rollback, so a new member has to be added
    // here as well.
    EXPECT_EQ(p.body.size(), 7u);
  }
  EXPECT_EQ(mcp_mutation_proposal("delete", "d").body["rollback"],
            "Reinstall the MCP server later if you need to restore it.");
  EXPECT_EQ(mcp_mutation_proposal("refresh", std::nullopt).body["rollback"],
            mcp_mutation_proposal("refresh", "d").body["rollback"]);
  // Only the presence of a name is decided here. An empty string counts as given and is returned
  // as it is.
  EXPECT_EQ(require_delete_name(std::nullopt).error(), "mcp.delete requires 'name'");
  EXPECT_EQ(*require_delete_name(""), "");
}

}  // namespace
}  // namespace halvet
