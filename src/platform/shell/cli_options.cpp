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

std::optional<std::string> shell_info_text(const std::vector<std::string>& args) {
  bool help = false;
  bool version = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    help = help || args[i] == "--help" || args[i] == "-h";
    version = version || args[i] == "--version" || args[i] == "-V";
  }
  if (!help && !version) return std::nullopt;
  CLI::App cli{"Halvet Desktop: a desktop cowork agent that works with you on files, documents, data and research. "
               "It serves its pages to your browser on a loopback address.",
               "halvet"};
  cli.set_help_flag("-h,--help", "Print this help and exit");
  cli.add_flag("-V,--version")->description("Print the version and exit");
  cli.add_flag("--no-browser")->description("Print the page address instead of opening the browser on it");
  cli.footer("Environment: HALVET_SHELL_PORT sets the loopback port (default 28650; 0 picks a free port).");
  // --help wins when both are given, as most programs do.
  if (help) return cli.help();
  return std::string("Halvet Desktop ") + std::string(kAppVersion) + "\n";
}

}  // namespace halvet::shell
