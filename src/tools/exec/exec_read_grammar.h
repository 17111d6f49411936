#pragma once
// The options of the read-only programs the exec classifier allows (ls, wc, cat, head,
// tail, file, stat, rg, and date), read as each program reads them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

// What a read-only program will open: its path operands and the files named by option
// values; `refused` when an option reads past them or the options cannot be read.
struct ReadPlan {
  std::vector<std::string> operands;
  std::vector<std::string> option_files;
  bool refused = false;
  bool pattern_given = false;
  int unrestricted = 0;
};

// The plan of an allow-listed read-only program's arguments; none for any other program.
std::optional<ReadPlan> read_program_plan(std::string_view program, std::span<const std::string> args);
// date's arguments: it only prints with the options its table lists.
ReadPlan read_date_options(std::span<const std::string> args);

}  // namespace halvet
