// Prompt inputs: skills read from a temporary skills root (front matter rules, manifests,
// order), MCP server summaries, and the working-context and global-rules blocks.
#include "chat/setup/prompt_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/version.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The texts a skill's skill.manifest.json gives the prompt.
struct ManifestTexts {
  std::optional<std::string> alias;
  std::optional<std::string> description;
};

// Builds skill folders on disk together with the service list that points at them. The service
// holds paths into dir_, so a SkillsRoot must stay alive until the prompts have been built.
class SkillsRoot {
 public:
  // Writes SKILL.md in every case, but a manifest file only when texts are given or
  // invalid_manifest is set. The skills enter the service in the order of the calls, which lets a
  // test show that the prompt sorts them.
  void add(const std::string& name, const std::string& skill_md, std::optional<ManifestTexts> manifest = {},
           bool invalid_manifest = false, bool disabled = false) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md", std::ios::binary) << skill_md;
    service_.skills.push_back({name, folder, disabled});
    // An absent text leaves its key out, while a blank one is written as it is, so a test can tell
    // "no alias" from "blank alias".
    nlohmann::json texts = nlohmann::json::object();
    if (manifest && manifest->alias) texts["alias"] = *manifest->alias;
    if (manifest && manifest->description) texts["description"] = *manifest->description;
    if (invalid_manifest) texts["alias"] = 7;  // fails to load
    if (manifest || invalid_manifest) std::ofstream(folder / "skill.manifest.json") << texts.dump();
  }
  PromptSkillService service() const { return service_; }
  fs::path path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  PromptSkillService service_;
};

TEST(PromptSkills, FrontMatterManifestAndOrder) {
  SkillsRoot root;
  // The quoted alias keeps its blanks in the YAML and is trimmed to "b" later.
  root.add("beta", "---\nname: beta\nalias: ' b '\ndescription: Beta skill\n---\nbody\n");
  // With the front matter not recognised, both texts come from the manifest, and they are trimmed
  // as well.
  root.add("Alpha", "\n---\nalias: ignored\ndescription: ignored\n---\n", ManifestTexts{" al ", " From manifest "});
  // A name that differs from the folder's voids the whole front matter: alias x and description y
  // are lost too, and the default description takes their place.
  root.add("gamma", "---\nname: other\nalias: x\ndescription: y\n---\n");
  // The 70,000 filler characters push the closing line out of reach, so alias d is never taken and
  // the manifest supplies the description.
  root.add("delta", "---\nalias: d\n" + std::string(70000, '#') + "\n---\n", ManifestTexts{std::nullopt, "m"});
  // Has no row in the expected list: a manifest that fails to load removes the skill, even though
  // its front matter is valid.
  root.add("broken", "---\nname: broken\n---\n", std::nullopt, true);
  // Neither being disabled nor having unreadable front matter removes a skill. It is listed with
  // its status and the default description.
  root.add("eps", "---\ndescription: [unclosed\n---\n", std::nullopt, false, true);
  // Front matter wins over the manifest, which fills in missing texts, and a blank manifest alias
  // counts as none.
  root.add("zeta", "---\nname: zeta\ndescription: from front\n---\n", ManifestTexts{"  ", "from manifest"});
  const PromptSkillService service = root.service();
  TurnPromptInputs inputs;
  // The inputs keep a pointer, so the service has to be a named local that outlives the build
  // call.
  inputs.skill_service = &service;
  const TurnSystemPrompts prompts = build_turn_system_prompts(inputs);
  struct Row {
    std::string name, alias, description, status;
  };
  std::vector<Row> rows;
  for (const PromptSkillSummary& s : prompts.context.skills) rows.push_back({s.name, s.alias, s.description, s.status});
  // Alpha was added second but is expected first, as the list is sorted by name. These names do
  // not settle whether case matters, since "Alpha" leads in byte order and in case-blind order
  // alike.
  const std::vector<Row> expected = {
      {"Alpha", "al", "From manifest", "enabled"},      // blank first line: no front matter
      {"beta", "b", "Beta skill", "enabled"},
      {"delta", "", "m", "enabled"},                    // closing line past 65,536 bytes
      {"eps", "", "No description available", "disabled"},  // bad YAML
      {"gamma", "", "No description available", "enabled"},  // another skill's name
      {"zeta", "", "from front", "enabled"},
  };
  // Must be fatal, because the loop uses one index for both vectors.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].alias, expected[i].alias) << rows[i].name;
    EXPECT_EQ(rows[i].description, expected[i].description) << rows[i].name;
    EXPECT_EQ(rows[i].status, expected[i].status) << rows[i].name;
  }
}

// Makes an active, enabled server with one tool per given role. The tools differ in nothing but
// the role, and tool_count follows from the list, so an empty role list gives a server without
// tools.
McpServerSummary server_row(std::string name, std::vector<McpToolRole> roles) {
  McpServerSummary s;
  s.name = std::move(name);
  s.status = "active";
  s.transport = "streamable_http";
  s.enabled = true;
  for (McpToolRole role : roles) s.tools.push_back({"t", "t", "", s.name, true, role});
  s.tool_count = s.tools.size();
  return s;
}

TEST(PromptMcpServers, RoleCountsTransportsAndFilter) {
  McpServerSummary broker = server_row("broker", {McpToolRole::Execute, McpToolRole::Inspect});
  broker.transport = "stdio";
  broker.launcher = "npx";
  const McpServerSummary exec_only = server_row("exec", {McpToolRole::Execute});
  McpServerSummary failing = server_row("failing", {McpToolRole::Discovery});
  failing.last_error = "boom";
  McpServerSummary disabled = server_row("off", {McpToolRole::Discovery});
  disabled.enabled = false;
  const McpServerSummary empty = server_row("empty", {});

  const PromptMcpServerSummary b = summarize_mcp_server_for_prompt(broker);
  // The launcher shows up for stdio; the HTTP server below gets its transport name and the word
  // "transport" instead.
  EXPECT_EQ(b.transport_detail, "stdio via npx");
  // The broker was built with Execute before Inspect, so the text follows a fixed role order and
  // not the order of the tools.
  EXPECT_EQ(b.role_counts, "inspect=1, execute=1");
  // This server has both an inspect and an execute tool. Execute alone is not enough, as exec_only
  // shows.
  EXPECT_TRUE(b.broker_like);
  const PromptMcpServerSummary e = summarize_mcp_server_for_prompt(exec_only);
  EXPECT_EQ(e.transport_detail, "streamable_http transport");
  EXPECT_EQ(e.role_counts, "execute=1");
  EXPECT_FALSE(e.broker_like);
  // Roles without tools are left out instead of being printed as zero, so a server without tools
  // gives an empty string.
  EXPECT_EQ(summarize_mcp_server_for_prompt(empty).role_counts, "");

  // The dropped servers are one with a last error, one not enabled and one without tools. All of
  // them have the status "active", so that field alone does not decide. The kept ones stay in
  // input order, exec before broker; sorting happens later, when the prompt is built.
  const auto kept = collect_prompt_mcp_servers({exec_only, failing, disabled, empty, broker});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "exec");
  EXPECT_EQ(kept[1].name, "broker");
  EXPECT_TRUE(collect_prompt_mcp_servers({}).empty());

  // Listed in the prompt only with a skill service, sorted by name.
  PromptSkillService service;
  TurnPromptInputs inputs;
  inputs.mcp_summaries = {exec_only, broker};
  EXPECT_TRUE(build_turn_system_prompts(inputs).context.mcp_servers.empty());
  // The service lists no skills, so its mere presence is what lets the servers in.
  inputs.skill_service = &service;
  const auto listed = build_turn_system_prompts(inputs).context.mcp_servers;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "broker");
}

TEST(PromptRuleBlocks, WorkingContextsAndGlobalRules) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  LiveSessionRuntime runtime;
  // The mounts are out of id order, and the relative one cannot be resolved to a folder.
  runtime.folder_mounts = {SessionFolderMount{"m2", "Blank", (dir.path() / "b").string()},
                           SessionFolderMount{"m1", "Docs", (dir.path() / "a").string()},
                           SessionFolderMount{"m3", "Relative", "relative/path"}};
  TurnPromptInputs inputs;
  inputs.runtime = &runtime;
  // Gives folder b blank rules and folder a padded ones. The lambda refers to dir, which therefore
  // has to outlive the calls made with these inputs.
  inputs.folder_rules_text = [&](const fs::path& root) -> std::optional<std::string> {
    if (root == dir.path() / "b") return std::string("  \n \n");
    return std::string("\n  first rule\n\nsecond rule  \n");
  };
  inputs.global_rules = "  \n";
  SystemPromptContext context = collect_prompt_capabilities(inputs);
  // A folder with blank rules still counts here and is left out later, when the block is written.
  ASSERT_EQ(context.working_contexts.size(), 2u);  // the relative root is no local folder
  // Docs comes first although it was mounted second and "Blank" would sort before it by label.
  EXPECT_EQ(context.working_contexts[0].folder_handle, "@folder:m1");
  WorkingContextBlocks blocks = build_working_contexts_block(context);
  // The rules lose their outer blanks but keep the empty line between them, and the blank folder
  // gets no heading. The comparison is exact, so a change of the prompt wording must be made here
  // too.
  EXPECT_EQ(blocks.working_contexts,
            "## WORKING CONTEXTS\n\nTreat each entry as folder-scoped working rules. Apply a folder's rules only when "
            "the current task touches that folder, its files, or its artifacts.\n### Docs [@folder:m1]\nfirst "
            "rule\n\nsecond rule");
  // Blank global rules give no block at all, not a heading with nothing under it.
  EXPECT_FALSE(blocks.global_rules);
  context.global_rules = " keep it short ";
  // Takes out Docs and leaves the folder with blank rules, so the working-contexts block must now
  // disappear as a whole.
  context.working_contexts.erase(context.working_contexts.begin());
  blocks = build_working_contexts_block(context);
  EXPECT_FALSE(blocks.working_contexts);
  EXPECT_EQ(blocks.global_rules,
            "## GLOBAL HALVET RULES\n\nTreat this as explicit long-lived user-approved working rules for Halvet. Follow "
            "it unless the current user instruction overrides it.\nkeep it short\n");
}

TEST(PromptRuntimeFacts, FromTheStatusOrDefaults) {
  TurnPromptInputs inputs;
  // With no status given, readiness flags are false and no issue is reported, yet isolated runtime
  // support is on and the Python version comes from the built-in constant.
  SystemPromptContext without = collect_prompt_capabilities(inputs);
  EXPECT_EQ(without.managed_python_version, kManagedPythonVersion);
  EXPECT_TRUE(without.isolated_runtime_support);
  EXPECT_FALSE(without.session_runtime_ready || without.bootstrap_ready || without.managed_python_installed);
  EXPECT_FALSE(without.runtime_issue);
  // The braces fill the members in declaration order, so reordering them in TurnRuntimeStatus
  // would shift the three flags without a compile error. The issue text and the ready session
  // exist side by side: neither cancels the other.
  inputs.runtime_status = TurnRuntimeStatus{"no venv", true, false, true};
  SystemPromptContext with = collect_prompt_capabilities(inputs);
  EXPECT_EQ(with.runtime_issue, "no venv");
  EXPECT_TRUE(with.session_runtime_ready);
  EXPECT_TRUE(with.managed_python_installed);
}

}  // namespace
}  // namespace halvet
