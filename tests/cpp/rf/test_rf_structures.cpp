// The standing- and travelling-wave structures: on-axis sums, the
// synchronous travelling wave, I functions for evanescent harmonics,
// Maxwell's equations by finite differences, the grid cache and refusals,
// and the crest gain of an ultra-relativistic particle in an autophased
// lattice.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_bessel.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/element_test_support.hpp"
#include "rf/rf_structure_common.hpp"
#include "rf/sw_structure.hpp"
#include "rf/tw_structure.hpp"
#include "lattice/lattice.hpp"
#include "support/rf_structure_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"

using namespace element_test;

namespace {

// GSL's default error handler aborts the process, which would end the whole run at the first
// Bessel function error; with it off, GSL returns a status code instead. googletest takes
// ownership of the registered object and runs SetUp before the first test.
class GslStatusCodes : public ::testing::Environment {
 public:
  void SetUp() override { gsl_set_error_handler_off(); }
};
::testing::Environment* const gsl_status_codes = ::testing::AddGlobalTestEnvironment(new GslStatusCodes);

constexpr double f_Hz = 3e9;
// ZLV::s / f_Hz is the wavelength in mm, 99.9 at 3 GHz, which makes k about 0.0629 per mm.
const double k = ZLV::two_pi * f_Hz / ZLV::s;  // 1/mm
const double lambda_m = ZLV::s / f_Hz / ZLV::mm_per_m;
const double c = ZLV::clight;
const double two_thirds_pi = ZLV::two_pi / 3;

// The analytic (r, z) field of a structure as a Cartesian field function.
template <class S>
rf_test::FieldFunction analytic(S const& s) {
  // The lambda holds the structure by reference, so the structure must outlive the returned
  // function. The components passed on are Ez, Er and B_theta, with a zero static field.
  return [&s](double x, double y, double z) {
    const auto f = s.get_field_analytic(std::hypot(x, y), z);
    return rf_test::six(rf_structure::cartesian(x, y, f.first[2], f.first[0], f.second[1], StaticVector<3>()));
  };
}

void expect_maxwell(rf_test::FieldFunction const& f, char const* what) {
  // Radii of 3.6, 15 and 25.5 mm in three different quadrants, so a wrong sign in the azimuthal
  // projection would show.
  for (auto p : {std::array<double, 3>{3.0, 2.0, 7.0}, std::array<double, 3>{-12.0, 9.0, 21.0},
                 std::array<double, 3>{5.0, -25.0, 40.0}}) {
    const auto res = rf_test::maxwell_residuals(f, p, k, 1e-2);
    EXPECT_LT(res.divE, 1e-7) << what;
    EXPECT_LT(res.divB, 1e-7) << what;
    EXPECT_LT(res.faraday, 1e-7) << what;
    EXPECT_LT(res.ampere, 1e-7) << what;
  }
}

// Expects a structure whose t0 is still unset, since the lattice then autophases it on this first
// track. At 1e6 MeV/c an electron's speed is within about 1e-13 of c, so the change of Pc equals
// the energy gain.
double crest_gain(std::shared_ptr<Element> structure) {
  Lattice line;
  line.append_ref(structure);
  const double Pc = 1e6;
  return line.track(bunch_of({electron(0, 0, 0, 0, 0, Pc)})).get_particle(0).Pc - Pc;
}

}  // namespace

// ------------------------------------------------------------ standing wave

TEST(SWStructure, OnAxisIsTheFourierSumAndOffAxisSolvesMaxwell) {
  const std::vector<double> a{1e7, -3e6, 2e6};
  for (double N : {2.0, -2.0}) {
    // In cells of lambda/2, harmonic n has kz = n pi/L = n k, so the radial wave numbers are 0,
    // sqrt(3) k and sqrt(8) k.
    SW_Structure s(a, f_Hz, lambda_m / 2, N);  // harmonic 1 propagates, 2 and 3 are evanescent
    s.set_t0(0);
    const double L = lambda_m / 2 * 1000;
    EXPECT_NEAR(s.get_length(), 2 * lambda_m / 2, 1e-15);
    for (double z : {3.3, 17.1, 61.0, 88.8}) {
      // A negative N starts the pattern half a cell in. For z = 88.8 the sum is taken at 113.8 mm,
      // beyond the 99.9 mm of the two cells, where the sines simply continue.
      const double zz = N < 0 ? z + L / 2 : z;
      double want = 0;
      for (std::size_t j = 0; j < a.size(); ++j) want += a[j] * std::sin((j + 1) * ZLV::pi * zz / L);
      // The tolerance below covers the smoothing of the three harmonics added up: 1.6e-4 of 1e7,
      // 6.6e-4 of 3e6 and 1.5e-3 of 2e6 make about 6600 V/m, under the 8000 allowed.
      const auto f = s.get_field_complex(0, 0, z, 0);
      // The bicubic B-spline smooths a harmonic by (kz h)^2/6 with h = L/100:
      // 1.5e-3 of the third one, 6.6e-4 of the second.
      EXPECT_NEAR(f.first[2].real(), want, 8e-4 * 1e7) << z;
      EXPECT_EQ(f.first[0].real(), 0.0);
      EXPECT_EQ(f.second[0].real(), 0.0);
      // The grid off the axis against the analytic series.
      const double x = 13.7, y = 6.1;
      const auto g = s.get_field_complex(x, y, z, 0);
      const auto e = analytic(s)(x, y, z);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(g.first[i].real(), e[i].real(), 1e-3 * 1e7) << z;
        EXPECT_NEAR(g.second[i].imag(), e[3 + i].imag(), 1e-3 * 1e7 / c) << z;  // B in quadrature at phase 0
      }
    }
    expect_maxwell(analytic(s), N > 0 ? "SW" : "SW shifted");
  }
}

TEST(SWStructure, EvanescentHarmonicsGrowWithRadius) {
  // n = 3 in lambda/2 cells: kz = 3k, I functions.
  SW_Structure s(std::vector<double>{0, 0, 1e6}, f_Hz, lambda_m / 2, 1);
  // kr = sqrt(kz^2 - k^2) with kz = 3k. At 20 mm kr r is 3.56, where I0 has grown to about 7.7.
  const double kr = std::sqrt(8.0) * k, r = 20.0;
  const double z = lambda_m / 2 * 1000 / 6;  // sin(3 pi z/L) = 1
  const auto f = s.get_field_analytic(r, z);
  EXPECT_NEAR(f.first[2].real(), 1e6 * gsl_sf_bessel_I0(kr * r), 1e-9 * 1e6 * gsl_sf_bessel_I0(kr * r));
  EXPECT_GT(f.first[2].real(), 1e6);
}

TEST(SWStructure, OneHarmonicGainsHalfTheAmplitudeOverTheLength) {
  const double a0 = 1e7, N = 3;
  auto s = std::make_shared<SW_Structure>(a0, f_Hz, lambda_m / 2, N);
  s->set_nsteps(300);
  // The crest particle sees sin^2(k z), whose mean over whole cells is 1/2. With D = 149.9 mm the
  // expected gain is 0.75 MeV.
  const double D_mm = N * lambda_m / 2 * 1000;
  // q a0 D/2 (V/m mm -> MeV: 1e-9); the bicubic smoothing along z costs
  // (kz h)^2/6 with h = L/100: 1.6e-4.
  EXPECT_NEAR(crest_gain(s), a0 * D_mm / 2 * 1e-9, 2.5e-4 * a0 * D_mm / 2 * 1e-9);
}

TEST(SWStructure, CacheAndCellLength) {
  const std::vector<double> a{2e6, 1e6};
  // Grids from earlier tests stay in the class-wide table, so only the growth is checked. The
  // coefficients and cell length must not be used by another test in this process, or the count
  // would not rise.
  const std::size_t before = SW_Structure::field_table.size();
  SW_Structure s1(a, f_Hz, 0.05, 2), s2(a, f_Hz, 0.05, 2);
  EXPECT_EQ(s1.get_grid(), s2.get_grid());
  EXPECT_EQ(std::dynamic_pointer_cast<SW_Structure>(s1.clone())->get_grid(), s1.get_grid());
  EXPECT_EQ(SW_Structure::field_table.size(), before + 1);
  s2.set_coefficients(a);
  EXPECT_EQ(SW_Structure::field_table.size(), before + 1);
  s2.set_z0(0.01);
  s2.set_cell_length(0.07);
  SW_Structure fresh(a, f_Hz, 0.07, 2);
  EXPECT_EQ(s2.get_grid(), fresh.get_grid());
  // The new cell length moves z1 to the new full length, 2 x 0.07 = 0.14 m, while z0 keeps its
  // value.
  EXPECT_NEAR(s2.get_z1(), 0.14, 1e-15);
  EXPECT_NEAR(s2.get_z0(), 0.01, 1e-15);
  EXPECT_NE(s1.get_grid(), s2.get_grid());
}

TEST(SWStructure, RefusesInputWithoutAGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(SW_Structure(1.0, 0, 0.05, 1), ZLV::EXCEPTION);
  EXPECT_THROW(SW_Structure(1.0, f_Hz, 0, 1), ZLV::EXCEPTION);
  // A hundredth of a cell is a single node spacing of L/100 along z.
  EXPECT_THROW(SW_Structure(1.0, f_Hz, 0.05, 0.01), ZLV::EXCEPTION);
  EXPECT_THROW(SW_Structure(nan, f_Hz, 0.05, 1), ZLV::EXCEPTION);
  SW_Structure s(1.0, f_Hz, 0.05, 1);
  // A refused setter must leave the object as it was, with the same grid and the single old
  // coefficient.
  auto grid = s.get_grid();
  EXPECT_THROW(s.set_coefficients({1.0, nan}), ZLV::EXCEPTION);
  EXPECT_THROW(s.set_cell_length(-1), ZLV::EXCEPTION);
  EXPECT_EQ(s.get_grid(), grid);
  EXPECT_EQ(s.get_coefficients().size(), 1u);
  SW_Structure empty;
  EXPECT_EQ(empty.get_length(), 0.0);
  EXPECT_EQ(std::abs(std::complex<double>(empty.get_field_complex(0, 0, 0, 0).first[2])), 0.0);
}

// ------------------------------------------------------------ travelling wave

TEST(TWStructure, SynchronousHarmonicIsSeenAtConstantPhase) {
  const double a0 = 1e7;
  TW_Structure s(a0, 0, f_Hz, two_thirds_pi, 3);
  s.set_t0(0);
  EXPECT_NEAR(s.get_cell_length(), lambda_m / 3, 1e-15);
  for (double phase : {0.0, 1.0, 2.5})
    for (double z : {1.7, 40.3, 99.1}) {
      s.set_phi(phase);
      // At t = 0 the wave reads sin(phase - k z). A particle at speed c arrives later by just the
      // time that cancels k z, hence the constant phase.
      EXPECT_NEAR(s.get_field(0, 0, z, 0).first[2], a0 * std::sin(phase - k * z), 2e-4 * a0) << z;
    }
  expect_maxwell(analytic(s), "TW synchronous");
}

TEST(TWStructure, BackwardHarmonicTakesIFunctions) {
  TW_Structure s(std::vector<double>{1e6, 0}, -1, f_Hz, two_thirds_pi, 1);
  const double L = lambda_m / 3 * 1000;
  // Harmonic n has kz = (1 + 3n) k here, so n = -1 gives -2k and kr = sqrt(3) k.
  const double kz = (two_thirds_pi - ZLV::two_pi) / L;
  EXPECT_LT(kz, 0);
  const double kr = std::sqrt(kz * kz - k * k), r = 15;
  const auto f = s.get_field_analytic(r, 0);
  // The amplitude at z = 0 is -i a I0(kr r); times e^{i phase} its real part is a sin(phase) I0(kr
  // r), as in the synchronous case.
  EXPECT_NEAR(f.first[2].imag(), -1e6 * gsl_sf_bessel_I0(kr * r), 1e-9 * 1e6 * gsl_sf_bessel_I0(kr * r));
  expect_maxwell(analytic(s), "TW backward");
  TW_Structure shifted(std::vector<double>{1e6, 3e5, -2e5}, 0, f_Hz, two_thirds_pi, -1);
  expect_maxwell(analytic(shifted), "TW three harmonics, shifted");
}

TEST(TWStructure, SynchronousGainIsTheAmplitudeTimesTheLength) {
  const double a0 = 1e7, N = 3;
  auto s = std::make_shared<TW_Structure>(a0, 0, f_Hz, two_thirds_pi, N);
  s->set_nsteps(300);
  const double D_mm = N * lambda_m / 3 * 1000;
  // No factor 1/2 as for the standing wave, because the phase stays on crest throughout: D = 99.9
  // mm gives about 1 MeV.
  EXPECT_NEAR(crest_gain(s), a0 * D_mm * 1e-9, 1.5e-4 * a0 * D_mm * 1e-9);
}

TEST(TWStructure, TheFirstHarmonicAloneMakesANewGrid) {
  const std::size_t before = TW_Structure::field_table.size();
  TW_Structure a(std::vector<double>{1e6, 2e5}, 0, f_Hz, two_thirds_pi, 1);
  TW_Structure b(std::vector<double>{1e6, 2e5}, -1, f_Hz, two_thirds_pi, 1);
  TW_Structure c2(std::vector<double>{1e6, 2e5}, 0, f_Hz, two_thirds_pi, 1);
  EXPECT_NE(a.get_grid(), b.get_grid());
  EXPECT_EQ(a.get_grid(), c2.get_grid());
  // Three structures add two entries: the first harmonic is part of what identifies a grid, so b
  // gets its own while c2 shares that of a.
  EXPECT_EQ(TW_Structure::field_table.size(), before + 2);
  c2.set_coefficients({1e6, 2e5}, -1);
  EXPECT_EQ(c2.get_grid(), b.get_grid());
  EXPECT_EQ(c2.get_first_harmonic(), -1);
  // The cell length is proportional to the phase advance, so zero or a negative advance leaves no
  // cell to build a grid on.
  EXPECT_THROW(TW_Structure(1.0, 0, f_Hz, 0.0, 1), ZLV::EXCEPTION);
  EXPECT_THROW(TW_Structure(1.0, 0, f_Hz, -1.0, 1), ZLV::EXCEPTION);
  EXPECT_THROW(TW_Structure(1.0, 0, -f_Hz, 1.0, 1), ZLV::EXCEPTION);
}
