#pragma once
// The machine identifier the device id is derived from: the trimmed first line of
// /etc/machine-id (systemd's stable per-installation id), in place of the registry's
// MachineGuid.
#include <filesystem>
#include <optional>
#include <string>

namespace halvet::platform {

// None when the file is missing, unreadable or blank.
std::optional<std::string> read_machine_id();

// Tests only: reads this file instead of /etc/machine-id while the object lives.
class ScopedMachineIdPath {
 public:
  explicit ScopedMachineIdPath(std::filesystem::path path);
  ~ScopedMachineIdPath();
  ScopedMachineIdPath(const ScopedMachineIdPath&) = delete;
  ScopedMachineIdPath& operator=(const ScopedMachineIdPath&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace halvet::platform
