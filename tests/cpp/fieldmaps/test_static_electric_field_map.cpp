// The 3-D static electric field map: a linear potential and its uniform
// field, a periodic potential recovered from its sampled field with errors
// falling with the node spacing, the mean field of a cut-off 0, refused input
// (shapes, empty axes, non-finite field values), and the energy gain of a
// particle through a uniform longitudinal field.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fieldmaps/static_electric_field_map.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "support/mesh_fields.hpp"

using element_test::ThreadCount;
using zlv_test::Grid;

namespace {

using Vec = StaticVector<3>;

// A potential periodic over the grid's own period n h along each axis (V,
// x y z in mm) and its field -grad Phi in V/m.
struct PeriodicPotential {
  double Lx, Ly, Lz;  // mm, periods
  double V0 = 250;
  double phi(double x, double y, double z) const {
    return V0 * std::sin(kx() * x) * std::cos(ky() * y) * (1 + 0.5 * std::sin(kz() * z));
  }
  Vec E(double x, double y, double z) const {
    const double sx = std::sin(kx() * x), cx = std::cos(kx() * x), sy = std::sin(ky() * y), cy = std::cos(ky() * y);
    const double fz = 1 + 0.5 * std::sin(kz() * z), dfz = 0.5 * kz() * std::cos(kz() * z);
    return Vec(-V0 * kx() * cx * cy * fz, V0 * ky() * sx * sy * fz, -V0 * sx * cy * dfz) * ZLV::mm_per_m;
  }
  double kx() const { return ZLV::two_pi / Lx; }
  double ky() const { return ZLV::two_pi / Ly; }
  double kz() const { return ZLV::two_pi / Lz; }
};

Static_Electric_FieldMap field_map(Grid const& g, std::function<Vec(double, double, double)> const& f,
                                   double cutoff = 1) {
  auto E = zlv_test::sample_vector(g, f);
  return Static_Electric_FieldMap(E[0], E[1], E[2], g.x0 / ZLV::mm_per_m, g.y0 / ZLV::mm_per_m,
                                  g.hx / ZLV::mm_per_m, g.hy / ZLV::mm_per_m, g.hz / ZLV::mm_per_m, -1, cutoff);
}

}  // namespace

// Phi = a . x (V, x in mm) is reproduced by the spline: E = -1000 a V/m.
TEST(StaticElectricFieldMap, LinearPotentialGivesMinusThousandTimesItsSlope) {
  const Grid g{5, 6, 7, -3.0, -2.0, 1.5, 1.0, 2.0};
  const Vec a(2.5, -1.25, 0.75);  // V/mm
  const Mesh3d Phi = zlv_test::sample_scalar(g, [&](double x, double y, double z) { return a[0] * x + a[1] * y + a[2] * z; });
  const Static_Electric_FieldMap m(Phi, -0.003, -0.002, 0.0015, 0.001, 0.002);
  EXPECT_EQ(m.get_E_mean()[0], 0);
  for (Vec p : {Vec(-3.0, -2.0, 0.0), Vec(0.1, 0.2, 5.5), Vec(2.9, 2.9, 11.9), Vec(3.0, 3.0, 12.0)}) {
    const auto f = m.get_field(p[0], p[1], p[2], 0);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(f.first[c], -1000 * a[c], 1e-10) << c;
      EXPECT_EQ(f.second[c], 0);
    }
  }
  const Mesh3d back = m.get_Phi();
  EXPECT_EQ(back.nodes(), Phi.nodes());
  EXPECT_EQ(m.get_nsteps(), 6);
  EXPECT_DOUBLE_EQ(m.get_z1(), 0.012);
}

TEST(StaticElectricFieldMap, UniformFieldLivesOnlyInEMean) {
  const Grid g{6, 5, 8, -5.0, -4.0, 2.0, 2.0, 2.0};
  const double E0 = 3e5;
  Static_Electric_FieldMap m = field_map(g, [&](double, double, double) { return Vec(E0, 0, 0); });
  EXPECT_EQ(m.get_E_mean()[0], E0);
  const Mesh3d Phi = m.get_Phi();
  for (double v : Phi.nodes()) EXPECT_NEAR(v, 0, 1e-9);
  EXPECT_NEAR(m.get_field(1.0, 0.5, 7.0, 0).first[0], E0, 1e-6);
  EXPECT_EQ(m.get_field(1.0, 0.5, 14.5, 0).first[0], 0);  // past the exit
  EXPECT_EQ(m.get_field(5.5, 0.5, 7.0, 0).first[0], 0);   // beyond the last x node
  m.set_length(0.020);
  EXPECT_EQ(m.get_field(5.0, 4.0, 16.0, 0).first[0], E0);  // E_mean alone beyond the last z node
}

// The field of a periodic potential, sampled on the grid of its period: the
// spectral inversion recovers the potential at the nodes, and the field
// between the nodes converges at second order.
TEST(StaticElectricFieldMap, PeriodicPotentialRecoveredFromItsField) {
  auto errors = [](std::size_t n) {
    const double h = 24.0 / static_cast<double>(n);
    const Grid g{n, n, 2 * n, 0.0, 0.0, h, h, h};
    const PeriodicPotential P{24.0, 24.0, 48.0};
    const Static_Electric_FieldMap m = field_map(g, [&](double x, double y, double z) { return P.E(x, y, z); });
    const Mesh3d Phi = m.get_Phi();
    double node = 0, field = 0;
    for (std::size_t i = 0; i < g.nx; ++i)
      for (std::size_t j = 0; j < g.ny; ++j)
        for (std::size_t k = 0; k < g.nz; ++k) {
          const Vec p = g.node(i, j, k);
          node = std::fmax(node, std::fabs(Phi(i, j, k) - P.phi(p[0], p[1], p[2])));
        }
    for (Vec p : {Vec(7.3, 11.1, 20.2), Vec(12.7, 5.9, 30.3), Vec(9.1, 13.3, 17.7)}) {
      const Vec e = m.get_field(p[0], p[1], p[2], 0).first, want = P.E(p[0], p[1], p[2]);
      for (int c = 0; c < 3; ++c) field = std::fmax(field, std::fabs(e[c] - want[c]));
    }
    return std::make_pair(node, field);
  };
  const auto coarse = errors(12), fine = errors(24);
  const double V0 = 250, E_scale = V0 * ZLV::two_pi / 24 * ZLV::mm_per_m;
  EXPECT_LT(coarse.first, 1e-12 * V0);
  EXPECT_LT(fine.first, 1e-12 * V0);
  // The spline of the raw nodes smooths a wave of 12 nodes by about 4 % per axis.
  EXPECT_LT(coarse.second, 0.12 * E_scale);
  EXPECT_LT(fine.second, 0.3 * coarse.second);
}

TEST(StaticElectricFieldMap, CutoffZeroKeepsOnlyTheMean) {
  const Grid g{8, 8, 8, 0.0, 0.0, 3.0, 3.0, 3.0};
  const PeriodicPotential P{24.0, 24.0, 24.0};
  const Vec offset(1e4, -2e4, 5e3);
  const Static_Electric_FieldMap m =
      field_map(g, [&](double x, double y, double z) { return P.E(x, y, z) + offset; }, 0);
  const Mesh3d Phi = m.get_Phi();
  for (double v : Phi.nodes()) EXPECT_EQ(v, 0);
  const Vec e = m.get_field(7.7, 8.8, 9.9, 0).first;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(e[c], offset[c], 1e-9 * std::fabs(offset[c]));
}

// A low-pass cut-off removes the short waves and keeps the long one.
TEST(StaticElectricFieldMap, CutoffDropsShortWaves) {
  const Grid g{16, 4, 4, 0.0, 0.0, 1.0, 1.0, 1.0};
  const double k1 = ZLV::two_pi / 16, k6 = 6 * k1;  // 1 and 6 waves over the period
  auto E = [&](double x, double, double) { return Vec(std::cos(k1 * x) + std::cos(k6 * x), 0, 0) * 1e3; };
  const Static_Electric_FieldMap m = field_map(g, E, 0.5);  // keeps |index| <= 4
  const Mesh3d Phi = m.get_Phi();
  for (std::size_t i = 0; i < g.nx; ++i)  // Phi = -int Ex dx = -sin(k1 x)/k1 (V, x in mm)
    EXPECT_NEAR(Phi(i, 1, 1), -std::sin(k1 * static_cast<double>(i)) / k1, 1e-12);
}

TEST(StaticElectricFieldMap, RefusesBadInputAndKeepsTheMap) {
  const Mesh3d a(4, 5, 6), other(4, 5, 7), empty(0, 5, 6);
  Mesh3d with_nan(4, 5, 6), with_inf(4, 5, 6);
  with_nan(1, 2, 3) = std::numeric_limits<double>::quiet_NaN();
  with_inf(3, 4, 5) = -std::numeric_limits<double>::infinity();
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* message;
  } cases[] = {
      {"empty Phi", [&] { Static_Electric_FieldMap m(empty); }, "mesh Phi has an empty axis (shape 0x5x6)"},
      {"Ey", [&] { Static_Electric_FieldMap(a, other, a, 0, 0, 1, 1, 1); }, "mesh Ey has shape 4x5x7, the first mesh 4x5x6"},
      {"Ez", [&] { Static_Electric_FieldMap(a, a, other, 0, 0, 1, 1, 1); }, "mesh Ez has shape 4x5x7"},
      {"empty Ex", [&] { Static_Electric_FieldMap(empty, empty, empty, 0, 0, 1, 1, 1); }, "mesh Ex has an empty axis"},
      {"NaN", [&] { Static_Electric_FieldMap(a, with_nan, a, 0, 0, 1, 1, 1); }, "field Ey is not finite at node (1, 2, 3)"},
      {"inf", [&] { Static_Electric_FieldMap(a, a, with_inf, 0, 0, 1, 1, 1); }, "field Ez is not finite at node (3, 4, 5)"},
  };
  for (auto const& c : cases) {
    testing::internal::CaptureStderr();
    try {
      c.call();
      ADD_FAILURE() << c.what << ": not refused";
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, ZLV::INPUT_ERROR) << c.what;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Static_Electric_FieldMap: ") + c.message), std::string::npos) << err;
  }
  const Grid g{4, 5, 6, 0, 0, 1, 1, 1};
  const PeriodicPotential P{4.0, 5.0, 6.0};
  Static_Electric_FieldMap m = field_map(g, [&](double x, double y, double z) { return P.E(x, y, z) + Vec(1, 2, 3); });
  const Mesh3d Phi = m.get_Phi();
  const Vec mean = m.get_E_mean();
  testing::internal::CaptureStderr();
  EXPECT_THROW(m.set_Ex_Ey_Ez(with_nan, a, a), ZLV::EXCEPTION);
  EXPECT_THROW(m.set_Ex_Ey_Ez(a, a, other), ZLV::EXCEPTION);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.get_Phi().nodes(), Phi.nodes());
  EXPECT_EQ(m.get_E_mean(), mean);
  // A NaN potential is a place no particle can be: kept, and its field is NaN.
  Mesh3d Phi_nan(4, 4, 4);
  Phi_nan(2, 2, 2) = std::numeric_limits<double>::quiet_NaN();
  const Static_Electric_FieldMap blocked(Phi_nan, 0, 0, 0.001, 0.001, 0.001);
  EXPECT_TRUE(std::isnan(blocked.get_field(1.5, 1.5, 1.5, 0).first[0]));
}

// A uniform Ez from the potential -Ez z over the map's length L: the energy
// gain is Q Ez L, and the integration covers get_length() after the
// entrance moved.
TEST(StaticElectricFieldMap, EnergyGainThroughAUniformField) {
  const double Ez = 2e6;  // V/m
  const Grid g{3, 3, 11, -1.0, -1.0, 1.0, 1.0, 10.0};
  const Mesh3d Phi = zlv_test::sample_scalar(g, [&](double, double, double z) { return -Ez * z / ZLV::mm_per_m; });
  for (double z0_m : {0.0, 0.04}) {
    Static_Electric_FieldMap m(Phi, -0.001, -0.001, 0.001, 0.001, 0.01);
    m.set_z0(z0_m);
    m.set_odeint_algorithm("rk4");
    const double L = m.get_length();
    const Particle p0 = field_element_test::particle(ZLV::protonmass, 1, 0, 0, 0, 0, 100);
    const Particle p = field_element_test::tracked(m, p0);
    const double E0 = std::hypot(p0.mass, p0.Pc), E1 = std::hypot(p.mass, p.Pc);
    EXPECT_NEAR(E1 - E0, Ez * L / 1e6, 1e-9) << z0_m;  // MeV for Q = 1
  }
}

TEST(StaticElectricFieldMap, TrackingAndPotentialDoNotDependOnTheThreadCount) {
  const Grid g{8, 8, 10, -7.0, -7.0, 2.0, 2.0, 2.0};
  const PeriodicPotential P{16.0, 16.0, 20.0, 2e3};
  Mesh3d one, eight;
  {
    ThreadCount threads(1);
    one = field_map(g, [&](double x, double y, double z) { return P.E(x, y, z); }).get_Phi();
  }
  {
    ThreadCount threads(8);
    eight = field_map(g, [&](double x, double y, double z) { return P.E(x, y, z); }).get_Phi();
  }
  for (std::size_t s = 0; s < one.size(); ++s) EXPECT_NEAR(one.data()[s], eight.data()[s], 1e-12);
  const Static_Electric_FieldMap m(one, -0.007, -0.007, 0.002, 0.002, 0.002);
  field_element_test::expect_thread_independent(m, field_element_test::mixed_bunch(50, 3, 2));
}
