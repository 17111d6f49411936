/*
 * Turns the front end's path texts into file text, image data URLs or a launched application. The
 * readers resolve the request, check the metadata against a size limit and then read through one
 * bounded helper, which checks the opened file again. The open and reveal actions both end in
 * open_with_default_app, which asks the shared g_launcher slot for a replacement before it uses
 * the platform's launcher.
 */
#include "runtime/local_files/file_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "platform/desktop.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Empty unless set_default_app_launcher has stored a function; it is looked up at each launch, so
// a change affects the next one.
HookSlot<DefaultAppLauncher> g_launcher;

struct BoundedRead {
  std::string bytes;
  std::uint64_t size = 0;  // the size the open file reports
};

// Reads at most `limit` + 1 bytes of a regular file. Opening does not block on a FIFO
// (O_NONBLOCK), and the opened file is checked again so a swap after the first check
// cannot turn the read into a device read.
Result<BoundedRead> read_regular_file_bounded(const fs::path& path, std::uint64_t limit) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  BoundedRead out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // The one byte past the limit is how callers tell a file of exactly the limit from a longer one.
  const std::uint64_t cap = limit + 1;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 reported
  // bytes give a buffer of 11, the first read fills 10 and the next returns 0.
  out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size, limit) + 1));
  std::size_t have = 0;
  while (have < cap) {
    // Reached when the file holds more than it reported. The buffer doubles up to the cap, and
    // since it starts with at least one byte, have is not 0 here and the size does grow.
    if (have == out.bytes.size()) out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, have * 2)));
    const ssize_t n = ::read(fd.get(), out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.bytes.resize(have);
  // If the file grew after fstat, the count of bytes read is the larger number, so a "too large"
  // text does not quote a size below the limit.
  out.size = std::max<std::uint64_t>(out.size, have);
  return out;
}

std::string too_large(std::string_view what, std::uint64_t size, std::uint64_t limit) {
  return std::string(what) + " too large for preview (" + std::to_string(size) + " bytes > " + std::to_string(limit) +
         " bytes)";
}

}  // namespace

Result<std::string> read_session_file_content(const LocalPathRequest& request) {
  auto path = resolve_local_path(request);
  if (!path) return fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Size is tested before type, so an oversized entry that is not a regular file gets the size
  // error.
  if (size > kTextPreviewMaxBytes) return fail(too_large("File", size, kTextPreviewMaxBytes));
  if (!S_ISREG(st.st_mode)) return fail("Failed to read file: not a regular file");
  auto read = read_regular_file_bounded(*path, kTextPreviewMaxBytes);
  if (!read) return fail("Failed to read file: " + read.error());
  // The file may have grown since the check above; the read then stops at 5242881 bytes and is
  // refused here.
  if (read->bytes.size() > kTextPreviewMaxBytes) return fail(too_large("File", read->size, kTextPreviewMaxBytes));
  if (!is_valid_utf8(read->bytes)) return fail("Failed to read file: stream did not contain valid UTF-8");
  return std::move(read->bytes);
}

Result<ImagePreview> read_local_image_preview_data(const LocalPathRequest& request) {
  auto path = resolve_local_path(request);
  if (!path) return fail(path.error());
  // Pictures named by answer text are shown only from the session's folder, the folders
  // mounted into it, or the folder the page itself is showing; anything else stays a link.
  std::vector<fs::path> roots;
  if (request.session) {
    roots.push_back(request.session->folder);
    for (const SessionFolderMount& mount : request.session->folder_mounts)
      roots.push_back(expand_home_path(mount.root_path));
  }
  if (request.base_dir && !trim(*request.base_dir).empty()) roots.push_back(expand_home_path(trim(*request.base_dir)));
  // Tested before the size and type, so a resolved path outside these folders gives this error
  // whatever it holds.
  if (!real_path_inside(*path, roots)) return fail("Image is outside the session: " + path->string());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return fail(os_error_text(errno));
  // A folder counts as empty, as its size reads 0 on other systems.
  const auto size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return fail("Image is empty: " + path->string());
  if (size > kImagePreviewMaxBytes) return fail(too_large("Image", size, kImagePreviewMaxBytes));
  auto mime = image_mime_for_path(*path);
  if (!mime) return fail("Unsupported image type: " + path->string());
  auto read = read_regular_file_bounded(*path, kImagePreviewMaxBytes);
  if (!read) return fail("Failed to read image: " + read.error());
  if (read->bytes.size() > kImagePreviewMaxBytes) return fail(too_large("Image", read->size, kImagePreviewMaxBytes));
  ImagePreview preview;
  preview.mime_type = *mime;
  // Base64 writes four characters for three bytes, so an image at the limit becomes a text of
  // about 28 million characters.
  preview.data_url = "data:" + *mime + ";base64," + base64_encode(read->bytes);
  preview.size_bytes = size;
  return preview;
}

Status open_with_default_app(const fs::path& path) {
  std::error_code ec;
  // An absolute path begins with "/", so the started program cannot take a file name such as "-x"
  // for an option. The call works on the text alone and leaves links unresolved.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(ec.message());
  const DefaultAppLauncher launcher = g_launcher.get();
  const std::string target = absolute.string();
  return launcher ? launcher(target) : platform::open_with_default(target);
}

void set_default_app_launcher(DefaultAppLauncher launcher) {
  g_launcher.set(std::move(launcher));
}

Status open_session_file_in_default_app(const LocalPathRequest& request) {
  auto path = resolve_local_path(request);
  if (!path) return fail("File not found: " + request.path);
  return open_with_default_app(*path);
}

Status reveal_in_file_manager(const LocalPathRequest& request) {
  auto path = resolve_local_path(request);
  if (!path) return fail("File not found: " + request.path);
  std::error_code ec;
  // A link to a folder counts as a folder here. A failed check counts as no folder, and the parent
  // is opened instead.
  if (fs::is_directory(*path, ec)) return open_with_default_app(*path);
  // Made absolute first, because a bare name such as "a.png" has an empty parent.
  fs::path folder = fs::absolute(*path, ec).parent_path();
  if (ec) return fail(ec.message());
  return open_with_default_app(folder);
}

std::vector<SessionImageAsset> sorted_session_image_assets(const LiveSessionRuntime& session) {
  std::vector<SessionImageAsset> assets;
  assets.reserve(session.image_assets.size());
  for (const auto& [ref, asset] : session.image_assets) assets.push_back(asset);
  // Sorted by the asset's own image_ref, not by the key of the map it came from.
  std::stable_sort(assets.begin(), assets.end(),
                   [](const SessionImageAsset& a, const SessionImageAsset& b) { return a.image_ref < b.image_ref; });
  return assets;
}

}  // namespace halvet
