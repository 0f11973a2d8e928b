// RF_FieldMap_2d (bilinear and bicubic): the Cartesian components of the
// (z, r) cells, the standing-wave rule for real maps, the window and radial
// limit, power and phase scaling, the magnetic-only NaN rule, refused input
// and the reference time set by tracking.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>

#include "beam/beam.hpp"
#include "fieldmaps/rf_field_map_2d.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"

namespace {

using Complex = std::complex<double>;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Complex c(fftwComplex<double> v) { return {v.re, v.im}; }

ComplexMesh2d random_mesh(std::size_t nz, std::size_t nr, unsigned seed, bool real = false) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  ComplexMesh2d m(nz, nr);
  for (auto& v : m) {
    const double re = u(gen), im = u(gen);
    v = fftwComplex<double>(re, real ? 0.0 : im);
  }
  return m;
}

// Four random meshes of 6 z rows and 5 r columns, hr = 2 mm, hz = 10 mm.
struct Sample {
  ComplexMesh2d Er, Ez, Bt, Bz;
  explicit Sample(bool real = false)
      : Er(random_mesh(6, 5, 1, real)), Ez(random_mesh(6, 5, 2, real)), Bt(random_mesh(6, 5, 3, real)),
        Bz(random_mesh(6, 5, 4, real)) {}
  template <class Map>
  Map full(double frequency = 1e9) const {
    Map m(Er, Ez, Bt, Bz, 0.002, 0.010, -1, frequency, 1);
    m.set_t0(0);
    return m;
  }
};

template <class Map>
class RF_FieldMap_2d_Both : public ::testing::Test {};
using Instances = ::testing::Types<RF_FieldMap_2d_LINT, RF_FieldMap_2d_CINT>;
TYPED_TEST_SUITE(RF_FieldMap_2d_Both, Instances);

}  // namespace

// The bilinear map returns node values at every node, the B-spline only at
// the end nodes of an axis, so the linear map is read at an inner node and
// the cubic one just inside the corner node (r 1e-10 mm short).  On the axis
// only Ez and Bz; at radius r along the azimuth theta the transverse parts
// are Cr (cos, sin) and b (sin, -cos), the sign of Bx opposite to e_theta.
TYPED_TEST(RF_FieldMap_2d_Both, CellsBecomeCartesianComponents) {
  const Sample s;
  const auto m = s.full<TypeParam>(0);  // frequency 0: P = 1
  const bool cubic = std::is_same<TypeParam, RF_FieldMap_2d_CINT>::value;
  const std::size_t i = cubic ? 5 : 3, j = cubic ? 4 : 2;
  const double z = 10.0 * i, r = 2.0 * j - (cubic ? 1e-10 : 0.0), tol = cubic ? 1e-9 : 1e-14;
  for (double theta : {0.0, 0.7, 2.9, -1.3}) {
    const double x = r * std::cos(theta), y = r * std::sin(theta);
    const auto f = m.get_field_complex(x, y, z, 0);
    const Complex Er = c(s.Er(i, j)), b = c(s.Bt(i, j));
    EXPECT_LT(std::abs(c(f.first[0]) - Er * std::cos(theta)), tol) << theta;
    EXPECT_LT(std::abs(c(f.first[1]) - Er * std::sin(theta)), tol) << theta;
    EXPECT_LT(std::abs(c(f.first[2]) - c(s.Ez(i, j))), tol) << theta;
    EXPECT_LT(std::abs(c(f.second[0]) - b * std::sin(theta)), tol) << theta;
    EXPECT_LT(std::abs(c(f.second[1]) + b * std::cos(theta)), tol) << theta;
    EXPECT_LT(std::abs(c(f.second[2]) - c(s.Bz(i, j))), tol) << theta;
  }
  const auto a = m.get_field_complex(0, 0, z, 0);
  for (int k : {0, 1}) {
    EXPECT_EQ(c(a.first[k]), Complex(0, 0));
    EXPECT_EQ(c(a.second[k]), Complex(0, 0));
  }
  EXPECT_LT(std::abs(c(a.first[2]) - c(s.Ez(i, 0))), 1e-14);
  EXPECT_LT(std::abs(c(a.second[2]) - c(s.Bz(i, 0))), 1e-14);
}

// Beyond the last radial node (r > 8 mm), and at coordinates that are not
// numbers or infinite, only the static field; outside the window nothing.
TYPED_TEST(RF_FieldMap_2d_Both, RadialLimitWindowAndStaticField) {
  auto m = Sample().full<TypeParam>();
  m.set_static_Bfield(0.1, -0.2, 0.3);
  struct Point {
    double x, y, z;
  } beyond[] = {{8.0001, 0, 20}, {0, -9, 33}, {6, 6, 47}, {nan_value, 0, 20}, {1, nan_value, 20},
                {inf, 0, 20},    {-inf, inf, 20}};
  for (Point const& p : beyond) {
    const auto f = m.get_field_complex(p.x, p.y, p.z, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c(f.first[k]), Complex(0, 0)) << p.x << " " << p.y;
    EXPECT_EQ(c(f.second[0]), Complex(0.1, 0));
    EXPECT_EQ(c(f.second[1]), Complex(-0.2, 0));
    EXPECT_EQ(c(f.second[2]), Complex(0.3, 0));
  }
  EXPECT_NE(c(m.get_field_complex(8, 0, 20, 3).first[2]), Complex(0, 0));  // the last node itself
  // The window: 50 mm after construction; z0 moves the entrance, z1 stays.
  EXPECT_DOUBLE_EQ(m.get_length(), 0.05);
  EXPECT_EQ(m.get_nsteps(), 5);
  for (double z : {-1e-9, 50.000001, nan_value}) {
    const auto f = m.get_field_complex(1, 1, z, 0);
    EXPECT_EQ(c(f.first[2]), Complex(0, 0)) << z;
    EXPECT_EQ(c(f.second[2]), Complex(0, 0)) << z;
  }
  const auto at_35 = m.get_field_complex(1, 2, 35, 0);
  m.set_z0(0.015);
  EXPECT_NEAR(m.get_length(), 0.035, 1e-15);
  const auto shifted = m.get_field_complex(1, 2, 20, 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c(shifted.first[k]), c(at_35.first[k]));
  m.set_length(0.01);
  EXPECT_NEAR(m.get_z1(), 0.025, 1e-15);
  m.set_length(-1);
  EXPECT_NEAR(m.get_z1(), 0.05, 1e-15);
  // The spacing setters stretch the grid and nothing else.
  m.set_hz(0.02);
  m.set_hr(0.004);
  EXPECT_EQ(m.get_nsteps(), 5);
  EXPECT_NEAR(m.get_z1(), 0.05, 1e-15);
  EXPECT_NE(c(m.get_field_complex(12, 0, 20, 3).first[2]), Complex(0, 0));
}

// A map of real values is a standing wave: with direction +1, phi = 0,
// t0 = 0, E = M cos(omega t), Bz = M_Bz sin(omega t) and B_theta =
// -b sin(omega t).  One imaginary part anywhere (here a NaN), or the one-field
// forms, keep the values as given.
TYPED_TEST(RF_FieldMap_2d_Both, RealMapsAreStandingWaves) {
  const Sample s(true);
  const auto m = s.full<TypeParam>(1.3e9);
  const double omega = ZLV::two_pi * 1.3e9 / ZLV::s;
  const auto node = m.get_field(0, 0, 30, 0);
  const auto at = m.get_field_complex(0, 0, 30, 0);
  ASSERT_GT(std::abs(node.first[2]), 1e-3);
  for (double t : {0.0, 37.0, 101.5}) {
    const auto f = m.get_field(3, 0, 30, t), g = m.get_field(0, 0, 30, t);
    const auto f0 = m.get_field_complex(3, 0, 30, 0);
    const double cs = std::cos(omega * t), sn = std::sin(omega * t);
    EXPECT_NEAR(f.first[0], f0.first[0].re * cs, 1e-12);
    EXPECT_NEAR(f.first[2], f0.first[2].re * cs, 1e-12);
    // At t = 0 the magnetic part is purely imaginary: (-i b) (cos + i sin) has real part b sin.
    EXPECT_EQ(f0.second[1].re, 0.0);
    EXPECT_NEAR(f.second[1], f0.second[1].im * -sn, 1e-12);
    EXPECT_NEAR(g.second[2], at.second[2].im * -sn, 1e-12);
  }
  // B_theta = By at (x > 0, 0) = -b sin(omega t) with b the given real value (at a node of the linear map).
  if (std::is_same<TypeParam, RF_FieldMap_2d_LINT>::value) {
    const double t = 55;
    EXPECT_NEAR(m.get_field(4, 0, 30, t).second[1], -s.Bt(3, 2).re * std::sin(omega * t), 1e-12);
    EXPECT_NEAR(m.get_field(0, 0, 30, t).second[2], s.Bz(3, 0).re * std::sin(omega * t), 1e-12);
    EXPECT_NEAR(m.get_field(0, 0, 30, t).first[2], s.Ez(3, 0).re * std::cos(omega * t), 1e-12);
  }
  auto tagged = s;
  tagged.Bz(5, 4) = fftwComplex<double>(0.5, nan_value);
  const auto kept = tagged.full<TypeParam>();
  EXPECT_EQ(kept.get_Bfield()(2, 3)[1], s.Bt(2, 3));
  EXPECT_EQ(m.get_Bfield()(2, 3)[1], fftwComplex<double>(0, -s.Bt(2, 3).re));
  const TypeParam magnetic(5, -7, s.Bt, s.Bz, 0.002, 0.01, -1, 1e9, 1);
  const TypeParam electric(s.Er, s.Ez, 5, -7, 0.002, 0.01, -1, 1e9, 1);
  EXPECT_EQ(magnetic.get_Bfield()(2, 3)[1], s.Bt(2, 3));
  EXPECT_EQ(electric.get_Efield()(2, 3)[1], s.Er(2, 3));
  EXPECT_TRUE(magnetic.is_Efield_absent() && !magnetic.is_Bfield_absent());
  EXPECT_TRUE(electric.is_Bfield_absent() && !electric.is_Efield_absent());
}

// P_actual = 4 P_map doubles the map's field, not the static field; a phase
// of 90 degrees multiplies it by i; direction -1 reverses the time factor,
// direction 0 removes it.
TYPED_TEST(RF_FieldMap_2d_Both, PowerPhaseAndDirection) {
  const Sample s;
  const auto ref = s.full<TypeParam>();
  auto m = ref;
  m.set_static_Bfield(0, 0, 1);
  m.set_P_map(2.5);
  m.set_P_actual(10);
  m.set_phid(90);
  const auto a = ref.get_field_complex(1.5, -2.5, 27, 8), b = m.get_field_complex(1.5, -2.5, 27, 8);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(std::abs(c(b.first[k]) - Complex(0, 2) * c(a.first[k])), 1e-12);
    EXPECT_LT(std::abs(c(b.second[k]) - Complex(0, 2) * c(a.second[k]) - (k == 2 ? 1.0 : 0.0)), 1e-12);
  }
  auto p = ref;
  p.set_phi(ZLV::pi / 2);
  EXPECT_NEAR(p.get_scale().re, m.get_scale().re * 0.5, 1e-15);
  EXPECT_NEAR(p.get_scale().im, m.get_scale().im * 0.5, 1e-15);
  const double omega = ZLV::two_pi * 1e9 / ZLV::s, quarter = ZLV::pi / 2 / omega;
  auto back = ref;
  back.set_direction(-3);
  EXPECT_EQ(back.get_direction(), -1);
  const auto later = back.get_field_complex(1.5, -2.5, 27, 8 + quarter), now = back.get_field_complex(1.5, -2.5, 27, 8);
  EXPECT_LT(std::abs(c(later.first[2]) - Complex(0, -1) * c(now.first[2])), 1e-12);
  back.set_direction(0);
  EXPECT_EQ(c(back.get_field_complex(1.5, -2.5, 27, 1e6).first[2]), c(ref.get_field_complex(1.5, -2.5, 27, 0).first[2]));
  back.set_direction(nan_value);
  EXPECT_EQ(back.get_direction(), -1);
  // get_field gives the real parts of get_field_complex.
  for (double t : {0.0, 3.7, 250.0})
    for (auto const& pt : {std::array<double, 3>{1.5, -2.5, 27}, {0, 0, 13}, {7.9, 0.1, 49}, {0, 0.3, 0}}) {
      const auto fc = m.get_field_complex(pt[0], pt[1], pt[2], t);
      const auto fr = m.get_field(pt[0], pt[1], pt[2], t);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fr.first[k], fc.first[k].re) << pt[0] << " " << pt[1] << " " << t;
        EXPECT_EQ(fr.second[k], fc.second[k].re) << pt[0] << " " << pt[1] << " " << t;
      }
    }
  // A NaN power ratio makes both parts of the scale NaN.
  back.set_P_map(-1);
  EXPECT_TRUE(std::isnan(back.get_scale().re) && std::isnan(back.get_scale().im));
}

// A magnetic-only map carries a NaN of Bx into E (the integration tests Ex).
TYPED_TEST(RF_FieldMap_2d_Both, MagneticOnlyNaNReachesTheElectricField) {
  const Sample s;
  auto Bt = s.Bt;
  for (std::size_t i = 0; i < 6; ++i) Bt(i, 4) = fftwComplex<double>(nan_value, 0);
  const TypeParam m(0, 0, Bt, s.Bz, 0.002, 0.01, -1, 0, 1);
  const auto f = m.get_field_complex(0, 7.9, 20, 0);
  ASSERT_TRUE(std::isnan(f.second[0].re));
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isnan(f.first[k].re));
    EXPECT_EQ(f.first[k].im, 0);
  }
  const auto g = m.get_field_complex(0, 1, 20, 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c(g.first[k]), Complex(0, 0));
}

// The default map: one node, no field, no length; its zero-length window at
// z = 0 holds the static field only.
TYPED_TEST(RF_FieldMap_2d_Both, DefaultMap) {
  TypeParam m;
  EXPECT_EQ(m.get_nz(), 1.0);
  EXPECT_EQ(m.get_nr(), 1.0);
  EXPECT_EQ(m.get_hr(), 1.0);
  EXPECT_EQ(m.get_hz(), 1.0);
  EXPECT_EQ(m.get_length(), 0.0);
  EXPECT_EQ(m.get_nsteps(), 0);
  EXPECT_EQ(m.get_direction(), 0.0);
  EXPECT_EQ(c(m.get_scale()), Complex(1, 0));
  m.set_static_Bfield(0, 0.2, 0);
  EXPECT_EQ(m.get_field(0, 0, 0, 0).second[1], 0.2);
  EXPECT_EQ(m.get_field(1, 0, 0, 0).first[2], 0.0);
  EXPECT_EQ(m.get_field(1, 0, 1e-9, 0).second[1], 0.0);
}

// Every constructor refuses a mesh with an empty axis and a mesh whose shape
// differs from the first's, with one message naming class, argument and
// both shapes.
TYPED_TEST(RF_FieldMap_2d_Both, RefusedShapes) {
  const std::string cls = std::is_same<TypeParam, RF_FieldMap_2d_CINT>::value ? "RF_FieldMap_2d_CINT" : "RF_FieldMap_2d";
  const ComplexMesh2d good(3, 4), wide(3, 5), tall(4, 4), no_rows(0, 4), no_columns(3, 0);
  struct Case {
    int form;  // 0 four meshes, 1 magnetic, 2 electric
    ComplexMesh2d const *a, *b, *c, *d;
    std::string message;
  } cases[] = {
      {0, &good, &wide, &good, &good, ": mesh Ez has shape 3x5, the first mesh 3x4; all meshes must have the same shape"},
      {0, &good, &good, &tall, &good, ": mesh Bphi has shape 4x4, the first mesh 3x4"},
      {0, &good, &good, &good, &no_columns, ": mesh Bz has shape 3x0, the first mesh 3x4"},
      {0, &no_rows, &no_rows, &no_rows, &no_rows, ": mesh Er has an empty axis (shape 0x4)"},
      {1, nullptr, nullptr, &good, &tall, ": mesh Bz has shape 4x4, the first mesh 3x4"},
      {1, nullptr, nullptr, &no_columns, &no_columns, ": mesh Bphi has an empty axis (shape 3x0)"},
      {2, &wide, &good, nullptr, nullptr, ": mesh Ez has shape 3x4, the first mesh 3x5"},
      {2, &no_rows, &no_rows, nullptr, nullptr, ": mesh Er has an empty axis (shape 0x4)"},
  };
  for (Case const& k : cases) {
    auto build = [&] {
      if (k.form == 0) (void)TypeParam(*k.a, *k.b, *k.c, *k.d, 0.001, 0.001, -1, 1e9, 1);
      if (k.form == 1) (void)TypeParam(0, 0, *k.c, *k.d, 0.001, 0.001, -1, 1e9, 1);
      if (k.form == 2) (void)TypeParam(*k.a, *k.b, 0, 0, 0.001, 0.001, -1, 1e9, 1);
    };
    EXPECT_THROW(build(), ZLV::EXCEPTION) << k.message;
    const std::string line = ZLV::last_error_line();
    EXPECT_EQ(line.rfind(cls + k.message, 0), 0u) << line;
  }
}

// Tracking sets an unset t0 to the earliest alive time of the first bunch;
// a beam without bunches leaves it unset.  A clone is a deep copy.
TEST(RF_FieldMap_2d, TrackingSetsAnUnsetReferenceTime) {
  const Sample s(true);
  RF_FieldMap_2d_CINT m(s.Er, s.Ez, s.Bt, s.Bz, 0.002, 0.01, -1, 1e9, 1);
  Beam empty;
  m.track_beam(empty, false);
  EXPECT_TRUE(m.t0_is_unset());
  Particle late = zlv_test::electron(0, 0, 0, 0, 40, 50), early = zlv_test::electron(0.5, 0, 0, 0, 12.5, 50);
  Beam beam(zlv_test::bunch_of({late, early}));
  m.track_beam(beam, false);
  EXPECT_TRUE(m.t0_is_set());
  EXPECT_EQ(m.get_t0(), 12.5);
  const auto copy = std::dynamic_pointer_cast<RF_FieldMap_2d_CINT>(m.clone());
  ASSERT_TRUE(copy);
  m.set_hr(1);
  EXPECT_EQ(copy->get_hr(), 0.002);
  EXPECT_EQ(copy->get_Bfield()(1, 1), m.get_Bfield()(1, 1));
  EXPECT_EQ(copy->get_t0(), 12.5);
}
