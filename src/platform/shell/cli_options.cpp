// Command-line options of the shell; the only translation unit that includes CLI11.
#include <CLI/CLI.hpp>

#include "platform/shell/app.h"

namespace halvet::shell {

ShellOptions parse_shell_options(const std::vector<std::string>& args) {
  ShellOptions options;
  CLI::App cli{"Halvet Desktop"};
  cli.allow_extras();
  cli.set_help_flag();  // every other argument belongs to the program
  bool no_browser = false;
  cli.add_flag("--no-browser", no_browser, "Do not open the browser on the main window");
  std::vector<std::string> rest;
  for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);  // CLI11 takes them reversed
  try {
    cli.parse(rest);
  } catch (const CLI::ParseError&) {
    // Unknown forms are the program's to read; the shell only looks for its own flag.
  }
  options.open_browser = !no_browser;
  return options;
}

}  // namespace halvet::shell
