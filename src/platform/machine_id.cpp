#include "platform/machine_id.h"

#include <mutex>

#include "infra/files.h"
#include "infra/text.h"

namespace halvet::platform {

namespace {

std::mutex path_mutex;
std::filesystem::path& machine_id_path() {
  static std::filesystem::path path = "/etc/machine-id";
  return path;
}

}  // namespace

std::optional<std::string> read_machine_id() {
  std::filesystem::path path;
  {
    std::lock_guard lock(path_mutex);
    path = machine_id_path();
  }
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  line = trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

ScopedMachineIdPath::ScopedMachineIdPath(std::filesystem::path path) {
  std::lock_guard lock(path_mutex);
  previous_ = std::exchange(machine_id_path(), std::move(path));
}

ScopedMachineIdPath::~ScopedMachineIdPath() {
  std::lock_guard lock(path_mutex);
  machine_id_path() = std::move(previous_);
}

}  // namespace halvet::platform
