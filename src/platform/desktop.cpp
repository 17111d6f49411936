#include "platform/desktop.h"

#include <mutex>

#include "infra/environment.h"
#include "platform/process.h"

namespace halvet::platform {

namespace {

std::mutex g_dialog_mutex;
DialogBackend g_dialog_backend;

std::optional<std::filesystem::path> find_program(std::string_view name) {
  return find_on_path(name, env_get("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

Result<std::optional<std::vector<std::filesystem::path>>> zenity_dialog(const DialogRequest& request) {
  auto zenity = find_program("zenity");
  if (!zenity) return fail("dialog unavailable");
  SpawnOptions options;
  options.argv = {zenity->string(), "--file-selection"};
  if (request.directory) options.argv.push_back("--directory");
  if (request.multiple) {
    options.argv.push_back("--multiple");
    options.argv.push_back("--separator=\n");
  }
  if (request.save) options.argv.push_back("--save");
  if (!request.title.empty()) options.argv.push_back("--title=" + request.title);
  if (request.default_path) options.argv.push_back("--filename=" + request.default_path->string());
  for (const auto& [name, patterns] : request.filters) {
    std::string filter = name + " |";
    for (const auto& p : patterns) filter += " " + p;
    options.argv.push_back("--file-filter=" + filter);
  }
  auto out = run(options);
  if (!out) return fail("dialog unavailable: " + out.error());
  if (out->status.code == 1) return std::optional<std::vector<std::filesystem::path>>();  // cancelled
  if (!out->status.success()) {
    std::string detail = out->stderr_text.substr(0, 200);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail("dialog unavailable: " + (detail.empty() ? out->status.describe() : detail));
  }
  std::vector<std::filesystem::path> paths;
  std::size_t start = 0;
  const std::string& text = out->stdout_text;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) paths.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>();
  return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
}

}  // namespace

Result<std::optional<std::vector<std::filesystem::path>>> show_dialog(const DialogRequest& request) {
  DialogBackend backend;
  {
    std::lock_guard lock(g_dialog_mutex);
    backend = g_dialog_backend;
  }
  return backend ? backend(request) : zenity_dialog(request);
}

void set_dialog_backend(DialogBackend backend) {
  std::lock_guard lock(g_dialog_mutex);
  g_dialog_backend = std::move(backend);
}

Status open_with_default(const std::string& target) {
  auto opener = find_program("xdg-open");
  if (!opener) return fail("xdg-open not found");
  SpawnOptions options;
  // setsid -f starts the opener in a session of its own, so a browser it launches does
  // not belong to our process group and outlives the program.
  if (auto setsid = find_program("setsid")) {
    options.argv = {setsid->string(), "-f", opener->string(), target};
  } else {
    options.argv = {opener->string(), target};
  }
  auto out = run(options, std::chrono::seconds(30));
  if (!out) return fail(out.error());
  if (out->timed_out) return fail("xdg-open did not finish");
  if (!out->status.success()) return fail("xdg-open failed: " + out->status.describe());
  return ok();
}

}  // namespace halvet::platform
