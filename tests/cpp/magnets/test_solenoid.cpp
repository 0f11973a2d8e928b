// The solenoid's field against the Biot-Savart law integrated numerically
// over its current sheets and against the closed forms of the on-axis field
// of thin and thick windings; its hard-edge map against the textbook
// solenoid matrix and against integration through a uniform longitudinal
// field with end fields.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "magnets/solenoid.hpp"
#include "support/element_test_support.hpp"
#include "runtime/constants.hpp"
#include "support/closed_forms.hpp"
#include "runtime/exception.hpp"
#include "runtime/interrupt.hpp"

using namespace element_test;

namespace {

using V3 = StaticVector<3>;
constexpr double pi = ZLV::pi;

double integrate(std::function<double(double)> const& f, double a, double b) {
  return zlv_test::integrate(f, a, b, 1e-14, 1e-12);
}

// (Br, Bz) in T at (r, z) mm (z from the centre) of a thin sheet of radius
// rho and length Lambda (mm) whose surface current density is B0/mu0, by the
// Biot-Savart law: dB = mu0 K/(4 pi) dA (phi x D)/|D|^3 integrated over the
// sheet, the axial integral in closed form and the azimuthal one by
// quadrature.  With A = r^2 + rho^2 - 2 r rho cos(phi) and u = z - z':
//   Bz = B0/(4 pi) int dphi rho (rho - r cos phi)/A [u/sqrt(A + u^2)],
//   Br = B0/(4 pi) int dphi rho cos phi [-1/sqrt(A + u^2)],
// the brackets taken between u = z - Lambda/2 and u = z + Lambda/2.
StaticVector<2> biot_savart_sheet(double B0, double rho, double Lambda, double r, double z) {
  const double u1 = z + Lambda / 2, u2 = z - Lambda / 2;
  auto A = [&](double phi) { return r * r + rho * rho - 2 * r * rho * std::cos(phi); };
  const double Bz = integrate(
      [&](double phi) {
        const double a = A(phi);
        return rho * (rho - r * std::cos(phi)) / a * (u1 / std::sqrt(a + u1 * u1) - u2 / std::sqrt(a + u2 * u2));
      },
      0, pi);
  const double Br = integrate(
      [&](double phi) {
        const double a = A(phi);
        return rho * std::cos(phi) * (1 / std::sqrt(a + u2 * u2) - 1 / std::sqrt(a + u1 * u1));
      },
      0, pi);
  // The integrands are even in phi: twice the half turn.
  return {2 * B0 * Br / (4 * pi), 2 * B0 * Bz / (4 * pi)};
}

// The same for n equal layers between R1 and R2: the mean over the layers'
// middle radii (each layer carries 1/n of the current per unit length).
StaticVector<2> biot_savart(double B0, double R1, double R2, int n, double Lambda, double r, double z) {
  StaticVector<2> sum;
  for (int i = 0; i < n; ++i) sum += biot_savart_sheet(B0, R1 + (R2 - R1) * (i + 0.5) / n, Lambda, r, z);
  return sum / n;
}

// On-axis field of a thin sheet: (B0/2) [zeta1/sqrt(rho^2 + zeta1^2) - zeta2/sqrt(rho^2 + zeta2^2)].
double on_axis_sheet(double B0, double rho, double Lambda, double z) {
  const double z1 = z + Lambda / 2, z2 = z - Lambda / 2;
  return B0 / 2 * (z1 / std::hypot(rho, z1) - z2 / std::hypot(rho, z2));
}

// On-axis field of a thick winding of uniform current density between R1
// and R2: the thin-sheet field averaged over the radius,
//   (B0 / (2 (R2 - R1))) [zeta ln((R2 + sqrt(R2^2 + zeta^2)) / (R1 + sqrt(R1^2 + zeta^2)))]_zeta2^zeta1.
double on_axis_thick(double B0, double R1, double R2, double Lambda, double z) {
  auto term = [&](double zeta) {
    return zeta * std::log((R2 + std::hypot(R2, zeta)) / (R1 + std::hypot(R1, zeta)));
  };
  return B0 / (2 * (R2 - R1)) * (term(z + Lambda / 2) - term(z - Lambda / 2));
}

struct Geometry {
  char const* what;
  double L_m, B0_T, R1_m, R2_m;
  int n;
};

const Geometry geometries[] = {
    {"one sheet", 0.3, 0.5, 0.05, 0.05, 1},
    {"two layers", 0.2, -1.2, 0.04, 0.07, 2},
};

std::shared_ptr<Solenoid> make(Geometry const& g) {
  return g.n == 1 && g.R1_m == g.R2_m ? std::make_shared<Solenoid>(g.L_m, g.B0_T, g.R1_m)
                                      : std::make_shared<Solenoid>(g.L_m, g.B0_T, g.R1_m, g.R2_m, g.n);
}

// (Br, Bz) from get_field at radius r in the plane y = 0 and z from the centre.
StaticVector<2> field_at(Solenoid const& s, double r_mm, double z_centre_mm) {
  const V3 B = s.get_field(r_mm, 0, z_centre_mm + 500 * s.get_length(), 0).second;
  return {B[0], B[2]};
}

// A GSL error handler that counts its calls instead of ending the process.
std::atomic<int> gsl_errors{0};
void count_gsl_error(char const*, char const*, int, int) { ++gsl_errors; }
struct CountGslErrors {
  gsl_error_handler_t* saved = gsl_set_error_handler(&count_gsl_error);
  ~CountGslErrors() { gsl_set_error_handler(saved); }
};

}  // namespace

// On the axis: the thin-sheet closed form at every table node and through
// the elliptic branch next to the axis, and the layer average converging to
// the closed form of a thick winding at the midpoint rule's second order
// (twice the layers, a quarter of the error).
TEST(Solenoid, OnAxisFieldMatchesTheClosedFormsOfFiniteSheets) {
  ThreadCount threads(4);
  for (Geometry const& g : geometries) {
    auto s = make(g);
    const double Lambda = 1000 * g.L_m, R1 = 1000 * g.R1_m, R2 = 1000 * g.R2_m;
    const double extent = s->get_F() + Lambda / 2;
    for (int j : {0, 1, 137, 500, 733, 999, 1000}) {
      const double z = extent * j / 1000;
      double want = 0;
      for (int i = 0; i < g.n; ++i) want += on_axis_sheet(g.B0_T, R1 + (R2 - R1) * (i + 0.5) / g.n, Lambda, z) / g.n;
      EXPECT_NEAR(field_at(*s, 0, z)[1], want, 1e-12 * std::fabs(g.B0_T)) << g.what << " node " << j;
      EXPECT_NEAR(field_at(*s, 0, -z)[1], want, 1e-12 * std::fabs(g.B0_T)) << g.what << " node " << j;
      // r = 1e-6 mm goes through the elliptic integrals.
      EXPECT_NEAR(s->get_field_exact(1e-6, z)[1], want, 1e-11 * std::fabs(g.B0_T)) << g.what << " z " << z;
    }
  }
  // Thick winding: the error of the n-layer mean falls as 1/n^2.
  const double L = 0.2, B0 = 1, R1 = 0.03, R2 = 0.09;
  double errors[2];
  int k = 0;
  for (int n : {2, 4}) {
    Solenoid s(L, B0, R1, R2, n);
    errors[k] = 0;
    for (double z : {0.0, 60.0, 100.0, 140.0, 250.0})
      errors[k] = std::fmax(errors[k], std::fabs(s.get_field_exact(0, z)[1] - on_axis_thick(B0, 30, 90, 200, z)));
    ++k;
  }
  EXPECT_LT(errors[1], 2e-3);
  EXPECT_NEAR(errors[0] / errors[1], 4, 0.3);
}

// The table as the law predicts it: bilinear interpolation of the
// Biot-Savart field between the four nodes around (r, z), nodes 2 R2 / 500
// apart in r and (F + L/2) / 1000 in z from the centre.
StaticVector<2> table_of_the_law(Solenoid const& s, double r, double z) {
  const double R1 = 1000 * s.get_inner_R(), R2 = 1000 * s.get_outer_R(), Lambda = 1000 * s.get_length();
  const double dr = 2 * R2 / 500, dz = (s.get_F() + Lambda / 2) / 1000;
  const double u = r / dr, w = std::fabs(z) / dz;
  const double i = std::floor(u), j = std::floor(w);
  StaticVector<2> sum;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      const double weight = (a ? u - i : 1 - (u - i)) * (b ? w - j : 1 - (w - j));
      if (weight != 0) sum += weight * biot_savart(s.get_B0(), R1, R2, s.get_nlayers(), Lambda, (i + a) * dr, (j + b) * dz);
    }
  if (z < 0) sum[0] = -sum[0];
  return sum;
}

// Off the axis, inside and outside the sheets, in the body, at the ends, in
// the fringe and beyond twice the outer radius (where get_field evaluates
// exactly), the exact field and the table against the Biot-Savart law.  The
// table holds the law at its nodes; between them the bilinear interpolation
// stays within 2e-3 B0 even 5 mm from a sheet's edge, where Br grows
// logarithmically.
TEST(Solenoid, OffAxisFieldMatchesBiotSavart) {
  ThreadCount threads(4);
  for (Geometry const& g : geometries) {
    auto s = make(g);
    const double Lambda = 1000 * g.L_m, R1 = 1000 * g.R1_m, R2 = 1000 * g.R2_m;
    const double scale = std::fabs(g.B0_T);
    const double points[][2] = {{5, 0},    {20, 40},  {0.5 * R1, 0.45 * Lambda}, {0.9 * R1, 0.5 * Lambda},
                                {1.2 * R2, 0.5 * Lambda}, {1.5 * R2, -0.7 * Lambda}, {30, -1.5 * Lambda},
                                {2.5 * R2, 0.3 * Lambda}, {4 * R2, -0.6 * Lambda}};
    for (auto const& pt : points) {
      const double r = pt[0], z = pt[1];
      const StaticVector<2> want = biot_savart(g.B0_T, R1, R2, g.n, Lambda, r, z);
      const StaticVector<2> exact = s->get_field_exact(r, z);
      const std::string where = std::string(g.what) + " r " + std::to_string(r) + " z " + std::to_string(z);
      EXPECT_NEAR(exact[0], want[0], 1e-10 * scale) << where;
      EXPECT_NEAR(exact[1], want[1], 1e-10 * scale) << where;
      const StaticVector<2> table = field_at(*s, r, z);
      const StaticVector<2> model = r > 2 * R2 ? want : table_of_the_law(*s, r, z);
      EXPECT_NEAR(table[0], model[0], 1e-10 * scale) << where;
      EXPECT_NEAR(table[1], model[1], 1e-10 * scale) << where;
      EXPECT_NEAR(table[0], want[0], 2e-3 * scale) << where;
      EXPECT_NEAR(table[1], want[1], 2e-3 * scale) << where;
    }
    // The field turns about the axis with the point: Bx = Br x/r, By = Br y/r.
    const V3 B = s->get_field(3, -4, 0.9 * Lambda, 0).second;
    const StaticVector<2> want = table_of_the_law(*s, 5, 0.4 * Lambda);
    EXPECT_NEAR(B[0], want[0] * 3 / 5, 1e-10 * scale);
    EXPECT_NEAR(B[1], want[0] * -4 / 5, 1e-10 * scale);
    EXPECT_NEAR(B[2], want[1], 1e-10 * scale);
  }
}

// Br vanishes on the axis and in the centre plane, and changes sign between
// the two halves; a long solenoid has B0 at its centre and B0/2 at its ends.
TEST(Solenoid, RadialFieldVanishesOnTheAxisAndInTheCentrePlane) {
  ThreadCount threads(4);
  for (Geometry const& g : geometries) {
    auto s = make(g);
    const double Lambda = 1000 * g.L_m;
    for (double z : {0.0, 0.2 * Lambda, 0.5 * Lambda, Lambda, 1.7 * Lambda}) {
      const V3 B = s->get_field(0, 0, z, 0).second;
      EXPECT_EQ(B[0], 0.0);
      EXPECT_EQ(B[1], 0.0);
    }
    for (double r : {3.0, 37.0, 90.0, 500.0}) {
      EXPECT_EQ(s->get_field_exact(r, 0)[0], 0.0) << r;
      EXPECT_EQ(field_at(*s, r, 0)[0], 0.0) << r;
      const double up = field_at(*s, r, -0.5 * Lambda)[0], down = field_at(*s, r, 0.5 * Lambda)[0];
      EXPECT_GT(std::fabs(down), 0.0);
      EXPECT_DOUBLE_EQ(up, -down) << r;
      EXPECT_GT(down * g.B0_T, 0.0) << "field lines leave the exit end outwards";
    }
  }
  Solenoid lng(5, 0.8, 0.02);
  EXPECT_NEAR(field_at(lng, 0, 0)[1], 0.8, 0.8 * 5e-5);
  EXPECT_NEAR(lng.get_field_exact(0, 2500)[1], 0.4, 0.8 * 1e-4);
}

// The fringe extent: on the axis the field at F beyond an end is 1e-4 of the
// centre's (the root finder's relative tolerance is 1e-6 in position), and
// beyond F it is zero, on and off the table.
TEST(Solenoid, FringeExtentIsWhereTheOnAxisFieldFallsTo1e4OfTheCentre) {
  ThreadCount threads(4);
  for (double R : {0.01, 0.05, 0.3}) {
    Solenoid s(0.25, 1.5, R);
    const double F = s.get_F(), half = 125;
    ASSERT_GT(F, 0);
    const double centre = s.get_field_exact(0, 0)[1];
    EXPECT_NEAR(s.get_field_exact(0, half + F)[1] / centre, 1e-4, 1e-4 * 1e-5) << R;
    EXPECT_NEAR(s.get_field_exact(0, -half - F)[1] / centre, 1e-4, 1e-4 * 1e-5) << R;
    const double beyond = half + F * (1 + 1e-9);
    for (double r : {0.0, 1000 * R, 3000 * R})
      for (double z : {beyond, -beyond}) {
        const V3 B = s.get_field(r, 0, z + half, 0).second;
        EXPECT_EQ(B[0], 0.0);
        EXPECT_EQ(B[2], 0.0);
        EXPECT_EQ(s.get_field_exact(r, z)[1], 0.0);
      }
  }
}

// The table belongs to the current values after every setter: just inside
// and just outside r = 2 R2 (table and exact field) the field agrees, and
// both follow the new values.  The B0 and length setters keep a user's
// aperture; set_R resets it to R1.
TEST(Solenoid, SettersRebuildTheTableWithoutAJumpAt2R2) {
  ThreadCount threads(4);
  Solenoid s(0.3, 0.5, 0.04, 0.06, 1);  // one layer at the mean radius
  EXPECT_STREQ(s.get_aperture_shape(), "circular");
  EXPECT_DOUBLE_EQ(s.get_aperture_x(), 0.04);
  s.set_aperture(0.01, 0.02, "rectangular");
  struct Setter {
    char const* what;
    std::function<void(Solenoid&)> apply;
    bool keeps_aperture;
    std::function<void(Solenoid const&)> reads_back;
  };
  const Setter setters[] = {
      {"set_R(R)", [](Solenoid& e) { e.set_R(0.05); }, false,
       [](Solenoid const& e) {
         EXPECT_DOUBLE_EQ(e.get_inner_R(), 0.05);
         EXPECT_DOUBLE_EQ(e.get_outer_R(), 0.05);
       }},
      {"set_R(R1, R2)", [](Solenoid& e) { e.set_R(0.03, 0.08); }, false,
       [](Solenoid const& e) {
         EXPECT_DOUBLE_EQ(e.get_inner_R(), 0.03);
         EXPECT_DOUBLE_EQ(e.get_outer_R(), 0.08);
       }},
      {"set_KS", [](Solenoid& e) { e.set_KS(100, 2.0); }, true,
       [](Solenoid const& e) { EXPECT_DOUBLE_EQ(e.get_KS(100), 2.0); }},
      {"set_length", [](Solenoid& e) { e.set_length(0.5); }, true,
       [](Solenoid const& e) { EXPECT_DOUBLE_EQ(e.get_KS(100), 2.0); }},
      {"set_max_current", [](Solenoid& e) { e.set_max_current(3e5); }, true,
       [](Solenoid const& e) { EXPECT_DOUBLE_EQ(e.get_max_current(), 3e5); }},
      {"set_current_density", [](Solenoid& e) { e.set_current_density(2e4); }, true,
       [](Solenoid const& e) { EXPECT_DOUBLE_EQ(e.get_current_density(), 2e4); }},
  };
  for (Setter const& setter : setters) {
    const double ax = s.get_aperture_x();
    setter.apply(s);
    const double edge = 2000 * s.get_outer_R();
    const double Lambda = 1000 * s.get_length();
    for (double z : {0.0, 0.3 * Lambda, 0.5 * Lambda, 0.8 * Lambda}) {
      const StaticVector<2> in = field_at(s, edge * (1 - 1e-12), z), out = field_at(s, edge * (1 + 1e-12), z);
      const StaticVector<2> exact = s.get_field_exact(edge, z);
      const double tol = 1e-4 * std::fabs(s.get_B0());
      EXPECT_NEAR(in[0], out[0], tol) << setter.what << " z " << z;
      EXPECT_NEAR(in[1], out[1], tol) << setter.what << " z " << z;
      EXPECT_NEAR(out[0], exact[0], 1e-12 * std::fabs(s.get_B0())) << setter.what;
      // The new values reach the table: the law at its nodes.
      const StaticVector<2> law = table_of_the_law(s, 0.37 * edge, z);
      const StaticVector<2> table = field_at(s, 0.37 * edge, z);
      EXPECT_NEAR(table[0], law[0], 1e-10 * std::fabs(s.get_B0())) << setter.what << " z " << z;
      EXPECT_NEAR(table[1], law[1], 1e-10 * std::fabs(s.get_B0())) << setter.what << " z " << z;
    }
    setter.reads_back(s);
    if (setter.keeps_aperture) {
      EXPECT_STREQ(s.get_aperture_shape(), "rectangular") << setter.what;
      EXPECT_DOUBLE_EQ(s.get_aperture_x(), ax) << setter.what;
    } else {
      EXPECT_STREQ(s.get_aperture_shape(), "circular") << setter.what;
      EXPECT_DOUBLE_EQ(s.get_aperture_x(), s.get_inner_R()) << setter.what;
      EXPECT_DOUBLE_EQ(s.get_aperture_y(), s.get_inner_R()) << setter.what;
      s.set_aperture(0.01, 0.02, "rectangular");
    }
  }
}

// The degenerate solenoids give finite, zero or hard-edge fields and never
// read the small default table through the full-size mapping; building a
// table whose nodes sit on the edges of the sheets (a zero-length solenoid,
// whose end planes coincide) raises no GSL error and stores finite values.
// A GSL error handler that only counts runs meanwhile (the default one would
// end the process).
TEST(Solenoid, DegenerateSolenoidsGiveFiniteFields) {
  ThreadCount threads(4);
  CountGslErrors counting;
  Solenoid none;
  for (double r : {0.0, 1.0, 1e3})
    for (double z : {-1.0, 0.0, 1.0}) {
      Element::Field f = none.get_field(r, 0.5 * r, z, 0);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(f.first[c], 0.0);
        EXPECT_EQ(f.second[c], 0.0);
      }
    }
  EXPECT_STREQ(none.get_aperture_shape(), "none");

  // Radius 0: no aperture, the hard-edge field of the s-based map at every
  // radius (the mean B0/2 in the end planes; the end kicks are a volume's).
  Solenoid thin(0.4, 0.7);
  EXPECT_STREQ(thin.get_aperture_shape(), "none");
  EXPECT_EQ(thin.get_F(), 0.0);
  EXPECT_DOUBLE_EQ(thin.get_field(0, 0, 200, 0).second[2], 0.7);
  EXPECT_DOUBLE_EQ(thin.get_field(0, 0, 0, 0).second[2], 0.35);
  EXPECT_DOUBLE_EQ(thin.get_field(0, 0, 400, 0).second[2], 0.35);
  EXPECT_EQ(thin.get_field(0, 0, 401, 0).second[2], 0.0);
  EXPECT_EQ(thin.get_field(0, 0, -1, 0).second[2], 0.0);
  for (double r : {1e-3, 1.0, 1e3}) {
    const V3 B = thin.get_field(r, -0.5 * r, 200, 0).second;
    EXPECT_EQ(B[0], 0.0);
    EXPECT_EQ(B[1], 0.0);
    EXPECT_EQ(B[2], 0.7) << r;
    EXPECT_EQ(thin.get_field(r, 0, 400, 0).second[2], 0.35) << r;
    EXPECT_EQ(thin.get_field(r, 0, 400.5, 0).second[2], 0.0) << r;
  }

  // Zero length: no field anywhere, also at the sheet's radius in its plane.
  Solenoid flat(0, 1, 0.05);
  EXPECT_EQ(flat.get_F(), 0.0);
  for (double r : {0.0, 25.0, 50.0, 100.0, 200.0}) {
    const V3 B = flat.get_field(r, 0, 0, 0).second;
    EXPECT_EQ(B[0], 0.0) << r;
    EXPECT_EQ(B[2], 0.0) << r;
  }
  // On the edge of a sheet Br diverges logarithmically: finite there.
  Solenoid s(0.2, 1, 0.05);
  const StaticVector<2> edge = s.get_field_exact(50, 100);
  EXPECT_TRUE(std::isfinite(edge[0]) && std::isfinite(edge[1]));
  EXPECT_GT(edge[0], s.get_field_exact(50, 99)[0]);
  // A table that was built once a setter ran on the default solenoid.
  Solenoid later;
  later.set_length(0.1);
  EXPECT_EQ(later.get_field(0, 0, 50, 0).second[2], 0.0);
  later.set_R(0.02);
  EXPECT_NEAR(later.get_field(0, 0, 50, 0).second[2], 0.0, 1e-300);
  later.set_KS(10, 1);
  EXPECT_NEAR(later.get_field(0, 0, 50, 0).second[2], on_axis_sheet(10 / ZLV::MeV_per_T_m, 20, 100, 0), 1e-12);
  // Values that have no field never reach GSL: a negative radius, infinite
  // or NaN coordinates.
  Solenoid negative(0.2, 1, -0.05);
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {0.0, 30.0, 50.0, 200.0, inf, nan_value})
    for (double z : {0.0, 100.0, inf}) (void)negative.get_field(x, 0, z, 0), (void)s.get_field(x, 0, z, 0);
  EXPECT_EQ(gsl_errors.load(), 0);
}

TEST(Solenoid, FewerThanOneSheetIsRefused) {
  for (int n : {0, -1, -5}) EXPECT_THROW(Solenoid(0.2, 1, 0.05, 0.06, n), ZLV::EXCEPTION) << n;
}

TEST(Solenoid, TableIsTheSameOnAnyThreadCount) {
  std::vector<StaticVector<2>> fields[2];
  int k = 0;
  for (std::size_t threads : {1, 5}) {
    ThreadCount count(threads);
    Solenoid s(0.3, 0.9, 0.04);
    for (int i = 0; i < 200; ++i) fields[k].push_back(field_at(s, 0.47 * i, 3.1 * i - 300));
    ++k;
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(fields[0][i][0], fields[1][i][0]) << i;
    EXPECT_EQ(fields[0][i][1], fields[1][i][1]) << i;
  }
}

// ------------------------------------------------------------- tracking

namespace {

// The textbook solenoid matrix (hard edges included) over a length L (m)
// with K = B0/(2 B rho) (1/m), C = cos(KL), S = sin(KL), on (x mm, x' mrad,
// y mm, y' mrad):
//   [  C^2    SC/K   SC     S^2/K ]
//   [ -K SC   C^2   -K S^2  SC    ]
//   [ -SC    -S^2/K  C^2    SC/K  ]
//   [  K S^2 -SC    -K SC   C^2   ]
std::array<double, 4> textbook(double K, double L, std::array<double, 4> const& X) {
  const double C = std::cos(K * L), S = std::sin(K * L);
  const double M[4][4] = {{C * C, S * C / K, S * C, S * S / K},
                          {-K * S * C, C * C, -K * S * S, S * C},
                          {-S * C, -S * S / K, C * C, S * C / K},
                          {K * S * S, -S * C, -K * S * C, C * C}};
  std::array<double, 4> out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i] += M[i][j] * X[j];
  return out;
}

// Extra path length (mm) of the textbook trajectory, (1/2) int (x'^2 + y'^2) ds
// over the length, by quadrature of the slopes d/ds of the matrix rows.
double extra_path(double K, double L, std::array<double, 4> const& X) {
  return 1e-3 * 0.5 * integrate(
                          [&](double s) {
                            const double c2 = std::cos(2 * K * s), s2 = std::sin(2 * K * s);
                            const double xp = -K * s2 * X[0] + c2 * X[1] + K * c2 * X[2] + s2 * X[3];
                            const double yp = -K * c2 * X[0] - s2 * X[1] - K * s2 * X[2] + c2 * X[3];
                            return xp * xp + yp * yp;
                          },
                          0, L);
}

struct Species {
  char const* what;
  double mass, Q, a;
};
const Species species[] = {{"electron", ZLV::electronmass, -1, ZLV::electron_anomalous_magnetic_moment},
                           {"proton", ZLV::protonmass, 1, ZLV::proton_anomalous_magnetic_moment},
                           {"alpha", 3727.379, 2, NAN}};

Particle particle(Species const& sp, double x, double xp, double y, double yp, double Pc) {
  Particle p(x, xp, y, yp, 0, Pc);
  p.mass = sp.mass;
  p.Q = sp.Q;
  p.N = 1;
  p.lifetime = 1e7;
  p.anomalous_magnetic_moment = sp.a;
  p.Sx = 0.6;
  p.Sz = 0.8;
  return p;
}

const double starts[][4] = {{0, 0, 0, 0}, {3, 0, 0, 0}, {0, 2, 0, 0}, {-1, 1.5, 2, -3}, {2.5, -4, -1, 0.5}};

}  // namespace

// The hard-edge map against the textbook matrix and the closed-form path
// length, for both field signs, three species and several momenta (twice
// the P/q sees half the K); N steps give the same as one.
TEST(Solenoid, HardEdgeMapIsTheTextbookMatrix) {
  ThreadCount threads(3);
  const double L = 0.4;
  for (double B0 : {0.7, -2.0, 0.0})
    for (Species const& sp : species)
      for (double Pc : {40.0, 80.0, 400.0}) {
        Solenoid s(L, B0);  // radius 0: no bore, the map alone
        std::vector<Particle> ps;
        for (auto const& X : starts) ps.push_back(particle(sp, X[0], X[1], X[2], X[3], Pc));
        const Bunch6d bunch = bunch_of(ps);
        Beam one(bunch), many(bunch);
        s.track_beam(one, false);
        s.set_nsteps(9);
        s.track_beam(many, false);
        const double K = B0 / (2 * Pc / (ZLV::MeV_per_T_m * sp.Q));
        const double beta = Pc / std::hypot(Pc, sp.mass), gamma = std::hypot(Pc, sp.mass) / sp.mass;
        for (std::size_t i = 0; i < bunch.size(); ++i) {
          // The matrix acts on u = 1000 Px/|P| (mrad), the slopes' canonical
          // partners outside the field: slopes to u, v and back.
          const double d = std::sqrt(starts[i][1] * starts[i][1] + starts[i][3] * starts[i][3] + 1e6);
          const std::array<double, 4> X{starts[i][0], 1000 * starts[i][1] / d, starts[i][2], 1000 * starts[i][3] / d};
          std::array<double, 4> want =
              K == 0 ? std::array<double, 4>{X[0] + L * X[1], X[1], X[2] + L * X[3], X[3]} : textbook(K, L, X);
          const double w = std::sqrt(1e6 - want[1] * want[1] - want[3] * want[3]);
          want[1] *= 1000 / w;
          want[3] *= 1000 / w;
          const double dt = (1000 * L + (K == 0 ? 5e-4 * L * (X[1] * X[1] + X[3] * X[3]) : extra_path(K, L, X))) / beta;
          const std::string what = std::string(sp.what) + " B0 " + std::to_string(B0) + " P " + std::to_string(Pc) +
                                   " start " + std::to_string(i);
          for (Beam const* b : {&one, &many}) {
            Particle const& p = (*b)[0].get_particle(i);
            ASSERT_TRUE(p.is_valid()) << what;
            EXPECT_NEAR(p.x, want[0], 1e-12 * 10) << what;
            EXPECT_NEAR(p.xp, want[1], 1e-12 * 100) << what;
            EXPECT_NEAR(p.y, want[2], 1e-12 * 10) << what;
            EXPECT_NEAR(p.yp, want[3], 1e-12 * 100) << what;
            EXPECT_NEAR(p.t, dt, 1e-9) << what;
            EXPECT_NEAR(p.lifetime, 1e7 - dt / gamma, 1e-7) << what;
          }
        }
      }
}

// A backward pass undoes a forward one: coordinates, time and lifetime to
// rounding.  The spin step takes the velocity direction of the angles after
// each step, which differ between the two passes for a particle off the
// axis (by the in-body slopes, a few mrad here): its spin comes back to
// about the anomalous moment's share a gamma/(1 + gamma) of that; on the
// axis exactly.
TEST(Solenoid, BackwardPassUndoesTheForwardPass) {
  ThreadCount threads(2);
  Solenoid s(0.5, 1.3);
  s.set_nsteps(4);
  std::vector<Particle> ps;
  for (Species const& sp : species)
    for (auto const& X : starts) ps.push_back(particle(sp, X[0], X[1], X[2], X[3], 120));
  const Bunch6d bunch = bunch_of(ps);
  Beam beam(bunch);
  s.track_beam(beam, false);
  s.track_beam(beam, true);
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    Particle const& p = beam[0].get_particle(i);
    Particle const& q = bunch.get_particle(i);
    EXPECT_NEAR(p.x, q.x, 1e-12) << i;
    EXPECT_NEAR(p.xp, q.xp, 1e-12) << i;
    EXPECT_NEAR(p.y, q.y, 1e-12) << i;
    EXPECT_NEAR(p.yp, q.yp, 1e-12) << i;
    EXPECT_NEAR(p.t, q.t, 1e-9) << i;
    EXPECT_NEAR(p.lifetime, q.lifetime, 1e-8) << i;
    const double spin_tol = i % 5 == 0 ? 1e-12 : 1e-3;
    EXPECT_NEAR(p.Sx, q.Sx, spin_tol) << i;
    EXPECT_NEAR(p.Sy, q.Sy, spin_tol) << i;
    EXPECT_NEAR(p.Sz, q.Sz, spin_tol) << i;
  }
}

// A second method: integration through a uniform longitudinal field of the
// same length with the end-field (Busch) kicks at both ends, which is the
// hard-edge solenoid.  The map is linear (paraxial): with w the slope inside
// the field (rad), the field turns the transverse motion at Q B / Pz rather
// than Q B / P, a relative w^2/2 of the angle 2 k L, which moves the end point
// of the Larmor circle (radius w / 2k) by about that angle; the path length
// differs by L w^4 / 8.  The tolerances are three times these.  The spin
// turns about Bz in both; the map's spin step takes the lab angles after the
// step instead of the slopes inside the field, which changes the transverse
// part of the precession vector by a w: exact on the axis, within 5e-3 off it.
TEST(Solenoid, HardEdgeMapMatchesIntegrationThroughAUniformFieldWithEndFields) {
  ThreadCount threads(3);
  const double L = 0.3;
  for (double B0 : {0.8, -1.5})
    for (Species const& sp : species) {
      const double Pc = 60;
      Solenoid s(L, B0);
      auto uniform = std::make_shared<UniformField>(L, V3(0.0), V3(0.0, 0.0, B0));
      ASSERT_TRUE(uniform->set_odeint_algorithm("rk8pd"));
      uniform->set_odeint_epsabs(1e-12);
      uniform->set_odeint_epsrel(0);
      uniform->set_nsteps(50);
      uniform->enable_end_fields();
      std::vector<Particle> ps;
      for (auto const& X : starts) ps.push_back(particle(sp, 0.25 * X[0], 0.25 * X[1], 0.25 * X[2], 0.25 * X[3], Pc));
      const Bunch6d bunch = bunch_of(ps);
      Beam analytic(bunch), integrated(bunch);
      s.track_beam(analytic, false);
      uniform->track_beam(integrated, false);
      const double k = B0 / (2 * Pc / (ZLV::MeV_per_T_m * sp.Q));
      const double beta = Pc / std::hypot(Pc, sp.mass);
      for (std::size_t i = 0; i < bunch.size(); ++i) {
        Particle const& o = bunch.get_particle(i);
        const double w = 1e-3 * std::hypot(o.xp + k * o.y, o.yp - k * o.x);  // rad
        const double angle = std::fabs(2 * k * L) * w * w / 2;
        const double tol_slope = 3 * angle * w * 1e3 + 1e-9, tol_pos = 3 * angle * w * 1e3 / (2 * std::fabs(k)) + 1e-9;
        const double tol_t = 3 * (1000 * L * std::pow(w, 4) / 8) / beta + 1e-9;
        Particle const& p = analytic[0].get_particle(i);
        Particle const& q = integrated[0].get_particle(i);
        const std::string what = std::string(sp.what) + " B0 " + std::to_string(B0) + " start " + std::to_string(i);
        ASSERT_TRUE(q.is_valid()) << what;
        EXPECT_NEAR(p.x, q.x, tol_pos) << what;
        EXPECT_NEAR(p.xp, q.xp, tol_slope) << what;
        EXPECT_NEAR(p.y, q.y, tol_pos) << what;
        EXPECT_NEAR(p.yp, q.yp, tol_slope) << what;
        EXPECT_NEAR(p.t, q.t, tol_t) << what;
        EXPECT_NEAR(p.lifetime, q.lifetime, tol_t) << what;
        const double spin_tol = i == 0 ? 1e-9 : 5e-3;
        EXPECT_NEAR(p.Sx, q.Sx, spin_tol) << what;
        EXPECT_NEAR(p.Sy, q.Sy, spin_tol) << what;
        EXPECT_NEAR(p.Sz, q.Sz, spin_tol) << what;
      }
    }
}

// Particles outside the aperture at the start of a step are lost there.
TEST(Solenoid, ParticlesOutsideTheBoreAreLostAtTheStartOfTheStep) {
  Solenoid s(0.4, 0.1, 0.01);  // bore radius 10 mm
  s.set_nsteps(8);
  Beam beam(bunch_of({particle(species[1], 12, 0, 0, 0, 1000),    // outside from the start
                      particle(species[1], 5, 30, 0, 0, 1000),    // leaves on the way
                      particle(species[1], 1, 0, 0, 0, 1000)}));  // stays inside
  s.track_beam(beam, false);
  EXPECT_EQ(beam[0].get_particle(0).S_lost, 0.0);
  // x grows by about 30 mrad * 0.05 m = 1.5 mm per step (the weak field
  // hardly bends it): 5 + 1.5 j > 10 first at the start of step j = 4.
  EXPECT_DOUBLE_EQ(beam[0].get_particle(1).S_lost, 4 * 0.4 / 8);
  EXPECT_TRUE(beam[0].get_particle(2).is_valid());
}

TEST(Solenoid, TrackingIsTheSameOnAnyThreadCount) {
  std::vector<Particle> ps;
  for (int i = 0; i < 50; ++i)
    ps.push_back(particle(species[i % 3], 0.1 * i - 2, 0.3 * i - 7, 1 - 0.05 * i, 0.2 * i - 4, 30 + 3 * i));
  const Bunch6d bunch = bunch_of(ps);
  Beam results[2] = {Beam(bunch), Beam(bunch)};
  Solenoid s(0.3, 1.1, 0.05);
  s.set_nsteps(5);
  int k = 0;
  for (std::size_t threads : {1, 4}) {
    ThreadCount count(threads);
    s.track_beam(results[k++], false);
  }
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    Particle const& p = results[0][0].get_particle(i);
    Particle const& q = results[1][0].get_particle(i);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.xp, q.xp);
    EXPECT_EQ(p.y, q.y);
    EXPECT_EQ(p.yp, q.yp);
    EXPECT_EQ(p.t, q.t);
    EXPECT_EQ(p.Sx, q.Sx);
  }
}

TEST(Solenoid, CloneCopiesTheTable) {
  ThreadCount threads(4);
  Solenoid s(0.2, 0.6, 0.03, 0.04, 2);
  s.set_name("S1");
  auto c = std::dynamic_pointer_cast<Solenoid>(s.clone());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get_name(), "S1");
  EXPECT_EQ(c->get_F(), s.get_F());
  for (double r : {0.0, 10.0, 35.0, 79.0, 81.0})
    for (double z : {-30.0, 0.0, 100.0, 190.0, 260.0}) {
      const V3 a = s.get_field(r, 0, z, 0).second, b = c->get_field(r, 0, z, 0).second;
      EXPECT_EQ(a[0], b[0]);
      EXPECT_EQ(a[2], b[2]);
    }
}

// Ctrl-C inside the table's fill (the host reports an interrupt from its
// second question on: the first is asked as the loop starts, the next some
// 20 ms into it) ends a setter with ZLV::Interrupted, and the solenoid keeps
// its length, field, fringe extent and aperture.
TEST(Solenoid, AnInterruptedRebuildLeavesTheSolenoidAsItWas) {
  ThreadCount threads(2);
  Solenoid s(0.2, 0.6, 0.03, 0.04, 2);
  const double F = s.get_F();
  std::vector<V3> before;
  for (double r : {0.0, 35.0, 81.0})
    for (double z : {0.0, 100.0, 260.0}) before.push_back(s.get_field(r, 0, z, 0).second);
  const std::function<void()> changes[] = {[&] { s.set_length(0.5); },     [&] { s.set_R(0.01, 0.02); },
                                           [&] { s.set_KS(100.0, 2.0); },  [&] { s.set_max_current(1e5); },
                                           [&] { s.set_current_density(3.0); }};
  for (auto const& change : changes) {
    static int polls;
    polls = 0;
    ZLV::set_interrupt_hook([] { return ++polls >= 2; });
    EXPECT_THROW(change(), ZLV::Interrupted);
    ZLV::set_interrupt_hook(nullptr);
    EXPECT_EQ(s.get_length(), 0.2);
    EXPECT_EQ(s.get_B0(), 0.6);
    EXPECT_EQ(s.get_F(), F);
    EXPECT_EQ(s.get_inner_R(), 0.03);
    EXPECT_EQ(s.get_aperture().ax, 30.0);
    std::size_t i = 0;
    for (double r : {0.0, 35.0, 81.0})
      for (double z : {0.0, 100.0, 260.0}) {
        const V3 b = s.get_field(r, 0, z, 0).second;
        EXPECT_EQ(b[0], before[i][0]);
        EXPECT_EQ(b[2], before[i][2]);
        ++i;
      }
  }
}
