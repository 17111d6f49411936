#pragma once
// Which of the shell's own page operations ("<module>.<operation>", POST /shell/...) a
// window may call. The application fills it with its grant table; the server asks it
// before it reads a request's body, so a refused call never runs.
#include <string_view>

namespace halvet::shell {

class PermissionAuthority {
 public:
  virtual ~PermissionAuthority() = default;
  virtual bool allows(std::string_view module, std::string_view operation, std::string_view window_label) const = 0;
};

}  // namespace halvet::shell
