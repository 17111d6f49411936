#include "tools/exec/tool_exec_policy.h"

#include <algorithm>
#include <array>

#include "infra/crypto.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using ExecWords = std::span<const std::string_view>;

bool exec_word_in(std::string_view text, ExecWords words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}
bool exec_any_arg_in(std::span<const std::string> args, ExecWords words) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return exec_word_in(arg, words); });
}
std::vector<std::string> exec_sorted_unique_trimmed(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

constexpr std::array<std::string_view, 11> kRgValueOptions = {
    "-e", "-f", "-g", "--glob", "--type", "-t", "-T", "--pre-glob", "--iglob", "--file", "--files-from"};
constexpr std::array<std::string_view, 4> kHeadTailValueOptions = {"-n", "--lines", "-c", "--bytes"};
constexpr std::array<std::string_view, 2> kTarValueOptions = {"-f", "--file"};
constexpr std::array<std::string_view, 13> kSshValueOptions = {"-L", "-R", "-D", "-o", "-p", "-P", "-i",
                                                               "-F", "-J", "-b", "-l", "-S", "-W"};

std::vector<std::string> exec_path_operands(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 15> kAllOperands = {
      "ls", "rm", "mv", "cp", "ln", "wc", "cat", "file", "stat", "chmod", "chown", "install", "chflags",
      "zipinfo", "truncate"};
  if (exec_word_in(program, kAllOperands)) return positional_operands(args, {});
  if (program == "rg") {
    std::vector<std::string> operands = positional_operands(args, kRgValueOptions);
    static constexpr std::array<std::string_view, 3> kPatternOptions = {"-e", "-f", "--file"};
    if (!exec_any_arg_in(args, kPatternOptions) && !operands.empty()) operands.erase(operands.begin());
    return operands;
  }
  if (program == "head" || program == "tail") return positional_operands(args, kHeadTailValueOptions);
  if (program == "find") return find_start_paths(args);
  auto only = [](std::vector<std::string> operands, std::size_t index) {
    if (operands.size() <= index) return std::vector<std::string>{};
    return std::vector<std::string>{std::move(operands[index])};
  };
  if (program == "tar") return only(positional_operands(args, kTarValueOptions), 0);
  if (program == "unzip") return only(positional_operands(args, {}), 0);
  if (program == "7z") return only(positional_operands(args, {}), 1);
  return {};
}

std::vector<std::string> exec_remote_targets(std::string_view program, std::span<const std::string> args) {
  std::vector<std::string> out;
  if (program == "nc" || program == "ncat" || program == "netcat" || program == "socat") {
    std::vector<std::string> operands = positional_operands(args, {});
    if (operands.size() > 2) operands.resize(2);
    return operands;
  }
  auto remote_only = [&](const std::vector<std::string>& operands) {
    for (const std::string& operand : operands) {
      if (is_remote_target(operand)) out.push_back(operand);
    }
    return out;
  };
  if (program == "rsync") return remote_only(positional_operands(args, {}));
  if (program == "ssh" || program == "scp" || program == "sftp" || program == "mosh") {
    return remote_only(positional_operands(args, kSshValueOptions));
  }
  if (program == "curl" || program == "wget") {
    for (const std::string& arg : args) {
      if (is_url_argument(arg)) out.push_back(arg);
    }
  }
  return out;
}

bool exec_shell_trampoline(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 5> kShells = {"sh", "zsh", "bash", "dash", "fish"};
  static constexpr std::array<std::string_view, 6> kShellFlags = {"-c",      "-lc",       "-ic",
                                                                  "--login", "--command", "--interactive"};
  static constexpr std::array<std::string_view, 6> kInterpreters = {"node",   "perl",    "ruby",
                                                                    "python", "python3", "osascript"};
  static constexpr std::array<std::string_view, 2> kCodeFlags = {"-c", "-e"};
  static constexpr std::array<std::string_view, 3> kPwshFlags = {"-c", "-command", "-Command"};
  if (exec_word_in(program, kShells)) return exec_any_arg_in(args, kShellFlags);
  if (exec_word_in(program, kInterpreters)) return exec_any_arg_in(args, kCodeFlags);
  if (program == "pwsh" || program == "powershell") return exec_any_arg_in(args, kPwshFlags);
  if (program == "xargs" && args.size() >= 2) {
    static constexpr std::array<std::string_view, 4> kXargsShells = {"sh", "zsh", "bash", "dash"};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (exec_word_in(args[i], kXargsShells) && args[i + 1] == "-c") return true;
    }
  }
  return false;
}

// What an unzip or zipinfo command does, read as Info-ZIP reads it: options before one
// archive, then member names; "-p"/"-c" print members and win over a listing option;
// "-o", "-d", an update option or no mode at all extract.
enum class UnzipMode : std::uint8_t { list, read, extract, other };
struct UnzipCommand {
  UnzipMode mode = UnzipMode::other;
  std::string archive;
};

UnzipCommand parse_unzip_command(std::string_view program, std::span<const std::string> args) {
  // zipinfo's display options (-M pipes through a pager, so it is left out); for unzip,
  // the listing options and quiet.
  static constexpr std::string_view kZipinfoOptions = "12smlvhtTzC";
  static constexpr std::string_view kUnzipListOptions = "lvq";
  static constexpr std::string_view kUnzipReadOptions = "pcqalv";
  static constexpr std::string_view kUnzipExtractOptions = "odfunjUC";
  bool zipinfo = program == "zipinfo";
  std::string options;
  std::size_t i = 0;
  if (!zipinfo && !args.empty() && args[0] == "-Z") {
    zipinfo = true;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty()) continue;
    if (arg == "--" || !starts_with(arg, "-") || arg.size() < 2) break;
    options.append(arg.substr(1));
  }
  UnzipCommand out;
  std::size_t operands = 0;
  bool option_after_archive = false;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty()) continue;
    if (operands == 0 && arg == "--") continue;
    if (starts_with(arg, "-")) {
      option_after_archive = true;
      continue;
    }
    if (operands++ == 0) out.archive = std::string(arg);
  }
  auto only = [&](std::string_view allowed) { return options.find_first_not_of(allowed) == std::string::npos; };
  auto has = [&](std::string_view any) { return options.find_first_of(any) != std::string::npos; };
  if (zipinfo) {
    out.mode = only(kZipinfoOptions) && !option_after_archive && operands >= 1 ? UnzipMode::list : UnzipMode::other;
    return out;
  }
  if (has("pc")) {
    out.mode = only(kUnzipReadOptions) && !option_after_archive && operands >= 1 ? UnzipMode::read : UnzipMode::other;
    return out;
  }
  if (has(kUnzipExtractOptions) || option_after_archive || !has("lvtzZ")) {
    out.mode = operands >= 1 || has("d") ? UnzipMode::extract : UnzipMode::other;
    return out;
  }
  out.mode = only(kUnzipListOptions) && has("lv") && operands >= 1 ? UnzipMode::list : UnzipMode::other;
  return out;
}

bool exec_mutation(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 11> kAlways = {"rm",   "mv",    "cp",      "dd",      "ln",      "tee",
                                                               "chmod", "chown", "install", "chflags", "truncate"};
  if (exec_word_in(program, kAlways)) return true;
  if (program == "unzip") return parse_unzip_command(program, args).mode == UnzipMode::extract;
  if (program == "sed") {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return starts_with(trim_start(arg), "-i"); });
  }
  if (program == "find") {
    static constexpr std::array<std::string_view, 5> kActions = {"-ok", "-exec", "-okdir", "-delete", "-execdir"};
    return exec_any_arg_in(args, kActions);
  }
  return false;
}

bool exec_is_sensitive_component(std::string_view component) {
  static constexpr std::array<std::string_view, 16> kNames = {
      ".ssh",    ".aws",    ".env",     ".kube",       ".gnupg",      ".npmrc",          ".netrc",  "id_rsa",
      "id_dsa",  ".docker", ".pypirc",  "id_ecdsa",    "id_ed25519",  "known_hosts",     "authorized_keys",
      ".git-credentials"};
  if (exec_word_in(component, kNames) || starts_with(component, ".env.")) return true;
  if (scalar_count(component) < 4) return false;
  return ends_with(component, ".pem") || ends_with(component, ".key") || ends_with(component, ".p12") ||
         ends_with(component, ".pfx");
}

// Components of a path text: the root as "/", then every name between separators.
bool exec_has_sensitive_component(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t next = path.find_first_of("/\\", pos);
    const std::string_view piece = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!piece.empty() && exec_is_sensitive_component(ascii_lower(piece))) return true;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return false;
}

bool exec_secret_marker(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 5> kSubstrings = {"authorization:", "cookie:", "token=", "secret=",
                                                                  "password="};
  static constexpr std::array<std::string_view, 3> kOptions = {"-u", "--user", "--password"};
  for (const std::string& arg : args) {
    const std::string lower = ascii_lower(arg);
    if (exec_word_in(lower, kOptions)) return true;
    for (std::string_view marker : kSubstrings) {
      if (contains_text(lower, marker)) return true;
    }
  }
  return false;
}

// The canonical form of a path text, relative ones joined to the working folder first.
std::optional<fs::path> exec_canonical_from(std::string_view text, std::string_view cwd) {
  fs::path path(text);
  if (!path.is_absolute()) {
    if (cwd.empty()) return std::nullopt;
    path = fs::path(cwd) / path;
  }
  auto canonical = canonicalize_lenient(path.string());
  if (!canonical) return std::nullopt;
  return fs::path(*canonical);
}

// `child` equals `root` or lies below it, compared component by component.
bool exec_path_inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    while (c != child.end() && c->empty()) ++c;
    if (c == child.end() || *c != part) return false;
    ++c;
  }
  return true;
}

bool exec_is_process_view(const fs::path& path) {
  const std::string text = path.native();
  return text == "/proc" || text.starts_with("/proc/") || text == "/dev/fd" || text.starts_with("/dev/fd/") ||
         text == "/dev/stdin" || text == "/dev/stdout" || text == "/dev/stderr";
}

// The executable's target as the child sees it: a relative path taken from the child's
// working folder, every link followed component by component. None, with `through_proc`
// set, when a step passes through /proc or /dev/fd (their "self" is whoever resolves the
// path, so this process cannot tell what the child will run); none for a loop of links.
std::optional<fs::path> exec_child_canonical(const fs::path& input, std::string_view cwd, bool& through_proc) {
  const fs::path start = input.is_absolute() ? input : fs::path(cwd) / input;
  if (!start.is_absolute()) return std::nullopt;
  std::vector<std::string> rest;  // components still to walk, the next one last
  for (const fs::path& part : start.relative_path()) rest.insert(rest.begin(), part.string());
  fs::path done = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    if (exec_is_process_view(next)) {
      through_proc = true;
      return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec)) || ec) {
      done = next;  // a plain entry, or one that does not exist: the rest is taken as written
      continue;
    }
    if (++links > 40) return std::nullopt;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) done = "/";
    std::vector<std::string> parts;
    for (const fs::path& piece : target.relative_path()) parts.push_back(piece.string());
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  }
  return done;
}

bool exec_path_in_any_root(const fs::path& path, std::span<const std::string> roots, std::string_view cwd) {
  for (const std::string& root : roots) {
    const auto canonical_root = exec_canonical_from(root, cwd);
    if (canonical_root && exec_path_inside(path, *canonical_root)) return true;
  }
  return false;
}

// One path the command opens, held to the workspace as a read operand is.
bool exec_path_in_workspace(const ExecCommandFacts& facts, std::string_view text) {
  const auto root = exec_canonical_from(facts.workspace_root, facts.cwd_path);
  const auto path = exec_canonical_from(trim(text), facts.cwd_path);
  return root && path && !trim(text).empty() && exec_path_inside(*path, *root);
}

bool exec_is_clean_command(const ExecCommandFacts& facts) {
  return !facts.background_flag && !facts.executable_through_proc && !facts.shell_trampoline_flag && !facts.mutation_flag &&
         !facts.sensitive_path_flag && !facts.executable_in_session_roots && facts.env_keys.empty() &&
         facts.remote_targets.empty();
}

// Options a program takes with a value that changes what it does: the exact option, its
// "=" form, and for long options every unambiguous abbreviation down to `min_long`
// characters; a short option also counts inside a cluster of short options.
bool exec_has_option(std::span<const std::string> args, std::string_view long_option, std::size_t min_long,
                char short_option) {
  for (const std::string& arg : args) {
    if (starts_with(arg, "--")) {
      const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
      if (name.size() >= min_long && starts_with(long_option, name)) return true;
    } else if (short_option != 0 && arg.size() > 1 && arg[0] == '-' && arg.find(short_option) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ---- Options of the read-only programs --------------------------------------------------
// Each allow-listed program's options are read as the program reads them: a long option by
// its full name or, for getopt_long programs, any prefix naming one option; short options
// alone or clustered, a value either in the rest of the cluster or in the next argument.
// An option the table does not know, an ambiguous prefix or a missing value makes the
// command ask: the program's own reading of it cannot be predicted.

enum class ReadOptArg : std::uint8_t { none, required, optional };
enum class ReadOptUse : std::uint8_t {
  plain,       // changes only the output
  file,        // the value names a file that is read
  file_list,   // the value is a ':'-separated list of files that are read
  refuse,      // reads past the operands (names from a file, links, recursion) or never ends
  pattern,     // rg: the value is a pattern, so the first operand is a path
  unrestricted,  // rg -u: twice or more also searches hidden and ignored files
};
struct ReadOption {
  std::string_view long_name;  // without "--"; empty: short only
  char short_name = 0;         // 0: long only
  ReadOptArg arg = ReadOptArg::none;
  ReadOptUse use = ReadOptUse::plain;
};
struct ReadGrammar {
  std::span<const ReadOption> options;
  bool long_prefixes = true;    // getopt_long: an unambiguous prefix names the option
  bool digit_counts = false;    // head/tail: -NUM is a line count
};

using RA = ReadOptArg;
using RU = ReadOptUse;

constexpr ReadOption kLsOptions[] = {
    {"all", 'a'}, {"almost-all", 'A'}, {"author"}, {"escape", 'b'}, {"block-size", 0, RA::required},
    {"ignore-backups", 'B'}, {"", 'c'}, {"", 'C'}, {"color", 0, RA::optional}, {"directory", 'd'},
    {"dired", 'D'}, {"", 'f'}, {"classify", 'F', RA::optional}, {"file-type"}, {"format", 0, RA::required},
    {"full-time"}, {"", 'g'}, {"group-directories-first"}, {"no-group", 'G'}, {"human-readable", 'h'},
    {"si"}, {"dereference-command-line", 'H'}, {"dereference-command-line-symlink-to-dir"},
    {"hide", 0, RA::required}, {"hyperlink", 0, RA::optional}, {"indicator-style", 0, RA::required},
    {"inode", 'i'}, {"ignore", 'I', RA::required}, {"kibibytes", 'k'}, {"", 'l'},
    {"dereference", 'L', RA::none, RU::refuse}, {"", 'm'}, {"numeric-uid-gid", 'n'}, {"literal", 'N'},
    {"", 'o'}, {"", 'p'}, {"hide-control-chars", 'q'}, {"show-control-chars"}, {"quote-name", 'Q'},
    {"quoting-style", 0, RA::required}, {"reverse", 'r'}, {"recursive", 'R', RA::none, RU::refuse},
    {"size", 's'}, {"", 'S'}, {"sort", 0, RA::required}, {"time", 0, RA::required},
    {"time-style", 0, RA::required}, {"", 't'}, {"tabsize", 'T', RA::required}, {"", 'u'}, {"", 'U'},
    {"", 'v'}, {"width", 'w', RA::required}, {"", 'x'}, {"", 'X'}, {"context", 'Z'}, {"zero"}, {"", '1'},
    {"help"}, {"version"}};
constexpr ReadOption kWcOptions[] = {
    {"bytes", 'c'}, {"chars", 'm'}, {"lines", 'l'}, {"files0-from", 0, RA::required, RU::refuse},
    {"max-line-length", 'L'}, {"words", 'w'}, {"total", 0, RA::required}, {"help"}, {"version"}};
constexpr ReadOption kCatOptions[] = {
    {"show-all", 'A'}, {"number-nonblank", 'b'}, {"", 'e'}, {"show-ends", 'E'}, {"number", 'n'},
    {"squeeze-blank", 's'}, {"", 't'}, {"show-tabs", 'T'}, {"", 'u'}, {"show-nonprinting", 'v'},
    {"help"}, {"version"}};
constexpr ReadOption kHeadOptions[] = {
    {"bytes", 'c', RA::required}, {"lines", 'n', RA::required}, {"quiet", 'q'}, {"silent"},
    {"verbose", 'v'}, {"zero-terminated", 'z'}, {"help"}, {"version"}};
constexpr ReadOption kTailOptions[] = {
    {"bytes", 'c', RA::required}, {"follow", 'f', RA::optional, RU::refuse}, {"", 'F', RA::none, RU::refuse},
    {"lines", 'n', RA::required}, {"max-unchanged-stats", 0, RA::required}, {"pid", 0, RA::required},
    {"quiet", 'q'}, {"silent"}, {"retry"}, {"sleep-interval", 's', RA::required}, {"verbose", 'v'},
    {"zero-terminated", 'z'}, {"help"}, {"version"}};
constexpr ReadOption kFileOptions[] = {
    {"apple"}, {"brief", 'b'}, {"compile", 'C', RA::none, RU::refuse}, {"checking-printout", 'c'},
    {"", 'd'}, {"", 'E'}, {"exclude", 'e', RA::required}, {"exclude-quiet", 0, RA::required},
    {"extension"}, {"separator", 'F', RA::required}, {"files-from", 'f', RA::required, RU::refuse},
    {"no-dereference", 'h'}, {"mime", 'i'}, {"mime-type"}, {"mime-encoding"}, {"keep-going", 'k'},
    {"dereference", 'L'}, {"list", 'l'}, {"magic-file", 'm', RA::required, RU::file_list},
    {"no-pad", 'N'}, {"no-buffer", 'n'}, {"preserve-date", 'p'}, {"parameter", 'P', RA::required},
    {"raw", 'r'}, {"special-files", 's'}, {"no-sandbox", 'S'}, {"version", 'v'}, {"uncompress", 'z'},
    {"uncompress-noreport", 'Z'}, {"print0", '0'}, {"help"}};
constexpr ReadOption kStatOptions[] = {
    {"dereference", 'L'}, {"file-system", 'f'}, {"format", 'c', RA::required}, {"printf", 0, RA::required},
    {"terse", 't'}, {"cached", 0, RA::required}, {"help"}, {"version"}};
// ripgrep reads long options only by their full names.
constexpr ReadOption kRgOptions[] = {
    {"after-context", 'A', RA::required}, {"before-context", 'B', RA::required}, {"context", 'C', RA::required},
    {"regexp", 'e', RA::required, RU::pattern}, {"encoding", 'E', RA::required},
    {"file", 'f', RA::required, RU::refuse}, {"files", 0, RA::none, RU::refuse},
    {"files-from", 0, RA::required, RU::refuse}, {"glob", 'g', RA::required}, {"iglob", 0, RA::required},
    {"threads", 'j', RA::required}, {"max-columns", 'M', RA::required}, {"max-count", 'm', RA::required},
    {"max-depth", 'd', RA::required}, {"maxdepth", 0, RA::required}, {"max-filesize", 0, RA::required},
    {"replace", 'r', RA::required}, {"type", 't', RA::required}, {"type-not", 'T', RA::required},
    {"type-add", 0, RA::required}, {"type-clear", 0, RA::required}, {"colors", 0, RA::required},
    {"color", 0, RA::required}, {"context-separator", 0, RA::required},
    {"field-context-separator", 0, RA::required}, {"field-match-separator", 0, RA::required},
    {"path-separator", 0, RA::required}, {"dfa-size-limit", 0, RA::required},
    {"regex-size-limit", 0, RA::required}, {"engine", 0, RA::required}, {"sort", 0, RA::required},
    {"sortr", 0, RA::required}, {"pre", 0, RA::required, RU::refuse}, {"pre-glob", 0, RA::required},
    {"ignore-file", 0, RA::required, RU::file}, {"hostname-bin", 0, RA::required, RU::refuse},
    {"hyperlink-format", 0, RA::required}, {"hidden", '.', RA::none, RU::refuse},
    {"follow", 'L', RA::none, RU::refuse}, {"unrestricted", 'u', RA::none, RU::unrestricted},
    {"text", 'a'}, {"byte-offset", 'b'}, {"count", 'c'}, {"count-matches"}, {"fixed-strings", 'F'},
    {"with-filename", 'H'}, {"no-filename", 'I'}, {"help", 'h'}, {"ignore-case", 'i'}, {"smart-case", 'S'},
    {"case-sensitive", 's'}, {"files-with-matches", 'l'}, {"files-without-match"}, {"line-number", 'n'},
    {"no-line-number", 'N'}, {"only-matching", 'o'}, {"pretty", 'p'}, {"quiet", 'q'},
    {"invert-match", 'v'}, {"version", 'V'}, {"word-regexp", 'w'}, {"line-regexp", 'x'},
    {"search-zip", 'z'}, {"null", '0'}, {"null-data"}, {"pcre2", 'P'}, {"multiline", 'U'},
    {"multiline-dotall"}, {"json"}, {"no-heading"}, {"heading"}, {"column"}, {"no-column"}, {"vimgrep"},
    {"stats"}, {"trim"}, {"no-ignore"}, {"no-ignore-vcs"}, {"no-ignore-dot"}, {"no-ignore-exclude"},
    {"no-ignore-files"}, {"no-ignore-global"}, {"no-ignore-parent"}, {"no-messages"}, {"no-config"},
    {"type-list"}, {"debug"}, {"trace"}, {"line-buffered"}, {"block-buffered"}, {"mmap"}, {"no-mmap"},
    {"one-file-system"}, {"passthru"}, {"binary"}, {"no-binary"}, {"crlf"}, {"no-unicode"},
    {"no-require-git"}, {"include-zero"}, {"sort-files"}, {"glob-case-insensitive"},
    {"max-columns-preview"}, {"auto-hybrid-regex"}, {"no-pcre2-unicode"}, {"no-ignore-messages"},
    {"no-follow"}, {"no-hidden"}, {"no-text"}, {"no-search-zip"}, {"no-fixed-strings"}, {"no-crlf"},
    {"no-pre"}, {"no-stats"}, {"no-invert-match"}, {"no-byte-offset"}, {"no-context-separator"},
    {"no-include-zero"}, {"no-line-buffered"}, {"no-block-buffered"}, {"no-multiline"},
    {"no-multiline-dotall"}, {"no-one-file-system"}, {"no-sort-files"}, {"no-trim"}, {"no-json"},
    {"no-max-columns-preview"}, {"no-glob-case-insensitive"}};

// date prints only with these; -s and the operand MMDDhhmm set the clock, -f echoes any
// file's lines in its errors, -r reads a file's time (held to the workspace).
constexpr ReadOption kDateOptions[] = {
    {"date", 'd', RA::required}, {"debug"}, {"file", 'f', RA::required, RU::refuse},
    {"iso-8601", 'I', RA::optional}, {"resolution"}, {"rfc-email", 'R'}, {"rfc-3339", 0, RA::required},
    {"reference", 'r', RA::required, RU::file}, {"set", 's', RA::required, RU::refuse}, {"utc", 'u'},
    {"universal"}, {"help"}, {"version"}};

std::optional<ReadGrammar> read_grammar(std::string_view program) {
  if (program == "ls") return ReadGrammar{kLsOptions};
  if (program == "wc") return ReadGrammar{kWcOptions};
  if (program == "cat") return ReadGrammar{kCatOptions};
  if (program == "head") return ReadGrammar{kHeadOptions, true, true};
  if (program == "tail") return ReadGrammar{kTailOptions, true, true};
  if (program == "file") return ReadGrammar{kFileOptions};
  if (program == "stat") return ReadGrammar{kStatOptions};
  if (program == "rg") return ReadGrammar{kRgOptions, false};
  return std::nullopt;
}

// What a read-only program will open: its path operands and the files named by option
// values; `refused` when an option reads past them or the options cannot be read.
struct ReadPlan {
  std::vector<std::string> operands;
  std::vector<std::string> option_files;
  bool refused = false;
  bool pattern_given = false;
  int unrestricted = 0;
};

const ReadOption* read_long_option(const ReadGrammar& grammar, std::string_view name) {
  const ReadOption* found = nullptr;
  for (const ReadOption& option : grammar.options) {
    if (option.long_name.empty()) continue;
    if (option.long_name == name) return &option;
    if (!grammar.long_prefixes || !starts_with(option.long_name, name)) continue;
    if (found) return nullptr;  // ambiguous: the program refuses it
    found = &option;
  }
  return found;
}

const ReadOption* read_short_option(const ReadGrammar& grammar, char name) {
  for (const ReadOption& option : grammar.options) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

void apply_read_option(ReadPlan& plan, const ReadOption& option, std::optional<std::string_view> value) {
  switch (option.use) {
    case RU::plain: break;
    case RU::refuse: plan.refused = true; break;
    case RU::pattern: plan.pattern_given = true; break;
    case RU::unrestricted: ++plan.unrestricted; break;
    case RU::file:
      if (value) plan.option_files.emplace_back(*value);
      break;
    case RU::file_list:
      if (value) {
        for (std::string_view rest = *value; ;) {
          const std::size_t colon = rest.find(':');
          const std::string_view piece = rest.substr(0, colon);
          if (!piece.empty()) plan.option_files.emplace_back(piece);
          if (colon == std::string_view::npos) break;
          rest.remove_prefix(colon + 1);
        }
      }
      break;
  }
  // A file value that is empty still names the working folder's entry "": nothing to read.
  if ((option.use == RU::file || option.use == RU::file_list) && value && value->empty()) plan.refused = true;
}

ReadPlan read_program_options(const ReadGrammar& grammar, std::span<const std::string> args) {
  ReadPlan plan;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size() && !plan.refused; ++i) {
    const std::string_view arg = trim(args[i]);
    if (arg.empty()) continue;
    if (options_ended || arg == "-" || !starts_with(arg, "-")) {
      if (arg != "-") plan.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    auto next_value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return trim(args[++i]);
    };
    if (starts_with(arg, "--")) {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      const ReadOption* option = read_long_option(grammar, body.substr(0, eq));
      if (!option || (option->arg == RA::none && eq != std::string_view::npos)) {
        plan.refused = true;
        break;
      }
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (option->arg == RA::required) {
        value = next_value();
        if (!value) plan.refused = true;
      }
      apply_read_option(plan, *option, value);
      continue;
    }
    for (std::size_t j = 1; j < arg.size() && !plan.refused; ++j) {
      const char c = arg[j];
      if (grammar.digit_counts && c >= '0' && c <= '9') continue;
      const ReadOption* option = read_short_option(grammar, c);
      if (!option) {
        plan.refused = true;
        break;
      }
      if (option->arg == RA::none) {
        apply_read_option(plan, *option, std::nullopt);
        continue;
      }
      std::optional<std::string_view> value;
      if (j + 1 < arg.size()) {
        value = arg.substr(j + 1);
      } else if (option->arg == RA::required) {
        value = next_value();
        if (!value) plan.refused = true;
      }
      apply_read_option(plan, *option, value);
      break;
    }
  }
  if (plan.unrestricted >= 2) plan.refused = true;
  return plan;
}

struct ExecClassInfo {
  std::string_view name, level, reason, safer;
};
constexpr std::array<ExecClassInfo, 12> kExecClasses = {{
    {"safe_read_only", "low", "Read-only local inspection in the current workspace.",
     "Prefer files for direct file and directory inspection when available."},
    {"system_metadata", "low", "Low-risk local system metadata lookup.", ""},
    {"tool_probe", "low", "Low-risk local tool availability or version probe.", ""},
    {"archive_listing", "low", "Read-only archive listing without extracting files.", ""},
    {"local_repeatable_process", "high", "Local foreground command outside the automatic low-risk allowlist.", ""},
    {"network_remote", "high", "Command can access remote hosts or network resources.",
     "Prefer web_fetch for URL retrieval when possible."},
    {"filesystem_mutation", "high", "Command can modify, overwrite, or delete local files.", ""},
    {"shell_trampoline", "high", "Command executes embedded shell or interpreter code.",
     "Prefer structured exec args or python.run for scripts."},
    {"sensitive_read", "high", "Command may read credentials, secrets, or sensitive local metadata.", ""},
    {"supply_chain", "high", "Command can install dependencies or fetch code into the workspace.",
     "Prefer runtime.apply_sync for managed Python dependency setup."},
    {"persistence", "high", "Command starts a background or persistent process.", ""},
    {"privilege_system", "high", "Command crosses local privilege or system boundaries.", ""},
}};

std::optional<std::string> destination_summary(const ExecCommandFacts& facts) {
  std::string text;
  if (!facts.remote_targets.empty()) {
    text = "Remote target " + join_texts(facts.remote_targets, ", ");
  } else {
    std::vector<std::string> names;
    for (const std::string& operand : facts.path_operands) {
      const fs::path name = fs::path(operand).filename();
      const std::string text_name = name.string();
      if (!text_name.empty() && text_name != "." && text_name != "..") names.push_back(text_name);
    }
    if (names.empty()) return std::nullopt;
    text = "Targets " + join_texts(names, ", ");
  }
  return truncate_chars(text, 120);
}

std::optional<std::pair<ExecRiskClass, std::string_view>> exec_network_class(const ExecCommandFacts& facts) {
  const std::string& p = facts.program;
  std::string_view access;
  if (p == "curl" || p == "wget") {
    access = "http_fetch";
  } else if (p == "ssh") {
    static constexpr std::array<std::string_view, 3> kForward = {"-L", "-R", "-D"};
    access = exec_any_arg_in(facts.args, kForward) ? "port_forward" : "remote_shell";
  } else if (p == "scp" || p == "sftp") {
    access = "remote_transfer";
  } else if (p == "nc" || p == "ncat" || p == "netcat" || p == "socat") {
    access = "socket_connect";
  } else if (p == "rsync" || p == "mosh" || !facts.remote_targets.empty()) {
    access = "remote_access";
  } else {
    return std::nullopt;
  }
  return std::pair{ExecRiskClass::network_remote, access};
}

bool exec_is_package_install(const ExecCommandFacts& facts) {
  const std::string& p = facts.program;
  const std::string_view first = facts.args.empty() ? std::string_view() : std::string_view(facts.args[0]);
  const std::string_view second = facts.args.size() < 2 ? std::string_view() : std::string_view(facts.args[1]);
  if (p == "uv") return first == "pip" || first == "sync";
  if (p == "go") return first == "get";
  if (p == "pip" || p == "poetry" || p == "brew") return first == "install";
  if (p == "npm" || p == "pnpm" || p == "yarn") return first == "ci" || first == "add" || first == "install";
  if (p == "apt" || p == "apt-get" || p == "yum") return first == "update" || first == "install";
  if (p == "cargo") return first == "add";
  if (p == "git") return first == "clone" || (first == "submodule" && second == "update");
  return false;
}

}  // namespace

std::string_view exec_risk_class_name(ExecRiskClass risk_class) {
  return kExecClasses[static_cast<std::size_t>(risk_class)].name;
}

std::string normalize_program_name(std::string_view text) {
  const std::size_t slash = text.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const bool ordinary = !last.empty() && last != "." && last != ".." && is_valid_utf8(last);
  return ascii_lower(trim(ordinary ? last : text));
}

std::vector<std::string> positional_operands(std::span<const std::string> args,
                                             std::span<const std::string_view> value_options) {
  std::vector<std::string> out;
  bool options_ended = false;
  bool skip_value = false;
  for (const std::string& raw : args) {
    const std::string_view arg = trim(raw);
    if (arg.empty()) continue;
    if (options_ended) {
      out.emplace_back(arg);
      continue;
    }
    if (skip_value) {
      skip_value = false;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
    } else if (exec_word_in(arg, value_options)) {
      skip_value = true;
    } else if (!starts_with(arg, "-")) {
      out.emplace_back(arg);
    }
  }
  return out;
}

std::vector<std::string> find_start_paths(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const std::string& raw : args) {
    const std::string_view arg = trim(raw);
    if (arg.empty()) continue;
    if (starts_with(arg, "-") || arg == "!" || arg == "(" || arg == ")") break;
    out.emplace_back(arg);
  }
  return out;
}

bool is_url_argument(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return starts_with(lower, "http://") || starts_with(lower, "https://") || starts_with(lower, "ftp://") ||
         starts_with(lower, "ftps://") || starts_with(lower, "rsync://");
}

bool is_remote_target(std::string_view text) {
  if (is_url_argument(text)) return true;
  if (text.empty() || starts_with(text, "/") || starts_with(text, "./") || starts_with(text, "../")) return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  return contains_text(text, "@") || contains_text(text, ":");
}

ExecCommandFacts build_exec_command_facts(const ExecClassifierInput& input) {
  ExecCommandFacts facts;
  if (input.resolved_executable) {
    facts.executable_text = sanitize_utf8(input.resolved_executable->native());
    facts.program = normalize_program_name(*facts.executable_text);
  } else {
    facts.program = normalize_program_name(input.command);
  }
  facts.args.reserve(input.args.size());
  for (const std::string& arg : input.args) facts.args.emplace_back(trim(arg));
  facts.cwd_path = std::string(trim(input.cwd_path));
  facts.workspace_root = std::string(trim(input.workspace_root));
  facts.session_roots = exec_sorted_unique_trimmed(input.session_roots);
  facts.env_keys = exec_sorted_unique_trimmed(input.env_keys);
  facts.env_overrides = input.env_overrides;
  facts.path_operands = exec_path_operands(facts.program, facts.args);
  facts.remote_targets = exec_remote_targets(facts.program, facts.args);
  facts.background_flag = input.background;
  facts.shell_trampoline_flag = exec_shell_trampoline(facts.program, facts.args);
  facts.mutation_flag = exec_mutation(facts.program, facts.args);
  facts.sensitive_path_flag = std::any_of(facts.path_operands.begin(), facts.path_operands.end(),
                                          [](const std::string& operand) { return exec_has_sensitive_component(trim(operand)); });
  facts.secret_marker_flag = exec_secret_marker(facts.args);
  if (input.resolved_executable) {
    // Both the path as named (a link planted in the session) and its target count.
    bool through_proc = false;
    const fs::path named = input.resolved_executable->is_absolute() ? *input.resolved_executable
                                                                    : fs::path(facts.cwd_path) / *input.resolved_executable;
    const std::optional<fs::path> target = exec_child_canonical(named, facts.cwd_path, through_proc);
    facts.executable_through_proc = through_proc;
    if (target) facts.executable_canonical = sanitize_utf8(target->native());
    const fs::path named_parent = exec_child_canonical(named.parent_path(), facts.cwd_path, through_proc)
                                      .value_or(named.parent_path());
    facts.executable_in_session_roots =
        through_proc || !target || exec_path_in_any_root(*target, facts.session_roots, facts.cwd_path) ||
        exec_path_in_any_root(named_parent / named.filename(), facts.session_roots, facts.cwd_path);
  }
  return facts;
}

bool paths_within_workspace(const ExecCommandFacts& facts) {
  const auto root = exec_canonical_from(facts.workspace_root, facts.cwd_path);
  if (!root) return false;
  bool any_operand = false;
  for (const std::string& operand : facts.path_operands) {
    const std::string_view text = trim(operand);
    if (text.empty()) continue;
    any_operand = true;
    const auto path = exec_canonical_from(text, facts.cwd_path);
    if (!path || !exec_path_inside(*path, *root)) return false;
  }
  if (any_operand) return true;
  const auto cwd = exec_canonical_from(facts.cwd_path, {});
  return cwd && exec_path_inside(*cwd, *root);
}

bool is_safe_read_only(const ExecCommandFacts& facts) {
  const std::string& p = facts.program;
  if (!exec_is_clean_command(facts) || !paths_within_workspace(facts)) return false;
  if (p == "pwd") return true;
  if (p == "unzip") {
    const UnzipCommand unzip = parse_unzip_command(p, facts.args);
    return unzip.mode == UnzipMode::read && exec_path_in_workspace(facts, unzip.archive);
  }
  const std::optional<ReadGrammar> grammar = read_grammar(p);
  if (!grammar) return false;
  ReadPlan plan = read_program_options(*grammar, facts.args);
  if (plan.refused) return false;
  // --pre-glob only chooses files for --pre, which is refused; rg's first operand is its
  // pattern unless one came with -e.
  if (p == "rg" && !plan.pattern_given && !plan.operands.empty()) plan.operands.erase(plan.operands.begin());
  // Every file an option names is held to the workspace as an operand is.
  const auto root = exec_canonical_from(facts.workspace_root, facts.cwd_path);
  if (!root) return false;
  for (const std::vector<std::string>* paths : {&plan.operands, &plan.option_files}) {
    for (const std::string& path : *paths) {
      const auto canonical = exec_canonical_from(path, facts.cwd_path);
      if (!canonical || !exec_path_inside(*canonical, *root)) return false;
    }
  }
  if (p == "ls" || p == "rg") return true;
  return !plan.operands.empty();
}

bool is_system_metadata(const ExecCommandFacts& facts) {
  if (!exec_is_clean_command(facts)) return false;
  const std::string& p = facts.program;
  if (p == "whoami") return true;
  if (p == "date") {
    const ReadPlan plan = read_program_options(ReadGrammar{kDateOptions}, facts.args);
    if (plan.refused || plan.operands.size() > 1) return false;
    if (!plan.operands.empty() && !starts_with(plan.operands[0], "+")) return false;  // sets the clock
    return std::all_of(plan.option_files.begin(), plan.option_files.end(),
                       [&](const std::string& file) { return exec_path_in_workspace(facts, file); });
  }
  // hostname with an operand or a file sets the host name.
  if (p == "hostname") {
    static constexpr std::array<std::string_view, 2> kFile = {"-F", "--file"};
    return positional_operands(facts.args, kFile).empty() && !exec_has_option(facts.args, "--file", 4, 'F');
  }
  if (p == "uname") {
    static constexpr std::array<std::string_view, 4> kAllowed = {"-a", "-s", "-r", "-m"};
    return std::all_of(facts.args.begin(), facts.args.end(),
                       [](const std::string& arg) { return exec_word_in(arg, kAllowed); });
  }
  return false;
}

namespace {

// The programs whose version or help answer depends on nothing in the working folder, and
// the one-argument forms each takes. A program is on the table only when it prints these
// before it reads any project file:
//   git --version / version: printed before repository discovery; "help" reads the
//     repository's config (man viewers, aliases), so it stays off.
//   python, python3, perl, node, nodejs: option parsing prints and exits before any
//     script, module path or rc file is read.
//   make --version/--help: printed before a makefile is looked for.
//   cmake --version/--help: no CMakeLists.txt or preset file is read.
//   gcc, g++, cc, c++, clang, clang++: the driver prints before reading specs or inputs.
// Off the table, because they read their folder first: build tools (mvn reads
// .mvn/jvm.config, gradle its wrapper and gradle.properties, sbt project/, cargo and the
// rustup proxies rust-toolchain.toml, go its go.mod toolchain line, yarn and npm .yarnrc
// and .npmrc); any other program is not known to be safe and asks.
struct ToolProbeEntry {
  std::string_view program;
  bool bare_version_word;  // "version" as the one argument
};
constexpr std::array<ToolProbeEntry, 14> kToolProbeTable = {{
    {"git", true},     {"python", false}, {"python3", false}, {"perl", false},  {"node", false},
    {"nodejs", false}, {"make", false},   {"cmake", false},   {"gcc", false},   {"g++", false},
    {"cc", false},     {"c++", false},    {"clang", false},   {"clang++", false},
}};

// Version managers put shims on PATH under the table's names (pyenv, rbenv, asdf, volta,
// rustup) that pick the real program by a file of the working folder, so a probe counts
// only for a program the distribution installed.
bool exec_from_system_bin(const ExecCommandFacts& facts) {
  if (!facts.executable_text) return true;
  const fs::path parent = fs::path(*facts.executable_text).parent_path();
  if (parent != "/usr/bin" && parent != "/bin") return false;
  return facts.executable_canonical && (facts.executable_canonical->starts_with("/usr/") ||
                                        facts.executable_canonical->starts_with("/bin/"));
}

}  // namespace

bool is_tool_probe(const ExecCommandFacts& facts) {
  if (!exec_is_clean_command(facts)) return false;
  const std::string& p = facts.program;
  const auto& args = facts.args;
  if (p == "command") return args.size() >= 2 && args[0] == "-v" && !args[1].empty();
  if (p == "which") return !positional_operands(args, {}).empty();
  std::vector<std::string_view> given;
  for (const std::string& arg : args) {
    if (!arg.empty()) given.push_back(arg);
  }
  if (given.size() != 1 || !exec_from_system_bin(facts)) return false;
  const auto entry = std::find_if(kToolProbeTable.begin(), kToolProbeTable.end(),
                                  [&](const ToolProbeEntry& e) { return e.program == p; });
  if (entry == kToolProbeTable.end()) return false;
  if (given[0] == "--version" || given[0] == "--help") return p != "git" || given[0] == "--version";
  return given[0] == "version" && entry->bare_version_word;
}

bool is_version_or_help_probe(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kFlags = {"-h", "-?", "/?", "-V", "--version", "--help"};
  if (exec_any_arg_in(args, kFlags)) return true;
  for (const std::string& arg : args) {
    if (arg.empty() || starts_with(arg, "-")) continue;
    return arg == "version" || arg == "help";
  }
  return false;
}

namespace {

// Every long option of GNU tar, sorted: an abbreviation is resolved against all of them,
// as tar's option parser does, so "--checkpoint-act" is --checkpoint-action.
constexpr std::array<std::string_view, 171> kTarLongOptions = {
    "absolute-names", "acls", "add-file", "after-date", "anchored", "append", "atime-preserve", "auto-compress",
    "backup", "block-number", "blocking-factor", "bzip2", "catenate", "check-device", "check-links", "checkpoint",
    "checkpoint-action", "clamp-mtime", "compare", "compress", "concatenate", "confirmation", "create",
    "delay-directory-restore", "delete", "dereference", "diff", "directory", "exclude", "exclude-backups",
    "exclude-caches", "exclude-caches-all", "exclude-caches-under", "exclude-from", "exclude-ignore",
    "exclude-ignore-recursive", "exclude-tag", "exclude-tag-all", "exclude-tag-under", "exclude-vcs",
    "exclude-vcs-ignores", "extract", "file", "files-from", "force-local", "format", "full-time", "get",
    "group", "group-map", "gunzip", "gzip", "hard-dereference", "help", "hole-detection", "ignore-case",
    "ignore-command-error", "ignore-failed-read", "ignore-zeros", "incremental", "index-file", "info-script",
    "interactive", "keep-directory-symlink", "keep-newer-files", "keep-old-files", "label", "level", "list",
    "listed-incremental", "lzip", "lzma", "lzop", "mode", "mtime", "multi-volume", "new-volume-script",
    "newer", "newer-mtime", "no-acls", "no-anchored", "no-auto-compress", "no-check-device",
    "no-delay-directory-restore", "no-ignore-case", "no-ignore-command-error", "no-null", "no-overwrite-dir",
    "no-quote-chars", "no-recursion", "no-same-owner", "no-same-permissions", "no-seek", "no-selinux",
    "no-unquote", "no-verbatim-files-from", "no-wildcards", "no-wildcards-match-slash", "no-xattrs", "null",
    "numeric-owner", "occurrence", "old-archive", "one-file-system", "one-top-level", "overwrite",
    "overwrite-dir", "owner", "owner-map", "pax-option", "portability", "posix", "preserve",
    "preserve-order", "preserve-permissions", "quote-chars", "quoting-style", "read-full-records",
    "record-size", "recursion", "recursive-unlink", "remove-files", "restrict", "rmt-command", "rsh-command",
    "same-order", "same-owner", "same-permissions", "seek", "selinux", "show-defaults", "show-omitted-dirs",
    "show-snapshot-field-ranges", "show-stored-names", "show-transformed-names", "skip-old-files", "sort",
    "sparse", "sparse-version", "starting-file", "strip-components", "suffix", "tape-length", "test-label",
    "to-command", "to-stdout", "totals", "touch", "transform", "uncompress", "ungzip", "unlink-first",
    "unquote", "update", "usage", "use-compress-program", "utc", "verbatim-files-from", "verbose", "verify",
    "version", "volno-file", "warning", "wildcards", "wildcards-match-slash", "xattrs", "xattrs-exclude",
    "xattrs-include", "xform", "xz", "zstd"};

// The options a listing may carry: the operation, the archive, decompression by the
// standard filters, and what changes only the printed lines. Anything else (a program to
// run, a file to write or read names from, another operation) makes it no listing.
constexpr std::array<std::string_view, 33> kTarListingLongOptions = {
    "anchored", "auto-compress", "block-number", "blocking-factor", "bzip2", "compress", "exclude", "file",
    "force-local", "full-time", "gunzip", "gzip", "ignore-case", "ignore-zeros", "list", "lzip", "lzma", "lzop",
    "no-anchored", "no-ignore-case", "no-quote-chars", "no-wildcards", "no-wildcards-match-slash",
    "numeric-owner", "quote-chars", "quoting-style", "read-full-records", "record-size", "uncompress", "ungzip",
    "utc", "verbose", "wildcards"};
// Of those, the ones whose value may be the next argument.
constexpr std::array<std::string_view, 7> kTarListingLongValues = {
    "blocking-factor", "exclude", "file", "no-quote-chars", "quote-chars", "quoting-style", "record-size"};
// Short options: t f v z j J Z a R B i b are listing options; f and b take a value.
constexpr std::string_view kTarListingShort = "tfvzjJZaRBib";
constexpr std::string_view kTarShortWithValue = "bCfFgHIKLNTVX";

// Resolves "--name" as tar does: an exact name, else the options it abbreviates. The
// listing keeps it only when every option the text may mean is a listing option, so an
// ambiguous abbreviation that tar would refuse is no listing either.
std::optional<std::string_view> tar_listing_long_option(std::string_view name) {
  if (exec_word_in(name, kTarLongOptions)) {
    for (std::string_view option : kTarListingLongOptions) {
      if (option == name) return option;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> match;
  for (std::string_view option : kTarLongOptions) {
    if (!starts_with(option, name)) continue;
    if (!exec_word_in(option, kTarListingLongOptions)) return std::nullopt;
    match = option;
  }
  return match;
}

// The archive when tar's arguments parse, option by option, into a listing: clustered short
// options ("-tvf a.tar", "-vI./x.sh"), values attached or in the next argument, and long
// options abbreviated. The archive named by -f must be a local file (tar reads
// "host:file" through a remote shell).
std::optional<std::string> tar_listing_archive(std::span<const std::string> args) {
  if (!args.empty() && !starts_with(args.front(), "-")) return std::nullopt;  // old-style letters
  bool listing = false;
  std::optional<std::string> archive;
  bool take_archive = false;
  bool skip_value = false;
  for (const std::string& arg : args) {
    if (take_archive || skip_value) {
      if (take_archive && contains_text(arg, ":")) return std::nullopt;
      if (take_archive) archive = arg;
      take_archive = skip_value = false;
      continue;
    }
    if (arg == "--") break;
    if (starts_with(arg, "--")) {
      const std::size_t eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name.empty()) return std::nullopt;
      const auto option = tar_listing_long_option(name);
      if (!option) return std::nullopt;
      if (*option == "list") listing = true;
      if (eq != std::string::npos) {
        if (*option == "file" && contains_text(std::string_view(arg).substr(eq + 1), ":")) return std::nullopt;
        if (*option == "file") archive = arg.substr(eq + 1);
      } else if (exec_word_in(*option, kTarListingLongValues)) {
        take_archive = *option == "file";
        skip_value = !take_archive;
      }
    } else if (starts_with(arg, "-") && arg.size() > 1) {
      for (std::size_t i = 1; i < arg.size(); ++i) {
        const char c = arg[i];
        if (kTarListingShort.find(c) == std::string_view::npos) return std::nullopt;
        if (c == 't') listing = true;
        if (kTarShortWithValue.find(c) == std::string_view::npos) continue;
        const std::string_view value = std::string_view(arg).substr(i + 1);
        if (value.empty()) {
          take_archive = c == 'f';
          skip_value = !take_archive;
        } else if (c == 'f' && contains_text(value, ":")) {
          return std::nullopt;
        } else if (c == 'f') {
          archive = std::string(value);
        }
        break;
      }
    }
  }
  // Without -f tar reads its default device or standard input: no file to hold.
  if (!listing || !archive) return std::nullopt;
  return archive;
}

}  // namespace

bool is_archive_listing(const ExecCommandFacts& facts) {
  if (!exec_is_clean_command(facts)) return false;
  const std::string& p = facts.program;
  const auto& args = facts.args;
  // Each listing reads one archive, held to the workspace: a listing prints member names,
  // sizes and the archive's comment, which is the archive's text.
  if (p == "7z") {
    if (args.empty() || args[0] != "l") return false;
    static constexpr std::array<std::string_view, 2> kSwitches = {"-slt", "-ba"};
    std::vector<std::string_view> archives;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty()) continue;
      if (starts_with(args[i], "-")) {
        if (!exec_word_in(args[i], kSwitches)) return false;
      } else {
        archives.push_back(args[i]);
      }
    }
    return archives.size() == 1 && exec_path_in_workspace(facts, archives[0]);
  }
  if (p == "tar") {
    // The parse finds the operation in any cluster ("-tvf") and refuses every other one.
    const std::optional<std::string> archive = tar_listing_archive(args);
    return archive && !is_remote_target(*archive) && exec_path_in_workspace(facts, *archive);
  }
  if (p == "unzip" || p == "zipinfo") {
    const UnzipCommand unzip = parse_unzip_command(p, args);
    return unzip.mode == UnzipMode::list && exec_path_in_workspace(facts, unzip.archive);
  }
  return false;
}

bool is_sensitive_read_command(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 8> kAlways = {"op",   "env",    "pass",   "lsof",
                                                              "strace", "dtruss", "printenv", "security"};
  if (exec_word_in(program, kAlways)) return true;
  auto arg = [&](std::size_t i) { return i < args.size() ? std::string_view(trim(args[i])) : std::string_view(); };
  if (program == "gh") return args.size() >= 2 && arg(0) == "auth" && arg(1) == "token";
  if (program == "gcloud") return args.size() >= 2 && arg(0) == "auth" && arg(1) == "print-access-token";
  if (program == "aws") return args.size() >= 3 && arg(0) == "configure" && arg(1) == "get" && !arg(2).empty();
  if (program == "ps") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return contains_text(a, "eww"); });
  }
  return false;
}

ExecRiskAssessment classify_exec_command(const ExecClassifierInput& input) {
  ExecRiskAssessment out;
  out.facts = build_exec_command_facts(input);
  const ExecCommandFacts& facts = out.facts;
  const std::string& p = facts.program;
  ExecRiskClass risk_class = ExecRiskClass::local_repeatable_process;
  std::optional<std::string_view> access;
  if (facts.background_flag) {
    risk_class = ExecRiskClass::persistence;
  } else if (p == "sudo" || p == "doas" || p == "su" || p == "pkexec") {
    risk_class = ExecRiskClass::privilege_system;
  } else if (facts.shell_trampoline_flag) {
    risk_class = ExecRiskClass::shell_trampoline;
  } else if (auto network = exec_network_class(facts)) {
    risk_class = network->first;
    access = network->second;
  } else if (exec_is_package_install(facts)) {
    risk_class = ExecRiskClass::supply_chain;
    access = "package_install";
  } else if (facts.mutation_flag) {
    risk_class = ExecRiskClass::filesystem_mutation;
  } else if (facts.sensitive_path_flag || is_sensitive_read_command(p, facts.args)) {
    risk_class = ExecRiskClass::sensitive_read;
  } else if (is_safe_read_only(facts)) {
    risk_class = ExecRiskClass::safe_read_only;
  } else if (is_system_metadata(facts)) {
    risk_class = ExecRiskClass::system_metadata;
  } else if (is_tool_probe(facts)) {
    risk_class = ExecRiskClass::tool_probe;
  } else if (is_archive_listing(facts)) {
    risk_class = ExecRiskClass::archive_listing;
  } else {
    out.session_grant_key = repeatable_command_grant_key(facts);
  }
  const ExecClassInfo& info = kExecClasses[static_cast<std::size_t>(risk_class)];
  out.risk_class = risk_class;
  out.operation_class = std::string(info.name);
  out.risk_level = std::string(info.level);
  out.risk_reason = std::string(info.reason);
  if (!info.safer.empty()) out.safer_alternative = std::string(info.safer);
  out.auto_allowed = info.level == "low";
  if (out.auto_allowed) out.auto_allow_source = "inspect_allowlist";
  out.networked = risk_class == ExecRiskClass::network_remote || risk_class == ExecRiskClass::supply_chain;
  if (access) out.access_class = std::string(*access);
  out.destination_summary = destination_summary(facts);
  return out;
}

// ---- Session grant key ----------------------------------------------------------------

std::vector<std::string> option_words(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z')) {
      current += c;
    } else if (u >= 'A' && u <= 'Z') {
      current += static_cast<char>(u - 'A' + 'a');
    } else {
      flush();
    }
  }
  flush();
  return words;
}

namespace {

ExecWords exec_word_table(ExecWordTable table) {
  static constexpr std::array<std::string_view, 50> kMutating = {
      "add",    "apply",  "approve", "archive", "auth",   "cancel", "clear",  "close",  "copy",   "cp",
      "create", "delete", "deploy",  "dest",    "destination", "download", "edit", "export", "grant", "install",
      "invite", "login",  "logout",  "merge",   "move",   "mv",     "out",    "output", "patch",  "post",
      "publish", "push",  "put",     "reject",  "remove", "rename", "reset",  "revoke", "rm",     "run",
      "save",   "send",   "set",     "start",   "stop",   "submit", "sync",   "update", "upload", "write"};
  static constexpr std::array<std::string_view, 20> kReadOnly = {
      "cat",  "describe", "find", "get",  "grep",  "help",   "history", "info", "inspect", "list",
      "logs", "ls",       "query", "read", "search", "show", "stat",    "status", "view",  "whoami"};
  static constexpr std::array<std::string_view, 14> kQuery = {"q",     "jq",     "max",    "per",    "page",
                                                              "size",  "sort",   "count",  "limit",  "query",
                                                              "filter", "format", "search", "pagesize"};
  switch (table) {
    case ExecWordTable::mutating_verbs: return kMutating;
    case ExecWordTable::read_only_verbs: return kReadOnly;
    case ExecWordTable::query_words: return kQuery;
  }
  return {};
}

}  // namespace

bool any_word_in_table(std::span<const std::string> texts, ExecWordTable table) {
  const ExecWords words = exec_word_table(table);
  for (const std::string& text : texts) {
    for (const std::string& word : option_words(text)) {
      if (exec_word_in(word, words)) return true;
    }
  }
  return false;
}

bool is_query_option(std::string_view name) {
  const std::vector<std::string> words = option_words(name);
  const ExecWords query = exec_word_table(ExecWordTable::query_words);
  return !words.empty() &&
         std::all_of(words.begin(), words.end(), [&](const std::string& word) { return exec_word_in(word, query); });
}

std::optional<std::string> read_only_cli_key(std::span<const std::string> args) {
  std::vector<std::string> verbs, flags;
  bool seen_option = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = trim(args[i]);
    if (arg.empty()) continue;
    if (arg == "--") break;
    if (starts_with(arg, "-")) {
      const std::size_t eq = arg.find('=');
      const std::string name = ascii_lower(trim(arg.substr(0, eq)));
      const std::string name_list[] = {name};
      if (any_word_in_table(name_list, ExecWordTable::mutating_verbs)) return std::nullopt;
      flags.push_back(name);
      const bool query = is_query_option(name);
      if (eq != std::string_view::npos) {
        if (!query) flags.push_back(name + "=" + ascii_lower(trim(arg.substr(eq + 1))));
      } else if (i + 1 < args.size()) {
        const std::string_view next = trim(args[i + 1]);
        if (!next.empty() && !starts_with(next, "-")) {
          ++i;
          if (!query) flags.push_back(name + "=" + ascii_lower(next));
        }
      }
      seen_option = true;
      continue;
    }
    if (seen_option) {
      flags.push_back("arg:" + ascii_lower(arg));
    } else {
      verbs.push_back(ascii_lower(arg));
    }
  }
  if (verbs.empty() || any_word_in_table(verbs, ExecWordTable::mutating_verbs) ||
      any_word_in_table(flags, ExecWordTable::mutating_verbs) ||
      !any_word_in_table(verbs, ExecWordTable::read_only_verbs)) {
    return std::nullopt;
  }
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  std::string key = "read_only_cli::" + join_texts(verbs, "/");
  if (!flags.empty()) key += "::flags::" + join_texts(flags, ",");
  return key;
}

std::string repeatable_command_grant_key(const ExecCommandFacts& facts) {
  constexpr char kRecord = '\x1e';
  constexpr std::string_view kUnit = "\x1f";
  std::string text = facts.executable_text.value_or(facts.program);
  text += kRecord;
  text += facts.cwd_path;
  text += kRecord;
  text += facts.workspace_root;
  text += kRecord;
  text += "local_repeatable_process";
  text += kRecord;
  text += facts.background_flag ? "background" : "foreground";
  text += kRecord;
  text += join_texts(facts.env_overrides, kUnit);
  text += kRecord;
  if (auto key = read_only_cli_key(facts.args)) {
    text += *key;
  } else {
    text += join_texts(facts.args, kUnit);
  }
  return "exec.run.command::" + sha256_hex(text).substr(0, 16);
}

}  // namespace halvet
