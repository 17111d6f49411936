// The scheduler's wake-up entries in a crontab, over a fake `crontab` program that keeps the
// table in a file of the test's folder; the user's own crontab is never touched.
#include <gtest/gtest.h>

#include "infra/files.h"
#include "infra/logger.h"
#include "platform/process.h"
#include "platform/wakeup/crontab_wakeup.h"
#include "platform/wakeup/wakeup_zone.h"
#include "support/scoped_env.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scheduler_fixture.h"

namespace halvet {
namespace {

using testing::at_utc;
using testing::SchedulerTest;

// The double space before "--all" is deliberate: it would be lost if the table were split into
// words and put together again instead of being kept byte for byte.
constexpr std::string_view kForeignLines = "MAILTO=me@example.com\n# my backup\n15 3 * * * /usr/bin/backup  --all\n";

// Puts the real crontab adapter in place of the fixture's fake one, so a command runs all the way
// through a child process, and the tests judge it by the text of the resulting table.
class SchedulerCrontabTest : public SchedulerTest {
 protected:
  SchedulerCrontabTest() {
    table_ = fake_.path() / "table";
    program_ = fake_.path() / "crontab";
    // With "-l" the script prints the table, or exits with 1 and a message when there is none,
    // which the adapter has to take as an empty table. With "-" it replaces the table from its
    // input, unless a file named after the table with ".refuse" added exists; then it writes to
    // both output streams and exits without reading.
    const std::string script = "#!/bin/sh\n"
                               "table='" + table_.string() + "'\n"
                               "case \"$1\" in\n"
                               "  -l) if [ -f \"$table\" ]; then cat \"$table\"; else echo \"no crontab for tester\" >&2; exit 1; fi ;;\n"
                               "  -) if [ -f \"$table.refuse\" ]; then echo 'bad minute' >&2; echo 'errors in crontab file'; exit 1; fi\n"
                               "     cat > \"$table\" ;;\n"
                               "esac\n";
    EXPECT_TRUE(write_file_atomic(program_, script, 0755));
    use_crontab([this] { return std::optional<std::filesystem::path>(program_); });
  }
  // The locate function has two ways to go wrong that tests tell apart: returning nothing means
  // that there is no crontab, while a path that cannot be started is an error of the command.
  void use_crontab(std::function<std::optional<std::filesystem::path>()> locate) {
    // Cron's zone has the user's rules here, so the fields are the user's wall clock.
    platform::CrontabOptions options{.locate = std::move(locate)};
    options.zone = [] { return std::optional<std::string>("Europe/Berlin"); };
    ctx_.wakeup = std::make_shared<platform::CrontabWakeupAdapter>(std::move(options));
  }
  std::string table() { return read_file_text(table_).value_or("<none>"); }

  testing::TempDir fake_;
  std::filesystem::path table_;
  std::filesystem::path program_;
};

TEST_F(SchedulerCrontabTest, ForeignLinesSurviveCreateUpdateAndDelete) {
  ASSERT_TRUE(write_file_atomic(table_, kForeignLines));
  create("t1", weekly(8, 0, {1, 5}));
  const std::string marker = "# HalvetDesktop\\task.t1\n";
  EXPECT_TRUE(table().starts_with(std::string(kForeignLines) + marker + "0 8 * * 1,5 ")) << table();
  ASSERT_TRUE(update_scheduled_task(ctx_, {"t1", {}, {}, hourly(45), {}}));
  EXPECT_TRUE(table().starts_with(std::string(kForeignLines) + marker + "45 * * * * ")) << table();
  const std::string updated = table();
  // Five lines are the three foreign ones plus the marker and its entry. A sixth or seventh would
  // mean that the update had added an entry without removing the old one.
  EXPECT_EQ(std::count(updated.begin(), updated.end(), '\n'), 5);
  ASSERT_TRUE(delete_scheduled_task(ctx_, "t1"));
  EXPECT_EQ(table(), kForeignLines);
}

TEST_F(SchedulerCrontabTest, AOneTimeEntryNamesItsLocalMinuteAndGoesWhenItFires) {
  // Clocks in Berlin go back on 2030-10-27, so 02:30 comes twice, at 00:30 and 01:30 UTC. Cron
  // fields cannot say which one is meant, nor name a year, so the entry has to be removed at the
  // first firing or it would match again.
  clock_.set(at_utc("2030-10-26T12:00:00Z"));
  create("once", daily(2, 30), "2030-10-27T00:30:00Z");  // the first 02:30 of the night
  EXPECT_NE(table().find("\n30 2 27 10 * "), std::string::npos) << table();
  clock_.set(at_utc("2030-10-27T00:30:05Z"));
  ASSERT_TRUE(run_scheduled_task_now(ctx_, "once"));
  // The table is empty, not missing: the removal wrote back a table without the entry.
  EXPECT_EQ(table(), "");
}

TEST_F(SchedulerCrontabTest, ARefusedTableFailsTheCommandAndLeavesTasksJsonAsItWas) {
  // A table larger than a pipe holds: the refusing crontab exits before it has read it.
  ASSERT_TRUE(write_file_atomic(table_, "# " + std::string(256 * 1024, 'x') + "\n"));
  create("t1", daily(9, 30));
  const std::string before = tasks_text();
  const std::string table_before = table();
  // Created only now, because the first registration above has to succeed to give an entry and a
  // task worth protecting.
  ASSERT_TRUE(write_file_atomic(std::filesystem::path(table_.string() + ".refuse"), ""));
  auto updated = update_scheduled_task(ctx_, {"t1", {}, {}, daily(7, 0), {}});
  // The message names the arguments, the exit status and then both streams, error output first, so
  // the reason is found whichever stream the program uses.
  EXPECT_EQ(updated.error(), "crontab [\"-\"] failed (status=exit code: 1): bad minute stdout=errors in crontab file");
  EXPECT_EQ(tasks_text(), before);
  EXPECT_EQ(table(), table_before);
  // This path is found but cannot be started, so the command fails while reading the table, at
  // "-l", before anything is installed.
  use_crontab([] { return std::optional<std::filesystem::path>("/nonexistent/crontab"); });
  EXPECT_TRUE(create_scheduled_task(ctx_, {"t2", "n", "p", daily(1, 1), {}, {}, {}})
                  .error()
                  .starts_with("Failed to run crontab [\"-l\"]: "));
}

TEST_F(SchedulerCrontabTest, WithoutCrontabTasksAreStillStoredAndOneWarningSaysSo) {
  // The release profile: the line must survive the filter that drops INFO lines.
  testing::IsolatedHome home({.log_profile = "release"});
  EXPECT_EQ(ctx_.wakeup->unavailable_reason(), std::nullopt);
  // No crontab at all is not an error: the two creates and the delete that follow succeed and
  // together log a single warning.
  use_crontab([] { return std::optional<std::filesystem::path>(); });
  EXPECT_EQ(ctx_.wakeup->unavailable_reason(), "crontab not found");
  create("a", daily(9, 30));
  create("b", hourly(5));
  ASSERT_TRUE(delete_scheduled_task(ctx_, "a"));
  EXPECT_EQ(stored().size(), 1u);
  const std::vector<std::string> lines = testing::lines_with(home.log_text(), platform::kCrontabUnavailableLine);
  ASSERT_EQ(lines.size(), 1u) << home.log_text();
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
}

TEST(CronCommand, WordsSurviveCronsPercentRuleAndTheShell) {
  platform::WakeupEntry entry;
  // The format "%s|" is applied again for each remaining word, so the bars in the output show
  // where every word ended. The words hold a space, a quote, shell operators, a command
  // substitution and a percent sign, and each would come out changed if it were not quoted.
  entry.command = {"/usr/bin/printf", "%s|", "a b", "it's", "x;y $(id)", "100%"};
  // Left unquoted, the space would end the assignment, and the shell would try to run "space" as
  // the program.
  entry.env = {{"XDG_DATA_HOME", "/tmp/with space"}};
  auto text = platform::cron_command_text(entry);
  ASSERT_TRUE(text) << text.error();
  // What cron hands to sh: "\%" becomes "%"; an unescaped "%" would end the command.
  std::string command;
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\\' && i + 1 < text->size() && (*text)[i + 1] == '%') {
      command += '%';
      ++i;
    } else {
      ASSERT_NE((*text)[i], '%') << *text;
      command += (*text)[i];
    }
  }
  platform::SpawnOptions sh;
  sh.argv = {"/bin/sh", "-c", command};
  auto ran = platform::run(sh, std::chrono::seconds(30));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "a b|it's|x;y $(id)|100%|");
  // A crontab entry is a single line, so a word with a line break cannot be written and is
  // refused.
  entry.command.push_back("two\nlines");
  EXPECT_FALSE(platform::cron_command_text(entry));
}

TEST(CronTable, ReplacingAnEntryKeepsEveryOtherByte) {
  // The last line has no newline on purpose. Removal takes out the marker and the line after it
  // and leaves "b" as it was; a replacement goes to the end of the table, so "b" first has to get
  // its missing newline.
  const std::string table = "a\n# X\nold line\nb";
  EXPECT_EQ(platform::replace_crontab_entry(table, "X", std::nullopt), "a\nb");
  EXPECT_EQ(platform::replace_crontab_entry(table, "X", std::string("new")), "a\nb\n# X\nnew\n");
  EXPECT_EQ(platform::replace_crontab_entry("", "X", std::string("new")), "# X\nnew\n");
  // Both weekdays are outside 0 to 6, so none is left and there are no fields at all; a "*" in
  // their place would fire every day. With {1, 9, 5} only the 9 is dropped.
  platform::WakeupTime weekly{platform::WakeupTime::Kind::weekly, 0, 8, {9, 7}, 1, 1};
  EXPECT_EQ(platform::cron_time_fields(weekly), std::nullopt);
  weekly.weekdays = {1, 9, 5};
  EXPECT_EQ(platform::cron_time_fields(weekly), "0 8 * * 1,5");
  EXPECT_EQ(platform::argument_list_literal({"/create", "a\\b\"c"}), R"(["/create", "a\\b\"c"])");
}

// The user's zone is the process's TZ; cron's is the adapter's (the machine's), set here
// through the fake's seam, so no test depends on the zone of the machine it runs on.
class SchedulerCronZoneTest : public SchedulerTest {
 protected:
  // Works out the entry without installing it. The placeholder texts turn a failure into a
  // readable mismatch instead of a dereference of an empty result.
  std::string fields_of(const SchedulerTask& task) {
    auto entry = wakeup_entry_for_task(ctx_, task);
    EXPECT_TRUE(entry) << entry.error();
    return entry ? platform::cron_time_fields(entry->when).value_or("<none>") : "<error>";
  }
};

TEST_F(SchedulerCronZoneTest, FieldsAreTheUsersTimesOnCronsClock) {
  wakeup_->zone_name = "Etc/UTC";
  // The date matters because offsets are worked out for the current time of year: in late December
  // New York is at UTC-5, so 21:30 there becomes 02:30.
  clock_.set(at_utc("2026-12-30T03:00:00Z"));
  struct Case {
    const char* user_zone;
    ScheduleSpec schedule;
    std::optional<std::string> one_time_at;
    const char* fields;
  };
  // Moving an hour can move the day as well, so weekdays shift with it: Sunday and Monday 08:00 in
  // Tokyo, at UTC+9, are Saturday and Sunday 23:00 in UTC. The result "6,0" keeps the order of the
  // days given and wraps from 0 back to 6.
  const Case cases[] = {
      {"Asia/Tokyo", daily(9, 0), std::nullopt, "0 0 * * *"},
      {"Asia/Tokyo", weekly(8, 0, {1}), std::nullopt, "0 23 * * 0"},  // Monday 08:00 is Sunday 23:00 UTC
      {"Asia/Tokyo", weekly(8, 0, {0, 1}), std::nullopt, "0 23 * * 6,0"},
      {"Asia/Tokyo", daily(9, 0), "2027-01-01T09:00:00+09:00", "0 0 1 1 *"},
      {"Asia/Tokyo", hourly(15), std::nullopt, "15 * * * *"},
      {"Asia/Kolkata", hourly(0), std::nullopt, "30 * * * *"},  // a half-hour offset moves the minute
      {"Asia/Kolkata", daily(9, 0), std::nullopt, "30 3 * * *"},
      {"America/New_York", daily(21, 30), std::nullopt, "30 2 * * *"},  // the next day in UTC
      {"Etc/UTC", weekly(8, 0, {1, 5}), std::nullopt, "0 8 * * 1,5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user_zone) + " " + c.fields);
    ScopedTimeZone user(c.user_zone);
    SchedulerTask task;
    task.id = "t";
    task.schedule = c.schedule;
    task.one_time_at = c.one_time_at;
    EXPECT_EQ(fields_of(task), c.fields);
  }
}

TEST_F(SchedulerCronZoneTest, WithoutAZoneTheFieldsStayTheUsersWallClock) {
  ScopedTimeZone user("Asia/Tokyo");
  SchedulerTask task;
  task.schedule = weekly(8, 0, {1});
  EXPECT_EQ(fields_of(task), "0 8 * * 1");
  // An unknown zone name is an error, unlike the missing name above, which falls back to the
  // user's wall clock. Falling back here too would hide an entry that fires at the wrong hour.
  wakeup_->zone_name = "No/Such_Zone";
  EXPECT_FALSE(wakeup_entry_for_task(ctx_, task));
}

TEST_F(SchedulerCronZoneTest, EntriesAreWrittenAgainAtStartSoDaylightSavingIsFollowed) {
  ScopedTimeZone user("America/New_York");
  wakeup_->zone_name = "Etc/UTC";
  clock_.set(at_utc("2030-01-15T12:00:00Z"));
  create("t1", daily(9, 0));
  create("off", daily(10, 0), std::nullopt, /*enabled=*/false);
  const std::string name = "HalvetDesktop\\task.t1";
  EXPECT_EQ(platform::cron_time_fields(wakeup_->entries.at(name).when), "0 14 * * *");  // EST, UTC-5
  clock_.set(at_utc("2030-07-15T12:00:00Z"));
  // The fields hold a fixed UTC hour and cannot follow the change to summer time by themselves.
  // Syncing works them out anew from the stored 09:00, and it must not register the disabled task
  // while doing so.
  ASSERT_TRUE(sync_os_schedules(ctx_));
  EXPECT_EQ(platform::cron_time_fields(wakeup_->entries.at(name).when), "0 13 * * *");  // EDT, UTC-4
  EXPECT_EQ(wakeup_->entries.count("HalvetDesktop\\task.off"), 0u);
}

TEST_F(SchedulerCronZoneTest, TheEntryCarriesTheUsersZoneAndLanguage) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  ScopedEnv lang("LANG", "ja_JP.UTF-8");
  ScopedEnv time("LC_TIME", "en_GB.UTF-8");
  // LC_ALL takes precedence over LANG and LC_TIME, so a value from the machine running the test
  // must not be present.
  ScopedEnv all("LC_ALL", std::nullopt);
  SchedulerTask task;
  task.schedule = daily(9, 0);
  auto entry = wakeup_entry_for_task(ctx_, task);
  ASSERT_TRUE(entry) << entry.error();
  // Looks for the exact pair of name and value, so a variable carried over with another value
  // counts as missing.
  const auto has = [&](const char* name, const char* value) {
    return std::find(entry->env.begin(), entry->env.end(), std::pair<std::string, std::string>(name, value)) !=
           entry->env.end();
  };
  EXPECT_TRUE(has("TZ", "Asia/Tokyo"));
  EXPECT_TRUE(has("LANG", "ja_JP.UTF-8"));
  EXPECT_TRUE(has("LC_TIME", "en_GB.UTF-8"));
}

TEST(SystemZoneName, TimezoneFileFirstThenTheLocaltimeLink) {
  testing::TempDir etc;
  EXPECT_EQ(platform::system_zone_name(etc.path()), std::nullopt);
  // The zone is read from the link's target path, from the part after "zoneinfo/", so the test
  // does not need the target to exist.
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", etc.path() / "localtime");
  EXPECT_EQ(platform::system_zone_name(etc.path()), "Europe/Berlin");
  ASSERT_TRUE(write_file_atomic(etc.path() / "timezone", "Asia/Tokyo\n"));
  EXPECT_EQ(platform::system_zone_name(etc.path()), "Asia/Tokyo");
  // A timezone file with nothing but a newline counts as no answer, and the link is used again.
  ASSERT_TRUE(write_file_atomic(etc.path() / "timezone", "\n"));
  EXPECT_EQ(platform::system_zone_name(etc.path()), "Europe/Berlin");
  // The old link has to go first, since creating a link over an existing name fails. The new
  // target has no "zoneinfo/" part, and with the timezone file still blank there is no name to
  // give.
  std::filesystem::remove(etc.path() / "localtime");
  std::filesystem::create_symlink("/somewhere/else", etc.path() / "localtime");
  EXPECT_EQ(platform::system_zone_name(etc.path()), std::nullopt);
}

}  // namespace
}  // namespace halvet
