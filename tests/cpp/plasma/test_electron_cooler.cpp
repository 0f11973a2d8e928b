// The electron cooler: its set-up and table cache, the friction it gives a
// matched ion beam in a lattice against the friction coefficient of its
// tables, the ions it leaves alone, and its refusals (backward tracking, a
// force that is not a number) with the beam unchanged; the diagnostic dump.
// Each test installs small-sample tables for its spreads in the cache, so
// no test pays for the default tables.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "beam/beam.hpp"
#include "lattice/lattice.hpp"
#include "plasma/electron_cooler.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "scratch_folder.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "runtime/failure.hpp"

using namespace zlv_test;

namespace {

constexpr double mp = 938.2720813, me = 0.51099895;
constexpr double eps0_SI = 8.8541878128e-12, e_SI = 1.602176634e-19;

class ElectronCoolerTest : public SeededTest<3> {};

// Tables for the cooler's present spreads, built from few samples.
void install_tables(ElectronCooler const& c, std::size_t samples = 2000) {
  const ElectronCooler::TableKey key(c.get_D_ele_r(), c.get_D_ele_l());
  if (ElectronCooler::cooling_force_table.count(key) == 0)
    ElectronCooler::cooling_force_table.emplace(key, CoolingForce(key.first, key.second, samples));
}

// Protons at x, y (mm) moving along z with beta and the momentum deviations dP.
Bunch6d protons(double beta, std::vector<double> const& dP, double x = 0, double y = 0) {
  const double P0 = mp * beta / std::sqrt(1 - beta * beta);
  Bunch6d b(dP.size());
  for (std::size_t i = 0; i < dP.size(); ++i) b.get_particle(i) = particle(proton, x, 0, y, 0, 0, P0 + dP[i]);
  return b;
}

double rms(std::vector<double> const& v) {
  double m = 0, s = 0;
  for (double x : v) m += x;
  m /= double(v.size());
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / double(v.size()));
}

}  // namespace

TEST_F(ElectronCoolerTest, ConstructionSetsThePlasmaAndTheElectronTemperatures) {
  const ElectronCooler c(1.5, 0.01, 0.02, 1e14, 0.1);
  EXPECT_EQ(c.get_nsteps(), 1);
  EXPECT_DOUBLE_EQ(c.get_length(), 1.5);
  EXPECT_DOUBLE_EQ(c.get_D_ele_r(), std::sqrt(0.04 / me) / 1000);
  EXPECT_DOUBLE_EQ(c.get_D_ele_l(), std::sqrt(1.7e-4 / me) / 1000);
  EXPECT_NEAR(c.get_temperature(), (0.08 + 1.7e-4) / 3, 1e-15);
  EXPECT_EQ(c.get_cooling_force(), nullptr);
  // The current through the cross-section: Q n beta e c pi rx ry.
  const double I = -1e14 * 0.1 * e_SI * 299792458 * 3.141592653589793 * 0.01 * 0.02;
  EXPECT_NEAR(c.get_current(0, 0, 750)[2], I, 1e-9 * std::fabs(I));
  EXPECT_EQ(c.get_current(0, 0, 1600)[2], 0);
}

TEST_F(ElectronCoolerTest, StepCountAndMeshSlicesGoTogether) {
  ElectronCooler c(1, 0.01, 0.01, 1e14, 0.1);
  c.set_electron_mesh(2, 3, 7, 1e14, 0, 0, 0.1);
  EXPECT_EQ(c.get_nsteps(), 7);
  EXPECT_EQ(c.get_Nz(), 7u);
  c.set_electron_mesh(Mesh3d(4, 5, 6), Mesh3d(4, 5, 6), Mesh3d(4, 5, 6), Mesh3d(4, 5, 6));
  EXPECT_EQ(c.get_nsteps(), 6);
  EXPECT_THROW(
      c.set_electron_mesh(9, MatrixNd(2, 2, 1e14), MatrixNd(3, 2, 0.0), MatrixNd(2, 2, 0.0), MatrixNd(2, 2, 0.0)),
      ZLV::ValueError);
  EXPECT_EQ(c.get_nsteps(), 6);  // refused: nothing changes
  EXPECT_EQ(c.get_Nz(), 6u);
  c.set_nsteps(9);
  EXPECT_EQ(c.get_nsteps(), 9);
  EXPECT_EQ(c.get_Nz(), 9u);
  EXPECT_THROW(c.set_nsteps(-1), ZLV::ValueError);  // refused by the plasma: the step count stays with the slices
  EXPECT_EQ(c.get_nsteps(), 9);
  EXPECT_EQ(c.get_Nz(), 9u);
  c.Plasma::set_nsteps(4);
  EXPECT_EQ(c.get_nsteps(), 9);
  EXPECT_EQ(c.get_Nz(), 4u);
}

TEST_F(ElectronCoolerTest, CoolersWithEqualSpreadsShareOneCacheEntry) {
  ElectronCooler a(1, 0.01, 0.01, 1e14, 0.1), b(2, 0.02, 0.02, 1e13, 0.2);
  a.set_temperature(0.011, 0.0011);
  b.set_temperature(0.011, 0.0011);
  install_tables(a, 200);
  const std::size_t entries = ElectronCooler::cooling_force_table.size();
  ::testing::internal::CaptureStdout();
  a.compute_cooling_force();
  b.compute_cooling_force();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing built
  EXPECT_EQ(a.get_cooling_force(), b.get_cooling_force());
  EXPECT_EQ(ElectronCooler::cooling_force_table.size(), entries);
  // A copy shares the entry too.
  const auto copy = std::static_pointer_cast<ElectronCooler>(a.clone());
  EXPECT_EQ(copy->get_cooling_force(), a.get_cooling_force());
  // A temperature of zero cannot be tabulated: refused, the cache unchanged.
  b.set_temperature(0, 0.001);
  EXPECT_THROW(b.compute_cooling_force(), ZLV::EXCEPTION);
  EXPECT_EQ(ElectronCooler::cooling_force_table.size(), entries);
}

TEST_F(ElectronCoolerTest, MatchedIonBeamCoolsAtTheTablesFrictionRate) {
  // Protons moving with the electrons, B = 0: in the electrons' frame an ion
  // of momentum deviation dP moves with u = dP/(m gamma) along z and feels
  // the unmagnetized friction F = K Lu f(0, u), f ~ c1 u for |u| << sigma.
  // The spread then shrinks as exp(-alpha s), alpha = |K| Lu c1/(m gamma beta).
  const double beta = 0.1, gamma = 1 / std::sqrt(1 - beta * beta), n = 1e15, T = 0.02, L = 10;
  ElectronCooler c(L, 0.005, 0.005, n, beta);
  c.set_temperature(T, T);
  c.set_nsteps(20);
  install_tables(c, 20000);
  c.compute_cooling_force();

  const double sigma_e = c.get_D_ele_r(), sigma = std::sqrt(3.0) * sigma_e;
  const double sigma_u = 0.15 * sigma_e, sigma_P = sigma_u * mp * gamma;
  std::mt19937 engine(11);
  std::normal_distribution<double> normal(0, sigma_P);
  std::vector<double> dP(1000);
  for (double& d : dP) d = normal(engine);

  // The friction coefficient of the tables, fitted over the beam (the
  // least-squares slope of f(0, u) against u), and the test's own Coulomb
  // logarithm: screening at lambda_D, beyond the closest approach b_min.
  CoolingForce const& tables = *c.get_cooling_force();
  double fu = 0, uu = 0;
  for (double d : dP) {
    const double u = d / (mp * gamma);
    fu += tables.cooling_force_unmagnetized(0, u)[1] * u;
    uu += u * u;
  }
  const double c1 = fu / uu;
  const double kappa = e_SI / (4 * 3.141592653589793 * eps0_SI) * 1e-3;  // e^2/(4 pi eps0), MeV mm
  const double mu = mp * me / (mp + me);
  const double lambda_mm = std::sqrt(eps0_SI * T / (n / gamma * e_SI)) * 1000;
  const double b_min = kappa / (mu * (sigma * sigma / 3 + sigma_u * sigma_u));
  const double Lu = 0.5 * std::log(1 + std::pow(lambda_mm / b_min, 2));
  const double K = 4 * 3.141592653589793 * n * kappa * kappa / (gamma * mu * 1e6);
  const double alpha = K * Lu * c1 / (mp * gamma * beta);  // 1/m

  Lattice line;
  line.append(std::make_shared<ElectronCooler>(c));
  const Bunch6d out = line.track(protons(beta, dP));
  ASSERT_EQ(out.get_ngood(), dP.size());
  const double P0 = mp * gamma * beta;
  std::vector<double> after(dP.size());
  for (std::size_t i = 0; i < dP.size(); ++i) after[i] = out.get_particle(i).Pc - P0;
  const double measured = -std::log(rms(after) / rms(dP)) / L;
  EXPECT_GT(measured, 0);
  EXPECT_NEAR(measured, alpha, 0.02 * alpha);
  EXPECT_DOUBLE_EQ(out.S, L);
  // A solenoid field along the beam adds the magnetized collisions: more
  // friction, the same direction.
  ElectronCooler magnetized = c;
  magnetized.set_static_Bfield(0, 0, 0.1);
  Lattice guided;
  guided.append(std::make_shared<ElectronCooler>(magnetized));
  const Bunch6d out_B = guided.track(protons(beta, dP));
  std::vector<double> after_B(dP.size());
  for (std::size_t i = 0; i < dP.size(); ++i) after_B[i] = out_B.get_particle(i).Pc - mp * gamma * beta;
  EXPECT_GT(-std::log(rms(after_B) / rms(dP)) / L, measured);
  // Exactly one row of the cooler's own, whatever its table step count.
  ElectronCooler d = c;
  d.set_tt_nsteps(5);
  Beam beam(protons(beta, {0.0, 0.01}));
  EXPECT_EQ(d.track_beam(beam, false).get_steps().size(), 1u);
}

TEST_F(ElectronCoolerTest, IonsOutsideTheBeamNeutralOrInEmptyPlasmaOnlyCrossTheField) {
  ElectronCooler c(2, 0.002, 0.002, 1e15, 0.1);
  c.set_static_Bfield(0, 0, 0.1);
  c.set_nsteps(4);
  install_tables(c);
  struct Case {
    char const* what;
    Particle p;
  };
  const double P0 = mp * 0.1 / std::sqrt(0.99);
  Particle neutral = particle(proton, 0.5, 0.3, 0, 0, 0, P0 * 1.01);
  neutral.Q = 0;
  for (Case const& k : {Case{"outside the ellipse", particle(proton, 3, 0, 0, 0, 0, P0 * 1.01)},
                        Case{"neutral", neutral}}) {
    Beam beam(bunch_of({k.p}));
    c.track_beam(beam, false);
    Particle const& out = beam[0].get_particle(0);
    EXPECT_EQ(out.Pc, k.p.Pc) << k.what;
    EXPECT_TRUE(out.is_valid()) << k.what;
    if (k.p.Q == 0) {
      EXPECT_NEAR(out.x, 0.5 + 0.3 * 2, 1e-12) << k.what;  // straight
      EXPECT_EQ(out.xp, 0.3) << k.what;
    }
  }
  // An empty plasma: no force either.
  ElectronCooler empty(2, 0.002, 0.002, 0, 0.1);
  install_tables(empty);
  Beam beam(bunch_of({particle(proton, 0, 0, 0, 0, 0, P0 * 1.01)}));
  empty.track_beam(beam, false);
  EXPECT_EQ(beam[0].get_particle(0).Pc, P0 * 1.01);
}

TEST_F(ElectronCoolerTest, EveryBunchSeesTheSamePlasmaAndAdvancesByTheLength) {
  ElectronCooler c(1, 0.005, 0.005, 1e15, 0.1);
  c.set_nsteps(3);
  install_tables(c);
  Beam beam;
  beam.push_back(protons(0.1, {0.02}));
  beam.push_back(protons(0.1, {0.02}));
  beam[1].S = 5;
  c.track_beam(beam, false);
  EXPECT_DOUBLE_EQ(beam[0].S, 1);
  EXPECT_DOUBLE_EQ(beam[1].S, 6);
  EXPECT_EQ(beam[0].get_particle(0).Pc, beam[1].get_particle(0).Pc);
  EXPECT_LT(beam[0].get_particle(0).Pc, mp * 0.1 / std::sqrt(0.99) + 0.02);
  // Outside the aperture at a step's midpoint: lost there.
  c.set_aperture(0.001, 0.001, "circular");
  Beam wide(protons(0.1, {0.0}, 1.5, 0));
  c.track_beam(wide, false);
  EXPECT_DOUBLE_EQ(wide[0].get_particle(0).S_lost, 1.0 / 6);
}

TEST_F(ElectronCoolerTest, RefusalsLeaveTheBeamAsItWas) {
  ElectronCooler c(1, 0.005, 0.005, 1e15, 0.1);
  c.set_nsteps(4);
  install_tables(c);
  const Bunch6d in = protons(0.1, {0.01, -0.01, 0.02});
  // Backward.
  Beam beam(in);
  EXPECT_THROW(c.track_beam(beam, true), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "backtracking not implemented in ElectronCooler");
  EXPECT_EQ(beam[0].get_particle(1).Pc, in.get_particle(1).Pc);
  Lattice line;
  line.append(std::make_shared<ElectronCooler>(c));
  EXPECT_THROW(line.btrack(in), ZLV::EXCEPTION);

  // A force that is not a number from the sixth of eight steps on: a NaN
  // density in slice 6, which the cubic reading reaches from z = 4 L/7.
  Mesh3d N(3, 3, 8), V0(3, 3, 8), Vz(3, 3, 8);
  for (std::size_t e = 0; e < N.size(); ++e) {
    N.data()[e] = 1e15;
    Vz.data()[e] = 0.1;
  }
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) N(i, j, 6) = std::nan("");
  c.set_electron_mesh(N, V0, V0, Vz);
  ASSERT_EQ(c.get_nsteps(), 8);
  Beam nan_beam(in);
  EXPECT_THROW(c.track_beam(nan_beam, false), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "Nan in Electron Coooling computation (ions) @ S = 625 mm");
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(nan_beam[0].get_particle(i).Pc, in.get_particle(i).Pc);
  EXPECT_EQ(nan_beam[0].S, 0);
}

TEST_F(ElectronCoolerTest, DebugDumpListsTheForcesOnOneThreadAndKeepsForeignFiles) {
  ScratchFolder folder({"cooling_force_beam.txt"});
  ElectronCooler c(1, 0.005, 0.005, 1e15, 0.1);
  c.set_nsteps(3);
  install_tables(c);
  Beam beam(protons(0.1, {0.01, 0.02}, 0, 0));
  beam[0].append(protons(0.1, {0.0}, 6, 0));  // outside the electron beam: no line
  setenv("DEBUG", "1", 1);
  ::testing::internal::CaptureStdout();
  c.track_beam(beam, false);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "info: saving the cooling force on beam on file 'cooling_force_beam.txt'\n"),
            std::string::npos);
  std::ifstream dump("cooling_force_beam.txt");
  std::string line;
  ASSERT_TRUE(std::getline(dump, line));
  EXPECT_EQ(line, "# units are MeV/m");
  int lines = 0;
  while (std::getline(dump, line)) {
    std::istringstream numbers(line);
    double v;
    int count = 0;
    while (numbers >> v) ++count;
    EXPECT_EQ(count, 9);
    EXPECT_EQ(line[0], ' ');
    ++lines;
  }
  EXPECT_EQ(lines, 2 * 3);  // two particles inside, three steps

  // A file of that name that is no dump of ours is kept as it was.
  {
    std::ofstream foreign("cooling_force_beam.txt");
    foreign << "my notes\n";
  }
  ::testing::internal::CaptureStdout();
  c.track_beam(beam, false);
  ::testing::internal::GetCapturedStdout();
  unsetenv("DEBUG");
  std::ifstream kept("cooling_force_beam.txt");
  ASSERT_TRUE(std::getline(kept, line));
  EXPECT_EQ(line, "my notes");
}
