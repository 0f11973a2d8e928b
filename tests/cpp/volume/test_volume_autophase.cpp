// Autophase of a volume against the energy gain of an RF gap on crest:
// dE = q E0 g T with the transit-time factor T = sin(w g / 2 beta c) / (w g /
// 2 beta c) of a uniform gap field E0 cos(w (t - t0) + phi) over 0 <= z < g.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "elements/drift.hpp"
#include "rf/rf_field.hpp"
#include "diagnostics/screen.hpp"
#include "runtime/constants.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

class VolumeAutophase : public zlv_test::SeededTest<2> {};

// A stand-in RF gap: Ez = E0 cos(w (t - t0) + phi) over the whole length,
// uniform transversely.
class Gap : public RF_Field {
 public:
  Gap(double g_m, double f_Hz, double E0_V_m) : RF_Field(g_m, f_Hz), E0(E0_V_m) {}
  std::shared_ptr<Element> clone() const override { return std::make_shared<Gap>(*this); }
  Field get_field(double, double, double, double t_mm) const override {
    return {StaticVector<3>(0.0, 0.0, E0 * std::cos(omega * (t_mm - get_t0()) + phi)), StaticVector<3>(0.0, 0.0, 0.0)};
  }
  using RF_Field::get_field;
  double E0;
};

constexpr double Pc = 100.0;  // MeV/c, electrons
constexpr double g = 0.1;     // m
constexpr double f = 1e9;     // Hz
constexpr double E0 = 1e6;    // V/m

// The gain in momentum on crest: dE / beta for a small gain.
double crest_gain() {
  const double E = std::hypot(Pc, ZLV::electronmass), beta = Pc / E;
  const double w = ZLV::two_pi * f / ZLV::clight * 1e-3;  // 1/mm
  const double x = w * g * ZLV::mm_per_m / (2 * beta);
  const double dE = E0 * g * 1e-6 * std::sin(x) / x;  // MeV
  return dE / beta;
}

Bunch6d reference() { return zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0, Pc)}); }

// Gaps at the given entrances (m), s0 at 0 and s1 at z_end (m).
Volume volume_with_gaps(std::vector<std::shared_ptr<Gap>> const& gaps, std::vector<double> const& z_m,
                        double z_end) {
  Volume V;
  for (std::size_t i = 0; i < gaps.size(); ++i) V.add_ref(gaps[i], 0, 0, z_m[i]);
  V.set_s0(0.0);
  V.set_s1(z_end);
  V.odeint_algorithm = "rkf45";
  V.odeint_epsabs = 1e-10;
  V.dt_mm = 5;
  return V;
}

double Pc_at_s1(Volume& V) {
  const Bunch6d out = V.track(reference());
  return out.size() == 1 ? out.get_particle(0).Pc : std::nan("");
}

}  // namespace

TEST_F(VolumeAutophase, AGapIsPhasedToItsCrestAndKeepsItsPhaseOffset) {
  auto gap = std::make_shared<Gap>(g, f, E0);
  gap->set_phid(20);
  Volume V = volume_with_gaps({gap}, {0.05}, 0.2);
  V.verbosity = 0;
  V.tt_dt_mm = 7;
  ASSERT_TRUE(V.needs_autophase());
  const double P = V.autophase(reference());
  // The final run tracks with the offset back in place: 20 degrees off the
  // crest.  Brent resolves T/1000 of the period: 2e-5 of the gain.
  EXPECT_NEAR(P - Pc, crest_gain() * std::cos(ZLV::pi / 9), 1e-4 * crest_gain());
  EXPECT_TRUE(gap->t0_is_set());
  EXPECT_NEAR(gap->get_phid(), 20.0, 1e-12);
  EXPECT_EQ(V.tt_dt_mm, 7);
  EXPECT_FALSE(ZLV::quiet);
  EXPECT_FALSE(V.needs_autophase());
  // Without the offset: the crest.
  gap->set_phid(0);
  EXPECT_NEAR(Pc_at_s1(V) - Pc, crest_gain(), 1e-4 * crest_gain());
  gap->set_phid(20);
  // Phased again only after its t0 is unset.
  const double t0 = gap->get_t0();
  V.autophase(reference());
  EXPECT_EQ(gap->get_t0(), t0);
}

TEST_F(VolumeAutophase, TwoGapsInTurnAndAScreenOfUnsetT0) {
  auto a = std::make_shared<Gap>(g, f, E0), b = std::make_shared<Gap>(g, 2 * f, 0.5 * E0);
  Volume V = volume_with_gaps({a, b}, {0.05, 0.3}, 0.5);
  auto screen = std::make_shared<Screen>();
  V.add_ref(screen, 0, 0, 0.45);
  const double P = V.autophase(reference());
  // The second gap: twice the frequency, half the field.
  const double beta = Pc / std::hypot(Pc, ZLV::electronmass);
  const double w2 = 2 * ZLV::two_pi * f / ZLV::clight * 1e-3, x2 = w2 * g * ZLV::mm_per_m / (2 * beta);
  const double gain_b = 0.5 * E0 * g * 1e-6 * std::sin(x2) / x2 / beta;
  EXPECT_NEAR(P - Pc, crest_gain() + gain_b, 2e-4 * crest_gain());
  EXPECT_TRUE(a->t0_is_set() && b->t0_is_set());
  // The final run sets the screen's t0: the crossing time of the reference.
  ASSERT_TRUE(screen->t0_is_set());
  EXPECT_NEAR(screen->get_t0(), 450.0 / beta, 1e-3);
  EXPECT_EQ(V.size(), 3u);  // the placements are back, in order
  EXPECT_EQ(V.get_element_placements()[2].element, screen);
}

TEST_F(VolumeAutophase, NoSampleReachingS1LeavesT0Unset) {
  auto gap = std::make_shared<Gap>(g, f, E0);
  Volume V = volume_with_gaps({gap}, {0.05}, 0.2);
  auto stop = std::make_shared<Drift>(0.02);
  stop->set_aperture(1e-3, 1e-3, "rectangular");
  V.add_ref(stop, 0, 0, 0.16);
  const Bunch6d off = zlv_test::bunch_of({zlv_test::electron(3.0, 0, 0, 0, 0, Pc)});
  EXPECT_TRUE(std::isnan(V.autophase(off)));
  EXPECT_TRUE(gap->t0_is_unset());
  EXPECT_FALSE(ZLV::quiet);
  EXPECT_EQ(V.dt_mm, 5);
}

TEST_F(VolumeAutophase, BacktrackingAnUnphasedVolumeSaysSoOnTheErrorStream) {
  // Tracked backward as an element, a volume that still needs autophase
  // gives the one-line notice and goes on; forward, or once phased, it is
  // silent.  (A lattice autophases its elements before their step, so from
  // btrack of a lattice the volume arrives phased.)
  const std::string notice = "autophase's backtracking not yet implemented in Volume\n";
  struct Case {
    bool backward, phased;
    std::size_t notices;
  };
  for (Case c : {Case{true, false, 1}, Case{false, false, 0}, Case{true, true, 0}}) {
    auto gap = std::make_shared<Gap>(g, f, E0);
    if (c.phased) gap->set_t0(0.0);
    Volume V = volume_with_gaps({gap}, {0.05}, 0.2);
    V.verbosity = 0;
    Beam beam(reference());
    testing::internal::CaptureStderr();
    V.track_beam(beam, c.backward);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t n = 0;
    for (std::size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1)) ++n;
    EXPECT_EQ(n, c.notices) << c.backward << c.phased << "\n" << err;
    EXPECT_EQ(beam.size(), 1u);
  }
}

// Ctrl-C during the scan ends the call: a sample whose run is interrupted is
// no failed sample to be skipped.  The element's own scan (s-based) does
// the same.  The host answers "interrupted" from its third question on.
TEST_F(VolumeAutophase, AnInterruptEndsTheScan) {
  static int questions = 0;
  auto interrupted_from_the_third = [] { return ++questions >= 3; };
  {
    auto gap = std::make_shared<Gap>(g, f, E0);
    Volume V = volume_with_gaps({gap}, {0.05}, 0.2);
    questions = 0;
    ZLV::set_interrupt_hook(interrupted_from_the_third);
    EXPECT_THROW(V.autophase(reference()), ZLV::Interrupted);
    ZLV::set_interrupt_hook(nullptr);
    EXPECT_TRUE(gap->t0_is_unset());
    EXPECT_FALSE(ZLV::quiet);
    EXPECT_EQ(V.dt_mm, 5);
    EXPECT_EQ(V.size(), 1u);
  }
  {
    Gap gap(g, f, E0);
    questions = 0;
    ZLV::set_interrupt_hook(interrupted_from_the_third);
    EXPECT_THROW(gap.autophase(reference().get_particle(0)), ZLV::Interrupted);
    ZLV::set_interrupt_hook(nullptr);
    EXPECT_TRUE(gap.t0_is_unset());
  }
}

// No alive particle: nothing to phase with, an answer at once.
TEST_F(VolumeAutophase, AnEmptyBunchPhasesNothing) {
  auto gap = std::make_shared<Gap>(g, f, E0);
  Volume V = volume_with_gaps({gap}, {0.05}, 0.2);
  EXPECT_TRUE(std::isnan(V.autophase(Bunch6dT())));
  EXPECT_TRUE(gap->t0_is_unset());
  EXPECT_EQ(V.get_path_length(Bunch6d()), 0.0);
}
