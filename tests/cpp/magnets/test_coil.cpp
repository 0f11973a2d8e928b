// The current loop's field against the Biot-Savart loop integral computed by
// quadrature and against its closed forms on and near the axis; the fringe
// extent against its closed form; tracking through the loop against the
// Larmor rotation of a weak solenoid lens.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "magnets/coil.hpp"
#include "support/element_test_support.hpp"
#include "runtime/constants.hpp"
#include "support/closed_forms.hpp"

using namespace element_test;

namespace {

using V3 = StaticVector<3>;
constexpr double pi = ZLV::pi;

double integrate(std::function<double(double)> const& f, double a, double b) {
  return zlv_test::integrate(f, a, b, 1e-15, 1e-13);
}

// (Br, Bz) in T at radius r and distance zeta from the plane of a loop of
// radius R (mm) with the centre field B0 = mu0 I / (2R), by the Biot-Savart
// law: dB = mu0 I/(4 pi) dl x D / |D|^3 around the loop, with
// D^2 = r^2 + R^2 - 2 r R cos(phi) + zeta^2 and mu0 I/(4 pi) = B0 R/(2 pi):
//   Bz = B0 R^2/(2 pi) int (R - r cos phi)/D^3 dphi,  Br = B0 R^2 zeta/(2 pi) int cos phi/D^3 dphi.
StaticVector<2> biot_savart_loop(double B0, double R, double r, double zeta) {
  auto D3 = [&](double phi) { return std::pow(r * r + R * R - 2 * r * R * std::cos(phi) + zeta * zeta, 1.5); };
  // Even in phi: twice the half turn.
  const double Bz = 2 * integrate([&](double phi) { return (R - r * std::cos(phi)) / D3(phi); }, 0, pi);
  const double Br = 2 * integrate([&](double phi) { return std::cos(phi) / D3(phi); }, 0, pi);
  return {B0 * R * R * zeta / (2 * pi) * Br, B0 * R * R / (2 * pi) * Bz};
}

// (Br, Bz) from get_field at radius r in the plane y = 0, zeta from the loop.
StaticVector<2> field_at(Coil const& c, double r, double zeta) {
  const V3 B = c.get_field(r, 0, zeta + 500 * c.get_length(), 0).second;
  return {B[0], B[2]};
}

// GSL's single-precision mode: relative errors of about 1e-9.
constexpr double single_precision = 1e-7;

}  // namespace

// On the axis B0 in the loop plane and B0/(2 sqrt 2) at zeta = +-R, through
// the on-axis branch and the elliptic integrals just off the axis.
TEST(Coil, OnAxisFieldIsTheLoopFormula) {
  const double B0 = 0.7, R = 40;
  Coil c(0.5, B0, R / 1000);
  for (double r : {0.0, 1e-7}) {
    EXPECT_NEAR(field_at(c, r, 0)[1], B0, B0 * single_precision) << r;
    EXPECT_NEAR(field_at(c, r, R)[1], B0 / (2 * std::sqrt(2.0)), B0 * single_precision) << r;
    EXPECT_NEAR(field_at(c, r, -R)[1], B0 / (2 * std::sqrt(2.0)), B0 * single_precision) << r;
    for (double zeta : {-300.0, -17.0, 5.0, 120.0})
      EXPECT_NEAR(field_at(c, r, zeta)[1], B0 * std::pow(1 + zeta * zeta / (R * R), -1.5), B0 * single_precision);
  }
  EXPECT_EQ(c.get_field(0, 0, 250 + 17, 0).second[0], 0.0);
}

// Off the axis, inside and outside the loop, near the wire and far away,
// against the Biot-Savart integral; Br vanishes in the loop plane.
TEST(Coil, OffAxisFieldMatchesBiotSavart) {
  const double B0 = -1.3, R = 50;
  Coil c(1.0, B0, R / 1000);
  const double points[][2] = {{5, 3},   {20, -40},  {45, 2},    {55, -2},  {49, 10}, {80, 30},
                              {150, 0}, {200, 300}, {10, 900},  {300, -600}, {1e-3, 20}};
  for (auto const& pt : points) {
    const double r = pt[0], zeta = pt[1];
    const StaticVector<2> want = biot_savart_loop(B0, R, r, zeta);
    const StaticVector<2> got = field_at(c, r, zeta);
    const double scale = std::fabs(want[0]) + std::fabs(want[1]);
    const std::string where = "r " + std::to_string(r) + " zeta " + std::to_string(zeta);
    EXPECT_NEAR(got[0], want[0], scale * single_precision) << where;
    EXPECT_NEAR(got[1], want[1], scale * single_precision) << where;
  }
  for (double r : {10.0, 49.0, 51.0, 400.0}) EXPECT_EQ(field_at(c, r, 0)[0], 0.0) << r;
  // The field turns with the point about the axis.
  const V3 B = c.get_field(12, -16, 500 + 30, 0).second;
  const StaticVector<2> want = biot_savart_loop(B0, R, 20, 30);
  EXPECT_NEAR(B[0], want[0] * 12 / 20, std::fabs(want[0]) * single_precision);
  EXPECT_NEAR(B[1], want[0] * -16 / 20, std::fabs(want[0]) * single_precision);
}

// Near the axis Br = -(r/2) dBz/dzeta of the on-axis field,
// (3/2) B0 (r/R) xi / (1 + xi^2)^(5/2), to relative order (r/R)^2: the
// evaluation has no error that grows as the point approaches the axis (its
// absolute error stays at GSL's single precision times B0/1000).
TEST(Coil, RadialFieldNearTheAxisIsTheParaxialOne) {
  const double B0 = 1, R = 50;
  Coil c(1.0, B0, R / 1000);
  for (double g : {1e-3, 1e-6, 1e-9, 1e-12})
    for (double xi : {0.3, 1.0, -2.5}) {
      const double want = 1.5 * B0 * g * xi / std::pow(1 + xi * xi, 2.5);
      EXPECT_NEAR(field_at(c, g * R, xi * R)[0], want, std::fabs(want) * 1e-5 + 1e-11 * B0) << g << " " << xi;
    }
}

// F is where the on-axis field has fallen to 1e-4 B0: R sqrt(1e4^(2/3) - 1),
// about 21.52 R, to the root finder's relative tolerance; beyond it only
// the static fields remain.
TEST(Coil, FringeExtentIsWhereTheOnAxisFieldFallsTo1e4) {
  for (double R : {0.001, 0.05, 2.0}) {
    Coil c(0.2, 0.5, R);
    const double want = 1000 * R * std::sqrt(std::pow(1e4, 2.0 / 3) - 1);
    EXPECT_NEAR(c.get_F(), want, want * 1e-6) << R;
    EXPECT_NEAR(c.get_F() / (1000 * R), 21.52, 0.01);
    EXPECT_NEAR(field_at(c, 0, c.get_F())[1], 0.5e-4, 0.5e-4 * 1e-5);
    c.set_static_Bfield(0.1, -0.2, 0.3);
    c.set_static_Efield(1e3, 2e3, -3e3);
    for (double zeta : {c.get_F() * (1 + 1e-9), -c.get_F() * (1 + 1e-9)})
      for (double r : {0.0, 1000 * R}) {
        const Element::Field f = c.get_field(r, 0, zeta + 100, 0);
        EXPECT_EQ(f.second[0], 0.1);
        EXPECT_EQ(f.second[1], -0.2);
        EXPECT_EQ(f.second[2], 0.3);
        EXPECT_EQ(f.first[0], 1e3);
        EXPECT_EQ(f.first[2], -3e3);
      }
  }
}

// The setters and what they change; a coil without radius has only the
// static fields; the static fields add to the loop's.
TEST(Coil, SettersAndStaticFields) {
  Coil none;
  EXPECT_EQ(none.get_R(), 0.0);
  EXPECT_EQ(none.get_B0(), 0.0);
  EXPECT_EQ(none.get_F(), 0.0);
  EXPECT_EQ(none.get_length(), 0.0);
  none.set_B0(2);
  none.set_static_Bfield(0, 0, 0.25);
  for (double r : {0.0, 1.0, 100.0}) {
    EXPECT_EQ(none.get_field(r, 0, 0, 0).second[2], 0.25);
    EXPECT_EQ(none.get_field(r, 0, 0, 0).second[0], 0.0);
  }
  // B0 = mu0 I / (2 R) = 4 pi 1e-7 * 1000 / 0.2 T.
  none.set_R_and_current(0.1, 1000);
  EXPECT_DOUBLE_EQ(none.get_B0(), 4 * pi * 1e-7 * 1000 / 0.2);
  EXPECT_DOUBLE_EQ(none.get_R(), 0.1);
  EXPECT_NEAR(none.get_F(), 2152.1, 0.1);
  EXPECT_GT(none.get_field(0, 0, 2000, 0).second[2] - 0.25, 0.0);
  EXPECT_EQ(none.get_field(0, 0, 2200, 0).second[2], 0.25);
  EXPECT_NEAR(none.get_field(0, 0, 0, 0).second[2], 0.25 + none.get_B0(), 1e-15);
  const double F = none.get_F();
  none.set_B0(1.0);
  EXPECT_EQ(none.get_F(), F);
  EXPECT_DOUBLE_EQ(none.get_R(), 0.1);
  none.set_R(0.2);
  EXPECT_EQ(none.get_B0(), 1.0);
  EXPECT_NEAR(none.get_F(), 2 * F, 2 * F * 1e-6);
  EXPECT_EQ(none.get_static_Bfield()[2], 0.25);
  none.set_static_Efield(1, 2, 3);
  EXPECT_EQ(none.get_static_Efield()[1], 2.0);

  auto copy = std::dynamic_pointer_cast<Coil>(none.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_B0(), 1.0);
  EXPECT_EQ(copy->get_R(), none.get_R());
  EXPECT_EQ(copy->get_F(), none.get_F());
  EXPECT_EQ(copy->get_static_Efield()[2], 3.0);
  EXPECT_EQ(copy->get_static_Bfield()[2], 0.25);
}

// On the wire itself the field diverges logarithmically; it is finite
// there, and nothing fails.
TEST(Coil, FieldOnTheWireIsFinite) {
  Coil c(0.2, 1, 0.05);
  const V3 B = c.get_field(50, 0, 100, 0).second;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(B[i])) << i;
  // A negative radius or an infinite coordinate never reaches GSL with an
  // argument it refuses (its default error handler would end the process;
  // one that counts runs meanwhile).
  static int errors = 0;
  gsl_error_handler_t* saved = gsl_set_error_handler([](char const*, char const*, int, int) { ++errors; });
  Coil negative(0.2, 1, -0.05);
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {-50.0, 30.0, 50.0, inf, nan_value})
    for (double z : {100.0, 120.0, inf}) (void)negative.get_field(x, 0, z, 0), (void)c.get_field(x, 0, z, 0);
  gsl_set_error_handler(saved);
  EXPECT_EQ(errors, 0);
}

// Tracking through the loop: a particle entering parallel to the axis at a
// small radius r0 leaves turned about the axis by the Larmor angle.  With
// k = Q c Bz / 2P its azimuth obeys phi' = k(-F) - k (the canonical angular
// momentum r^2 (phi' + k) is kept, and the truncated field already has the
// value k(-F) = 1e-4 k0 where the particle enters it without a fringe), so
//   phi = -(Q c / 2P) B0 [2 R u / sqrt(1 + u^2) - 2 F 1e-4],  u = F/R,
// a positive charge turning clockwise about a field along +z.  The loop
// focuses with the thin-lens strength 1/f = int k^2 dz.  Results are the
// same on any thread count.
TEST(Coil, ParticleTurnsByTheLarmorAngleAndIsFocused) {
  const double B0 = 0.02, R = 0.05, Pc = 10;
  Coil c(0, B0, R);
  c.set_length(2 * c.get_F() / 1000 + 0.01);
  ASSERT_TRUE(c.set_odeint_algorithm("rk8pd"));
  c.set_odeint_epsabs(1e-12);
  c.set_odeint_epsrel(0);
  c.set_nsteps(200);
  const double r0 = 0.2;  // mm
  Beam beams[2] = {Beam(bunch_of({electron(r0, 0, 0, 0, 0, Pc)})), Beam(bunch_of({electron(r0, 0, 0, 0, 0, Pc)}))};
  int k = 0;
  for (std::size_t threads : {1, 3}) {
    ThreadCount count(threads);
    c.track_beam(beams[k++], false);
  }
  Particle const& p = beams[0][0].get_particle(0);
  ASSERT_TRUE(p.is_valid());
  const double kc = -1 * ZLV::MeV_per_T_m / (2 * Pc);  // Q c / 2P in 1/(T m)
  const double u = c.get_F() / (1000 * R);
  const double larmor = -kc * B0 * (2 * R * u / std::sqrt(1 + u * u) - 2 * c.get_F() / 1000 * 1e-4);
  EXPECT_NEAR(std::atan2(p.y, p.x), larmor, std::fabs(larmor) * 1e-4);
  // Focusing: int Bz^2 dz = B0^2 R int (1 + u^2)^-3 du = B0^2 R (3 pi/8) over
  // all z; the radial slope in the Larmor frame is -r0/f.
  const double inverse_f = kc * kc * B0 * B0 * R * 3 * pi / 8;
  const double radial_slope = (p.x * p.xp + p.y * p.yp) / std::hypot(p.x, p.y);  // mrad
  EXPECT_NEAR(radial_slope, -r0 * inverse_f, r0 * inverse_f * 1e-2);
  Particle const& q = beams[1][0].get_particle(0);
  EXPECT_EQ(p.x, q.x);
  EXPECT_EQ(p.yp, q.yp);
  EXPECT_EQ(p.t, q.t);
}
