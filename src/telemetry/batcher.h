#pragma once
// The telemetry batcher: one thread of its own that flushes the sink when tracking wakes
// it, when its interval runs out, and when it is cancelled. A flush that found rows is
// followed by another after a one-second pause, so a long queue drains at one batch a
// second; after a cancellation it drains until a flush finds nothing, then runs one final
// flush of up to 100 rows and ends; a batch that fails after the cancellation ends it at
// once (its rows stay queued for the next run). Every 60th flush removes stale rows.
//
// It is not a spawn_thread thread, whose joins at exit have no bound: the stop waits at
// most its limit and then leaves the thread, telling it to give up its post in flight and
// to start no further flush (what stays queued is sent by the next run).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "telemetry/sink.h"

namespace halvet {

// A notification that keeps one stored permit: a raise while nobody waits is kept for the
// next wait; further raises before it add nothing.
class TelemetryWakeSignal {
 public:
  void raise();
  // Until a permit (taken), a stop request or the timeout; true when a permit was taken.
  bool wait(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

struct TelemetryBatcherSettings {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  std::uint64_t batch_size = 50;
  std::uint64_t final_batch_size = 100;
  std::chrono::milliseconds drain_pause{std::chrono::seconds(1)};
  std::uint64_t cleanup_every = 60;
};

// The running batcher. Destroying a handle that was not stopped stops it.
class TelemetryBatcherHandle {
 public:
  TelemetryBatcherHandle(TelemetryBatcherHandle&&) = default;
  TelemetryBatcherHandle& operator=(TelemetryBatcherHandle&&) = default;
  ~TelemetryBatcherHandle();

  // Cancels the batcher and waits for it to end, at most `limit`; answers whether it
  // ended. When it did not, it is left running, told to abandon its work.
  bool stop(std::chrono::milliseconds limit);

 private:
  friend TelemetryBatcherHandle spawn_telemetry_batcher(std::shared_ptr<const TelemetrySink>, TelemetryBatcherSettings,
                                                        std::shared_ptr<TelemetryWakeSignal>);
  struct Shared;
  TelemetryBatcherHandle() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

TelemetryBatcherHandle spawn_telemetry_batcher(std::shared_ptr<const TelemetrySink> sink,
                                               TelemetryBatcherSettings settings,
                                               std::shared_ptr<TelemetryWakeSignal> wake);

}  // namespace halvet
