/*
 * Reads the argument list of a file-reading program the way that program would, and gathers in a
 * ReadPlan which files the command touches and whether it must be refused. Each program has a
 * constant option table; read_grammar pairs it with the parsing rules, and read_program_options
 * walks the arguments, looks up each option and lets apply_read_option record its effect. An
 * unknown program gets no plan, while a known program with an option that cannot be followed gets
 * a refused one. A refusal ends the walk early, so a refused plan's operands and files may be
 * incomplete.
 */
#include "tools/exec/exec_read_grammar.h"

#include <cstdint>

#include "infra/text.h"

namespace halvet {
namespace {

// Each allow-listed program's options are read as the program reads them: a long option by
// its full name or, for getopt_long programs, any prefix naming one option; short options
// alone or clustered, a value either in the rest of the cluster or in the next argument.
// An option the table does not know, an ambiguous prefix or a missing value makes the
// command ask: the program's own reading of it cannot be predicted.

enum class ReadOptArg : std::uint8_t { none, required, optional };
// Decides which part of the plan apply_read_option changes. A new option that opens a further file
// needs one of the uses other than plain, since a plain option leaves no trace in the plan.
enum class ReadOptUse : std::uint8_t {
  plain,       // changes only the output
  file,        // the value names a file that is read
  file_list,   // the value is a ':'-separated list of files that are read
  refuse,      // reads past the operands (names from a file, links, recursion) or never ends
  pattern,     // rg: the value is a pattern, so the first operand is a path
  unrestricted,  // rg -u: twice or more also searches hidden and ignored files
};
// The table rows fill these members by position, so their order matters. The defaults make
// {"author"} a long-only option without a value that changes only the output, and {"", 'c'} a
// short-only one.
struct ReadOption {
  std::string_view long_name;  // without "--"; empty: short only
  char short_name = 0;         // 0: long only
  // An optional value counts only when attached, as in --color=auto; the argument after a bare
  // --color is read on its own, as an operand or another option.
  ReadOptArg arg = ReadOptArg::none;
  ReadOptUse use = ReadOptUse::plain;
};
// A view of one constant table plus the rules that differ between programs. The tables live as
// long as the program, so a grammar can be returned by value and pointers to its options stay
// valid after it is gone.
struct ReadGrammar {
  std::span<const ReadOption> options;
  bool long_prefixes = true;    // getopt_long: an unambiguous prefix names the option
  bool digit_counts = false;    // head/tail: -NUM is a line count
};

using RA = ReadOptArg;
using RU = ReadOptUse;

// -R lists directories below the operands and -L follows links, so both refuse; the other options
// change only what is shown about the entries.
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
// --files0-from takes the names to count from another file, so the operands would no longer tell
// what is read.
constexpr ReadOption kWcOptions[] = {
    {"bytes", 'c'}, {"chars", 'm'}, {"lines", 'l'}, {"files0-from", 0, RA::required, RU::refuse},
    {"max-line-length", 'L'}, {"words", 'w'}, {"total", 0, RA::required}, {"help"}, {"version"}};
// No option of cat opens a file, so the operands alone name what it reads.
constexpr ReadOption kCatOptions[] = {
    {"show-all", 'A'}, {"number-nonblank", 'b'}, {"", 'e'}, {"show-ends", 'E'}, {"number", 'n'},
    {"squeeze-blank", 's'}, {"", 't'}, {"show-tabs", 'T'}, {"", 'u'}, {"show-nonprinting", 'v'},
    {"help"}, {"version"}};
constexpr ReadOption kHeadOptions[] = {
    {"bytes", 'c', RA::required}, {"lines", 'n', RA::required}, {"quiet", 'q'}, {"silent"},
    {"verbose", 'v'}, {"zero-terminated", 'z'}, {"help"}, {"version"}};
// -f and -F keep waiting for new data and would never end. --pid, --retry and --sleep-interval
// only shape such following, so they stay plain.
constexpr ReadOption kTailOptions[] = {
    {"bytes", 'c', RA::required}, {"follow", 'f', RA::optional, RU::refuse}, {"", 'F', RA::none, RU::refuse},
    {"lines", 'n', RA::required}, {"max-unchanged-stats", 0, RA::required}, {"pid", 0, RA::required},
    {"quiet", 'q'}, {"silent"}, {"retry"}, {"sleep-interval", 's', RA::required}, {"verbose", 'v'},
    {"zero-terminated", 'z'}, {"help"}, {"version"}};
// -f reads the names to examine from a file and -C writes a compiled magic file, so both refuse.
// -m names magic files, which join the plan's option files.
constexpr ReadOption kFileOptions[] = {
    {"apple"}, {"brief", 'b'}, {"compile", 'C', RA::none, RU::refuse}, {"checking-printout", 'c'},
    {"", 'd'}, {"", 'E'}, {"exclude", 'e', RA::required}, {"exclude-quiet", 0, RA::required},
    {"extension"}, {"separator", 'F', RA::required}, {"files-from", 'f', RA::required, RU::refuse},
    {"no-dereference", 'h'}, {"mime", 'i'}, {"mime-type"}, {"mime-encoding"}, {"keep-going", 'k'},
    {"dereference", 'L'}, {"list", 'l'}, {"magic-file", 'm', RA::required, RU::file_list},
    {"no-pad", 'N'}, {"no-buffer", 'n'}, {"preserve-date", 'p'}, {"parameter", 'P', RA::required},
    {"raw", 'r'}, {"special-files", 's'}, {"no-sandbox", 'S'}, {"version", 'v'}, {"uncompress", 'z'},
    {"uncompress-noreport", 'Z'}, {"print0", '0'}, {"help"}};
// Prefixes apply here too: --fo names format, while --f fits both file-system and format and is
// refused.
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

// Matches the bare program name exactly, so "/bin/ls" has no grammar. Only head and tail accept
// -NUM, and only rg turns prefixes off. date is missing on purpose of this lookup: it is reached
// through read_date_options.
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

// Finds the option by full name or, where the grammar allows it, by a prefix that fits a single
// row. For ls, --rec gives recursive, but --re also fits reverse and gives null. Rows count, not
// meanings: two names of one option still make a prefix ambiguous.
const ReadOption* read_long_option(const ReadGrammar& grammar, std::string_view name) {
  const ReadOption* found = nullptr;
  for (const ReadOption& option : grammar.options) {
    // Short-only rows have an empty name, which an argument such as "--=x" would otherwise match
    // exactly.
    if (option.long_name.empty()) continue;
    // Row order matters: the full name has to be reached before two longer names that begin with
    // it. In the table of file, mime stands ahead of mime-type and mime-encoding, so --mime is
    // found here.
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

// The value is absent for options without one, for an optional value left out and for a required
// one that is missing; in the last case the caller has already refused the plan.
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
        // Splits the list at each colon and skips empty pieces: "a::b" adds "a" and "b". Without a
        // colon, substr takes the whole rest and the loop ends after that piece.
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

// Options are recognized after operands as well, until "--" is seen, so in "ls dir -R" the -R
// still refuses. For rg the operands include the search pattern, unless pattern_given says that an
// option supplied it.
ReadPlan read_program_options(const ReadGrammar& grammar, std::span<const std::string> args) {
  ReadPlan plan;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size() && !plan.refused; ++i) {
    // Trimming comes before any test, so " -R " is read as -R, and an argument of blanks alone is
    // dropped rather than taken as an operand.
    const std::string_view arg = trim(args[i]);
    if (arg.empty()) continue;
    if (options_ended || arg == "-" || !starts_with(arg, "-")) {
      // A lone "-" stands for standard input and names no file, so it is left out of the operands,
      // after "--" too.
      if (arg != "-") plan.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Advances the outer index, so the value is not read again as an operand. In "head -n 5 f" the
    // 5 is consumed here and only f becomes an operand. A value may itself start with a dash, as
    // in "head -n -5 f".
    auto next_value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return trim(args[++i]);
    };
    if (starts_with(arg, "--")) {
      const std::string_view body = arg.substr(2);
      const std::size_t eq = body.find('=');
      const ReadOption* option = read_long_option(grammar, body.substr(0, eq));
      // A value given to an option that takes none, such as --all=x, is refused like an unknown
      // name.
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
    // Walks a cluster letter by letter: in "ls -lR" the l changes nothing in the plan and the R
    // refuses it, which also ends the outer loop.
    for (std::size_t j = 1; j < arg.size() && !plan.refused; ++j) {
      const char c = arg[j];
      // The digits of -NUM have no table row and would be refused by the lookup below. Skipping
      // them one at a time still checks what follows: in "tail -5f" the f refuses.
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
      // The rest of the cluster is the value as it stands: "-n5" gives "5". Only a required value
      // may come from the next argument instead.
      if (j + 1 < arg.size()) {
        value = arg.substr(j + 1);
      } else if (option->arg == RA::required) {
        value = next_value();
        if (!value) plan.refused = true;
      }
      apply_read_option(plan, *option, value);
      // The letters after this one were its value, so they must not be read as options.
      break;
    }
  }
  // Counted over all arguments, so -uu and two separate -u are treated alike; a single -u passes.
  if (plan.unrestricted >= 2) plan.refused = true;
  return plan;
}

}  // namespace

// An empty result means the program has no grammar here, which differs from a plan that is
// refused; callers have to tell the two apart.
std::optional<ReadPlan> read_program_plan(std::string_view program, std::span<const std::string> args) {
  const std::optional<ReadGrammar> grammar = read_grammar(program);
  if (!grammar) return std::nullopt;
  return read_program_options(*grammar, args);
}

// An operand does not refuse the plan here: a format such as +%F and a clock setting such as
// 01020304 both land in operands, so the caller has to tell them apart.
ReadPlan read_date_options(std::span<const std::string> args) {
  return read_program_options(ReadGrammar{kDateOptions}, args);
}

}  // namespace halvet
