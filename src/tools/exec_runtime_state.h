#pragma once
// Live background processes of the exec tool, shared by every command and turn.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace halvet {

struct BackgroundProcessEntry;

struct ExecRuntimeState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<BackgroundProcessEntry>> processes;
};

}  // namespace halvet
