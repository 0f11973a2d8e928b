#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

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

TEST(ParallelFor, WaitHooksRunOnTheCallerAroundTheWait) {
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
  ZLV::parallel_for(2, [](std::size_t part, std::size_t, std::size_t) {
    if (part == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(restores.load(), 1);
  ZLV::parallel_for(1, [](std::size_t, std::size_t, std::size_t) {});  // one part: no wait
  EXPECT_EQ(releases.load(), 1);
  ZLV::set_parallel_wait_hooks(nullptr, nullptr);
}

}  // namespace
