// UserEffect's bookkeeping around the operation a subclass writes: the
// gathered bunch of selected particles, the rows spread back onto them, the
// checks of the returned shape and their message, the returned bunch, the
// defaults, and the effect driven by an element in a lattice (new particles
// after the kick, a NaN component losing its particle).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "effects/user_effect.hpp"
#include "elements/drift.hpp"
#include "lattice/lattice.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Row k of the result is (k + 1, 10 (k + 1), 100 (k + 1)), or a matrix of
// `rows` x `columns` when set; records what it received.
class Scripted : public UserEffect {
 public:
  using UserEffect::compute_force;
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Scripted>(*this); }
  std::pair<MatrixNd, Bunch6d> compute_force(Bunch6d const& bunch, double S_mm, double dS_mm) override {
    received_x.clear();
    for (std::size_t i = 0; i < bunch.size(); ++i) received_x.push_back(bunch.get_particle(i).x);
    received_S = bunch.S;
    received_coasting = bunch.coasting();
    received_lost = bunch.get_lost_particles().size();
    received_address = &bunch;
    steps = {S_mm, dS_mm};
    if (throws) throw std::runtime_error("from the override");
    return {rows_for(bunch.size()), made};
  }
  std::pair<MatrixNd, Bunch6dT> compute_force(Bunch6dT const& bunch, double dt_mm) override {
    received_x.clear();
    for (std::size_t i = 0; i < bunch.size(); ++i) received_x.push_back(bunch.get_particle(i).X);
    received_S = bunch.t;
    steps = {dt_mm, 0};
    return {rows_for(bunch.size()), Bunch6dT(0)};
  }
  MatrixNd rows_for(std::size_t m) const {
    if (rows >= 0) return MatrixNd(std::size_t(rows), std::size_t(columns), 1.0);
    MatrixNd R(m, 3);
    for (std::size_t k = 0; k < m; ++k) {
      const double v = double(k + 1);
      R[k][0] = v;
      R[k][1] = 10 * v;
      R[k][2] = nan_in_z ? nan_value : 100 * v;
    }
    return R;
  }
  int rows = -1, columns = 3;
  bool throws = false, nan_in_z = false;
  Bunch6d made;
  std::vector<double> received_x;
  double received_S = 0, received_coasting = 0;
  std::size_t received_lost = 0;
  Bunch6d const* received_address = nullptr;
  std::pair<double, double> steps;
};

// x = i for record i; records 1 and 3 lost, and one record in the lost list.
Bunch6d mixed_bunch() {
  Bunch6d b = bunch_of(5, [](std::size_t i, Particle& p) { p = electron(double(i), 0, 0, 0, 0, 100); }, 7.5);
  b.set_coasting(12);
  b.get_particle(1).lost_at(1.0);
  b.remove_lost_particles();
  b.append(bunch_of(3, [](std::size_t i, Particle& p) { p = electron(double(i + 1), 0, 0, 0, 0, 100); }));
  b.get_particle(1).lost_at(2.0);
  b.get_particle(3).lost_at(2.0);
  return b;  // 7 records, 1 and 3 lost; 1 record in the lost list
}

std::vector<double> x_of_alive(Bunch6d const& b) {
  std::vector<double> x;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).is_valid()) x.push_back(b.get_particle(i).x);
  return x;
}

class UserEffectBookkeeping : public SeededTest<3> {};

}  // namespace

TEST_F(UserEffectBookkeeping, TheOverrideSeesTheSelectedParticlesAndRowKReachesTheKthOfThem) {
  const Bunch6d bunch = mixed_bunch();
  ASSERT_EQ(bunch.size(), 7u);
  Scripted effect;
  effect.made = bunch_of({electron(9, 0, 0, 0, 0, 1)});
  MatrixNd F(7, 3, 5.0);
  const std::uint64_t before = ZLV::error_line_count();
  const Bunch6d returned = effect.compute_force(F, bunch, 250.0, 40.0, ParticleSelector());
  EXPECT_EQ(ZLV::error_line_count(), before);
  EXPECT_EQ(effect.received_x, x_of_alive(bunch));
  EXPECT_EQ(effect.received_x.size(), 5u);
  EXPECT_EQ(effect.received_S, 7.5);
  EXPECT_EQ(effect.received_coasting, 12);
  EXPECT_EQ(effect.received_lost, 0u);
  EXPECT_EQ(effect.steps, std::make_pair(250.0, 40.0));
  const std::vector<double> expected_k = {1, 0, 2, 0, 3, 4, 5};  // k + 1 of the selected, 0 elsewhere
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(F(i, 0), expected_k[i]) << i;
    EXPECT_EQ(F(i, 1), 10 * expected_k[i]) << i;
    EXPECT_EQ(F(i, 2), 100 * expected_k[i]) << i;
  }
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned.get_particle(0).x, 9);
}

// Every particle selected: the bunch itself is handed on, no copy made, and
// the rows arrive in bunch order; otherwise the copies are the effect's own.
TEST_F(UserEffectBookkeeping, ABunchSelectedWholeIsHandedOnItself) {
  const Bunch6d whole = bunch_of(3, [](std::size_t i, Particle& p) { p = electron(double(i), 0, 0, 0, 0, 100); });
  Scripted effect;
  MatrixNd F;
  effect.compute_force(F, whole, 0, 0, ParticleSelector());
  EXPECT_EQ(effect.received_address, &whole);
  EXPECT_EQ(F(2, 0), 3.0);
  const Bunch6d mixed = mixed_bunch();
  effect.compute_force(F, mixed, 0, 0, ParticleSelector());
  EXPECT_NE(effect.received_address, &mixed);
}

TEST_F(UserEffectBookkeeping, AllSelectedRowsArriveInOrderAndTheTimeBasedFormCarriesT) {
  Bunch6dT bunch = bunchT_of(4, [](std::size_t i, ParticleT& p) { p.X = double(i); p.Pz = 10; p.mass = 1; }, 33.0);
  Scripted effect;
  MatrixNd F;
  effect.compute_force(F, bunch, 2.5, ParticleSelector());
  EXPECT_EQ(effect.received_x, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(effect.received_S, 33.0);
  EXPECT_EQ(effect.steps.first, 2.5);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(F(i, 1), 10.0 * double(i + 1));
}

// A result of another shape: the message once, every row zero, the
// returned bunch still handed back.
TEST_F(UserEffectBookkeeping, AResultOfTheWrongShapeGivesTheMessageAndNoForce) {
  struct Shape {
    int rows, columns;
  };
  for (Shape s : {Shape{5, 2}, Shape{5, 4}, Shape{6, 3}, Shape{4, 3}, Shape{0, 0}}) {
    Scripted effect;
    effect.rows = s.rows;
    effect.columns = s.columns;
    effect.made = bunch_of({electron(9, 0, 0, 0, 0, 1)});
    MatrixNd F;
    const std::uint64_t before = ZLV::error_line_count();
    const Bunch6d returned = effect.compute_force(F, mixed_bunch(), 0, 0, ParticleSelector());
    EXPECT_EQ(ZLV::error_line_count() - before, 1u) << s.rows << "x" << s.columns;
    EXPECT_EQ(ZLV::last_error_line(),
              "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles in the "
              "bunch");
    ASSERT_EQ(F.rows(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(F(i, j), 0.0);
    EXPECT_EQ(returned.size(), 1u);
  }
}

// With nothing selected there is nothing to give a force to: any result is
// taken without a word, every row stays zero.
TEST_F(UserEffectBookkeeping, AnEmptySelectionTakesAnyResultSilently) {
  Bunch6d none = mixed_bunch();
  for (std::size_t i = 0; i < none.size(); ++i) none.get_particle(i).lost_at(0.0);
  for (int rows : {-1, 0, 3}) {
    for (Bunch6d const* b : {static_cast<Bunch6d const*>(&none), static_cast<Bunch6d const*>(nullptr)}) {
      Scripted effect;
      effect.rows = rows;
      MatrixNd F(2, 2, 1.0);
      const std::uint64_t before = ZLV::error_line_count();
      effect.compute_force(F, b ? *b : Bunch6d(0), 0, 0, ParticleSelector());
      EXPECT_EQ(ZLV::error_line_count(), before) << rows;
      EXPECT_TRUE(effect.received_x.empty());
      if (b) {
        ASSERT_EQ(F.rows(), 7u);
        EXPECT_EQ(F(6, 2), 0.0);
      } else {
        EXPECT_TRUE(F.empty());
      }
    }
  }
}

class NotOverridden : public UserEffect {
 public:
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<NotOverridden>(*this); }
};

TEST_F(UserEffectBookkeeping, WithoutAnOverrideBothMessagesAreWrittenAndTrackingGoesOn) {
  NotOverridden effect;
  MatrixNd F;
  std::uint64_t before = ZLV::error_line_count();
  effect.compute_force(F, mixed_bunch(), 0, 0, ParticleSelector());
  EXPECT_EQ(ZLV::error_line_count() - before, 2u);
  EXPECT_EQ(F.rows(), 7u);
  before = ZLV::error_line_count();
  const auto pair = effect.compute_force(bunchT_of(2, [](std::size_t, ParticleT&) {}), 1.0);
  EXPECT_EQ(ZLV::error_line_count() - before, 1u);
  EXPECT_EQ(ZLV::last_error_line(), "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass");
  EXPECT_TRUE(pair.first.empty());
  EXPECT_EQ(pair.second.size(), 0u);
}

TEST_F(UserEffectBookkeeping, AnExceptionOfTheOverrideLeavesTheForcesZero) {
  Scripted effect;
  effect.throws = true;
  MatrixNd F(7, 3, 9.0);
  EXPECT_THROW(effect.compute_force(F, mixed_bunch(), 0, 0, ParticleSelector()), std::runtime_error);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(F(i, 0), 0.0);
}

// On a drift in a lattice: the particles the effect returns join after the
// kick (not kicked by it), and a row with a NaN in its last component loses
// its particle at the position of the kick.
TEST_F(UserEffectBookkeeping, InALatticeNewParticlesJoinAfterTheKickAndANaNComponentLosesTheParticle) {
  Scripted effect;
  effect.made = bunch_of({electron(0, 0, 0, 0, 0, 100)});
  auto drift = std::make_shared<Drift>(2.0);
  drift->set_nsteps(1);
  drift->set_cfx_nsteps(1);
  drift->add_collective_effect(std::make_shared<Scripted>(effect));
  Lattice lattice;
  lattice.append(drift);
  const Bunch6d out = lattice.track(bunch_of({electron(0, 0, 0, 0, 0, 100)}));
  ASSERT_EQ(out.size(), 3u);  // one new particle at each of the two kicks
  EXPECT_GT(out.get_particle(0).xp, 0);
  EXPECT_GT(out.get_particle(1).xp, 0);  // made at the entrance, kicked at the exit
  EXPECT_EQ(out.get_particle(2).xp, 0);  // made at the exit kick

  Scripted lossy;
  lossy.nan_in_z = true;
  drift->clear_collective_effects();
  drift->add_collective_effect(std::make_shared<Scripted>(lossy));
  lattice = Lattice();
  lattice.append(drift);
  lattice.track(bunch_of({electron(0, 0, 0, 0, 0, 100)}));
  const MatrixNd lost = lattice.get_lost_particles();  // x, x', y, y', t, P, S lost, ...
  ASSERT_EQ(lost.rows(), 1u);
  EXPECT_EQ(lost(0, 6), 0.0);  // at the first kick, the entrance
}
