#ifndef ZELVO_TESTS_SUPPORT_MATTER_TEST_SUPPORT_HPP
#define ZELVO_TESTS_SUPPORT_MATTER_TEST_SUPPORT_HPP

// Bunches and sample statistics for the tests of the matter effects.
//
//   zlv_test::beam_along_z(species, n, Pc)   n equal particles moving along z
//                                             (ids 1 ... n, so all are scattered)
//   zlv_test::Moments m(values)               mean, rms about the mean, and the
//                                             fraction beyond k rms
// The textbook references the tests compare with live in the test files.

#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "support/bunch_builder.hpp"

namespace zlv_test {

inline Bunch6d beam_along_z(Species s, std::size_t n, double Pc, double xp = 0, double yp = 0) {
  return bunch_of(n, [&](std::size_t i, Particle& p) {
    p = particle(s, 0, xp, 0, yp, 0, Pc);
    p.set_id(static_cast<int>(i) + 1);
  });
}

struct Moments {
  double mean = 0, rms = 0;
  std::vector<double> values;

  explicit Moments(std::vector<double> v) : values(std::move(v)) {
    const double n = static_cast<double>(values.size());
    for (double x : values) mean += x / n;
    for (double x : values) rms += (x - mean) * (x - mean) / n;
    rms = std::sqrt(rms);
  }
  // The fraction of the values more than k rms from the mean.
  double beyond(double k) const {
    std::size_t count = 0;
    for (double x : values) count += std::fabs(x - mean) > k * rms;
    return static_cast<double>(count) / static_cast<double>(values.size());
  }
};

}  // namespace zlv_test

#endif
