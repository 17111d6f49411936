/*
 * Keeps each wakeup in the user's crontab as two lines, a marker comment and the job below it.
 * install() turns an entry into time fields and a shell command, remove() supplies no line, and
 * both end in replace(). That reads the table with "crontab -l", edits it as text and writes it
 * back whole with "crontab -" when something changed. The lookups of the program and the zone come
 * from the options, with defaults filled in by the constructor.
 */
#include "platform/wakeup/crontab_wakeup.h"

#include <atomic>

#include "infra/host_command_env.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/process.h"
#include "platform/wakeup/wakeup_zone.h"

namespace halvet::platform {

namespace {

std::optional<std::filesystem::path> crontab_on_host_path() {
  const auto& env = host_command_env().env;
  auto path = lookup_env_var(env, "PATH");
  return resolve_command_executable("crontab", path, std::nullopt, std::nullopt);
}

// Inside single quotes sh takes everything literally except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word
// becomes '' and remains an argument.
std::string quote_for_sh(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

struct CrontabRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

Result<CrontabRun> run_crontab(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::optional<std::string_view> input, std::chrono::milliseconds timeout) {
  SpawnOptions spawn;
  spawn.argv.push_back(program.string());
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // Tests whether input was given, not whether it has content: an empty table, left after removing
  // the last entry, is still piped in.
  spawn.stdin_mode = input ? StdinMode::pipe : StdinMode::null;
  spawn.stdout_cap = 4u << 20;
  spawn.stderr_cap = 1u << 20;
  auto failed_to_run = [&args](std::string_view why) {
    return "Failed to run crontab " + argument_list_literal(args) + ": " + std::string(why);
  };
  auto child = Process::spawn(spawn);
  if (!child) return fail(failed_to_run(child.error()));
  // A crontab that refuses the table may exit before it has read all of it: its exit status
  // and output then say why, not the broken pipe.
  Status written = ok();
  if (input) {
    written = child->write_stdin(*input);
    // "crontab -" reads up to the end of its input, so without this it would wait until the
    // timeout.
    child->close_stdin();
  }
  auto status = child->wait_for(timeout);
  if (!status) {
    child->terminate_then_kill(std::chrono::milliseconds(200));
    return fail(failed_to_run("timed out after " + std::to_string(timeout.count() / 1000) + " s"));
  }
  // A failed write with a successful exit may mean that a cut-off table was accepted, so it is
  // reported as an error.
  if (!written && status->success()) return fail(failed_to_run(written.error()));
  return CrontabRun{*status, child->stdout_output().bytes, child->stderr_output().bytes};
}

std::string status_text(const ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  if (status.signal) return "signal: " + std::to_string(*status.signal);
  return "unknown";
}

std::string crontab_failed(const std::vector<std::string>& args, const CrontabRun& run) {
  std::string text = "crontab " + argument_list_literal(args) + " failed (status=" + status_text(run.status) +
                     "): " + std::string(trim(sanitize_utf8(run.err)));
  const std::string out(trim(sanitize_utf8(run.out)));
  if (!out.empty()) text += " stdout=" + out;
  return text;
}

}  // namespace

std::string crontab_marker(std::string_view name) { return "# " + std::string(name); }

// Minute comes before hour, without padding: daily at 07:05 gives "5 7 * * *". An empty result
// means that there is no time to run at.
std::optional<std::string> cron_time_fields(const WakeupTime& when) {
  const std::string m = std::to_string(when.minute);
  const std::string h = std::to_string(when.hour);
  switch (when.kind) {
    case WakeupTime::Kind::daily: return m + " " + h + " * * *";
    case WakeupTime::Kind::hourly: return m + " * * * *";
    case WakeupTime::Kind::once:
      // Cron has no year field, so this line matches the date every year for as long as it stays
      // in the table.
      return m + " " + h + " " + std::to_string(when.day) + " " + std::to_string(when.month) + " *";
    case WakeupTime::Kind::weekly: {
      std::string days;
      for (int d : when.weekdays) {
        // Days outside 0 to 6 are dropped: {1, 3, 9} gives "1,3".
        if (d < 0 || d > 6) continue;
        if (!days.empty()) days += ',';
        days += std::to_string(d);
      }
      // Without a valid day there is no schedule; a "*" in that field would mean every day
      // instead.
      if (days.empty()) return std::nullopt;
      return m + " " + h + " * * " + days;
    }
  }
  return std::nullopt;
}

// Yields one line such as NAME='value' 'program' 'argument'. The name stays unquoted because sh
// would not see an assignment otherwise. Line breaks are refused because a crontab is read line by
// line, and the rest would become an entry of its own.
Result<std::string> cron_command_text(const WakeupEntry& entry) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  for (const auto& [name, value] : entry.env) {
    if (has_line_break(name) || has_line_break(value)) return fail("cron command refuses a line break in " + name);
    add(name + "=" + quote_for_sh(value));
  }
  for (const std::string& word : entry.command) {
    if (has_line_break(word)) return fail("cron command refuses a line break in an argument");
    add(quote_for_sh(word));
  }
  // Cron turns an unescaped "%" into a line break; "\%" reaches sh as "%".
  std::string escaped;
  // Runs over the finished text, after quoting, because cron handles "%" before sh sees the
  // quotes: '+%H' is stored as '+\%H'.
  for (char c : text) {
    if (c == '%') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Drops every marker line of that name along with the line after it, copies all other lines byte
// for byte and appends the new pair at the end. Reinstalling an unchanged pair that already stands
// last gives back the same table.
std::string replace_crontab_entry(std::string_view table, std::string_view name,
                                  const std::optional<std::string>& line) {
  const std::string marker = crontab_marker(name);
  std::string out;
  bool skip_next = false;
  std::size_t pos = 0;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    // A last line without a line break ends at the table's size: in "a\nb" the second line runs
    // from 2 to 3 and is kept.
    const std::size_t next = end == std::string_view::npos ? table.size() : end + 1;
    std::string_view content = table.substr(pos, (end == std::string_view::npos ? table.size() : end) - pos);
    // Tested before the marker, so the line below a marker goes whatever it contains.
    if (skip_next) {
      skip_next = false;
    } else if (content == marker) {
      skip_next = true;
    } else {
      out.append(table.substr(pos, next - pos));
    }
    pos = next;
  }
  if (line) {
    // Without this the marker would be glued to an unfinished last line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += marker + "\n" + *line + "\n";
  }
  return out;
}

std::string argument_list_literal(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

CrontabWakeupAdapter::CrontabWakeupAdapter(CrontabOptions options) : options_(std::move(options)) {
  if (!options_.locate) options_.locate = crontab_on_host_path;
  if (!options_.zone) options_.zone = [] { return system_zone_name(); };
}

std::optional<std::string> CrontabWakeupAdapter::zone() const { return options_.zone(); }

Status CrontabWakeupAdapter::install(const WakeupEntry& entry) {
  std::optional<std::string> line;
  // An entry without a time leaves `line` empty, so installing it removes the old entry instead.
  if (auto fields = cron_time_fields(entry.when)) {
    auto command = cron_command_text(entry);
    if (!command) return fail(std::move(command.error()));
    line = *fields + " " + *command;
  }
  return replace(entry.name, line);
}

Status CrontabWakeupAdapter::remove(std::string_view name) { return replace(name, std::nullopt); }

std::optional<std::string> CrontabWakeupAdapter::unavailable_reason() const {
  if (options_.locate()) return std::nullopt;
  return std::string("crontab not found");
}

Status CrontabWakeupAdapter::replace(std::string_view name, const std::optional<std::string>& line) {
  const auto program = options_.locate();
  // Without a crontab program nothing is changed and the call still succeeds; unavailable_reason()
  // tells callers about it. The log line is written once per adapter, and only for an install.
  if (!program) {
    // A warning, so that the release log and the journal keep it.
    if (line && !unavailable_logged_.exchange(true)) write_log_line(kLogWarn, kCrontabUnavailableLine);
    return {};
  }
  const std::vector<std::string> list_args{"-l"};
  auto listed = run_crontab(*program, list_args, std::nullopt, options_.timeout);
  if (!listed) return fail(std::move(listed.error()));
  std::string table;
  if (listed->status.success()) {
    table = std::move(listed->out);
  } else if (!(listed->status.code == 1 && contains_text(listed->err, "no crontab for"))) {
    return fail(crontab_failed(list_args, *listed));
  }
  const std::string updated = replace_crontab_entry(table, name, line);
  // Removing a name that is not in the table, or installing the same line again, usually ends here
  // without a write.
  if (updated == table) return {};
  const std::vector<std::string> install_args{"-"};
  // This replaces the user's whole table, which is why `updated` also carries the lines that are
  // not ours.
  auto installed = run_crontab(*program, install_args, updated, options_.timeout);
  if (!installed) return fail(std::move(installed.error()));
  if (!installed->status.success()) return fail(crontab_failed(install_args, *installed));
  return {};
}

}  // namespace halvet::platform
