// Program entry.
#include <csignal>
#include <string>
#include <vector>

#include "infra/failure.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  halvet::install_terminate_handler();
  return halvet::run_program(std::vector<std::string>(argv, argv + argc), halvet::default_startup_seams());
}
