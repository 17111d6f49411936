#pragma once
// Live background processes of the exec tool, shared by every command and turn. The table
// lock is held only to look up, insert, collect or remove entries, never across a wait.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace halvet {

struct ManagedExecProcess;

struct ExecRuntimeState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ManagedExecProcess>> processes_by_id;
};

}  // namespace halvet
