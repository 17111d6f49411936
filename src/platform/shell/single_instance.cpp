/*
 * Elects one process per run folder through an flock and passes the command line of later launches
 * to it over a Unix socket. acquire() either takes the lock and binds the socket, or connects,
 * sends an encode_launch() message and waits for the acknowledgement. On the holder's side,
 * listen() starts a thread that polls the listener together with an eventfd and serves one
 * connection at a time: peer check, header, payload, decoding, acknowledgement, callback. stop()
 * wakes and joins that thread before it closes the descriptors the thread uses, and gives up the
 * lock last.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/unique_fd.h"
#include "infra/files.h"

namespace halvet::shell {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Its size is also the offset of the length field, so kHeaderSize has to stay at this size plus 4.
constexpr std::string_view kMagic = "HVL1";
constexpr std::size_t kHeaderSize = 8;  // magic + payload length
constexpr std::string_view kAck = "OK";
// Limits a whole exchange, not each read or write, so a peer that sends one byte at a time cannot
// stretch it. Each side counts from its own start.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
// How long a second launch keeps trying when the lock is held but the socket does not
// accept (the holder is starting up or dying).
constexpr auto kConnectRetryWindow = std::chrono::milliseconds(2000);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(50);

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

void warn(std::string_view text) { diag(DiagLevel::warn, std::string("single instance: ").append(text)); }

// Appends big-endian, whatever the host's byte order: 258 (0x102) becomes the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The caller makes sure that four bytes exist at `pos`. Going through unsigned char keeps a byte
// of 0x80 or more from being sign-extended, which would set all the higher bits of the result.
std::uint32_t get_u32(std::string_view bytes, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[pos + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Waits until `fd` is ready for `events`, the deadline passes or `wake_fd` (when >= 0)
// becomes readable. Empty on ready; else the reason.
std::optional<std::string> wait_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    // Computed anew on each round, so an interrupted poll does not restart the full wait. The cast
    // rounds down, so less than a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "timed out";
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return "timed out";
    // Looked at before `fd`, so a stop wins even when the peer is ready too.
    if (wake_fd >= 0 && fds[1].revents != 0) return "stopped";
    if (fds[0].revents != 0) return std::nullopt;  // readiness, or an error the next call reports
  }
}

// Sends first and polls only when the socket buffer is full, so the deadline and `wake_fd` matter
// only when the call would otherwise block. MSG_NOSIGNAL turns a vanished peer into an EPIPE error
// instead of a SIGPIPE that could end the process.
Status send_all(int fd, std::string_view bytes, Clock::time_point deadline, int wake_fd) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto why = wait_ready(fd, POLLOUT, deadline, wake_fd)) return fail(*why);
      continue;
    }
    return fail(os_error_text(errno));
  }
  return ok();
}

// Reads exactly `count` bytes; "connection closed" when the peer ends early.
Status recv_exact(int fd, char* out, std::size_t count, Clock::time_point deadline, int wake_fd) {
  while (count > 0) {
    ssize_t n = ::recv(fd, out, count, 0);
    if (n > 0) {
      out += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail("connection closed");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto why = wait_ready(fd, POLLIN, deadline, wake_fd)) return fail(*why);
      continue;
    }
    return fail(os_error_text(errno));
  }
  return ok();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // The comparison is >= because the terminating NUL must fit too: with the 108 bytes Linux gives
  // sun_path, 107 is the longest path.
  if (native.size() >= sizeof(addr.sun_path)) return fail("socket path too long: " + native);
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  return addr;
}

Result<UniqueFd> listen_on(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());
  // bind() refuses a path that exists, even when nobody listens on it any more. The caller must
  // hold the instance lock, or this would remove the socket of a live holder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove stale socket " + path.string() + ": " + os_error_text(errno));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("cannot create socket: " + os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return fail("cannot bind " + path.string() + ": " + os_error_text(errno));
  }
  // The mode is narrowed between bind() and listen(): until listen() the kernel refuses
  // connections, so nobody gets in while the wider mode is still set.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail("cannot listen on " + path.string() + ": " + os_error_text(err));
  }
  return fd;
}

// Connects without blocking; an error when nobody accepts (no socket, refused, backlog full).
Result<UniqueFd> connect_to(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("cannot create socket: " + os_error_text(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error_text(errno));
  return fd;
}

enum class LockOutcome { acquired, held_elsewhere };

// An flock belongs to the open file description, so the kernel drops it when the holder's
// descriptor is closed, also after a crash. A leftover lock file therefore blocks nobody.
Result<LockOutcome> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::acquired;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockOutcome::held_elsewhere;
    return fail("cannot lock instance.lock: " + os_error_text(errno));
  }
}

// Sends the launch and waits for the acknowledgement.
Status hand_over(int fd, const std::string& message) {
  // One deadline for sending and for the answer. The -1 below means that nothing but the deadline
  // can cut the wait short.
  auto deadline = Clock::now() + kExchangeTimeout;
  if (auto sent = send_all(fd, message, deadline, -1); !sent) {
    return fail("hand-over to the running instance failed: " + sent.error());
  }
  char ack[kAck.size()];
  if (auto got = recv_exact(fd, ack, sizeof(ack), deadline, -1); !got) {
    return fail("the running instance did not acknowledge the hand-over: " + got.error());
  }
  if (std::string_view(ack, sizeof(ack)) != kAck) {
    return fail("the running instance sent an unexpected acknowledgement");
  }
  return ok();
}

// One connection on the holder side. Returns the launch once it was acknowledged.
std::optional<SecondLaunch> serve_connection(UniqueFd conn, int wake_fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    warn("cannot read peer credentials: " + os_error_text(errno));
    return std::nullopt;
  }
  // The credentials come from the kernel, not from the message, so a peer cannot claim another
  // uid. Nothing is read from the connection before this check.
  if (peer.uid != ::geteuid()) {
    warn("refused a hand-over from uid " + std::to_string(peer.uid));
    return std::nullopt;
  }
  auto deadline = Clock::now() + kExchangeTimeout;
  std::string message(kHeaderSize, '\0');
  auto dropped = [&](const std::string& why) {
    // Being stopped is an ordinary shutdown and gets no warning.
    if (why != "stopped") warn("dropped a hand-over: " + why);
    return std::nullopt;
  };
  if (auto got = recv_exact(conn.get(), message.data(), kHeaderSize, deadline, wake_fd); !got) {
    return dropped(got.error());
  }
  if (std::string_view(message).substr(0, kMagic.size()) != kMagic) return dropped("bad magic");
  std::uint64_t payload = get_u32(message, kMagic.size());
  // Checked before the buffer grows, so a length field cannot demand up to 4 GiB. With a limit of
  // 1048576 bytes and a header of 8, the largest payload accepted is 1048568.
  if (payload > kMaxLaunchMessage - kHeaderSize) {
    return dropped("message of " + std::to_string(payload + kHeaderSize) + " bytes exceeds the limit");
  }
  message.resize(kHeaderSize + payload);
  if (auto got = recv_exact(conn.get(), message.data() + kHeaderSize, payload, deadline, wake_fd); !got) {
    return dropped(got.error());
  }
  auto launch = decode_launch(message);
  if (!launch) return dropped(launch.error());
  // Acknowledged only after decoding, so the sender never gets an OK for a message that could not
  // be read. It confirms receipt, not that the launch handler has run.
  if (auto sent = send_all(conn.get(), kAck, deadline, wake_fd); !sent) {
    return dropped("acknowledgement failed: " + sent.error());
  }
  return std::move(*launch);
}

}  // namespace

fs::path runtime_dir_path() {
  if (auto value = env_get_raw("XDG_RUNTIME_DIR"); value && !value->empty()) {
    fs::path dir(*value);
    // A relative value is passed over: it would name a different folder for each working
    // directory, and two launches would not meet.
    if (dir.is_absolute()) return dir / "halvet-desktop";
  }
  return fs::path("/tmp") / ("halvet-desktop-" + std::to_string(::geteuid()));
}

Result<fs::path> runtime_dir() {
  auto dir = runtime_dir_path();
  if (auto prepared = prepare_run_dir(dir); !prepared) return fail(prepared.error());
  return dir;
}

Status prepare_run_dir(const fs::path& dir) {
  const std::string shown = dir.string();
  // An existing entry is no error here; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create run folder " + shown + ": " + os_error_text(errno));
  }
  struct stat link_info{};
  // lstat looks at the entry itself; stat would follow a symbolic link and report its destination.
  if (::lstat(dir.c_str(), &link_info) != 0) {
    return fail("cannot examine run folder " + shown + ": " + os_error_text(errno));
  }
  if (S_ISLNK(link_info.st_mode)) return fail("run folder " + shown + " is a symbolic link");
  if (!S_ISDIR(link_info.st_mode)) return fail("run folder " + shown + " is not a directory");
  if (link_info.st_uid != ::geteuid()) return fail("run folder " + shown + " is owned by another user");

  // Re-check through a descriptor so that a swap after lstat cannot redirect the chmod.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open run folder " + shown + ": " + os_error_text(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return fail("cannot examine run folder " + shown + ": " + os_error_text(errno));
  // Device and inode together identify the folder, so this proves that the descriptor refers to
  // the one examined above.
  if (info.st_dev != link_info.st_dev || info.st_ino != link_info.st_ino || info.st_uid != ::geteuid()) {
    return fail("run folder " + shown + " changed while it was checked");
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 01700 is reset
  // as well. This also repairs a mkdir mode that the umask cut down.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail("cannot set the mode of run folder " + shown + ": " + os_error_text(errno));
  }
  return ok();
}

// With args {"a"} and cwd "/", the payload is 4 + (4 + 1) + (4 + 1) = 14 bytes and the message 22.
// The size limit is not applied here; acquire() compares the result with it before sending.
std::string encode_launch(const SecondLaunch& launch) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& arg : launch.args) {
    put_u32(payload, static_cast<std::uint32_t>(arg.size()));
    payload += arg;
  }
  put_u32(payload, static_cast<std::uint32_t>(launch.cwd.size()));
  payload += launch.cwd;

  std::string message(kMagic);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  message += payload;
  return message;
}

Result<SecondLaunch> decode_launch(std::string_view message) {
  auto invalid = [](std::string_view what) { return fail("invalid hand-over message: " + std::string(what)); };
  if (message.size() > kMaxLaunchMessage) return invalid("too large");
  if (message.size() < kHeaderSize || message.substr(0, kMagic.size()) != kMagic) return invalid("bad header");
  // Has to match exactly, so a message that is cut short or has extra bytes fails before any field
  // is read.
  if (get_u32(message, kMagic.size()) != message.size() - kHeaderSize) return invalid("length mismatch");

  std::size_t pos = kHeaderSize;
  auto read_u32 = [&]() -> std::optional<std::uint32_t> {
    // `pos` never passes the end of the message, so this subtraction cannot wrap around. Comparing
    // the bytes left, rather than adding to `pos`, also avoids overflow with a huge length.
    if (message.size() - pos < 4) return std::nullopt;
    auto v = get_u32(message, pos);
    pos += 4;
    return v;
  };
  auto read_bytes = [&]() -> std::optional<std::string> {
    auto n = read_u32();
    if (!n || message.size() - pos < *n) return std::nullopt;
    std::string out(message.substr(pos, *n));
    pos += *n;
    return out;
  };

  auto count = read_u32();
  // Every argument takes at least its 4-byte length, which bounds the count before reserving.
  if (!count || *count > (message.size() - pos) / 4) return invalid("bad argument count");
  SecondLaunch launch;
  launch.args.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = read_bytes();
    if (!arg) return invalid("truncated argument");
    launch.args.push_back(std::move(*arg));
  }
  auto cwd = read_bytes();
  if (!cwd) return invalid("truncated working folder");
  // The fields must use up the payload to the last byte; otherwise the inner lengths disagree with
  // the outer one.
  if (pos != message.size()) return invalid("trailing bytes");
  launch.cwd = std::move(*cwd);
  return launch;
}

struct SingleInstance::State {
  Role role = Role::handed_over;
  fs::path socket_path;
  UniqueFd lock;    // holder: kept for the life of the instance
  UniqueFd listener;
  UniqueFd wake;    // eventfd that ends the accept loop
  // Destroying a jthread requests a stop and joins, but that does not wake a thread blocked in
  // poll. stop() must therefore have run before a State with a running loop is destroyed.
  std::jthread loop;
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
// Stops its own instance first, so that the old thread, socket and lock are gone before the state
// is replaced. The source is left without a state.
SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
SingleInstance::~SingleInstance() { stop(); }

// A moved-from object has no state and reports handed_over, so it never passes for the holder.
SingleInstance::Role SingleInstance::role() const { return state_ ? state_->role : Role::handed_over; }

Result<SingleInstance> SingleInstance::acquire(const fs::path& run_dir, const std::vector<std::string>& args,
                                               const std::string& cwd) {
  if (auto prepared = prepare_run_dir(run_dir); !prepared) return fail(prepared.error());
  auto state = std::make_unique<State>();
  state->socket_path = run_dir / kSocketName;
  const fs::path lock_path = run_dir / kLockName;
  // The file is created when missing and nothing here deletes it: if it were removed while locked,
  // a new launch could create and lock a second file, and there would be two holders.
  state->lock = UniqueFd(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (state->lock.get() < 0) return fail("cannot open " + lock_path.string() + ": " + os_error_text(errno));

  std::string message;  // built on the first need only
  auto retry_until = Clock::now() + kConnectRetryWindow;
  for (;;) {
    // The lock is tried again on every round, so if the holder dies while this launch is retrying,
    // this launch takes over as holder.
    auto locked = try_lock(state->lock.get());
    if (!locked) return fail(locked.error());
    if (*locked == LockOutcome::acquired) {
      // The lock makes us the only process that may touch the socket, so a leftover one
      // from a crashed holder can be replaced.
      auto listener = listen_on(state->socket_path);
      if (!listener) return fail(listener.error());
      state->listener = std::move(*listener);
      state->role = Role::holder;
      return SingleInstance(std::move(state));
    }

    if (message.empty()) {
      message = encode_launch(SecondLaunch{args, cwd});
      if (message.size() > kMaxLaunchMessage) {
        return fail("the arguments are too long to hand to the running instance");
      }
    }
    auto conn = connect_to(state->socket_path);
    if (conn) {
      // Once connected the message may have been delivered, so a failure is not retried.
      if (auto handed = hand_over(conn->get(), message); !handed) return fail(handed.error());
      // This only closes the descriptor; on this path the lock was never obtained.
      state->lock.reset();
      state->role = Role::handed_over;
      return SingleInstance(std::move(state));
    }
    // Tested after an attempt, so at least one connection is tried however slow the start was.
    if (Clock::now() >= retry_until) {
      return fail("the running instance does not answer on " + state->socket_path.string() + ": " + conn.error());
    }
    std::this_thread::sleep_for(kConnectRetryPause);
  }
}

Status SingleInstance::listen(std::function<void(SecondLaunch)> on_launch) {
  if (!state_ || state_->role != Role::holder) {
    return fail("only the holder of the instance lock can listen");
  }
  if (state_->listener.get() < 0) return fail("the instance was stopped");
  // A loop that ended by itself after a poll error is still joinable, so it cannot be started
  // again either.
  if (state_->loop.joinable()) return fail("already listening");
  state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state_->wake.get() < 0) return fail("cannot create eventfd: " + os_error_text(errno));

  // The thread gets the plain descriptor numbers and not `this` or the state, so the object may be
  // moved while it runs. They stay valid because stop() joins before closing them.
  const int listener = state_->listener.get();
  const int wake = state_->wake.get();
  state_->loop = std::jthread([listener, wake, on_launch = std::move(on_launch)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // There is no timeout, so a stop request alone would not be noticed; the eventfd has to
      // become readable.
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        diag(DiagLevel::error, "single instance: accept loop ended: " + os_error_text(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // The flags are given again because on Linux an accepted socket does not inherit
      // non-blocking mode from its listener.
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        int err = errno;
        // The connection may vanish between poll and accept; that is no reason to warn or pause.
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        warn("accept failed: " + os_error_text(err));
        // Out of descriptors and the like: pause instead of spinning on a ready listener.
        pollfd pause{wake, POLLIN, 0};
        ::poll(&pause, 1, 100);
        continue;
      }
      // Served on this same thread, so a slow peer keeps later ones waiting in the backlog, for up
      // to the exchange timeout.
      auto launch = serve_connection(UniqueFd(conn), wake);
      if (!launch) continue;
      // An exception that left the thread function would end the whole process. The handler must
      // not call stop(), which would try to join the thread it is running on.
      try {
        on_launch(std::move(*launch));
      } catch (const std::exception& e) {
        diag(DiagLevel::error, std::string("single instance: launch handler failed: ") + e.what());
      } catch (...) {
        diag(DiagLevel::error, "single instance: launch handler failed");
      }
    }
  });
  return ok();
}

void SingleInstance::stop() {
  if (!state_) return;
  if (state_->loop.joinable()) {
    state_->loop.request_stop();
    std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and ends both the accept loop's poll and a
    // wait inside serve_connection().
    [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof(one));
    state_->loop.join();
  }
  // Closed only after the join: a descriptor number freed earlier could be reused while the thread
  // still polls it.
  state_->wake.reset();
  // False on a second call and for a launch that handed over, so neither removes a socket that
  // belongs to another process.
  if (state_->listener.get() >= 0) {
    state_->listener.reset();
    // Still under the lock, so the socket is ours to remove.
    ::unlink(state_->socket_path.c_str());
  }
  // Released last. Once it is free, another launch may bind its own socket at the same path, and
  // an unlink after that would remove the new one.
  state_->lock.reset();
}

}  // namespace halvet::shell
