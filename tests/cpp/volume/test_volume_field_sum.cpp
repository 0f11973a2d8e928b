// The run's field sum against Volume::get_field, bit for bit: the pre-test
// before the frame change, the unrotated shortcuts and the uniform-field
// shortcut must never change a value, also at the points where they are not
// allowed (zeros of either sign, infinities, NaN, the edges of elements and
// apertures, -0 in the static fields).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "elements/drift.hpp"
#include "lattice/lattice.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/solenoid.hpp"
#include "volume/volume_field_sum.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

struct VolumeCase {
  char const* name;
  std::function<void(Volume&)> build;
};

std::vector<VolumeCase> volume_cases() {
  return {
      {"one unrotated uniform field",
       [](Volume& V) { V.add(constant_field(2.0, {0, 0, 0}, {0, 0, 1.0}), 0, 0, 0); }},
      {"uniform fields with an aperture, rotated, and in E",
       [](Volume& V) {
         auto a = constant_field(1.0, {1e5, 0, -2e6}, {0.1, -0.2, 1.0});
         a->set_aperture(0.002, 0.003, "rectangular");
         V.add(a, 0, 0, 0);
         V.add(constant_field(0.5, {0, 3e5, 0}, {0, 0.4, 0}), 0.001, -0.002, 0.2, 0.01, -0.02, 0.03);
       }},
      {"quadrupole with aperture, drift, rotated drift",
       [](Volume& V) {
         auto q = std::make_shared<Quadrupole>(0.3, 200.0);
         q->set_aperture(0.004, 0.004, "circular");
         V.add(std::make_shared<Drift>(0.2), 0, 0, 0);
         V.add(q, 0, 0, 0.2);
         V.add(std::make_shared<Drift>(0.2), 0, 0, 0.5, 0.0, 0.001, 0.0);
       }},
      {"boundless solenoid, -0 in the static fields",
       [](Volume& V) {
         V.add(std::make_shared<Solenoid>(0.4, 0.5, 0.05), 0.0, 0.001, 0.1, 0.0, 0.0, 0.002);
         V.add(constant_field(1.0, {0, 0, 0}, {0, 0, 0.2}), 0, 0, 0);
         V.set_static_Efield(-0.0, 0.0, 1e3);
         V.set_static_Bfield(0.0, -0.0, -0.0);
       }},
      {"a line of bends and quadrupoles spread out",
       [](Volume& V) {
         auto line = std::make_shared<Lattice>();
         for (int i = 0; i < 4; ++i) {
           line->append(std::make_shared<Drift>(0.1));
           line->append(std::make_shared<Quadrupole>(0.1, i % 2 ? 50.0 : -50.0));
           line->append(std::make_shared<SBend>(0.2, 0.05, 100.0));
         }
         V.add(std::shared_ptr<Lattice const>(line), 0, 0, 0);
       }},
      {"a uniform field of NaN",
       [](Volume& V) { V.add(constant_field(1.0, {nan_value, 0, 0}, {0, 0, 1.0}), 0, 0, 0); }},
  };
}

// Points in mm: a grid through and around every element, the origins and
// edges of the placements exactly, zeros of both signs, and non-finite ones.
std::vector<StaticVector<3>> points() {
  std::vector<StaticVector<3>> out;
  const double xs[] = {0.0, -0.0, 1e-300, -1.5, 2.0, 3.9999999999999996, 1e10};
  const double zs[] = {-1.0, 0.0, -0.0, 1e-12, 100.0, 199.99999999999997, 200.0, 250.0, 500.0, 1000.0, 2000.0, 5e3};
  for (double x : xs)
    for (double y : xs)
      for (double z : zs) out.emplace_back(x, y, z);
  for (double bad : {inf, -inf, nan_value}) {
    out.emplace_back(bad, 0.5, 100.0);
    out.emplace_back(0.5, bad, 100.0);
    out.emplace_back(0.5, 0.5, bad);
  }
  return out;
}

bool same_bits(Element::Field const& a, Element::Field const& b) {
  return std::memcmp(a.first.data(), b.first.data(), 3 * sizeof(double)) == 0 &&
         std::memcmp(a.second.data(), b.second.data(), 3 * sizeof(double)) == 0;
}

TEST(VolumeFieldSum, EqualsGetFieldBitForBit) {
  for (VolumeCase const& c : volume_cases()) {
    Volume V;
    c.build(V);
    const VolumeFieldSum sum(V);
    int differing = 0;
    for (StaticVector<3> const& r : points())
      for (double t : {0.0, 7.0}) {
        const Element::Field expected = V.get_field(r[0], r[1], r[2], t);
        const Element::Field got = sum(r[0], r[1], r[2], t);
        if (!same_bits(expected, got)) {
          if (++differing <= 3)
            ADD_FAILURE() << c.name << ": at (" << r[0] << ", " << r[1] << ", " << r[2] << ") t " << t << " Bz "
                          << expected.second[2] << " against " << got.second[2];
        }
      }
    EXPECT_EQ(differing, 0) << c.name;
  }
}

// Read again after a field changed between two loops, the sum follows it.
TEST(VolumeFieldSum, AFieldChangedBetweenLoopsIsReadAgain) {
  Volume V;
  auto f = constant_field(1.0, {0, 0, 0}, {0, 0, 1.0});
  V.add_ref(f, 0, 0, 0);
  VolumeFieldSum sum(V);
  f->set_static_Bfield(0, 0, 2.0);
  EXPECT_EQ(sum(0.5, 0.5, 10.0, 0.0).second[2], 1.0);
  sum.read(V);
  EXPECT_EQ(sum(0.5, 0.5, 10.0, 0.0).second[2], 2.0);
}

}  // namespace
