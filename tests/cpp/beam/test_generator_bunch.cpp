#include <gtest/gtest.h>

#include "beam_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

constexpr double me = ZLV::electronmass;

using GeneratorBunch = beam_test::SeededTest<31337>;

using beam_test::gaussian_electrons;

// The same emitted from a cathode over 10 ps rms.
Bunch6dT_Generator cathode_electrons() {
  Bunch6dT_Generator g = gaussian_electrons();
  g.cathode = true;
  g.sig_t = 0.01;  // ns
  return g;
}

double mean(std::vector<double> const& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double rms(std::vector<double> const& v) {
  const double m = mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

// rms of a unit Gaussian cut at +-c: sqrt(1 - 2 c phi(c)/(2 Phi(c) - 1)).
double truncated_rms(double c) {
  const double phi = std::exp(-c * c / 2) / std::sqrt(2 * 3.14159265358979323846);
  return std::sqrt(1 - 2 * c * phi / std::erf(c / std::sqrt(2.0)));
}

template <class B, class F>
std::vector<double> column(B const& b, F f) {
  std::vector<double> v(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) v[i] = f(b.get_particle(i));
  return v;
}

// ---------------------------------------------------------------- time-based bunch

TEST_F(GeneratorBunch, GaussianElectronsThroughTheTimeBasedConstructor) {
  const Bunch6dT_Generator g = gaussian_electrons();
  const std::size_t N = 10000;
  const Bunch6dT b(g, N);
  ASSERT_EQ(b.size(), N);
  EXPECT_EQ(b.get_t(), 0.0);  // the earliest emission time
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT const& p = b.get_particle(i);
    ASSERT_EQ(p.mass, me);
    ASSERT_EQ(p.Q, -1.0);
    ASSERT_DOUBLE_EQ(p.N, ZLV::nC / N);  // N macro-particles carry 1 nC
    ASSERT_EQ(p.t0, 0.0);
    ASSERT_EQ(p.get_id(), static_cast<int>(i));
    ASSERT_TRUE(p.is_valid());
    ASSERT_LE(std::fabs(p.X), 4 * (1 + 1e-12));  // cut at 4 sigma
    ASSERT_LE(std::fabs(p.Z), 4 * (1 + 1e-12));
  }
  // 10000 plain additions: a few 1e-13 relative.
  EXPECT_NEAR(b.get_total_charge(), -ZLV::nC, 1e-12 * ZLV::nC);
  // 10000 Halton points integrate the rms to well within 1 %.
  const double cut = truncated_rms(4);
  EXPECT_NEAR(rms(column(b, [](ParticleT const& p) { return p.X; })), cut, 0.01 * cut);
  EXPECT_NEAR(rms(column(b, [](ParticleT const& p) { return p.Py; })), 1e-3 * cut, 1e-5 * cut);
  EXPECT_NEAR(mean(column(b, [](ParticleT const& p) { return p.get_kinetic_energy(); })), 1.0, 1e-5);

  // Quasi-random numbers: the same bunch on every construction.
  const Bunch6dT again(g, N);
  for (std::size_t i = 0; i < N; ++i) {
    ASSERT_EQ(again.get_particle(i).X, b.get_particle(i).X);
    ASSERT_EQ(again.get_particle(i).Pz, b.get_particle(i).Pz);
  }

  // Without cathode every emission time is the reference clock.
  Bunch6dT_Generator clocked = g;
  clocked.ref_clock = 2;  // ns
  const Bunch6dT c(clocked, 100);
  for (std::size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c.get_particle(i).t0, 2 * ZLV::ns);
  EXPECT_EQ(c.get_t(), 2 * ZLV::ns);
}

// ---------------------------------------------------------------- cathode bunches in both forms

// A cathode bunch sits at the plane ref_zpos and is emitted over time: the
// time-based bunch starts at the earliest emission, the s-based one holds the
// same particles with slopes 1000 P_perp/Pz, the emission time as t and its S
// at ref_zpos converted from mm to m.
TEST_F(GeneratorBunch, CathodeBunchInTheTimeAndTheSBasedForm) {
  Bunch6dT_Generator g = cathode_electrons();
  g.ref_zpos = 250;  // mm
  g.ref_clock = 1;   // ns
  const std::size_t N = 4000;
  const Bunch6dT bt(g, N);
  const Bunch6d bs(g, N);
  ASSERT_EQ(bt.size(), N);
  ASSERT_EQ(bs.size(), N);
  EXPECT_EQ(bs.get_S(), 0.25);
  double t_min = INFINITY;
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT const& p = bt.get_particle(i);
    Particle const& q = bs.get_particle(i);
    ASSERT_EQ(p.Z, 250.0);
    t_min = std::min(t_min, p.t0);
    ASSERT_EQ(q.x, p.X);
    ASSERT_EQ(q.y, p.Y);
    ASSERT_NEAR(q.xp, 1000 * p.Px / p.Pz, 1e-12 * (1 + std::fabs(q.xp)));
    ASSERT_NEAR(q.yp, 1000 * p.Py / p.Pz, 1e-12 * (1 + std::fabs(q.yp)));
    ASSERT_EQ(q.t, p.t0);
    ASSERT_NEAR(q.Pc, std::sqrt(p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz), 1e-15 * q.Pc);
    ASSERT_EQ(q.mass, me);
    ASSERT_EQ(q.Q, -1.0);
    ASSERT_DOUBLE_EQ(q.N, ZLV::nC / N);
    ASSERT_EQ(q.get_id(), static_cast<int>(i));
    ASSERT_TRUE(q.is_valid());
  }
  EXPECT_EQ(bt.get_t(), t_min);
  // Emission times around 1 ns with 10 ps rms (cut at 4 sigma), in mm/c.
  const std::vector<double> t = column(bs, [](Particle const& p) { return p.t; });
  EXPECT_NEAR(mean(t), ZLV::ns, 1e-3 * ZLV::ns);
  EXPECT_NEAR(rms(t), 0.01 * ZLV::ns * truncated_rms(4), 0.01 * 0.01 * ZLV::ns);
}

// "radial-uniform" with sig_x = s fills a disc of radius R = 2 s (or R = lx):
// r^2/R^2 is uniform on [0, 1], so <r^2> = R^2/2 with standard error
// R^2 sqrt(1/(12 N)), and a quarter of the particles lie within R/2.
TEST_F(GeneratorBunch, RadiallyUniformCathodeGivesADiscOfTheRequestedRadius) {
  struct Case {
    bool noise_reduc;
    double sig_x, lx, R;  // mm
  };
  const std::size_t N = 10000;
  for (Case const& c : {Case{true, 1, 0, 2}, Case{false, 1.5, 0, 3}, Case{true, 0, 0.8, 0.8}}) {
    Bunch6dT_Generator g = cathode_electrons();
    g.dist_x = "r";
    g.noise_reduc = c.noise_reduc;
    g.sig_x = g.sig_y = c.sig_x;
    g.lx = c.lx;
    const Bunch6d b(g, N);
    ASSERT_EQ(b.size(), N);
    std::vector<double> r2(N);
    double r_max = 0, inner = 0;
    for (std::size_t i = 0; i < N; ++i) {
      Particle const& p = b.get_particle(i);
      r2[i] = p.x * p.x + p.y * p.y;
      r_max = std::max(r_max, std::sqrt(r2[i]));
      inner += r2[i] < c.R * c.R / 4;
    }
    EXPECT_LE(r_max, c.R * (1 + 1e-12)) << c.R;
    EXPECT_GT(r_max, 0.99 * c.R) << c.R;
    EXPECT_NEAR(mean(r2), c.R * c.R / 2, 5 * c.R * c.R * std::sqrt(1.0 / (12 * N))) << c.R;
    EXPECT_NEAR(inner / N, 0.25, 5 * std::sqrt(3.0 / (16 * N))) << c.R;

    // The time-based form of the same generator is the same disc.
    const Bunch6dT bt(g, N);
    ASSERT_EQ(bt.size(), N);
    if (c.noise_reduc) {
      for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(bt.get_particle(i).X, b.get_particle(i).x);
    }
  }
}

// "isotropic" with le = 1 keV and no reference energy: every particle has
// the momentum sqrt(2 m K + K^2) of 1 keV kinetic energy, in the forward
// half-space.
TEST_F(GeneratorBunch, IsotropicMomentaHaveAFixedMagnitude) {
  Bunch6dT_Generator g = gaussian_electrons();
  g.dist_px = "isotropic";
  g.le = 1;  // keV
  g.ref_ekin = 0;
  const double P = std::sqrt(2 * me * 1e-3 + 1e-6);  // MeV/c
  const std::size_t N = 5000;
  const Bunch6dT bt(g, N);
  ASSERT_EQ(bt.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT const& p = bt.get_particle(i);
    ASSERT_NEAR(p.get_Pc(), P, 1e-12 * P) << i;
    ASSERT_GE(p.Pz, 0.0) << i;
    ASSERT_NEAR(p.get_kinetic_energy(), 1e-3, 1e-12) << i;
  }

  g.cathode = true;
  g.sig_t = 0.001;
  const Bunch6d bs(g, N);
  ASSERT_EQ(bs.size(), N);
  for (std::size_t i = 0; i < N; ++i) ASSERT_NEAR(bs.get_particle(i).Pc, P, 1e-12 * P) << i;
}

// ---------------------------------------------------------------- failures

// The error lines (prefix removed) that f writes to standard error.
std::vector<std::string> error_lines_of(std::function<void()> const& f) {
  ZLV::error(0);  // a line repeating the previous one must be shown too
  ::testing::internal::CaptureStderr();
  f();
  std::istringstream out(::testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    if (line.rfind("error: ", 0) == 0) lines.push_back(line.substr(7));
  return lines;
}

// A failing generation refuses to make a bunch: its reason is written once
// and thrown as ZLV::ValueError.  The s-based constructor refuses a
// generator without cathode with its own message.
TEST_F(GeneratorBunch, FailuresRefuseTheBunchWithTheirMessage) {
  const std::string no_cathode = "Bunch6d() can only generate cathode-like beams";
  struct Case {
    char const* name;
    bool cathode;
    std::function<void(Bunch6dT_Generator&)> set;
    std::size_t N;
    std::string message;
  };
  const Case cases[] = {
      {"default_record", false, [](auto& g) { g = Bunch6dT_Generator(); }, 100,
       "please define a valid bunch charge q_total (nC)"},
      {"no_particles", false, [](auto&) {}, 0, "please define a valid number of macroparticles"},
      {"no_particles_cathode", true, [](auto&) {}, 0, "please define a valid number of macroparticles"},
      {"species", true, [](auto& g) { g.species = "P"; }, 100, "particle 'p' is not known"},
      {"radial_pz", false, [](auto& g) { g.dist_pz = "run"; }, 100,
       "given distribution 'radial-uniform' is not known for longitudinal momentum."},
      {"no_emission_time", true, [](auto& g) { g.sig_t = 0; }, 100,
       "please define rms temporal length sig_t (ns) for longitudinal gaussian t"},
      {"uniform_z", false, [](auto& g) { g.dist_z = "u"; g.sig_z = 0; }, 100,
       "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)"},
      {"radial_gaussian_xy", true, [](auto& g) { g.dist_y = "2d"; g.sig_x = g.sig_y = 0; }, 100,
       "please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution"},
      {"isotropic_width", true, [](auto& g) { g.dist_pz = "i"; g.sig_ekin = 0; }, 100,
       "please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution"},
      {"fd_below_work_function", true, [](auto& g) { g.dist_pz = "fd"; g.e_photon = 3; g.phi_eff = 4; }, 100,
       "e_photon - phi_eff < 0 please check photon energy and work function"},
      {"cathode_gaussian_pz", true, [](auto& g) { g.sig_ekin = 0; }, 100,
       "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)"},
      {"cathode_chirp", true, [](auto& g) { g.cor_ekin = 1; }, 100,
       "it is not possible to introduce longitudinal correlation for zero bunch length"},
      {"unusable_shape", true, [](auto& g) { g.shape_x = 0; }, 100,
       "generalized_gauss: the shape exponent must be larger than 1/171 (given 0)"},
  };
  // The error lines of a construction, and the text it threw.
  auto refusal = [](std::function<void()> const& make, std::string& thrown) {
    return error_lines_of([&] {
      try {
        make();
      } catch (ZLV::ValueError const& e) {
        thrown = e.what();
      }
    });
  };
  for (Case const& c : cases) {
    Bunch6dT_Generator g = c.cathode ? cathode_electrons() : gaussian_electrons();
    c.set(g);
    g.ref_zpos = 40;  // mm

    std::string thrown;
    EXPECT_EQ(refusal([&] { Bunch6dT(g, c.N); }, thrown), std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(thrown, c.message) << c.name;

    thrown.clear();
    const std::string expected = g.cathode ? c.message : no_cathode;
    EXPECT_EQ(refusal([&] { Bunch6d(g, c.N); }, thrown), std::vector<std::string>{expected}) << c.name;
    EXPECT_EQ(thrown, expected) << c.name;
  }
}

// A cathode bunch of 1 eV electrons whose thermal transverse momentum
// (1.5 keV/c rms) exceeds their momentum of 1 keV/c: the energy draw stops
// with its message, and both bunches are made, every particle from the one
// it stopped at on with Pz = p_ref.
TEST_F(GeneratorBunch, ThermalMomentumAboveTheTotalGoesOnWithTheReferenceMomentum) {
  const std::string message = "the kinetic energy is too small or the transverse momentum is too large";
  Bunch6dT_Generator g = cathode_electrons();
  g.ref_ekin = 1e-6;
  g.sig_ekin = 1e-6;
  g.sig_px = g.sig_py = 1.5;  // keV/c
  const double p_ref = std::sqrt(2 * g.ref_ekin * me + g.ref_ekin * g.ref_ekin);
  const std::size_t N = 500;
  Bunch6dT bt;
  EXPECT_EQ(error_lines_of([&] { bt = Bunch6dT(g, N); }), std::vector<std::string>{message});
  ASSERT_EQ(bt.size(), N);
  std::size_t first = 0;
  while (first < N && bt.get_particle(first).Pz != p_ref) ++first;
  ASSERT_LT(first, N);
  for (std::size_t i = first; i < N; ++i) ASSERT_EQ(bt.get_particle(i).Pz, p_ref) << i;
  Bunch6d bs;
  EXPECT_EQ(error_lines_of([&] { bs = Bunch6d(g, N); }), std::vector<std::string>{message});
  EXPECT_EQ(bs.size(), N);
}

}  // namespace
