// The 3-D static magnetic field map: potential round trips, the uniform
// field held in B_mean, the spectral and boundary-integral potentials of
// analytic current-free fields (div B, curl B and the field itself falling
// with the node spacing), obstacles, refused input, and a quadrupole field
// tracked in a lattice against the quadrupole's textbook matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "magnets/quadrupole.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "support/field_element_test_support.hpp"
#include "lattice/lattice.hpp"
#include "support/maxwell_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "support/closed_forms.hpp"
#include "support/mesh_fields.hpp"

using element_test::ThreadCount;
using zlv_test::Grid;

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
using Vec = StaticVector<3>;
using FieldFn = std::function<Vec(double, double, double)>;

// A map of the field f sampled on grid g (mm), built by the field route.
Static_Magnetic_FieldMap field_map(Grid const& g, FieldFn const& f, double cutoff) {
  auto B = zlv_test::sample_vector(g, f);
  return Static_Magnetic_FieldMap(B[0], B[1], B[2], g.x0 / ZLV::mm_per_m, g.y0 / ZLV::mm_per_m,
                                  g.hx / ZLV::mm_per_m, g.hy / ZLV::mm_per_m, g.hz / ZLV::mm_per_m, -1, cutoff);
}

// A current-free field: B = grad psi with psi = B0/k sin(k z) cosh(k x) (a
// harmonic function), plus the quadrupole G (y, x, 0).  mm and T.
constexpr double B0 = 0.3, k_wave = 2 * ZLV::pi / 80, G = 0.002;
Vec harmonic_field(double x, double y, double z) {
  return {B0 * std::sinh(k_wave * x) * std::sin(k_wave * z) + G * y, G * x,
          B0 * std::cosh(k_wave * x) * std::cos(k_wave * z)};
}

double max_abs_diff(Vec const& a, Vec const& b) {
  double m = 0;
  for (int c = 0; c < 3; ++c) m = std::fmax(m, std::fabs(a[c] - b[c]));
  return m;
}

// Interior test points: at least a quarter of the box from every face.
std::vector<Vec> interior_points(Grid const& g) {
  std::vector<Vec> pts;
  const Vec a = g.first(), b = g.last();
  for (double s : {0.31, 0.5, 0.67})
    for (double t : {0.29, 0.55, 0.71})
      pts.push_back({a[0] + s * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + (s + t) / 2 * (b[2] - a[2])});
  return pts;
}

}  // namespace

TEST(StaticMagneticFieldMap, PotentialsComeBackInTheirArgumentOrder) {
  Mesh3d Ax(3, 4, 5), Ay(3, 4, 5), Az(3, 4, 5), PhiM(3, 4, 5);
  for (std::size_t s = 0; s < Ax.size(); ++s) {
    Ax.data()[s] = std::sin(1.0 + s);
    Ay.data()[s] = std::cos(2.0 * s);
    Az.data()[s] = 1e3 * std::sin(0.3 * s);
    PhiM.data()[s] = -7.5 + 0.01 * s;
  }
  const Static_Magnetic_FieldMap m(Ax, Ay, Az, PhiM, 0.01, -0.02, 0.002, 0.003, 0.004, 0.0125);
  const Mesh3d got[4] = {m.get_Ax(), m.get_Ay(), m.get_Az(), m.get_PhiM()};
  const Mesh3d* want[4] = {&Ax, &Ay, &Az, &PhiM};
  for (int c = 0; c < 4; ++c) {
    ASSERT_EQ(got[c].size1(), 3u);
    ASSERT_EQ(got[c].size3(), 5u);
    for (std::size_t s = 0; s < Ax.size(); ++s)
      EXPECT_NEAR(got[c].data()[s], want[c]->data()[s], 4e-16 * (1 + std::fabs(want[c]->data()[s]))) << c;
  }
  EXPECT_EQ(m.get_nsteps(), 4);
  EXPECT_DOUBLE_EQ(m.get_length(), 0.0125);
  EXPECT_DOUBLE_EQ(m.get_x1(), 0.01 + 2 * 0.002);
  EXPECT_DOUBLE_EQ(m.get_y1(), -0.02 + 3 * 0.003);
  EXPECT_EQ(m.get_nx(), 3.0);
}

// Potentials linear in the coordinates, given in T um: the spline
// reproduces them, so B = -grad PhiM + curl A exactly.
TEST(StaticMagneticFieldMap, LinearPotentialsGiveTheirUniformField) {
  const Grid g{5, 6, 7, -4.0, -5.0, 2.0, 2.0, 3.0};
  const double a = 0.7, b = -0.4, c = 0.25;  // T
  // PhiM = -a x (T mm) -> Bx = a; A = (0, 0, b x) -> curl A = (0, -b, 0);
  // A = (-c y, 0, 0) -> curl A = (0, 0, c).
  auto PhiM = zlv_test::sample_scalar(g, [&](double x, double, double) { return -a * x * ZLV::mm_per_m; });
  auto Ax = zlv_test::sample_scalar(g, [&](double, double y, double) { return -c * y * ZLV::mm_per_m; });
  auto Az = zlv_test::sample_scalar(g, [&](double x, double, double) { return b * x * ZLV::mm_per_m; });
  const Mesh3d Ay(5, 6, 7);
  const Static_Magnetic_FieldMap m(Ax, Ay, Az, PhiM, -0.004, -0.005, 0.002, 0.002, 0.003);
  for (Vec p : {Vec(-3.1, -4.2, 0.3), Vec(0.0, 0.0, 9.0), Vec(3.9, 4.9, 17.9)}) {
    const auto f = m.get_field(p[0], p[1], p[2], 0);
    EXPECT_NEAR(f.second[0], a, 1e-14);
    EXPECT_NEAR(f.second[1], -b, 1e-14);
    EXPECT_NEAR(f.second[2], c, 1e-14);
    EXPECT_EQ(f.first[0], 0.0);
    EXPECT_NEAR(m.get_divB(p[0], p[1], p[2]), 0, 1e-15);
  }
}

TEST(StaticMagneticFieldMap, UniformFieldLivesOnlyInBMean) {
  const Grid g{6, 5, 8, -5.0, -4.0, 2.0, 2.0, 2.0};
  const double Bz = 1.25;
  Static_Magnetic_FieldMap m = field_map(g, [&](double, double, double) { return Vec(0, 0, Bz); }, 1);
  EXPECT_EQ(m.get_B_mean()[2], Bz);
  for (auto const& mesh : {m.get_PhiM(), m.get_Ax(), m.get_Ay(), m.get_Az()})
    for (double v : mesh.nodes()) EXPECT_NEAR(v, 0, 1e-12);
  EXPECT_NEAR(m.get_field(1.0, 0.5, 7.0, 0).second[2], Bz, 1e-14);
  EXPECT_EQ(m.get_field(1.0, 0.5, -0.1, 0).second[2], 0);   // before the entrance
  EXPECT_EQ(m.get_field(1.0, 0.5, 14.1, 0).second[2], 0);   // past the exit
  EXPECT_EQ(m.get_field(5.1, 0.5, 7.0, 0).second[2], 0);    // beyond the last x node
  EXPECT_EQ(m.get_field(1.0, -4.01, 7.0, 0).second[2], 0);  // before the first y node
  // A window longer than the nodes: B_mean alone beyond the last node.
  m.set_length(0.020);
  const auto beyond = m.get_field(5.0, 4.0, 16.0, 0);
  EXPECT_EQ(beyond.second[0], 0);
  EXPECT_EQ(beyond.second[2], Bz);
  // z0 moved in: the exit stays, the element shortens.
  m.set_z0(0.004);
  m.set_length(-1);
  EXPECT_NEAR(m.get_length(), 0.010, 1e-15);
  EXPECT_NEAR(m.get_z1(), 0.014, 1e-15);
}

// Spectral route of a current-free field: the interpolated field, its
// divergence (get_divB and finite differences) and its curl fall with the
// node spacing inside the map.
TEST(StaticMagneticFieldMap, SpectralFieldRouteConvergesAndKeepsMaxwell) {
  struct Errors {
    double field = 0, divB = 0, div_fd = 0, curl = 0;
  };
  auto errors = [](Grid const& g) {
    const Static_Magnetic_FieldMap m = field_map(g, harmonic_field, 1);
    Errors e;
    for (Vec p : interior_points(g)) {
      e.field = std::fmax(e.field, max_abs_diff(m.get_field(p[0], p[1], p[2], 0).second,
                                                harmonic_field(p[0], p[1], p[2])));
      e.divB = std::fmax(e.divB, std::fabs(m.get_divB(p[0], p[1], p[2])));
      const auto dc = maxwell_test::div_curl(m, p[0], p[1], p[2], 0.05 * g.hx);
      e.div_fd = std::fmax(e.div_fd, std::fabs(dc.div));
      for (double c : dc.curl) e.curl = std::fmax(e.curl, std::fabs(c));
    }
    return e;
  };
  const Grid coarse{11, 9, 21, -20.0, -16.0, 4.0, 4.0, 4.0};
  const Errors a = errors(coarse), b = errors(coarse.refined());
  // Field scale B0 = 0.3 T, gradient scale B0 k ~ 0.024 T/mm.
  EXPECT_LT(a.field, 3e-3 * B0);
  EXPECT_LT(b.field, 0.4 * a.field);
  EXPECT_LT(b.divB, 0.4 * a.divB);
  EXPECT_LT(b.div_fd, 0.4 * a.div_fd);
  EXPECT_LT(b.curl, 0.4 * a.curl);
  EXPECT_LT(b.curl, 5e-3 * B0 * k_wave);  // of the gradient scale B0 k
}

// The boundary integral on boxes of 8^3 and 16^3 nodes: no scalar potential
// (get_divB 0), and curl A reproduces a uniform field inside, up to the plain
// node sums over the faces (every face node, edges and corners included,
// with the full dS), whose error falls as the nodes get finer.
TEST(StaticMagneticFieldMap, BoundaryIntegralReproducesAUniformFieldInside) {
  const Vec B(0.2, -0.1, 1.0);
  auto error = [&](std::size_t n) {
    const double h = 20.0 / static_cast<double>(n - 1);
    const Grid g{n, n, n, -10.0, -10.0, h, h, h};
    const Static_Magnetic_FieldMap m = field_map(g, [&](double, double, double) { return B; }, 0);
    EXPECT_EQ(m.get_B_mean()[2], 0);
    const Mesh3d PhiM = m.get_PhiM();
    for (double v : PhiM.nodes()) EXPECT_EQ(v, 0);
    double worst = 0;
    for (Vec p : interior_points(g)) {
      EXPECT_EQ(m.get_divB(p[0], p[1], p[2]), 0);
      worst = std::fmax(worst, max_abs_diff(m.get_field(p[0], p[1], p[2], 0).second, B));
    }
    return worst / norm(B);
  };
  const double e8 = error(8), e16 = error(16);
  EXPECT_LT(e16, 0.1);
  EXPECT_LT(e16, 0.6 * e8);
}

// The same for the current-free field of the spectral test: the error falls
// as the faces are sampled more finely.
TEST(StaticMagneticFieldMap, BoundaryIntegralOfACurrentFreeFieldConverges) {
  auto error = [](Grid const& g) {
    const Static_Magnetic_FieldMap m = field_map(g, harmonic_field, 0);
    double e = 0;
    for (Vec p : interior_points(g))
      e = std::fmax(e, max_abs_diff(m.get_field(p[0], p[1], p[2], 0).second, harmonic_field(p[0], p[1], p[2])));
    return e;
  };
  const Grid coarse{7, 7, 9, -12.0, -12.0, 4.0, 4.0, 4.0};
  const double a = error(coarse), b = error(coarse.refined());
  EXPECT_LT(b, 0.6 * a);
}

TEST(StaticMagneticFieldMap, NaNNodesBecomeObstaclesThatLoseParticles) {
  for (double cutoff : {1.0, 0.0}) {
    const Grid g{7, 7, 9, -6.0, -6.0, 2.0, 2.0, 2.0};
    auto B = zlv_test::sample_vector(g, [](double, double, double) { return Vec(0, 0, 0.5); });
    B[1](3, 3, 4) = nan_value;  // By at the centre node
    const Static_Magnetic_FieldMap m(B[0], B[1], B[2], -0.006, -0.006, 0.002, 0.002, 0.002, -1, cutoff);
    EXPECT_TRUE(std::isnan(m.get_Ax()(3, 3, 4)) && std::isnan(m.get_PhiM()(3, 3, 4))) << cutoff;
    EXPECT_FALSE(std::isnan(m.get_Ax()(0, 0, 0))) << cutoff;
    const auto near = m.get_field(0.5, -0.5, 7.5, 0);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(near.first[c]) && std::isnan(near.second[c])) << cutoff;
    const auto far = m.get_field(-5.5, -5.5, 1.0, 0);
    EXPECT_FALSE(std::isnan(far.second[2]));
    EXPECT_EQ(far.first[0], 0);

    // A particle along the axis meets the obstacle; one near a corner does not.
    Static_Magnetic_FieldMap copy(m);
    Bunch6d bunch = element_test::bunch_of({element_test::electron(0, 0, 0, 0, 0, 100),
                                            element_test::electron(-5.5, 0, -5.5, 0, 0, 100)});
    const Bunch6d out = field_element_test::tracked(copy, bunch);
    EXPECT_FALSE(std::isnan(out.get_particle(0).S_lost)) << cutoff;
    EXPECT_LT(out.get_particle(0).S_lost, 0.008) << cutoff;
    EXPECT_TRUE(std::isnan(out.get_particle(1).S_lost)) << cutoff;
  }
}

// Every constructor and set_Bx_By_Bz refuse meshes of another shape than the
// first (the default 4 x 4 x 4 mesh of an omitted argument included) and an
// empty axis, before anything is built or changed.
TEST(StaticMagneticFieldMap, RefusesUnequalShapesAndEmptyAxes) {
  const Mesh3d a(5, 4, 6), other(5, 4, 7), empty(5, 0, 6);
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* message;
  } cases[] = {
      {"Ay", [&] { Static_Magnetic_FieldMap(a, other, a, a); }, "mesh Ay has shape 5x4x7, the first mesh 5x4x6"},
      {"Az", [&] { Static_Magnetic_FieldMap(a, a, other, a); }, "mesh Az has shape 5x4x7"},
      {"PhiM", [&] { Static_Magnetic_FieldMap(a, a, a, other); }, "mesh PhiM has shape 5x4x7"},
      {"default Ay", [&] { Static_Magnetic_FieldMap m(a); }, "mesh Ay has shape 4x4x4, the first mesh 5x4x6"},
      {"empty Ax", [&] { Static_Magnetic_FieldMap(empty, empty, empty, empty); }, "mesh Ax has an empty axis"},
      {"By", [&] { Static_Magnetic_FieldMap(a, other, a, 0, 0, 1, 1, 1); }, "mesh By has shape 5x4x7"},
      {"Bz", [&] { Static_Magnetic_FieldMap(a, a, other, 0, 0, 1, 1, 1, -1, 0); }, "mesh Bz has shape 5x4x7"},
      {"empty Bx", [&] { Static_Magnetic_FieldMap(empty, empty, empty, 0, 0, 1, 1, 1); }, "mesh Bx has an empty axis"},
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
    EXPECT_NE(err.find(std::string("Static_Magnetic_FieldMap: ") + c.message), std::string::npos) << err;
  }
  // set_Bx_By_Bz refused: the map keeps its potentials and mean field.
  const Grid g{5, 4, 6, 0, 0, 1, 1, 1};
  Static_Magnetic_FieldMap m = field_map(g, harmonic_field, 1);
  const Mesh3d Ax = m.get_Ax();
  const Vec mean = m.get_B_mean();
  testing::internal::CaptureStderr();
  EXPECT_THROW(m.set_Bx_By_Bz(a, a, other), ZLV::EXCEPTION);
  EXPECT_THROW(m.set_Bx_By_Bz(empty, empty, empty, 0), ZLV::EXCEPTION);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.get_Ax().nodes(), Ax.nodes());
  EXPECT_EQ(m.get_B_mean(), mean);
}

// A quadrupole field G (y, x, 0) on a map longer and wider than the beam,
// tracked in a lattice, against the quadrupole's own thick map; the
// difference falls with the node spacing.
TEST(StaticMagneticFieldMap, QuadrupoleFieldInALatticeMatchesTheQuadrupole) {
  const double L = 0.2, Pc = 200, K1 = 2.0;  // m, MeV/c, 1/m^2
  std::vector<Particle> ps;
  for (int i = 0; i < 6; ++i)
    ps.push_back(element_test::electron(0.8 * std::sin(1.0 + i), 0.5 * std::cos(2.0 + i), 0.7 * std::cos(0.5 + i),
                                        0.4 * std::sin(3.0 + i), 0, Pc));
  const Bunch6d bunch = element_test::bunch_of(ps);
  // The quadrupole with the strength that gives this field for P/q = Pc.
  Lattice reference;
  reference.append_ref(std::make_shared<Quadrupole>(L, Pc, K1));
  const Bunch6d want = reference.track(bunch);

  auto difference = [&](double h) {
    const std::size_t nt = static_cast<std::size_t>(std::lround(24.0 / h)) + 1;
    const std::size_t nz = static_cast<std::size_t>(std::lround(L * ZLV::mm_per_m / h)) + 1;
    const Grid g{nt, nt, nz, -12.0, -12.0, h, h, h};
    const Quadrupole q(L, Pc, K1);
    auto map = std::make_shared<Static_Magnetic_FieldMap>(
        field_map(g, [&](double x, double y, double z) { return q.get_field(x, y, z, 0).second; }, 1));
    map->set_odeint_algorithm("rk4");
    map->set_nsteps(200);
    Lattice lattice;
    lattice.append_ref(map);
    const Bunch6d got = lattice.track(bunch);
    double d = 0;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      d = std::fmax(d, std::fabs(got.get_particle(i).x - want.get_particle(i).x));
      d = std::fmax(d, std::fabs(got.get_particle(i).xp - want.get_particle(i).xp));
      d = std::fmax(d, std::fabs(got.get_particle(i).y - want.get_particle(i).y));
      d = std::fmax(d, std::fabs(got.get_particle(i).yp - want.get_particle(i).yp));
    }
    return d;
  };
  const double coarse = difference(2.0), fine = difference(1.0);
  EXPECT_LT(coarse, 0.02);  // mm and mrad, against kicks of ~1 mrad
  EXPECT_LT(fine, 0.6 * coarse);
}

TEST(StaticMagneticFieldMap, TrackingDoesNotDependOnTheThreadCount) {
  const Grid g{9, 9, 11, -8.0, -8.0, 2.0, 2.0, 2.0};
  const Static_Magnetic_FieldMap m = field_map(g, harmonic_field, 1);
  field_element_test::expect_thread_independent(m, field_element_test::mixed_bunch(50, 3, 2));
}

// The potentials of one field on 1 and 8 threads (parallel loops and FFTW's
// threads): the same to rounding.
TEST(StaticMagneticFieldMap, PotentialsDoNotDependOnTheThreadCount) {
  const Grid g{9, 10, 11, -8.0, -8.0, 2.0, 2.0, 2.0};
  for (double cutoff : {1.0, 0.0}) {
    Mesh3d one, eight;
    {
      ThreadCount threads(1);
      one = field_map(g, harmonic_field, cutoff).get_Az();
    }
    {
      ThreadCount threads(8);
      eight = field_map(g, harmonic_field, cutoff).get_Az();
    }
    for (std::size_t s = 0; s < one.size(); ++s) EXPECT_NEAR(one.data()[s], eight.data()[s], 1e-13) << cutoff;
  }
}
