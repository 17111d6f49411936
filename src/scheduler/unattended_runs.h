#pragma once
// Scheduled runs of a program that a wake-up entry started, with no page to run them. The
// core takes each trigger fired before any page has called it (the launch's own, the late
// one-time tasks of the start-up sync, later timer and second-launch firings) and runs it
// as the page's scheduled runner would: acknowledged at once, in the session
// "scheduled::<task id>" titled "Scheduler - <name>", marked started when the turn is
// admitted, finished with the turn's outcome, the chat saved as the page saves it. Taking a
// trigger removes it from the pending queue under the queue's lock, so a page that connects
// later finds nothing pending and nothing runs twice. Once the runs are finished and no
// page holds an event stream, the program ends as on SIGTERM.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/scheduler_runtime_state.h"

namespace halvet {

namespace shell {
class App;
}

inline constexpr std::string_view kScheduledSessionPrefix = "scheduled::";
inline constexpr std::string_view kScheduledTitlePrefix = "Scheduler - ";
inline constexpr std::string_view kEmptyScheduledPromptError = "Scheduled task prompt is empty";

// "scheduled::<task id>".
std::string scheduled_session_id(std::string_view task_id);
// The session title of a task: its trimmed name when that already begins with
// "Scheduler - ", else the prefix and the name, else the prefix and the task id, else
// "Scheduler - Task".
std::string scheduled_session_title(std::string_view task_name, std::string_view task_id);

// The runs the core has taken, managed by the app while it runs unattended.
struct UnattendedRuns {
  std::mutex mutex;
  std::size_t active = 0;  // taken and not yet finished
  bool ending = false;     // the program was asked to end; nothing more is taken
  // Set at the first command a page (or any token holder) sends: from then on the triggers
  // are the page's, which may also see them replayed on a stream it reopens.
  std::atomic<bool> page_called{false};
};

// Removes the trigger of `run_id` from the pending queue and answers it, unless a page has
// called the core (`page_called`) or the trigger is no longer pending. The flag is read and
// the trigger removed under the queue's lock, which the page's listing takes too.
std::optional<SchedulerPendingTrigger> take_unattended_trigger(SchedulerRuntimeState& runtime, std::string_view run_id,
                                                               const std::atomic<bool>& page_called);

// Notes a command call for the unattended runner, when the app has one.
void note_unattended_page_call(const shell::App& app);

// Makes the app run its scheduled triggers itself: manages UnattendedRuns and listens to the
// scheduler's trigger event. Called before the launch is handled.
void install_unattended_runs(const shell::App& app);

// Ends the program (exit 0) when it runs unattended, no taken run is active and no page
// holds an event stream; otherwise does nothing.
void end_unattended_program_if_idle(const shell::App& app);

}  // namespace halvet
