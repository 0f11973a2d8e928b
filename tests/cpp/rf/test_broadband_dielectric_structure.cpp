// BroadbandDielectricStructure: the field movie against fields linear in x,
// y, z and t (which trilinear and linear-in-time interpolation reproduce
// exactly), the time range, the power scale, the slice bookkeeping of
// resize, and tracking against the energy gain Q Ez L of a uniform Ez.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "rf/broadband_dielectric_structure.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

using namespace field_element_test;

namespace {

using V3 = StaticVector<3>;
using BDS = BroadbandDielectricStructure;

// Component c (Ex, Ey, Ez, Bx, By, Bz) of a field linear in the position
// (x, y mm, longitudinal mesh position zm mm) and the time t (mm/c).
double linear_field(int c, double x, double y, double zm, double t) {
  return (1.0 + c) * 100 + (3.0 - c) * x + (0.5 + c) * y - (2.0 + 0.3 * c) * zm + (c % 2 == 0 ? 7.0 : -4.0) * t;
}

// Geometry of the linear case: 5 x 7 x 6 nodes, x from -2 mm every 1 mm,
// y from -1.5 mm every 0.5 mm, mesh z every 2 mm (0 .. 10 mm).
constexpr double x0 = -2, y0 = -1.5, hx = 1, hy = 0.5, hz = 2;  // mm
constexpr std::size_t nx = 5, ny = 7, nz = 6;

void fill_linear(BDS& s, std::size_t n, double t) {
  std::array<Mesh3d, 6> m;
  for (int c = 0; c < 6; ++c) {
    m[c] = Mesh3d(nx, ny, nz);
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t k = 0; k < nz; ++k) m[c](i, j, k) = linear_field(c, x0 + i * hx, y0 + j * hy, k * hz, t);
  }
  s.set_field_n(n, m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Four slices at t = -3, 2, 7, 12 mm/c of the linear field, window from mesh
// z = 2 mm to 10 mm, power scale 2, static fields on top.
BDS linear_structure() {
  BDS s(x0 / 1e3, y0 / 1e3, hx / 1e3, hy / 1e3, hz / 1e3, 0.010, -3, 12, 4, 2.0, 8.0);
  for (std::size_t n = 0; n < 4; ++n) fill_linear(s, n, s.get_slice_times()[n]);
  s.set_z0(0.002);
  s.set_static_Efield(1, 2, 3);
  s.set_static_Bfield(0.1, 0.2, 0.3);
  return s;
}

bool all_nan(Element::Field const& f) {
  for (int k = 0; k < 3; ++k)
    if (!std::isnan(f.first[k]) || !std::isnan(f.second[k])) return false;
  return true;
}
bool all_zero(Element::Field const& f) { return f.first == V3() && f.second == V3(); }

void expect_linear(Element::Field const& f, double x, double y, double zm, double t, double scale, V3 const& E0,
                   V3 const& B0, std::string const& what) {
  for (int k = 0; k < 3; ++k) {
    const double e = E0[k] + scale * linear_field(k, x, y, zm, t), b = B0[k] + scale * linear_field(k + 3, x, y, zm, t);
    EXPECT_NEAR(f.first[k], e, 1e-10 * (1 + std::fabs(e))) << what << " E" << k;
    EXPECT_NEAR(f.second[k], b, 1e-10 * (1 + std::fabs(b))) << what << " B" << k;
  }
}

TEST(BroadbandDielectricStructure, LinearFieldIsReproducedInsideEverySliceInterval) {
  const BDS s = linear_structure();
  ASSERT_EQ(s.get_number_of_slices(), 4u);
  const V3 E0(1.0, 2.0, 3.0), B0(0.1, 0.2, 0.3);
  int n = 0;
  for (double t : {-3.0, -2.9, 0.0, 2.0, 4.5, 6.999, 7.0, 11.3, 12.0})
    for (double x : {-2.0, -1.3, 0.0, 0.77, 2.0})
      for (double y : {-1.5, -0.2, 1.5})
        for (double z : {0.0, 1.1, 3.0, 5.7, 8.0}) {  // element z; mesh z = z + 2 mm
          expect_linear(s.get_field(x, y, z, t), x, y, z + 2, t, 2.0, E0, B0,
                        "at " + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ", " +
                            std::to_string(t));
          ++n;
        }
  EXPECT_EQ(n, 9 * 5 * 3 * 5);
}

TEST(BroadbandDielectricStructure, OutsideTheTimeRangeNaNOutsideTheMeshZero) {
  const BDS s = linear_structure();
  struct Case {
    double x, y, z, t;
    char const* expected;  // "nan" or "zero"
  } const cases[] = {
      {0, 0, 4, 12.001, "nan"},  {0, 0, 4, -3.001, "nan"},   {100, 0, 4, 13, "nan"},  // time first
      {0, 0, 4, std::numeric_limits<double>::infinity(), "nan"},
      {2.001, 0, 4, 5, "zero"},  {-2.001, 0, 4, 5, "zero"},  {0, 1.501, 4, 5, "zero"},  // no aperture
      {0, -1.501, 4, 5, "zero"}, {0, 0, -1e-9, 5, "zero"},   {0, 0, 8.001, 5, "zero"},   // window [0, 8] mm
  };
  for (auto const& c : cases) {
    const Element::Field f = s.get_field(c.x, c.y, c.z, c.t);
    const bool ok = std::string(c.expected) == "nan" ? all_nan(f) : all_zero(f);
    EXPECT_TRUE(ok) << c.x << ", " << c.y << ", " << c.z << ", " << c.t << ": " << c.expected;
  }
}

TEST(BroadbandDielectricStructure, PowerScaleAppliesToTheMeshFieldsOnly) {
  BDS s = linear_structure();
  const V3 E0(1.0, 2.0, 3.0), B0(0.1, 0.2, 0.3);
  struct Case {
    double P_map, P_actual, scale;
  } const cases[] = {{1, 1, 1}, {1, 4, 2}, {4, 1, 0.5}, {2.5, 2.5, 1}, {1, 0, 0}};
  for (auto const& c : cases) {
    s.set_P_map(c.P_map);
    s.set_P_actual(c.P_actual);
    EXPECT_EQ(s.get_P_map(), c.P_map);
    EXPECT_EQ(s.get_P_actual(), c.P_actual);
    expect_linear(s.get_field(0.3, -0.4, 2.5, 5.5), 0.3, -0.4, 4.5, 5.5, c.scale, E0, B0,
                  "P_actual/P_map = " + std::to_string(c.P_actual / c.P_map));
  }
  s.set_P_map(0);
  s.set_P_actual(1);
  EXPECT_TRUE(std::isinf(s.get_field(0.3, -0.4, 2.5, 5.5).first[0])) << "infinite scale";
}

TEST(BroadbandDielectricStructure, ResizeKeepsSlicesAndSetsTimesStepsAndDt) {
  BDS s(0, 0, 0.001, 0.001, 0.001, 0.003, 0, 10, 2);
  EXPECT_EQ(s.get_slice_times(), (std::vector<double>{0, 10}));
  EXPECT_EQ(s.get_dt(), 10);
  EXPECT_EQ(s.get_nsteps(), 1);
  Mesh3d one(4, 4, 4);
  one.fill(1.0);
  s.set_field_n(0, one, one, one, one, one, one);
  s.resize(3);
  EXPECT_EQ(s.get_slice_times(), (std::vector<double>{0, 5, 10}));
  EXPECT_EQ(s.get_dt(), 5);
  EXPECT_EQ(s.get_nsteps(), 2);
  // Slice 0 kept (1 everywhere), slices 1 and 2 new (zero): at t = 2.5 half.
  EXPECT_DOUBLE_EQ(s.get_field(1, 1, 1, 2.5).first[2], 0.5);
  EXPECT_DOUBLE_EQ(s.get_field(1, 1, 1, 7.5).first[2], 0.0);

  // set_t0 moves the times only at the next resize; set_dt changes the weight only.
  s.set_t0(2);
  EXPECT_EQ(s.get_slice_times(), (std::vector<double>{0, 5, 10}));
  s.set_dt(10);
  EXPECT_DOUBLE_EQ(s.get_field(1, 1, 1, 2.5).first[2], 0.75);  // f = 2.5/10
  s.resize(3);
  EXPECT_EQ(s.get_slice_times(), (std::vector<double>{2, 6, 10}));
  EXPECT_EQ(s.get_dt(), 4);

  // One slice: a static map at t0, no interval.  None: the static fields.
  s.set_nsteps(40);
  s.resize(1);
  EXPECT_EQ(s.get_slice_times(), (std::vector<double>{2}));
  EXPECT_EQ(s.get_dt(), 0);
  EXPECT_EQ(s.get_nsteps(), 1);
  s.resize(0);
  EXPECT_TRUE(s.get_slice_times().empty());
  EXPECT_EQ(s.get_dt(), 0);
  EXPECT_EQ(s.get_nsteps(), 1);

  // A count beyond the machine's memory fails at once and changes nothing.
  s.resize(2);
  for (std::size_t huge : {std::size_t(1) << 40, std::numeric_limits<std::size_t>::max()}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(s.resize(huge), std::bad_alloc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.get_number_of_slices(), 2u);
    EXPECT_EQ(s.get_slice_times(), (std::vector<double>{2, 10}));
    EXPECT_EQ(s.get_nsteps(), 1);
  }
}

TEST(BroadbandDielectricStructure, OneSliceIsAStaticMapAndNoSliceTheStaticFields) {
  BDS s(x0 / 1e3, y0 / 1e3, hx / 1e3, hy / 1e3, hz / 1e3, 0.010, 0, 0, 1, 1, 4);
  fill_linear(s, 0, 0);
  s.set_static_Efield(5, 0, 0);
  const V3 E0(5.0, 0.0, 0.0);
  for (double t : {-1e9, 0.0, 3.0, 1e9, std::numeric_limits<double>::quiet_NaN()})
    expect_linear(s.get_field(0.5, 0.25, 3.0, t), 0.5, 0.25, 3.0, 0, 2.0, E0, V3(), "one slice, t = " + std::to_string(t));
  EXPECT_TRUE(all_zero(s.get_field(0, 0, 10.5, 0))) << "the window still holds";

  s.resize(0);
  s.set_static_Bfield(0, 0, 0.7);
  for (double z : {-100.0, 5.0, 1e6}) {
    const Element::Field f = s.get_field(1e3, -1e3, z, 1e9);
    EXPECT_EQ(f.first, E0) << z;
    EXPECT_EQ(f.second, V3(0.0, 0.0, 0.7)) << z;
  }
  EXPECT_EQ(s.get_length(), 0.010);
  s.set_length(-1);
  EXPECT_EQ(s.get_length(), 0.0) << "no mesh without slices";
}

TEST(BroadbandDielectricStructure, MeshesOfOwnSizesReadZeroBeyondTheirExtent) {
  BDS s(0, 0, 0.001, 0.001, 0.001, 0.003, 0, 10, 2);
  Mesh3d big(4, 4, 4), small(2, 2, 2);
  big.fill(1.0);
  small.fill(3.0);
  s.set_field_n(1, big, big, small, big, big, big);
  const Element::Field in = s.get_field(0.5, 0.5, 0.5, 10), out = s.get_field(2.5, 2.5, 2.5, 10);
  EXPECT_DOUBLE_EQ(in.first[2], 3.0);
  EXPECT_DOUBLE_EQ(out.first[2], 0.0);
  EXPECT_DOUBLE_EQ(out.first[0], 1.0);
}

TEST(BroadbandDielectricStructure, SetFieldBeyondTheSlicesIsRefusedAndChangesNothing) {
  BDS s = linear_structure();
  const Element::Field before = s.get_field(0.3, 0.2, 1, 4);
  Mesh3d zero(4, 4, 4);
  testing::internal::CaptureStderr();
  EXPECT_THROW(s.set_field_n(4, zero, zero, zero, zero, zero, zero), ZLV::ValueError);
  EXPECT_THROW(s.set_field_n(5, zero, zero, zero, zero, zero, zero), ZLV::ValueError);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: first you need to call the method 'resize(N)', where 'N' is the\n       total number of "
                     "time slices needed\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.get_number_of_slices(), 4u);
  EXPECT_EQ(s.get_field(0.3, 0.2, 1, 4), before);
}

TEST(BroadbandDielectricStructure, LengthIsTheWindowBoundedByTheMesh) {
  // 11 longitudinal nodes every 1 mm: the mesh is 10 mm long.
  BDS s(0, 0, 0.001, 0.001, 0.001, 0.004, 0, 1, 2);
  Mesh3d m(2, 2, 11);
  s.set_field_n(0, m, m, m, m, m, m);
  EXPECT_DOUBLE_EQ(s.get_length(), 0.004);
  EXPECT_EQ(s.get_z0(), 0.0);
  s.set_length(-1);
  EXPECT_DOUBLE_EQ(s.get_z1(), 0.010);
  s.set_z0(0.003);
  s.set_length(1);
  EXPECT_DOUBLE_EQ(s.get_z1(), 0.010) << "bounded by the mesh";
  EXPECT_DOUBLE_EQ(s.get_length(), 0.007);
  s.set_length(0.002);
  EXPECT_DOUBLE_EQ(s.get_z1(), 0.005);
  s.set_length(-1);
  EXPECT_EQ(s.get_z0(), 0.0);
  s.set_z1(0.5);
  EXPECT_DOUBLE_EQ(s.get_z1(), 0.5) << "the setter does not bound";
  for (auto [set, get] : {std::pair{&BDS::set_x0, &BDS::get_x0}, {&BDS::set_y0, &BDS::get_y0},
                          {&BDS::set_hx, &BDS::get_hx}, {&BDS::set_hy, &BDS::get_hy}, {&BDS::set_hz, &BDS::get_hz}}) {
    (s.*set)(0.0123);
    EXPECT_DOUBLE_EQ((s.*get)(), 0.0123);
  }
}

// A structure of 2 x 2 x 11 nodes covering |x|, |y| <= 10 mm over 0.1 m.
BDS uniform_Ez_structure(double Ez, std::size_t N, double t0, double t1) {
  BDS s(-0.01, -0.01, 0.02, 0.02, 0.01, 0.1, t0, t1, N);
  Mesh3d zero(2, 2, 11), ez(2, 2, 11);
  ez.fill(Ez);
  for (std::size_t n = 0; n < N; ++n) s.set_field_n(n, zero, zero, ez, zero, zero, zero);
  return s;
}

// dE/ds = Q Ez on the axis: the gain is Q (scale Ez + static Ez) L.
TEST(BroadbandDielectricStructure, UniformEzSlicesGiveTheEnergyGainQEzL) {
  const double E0 = 15e6, L = 0.1;  // V/m, m
  struct Case {
    double P_map, P_actual, static_Ez;
    std::size_t N;
    double scale;
  } const cases[] = {{1, 1, 0, 3, 1}, {1, 4, 0, 3, 2}, {1, 1, -5e6, 2, 1}, {4, 1, 5e6, 5, 0.5}, {1, 1, 0, 1, 1}};
  for (auto const& c : cases) {
    BDS s = uniform_Ez_structure(E0, c.N, -1e6, 1e6);
    s.set_P_map(c.P_map);
    s.set_P_actual(c.P_actual);
    s.set_static_Efield(0, 0, c.static_Ez);
    s.set_odeint_algorithm("rk4");
    s.set_odeint_epsabs(1e-10);
    s.set_nsteps(50);
    for (auto [mass, Q] : {std::pair{ZLV::protonmass, 1.0}, {ZLV::electronmass, -1.0}}) {
      const Particle in = particle(mass, Q, 0, 0, 0, 0, 200);
      const Particle out = tracked(s, in);
      ASSERT_TRUE(out.is_valid());
      const double gain = Q * (c.scale * E0 + c.static_Ez) * L * ZLV::MeV_per_eV;
      EXPECT_NEAR(out.get_total_energy() - in.get_total_energy(), gain, 1e-9 * std::fabs(gain))
          << "N = " << c.N << ", scale " << c.scale << ", mass " << mass;
    }
  }
}

// The field exists only in [t0, t1]: a particle reaching t1 inside the
// structure is lost where it does, t(s) = t_in + 1000 s / beta_z.
TEST(BroadbandDielectricStructure, LeavingTheTimeRangeLosesTheParticle) {
  BDS s = uniform_Ez_structure(0, 2, 0, 150);  // 100 mm long
  s.set_odeint_algorithm("analytic");
  s.set_nsteps(200);
  const double h = s.get_length() / s.get_nsteps();
  Particle early = particle(ZLV::electronmass, -1, 0, 0, 0, 0, 2);
  Particle late = early;
  late.t = 60;
  Particle before = early;
  before.t = -1;
  const Bunch6d out = tracked(s, element_test::bunch_of({early, late, before}));
  const double beta = early.get_beta();
  const double crossing = (150 - 60) * beta / 1e3;  // m, for the late particle
  EXPECT_TRUE(out.get_particle(0).is_valid()) << "100 mm at beta " << beta << " take less than 150 mm/c";
  ASSERT_FALSE(out.get_particle(1).is_valid());
  EXPECT_GE(out.get_particle(1).S_lost, crossing - 1e-12);
  EXPECT_LE(out.get_particle(1).S_lost, crossing + h + 1e-12);
  ASSERT_FALSE(out.get_particle(2).is_valid());
  EXPECT_EQ(out.get_particle(2).S_lost, 0.0);
}

TEST(BroadbandDielectricStructure, ManyPointQueryCloneAndThreadsAgree) {
  const BDS s = linear_structure();
  const std::size_t n = 257;
  VectorNd x(n), y(n), z(n), t(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / n;
    x[i] = -2.5 + 5 * u;
    y[i] = 1.6 * std::sin(7 * u);
    z[i] = -0.5 + 9 * u;
    t[i] = -3.5 + 16 * std::fabs(std::cos(3 * u));
  }
  for (std::size_t threads : {1, 4}) {
    ThreadCount guard(threads);
    const Element::FieldMatrices F = s.get_field(x, y, z, t);
    for (std::size_t i = 0; i < n; ++i) {
      const Element::Field f = s.get_field(x[i], y[i], z[i], t[i]);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::memcmp(&F.first[i][k], &f.first[k], sizeof(double)), 0) << i;
        EXPECT_EQ(std::memcmp(&F.second[i][k], &f.second[k], sizeof(double)), 0) << i;
      }
    }
  }
  auto copy = std::dynamic_pointer_cast<BDS>(s.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_field(0.1, 0.2, 0.3, 4), s.get_field(0.1, 0.2, 0.3, 4));
  copy->resize(0);
  EXPECT_EQ(s.get_number_of_slices(), 4u) << "the copy has slices of its own";

  BDS tracked_structure = uniform_Ez_structure(8e6, 3, -1e6, 1e6);
  tracked_structure.set_nsteps(20);
  expect_thread_independent(tracked_structure, mixed_bunch(30, 5, 20));
}

}  // namespace
