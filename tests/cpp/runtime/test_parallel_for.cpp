#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "runtime/exception.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

using zlv_test::ThreadCount;

using Range = std::tuple<std::size_t, std::size_t, std::size_t>;  // part, begin, end

std::vector<Range> run_recording(std::size_t n, std::thread::id* part0_thread = nullptr) {
  std::mutex m;
  std::vector<Range> ranges;
  ZLV::parallel_for(n, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::lock_guard<std::mutex> lock(m);
    ranges.emplace_back(part, begin, end);
    if (part == 0 && part0_thread) *part0_thread = std::this_thread::get_id();
  });
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(ParallelFor, PartitionForSeveralThreadCounts) {
  struct {
    std::size_t n, threads;
    std::vector<Range> parts;
  } cases[] = {
      {10, 4, {{0, 0, 2}, {1, 2, 5}, {2, 5, 7}, {3, 7, 10}}},
      {3, 8, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}},
      {0, 4, {}},
      {7, 1, {{0, 0, 7}}},
      {5, 2, {{0, 0, 2}, {1, 2, 5}}},
  };
  for (const auto& c : cases) {
    ThreadCount count(c.threads);
    std::thread::id part0;
    EXPECT_EQ(run_recording(c.n, &part0), c.parts) << c.n << " items on " << c.threads << " threads";
    if (c.n > 0) {
      EXPECT_EQ(part0, std::this_thread::get_id());
    }
  }
}

TEST(ParallelFor, EveryIndexOnceWithManyCallsAndMoreThreadsThanCores) {
  ThreadCount count(2 * ZLV::max_number_of_threads + 1);
  std::vector<std::atomic<int>> hits(1000);
  for (int repeat = 0; repeat < 200; ++repeat)
    ZLV::parallel_for(hits.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++hits[i];
    });
  for (auto& h : hits) ASSERT_EQ(h.load(), 200);
}

TEST(ParallelFor, ExceptionReachesCallerAfterEveryPartFinished) {
  ThreadCount count(4);
  std::atomic<int> finished{0};
  try {
    ZLV::parallel_for(8, [&](std::size_t part, std::size_t, std::size_t) {
      if (part == 2) throw std::runtime_error("part 2 failed");
      if (part == 3) throw std::logic_error("part 3 failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(part == 1 ? 50 : 0));
      ++finished;
    });
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "part 2 failed");  // the lowest failing part wins
  }
  EXPECT_EQ(finished.load(), 2);  // parts 0 and 1 ran to the end
  // The loop is usable again afterwards.
  EXPECT_EQ(run_recording(4).size(), 4u);
}

TEST(ParallelFor, NestedLoopsKeepTheirPartition) {
  ThreadCount count(3);
  std::mutex m;
  std::vector<Range> inner;
  ZLV::parallel_for(3, [&](std::size_t outer, std::size_t, std::size_t) {
    ZLV::parallel_for(6, [&](std::size_t part, std::size_t b, std::size_t e) {
      std::lock_guard<std::mutex> lock(m);
      inner.emplace_back(outer * 10 + part, b, e);
    });
  });
  std::sort(inner.begin(), inner.end());
  std::vector<Range> expected;
  for (std::size_t o = 0; o < 3; ++o)
    for (std::size_t p = 0; p < 3; ++p) expected.emplace_back(o * 10 + p, 2 * p, 2 * p + 2);
  EXPECT_EQ(inner, expected);
}

std::atomic<int> releases{0}, restores{0};
int token_value = 7;

// The hooks give a host's lock up only inside a call that opted in; any other
// loop keeps it from start to end, however long it waits for its workers.
TEST(ParallelFor, WaitHooksRunOnlyWhereTheCallAllowsIt) {
  ThreadCount count(2);
  ZLV::set_parallel_wait_hooks(
      []() -> void* {
        ++releases;
        return &token_value;
      },
      [](void* token) {
        EXPECT_EQ(token, &token_value);
        ++restores;
      });
  releases = restores = 0;
  auto slow_part_1 = [](std::size_t part, std::size_t, std::size_t) {
    if (part == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  ZLV::parallel_for(2, slow_part_1);
  EXPECT_EQ(releases.load(), 0);
  {
    ZLV::AllowWaitRelease allow;
    // The caller runs part 0 first; it holds on until a worker has taken
    // part 1 (however long a loaded machine takes to schedule it), so the
    // caller then has to wait for that worker.
    std::atomic<bool> part_1_started{false};
    ZLV::parallel_for(2, [&](std::size_t part, std::size_t, std::size_t) {
      if (part == 1) {
        part_1_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return;
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!part_1_started && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(restores.load(), 1);
    ZLV::parallel_for(1, [](std::size_t, std::size_t, std::size_t) {});  // one part: no wait
    EXPECT_EQ(releases.load(), 1);
  }
  ZLV::parallel_for(2, slow_part_1);
  EXPECT_EQ(releases.load(), 1);
  ZLV::set_parallel_wait_hooks(nullptr, nullptr);
}

// Parts are not tied to threads, but each runs once with its own range, so a
// per-part resource is never shared: checked over many loops whose parts take
// uneven times.
// The part-end hook runs once after every part, on the thread that ran it,
// also when the part threw, and first in a part that starts a loop of its own.
namespace {
std::atomic<int> parts_ended{0};
thread_local int parts_started_here = 0;
std::atomic<int> unmatched{0};
void count_part_end() {
  ++parts_ended;
  if (parts_started_here <= 0) ++unmatched;
}
}  // namespace

TEST(ParallelFor, ThePartEndHookFollowsEveryPart) {
  zlv_test::ThreadCount threads(4);
  EXPECT_FALSE(ZLV::inside_parallel_part());
  ZLV::set_parallel_part_end_hook(count_part_end);
  parts_ended = 0;
  unmatched = 0;
  std::atomic<int> inside{0};
  ZLV::parallel_for(100, [&](std::size_t, std::size_t, std::size_t) {
    ++parts_started_here;
    if (ZLV::inside_parallel_part()) ++inside;
  });
  EXPECT_EQ(parts_ended.load(), 4);
  EXPECT_EQ(inside.load(), 4);
  parts_ended = 0;
  EXPECT_THROW(ZLV::parallel_for(8, [&](std::size_t part, std::size_t, std::size_t) {
                 ++parts_started_here;
                 if (part == 2) throw std::runtime_error("part 2");
               }),
               std::runtime_error);
  EXPECT_EQ(parts_ended.load(), 4);
  parts_ended = 0;
  ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) {
    ++parts_started_here;
    ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) { ++parts_started_here; });
  });
  // 2 outer parts, 2 x 2 inner ones, and once more in each outer part that
  // started a loop.
  EXPECT_EQ(parts_ended.load(), 8);
  ZLV::set_parallel_part_end_hook(nullptr);
  EXPECT_EQ(unmatched.load(), 0);
}

// A host lock kept by a part that goes on without calling the host is given
// back through the part-end hook at an interrupt question once the host's
// switch interval has passed, once; a lock taken over by the next call, or
// none kept, is left alone however long the part asks.
namespace {
thread_local int hook_calls_here = 0;
void note_hook_call() { ++hook_calls_here; }
}  // namespace

TEST(ParallelFor, AKeptHostLockIsGivenBackWhenThePartGoesOnWithoutTheHost) {
  zlv_test::ThreadCount threads(2);
  ZLV::set_parallel_part_end_hook(note_hook_call);
  using Clock = std::chrono::steady_clock;
  enum Kept { KEPT, TAKEN_OVER, NONE };
  for (Kept kept : {KEPT, TAKEN_OVER, NONE}) {
    std::atomic<int> given_back_in_part{0}, parts{0};
    ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) {
      hook_calls_here = 0;
      if (kept != NONE) ZLV::part_keeps_host_lock(true);
      if (kept == TAKEN_OVER) ZLV::part_keeps_host_lock(false);
      // Far beyond the 5 ms, with room for a loaded machine.
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kept == KEPT ? 10000 : 50);
      while (Clock::now() < until && hook_calls_here == 0) (void)ZLV::interrupt_requested();
      for (int i = 0; i < 1000; ++i) (void)ZLV::interrupt_requested();  // once given back, never again
      given_back_in_part += hook_calls_here;
      ++parts;
    });
    EXPECT_EQ(parts.load(), 2);
    EXPECT_EQ(given_back_in_part.load(), kept == KEPT ? 2 : 0) << "case " << kept;
  }
  ZLV::set_parallel_part_end_hook(nullptr);
}

TEST(ParallelFor, EachPartRunsOnceOverItsRange) {
  for (std::size_t threads : {2u, 3u, 8u}) {
    ThreadCount count(threads);
    for (std::size_t n : {2u, 5u, 17u, 1000u}) {
      for (int repeat = 0; repeat < 20; ++repeat) {
        const std::size_t k = std::min(n, threads);
        std::vector<std::atomic<int>> runs(k);
        std::vector<std::pair<std::size_t, std::size_t>> ranges(k);
        ZLV::parallel_for(n, [&](std::size_t part, std::size_t b, std::size_t e) {
          ++runs[part];
          ranges[part] = {b, e};
          if ((part + repeat) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        for (std::size_t i = 0; i < k; ++i) {
          ASSERT_EQ(runs[i].load(), 1) << "part " << i << " of " << k;
          ASSERT_EQ(ranges[i], ZLV::parallel_range(i, k, n));
        }
      }
    }
  }
}

// A routine that sized per-part buffers hands its count over; a change of the
// setting meanwhile does not reach the loop.
TEST(ParallelFor, CallerCountHoldsWhateverTheSetting) {
  ThreadCount count(3);
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<int> per_part(threads, 0);
  ZLV::number_of_threads = 64;
  ZLV::parallel_for(100, threads, [&](std::size_t part, std::size_t, std::size_t) { ++per_part.at(part); });
  EXPECT_EQ(per_part, std::vector<int>(3, 1));
}

TEST(ParallelFor, ThreadCountIsBounded) {
  const std::size_t start = ZLV::max_number_of_threads;
  ThreadCount count(start);
  EXPECT_GE(ZLV::thread_count_limit, 1024u);
  EXPECT_GE(ZLV::thread_count_limit, ZLV::max_number_of_threads);
  // The setter takes no more threads than the machine runs at once.
  const std::string reason =
      "the thread count must lie between 1 and max_number_of_threads (" + std::to_string(ZLV::max_number_of_threads) +
      "), not ";
  for (std::size_t n : {std::size_t(0), ZLV::max_number_of_threads + 1, ZLV::thread_count_limit + 1, std::size_t(-1)}) {
    EXPECT_THROW(ZLV::set_number_of_threads(n), ZLV::EXCEPTION) << n;
    EXPECT_EQ(ZLV::last_error_line(), reason + std::to_string(n));
    EXPECT_EQ(ZLV::number_of_threads, start);
  }
  {
    // A call that lets other host threads run has sized its per-part
    // resources: the count stays while it runs.
    ZLV::AllowWaitRelease allow;
    if (start > 1) {
      EXPECT_THROW(ZLV::set_number_of_threads(1), ZLV::EXCEPTION);
      EXPECT_EQ(ZLV::last_error_line(),
                "the thread count cannot change while a call that lets other threads run is in progress");
    }
    ZLV::set_number_of_threads(start);
    EXPECT_EQ(ZLV::number_of_threads, start);
  }
  ZLV::error(0);
  ZLV::set_number_of_threads(1);
  EXPECT_EQ(ZLV::number_of_threads, 1u);
  // A value written directly is bounded where it is read.
  ZLV::number_of_threads = ZLV::thread_count_limit * 4;
  EXPECT_EQ(ZLV::threads_for_call(), ZLV::thread_count_limit);
  ZLV::number_of_threads = 0;
  EXPECT_EQ(ZLV::threads_for_call(), 1u);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A joined thread may stay listed for a moment after its join returns.
std::size_t threads_once_settled_at(std::size_t expected) {
  std::size_t n = threads_of_this_process();
  for (int i = 0; i < 200 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threads_of_this_process();
  }
  return n;
}

void run_loop(std::size_t n) {
  std::vector<double> v(n, 1.0);
  ZLV::parallel_for(n, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) v[i] *= 2;
  });
}

// A count once set high leaves no idle threads behind, whether it is lowered
// through the setter (at once) or written directly (at the next loop).
TEST(ParallelFor, WorkersBeyondTheCountInUseExit) {
  ThreadCount count(1);
  ZLV::set_number_of_threads(1);  // joins the workers of earlier tests
  std::size_t own = threads_of_this_process();
  for (std::size_t before = 0; before != own;) {
    before = own;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    own = threads_of_this_process();
  }
  ZLV::number_of_threads = 64;  // written directly: the setter takes no more than the machine's count
  run_loop(1000);
  EXPECT_EQ(threads_of_this_process(), own + 63);
  const std::size_t low = std::min<std::size_t>(3, ZLV::max_number_of_threads);
  ZLV::set_number_of_threads(low);
  EXPECT_EQ(threads_once_settled_at(own + low - 1), own + low - 1);
  run_loop(1000);
  ZLV::number_of_threads = 40;
  run_loop(1000);
  EXPECT_EQ(threads_of_this_process(), own + 39);
  ZLV::number_of_threads = 2;
  run_loop(1000);
  EXPECT_EQ(threads_once_settled_at(own + 1), own + 1);
  // A loop over fewer items than threads keeps the workers of the count.
  ZLV::number_of_threads = 4;
  run_loop(1000);
  run_loop(2);
  EXPECT_EQ(threads_of_this_process(), own + 3);
}

// The exit status of a forked child, or -1 when it has not ended within 20 s
// (it is killed then): the parent gives up instead of hanging.
int exit_status_of(pid_t child) {
  int status = 0;
  pid_t done = 0;
  for (int wait_ms = 0; wait_ms < 20000 && done == 0; wait_ms += 10) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child forked after the pool started runs its loops with a pool of its own
// (its parent's workers do not exist there).  Tested in the child.
TEST(ParallelFor, ForkedChildRunsItsLoops) {
  ThreadCount count(2);
  run_loop(1000);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::atomic<int>> hits(1000);
    for (int repeat = 0; repeat < 100; ++repeat)
      ZLV::parallel_for(hits.size(), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ++hits[i];
      });
    for (auto& h : hits)
      if (h.load() != 100) _exit(2);
    _exit(0);
  }
  const int status = exit_status_of(child);
  ASSERT_NE(status, -1) << "the forked child hung in its parallel loop";
  EXPECT_EQ(status, 0);
  run_loop(1000);  // the parent's pool is still fine
}

// A wait that lets the host's lock go on another thread (a save into a pipe)
// is not the forked child's: only the forking thread exists there, and the
// child may change its thread count (before, the parent's count was kept and
// every change was refused in the child).
TEST(ParallelFor, ForkedChildKeepsOnlyTheWaitReleasesOfItsOwnThread) {
  std::atomic<bool> waiting{false}, done{false};
  std::thread other([&] {
    ZLV::AllowWaitRelease allowed;
    waiting = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ZLV::wait_release_allowed_anywhere());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ZLV::wait_release_allowed_anywhere()) _exit(2);
    {
      ZLV::AllowWaitRelease own;
      if (!ZLV::wait_release_allowed_anywhere()) _exit(3);
    }
    _exit(ZLV::wait_release_allowed_anywhere() ? 4 : 0);
  }
  done = true;
  other.join();
  EXPECT_EQ(exit_status_of(child), 0);
  EXPECT_FALSE(ZLV::wait_release_allowed_anywhere());
}

std::atomic<int> hook_calls{0};
std::atomic<int> hook_calls_elsewhere{0};
std::atomic<int> pending_seen{0};            // questions answered with the interrupt
std::atomic<int> pending_seen_in_parts{0};   // ... of them asked inside a part
std::atomic<bool> interrupt_pending{false};
std::thread::id hook_thread;

// An interrupt stops a run of loops at the start of the next one, which then
// runs no part; the host is asked on the calling thread only, never on a
// worker.  The interrupt comes once the fourth loop has ended.  A caller that
// waits long for a worker (a loaded machine) asks the host during a loop too,
// also from inside its part while a nested loop runs, so how often it asks
// depends on the machine; what does not is that the interrupt is answered
// exactly once, to the question at the start of the fifth loop, outside any
// part.
TEST(ParallelFor, InterruptStopsARunOfLoopsBetweenLoops) {
  ThreadCount count(4);
  hook_thread = std::this_thread::get_id();
  hook_calls = hook_calls_elsewhere = pending_seen = pending_seen_in_parts = 0;
  interrupt_pending = false;
  ZLV::set_interrupt_hook([] {
    if (std::this_thread::get_id() != hook_thread) ++hook_calls_elsewhere;
    ++hook_calls;
    const bool pending = interrupt_pending.load();
    if (pending) {
      ++pending_seen;
      if (ZLV::inside_parallel_part()) ++pending_seen_in_parts;
    }
    return pending;
  });
  int loops_done = 0;
  std::atomic<int> parts_run{0};
  try {
    for (int loop = 0; loop < 100; ++loop) {
      ZLV::parallel_for(8, [&](std::size_t, std::size_t, std::size_t) {
        ++parts_run;
        ZLV::parallel_for(3, [](std::size_t, std::size_t, std::size_t) {});
      });
      if (++loops_done == 4) interrupt_pending = true;
    }
    ADD_FAILURE() << "not interrupted";
  } catch (ZLV::Interrupted const&) {
  }
  ZLV::set_interrupt_hook(nullptr);
  EXPECT_EQ(loops_done, 4);
  EXPECT_EQ(parts_run.load(), 4 * 4);
  EXPECT_GE(hook_calls.load(), 5);  // at least at the start of every loop
  EXPECT_EQ(pending_seen.load(), 1);
  EXPECT_EQ(pending_seen_in_parts.load(), 0);
  EXPECT_EQ(hook_calls_elsewhere.load(), 0);
  run_loop(10);  // usable afterwards
}

// Inside a loop, the thread that started it asks the host from its own
// parts and while it waits; every part, on any thread and in nested loops,
// sees the interrupt at its next question, and the loop ends with
// ZLV::Interrupted.  Outside loop parts nobody asks.
std::atomic<bool> host_says_stop{false};
std::atomic<int> host_polls_elsewhere{0};

TEST(ParallelFor, AnInterruptReachesEveryPartOfALongLoop) {
  ThreadCount count(4);
  hook_thread = std::this_thread::get_id();
  host_says_stop = false;
  host_polls_elsewhere = 0;
  ZLV::set_interrupt_hook([] {
    if (std::this_thread::get_id() != hook_thread) ++host_polls_elsewhere;
    return host_says_stop.load();
  });
  EXPECT_FALSE(ZLV::interrupt_requested());  // not inside a part
  struct Case {
    char const* what;
    bool caller_works;  // the calling thread's parts ask too (else they end soon and it waits for the others)
    bool nested;        // the questions come from a loop inside each part
  } cases[] = {{"parts ask", true, false}, {"the caller waits", false, false}, {"nested loops ask", true, true}};
  for (Case const& c : cases) {
    std::atomic<int> stopped{0}, started_elsewhere{0};
    // Far longer than the interrupt takes to reach the parts, however loaded
    // the machine: a part that ends by itself never saw it.
    auto work = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        if (ZLV::interrupt_requested()) {
          ++stopped;
          ZLV::check_interrupt_in_part();  // throws now
        }
        std::this_thread::yield();
      }
    };
    host_says_stop = false;
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host_says_stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ZLV::parallel_for(4,
                                   [&](std::size_t, std::size_t, std::size_t) {
                                     if (!c.caller_works && std::this_thread::get_id() == hook_thread) {
                                       // Holds on until the workers have taken the other parts
                                       // (however late a loaded machine runs them), then waits.
                                       const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                                       while (started_elsewhere < 3 && std::chrono::steady_clock::now() < give_up)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       return;
                                     }
                                     ++started_elsewhere;
                                     if (c.nested)
                                       ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) { work(); });
                                     else
                                       work();
                                   }),
                 ZLV::Interrupted)
        << c.what;
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.what;
    if (c.caller_works)
      EXPECT_EQ(stopped.load(), (c.nested ? 2 : 1) * 4) << c.what;
    else
      EXPECT_EQ(stopped.load(), 3) << c.what;  // the workers' parts, while the caller waits
  }
  EXPECT_EQ(host_polls_elsewhere.load(), 0);

  // The host reports an interrupt (at its first question after the loop
  // began) to a part that goes on as if nothing happened: the loop still ends
  // with it, so that the call does not go on with the interrupt pending.
  hook_calls = 0;
  ZLV::set_interrupt_hook([] { return ++hook_calls >= 2; });
  EXPECT_THROW(ZLV::parallel_for(4,
                                 [](std::size_t part, std::size_t, std::size_t) {
                                   if (part != 0) return;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                   (void)ZLV::interrupt_requested();
                                 }),
               ZLV::Interrupted);
  EXPECT_EQ(hook_calls.load(), 2);
  ZLV::set_interrupt_hook(nullptr);
  run_loop(10);  // usable afterwards
}

// A call of the host made from inside a part (AskHostInPart: a method of the
// host, run by a worker, calling the core again) asks the host from its own
// loops, as the caller of an outermost loop does: here the host answers only
// the worker, as a host whose lock that call keeps would.  Its nested loop
// ends with the interrupt, the outer loop too, and the outer caller, whose
// flag another thread set, asks once more after its loop, taking up the
// interrupt the host still holds.
TEST(ParallelFor, ACallOfTheHostFromAPartAsksTheHostItself) {
  ThreadCount count(2);
  hook_thread = std::this_thread::get_id();
  static std::atomic<int> asked_by_worker{0}, asked_by_caller{0};
  static std::atomic<bool> worker_holds_host{false};
  asked_by_worker = asked_by_caller = 0;
  ZLV::set_interrupt_hook([] {
    const bool worker = std::this_thread::get_id() != hook_thread;
    ++(worker ? asked_by_worker : asked_by_caller);
    return worker && worker_holds_host.load();
  });
  for (bool asks_itself : {false, true}) {
    asked_by_worker = asked_by_caller = 0;
    worker_holds_host = false;
    std::atomic<bool> nested_stopped{false};
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(asks_itself ? 30000 : 300);
    auto nested_call = [&] {
      ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) {
        while (std::chrono::steady_clock::now() < until) {
          if (ZLV::interrupt_requested()) {
            nested_stopped = true;
            ZLV::check_interrupt_in_part();
          }
          std::this_thread::yield();
        }
      });
    };
    bool interrupted = false;
    std::atomic<bool> nesting{false};
    try {
      ZLV::parallel_for(2, [&](std::size_t, std::size_t, std::size_t) {
        if (std::this_thread::get_id() == hook_thread) {
          // Holds on until the worker has taken the other part (however late
          // a loaded machine runs it), then waits for it.
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!nesting && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return;
        }
        nesting = true;
        worker_holds_host = true;
        if (asks_itself) {
          ZLV::AskHostInPart asks;
          nested_call();
        } else {
          nested_call();
        }
      });
    } catch (ZLV::Interrupted const&) {
      interrupted = true;
    }
    ASSERT_TRUE(nesting.load());
    if (asks_itself) {
      EXPECT_TRUE(interrupted && nested_stopped);
      EXPECT_GT(asked_by_worker.load(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    } else {
      // Without it nobody the host answers asks: the nested loop runs to its end.
      EXPECT_FALSE(interrupted || nested_stopped);
      EXPECT_EQ(asked_by_worker.load(), 0);
    }
  }
  ZLV::set_interrupt_hook(nullptr);
  run_loop(10);  // usable afterwards
}

// A caller that gave the host's lock up for its wait takes it back for each
// question (a host answers only where it holds its lock), and gives it up
// again; the interrupt then reaches the parts as in any wait, also in a loop
// that runs on threads of its own (the pool busy with another thread's loop).
std::atomic<bool> host_lock_held{true};

TEST(ParallelFor, AWaitWithTheHostLockGivenUpAsksWithTheLockTakenBack) {
  ThreadCount count(3);
  ZLV::set_parallel_wait_hooks(
      []() -> void* {
        host_lock_held = false;
        return &token_value;
      },
      [](void*) { host_lock_held = true; });
  host_says_stop = false;
  ZLV::set_interrupt_hook([] { return host_lock_held.load() && host_says_stop.load(); });
  auto checking = [](std::size_t part, std::size_t, std::size_t) {
    if (part == 0) return;  // the caller waits for the others
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      ZLV::check_interrupt_in_part();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (bool pool_busy : {false, true}) {
    host_says_stop = false;
    std::atomic<bool> busy{false}, done{false};
    std::thread other;
    if (pool_busy)
      other = std::thread([&] {
        try {  // (the host may report the interrupt to this thread's loop too)
          ZLV::parallel_for(2, [&](std::size_t part, std::size_t, std::size_t) {
            if (part != 0) return;
            busy = true;
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        } catch (ZLV::Interrupted const&) {
        }
      });
    while (pool_busy && !busy) std::this_thread::yield();
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host_says_stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    {
      ZLV::AllowWaitRelease allow;
      EXPECT_THROW(ZLV::parallel_for(3, checking), ZLV::Interrupted) << pool_busy;
    }
    stopper.join();
    done = true;
    if (other.joinable()) other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << pool_busy;
    EXPECT_TRUE(host_lock_held.load());
  }
  ZLV::set_interrupt_hook(nullptr);
  ZLV::set_parallel_wait_hooks(nullptr, nullptr);
}

// A part may call into the host only when its loop's caller gives the host's
// lock up while it waits (its own opt-in, or that of the loop it is nested
// in), never because another thread's call opted in.
TEST(ParallelFor, PartsMayCallTheHostOnlyForACallerThatGaveItsLockUp) {
  ThreadCount count(3);
  auto record = [](std::vector<int>& seen) {
    return [&seen](std::size_t part, std::size_t, std::size_t) {
      seen[part] = ZLV::part_may_call_host() ? 1 : 0;
      std::vector<int> nested(2, -1);
      ZLV::parallel_for(2, [&nested](std::size_t p, std::size_t, std::size_t) {
        nested[p] = ZLV::part_may_call_host() ? 1 : 0;
      });
      if (nested[0] != seen[part] || nested[1] != seen[part]) seen[part] = -2;
    };
  };
  EXPECT_FALSE(ZLV::part_may_call_host());
  std::vector<int> keeps(3, -1), gives(3, -1), beside(3, -1);
  ZLV::parallel_for(3, record(keeps));
  {
    ZLV::AllowWaitRelease allow;
    ZLV::parallel_for(3, record(gives));
    std::thread other([&] { ZLV::parallel_for(3, record(beside)); });
    other.join();
  }
  EXPECT_EQ(keeps, std::vector<int>(3, 0));
  EXPECT_EQ(gives, std::vector<int>(3, 1));
  EXPECT_EQ(beside, std::vector<int>(3, 0));
}

// While a CountLoops scope lives, the loops its thread starts outside any
// body are counted for their duration; nested loops are not counted again.
TEST(ParallelFor, CountLoopsCountsTheRunningLoopsOfItsThread) {
  ThreadCount count(3);
  std::atomic<int> running{0};
  std::vector<int> seen(3, -1);
  {
    ZLV::CountLoops counting(running);
    ZLV::parallel_for(3, [&](std::size_t part, std::size_t, std::size_t) {
      ZLV::parallel_for(2, [](std::size_t, std::size_t, std::size_t) {});
      seen[part] = running.load();
    });
    EXPECT_EQ(running.load(), 0);
  }
  EXPECT_EQ(seen, std::vector<int>(3, 1));
  ZLV::parallel_for(3, [&](std::size_t, std::size_t, std::size_t) { EXPECT_EQ(running.load(), 0); });
}

// A call that runs without the host's lock gives it up at its first loop and
// takes it back once at its end; meanwhile every CountLoops of its thread
// counts a running loop (the host refuses changes of what the call holds),
// except while the host takes its lock back for a call of its own.  The
// process counts the call, and a scope inside a body does nothing.
TEST(ParallelFor, ACallWithoutTheHostLockGivesItUpFromItsFirstLoopToItsEnd) {
  ThreadCount count(2);
  ZLV::set_parallel_wait_hooks(
      []() -> void* {
        ++releases;
        return &token_value;
      },
      [](void* token) {
        EXPECT_EQ(token, &token_value);
        ++restores;
      });
  releases = restores = 0;
  std::atomic<int> running{0};
  std::vector<int> during;
  {
    ZLV::CountLoops outer(running);
    {
      ZLV::RunWithoutHostLock call;
      EXPECT_FALSE(ZLV::host_lock_given_up());
      EXPECT_EQ(ZLV::calls_without_host_lock(), 0);
      for (int repeat = 0; repeat < 3; ++repeat)
        ZLV::parallel_for(2, [](std::size_t, std::size_t, std::size_t) {
          ZLV::RunWithoutHostLock nested;  // inside a body: nothing
        });
      EXPECT_TRUE(ZLV::host_lock_given_up());
      EXPECT_EQ(ZLV::calls_without_host_lock(), 1);
      during.push_back(running.load());
      {
        std::atomic<int> inner_running{0};
        ZLV::CountLoops inner(inner_running);  // made after the lock was given up
        during.push_back(inner_running.load());
        {
          ZLV::HostLockTakenBack host;
          EXPECT_FALSE(ZLV::host_lock_given_up());
          during.push_back(running.load() + inner_running.load());
        }
        during.push_back(inner_running.load());
      }
      EXPECT_EQ(releases.load(), 1);
      EXPECT_EQ(restores.load(), 0);
    }
    EXPECT_FALSE(ZLV::host_lock_given_up());
    EXPECT_EQ(ZLV::calls_without_host_lock(), 0);
    EXPECT_EQ(restores.load(), 1);
    EXPECT_EQ(running.load(), 0);
  }
  EXPECT_EQ(during, (std::vector<int>{1, 1, 0, 1}));
  {
    ZLV::RunWithoutHostLock call;
    call.give_up_now();  // the caller holds what the call needs already
    EXPECT_TRUE(ZLV::host_lock_given_up());
    EXPECT_EQ(releases.load(), 2);
  }
  EXPECT_EQ(restores.load(), 2);
  ZLV::set_parallel_wait_hooks(nullptr, nullptr);
}

// Two application threads running loops at once: one gets the pool, the other
// threads of its own; both cover every index once.
TEST(ParallelFor, LoopsFromTwoThreadsAtOnce) {
  ThreadCount count(3);
  std::vector<std::atomic<int>> a(5000), b(5000);
  auto many = [](std::vector<std::atomic<int>>& hits) {
    for (int repeat = 0; repeat < 200; ++repeat)
      ZLV::parallel_for(hits.size(), [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) ++hits[i];
      });
  };
  std::thread other([&] { many(b); });
  many(a);
  other.join();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].load(), 200);
    ASSERT_EQ(b[i].load(), 200);
  }
}

}  // namespace

// ------------------------------------------- loops that may use fewer parts

namespace {

// Busy for about ns nanoseconds.
void busy(double ns) {
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() < ns) {
  }
}

struct Coverage {
  std::vector<int> hits;
  std::vector<std::size_t> parts;  // distinct parts seen
  std::set<std::thread::id> threads;
};

Coverage run_any_partition(std::size_t n, double ns_per_item) {
  Coverage c;
  c.hits.assign(n, 0);
  std::mutex m;
  ZLV::parallel_for_any_partition(n, [&](std::size_t part, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      busy(ns_per_item);
      ++c.hits[i];  // ranges never overlap
    }
    std::lock_guard<std::mutex> lock(m);
    if (std::find(c.parts.begin(), c.parts.end(), part) == c.parts.end()) c.parts.push_back(part);
    c.threads.insert(std::this_thread::get_id());
  });
  return c;
}

}  // namespace

// Every item once, parts below the thread count, whatever the work per item;
// work far below the loop's own cost stays on the calling thread, work far
// above it spreads over several parts.
TEST(ParallelFor, AnyPartitionLoopsUseAsManyPartsAsTheWorkAffords) {
  EXPECT_EQ(ZLV::parallel_loop_cost_ns(1), 0.0);
  for (std::size_t threads : {1u, 3u, 8u}) {
    ThreadCount count(threads);
    const double cost = ZLV::parallel_loop_cost_ns(threads);
    if (threads > 1) {
      EXPECT_GT(cost, 0.0);
    }
    for (std::size_t n : {0u, 1u, 2u, 7u, 100u, 5000u}) {
      for (double ns : {0.0, 20000.0}) {
        if (ns > 0 && n > 100) continue;  // keep the test short
        SCOPED_TRACE(testing::Message() << n << " items of " << ns << " ns on " << threads << " threads");
        const Coverage c = run_any_partition(n, ns);
        EXPECT_EQ(std::count(c.hits.begin(), c.hits.end(), 1), static_cast<long>(n));
        for (std::size_t part : c.parts) EXPECT_LT(part, threads);
        if (ns == 0 && n > 0 && n <= 7) {  // well under a microsecond of work
          EXPECT_EQ(c.threads.size(), 1u);
          EXPECT_EQ(*c.threads.begin(), std::this_thread::get_id());
        }
        if (ns > 0 && n == 100 && threads > 1) {
          EXPECT_GT(c.parts.size(), 1u);  // 2 ms of work
        }
      }
    }
  }
}

TEST(ParallelFor, AnyPartitionLoopsRethrowOnTheCaller) {
  ThreadCount count(4);
  std::atomic<int> done{0};
  EXPECT_THROW(ZLV::parallel_for_any_partition(400, [&](std::size_t, std::size_t b, std::size_t e) {
                 for (std::size_t i = b; i < e; ++i) {
                   busy(20000);
                   if (i == 350) throw std::runtime_error("item 350");
                   ++done;
                 }
               }),
               std::runtime_error);
  EXPECT_LT(done.load(), 400);
}

// Items handed out as the parts ask: each once, on at most min(n, threads)
// parts, and a part held up (sleeping 20 ms per item) takes few of them.
TEST(ParallelFor, AsAskedLoopsHandEveryItemOnceAndFewToAPartHeldUp) {
  ThreadCount count(4);
  for (std::size_t n : {0u, 1u, 3u, 4u, 100u}) {
    std::vector<std::atomic<int>> hits(n);
    std::mutex m;
    std::set<std::size_t> parts;
    ZLV::parallel_for_as_asked(n, 4, [&](std::size_t part, std::size_t item) {
      ++hits[item];
      std::lock_guard<std::mutex> lock(m);
      parts.insert(part);
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << i;
    EXPECT_LE(parts.size(), std::min<std::size_t>(n, 4)) << n;
    for (std::size_t part : parts) EXPECT_LT(part, 4u);
  }
  std::vector<std::atomic<int>> taken(4);
  ZLV::parallel_for_as_asked(100, 4, [&](std::size_t part, std::size_t) {
    ++taken[part];
    if (part == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  int total = 0;
  for (auto& t : taken) total += t.load();
  EXPECT_EQ(total, 100);
  EXPECT_LT(taken[0].load(), 50);
}

// The jobs of a library's threaded loop (FFTW's) run once each, from the
// calling thread and from inside a part of another loop (the pool busy), and
// a pending interrupt neither stops them nor is taken by them.
TEST(ParallelFor, RunJobsRunsEveryJobOnce) {
  ThreadCount count(4);
  struct Hits {
    std::vector<std::atomic<int>> hits;
    static void job(void* h, std::size_t i) { ++static_cast<Hits*>(h)->hits[i]; }
  };
  for (std::size_t n : {0u, 1u, 3u, 4u, 9u}) {
    Hits h{std::vector<std::atomic<int>>(n)};
    ZLV::run_jobs(n, &Hits::job, &h);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(h.hits[i].load(), 1) << n << " " << i;
  }
  std::vector<Hits> nested(4);
  for (Hits& h : nested) h.hits = std::vector<std::atomic<int>>(7);
  ZLV::parallel_for(4, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) ZLV::run_jobs(7, &Hits::job, &nested[k]);
  });
  for (Hits& h : nested)
    for (auto& hit : h.hits) EXPECT_EQ(hit.load(), 1);
  static int asked;
  asked = 0;
  ZLV::set_interrupt_hook([] { return ++asked > 0; });
  Hits h{std::vector<std::atomic<int>>(5)};
  ZLV::run_jobs(5, &Hits::job, &h);
  ZLV::set_interrupt_hook(nullptr);
  EXPECT_EQ(asked, 0);
  for (auto& hit : h.hits) EXPECT_EQ(hit.load(), 1);
}
