#pragma once
// Runs end whole. While a run is going the program is a child subreaper, so a process that
// a run's child leaves behind by a double fork (with setsid or without) is handed to the
// program rather than to init when its parent exits. Each run puts a token of its own in its child's
// environment; at the run's end every such orphan carrying the token, or carrying no run
// token at all (one that wiped its environment), is killed and reaped, and at exit every
// orphan is. The program's own children (every process Process::spawn started) are never
// touched.
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace halvet::platform {

// The environment variable that carries a run's token.
inline constexpr std::string_view kRunTokenEnv = "HALVET_RUN_TOKEN";

// Makes the program a child subreaper while at least one run holds it: each call is paired
// with release_orphan_adoption. False when the system refuses.
bool adopt_orphaned_descendants();
void release_orphan_adoption();

// A fresh token for one run.
std::string new_run_token();

// Kills and reaps the orphans of the run with `token` and the orphans with no run token;
// how many were ended.
std::size_t end_run_orphans(std::string_view token);

// Kills and reaps every orphan handed to the program; how many were ended.
std::size_t end_all_orphans();

// One run's scope: orphans are adopted from its start, and the run's own (and any without a
// token) are ended when it goes. The token goes into the run child's environment.
class RunOrphanScope {
 public:
  RunOrphanScope() : token_(new_run_token()) { adopt_orphaned_descendants(); }
  ~RunOrphanScope() {
    end_run_orphans(token_);
    release_orphan_adoption();
  }
  RunOrphanScope(const RunOrphanScope&) = delete;
  RunOrphanScope& operator=(const RunOrphanScope&) = delete;
  const std::string& token() const { return token_; }

 private:
  std::string token_;
};

// For Process::spawn: held (shared) while a child is started and noted, so a sweep never
// takes a child that is being started for an orphan.
std::shared_lock<std::shared_mutex> orphan_sweep_guard();
void note_spawned_child(pid_t pid);
void note_reaped_child(pid_t pid);

}  // namespace halvet::platform
