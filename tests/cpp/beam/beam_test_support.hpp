#ifndef ZELVO_TESTS_BEAM_TEST_SUPPORT_HPP
#define ZELVO_TESTS_BEAM_TEST_SUPPORT_HPP

// Shared fixtures of the bunch tests that draw random numbers.

#include <gtest/gtest.h>

#include <cstddef>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch6dt_generator.hpp"
#include "runtime/settings.hpp"

namespace beam_test {

// Every test of the fixture starts from the same state of ZLV::rng (created
// on first use) and runs its parallel loops in two parts, so Monte-Carlo
// results are reproducible; the thread count is restored afterwards.
template <unsigned long Seed>
class SeededTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gsl_set_error_handler_off();
    if (ZLV::rng == nullptr) ZLV::rng = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(ZLV::rng, Seed);
    saved_threads_ = ZLV::number_of_threads;
    ZLV::number_of_threads = 2;
  }
  void TearDown() override { ZLV::number_of_threads = saved_threads_; }

 private:
  std::size_t saved_threads_ = 1;
};

// 1 nC of 1 MeV electrons, Gaussian with 1 mm, 1 keV/c and 1 keV rms; the
// rest at the record's defaults.
inline Bunch6dT_Generator gaussian_electrons() {
  Bunch6dT_Generator g;
  g.q_total = 1;
  g.ref_ekin = 1;
  g.sig_x = g.sig_y = g.sig_z = 1;
  g.sig_px = g.sig_py = 1;
  g.sig_ekin = 1;
  return g;
}

}  // namespace beam_test

#endif
