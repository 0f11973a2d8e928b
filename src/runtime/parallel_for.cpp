#include "runtime/parallel_for.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/settings.hpp"

// Tracking calls parallel_for for every element and step, so a small bunch
// would pay thread creation many thousand times.  Parts 1..k-1 therefore go to
// a pool of waiting workers; worker i always runs part i.  A call made while
// the pool is busy (nested inside a body, or from another thread) starts
// threads of its own with the same partition.

namespace ZLV {

namespace {

WaitReleaseHook wait_release = nullptr;
WaitRestoreHook wait_restore = nullptr;

struct Job {
  std::size_t n = 0;
  std::size_t k = 0;
  detail::PartFunction run = nullptr;
  void* body = nullptr;
  std::vector<std::exception_ptr>* errors = nullptr;

  void run_part(std::size_t part) const {
    const auto range = parallel_range(part, k, n);
    try {
      run(body, part, range.first, range.second);
    } catch (...) {
      (*errors)[part] = std::current_exception();
    }
  }
};

thread_local bool inside_pool = false;  // a pool worker, or the thread dispatching to it

// Waits with the host's lock released, if the host asked for it.
template <class Wait>
void host_released_wait(Wait&& wait) {
  void* token = wait_release != nullptr ? wait_release() : nullptr;
  wait();
  if (wait_release != nullptr) wait_restore(token);
}

// Spinning briefly before sleeping keeps the hand-over between consecutive
// loops in the microsecond range; after that the threads sleep on condition
// variables and cost nothing.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

template <class Ready>
bool spin_until(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 0 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

class Pool {
 public:
  bool try_acquire() { return dispatch_mutex_.try_lock(); }
  void release() { dispatch_mutex_.unlock(); }

  // Runs job with the caller on part 0.  Needs the dispatch lock.
  void run(const Job& job) {
    grow(job.k - 1);  // may throw std::system_error before anything runs
    job_ = job;
    pending_.store(job.k - 1);
    k_.store(job.k);
    generation_.fetch_add(1);  // publishes the job
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.notify_all();
    }
    job_.run_part(0);
    if (!spin_until([this] { return pending_.load(std::memory_order_acquire) == 0; })) {
      host_released_wait([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load() == 0; });
      });
    }
  }

 private:
  void grow(std::size_t workers) {
    while (threads_.size() < workers) {
      const std::size_t part = threads_.size() + 1;
      const std::size_t seen = generation_.load();
      threads_.emplace_back([this, part, seen] { loop(part, seen); });
    }
  }

  void loop(std::size_t part, std::size_t seen) {
    inside_pool = true;
    for (;;) {
      std::size_t g = seen;
      if (!spin_until([&] { return (g = generation_.load()) != seen; })) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        work_.wait(lock, [&] { return (g = generation_.load()) != seen; });
        sleepers_.fetch_sub(1);
      }
      // The part count must belong to generation g: a worker not needed by
      // job g may wake so late that the next job is being published.
      const std::size_t k = k_.load();
      if (generation_.load() != g) continue;
      seen = g;
      if (part >= k) continue;
      // Needed by job g: its fields stay put until this part is counted done.
      job_.run_part(part);
      if (pending_.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::mutex dispatch_mutex_;
  std::mutex mutex_;  // for the sleeping threads only
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;  // thread i runs part i + 1
  Job job_;
  std::atomic<std::size_t> k_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> generation_{0};
  std::atomic<int> sleepers_{0};
};

// Never destroyed: its workers sleep until the process ends, and no static
// destructor may pull the mutexes from under them.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void run_with_own_threads(const Job& job) {
  std::vector<std::thread> threads;
  threads.reserve(job.k - 1);
  std::exception_ptr start_failure;
  try {
    for (std::size_t i = 1; i < job.k; ++i) threads.emplace_back([&job, i] { job.run_part(i); });
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (!start_failure) job.run_part(0);
  host_released_wait([&] {
    for (std::thread& t : threads) t.join();
  });
  if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

void set_parallel_wait_hooks(WaitReleaseHook release, WaitRestoreHook restore) {
  if (release == nullptr || restore == nullptr) release = nullptr, restore = nullptr;
  wait_release = release;
  wait_restore = restore;
}

namespace detail {

void parallel_for(std::size_t n, PartFunction run, void* body) {
  const std::size_t threads = number_of_threads > 0 ? number_of_threads : 1;
  const std::size_t k = n < threads ? n : threads;
  if (k == 0) return;
  if (k == 1) {
    run(body, 0, 0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(k);
  Job job{n, k, run, body, &errors};
  if (!inside_pool && pool().try_acquire()) {
    inside_pool = true;
    try {
      pool().run(job);
    } catch (...) {
      inside_pool = false;
      pool().release();
      throw;
    }
    inside_pool = false;
    pool().release();
  } else {
    run_with_own_threads(job);
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace detail

}  // namespace ZLV
