#ifndef ZELVO_TESTS_SUPPORT_BUNCH_BUILDER_HPP
#define ZELVO_TESTS_SUPPORT_BUNCH_BUILDER_HPP

// Particles and small bunches for the C++ tests.
//
//   zlv_test::electron(x, xp, y, yp, t, Pc)      one macro-particle (N = 1)
//   zlv_test::particle(zlv_test::proton, ...)    of another species
//   zlv_test::bunch_of({p1, p2, ...}, S_m)       a bunch of these records
//   zlv_test::bunch_of(n, fill, S_m)             n default records, record i
//                                                set by fill(i, Particle&)
//   zlv_test::bunchT_of(n, fill, t_mm)           the same for a Bunch6dT
//
// Units of the core: x, y mm; xp, yp mrad; t mm/c; Pc MeV/c; S m.

#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/particle.hpp"
#include "beam/particle_t.hpp"
#include "runtime/constants.hpp"

namespace zlv_test {

struct Species {
  double mass;  // MeV/c^2
  double Q;     // e
};
constexpr Species electron_species{ZLV::electronmass, -1};
constexpr Species proton{ZLV::protonmass, 1};
constexpr Species muon{ZLV::muonmass, -1};

// One macro-particle (N = 1) of the species; the other fields at the
// record's defaults (stable, spin not tracked, alive).
inline Particle particle(Species s, double x, double xp, double y, double yp, double t, double Pc) {
  Particle p(x, xp, y, yp, t, Pc);
  p.mass = s.mass;
  p.Q = s.Q;
  p.N = 1;
  return p;
}

inline Particle electron(double x, double xp, double y, double yp, double t, double Pc) {
  return particle(electron_species, x, xp, y, yp, t, Pc);
}

inline Bunch6d bunch_of(std::vector<Particle> const& particles, double S_m = 0) {
  Bunch6d b(particles.size());
  for (std::size_t i = 0; i < particles.size(); ++i) b.get_particle(i) = particles[i];
  b.S = S_m;
  return b;
}

template <class Fill>
Bunch6d bunch_of(std::size_t n, Fill&& fill, double S_m = 0) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) fill(i, b.get_particle(i));
  b.S = S_m;
  return b;
}

template <class Fill>
Bunch6dT bunchT_of(std::size_t n, Fill&& fill, double t_mm = 0) {
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) fill(i, b.get_particle(i));
  b.t = t_mm;
  return b;
}

}  // namespace zlv_test

#endif
