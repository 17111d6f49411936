#pragma once
// The ".env" file: name-value lines that set process environment variables at start-up.
//
// Grammar of a line: blank and "#" lines are skipped; a definition is
//   [export] NAME = VALUE
// with NAME = [A-Za-z_][A-Za-z0-9_.]*. In a value, a backslash escapes \ ' " $ space and
// n (a line feed); '...' is literal; "..." allows escapes and substitution; $NAME (Unicode
// letters and digits) and ${ANY} insert the variable's current value; an unquoted value
// ends at a space or tab, after which only an optional "# comment" may follow. A quoted
// part may span lines. Values from the file replace inherited ones, line by line, so a
// later line sees the earlier lines' values.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// Reads the file and sets each variable it defines at once, stopping at the first error;
// the variables set before it stay set. The error is the operating system's text, "stream
// did not contain valid UTF-8", or "Error parsing line: '[redacted]', error at line index:
// N" (the line itself is left out: it usually holds a secret).
Status apply_env_file(const std::filesystem::path& path);

// apply_env_file, reporting a failure as the WARN event "resource.init" with `status`
// "env_skip:" + label, `service` "env" and `error_code` the error cut to 120 characters.
// True when the whole file was read and every definition applied.
bool load_env_file(const std::filesystem::path& path, std::string_view label);

// Every name apply_env_file has set in this process, for the children that must not
// inherit the secrets a ".env" file brought in.
std::set<std::string> env_file_set_names();

}  // namespace halvet
