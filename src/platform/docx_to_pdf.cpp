#include "platform/docx_to_pdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/host_command_env.h"
#include "infra/text.h"
#include "infra/zip_archive.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace halvet::platform {

namespace fs = std::filesystem;

namespace {

// One conversion at a time owns the profile: LibreOffice refuses a profile in use.
std::timed_mutex& libreoffice_profile_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

// Removes the folder and everything in it when the conversion ends, whichever way.
class SofficeWorkDir {
 public:
  explicit SofficeWorkDir(fs::path path) : path_(std::move(path)) {}
  ~SofficeWorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  SofficeWorkDir(const SofficeWorkDir&) = delete;
  SofficeWorkDir& operator=(const SofficeWorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// glibc hands LibreOffice's large freed buffers back to the kernel at once (mapped blocks,
// heap trimming) and the start-up asks for them again: some 300,000 page faults, over half of
// a short conversion's time. Kept in the heap and never trimmed, they are reused; the process
// ends with its conversion, so what it keeps goes with it. Output is unchanged.
constexpr const char* kSofficeMallocTunables =
    "glibc.malloc.mmap_threshold=4294967296:glibc.malloc.trim_threshold=4294967296";

std::string soffice_io_error(std::string_view detail) { return "I/O error: " + std::string(detail); }

// The last line of the child's error output that holds more than white space.
std::string soffice_last_stderr_line(std::string_view stderr_text) {
  std::string_view rest = trim_end(stderr_text);
  const std::size_t newline = rest.find_last_of('\n');
  const std::string_view line = trim(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
  return truncate_with_marker(sanitize_utf8(line), 300);
}

std::string soffice_render_error(std::string_view what, std::string_view stderr_text) {
  std::string text = "render error: " + std::string(what);
  const std::string line = soffice_last_stderr_line(stderr_text);
  if (!line.empty()) text += ": " + line;
  return text;
}

Status check_docx_package_entries(const fs::path& file) {
  Result<ZipReader> reader = ZipReader::open(file);
  if (!reader) return fail("unsupported file format: " + reader.error());
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    Result<ZipEntryInfo> info = reader->entry(i);
    if (info && info->name == "word/document.xml") return ok();
  }
  return fail(std::string("unsupported file format: the package has no word/document.xml"));
}

// Waits for the profile, giving up when a stop is requested.
std::optional<std::unique_lock<std::timed_mutex>> lock_soffice_profile(std::stop_token stop) {
  std::unique_lock<std::timed_mutex> lock(libreoffice_profile_mutex(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (stop.stop_requested()) return std::nullopt;
  }
  return lock;
}

Result<fs::path> make_soffice_work_dir(const fs::path& root) {
  std::string pattern = (root / "work-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return fail(soffice_io_error(os_error_text(errno)));
  return fs::path(buffer.data());
}

}  // namespace

Status check_docx_bytes(std::string_view docx) {
  if (docx.starts_with(std::string_view("\xD0\xCF\x11\xE0", 4))) return fail(std::string(kDocxEncryptedError));
  if (!docx.starts_with("PK\x03\x04") && !docx.starts_with("PK\x05\x06"))
    return fail(std::string("unsupported file format: not a DOCX package (no ZIP signature)"));
  return ok();
}

fs::path libreoffice_profile_dir(const fs::path& root) { return root / "profile"; }

LibreOfficeConverter::LibreOfficeConverter(LibreOfficeOptions options) : options_(std::move(options)) {}

Result<std::string> LibreOfficeConverter::convert(std::string_view docx, std::stop_token stop) {
  if (Status checked = check_docx_bytes(docx); !checked) return fail(std::move(checked.error()));
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));

  fs::path root;
  if (options_.root) {
    root = *options_.root;
  } else {
    Result<fs::path> temp = user_temp_dir();
    if (!temp) return fail(soffice_io_error(temp.error()));
    root = *temp / "libreoffice";
  }
  if (Status made = create_private_dir_all(root); !made) return fail(soffice_io_error(made.error()));

  std::optional<std::unique_lock<std::timed_mutex>> lock = lock_soffice_profile(stop);
  if (!lock) return fail(std::string(kRequestCancelled));

  const fs::path profile = libreoffice_profile_dir(root);
  if (Status made = create_private_dir_all(profile); !made) return fail(soffice_io_error(made.error()));
  // A run that was killed leaves its lock file, which would make the next one refuse the
  // profile; we hold the profile now, so any lock there is stale.
  std::error_code ignored;
  fs::remove(profile / ".lock", ignored);

  Result<fs::path> made_work = make_soffice_work_dir(root);
  if (!made_work) return fail(std::move(made_work.error()));
  const SofficeWorkDir work(*made_work);
  const fs::path input = work.path() / "input.docx";
  if (Status written = write_file_replace(input, docx, 0600); !written) return fail(soffice_io_error(written.error()));
  if (Status entries = check_docx_package_entries(input); !entries) return fail(std::move(entries.error()));

  fs::path program;
  if (options_.program) {
    program = *options_.program;
  } else {
    const std::string search = options_.search_path ? *options_.search_path
                                                    : lookup_env_var(host_command_env().env, "PATH").value_or("");
    std::optional<fs::path> found = find_on_path("soffice", search);
    if (!found) return fail(std::string(kSofficeMissingError));
    program = *found;
  }

  SpawnOptions spawn;
  spawn.argv = {program.string(),
                "-env:UserInstallation=file://" + profile.string(),
                "--headless",
                "--norestore",
                "--convert-to",
                "pdf",
                "--outdir",
                work.path().string(),
                input.string()};
  spawn.env = child_process_env();
  // A setting of the user's own comes first.
  spawn.env->try_emplace("GLIBC_TUNABLES", kSofficeMallocTunables);
  spawn.cwd = work.path();
  spawn.new_session = true;
  spawn.stdout_cap = 1u << 20;
  spawn.stderr_cap = 1u << 20;
  Result<ProcessOutput> ran = run(spawn, options_.timeout, stop);
  if (!ran) {
    if (ran.error().starts_with("program not found")) return fail(std::string(kSofficeMissingError));
    return fail(soffice_io_error(ran.error()));
  }
  if (ran->cancelled) return fail(std::string(kRequestCancelled));
  if (ran->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(options_.timeout).count();
    std::string limit = std::to_string(seconds);
    limit.erase(limit.find_last_not_of('0') + 1);
    if (limit.ends_with('.')) limit.pop_back();
    return fail(soffice_render_error("timed out after " + limit + " s", ran->stderr_text));
  }
  if (!ran->status.success()) return fail(soffice_render_error(ran->status.describe(), ran->stderr_text));

  const fs::path pdf = work.path() / "input.pdf";
  struct stat st {};
  if (::lstat(pdf.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(soffice_render_error("LibreOffice wrote no PDF", ran->stderr_text + "\n" + ran->stdout_text));
  Result<std::string> bytes = read_file_bytes(pdf);
  if (!bytes) return fail(soffice_io_error(bytes.error()));
  return bytes;
}

Result<std::string> convert_docx_to_pdf(std::string_view docx, std::stop_token stop,
                                        std::chrono::milliseconds timeout) {
  // The converter holds only its options; the profile it shares is guarded process-wide.
  LibreOfficeConverter converter(LibreOfficeOptions{.timeout = timeout});
  return converter.convert(docx, stop);
}

}  // namespace halvet::platform
