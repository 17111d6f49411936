// Program entry.
#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "infra/environment.h"
#include "infra/failure.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/host_command_env.h"
#include "main/startup.h"
#include "platform/shell/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // --help and --version answer before any folder, lock, log line or hand-over.
  if (const std::optional<std::string> info = halvet::shell::shell_info_text(args)) {
    std::fputs(info->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Blocks of 256 KiB and more come from mmap and go back to the system when freed: glibc
  // would otherwise raise its threshold after each large free, keep later multi-megabyte
  // tool results in its arenas and grow the trim threshold with it. Set before any thread.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  // Other processes of the user, the commands the agent runs among them, may neither read
  // this one's memory nor its /proc/<pid>/environ; and the keys leave the environment,
  // kept only in the program's own memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  halvet::env_hold_secrets(halvet::is_program_secret_env_name);
  // Chats, tool results and debug dumps are the user's alone: the data root is 0700 and
  // what the program creates in it 0600 (files) and 0700 (folders).
  if (auto root = halvet::app_data_root()) {
    halvet::set_owner_only_root(*root);
    (void)halvet::create_private_dir_all(*root);
  }
  halvet::install_terminate_handler();
  return halvet::run_program(std::move(args), halvet::default_startup_seams());
}
