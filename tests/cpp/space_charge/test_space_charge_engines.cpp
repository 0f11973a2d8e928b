// Both space-charge engines on the same bunches: the scaling laws of a
// self-force, degenerate bunches, selectors, agreement with each other at rest
// and in motion, and the thread-count independence of their results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "space_charge/space_charge_constants.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"
#include "support/seeded_threads.hpp"
#include "space_charge/engine_fixtures.hpp"

namespace {

using zlv_test::ball;
using zlv_test::max_abs;
using zlv_test::max_diff;

struct EngineKind {
  std::string name;
  std::function<std::shared_ptr<SpaceCharge>()> make;
};
const EngineKind kinds[] = {
    {"P2P", [] { return std::make_shared<SpaceCharge_P2P>(); }},
    {"PIC", [] { return std::make_shared<SpaceCharge_PIC_FreeSpace>(16, 16, 16); }},
};

// A selector of the particles with an even index (and alive).
struct EvenIndex : ParticleSelector {
  Bunch6dT const* bunch;
  explicit EvenIndex(Bunch6dT const& b) : bunch(&b) {}
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override {
    return p.is_valid() && ((&p - &bunch->get_particle(0)) % 2 == 0);
  }
};

TEST(SpaceChargeEngines, ScalingLawsAndDegenerateBunches) {
  zlv_test::ThreadCount threads(3);
  for (EngineKind const& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto engine = kind.make();
    const Bunch6dT b = ball(400, 1.0, 5.0);
    const MatrixNd F = engine->compute_force(b);
    ASSERT_EQ(F.rows(), b.size());
    ASSERT_GT(max_abs(F), 0);
    const double tol = 1e-12 * max_abs(F);

    struct Change {
      char const* what;
      std::function<void(ParticleT&)> apply;
      double factor;
    };
    const Change changes[] = {
        {"N x 2", [](ParticleT& p) { p.N *= 2; }, 2},
        {"Q x 2", [](ParticleT& p) { p.Q *= 2; }, 4},
        {"-Q", [](ParticleT& p) { p.Q = -p.Q; }, 1},
        {"shift", [](ParticleT& p) { p.X += 3.0; p.Y -= 2.0; }, 1},
    };
    for (Change const& c : changes) {
      Bunch6dT changed = b;
      for (std::size_t i = 0; i < changed.size(); ++i) c.apply(changed.get_particle(i));
      EXPECT_LT(max_diff(engine->compute_force(changed), F, c.factor), c.factor * tol * 1e3) << c.what;
    }

    // Zero, one and two coincident particles: no force; an empty bunch gives an empty matrix.
    EXPECT_TRUE(engine->compute_force(Bunch6dT(0)).empty());
    const Bunch6dT one = ball(1, 1.0);
    const MatrixNd F1 = engine->compute_force(one);
    ASSERT_EQ(F1.rows(), 1u);
    EXPECT_EQ(max_abs(F1), 0);
    Bunch6dT two = ball(2, 1.0);
    two.get_particle(1) = two.get_particle(0);
    EXPECT_EQ(max_abs(engine->compute_force(two)), 0);
    // Q = 0 everywhere: no force.
    Bunch6dT neutral = b;
    for (std::size_t i = 0; i < neutral.size(); ++i) neutral.get_particle(i).Q = 0;
    EXPECT_EQ(max_abs(engine->compute_force(neutral)), 0);
    // N = 0 everywhere: no source, no force.
    Bunch6dT empty_weight = b;
    for (std::size_t i = 0; i < empty_weight.size(); ++i) empty_weight.get_particle(i).N = 0;
    EXPECT_EQ(max_abs(engine->compute_force(empty_weight)), 0);

    // A particle of weight N = 0 feels the others and exerts nothing.
    Bunch6dT probe = b;
    probe.get_particle(0).N = 0;
    const MatrixNd Fprobe = engine->compute_force(probe);
    EXPECT_GT(std::fabs(Fprobe(0, 0)) + std::fabs(Fprobe(0, 1)) + std::fabs(Fprobe(0, 2)), 0);
    Bunch6dT rest(b.size() - 1);
    for (std::size_t i = 1; i < b.size(); ++i) rest.get_particle(i - 1) = b.get_particle(i);
    const MatrixNd Frest = engine->compute_force(rest);
    for (std::size_t i = 1; i < b.size(); ++i)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(Fprobe(i, c), Frest(i - 1, c), 1e-9 * max_abs(Frest));

    // A flat bunch (every particle at one z) is solved on a thin box: finite
    // forces, transverse ones outward.
    Bunch6dT flat = ball(400, 1.0);
    for (std::size_t i = 0; i < flat.size(); ++i) flat.get_particle(i).Z = 0.25;
    const MatrixNd Fflat = engine->compute_force(flat);
    double outward = 0;
    for (std::size_t i = 0; i < flat.size(); ++i) {
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(Fflat(i, c)));
      outward += Fflat(i, 0) * flat.get_particle(i).X + Fflat(i, 1) * flat.get_particle(i).Y;
    }
    EXPECT_GT(outward, 0);

    // A selector subset: the others get zero rows and exert nothing, so the
    // subset feels what it feels alone.
    MatrixNd Fs;
    engine->compute_force(Fs, b, EvenIndex(b));
    Bunch6dT subset((b.size() + 1) / 2);
    for (std::size_t i = 0; i < b.size(); i += 2) subset.get_particle(i / 2) = b.get_particle(i);
    const MatrixNd Falone = engine->compute_force(subset);
    for (std::size_t i = 0; i < b.size(); ++i)
      for (int c = 0; c < 3; ++c) {
        if (i % 2 == 1) {
          EXPECT_EQ(Fs(i, c), 0);
        }
      }
    // P2P boosts with the mean of all alive particles; at Pz = 5 MeV/c the
    // subset's own mean is the same velocity, so both engines agree.
    for (std::size_t i = 0; i < b.size(); i += 2)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(Fs(i, c), Falone(i / 2, c), 1e-9 * max_abs(Falone));
  }
}

TEST(SpaceChargeEngines, ParticleInCellAgreesWithPairSums) {
  zlv_test::ThreadCount threads(3);
  // A uniform ball at rest, and moving with gamma = 10 (in its rest frame a
  // uniform prolate ellipsoid of axes 1, 1, gamma): inside, the force is
  // linear in the position, F_c = Q rho N_c c / eps0 (lab), divided by
  // gamma^2 across the motion, with the depolarisation factors
  //   N_z = (1 - e^2)/e^3 (atanh e - e), N_x = N_y = (1 - N_z)/2
  // (1/3 for the sphere; Landau & Lifshitz, Electrodynamics of Continuous
  // Media, sec. 4).  Each engine's slopes dF_c/dc, fitted over the inner
  // particles (pair sums are noisy particle by particle, slopes are not),
  // against these.
  for (double gamma : {1.0, 10.0}) {
    const double Pz = ZLV::electronmass * std::sqrt(gamma * gamma - 1);
    const std::size_t n = 3000;
    const Bunch6dT b = ball(n, 1.0, Pz);
    double Nd[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    if (gamma > 1) {
      const double e = std::sqrt(1 - 1 / (gamma * gamma));
      Nd[2] = (1 - e * e) / (e * e * e) * (std::atanh(e) - e);
      Nd[0] = Nd[1] = (1 - Nd[2]) / 2;
    }
    // Sphere of radius 1 mm: slope Q q_total / (4 pi eps0 R^3) per 1/3.
    const double slope0 = double(b.size()) * 1e6 / ZLV::four_pi_eps0_over_e;
    SpaceCharge_P2P p2p;
    SpaceCharge_PIC_FreeSpace pic(32, 32, 32);
    const MatrixNd Fp = p2p.compute_force(b), Fm = pic.compute_force(b);
    double sp[3] = {0, 0, 0}, sm[3] = {0, 0, 0}, s2[3] = {0, 0, 0};
    for (std::size_t i = 0; i < b.size(); ++i) {
      ParticleT const& p = b.get_particle(i);
      if (std::hypot(p.X, p.Y, p.Z) > 0.8) continue;
      const double r[3] = {p.X, p.Y, p.Z};
      for (int c = 0; c < 3; ++c) {
        sp[c] += Fp(i, c) * r[c];
        sm[c] += Fm(i, c) * r[c];
        s2[c] += r[c] * r[c];
      }
    }
    for (int c = 0; c < 3; ++c) {
      const double expected = slope0 * 3 * Nd[c] / (c == 2 ? 1.0 : gamma * gamma);
      EXPECT_NEAR(sp[c] / s2[c], expected, 0.03 * expected) << "P2P gamma " << gamma << " axis " << c;
      EXPECT_NEAR(sm[c] / s2[c], expected, 0.03 * expected) << "PIC gamma " << gamma << " axis " << c;
    }
  }
}

TEST(SpaceChargeEngines, ThreadCountDoesNotChangeTheForces) {
  // Two velocity groups, smoothing and a cathode near the bunch; a mesh of
  // unequal sides, so that the threads' slabs of x planes and the columns
  // split unevenly.  The particle-in-cell forces are the same to the last
  // bit on 1, 3 and 8 threads.
  Bunch6dT b = ball(2000, 1.0, 3.0);
  for (std::size_t i = 0; i < b.size(); i += 3) b.get_particle(i).Pz = 1.0;  // two velocity groups
  const std::size_t counts[] = {1, 3, 8};
  MatrixNd pic[3], p2p[3];
  for (int t = 0; t < 3; ++t) {
    zlv_test::ThreadCount threads(counts[t]);
    SpaceCharge_PIC_FreeSpace engine(19, 16, 24);
    engine.set_velocity_slices(2);
    engine.set_smooth(1.0);
    engine.set_mirror(-0.0015);
    SpaceCharge_P2P pairs;
    pic[t] = engine.compute_force(b);
    p2p[t] = pairs.compute_force(b);
  }
  for (int t = 1; t < 3; ++t)
    for (std::size_t i = 0; i < b.size(); ++i)
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(std::memcmp(&pic[0](i, c), &pic[t](i, c), sizeof(double)), 0)
            << counts[t] << " threads, particle " << i << " " << c;
        ASSERT_NEAR(p2p[0](i, c), p2p[t](i, c), 1e-13 * max_abs(p2p[0]));
      }
}

TEST(SpaceChargeEngines, ThreadCountDoesNotChangeTheForcesOfALargeSBasedBunch) {
  // An s-based bunch of more particles than one chunk of the engine's sums
  // (16384), long, converging and with an energy chirp, with one velocity
  // slice and with three: the sums by chunks, the mean time, the slabs of
  // the deposit balanced by particle count and the forces added back by
  // row give the same bits on 1, 3 and 8 threads.
  const Bunch6dT ballT = ball(50000, 1.0);
  Bunch6d b(ballT.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    ParticleT const& q = ballT.get_particle(i);
    Particle& p = b.get_particle(i);
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1e5;
    p.x = q.X;
    p.y = q.Y;
    p.xp = -2 * q.X;
    p.yp = -2 * q.Y;
    p.t = 100 * q.Z;
    p.Pc = 600 * (1 + 0.01 * q.Z);
  }
  const std::size_t counts[] = {1, 3, 8};
  for (std::size_t slices : {1, 3}) {
    MatrixNd pic[3];
    for (int t = 0; t < 3; ++t) {
      zlv_test::ThreadCount threads(counts[t]);
      SpaceCharge_PIC_FreeSpace engine(17, 12, 20);
      engine.set_velocity_slices(slices);
      pic[t] = engine.compute_force(b);
    }
    ASSERT_GT(max_abs(pic[0]), 0);
    for (int t = 1; t < 3; ++t)
      ASSERT_EQ(std::memcmp(pic[0].data(), pic[t].data(), 3 * b.size() * sizeof(double)), 0)
          << slices << " slices, " << counts[t] << " threads";
  }
}

}  // namespace
