/*
 * Checks the stored form of the MCP server state: parse_mcp_state_text turns JSON text into a
 * store or an error text, and mcp_state_text turns a store back into JSON text. Bearer tokens and
 * authorization headers are sealed on writing and opened on reading, with a key file below the
 * isolated home. Tests of lost credentials therefore write first, remove the key file and only
 * then read. The last two tests cover the source names and enum spellings, and need no home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/secret_box.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

// The secret key lives below the private home.
class McpRecordsTest : public testing::IsolatedHomeTest {};

// `{"servers": {"s": <entry>}}` around one entry's members.
std::string store_with_entry(const std::string& members) { return R"({"servers": {"s": {)" + members + "}}}"; }

// A bare member without enclosing braces, so that it can be joined to other members; the text
// before it has to supply the comma.
const std::string kHttp = R"("transport": {"kind": "streamable_http", "url": "https://x.test/mcp"})";

// Each case is a text that must be accepted, with its own check of the resulting store. The checks
// run after the parse result has been tested, so they can take the store as given.
TEST_F(McpRecordsTest, ReadingRulesAcceptWhatTheStoredFormAllows) {
  struct Case {
    const char* label;
    std::string text;
    std::function<void(const McpServersStateStore&)> check;
  };
  const std::vector<Case> cases = {
      {"an empty object is a store without servers or time", "{}",
       [](const McpServersStateStore& s) {
         EXPECT_TRUE(s.servers.empty());
         EXPECT_FALSE(s.updated_at.has_value());
       }},
      {"an entry of name, enabled and transport takes the defaults",
       store_with_entry(R"("name": "s", "enabled": true, )" + kHttp),
       [](const McpServersStateStore& s) {
         const McpServerEntry& e = s.servers.at("s");
         EXPECT_EQ(e.source, "user");
         EXPECT_TRUE(e.enabled);
         // An absent installed_at or updated_at of an entry reads as an empty string, while
         // last_checked_at and last_error read as unset. The writer keeps the two apart as "" and
         // null.
         EXPECT_EQ(e.installed_at, "");
         EXPECT_EQ(e.updated_at, "");
         EXPECT_TRUE(e.tool_snapshots.empty());
         EXPECT_FALSE(e.last_checked_at.has_value());
         EXPECT_FALSE(e.last_error.has_value());
         // std::get throws when the variant holds the other transport, so a wrongly chosen kind
         // cannot pass unnoticed.
         const auto& http = std::get<McpTransportConfig::StreamableHttp>(e.transport.value);
         EXPECT_EQ(http.url, "https://x.test/mcp");
         EXPECT_TRUE(http.headers.empty());
         EXPECT_FALSE(http.bearer_token.has_value());
         EXPECT_FALSE(http.credential_provider.has_value());
       }},
      {"a snapshot without description and role; a null schema",
       store_with_entry(R"("name": "s", "enabled": false, )" + kHttp +
                        R"(, "tool_snapshots": [{"alias_name": "mcp_s__a", "original_name": "a", "input_schema": null},
                            {"alias_name": "mcp_s__b", "original_name": "b", "input_schema": {"type": "object"},
                             "role": {"execute": null}}])"),
       [](const McpServersStateStore& s) {
         const auto& snapshots = s.servers.at("s").tool_snapshots;
         // The size has to be right before the elements are indexed. ASSERT_EQ returns from this
         // lambda alone, not from the test around it.
         ASSERT_EQ(snapshots.size(), 2u);
         EXPECT_EQ(snapshots[0].description, "");
         EXPECT_EQ(snapshots[0].role, McpToolRole::Unknown);
         // A null schema is kept as a JSON null value. Leaving the member out is an error instead,
         // as the next test shows.
         EXPECT_TRUE(snapshots[0].input_schema->is_null());
         // An object with the variant name as its key and null as its value reads as that variant,
         // here {"execute": null} as Execute. A launcher may be given in the same way.
         EXPECT_EQ(snapshots[1].role, McpToolRole::Execute);
       }},
      {"a stdio transport read by its kind wherever it stands; the other variant's url is skipped",
       store_with_entry(R"("name": "s", "enabled": true, "transport": {"url": "https://x", "launcher": {"npx": null},
                           "command": "npx", "args": ["-y", "pkg"], "env": {"A": "1", "A": "2"}, "kind": "stdio"})"),
       [](const McpServersStateStore& s) {
         const auto& stdio = std::get<McpTransportConfig::Stdio>(s.servers.at("s").transport.value);
         EXPECT_EQ(stdio.launcher, McpLauncher::Npx);
         EXPECT_EQ(stdio.command, "npx");
         EXPECT_EQ(stdio.args, (std::vector<std::string>{"-y", "pkg"}));
         // The text gives A as "1" and then as "2". In a map such as env or headers the later
         // value stands, whereas a repeated known member such as enabled is an error.
         EXPECT_EQ(stdio.env.at("A"), "2");
         EXPECT_FALSE(stdio.cwd.has_value());
       }},
      {"unknown members are skipped at every level, also when repeated",
       R"({"extra": 1, "extra": 2, "servers": {"s": {"name": "s", "enabled": true, "note": [1], )"
       R"("transport": {"kind": "streamable_http", "url": "u", "x": 1, "headers": {"H": "a", "H": "b"}}}}})",
       [](const McpServersStateStore& s) {
         // The unknown members extra, note and x leave no trace, and the second extra is no
         // duplicate error: that rule holds for known members.
         const auto& http = std::get<McpTransportConfig::StreamableHttp>(s.servers.at("s").transport.value);
         EXPECT_EQ(http.headers.at("H"), "b");
       }},
      {"a server name given twice: the later entry stands",
       R"({"servers": {"s": {"name": "first", "enabled": true, )" + kHttp + R"(}, "s": {"name": "second", "enabled": false, )" +
           kHttp + "}}}",
       [](const McpServersStateStore& s) {
         // The store is keyed by the member name "s", not by the name inside the entry. The second
         // entry therefore replaces the first as a whole, although it calls itself "second".
         ASSERT_EQ(s.servers.size(), 1u);
         EXPECT_EQ(s.servers.at("s").name, "second");
         EXPECT_FALSE(s.servers.at("s").enabled);
       }},
      {"credential provider and nullable members",
       store_with_entry(R"("name": "s", "enabled": true, "last_checked_at": null, "last_error": "boom", )"
                        R"("transport": {"kind": "streamable_http", "url": "u", "bearer_token": null,)"
                        R"( "credential_provider": "lumetra_access_key"})"),
       [](const McpServersStateStore& s) {
         const McpServerEntry& e = s.servers.at("s");
         // Comparing an optional with a plain string also fails when the optional is empty, so no
         // separate has_value check is needed.
         EXPECT_EQ(e.last_error, "boom");
         const auto& http = std::get<McpTransportConfig::StreamableHttp>(e.transport.value);
         EXPECT_EQ(http.credential_provider, McpCredentialProvider::LumetraAccessKey);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = parse_mcp_state_text(c.text);
    // A refused text ends the whole test here, with the parser's message, and the remaining cases
    // do not run.
    ASSERT_TRUE(store) << store.error();
    c.check(*store);
  }
}

TEST_F(McpRecordsTest, ReadErrorsFailTheWholeFile) {
  // A valid entry stands before the bad one in nearly every case, so an error result shows that
  // one bad entry fails the file instead of being skipped.
  const std::string sound = R"("ok": {"name": "ok", "enabled": true, )" + kHttp + "}";
  auto with = [&](const std::string& entry_members) {
    return R"({"servers": {)" + sound + R"(, "bad": {)" + entry_members + "}}}";
  };
  // Leaves the transport object open. A case adds the remaining members and one closing brace, and
  // with() then closes the entry, the servers map and the file.
  const std::string stdio_head = R"("name": "bad", "enabled": true, "transport": {"kind": "stdio", )";
  struct Case {
    std::string text;
    std::string error;
  };
  // The full error text is compared, so its wording, backquotes and list of allowed values are
  // fixed too. Spellings are case-sensitive: "NPX" and "Execute" are refused. Null does not stand
  // for an absent member unless the member is nullable: installed_at may be left out, but a null
  // there is an invalid type.
  const std::vector<Case> cases = {
      {with(R"("name": "bad", )" + kHttp), "missing field `enabled`"},
      {with(R"("name": "bad", "enabled": true)"), "missing field `transport`"},
      {with(R"("enabled": true, )" + kHttp), "missing field `name`"},
      {with(R"("name": "bad", "enabled": true, "enabled": false, )" + kHttp), "duplicate field `enabled`"},
      {with(R"("name": "bad", "enabled": null, )" + kHttp), "invalid type: null, expected a boolean"},
      {with(R"("name": "bad", "enabled": true, "installed_at": null, )" + kHttp),
       "invalid type: null, expected a string"},
      {with(R"("name": "bad", "enabled": true, "transport": {"kind": "Streamable_http", "url": "u"})"),
       "unknown variant `Streamable_http`, expected `streamable_http` or `stdio`"},
      {with(R"("name": "bad", "enabled": true, "transport": {"url": "u"})"), "missing field `kind`"},
      {with(R"("name": "bad", "enabled": true, "transport": {"kind": "stdio", "kind": "stdio", "launcher": "command",)"
            R"( "command": "c"})"),
       "duplicate field `kind`"},
      {with(R"("name": "bad", "enabled": true, "transport": {"kind": 1, "url": "u"})"),
       "invalid type: integer `1`, expected variant identifier"},
      {with(stdio_head + R"("launcher": "uvx", "command": "c"})"), "unknown variant `uvx`, expected `command` or `npx`"},
      {with(stdio_head + R"("launcher": "NPX", "command": "c"})"), "unknown variant `NPX`, expected `command` or `npx`"},
      {with(stdio_head + R"("launcher": {"npx": 1}, "command": "c"})"), "invalid type: integer `1`, expected unit"},
      {with(stdio_head + R"("launcher": "npx", "command": "c", "args": null})"),
       "invalid type: null, expected a sequence"},
      {with(stdio_head + R"("launcher": "npx", "command": "c", "args": [1]})"),
       "invalid type: integer `1`, expected a string"},
      {with(stdio_head + R"("launcher": "npx", "command": "c", "env": {"A": true}})"),
       "invalid type: boolean `true`, expected a string"},
      {with(stdio_head + R"("command": "c"})"), "missing field `launcher`"},
      {with(R"("name": "bad", "enabled": true, "transport": {"kind": "streamable_http", "url": "u", "headers": {"H": 1}})"),
       "invalid type: integer `1`, expected a string"},
      {with(R"("name": "bad", "enabled": true, "transport": {"kind": "streamable_http", "url": "u",)"
            R"( "credential_provider": "other"})"),
       "unknown variant `other`, expected `lumetra_access_key`"},
      {with(R"("name": "bad", "enabled": true, )" + kHttp +
            R"(, "tool_snapshots": [{"alias_name": "a", "original_name": "a"}])"),
       "missing field `input_schema`"},
      {with(R"("name": "bad", "enabled": true, )" + kHttp +
            R"(, "tool_snapshots": [{"alias_name": "a", "original_name": "a", "input_schema": {}, "role": "Execute"}])"),
       "unknown variant `Execute`, expected one of `discovery`, `inspect`, `execute`, `unknown`"},
      {with(R"("name": "bad", "enabled": true, )" + kHttp + R"(, "tool_snapshots": [1])"),
       "invalid type: integer `1`, expected struct McpToolSnapshot"},
      {R"({"servers": {"bad": 1}})", "invalid type: integer `1`, expected struct McpServerEntry"},
      {R"([])", "invalid type: sequence, expected struct McpServersStateStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto store = parse_mcp_state_text(c.text);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), c.error);
  }
  // Empty text is an error, unlike the text {}, which reads as a store without servers. Just the
  // failure is checked here, not its wording.
  EXPECT_FALSE(parse_mcp_state_text(""));
}

// Compares the whole written text, so member order, indentation and the form of unset values are
// all fixed. One HTTP and one stdio entry cover both transport forms.
TEST_F(McpRecordsTest, WriterListsEveryMemberInDeclaredOrder) {
  McpServersStateStore store;
  McpServerEntry http;
  http.name = "web";
  http.source = "builtin";
  http.enabled = true;
  // The values go by position: url, bearer token, credential provider, headers. A member added
  // between them would shift the ones that follow.
  http.transport.value = McpTransportConfig::StreamableHttp{
      "https://x.test/mcp", std::nullopt, McpCredentialProvider::LumetraAccessKey, {{"X-Trace", "1"}}};
  http.installed_at = "2026-03-01T08:15:30+00:00";
  http.updated_at = "2026-03-01T08:15:30.120+00:00";
  // The schema names type before properties but is written with properties first, because the keys
  // of a Json object come out sorted. The members of the snapshot itself keep their declared
  // order.
  http.tool_snapshots.push_back(McpToolSnapshot{"mcp_web__find", "find", "Finds things",
                                                Json::parse(R"({"type":"object","properties":{}})"),
                                                McpToolRole::Discovery});
  http.last_checked_at = "2026-03-01T08:15:31+00:00";
  store.servers["web"] = http;
  // Source, enabled and the times are left alone, so this entry also shows the defaults as
  // written: "user", false and empty strings.
  McpServerEntry local;
  local.name = "local";
  local.transport.value = McpTransportConfig::Stdio{McpLauncher::Npx, "npx", {}, {}, std::nullopt};
  local.last_error = "MCP_AUTH_REQUIRED: sign in";
  store.servers["local"] = local;

  // The entry web was added first, yet local comes first in the text: servers are written in the
  // order of their names.
  auto text = mcp_state_text(store);
  ASSERT_TRUE(text) << text.error();
  // Unset optional members are written as null and empty containers as [] or {}, none of them left
  // out. No newline follows the last brace.
  EXPECT_EQ(*text, R"({
  "servers": {
    "local": {
      "name": "local",
      "source": "user",
      "enabled": false,
      "transport": {
        "kind": "stdio",
        "launcher": "npx",
        "command": "npx",
        "args": [],
        "env": {},
        "cwd": null
      },
      "installed_at": "",
      "updated_at": "",
      "tool_snapshots": [],
      "last_checked_at": null,
      "last_error": "MCP_AUTH_REQUIRED: sign in"
    },
    "web": {
      "name": "web",
      "source": "builtin",
      "enabled": true,
      "transport": {
        "kind": "streamable_http",
        "url": "https://x.test/mcp",
        "bearer_token": null,
        "credential_provider": "lumetra_access_key",
        "headers": {
          "X-Trace": "1"
        }
      },
      "installed_at": "2026-03-01T08:15:30+00:00",
      "updated_at": "2026-03-01T08:15:30.120+00:00",
      "tool_snapshots": [
        {
          "alias_name": "mcp_web__find",
          "original_name": "find",
          "description": "Finds things",
          "input_schema": {
            "properties": {},
            "type": "object"
          },
          "role": "discovery"
        }
      ],
      "last_checked_at": "2026-03-01T08:15:31+00:00",
      "last_error": null
    }
  },
  "updated_at": null
})");
  // The nulls, empty strings and empty containers written above have to read back as the same
  // unset or empty members, or the stores would differ.
  auto read_back = parse_mcp_state_text(*text);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, store);
}

TEST_F(McpRecordsTest, CredentialsAreSealedAtRestAndPlainInMemory) {
  // A file written before credentials were sealed: plain values are read as they are.
  const std::string earlier = R"({"servers": {"s": {"name": "s", "enabled": true, "transport": {"kind": "streamable_http",)"
                              R"( "url": "u", "bearer_token": "tok-123", "headers": {"authorization": "Basic abc",)"
                              R"( "X-Other": "plain"}}}}})";
  auto store = parse_mcp_state_text(earlier);
  ASSERT_TRUE(store) << store.error();
  const auto& http = std::get<McpTransportConfig::StreamableHttp>(store->servers.at("s").transport.value);
  EXPECT_EQ(http.bearer_token, "tok-123");
  EXPECT_EQ(http.headers.at("authorization"), "Basic abc");

  auto text = mcp_state_text(*store);
  ASSERT_TRUE(text) << text.error();
  // The search covers the whole text, so a plain credential copied into some other member would be
  // found as well.
  EXPECT_EQ(text->find("tok-123"), std::string::npos);
  EXPECT_EQ(text->find("Basic abc"), std::string::npos);
  const Json written = Json::parse(*text);
  const Json& transport = written["servers"]["s"]["transport"];
  EXPECT_TRUE(is_protected_secret(transport["bearer_token"].get<std::string>()));
  // The header name is matched without regard to case: authorization is sealed here and
  // Authorization in the tests below, while X-Other stays readable.
  EXPECT_TRUE(is_protected_secret(transport["headers"]["authorization"].get<std::string>()));
  EXPECT_EQ(transport["headers"]["X-Other"], "plain");

  auto read_back = parse_mcp_state_text(*text);
  ASSERT_TRUE(read_back) << read_back.error();
  // The key file is still in place, so the sealed values open to "tok-123" and "Basic abc" again
  // and the stores compare equal.
  EXPECT_EQ(*read_back, *store);
}

// A lost key does not fail the read: the entry still loads, and just its sealed credentials are
// missing.
TEST_F(McpRecordsTest, ACredentialThatNoLongerOpensReadsAsUnset) {
  McpServersStateStore store;
  McpServerEntry entry;
  entry.name = "s";
  entry.transport.value =
      McpTransportConfig::StreamableHttp{"u", "tok", std::nullopt, {{"Authorization", "Bearer t"}, {"A", "b"}}};
  store.servers["s"] = entry;
  auto text = mcp_state_text(store);
  ASSERT_TRUE(text) << text.error();
  // The key is removed after the write that sealed with it and before the read. In any other order
  // the values would still open.
  auto key = secret_key_path();
  ASSERT_TRUE(key);
  std::filesystem::remove(*key);  // a new key is made at the next seal; the old values stay closed
  auto read = parse_mcp_state_text(*text);
  ASSERT_TRUE(read) << read.error();
  const auto& http = std::get<McpTransportConfig::StreamableHttp>(read->servers.at("s").transport.value);
  EXPECT_FALSE(http.bearer_token.has_value());
  // The closed header is taken out of the map altogether, neither left empty nor shown in its
  // sealed form, so A alone remains.
  EXPECT_EQ(http.headers, (std::map<std::string, std::string>{{"A", "b"}}));
}

// Follows closed credentials through reading, writing back and replacing. The store must not show
// them, yet must not lose them either, since the key that opens them might be put back.
TEST_F(McpRecordsTest, ACredentialThatNoLongerOpensIsNotSentAndIsWrittenBackAsStored) {
  McpServersStateStore store;
  McpServerEntry entry;
  entry.name = "s";
  entry.transport.value = McpTransportConfig::StreamableHttp{
      "u", "tok-closed-77", std::nullopt, {{"Authorization", "Bearer closed-88"}, {"A", "b"}}};
  store.servers["s"] = entry;
  auto text = mcp_state_text(store);
  ASSERT_TRUE(text) << text.error();
  // Kept as the reference for the comparisons below. It is a copy, because the parsed document is
  // a temporary that ends with this statement.
  const Json sealed = Json::parse(*text)["servers"]["s"]["transport"];
  auto key = secret_key_path();
  ASSERT_TRUE(key);
  std::filesystem::remove(*key);

  // Both passes start from the same closed text. The second has to give the same results and, by
  // the count after the loop, add no warnings.
  for (int read = 0; read < 2; ++read) {
    auto store_read = parse_mcp_state_text(*text);
    ASSERT_TRUE(store_read) << store_read.error();
    const auto* http = store_read->servers.at("s").transport.http();
    ASSERT_NE(http, nullptr);
    EXPECT_FALSE(http->bearer_token.has_value());
    EXPECT_EQ(http->headers, (std::map<std::string, std::string>{{"A", "b"}}));

    // Written back, the closed values are the stored ones, byte for byte.
    auto again = mcp_state_text(*store_read);
    ASSERT_TRUE(again) << again.error();
    const Json written = Json::parse(*again)["servers"]["s"]["transport"];
    // The bearer token and headers of the store that was read show nothing of the closed values,
    // yet writing it brings them back. A reader that merely dropped them would lose them for good
    // at the next save.
    EXPECT_EQ(written["bearer_token"], sealed["bearer_token"]);
    EXPECT_EQ(written["headers"], sealed["headers"]);

    // A new plain value takes the place of the closed one.
    McpServersStateStore changed = *store_read;
    auto& changed_http = std::get<McpTransportConfig::StreamableHttp>(changed.servers.at("s").transport.value);
    changed_http.bearer_token = "tok-new";
    // The new header is spelled in lower case although the closed one was Authorization, and it
    // reads back under its own spelling.
    changed_http.headers["authorization"] = "Bearer new";
    // In the first pass this write seals with a newly made key. In the second pass the old values
    // therefore meet a key that exists but does not fit them, and they have to stay closed in that
    // case too.
    auto replaced = mcp_state_text(changed);
    ASSERT_TRUE(replaced) << replaced.error();
    auto reopened = parse_mcp_state_text(*replaced);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->servers.at("s").transport.http()->bearer_token, "tok-new");
    EXPECT_EQ(reopened->servers.at("s").transport.http()->headers,
              (std::map<std::string, std::string>{{"A", "b"}, {"authorization", "Bearer new"}}));
  }
  // One WARN for each closed value however often it is read, and no part of a value in the log.
  const std::string log = home_.log_text();
  std::size_t warnings = 0;
  // Each search starts one character past the previous hit, so an occurrence is counted once and
  // the loop ends when none is left.
  for (std::size_t at = log.find("could not be unsealed"); at != std::string::npos;
       at = log.find("could not be unsealed", at + 1)) {
    ++warnings;
  }
  // The bearer token and the Authorization header are two closed values. Warning at every read
  // would give four over the two passes, so a count of two shows that repeats are held back.
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(log.find("[WARN] [mcp-state] A stored MCP credential could not be unsealed"), std::string::npos) << log;
  // The header's token is searched for without its "Bearer " prefix, so a log line with just that
  // part would be found too.
  for (const char* secret : {"tok-closed-77", "closed-88", "sbx1:"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

// Normalising trims, lower-cases and turns a blank source into "user". It does not unify
// separators: "Built_In" becomes "built_in" and counts as built in, while "Built-In" becomes
// "built-in" and does not. Trimming also covers Unicode spaces, here U+3000 before and U+00A0
// after "Team".
TEST(McpServerSource, NormalisesAndTellsBuiltInServers) {
  struct Case {
    const char* source;
    const char* normalized;
    bool builtin;
  };
  const Case cases[] = {
      {"", "user", false},          {"   ", "user", false},        {"User", "user", false},
      {" BuiltIn\t", "builtin", true}, {"Built_In", "built_in", true}, {"Built-In", "built-in", false},
      {"\u3000Team\u00a0", "team", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(normalize_server_source(c.source), c.normalized);
    McpServerEntry entry;
    // The entry gets the raw source, so is_builtin_server has to cope with case and blanks itself:
    // " BuiltIn\t" must count as built in.
    entry.source = c.source;
    EXPECT_EQ(is_builtin_server(entry), c.builtin);
  }
  // This is the same name that a blank source normalises to, so an absent and a blank source mean
  // the same.
  EXPECT_EQ(default_server_source(), "user");
}

// Parsing is exact, without the case folding that server sources get: "Npx" and
// "LUMETRA_ACCESS_KEY" yield no value.
TEST(McpSpellings, ConvertEachWayExactly) {
  EXPECT_EQ(parse_mcp_launcher("npx"), McpLauncher::Npx);
  EXPECT_EQ(parse_mcp_launcher("command"), McpLauncher::Command);
  EXPECT_FALSE(parse_mcp_launcher("Npx").has_value());
  // The spelling given for a value has to be one that the parser accepts, or a written store could
  // not be read back.
  EXPECT_EQ(mcp_launcher_spelling(McpLauncher::Npx), "npx");
  EXPECT_EQ(parse_mcp_credential_provider("lumetra_access_key"), McpCredentialProvider::LumetraAccessKey);
  EXPECT_FALSE(parse_mcp_credential_provider("LUMETRA_ACCESS_KEY").has_value());
  EXPECT_EQ(mcp_credential_provider_spelling(McpCredentialProvider::LumetraAccessKey), "lumetra_access_key");
}

}  // namespace
}  // namespace halvet
