#pragma once
// Reading loosely shaped JSON rows by member name.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// The trimmed text of the first listed member that holds a string not blank after trimming
// (Unicode white space); members of other kinds are skipped. None for a non-object.
std::optional<std::string> first_nonempty_string_field(const Json& object, std::initializer_list<std::string_view> keys);

}  // namespace halvet
