// The laser-beam element: the spot and beam-quality fall-backs, the
// Rayleigh ranges, inverse Compton scattering against the luminosity and
// Thomson cross-section of a head-on collision, the Compton edge, the
// helicity term against its closed-form total, energy balance of the
// weighted photons, the pulse train, and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "beam/beam.hpp"
#include "plasma/laser_beam.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "runtime/failure.hpp"

using namespace zlv_test;

namespace {

constexpr double me = 0.51099895;
constexpr double pi = 3.141592653589793;
constexpr double r_e_mm = 2.8179403262e-12;  // classical electron radius
const double sigma_T_mm2 = 8 * pi / 3 * r_e_mm * r_e_mm;
const double NaN_ = std::numeric_limits<double>::quiet_NaN();

class LaserBeamTest : public SeededTest<3, 777> {};

// A round Gaussian electron bunch at the entrance: rms sigma_mm across,
// rms sigma_t_mm in time, momentum P (MeV/c), N = 1 each, ids 0 .. n-1.
Bunch6d electrons(std::size_t n, double P, double sigma_mm, double sigma_t_mm, unsigned seed = 3) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> g(0, 1);
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    p = electron(sigma_mm * g(engine), 0, sigma_mm * g(engine), 0, sigma_t_mm * g(engine), P);
    p.set_id(int(i));
  }
  return b;
}

// A head-on laser of round spot R (mm) focused at z_m from the entrance.
LaserBeam head_on(double L_m, double z_m, double R_mm, double pulse_ps) {
  LaserBeam l(L_m);
  l.set_direction(0, 0, -1);
  l.set_position(z_m);
  l.R = R_mm;
  l.pulse_length = pulse_ps;
  return l;
}

struct Split {
  double electrons = 0, photons = 0, electron_energy = 0, photon_energy = 0, max_photon = 0;
  std::size_t n_photons = 0;
};
Split split(Bunch6d const& b) {
  Split s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle const& p = b.get_particle(i);
    if (p.mass == 0) {
      s.photons += p.N;
      s.photon_energy += p.N * p.Pc;
      s.max_photon = std::max(s.max_photon, p.Pc);
      ++s.n_photons;
    } else {
      s.electrons += p.N;
      s.electron_energy += p.N * p.get_total_energy();
    }
  }
  return s;
}

}  // namespace

TEST_F(LaserBeamTest, SpotAndBeamQualityFallBacks) {
  struct Case {
    char const* what;
    double Rx, Ry, R;
    bool ok;
    double Rx_after, Ry_after;
  };
  const Case cases[] = {
      {"nothing set", NaN_, NaN_, NaN_, false, NaN_, NaN_},
      {"R only", NaN_, NaN_, 0.1, true, 0.1, 0.1},
      {"both planes", 0.1, 0.2, 0.5, true, 0.1, 0.2},
      {"Rx and R", 0.1, NaN_, 0.3, true, 0.1, 0.3},
      {"Ry alone", NaN_, 0.2, NaN_, false, NaN_, 0.2},
  };
  for (Case const& c : cases) {
    LaserBeam l;
    l.Rx = c.Rx;
    l.Ry = c.Ry;
    l.R = c.R;
    if (c.ok)
      EXPECT_TRUE(l.check_R()) << c.what;
    else
      EXPECT_THROW(l.check_R(), ZLV::StateError) << c.what;  // a laser not set up: nothing changed
    EXPECT_TRUE(std::isnan(c.Rx_after) ? std::isnan(l.Rx) : l.Rx == c.Rx_after) << c.what;
    EXPECT_TRUE(std::isnan(c.Ry_after) ? std::isnan(l.Ry) : l.Ry == c.Ry_after) << c.what;
  }
  LaserBeam l;
  EXPECT_THROW(l.check_R(), ZLV::StateError);
  EXPECT_EQ(ZLV::last_error_line(),
            "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry");
  EXPECT_THROW(l.get_zR(), ZLV::StateError);
  EXPECT_THROW(l.set_zRy(10.0), ZLV::StateError);
  l.Ry = 0.2;
  EXPECT_THROW(l.check_R(), ZLV::StateError);
  EXPECT_EQ(ZLV::last_error_line(), "LaserBeam(), only one of the spot radii Rx, Ry is set: set the other one, or R");
  // M2 is 1 by default: the check fills both planes.
  EXPECT_TRUE(l.check_M2());
  EXPECT_EQ(l.get_M2x(), 1);
  EXPECT_EQ(l.get_M2y(), 1);
  LaserBeam no_quality;
  no_quality.M2 = NaN_;
  EXPECT_THROW(no_quality.check_M2(), ZLV::StateError);
  EXPECT_EQ(ZLV::last_error_line(), "LaserBeam(), uninitialized M2 parameter.");
  // A Rayleigh range checks both pairs before it completes either.
  no_quality.R = 0.1;
  EXPECT_THROW(no_quality.get_zRx(), ZLV::StateError);
  EXPECT_TRUE(std::isnan(no_quality.Rx));
  // Once the planes hold values, the common ones no longer count.
  LaserBeam set;
  set.R = 0.1;
  set.check_R();
  set.R = 0.2;
  EXPECT_EQ(set.get_zRx(), set.get_zRx());
  EXPECT_NEAR(set.get_zRx() * 4, set.get_zR(), 1e-12);
}

TEST_F(LaserBeamTest, RayleighRangeOfTheExampleAndItsInverse) {
  LaserBeam l;
  l.R = 0.01;
  // R is the rms spot size, the waist w0 = 2 R: zR = pi w0^2/(M2 lambda).
  EXPECT_NEAR(l.get_zR(), pi * 1e6 * 4e-4 / 1030, 1e-15);
  EXPECT_NEAR(l.get_zR(), 1.22, 0.001);
  l.set_zR(l.get_zR());
  EXPECT_NEAR(l.get_M2(), 1, 1e-14);
  l.set_position(5);
  EXPECT_EQ(l.position[2], 5);
  EXPECT_EQ(l.get_position(), 5);
  EXPECT_EQ(l.get_nsteps(), 21);
  EXPECT_TRUE(std::isnan(l.tLaser_IP));
}

TEST_F(LaserBeamTest, RefusalsLeaveTheBeamAsItWas) {
  const Bunch6d in = electrons(20, 100, 0.01, 0.1);
  struct Case {
    char const* what;
    void (*setup)(LaserBeam&);
    bool backward;
    int kind;
    char const* line;
  };
  const Case cases[] = {
      {"backward", [](LaserBeam& l) { l.R = 0.01; }, true, ZLV::INPUT_ERROR,
       "backtracking is not implemented in LaserBeam"},
      {"no spot", [](LaserBeam& l) { l.R = NaN_; }, false, ZLV::INTEGRATION_ERROR,
       "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry"},
      {"one plane", [](LaserBeam& l) { l.R = NaN_, l.Rx = 0.01; }, false, ZLV::INTEGRATION_ERROR,
       "LaserBeam(), only one of the spot radii Rx, Ry is set: set the other one, or R"},
      {"polarisation", [](LaserBeam& l) { l.R = 0.01, l.P = 2; }, false, ZLV::INPUT_ERROR,
       "LaserBeam(): the polarisation P must lie in [-1, 1] (NaN: unpolarised)"},
      {"too many gammas", [](LaserBeam& l) { l.R = 0.01, l.min_number_of_gammas_per_slice = 1u << 30; }, false,
       ZLV::INPUT_ERROR, "LaserBeam(): min_number_of_gammas_per_slice must be at most 1000000"},
      {"zero direction", [](LaserBeam& l) { l.R = 0.01, l.set_direction(0, 0, 0); }, false, ZLV::INPUT_ERROR,
       "LaserBeam(): the direction must not be the zero vector"},
  };
  for (Case const& c : cases) {
    LaserBeam l = head_on(0.2, 0.1, 0.02, 1);
    c.setup(l);
    Beam beam(in);
    try {
      l.track_beam(beam, c.backward);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, c.kind) << c.what;
    }
    EXPECT_EQ(ZLV::last_error_line(), c.line) << c.what;
    ASSERT_EQ(beam[0].size(), in.size()) << c.what;
    EXPECT_EQ(beam[0].get_particle(3).x, in.get_particle(3).x) << c.what;
    EXPECT_EQ(beam[0].S, 0) << c.what;
  }
}

TEST_F(LaserBeamTest, HeadOnPhotonYieldIsLuminosityTimesThomsonCrossSection) {
  // 50 MeV electrons (the photon in their rest frame ~ 0.2 keV: Thomson) on
  // a 1 ps pulse focused far longer than the overlap (zR ~ 30 mm): for
  // Gaussian beams colliding head-on the photons per electron are
  //   sigma_T N_ph/(2 pi sqrt((sx^2 + R^2)(sy^2 + R^2))),
  // summed over the weighted photons (their weights are the scattering
  // probabilities, the spread only that of the electrons' positions).
  const double sigma_e = 0.05, R = 0.05;
  LaserBeam l = head_on(0.02, 0.01, R, 1.0);
  Beam beam(electrons(2000, 50, sigma_e, 0.1));
  const TransportTable table = l.track_beam(beam, false);
  EXPECT_EQ(table.get_steps().size(), 1u);
  const Split s = split(beam[0]);
  const double Nph = 28 / (1239.8419843320025 / 1030) * 6.241509074460763e15;
  const double expected = sigma_T_mm2 * Nph / (2 * pi * (sigma_e * sigma_e + R * R));
  EXPECT_NEAR(s.photons / s.electrons, expected, 0.04 * expected);  // 3 standard errors
  EXPECT_EQ(s.electrons, 2000);
  // Every photon at the exit with its emitter's id, no mass, no charge,
  // moving forward; those within the 1/gamma cone on lines back to the
  // focus (their emission points lie within a few mm of it).
  for (std::size_t i = 2000; i < beam[0].size(); ++i) {
    Particle const& g = beam[0].get_particle(i);
    ASSERT_EQ(g.mass, 0);
    EXPECT_EQ(g.Q, 0);
    EXPECT_GE(g.get_id(), 0);
    EXPECT_LT(g.get_id(), 2000);
    EXPECT_TRUE(g.is_valid());
    if (std::fabs(g.xp) < 20 && std::fabs(g.yp) < 20) {
      EXPECT_LT(std::fabs(g.x - g.xp * 0.01), 0.3);  // x back at the focus, 10 mm upstream
      EXPECT_LT(std::fabs(g.y - g.yp * 0.01), 0.3);
    }
  }
  EXPECT_DOUBLE_EQ(beam[0].S, 0.02);
  EXPECT_EQ(l.tLaser_IP, l.tLaser_IP);  // set from the bunch
}

TEST_F(LaserBeamTest, LaserAlongYKeepsItsSpotAcrossTheBeam) {
  // A pulse crossing the beam along y: electrons 10 R off its axis (beyond
  // the 5 sigma cut of the spot) see no photons, and on its axis the yield
  // (the sum of the weights, the scattering probabilities) is that of a
  // direction tilted by 1e-6 rad, whose transverse axes are the usual ones.
  auto yield = [](double tilt, double dx) {
    LaserBeam l(0.02);
    l.set_direction(tilt, 1, 0);
    l.set_position(0.01);
    l.R = 0.05;
    l.pulse_length = 1;
    Bunch6d b = electrons(50, 50, 0.005, 0.1);
    for (std::size_t i = 0; i < b.size(); ++i) b.get_particle(i).x += dx;
    Beam beam(b);
    l.track_beam(beam, false);
    return split(beam[0]);
  };
  EXPECT_EQ(yield(0, 0.5).n_photons, 0u);
  const Split along_y = yield(0, 0), tilted = yield(1e-6, 0);
  ASSERT_GT(along_y.n_photons, 0u);
  EXPECT_NEAR(along_y.photons, tilted.photons, 1e-3 * tilted.photons);
}

TEST_F(LaserBeamTest, PhotonEnergiesStayBelowTheComptonEdge) {
  // 1 GeV electrons: Klein-Nishina with x = 4 gamma E_L/m ~ 0.018; the edge
  // of the backscattered spectrum is 4 gamma^2 E_L/(1 + 4 gamma E_L/m).
  for (double P : {50.0, 1000.0}) {
    LaserBeam l = head_on(0.02, 0.01, 0.03, 1.0);
    l.min_number_of_gammas_per_slice = 20;
    Beam beam(electrons(300, P, 0.01, 0.05));
    l.track_beam(beam, false);
    const double gamma = std::hypot(P, me) / me, EL = 1239.8419843320025 / 1030 * 1e-6;
    const double edge = 4 * gamma * gamma * EL / (1 + 4 * gamma * EL / me);
    const Split s = split(beam[0]);
    ASSERT_GT(s.n_photons, 1000u);
    EXPECT_LE(s.max_photon, edge * (1 + 1e-6)) << P;
    EXPECT_GT(s.max_photon, 0.95 * edge) << P;
  }
}

TEST_F(LaserBeamTest, HelicityTermChangesTheYieldAsItsClosedFormTotal) {
  // sigma = sigma_np + 2 lambda_e P sigma_1 (Ginzburg, Kotkin, Serbo, Telnov),
  // sigma_1 = (2 sigma0/x)[(1 + 2/x) ln(1 + x) - 5/2 + 1/(1 + x) - 1/(2 (1 + x)^2)],
  // sigma_np = (2 sigma0/x)[(1 - 4/x - 8/x^2) ln(1 + x) + 1/2 + 8/x - 1/(2 (1 + x)^2)],
  // here for x ~ 0.46 (< 1, where the helicity term must still hold).
  const double P = 25000;  // MeV/c
  const double gamma = std::hypot(P, me) / me, EL = 1239.8419843320025 / 1030 * 1e-6;
  const double x = 4 * gamma * EL / me;
  const double L = std::log(1 + x);
  const double s1 = 2 / x * ((1 + 2 / x) * L - 2.5 + 1 / (1 + x) - 1 / (2 * (1 + x) * (1 + x)));
  const double snp = 2 / x * ((1 - 4 / x - 8 / (x * x)) * L + 0.5 + 8 / x - 1 / (2 * (1 + x) * (1 + x)));
  double yield[2];
  for (int h = 0; h < 2; ++h) {
    seed_rng(99);
    LaserBeam l = head_on(0.02, 0.01, 0.05, 1.0);
    l.P = 1;
    l.lambda_e = h == 0 ? 0.5 : -0.5;
    Beam beam(electrons(500, P, 0.02, 0.05));
    l.track_beam(beam, false);
    const Split s = split(beam[0]);
    for (std::size_t i = 500; i < beam[0].size(); ++i) ASSERT_TRUE(std::isfinite(beam[0].get_particle(i).Pc));
    for (std::size_t i = 0; i < 500; ++i) ASSERT_TRUE(std::isfinite(beam[0].get_particle(i).Pc));
    yield[h] = s.photons;
  }
  EXPECT_NEAR(yield[0] / yield[1], (snp + s1) / (snp - s1), 1e-4);
}

TEST_F(LaserBeamTest, WeightedPhotonsCarryTheEnergyTheParticlesLose) {
  // Four photons per particle and slice share each scattering probability;
  // the particle recoils by the whole of their mean momentum change, so the
  // energy the electrons lose is what the photons carry (to the laser
  // photons absorbed, k/omega ~ 1e-5, and second order in Pe).
  LaserBeam l = head_on(0.02, 0.01, 0.03, 1.0);
  l.min_number_of_gammas_per_slice = 4;
  const Bunch6d in = electrons(400, 300, 0.02, 0.05);
  const double before = split(in).electron_energy;
  Beam beam(in);
  l.track_beam(beam, false);
  const Split after = split(beam[0]);
  EXPECT_NEAR(before - after.electron_energy, after.photon_energy, 1e-4 * after.photon_energy);
  EXPECT_GT(after.photon_energy, 0);
}

TEST_F(LaserBeamTest, BunchThatNoPulseMeetsIsOnlyDrifted) {
  LaserBeam l = head_on(0.02, 0.01, 0.03, 1.0);
  l.tLaser_IP = 1e7;  // long after the bunch
  const Bunch6d in = electrons(50, 100, 0.02, 0.05);
  Beam beam(in);
  l.track_beam(beam, false);
  Bunch6d drifted = in;
  drifted.drift(0.02);
  ASSERT_EQ(beam[0].size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(beam[0].get_particle(i).x, drifted.get_particle(i).x);
    EXPECT_EQ(beam[0].get_particle(i).t, drifted.get_particle(i).t);
    EXPECT_EQ(beam[0].get_particle(i).Pc, drifted.get_particle(i).Pc);
  }
  EXPECT_DOUBLE_EQ(beam[0].S, 0.02);
  // An empty bunch, and one of no weight, only advance.
  Beam empty(Bunch6d(0));
  l.track_beam(empty, false);
  EXPECT_DOUBLE_EQ(empty[0].S, 0.02);
}

TEST_F(LaserBeamTest, ReproducibleForASeedAndAThreadCount) {
  auto run = [](std::size_t threads) {
    ThreadCount count(threads);
    seed_rng(5);
    LaserBeam l = head_on(0.02, 0.01, 0.002, 1.0);
    l.pulse_energy = 2000;  // dense: the scatterings drawn one by one
    Beam beam(electrons(200, 300, 0.002, 0.05));
    l.track_beam(beam, false);
    return beam[0].get_phase_space("%x %xp %y %yp %t %Pc %id", "all");
  };
  const MatrixNd a = run(3), b = run(3), c = run(1);
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_GT(a.rows(), 400u);  // direct mode: more than one photon per electron
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.columns(); ++j) ASSERT_EQ(a(i, j), b(i, j));
  EXPECT_TRUE(c.rows() != a.rows() || c(a.rows() - 1, 5) != a(a.rows() - 1, 5));  // other engines
}

TEST_F(LaserBeamTest, StepCountsAnnouncedAndWarned) {
  LaserBeam l = head_on(0.02, 0.01, 0.03, 1.0);
  l.set_nsteps(0);
  Beam beam(electrons(50, 100, 0.02, 3.0));  // arrival spread ~ 6 sigma of 3 mm/c over Lp = 0.3 mm
  ::testing::internal::CaptureStdout();
  l.track_beam(beam, false);
  const std::string announced = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(announced.find("info: LaserBeam() automatically set nsteps = "), std::string::npos);
  const int n = std::stoi(announced.substr(announced.find("= ") + 2));
  EXPECT_EQ(n % 2, 1);
  EXPECT_GT(n, 21);
  EXPECT_EQ(l.get_nsteps(), 0);  // the element's own count is kept
  LaserBeam fixed = head_on(0.02, 0.01, 0.03, 1.0);
  fixed.set_nsteps(21);
  Beam again(electrons(50, 100, 0.02, 3.0));
  ZLV::warning(0);
  ::testing::internal::CaptureStderr();
  fixed.track_beam(again, false);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= " + std::to_string(n)),
            std::string::npos);
}

TEST_F(LaserBeamTest, PulseTrainAndPhotonsAlreadyPresent) {
  // A long bunch met by the two first pulses of a train yields about twice
  // what one pulse gives; a pulse length of 0 gives nothing.
  const double f = ZLV::s / 100;  // pulses 100 mm/c apart
  auto yield = [&](std::size_t pulses, double pulse_ps) {
    seed_rng(8);
    LaserBeam l = head_on(0.2, 0.1, 0.03, pulse_ps);
    l.rep_frequency = f;
    l.number_of_pulses = pulses;
    l.set_nsteps(101);
    Bunch6d b = electrons(400, 100, 0.02, 0.001);
    for (std::size_t i = 0; i < b.size(); ++i) b.get_particle(i).t = -20 + 160.0 * double(i) / double(b.size());
    Beam beam(b);
    l.tLaser_IP = 100.0 / 0.999987;  // arrival of t = 0 at the focus, 100 mm in
    l.track_beam(beam, false);
    return split(beam[0]);
  };
  const Split one = yield(1, 1.0), two = yield(2, 1.0), many = yield(1000, 1.0);
  EXPECT_GT(one.photons, 0);
  EXPECT_NEAR(two.photons / one.photons, 2, 0.3);
  EXPECT_NEAR(many.photons, two.photons, 0.3 * two.photons);  // only two pulses fall in the bunch
  EXPECT_EQ(yield(2, 0.0).n_photons, 0u);

  // Photons already in the bunch cross without scattering.
  LaserBeam l = head_on(0.02, 0.01, 0.03, 1.0);
  Bunch6d b = electrons(10, 100, 0.02, 0.05);
  Particle g = b.get_particle(0);
  g.mass = 0;
  g.Q = 0;
  g.Pc = 0.01;
  Bunch6d with_photon = b;
  Bunch6d one_photon(1);
  one_photon.get_particle(0) = g;
  with_photon.append(one_photon);
  Beam beam(with_photon);
  l.track_beam(beam, false);
  EXPECT_EQ(beam[0].get_particle(10).Pc, 0.01);
  EXPECT_NEAR(beam[0].get_particle(10).t, g.t + 20, 1e-9);
}
