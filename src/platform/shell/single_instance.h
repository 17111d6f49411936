#pragma once
// One running instance per user. The first launch holds an flock on <run>/instance.lock
// and listens on the Unix socket <run>/instance.sock; a later launch finds the lock taken,
// hands its arguments and working folder over that socket and exits.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet::shell {

// What a second launch hands to the running instance. Both keep raw bytes (an argument
// may hold any byte a command line can carry, UTF-8 or not).
struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// Largest hand-over message, header included.
inline constexpr std::size_t kMaxLaunchMessage = std::size_t{1} << 20;

// $XDG_RUNTIME_DIR/halvet-desktop when that variable is set and absolute, else
// /tmp/halvet-desktop-<uid>. Computes only; nothing is created.
std::filesystem::path runtime_dir_path();

// runtime_dir_path(), prepared by prepare_run_dir.
Result<std::filesystem::path> runtime_dir();

// Creates `dir` (its parent must exist) with mode 0700 when missing. Refuses it unless it is
// a real directory (not a symbolic link) owned by the current user; a mode other than 0700
// is set back to 0700.
Status prepare_run_dir(const std::filesystem::path& dir);

// Wire form of a hand-over: the magic "HVL1", the payload length (u32, big-endian), then
// the payload: the argument count, each argument and the cwd as a u32 length and its bytes.
std::string encode_launch(const SecondLaunch& launch);
// Reads one whole message; any mismatch (magic, lengths, trailing bytes, size over
// kMaxLaunchMessage) is an error.
Result<SecondLaunch> decode_launch(std::string_view message);

class SingleInstance {
 public:
  enum class Role { holder, handed_over };

  // Prepares `run_dir` and takes the lock. As holder: binds and listens on the socket
  // (connections wait in the backlog until listen()). Otherwise: hands `args` and `cwd` to
  // the holder and returns once it acknowledged (the caller then exits 0). When the holder
  // does not answer for a short while, the result is an error.
  static Result<SingleInstance> acquire(const std::filesystem::path& run_dir,
                                        const std::vector<std::string>& args, const std::string& cwd);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  Role role() const;

  // Holder only, once: starts the accept loop on its own thread. Each valid hand-over from
  // a peer of our uid is acknowledged, then given to `on_launch` on that thread; invalid,
  // oversize or slow (over 5 s) exchanges are dropped with a warning.
  Status listen(std::function<void(SecondLaunch)> on_launch);

  // Stops the loop, removes and closes the socket, then releases the lock. Idempotent; the
  // destructor calls it.
  void stop();

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvet::shell
