// RF_FieldMap (trilinear and tricubic): the mirror continuation, a quadrant
// map of the TM010 mode against the full map, the cylindrical grid, window,
// power, phase and direction, a magnetic-only map, refused input, Gaussian
// smoothing against a direct weighted sum, and tracking against the pillbox
// cavity.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gsl/gsl_sf_bessel.h>

#include "beam/beam.hpp"
#include "rf/pillbox_cavity.hpp"
#include "fieldmaps/rf_field_map.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

using Complex = std::complex<double>;
using C = fftwComplex<double>;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Six meshes filled from f(x, y, z) -> six complex components, on nodes
// x = xa + i hx, y = ya + j hy, z = k hz (mm).
struct Meshes {
  ComplexMesh3d m[6];
};
using Sampler = std::function<std::array<Complex, 6>(double, double, double)>;

Meshes sample(std::size_t nx, std::size_t ny, std::size_t nz, double xa, double ya, double hx, double hy, double hz,
              Sampler const& f) {
  Meshes s;
  for (auto& m : s.m) m = ComplexMesh3d(nx, ny, nz);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        const auto v = f(xa + i * hx, ya + j * hy, k * hz);
        for (int c = 0; c < 6; ++c) s.m[c](i, j, k) = C(v[c].real(), v[c].imag());
      }
  return s;
}

template <class Map>
Map make_map(Meshes const& s, double xa, double ya, double hx, double hy, double hz, double f = 0,
             double direction = 1) {
  const double m = ZLV::mm_per_m;
  return Map(s.m[0], s.m[1], s.m[2], s.m[3], s.m[4], s.m[5], xa / m, ya / m, hx / m, hy / m, hz / m, -1, f,
             direction);
}

std::array<Complex, 6> six(RF_Field::ComplexField const& f) {
  return {Complex(f.first[0].re, f.first[0].im),  Complex(f.first[1].re, f.first[1].im),
          Complex(f.first[2].re, f.first[2].im),  Complex(f.second[0].re, f.second[0].im),
          Complex(f.second[1].re, f.second[1].im), Complex(f.second[2].re, f.second[2].im)};
}

// TM010 of a pillbox of radius R = j01/k: Ez = E0 J0(k r), B_theta = i (E0/c)
// J1(k r) (Faraday's law with the time factor exp(i omega t); Re gives
// -(E0/c) J1 sin(omega t)).  k in 1/mm, E0 in V/m.
struct TM010 {
  double f = 1.3e9;
  double E0 = 2e7;
  double k = ZLV::two_pi * 1.3e9 / ZLV::s;
  double R() const { return 2.404825557695773 / k; }
  std::array<Complex, 6> operator()(double x, double y, double) const {
    const double r = std::hypot(x, y);
    const double Bt = E0 / ZLV::clight * gsl_sf_bessel_J1(k * r);
    const double c = r > 0 ? x / r : 0, s = r > 0 ? y / r : 0;
    return {0, 0, E0 * gsl_sf_bessel_J0(k * r), Complex(0, -Bt * s), Complex(0, Bt * c), 0};
  }
};

template <class Map>
class RF_FieldMapTest : public ::testing::Test {};
using Instances = ::testing::Types<RF_FieldMap_LINT, RF_FieldMap_CINT>;
TYPED_TEST_SUITE(RF_FieldMapTest, Instances);

// Random complex nodes, xa = ya = 0: the images of the box carry the signs of
// the mirror table.
TYPED_TEST(RF_FieldMapTest, MirrorSigns) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  const Meshes s = sample(5, 4, 6, 0, 0, 2, 3, 4, [&](double, double, double) {
    std::array<Complex, 6> v;
    for (auto& c : v) c = Complex(u(gen), u(gen));
    return v;
  });
  TypeParam map = make_map<TypeParam>(s, 0, 0, 2, 3, 4);
  map.set_t0(0);
  const double w = 8, h = 9;  // (nx - 1) hx, (ny - 1) hy
  struct Case {
    double x, y, xr, yr;  // point and its reference inside the box
    std::array<double, 6> sign;
  };
  const double x = 2.7, y = 4.1, d = 1.3;
  const Case cases[] = {
      {-x, y, x, y, {-1, 1, 1, 1, -1, -1}},
      {-x, -y, x, y, {-1, -1, 1, -1, -1, 1}},
      {x, -y, x, y, {1, -1, 1, -1, 1, -1}},
      {w + d, y, w - d, y, {-1, 1, 1, 1, -1, -1}},
      {2 * w + d, y, d, y, {1, 1, 1, 1, 1, 1}},
      {x, h + d, x, h - d, {1, -1, 1, -1, 1, -1}},
      {-2 * w - d, -2 * h + d, d, d, {-1, 1, 1, 1, -1, -1}},
  };
  for (auto const& cs : cases) {
    const auto a = six(map.get_field_complex(cs.x, cs.y, 5.0, 0));
    const auto b = six(map.get_field_complex(cs.xr, cs.yr, 5.0, 0));
    for (int c = 0; c < 6; ++c) {
      EXPECT_NEAR(a[c].real(), cs.sign[c] * b[c].real(), 1e-12) << cs.x << " " << cs.y << " component " << c;
      EXPECT_NEAR(a[c].imag(), cs.sign[c] * b[c].imag(), 1e-12) << cs.x << " " << cs.y << " component " << c;
    }
  }
}

// A quadrant of TM010 continued by its images equals the map of the whole
// cross-section: exactly (to rounding) for the trilinear map, whose cells
// at the mirror planes are the same; the cubic spline's end cells differ
// from its interior cells by O(h^2) of the field's curvature.
TYPED_TEST(RF_FieldMapTest, QuadrantAgreesWithFullMap) {
  const TM010 tm;
  const std::size_t n = 11;
  const double h = 0.7 * tm.R() / (n - 1);
  const Meshes quadrant = sample(n, n, 3, 0, 0, h, h, 10, tm);
  const Meshes full = sample(2 * n - 1, 2 * n - 1, 3, -static_cast<double>(n - 1) * h, -static_cast<double>(n - 1) * h, h, h, 10, tm);
  TypeParam q = make_map<TypeParam>(quadrant, 0, 0, h, h, 10, tm.f);
  const double corner = -static_cast<double>(n - 1) * h;
  TypeParam f = make_map<TypeParam>(full, corner, corner, h, h, 10, tm.f);
  q.set_t0(0);
  f.set_t0(0);
  const bool linear = std::is_same<TypeParam, RF_FieldMap_LINT>::value;
  const double tolerance = linear ? 1e-9 : 2e-3;
  double worst = 0;
  for (double x : {-0.63, -0.31, -0.05, 0.12, 0.47}) {
    for (double y : {-0.58, -0.2, 0.03, 0.36, 0.61}) {
      const auto a = six(q.get_field_complex(x * tm.R(), y * tm.R(), 7.0, 0.3));
      const auto b = six(f.get_field_complex(x * tm.R(), y * tm.R(), 7.0, 0.3));
      worst = std::max(worst, std::abs(a[2] - b[2]) / tm.E0);
      for (int c : {3, 4}) worst = std::max(worst, std::abs(a[c] - b[c]) * ZLV::clight / tm.E0);
      EXPECT_EQ(std::abs(a[0]) + std::abs(a[1]) + std::abs(a[5]), 0.0);
    }
  }
  EXPECT_LT(worst, tolerance);
  // Both agree with the mode between nodes to the interpolation error.
  const auto exact = tm(0.31 * tm.R(), -0.22 * tm.R(), 0);
  const auto mapped = six(q.get_field_complex(0.31 * tm.R(), -0.22 * tm.R(), 7.0, 0));
  EXPECT_NEAR(mapped[2].real(), exact[2].real(), 5e-3 * tm.E0);
  EXPECT_NEAR(mapped[4].imag(), exact[4].imag(), 5e-3 * tm.E0 / ZLV::clight);
}

// A map of the whole turn on an (r, theta) grid, built from Cartesian
// components and switched to cylindrical, against the Cartesian map of the
// same field, between nodes; NaN at a corner of the box beyond r_max.
TYPED_TEST(RF_FieldMapTest, CylindricalFullTurnAgreesWithCartesian) {
  const TM010 tm;
  const double R = 0.8 * tm.R();
  const std::size_t nr = 41, nt = 73;  // 72 angular steps, the last node closes the turn
  const double hr = R / (nr - 1), ht = ZLV::two_pi / (nt - 1) * ZLV::mrad_per_rad;  // mm, mrad
  const auto on_polar = [&](double r, double theta_mrad, double z) {
    const double th = theta_mrad / ZLV::mrad_per_rad;
    return tm(r * std::cos(th), r * std::sin(th), z);
  };
  const Meshes polar = sample(nr, nt, 3, 0, 0, hr, ht, 10, on_polar);
  TypeParam cyl = make_map<TypeParam>(polar, 0, 0, hr, ht, 10, tm.f);
  cyl.set_cylindrical(true);
  cyl.set_t0(0);
  const std::size_t nc = 81;
  const double hc = 2 * R / (nc - 1);
  const Meshes cart = sample(nc, nc, 3, -R, -R, hc, hc, 10, tm);
  TypeParam car = make_map<TypeParam>(cart, -R, -R, hc, hc, 10, tm.f);
  car.set_t0(0);
  EXPECT_NEAR(cyl.get_x0() * ZLV::mm_per_m, -R, 1e-9);
  EXPECT_NEAR(cyl.get_y1() * ZLV::mm_per_m, R, 1e-9);
  for (double r : {0.0, 0.13, 0.47, 0.83}) {
    for (double th : {-2.9, -1.1, 0.02, 0.7, 2.2, 3.1}) {
      const double x = r * R * std::cos(th), y = r * R * std::sin(th);
      const auto a = six(cyl.get_field_complex(x, y, 5.0, 0.1));
      const auto b = six(car.get_field_complex(x, y, 5.0, 0.1));
      const auto e = tm(x, y, 0);
      for (int c = 0; c < 6; ++c) {
        const double scale = c < 3 ? tm.E0 : tm.E0 / ZLV::clight;
        EXPECT_NEAR(a[c].real(), b[c].real(), 4e-3 * scale) << r << " " << th << " " << c;
        EXPECT_NEAR(a[c].imag(), b[c].imag(), 4e-3 * scale) << r << " " << th << " " << c;
        EXPECT_NEAR(a[c].imag(), e[c].imag(), 4e-3 * scale) << r << " " << th << " " << c;
      }
    }
  }
  const auto corner = six(cyl.get_field_complex(0.9 * R, 0.9 * R, 5.0, 0));
  for (auto const& v : corner) {
    EXPECT_TRUE(std::isnan(v.real()));
    EXPECT_EQ(v.imag(), 0.0);
  }
  EXPECT_TRUE(std::isnan(cyl.get_field(0.9 * R, 0.9 * R, 5.0, 0).first[0]));
}

TYPED_TEST(RF_FieldMapTest, CylindricalRoundTripAndRefusedSteps) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const Meshes s = sample(4, 5, 3, 0, 0, 1, 1, 1, [&](double, double, double) {
    std::array<Complex, 6> v;
    for (auto& c : v) c = Complex(u(gen), u(gen));
    return v;
  });
  TypeParam map = make_map<TypeParam>(s, 2, 100, 1.5, 300, 2);  // ya, hy in mrad
  const auto before_E = map.get_Efield().nodes();
  const auto before_B = map.get_Bfield().nodes();
  map.set_cylindrical(true);
  map.set_cylindrical(true);  // the same value changes nothing
  EXPECT_TRUE(map.is_cylindrical());
  // Node (1, 2, 1): (Cr, Ctheta) of (Cx, Cy) at theta = (100 + 2 * 300) mrad.
  const double th = 0.7;
  const std::size_t n = (1 * 5 + 2) * 3 + 1;
  const C cx = before_E[n][0], cy = before_E[n][1];
  EXPECT_NEAR(map.get_Efield().nodes()[n][0].re, (cx * std::cos(th) + cy * std::sin(th)).re, 1e-14);
  EXPECT_NEAR(map.get_Efield().nodes()[n][1].im, (cy * std::cos(th) - cx * std::sin(th)).im, 1e-14);
  map.set_cylindrical(false);
  for (std::size_t m = 0; m < before_E.size(); ++m)
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(map.get_Efield().nodes()[m][c].re, before_E[m][c].re, 1e-14);
      EXPECT_NEAR(map.get_Bfield().nodes()[m][c].im, before_B[m][c].im, 1e-14);
    }
  // A step that is no positive number is refused by the setter; one of
  // fewer than one angular step per turn by the change of kind: nothing
  // changed either way.
  for (double hy : {0.0, -0.1, nan_value, inf}) {
    TypeParam m = make_map<TypeParam>(s, 2, 0, 1.5, 1, 2);
    EXPECT_THROW(m.set_hy(hy), ZLV::EXCEPTION) << hy;
    EXPECT_EQ(m.get_hy(), 1e-3) << hy;
  }
  {
    TypeParam m = make_map<TypeParam>(s, 2, 0, 1.5, 1, 2);
    m.set_hy(13.0);
    EXPECT_THROW(m.set_cylindrical(true), ZLV::EXCEPTION);
    EXPECT_FALSE(m.is_cylindrical());
    EXPECT_EQ(m.get_Efield().nodes()[n][0], before_E[n][0]);
  }
  // A later step beyond one turn: NaN, never an endless angular wrap.
  map.set_cylindrical(true);
  map.set_hy(13.0);
  EXPECT_TRUE(std::isnan(map.get_field(3, 1, 1, 0).first[0]));
}

// A uniform field map: the window, the power scale (static field unscaled),
// phase and direction, the unset-t0 rule, non-numbers.
TYPED_TEST(RF_FieldMapTest, WindowScalePhaseDirection) {
  const Meshes s = sample(3, 3, 11, -1, -1, 1, 1, 10, [](double, double, double) {
    return std::array<Complex, 6>{1e6, 2e6, 3e6, 0.1, 0.2, 0.3};
  });
  const double f = 1e9, omega = ZLV::two_pi * f / ZLV::s;
  TypeParam map = make_map<TypeParam>(s, -1, -1, 1, 1, 10, f);
  EXPECT_DOUBLE_EQ(map.get_length(), 0.1);
  EXPECT_EQ(map.get_nsteps(), 10);
  map.set_t0(2.0);
  map.set_static_Bfield(0, 0, 1.5);
  const double t = 2.0 + 0.25 * ZLV::two_pi / omega;  // a quarter period after t0: factor i
  auto B = map.get_field(0.3, 0.2, 50, t).second;
  EXPECT_NEAR(B[2], 1.5, 1e-12);                         // Re{0.3 i} = 0
  EXPECT_NEAR(map.get_field(0.3, 0.2, 50, 2.0).second[2], 1.8, 1e-12);
  map.set_P_actual(4);
  EXPECT_NEAR(map.get_field(0.3, 0.2, 50, 2.0).second[2], 1.5 + 0.6, 1e-12);
  EXPECT_NEAR(map.get_field(0.3, 0.2, 50, 2.0).first[0], 2e6, 1e-6);
  map.set_P_actual(1);
  // A real map with direction +1 and phase pi/2: -M sin(omega (t - t0)).
  map.set_phid(90);
  const auto by_degrees = map.get_field(0.3, 0.2, 50, 3.7);
  map.set_phi(ZLV::pi / 2);
  EXPECT_EQ(map.get_field(0.3, 0.2, 50, 3.7).first[1], by_degrees.first[1]);
  EXPECT_NEAR(by_degrees.first[1], -2e6 * std::sin(omega * (3.7 - 2.0)), 1e-6);
  map.set_direction(-1);
  EXPECT_NEAR(map.get_field(0.3, 0.2, 50, 3.7).first[1], -2e6 * std::sin(-omega * (3.7 - 2.0)), 1e-6);
  map.set_direction(0);
  map.set_phi(0);
  EXPECT_NEAR(map.get_field(0.3, 0.2, 50, 123.4).first[2], 3e6, 1e-6);
  // Outside the window: six zeros, no static field.
  for (double z : {-0.1, 100.1}) {
    const auto F = map.get_field(0.3, 0.2, z, 0);
    EXPECT_EQ(F.first[2], 0.0);
    EXPECT_EQ(F.second[2], 0.0);
  }
  map.set_z0(0.02);  // window [20, 100] mm of the map
  EXPECT_DOUBLE_EQ(map.get_length(), 0.08);
  EXPECT_EQ(map.get_field(0.3, 0.2, 80.5, 0).first[2], 0.0);
  EXPECT_NEAR(map.get_field(0.3, 0.2, 79.5, 0).first[2], 3e6, 1e-6);
  // Not a number: a zero field.
  EXPECT_EQ(map.get_field(nan_value, 0.2, 50, 0).first[2], 0.0);
  EXPECT_EQ(map.get_field(0.3, inf, 50, 0).second[2], 0.0);
}

TYPED_TEST(RF_FieldMapTest, MagneticOnlyMapCarriesNaNIntoE) {
  ComplexMesh3d Bx(3, 3, 3), By(3, 3, 3), Bz(3, 3, 3);
  Bx.fill(C(0.1, 0));
  Bz.fill(C(0.2, 0));
  TypeParam map(0, 0, 0, Bx, By, Bz, 0, 0, 0.001, 0.001, 0.001, -1, 0, 1);
  EXPECT_FALSE(map.has_Efield());
  auto F = map.get_field(0.5, 0.5, 1.0, 0);
  EXPECT_EQ(F.first[0], 0.0);
  EXPECT_NEAR(F.second[2], 0.2, 1e-15);
  Bx.fill(C(nan_value, 0));
  TypeParam holed(0, 0, 0, Bx, By, Bz, 0, 0, 0.001, 0.001, 0.001, -1, 0, 1);
  F = holed.get_field(0.5, 0.5, 1.0, 0);
  EXPECT_TRUE(std::isnan(F.first[0]) && std::isnan(F.first[1]) && std::isnan(F.first[2]));
  // The electric-only twin ignores its three numbers in place of B.
  TypeParam electric(Bz, Bz, Bz, 7, 8, 9, 0, 0, 0.001, 0.001, 0.001, -1, 0, 1);
  EXPECT_FALSE(electric.has_Bfield());
  EXPECT_EQ(electric.get_field(0.5, 0.5, 1.0, 0).second[0], 0.0);
  EXPECT_NEAR(electric.get_field(0.5, 0.5, 1.0, 0).first[1], 0.2, 1e-15);
}

TYPED_TEST(RF_FieldMapTest, DefaultMap) {
  TypeParam map;
  EXPECT_EQ(map.get_nx(), 1.0);
  EXPECT_EQ(map.get_hx(), 1.0);
  EXPECT_EQ(map.get_length(), 0.0);
  EXPECT_EQ(map.get_nsteps(), 0);
  map.set_static_Bfield(0.1, 0.2, 0.3);
  EXPECT_EQ(map.get_field(3, 4, 0, 0).second[1], 0.2);
  EXPECT_EQ(map.get_field(3, 4, 1e-9, 0).second[1], 0.0);
  EXPECT_EQ(map.get_field(3, 4, 0, 0).first[2], 0.0);
}

// Every mesh of a constructor is checked against the first before anything
// is built: unequal shapes in each position, empty axes, one node along x or y.
TYPED_TEST(RF_FieldMapTest, RefusedMeshes) {
  const ComplexMesh3d good(3, 4, 5), longer(3, 4, 6), narrow(2, 4, 5), empty(3, 0, 5), one_x(1, 4, 5),
      one_y(3, 1, 5);
  auto six_with = [&](int position, ComplexMesh3d const& bad) {
    ComplexMesh3d const* m[6] = {&good, &good, &good, &good, &good, &good};
    m[position] = &bad;
    return TypeParam(*m[0], *m[1], *m[2], *m[3], *m[4], *m[5], 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1);
  };
  for (int p = 0; p < 6; ++p) {
    EXPECT_THROW(six_with(p, p == 0 ? narrow : longer), ZLV::EXCEPTION) << p;
    EXPECT_THROW(six_with(p, empty), ZLV::EXCEPTION) << p;
  }
  EXPECT_THROW(six_with(0, one_x), ZLV::EXCEPTION);
  EXPECT_THROW(TypeParam(0, 0, 0, one_y, one_y, one_y, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1), ZLV::EXCEPTION);
  EXPECT_THROW(TypeParam(good, good, longer, 0, 0, 0, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1), ZLV::EXCEPTION);
  EXPECT_THROW(TypeParam(0, 0, 0, good, narrow, good, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1), ZLV::EXCEPTION);
  EXPECT_NO_THROW(TypeParam(0, 0, 0, good, good, good, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1));
  const ComplexMesh3d one_z(3, 4, 1);
  EXPECT_NO_THROW(TypeParam(0, 0, 0, one_z, one_z, one_z, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1));
}

// ---------------------------------------------------------------- smoothing

// The smoothed value at (i, j, k): the mirror-extended component (period 2n,
// node n - 1 repeated at n) weighted by exp(-d^2/sigma^2) over offsets
// |d| < n per axis, divided by the sum of the weights; NaN nodes as zeros.
std::vector<Complex> direct_smooth(std::vector<Complex> const& v, std::size_t n[3], double sigma) {
  auto ext = [&](long a, std::size_t m) {
    const long N = 2 * static_cast<long>(m);
    long r = ((a % N) + N) % N;
    return static_cast<std::size_t>(r < static_cast<long>(m) ? r : N - 1 - r);
  };
  std::vector<Complex> out(v.size());
  double wsum = 1;
  for (int a = 0; a < 3; ++a) {
    double s = 0;
    for (long d = -static_cast<long>(n[a]) + 1; d < static_cast<long>(n[a]); ++d) s += std::exp(-(d / sigma) * (d / sigma));
    wsum *= s;
  }
  for (std::size_t i = 0; i < n[0]; ++i)
    for (std::size_t j = 0; j < n[1]; ++j)
      for (std::size_t k = 0; k < n[2]; ++k) {
        Complex acc = 0;
        for (long a = -static_cast<long>(n[0]) + 1; a < static_cast<long>(n[0]); ++a)
          for (long b = -static_cast<long>(n[1]) + 1; b < static_cast<long>(n[1]); ++b)
            for (long c = -static_cast<long>(n[2]) + 1; c < static_cast<long>(n[2]); ++c) {
              const Complex x = v[(ext(i + a, n[0]) * n[1] + ext(j + b, n[1])) * n[2] + ext(k + c, n[2])];
              if (std::isnan(x.real())) continue;
              acc += std::exp(-(double(a * a + b * b + c * c)) / (sigma * sigma)) * x;
            }
        out[(i * n[1] + j) * n[2] + k] = acc / wsum;
      }
  return out;
}

TYPED_TEST(RF_FieldMapTest, SmoothingEqualsDirectWeightedSum) {
  zlv_test::ThreadCount threads(3);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::size_t n[3] = {4, 3, 5};
  Meshes s = sample(n[0], n[1], n[2], 0, 0, 1, 1, 1, [&](double, double, double) {
    std::array<Complex, 6> v;
    for (auto& c : v) c = Complex(u(gen), u(gen));
    return v;
  });
  s.m[1](2, 1, 3) = C(nan_value, 0);  // Ey: a node outside the field region
  s.m[5].fill(C(0.7, -0.2));          // Bz constant
  TypeParam map = make_map<TypeParam>(s, 0, 0, 1, 1, 1);
  const double sigma = 1.3;
  map.set_smooth(sigma);
  map.set_smooth(-sigma);  // twice, the sign does not count
  for (int comp = 0; comp < 6; ++comp) {
    std::vector<Complex> v(s.m[comp].size());
    for (std::size_t m = 0; m < v.size(); ++m) v[m] = Complex(s.m[comp].data()[m].re, s.m[comp].data()[m].im);
    std::vector<Complex> once = direct_smooth(v, n, sigma);
    if (comp == 1) once[(2 * 3 + 1) * 5 + 3] = nan_value;
    const std::vector<Complex> twice = direct_smooth(once, n, sigma);
    auto const& field = comp < 3 ? map.get_Efield() : map.get_Bfield();
    for (std::size_t m = 0; m < v.size(); ++m) {
      const C got = field.nodes()[m][comp % 3];
      if (comp == 1 && m == (2 * 3 + 1) * 5 + 3) {
        EXPECT_TRUE(std::isnan(got.re));
        EXPECT_EQ(got.im, 0.0);
        continue;
      }
      EXPECT_NEAR(got.re, twice[m].real(), 1e-12) << comp << " " << m;
      EXPECT_NEAR(got.im, twice[m].imag(), 1e-12) << comp << " " << m;
      if (comp == 5) {
        EXPECT_NEAR(got.re, 0.7, 1e-13);
        EXPECT_NEAR(got.im, -0.2, 1e-13);
      }
    }
  }
}

TYPED_TEST(RF_FieldMapTest, SmoothingRefusalsAndNoOps) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  const Meshes s = sample(3, 3, 4, 0, 0, 1, 1, 1, [&](double, double, double) {
    std::array<Complex, 6> v;
    for (auto& c : v) c = Complex(u(gen), u(gen));
    return v;
  });
  TypeParam map = make_map<TypeParam>(s, 0, 0, 1, 1, 1);
  const auto before = map.get_Efield().nodes();
  for (double w : {nan_value, inf, -inf}) EXPECT_THROW(map.set_smooth(w), ZLV::EXCEPTION);
  map.set_smooth(0);
  EXPECT_EQ(map.get_Efield().nodes(), before);
  map.set_cylindrical(true);
  const auto cyl = map.get_Efield().nodes();
  map.set_smooth(2);
  EXPECT_EQ(map.get_Efield().nodes(), cyl);
  // Only the present field is smoothed.
  TypeParam electric(s.m[0], s.m[1], s.m[2], 0, 0, 0, 0, 0, 1e-3, 1e-3, 1e-3, -1, 0, 1);
  electric.set_smooth(1);
  EXPECT_NE(electric.get_Efield().nodes(), before);
  EXPECT_EQ(electric.get_Bfield().size(), 64u);
}

// ---------------------------------------------------------------- tracking

// Electrons through one TM010 cell: a quadrant map sampled from the closed
// form against the pillbox cavity of the same mode, on and off the axis;
// the difference falls with the node spacing.
TYPED_TEST(RF_FieldMapTest, TrackingAgainstPillboxCavity) {
  zlv_test::ThreadCount threads(2);
  const TM010 tm;
  const double L = 100;  // mm
  Pillbox_Cavity cavity(MatrixNd{{tm.E0}}, tm.f, L / ZLV::mm_per_m, 1);
  cavity.set_t0(0);
  cavity.disable_end_fields();  // the map has none either
  const auto electrons = [] {
    return Beam(zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0, 5), zlv_test::electron(12, 0, -7, 0, 0, 5),
                                    zlv_test::electron(-20, 1, 25, -2, 10, 5)}));
  };
  Beam reference = electrons();
  cavity.set_nsteps(200);
  cavity.track_beam(reference, false);
  double errors[2];
  for (int level = 0; level < 2; ++level) {
    const std::size_t n = level == 0 ? 9 : 33;
    const double h = 0.5 * tm.R() / (n - 1);
    const Meshes q = sample(n, n, 21, 0, 0, h, h, L / 20, tm);
    TypeParam map = make_map<TypeParam>(q, 0, 0, h, h, L / 20, tm.f);
    map.set_t0(0);
    map.set_nsteps(200);
    Beam beam = electrons();
    map.track_beam(beam, false);
    double e = 0;
    for (std::size_t p = 0; p < 3; ++p) {
      Particle const& a = beam[0].get_particle(p);
      Particle const& b = reference[0].get_particle(p);
      e = std::max({e, std::fabs(a.Pc - b.Pc), std::fabs(a.xp - b.xp), std::fabs(a.yp - b.yp)});
    }
    errors[level] = e;
  }
  Particle const& axis = reference[0].get_particle(0);
  EXPECT_GT(std::fabs(axis.Pc - 5), 0.2);  // the phase is off crest: energy change and kicks
  EXPECT_GT(std::fabs(reference[0].get_particle(2).xp), 10.0);
  EXPECT_LT(errors[1], 0.3 * errors[0]);
  EXPECT_LT(errors[1], 2e-2);  // MeV/c and mrad, of kicks near 100 mrad
}

TYPED_TEST(RF_FieldMapTest, TrackingSetsUnsetT0FromFirstBunch) {
  const Meshes s = sample(3, 3, 3, 0, 0, 1, 1, 1, [](double, double, double) {
    return std::array<Complex, 6>{0, 0, 1e5, 0, 0, 0};
  });
  TypeParam map = make_map<TypeParam>(s, 0, 0, 1, 1, 1, 1e9);
  Beam none;
  map.track_beam(none, false);
  EXPECT_TRUE(map.t0_is_unset());
  Beam beam(zlv_test::bunch_of({zlv_test::electron(0.5, 0, 0.5, 0, 7.0, 5), zlv_test::electron(0.5, 0, 0.5, 0, 3.0, 5)}));
  map.track_beam(beam, false);
  EXPECT_TRUE(map.t0_is_set());
  EXPECT_EQ(map.get_t0(), 3.0);
}

}  // namespace
