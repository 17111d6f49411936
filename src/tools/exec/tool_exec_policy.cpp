/*
 * Sorts a command into one of twelve risk classes and derives from the class whether it is allowed
 * automatically. build_exec_command_facts first reduces the input to facts: program name, trimmed
 * arguments, path operands, remote targets and flags. classify_exec_command then tests those facts
 * in a fixed order in which the first match wins, with high-risk classes before low-risk ones and
 * a high class as the fallback. The low-risk checks share the gate exec_is_clean_command, and
 * those that read files compare canonical paths with the workspace root.
 */
#include "tools/exec/tool_exec_policy.h"

#include "tools/exec/exec_read_grammar.h"

#include <algorithm>
#include <array>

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
// std::unique removes just neighbouring duplicates, so the sort has to come first. {" b", "a",
// "b"} becomes {"a", "b"}; blank entries are dropped and the input order is lost.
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

// Picks the arguments that name files, following each program's own syntax. The result feeds the
// sensitive-path flag, the workspace check and the destination summary. A program without a branch
// here yields no operands, and paths_within_workspace then judges the working folder instead.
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
  // Keeps the operand at one index, or nothing when there are too few. For unzip the archive is
  // operand 0; for 7z operand 0 is the command letter, so `7z l a.7z` takes index 1.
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
    // The first two operands are kept as they stand, without a test of their shape, since these
    // programs exist to open connections: `nc host 80` gives {"host", "80"}.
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
    // The value options must be skipped, or the key file of `ssh -i key user@host` would be looked
    // at as a target. A bare host without "@" or ":" is not listed, but exec_network_class
    // recognises these programs by name and does not depend on this list.
    return remote_only(positional_operands(args, kSshValueOptions));
  }
  if (program == "curl" || program == "wget") {
    for (const std::string& arg : args) {
      if (is_url_argument(arg)) out.push_back(arg);
    }
  }
  return out;
}

// Tells whether a program is handed code as an argument, where the program name says little about
// what will run. `python3 -c "..."` is flagged; `python3 job.py` is not, and is left to the later
// tests of classify_exec_command.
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
    // Looking at neighbouring pairs finds the shell wherever it stands behind xargs' own options:
    // `xargs -n 1 sh -c ...` matches at "sh", "-c". The bound i + 1 keeps the second read inside
    // the list.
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
// mode starts as other, which no low-risk check accepts, so a command has to be positively
// recognised to count as a listing or a read.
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
  // A first argument of exactly "-Z" switches unzip to zipinfo, so the rest is judged by zipinfo's
  // letters. A cluster such as "-Zl" does not switch; its Z is not an accepted listing letter, so
  // that command ends as other.
  if (!zipinfo && !args.empty() && args[0] == "-Z") {
    zipinfo = true;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty()) continue;
    if (arg == "--" || !starts_with(arg, "-") || arg.size() < 2) break;
    // Letters of the leading options are pooled without their dashes. `-q -l` and `-ql` both give
    // "ql", so the tests below need not care how the letters were grouped.
    options.append(arg.substr(1));
  }
  UnzipCommand out;
  std::size_t operands = 0;
  bool option_after_archive = false;
  // From here the first operand is the archive and later ones are member names. An argument with a
  // dash is just noted, not interpreted, and that alone rules out both the list and the read mode.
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
  // Must come before the extraction and listing tests. `unzip -p a.zip notes.txt` has options "p"
  // and two operands and is a read; `unzip -po a.zip` carries an "o" outside the accepted letters
  // and becomes other.
  if (has("pc")) {
    out.mode = only(kUnzipReadOptions) && !option_after_archive && operands >= 1 ? UnzipMode::read : UnzipMode::other;
    return out;
  }
  // Extraction is what unzip does by default, so the lack of a listing or test letter is enough:
  // `unzip a.zip` has no options and one operand, hence extract. `unzip -t a.zip` gets past this
  // branch, fails the listing letters below and ends as other.
  if (has(kUnzipExtractOptions) || option_after_archive || !has("lvtzZ")) {
    out.mode = operands >= 1 || has("d") ? UnzipMode::extract : UnzipMode::other;
    return out;
  }
  out.mode = only(kUnzipListOptions) && has("lv") && operands >= 1 ? UnzipMode::list : UnzipMode::other;
  return out;
}

// Recognises commands that change files, by program name or by a telling option. A false result
// does not clear the command: one of the low-risk checks still has to accept it before it is
// allowed automatically.
bool exec_mutation(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 11> kAlways = {"rm",   "mv",    "cp",      "dd",      "ln",      "tee",
                                                               "chmod", "chown", "install", "chflags", "truncate"};
  if (exec_word_in(program, kAlways)) return true;
  if (program == "unzip") return parse_unzip_command(program, args).mode == UnzipMode::extract;
  if (program == "sed") {
    // A prefix test, because sed takes the backup suffix attached to the option: both "-i" and
    // "-i.bak" match.
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return starts_with(trim_start(arg), "-i"); });
  }
  if (program == "find") {
    static constexpr std::array<std::string_view, 5> kActions = {"-ok", "-exec", "-okdir", "-delete", "-execdir"};
    return exec_any_arg_in(args, kActions);
  }
  return false;
}

// Expects a lower-case component, since the names and suffixes here are lower case;
// exec_has_sensitive_component converts it first. ".env.local" matches by prefix and "server.key"
// by suffix, while "environment" matches neither.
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
  // Both kinds of slash end a piece, and empty pieces from doubled separators are skipped.
  // "home/.SSH/config" is cut into "home", ".SSH" and "config"; the second matches once
  // lower-cased, so a sensitive folder marks whatever lies below it.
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
    // Lower-casing makes header and option spelling irrelevant. The options must equal a whole
    // argument, while the markers may sit anywhere inside one: "Authorization: x" is hit by
    // "authorization:".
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
    // A relative path without a working folder has no known location, so it gets no canonical
    // form. The workspace checks treat that as a failure.
    if (cwd.empty()) return std::nullopt;
    path = fs::path(cwd) / path;
  }
  auto canonical = canonicalize_lenient(path.string());
  if (!canonical) return std::nullopt;
  return fs::path(*canonical);
}

// `child` equals `root` or lies below it, compared component by component.
bool exec_path_inside(const fs::path& child, const fs::path& root) {
  // Whole components are compared, which keeps "/work2/a" out of the root "/work" where a plain
  // text prefix would let it in. Empty components, such as the one a trailing slash produces, are
  // skipped on both sides, and a child with fewer components than the root fails.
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
  // The folders match exactly or with a slash behind them, so "/proc/self" counts and "/process"
  // does not.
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
  // The components form a stack whose next item is at the back, so each one is inserted at the
  // front. For "/opt/t/run" the stack is {"run", "t", "opt"} and "opt" is taken first.
  for (const fs::path& part : start.relative_path()) rest.insert(rest.begin(), part.string());
  fs::path done = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Steps up from the resolved folder and not from the written text, so ".." behind a link
      // leaves the link's target folder. At the root parent_path() gives "/" again, so extra ".."
      // steps stay there.
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    // Tested before the entry is read as a link. Resolving "/proc/self" here would follow it for
    // this process and give a path that need not be the child's.
    if (exec_is_process_view(next)) {
      through_proc = true;
      return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec)) || ec) {
      done = next;  // a plain entry, or one that does not exist: the rest is taken as written
      continue;
    }
    // Bounds the walk. A link that points to itself pushes its target back each time, so the stack
    // would never run empty; the 41st link ends the walk with no result.
    if (++links > 40) return std::nullopt;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // An absolute target starts again from the root. A relative one goes on from done, which is
    // still the folder that holds the link: for a link /a/x to "../b/y", done is "/a" and the
    // pieces "..", "b", "y" lead to "/b/y".
    if (target.is_absolute()) done = "/";
    std::vector<std::string> parts;
    for (const fs::path& piece : target.relative_path()) parts.push_back(piece.string());
    // Appended in reverse, so the first piece of the target is taken next and the components that
    // followed the link come after the whole target.
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  }
  return done;
}

bool exec_path_in_any_root(const fs::path& path, std::span<const std::string> roots, std::string_view cwd) {
  for (const std::string& root : roots) {
    // The path is already canonical, so the root has to be as well; a root named through a link
    // would otherwise not match. A root that cannot be resolved is skipped and the others are
    // still tried.
    const auto canonical_root = exec_canonical_from(root, cwd);
    if (canonical_root && exec_path_inside(path, *canonical_root)) return true;
  }
  return false;
}

// One path the command opens, held to the workspace as a read operand is.
bool exec_path_in_workspace(const ExecCommandFacts& facts, std::string_view text) {
  const auto root = exec_canonical_from(facts.workspace_root, facts.cwd_path);
  const auto path = exec_canonical_from(trim(text), facts.cwd_path);
  // Joined to the working folder, an empty text would come out as that folder and could pass as
  // inside, so it is refused separately.
  return root && path && !trim(text).empty() && exec_path_inside(*path, *root);
}

// The gate shared by the four low-risk checks: one raised flag, one environment override or one
// remote target is enough to fail it. Overrides count because a variable such as PATH or
// LD_PRELOAD can change what a program loads or runs.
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
  // With "--file" and a minimum of 4, "--fi=x" is cut at "=" to "--fi" and matches, while "--f" is
  // too short. The short letter is searched for anywhere behind a single dash, so 'F' is found in
  // "-sF"; a letter inside an attached value also counts, which errs toward reporting the option.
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

// The views point at the literals of the table below. An empty safer means that no alternative is
// offered.
struct ExecClassInfo {
  std::string_view name, level, reason, safer;
};
// Indexed by the numeric value of ExecRiskClass, so the rows must keep the order of that enum and
// a new class needs its row in the same place. level is more than display text:
// classify_exec_command allows a command automatically exactly when it is "low".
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

// Remote targets win over local names. Local operands are shortened to their file name, so
// "src/a.cpp" shows as "a.cpp"; "src/" has an empty file name and is left out. When no name is
// left there is no summary at all.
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

// The risk class is the same for each match; what differs is the access label, which
// classify_exec_command stores as access_class. An empty result means the command is not treated
// as a network command and the later tests go on.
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
  // The subcommand is read from fixed positions, and a missing argument becomes an empty view that
  // equals none of the words. `npm ci` and `cargo add x` match on the first word; git submodules
  // need two, so `git submodule update` matches and `git submodule status` does not.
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
  // Relies on the row order of kExecClasses, as classify_exec_command does.
  return kExecClasses[static_cast<std::size_t>(risk_class)].name;
}

// Cuts at the last separator of either kind and lower-cases the rest: "/usr/bin/Git" becomes
// "git". When the last piece is empty, "." or "..", or is not valid UTF-8, the whole text is used,
// so "tools/" stays "tools/" and equals no program name tested here.
std::string normalize_program_name(std::string_view text) {
  const std::size_t slash = text.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const bool ordinary = !last.empty() && last != "." && last != ".." && is_valid_utf8(last);
  return ascii_lower(trim(ordinary ? last : text));
}

// One pass with two states: skip_value drops the argument behind an option listed in
// value_options, and options_ended keeps what follows "--" even if it starts with a dash. With
// "-n" listed, {"-n", "5", "a.txt", "--", "-b"} gives {"a.txt", "-b"}. The value of an option that
// is not listed would be returned as an operand, so callers must list the options that take one.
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

// find expects its start paths before the expression, so collecting stops at the first argument
// that opens one. {"src", "docs", "-name", "*.h"} gives {"src", "docs"}; without the stop "*.h"
// would pass for a path.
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
  // Plainly local forms are settled first, so "./a:b" stays local in spite of its colon. The next
  // test reads a colon in second place as a drive letter, as in "C:\data". What remains is remote
  // when it holds "@" or ":", like "user@host" or "host:dir".
  if (text.empty() || starts_with(text, "/") || starts_with(text, "./") || starts_with(text, "../")) return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  return contains_text(text, "@") || contains_text(text, ":");
}

// The program name has to be known first, because the operands, targets and flags are derived from
// it. It comes from the resolved executable when there is one, so the rules follow the file that
// was found and not the typed command. Arguments are trimmed here, and the later exact comparisons
// rely on that.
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
    // A relative executable is placed below the child's working folder, the same base
    // exec_child_canonical uses, so the named path and its target refer to one file.
    const fs::path named = input.resolved_executable->is_absolute() ? *input.resolved_executable
                                                                    : fs::path(facts.cwd_path) / *input.resolved_executable;
    const std::optional<fs::path> target = exec_child_canonical(named, facts.cwd_path, through_proc);
    facts.executable_through_proc = through_proc;
    if (target) facts.executable_canonical = sanitize_utf8(target->native());
    // Resolves the folder but keeps the last name unresolved. A link inside a session root that
    // points to a program outside is therefore still seen where it lies. If the folder cannot be
    // resolved, its written form is used.
    const fs::path named_parent = exec_child_canonical(named.parent_path(), facts.cwd_path, through_proc)
                                      .value_or(named.parent_path());
    // Doubt counts as inside: a path through /proc or a target that could not be resolved raises
    // the flag just as a match does, and a raised flag fails exec_is_clean_command.
    facts.executable_in_session_roots =
        through_proc || !target || exec_path_in_any_root(*target, facts.session_roots, facts.cwd_path) ||
        exec_path_in_any_root(named_parent / named.filename(), facts.session_roots, facts.cwd_path);
  }
  return facts;
}

// One operand that lies outside the root or cannot be resolved is enough to fail. With no operand
// the program is taken to work on its current folder, so that folder is tested instead. Comparing
// canonical paths means that "src/../../x" and links count by where they end.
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
  // Runs ahead of the program rules, so even `pwd` is accepted just for a working folder inside
  // the workspace.
  if (!exec_is_clean_command(facts) || !paths_within_workspace(facts)) return false;
  if (p == "pwd") return true;
  if (p == "unzip") {
    const UnzipCommand unzip = parse_unzip_command(p, facts.args);
    // Printing members with -p or -c writes no files and counts as reading. The archive tested is
    // the one parse_unzip_command found, so the decision on the mode and the decision on the path
    // rest on the same parse.
    return unzip.mode == UnzipMode::read && exec_path_in_workspace(facts, unzip.archive);
  }
  std::optional<ReadPlan> read_plan = read_program_plan(p, facts.args);
  // A program for which there is no read plan is not accepted here, whatever its arguments look
  // like; a refused plan ends the check in the same way.
  if (!read_plan) return false;
  ReadPlan& plan = *read_plan;
  if (plan.refused) return false;
  // --pre-glob only chooses files for --pre, which is refused; rg's first operand is its
  // pattern unless one came with -e.
  if (p == "rg" && !plan.pattern_given && !plan.operands.empty()) plan.operands.erase(plan.operands.begin());
  // Every file an option names is held to the workspace as an operand is.
  const auto root = exec_canonical_from(facts.workspace_root, facts.cwd_path);
  if (!root) return false;
  // paths_within_workspace saw just facts.path_operands, from which the values of options are left
  // out. The plan also lists files named by options, so both lists are tested again here, and one
  // path outside the root fails the command.
  for (const std::vector<std::string>* paths : {&plan.operands, &plan.option_files}) {
    for (const std::string& path : *paths) {
      const auto canonical = exec_canonical_from(path, facts.cwd_path);
      if (!canonical || !exec_path_inside(*canonical, *root)) return false;
    }
  }
  // Without operands ls and rg work on the current folder, which paths_within_workspace tests when
  // it finds no path operand. Other programs must name a file: a plain `cat` would read standard
  // input.
  if (p == "ls" || p == "rg") return true;
  return !plan.operands.empty();
}

bool is_system_metadata(const ExecCommandFacts& facts) {
  if (!exec_is_clean_command(facts)) return false;
  const std::string& p = facts.program;
  if (p == "whoami") return true;
  if (p == "date") {
    const ReadPlan plan = read_date_options(facts.args);
    // At most one operand is accepted, and the next test wants it to be an output format: `date
    // +%F` passes, `date 01020304` does not.
    if (plan.refused || plan.operands.size() > 1) return false;
    if (!plan.operands.empty() && !starts_with(plan.operands[0], "+")) return false;  // sets the clock
    // Files named by options are held to the workspace. all_of is true for an empty list, so a
    // plain `date` passes.
    return std::all_of(plan.option_files.begin(), plan.option_files.end(),
                       [&](const std::string& file) { return exec_path_in_workspace(facts, file); });
  }
  // hostname with an operand or a file sets the host name.
  if (p == "hostname") {
    static constexpr std::array<std::string_view, 2> kFile = {"-F", "--file"};
    // Both tests are needed. positional_operands drops the word after -F as that option's value,
    // so `hostname -F name.txt` has no operands and is caught just by the option test.
    return positional_operands(facts.args, kFile).empty() && !exec_has_option(facts.args, "--file", 4, 'F');
  }
  if (p == "uname") {
    static constexpr std::array<std::string_view, 4> kAllowed = {"-a", "-s", "-r", "-m"};
    // Each argument must equal an accepted option, so "-s" "-r" passes and the cluster "-sr" does
    // not. No arguments at all pass.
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
  // The whole parent folder is compared, so "/usr/local/bin" does not pass, nor does a folder
  // below "/usr/bin".
  if (parent != "/usr/bin" && parent != "/bin") return false;
  // The entry may itself be a link, so its final target has to lie in a system folder too. Where
  // /usr/bin/cc leads through /etc/alternatives to /usr/bin/gcc it still passes, because just the
  // end of the chain is tested.
  return facts.executable_canonical && (facts.executable_canonical->starts_with("/usr/") ||
                                        facts.executable_canonical->starts_with("/bin/"));
}

}  // namespace

bool is_tool_probe(const ExecCommandFacts& facts) {
  if (!exec_is_clean_command(facts)) return false;
  const std::string& p = facts.program;
  const auto& args = facts.args;
  // `command -v` and `which` look a name up without running it, so they are settled before the
  // stricter rules for programs that are actually started.
  if (p == "command") return args.size() >= 2 && args[0] == "-v" && !args[1].empty();
  if (p == "which") return !positional_operands(args, {}).empty();
  std::vector<std::string_view> given;
  for (const std::string& arg : args) {
    if (!arg.empty()) given.push_back(arg);
  }
  // Exactly one non-empty argument is accepted, because a further one could give the program
  // something else to do: `make --version` can pass, `make --version all` cannot.
  if (given.size() != 1 || !exec_from_system_bin(facts)) return false;
  const auto entry = std::find_if(kToolProbeTable.begin(), kToolProbeTable.end(),
                                  [&](const ToolProbeEntry& e) { return e.program == p; });
  if (entry == kToolProbeTable.end()) return false;
  // For git just "--version" is taken, as the table's note on its help explains. The bare word
  // needs the table's mark: `git version` passes, while `node version` would run a script of that
  // name and is refused.
  if (given[0] == "--version" || given[0] == "--help") return p != "git" || given[0] == "--version";
  return given[0] == "version" && entry->bare_version_word;
}

// Judges the arguments alone, whatever the program. One of the flags in any position is enough;
// without one the first word that is not an option decides, so {"-q", "version"} is true and
// {"build", "version"} is false.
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
// Of these letters b and f take effect at present, because tar_listing_archive tests a letter
// against kTarListingShort first. The others matter once a letter is added to that list.
constexpr std::string_view kTarShortWithValue = "bCfFgHIKLNTVX";

// Resolves "--name" as tar does: an exact name, else the options it abbreviates. The
// listing keeps it only when every option the text may mean is a listing option, so an
// ambiguous abbreviation that tar would refuse is no listing either.
std::optional<std::string_view> tar_listing_long_option(std::string_view name) {
  // A full name is settled before abbreviations are tried, so "exclude" is accepted although
  // "exclude-from" begins with it, and "extract" is refused at once.
  if (exec_word_in(name, kTarLongOptions)) {
    for (std::string_view option : kTarListingLongOptions) {
      // Returns the table's entry and not the argument, so the view stays valid independently of
      // the caller's text.
      if (option == name) return option;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> match;
  // "verbo" fits just "verbose" and is accepted. "verb" also fits "verbatim-files-from", which is
  // no listing option, so the result is empty. A text that begins no option at all leaves match
  // empty too.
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
  // tar lets the first argument leave out its dash, as in `tar tf a.tar`. That form is not parsed
  // here, and without this refusal its letters would be passed over as a member name. An empty
  // first argument is refused as well.
  if (!args.empty() && !starts_with(args.front(), "-")) return std::nullopt;  // old-style letters
  bool listing = false;
  std::optional<std::string> archive;
  bool take_archive = false;
  bool skip_value = false;
  for (const std::string& arg : args) {
    // An option from the previous round is waiting for its value, so this argument is consumed
    // before its dashes are looked at: behind "-f" even "--list" is a file name. take_archive
    // keeps the value, skip_value drops it.
    if (take_archive || skip_value) {
      if (take_archive && contains_text(arg, ":")) return std::nullopt;
      if (take_archive) archive = arg;
      take_archive = skip_value = false;
      continue;
    }
    // Behind "--" come member names, which do not change the operation.
    if (arg == "--") break;
    if (starts_with(arg, "--")) {
      const std::size_t eq = arg.find('=');
      // The name is the text between "--" and "=". In "--file=a.tar" the "=" is at index 6, so 4
      // characters from index 2 give "file"; without "=" the rest of the argument is the name.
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
      // In "-tvf" "a.tar", t sets listing, v changes nothing, and f finds no text behind it, so
      // take_archive waits for "a.tar". In "-tfa.tar" the value is the rest of the cluster. The
      // break after a value is needed because that rest is text and not further letters.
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
    // The command letter is expected first. After it each dash argument must be an accepted
    // switch, and exactly one other argument may remain: `7z l -slt a.7z` passes, while `7z l a.7z
    // b.txt` fails because it names two.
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
    // tar_listing_archive has already refused names with a colon; is_remote_target adds those with
    // "@", and the workspace test decides about the rest.
    return archive && !is_remote_target(*archive) && exec_path_in_workspace(facts, *archive);
  }
  if (p == "unzip" || p == "zipinfo") {
    const UnzipCommand unzip = parse_unzip_command(p, args);
    // Just the list mode counts here. Printing members is the read mode, which is_safe_read_only
    // handles.
    return unzip.mode == UnzipMode::list && exec_path_in_workspace(facts, unzip.archive);
  }
  return false;
}

bool is_sensitive_read_command(std::string_view program, std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 8> kAlways = {"op",   "env",    "pass",   "lsof",
                                                              "strace", "dtruss", "printenv", "security"};
  if (exec_word_in(program, kAlways)) return true;
  // Gives an empty view past the end of the list, so the fixed positions below can be compared
  // without reading out of range.
  auto arg = [&](std::size_t i) { return i < args.size() ? std::string_view(trim(args[i])) : std::string_view(); };
  // These tools count just for the subcommand that prints a stored value: `gh auth token` matches
  // and `gh auth status` does not. For aws the third word must also be present, since it names the
  // setting to print.
  if (program == "gh") return args.size() >= 2 && arg(0) == "auth" && arg(1) == "token";
  if (program == "gcloud") return args.size() >= 2 && arg(0) == "auth" && arg(1) == "print-access-token";
  if (program == "aws") return args.size() >= 3 && arg(0) == "configure" && arg(1) == "get" && !arg(2).empty();
  if (program == "ps") {
    // In the BSD syntax of ps, e adds the environment of each process and ww lifts the width
    // limit, so "auxeww" prints the variables in full. The text may stand anywhere in an argument.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return contains_text(a, "eww"); });
  }
  return false;
}

ExecRiskAssessment classify_exec_command(const ExecClassifierInput& input) {
  ExecRiskAssessment out;
  out.facts = build_exec_command_facts(input);
  const ExecCommandFacts& facts = out.facts;
  const std::string& p = facts.program;
  // The starting class is also the fallback, and its level is high, so a command that no test
  // recognises is not allowed automatically.
  ExecRiskClass risk_class = ExecRiskClass::local_repeatable_process;
  std::optional<std::string_view> access;
  // The order decides where a command with several traits lands. `curl` in the background is
  // persistence and not network_remote, and `sudo apt install x` is privilege_system and not
  // supply_chain. The low-risk tests come last, which is why `curl --version` stays
  // network_remote. A new high-risk test has to go above them.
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
    // Just the fallback class gets a grant key here; the branches above leave session_grant_key as
    // it was.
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
  // Installing packages counts as networked because it fetches code: `git clone` is supply_chain
  // and so has networked set together with the access label "package_install".
  out.networked = risk_class == ExecRiskClass::network_remote || risk_class == ExecRiskClass::supply_chain;
  if (access) out.access_class = std::string(*access);
  // Built from the facts and not from the class, so `rm out/a.txt` is described as "Targets a.txt"
  // and a low-risk command that names files gets a summary too.
  out.destination_summary = destination_summary(facts);
  return out;
}

}  // namespace halvet
