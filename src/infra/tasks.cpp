#include "infra/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "infra/diagnostics.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

// How long an idle worker waits for work before it leaves: a burst of commands reuses the
// workers it started, and an idle program keeps none.
constexpr std::chrono::milliseconds kIdleLinger = 10s;

void set_thread_name(const std::string& name) {
  // The kernel keeps at most 15 bytes plus the terminator.
  const std::string shortened = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

void run_guarded(const TaskFn& fn, std::stop_token stop, std::string_view what) {
  try {
    fn(std::move(stop));
  } catch (const std::exception& e) {
    diag(DiagLevel::error, std::string(what) + " failed: " + e.what());
  } catch (...) {
    diag(DiagLevel::error, std::string(what) + " failed with an unknown exception");
  }
}

// The shared pool. It is never destroyed, so threads still running at exit never
// touch a destroyed object.
class Pool {
 public:
  void spawn(TaskFn fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      finished.swap(finished_);
      queue_.push_back(std::move(fn));
      // Idle workers will each take one queued task; add a worker for the rest.
      if (queue_.size() > idle_ && workers_.size() < task_pool_cap()) start_worker_locked();
    }
    wake_.notify_one();
    for (auto& t : finished) t.join();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }

  // Idle workers start their wait again with the new linger.
  void set_linger(std::chrono::milliseconds linger) {
    {
      std::lock_guard lock(mutex_);
      linger_ = linger;
      ++linger_generation_;
    }
    wake_.notify_all();
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stop_.request_stop();
    }
    wake_.notify_all();
    // Workers drain the queue (with the stop already requested) and then exit.
    std::vector<std::thread> joining;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        joining.swap(finished_);
        if (joining.empty()) {
          if (workers_.empty()) {
            stopping_ = false;
            stop_ = std::stop_source();  // later spawns start afresh
            return;
          }
          // Join one running worker; it leaves once the queue is empty.
          auto it = workers_.begin();
          joining.push_back(std::move(it->second));
          workers_.erase(it);
        }
      }
      wake_.notify_all();
      for (auto& t : joining) t.join();
      joining.clear();
    }
  }

 private:
  void start_worker_locked() {
    try {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      workers_.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      diag(DiagLevel::warn, std::string("cannot start a worker thread: ") + e.what());
    }
  }

  void work() {
    set_thread_name("halvet-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        TaskFn fn = std::move(queue_.front());
        queue_.pop_front();
        std::stop_token stop = stop_.get_token();
        lock.unlock();
        run_guarded(fn, std::move(stop), "background task");
        fn = nullptr;  // release captured state outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const std::uint64_t generation = linger_generation_;
      const bool woke = wake_.wait_for(lock, linger_, [&] {
        return !queue_.empty() || stopping_ || linger_generation_ != generation;
      });
      --idle_;
      if (!woke) break;
    }
    // Leave: hand this thread's handle to whoever joins next.
    auto it = workers_.find(std::this_thread::get_id());
    if (it != workers_.end()) {
      finished_.push_back(std::move(it->second));
      workers_.erase(it);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TaskFn> queue_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;  // exited workers, joined on the next spawn or shutdown
  std::size_t idle_ = 0;
  std::chrono::milliseconds linger_ = kIdleLinger;
  std::uint64_t linger_generation_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

struct NamedThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::mutex& threads_mutex() {
  static std::mutex m;
  return m;
}

std::list<NamedThread>& threads() {
  static auto* list = new std::list<NamedThread>();
  return *list;
}

}  // namespace

std::size_t task_pool_cap() {
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(64, 4 * hw);
}

void spawn(TaskFn fn) { pool().spawn(std::move(fn)); }

std::size_t task_pool_size() { return pool().size(); }

void set_task_pool_idle_linger_for_tests(std::chrono::milliseconds linger) {
  pool().set_linger(linger.count() > 0 ? linger : kIdleLinger);
}

void run_indexed_on_pool(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& fn) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* fn = nullptr;  // valid while unfinished < count
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->fn = &fn;
  const auto work = [](Shared& state) {
    for (std::size_t i = state.next.fetch_add(1); i < state.count; i = state.next.fetch_add(1)) {
      std::exception_ptr error;
      try {
        (*state.fn)(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state.mutex);
      if (error && !state.error) state.error = error;
      if (++state.done == state.count) state.finished.notify_all();
    }
  };
  for (std::size_t h = 0; h < std::min(helpers, count > 0 ? count - 1 : 0); ++h)
    spawn([shared, work](std::stop_token) { work(*shared); });
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->finished.wait(lock, [&shared] { return shared->done == shared->count; });
  if (shared->error) std::rethrow_exception(shared->error);
}

void spawn_thread(std::string name, TaskFn fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<NamedThread> ended;
  std::lock_guard lock(threads_mutex());
  auto& list = threads();
  // Collect threads that have already returned, so the registry does not grow.
  for (auto it = list.begin(); it != list.end();) {
    auto next = std::next(it);
    if (it->done->load()) ended.splice(ended.end(), list, it);
    it = next;
  }
  list.push_back(NamedThread{
      std::jthread([name = std::move(name), fn = std::move(fn), done](std::stop_token stop) {
        set_thread_name(name);
        run_guarded(fn, std::move(stop), "thread " + name);
        done->store(true);
      }),
      done});
  // `ended` joins (instantly: they have returned) when it goes out of scope.
}

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Returns early only through the stop request (the predicate never holds).
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  auto failure = [&] {
    return fail("unable to create thread with " + std::to_string(stack_bytes / (1024 * 1024)) + "MiB stack");
  };

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return failure();
  const std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (::pthread_attr_setstacksize(&attr, size) != 0) {
    ::pthread_attr_destroy(&attr);
    return failure();
  }
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          (*j->fn)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return failure();
  ::pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);  // the caller sees fn's exception as its own
  return ok();
}

void shutdown_tasks() {
  std::list<NamedThread> all;
  {
    std::lock_guard lock(threads_mutex());
    all.swap(threads());
  }
  for (auto& t : all) t.thread.request_stop();
  pool().shutdown();
  for (auto& t : all) t.thread.join();
}

bool shutdown_tasks_within(std::chrono::milliseconds grace) {
  struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  try {
    std::thread([ending] {
      set_thread_name("halvet-shutdown");
      shutdown_tasks();
      std::lock_guard lock(ending->mutex);
      ending->done = true;
      ending->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    diag(DiagLevel::warn, std::string("cannot start the shutdown thread: ") + e.what());
    shutdown_tasks();
    return true;
  }
  std::unique_lock lock(ending->mutex);
  return ending->ended.wait_for(lock, grace, [&] { return ending->done; });
}

}  // namespace halvet
