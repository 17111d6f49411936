#pragma once
// Reading loosely shaped JSON rows by member name.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// The trimmed text of a string value that is not blank after trimming (Unicode white space);
// none for no value, a value of another kind or a blank text.
std::optional<std::string> nonblank_text_of(const Json* value);

// nonblank_text_of the object's member `key`; none for a non-object.
std::optional<std::string> nonblank_member(const Json& object, std::string_view key);

// The trimmed text of the first listed member that holds a string not blank after trimming
// (Unicode white space); members of other kinds are skipped. None for a non-object.
std::optional<std::string> first_nonempty_string_field(const Json& object, std::initializer_list<std::string_view> keys);

}  // namespace halvet
