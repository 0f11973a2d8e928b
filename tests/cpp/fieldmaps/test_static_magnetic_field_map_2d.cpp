// Static_Magnetic_FieldMap_2d: (Bz, Br) on a (z, r) grid, both instances.
// Uniform and axis cases, the argument order, the window and the radial
// limit, refusals of unequal shapes and empty axes, and a current loop (the
// closed form with complete elliptic integrals, GSL) sampled on two grids:
// the interpolated field approaches it at second order in the spacing.

#include <gtest/gtest.h>

#include <gsl/gsl_sf_ellint.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fieldmaps/static_magnetic_field_map_2d.hpp"
#include "support/field_element_test_support.hpp"
#include "support/maxwell_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

using field_element_test::particle;

Mesh2d filled(std::size_t nz, std::size_t nr, double value) {
  Mesh2d m(nz, nr);
  m.fill(value);
  return m;
}

template <class Map>
class StaticMap2d : public ::testing::Test {};
using Instances = ::testing::Types<Static_Magnetic_FieldMap_2d_LINT, Static_Magnetic_FieldMap_2d_CINT>;
TYPED_TEST_SUITE(StaticMap2d, Instances);

// Uniform Bz, Br = 0: (0, 0, B) at every radius up to the last radial node,
// the static field alone beyond it and beyond the last z node; zero outside
// the element.
TYPED_TEST(StaticMap2d, UniformFieldUpToTheLastRadialNode) {
  TypeParam map(filled(6, 5, 0.0), filled(6, 5, 0.4), 0.002, 0.01, 0.07);  // r up to 8 mm, nodes to 50 mm
  map.set_static_Bfield(0.01, 0.02, 0.03);
  for (double r : {0.0, 1.3, 5.0, 8.0}) {
    const auto B = map.get_field(r * 0.6, -r * 0.8, 23, 0).second;
    EXPECT_NEAR(B[0], 0.01, 1e-15) << r;
    EXPECT_NEAR(B[1], 0.02, 1e-15) << r;
    EXPECT_NEAR(B[2], 0.43, 1e-14) << r;
  }
  for (auto p : {std::array<double, 2>{8.01, 23}, std::array<double, 2>{1, 55}}) {
    const auto B = map.get_field(p[0], 0, p[1], 0).second;
    EXPECT_EQ(B[0], 0.01);
    EXPECT_EQ(B[2], 0.03);
  }
  const auto outside = map.get_field(1, 0, 70.5, 0).second;
  EXPECT_EQ(outside[2], 0.0);
  EXPECT_EQ(map.get_nsteps(), 5);
  EXPECT_EQ(map.get_nz(), 6.0);
  EXPECT_EQ(map.get_nr(), 5.0);
}

// Br is the first argument: Br = 0, Bz = B has no transverse field, the
// swapped call has one, pointing along (x, y)/r; on the axis only Bz of the
// first radial node counts, whatever Br holds there.
TYPED_TEST(StaticMap2d, ArgumentOrderAndTheAxis) {
  TypeParam map(filled(5, 5, 0.0), filled(5, 5, 0.2), 0.001, 0.01);
  const auto B = map.get_field(0.3, 0.4, 20, 0).second;
  EXPECT_EQ(B[0], 0.0);
  EXPECT_EQ(B[1], 0.0);
  EXPECT_NEAR(B[2], 0.2, 1e-15);
  TypeParam swapped(filled(5, 5, 0.2), filled(5, 5, 0.0), 0.001, 0.01);
  const auto S = swapped.get_field(0.3, 0.4, 20, 0).second;
  EXPECT_NEAR(S[0], 0.2 * 0.6, 1e-15);
  EXPECT_NEAR(S[1], 0.2 * 0.8, 1e-15);
  EXPECT_NEAR(S[2], 0.0, 1e-15);
  const auto axis = swapped.get_field(0, 0, 20, 0).second;
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[1], 0.0);
  EXPECT_EQ(axis[2], 0.0);
}

TYPED_TEST(StaticMap2d, WindowSetters) {
  TypeParam map(filled(5, 3, 0.0), filled(5, 3, 1.0), 0.001, 0.01);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  map.set_z0(0.01);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  EXPECT_NEAR(map.get_length(), 0.03, 1e-15);
  map.set_length(0.01);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.02);
  map.set_length(-1);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  map.set_hr(0.002);
  map.set_hz(0.02);
  EXPECT_DOUBLE_EQ(map.get_hr(), 0.002);
  EXPECT_DOUBLE_EQ(map.get_hz(), 0.02);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  TypeParam def;
  EXPECT_EQ(def.get_nz(), 4.0);
  EXPECT_EQ(def.get_nr(), 4.0);
  EXPECT_EQ(def.get_nsteps(), 1);
  EXPECT_EQ(def.get_field(1, 1, 0, 0).second[2], 0.0);
}

// Unequal shapes in either direction and empty axes are refused with one
// message naming class, argument and shapes; nothing is built.
TYPED_TEST(StaticMap2d, RefusesMeshesThatCannotMakeAMap) {
  struct Case {
    Mesh2d Br, Bz;
    std::string reason;
  };
  const Case cases[] = {
      {Mesh2d(3, 4), Mesh2d(3, 5),
       "Static_Magnetic_FieldMap_2d: mesh Bz has shape 3x5, the first mesh 3x4; all meshes must have the same shape"},
      {Mesh2d(4, 4), Mesh2d(3, 4),
       "Static_Magnetic_FieldMap_2d: mesh Bz has shape 3x4, the first mesh 4x4; all meshes must have the same shape"},
      {Mesh2d(0, 4), Mesh2d(0, 4), "Static_Magnetic_FieldMap_2d: mesh Br has an empty axis (shape 0x4)"},
      {Mesh2d(4, 0), Mesh2d(4, 0), "Static_Magnetic_FieldMap_2d: mesh Br has an empty axis (shape 4x0)"},
  };
  for (auto const& c : cases) {
    const auto errors = ZLV::error_line_count();
    try {
      TypeParam map(c.Br, c.Bz, 0.001, 0.01);
      ADD_FAILURE() << "built: " << c.reason;
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, ZLV::INPUT_ERROR);
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1);
    EXPECT_EQ(ZLV::last_error_line(), c.reason);
  }
}

TYPED_TEST(StaticMap2d, NaNBzNodesLoseParticles) {
  Mesh2d Bz = filled(5, 5, 0.1);
  Bz(2, 1) = NAN;
  TypeParam map(filled(5, 5, 0.0), Bz, 0.001, 0.01);
  EXPECT_TRUE(std::isnan(map.get_field(1.2, 0, 20, 0).first[0]));
  EXPECT_EQ(map.get_field(3.5, 0, 5, 0).first[0], 0.0);
  const Particle out = field_element_test::tracked(map, particle(ZLV::protonmass, 1, 1.0, 0, 0, 0, 50));
  EXPECT_FALSE(std::isnan(out.S_lost));
}

// A current loop of radius R in the plane z = zc, normalised to 1 T at its
// centre: Bz and Br from the complete elliptic integrals (Jackson 5.37).
struct Loop {
  double R = 50, zc = 100;  // mm
  std::array<double, 2> field(double z, double r) const {  // (Bz, Br) in T
    const double C = R / ZLV::pi;                           // mu0 I / (2 pi), T mm
    const double dz = z - zc;
    if (r == 0) return {ZLV::pi * C * R * R / std::pow(R * R + dz * dz, 1.5), 0.0};
    const double a2 = (R + r) * (R + r) + dz * dz, b2 = (R - r) * (R - r) + dz * dz;
    const double k = std::sqrt(4 * R * r / a2);
    const double K = gsl_sf_ellint_Kcomp(k, GSL_PREC_DOUBLE), E = gsl_sf_ellint_Ecomp(k, GSL_PREC_DOUBLE);
    const double Bz = C / std::sqrt(a2) * (K + (R * R - r * r - dz * dz) / b2 * E);
    const double Br = C * dz / (r * std::sqrt(a2)) * (-K + (R * R + r * r + dz * dz) / b2 * E);
    return {Bz, Br};
  }
};

template <class Map>
double loop_rms_error(double hz_mm, double hr_mm) {
  const Loop loop;
  const std::size_t nz = std::size_t(std::lround(200 / hz_mm)) + 1, nr = std::size_t(std::lround(30 / hr_mm)) + 1;
  Mesh2d Br(nz, nr), Bz(nz, nr);
  for (std::size_t i = 0; i < nz; ++i)
    for (std::size_t j = 0; j < nr; ++j) {
      const auto f = loop.field(double(i) * hz_mm, double(j) * hr_mm);
      Bz(i, j) = f[0];
      Br(i, j) = f[1];
    }
  const Map map(Br, Bz, hr_mm / ZLV::mm_per_m, hz_mm / ZLV::mm_per_m);
  double sum2 = 0;
  int count = 0;
  for (double z = 20.37; z < 180; z += 7.31)
    for (double r = 2.13; r < 26; r += 2.97) {
      const double phi = 0.3 * z;
      const double x = r * std::cos(phi), y = r * std::sin(phi);
      const auto B = map.get_field(x, y, z, 0).second;
      const auto f = loop.field(z, r);
      sum2 += std::pow(B[2] - f[0], 2) + std::pow(B[0] - f[1] * x / r, 2) + std::pow(B[1] - f[1] * y / r, 2);
      ++count;
    }
  return std::sqrt(sum2 / count);
}

TYPED_TEST(StaticMap2d, CurrentLoopFieldConvergesAtSecondOrder) {
  const double coarse = loop_rms_error<TypeParam>(4, 2), fine = loop_rms_error<TypeParam>(2, 1);
  EXPECT_LT(coarse, 2e-2);
  EXPECT_GT(coarse / fine, 3.2);
  EXPECT_LT(coarse / fine, 5.0);
}

TYPED_TEST(StaticMap2d, TrackingDoesNotDependOnTheThreadCount) {
  Mesh2d Br(21, 6), Bz(21, 6);
  const Loop loop{20, 50};
  for (std::size_t i = 0; i < 21; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      const auto f = loop.field(double(i) * 5, double(j) * 2);
      Bz(i, j) = f[0];
      Br(i, j) = f[1];
    }
  TypeParam map(Br, Bz, 0.002, 0.005);
  field_element_test::expect_thread_independent(map, field_element_test::mixed_bunch(30, 3, 2));
}

}  // namespace
