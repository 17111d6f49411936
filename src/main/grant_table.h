#pragma once
// The pages' grant table of the shell's own operations: which window may call which
// "<module>.<operation>". Every operation is granted to exactly one window pattern:
// "main" (that label only) or "document-preview-*" (every label with that prefix, the
// bare prefix too). The main window holds every grant; preview windows hold only event
// listen/unlisten and shell open. Anything not named is refused to every page.
#include <span>
#include <string_view>

#include "platform/shell/permissions.h"

namespace halvet {

enum class GrantWindows { main_only, main_and_preview };

struct Grant {
  std::string_view module;
  std::string_view operation;
  GrantWindows windows;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPreviewWindowPrefix = "document-preview-";

// The whole table, grouped by module.
std::span<const Grant> grant_table();

// The table as the shell's authority.
class GrantTableAuthority final : public shell::PermissionAuthority {
 public:
  bool allows(std::string_view module, std::string_view operation, std::string_view window_label) const override;
};

}  // namespace halvet
