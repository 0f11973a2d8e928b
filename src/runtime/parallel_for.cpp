#include "runtime/parallel_for.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/settings.hpp"

// Tracking calls parallel_for for every element and step, so a small bunch
// would pay thread creation many thousand times: parts 1..k-1 go to a pool of
// waiting workers.
//
// A loop is published by a new generation number, which wakes the workers,
// and its parts are handed out by one 64-bit word, the claims:
//   bits 63..32  the loop's generation (its low 32 bits),
//   bits 31..16  k, its number of parts,
//   bits 15..0   the next part nobody has taken yet.
// A thread takes a part by one compare-and-swap of the whole word, so it can
// never take a part of a loop other than the one it read, even when it wakes
// so late that the next loop is already published; and the caller reuses the
// loop's record only after every part is done, so a thread that holds a part
// reads a record that stays put.  This is why the thread count is bounded by
// 2^16 - 1 (ZLV::thread_count_limit is far below).

namespace ZLV {

namespace {

WaitReleaseHook wait_release = nullptr;
WaitRestoreHook wait_restore = nullptr;
std::atomic<PartEndHook> part_end{nullptr};

thread_local int allow_wait_release = 0;  // AllowWaitRelease objects alive on this thread
thread_local int body_depth = 0;          // loop bodies running on this thread
thread_local int part_depth = 0;          // loop parts running on this thread
thread_local bool dispatching = false;    // this thread holds the pool's dispatch lock

// Interrupts inside parts.  Every loop has a stop flag; a loop started inside
// a part shares the flag of the loop that part belongs to, so one interrupt
// stops the whole nest.  The thread that started the outermost loop is the
// only one that may ask the host (whose interpreter runs signal handlers on
// its main thread only).  What interrupt_requested() reads lives in one
// thread-local record: in a shared library every thread-local costs a look-up
// of its own, and the question is asked at every step of an integration.
struct PartState {
  std::atomic<bool>* stop = nullptr;  // the flag of the part running on this thread
  bool asks_host = false;             // this thread asks the host
  std::int64_t next_host_poll_ns = 0;
  // A host lock that a part keeps between calls (part_keeps_host_lock): when
  // it was kept (coarse clock, ns), 0 while none is.  Kept longer than the
  // host's switch interval without a call, it is given back at the part's
  // next interrupt question.
  std::int64_t host_lock_kept_at_ns = 0;
};
thread_local PartState part_state;
thread_local bool part_host_released = false;  // the running part's loop lets parts call the host
thread_local std::atomic<int>* loop_counter = nullptr;  // CountLoops of this thread
thread_local CountLoops* count_scopes = nullptr;         // the innermost CountLoops of this thread

// A call that runs without the host's lock (RunWithoutHostLock) on this
// thread: its scope is alive, and whether (with what token of the wait
// hooks) it has given the lock up.
struct LockGivenUp {
  bool scope = false;
  bool given_up = false;
  void* token = nullptr;
  int taken_back = 0;  // HostLockTakenBack scopes alive
};
thread_local LockGivenUp lock_given_up;
std::atomic<int> calls_given_up{0};  // LockGivenUp records with given_up set, in the process

constexpr std::uint64_t part_bits = 16;
constexpr std::uint64_t part_mask = (std::uint64_t(1) << part_bits) - 1;
constexpr std::size_t max_parts = part_mask;

constexpr std::uint64_t low32(std::uint64_t generation) { return generation & 0xffffffffu; }
constexpr std::uint64_t pack(std::uint64_t generation, std::uint64_t k, std::uint64_t next) {
  return low32(generation) << 32 | k << part_bits | next;
}
constexpr std::uint64_t generation_of(std::uint64_t w) { return w >> 32; }
constexpr std::size_t parts_of(std::uint64_t w) { return static_cast<std::size_t>(w >> part_bits & part_mask); }
constexpr std::size_t next_of(std::uint64_t w) { return static_cast<std::size_t>(w & part_mask); }

struct Job {
  std::size_t n = 0;
  std::size_t k = 0;
  detail::PartFunction run = nullptr;
  void* body = nullptr;
  std::vector<std::exception_ptr>* errors = nullptr;
  std::atomic<bool>* stop = nullptr;  // the loop's interrupt flag
  bool host_released = false;         // its parts may call the host (part_may_call_host)

  void run_part(std::size_t part) const {
    const auto range = parallel_range(part, k, n);
    ++body_depth;
    ++part_depth;
    std::atomic<bool>* const outer_stop = part_state.stop;
    part_state.stop = stop;
    const bool outer_host = part_host_released;
    part_host_released = host_released;
    try {
      run(body, part, range.first, range.second);
    } catch (...) {
      (*errors)[part] = std::current_exception();
    }
    part_host_released = outer_host;
    part_state.stop = outer_stop;
    if (PartEndHook hook = part_end.load(std::memory_order_relaxed)) hook();
    --part_depth;
    --body_depth;
  }
};

// A clock of a few milliseconds' resolution that costs a memory read (the
// kernel's coarse clock), cheap enough for every step of an integration.
std::int64_t coarse_now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How often the thread that may ask the host does so from inside its parts,
// and while it sleeps waiting for the others.
constexpr std::int64_t part_poll_ns = 20000000;  // 20 ms
constexpr auto wait_poll = std::chrono::milliseconds(50);

// How long a part may keep the host's lock without calling the host: the
// host's switch interval.
constexpr std::int64_t host_lock_keep_ns = 5000000;  // 5 ms

void give_back_host_lock_kept_long(PartState& here) noexcept {
  if (coarse_now_ns() - here.host_lock_kept_at_ns < host_lock_keep_ns) return;
  here.host_lock_kept_at_ns = 0;
  if (PartEndHook hook = part_end.load(std::memory_order_relaxed)) hook();
}

// Interrupts the host reported to this thread's questions so far.
thread_local std::uint64_t host_reports = 0;

// Asks the host and notes an interrupt for the whole loop.
bool poll_host(std::atomic<bool>& stop) {
  if (!host_interrupt_pending()) return false;
  ++host_reports;
  stop.store(true, std::memory_order_relaxed);
  return true;
}

// Waits until wait_for(duration) reports the parts done, with the host's lock
// released if the calling thread opted in.  When 'polls', the host is asked
// for an interrupt at every wait_poll, with its lock taken back for the
// question (a host answers only where it holds its lock), and an interrupt
// is noted in stop.
template <class WaitFor>
void host_released_wait(WaitFor&& wait_for, std::atomic<bool>* stop, bool polls) {
  polls = polls && stop != nullptr && interrupt_hook_installed();
  // (A call that gave the lock up for its whole run has nothing to give.)
  const bool release = allow_wait_release > 0 && wait_release != nullptr && !host_lock_given_up();
  void* token = release ? wait_release() : nullptr;
  while (!wait_for(wait_poll)) {
    if (!polls || stop->load(std::memory_order_relaxed)) continue;
    if (release) wait_restore(token);
    poll_host(*stop);
    if (release) token = wait_release();
  }
  if (release) wait_restore(token);
}

// Spinning briefly before sleeping keeps the hand-over between consecutive
// loops in the microsecond range; after that the threads sleep on condition
// variables and cost nothing.  A sleeping thread takes long to wake: the
// condition variable's futex, and on a virtual machine the host's wake-up of
// an idle virtual CPU, some 0.1-0.4 ms, which a loop pays before its parts
// spread (a tracking call runs loops separated by short serial phases of
// 0.1-2 ms: the probe of a transport table's pass, its bands, the rows).  So
// a waiting thread spins on the pause instruction for spin_time, then goes on
// asking, but yields its core at every question (to any thread of the
// machine that is ready to run, so that other work loses little), until
// yield_time; only then it sleeps.  With more threads than the machine has,
// a spinning worker would only take a core from a thread with work, so then
// everybody sleeps at once.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

using Clock = std::chrono::steady_clock;
constexpr auto spin_time = std::chrono::microseconds(50);
constexpr auto yield_time = std::chrono::microseconds(1000);

// A thread that cannot be started (the process at its limit of memory or of
// threads: each stack takes address space) ends the loop before its parts
// are handed out, with std::system_error naming the reason in its text (not
// on ZLV::error(): run_jobs goes on without the thread).
[[noreturn]] void thread_start_failed(std::system_error const& e) {
  throw std::system_error(e.code(),
                          "cannot start a thread for a parallel loop (the process is at its limit of memory or "
                          "threads; a lower number_of_threads needs fewer)");
}

// A loop is the caller's alone for this long: workers that are awake wait
// before taking a part, so a loop shorter than a hand-over to another core (a
// few items) never pays for moving its data between cores or for a worker
// that is descheduled with a part in hand, and a long loop loses this much at
// most.  (Longer windows measured no better for 10^4-particle drifts.)
constexpr auto caller_alone = std::chrono::microseconds(2);

template <class Ready>
bool spin_until(Ready&& ready, bool spin) {
  if (!spin) return ready();
  const auto start = Clock::now(), deadline = start + spin_time;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 0 && Clock::now() > deadline) break;
  }
  const auto last = start + yield_time;
  for (;;) {
    if (ready()) return true;
    std::this_thread::yield();
    if (Clock::now() > last) return ready();
  }
}

class Pool {
 public:
  bool try_acquire() { return dispatch_mutex_.try_lock(); }
  void release() { dispatch_mutex_.unlock(); }

  // Runs job with the caller on part 0 and on every part still free after it.
  // Needs the dispatch lock; 'threads' is the count in use.
  void run(const Job& job, std::size_t threads) {
    if (threads_.size() + 1 > threads) retire_beyond(threads - 1);
    grow(job.k - 1);  // may throw std::system_error before anything runs
    job_ = job;
    remaining_.store(job.k - 1, std::memory_order_relaxed);
    spin_ = threads_.size() + 1 <= max_number_of_threads;
    published_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const std::uint64_t generation = ++generation_;
    claims_.store(pack(generation, job.k, 1), std::memory_order_release);  // part 0 is the caller's
    published_.store(generation);  // seq_cst, against a worker going to sleep
    // Only when nobody is awake to see the loop: the worker woken wakes the
    // others once it takes a part (take_parts), so a loop that the caller
    // finishes alone wakes nobody.
    if (sleepers_.load() == static_cast<int>(threads_.size())) wake(false);
    job_.run_part(0);
    take_parts(generation, false);
    if (remaining_.load(std::memory_order_acquire) != 0 &&
        !spin_until([this] { return remaining_.load(std::memory_order_acquire) == 0; }, spin_.load())) {
      // The thread that may ask the host keeps asking while it sleeps, so
      // that an interrupt reaches parts that check their loop's flag.
      host_released_wait(
          [this](std::chrono::milliseconds interval) {
            std::unique_lock<std::mutex> lock(mutex_);
            caller_sleeps_ = true;
            const bool done = done_.wait_for(
                lock, interval, [this] { return remaining_.load(std::memory_order_acquire) == 0; });
            caller_sleeps_ = false;
            return done;
          },
          job.stop, part_state.asks_host);
    }
  }

  // Lets the workers with index >= keep exit and joins them.  Needs the
  // dispatch lock.
  void retire_beyond(std::size_t keep) {
    if (threads_.size() <= keep) return;
    retire_from_.store(keep);
    ++generation_;
    claims_.store(pack(generation_, 0, 0), std::memory_order_release);
    published_.store(generation_);  // a loop without parts wakes everybody
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.notify_all();
    }
    for (std::size_t i = keep; i < threads_.size(); ++i) threads_[i].join();
    threads_.resize(keep);
    retire_from_.store(SIZE_MAX);
  }

 private:
  void grow(std::size_t workers) {
    while (threads_.size() < workers) {
      const std::size_t index = threads_.size();
      const std::uint64_t seen = published_.load();
      try {
        threads_.emplace_back([this, index, seen] { loop(index, seen); });
      } catch (std::system_error const& e) {
        thread_start_failed(e);
      }
    }
  }

  void wake(bool everybody) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (everybody)
      work_.notify_all();
    else
      work_.notify_one();
  }

  // Takes and runs free parts of loop 'generation' until none is left.
  void take_parts(std::uint64_t generation, bool worker) {
    std::uint64_t w = claims_.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(w) != low32(generation) || next_of(w) >= parts_of(w)) return;
      if (!claims_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      const std::size_t part = next_of(w);
      // A worker that takes a part and sees more left wakes the sleepers, so
      // the caller pays for one wake-up at most.
      if (worker && part + 1 < parts_of(w) && sleepers_.load() > 0) wake(true);
      job_.run_part(part);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (caller_sleeps_) done_.notify_one();
      }
      w = claims_.load(std::memory_order_acquire);
    }
  }

  void loop(std::size_t index, std::uint64_t seen) {
    ++body_depth;  // a worker never checks for interrupts
    for (;;) {
      std::uint64_t g = seen;
      auto published = [&] { return (g = published_.load()) != seen; };
      if (!spin_until(published, spin_.load())) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        work_.wait(lock, published);
        sleepers_.fetch_sub(1);
      }
      seen = g;
      if (index >= retire_from_.load()) return;
      wait_while_caller_alone(g);
      take_parts(g, true);
    }
  }

  // Reads the claims only now and then: the caller takes its parts there.
  void wait_while_caller_alone(std::uint64_t generation) {
    const Clock::time_point until =
        Clock::time_point(Clock::duration(published_at_.load(std::memory_order_relaxed))) + caller_alone;
    for (;;) {
      if (Clock::now() >= until) return;
      const std::uint64_t w = claims_.load(std::memory_order_relaxed);
      if (generation_of(w) != low32(generation) || next_of(w) >= parts_of(w)) return;
      for (int i = 0; i < 16; ++i) cpu_relax();
    }
  }

  std::mutex dispatch_mutex_;
  std::mutex mutex_;  // for the sleeping threads only
  std::condition_variable work_;
  std::condition_variable done_;
  bool caller_sleeps_ = false;  // under mutex_
  std::vector<std::thread> threads_;
  Job job_;
  std::uint64_t generation_ = 0;  // under the dispatch lock
  // Each on a cache line of its own: workers watch published_ while the
  // caller takes parts from claims_ and counts them done in remaining_.
  alignas(64) std::atomic<std::uint64_t> published_{0};  // generation of the last loop
  alignas(64) std::atomic<std::uint64_t> claims_{0};     // generation, k and next part (above)
  alignas(64) std::atomic<std::size_t> remaining_{0};    // parts 1..k-1 not yet finished
  std::atomic<std::size_t> retire_from_{SIZE_MAX};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> spin_{true};                       // fewer threads than hardware threads
  std::atomic<Clock::rep> published_at_{0};            // when the current loop was published
};

// The pool of this process.  Never destroyed: its workers sleep until the
// process ends, and no static destructor may pull the mutexes from under them.
// A forked child inherits the pool without its threads (and perhaps with a
// lock held by a thread that does not exist there): the child drops it,
// unfreed, and builds its own at its first loop.
std::atomic<Pool*> current_pool{nullptr};

// AllowWaitRelease objects alive in the process.  A forked child has only the
// thread that forked: it keeps that thread's own, not those of threads that
// were waiting elsewhere in the parent (a save into a pipe on another thread),
// which would refuse every thread-count change there for good.
std::atomic<int> calls_allowing_release{0};

void start_afresh_in_child() {
  current_pool.store(nullptr);
  body_depth = 0;
  dispatching = false;
  calls_allowing_release.store(allow_wait_release);
  calls_given_up.store(lock_given_up.given_up ? 1 : 0);
}

void watch_forks() {
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, start_afresh_in_child) == 0;
  (void)fork_handler;
}

Pool& pool() {
  Pool* p = current_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  watch_forks();
  Pool* fresh = new Pool;
  Pool* expected = nullptr;
  if (current_pool.compare_exchange_strong(expected, fresh)) return *fresh;
  delete fresh;
  return *expected;
}

void run_with_own_threads(const Job& job) {
  // The threads count themselves out, so that the caller's wait can ask the
  // host as the pool's does.
  struct Done {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;  // under mutex
  } done;
  std::vector<std::thread> threads;
  threads.reserve(job.k - 1);
  std::exception_ptr start_failure;
  try {
    for (std::size_t i = 1; i < job.k; ++i) {
      {
        std::lock_guard<std::mutex> lock(done.mutex);
        ++done.running;
      }
      try {
        threads.emplace_back([&job, &done, i] {
          job.run_part(i);
          std::lock_guard<std::mutex> lock(done.mutex);
          if (--done.running == 0) done.finished.notify_one();
        });
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(done.mutex);
          --done.running;
        }
        try {
          throw;
        } catch (std::system_error const& e) {
          thread_start_failed(e);
        }
      }
    }
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (!start_failure) job.run_part(0);
  host_released_wait(
      [&done](std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(done.mutex);
        return done.finished.wait_for(lock, interval, [&done] { return done.running == 0; });
      },
      job.stop, part_state.asks_host);
  for (std::thread& t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

std::size_t threads_for_call() {
  const std::size_t threads = number_of_threads;
  if (threads < 1) return 1;
  return threads < thread_count_limit || thread_count_limit == 0 ? threads : thread_count_limit;
}

void set_parallel_wait_hooks(WaitReleaseHook release, WaitRestoreHook restore) {
  if (release == nullptr || restore == nullptr) release = nullptr, restore = nullptr;
  wait_release = release;
  wait_restore = restore;
}

void set_parallel_part_end_hook(PartEndHook hook) { part_end.store(hook); }

bool inside_parallel_part() { return part_depth > 0; }

void part_keeps_host_lock(bool keeps) noexcept { part_state.host_lock_kept_at_ns = keeps ? coarse_now_ns() : 0; }

bool interrupt_requested() noexcept {
  PartState& here = part_state;
  if (here.host_lock_kept_at_ns != 0) give_back_host_lock_kept_long(here);
  std::atomic<bool>* const stop = here.stop;
  if (stop == nullptr) return false;
  if (stop->load(std::memory_order_relaxed)) return true;
  if (!here.asks_host) return false;
  const std::int64_t now = coarse_now_ns();
  if (now < here.next_host_poll_ns) return false;
  here.next_host_poll_ns = now + part_poll_ns;
  return poll_host(*stop);
}

void check_interrupt_in_part() {
  if (interrupt_requested()) throw Interrupted{};
}

void stop_loop_of_part() noexcept {
  if (part_state.stop != nullptr) part_state.stop->store(true, std::memory_order_relaxed);
}

bool part_may_call_host() { return part_depth > 0 && part_host_released; }

CountLoops::CountLoops(std::atomic<int>& running) : counter_(&running), previous_(count_scopes) {
  count_scopes = this;
  loop_counter = &running;
  if (lock_given_up.given_up && lock_given_up.taken_back == 0) {
    counts_given_up_ = true;
    running.fetch_add(1, std::memory_order_acq_rel);
  }
}
CountLoops::~CountLoops() {
  if (counts_given_up_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  count_scopes = previous_;
  loop_counter = previous_ != nullptr ? previous_->counter_ : nullptr;
}

void CountLoops::count_lock_given_up(bool given_up) noexcept {
  for (CountLoops* c = count_scopes; c != nullptr; c = c->previous_) {
    if (c->counts_given_up_ == given_up) continue;
    c->counts_given_up_ = given_up;
    if (given_up)
      c->counter_->fetch_add(1, std::memory_order_acq_rel);
    else
      c->counter_->fetch_sub(1, std::memory_order_acq_rel);
  }
}

namespace {
// Gives the host's lock up for the rest of the call of this thread's
// RunWithoutHostLock, at its first outermost loop.  The loops count first,
// while the host still waits for the lock: a host thread that asks whether
// the call's elements may change sees them in use as soon as it can run.
void give_host_lock_up_for_call() {
  LockGivenUp& here = lock_given_up;
  if (!here.scope || here.given_up || here.taken_back > 0 || wait_release == nullptr) return;
  CountLoops::count_lock_given_up(true);
  calls_given_up.fetch_add(1);
  here.given_up = true;
  here.token = wait_release();
}

void take_host_lock_back_for_call() noexcept {
  LockGivenUp& here = lock_given_up;
  if (!here.given_up) return;
  here.given_up = false;
  if (wait_restore != nullptr) wait_restore(here.token);
  here.token = nullptr;
  CountLoops::count_lock_given_up(false);
  calls_given_up.fetch_sub(1);
}
}  // namespace

RunWithoutHostLock::RunWithoutHostLock() {
  if (body_depth > 0 || lock_given_up.scope) return;
  active_ = true;
  lock_given_up.scope = true;
}
RunWithoutHostLock::~RunWithoutHostLock() { end(); }
void RunWithoutHostLock::give_up_now() {
  if (active_) give_host_lock_up_for_call();
}
int calls_without_host_lock() { return calls_given_up.load(); }
void RunWithoutHostLock::end() {
  if (!active_) return;
  active_ = false;
  take_host_lock_back_for_call();
  lock_given_up.scope = false;
}

bool host_lock_given_up() { return lock_given_up.given_up && lock_given_up.taken_back == 0; }

HostLockTakenBack::HostLockTakenBack() : active_(lock_given_up.given_up && body_depth == 0) {
  if (!active_) return;
  if (lock_given_up.taken_back++ == 0) CountLoops::count_lock_given_up(false);
}
HostLockTakenBack::~HostLockTakenBack() {
  if (!active_) return;
  if (--lock_given_up.taken_back == 0) CountLoops::count_lock_given_up(true);
}

AllowWaitRelease::AllowWaitRelease() {
  watch_forks();
  ++allow_wait_release;
  ++calls_allowing_release;
}
AllowWaitRelease::~AllowWaitRelease() {
  --allow_wait_release;
  --calls_allowing_release;
}

bool wait_release_allowed_anywhere() { return calls_allowing_release.load() > 0; }

AskHostInPart::AskHostInPart() : active_(part_depth > 0), saved_(part_state.asks_host) {
  if (!active_) return;
  part_state.asks_host = true;
  part_state.next_host_poll_ns = coarse_now_ns() + part_poll_ns;
}
AskHostInPart::~AskHostInPart() {
  if (active_) part_state.asks_host = saved_;
}

void run_with_host_released(void (*wait)(void*), void* context) {
  AllowWaitRelease allowed;
  void* token = wait_release != nullptr ? wait_release() : nullptr;
  wait(context);
  if (wait_release != nullptr) wait_restore(token);
}

void release_idle_workers(std::size_t workers) {
  if (dispatching) return;  // inside a loop of the pool: its next loop trims
  Pool& p = pool();
  if (!p.try_acquire()) return;
  try {
    p.retire_beyond(workers);
  } catch (...) {
    p.release();
    throw;
  }
  p.release();
}

namespace {

// The stop flag of one loop: a loop of its own has its own, a nested one
// shares its part's; the thread that starts the outermost loop is the one
// that asks the host.  An interrupt that the host reported during the loop
// (its exception is pending there) ends the loop with ZLV::Interrupted even
// when no part noticed it: the call must not go on as if nothing had
// happened (end()).
class LoopStop {
 public:
  explicit LoopStop(bool outermost) : saved_asks_host_(part_state.asks_host) {
    if (outermost) {
      part_state.asks_host = true;
      part_state.next_host_poll_ns = coarse_now_ns() + part_poll_ns;
    }
  }
  ~LoopStop() { part_state.asks_host = saved_asks_host_; }
  LoopStop(LoopStop const&) = delete;
  LoopStop& operator=(LoopStop const&) = delete;

  std::atomic<bool>* flag() { return stop_; }
  void end() {
    if (stop_ == &own_stop_ && own_stop_.load()) throw Interrupted{};
  }

 private:
  std::atomic<bool> own_stop_{false};
  std::atomic<bool>* const stop_ = part_state.stop != nullptr ? part_state.stop : &own_stop_;
  const bool saved_asks_host_;
};

// Runs the body over [begin, end) as part 0 on the calling thread.
void run_on_caller(detail::PartFunction run, void* body, std::size_t begin, std::size_t end,
                   std::atomic<bool>* stop) {
  ++body_depth;
  std::atomic<bool>* const outer_stop = part_state.stop;
  part_state.stop = stop;
  try {
    run(body, 0, begin, end);
  } catch (...) {
    part_state.stop = outer_stop;
    --body_depth;
    throw;
  }
  part_state.stop = outer_stop;
  --body_depth;
}

// k >= 2 parts over n items, with the thread count in use 'threads' >= k.
void dispatch(std::size_t n, std::size_t k, std::size_t threads, detail::PartFunction run, void* body,
              std::atomic<bool>* stop) {
  std::vector<std::exception_ptr> errors(k);
  const bool host_released = allow_wait_release > 0 || (part_depth > 0 && part_host_released);
  Job job{n, k, run, body, &errors, stop, host_released};
  struct Counted {  // this loop in the thread's CountLoops, on every path
    std::atomic<int>* counter;
    explicit Counted(std::atomic<int>* c) : counter(c) {
      if (counter) counter->fetch_add(1, std::memory_order_acq_rel);
    }
    ~Counted() {
      if (counter) counter->fetch_sub(1, std::memory_order_acq_rel);
    }
  } counted(body_depth == 0 ? loop_counter : nullptr);
  const std::uint64_t reports_before = host_reports;
  Pool& p = pool();
  if (!dispatching && p.try_acquire()) {
    dispatching = true;
    try {
      p.run(job, threads);
    } catch (...) {
      dispatching = false;
      p.release();
      throw;
    }
    dispatching = false;
    p.release();
  } else {
    run_with_own_threads(job);
  }
  // A loop stopped by a flag set elsewhere (a nested call that asked the
  // host itself, a part that received the interrupt), not by an answer to
  // this thread: the thread that asks the host asks once more, its lock
  // back, so that the interrupt the host still holds becomes this call's
  // error instead of being raised again once the call has ended.
  if (part_state.asks_host && stop != nullptr && stop->load(std::memory_order_relaxed) && host_reports == reports_before)
    poll_host(*stop);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

std::size_t bounded_threads(std::size_t threads) {
  if (threads < 1) return 1;
  return threads > max_parts ? max_parts : threads;
}

// The cost of one loop, per thread count: 0 until measured.
constexpr std::size_t cost_slots = 257;
std::atomic<double> loop_cost_ns[cost_slots];

double elapsed_ns(Clock::time_point since) {
  return std::chrono::duration<double, std::nano>(Clock::now() - since).count();
}

// Parts that each spin for a few microseconds, so that the workers take
// part: the time beyond that of one part is what handing parts out costs
// (publishing the loop, waking and joining the workers).  The median of a
// few rounds, after a warm-up that wakes the pool.
double measure_loop_cost(std::size_t threads) {
  constexpr double part_ns = 2000;
  auto spin = [](void*, std::size_t, std::size_t, std::size_t) {
    const Clock::time_point t0 = Clock::now();
    while (elapsed_ns(t0) < part_ns) cpu_relax();
  };
  constexpr int rounds = 15, warm_up = 3;
  std::vector<double> cost;
  std::atomic<bool> stop{false};
  for (int r = 0; r < rounds + warm_up; ++r) {
    const Clock::time_point t0 = Clock::now();
    dispatch(threads, threads, threads, spin, nullptr, &stop);
    const double ns = elapsed_ns(t0) - part_ns;
    if (r >= warm_up) cost.push_back(ns > 0 ? ns : 0);
  }
  std::nth_element(cost.begin(), cost.begin() + rounds / 2, cost.end());
  return cost[rounds / 2] + 1;  // never 0: 0 marks "not measured"
}

// A loop's body over the items from 'offset' on, and part 0 from 'start'.
struct Shifted {
  detail::PartFunction run;
  void* body;
  std::size_t offset, start;
  static void call(void* s, std::size_t part, std::size_t begin, std::size_t end) {
    Shifted const& w = *static_cast<Shifted*>(s);
    begin += w.offset;
    end += w.offset;
    if (part == 0 && begin < w.start) begin = w.start;
    if (begin < end) w.run(w.body, part, begin, end);
  }
};

}  // namespace

void run_jobs(std::size_t n, JobFunction job, void* context) noexcept {
  if (n == 0) return;
  std::unique_ptr<std::atomic<bool>[]> done;
  if (n > 1) done.reset(new (std::nothrow) std::atomic<bool>[n]());
  if (done) {
    struct Jobs {
      JobFunction job;
      void* context;
      std::atomic<bool>* done;
      static void run(void* b, std::size_t, std::size_t begin, std::size_t end) {
        Jobs const& j = *static_cast<Jobs*>(b);
        for (std::size_t i = begin; i < end; ++i) {
          j.job(j.context, i);
          j.done[i].store(true, std::memory_order_release);
        }
      }
    } jobs{job, context, done.get()};
    const std::size_t k = bounded_threads(n);
    // The pool keeps the workers of the thread count in use (a library's
    // loop may have fewer jobs than threads).
    const std::size_t in_use = std::max(k, bounded_threads(threads_for_call()));
    try {
      // No stop flag: no part, and no wait, asks the host.
      dispatch(n, k, in_use, &Jobs::run, &jobs, nullptr);
    } catch (...) {
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i].load(std::memory_order_acquire)) job(context, i);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) job(context, i);
}

double parallel_loop_cost_ns(std::size_t threads) {
  threads = bounded_threads(threads);
  if (threads == 1) return 0;
  std::atomic<double>& slot = loop_cost_ns[threads < cost_slots ? threads : cost_slots - 1];
  double cost = slot.load(std::memory_order_relaxed);
  if (cost == 0) {
    cost = measure_loop_cost(threads);
    slot.store(cost, std::memory_order_relaxed);
  }
  return cost;
}

namespace detail {

void parallel_for(std::size_t n, std::size_t threads, PartFunction run, void* body) {
  const bool outermost = body_depth == 0;
  if (outermost) {
    check_interrupt();
    give_host_lock_up_for_call();
  }
  // A part that starts a loop of its own gives back a lock its host let it
  // keep, since the new loop's parts may need it.
  if (part_depth > 0)
    if (PartEndHook hook = part_end.load(std::memory_order_relaxed)) hook();
  threads = bounded_threads(threads);
  const std::size_t k = n < threads ? n : threads;
  if (k == 0) return;
  LoopStop stop(outermost);
  if (k == 1)
    run_on_caller(run, body, 0, n, stop.flag());
  else
    dispatch(n, k, threads, run, body, stop.flag());
  stop.end();
}

// A part's work must be this many times the loop's own cost, so that moving
// the part (and its data) to another core pays off.
constexpr double work_per_cost = 4;

void parallel_for_small_parts_merged(std::size_t n, std::size_t threads, PartFunction run, void* body) {
  threads = bounded_threads(threads);
  // Nested in a part, the loop's parts would start threads of their own:
  // the plain partition.
  if (threads == 1 || n < 2 || body_depth > 0) return parallel_for(n, threads, run, body);
  check_interrupt();
  give_host_lock_up_for_call();
  const double cost = parallel_loop_cost_ns(threads);
  LoopStop stop(true);
  // The caller alone, in doubling runs, for about the loop's own cost.
  const Clock::time_point t0 = Clock::now();
  std::size_t done = 0;
  double elapsed = 0;
  for (std::size_t step = 1; done < n && elapsed < cost; step *= 2) {
    const std::size_t end = n - done > step ? done + step : n;
    run_on_caller(run, body, done, end, stop.flag());
    done = end;
    elapsed = elapsed_ns(t0);
  }
  if (done < n) {
    // The parts the whole loop's work affords, the caller's share first: part
    // 0 goes on from where the caller stopped, or, if it is past its share
    // already, the rest is split evenly.
    const double work = elapsed / static_cast<double>(done) * static_cast<double>(n);
    const double affordable = work / (work_per_cost * cost);
    std::size_t k = affordable < static_cast<double>(threads) ? static_cast<std::size_t>(affordable) : threads;
    if (k > n - done) k = n - done;
    if (k < 2) {
      run_on_caller(run, body, done, n, stop.flag());
    } else {
      const bool past_share = done >= n / k;
      Shifted shifted{run, body, past_share ? done : 0, done};
      dispatch(past_share ? n - done : n, k, threads, &Shifted::call, &shifted, stop.flag());
    }
  }
  stop.end();
}

}  // namespace detail

}  // namespace ZLV
