// A tool snapshot's role in the servers file: always written, last, in the four spellings
// the file's reader accepts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {
namespace {

TEST(McpSnapshotRole, EveryRoleIsWrittenAfterTheSchemaAndReadsBack) {
  // The last row gives its role as the number 3; it must be written as "unknown" and read back as
  // that same value.
  const struct {
    McpToolRole role;
    const char* text;
  } rows[] = {{McpToolRole::Discovery, "discovery"},
              {McpToolRole::Inspect, "inspect"},
              {McpToolRole::Execute, "execute"},
              {static_cast<McpToolRole>(3), "unknown"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    McpServersStateStore store;
    McpServerEntry entry;
    entry.name = "s";
    entry.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv", {}, {}, std::nullopt};
    McpToolSnapshot snapshot;
    snapshot.alias_name = "mcp_s__t";
    snapshot.original_name = "t";
    // An empty object is written as {} on one line, which the search for the schema below relies
    // on.
    snapshot.input_schema = Json::object();
    snapshot.role = row.role;
    entry.tool_snapshots.push_back(snapshot);
    store.servers["s"] = entry;
    auto text = mcp_state_text(store);
    ASSERT_TRUE(text) << text.error();
    // The comma after the schema shows that another member follows, while the role is searched
    // with a line end and no comma, so it must be the last. A schema that is not found gives npos,
    // the largest value, and fails the comparison too.
    const std::size_t schema = text->find("\"input_schema\": {},\n");
    const std::size_t role = text->find("\"role\": \"" + std::string(row.text) + "\"\n");
    ASSERT_NE(role, std::string::npos) << *text;
    EXPECT_LT(schema, role) << *text;
    auto read = parse_mcp_state_text(*text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->servers.at("s").tool_snapshots.at(0).role, row.role);
  }
}

}  // namespace
}  // namespace halvet
