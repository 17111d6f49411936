#pragma once
// The fixed texts of the system prompt and of the scheduler intent router request. They
// are written into the prompts byte for byte; every text lives in prompt_texts.cpp.
#include <span>
#include <string_view>

namespace halvet {

// The block that opens every system prompt (nineteen lines, no final line feed).
extern const std::string_view kIdentityBlock;

// Contract sections: the heading, an empty line, the rule lines; no final line feed.
extern const std::string_view kCoreOperatingContractsSection;
extern const std::string_view kExecutionRulesSection;
extern const std::string_view kMissionDisciplineSection;
// The office section names the managed Python version between its opening and closing.
extern const std::string_view kOfficeArtifactWorkflowOpening;
extern const std::string_view kOfficeArtifactWorkflowClosing;
extern const std::string_view kSchedulerExecutionSection;
extern const std::string_view kCapabilityExpansionSection;
extern const std::string_view kSearchTraceabilitySection;
extern const std::string_view kRenderableMarkdownSection;
extern const std::string_view kLanguagePolicySection;

// One group of the tool routing rules: its title and its rule lines for each mode, each
// line stored without its leading "- ".
struct RoutingGroup {
  std::string_view title;
  std::span<const std::string_view> full;
  std::span<const std::string_view> compact;
};
extern const std::span<const RoutingGroup> kRoutingGroups;

// The scheduler intent router's system text (ends with a line feed).
extern const std::string_view kSchedulerIntentSystemText;

}  // namespace halvet
