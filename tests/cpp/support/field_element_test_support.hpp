#ifndef ZELVO_TESTS_FIELD_ELEMENT_TEST_SUPPORT_HPP
#define ZELVO_TESTS_FIELD_ELEMENT_TEST_SUPPORT_HPP

// Helpers shared by the tests of the simple field elements and magnets:
// particles of a given species, tracking one bunch through an element, and
// the check that tracking does not depend on the thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/element_test_support.hpp"
#include "runtime/constants.hpp"

namespace field_element_test {

using element_test::ThreadCount;

// A particle of mass (MeV/c^2) and charge Q (e) at x (mm), x' (mrad),
// y (mm), y' (mrad) with momentum Pc (MeV/c).
inline Particle particle(double mass, double Q, double x, double xp, double y, double yp, double Pc) {
  Particle p(x, xp, y, yp, 0, Pc);
  p.mass = mass;
  p.Q = Q;
  p.N = 1;
  return p;
}

// The bunch after track_beam through the element (in the element's frame).
inline Bunch6d tracked(Element& element, Bunch6d const& bunch, bool backward = false) {
  Beam beam(bunch);
  element.track_beam(beam, backward);
  return beam[0];
}

inline Particle tracked(Element& element, Particle const& p, bool backward = false) {
  return tracked(element, element_test::bunch_of({p}), backward).get_particle(0);
}

// Speed of a particle, c.
inline double beta_of(Particle const& p) { return std::fabs(p.Pc) / std::sqrt(p.mass * p.mass + p.Pc * p.Pc); }

// Protons and electrons of both charge signs at a spread of positions,
// slopes and momenta around Pc (MeV/c).
inline Bunch6d mixed_bunch(double Pc, double size_mm, double slope_mrad) {
  std::vector<Particle> ps;
  for (int i = 0; i < 24; ++i) {
    const double u = std::sin(1.3 * i + 0.2), v = std::cos(0.7 * i + 0.5), w = std::sin(2.1 * i + 1.1);
    const bool proton = i % 3 == 0;
    ps.push_back(particle(proton ? ZLV::protonmass : ZLV::electronmass, i % 2 == 0 ? 1 : -1, size_mm * u,
                          slope_mrad * v, size_mm * w, slope_mrad * u * v, Pc * (1 + 0.01 * w)));
  }
  return element_test::bunch_of(ps);
}

// Every field of every record equal to the last bit (NaN equal to NaN).
inline bool same_bits(Bunch6d const& a, Bunch6d const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a.get_particle(i), &b.get_particle(i), sizeof(Particle)) != 0) return false;
  return true;
}

// The bunch tracked through copies of the element on 1 and on 3 threads.
template <class E>
void expect_thread_independent(E const& element, Bunch6d const& bunch) {
  Bunch6d one, three;
  {
    ThreadCount threads(1);
    E copy(element);
    one = tracked(copy, bunch);
  }
  {
    ThreadCount threads(3);
    E copy(element);
    three = tracked(copy, bunch);
  }
  EXPECT_TRUE(same_bits(one, three));
}

}  // namespace field_element_test

#endif
