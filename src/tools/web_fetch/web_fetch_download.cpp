/*
 * Streams the body of one GET into a temporary file beside the target and renames it into place at
 * the end. The head callback opens that file only after the status and any announced size pass,
 * and the chunk callback writes under the same byte limit. Both note a refusal in local variables
 * and return false; the code after fetch_stream turns the note into the tool's error. A return
 * before commit leaves the temporary file to PartFile's destructor.
 */
#include "tools/web_fetch/web_fetch_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/text.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// A temporary file beside the target that is renamed over it on success and removed
// otherwise, so a failed or cancelled download never leaves a partial file.
class PartFile {
 public:
  ~PartFile() { discard(); }
  Status open(const fs::path& target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 8; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".part-%08x", static_cast<unsigned>(rd()));
      // For report.pdf the name looks like .report.pdf.part-0012ab34. It lies in the target's own
      // folder because rename cannot move a file between file systems. O_EXCL refuses a name that
      // already exists, and the loop then draws another suffix.
      path_ = target.parent_path() / ("." + target.filename().string() + suffix);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode_for(path_, 0644));
      if (fd_ >= 0) return ok();
      if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
  }
  Status write(std::string_view chunk) { return write_all_fd(fd_, chunk); }
  Status commit(const fs::path& target) {
    // The bytes are forced to disk before the rename, so that after a crash the target's name does
    // not lead to unwritten content. fd_ is given up before close because a descriptor must not be
    // closed twice, and path_ is cleared only after the rename, so an earlier failure leaves it
    // for discard to unlink.
    if (::fsync(fd_) != 0) return fail(os_error_text(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error_text(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    path_.clear();
    return ok();
  }
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

ToolOutcome download_web_fetch_file(const LiveSessionRuntime& session, const std::string& url,
                                    const std::string& save_to_ref, std::span<const std::string> private_hosts,
                                    std::stop_token stop) {
  auto target = resolve_path_handle(session, save_to_ref, FsPathIntent::write);
  if (!target) return fail(target.error());
  if (Status made = create_dir_all(target->parent_path()); !made) return fail(made.error());

  http::Request get;
  get.method = "GET";
  get.url = url;
  get.headers = {{"User-Agent", "HalvetDesktop/1.0"}};
  get.options.connect_timeout = std::chrono::milliseconds{30'000};
  const WebFetchTimeLimits limits = web_fetch_time_limits();
  get.options.idle_timeout = limits.download_idle;
  get.options.total_timeout = limits.download_total;
  get.options.max_redirects = 10;
  get.options.refuse_private_addresses = true;
  get.options.private_address_allowed_hosts.assign(private_hosts.begin(), private_hosts.end());

  PartFile part;
  std::optional<int> bad_status;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> local_error;
  std::uint64_t written = 0;
  const std::uint64_t max_bytes = web_fetch_max_download_bytes();
  const std::string too_large =
      "Download failed: the body is larger than " + std::to_string(max_bytes) + " bytes (" +
      std::string(kWebFetchMaxDownloadBytesSetting) + ")";
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (auto length = head.header("content-length")) {
      std::uint64_t n = 0;
      // A length counts only when the whole value is digits: 2048 is taken, 2048x is not, and
      // expected_size then comes out as null.
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) expected_size = n;
    }
    if (expected_size && *expected_size > max_bytes) {
      local_error = too_large;
      return false;
    }
    if (Status opened = part.open(*target); !opened) {
      local_error = opened.error();
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // written stays at or below max_bytes, so the subtraction cannot wrap. With a limit of 100 and
    // 90 written, a chunk of 10 passes and one of 11 ends the download.
    if (chunk.size() > max_bytes - written) {
      local_error = too_large;
      return false;
    }
    if (Status st = part.write(chunk); !st) {
      local_error = st.error();
      return false;
    }
    written += chunk.size();
    return true;
  };
  auto head = http::fetch_stream(get, handler, stop);
  // The callbacks' own reasons are looked at before head's error, since they name the cause of a
  // stream they ended themselves.
  if (bad_status) return fail("Download failed: HTTP " + http_status_with_reason(*bad_status));
  if (local_error) return fail(*local_error);
  if (!head) {
    if (is_request_cancelled(head.error())) return fail(std::string(kRequestCancelled));
    if (http::is_private_address_refusal(head.error())) return fail("web_fetch " + head.error());
    return fail(head.error());
  }
  // A stop that arrives once the body is complete still counts here; after commit the old target
  // would already be replaced.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  if (Status st = part.commit(*target); !st) return fail(st.error());

  return Json{
      {"success", true},
      {"url", url},
      {"saved_to_ref", save_to_ref},
      {"saved_to", sanitize_utf8(target->native())},
      {"size_bytes", written},
      {"expected_size", expected_size ? Json(*expected_size) : Json(nullptr)},
  };
}

}  // namespace halvet
