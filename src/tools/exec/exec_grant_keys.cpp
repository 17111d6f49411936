/*
 * Reduces an exec request to a text key, so that requests differing in ways the key ignores count
 * as the same command. An argument list with a read-only verb and no mutating word becomes a
 * normalized verb-and-flag string; the hashed command key uses that string in place of the raw
 * arguments when there is one.
 */
#include <algorithm>

#include "infra/crypto.h"
#include "infra/text.h"
#include "tools/exec/tool_exec_policy.h"

namespace halvet {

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
      // The value of a query option stays out of the key, so two runs that differ just in that
      // value share it; other values are kept as "name=value".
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
  // Sorting and removing duplicates makes flag order irrelevant: "--b --a" and "--a --b --a" both
  // give "--a,--b".
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  std::string key = "read_only_cli::" + join_texts(verbs, "/");
  if (!flags.empty()) key += "::flags::" + join_texts(flags, ",");
  return key;
}

std::string repeatable_command_grant_key(const ExecCommandFacts& facts) {
  // The separators keep neighbouring fields apart, so "ab" then "c" hashes differently from "a"
  // then "bc".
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
