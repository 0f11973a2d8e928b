#ifndef ZELVO_TESTS_BEAM_TEST_SUPPORT_HPP
#define ZELVO_TESTS_BEAM_TEST_SUPPORT_HPP

// Shared fixtures of the bunch tests that draw random numbers.

#include "beam/bunch6dt_generator.hpp"
#include "support/seeded_threads.hpp"

namespace beam_test {

// Every test of the fixture starts from the same state of ZLV::rng and runs
// its parallel loops in two parts (the shared fixture of support/).
template <unsigned long Seed>
using SeededTest = zlv_test::SeededTest<2, Seed>;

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
