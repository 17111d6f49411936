#pragma once
// The user's global rules file HALVET.md in the app data root, and a working folder's own
// HALVET.md: the template in the interface language, saving after the comment check, the
// summary of the rule lines (HTML comments and empty sections left out) and the overview
// the sidebar shows. Nothing is cached: every call reads the file again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kRulesFileName = "HALVET.md";

struct GlobalRulesOverview {
  bool exists = false;
  std::string path;
  std::string content;
  std::string default_template;
  std::optional<std::string> summary;
  std::optional<std::string> updated_at;

  // Keys in order; "summary" and "updated_at" left out when absent.
  OrderedJson to_json() const;
};

std::string write_global_rules_overview_json(const GlobalRulesOverview& overview);

// The 19-line template: "en" English, "ja" Japanese, anything else Chinese.
std::string default_rules_template(std::optional<std::string_view> ui_language);

// The rule lines of a file's text: comments stripped (an unclosed one kept from its
// opener on), headings of empty sections dropped; none when no rule text is left.
std::optional<std::string> rules_summary_of(std::string_view text);

// The overview of <folder>/HALVET.md; never creates or changes it.
Result<GlobalRulesOverview> read_rules_overview(const std::filesystem::path& folder,
                                                std::optional<std::string_view> ui_language);
// The global file's overview, writing the template first when the file is missing.
Result<GlobalRulesOverview> load_global_rules_overview(std::optional<std::string_view> ui_language);
// Trims, checks every "<!--" is closed, writes the file atomically, returns the overview.
Result<GlobalRulesOverview> save_global_rules(std::string_view content, std::optional<std::string_view> ui_language);
Result<std::optional<std::string>> load_global_rules_summary();
// A folder's HALVET.md that is missing, not a regular file or a symbolic link gives none.
Result<std::optional<std::string>> load_folder_rules_summary(const std::filesystem::path& folder);

}  // namespace halvet
