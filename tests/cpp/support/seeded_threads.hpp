#ifndef ZELVO_TESTS_SUPPORT_SEEDED_THREADS_HPP
#define ZELVO_TESTS_SUPPORT_SEEDED_THREADS_HPP

// The thread count and the random state every C++ test folder shares.
//
//   zlv_test::ThreadCount threads(3);       RAII: ZLV::number_of_threads = 3
//                                           until the end of the scope
//   zlv_test::seed_rng(seed);               ZLV::rng an MT19937 generator
//                                           started from the seed
//   zlv_test::next_rng_draw()               the draw ZLV::rng would give next
//                                           (from a copy: ZLV::rng untouched)
//   class MyTest : public zlv_test::SeededTest<3, 12345> {};
//                                           fixture: every test runs with 3
//                                           parts, ZLV::rng seeded with 12345,
//                                           GSL's error handler off and the
//                                           message filters reset; the thread
//                                           count is restored afterwards
//
// Monte-Carlo tests fix both, so that their results are reproducible and do
// not depend on the machine's core count.

#include <gtest/gtest.h>

#include <cstddef>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>

#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace zlv_test {

// Sets ZLV::number_of_threads for its lifetime and restores the count it
// found.
class ThreadCount {
 public:
  explicit ThreadCount(std::size_t n) : saved(ZLV::number_of_threads) { ZLV::number_of_threads = n; }
  ~ThreadCount() { ZLV::number_of_threads = saved; }
  ThreadCount(ThreadCount const&) = delete;
  ThreadCount& operator=(ThreadCount const&) = delete;

  const std::size_t saved;
};

// ZLV::rng becomes a new MT19937 generator started from seed: the same
// stream whatever generator the process had before.
inline void seed_rng(unsigned long seed) {
  ZLV::rng_set("mt19937");
  ZLV::rng_set_seed(seed);
}

inline unsigned long next_rng_draw() {
  gsl_rng* copy = gsl_rng_clone(ZLV::rng);
  const unsigned long draw = gsl_rng_get(copy);
  gsl_rng_free(copy);
  return draw;
}

constexpr unsigned long default_seed = 20240611;

template <std::size_t Threads, unsigned long Seed = default_seed>
class SeededTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gsl_set_error_handler_off();  // GSL reports by status, never aborts a test
    seed_rng(Seed);
    ZLV::error(0);  // a message repeated from an earlier test is shown again
    ZLV::warning(0);
  }

 private:
  ThreadCount threads_{Threads};
};

}  // namespace zlv_test

#endif
