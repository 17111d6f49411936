/*
 * Gives a first start its MCP state file by copying a prepared one, and supplies the start-up
 * steps with a log that can be redirected. Seeding checks the target, picks the first usable
 * candidate, creates the folder and writes the copy without replacing anything. The target is
 * looked at again if the write fails, because another process may have created it in between. An
 * existing target and a missing seed both count as success and are only logged.
 */
#include "main/mcp_seed.h"

#include <sys/stat.h>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/shell/app.h"

namespace halvet::startup {

namespace fs = std::filesystem;

// An installed function replaces the program's logger; the message does not go to both.
void StartupLog::write_line(std::string_view level, std::string_view message) const {
  if (line) {
    line(level, message);
  } else {
    write_log_line(level, message);
  }
}

void StartupLog::emit(std::string_view level, std::string_view event_name, nlohmann::json fields) const {
  if (event) {
    event(level, event_name, fields);
  } else {
    emit_log_event(level, event_name, std::move(fields));
  }
}

namespace {

// True when anything at all has this name, a dangling symbolic link included: the
// no-replace rename would refuse it too.
bool anything_at(const fs::path& path) {
  // lstat looks at the link itself, where stat would follow it and report a dangling link as
  // absent. Any lstat error counts as nothing there, and the later steps then meet the real
  // problem.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The error_code overload makes a missing or unreachable path a plain false instead of an
// exception. Links are followed, so a link to a regular file qualifies.
bool is_seed_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void seed_event(const StartupLog& log, std::string_view level, std::string status) {
  log.emit(level, "resource.init", Json{{"service", "mcp"}, {"status", std::move(status)}});
}

}  // namespace

std::vector<McpSeedCandidate> mcp_seed_candidates(const Result<fs::path>& resource_dir) {
  std::vector<McpSeedCandidate> out;
  // The trimmed view points into *dev, so it must be used within this block.
  if (auto dev = env_get(kDevSourceDirVar)) {
    const std::string_view trimmed = trim(*dev);
    if (!trimmed.empty()) {
      // The ".." stays literal: the seed sits one folder above the source folder.
      out.push_back({fs::path(std::string(trimmed)) / ".." / "mcp" / ".state" / "servers.json", "dev"});
    }
  }
  if (resource_dir) out.push_back({*resource_dir / "mcp" / ".state" / "servers.json", "bundled"});
  return out;
}

Status seed_mcp_state(const Result<fs::path>& resource_dir, const fs::path& mcp_dir, const StartupLog& log) {
  const fs::path target = mcp_dir / ".state" / "servers.json";
  if (anything_at(target)) {
    seed_event(log, kLogInfo, "mcp_seed_skip:existing");
    return ok();
  }

  const McpSeedCandidate* chosen = nullptr;
  const auto candidates = mcp_seed_candidates(resource_dir);
  for (const auto& candidate : candidates) {
    if (is_seed_file(candidate.path)) {
      // Points into candidates, which must therefore stay unchanged until the copy is done.
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) {
    seed_event(log, kLogWarn, "mcp_seed_missing");
    return ok();
  }

  // Comes after the choice, so a start without any seed does not leave an empty .state folder
  // behind.
  if (auto made = create_dir_all(target.parent_path()); !made) return made;

  const auto copy_failed = [&](const std::string& why) {
    return fail("Failed to seed MCP state from '" + chosen->path.string() + "' to '" + target.string() +
                "': " + why);
  };
  auto bytes = read_file_bytes(chosen->path);
  if (!bytes) return copy_failed(bytes.error());
  if (auto written = write_file_atomic_no_replace(target, *bytes); !written) {
    // Another start (or the user) put a state file there while we copied: keep theirs.
    if (anything_at(target)) {
      seed_event(log, kLogInfo, "mcp_seed_skip:existing");
      return ok();
    }
    return copy_failed(written.error());
  }
  seed_event(log, kLogInfo, "mcp_seeded:" + chosen->label);
  return ok();
}

Status seed_mcp_state(const shell::App& app, const fs::path& mcp_dir) {
  return seed_mcp_state(app.resource_dir(), mcp_dir);
}

}  // namespace halvet::startup
