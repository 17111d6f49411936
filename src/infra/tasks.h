#pragma once
// Background work: a growing worker pool, dedicated threads and cancellable sleeps.
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "infra/result.h"

namespace halvet {

using TaskFn = std::function<void(std::stop_token)>;

// Runs fn on the shared worker pool. The pool starts without workers and adds one, up to
// its cap, whenever a task arrives while every worker is busy, so blocked tasks never
// starve queued ones; a worker left idle for 10 s leaves. An escaping exception runs the
// failure hook's report path (logged) and ends only that task.
void spawn(TaskFn fn);

// Runs fn on the worker pool and waits for its value, so blocking file work never holds up
// the caller's own worker for others. An exception escaping fn (or a task the pool dropped
// at shutdown) comes back as its text.
template <class T>
std::expected<T, std::string> run_on_pool_and_wait(std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  spawn([promise, fn = std::move(fn)](std::stop_token) {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

// Calls fn(i) once for every i below count, on the calling thread and on up to `helpers`
// pool workers at once, and returns when every call has finished. Only running threads
// claim indexes, so a worker the pool starts late finds nothing left and the caller never
// waits on queued work (no deadlock when the pool is at its cap). The first exception
// escaping fn is rethrown here once all calls have ended.
void run_indexed_on_pool(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& fn);

// Runs fn on a thread of its own (long-lived loops). The thread is stopped and joined
// by shutdown_tasks().
void spawn_thread(std::string name, TaskFn fn);

// Sleeps for d or until stop is requested; returns false when stopped.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop);

// Runs fn on a new thread with the given stack size and waits for it. Fails
// "unable to create thread with 8MiB stack" (size in MiB) when the thread cannot start.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// Requests stop on every task and thread, then joins them (called at exit).
void shutdown_tasks();

// shutdown_tasks() on a thread of its own, waited for at most `grace`: true when every task
// and thread ended within it. On false the work that ignores its stop is still running (and
// the shutdown still waiting for it); the caller leaves the process without joining it.
bool shutdown_tasks_within(std::chrono::milliseconds grace);

// Maximum number of pool workers.
std::size_t task_pool_cap();
// Workers alive now, busy or idle.
std::size_t task_pool_size();
// Tests only: how long an idle worker stays; 0 restores 10 s.
void set_task_pool_idle_linger_for_tests(std::chrono::milliseconds linger);

}  // namespace halvet
