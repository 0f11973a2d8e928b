/*
 * Checks the generator that turns a settings record into a matrix of macroparticles, from its
 * defaults to the finished bunch. The record tests run the set-up passes prepare_generator and
 * prepare_momentum_settings directly, in that order, and read back the fields they derive. The
 * sampling tests alter a Gaussian electron record, call make_bunch and compare column statistics
 * or single rows with closed-form values. Refusals are read through the shared error-line log, so
 * those tests look at the last line right after the call. Rows hold x, Px, y, Py, z, Pz, mass,
 * charge, particles per macroparticle and time, with momenta in MeV/c and times in mm/c.
 */
#include <gtest/gtest.h>

#include "beam_test_support.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_erf.h>

#include "beam/bunch6dt_generator.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

// GSL's default handler aborts the process on an error. The comma expression switches it off
// during static initialisation, before the tests run, and the bool exists only to give that call a
// place at namespace scope.
const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

constexpr double pi = 3.14159265358979323846;
constexpr double me = ZLV::electronmass;

using Generator = beam_test::SeededTest<424242>;

using beam_test::gaussian_electrons;

// Copies one column so that the statistics helpers can work on a plain vector; j must be below the
// column count.
std::vector<double> col(MatrixNd const& M, std::size_t j) {
  std::vector<double> v(M.rows());
  for (std::size_t i = 0; i < M.rows(); ++i) v[i] = M[i][j];
  return v;
}

// Needs at least one value: an empty vector gives 0/0, which is NaN.
double mean(std::vector<double> const& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / double(v.size());
}

// Sample covariance with the n - 1 divisor, so at least two entries are needed; a single one gives
// 0/0. The loop runs over the length of a, and b must be at least as long.
double covariance(std::vector<double> const& a, std::vector<double> const& b) {
  const double ma = mean(a), mb = mean(b);
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - ma) * (b[i] - mb);
  return s / double(a.size() - 1);
}

// Spread about the sample mean, not about zero, so an offset of the bunch does not enter.
double rms(std::vector<double> const& v) { return std::sqrt(covariance(v, v)); }

// Kinetic energy in MeV of row i, sqrt(P^2 + m^2) - m. At energies of about 1 eV two numbers near
// 0.511 are subtracted, which still leaves a relative error far below the 1e-6 used in the
// photo-emission test.
double kinetic(MatrixNd const& M, std::size_t i) {
  const double P = std::hypot(M[i][1], M[i][3], M[i][5]);
  return std::sqrt(P * P + M[i][6] * M[i][6]) - M[i][6];
}

// rms of a normal distribution cut at c sigma, in units of sigma.
double truncated_rms(double c) {
  // phi is the normal density at the cut. Cutting both tails lowers the variance from 1 to 1 - 2 c
  // phi / erf(c / sqrt 2). For c = 4, phi is 1.338e-4, the variance 0.99893 and the rms 0.99946.
  const double phi = std::exp(-c * c / 2) / std::sqrt(2 * pi);
  return std::sqrt(1 - 2 * c * phi / gsl_sf_erf(c / std::sqrt(2.0)));
}

// Compares bit for bit, with no tolerance. The shapes come first because the loops index b with
// the bounds of a. A failed ASSERT leaves only this helper, so the calling test carries on after
// it.
void expect_equal(MatrixNd const& a, MatrixNd const& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.columns(); ++j) ASSERT_EQ(a[i][j], b[i][j]) << i << "," << j;
}

// ---------------------------------------------------------------- the record

TEST(GeneratorRecord, DefaultsAreTheDocumentedOnes) {
  // No set-up pass runs here, so these are the values of a bare record. Zero marks a size that the
  // user has not given; the set-up passes derive it from another field or refuse the record.
  const Bunch6dT_Generator g;
  EXPECT_EQ(g.species, "electron");
  EXPECT_TRUE(g.noise_reduc);
  EXPECT_EQ(g.rand_generator, "halton");
  EXPECT_FALSE(g.cathode);
  for (std::string const* d : {&g.dist_z, &g.dist_pz, &g.dist_x, &g.dist_y, &g.dist_px, &g.dist_py})
    EXPECT_EQ(*d, "gaussian");
  for (double v : {g.shape_z, g.shape_t, g.shape_x, g.shape_y}) EXPECT_EQ(v, 2.0);
  for (double v : {g.c_sig_z, g.c_sig_t, g.c_sig_ekin, g.c_sig_x, g.c_sig_y, g.c_sig_px, g.c_sig_py})
    EXPECT_EQ(v, 4.0);
  for (double v : {g.q_total, g.ref_zpos, g.ref_clock, g.ref_ekin, g.sig_z, g.lz, g.rz, g.sig_t, g.lt, g.rt,
                   g.sig_ekin, g.le, g.re, g.emit_z, g.emit_t, g.cor_ekin, g.e_photon, g.phi_eff, g.sig_x,
                   g.lx, g.rx, g.x_off, g.disp_x, g.sig_y, g.ly, g.ry, g.y_off, g.disp_y, g.nemit_x,
                   g.sig_px, g.lpx, g.rpx, g.cor_px, g.nemit_y, g.sig_py, g.lpy, g.rpy, g.cor_py, g.charge,
                   g.mass, g.p_ref, g.nmacro})
    EXPECT_EQ(v, 0.0);
}

// Short forms must map to one canonical name, because later checks and messages use the canonical
// one. An empty or unknown distribution falls back to gaussian, whereas an unknown species is
// refused, as the failure table below shows.
TEST(GeneratorRecord, DistributionNamesAndSpecies) {
  struct Alias {
    char const* written;
    char const* canonical;
  };
  for (Alias const& a : {Alias{"g", "gaussian"}, Alias{"", "gaussian"}, Alias{"nonsense", "gaussian"},
                         Alias{"un", "uniform"}, Alias{"p", "parabola"}, Alias{"pl", "plateau"},
                         Alias{"r", "radial-uniform"}, Alias{"2d", "radial-gaussian"},
                         Alias{"2d-gaussian", "radial-gaussian"}, Alias{"rpa", "radial-parabola"},
                         Alias{"rpl", "radial-plateau"}, Alias{"ue", "uniform-ellipsoid"},
                         Alias{"i", "isotropic"}, Alias{"fd", "fd_300"}})
    EXPECT_EQ(normalize_distribution_name(a.written), a.canonical) << a.written;

  struct Species {
    char const* name;
    double mass, charge;
  };
  // The spellings mix capitals, plurals and two-letter abbreviations, so the match must ignore
  // case and accept a shortened name.
  for (Species const& s : {Species{"Electrons", me, -1}, Species{"PO", me, 1},
                           Species{"PROTON", ZLV::protonmass, 1}, Species{"Hy", ZLV::protonmass, 1},
                           Species{"muon", ZLV::muonmass, -1}}) {
    // prepare_generator writes into the record it is given, so each species starts from a fresh
    // one.
    Bunch6dT_Generator g = gaussian_electrons();
    g.species = s.name;
    g.ref_ekin = 2;
    ASSERT_TRUE(prepare_generator(g, 10)) << s.name;
    EXPECT_EQ(g.mass, s.mass) << s.name;
    EXPECT_EQ(g.charge, s.charge) << s.name;
    // p = sqrt(T^2 + 2 T m) with T = 2 MeV gives sqrt(4 + 4 m); for an electron that is
    // sqrt(6.044) = 2.458 MeV/c.
    EXPECT_DOUBLE_EQ(g.p_ref, std::sqrt(4 * s.mass + 4)) << s.name;
  }
}

// Derived settings of the two set-up passes, each from a record that gives
// only what the row names.
TEST(GeneratorRecord, SetUpPassesCompleteTheSizes) {
  // set edits a fresh Gaussian record, momentum_pass asks for the second set-up pass as well, and
  // check reads the completed record.
  struct Case {
    char const* name;
    std::function<void(Bunch6dT_Generator&)> set;
    bool momentum_pass;
    std::function<void(Bunch6dT_Generator const&)> check;
  };
  // Most rows clear the rms size first, so that it has to be derived from the length or emittance
  // given. The uniform rows differ in their factor: x expects lx / sqrt 3, so 3 gives 1.732, while
  // z expects lz / (2 sqrt 3), so 3.464 gives 1. An emittance is divided by the size it belongs
  // to: emit_z = 3 with sig_z = 1.5 gives an energy spread of 2.
  const Case cases[] = {
      {"uniform_x_from_length", [](auto& g) { g.dist_x = "U"; g.sig_x = 0; g.lx = 3; }, false,
       [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_x, std::sqrt(3.0)); }},
      {"uniform_z_total_length", [](auto& g) { g.dist_z = "uniform"; g.sig_z = 0; g.lz = 2 * std::sqrt(3.0); },
       false, [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_z, 1.0); }},
      {"cathode_clears_z",
       [](auto& g) { g.cathode = true; g.sig_t = 0.1; g.lz = 3; g.rz = 1; g.emit_z = 2; }, false,
       [](auto const& g) {
         // The inputs are all positive or zero, so one sum is enough to show that each of the four
         // was cleared. A cathode bunch is extended in time, not in z, and its time width must
         // survive.
         EXPECT_EQ(g.sig_z + g.lz + g.rz + g.emit_z, 0.0);
         EXPECT_EQ(g.sig_t, 0.1);
       }},
      {"no_cathode_clears_t", [](auto& g) { g.sig_t = 1; g.lt = 2; g.rt = 3; g.emit_t = 4; }, false,
       [](auto const& g) { EXPECT_EQ(g.sig_t + g.lt + g.rt + g.emit_t, 0.0); }},
      {"ellipsoid_semi_axes", [](auto& g) { g.dist_y = "ue"; g.sig_x = 0; g.lx = std::sqrt(5.0); }, false,
       [](auto const& g) {
         // Only dist_y was set to the ellipsoid. The shape couples all three planes, so naming it
         // in one has to switch the other two.
         EXPECT_EQ(g.dist_x, "uniform-ellipsoid");
         EXPECT_EQ(g.dist_z, "uniform-ellipsoid");
         // A solid ellipsoid has an rms of semi-axis / sqrt 5, so lx = sqrt 5 gives sig_x = 1. The
         // next check goes the other way, from sig_z = 1 to the semi-axis lz.
         EXPECT_DOUBLE_EQ(g.sig_x, 1.0);
         EXPECT_DOUBLE_EQ(g.lz, std::sqrt(5.0));
       }},
      {"radial_uniform_radius", [](auto& g) { g.dist_y = "r"; g.sig_x = 0; g.sig_y = 0; g.lx = 3; }, false,
       [](auto const& g) {
         // A uniformly filled disc of radius R has an rms of R/2 per plane: the radius 3 given as
         // lx yields 1.5, and y takes over the same radius.
         EXPECT_EQ(g.dist_x, "radial-uniform");
         EXPECT_EQ(g.sig_x, 1.5);
         EXPECT_EQ(g.ly, 3.0);
       }},
      {"radial_plateau_from_py",
       [](auto& g) { g.dist_py = "rpl"; g.lpy = 2; g.rpy = 0.5; g.lpx = 7; }, true,
       [](auto const& g) {
         // The plane that names the radial shape supplies its dimensions: py was set to
         // radial-plateau, so its 2 and 0.5 replace the 7 that px had.
         EXPECT_EQ(g.dist_px, "radial-plateau");
         EXPECT_EQ(g.lpx, 2.0);
         EXPECT_EQ(g.rpx, 0.5);
       }},
      {"uniform_px_from_width", [](auto& g) { g.dist_px = "u"; g.sig_px = 0; g.lpx = 3; }, true,
       [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_px, std::sqrt(3.0)); }},
      {"emittance_gives_spread", [](auto& g) { g.sig_px = 0; g.nemit_x = 2; g.sig_x = 4; }, true,
       [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_px, 2.0 / 4 * me); }},
      {"isotropic_width", [](auto& g) { g.dist_pz = "is"; g.sig_ekin = 1; }, true,
       [](auto const& g) {
         // The width of the isotropic distribution is sqrt 5 times the rms energy spread, and
         // naming it for pz carries it over to the transverse planes.
         EXPECT_DOUBLE_EQ(g.le, std::sqrt(5.0));
         EXPECT_EQ(g.dist_px, "isotropic");
       }},
      {"energy_from_emittance", [](auto& g) { g.sig_ekin = 0; g.emit_z = 3; g.sig_z = 1.5; }, true,
       [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_ekin, 2.0); }},
      {"cathode_energy_from_emittance",
       [](auto& g) { g.cathode = true; g.sig_t = 0.5; g.sig_ekin = 0; g.emit_t = 3; }, true,
       [](auto const& g) { EXPECT_DOUBLE_EQ(g.sig_ekin, 3.0 / 0.5 / 1000); }},
      {"plateau_energy_negative_rise", [](auto& g) { g.dist_pz = "pl"; g.le = 2; g.re = -1; }, true,
       [](auto const&) {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the base record keeps one row's settings from leaking into the next.
    Bunch6dT_Generator g = gaussian_electrons();
    c.set(g);
    ASSERT_TRUE(prepare_generator(g, 10));
    // The momentum pass must come second: it works with what the first pass has filled in, such as
    // the mass and the canonical names. The row with a negative energy rise has an empty check,
    // since it only asks that both passes accept le = 2 with re = -1.
    if (c.momentum_pass) {
      ASSERT_TRUE(prepare_momentum_settings(g));
    }
    c.check(g);
  }
  // Capitals reach the sequence name lower-cased; unknown names pass silently.
  Bunch6dT_Generator g = gaussian_electrons();
  g.rand_generator = "Sobol";
  g.dist_x = "nonsense";
  // The count is taken before the call, so that the comparison at the end shows that the fallback
  // to gaussian wrote no error line.
  const std::uint64_t errors = ZLV::error_line_count();
  ASSERT_TRUE(prepare_generator(g, 10));
  EXPECT_EQ(g.rand_generator, "sobol");
  EXPECT_EQ(g.dist_x, "gaussian");
  EXPECT_EQ(ZLV::error_line_count(), errors);
}

// Every way the generation can be refused: the result is empty and the last
// error line is the reason.
TEST_F(Generator, FailuresGiveAnEmptyResultAndTheirMessage) {
  // N is part of the row because a particle count of zero is itself one of the refusals.
  struct Case {
    char const* name;
    std::function<void(Bunch6dT_Generator&)> set;
    std::size_t N;
    std::string message;
  };
  // Messages are compared character by character, including their uneven spacing and capitals, so
  // rewording one in the generator means changing it here too. Names appear in the message in
  // their normalised form: species "E" is reported as 'e' and "2d" as radial-gaussian. In the
  // Fermi-Dirac row the photon energy equals the work function: an excess of exactly 0 is refused
  // too.
  const Case cases[] = {
      {"no_particles", [](auto&) {}, 0, "please define a valid number of macroparticles"},
      {"no_charge", [](auto& g) { g.q_total = 0; }, 100, "please define a valid bunch charge q_total (nC)"},
      {"species_letter", [](auto& g) { g.species = "E"; }, 100, "particle 'e' is not known"},
      {"radial_pz", [](auto& g) { g.dist_pz = "r"; }, 100,
       "given distribution 'radial-uniform' is not known for longitudinal momentum."},
      {"ellipsoid_px", [](auto& g) { g.dist_px = "ue"; }, 100,
       "given distribution uniform-ellipsoid is not known for horizontal momentum."},
      {"isotropic_y", [](auto& g) { g.dist_y = "i"; }, 100,
       "given distribution isotropic is not known for horizontal space please check!"},
      {"radial_z", [](auto& g) { g.dist_z = "2d"; }, 100,
       "given distribution radial-gaussian is not known for longitudinal space/time please check!"},
      {"gaussian_z", [](auto& g) { g.sig_z = 0; }, 100,
       "please define rms length sig_z (mm) for longitudinal gaussian z"},
      {"uniform_z", [](auto& g) { g.dist_z = "u"; g.sig_z = 0; }, 100,
       "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)"},
      {"gaussian_t", [](auto& g) { g.cathode = true; }, 100,
       "please define rms temporal length sig_t (ns) for longitudinal gaussian t"},
      {"plateau_t", [](auto& g) { g.cathode = true; g.dist_z = "pl"; g.lt = 1; }, 100,
       "please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t"},
      {"cathode_ellipsoid_x", [](auto& g) { g.cathode = true; g.dist_x = "ue"; g.sig_x = 0; }, 100,
       "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution"},
      {"ellipsoid_y", [](auto& g) { g.dist_z = "ue"; g.sig_y = 0; }, 100,
       "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution."},
      {"gaussian_x", [](auto& g) { g.sig_x = -1; }, 100,
       "please define rms horizontal length sig_x (mm) o for horizontal gaussian x"},
      {"uniform_y", [](auto& g) { g.dist_y = "u"; g.sig_y = 0; }, 100,
       "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)"},
      {"plateau_x", [](auto& g) { g.dist_x = "pl"; g.lx = 1; }, 100,
       "please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x"},
      {"radial_uniform_xy", [](auto& g) { g.dist_x = "r"; g.sig_x = g.sig_y = 0; }, 100,
       "please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution"},
      {"radial_gaussian_xy", [](auto& g) { g.dist_x = "rga"; g.sig_x = g.sig_y = 0; }, 100,
       "please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution"},
      {"radial_plateau_y", [](auto& g) { g.dist_y = "rpl"; }, 100,
       "please define valid Ly and or ry (mm) for radial-plateau transverse distribution"},
      {"isotropic_width", [](auto& g) { g.dist_px = "is"; g.sig_ekin = 0; }, 100,
       "please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution"},
      {"fd_energies", [](auto& g) { g.dist_pz = "fd"; g.e_photon = 4; }, 100,
       "please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac "
       "distribution"},
      {"fd_below_work_function", [](auto& g) { g.dist_pz = "fd"; g.e_photon = 4; g.phi_eff = 4; }, 100,
       "e_photon - phi_eff < 0 please check photon energy and work function"},
      {"radial_uniform_p", [](auto& g) { g.dist_px = "r"; g.sig_px = g.sig_py = 0; }, 100,
       "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial transverse "
       "momentum distribution"},
      {"radial_plateau_px", [](auto& g) { g.dist_px = "rpl"; }, 100,
       "please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution"},
      {"gaussian_py", [](auto& g) { g.sig_py = 0; }, 100,
       "please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py"},
      {"uniform_px", [](auto& g) { g.dist_px = "u"; g.sig_px = 0; }, 100,
       "please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal "
       "uniform (px)"},
      {"plateau_px", [](auto& g) { g.dist_px = "pl"; }, 100,
       "please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px"},
      {"gaussian_pz", [](auto& g) { g.sig_ekin = 0; }, 100,
       "please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)"},
      {"cathode_gaussian_pz", [](auto& g) { g.cathode = true; g.sig_t = 0.01; g.sig_ekin = 0; }, 100,
       "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)"},
      {"plateau_pz", [](auto& g) { g.dist_pz = "pl"; g.le = 1; }, 100,
       "please define the total energy spread width le (keV) or rise length re (keV) for longitudinal "
       "plateau pz"},
      {"cathode_chirp", [](auto& g) { g.cathode = true; g.sig_t = 0.01; g.cor_ekin = 1; }, 100,
       "it is not possible to introduce longitudinal correlation for zero bunch length"},
      // A chirp of 100 keV per mm on 1 keV electrons drives the tail below rest.
      {"chirp_below_rest", [](auto& g) { g.ref_ekin = 0.001; g.sig_ekin = 0.01; g.cor_ekin = 100; }, 100,
       "the energy is too low or energy spread to high to create chirp"},
      {"unusable_shape", [](auto& g) { g.shape_x = 0; }, 100,
       "generalized_gauss: the shape exponent must be larger than 1/171 (given 0)"},
  };
  for (Case const& c : cases) {
    Bunch6dT_Generator g = gaussian_electrons();
    c.set(g);
    // The last error line could be left over from an earlier row. Requiring the count to grow
    // proves that this call wrote it.
    const std::uint64_t before = ZLV::error_line_count();
    EXPECT_TRUE(make_bunch(g, c.N).empty()) << c.name;
    EXPECT_EQ(ZLV::last_error_line(), c.message) << c.name;
    EXPECT_GT(ZLV::error_line_count(), before) << c.name;
  }
}

// A kinetic energy below 0, or a transverse momentum above the total, stops
// the energy draw with its message at the first row that meets it: that row
// and every later one keep Pz = p_ref, and the bunch is made.
TEST_F(Generator, AFailedEnergyDrawGoesOnWithTheReferenceMomentum) {
  struct Case {
    char const* name;
    std::function<void(Bunch6dT_Generator&)> set;
    std::string message;
  };
  // ref_ekin is in MeV but sig_ekin in keV, so 0.001 and 10 mean 1 keV with a spread of 10 keV. In
  // the second row the total is p = sqrt(2 * 0.511 * 1e-6) = 1.01e-3 MeV/c, below a typical
  // transverse draw of 1.5e-3.
  const Case cases[] = {
      // 1 keV electrons with a 10 keV spread.
      {"negative_kinetic_energy", [](auto& g) { g.ref_ekin = 0.001; g.sig_ekin = 10; },
       "the kinetic energy is not enough to create given energy spread"},
      // 1 eV electrons (p = 1 keV/c) with 1.5 keV/c transverse spread.
      {"transverse_above_total", [](auto& g) { g.ref_ekin = 1e-6; g.sig_ekin = 1e-6; g.sig_px = g.sig_py = 1.5; },
       "the kinetic energy is too small or the transverse momentum is too large"},
  };
  const std::size_t N = 1000;
  for (Case const& c : cases) {
    Bunch6dT_Generator g = gaussian_electrons();
    c.set(g);
    // The rows below are compared with this value exactly, so a rearranged formula that rounds
    // differently could break the test.
    const double p_ref = std::sqrt(2 * g.ref_ekin * me + g.ref_ekin * g.ref_ekin);
    const MatrixNd M = make_bunch(g, N);
    ASSERT_EQ(M.rows(), N) << c.name;
    EXPECT_EQ(ZLV::last_error_line(), c.message) << c.name;
    // Finds the first row that holds the reference momentum, which may be row 0. If there were
    // none, first would reach N and the assertion after the loop would report that the draw never
    // failed.
    std::size_t first = 0;
    while (first < N && M[first][5] != p_ref) ++first;
    ASSERT_LT(first, N) << c.name;
    // Each later row must hold the reference too: the draw stops at the failure and does not
    // resume with the next particle.
    for (std::size_t i = first; i < N; ++i) ASSERT_EQ(M[i][5], p_ref) << c.name << " row " << i;
  }
}

TEST_F(Generator, SizesThatCannotBeAllocatedThrowBadAlloc) {
  // With ten columns the number of matrix elements is 0.625 of the size_t range, so that product
  // does not wrap, but the bytes for that many doubles exceed the range five times. The failure
  // must surface as an exception, not as the empty result used for bad settings.
  EXPECT_THROW(make_bunch(gaussian_electrons(), std::numeric_limits<std::size_t>::max() / 16), std::bad_alloc);
}

// ---------------------------------------------------------------- sampling

TEST_F(Generator, GaussianElectronBunchHasTheRequestedMoments) {
  const Bunch6dT_Generator g = gaussian_electrons();
  const std::size_t N = 10000;
  const MatrixNd M = make_bunch(g, N);
  ASSERT_EQ(M.rows(), N);
  ASSERT_EQ(M.columns(), 10u);
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_EQ(M[i][6], me);
    ASSERT_EQ(M[i][7], -1.0);
    // The bunch population is shared equally: with N = 10000 each macroparticle stands for
    // 624150.9 electrons.
    ASSERT_DOUBLE_EQ(M[i][8], 6241509074.460763 / N);
    ASSERT_EQ(M[i][9], 0.0);
    // With sigma 1 mm and the default cut of 4, no coordinate may pass 4 mm; the small margin is
    // for rounding.
    for (std::size_t j : {0, 2, 4}) ASSERT_LE(std::fabs(M[i][j]), 4.0 + 1e-12);
  }
  // Normal deviates cut at 4 sigma; 10000 Halton points integrate to well
  // within 1 % of the rms.
  const double cut = truncated_rms(4);
  for (std::size_t j : {0, 2, 4}) {
    EXPECT_NEAR(mean(col(M, j)), 0.0, 0.01);
    EXPECT_NEAR(rms(col(M, j)), cut, 0.01 * cut);
  }
  // The momentum spread is given in keV/c and the matrix holds MeV/c, hence the factor 1e-3.
  for (std::size_t j : {1, 3}) EXPECT_NEAR(rms(col(M, j)), 1e-3 * cut, 1e-5 * cut);
  std::vector<double> K(N);
  for (std::size_t i = 0; i < N; ++i) K[i] = kinetic(M, i);
  EXPECT_NEAR(mean(K), 1.0, 1e-5);
  EXPECT_NEAR(rms(K), 1e-3 * cut, 1e-5 * cut);

  // The caller's record is untouched, the same settings give the same bunch,
  // whatever the thread count.
  EXPECT_EQ(g.mass, 0.0);
  EXPECT_EQ(g.nmacro, 0.0);
  EXPECT_EQ(g.sig_x, 1.0);
  ZLV::number_of_threads = 3;
  // Exact equality means that a row may depend only on its index and the settings, not on which
  // thread fills it or how the rows are split.
  expect_equal(M, make_bunch(g, N));
}

TEST_F(Generator, PseudoRandomBunchesFollowTheGlobalGenerator) {
  Bunch6dT_Generator g = gaussian_electrons();
  // Without noise reduction the samples come from the shared generator, so the order of calls
  // matters. Bunch b continues where a stopped and differs from it; after reseeding, the first
  // bunch drawn has to repeat a.
  g.noise_reduc = false;
  ZLV::rng_set_seed(99);
  const MatrixNd a = make_bunch(g, 500);
  const MatrixNd b = make_bunch(g, 500);
  ZLV::rng_set_seed(99);
  expect_equal(a, make_bunch(g, 500));
  EXPECT_NE(a[0][0], b[0][0]);
}

TEST_F(Generator, CathodeBunchEmitsOverTimeAtTheReferencePosition) {
  Bunch6dT_Generator g = gaussian_electrons();
  g.cathode = true;
  // ZLV::ns converts ns to mm/c. Light travels about 299.8 mm in 1 ns, so this width is about 3.0
  // mm/c in the time column.
  g.sig_t = 0.01;  // ns
  g.ref_zpos = 5;
  g.ref_clock = 1;
  const MatrixNd M = make_bunch(g, 4000);
  ASSERT_EQ(M.rows(), 4000u);
  // Exact, since a cathode bunch has no extent in z: each particle starts at ref_zpos and the
  // spread is in time alone.
  for (std::size_t i = 0; i < M.rows(); ++i) ASSERT_EQ(M[i][4], 5.0);
  const std::vector<double> t = col(M, 9);  // mm/c
  EXPECT_NEAR(mean(t), ZLV::ns, 1e-3 * ZLV::ns);
  EXPECT_NEAR(rms(t), 0.01 * ZLV::ns * truncated_rms(4), 0.01 * 0.01 * ZLV::ns);

  // Without a cathode the roles swap: all particles share the time ref_clock. sig_t is still set
  // in the record, but the set-up pass clears it.
  g.cathode = false;
  g.ref_clock = 2;
  const MatrixNd S = make_bunch(g, 100);
  for (std::size_t i = 0; i < S.rows(); ++i) ASSERT_EQ(S[i][9], 2 * ZLV::ns);
}

TEST_F(Generator, RadialUniformFillsADiscOfTheRequestedRadiusEvenly) {
  // R is the radius expected from the other two: 2 sig_x when the rms is given, otherwise lx
  // itself.
  struct Case {
    bool noise_reduc;
    double sig_x, lx, R;  // mm
  };
  const std::size_t N = 20000;
  for (Case const& c : {Case{false, 1, 0, 2}, Case{true, 1, 0, 2}, Case{false, 0, 3, 3}}) {
    Bunch6dT_Generator g = gaussian_electrons();
    g.dist_x = "radial-uniform";
    g.noise_reduc = c.noise_reduc;
    // In the third case this zeroes both rms sizes, so that lx alone decides the radius.
    g.sig_x = g.sig_y = c.sig_x;
    g.lx = c.lx;
    const MatrixNd M = make_bunch(g, N);
    ASSERT_EQ(M.rows(), N);
    // r^2/R^2 is uniform on [0, 1]: mean 1/2, standard error sqrt(1/(12 N));
    // a quarter of the particles lie within R/2 (standard error sqrt(3/(16 N))).
    std::vector<double> r2(N);
    double inner = 0, r_max = 0;
    for (std::size_t i = 0; i < N; ++i) {
      // Dividing by R^2 lets all cases share the same limits, whatever their radius.
      r2[i] = (M[i][0] * M[i][0] + M[i][2] * M[i][2]) / (c.R * c.R);
      r_max = std::max(r_max, std::sqrt(r2[i]));
      inner += r2[i] < 0.25;
    }
    EXPECT_LE(r_max, 1 + 1e-12);
    // About 0.2 % of a uniform disc lies beyond 0.999 R, or 40 of 20000 particles, so an empty rim
    // would mean that the radius is too small.
    EXPECT_GT(r_max, 0.999);
    // Five standard errors, here 0.0102 for the mean and 0.0153 for the inner fraction on the next
    // line. That leaves room for the pseudo-random cases, whose scatter is larger than that of the
    // Halton points.
    EXPECT_NEAR(mean(r2), 0.5, 5 * std::sqrt(1.0 / (12 * N)));
    EXPECT_NEAR(inner / N, 0.25, 5 * std::sqrt(3.0 / (16 * N)));
    // <r^2> = R^2/2, so R/2 per plane; the azimuth is uniform.
    EXPECT_NEAR(rms(col(M, 0)), c.R / 2, 0.02 * c.R / 2);
    EXPECT_NEAR(rms(col(M, 2)), c.R / 2, 0.02 * c.R / 2);
    EXPECT_NEAR(mean(col(M, 0)), 0.0, 0.02 * c.R);
  }
}

TEST_F(Generator, UniformEllipsoidFillsTheSolidEllipsoid) {
  Bunch6dT_Generator g = gaussian_electrons();
  // Naming the shape in x is enough; the set-up pass extends it to y and z.
  g.dist_x = "ue";
  g.sig_x = 1;
  g.sig_y = 2;
  g.sig_z = 0.5;
  const std::size_t N = 20000;
  const MatrixNd M = make_bunch(g, N);
  ASSERT_EQ(M.rows(), N);
  // Semi-axes sqrt(5) sigma; a solid ellipsoid has rms semi-axis/sqrt(5).
  const double a[] = {std::sqrt(5.0) * 1, std::sqrt(5.0) * 2, std::sqrt(5.0) * 0.5};
  double inside_half = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // s is 1 on the surface of the ellipsoid. Scaling all semi-axes by one half gives s = 0.25,
    // hence the limit used for inside_half.
    const double s = std::pow(M[i][0] / a[0], 2) + std::pow(M[i][2] / a[1], 2) + std::pow(M[i][4] / a[2], 2);
    ASSERT_LE(s, 1 + 1e-9);
    inside_half += s < 0.25;
  }
  // Volume fraction within half the semi-axes: 1/8.
  EXPECT_NEAR(inside_half / N, 0.125, 0.01);
  // The semi-axes were derived from the requested rms sizes, so a solid filling has to return
  // those sizes; points on the surface alone would give larger ones.
  EXPECT_NEAR(rms(col(M, 0)), 1.0, 0.02);
  EXPECT_NEAR(rms(col(M, 2)), 2.0, 0.04);
  EXPECT_NEAR(rms(col(M, 4)), 0.5, 0.01);
}

TEST_F(Generator, IsotropicMomentaHaveTheMomentumOfTheirKineticEnergy) {
  Bunch6dT_Generator g = gaussian_electrons();
  g.dist_px = "isotropic";
  // The width given here is used as it stands, although the base record also has an rms energy
  // spread, from which the set-up pass would derive sqrt 5 times as much.
  g.le = 1;  // keV
  g.ref_ekin = 0;
  const std::size_t N = 10000;
  const MatrixNd M = make_bunch(g, N);
  ASSERT_EQ(M.rows(), N);
  // The momentum for a kinetic energy of 1 keV: sqrt(0.001022 + 0.000001) = 0.03198 MeV/c. All
  // particles share it and differ only in direction.
  const double P = std::sqrt(2 * me * 1e-3 + 1e-6);  // MeV/c
  std::vector<double> cos_theta(N);
  for (std::size_t i = 0; i < N; ++i) {
    const double p = std::hypot(M[i][1], M[i][3], M[i][5]);
    ASSERT_NEAR(p, P, 1e-12 * P);
    // Emission is into the forward half-space, so Pz is never negative. That is why the mean polar
    // cosine is 1/2 and not 0.
    ASSERT_GE(M[i][5], 0.0);
    cos_theta[i] = M[i][5] / p;
  }
  // Forward half-space with a uniform polar cosine: mean 1/2, variance 1/12.
  EXPECT_NEAR(mean(cos_theta), 0.5, 0.005);
  // These limits are tighter than five standard errors of random sampling (0.0029 each for the
  // mean cosine), so the test relies on the even spread of the Halton points.
  EXPECT_NEAR(covariance(cos_theta, cos_theta), 1.0 / 12, 0.002);
  EXPECT_NEAR(mean(col(M, 1)), 0.0, 0.01 * P);
  EXPECT_NEAR(mean(col(M, 3)), 0.0, 0.01 * P);
}

TEST_F(Generator, PhotoEmissionEnergiesStayBelowTheExcessEnergy) {
  Bunch6dT_Generator g = gaussian_electrons();
  g.cathode = true;
  // Needed although only the energies are checked: a cathode bunch with a Gaussian time profile is
  // refused while sig_t is 0.
  g.sig_t = 0.001;
  g.dist_pz = "fd";
  // The excess energy is 4.5 - 4.0 = 0.5 eV, which is the upper limit of the kinetic energies
  // below.
  g.e_photon = 4.5;  // eV
  g.phi_eff = 4.0;
  g.ref_ekin = 0;
  const std::size_t N = 10000;
  const MatrixNd M = make_bunch(g, N);
  ASSERT_EQ(M.rows(), N);
  // E = sqrt(a) dE with a uniform: density 2E/dE^2 on [0, dE], mean 2 dE/3.
  std::vector<double> K(N);
  for (std::size_t i = 0; i < N; ++i) {
    K[i] = kinetic(M, i) * 1e6;  // eV
    ASSERT_LE(K[i], 0.5 * (1 + 1e-6));
    ASSERT_GE(M[i][5], 0.0);
  }
  // Two thirds of the excess energy, 0.333 eV. An energy drawn evenly on [0, 0.5] would average
  // 0.25 and fail.
  EXPECT_NEAR(mean(K), 2 * 0.5 / 3, 0.005);
}

TEST_F(Generator, EmittanceSetsTheNormalisedEmittanceOfTheBunch) {
  Bunch6dT_Generator g = gaussian_electrons();
  // The spread must be cleared so that it is derived from nemit_x.
  g.sig_px = 0;
  g.nemit_x = 2;  // mm mrad
  const MatrixNd M = make_bunch(g, 10000);
  const std::vector<double> x = col(M, 0), px = col(M, 1);
  // eps_n = sqrt(<x^2><px^2> - <x px>^2) / (m c), in mm mrad.
  const double eps = std::sqrt(covariance(x, x) * covariance(px, px) - std::pow(covariance(x, px), 2)) / me * 1000;
  // Both x and px are cut at 4 sigma, which lowers the product of their rms values to 2 * 0.99893
  // = 1.998, well within the tolerance.
  EXPECT_NEAR(eps, 2.0, 0.02);
}

TEST_F(Generator, CorrelationsDispersionAndOffsetsShiftEachParticle) {
  Bunch6dT_Generator g = gaussian_electrons();
  g.ref_ekin = 10;
  g.sig_ekin = 10;
  const std::size_t N = 2000;
  // The reference bunch. The same settings give the same Halton samples, so row i of each later
  // bunch is the same particle and the difference shows the added effect alone.
  const MatrixNd plain = make_bunch(g, N);
  // The correlations are scaled by the measured sizes and centred on the measured means, not on
  // the requested values, so these are taken from the samples.
  const double sx = rms(col(plain, 0)), sz = rms(col(plain, 4));
  const double mx = mean(col(plain, 0)), mz = mean(col(plain, 4));

  // x-px: an angle of cor_px per measured rms size, relative to each momentum.
  Bunch6dT_Generator c = g;
  c.cor_px = 3;      // mrad
  c.cor_ekin = 20;   // keV per rms length
  const MatrixNd cor = make_bunch(c, N);
  ASSERT_EQ(cor.rows(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const double P = std::hypot(plain[i][1], plain[i][3], plain[i][5]);
    // A particle one rms size from the mean turns by 3 mrad, about 0.0315 MeV/c at P = 10.5. P is
    // the momentum before the energy chirp, and the chirp must leave Px as it is.
    ASSERT_NEAR(cor[i][1] - plain[i][1], (plain[i][0] - mx) * 3 / sx * P / 1000, 1e-12);
    // One rms length adds 20 keV. The x-px tilt must not show up here: it keeps the total
    // momentum, so Pz has to give up what Px gains.
    ASSERT_NEAR(kinetic(cor, i) - kinetic(plain, i), (plain[i][4] - mz) / sz * 0.020, 1e-9);
  }

  // Dispersion (m): x gains disp_x 1000 (P - P0)/P0 mm, P0 the mean momentum.
  Bunch6dT_Generator d = g;
  d.disp_x = 0.5;
  d.x_off = 1;
  d.y_off = -2;
  d.ref_zpos = 3;
  const MatrixNd dis = make_bunch(d, N);
  // The length of the mean momentum vector, not the mean of the lengths; the transverse spread
  // would make the latter slightly larger.
  const double P0 = std::hypot(mean(col(plain, 1)), mean(col(plain, 3)), mean(col(plain, 5)));
  for (std::size_t i = 0; i < N; ++i) {
    const double P = std::hypot(plain[i][1], plain[i][3], plain[i][5]);
    // A particle 0.1 % above P0 moves by 0.5 * 1000 * 0.001 = 0.5 mm, plus the offset of 1 mm. In
    // y no dispersion is set, so only the offset remains.
    ASSERT_NEAR(dis[i][0] - plain[i][0], 0.5 * 1000 * (P - P0) / P0 + 1, 1e-9);
    ASSERT_NEAR(dis[i][2] - plain[i][2], -2, 1e-12);
    ASSERT_NEAR(dis[i][4] - plain[i][4], 3, 1e-12);
  }
}

TEST_F(Generator, SingleParticleKeepsTheRequestedSizes) {
  Bunch6dT_Generator g = gaussian_electrons();
  // The spread has to come from the emittance and the requested sig_x. A single particle has no
  // measured spread, and scaling by one would put NaN or infinity in the row.
  g.sig_px = 0;
  g.nemit_x = 1;
  const MatrixNd M = make_bunch(g, 1);
  ASSERT_EQ(M.rows(), 1u);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_TRUE(std::isfinite(M[0][j])) << j;
}

TEST(GeneratorPhaseSpace, SlopesAndTotalMomentumOfTheSBasedForm) {
  // Each column of the first row has its own value, so a swapped column shows up. The momentum (3,
  // -4, 12) has length 13.
  const MatrixNd M{{1, 3, 2, -4, 7, 12, me, -1, 5, 8}, {-1, 0, 0, 0, 0, 2, me, -1, 5, 9}};
  const MatrixNd B = bunch6d_phase_space_from_generator(M);
  ASSERT_EQ(B.rows(), 2u);
  ASSERT_EQ(B.columns(), 9u);
  // Slopes are 1000 Px/Pz and 1000 Py/Pz in mrad, here 250 and -333.3. Next come the time 8 and
  // the total momentum sqrt(9 + 16 + 144) = 13, then mass, charge and population. The z value 7
  // has no place in this form.
  const double expected[9] = {1, 1000 * 3.0 / 12, 2, -1000 * 4.0 / 12, 8, 13, me, -1, 5};
  for (std::size_t j = 0; j < 9; ++j) EXPECT_DOUBLE_EQ(B[0][j], expected[j]) << j;
  EXPECT_EQ(B[1][4], 9.0);
  EXPECT_EQ(B[1][5], 2.0);
  // An empty matrix, which is how make_bunch reports a refusal, passes through as empty. A filled
  // matrix with nine columns instead of ten throws.
  EXPECT_TRUE(bunch6d_phase_space_from_generator(MatrixNd()).empty());
  EXPECT_THROW(bunch6d_phase_space_from_generator(MatrixNd(2, 9, 1.0)), ZLV::EXCEPTION);
}

}  // namespace
