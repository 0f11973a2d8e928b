// The toroidal-harmonic field: the azimuthal term against the field of a
// straight current, the lowest harmonic against -mu0 grad Phi with
// Q_{-1/2} written through the complete elliptic integral K, Maxwell's
// equations by finite differences, and the handling of zero, missing and
// failing terms.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_ellint.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "magnets/toroidal_harmonics.hpp"
#include "support/field_element_test_support.hpp"
#include "support/maxwell_test_support.hpp"
#include "runtime/constants.hpp"

using namespace element_test;

namespace {

using V3 = StaticVector<3>;

class ToroidalHarmonicsTest : public ::testing::Test {
 protected:
  void SetUp() override { gsl_set_error_handler_off(); }
};

// Points around the focal ring of a = 100 mm: inside and outside it, above,
// below and in its plane, at several azimuths.
const std::vector<std::array<double, 3>> points = {
    {60, 10, 20}, {-90, 40, -15}, {30, -110, 5}, {140, 25, 0}, {70, 70, -40}, {-20, -75, 12}};

MatrixNd single(std::size_t rows, std::size_t columns, std::size_t n, std::size_t m, double value) {
  MatrixNd M(rows, columns, 0.0);
  M(n, m) = value;
  return M;
}

bool same_field(Element::Field const& a, Element::Field const& b) {
  return std::memcmp(&a.first, &b.first, sizeof(V3)) == 0 && std::memcmp(&a.second, &b.second, sizeof(V3)) == 0;
}

// A torus with a = sqrt(R^2 - r^2) = 100 mm.
ToroidalHarmonics torus() { return ToroidalHarmonics(0.125, 0.075); }

}  // namespace

TEST_F(ToroidalHarmonicsTest, FocalDistanceAndDefaults) {
  ToroidalHarmonics t(1.0, 0.6);
  EXPECT_DOUBLE_EQ(t.get_a(), 0.8);
  EXPECT_EQ(t.M00, 0.0);
  EXPECT_TRUE(t.Mcc.empty() && t.Mcs.empty() && t.Msc.empty() && t.Mss.empty());
  EXPECT_EQ(t.get_length(), 0.0);
  EXPECT_TRUE(std::isnan(ToroidalHarmonics(1.0, 2.0).get_a()));
  EXPECT_DOUBLE_EQ(torus().get_a(), 0.1);
  // No terms: no field anywhere.
  for (auto const& p : points) {
    const auto f = t.get_field(p[0], p[1], p[2], 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.first[i] + f.second[i], 0.0);
  }
}

// With only M00 the potential is M00 phi: the field of the straight current
// I = -2 pi M00 along the z axis, B_phi = mu0 I / (2 pi rho) = -mu0 M00 / rho.
TEST_F(ToroidalHarmonicsTest, AzimuthalTermIsTheFieldOfAStraightCurrent) {
  ToroidalHarmonics t = torus();
  t.M00 = 250;  // A
  for (auto const& p : points) {
    const double rho_m = std::hypot(p[0], p[1]) / 1000;
    const double B_phi = -ZLV::mu0 * t.M00 / rho_m;
    const double c = p[0] / (1000 * rho_m), s = p[1] / (1000 * rho_m);
    const V3 B = t.get_field(p[0], p[1], p[2], 0).second;
    EXPECT_NEAR(B[0], -B_phi * s, 1e-12 * std::fabs(B_phi));
    EXPECT_NEAR(B[1], B_phi * c, 1e-12 * std::fabs(B_phi));
    EXPECT_NEAR(B[2], 0, 1e-12 * std::fabs(B_phi));
  }
}

// The lowest harmonic, Phi = Mcc_00 sqrt(D) Q_{-1/2}(cosh eta), with the
// closed form Q_{-1/2}(w) = sqrt(2/(w + 1)) K(sqrt(2/(w + 1))) and the
// toroidal coordinates computed from the distances to the focal ring;
// B = -mu0 grad Phi by central differences in Cartesian coordinates.
TEST_F(ToroidalHarmonicsTest, LowestHarmonicIsMinusMu0GradPhi) {
  const double a = 100, M = 40;  // mm, A
  ToroidalHarmonics t = torus();
  t.set_Mcc(single(1, 1, 0, 0, M));
  auto Phi = [&](double x, double y, double z) {
    const double rho = std::hypot(x, y);
    const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z);
    const double eta = std::log(d1 / d2);
    const double cos_xi = (d1 * d1 + d2 * d2 - 4 * a * a) / (2 * d1 * d2);
    const double w = std::cosh(eta), k = std::sqrt(2 / (w + 1));
    return M * std::sqrt(w - cos_xi) * k * gsl_sf_ellint_Kcomp(k, GSL_PREC_DOUBLE);
  };
  const double h = 1e-3;  // mm
  for (auto const& p : points) {
    V3 grad;
    for (int j = 0; j < 3; ++j) {
      auto f = [&](double d) {
        std::array<double, 3> q = p;
        q[j] += d;
        return Phi(q[0], q[1], q[2]);
      };
      grad[j] = (-f(2 * h) + 8 * f(h) - 8 * f(-h) + f(-2 * h)) / (12 * h) * 1000;  // A/m
    }
    const V3 B = t.get_field(p[0], p[1], p[2], 0).second;
    const double scale = ZLV::mu0 * std::sqrt(grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(B[i], -ZLV::mu0 * grad[i], 1e-8 * scale) << p[0] << " " << i;
  }
}

// div B = 0 and curl B = 0 for single harmonics of every kind and for a
// mixed 4 x 4 set with M00, by fourth-order central differences.
TEST_F(ToroidalHarmonicsTest, FieldSatisfiesMaxwellsEquations) {
  struct Case {
    char which;  // c: Mcc, s: Mcs, t: Msc, u: Mss, x: a full set
    std::size_t n, m;
  };
  for (Case c : {Case{'c', 0, 0}, Case{'c', 2, 1}, Case{'s', 1, 0}, Case{'t', 1, 2}, Case{'u', 3, 3},
                 Case{'x', 0, 0}}) {
    ToroidalHarmonics t = torus();
    if (c.which == 'x') {
      MatrixNd A(4, 4), B(4, 4), C(4, 4), D(4, 4);
      for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t m = 0; m < 4; ++m) {
          A(n, m) = std::sin(1.0 + n + 2.0 * m);
          B(n, m) = std::cos(0.5 + 3.0 * n + m);
          C(n, m) = std::sin(2.0 + 2.0 * n - m);
          D(n, m) = std::cos(1.5 + n * m);
        }
      t.set_Mcc(A), t.set_Mcs(B), t.set_Msc(C), t.set_Mss(D);
      t.M00 = 3;
    } else {
      MatrixNd M = single(4, 4, c.n, c.m, 25);
      t.set_Mcc(c.which == 'c' ? M : MatrixNd(4, 4, 0.0));
      if (c.which == 's') t.set_Mcs(M);
      if (c.which == 't') t.set_Msc(M);
      if (c.which == 'u') t.set_Mss(M);
    }
    for (auto const& p : points) {
      const double scale = maxwell_test::gradient_scale(t, p[0], p[1], p[2], 1e-3);
      ASSERT_GT(scale, 0) << c.which;
      const auto dc = maxwell_test::div_curl(t, p[0], p[1], p[2], 1e-3);
      EXPECT_NEAR(dc.div, 0, 1e-7 * scale) << c.which << c.n << c.m << " at " << p[0];
      for (double v : dc.curl) EXPECT_NEAR(v, 0, 1e-7 * scale) << c.which << c.n << c.m << " at " << p[0];
    }
  }
}

// A single Mcs_nm gives a potential odd in xi (z -> -z) and even in phi
// (y -> -y); a single Msc_nm one even in xi and odd in phi.  Checked on the
// field components through the mirror images of the point.
TEST_F(ToroidalHarmonicsTest, SingleSineTermsHaveTheirParity) {
  ToroidalHarmonics s = torus(), c = torus();
  s.set_Mcc(MatrixNd(3, 3, 0.0));
  s.set_Mcs(single(3, 3, 2, 1, 10));
  c.set_Mcc(MatrixNd(3, 3, 0.0));
  c.set_Msc(single(3, 3, 1, 2, 10));
  const double x = 80, y = 30, z = 25;
  // Phi(x, y, -z) = -Phi(x, y, z) for Mcs: Bz even, Bx and By odd in z.
  const V3 a = s.get_field(x, y, z, 0).second, b = s.get_field(x, y, -z, 0).second;
  EXPECT_NEAR(a[0], -b[0], 1e-12 * std::fabs(a[0]));
  EXPECT_NEAR(a[2], b[2], 1e-12 * std::fabs(a[2]));
  // Phi(x, -y, z) = -Phi(x, y, z) for Msc: By even, Bx and Bz odd in y.
  const V3 e = c.get_field(x, y, z, 0).second, f = c.get_field(x, -y, z, 0).second;
  EXPECT_NEAR(e[1], f[1], 1e-12 * std::fabs(e[1]));
  EXPECT_NEAR(e[0], -f[0], 1e-12 * std::fabs(e[0]));
  EXPECT_NEAR(e[2], -f[2], 1e-12 * std::fabs(e[2]));
}

// Pairs whose four coefficients are 0 are skipped: zero rows and columns
// around a set leave the field unchanged to the bit, even where those orders
// would overflow the gamma function; entries missing from a smaller Mcs, Msc
// or Mss count as 0.
TEST_F(ToroidalHarmonicsTest, ZeroPairsAndMissingEntries) {
  ToroidalHarmonics small = torus(), padded = torus(), short_sines = torus();
  MatrixNd cc(2, 2), cs(2, 2, 0.0);
  cc(0, 0) = 5, cc(0, 1) = -2, cc(1, 0) = 1.5, cc(1, 1) = 0.7;
  cs(1, 0) = 3;
  small.set_Mcc(cc), small.set_Mcs(cs), small.set_Msc(MatrixNd(2, 2, 0.0)), small.set_Mss(MatrixNd(2, 2, 0.0));
  MatrixNd big(200, 3, 0.0), big_s(200, 3, 0.0);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t m = 0; m < 2; ++m) big(n, m) = cc(n, m), big_s(n, m) = cs(n, m);
  padded.set_Mcc(big), padded.set_Mcs(big_s), padded.set_Msc(MatrixNd(200, 3, 0.0)), padded.set_Mss(MatrixNd());
  // Mcs of one row short of Mcc's 2 x 2, Msc and Mss empty: the missing
  // entries are 0, so Mcs(1, 0) = 3 is dropped.
  short_sines.set_Mcc(cc), short_sines.set_Mcs(MatrixNd(1, 2, 0.0));
  ToroidalHarmonics no_sines = torus();
  no_sines.set_Mcc(cc);
  for (auto const& p : points) {
    EXPECT_TRUE(same_field(small.get_field(p[0], p[1], p[2], 0), padded.get_field(p[0], p[1], p[2], 0)));
    EXPECT_TRUE(same_field(short_sines.get_field(p[0], p[1], p[2], 0), no_sines.get_field(p[0], p[1], p[2], 0)));
    EXPECT_TRUE(std::isfinite(padded.get_field(p[0], p[1], p[2], 0).second[0]));
  }
}

// A special function that reports a failure (Gamma(n + m + 1/2) overflows
// beyond n + m = 171) gives a NaN field, and a particle meeting it is lost;
// on the axis the field is the static field exactly.
TEST_F(ToroidalHarmonicsTest, FailingSpecialFunctionGivesNaNAndLosesTheParticle) {
  ToroidalHarmonics t = torus();
  t.set_Mcc(single(181, 1, 180, 0, 1));
  t.set_static_Bfield(0.1, 0.2, 0.3);
  t.set_static_Efield(1, 2, 3);
  const auto f = t.get_field(80, 10, 5, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(f.first[i]));
    EXPECT_TRUE(std::isnan(f.second[i]));
  }
  const auto axis = t.get_field(0, 0, 17, 0);
  EXPECT_EQ(axis.second[0], 0.1);
  EXPECT_EQ(axis.second[1], 0.2);
  EXPECT_EQ(axis.second[2], 0.3);
  EXPECT_EQ(axis.first[2], 3.0);
  t.set_length(0.05);
  const Particle p = field_element_test::particle(ZLV::protonmass, 1, 80, 0, 10, 0, 500);
  EXPECT_FALSE(std::isnan(field_element_test::tracked(t, p).S_lost));
}

// The field is not cut at the element's length, and the static fields add
// everywhere; clone copies the coefficients.
TEST_F(ToroidalHarmonicsTest, BoundlessStaticFieldsAndClone) {
  ToroidalHarmonics t = torus();
  t.set_length(0.01);
  t.set_Mcc(single(2, 2, 1, 1, 30));
  t.M00 = 2;
  ToroidalHarmonics plain = t;
  t.set_static_Bfield(0.01, -0.02, 0.03);
  for (double z : {-50.0, 5.0, 80.0}) {
    const V3 with = t.get_field(90, 20, z, 0).second, without = plain.get_field(90, 20, z, 0).second;
    EXPECT_NE(without[0], 0.0);
    EXPECT_NEAR(with[0] - without[0], 0.01, 1e-15);
    EXPECT_NEAR(with[1] - without[1], -0.02, 1e-15);
    EXPECT_NEAR(with[2] - without[2], 0.03, 1e-15);
  }
  auto copy = std::dynamic_pointer_cast<ToroidalHarmonics>(t.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->M00, 2.0);
  EXPECT_EQ(copy->Mcc(1, 1), 30.0);
  EXPECT_DOUBLE_EQ(copy->get_a(), 0.1);
  t.Mcc(1, 1) = 1;
  EXPECT_EQ(copy->Mcc(1, 1), 30.0);
  EXPECT_TRUE(same_field(copy->get_field(90, 20, 5, 0), ToroidalHarmonics(*copy).get_field(90, 20, 5, 0)));
}

// Tracking through the field gives the same particles on 1 and 3 threads.
TEST_F(ToroidalHarmonicsTest, TrackingIsThreadIndependent) {
  ToroidalHarmonics t = torus();
  t.set_length(0.02);
  t.set_nsteps(5);
  t.set_Mcc(single(2, 2, 1, 0, 2000));
  t.M00 = 500;
  Bunch6d b = field_element_test::mixed_bunch(300, 2, 1);
  // Move the bunch off the axis, next to the focal ring.
  for (std::size_t i = 0; i < b.size(); ++i) b.get_particle(i).x += 95;
  field_element_test::expect_thread_independent(t, b);
}
