/*
 * Builds prompt contexts from literals, apart from the Python version, which comes from a shared
 * constant. Each call returns a new value, so a test may change its own without touching
 * another's. The parts of the full context are tied together only by matching text: the server
 * names in the capability rows recur in the server list, and the patent and paper rows share one
 * search and one fetch tool name.
 */
#pragma once
// Two system prompt contexts shared by the prompt tests and benchmarks: an empty one and a
// full one (skills past the listing cap, all five bindings, broker-like servers, a runtime
// issue with line feeds, global rules and working contexts).
#include <string>

#include "capability/prompt.h"
#include "infra/version.h"

namespace halvet::testing {

inline SystemPromptContext empty_system_prompt_context() { return SystemPromptContext{}; }

inline SystemPromptContext full_system_prompt_context() {
  SystemPromptContext context;
  // The padding, the capital letter and the line feed stay in the value as written, so trimming
  // and case folding are left to the code that reads the context.
  context.skills.push_back({"alpha-review", " ar ", "Review drafts\nbefore sending.", " Enabled "});
  context.skills.push_back({"beta-archive", "", "Never listed.", "disabled"});
  // 170 characters of Chinese text: cut to 160 characters, never inside a character.
  std::string long_description;
  // Twelve characters of three bytes, 17 times, give 612 bytes, enough for the 510-byte cut below,
  // which ends between characters because 510 is a multiple of 3.
  for (int i = 0; i < 17; ++i) long_description += "专利检索与证据整理流程。";
  context.skills.push_back({"专利检索", "patent-search", long_description.substr(0, 170 * 3), "ACTIVE"});
  // Adds skill-03 to skill-25, which makes 26 skills, one of them disabled.
  for (int i = 3; i < 26; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    context.skills.push_back({"skill-" + number, "", "Workflow " + number + " for claim charts.", "enabled"});
  }

  const std::string search_tool = "mcp_lumetra__search_documents";
  const std::string fetch_tool = "mcp_lumetra__fetch_documents";
  context.capability_rows = {
      {"paper.fetch", fetch_tool, "lumetra", "mcp_server", "Fetch paper markdown by Lumetra URL or other supported keys.",
       "files_after_fetch", "markdown"},
      {"paper.search", search_tool, "lumetra", "mcp_server", "Search technical papers and literature records.",
       "prompt_view_rows", "structured_rows"},
      {"patent.fetch", fetch_tool, "lumetra", "mcp_server",
       "Fetch patent markdown/full text by Lumetra URL or patent number.", "files_after_fetch", "markdown"},
      {"patent.search", search_tool, "lumetra", "mcp_server",
       "Search patent prior art, assignees, IPC, and filing metadata.", "prompt_view_rows", "structured_rows"},
      {"web.search", "mcp_tavily__tavily_search", "tavily", "mcp_server",
       "Search the public web for news, company pages, and other non-patent materials.", "prompt_view_rows",
       "structured_rows"},
  };
  // The number after each summary is the sum of its counts, as in 2 + 1 = 3 for lumetra, so change
  // both together.
  context.mcp_servers = {
      {"broker_hub", "active", "streamable_http", "streamable_http transport", "discovery=1, inspect=1, execute=1", 3,
       true},
      {"lumetra", "active", "stdio", "stdio via npx", "discovery=2, execute=1", 3, true},
      {"tavily", "active", "streamable_http", "streamable_http transport", "discovery=1", 1, false},
  };
  // The first text is blank throughout; the second has line feeds around and between its lines.
  context.working_contexts = {
      {"docs", "@folder:docs", " \n \n"},
      {"project", "@folder:project", "\nUse metric units.\n\nKeep drafts in drafts/.\n"},
  };
  context.managed_python_version = std::string(kManagedPythonVersion);
  context.runtime_issue =
      "Managed Python is missing packages:\nnumpy\npandas\nRun runtime.apply_sync with the session plan before any "
      "python.run call; the bootstrap finished but the session environment was created before the last skill update.";
  context.session_runtime_ready = false;
  context.bootstrap_ready = true;
  context.managed_python_installed = true;
  context.isolated_runtime_support = true;
  context.global_rules = "\n  Answer in short paragraphs.\n\nCite every figure.  \n";
  return context;
}

}  // namespace halvet::testing
