/*
 * Runs a background thread that sends queued telemetry to a sink in batches. The thread sleeps
 * until the wake signal is raised, the interval passes or it is cancelled, then flushes until no
 * rows are left. Two stop sources end it: cancel asks for a last drain, abandon for leaving
 * without one. stop() requests the first and turns to the second when its time limit passes.
 */
#include "telemetry/batcher.h"

#include <functional>
#include <optional>

#include "telemetry/queue.h"

namespace halvet {

void TelemetryWakeSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool TelemetryWakeSignal::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, stop, timeout, [&] { return permit_; });
  // Taking the permit clears it, so several raises before a wait count as one, and a raise made
  // while nobody waits is kept for the next wait.
  return std::exchange(permit_, false);
}

// Owned by both the handle and the thread, so a detached thread can still set `done` after the
// handle is gone.
struct TelemetryBatcherHandle::Shared {
  std::stop_source cancel;
  std::stop_source abandon;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

namespace {

// Sleeps for `d`; ends early when the batcher is told to abandon (answering false), and
// with `watch_cancel` also when it is cancelled.
bool batcher_pause(std::chrono::milliseconds d, std::stop_token abandon, std::stop_token cancel, bool watch_cancel) {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool cancelled = false;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (watch_cancel) {
    // Must be set up before the lock below is taken: if cancel was already requested, the callback
    // runs at once on this thread and locks the same mutex. On return the lock, declared later, is
    // released first, so a callback running on another thread can finish.
    on_cancel.emplace(cancel, std::function<void()>([&] {
                        {
                          std::lock_guard lock(mutex);
                          cancelled = true;
                        }
                        cv.notify_all();
                      }));
  }
  std::unique_lock lock(mutex);
  cv.wait_for(lock, abandon, d, [&] { return cancelled; });
  return !abandon.stop_requested();
}

void run_telemetry_batcher(const TelemetrySink& sink, const TelemetryBatcherSettings& settings,
                           TelemetryWakeSignal& wake, std::stop_token cancel, std::stop_token abandon) {
  std::uint64_t flushes = 0;
  bool shutdown = false;
  for (;;) {
    wake.wait(settings.interval, cancel);
    for (;;) {
      if (abandon.stop_requested()) return;
      // A cancel that arrives after this test is not lost: once the rows run out, the outer wait
      // returns at once and the next pass sees it.
      if (cancel.stop_requested()) shutdown = true;
      const FlushOutcome outcome = flush_telemetry_batch_outcome(sink, settings.batch_size, abandon);
      // Empty and failed flushes count too. With cleanup_every at 10 this runs after flushes 10,
      // 20 and so on; zero is not allowed, as it is the divisor.
      if (++flushes % settings.cleanup_every == 0) (void)cleanup_stale_events();
      // While the program exits, a host that failed is not retried: the rows keep their
      // count for the next run instead of holding the exit for more attempts. So the pause
      // before a retry ends at a cancellation; the pause between delivered batches does not.
      if (outcome == FlushOutcome::failed && (shutdown || cancel.stop_requested())) return;
      if (outcome != FlushOutcome::no_rows) {
        if (!batcher_pause(settings.drain_pause, abandon, cancel, outcome == FlushOutcome::failed)) return;
        continue;
      }
      if (shutdown) {
        // One last batch, for rows queued since the empty result.
        if (!abandon.stop_requested()) flush_telemetry_batch(sink, settings.final_batch_size, abandon);
        return;
      }
      break;
    }
  }
}

}  // namespace

TelemetryBatcherHandle spawn_telemetry_batcher(std::shared_ptr<const TelemetrySink> sink,
                                               TelemetryBatcherSettings settings,
                                               std::shared_ptr<TelemetryWakeSignal> wake) {
  TelemetryBatcherHandle handle;
  handle.shared_ = std::make_shared<TelemetryBatcherHandle::Shared>();
  handle.thread_ = std::thread([shared = handle.shared_, sink = std::move(sink), settings, wake = std::move(wake)] {
    run_telemetry_batcher(*sink, settings, *wake, shared->cancel.get_token(), shared->abandon.get_token());
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
    }
    shared->done_cv.notify_all();
  });
  return handle;
}

bool TelemetryBatcherHandle::stop(std::chrono::milliseconds limit) {
  if (!shared_ || !thread_.joinable()) return true;
  shared_->cancel.request_stop();
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->done_cv.wait_for(lock, limit, [&] { return shared_->done; });
  }
  if (ended) {
    // `done` is set just before the thread ends, so this join is brief.
    thread_.join();
  } else {
    shared_->abandon.request_stop();
    thread_.detach();
  }
  return ended;
}

// Destroying a std::thread that is still joinable terminates the program, so the thread is joined
// or detached first.
TelemetryBatcherHandle::~TelemetryBatcherHandle() {
  if (thread_.joinable()) stop(std::chrono::seconds(5));
}

}  // namespace halvet
