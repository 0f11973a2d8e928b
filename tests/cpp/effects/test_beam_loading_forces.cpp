// BeamLoading forces on bunches and trains, and the compensation tables
// read from an RF element.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "effects/beam_loading.hpp"
#include "rf/sw_structure.hpp"
#include "rf/tw_structure.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/seeded_threads.hpp"

namespace {

constexpr double f_rf = 3e9;  // Hz
constexpr double two_thirds_pi = 2 * ZLV::pi / 3;
const double k_rf = ZLV::two_pi * f_rf / ZLV::s;  // 1/mm
const double period = ZLV::two_pi / k_rf;         // mm/c

Mesh1d constant(double v) {
  Mesh1d m(1);
  m(0) = v;
  return m;
}

BeamLoading wake_structure(std::size_t nbins = 16) {
  return BeamLoading(10, f_rf, two_thirds_pi, constant(1e4), constant(4000), constant(0.02), nbins);
}
BeamLoading steady_structure(double n, double f_bunch) {
  return BeamLoading(10, f_rf, two_thirds_pi, constant(1e4), constant(4000), constant(0.02), n, f_bunch, 1.0);
}

Particle electron_like(double t, double N, double Q = 1) {
  Particle p;
  p.mass = ZLV::electronmass;
  p.Q = Q;
  p.N = N;
  p.Pc = 100;
  p.t = t;
  return p;
}

Bunch6d bunch_of(std::vector<Particle> const& ps) {
  Bunch6d b(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) b.get_particle(i) = ps[i];
  return b;
}

// A train of one-particle bunches, one every `spacing` mm/c.
Beam train(std::size_t nb, double spacing, double N) {
  Beam beam;
  for (std::size_t b = 0; b < nb; ++b) beam.push_back(bunch_of({electron_like(double(b) * spacing, N)}));
  return beam;
}

double Fz(MatrixNd const& F, std::size_t i = 0) { return F[i][2]; }

}  // namespace

TEST(BeamLoadingForces, OneParticleSeesItsOwnSelfTerm) {
  zlv_test::ThreadCount threads(3);
  for (double Q : {1.0, -1.0}) {
    BeamLoading bl = wake_structure();
    MatrixNd F;
    bl.compute_force(F, bunch_of({electron_like(5, 1e9, Q)}), 120.0, 1.0, ParticleSelector());
    const double q = Q * 1e9 / ZLV::pC;  // pC
    ASSERT_EQ(F.rows(), 1u);
    EXPECT_NEAR(Fz(F), -Q * q * bl.get_wake_function()(0) / 1e6, 1e-15);
    EXPECT_EQ(F[0][0], 0.0);
    EXPECT_EQ(F[0][1], 0.0);
    EXPECT_DOUBLE_EQ(bl.get_t_ref(), 5.0);  // the first bunch seen
    bl.disable_short_range();
    bl.compute_force(F, bunch_of({electron_like(5, 1e9, Q)}), 120.0, 7.0, ParticleSelector());
    EXPECT_EQ(Fz(F), 0.0);  // no compensation, no own wake
  }
}

TEST(BeamLoadingForces, EmptyLostAndPointLikeBunches) {
  zlv_test::ThreadCount threads(3);
  BeamLoading bl = wake_structure();
  MatrixNd F(2, 2, 1.0);
  bl.compute_force(F, Bunch6d(0), 0.0, 1.0, ParticleSelector());
  EXPECT_TRUE(F.empty());
  EXPECT_TRUE(std::isnan(bl.get_t_ref()));

  // A lost particle keeps a zero row and takes no part in the charge.
  Particle lost = electron_like(0, 1e9);
  lost.S_lost = 1.0;
  bl.compute_force(F, bunch_of({electron_like(0, 1e9), lost}), 0.0, 1.0, ParticleSelector());
  MatrixNd alone;
  BeamLoading fresh = wake_structure();
  fresh.compute_force(alone, bunch_of({electron_like(0, 1e9)}), 0.0, 1.0, ParticleSelector());
  EXPECT_EQ(F[1][2], 0.0);
  EXPECT_DOUBLE_EQ(F[0][2], alone[0][2]);

  // Several particles at one time act as one particle of their total
  // charge: all of it in the first bin.
  BeamLoading point = wake_structure();
  point.compute_force(F, bunch_of({electron_like(0, 5e8), electron_like(0, 5e8)}), 0.0, 1.0, ParticleSelector());
  EXPECT_NEAR(F[0][2], alone[0][2], 1e-12 * std::fabs(alone[0][2]));
  EXPECT_NEAR(F[1][2], alone[0][2], 1e-12 * std::fabs(alone[0][2]));
}

TEST(BeamLoadingForces, IntraBunchWakeIsTheConvolutionOfTheProfile) {
  // Two particles a quarter of a wake sample apart: with 2 bins the head is
  // in bin 0, the tail in bin 1; each sees its own half of the field it
  // leaves, W(0+)/2 (the fundamental theorem of beam loading), and the tail
  // the head's wake a quarter of a sample behind it, between W(0+) =
  // omega (r/Q)/(2 (1 - vg)) just behind the charge and the table's sample 1.
  zlv_test::ThreadCount threads(2);
  BeamLoading bl = wake_structure(1);  // bin_mask 1
  const double dz = bl.get_dt(), sep = 0.25 * dz;
  MatrixNd F;
  bl.compute_force(F, bunch_of({electron_like(0, 1e9), electron_like(sep, 2e9)}), 0.0, 1.0, ParticleSelector());
  const double W0 = ZLV::two_pi * f_rf * 4000 / (2 * (1 - 0.02)) * 1e-12;  // V/m per pC
  const double w1 = bl.get_wake_function()(1);
  const double q1 = 1e9 / ZLV::pC, q2 = 2e9 / ZLV::pC;
  EXPECT_NEAR(F[0][2], -q1 * W0 / 2 / 1e6, 1e-15);
  EXPECT_NEAR(F[1][2], -(q2 * W0 / 2 + q1 * (0.75 * W0 + 0.25 * w1)) / 1e6, 1e-14);
  // Sample 1, one step behind: W(0+) on the RF phase cos(k dz).
  EXPECT_NEAR(w1, W0 * std::cos(k_rf * dz), 1e-3 * W0);
}

TEST(BeamLoadingForces, TrainOfOneIsTheSingleBunch) {
  zlv_test::ThreadCount threads(3);
  std::vector<Particle> ps;
  for (int i = 0; i < 7; ++i) ps.push_back(electron_like(0.3 * i, 1e8 * (1 + i)));
  const Bunch6d bunch = bunch_of(ps);
  for (bool steady : {false, true}) {
    BeamLoading a = steady ? steady_structure(1e9, 1e8) : wake_structure();
    BeamLoading b = a;
    MatrixNd F;
    a.compute_force(F, bunch, 200.0, 10.0, ParticleSelector());
    std::valarray<MatrixNd> FB;
    const Beam one(bunch);
    b.compute_force(FB, one, 200.0, 10.0, ParticleSelector());
    ASSERT_EQ(FB.size(), 1u);
    for (std::size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(FB[0][i][2], F[i][2]) << steady << " " << i;
  }
}

TEST(BeamLoadingForces, SteadyLoadingDeceleratesBunchesAndTrainsAlike) {
  // Steady mode: a bunch at the centre of its charge feels Q G_steady(m),
  // negative: the beam takes energy out of the structure.  Splitting the
  // beam into bunches does not change the sign or the size.
  zlv_test::ThreadCount threads(2);
  BeamLoading single = steady_structure(1e10, 1e8);
  const double S = 150.0, m = S / single.get_dt();
  const double G_s = Mesh1d_LINT(single.get_G_steady())(m);
  ASSERT_LT(G_s, 0);
  BeamLoading split = single;
  MatrixNd F;
  single.compute_force(F, bunch_of({electron_like(0, 1e9)}), S, 1.0, ParticleSelector());
  EXPECT_NEAR(Fz(F), G_s / 1e6, 1e-12 * std::fabs(G_s / 1e6));
  std::valarray<MatrixNd> FB;
  split.compute_force(FB, train(2, 10 * period, 1e9), S, 1.0, ParticleSelector());
  ASSERT_EQ(FB.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) EXPECT_NEAR(Fz(FB[b]), G_s / 1e6, 1e-12 * std::fabs(G_s / 1e6)) << b;
}

TEST(BeamLoadingForces, TrainDroopFollowsTheTransientSolution) {
  // 100 bunches of 1e9 charges, one per RF period: the wakes of the bunches
  // ahead against the transient gradient sampled along each bunch's path
  // (the same energy balance, solved for the current of the train).
  zlv_test::ThreadCount threads(3);
  BeamLoading bl = wake_structure();
  const double dz = bl.get_dt(), L = 1000 * bl.get_z1();
  const std::size_t nb = 100, spacing_steps = 15;  // one RF period = 3 cells = 15 steps
  const double spacing = spacing_steps * dz;
  std::valarray<MatrixNd> F;
  bl.compute_force(F, train(nb, spacing, 1e9), 0.0, 1.0, ParticleSelector());
  bl.solve_pde_transient(1e9, ZLV::s / spacing, nb);
  Mesh2d const G = bl.get_G();
  const std::size_t N = G.size1() - 1;
  auto transient_gain = [&](std::size_t b) {  // MeV, along the path of the bunch's centre
    double sum = 0;
    for (std::size_t i = 0; i <= N; ++i) sum += G(i, b * spacing_steps + 7 + i) * dz * (i == 0 || i == N ? 0.5 : 1.0);
    return sum / 1e9;
  };
  const double wake0 = Fz(F[0]) * L / 1000, transient0 = transient_gain(0);
  for (std::size_t b = 10; b < 90; b += 10) {
    const double droop_wake = Fz(F[b]) * L / 1000 - wake0;
    const double droop_transient = transient_gain(b) - transient0;
    EXPECT_LT(droop_wake, 0);
    EXPECT_NEAR(droop_wake, droop_transient, 0.05 * std::fabs(droop_transient)) << b;
  }
}

TEST(BeamLoadingForces, TimeBasedBunchesAndTrains) {
  zlv_test::ThreadCount threads(2);
  auto particle_T = [](double Z, double N) {
    ParticleT p;
    p.mass = ZLV::electronmass;
    p.Q = 1;
    p.N = N;
    p.Z = Z;
    p.Pz = 100;
    return p;
  };
  BeamLoading bl = wake_structure();
  Bunch6dT one(1);
  one.get_particle(0) = particle_T(100, 1e9);
  one.t = 3;
  MatrixNd F;
  bl.compute_force(F, one, 1.0, ParticleSelector());
  EXPECT_NEAR(Fz(F), -(1e9 / ZLV::pC) * bl.get_wake_function()(0) / 1e6, 1e-15);
  EXPECT_DOUBLE_EQ(bl.get_t_ref(), 3.0);

  // Two bunches one RF period apart in Z: the trailing one (smaller Z) sees
  // the leading one's wake, the leading one only its own.
  const double dz = bl.get_dt();
  BeamT beam;
  for (double Z : {100.0 + period, 100.0}) {
    Bunch6dT b(1);
    b.get_particle(0) = particle_T(Z, 1e9);
    beam.push_back(b);
  }
  std::valarray<MatrixNd> FB;
  bl.compute_force(FB, beam, 1.0, ParticleSelector());
  const double q = 1e9 / ZLV::pC, self = -q * bl.get_wake_function()(0) / 1e6;
  EXPECT_NEAR(Fz(FB[0]), self, 1e-15);
  EXPECT_NEAR(Fz(FB[1]), self - q * Mesh1d_LINT(bl.get_wake_function())(period / dz) / 1e6, 1e-14);
}

namespace {
// Accepts the records below Z_max (mm): a structure's records in a volume.
class BelowZ : public ParticleSelector {
 public:
  explicit BelowZ(double Z_max_mm) : Z_max(Z_max_mm) {}
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.is_valid() && p.Z < Z_max; }

 private:
  double Z_max;
};
}  // namespace

TEST(BeamLoadingForces, TimeBasedTrainsKeepTheWakesOfBunchesThatLeft) {
  // A bunch that has crossed the structure has left its wake in it: the
  // bunch one RF period behind sees it to the exit, though the leading bunch
  // is no longer among the records inside.  A new run (the time goes back)
  // forgets it.
  zlv_test::ThreadCount threads(2);
  auto bunch_at = [](double Z, double t) {
    Bunch6dT b(1);
    ParticleT& p = b.get_particle(0);
    p.mass = ZLV::electronmass;
    p.Q = 1;
    p.N = 1e9;
    p.Z = Z;
    p.Pz = 1e5;
    b.t = t;
    return b;
  };
  auto train = [&](double Z_lead, double t) {
    BeamT beam;
    beam.push_back(bunch_at(Z_lead, t));
    beam.push_back(bunch_at(Z_lead - period, t));
    return beam;
  };
  BeamLoading bl = wake_structure();
  const BelowZ inside(1000 * bl.get_z1());  // the structure ends at about 333 mm
  const double q = 1e9 / ZLV::pC, L = 1000 * bl.get_z1(), vg = 0.02;
  const double W0 = ZLV::two_pi * f_rf * 4000 / (2 * (1 - vg)) * 1e-12;  // V/m per pC
  const double W_T = W0 * (L - vg * period / (1 - vg)) / L * std::exp(-k_rf * period / (1 - vg) / 2e4);
  std::valarray<MatrixNd> F;
  bl.compute_force(F, train(300, 0), 1.0, inside);  // both inside
  EXPECT_NEAR(Fz(F[0]), -q * W0 / 2 / 1e6, 1e-15);
  EXPECT_NEAR(Fz(F[1]), -q * (W0 / 2 + W_T) / 1e6, 2e-3 * q * W_T / 1e6);
  const double trailing = Fz(F[1]);
  bl.compute_force(F, train(360, 60), 1.0, inside);  // the leading bunch has left
  EXPECT_EQ(Fz(F[0]), 0.0);
  EXPECT_DOUBLE_EQ(Fz(F[1]), trailing);
  bl.compute_force(F, train(360, 0), 1.0, inside);  // a new run: it was never inside
  EXPECT_NEAR(Fz(F[1]), -q * W0 / 2 / 1e6, 1e-15);
}

// ------------------------------------------------------------ compensation

TEST(BeamLoadingCompensation, CellsOfATravellingWave) {
  // |Re Ez| = a |sin(k z)| of a travelling wave at t = 0 peaks every half
  // wavelength from lambda/4 on; the scan on the mesh finds each peak at the
  // nearest mesh point (lambda/2 = 7.5 steps), the first being z0, and a
  // mesh point takes the mean of |Ez| over one cell from the peak of its
  // cell, the last peak found for the points beyond.
  BeamLoading bl = wake_structure();
  const TW_Structure tw(20e6, 0, f_rf, two_thirds_pi, 10);
  ASSERT_TRUE(tw.t0_is_unset());
  bl.set_early_injection(1000.0, tw);
  EXPECT_TRUE(tw.t0_is_unset());  // given back as it was
  EXPECT_TRUE(bl.get_compensation());
  const double dz = bl.get_dt(), Lcell = 5 * dz;
  auto peak = [&](int c) { return dz * std::round((period / 4 + c * period / 2) / dz); };
  EXPECT_NEAR(1000 * bl.get_z0(), peak(0), 1e-9);
  // Integral of |sin x|: 2 per half period.
  auto F = [](double x) { return 2 * std::floor(x / ZLV::pi) + 1 - std::cos(std::fmod(x, ZLV::pi)); };
  auto mean = [&](double p) { return 20e6 * (F(k_rf * (p + Lcell)) - F(k_rf * p)) / (k_rf * Lcell); };
  const Mesh1d G_final = bl.get_G_final();
  ASSERT_EQ(G_final.size1(), 51u);
  // Peaks within the scan (z < 10 Lcell - dz): c = 0 .. 5.
  const struct {
    std::size_t i;
    int cell;
  } cases[] = {{0, 0}, {7, 1}, {20, 4}, {29, 5}, {50, 5}};
  for (auto const& c : cases) EXPECT_NEAR(G_final(c.i), mean(peak(c.cell)), 2e-4 * 20e6) << c.i;  // the structure's field grid
}

TEST(BeamLoadingCompensation, EarlyInjectionTableIsTheExponentialFilling) {
  // A standing-wave model (vg = 0) of half-wave cells.
  BeamLoading bl(5, f_rf, ZLV::pi, constant(1e4), constant(4000), constant(0.0));
  const SW_Structure sw(20e6, f_rf, 1.1 * ZLV::clight / f_rf / 2, 5);
  const double tau = bl.get_tau(), dz = bl.get_dt(), tinj = 0.7 * tau;
  bl.set_early_injection(tinj, sw);
  const Mesh2d G = bl.get_G_unloaded();
  ASSERT_EQ(G.size2(), static_cast<std::size_t>((5 * tau - tinj) / dz));
  const Mesh1d G_final = bl.get_G_final();
  for (std::size_t i : {0u, 12u, 25u})
    for (std::size_t t : {std::size_t(0), std::size_t(1000), G.size2() - 1})
      EXPECT_NEAR(G(i, t), (1 - std::exp(-(tinj + double(t) * dz) / tau)) * G_final(i), 1e-9 * G_final(i));
  bl.set_early_injection(5 * tau - dz / 2, sw);  // at the end of the filling: one column
  EXPECT_EQ(bl.get_G_unloaded().size2(), 1u);
  EXPECT_DOUBLE_EQ(bl.get_tinj(), 5 * tau - dz / 2);
}

TEST(BeamLoadingCompensation, PowerPulseFillsToThePowerFedGradient) {
  // A constant-impedance structure fed with a constant power fills to
  // G(z) = sqrt(omega (r/Q) P/vg) exp(-k z/(2 Q vg)) (energy balance of the
  // travelling wave without beam).
  BeamLoading bl = wake_structure();
  const TW_Structure tw(20e6, 0, f_rf, two_thirds_pi, 10);
  const double P = 20e6, dz = bl.get_dt();
  bl.set_unloaded_gradient(std::vector<double>(5, P), 0.5 * bl.get_tfill(), 100.0, tw);
  const Mesh2d G = bl.get_G_unloaded();
  ASSERT_EQ(G.size2(), static_cast<std::size_t>(std::floor(4 * 0.5 * bl.get_tfill() / dz + bl.get_tfill() / dz)) + 1);
  const std::size_t T = G.size2() - 1;
  const double G0 = std::sqrt(1000 * k_rf * 4000 * P / 0.02);
  for (std::size_t i : {0u, 10u, 30u, 50u}) {
    const double z = double(i) * dz;
    EXPECT_NEAR(G(i, T), G0 * std::exp(-k_rf * z / (2e4 * 0.02)), 2e-3 * G0) << i;
  }
  EXPECT_EQ(G(50, 0), 0.0);  // the far end is empty at the start of the pulse

  // A bunch at the injection time (0.5 tfill into the pulse, t = t_ref): the
  // downstream half is still filling, so it is decelerated relative to the
  // full structure by Q (G_u(t) - G_u(end)); a train bunch at the same place
  // and time gets the same compensation.
  bl.set_unloaded_gradient(std::vector<double>(5, P), 0.5 * bl.get_tfill(), 0.5 * bl.get_tfill(), tw);
  BeamLoading single = bl, in_train = bl;
  single.disable_short_range();
  in_train.disable_short_range();
  const double S = 1000 * bl.get_z0() + 40 * dz;  // mesh point 40
  MatrixNd F;
  single.compute_force(F, bunch_of({electron_like(0, 1e9)}), S, 1.0, ParticleSelector());
  const Mesh2d Gu = bl.get_G_unloaded();
  const double y = 0.5 * bl.get_tfill() / dz;
  const double expected = (TMesh2d_LINT<double>(Gu)(40.0, y) - Gu(40, Gu.size2() - 1)) / 1e6;
  EXPECT_LT(expected, 0);
  EXPECT_NEAR(Fz(F), expected, 1e-9 * std::fabs(expected));
  std::valarray<MatrixNd> FB;
  in_train.compute_force(FB, train(2, 1e9, 1e9), S, 1.0, ParticleSelector());  // the second bunch far behind
  EXPECT_NEAR(Fz(FB[0]), Fz(F), 1e-12 * std::fabs(Fz(F)));
}

TEST(BeamLoadingCompensation, FailuresLeaveEverythingAsItWas) {
  BeamLoading bl = wake_structure();
  const TW_Structure no_field(0.0, 0, f_rf, two_thirds_pi, 10);  // |Ez| = 0: no cell peak
  ASSERT_TRUE(no_field.t0_is_unset());
  EXPECT_THROW(bl.set_early_injection(100.0, no_field), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "unable to detect cells in fieldmap.");
  EXPECT_THROW(bl.set_unloaded_gradient({1e6, 2e6}, 10.0, 100.0, no_field), ZLV::EXCEPTION);
  EXPECT_TRUE(no_field.t0_is_unset());
  EXPECT_FALSE(bl.get_compensation());
  EXPECT_EQ(bl.get_tinj(), 0.0);
  EXPECT_EQ(bl.get_G_unloaded().size1(), 4u);

  const TW_Structure tw(20e6, 0, f_rf, two_thirds_pi, 10);
  const struct {
    char const* what;
    std::vector<double> P;
    double dt, tinj;
  } bad[] = {{"no power sample", {}, 10, 0}, {"negative power", {1e6, -1}, 10, 0}, {"no time step", {1e6}, 0, 0},
             {"NaN injection", {1e6}, 10, std::nan("")}};
  for (auto const& c : bad) {
    EXPECT_THROW(bl.set_unloaded_gradient(c.P, c.dt, c.tinj, tw), ZLV::EXCEPTION) << c.what;
    EXPECT_FALSE(bl.get_compensation()) << c.what;
  }
  EXPECT_THROW(bl.set_early_injection(-1.0, tw), ZLV::EXCEPTION);

  // A standing-wave model cannot be fed a power pulse: a warning and a zero table.
  BeamLoading sw(5, f_rf, ZLV::pi, constant(1e4), constant(4000), constant(0.0));
  const SW_Structure field(20e6, f_rf, 1.1 * ZLV::clight / f_rf / 2, 5);
  sw.set_unloaded_gradient({1e6, 1e6, 1e6}, 100.0, 0.0, field);
  EXPECT_TRUE(sw.get_compensation());
  const Mesh2d G = sw.get_G_unloaded();
  EXPECT_EQ(G.size2(), static_cast<std::size_t>(std::floor(2 * 100.0 / sw.get_dt())) + 1);
  for (double v : G.nodes()) EXPECT_EQ(v, 0.0);
}

namespace {
// Accepts the alive particles of positive x.
class PositiveX : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  bool operator()(Particle const& p) const override { return p.is_valid() && p.x > 0; }
};
}  // namespace

TEST(BeamLoadingForces, TheSameForcesOnAnyThreadCount) {
  // Several blocks of records, a selector other than the plain one, and
  // every term: compensation, the steady state and the bunch's own wake.
  const TW_Structure tw(20e6, 0, f_rf, two_thirds_pi, 10);
  BeamLoading bl = steady_structure(1e10, 1e8);
  bl.set_unloaded_gradient(std::vector<double>(5, 20e6), 100.0, 50.0, tw);
  std::vector<Particle> ps;
  for (int i = 0; i < 30000; ++i) {
    Particle p = electron_like(0.001 * (i % 997) + 1e-7 * i, 1e5);
    p.x = (i % 3) - 1.0;
    ps.push_back(p);
  }
  const Bunch6d bunch = bunch_of(ps);
  const PositiveX positive_x;
  std::vector<MatrixNd> by_threads;
  for (std::size_t threads : {1u, 3u, 7u}) {
    zlv_test::ThreadCount count(threads);
    BeamLoading copy = bl;
    MatrixNd F;
    copy.compute_force(F, bunch, 120.0, 1.0, positive_x);
    by_threads.push_back(F);
  }
  for (std::size_t k = 1; k < by_threads.size(); ++k)
    for (std::size_t i = 0; i < ps.size(); ++i) ASSERT_EQ(by_threads[k][i][2], by_threads[0][i][2]) << k << " " << i;
  EXPECT_EQ(by_threads[0][0][2], 0.0);  // x = -1: not selected
  EXPECT_NE(by_threads[0][2][2], 0.0);
}
