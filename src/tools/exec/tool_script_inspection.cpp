/*
 * Reads a script as text, line by line, and turns what it finds into a JSON report of risk
 * markers, risk facts and a verdict on where the script writes. inspect_script reads a bounded
 * prefix of the file and passes each line of code to scan_script_line, which gathers its findings
 * in one ScriptScanState; the markers then give the report's category flags and its excerpt. Lines
 * must arrive in file order, because open brackets, string bindings and imports carry over to
 * later lines. Python write targets are only collected during the scan and resolved after the last
 * line, since a later line may rebind a name that an earlier write used. attach_script_inspection
 * puts the report into a proposal and must run before merge_module_inspections, which folds the
 * reports of further modules into it.
 */
#include "tools/exec/tool_script_inspection.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "infra/failure.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {

using ScriptWords = std::span<const std::string_view>;

// A fixed pattern compiled once; one that does not compile ends the program.
const Regex& script_pattern_or_fatal(const char* pattern, std::string_view failure) {
  // The patterns are constants of the program, so a failure here does not depend on the script
  // being inspected.
  auto compiled = Regex::compile(pattern);
  if (!compiled) fatal(failure);
  // The object is not deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  return *new Regex(std::move(*compiled));  // shared for the life of the process
}

// Each expansion is a lambda of its own and so owns its own static, compiled on first use. One
// ordinary function in its place would have a single static and hand the first pattern to each
// caller.
#define HALVET_SCRIPT_PATTERN(pattern, failure)                                                  \
  ([]() -> const ::halvet::Regex& {                                                              \
    static const ::halvet::Regex& halvet_script_regex_ = script_pattern_or_fatal(pattern, failure); \
    return halvet_script_regex_;                                                                 \
  }())

// The match ends before white space, a quote, a backtick, an angle bracket or ")", so a URL inside
// a string or a call comes out without its closing delimiter.
const Regex& script_url_pattern() { return HALVET_SCRIPT_PATTERN(R"(https?://[^\s"'`<>)]+)", "valid url regex"); }
// The target runs to the first comma or ")" and keeps its quotes; the mode group is set only by a
// quoted second argument. open('a.txt', 'w') gives the target 'a.txt' and the mode 'w', both still
// quoted.
const Regex& script_open_call_pattern() {
  return HALVET_SCRIPT_PATTERN(R"(open\(\s*(?P<target>[^,\)]+)(?:,\s*(?P<mode>["'][^"']+["']))?)",
                               "valid python open regex");
}
// Takes the text between Path( and the first ")", provided the write call follows directly:
// Path('a.txt').write_text( gives 'a.txt' with its quotes.
const Regex& script_path_write_pattern() {
  return HALVET_SCRIPT_PATTERN(R"(Path\(\s*(?P<target>[^\)]+)\s*\)\.write_(?:text|bytes)\()",
                               "valid pathlib write regex");
}
// Matches a dotted name before the write call, so out.path.write_text( gives out.path. A receiver
// that ends in ")" is not a name and is left to the Path pattern.
const Regex& script_write_method_pattern() {
  return HALVET_SCRIPT_PATTERN(R"((?P<target>[A-Za-z_][A-Za-z0-9_\.]*)\.write_(?:text|bytes)\()",
                               "valid write method regex");
}
// Matches a quoted name of at least three characters that starts with a capital and goes on in
// capitals, digits or underscores. It must be run on the line as written, because the lower-cased
// copy has no capitals to match.
const Regex& script_env_name_pattern() {
  return HALVET_SCRIPT_PATTERN(R"(["']([A-Z][A-Z0-9_]{2,})["'])", "valid env name literal regex");
}
// Group 1 is the key word, group 2 the separator with its spaces and group 3 the value. The
// replacement in redact_script_secrets puts the first two back and drops the third.
const Regex& script_secret_assignment_pattern() {
  return HALVET_SCRIPT_PATTERN(R"((?i)\b(token|secret|password|api[_-]?key)\b(\s*[:=]\s*)(["'][^"']+["']|[^\s,)}\]]+))",
                               "valid secret assignment regex");
}
const Regex& script_secret_literal_pattern() {
  return HALVET_SCRIPT_PATTERN(
      // The dotted alternative is tried only where a run of its characters starts: a match
      // inside a run would also match from the run's start, which comes first, so the
      // matches are the same while a long run costs linear instead of quadratic time.
      R"((?i)(sk-[a-z0-9_-]{8,}|(?<![a-z0-9_-])[a-z0-9_-]{24,}\.[a-z0-9_-]{8,}\.[a-z0-9_-]{8,}))",
      "valid secret literal regex");
}
#undef HALVET_SCRIPT_PATTERN

// A search that fails yields an empty list, so callers treat it as no match and need no error
// path.
std::vector<Match> script_all_matches(const Regex& regex, std::string_view text) {
  auto found = regex.find_all(text);
  return found ? std::move(*found) : std::vector<Match>{};
}

// A plain substring test without word boundaries. The word tables are in lower case, so callers
// pass a lower-cased line.
bool script_contains_any(std::string_view text, ScriptWords words) {
  for (std::string_view word : words) {
    if (contains_text(text, word)) return true;
  }
  return false;
}

// Accepts ASCII only. The bytes of a multi-byte UTF-8 character are not word characters, so such a
// character ends a name.
bool script_is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}
// Tests one byte, so callers can step backwards through UTF-8 text without decoding it.
bool script_is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first white-space separated word of the text.
std::string_view script_first_word(std::string_view text) {
  // Trimming comes first: a leading space would otherwise end the loop at once and give an empty
  // word. " numpy as np" gives "numpy".
  text = trim(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (is_unicode_whitespace(next_scalar(text, next))) break;
    // The position moves on only after the character is known not to be white space, so the
    // separator stays out of the word.
    pos = next;
  }
  return text.substr(0, pos);
}
// Without a dot, find returns npos and the whole text is kept. "os.path" gives "os", and a text
// that starts with a dot gives an empty result.
std::string_view script_before_dot(std::string_view text) { return text.substr(0, text.find('.')); }

// Returns at least one part: an empty text gives one empty part, and "a,,b" gives three. Empty
// parts are kept, so callers must expect them.
std::vector<std::string_view> script_split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    parts.push_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return parts;
}

// A name at the start of the text or after a character that is not a letter, digit, "_"
// or "."; `follow` tests what comes right after it.
template <class Follow>
bool script_has_name_occurrence(std::string_view text, std::string_view name, Follow follow) {
  for (std::size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    // Skips a name that is the tail of a longer one or an attribute: "socket" is not found in
    // "websocket." nor in "self.socket.". The search then goes on one character further, so a
    // later real occurrence still counts.
    if (pos > 0 && (script_is_word_char(text[pos - 1]) || text[pos - 1] == '.')) continue;
    if (follow(pos + name.size())) return true;
  }
  return false;
}

// Quotes are removed from each end on its own, so an unbalanced one goes too. The second trim
// removes spaces that stood inside the quotes.
std::string script_clean_target(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(trim(text));
}

// A write is noted three times: the target for the report's file_writes, a marker that sets the
// file_mutation category, and a fact. The category matters later, because script_write_scope
// tolerates file_mutation and no other category.
void script_record_python_write(ScriptScanState& state, std::size_t line_no, std::string_view line, std::string target) {
  state.file_writes.insert(std::move(target));
  record_risk_marker(state, "file_mutation", line_no, line);
  record_risk_fact(state, "file_access", "file_mutation", "python_file_write", line_no, line);
}

// Fills the report's lists of files read and written. Whether the writes stay inside the session
// is judged from other data, which script_scan_python_write_scope collects from the same line.
void script_scan_python_file_access(ScriptScanState& state, std::size_t line_no, std::string_view line) {
  const Regex& open_call = script_open_call_pattern();
  // The group names are part of the fixed pattern, so the lookup is dereferenced without a test.
  const std::size_t target_group = *open_call.group_index("target");
  const std::size_t mode_group = *open_call.group_index("mode");
  for (const Match& match : script_all_matches(open_call, line)) {
    std::string target = script_clean_target(match.group(target_group).value_or(""));
    if (target.empty()) continue;
    std::string mode;
    for (char c : match.group(mode_group).value_or("")) {
      if (c != '"' && c != '\'') mode += c;
    }
    mode = ascii_lower(mode);
    // Any of w, a, x or + in the mode means the file can be written: "rb" counts as a read, "r+"
    // as a write. An empty mode counts as a read, which is Python's default.
    if (mode.find_first_of("wax+") != std::string::npos) {
      script_record_python_write(state, line_no, line, std::move(target));
    } else {
      state.file_reads.insert(std::move(target));
    }
  }
  const Regex& path_write = script_path_write_pattern();
  const std::size_t path_group = *path_write.group_index("target");
  for (const Match& match : script_all_matches(path_write, line)) {
    std::string target = script_clean_target(match.group(path_group).value_or(""));
    if (!target.empty()) script_record_python_write(state, line_no, line, std::move(target));
  }
  // A write-method target lies in the run of name characters before ".write_text(" or
  // ".write_bytes(", so the pattern runs on each such run alone: the same matches, without
  // retrying every start of a long run.
  const Regex& write_method = script_write_method_pattern();
  const std::size_t method_group = *write_method.group_index("target");
  auto name_char = [](char c) { return script_is_word_char(c) || c == '.'; };
  std::size_t searched = 0;
  while (searched < line.size()) {
    const std::size_t text_call = line.find(".write_text(", searched);
    const std::size_t bytes_call = line.find(".write_bytes(", searched);
    // npos is the largest value of its type, so the minimum is the nearer of the two calls and is
    // npos only when neither is left.
    const std::size_t call = std::min(text_call, bytes_call);
    if (call == std::string_view::npos) break;
    const std::size_t call_end = line.find('(', call) + 1;
    // The run grows backwards from the dot but not past `searched`, so text belonging to an
    // earlier call is not examined again.
    std::size_t start = call;
    while (start > searched && name_char(line[start - 1])) --start;
    // Two layers are tested: the search itself may fail, or it may succeed without a match.
    auto found = write_method.find(line.substr(start, call_end - start));
    if (found && *found) {
      std::string target = script_clean_target((*found)->group(method_group).value_or(""));
      if (!target.empty()) script_record_python_write(state, line_no, line, std::move(target));
    }
    // Searching goes on right after the "(", so a write call nested in the arguments of another is
    // found as well.
    searched = call_end;
  }
}

// Records only the first component of each module name, which is what script_write_scope compares
// with its module table. "import a.b as c, d" records a and d.
void script_scan_python_imports(ScriptScanState& state, std::string_view line) {
  if (line.size() > 6 && starts_with(line, "import ")) {
    for (std::string_view part : script_split_commas(line.substr(7))) {
      const std::string_view root = script_before_dot(script_first_word(part));
      if (!root.empty()) state.imports.emplace(root);
    }
  } else if (starts_with(line, "from ")) {
    const std::string_view root = script_before_dot(script_first_word(line.substr(5)));
    if (!root.empty()) state.imports.emplace(root);
  }
}

constexpr std::array<std::string_view, 5> kScriptPythonNetworkModules = {"requests", "httpx", "urllib", "aiohttp", "socket"};

// Looks for three signs of network use: an import of a listed module, a use of such a module's
// name followed by a dot, and, on a line that starts a process, a transfer command in command
// position.
bool script_python_network_access(std::string_view lower, bool spawn) {
  auto is_network_module = [](std::string_view part) {
    const std::string_view root = script_before_dot(script_first_word(part));
    return std::find(kScriptPythonNetworkModules.begin(), kScriptPythonNetworkModules.end(), root) != kScriptPythonNetworkModules.end();
  };
  if (starts_with(lower, "import ")) {
    for (std::string_view part : script_split_commas(lower.substr(7))) {
      if (is_network_module(part)) return true;
    }
  } else if (starts_with(lower, "from ")) {
    std::string_view rest = lower.substr(5);
    // Keeps only the module part: "from urllib.parse import quote" leaves "urllib.parse", whose
    // root is then looked up. Without " import " the whole rest is kept.
    rest = trim(rest.substr(0, rest.find(" import ")));
    if (!starts_with(rest, ".") &&
        std::find(kScriptPythonNetworkModules.begin(), kScriptPythonNetworkModules.end(), script_before_dot(rest)) !=
            kScriptPythonNetworkModules.end()) {
      return true;
    }
  }
  // Names are searched with string contents blanked, so a message that mentions "requests." does
  // not count as a use of the module.
  const std::string blank = blank_string_literals(lower);
  for (std::string_view name : kScriptPythonNetworkModules) {
    if (script_has_name_occurrence(blank, name, [&](std::size_t end) { return end < blank.size() && blank[end] == '.'; })) {
      return true;
    }
  }
  if (spawn) {
    // This search uses the unblanked text, because a command handed to a subprocess stands inside
    // a string literal.
    for (std::string_view word : {"curl", "wget", "scp", "rsync"}) {
      if (has_shell_word(lower, word)) return true;
    }
  }
  return false;
}

// Returns the label that later becomes a fact's execution_context, or none when the line starts no
// process. Each shell line gets a label, since a shell script's lines are themselves commands.
std::optional<std::string_view> script_spawn_context(ScriptLanguage language, std::string_view lower) {
  switch (language) {
    case ScriptLanguage::python: {
      static constexpr std::array<std::string_view, 6> kSpawn = {"subprocess.", "subprocess.run(",  "subprocess.call(",
                                                                 "subprocess.popen(", "os.system", "os.popen"};
      // The word test adds a bare popen( call. It refuses a name that follows a dot, which is why
      // os.popen and subprocess.popen( have table entries of their own.
      if (script_contains_any(lower, kSpawn) || has_call_word(lower, "popen")) return "python_process_spawn";
      return std::nullopt;
    }
    case ScriptLanguage::javascript: {
      static constexpr std::array<std::string_view, 4> kSpawn = {"child_process", "spawn(", "exec(", "execfile("};
      if (script_contains_any(lower, kSpawn)) return "javascript_process_spawn";
      return std::nullopt;
    }
    case ScriptLanguage::shell: return "shell_script";
    case ScriptLanguage::generic: {
      static constexpr std::array<std::string_view, 4> kSpawn = {"system(", "spawn(", "exec(", "popen("};
      if (script_contains_any(lower, kSpawn)) return "generic_process_spawn";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The binding named on the line outside string literals, tried in ascending name order.
const ScriptBinding* script_referenced_binding(const ScriptScanState& state, std::string_view lower) {
  // Both `lower` and the names in the bindings are lower-cased, so they can be compared directly.
  // The returned pointer refers to an entry of the map and is valid only until that entry is
  // erased.
  if (state.bindings.empty()) return nullptr;
  const std::string blank = blank_string_literals(lower);
  for (const auto& [name, binding] : state.bindings) {
    // The character after the name must not continue it, so a binding "cmd" is not found in
    // "cmd_list".
    if (script_has_name_occurrence(blank, name, [&](std::size_t end) { return end >= blank.size() || !script_is_word_char(blank[end]); })) {
      return &binding;
    }
  }
  return nullptr;
}

// Entries of these marker tables must be in lower case, since they are compared with the
// lower-cased line. A hit in this one is reported as env_access.
constexpr std::array<std::string_view, 8> kScriptCredentialMarkers = {"os.environ", "getenv(", "keyring", "credential",
                                                                "api_key",    "apikey",  "token",   "secret"};
constexpr std::array<std::string_view, 6> kScriptProcessMarkers = {"subprocess", "os.system", "popen(",
                                                             "child_process", "spawn(", "execfile("};
constexpr std::array<std::string_view, 6> kScriptDynamicMarkers = {"eval(", "exec(", "importlib", "new function(", "eval ",
                                                             "$("};
// Searched in a copy of the line where "os.environ" is spelled "os_environ". Otherwise ".env"
// would match each plain read of the environment.
constexpr std::array<std::string_view, 15> kScriptSensitiveMarkers = {
    ".env",          ".netrc",          ".npmrc",         ".pypirc",  ".ssh/",        ".aws/credentials",
    ".docker/config.json", ".config/gcloud", "credentials.json", "id_ed25519", "id_rsa", "login.keychain",
    "secrets.json",  "~/.aws",          "~/.ssh"};
constexpr std::array<std::string_view, 16> kScriptPersistenceMarkers = {
    "/etc/cron",  ".bash_profile", ".bashrc",       ".profile",       ".zprofile",   ".zshrc",
    "crontab",    "launchagents",  "launchctl",     "launchdaemons",  "login items", "profile.d",
    "schtasks",   "startup folder", "systemctl enable", "systemd"};
// The quoted forms catch an argument list such as ["sudo", "ls"], where no space follows the word;
// "sudo " catches it in command text.
constexpr std::array<std::string_view, 11> kScriptPrivilegeMarkers = {
    "\"sudo\"", "'sudo'", "administrator privileges", "chmod +s", "chmod u+s", "chown root",
    "doas ",    "pkexec", "runas",                    "setuid",   "sudo "};
constexpr std::array<std::string_view, 8> kScriptDestructiveMarkers = {":(){",      "del /f",    "diskutil erase", "mkfs",
                                                                 "os.remove", "os.unlink", "rmtree(",        "unlink("};
constexpr std::array<std::string_view, 12> kScriptObfuscationMarkers = {
    " atob(",   ".fromcharcode",      "base64 -d",  "base64.b64decode", "base64_decode", "binascii.unhexlify",
    "charcodeat", "decodebytes",      "from_char_code", "frombase64",   "rot13",         "xxd -r"};
constexpr std::array<std::string_view, 9> kScriptPermissionMarkers = {"attrib ", "chgrp ",  "chmod ",   "chown ",  "codesign ",
                                                                "icacls ", "setfacl ", "takeown ", "xattr -d"};
// A hit here also sets write_unplaced, because these calls name no target that the write-scope
// check could place.
constexpr std::array<std::string_view, 6> kScriptFileMutationMarkers = {"os.remove", "unlink(",  "rmtree(",
                                                                  "remove(",   "writefile", "file.write"};
constexpr std::array<std::string_view, 7> kScriptPackageMarkers = {"pip install", "uv pip",       "npm install", "pnpm add",
                                                             "yarn add",    "brew install", "apt install"};
// Used for languages other than Python; Python lines go through script_python_network_access,
// which looks at imports and names instead of bare substrings.
constexpr std::array<std::string_view, 10> kScriptNetworkMarkers = {"requests", "httpx", "urllib", "aiohttp", "socket",
                                                              "fetch(",   "curl ", "wget ",  "scp ",    "rsync "};

// Python code that reaches a module, a function or code by a name computed at run time:
// the line does not show what it runs.
constexpr std::array<std::string_view, 17> kScriptPythonDynamicMarkers = {
    "__import__",  "import_module(", "globals()[", "globals().get(", "vars()[", "locals()[",
    "sys.modules", "__builtins__",   "builtins.",  "__dict__[",      "marshal.load", "pickle.load",
    "dill.load",   "cloudpickle.load", "types.codetype", "types.functiontype", "ctypes"};
// Decoders whose output is usually fed to one of the above.
constexpr std::array<std::string_view, 8> kScriptPythonDecodeMarkers = {
    "codecs.decode", "bytes.fromhex", "b32decode", "b16decode", "a85decode", "b85decode", "zlib.decompress",
    "codecs.lookup"};
// Attribute names that run code or delete files when looked up on a module.
constexpr std::array<std::string_view, 24> kScriptRiskyAttributeNames = {
    "system", "popen",  "eval",        "exec",       "execv",     "execve",   "execl",      "execvp",
    "spawnv", "spawnl", "__import__",  "import_module", "call",   "run",      "check_output", "check_call",
    "getoutput", "remove", "unlink",   "rmtree",     "loads",     "load",     "kill",       "fork"};

// One Python string literal holding a plain name: 'name' or "name".
std::optional<std::string_view> script_plain_name_literal(std::string_view text) {
  // At least three characters are needed, two quotes and one between them. A concatenation such as
  // 'sys' + 'tem' also starts and ends with a quote, but its inner part holds quotes and spaces
  // and is refused.
  if (text.size() < 3 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front()) return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (!std::all_of(inner.begin(), inner.end(), script_is_word_char)) return std::nullopt;
  return inner;
}

// Walks `text` from `from` on and calls `visit(i, c)` for each character outside a string
// literal ('...' or "...", in which a backslash escapes the next character; the quotes
// themselves are not visited), until `visit` returns false. `visit` may move `i` on to
// skip characters. Returns where the walk stopped, or the text's size.
template <class Visit>
std::size_t script_walk_code(std::string_view text, std::size_t from, Visit visit) {
  // The loop still adds one after each visit, so a visitor that wants to go on at position p must
  // set `i` to p - 1.
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the literal.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (!visit(i, c)) return i;
  }
  return text.size();
}

// The top-level arguments of the call whose "(" is at `open`, each trimmed.
std::vector<std::string_view> script_call_arguments(std::string_view text, std::size_t open) {
  // `open` must be the index of the bracket itself. f(a, g(b, c)) gives "a" and "g(b, c)", because
  // commas count only at depth 0.
  std::vector<std::string_view> args;
  int depth = 0;
  std::size_t start = open + 1;
  const std::size_t end = script_walk_code(text, open + 1, [&](std::size_t& i, char c) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket at depth 0 is the call's own. Stopping there makes `end` its position;
      // for a call that is not closed on this line, `end` is the size of the text.
      if (depth == 0) return false;
      --depth;
    } else if (c == ',' && depth == 0) {
      args.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
    return true;
  });
  // The last argument is added even when empty, so a call without arguments gives one empty entry
  // here, unlike in script_python_names.
  args.push_back(trim(text.substr(start, end - start)));
  return args;
}

// getattr, setattr or delattr on a module or on what a call returns, with an attribute
// name that is not one plain literal, or with a literal naming a risky function.
bool script_python_computed_attribute(std::string_view lower, const ScriptScanState& state) {
  for (const std::string_view function : {std::string_view("getattr"), std::string_view("setattr"),
                                          std::string_view("delattr")}) {
    for (std::size_t pos = lower.find(function); pos != std::string_view::npos;
         pos = lower.find(function, pos + 1)) {
      // Skips names that merely end in one of these words, as well as methods of that name on some
      // object.
      if (pos > 0 && (script_is_word_char(lower[pos - 1]) || lower[pos - 1] == '.')) continue;
      std::size_t open = pos + function.size();
      while (open < lower.size() && lower[open] == ' ') ++open;
      if (open >= lower.size() || lower[open] != '(') continue;
      const std::vector<std::string_view> args = script_call_arguments(lower, open);
      // Fewer than two arguments on the line, for instance when the call continues on the next
      // one, means that the attribute cannot be seen, which counts as computed.
      if (args.size() < 2) return true;
      const std::string_view target = args[0];
      // A target that contains a call or an index is itself a computed object, so the attribute
      // name no longer matters.
      if (target.find_first_of("([") != std::string_view::npos) return true;
      // An imported module as target is enough whatever the attribute: with json imported,
      // getattr(json, 'dumps') returns true.
      if (state.imports.contains(std::string(target.substr(0, target.find('.'))))) return true;
      const std::optional<std::string_view> name = script_plain_name_literal(args[1]);
      // For other targets the name decides: getattr(item, 'title') passes, while getattr(item,
      // field) and getattr(item, 'system') return true.
      if (!name || std::find(kScriptRiskyAttributeNames.begin(), kScriptRiskyAttributeNames.end(), *name) !=
                        kScriptRiskyAttributeNames.end()) {
        return true;
      }
    }
  }
  return false;
}

// Keeps the evidence of the last text, since one line is often recorded under several categories
// and redaction runs two patterns. The reference points into the state and changes with the next
// different text, so callers copy it.
const std::string& script_evidence_text(ScriptScanState& state, std::string_view text) {
  if (state.evidence_source != text) {
    state.evidence_source = std::string(text);
    // Redaction comes before the cut to 160 characters. Cutting first could shorten a secret until
    // the pattern no longer recognizes it.
    state.evidence = truncate_chars(redact_script_secrets(trim(text)), 160);
  }
  return state.evidence;
}

// The context is looked at first: a destructive command that is only quoted and not run is "low".
// When it is run it is "high", and other categories are "medium".
std::string_view script_fact_risk_level(std::string_view category, std::string_view context) {
  if (context == "not_executed") return "low";
  return category == "destructive_operation" ? "high" : "medium";
}


// ---- Where a Python script writes ------------------------------------------------------

// Modules that cannot write a file, start a process or open a connection by themselves:
// what they write goes to a file the script opened, which the open check sees. argparse
// is here with its FileType, which opens files, counted as an unplaced write; pathlib with
// its mutating methods counted the same way.
constexpr std::string_view kScriptWriteFreeModules[] = {
    "__future__", "abc",       "argparse",  "array",     "base64",    "binascii",   "bisect",
    "calendar",   "cmath",     "collections", "colorsys", "contextlib", "copy",      "csv",
    "dataclasses", "datetime", "decimal",   "difflib",   "enum",      "fnmatch",    "fractions",
    "functools",  "glob",      "graphlib",  "hashlib",   "heapq",     "hmac",       "html",
    "itertools",  "json",      "keyword",   "math",      "numbers",   "operator",   "pathlib",
    "pprint",     "random",    "re",        "secrets",   "shlex",     "statistics", "string",
    "struct",     "sys",       "textwrap",  "time",      "types",     "typing",     "unicodedata",
    "warnings",   "zoneinfo",  "traceback", "zlib"};

// pathlib methods that change the file system. Those a str, list or dict shares a name
// with count only in a script that imports pathlib.
constexpr std::string_view kScriptPathMutators[] = {
    "unlink", "rmdir", "mkdir", "touch", "symlink_to", "hardlink_to", "link_to", "chmod", "lchmod",
    "rename", "move_into", "copy_into"};
// These names count only when called with an argument, so the copy() of a list or dict does not.
constexpr std::string_view kScriptAmbiguousPathMutators[] = {"replace", "copy", "move"};

// One identifier of a line. `name` and `args` are views into that line, so an object of this type
// must not outlive it.
struct ScriptCall {
  std::string_view name;
  std::size_t name_pos = 0;
  bool after_dot = false;
  bool called = false;  // "(" follows, maybe after spaces
  bool closed = false;  // the matching ")" is on the line
  // Meaningful only when `closed` is set.
  std::size_t close_pos = 0;
  // Empty for f(). A trailing comma leaves an empty last entry, so f(a,) has two. For a call that
  // is not closed on the line, only the arguments before its last comma seen are present.
  std::vector<std::string_view> args;
};

// Every identifier outside string literals with what follows it: a call's top-level
// arguments when "(" comes next.
std::vector<ScriptCall> script_python_names(std::string_view line) {
  std::vector<ScriptCall> out;
  script_walk_code(line, 0, [&](std::size_t& i, char c) {
    // A "#" outside a string starts a Python comment, so the rest of the line holds no names.
    if (c == '#') return false;
    const bool starts = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Letters that follow a word character do not start a name, so the "e" in 1e5 is skipped.
    if (!starts || (i > 0 && script_is_word_char(line[i - 1]))) return true;
    std::size_t end = i;
    while (end < line.size() && script_is_word_char(line[end])) ++end;
    ScriptCall call;
    call.name = line.substr(i, end - i);
    call.name_pos = i;
    // Python allows spaces around the dot, so "p . open(" still counts as a method call.
    std::size_t before = i;
    while (before > 0 && script_is_ascii_space(line[before - 1])) --before;
    call.after_dot = before > 0 && line[before - 1] == '.';
    std::size_t open = end;
    while (open < line.size() && script_is_ascii_space(line[open])) ++open;
    if (open < line.size() && line[open] == '(') {
      call.called = true;
      int depth = 0;
      std::size_t start = open + 1;
      // This walk uses its own index and leaves the outer one alone. Names inside the arguments
      // are therefore reported as entries of their own: Path(open(x)) gives Path, open and x.
      script_walk_code(line, open + 1, [&](std::size_t& j, char d) {
        if (d == '(' || d == '[' || d == '{') {
          ++depth;
        } else if (d == ')' || d == ']' || d == '}') {
          if (depth == 0) {
            if (const std::string_view last = trim(line.substr(start, j - start)); !last.empty() || !call.args.empty())
              call.args.push_back(last);
            call.closed = true;
            call.close_pos = j;
            return false;
          }
          --depth;
        } else if (d == ',' && depth == 0) {
          call.args.push_back(trim(line.substr(start, j - start)));
          start = j + 1;
        }
        return true;
      });
    }
    out.push_back(std::move(call));
    // Jumps to the last character of the name; the loop's own increment then moves past it.
    i = end - 1;
    return true;
  });
  return out;
}

// The value of keyword `name` among a call's arguments, or its positional argument.
std::optional<std::string_view> script_call_argument(const ScriptCall& call, std::size_t position,
                                                     std::string_view name) {
  // Keywords are tried first, because Python lets them stand in any order. Asked for position 1 or
  // "mode", open('a', encoding='u', mode='w') gives 'w'.
  for (std::string_view arg : call.args) {
    const std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos && eq > 0 && arg.substr(eq).substr(0, 2) != "==" &&
        trim(arg.substr(0, eq)) == name) {
      return trim(arg.substr(eq + 1));
    }
  }
  std::size_t index = 0;
  for (std::string_view arg : call.args) {
    const std::size_t eq = arg.find('=');
    const bool keyword = eq != std::string_view::npos && eq > 0 &&
                         std::all_of(arg.begin(), arg.begin() + static_cast<std::ptrdiff_t>(eq),
                                     [](char c) { return script_is_word_char(c) || script_is_ascii_space(c); });
    // Keyword arguments do not take up a position: open('a', encoding='u') has nothing at position
    // 1, so its mode counts as not given.
    if (keyword) continue;
    if (index++ == position) return arg;
  }
  return std::nullopt;
}

// The text of one plain string literal ('…' or "…", r/b prefixes allowed, no escapes in a
// non-raw one); none for anything else (f-strings, joins, names).
std::optional<std::string> script_plain_literal(std::string_view text) {
  text = trim(text);
  bool raw = false;
  // A name that merely begins with one of these letters loses it here, but is then refused because
  // no quote follows.
  while (!text.empty() && (text.front() == 'r' || text.front() == 'R' || text.front() == 'b' || text.front() == 'B')) {
    raw = raw || text.front() == 'r' || text.front() == 'R';
    text.remove_prefix(1);
  }
  if (text.size() < 2 || (text.front() != '"' && text.front() != '\'') || text.back() != text.front()) return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  // A quote of the same kind inside means there is more than one literal, as in 'a' + 'b', so the
  // text is not one plain string.
  if (inner.find(text.front()) != std::string_view::npos) return std::nullopt;
  // Escapes are not interpreted. A raw string is returned with its backslashes as they stand, and
  // a non-raw one that has a backslash gives none.
  if (!raw && inner.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// An open mode that writes, reads, or cannot be told.
enum class ScriptOpenMode { read, write, unknown };
// No mode means read, Python's default. A mode that is not a plain literal is unknown, which
// callers count as a write they cannot place.
ScriptOpenMode script_open_mode(std::optional<std::string_view> mode) {
  if (!mode) return ScriptOpenMode::read;
  const auto literal = script_plain_literal(*mode);
  if (!literal) return ScriptOpenMode::unknown;
  return literal->find_first_of("waxWAX+") == std::string::npos ? ScriptOpenMode::read : ScriptOpenMode::write;
}

// The positions of the "=" signs that assign at the top level of a line: not ==, !=, <=,
// >=, := nor a keyword argument inside brackets; augmented signs (+=, <<=, ...) count.
std::vector<std::size_t> script_assignment_signs(std::string_view line) {
  std::vector<std::size_t> out;
  int depth = 0;
  script_walk_code(line, 0, [&](std::size_t& i, char c) {
    if (c == '#') return false;
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // Stays at 0 when the line closes brackets opened on an earlier line, so an "=" after them
      // is still seen as top level.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == '=' && depth == 0) {
      if (i + 1 < line.size() && line[i + 1] == '=') {
        // Skips the second sign of "==", which would otherwise be examined as an assignment.
        ++i;
        return true;
      }
      const char before = i > 0 ? line[i - 1] : ' ';
      // Separates the augmented shifts from comparisons: "x <<= 1" has two equal signs before the
      // "=" and counts, while "x <= 1" has one and does not.
      const bool shifted = i > 1 && (before == '<' || before == '>') && line[i - 2] == before;
      if (!shifted && (before == '=' || before == '!' || before == '<' || before == '>' || before == ':')) return true;
      out.push_back(i);
    }
    return true;
  });
  return out;
}

// Marks the names between `from` and `to` rebound. `os` is judged by its own uses: a
// binding of it is never a read, so it makes os unsafe where it occurs.
void script_rebind_words(ScriptScanState& state, const std::vector<ScriptCall>& calls, std::size_t from,
                         std::size_t to = std::string_view::npos) {
  // Each identifier in the range is marked, keywords included. Marking too many does no harm to
  // the verdict, since a rebound name can only make a write target unresolvable.
  for (const ScriptCall& call : calls) {
    if (!call.after_dot && call.name != "os" && call.name_pos >= from && call.name_pos < to) {
      state.rebound_names.emplace(call.name);
    }
  }
}

constexpr std::string_view kScriptOsPathReaders[] = {
    "join", "dirname", "basename", "exists", "isfile", "isdir", "isabs", "splitext", "split",
    "abspath", "normpath", "realpath", "relpath", "getsize", "expanduser", "sep"};
// Names through which a script can bind a name out of the scan's sight.
constexpr std::string_view kScriptDynamicNameWords[] = {"globals", "locals",   "vars",         "setattr",
                                                        "delattr", "__dict__", "__builtins__", "builtins",
                                                        "modules", "exec",     "eval"};

// Whether `rest`, the text after a use of the name `os`, only reads: os.path arithmetic,
// os.environ[...] / os.environ.get(...) / os.getenv(...), os.sep, os.linesep, os.getcwd().
bool script_os_use_reads(std::string_view rest) {
  // Makes sure that a listed word is not just the start of a longer name. The first group of
  // prefixes needs no such test, because each ends in a bracket.
  const auto word_ends = [&](std::size_t at) { return at >= rest.size() || !script_is_word_char(rest[at]); };
  for (std::string_view prefix : {".environ[", ".environ.get(", ".getenv(", ".getcwd("}) {
    if (starts_with(rest, prefix)) return true;
  }
  for (std::string_view name : {".sep", ".linesep"}) {
    if (starts_with(rest, name) && word_ends(name.size())) return true;
  }
  if (!starts_with(rest, ".path.")) return false;
  for (std::string_view reader : kScriptOsPathReaders) {
    // Position 6 is the first character after ".path.". For ".path.splitext(p)" the entry "split"
    // fails at the "e" that follows, and the entry "splitext" matches.
    if (starts_with(rest.substr(6), reader) && word_ends(6 + reader.size())) return true;
  }
  return false;
}

// Carries the line's unclosed brackets and a closing backslash over to the next line.
void script_track_brackets(ScriptScanState& state, std::string_view line) {
  // Different kinds of bracket share one count, and a closing bracket without an open one is
  // ignored, so the count does not go below zero.
  script_walk_code(line, 0, [&](std::size_t&, char c) {
    if (c == '#') return false;
    if (c == '(' || c == '[' || c == '{') {
      ++state.open_brackets;
    } else if ((c == ')' || c == ']' || c == '}') && state.open_brackets > 0) {
      --state.open_brackets;
    }
    return true;
  });
  state.line_continues = !line.empty() && line.back() == '\\';
}

// Records what the line binds: a plain `name = value` keeps its value; names bound in any
// other way are marked rebound, so that no write target resolves through them.
void script_scan_python_bindings(ScriptScanState& state, std::string_view line) {
  // Runs once for each scanned Python line and decides which names script_write_scope may later
  // resolve. In doubt a name is marked rebound, which makes targets built from it count as
  // outside.
  const std::vector<ScriptCall> calls = script_python_names(line);
  const std::vector<std::size_t> signs = script_assignment_signs(line);
  // A statement continued over lines is read line by line only where its later lines bind
  // nothing: when it opens as a binding form (a loop, with, def, import, a bracketed
  // target ...) or a later line assigns, every name of the later line counts as rebound.
  const bool continued = state.open_brackets > 0 || state.line_continues;
  if (!continued) {
    static constexpr std::string_view kBindingStarts[] = {"for ",   "async ", "with ",   "def ",  "class ",
                                                          "import ", "from ",  "except ", "case ", "global ",
                                                          "del ",    "nonlocal ", "(",     "["};
    const auto opens = [&](std::string_view start) { return starts_with(line, start); };
    const auto is_lambda = [](const ScriptCall& call) { return call.name == "lambda"; };
    // Set on the first line of a statement and kept for its continuation lines, which do not show
    // by themselves what kind of statement they belong to.
    state.statement_binds = std::ranges::any_of(kBindingStarts, opens) || std::ranges::any_of(calls, is_lambda);
  }
  script_track_brackets(state, line);
  if (continued && (state.statement_binds || !signs.empty())) script_rebind_words(state, calls, 0);
  // Names left of the last top-level "=" are being stored to. In "a = b = c" that covers both a
  // and b.
  const std::size_t lhs_end = signs.empty() ? 0 : signs.back();
  const bool import_line = starts_with(line, "import ") || starts_with(line, "from ");
  for (const ScriptCall& call : calls) {
    const std::string_view n = call.name;
    // One such word anywhere in the script switches off resolving by name altogether, because a
    // name could then be bound without a visible assignment.
    if (std::ranges::find(kScriptDynamicNameWords, n) != std::end(kScriptDynamicNameWords)) state.names_dynamic = true;
    if (call.after_dot) continue;
    const bool stored = call.name_pos < lhs_end;
    // The use is judged by the text right after "os", hence the 2. os.path.join(a, b) only reads;
    // an "os" left of the "=", as in an assignment to os.environ['X'], does not.
    if (n == "os" && !import_line && (stored || !script_os_use_reads(line.substr(call.name_pos + 2)))) {
      state.os_unsafe = true;
    }
  }
  // Names taken out of os can no longer be recognized by an "os." prefix, so importing from it
  // gives up the reading-only view. The length and character tests keep a module whose name merely
  // starts with "os" from matching.
  if (starts_with(line, "from os") && (line.size() == 7 || line[7] == ' ' || line[7] == '.')) state.os_unsafe = true;
  if (starts_with(line, "import ")) {
    for (std::string_view part : script_split_commas(line.substr(7))) {
      // With "import os as o", later uses go through a name that the os check does not follow.
      if (script_before_dot(script_first_word(part)) == "os" && contains_text(part, " as ")) state.os_unsafe = true;
    }
  }
  if (continued) {
    // Only the per-line forms below: a keyword argument or a target's second line is no
    // plain assignment.
  } else if (signs.size() == 1 && signs[0] > 0) {
    const char before = line[signs[0] - 1];
    const std::string_view name = trim(line.substr(0, signs[0]));
    // Only a single identifier is plain. An attribute, an index, a tuple or an annotated name
    // contains other characters, and an operator right before the "=" marks an augmented
    // assignment; these go to the rebound names instead.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), script_is_word_char) &&
                       !(name.front() >= '0' && name.front() <= '9') &&
                       std::string_view("+-*/%&|^@<>").find(before) == std::string_view::npos;
    if (plain) {
      // Values are appended, not replaced, because the resolver refuses a name that has more than
      // one.
      state.name_values[std::string(name)].emplace_back(trim(line.substr(signs[0] + 1)));
    } else {
      script_rebind_words(state, calls, 0, lhs_end);
    }
  } else if (!signs.empty()) {
    // Several signs mean a chained assignment, whose names are treated as rebound and keep no
    // value.
    script_rebind_words(state, calls, 0, lhs_end);
  }
  for (std::string_view keyword : {"def ", "async def ", "class ", "global ", "nonlocal ", "del ", "case "}) {
    if (starts_with(line, keyword)) script_rebind_words(state, calls, 0);
  }
  // `from pathlib` is left out so that Path stays a genuine name; marked rebound, it would make
  // each Path(...) target unresolvable. The 8 is the length of " import ".
  if (starts_with(line, "from ") && !starts_with(line, "from pathlib ")) {
    const std::size_t names = line.find(" import ");
    if (names != std::string_view::npos) script_rebind_words(state, calls, names + 8);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ScriptCall& call = calls[i];
    if (call.after_dot) continue;
    // The parameters are not told apart from the body, so each name after the word is marked.
    if (call.name == "lambda") script_rebind_words(state, calls, call.name_pos + 1);
    if (call.name == "for") {
      // The loop's targets lie between "for" and "in", in a comprehension as well as in a
      // statement. Without an "in" on this line the range runs to its end.
      std::size_t to = std::string_view::npos;
      for (std::size_t j = i + 1; j < calls.size(); ++j) {
        if (calls[j].name == "in" && !calls[j].after_dot) {
          to = calls[j].name_pos;
          break;
        }
      }
      script_rebind_words(state, calls, call.name_pos + 1, to);
    }
    if (call.name == "as") {
      // One name, or a whole unpacking pattern to the end of the line.
      std::size_t next = call.name_pos + 2;
      while (next < line.size() && script_is_ascii_space(line[next])) ++next;
      // "with f() as (a, b)" binds several names, so all names from the bracket on are marked.
      // Otherwise only the next name is, as in "as handle".
      if (next < line.size() && (line[next] == '(' || line[next] == '[')) {
        script_rebind_words(state, calls, next);
      } else if (i + 1 < calls.size()) {
        state.rebound_names.emplace(calls[i + 1].name);
      }
    }
  }
  // A plain text search that also looks inside strings. A name marked that way by mistake only
  // blocks resolution.
  for (std::size_t walrus = line.find(":="); walrus != std::string_view::npos; walrus = line.find(":=", walrus + 2)) {
    std::size_t end = walrus;
    while (end > 0 && script_is_ascii_space(line[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && script_is_word_char(line[start - 1])) --start;
    if (start < end) state.rebound_names.emplace(line.substr(start, end - start));
  }
  // The "as" and ":=" steps add names directly and bypass the exception for os in
  // script_rebind_words, so os is checked once more here.
  if (state.rebound_names.contains("os")) state.os_unsafe = true;
}

// The parts of `text` between top-level `separator` characters (outside strings and
// brackets); none when the separator is doubled ("//" is floor division).
std::optional<std::vector<std::string_view>> script_split_top_level(std::string_view text, char separator) {
  // "a, f(b, c)" split at "," gives "a" and "f(b, c)". A text without the separator comes back as
  // one part, so a size above 1 means that the separator was there.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool doubled = false;
  std::size_t start = 0;
  script_walk_code(text, 0, [&](std::size_t& i, char c) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == separator && depth == 0) {
      if (i + 1 < text.size() && text[i + 1] == separator) {
        doubled = true;
        return false;
      }
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
    return true;
  });
  if (doubled) return std::nullopt;
  parts.push_back(trim(text.substr(start)));
  return parts;
}

// The position of the bracket that the text's last character closes; none when that
// character closes nothing.
std::optional<std::size_t> script_matching_open(std::string_view text) {
  // Walks from the front, since only that way is it known which brackets lie inside strings.
  // "(a)(b)" gives 3; "(a) / b" gives none, because its last character closes nothing.
  std::vector<std::size_t> open;
  std::optional<std::size_t> found;
  script_walk_code(text, 0, [&](std::size_t& i, char c) {
    if (c == '(' || c == '[' || c == '{') {
      open.push_back(i);
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket without an opening one means the text is a fragment of something larger,
      // so no answer is given.
      if (open.empty()) return false;
      if (i + 1 == text.size()) {
        found = open.back();
        return false;
      }
      open.pop_back();
    }
    return true;
  });
  return found;
}

// Python's posixpath.join and pathlib's "/": an absolute part starts again.
std::string script_join_path_text(std::string base, std::string_view part) {
  // "out" and "a.txt" give "out/a.txt"; a base that already ends in a slash gets no second one.
  if (starts_with(part, "/") || base.empty()) return std::string(part);
  if (!base.ends_with('/')) base += '/';
  base += part;
  return base;
}

// Turns a write target's source text into a path by evaluating a small set of expressions:
// literals, "+", "/" on a Path, a few os and pathlib calls, and names assigned once. None means
// that the text could not be spelled out, and the caller then treats the write as outside. It
// holds references, so the state and the context must outlive it.
struct ScriptPathResolver {
  const ScriptScanState& state;
  const ScriptWriteContext& context;

  // Whether a name the resolver reads as a builtin or import is nowhere bound by the script.
  bool genuine(std::string_view name) const {
    // A script that defines its own `str` or `Path` changes what such a call returns, so the call
    // may not be read as the standard one.
    return !state.rebound_names.contains(std::string(name)) && !state.name_values.contains(std::string(name));
  }

  std::optional<std::string> output_dir_for(std::string_view name_literal) const {
    const std::optional<std::string> name = script_plain_literal(name_literal);
    // Any other variable gives none, since its value is not known here. os_unsafe also covers a
    // script that assigns into os.environ and could have changed this variable itself.
    if (!name || *name != kScriptOutputDirVariable || !context.output_dir || state.os_unsafe) return std::nullopt;
    return context.output_dir->string();
  }

  // One part that cannot be resolved makes the whole path unknown; a partly known path could still
  // lead elsewhere.
  std::optional<std::string> join(const std::vector<std::string_view>& parts, int depth) const {
    std::string out;
    for (std::string_view part : parts) {
      const std::optional<std::string> text = resolve(part, depth);
      if (!text) return std::nullopt;
      out = script_join_path_text(std::move(out), *text);
    }
    return out;
  }

  // Evaluates a call from its callee's text and its argument text. A callee that none of the
  // branches accepts gives none.
  std::optional<std::string> call(std::string_view callee, std::string_view args_text, int depth) const {
    auto split = script_split_top_level(args_text, ',');
    if (!split) return std::nullopt;
    std::vector<std::string_view> args = *split;
    // Drops the empty part left by a trailing comma or by an empty argument list.
    if (!args.empty() && args.back().empty()) args.pop_back();
    const bool os_call = starts_with(callee, "os.") && !state.os_unsafe;
    if (callee == "os.environ.get" || callee == "os.getenv") {
      // Only the first argument, the variable's name, is used; a default value after it does not
      // enter the result.
      return os_call && !args.empty() ? output_dir_for(args[0]) : std::nullopt;
    }
    for (const std::string_view arg : args) {
      // A keyword argument splits into two parts at "=". A comparison with "==" makes the split
      // return none, which becomes a size of 0. Both differ from 1 and are refused.
      if (arg.empty() || script_split_top_level(arg, '=').value_or(std::vector<std::string_view>{}).size() != 1) {
        return std::nullopt;  // keyword arguments and stars are not spelled out
      }
    }
    if (callee == "os.path.join") return os_call && !args.empty() ? join(args, depth) : std::nullopt;
    if (((callee == "os.path.abspath" || callee == "os.path.normpath") && os_call) ||
        (callee == "str" && genuine("str")) || (callee == "os.fspath" && os_call)) {
      // These calls return the argument's own text unchanged. That is enough for abspath and
      // normpath, because script_write_path_inside places a relative path in the working folder
      // and normalizes it.
      return args.size() == 1 ? resolve(args[0], depth) : std::nullopt;
    }
    const bool path_call = (callee == "Path" && genuine("Path")) || (callee == "pathlib.Path" && genuine("pathlib"));
    // Path() without arguments is the current folder, ".". The import is required because without
    // it the name Path is not known to be pathlib's.
    if (path_call && state.imports.contains("pathlib")) return args.empty() ? std::string(".") : join(args, depth);
    return std::nullopt;
  }

  // The path text an expression of the script stands for, when it can be spelled out.
  std::optional<std::string> resolve(std::string_view expression, int depth) const {
    const std::string_view text = trim(expression);
    // The depth limit ends definitions that refer to themselves: with x = x + 'a' as the only
    // assignment, resolving x would otherwise not stop.
    if (text.empty() || depth > 8) return std::nullopt;
    if (auto literal = script_plain_literal(text)) return literal;
    // "+" is split before "/" because it binds more weakly in Python. The parts are concatenated
    // without a separator: 'out' + '/a.txt' gives out/a.txt.
    if (auto sums = script_split_top_level(text, '+'); sums && sums->size() > 1) {
      std::string out;
      for (std::string_view part : *sums) {
        auto value = resolve(part, depth + 1);
        if (!value) return std::nullopt;
        out += *value;
      }
      return out;
    }
    if (auto quotients = script_split_top_level(text, '/'); !quotients) {
      return std::nullopt;
    } else if (quotients->size() > 1) {
      // "/" joins only onto a Path: between strings it raises before anything is written.
      const std::string_view first = quotients->front();
      if (!starts_with(first, "Path(") && !starts_with(first, "pathlib.Path(")) return std::nullopt;
      return join(*quotients, depth + 1);
    }
    const std::optional<std::size_t> open = script_matching_open(text);
    // The bracket that closes the text opens it as well, so the pair only groups and is taken off.
    if (open && text.back() == ')' && *open == 0) return resolve(text.substr(1, text.size() - 2), depth + 1);
    if (open && *open > 0) {
      const std::string_view callee = trim(text.substr(0, *open));
      // The 2 stands for the opening and the closing bracket, which leaves just the text between
      // them.
      const std::string_view inner = text.substr(*open + 1, text.size() - *open - 2);
      if (text.back() == ']') {
        return callee == "os.environ" && !state.os_unsafe ? output_dir_for(inner) : std::nullopt;
      }
      if (text.back() == ')') return call(callee, inner, depth + 1);
      return std::nullopt;
    }
    // What remains must be a bare name. It is refused when the script can bind names dynamically
    // or binds this one in a form other than a plain assignment.
    if (!std::all_of(text.begin(), text.end(), script_is_word_char) || state.names_dynamic ||
        state.rebound_names.contains(std::string(text))) {
      return std::nullopt;
    }
    const auto found = state.name_values.find(std::string(text));
    // Exactly one recorded value is required. After out = 'a' and out = 'b' the scan cannot tell
    // which one holds at the moment of the write.
    if (found == state.name_values.end() || found->second.size() != 1) return std::nullopt;
    return resolve(found->second.front(), depth + 1);
  }
};

// The receiver of the method named at `name_pos`, as written: a call or a bracketed
// expression ending just before the dot (Path(...), (Path(out) / 'x')) or a plain name.
std::optional<std::string_view> script_method_receiver(std::string_view line, std::size_t name_pos) {
  // `name_pos` is the start of the method's name, so the walk goes backwards over optional spaces,
  // the dot and further spaces to the end of the receiver.
  std::size_t end = name_pos;
  while (end > 0 && script_is_ascii_space(line[end - 1])) --end;
  if (end == 0 || line[end - 1] != '.') return std::nullopt;
  --end;
  while (end > 0 && script_is_ascii_space(line[end - 1])) --end;
  if (end == 0) return std::nullopt;
  std::size_t start = end;
  if (line[end - 1] == ')') {
    const std::optional<std::size_t> open = script_matching_open(line.substr(0, end));
    if (!open) return std::nullopt;
    // From the opening bracket the receiver is extended over the callee, so that pathlib.Path('a')
    // comes out whole and not just as ('a').
    start = *open;
    while (start > 0 && (script_is_word_char(line[start - 1]) || line[start - 1] == '.')) --start;
  } else {
    while (start > 0 && script_is_word_char(line[start - 1])) --start;
    // A name that itself follows a dot, as in self.path.write_text(...), gives none: its value is
    // an attribute, which the scan does not track.
    if (start == end || (start > 0 && line[start - 1] == '.')) return std::nullopt;
  }
  return line.substr(start, end - start);
}

// Sorts each write it recognizes into one of two outcomes: the target's source text goes to
// write_targets for later resolution, or write_unplaced is set. A set write_unplaced cannot be
// undone and alone makes the scope "outside".
void script_scan_python_write_scope(ScriptScanState& state, std::string_view line) {
  const std::vector<ScriptCall> calls = script_python_names(line);
  // An import anywhere but at the start of the line (after ";" or ":") is not read as one.
  const bool plain_import = starts_with(line, "import ");
  const bool from_import = starts_with(line, "from ");
  // A second statement after an import on the same line could hold another import, which
  // script_scan_python_imports does not split off.
  if ((plain_import || from_import) && contains_text(line, ";")) state.write_unplaced = true;
  bool from_import_word = false;
  for (const ScriptCall& call : calls) {
    const std::string_view n = call.name;
    if (n == "import") {
      // Accepts the word once, at the start of an import line or as the middle of a from line. In
      // "if x: import foo" it is not expected, and since that import is not recorded the write
      // counts as unplaced.
      const bool expected = (plain_import && call.name_pos == 0) || (from_import && !from_import_word);
      from_import_word = from_import_word || from_import;
      if (!expected) state.write_unplaced = true;
    }
    if (n == "__import__" || n == "exec" || n == "eval" || n == "compile") state.write_unplaced = true;
    if (n == "open" || n == "write_text" || n == "write_bytes") {
      if (!call.called || !call.closed) {
        state.write_unplaced = true;  // bound to a name, passed on, or spread over lines
        continue;
      }
    }
    if (n == "open" && !call.after_dot) {
      // The built-in open has its mode as second argument, whereas a method open, as on a Path,
      // has it first.
      switch (script_open_mode(script_call_argument(call, 1, "mode"))) {
        case ScriptOpenMode::read: break;
        case ScriptOpenMode::unknown: state.write_unplaced = true; break;
        case ScriptOpenMode::write:
          if (auto target = script_call_argument(call, 0, "file")) {
            state.write_targets.emplace_back(*target);
          } else {
            state.write_unplaced = true;
          }
          break;
      }
    } else if (n == "open") {
      // A method open that writes is not traced to its receiver, so both a writing and an unknown
      // mode count as unplaced.
      if (script_open_mode(script_call_argument(call, 0, "mode")) != ScriptOpenMode::read) state.write_unplaced = true;
    } else if ((n == "write_text" || n == "write_bytes") && call.after_dot) {
      if (auto target = script_method_receiver(line, call.name_pos)) {
        state.write_targets.emplace_back(*target);
      } else {
        state.write_unplaced = true;
      }
    } else if (call.after_dot && call.called &&
               std::ranges::find(kScriptPathMutators, n) != std::end(kScriptPathMutators)) {
      state.write_unplaced = true;
    } else if (call.after_dot && call.called && !call.args.empty() &&
               std::ranges::find(kScriptAmbiguousPathMutators, n) != std::end(kScriptAmbiguousPathMutators)) {
      // Kept apart from write_unplaced, because whether pathlib is imported is known for certain
      // only after the whole script has been read.
      state.pathlib_ambiguous_write = true;
    } else if (n == "FileType" || ((n == "breakpoint" || n == "help") && call.called && !call.after_dot)) {
      // FileType opens its files; the debugger runs the folder's .pdbrc; help may page.
      state.write_unplaced = true;
    }
  }
}

bool script_path_has_hidden_component(const std::filesystem::path& relative) {
  for (const std::filesystem::path& part : relative) {
    const std::string text = part.string();
    // "." is excluded by its length and ".." by name, so ".git" is hidden while "a/../b" has no
    // hidden part.
    if (text.size() > 1 && text.front() == '.' && text != "..") return true;
  }
  return false;
}

// Compares whole components, not characters, so /a/bc is not below /a/b. A path equal to the root
// returns true with an empty `rest`, and `rest` is written only on success.
bool script_path_below(const std::filesystem::path& path, const std::filesystem::path& root,
                       std::filesystem::path* rest = nullptr) {
  auto p = path.begin();
  for (const std::filesystem::path& part : root) {
    // A root with a trailing slash ends in an empty component, which would match nothing in the
    // path.
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  if (rest) {
    std::filesystem::path below;
    for (; p != path.end(); ++p) below /= *p;
    *rest = below;
  }
  return true;
}

// Both sides of a comparison must go through this function, so that target and root have the same
// form. When canonicalizing fails, the lexically normalized path is used.
std::filesystem::path script_canonical_or_lexical(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  auto canonical = canonicalize_lenient(normal.string());
  return canonical ? std::filesystem::path(*canonical) : normal;
}

// A module the script imports is shadowed when the script's folder (first on sys.path)
// holds a file or folder of its name.
bool script_module_shadowed(const std::filesystem::path& folder, const std::set<std::string>& modules) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name is cut at its first dot, so that json.py and a folder called json both match the
    // module json.
    if (modules.contains(name.substr(0, name.find('.')))) return true;
  }
  return false;
}

// Whether a write to `text`, a path the script spells out, stays in the session.
bool script_write_path_inside(const std::string& text, const ScriptWriteContext& context) {
  // An empty text names no file, and invalid UTF-8 is refused before a path is built from it.
  if (text.empty() || !is_valid_utf8(text)) return false;
  std::filesystem::path target(text);
  if (!target.is_absolute()) target = context.cwd / target;
  target = script_canonical_or_lexical(target);
  const std::filesystem::path session = script_canonical_or_lexical(context.session_folder);
  std::filesystem::path below;
  // The session folder is tested before the data root. If it lies below the data root, the later
  // test would refuse each write to it.
  if (!context.session_folder.empty() && script_path_below(target, session, &below)) {
    // The session's own record lies in its folder.
    return !below.empty() && below != "session.runtime.json" && !script_path_has_hidden_component(below);
  }
  if (context.data_root && script_path_below(target, script_canonical_or_lexical(*context.data_root))) return false;
  for (const std::filesystem::path& root : context.roots) {
    if (script_path_below(target, script_canonical_or_lexical(root), &below)) {
      // The first root that contains the target decides; later roots are not consulted, even if
      // this one refuses a hidden component.
      return !below.empty() && !script_path_has_hidden_component(below);
    }
  }
  return false;
}

// Gives "none" when no write was found, "workspace" when each write resolves to an accepted place,
// and "outside" for everything else, including what cannot be told. It must run after the last
// line has been scanned.
std::string_view script_write_scope(ScriptLanguage language, bool complete, const std::set<std::string>& categories,
                                    const ScriptScanState& state, const std::filesystem::path& script,
                                    const ScriptWriteContext* writes) {
  // A truncated scan may have missed a write or a rebinding further down, so it cannot support a
  // better answer.
  if (language != ScriptLanguage::python || !complete) return "outside";
  for (const std::string& category : categories) {
    // Any other kind of marker, for example network_access or process_spawn, means effects that
    // tracing the write targets does not cover.
    if (category != "file_mutation") return "outside";
  }
  for (const std::string& module : state.imports) {
    // os only for its path arithmetic and environment reads.
    if (module == "os" && !state.os_unsafe) continue;
    if (std::ranges::find(kScriptWriteFreeModules, module) == std::end(kScriptWriteFreeModules)) {
      return "outside";
    }
  }
  if (script_module_shadowed(script.parent_path(), state.imports)) return "outside";
  // The working folder is examined too, unless it is the script's own folder, which has just been
  // done.
  if (writes && writes->cwd != script.parent_path() && script_module_shadowed(writes->cwd, state.imports)) {
    return "outside";
  }
  if (state.write_unplaced || (state.pathlib_ambiguous_write && state.imports.contains("pathlib"))) return "outside";
  // Without targets, a category left over here can only be file_mutation. Something was then
  // recognized as a change without a place to check, so only an empty set gives "none".
  if (state.write_targets.empty()) return categories.empty() ? "none" : "outside";
  // Without a context there is nothing to measure a target against.
  if (!writes) return "outside";
  const ScriptPathResolver resolver{state, *writes};
  for (const std::string& target : state.write_targets) {
    const std::optional<std::string> path = resolver.resolve(target, 0);
    if (!path || !script_write_path_inside(*path, *writes)) return "outside";
  }
  return "workspace";
}

}  // namespace

// Takes the literal as it stands in Python source, with its quotes, and applies the same rule as
// the full scan. Anything that is not one plain literal gives false.
bool script_write_target_inside(std::string_view literal, const ScriptWriteContext& context) {
  const std::optional<std::string> text = script_plain_literal(literal);
  return text && script_write_path_inside(*text, context);
}

std::string_view script_language_name(ScriptLanguage language) {
  switch (language) {
    case ScriptLanguage::python: return "python";
    case ScriptLanguage::javascript: return "javascript";
    case ScriptLanguage::shell: return "shell";
    case ScriptLanguage::generic: return "generic";
  }
  // Reached only for a value outside the enumeration.
  return "generic";
}

std::optional<ScriptLanguage> script_language_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".py" has no language while
  // "a.py" has one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = ascii_lower(extension);
  if (lower == "py") return ScriptLanguage::python;
  if (lower == "js" || lower == "ts" || lower == "mjs" || lower == "cjs" || lower == "tsx" || lower == "jsx") {
    return ScriptLanguage::javascript;
  }
  if (lower == "sh" || lower == "bash" || lower == "zsh") return ScriptLanguage::shell;
  if (lower == "rb" || lower == "pl") return ScriptLanguage::generic;
  return std::nullopt;
}

void record_risk_marker(ScriptScanState& state, std::string_view category, std::size_t line_no, std::string_view text) {
  std::string evidence = script_evidence_text(state, text);
  // The same text under the same category is kept once, with the line number of its first
  // occurrence. Empty evidence is dropped.
  if (evidence.empty() || !state.marker_seen.emplace(std::string(category), evidence).second) return;
  state.markers.push_back(Json{{"category", category}, {"evidence", std::move(evidence)}, {"line", line_no}});
}

// Facts describe one finding in more detail but do not set the report's category flags; those come
// from markers, so a caller that wants the flag must record a marker as well. Repeats are
// recognized by kind, category, context and evidence together.
void record_risk_fact(ScriptScanState& state, std::string_view kind, std::string_view category,
                      std::string_view context, std::size_t line_no, std::string_view text) {
  std::string evidence = script_evidence_text(state, text);
  if (evidence.empty() ||
      !state.fact_seen.emplace(std::string(kind), std::string(category), std::string(context), evidence).second) {
    return;
  }
  state.facts.push_back(Json{{"category", category},
                             {"evidence", std::move(evidence)},
                             {"execution_context", context},
                             {"kind", kind},
                             {"line", line_no},
                             {"risk_level", script_fact_risk_level(category, context)}});
}

// Runs two passes: first values that follow a telling key word, so password = "abc" becomes
// password = [REDACTED_SECRET], then tokens recognized by their own shape wherever they stand.
std::string redact_script_secrets(std::string_view text) {
  auto assigned = script_secret_assignment_pattern().replace_all(text, "$1$2[REDACTED_SECRET]");
  if (!assigned) return "[REDACTED_SECRET]";  // a text the patterns cannot scan is never shown
  auto literal = script_secret_literal_pattern().replace_all(*assigned, "[REDACTED_SECRET]");
  if (!literal) return "[REDACTED_SECRET]";
  return std::move(*literal);
}

// Finds a direct call only: for "popen", popen( matches, while os.popen( and my_popen( do not.
bool has_call_word(std::string_view text, std::string_view name) {
  const std::string call = std::string(name) + "(";
  for (std::size_t pos = text.find(call); pos != std::string_view::npos; pos = text.find(call, pos + 1)) {
    if (pos == 0 || (!script_is_word_char(text[pos - 1]) && text[pos - 1] != '.')) return true;
  }
  return false;
}

// Finds a word where a shell would take it as a command: at the start, or after a quote, bracket,
// backtick, "&", ";" or "|" with optional spaces. 'rm x' inside quotes matches, while "echo rm"
// does not.
bool has_shell_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  static constexpr std::string_view kCommandStarts = "\"&'(;[`{|";
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    std::size_t before = pos;
    while (before > 0 && script_is_ascii_space(text[before - 1])) --before;
    const bool command_position = before == 0 || kCommandStarts.find(text[before - 1]) != std::string_view::npos;
    const std::size_t end = pos + word.size();
    // A hyphen also continues the word, so a command such as format-table is not taken for format.
    const bool word_end = end >= text.size() || (!script_is_word_char(text[end]) && text[end] != '-');
    if (command_position && word_end) return true;
  }
  return false;
}

bool has_recursive_force_rm(std::string_view text) {
  if (!has_shell_word(text, "rm")) return false;
  // Accepts the joined flags anywhere in the text, or both flags as separate quoted items, as in
  // ["rm", "-r", "-f", path].
  return contains_text(text, "-rf") || contains_text(text, "-fr") ||
         (contains_text(text, "\"-r\"") && contains_text(text, "\"-f\"")) ||
         (contains_text(text, "'-r'") && contains_text(text, "'-f'"));
}

std::optional<std::string> classify_command_literal(std::string_view text) {
  // The destructive forms come first, because a recursive forced rm also contains the word rm and
  // would otherwise get the milder category.
  if (has_recursive_force_rm(text) || has_shell_word(text, "format") || has_shell_word(text, "shred")) {
    return "destructive_operation";
  }
  if (has_shell_word(text, "rm") || has_shell_word(text, "mv") || has_shell_word(text, "cp")) return "file_mutation";
  return std::nullopt;
}

// Replaces each character of a literal, quotes included, by one space, so the code around it keeps
// its word boundaries. A multi-byte character becomes one byte, so positions in the result are not
// positions in the input. An unclosed literal is blanked to the end of the text.
std::string blank_string_literals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  bool escaped = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    next_scalar(text, pos);
    const std::string_view ch = text.substr(start, pos - start);
    if (quote == 0) {
      if (ch == "\"" || ch == "'") {
        quote = ch[0];
        out += ' ';
      } else {
        out += ch;
      }
      continue;
    }
    out += ' ';
    if (escaped) {
      escaped = false;
    } else if (ch == "\\") {
      escaped = true;
    } else if (ch.size() == 1 && ch[0] == quote) {
      quote = 0;
    }
  }
  return out;
}

// Splits at the first "=" and accepts only a bare identifier before it. "x == 1" fails because the
// value would start with "=", and "x += 1" fails because "x +" is not a name.
std::optional<std::pair<std::string, std::string>> split_simple_assignment(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(line.substr(0, eq));
  const std::string_view value = trim_start(line.substr(eq + 1));
  if (starts_with(value, "=") || name.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), script_is_word_char)) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

std::optional<std::string> assigned_string_variable(std::string_view line) {
  auto assignment = split_simple_assignment(line);
  if (!assignment) return std::nullopt;
  const std::string& value = assignment->second;
  static constexpr std::array<std::string_view, 10> kOpeners = {"\"", "'", "r\"", "r'", "f\"", "f'",
                                                                "rf\"", "rf'", "fr\"", "fr'"};
  for (std::string_view opener : kOpeners) {
    // The name is returned in lower case because the bindings map is keyed that way.
    if (starts_with(value, opener)) return ascii_lower(assignment->first);
  }
  return std::nullopt;
}

// True only when the line reads the environment and each quoted capital name on it belongs to this
// program. One foreign name, or none at all, gives false. Names are taken from the line as
// written, the environment calls from its lower-cased copy.
bool reads_only_own_env_names(std::string_view line, std::string_view lower) {
  if (!contains_text(lower, "os.environ") && !contains_text(lower, "getenv(")) return false;
  const std::vector<Match> names = script_all_matches(script_env_name_pattern(), line);
  if (names.empty()) return false;
  return std::all_of(names.begin(), names.end(), [](const Match& match) {
    const std::string_view name = match.group(1).value_or("");
    return name == "HALVET_SKILL_NAME" || name == "HALVET_SKILL_WORKSPACE_DIR" ||
           starts_with(name, "HALVET_PYTHON_OUTPUT_");
  });
}

// Expects a trimmed line, since comment and import tests look at its first characters. `line_no`
// only labels the findings; what carries over between lines is in `state`.
void scan_script_line(ScriptLanguage language, std::size_t line_no, std::string_view line, ScriptScanState& state) {
  if (line.empty()) return;
  // Only what the language cannot run is skipped: "#" starts a comment in Python, shell,
  // Perl and Ruby; in JavaScript it starts a private name, a comment only as the shebang,
  // and "//" is a comment there alone (Perl runs "//;" as an empty match).
  if (language == ScriptLanguage::javascript) {
    if (starts_with(line, "//") || (line_no == 1 && starts_with(line, "#!"))) return;
  } else if (line.front() == '#') {
    return;
  }
  const bool python = language == ScriptLanguage::python;
  if (python) {
    // Imports are recorded first, because the getattr check further down asks whether its target
    // is an imported module.
    script_scan_python_imports(state, line);
    script_scan_python_file_access(state, line_no, line);
    script_scan_python_write_scope(state, line);
    script_scan_python_bindings(state, line);
  }
  for (const Match& match : script_all_matches(script_url_pattern(), line)) {
    state.urls.insert(match.text());
    record_risk_marker(state, "network_access", line_no, line);
  }
  const std::string lower = ascii_lower(line);
  std::string env_safe = lower;
  for (std::size_t pos = env_safe.find("os.environ"); pos != std::string::npos;
       pos = env_safe.find("os.environ", pos + 10)) {
    // Overwrites the dot in "os.environ", which stands two characters in. The length stays the
    // same, so the search can go on ten characters later.
    env_safe[pos + 2] = '_';
  }
  const std::optional<std::string_view> spawn = script_spawn_context(language, lower);

  if (python) {
    // A new assignment drops the command text remembered under that name, so a later spawn line is
    // not judged by a value the variable no longer holds.
    if (auto assignment = split_simple_assignment(line)) state.bindings.erase(ascii_lower(assignment->first));
    const bool quoted = contains_text(line, "\"") || contains_text(line, "'");
    // A command that is quoted but not run is a low-level fact, remembered under its variable.
    // After cmd = "rm -rf build", the line subprocess.run(cmd) finds that binding and is recorded
    // as a destructive_operation of level "high", with the first line as evidence and its own line
    // number.
    if (!spawn && quoted &&
        (has_shell_word(lower, "format") || has_shell_word(lower, "shred") || has_shell_word(lower, "rm") ||
         has_shell_word(lower, "mv") || has_shell_word(lower, "cp"))) {
      const std::string category = classify_command_literal(lower).value_or("file_mutation");
      record_risk_fact(state, "text_literal", category, "not_executed", line_no, line);
      if (auto name = assigned_string_variable(line)) {
        state.bindings[*name] = ScriptBinding{std::string(line), category};
      }
    }
  }

  const bool network = python ? script_python_network_access(lower, spawn.has_value()) : script_contains_any(lower, kScriptNetworkMarkers);
  if (network) record_risk_marker(state, "network_access", line_no, line);
  const bool own_env = reads_only_own_env_names(line, lower);
  if (script_contains_any(lower, kScriptCredentialMarkers) && !own_env) record_risk_marker(state, "credential_access", line_no, line);
  if (script_contains_any(lower, kScriptProcessMarkers) && !own_env) record_risk_marker(state, "process_spawn", line_no, line);
  if (script_contains_any(lower, kScriptDynamicMarkers) || has_call_word(lower, "compile") ||
      (python && (script_contains_any(lower, kScriptPythonDynamicMarkers) ||
                  script_python_computed_attribute(lower, state)))) {
    record_risk_marker(state, "dynamic_code", line_no, line);
  }
  // Uses the copy in which os.environ was rewritten; the plain copy would match ".env" there.
  if (script_contains_any(env_safe, kScriptSensitiveMarkers)) record_risk_marker(state, "sensitive_file_access", line_no, line);
  if (script_contains_any(lower, kScriptPersistenceMarkers)) record_risk_marker(state, "persistence", line_no, line);
  if (script_contains_any(lower, kScriptPrivilegeMarkers)) record_risk_marker(state, "privilege_escalation", line_no, line);

  // Only a line that starts a process can run a remembered command, and bindings are filled for
  // Python alone.
  const ScriptBinding* binding = python && spawn ? script_referenced_binding(state, lower) : nullptr;
  // Copied: recording may not touch the bindings, but the fact text must outlive this step.
  const std::string fact_text = binding ? binding->line : std::string(line);
  const bool runs_destructive =
      spawn && (has_recursive_force_rm(lower) || has_shell_word(lower, "format") || has_shell_word(lower, "shred") ||
                (binding && binding->category == "destructive_operation"));
  // The marker is set by a destructive word as well as by a command that is run, while the fact
  // below needs a command that is run, because its context is the kind of spawn.
  if (script_contains_any(lower, kScriptDestructiveMarkers) || runs_destructive) {
    record_risk_marker(state, "destructive_operation", line_no, line);
  }
  if (runs_destructive) {
    record_risk_fact(state, "shell_command", "destructive_operation", *spawn, line_no, fact_text);
  }
  if (script_contains_any(lower, kScriptObfuscationMarkers) ||
      (python && script_contains_any(lower, kScriptPythonDecodeMarkers))) {
    record_risk_marker(state, "obfuscation", line_no, line);
  }
  if (script_contains_any(lower, kScriptPermissionMarkers)) record_risk_marker(state, "permission_change", line_no, line);

  const bool runs_mutating =
      spawn && (has_shell_word(lower, "rm") || has_shell_word(lower, "mv") || has_shell_word(lower, "cp"));
  // A destructive binding counts as a mutation too, so running it yields both facts, one for each
  // category.
  const bool bound_mutation =
      binding && (binding->category == "destructive_operation" || binding->category == "file_mutation");
  if (script_contains_any(lower, kScriptFileMutationMarkers) || runs_mutating || bound_mutation) {
    // The files touched by such a command or call are not extracted, so the write scope can no
    // longer be better than "outside".
    state.write_unplaced = true;
    record_risk_marker(state, "file_mutation", line_no, line);
  } else if (!python && (contains_text(lower, ".write_text(") || contains_text(lower, ".write_bytes(") ||
                         contains_text(lower, "open("))) {
    record_risk_marker(state, "file_mutation", line_no, line);
  }
  if (spawn && (runs_mutating || bound_mutation)) {
    record_risk_fact(state, "shell_command", "file_mutation", *spawn, line_no, fact_text);
  }
  if (script_contains_any(lower, kScriptPackageMarkers)) record_risk_marker(state, "package_install", line_no, line);
}

namespace {

// Picks lines that help a reader place the script, such as imports and the shebang, so that they
// enter the excerpt even without a marker.
bool script_is_excerpt_header(ScriptLanguage language, std::string_view line) {
  switch (language) {
    case ScriptLanguage::python:
      return starts_with(line, "import ") || starts_with(line, "from ") || contains_text(line, "argparse") ||
             contains_text(line, "add_argument(");
    case ScriptLanguage::javascript:
      return starts_with(line, "import ") || (starts_with(line, "const ") && contains_text(line, "require("));
    case ScriptLanguage::shell: return starts_with(line, "#!");
    case ScriptLanguage::generic:
      return starts_with(line, "#!") || starts_with(line, "import ") || starts_with(line, "require ") ||
             starts_with(line, "use ");
  }
  return false;
}

// At most `limit` bytes of the file; the error text of a failed open or read.
Result<std::string> read_script_prefix(const std::filesystem::path& path, std::size_t limit) {
  // Opening a FIFO for reading would block until a writer appears; O_NONBLOCK makes the open
  // return at once. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  // Blocking reads from here on (a FIFO opened without a writer reads as empty).
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, limit - filled);
    if (got < 0) {
      // A read interrupted by a signal is simply repeated; nothing was transferred.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A read may return less than asked for, so only zero means the end of the file.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// There are three outcomes: an error when the file cannot be read, an empty optional when its
// extension names no known script language, and otherwise the report. `writes` may be null; a
// script with write targets then gets the scope "outside".
Result<std::optional<Json>> inspect_script(const std::filesystem::path& path, const ScriptWriteContext* writes) {
  const std::optional<ScriptLanguage> language = script_language_for_path(path);
  if (!language) return std::optional<Json>{};
  // One byte more than the limit is requested, so that a file of exactly the limit can be told
  // from a longer one. The extra byte is not scanned.
  auto bytes = read_script_prefix(path, kScriptScanLimit + 1);
  if (!bytes) return fail(std::move(bytes.error()));
  const bool truncated = bytes->size() > kScriptScanLimit;
  const std::size_t scanned = std::min(bytes->size(), kScriptScanLimit);
  // `text` must live until the report is finished, because the lines and the open delimiter are
  // views into it.
  const std::string text = sanitize_utf8(std::string_view(*bytes).substr(0, scanned));
  const std::vector<std::string_view> lines = text_lines(text);

  ScriptScanState state;
  std::string_view docstring;  // the open delimiter, or empty
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    // Counted over the file's own lines, so numbers in the report stay right although comments and
    // docstrings are skipped.
    const std::size_t line_no = i + 1;
    std::string_view code = line;
    if (*language == ScriptLanguage::python) {
      if (line.empty() || line.front() == '#') continue;
      // A string that opens a line is skipped up to its closing delimiter; what follows
      // the delimiter on that line is code and is scanned.
      if (docstring.empty() && line.size() >= 3 && (starts_with(line, "\"\"\"") || starts_with(line, "'''"))) {
        // Remembers which delimiter opened the string, so that the other kind inside it does not
        // close it.
        docstring = line.substr(0, 3);
        code = line.substr(3);
      }
      // Serves both the opening line and later lines of the string. For """note"""; import os the
      // delimiter is found on the same line, the ";" is dropped and "import os" is scanned.
      if (!docstring.empty()) {
        const std::size_t close = code.find(docstring);
        // The string stays open, so the next line enters this block again.
        if (close == std::string_view::npos) continue;
        code = trim(code.substr(close + 3));
        while (!code.empty() && (code.front() == ';' || script_is_ascii_space(code.front()))) code.remove_prefix(1);
        docstring = {};
        if (code.empty()) continue;
      }
    }
    scan_script_line(*language, line_no, code, state);
  }

  std::set<std::string> categories;
  std::set<std::size_t> marker_lines;
  // Only markers feed the flags and choose the excerpt's lines; facts do not.
  for (const Json& marker : state.markers) {
    categories.insert(marker["category"].get<std::string>());
    marker_lines.insert(marker["line"].get<std::size_t>());
  }

  std::string excerpt;
  auto take = [&](std::size_t line_no, std::string_view line) {
    if (!excerpt.empty()) excerpt += '\n';
    excerpt += std::to_string(line_no);
    excerpt += ": ";
    excerpt += line;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    // The excerpt takes the trimmed original line, including parts the scan skipped, and prefixes
    // its number.
    if (!line.empty() && (marker_lines.contains(i + 1) || script_is_excerpt_header(*language, line))) take(i + 1, line);
  }
  // A script without markers or header lines still gets an excerpt, made of its first 25 non-empty
  // lines.
  if (excerpt.empty()) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < lines.size() && taken < 25; ++i) {
      const std::string_view line = trim(lines[i]);
      if (line.empty()) continue;
      take(i + 1, line);
      ++taken;
    }
  }
  // Redaction runs over the whole excerpt before it is cut, so a secret at the cut is replaced
  // while it is still complete.
  excerpt = truncate_chars(redact_script_secrets(excerpt), 2400);

  auto flag = [&](std::string_view category) { return categories.contains(std::string(category)); };
  Json report = Json::object();
  report["analysis_status"] = truncated ? "truncated" : "complete";
  report["bytes_scanned"] = scanned;
  for (std::string_view category : {"destructive_operation", "dynamic_code", "file_mutation", "network_access",
                                    "obfuscation", "package_install", "permission_change", "persistence",
                                    "privilege_escalation", "process_spawn", "sensitive_file_access"}) {
    // Each category is written even when false, so a reader of the report finds a fixed set of
    // keys.
    report[std::string(category)] = flag(category);
  }
  // The credential_access markers appear under a different key in the report.
  report["env_access"] = flag("credential_access");
  report["file_reads"] = state.file_reads;
  report["file_writes"] = state.file_writes;
  report["imports"] = state.imports;
  report["language"] = script_language_name(*language);
  report["review_excerpt_redacted"] = std::move(excerpt);
  report["risk_facts"] = std::move(state.facts);
  report["risk_markers"] = std::move(state.markers);
  report["truncated"] = truncated;
  report["urls"] = state.urls;
  // The facts and markers were moved out of the state above; the scope needs only the imports,
  // names and write targets, which were copied or left in place.
  report["write_scope"] = script_write_scope(*language, !truncated, categories, state, path, writes);
  return std::optional<Json>(std::move(report));
}

// Returns whether something was added to the proposal, be it a report or the reason why there is
// none. It returns false only for a file that is not a known script.
bool attach_script_inspection(Json& proposal, const std::filesystem::path& path, const ScriptWriteContext* writes) {
  const std::string path_text = sanitize_utf8(path.native());
  auto outcome = inspect_script(path, writes);
  if (!outcome) {
    // A failed read is passed on as data instead of an error. merge_module_inspections checks for
    // this key and then leaves the proposal alone.
    proposal["script_inspection_unavailable"] = Json{{"error", truncate_chars(outcome.error(), 300)}, {"path", path_text}};
    return true;
  }
  if (!*outcome) return false;
  Json report = std::move(**outcome);
  report["path"] = path_text;
  proposal["script_inspection"] = std::move(report);
  return true;
}

namespace {

// In characters, twice the 2400 that a single report's excerpt may have.
constexpr std::size_t kMergedExcerptChars = 4800;

// Forms the union of two string lists; the result is sorted and free of duplicates, and items that
// are not strings are dropped. If `from` is not a list, `into` stays as it is.
void join_inspection_strings(Json& into, const Json& from) {
  if (!from.is_array()) return;
  std::set<std::string> joined;
  if (into.is_array()) {
    for (const Json& each : into)
      if (each.is_string()) joined.insert(each.get<std::string>());
  }
  for (const Json& each : from)
    if (each.is_string()) joined.insert(each.get<std::string>());
  into = joined;
}

void append_inspection_items(Json& into, const Json& from, const std::string& path) {
  if (!into.is_array()) into = Json::array();
  if (!from.is_array()) return;
  // Iterates over copies, because each object gets the path of its module added. Without it, the
  // line numbers of several files could not be told apart in one list.
  for (Json each : from) {
    if (each.is_object()) each["path"] = path;
    into.push_back(std::move(each));
  }
}

}  // namespace

// Folds the modules' reports into the script's report, which must already be in the proposal.
// Without one, or when the script itself could not be read, nothing is changed.
void merge_module_inspections(Json& proposal, const std::vector<std::filesystem::path>& modules) {
  if (modules.empty() || proposal.contains("script_inspection_unavailable")) return;
  auto found = proposal.find("script_inspection");
  if (found == proposal.end() || !found->is_object()) return;
  Json& report = *found;
  Json inspected = Json::array();
  // Modules beyond the limit are not read, so the merged report is marked truncated from the
  // start.
  bool truncated = modules.size() > kInspectedModuleLimit;
  for (std::size_t i = 0; i < modules.size() && i < kInspectedModuleLimit; ++i) {
    const std::string path_text = sanitize_utf8(modules[i].native());
    auto outcome = inspect_script(modules[i]);
    if (!outcome) {
      // One unreadable module ends the merge. What was merged before stays in the report, but
      // modules_inspected is not set.
      proposal["script_inspection_unavailable"] =
          Json{{"error", truncate_chars(outcome.error(), 300)}, {"path", path_text}};
      return;
    }
    // A module whose extension names no known script language has no report and is not listed as
    // inspected.
    if (!*outcome) continue;
    const Json& module = **outcome;
    for (std::string_view key : {"destructive_operation", "dynamic_code", "file_mutation", "network_access",
                                 "obfuscation", "package_install", "permission_change", "persistence",
                                 "privilege_escalation", "process_spawn", "sensitive_file_access", "env_access",
                                 "truncated"}) {
      const std::string k(key);
      // A flag can only go from false to true, so a module cannot take back what the script or an
      // earlier module set.
      report[k] = report.value(k, false) || module.value(k, false);
    }
    if (module.value("analysis_status", "complete") != "complete") truncated = true;
    for (std::string_view key : {"file_reads", "file_writes", "imports", "urls"}) {
      const std::string k(key);
      if (module.contains(k)) join_inspection_strings(report[k], module[k]);
    }
    // Only modules with markers add to the excerpt, which leaves its limited length to the lines
    // that raised a finding.
    const bool marked = module.contains("risk_markers") && !module["risk_markers"].empty();
    append_inspection_items(report["risk_markers"], module.value("risk_markers", Json::array()), path_text);
    append_inspection_items(report["risk_facts"], module.value("risk_facts", Json::array()), path_text);
    report["bytes_scanned"] = report.value("bytes_scanned", std::size_t{0}) + module.value("bytes_scanned", std::size_t{0});
    if (marked) {
      std::string excerpt = report.value("review_excerpt_redacted", std::string());
      excerpt += concat("\n--- ", path_text, "\n", module.value("review_excerpt_redacted", std::string()));
      // The limit is applied after each module, so once it is reached, text from later modules is
      // cut off.
      report["review_excerpt_redacted"] = truncate_chars(excerpt, kMergedExcerptChars);
    }
    inspected.push_back(path_text);
  }
  // Both keys are set together, because either one may be read to learn that the inspection is
  // incomplete.
  if (truncated) {
    report["truncated"] = true;
    report["analysis_status"] = "truncated";
  }
  report["modules_inspected"] = std::move(inspected);
}

}  // namespace halvet
