// The pillbox cavity: its analytic modes against Maxwell's equations and the
// TM010 closed form, the grid against the analytic field, the radius, axis
// and window rules, the class-wide grid cache, the refusals, and the energy
// gain and transverse kick of a beam in an autophased lattice.
//
// Grids are 203 x 203 x trunc(101 |N|) nodes and live until the process
// exits, so the cavities here have a fraction of a cell (two to ten planes).

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_bessel.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "support/element_test_support.hpp"
#include "rf/pillbox_cavity.hpp"
#include "lattice/lattice.hpp"
#include "support/rf_structure_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"

using namespace element_test;

namespace {

class GslStatusCodes : public ::testing::Environment {
 public:
  void SetUp() override { gsl_set_error_handler_off(); }
};
::testing::Environment* const gsl_status_codes = ::testing::AddGlobalTestEnvironment(new GslStatusCodes);

constexpr double f_Hz = 1.3e9;
const double k = ZLV::two_pi * f_Hz / ZLV::s;  // 1/mm
const double R_mm = 2.40483 / k;
const double c = ZLV::clight;

MatrixNd single(std::size_t rows, std::size_t columns, std::size_t m, std::size_t j, double A) {
  MatrixNd M(rows, columns, 0.0);
  M(m, j) = A;
  return M;
}

rf_test::FieldFunction analytic(Pillbox_Cavity const& cavity) {
  return [&cavity](double x, double y, double z) { return rf_test::six(cavity.get_field_analytic(x, y, z)); };
}

}  // namespace

// ------------------------------------------------------------ the modes

TEST(PillboxCavity, Tm010MatchesTheClosedFormAtEveryPhase) {
  const double E0 = 2e7;
  Pillbox_Cavity cavity(MatrixNd{{E0}}, f_Hz, 0.1, 0.05);
  cavity.set_t0(0);
  const double z = 2.3;
  for (double phase_deg : {0.0, 37.0, 90.0, 200.0}) {
    cavity.set_phid(phase_deg);
    const double phase = phase_deg * ZLV::pi / 180;
    for (double r : {0.0, 13.7, 41.9, 80.3}) {
      // off the grid nodes and at 30 degrees azimuth
      const double x = r * std::cos(ZLV::pi / 6), y = r * std::sin(ZLV::pi / 6);
      const auto f = cavity.get_field(x, y, z, 0);
      const double Ez = E0 * gsl_sf_bessel_J0(k * r) * std::cos(phase);
      const double Btheta = -(E0 / c) * gsl_sf_bessel_J1(k * r) * std::sin(phase);
      // Tricubic B-spline smoothing on a node spacing of R/101: ~1e-4.
      EXPECT_NEAR(f.first[2], Ez, 3e-4 * E0) << r;
      EXPECT_NEAR(f.first[0], 0, 1e-9 * E0);
      EXPECT_NEAR(f.first[1], 0, 1e-9 * E0);
      const double Bt = -std::sin(ZLV::pi / 6) * f.second[0] + std::cos(ZLV::pi / 6) * f.second[1];
      const double Br = std::cos(ZLV::pi / 6) * f.second[0] + std::sin(ZLV::pi / 6) * f.second[1];
      EXPECT_NEAR(Bt, Btheta, 3e-4 * E0 / c) << r;
      EXPECT_NEAR(Br, 0, 1e-9 * E0 / c);
    }
  }
  // The wall: k R = 2.40483, the first zero of J0.
  cavity.set_phid(0);
  EXPECT_LT(std::fabs(cavity.get_field(R_mm, 0, z, 0).first[2]), 1e-4 * E0);
}

struct Mode {
  std::size_t m, j;
  double L_m, N;
  char const* what;
};

class PillboxMaxwell : public ::testing::TestWithParam<Mode> {};

TEST_P(PillboxMaxwell, AnalyticFieldSolvesMaxwellsEquations) {
  const Mode mode = GetParam();
  Pillbox_Cavity cavity(single(mode.m + 1, mode.j + 1, mode.m, mode.j, 1e7), f_Hz, mode.L_m, mode.N);
  const auto f = analytic(cavity);
  for (auto p : {std::array<double, 3>{11.0, 7.0, 13.0}, std::array<double, 3>{-40.0, 25.0, 61.0},
                 std::array<double, 3>{3.0, -60.0, 97.0}, std::array<double, 3>{0.2, 0.1, 30.0}}) {
    const auto res = rf_test::maxwell_residuals(f, p, k, 1e-2);
    EXPECT_LT(res.divE, 1e-7) << mode.what;
    EXPECT_LT(res.divB, 1e-7) << mode.what;
    EXPECT_LT(res.faraday, 1e-7) << mode.what;
    EXPECT_LT(res.ampere, 1e-7) << mode.what;
  }
}

// L = 200 mm: kz_1 = 0.0157 < k propagates, kz_2 = 0.0314 > k is evanescent;
// L = 100 mm: kz_1 > k; L = lambda/2: kz_1 = k (kappa = 0).
const double half_wavelength_m = ZLV::s / f_Hz / 2 / ZLV::mm_per_m;
INSTANTIATE_TEST_SUITE_P(
    Modes, PillboxMaxwell,
    ::testing::Values(Mode{0, 0, 0.2, 0.02, "TM010"}, Mode{0, 1, 0.2, 0.02, "m0 propagating"},
                      Mode{0, 2, 0.2, 0.02, "m0 evanescent"}, Mode{1, 0, 0.2, 0.02, "m1 kz 0"},
                      Mode{1, 1, 0.2, 0.02, "m1 propagating"}, Mode{1, 2, 0.2, 0.02, "m1 evanescent"},
                      Mode{2, 1, 0.2, 0.02, "m2 propagating"}, Mode{2, 1, 0.1, 0.02, "m2 evanescent"},
                      Mode{1, 1, 0.2, -0.02, "m1 shifted"}, Mode{0, 2, 0.2, -0.02, "m0 evanescent shifted"},
                      Mode{0, 1, half_wavelength_m, 0.02, "m0 kz = k"},
                      Mode{2, 1, half_wavelength_m, 0.02, "m2 kz = k"}));

TEST(PillboxCavity, DipoleKeepsItsTransverseFieldOnTheAxis) {
  // A dipole (m = 1) row has a uniform transverse field at r = 0: the axis
  // value is the limit of its neighbourhood, and the grid gives it too.
  Pillbox_Cavity cavity(single(2, 2, 1, 1, 1e7), f_Hz, 0.2, 0.05);
  cavity.set_t0(0);
  const double z = 5.0;
  const auto axis = cavity.get_field_analytic(0, 0, z);
  const auto near = cavity.get_field_analytic(1e-6, 1e-6, z);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(axis.first[i].real(), near.first[i].real(), 1e-6 * 1e7);
    EXPECT_NEAR(axis.second[i].imag(), near.second[i].imag(), 1e-6 * 1e7 / c);
  }
  EXPECT_GT(std::fabs(axis.first[0].real()), 1e3);
  EXPECT_GT(std::fabs(axis.second[1].imag()), 1e-6);
  const auto f = cavity.get_field_complex(0, 0, z, 0);
  EXPECT_NEAR(f.first[0].real(), axis.first[0].real(), 1e-3 * std::fabs(axis.first[0].real()));
  EXPECT_NEAR(f.second[1].imag(), axis.second[1].imag(), 1e-3 * std::fabs(axis.second[1].imag()));
}

TEST(PillboxCavity, GridMatchesTheAnalyticFieldOffTheNodes) {
  MatrixNd M{{1e7, 3e6, 0}, {0, 2e6, 1e6}, {5e5, 0, 4e5}};
  Pillbox_Cavity cavity(M, f_Hz, 0.2, 0.1);  // 10 planes over 20 mm
  cavity.set_t0(0);
  double scale = 0;
  for (double x : {-70.3, -20.1, 0.37, 33.3, 61.9})
    for (double y : {-50.5, 0.0, 12.2, 44.4})
      for (double z : {0.9, 7.7, 14.3}) {
        const auto a = rf_test::six(cavity.get_field_analytic(x, y, z));
        const auto g = rf_test::six(cavity.get_field_complex(x, y, z, 0));
        for (int i = 0; i < 3; ++i) {
          scale = std::max(scale, std::abs(a[i]));
          EXPECT_NEAR(g[i].real(), a[i].real(), 2e-3 * 1e7) << x << " " << y << " " << z << " E" << i;
          // B e^{i 0}: the imaginary amplitude stays imaginary.
          EXPECT_NEAR(g[3 + i].imag(), a[3 + i].imag(), 2e-3 * 1e7 / c) << x << " " << y << " " << z << " B" << i;
          EXPECT_EQ(g[3 + i].real(), 0.0);
        }
      }
  EXPECT_GT(scale, 1e6);
}

// The grid's nodes sit at x = (i - 101) R/101, y = (j - 101) R/101 and
// z = l |N| L/(nz - 1) along the cavity pattern.
struct GridCase {
  MatrixNd M;
  double L_m, N;
  char const* what;
};

class PillboxGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(PillboxGrid, NodesHoldTheAnalyticFieldToRounding) {
  // The grid is built mode by mode as transverse patterns times cos or sin
  // along z; at its nodes it holds the mode sum evaluated point by point.
  GridCase const& c = GetParam();
  Pillbox_Cavity cavity(c.M, f_Hz, c.L_m, c.N);
  Pillbox_Cavity::Grid const& grid = *cavity.get_grid();
  const double R = cavity.get_radius() * 1000, length = std::fabs(c.N) * c.L_m * 1000;
  const std::size_t nz = grid.size3();
  ASSERT_EQ(grid.size1(), 203u);
  ASSERT_EQ(nz, static_cast<std::size_t>(std::fabs(c.N) * 101));
  double scale[5] = {0, 0, 0, 0, 0}, worst[5] = {0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 203; i += 7)
    for (std::size_t j = 0; j < 203; j += 5)
      for (std::size_t l = 0; l < nz; ++l) {
        const double x = (double(i) - 101) * R / 101, y = (double(j) - 101) * R / 101;
        const auto a = cavity.get_field_analytic(x, y, double(l) * length / double(nz - 1));
        const double expected[5] = {a.first[0].real(), a.first[1].real(), a.first[2].real(), a.second[0].imag(),
                                    a.second[1].imag()};
        for (int q = 0; q < 5; ++q) {
          scale[q] = std::max(scale[q], std::fabs(expected[q]));
          worst[q] = std::max(worst[q], std::fabs(grid(i, j, l)[q] - expected[q]));
        }
      }
  for (int q = 0; q < 5; ++q) {
    EXPECT_GT(scale[q], 0.0) << c.what << " component " << q;
    EXPECT_LE(worst[q], 1e-14 * scale[q]) << c.what << " component " << q;
  }
}

// Propagating and evanescent orders, the three azimuthal orders, kz = k
// (monopole and quadrupole), zero amplitudes among them, and the half-cell
// shift of N < 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, PillboxGrid,
    ::testing::Values(GridCase{MatrixNd{{1e7, 3e6}}, 0.1, 0.05, "1 x 2"},
                      GridCase{MatrixNd{{1e7, 3e6, 0}, {0, 2e6, 1e6}, {5e5, 0, 4e5}}, 0.2, 0.1, "3 x 3"},
                      GridCase{MatrixNd{{1e7, 3e6, 1e6}, {2e6, 1e6, 5e5}}, 0.2, -0.06, "2 x 3 shifted"},
                      GridCase{MatrixNd{{1e7, 4e6}, {0, 0}, {0, 1e6}}, half_wavelength_m, 0.04, "kz = k"}));

TEST(PillboxCavity, Tm010GridNodesAreTheClosedForm) {
  // Ez = E0 J0(k r) cos(phase) and B_theta = -(E0/c) J1(k r) sin(phase): the
  // nodes hold E0 J0(k r) and the imaginary amplitude b of B, whose real
  // field is -b sin(phase), so b_theta = (E0/c) J1(k r); the same on every
  // plane.
  const double E0 = 2e7;
  Pillbox_Cavity cavity(MatrixNd{{E0}}, f_Hz, 0.1, 0.04);
  Pillbox_Cavity::Grid const& grid = *cavity.get_grid();
  const double R = cavity.get_radius() * 1000;
  for (std::size_t i = 0; i < 203; i += 3)
    for (std::size_t j = 0; j < 203; j += 4)
      for (std::size_t l = 0; l < grid.size3(); ++l) {
        const double x = (double(i) - 101) * R / 101, y = (double(j) - 101) * R / 101, r = std::hypot(x, y);
        Pillbox_Cavity::Node const& n = grid(i, j, l);
        EXPECT_NEAR(n[2], E0 * gsl_sf_bessel_J0(k * r), 1e-13 * E0);
        EXPECT_EQ(n[0], 0.0);
        EXPECT_EQ(n[1], 0.0);
        // b = b_theta theta^, theta^ = (-y, x)/r.
        const double Bt = (E0 / c) * gsl_sf_bessel_J1(k * r);
        EXPECT_NEAR(n[3], r > 0 ? -Bt * y / r : 0.0, 1e-13 * E0 / c);
        EXPECT_NEAR(n[4], r > 0 ? Bt * x / r : 0.0, 1e-13 * E0 / c);
      }
}

TEST(PillboxCavity, NegativeCellCountShiftsByHalfACell) {
  Pillbox_Cavity a(single(1, 2, 0, 1, 1e7), f_Hz, 0.2, 0.05), b(single(1, 2, 0, 1, 1e7), f_Hz, 0.2, -0.05);
  EXPECT_DOUBLE_EQ(a.get_length(), b.get_length());
  for (double z : {0.0, 3.0, 9.0}) {
    const auto fa = a.get_field_analytic(20, 10, z + 100), fb = b.get_field_analytic(20, 10, z);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(fa.first[i].real(), fb.first[i].real(), 1e-6 * 1e7);
      EXPECT_NEAR(fa.second[i].imag(), fb.second[i].imag(), 1e-6 * 1e7 / c);
    }
  }
}

// ------------------------------------------------------------ radius, axis, window

TEST(PillboxCavity, RadiusAndWindowRules) {
  Pillbox_Cavity cavity(MatrixNd{{1e7}}, f_Hz, 0.1, 0.05);  // 5 mm long
  cavity.set_t0(0);
  cavity.set_static_Bfield(0.1, 0.2, 0.3);
  const double R = cavity.get_radius() * 1000;
  EXPECT_NEAR(R, R_mm, 1e-9 * R_mm);
  EXPECT_TRUE(std::isnan(cavity.get_field(R * (1 + 1e-12), 0, 1, 0).first[0]));
  EXPECT_TRUE(std::isfinite(cavity.get_field(R, 0, 1, 0).first[2]));
  // On the axis a monopole has no transverse E, only the static transverse B.
  const auto axis = cavity.get_field(0, 0, 1, 0);
  EXPECT_EQ(axis.first[0], 0.0);
  EXPECT_EQ(axis.first[1], 0.0);
  EXPECT_NEAR(axis.second[0], 0.1, 1e-15);
  EXPECT_NEAR(axis.second[2], 0.3, 1e-15);
  // Outside [0, length]: zero, static field included.
  for (double z : {-0.1, 5.1}) {
    const auto f = cavity.get_field(1, 1, z, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.first[i], 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.second[i], 0.0);
  }
  // The window: z0 falls back to 0 beyond z1, z1 to the full length.
  cavity.set_z0(0.002);
  EXPECT_DOUBLE_EQ(cavity.get_z0(), 0.002);
  EXPECT_NEAR(cavity.get_length(), 0.003, 1e-15);
  // The entrance sits at z0: the field at z from the entrance is that of z0 + z.
  EXPECT_NEAR(cavity.get_field(10, 0, 1, 0).first[2], cavity.get_field_complex(10, 0, 1, 0).first[2].real(), 1e-9);
  cavity.set_z1(0.001);
  EXPECT_NEAR(cavity.get_z1(), 0.005, 1e-15);
  cavity.set_z0(0.006);
  EXPECT_EQ(cavity.get_z0(), 0.0);
  cavity.set_z1(0.004);
  cavity.set_z1(-1);
  EXPECT_NEAR(cavity.get_z1(), 0.005, 1e-15);
}

TEST(PillboxCavity, DefaultCavityHasNoField) {
  Pillbox_Cavity cavity;
  EXPECT_EQ(cavity.get_length(), 0.0);
  EXPECT_EQ(cavity.get_grid(), nullptr);
  EXPECT_EQ(cavity.get_nsteps(), 10);
  EXPECT_TRUE(cavity.get_end_fields());
  const auto f = cavity.get_field_complex(0, 0, 0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::abs(std::complex<double>(f.first[i])), 0.0);
  EXPECT_FALSE(cavity.needs_autophase());
}

// ------------------------------------------------------------ refusals

TEST(PillboxCavity, RefusesInputWithoutAGrid) {
  const MatrixNd ok{{1e7}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    MatrixNd M;
    double f, L, N;
  };
  const Case cases[] = {{ok, 0, 0.1, 1},         {ok, -1e9, 0.1, 1},  {ok, nan, 0.1, 1},
                        {ok, f_Hz, 0, 1},        {ok, f_Hz, nan, 1},  {ok, f_Hz, 0.1, 0.01},
                        {ok, f_Hz, 0.1, nan},    {MatrixNd{{nan}}, f_Hz, 0.1, 0.05},
                        {single(2, 2, 1, 1, 1.0), f_Hz, half_wavelength_m, 0.05}};
  for (auto const& cs : cases) EXPECT_THROW(Pillbox_Cavity(cs.M, cs.f, cs.L, cs.N), ZLV::EXCEPTION);

  Pillbox_Cavity cavity(ok, f_Hz, 0.1, 0.05);
  Pillbox_Cavity::Grid const* grid = cavity.get_grid();
  EXPECT_THROW(cavity.set_coefficients(MatrixNd{{nan}}), ZLV::EXCEPTION);
  EXPECT_THROW(cavity.set_cell_length(-0.1), ZLV::EXCEPTION);
  EXPECT_EQ(cavity.get_grid(), grid);
  EXPECT_EQ(cavity.get_coefficients()(0, 0), 1e7);
  EXPECT_DOUBLE_EQ(cavity.get_cell_length(), 0.1);
}

// ------------------------------------------------------------ the grid cache

TEST(PillboxCavity, EqualCavitiesShareOneGrid) {
  const MatrixNd M{{3.1e6, 1.7e6}};
  const std::size_t before = Pillbox_Cavity::field_table.size();
  std::vector<std::shared_ptr<Pillbox_Cavity>> cavities;
  for (int i = 0; i < 100; ++i) cavities.push_back(std::make_shared<Pillbox_Cavity>(M, f_Hz, 0.1, 0.03));
  EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 1);
  for (auto const& p : cavities) EXPECT_EQ(p->get_grid(), cavities[0]->get_grid());
  Pillbox_Cavity copy(*cavities[0]);
  auto clone = std::dynamic_pointer_cast<Pillbox_Cavity>(cavities[0]->clone());
  EXPECT_EQ(copy.get_grid(), cavities[0]->get_grid());
  EXPECT_EQ(clone->get_grid(), cavities[0]->get_grid());

  // The same matrix again only looks up; another shape is another field.
  cavities[1]->set_coefficients(M);
  EXPECT_EQ(cavities[1]->get_grid(), cavities[0]->get_grid());
  EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 1);
  Pillbox_Cavity column(MatrixNd{{3.1e6}, {1.7e6}}, f_Hz, 0.1, 0.03);
  EXPECT_NE(column.get_grid(), cavities[0]->get_grid());
  EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 2);
  // Changing one cavity leaves the others as they were.
  cavities[2]->set_coefficients(MatrixNd{{1.0, 2.0}});
  EXPECT_NE(cavities[2]->get_grid(), cavities[0]->get_grid());
  EXPECT_EQ(cavities[3]->get_grid(), cavities[0]->get_grid());

  // A new cell length takes the grid of a fresh cavity of that length.
  Pillbox_Cavity stretched(M, f_Hz, 0.1, 0.03);
  stretched.set_cell_length(0.15);
  Pillbox_Cavity fresh(M, f_Hz, 0.15, 0.03);
  EXPECT_EQ(stretched.get_grid(), fresh.get_grid());
  EXPECT_NEAR(stretched.get_z1(), 0.15, 1e-15);  // z0 + one cell
  fresh.set_t0(0);
  stretched.set_t0(0);
  const auto a = fresh.get_field(30, 20, 3.3, 0.4), b = stretched.get_field(30, 20, 3.3, 0.4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.first[i], b.first[i]);
}

TEST(PillboxCavity, ThreadsBuildingAtOnceGetCorrectGrids) {
  ThreadCount threads(2);
  const std::size_t before = Pillbox_Cavity::field_table.size();
  std::vector<std::unique_ptr<Pillbox_Cavity>> built(8);
  std::vector<std::thread> builders;
  for (int i = 0; i < 8; ++i)
    builders.emplace_back([&built, i] {
      built[i] = std::make_unique<Pillbox_Cavity>(MatrixNd{{1e6 * (1 + i % 2)}}, f_Hz, 0.1, 0.02);
    });
  for (auto& t : builders) t.join();
  EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 2);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(built[i]->get_grid(), built[i % 2]->get_grid());
    built[i]->set_t0(0);
    const double r = 30.3;
    EXPECT_NEAR(built[i]->get_field(r, 0, 1, 0).first[2], 1e6 * (1 + i % 2) * gsl_sf_bessel_J0(k * r), 1e-3 * 1e6);
  }
  EXPECT_NE(built[0]->get_grid(), built[1]->get_grid());
}

// ------------------------------------------------------------ beams

namespace {

double tracked_Pc(Lattice& lattice, Particle const& p) { return lattice.track(bunch_of({p})).get_particle(0).Pc; }

}  // namespace

TEST(PillboxCavity, TrackingSetsAnUnsetT0FromTheFirstBunch) {
  Pillbox_Cavity cavity(MatrixNd{{1e6}}, f_Hz, 0.1, 0.03);
  Beam empty;
  cavity.track_beam(empty, false);
  EXPECT_TRUE(cavity.t0_is_unset());  // no bunch: nothing to take it from
  Beam beam(bunch_of({electron(0, 0, 0, 0, 5.0, 10), electron(1, 0, 0, 0, 3.0, 10)}));
  beam.append(bunch_of({electron(0, 0, 0, 0, 1.0, 10)}));
  cavity.track_beam(beam, false);
  EXPECT_TRUE(cavity.t0_is_set());
  EXPECT_EQ(cavity.get_t0(), 3.0);  // the earliest time of the first bunch
}

TEST(PillboxCavity, AutophasedGainIsTheTransitTimeCrest) {
  const double E0 = 1e7, L_m = 1.0, N = 0.05;  // D = 50 mm, k D / 2 = 0.68
  auto cavity = std::make_shared<Pillbox_Cavity>(MatrixNd{{E0}}, f_Hz, L_m, N);
  cavity->set_nsteps(100);
  Lattice lattice;
  lattice.append_ref(cavity);
  const double D = N * L_m * 1000;
  const double Pc = 1e5;
  const Particle e = electron(0, 0, 0, 0, 0, Pc);
  const double gain = tracked_Pc(lattice, e) - Pc;
  EXPECT_TRUE(cavity->t0_is_set());
  // Ultra-relativistic: Delta W = |q| E0 2 sin(k D/2)/k (V/m mm -> MeV: 1e-9),
  // within the smoothing of the tricubic B-spline on the axis, (k h)^2/12
  // per transverse axis with h = R/101: 1e-4.
  EXPECT_NEAR(gain, E0 * 2 * std::sin(k * D / 2) / k * 1e-9, 1.2e-4 * gain);

  // A slower particle (200 MeV/c proton): autophase finds the best of a scan.
  auto slow = std::make_shared<Pillbox_Cavity>(MatrixNd{{E0}}, f_Hz, L_m, N);
  slow->set_nsteps(100);
  Lattice slow_line;
  slow_line.append_ref(slow);
  Particle proton = zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 0, 200);
  const double crest = tracked_Pc(slow_line, proton);
  double best = -1e300;
  for (int deg = 0; deg < 360; deg += 2) {
    slow->set_phid(deg);
    best = std::max(best, tracked_Pc(slow_line, proton));
  }
  EXPECT_GE(crest, best - 1e-7 * 200);
  EXPECT_LE(crest - best, 1e-4 * (crest - 200));
}

TEST(PillboxCavity, TransverseKickObeysPanofskyWenzel) {
  // The kick at entrance phase phi is -(1/k) grad_perp of the gain at
  // phi - 90 degrees, both tracked through the cavity.
  const double E0 = 1e7;
  auto cavity = std::make_shared<Pillbox_Cavity>(MatrixNd{{E0}}, f_Hz, 1.0, 0.05);
  cavity->set_nsteps(100);
  cavity->disable_end_fields();
  Lattice lattice;
  lattice.append_ref(cavity);
  const double Pc = 1e5, x = 20, dx = 0.5;
  lattice.track(bunch_of({electron(0, 0, 0, 0, 0, Pc)}));  // autophase on axis
  for (double phase : {0.0, 30.0, 75.0}) {
    cavity->set_phid(phase);
    const Particle out = lattice.track(bunch_of({electron(x, 0, 0, 0, 0, Pc)})).get_particle(0);
    const double kick = out.Pc * out.xp / std::sqrt(out.xp * out.xp + out.yp * out.yp + 1e6);  // MeV/c
    cavity->set_phid(phase - 90);
    const double gradient = (tracked_Pc(lattice, electron(x + dx, 0, 0, 0, 0, Pc)) -
                             tracked_Pc(lattice, electron(x - dx, 0, 0, 0, 0, Pc))) /
                            (2 * dx);  // MeV/c per mm
    const double scale = E0 * 0.05 * 1e-6;  // MeV per mm of the field
    EXPECT_NEAR(kick, -gradient / k, 2e-4 * scale) << phase;
  }
}
