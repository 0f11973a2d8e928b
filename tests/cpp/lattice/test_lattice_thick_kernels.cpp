// The thick entries of a combined-function ring — sector bends with K1, K2,
// turned faces and fringes, in one step or several, with and without an
// aperture, a bend of a straight frame, a plain bend; thick octupoles,
// sextupoles, skew multipoles, a powered thick kicker and a multipole
// with a uniform field added — tracked by stretches, which run the maps of
// several particles side by side (Element::map_chunk), against tracking
// entry by entry, which runs the generic schedule particle by particle.
//
// The bunch holds particles at large amplitudes and momentum deviations,
// on the axes and at signed zeros, without forward momentum, with slopes
// not finite, far outside (lost in an aperture or turned back in a body),
// lost ones, one that decays, some whose spin is followed and one without
// charge.  Forward and backward, on 1 and 3 threads, every run must give
// the bits of the walk entry by entry.

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "lattice/lattice_test_support.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/sbend.hpp"

namespace {

using namespace lattice_test;

Bunch6d thick_bunch() {
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  Bunch6d b = zlv_test::bunch_of(500, [](std::size_t i, Particle& p) {
    const double u = static_cast<double>(i % 13) / 6 - 1, v = static_cast<double>(i % 19) / 9 - 1;
    p = proton(6 * u, 1 * v, -5 * v, 1 * u, 0.02 * u, P_ref * (1 + 0.01 * v));
    p.set_id(static_cast<int>(i));
    if (i % 11 == 0) p.lifetime = 3000.0 + 700.0 * static_cast<double>(i % 4);  // decays along the line
    if (i % 37 == 5) {  // spin followed
      p.anomalous_magnetic_moment = 1.79;
      p.Sy = 1;
    }
  });
  const double zeros[][4] = {{0.0, 0.0, 0.0, 0.0}, {-0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, -0.0, 0.0},
                             {-0.0, -0.0, -0.0, -0.0}, {0.0, 1.0, 0.0, 0.0}, {-0.0, 0.0, 2.0, -0.0}};
  place_on_axes(b, 100, zeros);
  b.get_particle(4).Pc = 0;
  b.get_particle(17).Pc = -P_ref;
  b.get_particle(29).Pc = inf;
  b.get_particle(41).xp = inf;
  b.get_particle(53).yp = nan;
  b.get_particle(60).x = inf;
  b.get_particle(62).x = nan;
  b.get_particle(65).xp = 1e200;
  b.get_particle(70).x = 400;   // lost in an aperture or defocused out
  b.get_particle(72).xp = 999;  // close to a right angle: turned back
  b.get_particle(73).xp = 600;
  b.get_particle(74).Pc = 0.05 * P_ref;  // bent by more than a right angle
  b.get_particle(77).lost_at(-0.3);
  b.get_particle(88).lifetime = 0;
  b.get_particle(90).Q = 0;  // no charge: the body of a frame without field
  b.S = 1.0;
  return b;
}

std::shared_ptr<SBend> bend(double L, double angle, double E1, double E2, double K1, double K2, int steps,
                            double aperture_m) {
  auto e = std::make_shared<SBend>(L, angle, P_ref, E1, E2, K1);
  e->set_K2(K2);
  e->set_nsteps(steps);
  if (aperture_m > 0) e->set_aperture(aperture_m, aperture_m, "circular");
  return e;
}

std::shared_ptr<Lattice> thick_line() {
  auto line = std::make_shared<Lattice>();
  auto bf = bend(2.1976, 0.0314, 0, 0, 0.0571, 0.028, 1, 0);
  auto bd = bend(2.2056, 0.0315, 0, 0, -0.0572, -0.0335, 1, 0);
  auto strong = bend(1.5, 0.3, 0.04, -0.03, 0.3, 2.0, 3, 0.03);
  strong->set_hgap(0.03);
  strong->set_fint(0.5);
  auto plain = bend(1.0, 0.1, 0.05, 0.05, 0, 0, 2, 0.05);
  auto straight = bend(0.8, 0, 0, 0, -0.4, 0.5, 1, 0);  // a frame without curvature, with a field
  straight->set_K0(0.0005);
  using C = std::complex<double>;
  auto octupole = std::make_shared<Multipole>(0.2, P_ref, std::vector<C>{{0, 0}, {0, 0}, {0, 0}, {60.0, 0}});
  auto sextupole = std::make_shared<Multipole>(0.3, P_ref, std::vector<C>{{0, 0}, {0, 0}, {-4.0, 0.5}});
  sextupole->set_aperture(0.02, 0.015, "rectangular");
  auto skew = std::make_shared<Multipole>(0.4, P_ref, std::vector<C>{{1e-3, -2e-4}, {0.0, 0.05}, {0.3, -0.1}, {0.0, -0.0}, {70.0, 20.0}});
  skew->set_nsteps(3);
  auto kicker = std::make_shared<Corrector>(0.5, P_ref, 0.1, -0.05);  // mrad
  auto with_field = std::make_shared<Multipole>(0.6, P_ref, std::vector<C>{{0, 0}, {0.02, 0}});
  with_field->set_static_Bfield(0.0002, -0.0003, 0);
  auto d = std::make_shared<Drift>(0.5);
  for (int turn = 0; turn < 2; ++turn) {
    line->append_ref(octupole);
    line->append_ref(sextupole);
    line->append_ref(skew);
    line->append_ref(kicker);
    line->append_ref(with_field);
    line->append_ref(bf);
    line->append_ref(d);
    line->append_ref(bd);
    line->append_ref(strong);
    line->append_ref(d);
    line->append_ref(plain);
    line->append_ref(straight);
    line->append_ref(bf, 0.001, -0.0005, 0.0, 0.002, 0.0, 0.0, "entrance");  // placed: frame moves
    line->append_ref(d);
  }
  line->set_tt_nsteps(0);
  return line;
}

}  // namespace

TEST(LatticeThickKernels, StretchesGiveTheBitsOfEntryByEntryTracking) {
  // The line loses particles in many places (the decaying ones among
  // them), and keeps some.
  expect_stretches_give_entry_bits(thick_line, thick_bunch, 40, 15);
}
