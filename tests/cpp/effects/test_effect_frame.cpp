// The frame every effect is built on: the per-part random engines and their
// deviates, the force-matrix shape, the per-particle loop with its selector,
// the per-beam forms, the lines of unsupported kinds, and the owner an effect
// may need.  A small Monte-Carlo effect written on the frame (as the
// scattering effects are) is the subject of the engine tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "effects/effect_frame.hpp"
#include "effects/part_engines.hpp"
#include "elements/drift.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

constexpr unsigned long seed = 4242;

// Fx a normal deviate, Fy a uniform one, Fz the part that drew them.
class NoiseEffect : public CollectiveEffectOf<NoiseEffect> {
 public:
  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double, double, ParticleSelector const& sel) override {
    return compute_force_(F, bunch, sel);
  }
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double, ParticleSelector const&) override {
    return ZLV::refuse_kind(F, bunch, ZLV::unsupported::long_range_wake_Bunch6dT);
  }

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, ParticleSelector const& sel) {
    const std::size_t threads = ZLV::threads_for_call();
    if (bunch.size() == 0) {
      F = MatrixNd();
      return Bunch(0);
    }
    ZLV::PartEngines engines(threads);
    ZLV::for_each_force_row(F, bunch, sel, threads, [&](auto const&, double* f, std::size_t part) {
      f[0] = ZLV::normal_deviate(engines[part]);
      f[1] = ZLV::uniform_deviate(engines[part]);
      f[2] = double(part);
    });
    return Bunch(0);
  }
};

Bunch6d bunch_of_n(std::size_t n) {
  return bunch_of(n, [](std::size_t i, Particle& p) { p = electron(0.1 * double(i), 0, 0, 0, 0, 100); });
}

MatrixNd noise(std::size_t threads, std::size_t n) {
  ThreadCount count(threads);
  seed_rng(seed);
  MatrixNd F;
  NoiseEffect().compute_force(F, bunch_of_n(n), 0, 0, ParticleSelector());
  return F;
}

// The draws ZLV::rng would give next, read from a copy of its state.
std::vector<std::uint32_t> next_draws(std::size_t k) {
  gsl_rng* copy = gsl_rng_clone(ZLV::rng);
  std::vector<std::uint32_t> draws;
  for (std::size_t i = 0; i < k; ++i) draws.push_back(static_cast<std::uint32_t>(gsl_rng_get(copy) & 0xffffffffUL));
  gsl_rng_free(copy);
  return draws;
}

bool same(MatrixNd const& a, MatrixNd const& b) {
  if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.columns(); ++j)
      if (a(i, j) != b(i, j)) return false;
  return true;
}

class EffectFrame : public SeededTest<4, seed> {};

}  // namespace

// Engine k is the standard MT19937 seeded with the low 32 bits of draw k of
// ZLV::rng, and one call takes exactly one draw per engine.
TEST_F(EffectFrame, EngineKIsSeededWithDrawKAndEachCallTakesOneDrawPerEngine) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    const std::vector<std::uint32_t> draws = next_draws(threads + 1);
    ZLV::PartEngines engines(threads);
    ASSERT_EQ(engines.size(), threads);
    for (std::size_t k = 0; k < threads; ++k) {
      std::mt19937 reference(draws[k]);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(engines[k](), reference()) << threads << " " << k;
    }
    EXPECT_EQ(next_draws(1)[0], draws[threads]) << threads;  // nothing else was drawn
  }
}

TEST_F(EffectFrame, DeviatesFollowTheirDefinitions) {
  // uniform: (a + b 2^32) 2^-64 of two outputs, a first; normal: the second
  // deviate of the polar method.
  std::mt19937 engine(77), reference(77);
  for (int i = 0; i < 100; ++i) {
    const double a = double(reference()), b = double(reference());
    EXPECT_EQ(ZLV::uniform_deviate(engine), std::ldexp(a + std::ldexp(b, 32), -64));
  }
  for (int i = 0; i < 100; ++i) {
    double u, v, s;
    do {
      u = 2 * ZLV::uniform_deviate(reference) - 1;
      v = 2 * ZLV::uniform_deviate(reference) - 1;
      s = u * u + v * v;
    } while (s > 1 || s == 0);
    EXPECT_EQ(ZLV::normal_deviate(engine), v * std::sqrt(-2 * std::log(s) / s));
  }
}

TEST_F(EffectFrame, PoissonCountsFollowThePoissonLaw) {
  // 2 10^5 counts per mean, by inversion (mean <= 30) and by the library's
  // sampler (above), against GSL's Poisson probabilities: chi^2 over the
  // counts expected at least 20 times (the tails pooled) below its 0.1 %
  // quantile.
  std::mt19937 engine(31);
  const int n = 200000;
  for (double mu : {0.2, 1.0, 6.2, 29.5, 30.5, 120.0}) {
    std::vector<double> seen;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t k = ZLV::poisson_deviate(engine, mu);
      if (k >= seen.size()) seen.resize(k + 1, 0.0);
      seen[k] += 1;
      sum += double(k);
    }
    // Bins [lo, hi) of at least 20 expected counts, the first from 0 and the
    // last to infinity.
    double chi2 = 0, expected = 0, observed = 0;
    int bins = 0;
    const unsigned top = unsigned(mu + 12 * std::sqrt(mu) + 20);
    if (seen.size() < top + 1) seen.resize(top + 1, 0.0);
    for (unsigned k = 0; k <= top; ++k) {
      expected += n * gsl_ran_poisson_pdf(k, mu);
      observed += seen[k];
      const double rest = n * gsl_cdf_poisson_Q(k, mu);  // expected beyond k
      if (expected >= 20 && rest >= 20) {
        chi2 += (observed - expected) * (observed - expected) / expected;
        ++bins;
        expected = observed = 0;
      }
    }
    double beyond = 0;
    for (std::size_t k = top + 1; k < seen.size(); ++k) beyond += seen[k];
    expected += n * gsl_cdf_poisson_Q(top, mu);
    observed += beyond;
    chi2 += (observed - expected) * (observed - expected) / expected;
    ++bins;
    EXPECT_LT(chi2, gsl_cdf_chisq_Qinv(1e-3, bins - 1)) << mu << " " << bins;
    EXPECT_NEAR(sum / n, mu, 5 * std::sqrt(mu / n)) << mu;
  }
  for (double mu : {0.0, -1.0, std::nan("")}) EXPECT_EQ(ZLV::poisson_deviate(engine, mu), 0u) << mu;
}

TEST_F(EffectFrame, DeviatesHaveTheirMoments) {
  // 4 10^5 samples: the standard errors of the mean and of the variance are
  // below 1.6e-3 (normal) and 4.6e-4 (uniform); the bounds are 5 of them.
  std::mt19937 engine(2024);
  const int n = 400000;
  double su = 0, suu = 0, sg = 0, sgg = 0, sg4 = 0, lo = 1, hi = 0;
  for (int i = 0; i < n; ++i) {
    const double u = ZLV::uniform_deviate(engine), g = ZLV::normal_deviate(engine);
    su += u;
    suu += u * u;
    sg += g;
    sgg += g * g;
    sg4 += g * g * g * g;
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  EXPECT_NEAR(su / n, 0.5, 2.3e-3);
  EXPECT_NEAR(suu / n - (su / n) * (su / n), 1.0 / 12, 1.0e-3);
  EXPECT_NEAR(sg / n, 0.0, 8e-3);
  EXPECT_NEAR(sgg / n, 1.0, 1.2e-2);
  EXPECT_NEAR(sg4 / n, 3.0, 0.1);  // the kurtosis of a Gaussian
}

// Each thread count has its own stream, repeated runs are identical, and the
// rows a part writes are the rows of the standard partition.
TEST_F(EffectFrame, MonteCarloForcesDependOnlyOnTheSeedAndTheThreadCount) {
  const std::size_t n = 1000;
  std::vector<MatrixNd> runs;
  for (std::size_t threads : {1u, 2u, 8u}) {
    const MatrixNd F = noise(threads, n);
    EXPECT_TRUE(same(F, noise(threads, n))) << threads;
    for (std::size_t part = 0; part < threads; ++part) {
      const auto range = ZLV::parallel_range(part, threads, n);
      for (std::size_t i = range.first; i < range.second; ++i) ASSERT_EQ(F(i, 2), double(part)) << threads;
    }
    for (MatrixNd const& other : runs) EXPECT_FALSE(same(F, other)) << threads;
    runs.push_back(F);
  }
  // Part 0 always starts from draw 0 of the seed.
  for (std::size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k](0, 0), runs[0](0, 0));
}

TEST_F(EffectFrame, TwoParticlesOnFourThreadsTakeFourDrawsAndUseTwoEngines) {
  const std::vector<std::uint32_t> draws = next_draws(5);
  MatrixNd F;
  NoiseEffect().compute_force(F, bunch_of_n(2), 0, 0, ParticleSelector());
  EXPECT_EQ(next_draws(1)[0], draws[4]);
  EXPECT_EQ(F(0, 2), 0.0);
  EXPECT_EQ(F(1, 2), 1.0);
  std::mt19937 engine1(draws[1]);
  ZLV::normal_deviate(engine1);
  EXPECT_EQ(F(1, 1), ZLV::uniform_deviate(engine1));
}

TEST_F(EffectFrame, AnEmptyBunchGivesAnEmptyMatrixAndDrawsNothing) {
  const std::vector<std::uint32_t> draws = next_draws(1);
  MatrixNd F(4, 3, 1.0);
  const Bunch6d made = NoiseEffect().compute_force(F, Bunch6d(0), 0, 0, ParticleSelector());
  EXPECT_TRUE(F.empty());
  EXPECT_EQ(made.size(), 0u);
  EXPECT_EQ(next_draws(1)[0], draws[0]);
}

TEST_F(EffectFrame, TheLoopKeepsAMatrixOfTheRightShapeAndZeroesRejectedRows) {
  Bunch6d bunch = bunch_of_n(5);
  bunch.get_particle(1).lost_at(0.0);
  bunch.get_particle(3).lifetime = 0;
  MatrixNd F(5, 3, 7.0);
  double const* storage = F.data();
  ZLV::for_each_force_row(F, bunch, ParticleSelector(),
                          [](Particle const& p, double* f, std::size_t) { f[0] = f[1] = f[2] = p.x + 1; });
  EXPECT_EQ(F.data(), storage);
  for (std::size_t i = 0; i < 5; ++i) {
    const double expected = (i == 1 || i == 3) ? 0.0 : bunch.get_particle(i).x + 1;
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), expected) << i;
  }
  MatrixNd wrong(4, 3, 1.0);
  ZLV::for_each_force_row(wrong, bunch, ParticleSelector(), [](Particle const&, double* f, std::size_t) { f[0] = f[1] = f[2] = 2; });
  EXPECT_EQ(wrong.rows(), 5u);
  EXPECT_EQ(wrong(4, 2), 2.0);
  ZLV::for_each_force_row(wrong, Bunch6dT(0), ParticleSelector(), [](ParticleT const&, double*, std::size_t) {});
  EXPECT_TRUE(wrong.empty());
}

TEST_F(EffectFrame, AThreeBunchBeamGivesThreeMatricesAndThreeBunches) {
  Beam beam;
  for (std::size_t n : {3u, 0u, 5u}) beam.push_back(bunch_of_n(n));
  std::valarray<MatrixNd> F(MatrixNd(2, 2, 1.0), 7);
  const Beam made = NoiseEffect().compute_force(F, beam, 0, 0, ParticleSelector());
  ASSERT_EQ(F.size(), 3u);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(F[0].rows(), 3u);
  EXPECT_TRUE(F[1].empty());
  EXPECT_EQ(F[2].rows(), 5u);
  for (Bunch6d const& b : made) EXPECT_EQ(b.size(), 0u);
}

// An unsupported kind prints its line once per bunch through the base's
// per-beam form, zeroes the matrix and throws nothing.
TEST_F(EffectFrame, AnUnsupportedKindReportsOncePerBunch) {
  BeamT beam;
  for (std::size_t n : {2u, 0u, 3u}) beam.push_back(bunchT_of(n, [](std::size_t, ParticleT& p) { p.Pz = 1; }));
  std::valarray<MatrixNd> F;
  const std::uint64_t before = ZLV::error_line_count();
  const BeamT made = NoiseEffect().compute_force(F, beam, 1.0, ParticleSelector());
  EXPECT_EQ(ZLV::error_line_count() - before, 3u);
  EXPECT_EQ(ZLV::last_error_line(), "Long-range wakefields cannot be used with Bunch6dT");
  ASSERT_EQ(F.size(), 3u);
  EXPECT_EQ(F[0].rows(), 2u);
  EXPECT_TRUE(F[1].empty());
  EXPECT_EQ(F[2](2, 1), 0.0);
  for (Bunch6dT const& b : made) EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(ZLV::refuse_kind<Beam>(ZLV::unsupported::beam_loading_sw_Beam).size(), 0u);
  EXPECT_EQ(ZLV::last_error_line(), "BeamLoadingSW for Beam is not available. ");
}

TEST_F(EffectFrame, AnEffectThatNeedsItsElementRefusesToActWithoutOne) {
  NoiseEffect alone;
  const std::uint64_t before = ZLV::error_line_count();
  EXPECT_THROW(ZLV::require_owner(alone, "NoiseEffect"), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::error_line_count() - before, 1u);
  EXPECT_EQ(ZLV::last_error_line(),
            "NoiseEffect needs the element it is attached to (add it to an element, a lattice or a volume first)");
  Drift drift(1.0);
  drift.add_collective_effect(std::make_shared<NoiseEffect>());
  EXPECT_EQ(&ZLV::require_owner(*drift.get_collective_effects()[0], "NoiseEffect"), &drift);
}
