/*
 * Checks the store of installed servers: reading it into catalogues, summaries and the table used
 * during a turn, and changing it through install, enable, disable, refresh and delete. Most tests
 * plant a state file under an isolated home, call one of these functions and compare the result
 * with what the file then holds. Reads tolerate a missing or broken file and give empty lists,
 * whereas changes report an error and leave the file alone. Results of a probe are stored only if
 * the server's transport is still the one that was probed. Credentials are plain in memory and
 * sealed on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers/mcp_image_schema.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "infra/time.h"
#include "infra/text.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Base for the tests that only read. It gives them a home of their own and a log they can search.
class McpRegistryReadTest : public testing::IsolatedHomeTest {
 protected:
  McpRegistryReadTest() : IsolatedHomeTest({.log_profile = "support"}) {}
  // Only names the path. Neither the file nor its folder exists until a test creates it, which the
  // missing-file checks rely on.
  fs::path state_file() const { return home_.path() / "state" / "servers.json"; }
};

TEST_F(McpRegistryReadTest, CollectsTheToolsOfEnabledServersSortedWithImageInputsRewritten) {
  const std::string image_schema =
      R"({"type": "object", "properties": {"target_image_base64": {"type": "string"}}, "required": ["target_image_base64"]})";
  // Servers and tools are written out of order, and "off" is disabled, so that sorting and
  // filtering both show in the result. One tool has no description and a null schema.
  const std::string text = R"({"servers": {
    "zeta": {"name": "zeta", "enabled": true, "transport": {"kind": "stdio", "launcher": "command", "command": "z"},
             "tool_snapshots": [
               {"alias_name": "mcp_zeta__see", "original_name": "see", "description": "Looks", "input_schema": )" +
                           image_schema + R"(},
               {"alias_name": "mcp_zeta__Act", "original_name": "Act", "input_schema": null}]},
    "alpha": {"name": "alpha", "enabled": true, "transport": {"kind": "streamable_http", "url": "https://a.test"},
              "tool_snapshots": [{"alias_name": "mcp_alpha__find", "original_name": "find", "description": "Finds",
                                  "input_schema": {"type": "object"}}]},
    "off": {"name": "off", "enabled": false, "transport": {"kind": "streamable_http", "url": "https://o.test"},
            "tool_snapshots": [{"alias_name": "mcp_off__hidden", "original_name": "hidden", "input_schema": {}}]}
  }})";
  fs::create_directories(state_file().parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is read.
  std::ofstream(state_file(), std::ios::binary) << text;

  const std::vector<McpCatalogTool> tools = collect_enabled_tool_snapshots(state_file());
  // Order is by the bytes of the alias: alpha before zeta, then 'A' (0x41) before 's' (0x73),
  // which puts Act ahead of see. A missing description becomes an empty string, while a null
  // schema stays null.
  const std::vector<McpCatalogTool> expected = {
      {"mcp_alpha__find", "Finds", Json{{"type", "object"}}},
      {"mcp_zeta__Act", "", Json(nullptr)},
      {"mcp_zeta__see", "Looks",
       Json{{"type", "object"},
            {"properties", {{"target_image_ref", {{"type", "string"}, {"description", std::string(kMcpImageRefDescription)}}}}},
            {"required", {"target_image_ref"}}}},
  };
  EXPECT_EQ(tools, expected);
  // The stored snapshots keep the server's own schema.
  EXPECT_EQ(testing::slurp(state_file()), text);
}

TEST_F(McpRegistryReadTest, NoPathOrABrokenFileGivesNoTools) {
  EXPECT_TRUE(collect_enabled_tool_snapshots(std::nullopt).empty());
  EXPECT_TRUE(collect_enabled_tool_snapshots(state_file()).empty());
  // A file that does not exist yet is the normal state before the first install and is not logged.
  EXPECT_TRUE(testing::lines_with(home_.log_text(), "[mcp-state]").empty());
  fs::create_directories(state_file().parent_path());
  // The repeated key is refused rather than settled by taking one of the values, since the two
  // could disagree on whether the server is enabled.
  std::ofstream(state_file()) << R"({"servers": {"s": {"name": "s", "enabled": true, "enabled": true}}})";
  EXPECT_TRUE(collect_enabled_tool_snapshots(state_file()).empty());
  const auto lines = testing::lines_with(home_.log_text(), "[mcp-state]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] [mcp-state] Failed to read MCP state store: Failed to parse MCP state '" +
                                 state_file().string() + "': duplicate field `enabled`"))
      << lines[0];
}


// ---- Summaries, lists, the turn table and changes --------------------------------------

McpToolSnapshot reg_snapshot(const std::string& server, const std::string& tool, Json schema = Json::object(),
                             std::string description = "", McpToolRole stored_role = McpToolRole::Unknown) {
  // The alias is joined as given, without the lower-casing of make_tool_alias, so tests can plant
  // aliases such as mcp_alpha__Zap to check byte order.
  return McpToolSnapshot{"mcp_" + server + "__" + tool, tool, std::move(description), std::move(schema), stored_role};
}

// Builds a complete HTTP entry. The URL comes from the name, so entries with different names also
// have different transports, which the tests for stale probes use. The fixed time stamps make it
// visible when a change sets a new one.
McpServerEntry reg_http_server(const std::string& name, std::vector<McpToolSnapshot> tools, bool enabled = true,
                               std::string source = "user") {
  McpServerEntry entry;
  entry.name = name;
  entry.source = std::move(source);
  entry.enabled = enabled;
  entry.transport.value = McpTransportConfig::StreamableHttp{"https://" + name + ".test/mcp"};
  entry.installed_at = "2026-01-01T00:00:00+00:00";
  entry.updated_at = "2026-01-01T00:00:00+00:00";
  entry.tool_snapshots = std::move(tools);
  return entry;
}

class McpRegistryTest : public McpRegistryReadTest {
 protected:
  // Undoes process-wide settings after each test. The hook may refer to a local variable of the
  // test body, which no longer exists by now, so it must not stay installed.
  ~McpRegistryTest() override {
    set_mcp_schema_index_refresh_hook({});
    reset_mcp_state_lock_for_tests();
  }
  // Replaces the whole file with these entries; servers from an earlier call are not kept. A
  // failing ASSERT here leaves just this helper, and the calling test goes on.
  void plant(const std::vector<McpServerEntry>& entries) const {
    McpServersStateStore store;
    for (const auto& entry : entries) store.servers[entry.name] = entry;
    ASSERT_TRUE(save_mcp_state(state_file(), store));
  }
  // Parses the file's current bytes instead of asking the registry, so a test sees what was really
  // written. If parsing fails, the failure is recorded and an empty store returned.
  McpServersStateStore stored() const {
    auto store = parse_mcp_state_text(testing::slurp(state_file()));
    EXPECT_TRUE(store) << store.error();
    return store ? *store : McpServersStateStore{};
  }
};

TEST_F(McpRegistryTest, SummariesFollowTheStatusAndSourceRules) {
  struct Case {
    const char* label;
    McpServerEntry entry;
    std::string status, source;
    bool pinned, can_delete;
  };
  // Works on a copy of the entry, so the cases can share the helper that builds entries.
  auto with_error = [](McpServerEntry e, std::optional<std::string> error) {
    e.last_error = std::move(error);
    return e;
  };
  const std::vector<McpToolSnapshot> three = {reg_snapshot("s", "a"), reg_snapshot("s", "b"), reg_snapshot("s", "c")};
  // Status is decided in order: disabled wins over everything, then a non-blank error or an empty
  // tool list gives partial, otherwise active. The source is trimmed and lower-cased, built_in and
  // bundled become official, and an empty one counts as user. Of these sources only built_in is
  // pinned, and official and team entries cannot be deleted.
  const std::vector<Case> cases = {
      {"three tools, no error", reg_http_server("s", three), "active", "user", false, true},
      {"blank error", with_error(reg_http_server("s", three), " \t"), "active", "user", false, true},
      {"error with tools", with_error(reg_http_server("s", three), "boom"), "partial", "user", false, true},
      {"no tools, no error", reg_http_server("s", {}), "partial", "user", false, true},
      {"disabled", with_error(reg_http_server("s", three, false), "boom"), "disabled", "user", false, true},
      {"Built_In", reg_http_server("s", three, true, " Built_In "), "active", "official", true, false},
      {"bundled", reg_http_server("s", three, true, "bundled"), "active", "official", false, false},
      {"empty source", reg_http_server("s", three, true, ""), "active", "user", false, true},
      {"team", reg_http_server("s", three, true, " TEAM "), "active", "team", false, false},
      {"Local", reg_http_server("s", three, true, "Local"), "active", "local", false, true},
      {"workspace", reg_http_server("s", three, true, "workspace"), "active", "workspace", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const McpServerSummary summary = mcp_server_summary(c.entry);
    EXPECT_EQ(summary.status, c.status);
    EXPECT_EQ(summary.source, c.source);
    EXPECT_EQ(summary.pinned, c.pinned);
    EXPECT_EQ(summary.can_delete, c.can_delete);
    EXPECT_EQ(summary.tool_count, c.entry.tool_snapshots.size());
    EXPECT_EQ(summary.tools.size(), c.entry.tool_snapshots.size());
    EXPECT_EQ(summary.transport, "streamable_http");
    EXPECT_FALSE(summary.launcher.has_value());
    // The error is passed on as stored, so the blank " \t" still appears here although it does not
    // affect the status.
    EXPECT_EQ(summary.last_error, c.entry.last_error);
  }
  // The launcher exists only for stdio servers; the loop above found none on HTTP entries.
  McpServerEntry npx = reg_http_server("n", {});
  npx.transport.value = McpTransportConfig::Stdio{McpLauncher::Npx, "npx", {"-y", "pkg"}};
  EXPECT_EQ(mcp_server_summary(npx).launcher, "npx");
  EXPECT_EQ(mcp_server_summary(npx).transport, "stdio");
  npx.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv"};
  EXPECT_EQ(mcp_server_summary(npx).launcher, "command");
}

TEST_F(McpRegistryTest, ListsAreSortedByBytesAndOnlyTheTurnListsSkipDisabledServers) {
  // The stored roles are wrong on purpose: every list classifies again.
  plant({reg_http_server("alpha",
                         {reg_snapshot("alpha", "search_docs", Json::object(), "", McpToolRole::Execute),
                          reg_snapshot("alpha", "Zap")}),
         reg_http_server("Zeta", {reg_snapshot("Zeta", "get_schema")}),
         reg_http_server("9lives", {reg_snapshot("9lives", "run_tool", Json{{"properties", {{"tool_name", {}}}}})}),
         reg_http_server("off", {reg_snapshot("off", "list")}, false)});

  std::vector<std::string> names;
  for (const auto& s : list_mcp_server_summaries(state_file())) names.push_back(s.name);
  // In byte order digits come before capitals and capitals before small letters: '9' is 0x39, 'Z'
  // 0x5A and 'a' 0x61. The disabled server is listed too.
  EXPECT_EQ(names, (std::vector<std::string>{"9lives", "Zeta", "alpha", "off"}));

  std::vector<std::string> all;
  for (const auto& t : list_all_mcp_tools(state_file())) {
    // Puts alias, server, enabled flag and role into one string, so that a single comparison
    // covers order and content.
    all.push_back(t.alias_name + " " + t.server_name + " " + std::string(bool_text(t.server_enabled)) + " " +
                  std::string(mcp_tool_role_spelling(t.role)));
  }
  // search_docs was stored as execute and is listed as discovery, so the role comes from the name,
  // description and schema at reading time. The other tools were stored as unknown.
  EXPECT_EQ(all, (std::vector<std::string>{"mcp_9lives__run_tool 9lives true execute",
                                           "mcp_Zeta__get_schema Zeta true inspect",
                                           "mcp_alpha__Zap alpha true unknown",
                                           "mcp_alpha__search_docs alpha true discovery",
                                           "mcp_off__list off false discovery"}));

  std::vector<std::string> catalogue;
  for (const auto& t : collect_enabled_tool_snapshots(state_file())) catalogue.push_back(t.alias_name);
  EXPECT_EQ(catalogue, (std::vector<std::string>{"mcp_9lives__run_tool", "mcp_Zeta__get_schema", "mcp_alpha__Zap",
                                                 "mcp_alpha__search_docs"}));
  const McpTurnToolTable turn = collect_turn_mcp_tools(state_file());
  EXPECT_EQ(turn.size(), 4u);
  EXPECT_FALSE(turn.contains("mcp_off__list"));
}

TEST_F(McpRegistryTest, TheTurnTableCarriesEachServersGroupingTransportAndStoredSchema) {
  const Json image_schema = {{"type", "object"}, {"properties", {{"target_image_base64", {{"type", "string"}}}}}};
  // Three tools of different kinds on one server: one that searches, one that runs others by name,
  // and one that is neither but takes an image.
  McpServerEntry broker = reg_http_server(
      "broker", {reg_snapshot("broker", "search_tools", Json::object(), "", McpToolRole::Unknown),
                 reg_snapshot("broker", "call_tool", Json{{"properties", {{"tool_name", {}}, {"arguments", {}}}}}),
                 reg_snapshot("broker", "see", image_schema)});
  McpServerEntry plain = reg_http_server("plain", {reg_snapshot("plain", "call_tool", Json::object())});
  plain.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv", {"--flag"}};
  plant({broker, plain});

  const McpTurnToolTable turn = collect_turn_mcp_tools(state_file());
  ASSERT_EQ(turn.size(), 4u);
  // The first list holds the discovery alias and the third the execute alias. mcp_broker__see is
  // in none of them, yet its row carries the same groups, because they describe the server and not
  // the single tool.
  const McpServerRoleGroups broker_groups{{"mcp_broker__search_tools"}, {}, {"mcp_broker__call_tool"}, true};
  for (const std::string alias : {"mcp_broker__search_tools", "mcp_broker__call_tool", "mcp_broker__see"}) {
    SCOPED_TRACE(alias);
    const McpTurnTool& tool = turn.at(alias);
    EXPECT_EQ(tool.server_name, "broker");
    EXPECT_EQ(tool.role_groups, broker_groups);
    // Each row has the server's full transport, so a call can be made from the table without
    // looking the server up again.
    EXPECT_EQ(tool.transport, broker.transport);
  }
  EXPECT_EQ(turn.at("mcp_broker__search_tools").role, McpToolRole::Discovery);
  EXPECT_EQ(turn.at("mcp_broker__call_tool").role, McpToolRole::Execute);
  EXPECT_EQ(turn.at("mcp_broker__call_tool").original_name, "call_tool");
  // The turn keeps the server's own schema; only the catalogue sees the rewritten one.
  EXPECT_EQ(turn.at("mcp_broker__see").input_schema, image_schema);
  const McpTurnTool& lone = turn.at("mcp_plain__call_tool");
  EXPECT_EQ(lone.transport, plain.transport);
  EXPECT_EQ(lone.role, McpToolRole::Unknown);  // "call" in the name counts only with an execute-shaped argument
  EXPECT_EQ(lone.role_groups, McpServerRoleGroups{});
}

TEST_F(McpRegistryTest, CataloguesOfOneStoreShareItsSchemasAndFollowAChangedFile) {
  const Json image_schema = {{"type", "object"}, {"properties", {{"target_image_base64", {{"type", "string"}}}}}};
  const Json plain_schema = {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}};
  plant({reg_http_server("s", {reg_snapshot("s", "find", plain_schema), reg_snapshot("s", "see", image_schema)})});

  std::vector<McpCatalogTool> first = collect_enabled_tool_snapshots(state_file());
  const std::vector<McpCatalogTool> second = collect_enabled_tool_snapshots(state_file());
  const McpTurnToolTable turn = collect_turn_mcp_tools(state_file());
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first, second);
  EXPECT_EQ(first[0].alias_name, "mcp_s__find");
  // Compares addresses, not contents: two catalogues built from an unchanged file must point at
  // the same schema object. For the second tool this means that the rewritten copy is shared too,
  // and not made anew for each catalogue.
  EXPECT_EQ(&*first[0].input_schema, &*second[0].input_schema);
  EXPECT_EQ(&*first[1].input_schema, &*second[1].input_schema);
  // A schema without an image input is the stored one, also in the turn table; the one
  // with it is the rewritten copy, and the turn keeps the stored schema.
  EXPECT_EQ(&*first[0].input_schema, &*turn.at("mcp_s__find").input_schema);
  EXPECT_EQ(first[1].input_schema, rewrite_image_schema_inputs(image_schema));
  EXPECT_EQ(turn.at("mcp_s__see").input_schema, image_schema);

  // A caller changing its copy changes nobody else's.
  first[0].input_schema.edit()["type"] = "array";
  // The edit has to detach first[0] from the shared object. If it wrote through, the new catalogue
  // and the turn table, which pointed at the same schema, would both show "array".
  EXPECT_EQ(collect_enabled_tool_snapshots(state_file()), second);
  EXPECT_EQ(turn.at("mcp_s__find").input_schema, plain_schema);

  const Json changed = {{"type", "object"}, {"properties", {{"limit", {{"type", "integer"}}}}}};
  // The file now holds one tool with another schema, so whatever is kept from the earlier reads
  // has to be given up by both the catalogue and the turn table.
  plant({reg_http_server("s", {reg_snapshot("s", "find", changed)})});
  const std::vector<McpCatalogTool> after = collect_enabled_tool_snapshots(state_file());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].input_schema, changed);
  EXPECT_EQ(collect_turn_mcp_tools(state_file()).at("mcp_s__find").input_schema, changed);
}

TEST_F(McpRegistryTest, ChangesStoreWhatTheirRulesSayAndRefuseWhatTheyMust) {
  // Fixes the time, so that stamps written by a change can be compared exactly and told apart from
  // the January stamps of the planted entries.
  ScopedFakeClock clock(from_epoch_ms(1782907200000));  // 2026-07-01T12:00:00Z
  const std::string later = "2026-07-01T12:00:00+00:00";
  plant({reg_http_server("keep", {reg_snapshot("keep", "a")}), reg_http_server("moving", {reg_snapshot("moving", "a")})});
  // Kept as raw bytes: a save that wrote equal content in another form would still be noticed.
  const std::string before = testing::slurp(state_file());

  // Installing under a taken name writes nothing at all.
  auto taken = install_mcp_server(state_file(), "keep", reg_http_server("keep", {}), McpServerSummary{});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "MCP_SERVER_ALREADY_EXISTS: 'keep'");
  EXPECT_EQ(testing::slurp(state_file()), before);

  // Only the name is filled in. The install returns this summary as handed over; one computed from
  // the entry would have status "partial", since the entry has no tools.
  McpServerSummary given;
  given.name = "fresh";
  auto installed = install_mcp_server(state_file(), "fresh", reg_http_server("fresh", {}), given);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, given);
  // The entry is stored exactly as given, including its own time stamps, although the clock shows
  // a later time.
  EXPECT_EQ(stored().servers.at("fresh"), reg_http_server("fresh", {}));

  // Names are looked up exactly.
  for (const auto& missing : {disable_mcp_server(state_file(), "Keep"),
                              store_refresh_result(state_file(), " keep", McpTransportConfig{}, McpProbeOutcome{})}) {
    // The refresh case passes a default transport as well, but the error is about the name: the
    // server is looked up before transports are compared.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("MCP_SERVER_NOT_FOUND: '")) << missing.error();
  }

  auto disabled = disable_mcp_server(state_file(), "keep");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->status, "disabled");
  EXPECT_EQ(disabled->tool_count, 1u);  // tools stay
  EXPECT_EQ(stored().servers.at("keep").updated_at, later);

  // A refresh probed with another URL than the one stored now is refused.
  const McpTransportConfig old_transport = reg_http_server("elsewhere", {}).transport;
  auto changed = store_refresh_result(state_file(), "moving", old_transport,
                                      std::vector<McpToolSnapshot>{reg_snapshot("moving", "new")});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "MCP_SERVER_CHANGED_DURING_REFRESH: 'moving'");
  // The refused refresh leaves the old tool "a" in place; the probed "new" must not slip in.
  EXPECT_EQ(stored().servers.at("moving").tool_snapshots, std::vector<McpToolSnapshot>{reg_snapshot("moving", "a")});
  // Enabling has the same guard with an error of its own. The URL of "elsewhere" does not match
  // that of "keep", so the entry stays disabled for the next step.
  auto enable_changed = store_enable_result(state_file(), "keep", old_transport, McpProbeOutcome{});
  ASSERT_FALSE(enable_changed);
  EXPECT_EQ(enable_changed.error(), "MCP_SERVER_CHANGED_DURING_ENABLE: 'keep'");

  // Enabling with a failed probe enables the server without tools.
  const McpTransportConfig keep_transport = reg_http_server("keep", {}).transport;
  // The probe failed, but storing its outcome succeeds: the result holds a summary, and the error
  // text goes into the entry.
  auto enabled = store_enable_result(state_file(), "keep", keep_transport, fail("MCP stdio initialize failed: x"));
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(enabled->status, "partial");
  const McpServerEntry keep = stored().servers.at("keep");
  EXPECT_TRUE(keep.enabled);
  // Tool "a", which had survived the disabling, is dropped, because the probe just made could not
  // confirm it.
  EXPECT_TRUE(keep.tool_snapshots.empty());
  EXPECT_EQ(keep.last_error, "MCP stdio initialize failed: x");
  // The time of the check and the time of the change are the same stamp, while the install time is
  // left untouched.
  EXPECT_EQ(keep.last_checked_at, later);
  EXPECT_EQ(keep.last_checked_at, keep.updated_at);
  EXPECT_EQ(keep.installed_at, "2026-01-01T00:00:00+00:00");

  // A good refresh makes it active again and clears the error.
  auto refreshed = store_refresh_result(state_file(), "keep", keep_transport,
                                        std::vector<McpToolSnapshot>{reg_snapshot("keep", "b")});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->status, "active");
  EXPECT_FALSE(stored().servers.at("keep").last_error.has_value());

  // Removing the same name twice shows that a repeat is reported as not found and does not pass
  // silently.
  ASSERT_TRUE(remove_mcp_server(state_file(), "fresh"));
  auto gone = remove_mcp_server(state_file(), "fresh");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "MCP_SERVER_NOT_FOUND: 'fresh'");
  EXPECT_FALSE(stored().servers.contains("fresh"));
}

TEST_F(McpRegistryTest, DeletingNormalisesTheNameAndRefreshesTheIndexOnlyAfterARemoval) {
  // Deletion takes no path and works on the registry under the home folder, so the test plants its
  // entries there and not in state_file().
  const fs::path registry = home_.path() / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json";
  int refreshes = 0;
  // Counts the calls of the hook. It holds a reference to the local counter, which is why the
  // fixture takes the hook out again at the end.
  set_mcp_schema_index_refresh_hook([&] { ++refreshes; });
  struct Case {
    std::string name;
    std::string error;  // empty: removed
    std::string removed;
  };
  // The name is trimmed, lower-cased and checked before the lookup. "  Web-Search\t" therefore
  // finds web-search, the not-found text quotes 'missing' rather than " Missing ", and the
  // one-letter "x" is invalid instead of not found.
  const std::vector<Case> cases = {
      {"  Web-Search\t", "", "web-search"},  // a built-in goes like any other
      {"mine", "", "mine"},
      {" Missing ", "MCP_SERVER_NOT_FOUND: 'missing'", ""},
      {"bad name!", "INVALID_MCP_SERVER_NAME: use lowercase letters, numbers, '-' or '_'", ""},
      {"x", "INVALID_MCP_SERVER_NAME: use lowercase letters, numbers, '-' or '_'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted anew for each case, so each deletion starts from the same two servers and a
    // successful one leaves exactly one.
    McpServersStateStore planted;
    planted.servers["web-search"] = reg_http_server("web-search", {}, true, "builtin");
    planted.servers["mine"] = reg_http_server("mine", {});
    fs::create_directories(registry.parent_path());
    ASSERT_TRUE(save_mcp_state(registry, planted));
    const std::string before = testing::slurp(registry);
    refreshes = 0;

    Status deleted = delete_mcp_server(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(deleted) << deleted.error();
      auto now = parse_mcp_state_text(testing::slurp(registry));
      ASSERT_TRUE(now) << now.error();
      EXPECT_FALSE(now->servers.contains(c.removed));
      EXPECT_EQ(now->servers.size(), 1u);
      EXPECT_EQ(refreshes, 1);
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), c.error);
      // A refused deletion leaves the file identical to the byte and does not refresh the index.
      EXPECT_EQ(testing::slurp(registry), before);
      EXPECT_EQ(refreshes, 0);
    }
  }

  // Without a registry folder the manager cannot start, whatever the name.
  fs::remove_all(home_.path() / "Documents" / "Halvet" / "mcp");
  // A plain file where the folder should be makes it impossible to create the folder, whatever
  // rights the test runs with.
  std::ofstream(home_.path() / "Documents" / "Halvet" / "mcp") << "not a folder";
  // The invalid name gets the start-up error too, so the manager is set up before the name is
  // checked.
  for (const char* name : {"mine", "bad name!"}) {
    Status deleted = delete_mcp_server(name);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with("Failed to initialize MCP server manager: ")) << deleted.error();
  }
  EXPECT_EQ(refreshes, 0);
}

TEST_F(McpRegistryTest, ABulkRefreshSkipsStaleAndVanishedItemsAndSavesTheRest) {
  plant({reg_http_server("good", {}), reg_http_server("stale", {reg_snapshot("stale", "kept")})});
  // The first item was probed at the URL of "other", not of "stale", so it no longer matches. The
  // second names a server that the store does not hold. Only the third can be applied.
  const std::vector<ServerProbeResult> results = {
      {"stale", reg_http_server("other", {}).transport, std::vector<McpToolSnapshot>{}},
      {"deleted", reg_http_server("deleted", {}).transport, fail("gone")},
      {"good", reg_http_server("good", {}).transport, std::vector<McpToolSnapshot>{reg_snapshot("good", "t")}},
  };
  auto summaries = apply_refresh_results(state_file(), results);
  ASSERT_TRUE(summaries) << summaries.error();
  // The summaries describe the whole store in name order, not the list of results: "stale" is
  // there with its old tool, and "deleted" is not.
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[0].name, "good");
  EXPECT_EQ((*summaries)[0].status, "active");
  EXPECT_EQ((*summaries)[1].name, "stale");
  EXPECT_EQ((*summaries)[1].tools.front().original_name, "kept");
  EXPECT_TRUE(stored().updated_at.has_value());
  const auto lines = testing::lines_with(home_.log_text(), "[mcp-state]");
  // One line for two skipped items: a changed transport is logged, while a server that has
  // vanished is passed over quietly.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] [mcp-state] Skipping stale refresh result for 'stale' because transport changed"))
      << lines[0];
}

TEST_F(McpRegistryTest, ChangesWithoutAPathOrWithABrokenFileWriteNothing) {
  auto no_path = disable_mcp_server(std::nullopt, "s");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error(), "MCP_STATE_PATH_UNAVAILABLE");
  fs::create_directories(state_file().parent_path());
  // An empty file is not the same as a missing one. It is no valid JSON, so a change refuses to
  // build on it instead of starting from an empty store.
  std::ofstream(state_file(), std::ios::binary) << "";
  // Even a list without results reads the file first, so the parse error is reported with nothing
  // to apply.
  auto broken = apply_refresh_results(state_file(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse MCP state '" + state_file().string() + "': "))
      << broken.error();
  EXPECT_EQ(testing::slurp(state_file()), "");
  EXPECT_TRUE(list_mcp_server_summaries(state_file()).empty());
}

TEST_F(McpRegistryTest, ReadsFollowEveryChangeOfTheFile) {
  plant({reg_http_server("s", {reg_snapshot("s", "a")})});
  // This first read gives any kept copy of the file a chance to form; the steps below would show
  // if it were used for too long.
  ASSERT_EQ(collect_enabled_tool_snapshots(state_file()).size(), 1u);
  ASSERT_TRUE(disable_mcp_server(state_file(), "s"));
  EXPECT_TRUE(collect_enabled_tool_snapshots(state_file()).empty());
  EXPECT_TRUE(collect_turn_mcp_tools(state_file()).empty());
  // A rewrite in place of the same length within the same clock tick is seen too.
  std::string text = testing::slurp(state_file());
  const auto at = text.find("\"enabled\": false");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 16 characters long, the second making up for the shorter word with an extra
  // space. The file keeps its size, so size alone cannot reveal the change.
  text.replace(at, 16, "\"enabled\":  true");
  std::ofstream(state_file(), std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(collect_enabled_tool_snapshots(state_file()).size(), 1u);
  EXPECT_EQ(list_mcp_server_summaries(state_file()).front().status, "active");
}

// Every regular file below `dir` whose bytes hold `needle`.
std::vector<std::string> reg_files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    // Reads each file as a whole and searches its raw bytes, so the format does not matter and
    // leftover copies are found as well.
    if (item.is_regular_file() && testing::slurp(item.path()).find(needle) != std::string::npos) {
      found.push_back(item.path().string());
    }
  }
  return found;
}

TEST_F(McpRegistryTest, NoFileUnderTheHomeHoldsACredentialAfterSaves) {
  const std::string token = "tok-7f3a9c-SECRET";
  const std::string authorization = "Bearer auth-51d2e-SECRET";
  McpServerEntry entry = reg_http_server("sealed", {reg_snapshot("sealed", "a")});
  // A reference into the entry, so the credentials set through it are part of what gets installed.
  auto& http = std::get<McpTransportConfig::StreamableHttp>(entry.transport.value);
  http.bearer_token = token;
  // The header name is in capitals to show that it is recognised as a credential in any letter
  // case. X-Trace is ordinary and stays readable.
  http.headers = {{"AUTHORIZATION", authorization}, {"X-Trace", "visible"}};
  // Four changes in a row, each reading the file back and saving it. Sealing must hold on each
  // save, and the last two also need the unsealed transport to equal the plain one passed in.
  ASSERT_TRUE(install_mcp_server(state_file(), "sealed", entry, mcp_server_summary(entry)));
  ASSERT_TRUE(disable_mcp_server(state_file(), "sealed"));
  ASSERT_TRUE(store_enable_result(state_file(), "sealed", entry.transport, fail("probe failed")));
  ASSERT_TRUE(apply_refresh_results(state_file(), {{"sealed", entry.transport, std::vector<McpToolSnapshot>{}}}));

  // The third text is a part of the header value without its scheme, so sealing that covered only
  // some of the value would be caught.
  for (const std::string& secret : {token, authorization, std::string("auth-51d2e")}) {
    EXPECT_EQ(reg_files_holding(home_.path(), secret), std::vector<std::string>{}) << secret;
  }
  // Shows that the search does find text that is there, and that the saves left exactly one file
  // holding the entry.
  EXPECT_EQ(reg_files_holding(home_.path(), "visible").size(), 1u);
  // In memory the values are plain again.
  const McpTurnToolTable turn = collect_turn_mcp_tools(state_file());
  EXPECT_TRUE(turn.empty());  // the last refresh stored no tools
  const auto read = stored().servers.at("sealed");
  // Gives a pointer to the HTTP settings, checked for null before it is used below.
  const auto* read_http = read.transport.http();
  ASSERT_NE(read_http, nullptr);
  EXPECT_EQ(read_http->bearer_token, token);
  // The name keeps its capitals through sealing and reading, and the value comes back unchanged.
  EXPECT_EQ(read_http->headers.at("AUTHORIZATION"), authorization);
}

TEST_F(McpRegistryTest, APlainTokenIsSealedAtTheNextSave) {
  fs::create_directories(state_file().parent_path());
  // Written by hand with plain credentials, because save_mcp_state would already have sealed them.
  std::ofstream(state_file(), std::ios::binary)
      << R"({"servers": {"old": {"name": "old", "enabled": true, "transport": {"kind": "streamable_http",)"
         R"( "url": "https://old.test", "bearer_token": "plain-tok-9", "headers": {"authorization": "Basic plain-b"}},)"
         R"( "tool_snapshots": [{"alias_name": "mcp_old__a", "original_name": "a", "input_schema": {}}]}}})";
  // Read as it is and used: the turn table carries the plain values.
  const McpTurnToolTable turn = collect_turn_mcp_tools(state_file());
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn.at("mcp_old__a").transport.http()->bearer_token, "plain-tok-9");
  EXPECT_NE(testing::slurp(state_file()).find("plain-tok-9"), std::string::npos);  // a read writes nothing

  // Disabling has nothing to do with credentials, but it saves the whole store, and that is what
  // seals them.
  ASSERT_TRUE(disable_mcp_server(state_file(), "old"));
  const std::string text = testing::slurp(state_file());
  EXPECT_EQ(text.find("plain-tok-9"), std::string::npos);
  EXPECT_EQ(text.find("plain-b"), std::string::npos);
  // Looks at the raw JSON, since stored() would return the values already unsealed. Both the token
  // and the authorization header must start with the seal's prefix.
  const Json transport = Json::parse(text)["servers"]["old"]["transport"];
  EXPECT_TRUE(transport["bearer_token"].get<std::string>().starts_with("sbx1:"));
  EXPECT_TRUE(transport["headers"]["authorization"].get<std::string>().starts_with("sbx1:"));
  // Reading the sealed file gives the original token again, so the change of form loses nothing.
  EXPECT_EQ(stored().servers.at("old").transport.http()->bearer_token, "plain-tok-9");
}

}  // namespace
}  // namespace halvet
