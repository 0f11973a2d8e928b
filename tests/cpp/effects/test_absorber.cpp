// Absorber: its effect list after construction and after each toggle, the
// shape that selects the particles it acts on, its clone; in a lattice, the
// slab without material as a drift, the reference particle never scattered,
// a degrader stopping part of a beam, and repeatable runs.  (The physics of
// a slab in a lattice against Highland, Bohr and the integrated stopping
// power is tested from Python, with SciPy.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "effects/absorber.hpp"
#include "effects/multipole_kick.hpp"
#include "elements/drift.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "support/bunch_builder.hpp"
#include "support/matter_test_support.hpp"
#include "support/seeded_threads.hpp"

using namespace zlv_test;

namespace {

constexpr double mp = ZLV::protonmass;

// The kinds of the attached effects, in order: 'M' scattering, 'E'
// straggling, 'S' stopping power, '?' any other; each must be owned by a.
std::string kinds(Absorber const& a) {
  std::string k;
  for (auto const& e : a.get_collective_effects()) {
    EXPECT_EQ(e->get_owner(), &a);
    if (dynamic_cast<MultipleCoulombScattering const*>(e.get())) k += 'M';
    else if (dynamic_cast<EnergyStraggling const*>(e.get())) k += 'E';
    else if (dynamic_cast<StoppingPower const*>(e.get())) k += 'S';
    else k += '?';
  }
  return k;
}

MultipleCoulombScattering const& attached_scattering(Absorber const& a) {
  return dynamic_cast<MultipleCoulombScattering const&>(*a.get_collective_effects().at(0));
}

Bunch6d through(std::shared_ptr<Element> const& e, Bunch6d const& b) {
  Lattice lattice;
  lattice.append(e);
  return lattice.track(b);
}

// The record of the particle with this id (the lattice returns the alive
// records, not necessarily in their order).
Particle const& by_id(Bunch6d const& b, int id) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).get_id() == id) return b.get_particle(i);
  static const Particle none;
  ADD_FAILURE() << "no particle " << id;
  return none;
}

class AbsorberTest : public SeededTest<3, 31337> {};

}  // namespace

TEST_F(AbsorberTest, ConstructionAttachesTheThreeEffects) {
  const Absorber empty;
  EXPECT_EQ(empty.get_length(), 0.0);
  EXPECT_EQ(kinds(empty), "MES");
  EXPECT_EQ(empty.get_cfx_nsteps(), 10);
  EXPECT_EQ(empty.get_nsteps(), 1);
  EXPECT_STREQ(empty.get_shape(), "none");
  EXPECT_EQ(empty.get_material().X0, 0.0);
  EXPECT_EQ(empty.get_material().I, 0.0);

  const Absorber w(0.01, "Tungsten");
  EXPECT_EQ(w.get_length(), 0.01);
  EXPECT_EQ(kinds(w), "MES");
  EXPECT_EQ(w.get_material().Z, 74);
  EXPECT_EQ(attached_scattering(w).get_log_term_coefficient(), 0.0);
  EXPECT_TRUE(attached_scattering(w).get_fruehwirth_model());
  EXPECT_TRUE(attached_scattering(w).get_wentzel_model());
  // From numbers: Material(X0, Z, A, density, I).
  const Absorber be(0.002, 0, 4, 9.012, 1.848);
  EXPECT_NEAR(be.get_material().X0, 716.4 * 9.012 / (1.848 * 20 * std::log(287 / 2.0)), 1e-12);
  EXPECT_EQ(be.get_material().I, 40.0);
  EXPECT_EQ(dynamic_cast<StoppingPower const&>(*be.get_collective_effects()[2]).get_material().Z, 4.0);

  testing::internal::CaptureStderr();
  EXPECT_THROW(Absorber(0.01, "Lead"), ZLV::ValueError);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown material 'lead'"), std::string::npos);
}

TEST_F(AbsorberTest, EachToggleRebuildsTheListInItsOrder) {
  struct Step {
    void (Absorber::*toggle)();
    char const* list;
  };
  const Step steps[] = {
      {&Absorber::disable_energy_straggling, "MS"},         {&Absorber::enable_energy_straggling, "MES"},
      {&Absorber::enable_energy_straggling, "MES"},         {&Absorber::disable_multiple_coulomb_scattering, "ES"},
      {&Absorber::disable_stopping_power, "E"},             {&Absorber::disable_energy_straggling, ""},
      {&Absorber::enable_stopping_power, "S"},              {&Absorber::enable_multiple_coulomb_scattering, "MS"},
      {&Absorber::enable_energy_straggling, "MES"},         {&Absorber::enable_log_term, "MES"},
      {&Absorber::disable_fruehwirth_model, "MES"},         {&Absorber::disable_wentzel_model, "MES"},
  };
  Absorber a(0.01, "water");
  for (Step const& s : steps) {
    a.add_collective_effect(std::make_shared<MultipoleKick>());  // dropped by the rebuild
    (a.*s.toggle)();
    EXPECT_EQ(kinds(a), s.list);
  }
  // The scattering switches reach the attached copy.
  EXPECT_EQ(attached_scattering(a).get_log_term_coefficient(), 0.038);
  EXPECT_FALSE(attached_scattering(a).get_fruehwirth_model());
  EXPECT_FALSE(attached_scattering(a).get_wentzel_model());
  a.disable_log_term();
  a.enable_fruehwirth_model();
  a.enable_wentzel_model();
  EXPECT_EQ(attached_scattering(a).get_log_term_coefficient(), 0.0);
  EXPECT_TRUE(attached_scattering(a).get_fruehwirth_model());
  EXPECT_TRUE(attached_scattering(a).get_wentzel_model());
}

TEST_F(AbsorberTest, TheShapeSelectsTheParticlesInside) {
  struct Case {
    char const* shape;
    double ax_m, ay_m;
    double x, y;  // mm
    bool inside;
  };
  const Case cases[] = {
      {"none", 0.01, -1, 1e6, 1e6, true},          {"circular", 0.01, -1, 6, 7.99, true},
      {"circular", 0.01, -1, 6, 8, false},         {"circular", 0.01, 0.005, 9, 0, true},
      {"circular", 0.01, 0.005, 0, 5, false},      {"rectangular", 0.01, 0.005, 9.99, -4.99, true},
      {"rectangular", 0.01, 0.005, 10, 0, false},  {"rectangular", 0.01, 0.005, 0, -5, false},
      {"circular", 0.01, -1, std::nan(""), 0, false},
  };
  for (Case const& c : cases) {
    Absorber a(0.01, "water");
    a.set_shape(c.shape, c.ax_m, c.ay_m);
    EXPECT_STREQ(a.get_shape(), c.shape);
    Particle p = particle(proton, c.x, 0, c.y, 0, 0, 100);
    ParticleT q;
    q.X = c.x;
    q.Y = c.y;
    EXPECT_EQ(a.get_selector()(p), c.inside) << c.shape << " " << c.x << " " << c.y;
    EXPECT_EQ(a.get_selector()(q), c.inside) << c.shape << " " << c.x << " " << c.y;
    p.lost_at(0.0);  // a lost particle never is
    q.lifetime = 0;
    EXPECT_FALSE(a.get_selector()(p));
    EXPECT_FALSE(a.get_selector()(q));
  }
  // An unknown shape is refused with its reason; nothing changes.
  Absorber a(0.01, "water");
  a.set_shape("circular", 0.01);
  testing::internal::CaptureStderr();
  EXPECT_THROW(a.set_shape("square", 0.02), ZLV::ValueError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: unknown aperture shape 'square'. Valid options are: 'none', 'rectangular', and 'circular'.\n");
  EXPECT_STREQ(a.get_shape(), "circular");
  EXPECT_TRUE(a.get_selector()(particle(proton, 9.9, 0, 0, 0, 0, 100)));
  EXPECT_FALSE(a.get_selector()(particle(proton, 10, 0, 0, 0, 0, 100)));
}

TEST_F(AbsorberTest, TheCloneCarriesCopiesOfTheCurrentEffects) {
  Absorber a(0.01, "beryllium");
  a.disable_energy_straggling();
  a.enable_log_term();
  a.set_shape("rectangular", 0.01, 0.002);
  a.add_collective_effect(std::make_shared<MultipoleKick>());
  const std::shared_ptr<Element> copy = a.clone();
  Absorber const& b = dynamic_cast<Absorber const&>(*copy);
  EXPECT_EQ(kinds(b), "MS?");
  EXPECT_NE(b.get_collective_effects()[0].get(), a.get_collective_effects()[0].get());
  EXPECT_EQ(attached_scattering(b).get_log_term_coefficient(), 0.038);
  EXPECT_STREQ(b.get_shape(), "rectangular");
  EXPECT_EQ(b.get_cfx_nsteps(), 10);
  EXPECT_EQ(b.get_material().Z, 4);
  EXPECT_EQ(b.get_length(), 0.01);
  // The clone's own switches rebuild from its prototypes, which it copied.
  auto& c = const_cast<Absorber&>(b);
  c.enable_energy_straggling();
  EXPECT_EQ(kinds(c), "MES");
  EXPECT_EQ(kinds(a), "MS?");
}

// Without material the slab is a drift (to rounding: ten stretches and
// eleven zero kicks instead of one stretch).
TEST_F(AbsorberTest, AnAbsorberWithoutMaterialIsADrift) {
  const Bunch6d in = bunch_of(50, [](std::size_t i, Particle& p) {
    p = particle(proton, 0.1 * double(i), 2 - 0.1 * double(i), -1, 0.5, 0.01 * double(i), 500 + double(i));
    p.set_id(int(i));
  });
  const Bunch6d slab = through(std::make_shared<Absorber>(0.3), in);
  const Bunch6d drift = through(std::make_shared<Drift>(0.3), in);
  ASSERT_EQ(slab.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const &a = by_id(slab, int(i)), &b = by_id(drift, int(i));
    ASSERT_TRUE(a.is_valid());
    EXPECT_NEAR(a.x, b.x, 1e-12 * (1 + std::fabs(b.x)));
    EXPECT_NEAR(a.xp, b.xp, 1e-12 * (1 + std::fabs(b.xp)));
    EXPECT_NEAR(a.y, b.y, 1e-12 * (1 + std::fabs(b.y)));
    EXPECT_NEAR(a.yp, b.yp, 1e-12 * (1 + std::fabs(b.yp)));
    EXPECT_NEAR(a.t, b.t, 1e-12 * std::fabs(b.t));
    EXPECT_NEAR(a.Pc, b.Pc, 1e-12 * b.Pc);
  }
  EXPECT_DOUBLE_EQ(slab.S, drift.S);
}

// The reference particle (id 0) and particles outside the shape cross
// unscattered; stopping power alone slows the reference particle too.
TEST_F(AbsorberTest, TheReferenceParticleAndParticlesOutsideTheShapeAreNotScattered) {
  const Bunch6d in = bunch_of(200, [](std::size_t i, Particle& p) {
    p = particle(proton, i < 100 ? 0.0 : 30.0, 0, 0, 0, 0, 1000);
    p.set_id(int(i));
  });
  auto slab = std::make_shared<Absorber>(0.002, "tungsten");
  slab->set_shape("circular", 0.02);
  slab->disable_stopping_power();
  const Bunch6d out = through(slab, in);
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(by_id(out, 0).xp, 0.0);
  EXPECT_EQ(by_id(out, 0).Pc, 1000.0);
  for (int i = 1; i < 100; ++i) EXPECT_NE(by_id(out, i).xp, 0.0) << i;
  for (int i = 100; i < 200; ++i) {
    EXPECT_EQ(by_id(out, i).xp, 0.0) << i;
    EXPECT_EQ(by_id(out, i).Pc, 1000.0) << i;
  }
  slab->enable_stopping_power();
  slab->disable_multiple_coulomb_scattering();
  slab->disable_energy_straggling();
  const Bunch6d slowed = through(slab, in);
  EXPECT_LT(by_id(slowed, 0).Pc, 1000.0);
  EXPECT_EQ(by_id(slowed, 0).Pc, by_id(slowed, 1).Pc);
  EXPECT_EQ(by_id(slowed, 100).Pc, 1000.0);
}

// 5 cm of tungsten stops protons below about 300 MeV kinetic energy: those
// are lost inside it, where they stopped; the others carry on; no particle
// stays alive with a NaN or a momentum that is not positive.
TEST_F(AbsorberTest, ADegraderStopsPartOfTheBeam) {
  const std::size_t n = 400;
  const Bunch6d in = bunch_of(n, [&](std::size_t i, Particle& p) {
    const double K = 150 + 200 * double(i) / double(n);  // MeV
    p = particle(proton, 0, 0, 0, 0, 0, std::sqrt(K * (K + 2 * mp)));
    p.set_id(int(i) + 1);
  });
  auto slab = std::make_shared<Absorber>(0.05, "tungsten");
  slab->set_cfx_nsteps(100);
  Lattice lattice;
  lattice.append(slab);
  const Bunch6d out = lattice.track(in);
  std::size_t alive = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Particle const& p = out.get_particle(i);
    if (!p.is_valid()) continue;
    ++alive;
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.xp) && std::isfinite(p.t) && p.Pc > 0) << i;
  }
  std::vector<Particle> const& lost = lattice.get_lost_particle_list();
  EXPECT_EQ(alive + lost.size(), n);
  EXPECT_GT(lost.size(), n / 5);
  EXPECT_GT(alive, n / 5);
  for (Particle const& p : lost) {
    EXPECT_GE(p.S_lost, 0.0);
    EXPECT_LE(p.S_lost, 0.05);
    const double K_in = std::hypot(p.Pc, mp) - mp;  // the record keeps its last momentum
    EXPECT_LT(K_in, 350.0);
  }
  // The lowest energies stop first: every stopped particle started below every survivor.
  double highest_stopped = 0, lowest_alive = 1e9;
  for (std::size_t i = 0; i < n; ++i) {
    const double K = 150 + 200 * double(i) / double(n);
    bool stopped = true;
    for (std::size_t j = 0; j < out.size(); ++j)
      if (out.get_particle(j).get_id() == int(i) + 1 && out.get_particle(j).is_valid()) stopped = false;
    if (stopped)
      highest_stopped = std::max(highest_stopped, K);
    else
      lowest_alive = std::min(lowest_alive, K);
  }
  EXPECT_LT(highest_stopped, lowest_alive + 30);  // straggling blurs the edge a little
}

TEST_F(AbsorberTest, RunsRepeatForASeedAndThreadCount) {
  const Bunch6d in = beam_along_z(proton, 4000, 800);
  auto run = [&](std::size_t threads) {
    ThreadCount count(threads);
    seed_rng(8);
    return through(std::make_shared<Absorber>(0.003, "titanium"), in);
  };
  const Bunch6d a = run(2), b = run(2), c = run(7);
  ASSERT_EQ(a.size(), in.size());
  ASSERT_EQ(c.size(), in.size());
  std::vector<double> xa, xc, Pa, Pc;
  bool identical = true, different = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    Particle const &p = a.get_particle(i), &q = b.get_particle(i), &r = by_id(c, p.get_id());
    identical = identical && p.x == q.x && p.xp == q.xp && p.yp == q.yp && p.Pc == q.Pc && p.t == q.t;
    different = different || p.xp != r.xp;
    xa.push_back(p.xp);
    xc.push_back(r.xp);
    Pa.push_back(p.Pc);
    Pc.push_back(r.Pc);
  }
  EXPECT_TRUE(identical);
  EXPECT_TRUE(different);
  // The medians of |x'| (the Fruehwirth tails make the rms noisy) and the
  // moments of the momenta agree within their statistical errors.
  auto median_abs = [](std::vector<double> v) {
    for (double& x : v) x = std::fabs(x);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  EXPECT_NEAR(median_abs(xc), median_abs(xa), 0.05 * median_abs(xa));
  const Moments Ma(Pa), Mc(Pc);
  EXPECT_NEAR(Mc.mean, Ma.mean, 5 * Ma.rms / std::sqrt(4000.0));
  EXPECT_NEAR(Mc.rms, Ma.rms, 0.1 * Ma.rms);
}
