// The reference time t0 of time-dependent elements, the RF phase and
// frequency, and autophasing against the crest of a gap whose energy gain is
// known in closed form.

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

#include "support/element_test_support.hpp"
#include "rf/rf_field.hpp"
#include "elements/time_dependent_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

class GslStatusCodes : public ::testing::Environment {
 public:
  void SetUp() override { gsl_set_error_handler_off(); }
};
::testing::Environment* const gsl_status_codes = ::testing::AddGlobalTestEnvironment(new GslStatusCodes);

using V3 = StaticVector<3>;
constexpr double pi = 3.14159265358979323846;

std::shared_ptr<TimeDependent_Field> field() { return std::make_shared<TimeDependent_Field>(1.0); }

// An accelerating gap: Ez = -E0 cos(omega (t - t0) + phi) over its length, so
// that an electron (Q = -1) gains the most at phi = 0 when it crosses the
// middle of the gap at t0.  Counts its tracking calls and can throw in a
// chosen range of them.
class Gap : public RF_Field {
 public:
  Gap(double L_m, double f_Hz, double E0_Vm) : RF_Field(L_m, f_Hz), E0(E0_Vm) {}
  using RF_Field::get_field;
  Field get_field(double, double, double, double t) const override {
    return {V3(0.0, 0.0, -E0 * std::cos(omega * (t - get_t0()) + phi)), V3(0.0)};
  }
  TransportTable track_beam(Beam& beam, bool backward) override {
    ++calls;
    if (calls >= throw_from && calls <= throw_to) throw std::runtime_error("gap failure");
    return RF_Field::track_beam(beam, backward);
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Gap>(*this); }
  double E0;
  int calls = 0, throw_from = 1 << 30, throw_to = 1 << 30;
};

}  // namespace

// ------------------------------------------------------------ reference time

TEST(TimeDependentField, StatesAndValues) {
  auto a = field();
  EXPECT_TRUE(a->t0_is_unset());
  EXPECT_TRUE(a->needs_autophase());
  a->set_t0(5);
  EXPECT_TRUE(a->t0_is_set());
  EXPECT_FALSE(a->needs_autophase());
  EXPECT_EQ(a->get_t0(), 5);
  a->autophase(electron(0, 0, 0, 0, 99, 10));  // already set: unchanged
  EXPECT_EQ(a->get_t0(), 5);
  a->unset_t0();
  EXPECT_TRUE(a->t0_is_unset());
  EXPECT_EQ(a->get_t0(), 0);
  a->autophase(electron(0, 0, 0, 0, 99, 10));
  EXPECT_EQ(a->get_t0(), 99);
}

TEST(TimeDependentField, SynchronizationFollowsTheChain) {
  auto a = field(), b = field(), c = field();
  a->synchronize_with(b);
  b->synchronize_with(c);
  c->set_t0(7);
  EXPECT_TRUE(a->t0_is_synchronized());
  EXPECT_EQ(a->get_t0(), 7);
  c->unset_t0();
  EXPECT_EQ(a->get_t0(), 0);  // c's stored value, whatever its state
  EXPECT_TRUE(a->t0_is_synchronized());

  // With itself nothing changes.
  c->set_t0(3);
  c->synchronize_with(c);
  EXPECT_TRUE(c->t0_is_set());

  // A copy shares the target.
  TimeDependent_Field copy(*a);
  EXPECT_TRUE(copy.t0_is_synchronized());
  EXPECT_EQ(copy.get_t0_sync(), b);
  EXPECT_EQ(copy.get_t0(), 3);
}

// A chain that comes back to its start would make get_t0 loop forever; an
// empty target names nothing.  Both are refused and change nothing.
TEST(TimeDependentField, ClosedChainsAndEmptyTargetsAreRefused) {
  auto a = field(), b = field(), c = field();
  a->synchronize_with(b);
  b->synchronize_with(c);
  c->set_t0(4);
  for (auto const& [from, to] : {std::pair{c, a}, std::pair{b, a}}) {
    const auto errors = ZLV::error_line_count();
    try {
      from->synchronize_with(to);
      FAIL() << "a closed chain must be refused";
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, ZLV::INPUT_ERROR);
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  }
  EXPECT_TRUE(c->t0_is_set());
  EXPECT_EQ(b->get_t0_sync(), c);
  EXPECT_EQ(a->get_t0(), 4);

  EXPECT_THROW(c->synchronize_with(nullptr), ZLV::EXCEPTION);
  EXPECT_TRUE(c->t0_is_set());

  // Unsetting releases the link, so it cannot close a chain later.
  a->unset_t0();
  EXPECT_EQ(a->get_t0_sync(), nullptr);
  c->synchronize_with(a);
  EXPECT_EQ(b->get_t0(), 0);
}

// The first evaluation sets an unset t0; of many concurrent ones exactly one
// wins and later ones change nothing.
TEST(TimeDependentField, TheFirstEvaluationLatchesTheReferenceTime) {
  auto a = field();
  a->get_field(0, 0, 0, 12.5);
  EXPECT_TRUE(a->t0_is_set());
  EXPECT_EQ(a->get_t0(), 12.5);
  a->get_field(0, 0, 0, 20);
  EXPECT_EQ(a->get_t0(), 12.5);

  ThreadCount threads(4);
  for (int round = 0; round < 20; ++round) {
    auto b = field();
    const std::size_t n = 400;
    VectorNd t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = 100.0 + i;
    const Element::FieldMatrices F = b->get_field(VectorNd{0}, VectorNd{0}, VectorNd{0}, t);
    EXPECT_EQ(F.first(n - 1, 2), 0);  // the zero field of the base
    EXPECT_TRUE(b->t0_is_set());
    const double t0 = b->get_t0();
    EXPECT_GE(t0, 100);
    EXPECT_LE(t0, 100.0 + n - 1);
    EXPECT_EQ(t0, std::floor(t0));  // one of the times, not a torn value
    b->get_field(0, 0, 0, 1);
    EXPECT_EQ(b->get_t0(), t0);
  }
}

// ---------------------------------------------------------------- RF field

TEST(RFField, PhaseFrequencyAndDefaultFields) {
  RF_Field rf(0.1, 1.3e9);
  rf.set_phid(90);
  EXPECT_DOUBLE_EQ(rf.get_phi(), pi / 2);
  rf.set_phi(pi / 3);
  EXPECT_DOUBLE_EQ(rf.get_phid(), 60);
  EXPECT_NEAR(rf.get_frequency(), 1.3e9, 1e-6);
  EXPECT_DOUBLE_EQ(rf.get_period(), 2.99792458e11 / 1.3e9);

  class Fixed : public RF_Field {
   public:
    using RF_Field::get_field;
    Field get_field(double, double, double, double t) const override { return {V3(-3.0, 4.0, -t), V3(0.0, -0.5, 2.0)}; }
  };
  Fixed f;
  const Element::Field a = f.get_field_abs(0, 0, 0, 6);
  EXPECT_EQ(a.first, V3(3.0, 4.0, 6.0));
  EXPECT_EQ(a.second, V3(0.0, 0.5, 2.0));
  const RF_Field::ComplexField c = f.get_field_complex(0, 0, 0, 6);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c.first[k].real(), f.get_field(0, 0, 0, 6).first[k]);
    EXPECT_EQ(c.first[k].imag(), 0);
    EXPECT_EQ(c.second[k].real(), f.get_field(0, 0, 0, 6).second[k]);
    EXPECT_EQ(c.second[k].imag(), 0);
  }
}

TEST(RFField, WithoutFrequencyAutophaseTakesTheReferenceTime) {
  RF_Field rf(0.1, 0);
  EXPECT_TRUE(rf.t0_is_unset());
  EXPECT_FALSE(rf.needs_autophase());
  rf.autophase(electron(0, 0, 0, 0, 8.5, 10));
  EXPECT_TRUE(rf.t0_is_set());
  EXPECT_EQ(rf.get_t0(), 8.5);
}

// A 2 cm gap at 1.3 GHz crossed by a 10 MeV/c electron: the energy gain
// -Q E0 integral of cos(omega (t_in + z/v - t0)) dz is largest when the
// electron crosses the middle of the gap at t0, t0 = t_in + L/(2 beta)
// (modulo the period), and the gain there is E0 L sin(omega L/2v)/(omega L/2v).
TEST(RFField, AutophaseFindsTheCrestAndKeepsTheUsersPhase) {
  const double L = 0.02, f = 1.3e9, E0 = 1e6;
  Gap gap(L, f, E0);
  gap.set_odeint_algorithm("rk4");
  gap.set_odeint_epsabs(1e-10);
  gap.set_nsteps(20);
  gap.set_phid(30);
  const Particle reference = electron(0, 0, 0, 0, 3.0, 10);
  ASSERT_TRUE(gap.needs_autophase());
  gap.autophase(reference);
  EXPECT_TRUE(gap.t0_is_set());
  EXPECT_NEAR(gap.get_phid(), 30, 1e-12);

  const double beta = reference.get_beta(), T = gap.get_period();
  const double crest = reference.t + 1000 * L / 2 / beta;
  EXPECT_NEAR(std::remainder(gap.get_t0() - crest, T), 0, T / 1000);

  // On crest the gain is the transit-time factor times E0 L; off crest less.
  auto gain = [&](double phid) {
    gap.set_phid(phid);
    Beam beam(bunch_of({reference}));
    gap.track_beam(beam, false);
    return beam[0].get_particle(0).get_total_energy() - reference.get_total_energy();
  };
  const double k = 2 * pi / T * 1000 * L / (2 * beta);  // omega L/2v
  EXPECT_NEAR(gain(0), E0 * L * 1e-6 * std::sin(k) / k, 1e-6);
  EXPECT_GT(gain(0), gain(5));
  EXPECT_GT(gain(0), gain(-5));

  // Set: a second autophase changes nothing.
  const double t0 = gap.get_t0();
  gap.set_phid(30);
  gap.autophase(reference);
  EXPECT_EQ(gap.get_t0(), t0);
}

// The crest lies near sample 2 of 37 (t0 = 13 mm/c, samples every 6.2 mm/c);
// samples 9 to 19 throw and are passed over.
TEST(RFField, AutophaseSkipsSamplesThatThrow) {
  Gap gap(0.02, 1.3e9, 1e6);
  gap.set_odeint_algorithm("rk4");
  gap.throw_from = 10;
  gap.throw_to = 20;
  const Particle reference = electron(0, 0, 0, 0, 3.0, 10);
  gap.autophase(reference);
  const double crest = reference.t + 1000 * 0.02 / 2 / reference.get_beta();
  EXPECT_NEAR(std::remainder(gap.get_t0() - crest, gap.get_period()), 0, gap.get_period() / 1000);
}

// A failed search never leaves a made-up t0 behind nor the phase at 0.
TEST(RFField, AFailedAutophaseRestoresThePhaseAndLeavesTZeroUnset) {
  const Particle reference = electron(5, 0, 0, 0, 3.0, 10);

  // The reference particle is outside the aperture: lost at every sample.
  Gap lossy(0.02, 1.3e9, 1e6);
  lossy.set_aperture(0.001);
  lossy.set_phid(45);
  const auto errors = ZLV::error_line_count();
  lossy.autophase(reference);
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(),
            "RF_Field::autophase() could not find the crest: the reference particle was lost at every phase tried; "
            "'t0' is left unset, and tracking a beam through the element sets it to the earliest time of the beam's "
            "first bunch");
  EXPECT_TRUE(lossy.t0_is_unset());
  EXPECT_NEAR(lossy.get_phid(), 45, 1e-12);

  // A failure during the refinement ends autophase with that exception.
  Gap failing(0.02, 1.3e9, 1e6);
  failing.throw_from = 38;  // after the 37 samples
  failing.set_phid(-20);
  EXPECT_THROW(failing.autophase(electron(0, 0, 0, 0, 3.0, 10)), std::runtime_error);
  EXPECT_TRUE(failing.t0_is_unset());
  EXPECT_NEAR(failing.get_phid(), -20, 1e-12);
}
