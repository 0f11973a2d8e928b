#ifndef ZELVO_EFFECTS_EFFECT_FRAME_HPP
#define ZELVO_EFFECTS_EFFECT_FRAME_HPP

// What every collective effect shares, written once, so that an effect is a
// small file with its settings, its constructor and its physics.
//
// An effect (the interface is elements/collective_effect.hpp) fills, at each
// of its steps, one force row per particle record of a bunch and may hand
// back new particles.  The shape of an effect, with MultipoleKick
// (effects/multipole_kick.*) as the shortest example:
//
//   class MyEffect : public CollectiveEffectOf<MyEffect> {   // clone() given
//    public:
//     using CollectiveEffect::compute_force;                  // beam forms
//     Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
//                           ParticleSelector const& sel) override {
//       return compute_force_(F, bunch, dS_mm, sel);           // the steps it needs
//     }
//     Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
//                            ParticleSelector const& sel) override {
//       return compute_force_(F, bunch, dt_mm, sel);
//     }
//    private:
//     template <class Bunch>
//     Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& sel) const {
//       const double k = ...;                                 // constants of the call, once
//       ZLV::for_each_force_row(F, bunch, sel, [&](auto const& p, double* f, std::size_t) {
//         f[0] = ...; f[1] = ...; f[2] = ...;                 // MeV/m
//       });
//       return Bunch(0);                                      // no new particles
//     }
//   };
//
// The force matrix F of a bunch of N records (selected or not, lost ones
// included): N x 3, row i for record i, components x, y and the longitudinal
// axis (s-based: along the reference path; time-based: X, Y, Z) in MeV/m.
// The container applies it as the momentum change F dt/1000 MeV/c over the
// flight time dt (mm/c) of its step, adds up the matrices of all its effects
// first, and loses a particle whose row holds a NaN in any component.  A
// matrix already N x 3 keeps its storage; any other is replaced; N = 0 leaves
// F empty.  Every row an effect does not compute is zero (the effect loop
// writes zeros into the rows of particles the selector rejects).
//
// The returned bunch holds only particles the step created (photons); the
// container appends them after the kick.  An effect that acts through its
// forces alone returns Bunch6d(0) or Bunch6dT(0).
//
// Threads: an effect runs on the container's calling thread; only its
// per-particle (per-node) work runs in parallel, through the effect loop
// below, each part writing its own rows.  Monte-Carlo effects draw from the
// per-part engines of effects/part_engines.hpp:
//
//   const std::size_t threads = ZLV::threads_for_call();   // read once
//   if (bunch.size() == 0) { F = MatrixNd(); return Bunch(0); }  // no draw
//   ZLV::PartEngines engines(threads);                      // threads draws of ZLV::rng
//   ZLV::for_each_force_row(F, bunch, sel, threads, [&](auto const& p, double* f, std::size_t part) {
//     const double g = ZLV::normal_deviate(engines[part]);
//     ...
//   });
//
// Work arrays indexed by part (engines, photon lists) are sized by that
// thread count, not by the number of parts that run.  Effects keep no state
// between calls beyond scratch that each call rebuilds, so one effect object
// serves one force computation at a time; clones are independent.

#include <cstddef>
#include <memory>
#include <typeinfo>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/particle_selector.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

// ---------------------------------------------------------------- copies

// The base of a concrete effect: clone() is a shared member-by-member copy
// of the effect (its owner link included; a container re-points it).
template <class Derived>
class CollectiveEffectOf : public CollectiveEffect {
 public:
  std::shared_ptr<CollectiveEffect> clone() const override {
    return std::make_shared<Derived>(static_cast<Derived const&>(*this));
  }
};

namespace ZLV {

// ---------------------------------------------------------------- the force matrix

// F becomes the force matrix of `records` particle records: N x 3, its
// storage kept when it has that shape, empty for N = 0.  shape_force leaves
// the elements as they were (for an effect that writes every row);
// zero_force clears them (for one that writes only some).
inline void shape_force(MatrixNd& F, std::size_t records) { F.resize(records, 3); }
inline void zero_force(MatrixNd& F, std::size_t records) {
  F.resize(records, 3);
  if (!F.empty()) F.set_all(0.0);
}

// ---------------------------------------------------------------- the per-particle loop

// body(accepts) with accepts(p) the test of `selector` on a particle: the
// default selector (alive particles) inline, any other through its virtual
// operator.  For the loops that test every particle of a bunch.
template <class Body>
void with_selector(ParticleSelector const& selector, Body&& body) {
  if (typeid(selector) == typeid(ParticleSelector))
    body([](auto const& p) { return p.is_valid(); });
  else
    body([&selector](auto const& p) { return selector(p); });
}

// The per-particle loop of an effect over a Bunch6d or Bunch6dT: F is shaped
// for the bunch (shape_force); the record i of a particle that `selector`
// accepts gets kernel(p, f, part), which writes the three components of its
// row f = F[i] (MeV/m; zeros for a particle it skips); every other row is
// zero.  The loop has the standard partition on `threads` parts (the count
// read once by the caller with ZLV::threads_for_call(), which sized its
// per-part resources); `part` picks them.  A kernel touches no other row.
template <class Bunch, class Kernel>
void for_each_force_row(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector, std::size_t threads,
                        Kernel&& kernel) {
  const std::size_t n = bunch.size();
  shape_force(F, n);
  if (n == 0) return;
  double* const rows = F.data();
  auto const* const first = &bunch.get_particle(0);
  with_selector(selector, [&](auto&& accepts) {
    ZLV::for_each_particle(bunch, threads, [&](auto const& p, std::size_t part) {
      double* const f = rows + 3 * static_cast<std::size_t>(&p - first);
      if (accepts(p)) {
        kernel(p, f, part);
      } else {
        f[0] = f[1] = f[2] = 0.0;
      }
    });
  });
}

// The same for an effect without per-part resources.
template <class Bunch, class Kernel>
void for_each_force_row(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector, Kernel&& kernel) {
  for_each_force_row(F, bunch, selector, ZLV::threads_for_call(), kernel);
}

// ---------------------------------------------------------------- kinds an effect does not support

// The lines of the effects that act on one kind of bunch or beam only.
namespace unsupported {
constexpr char const* long_range_wake_Bunch6dT = "Long-range wakefields cannot be used with Bunch6dT\n";
constexpr char const* beam_loading_sw_Bunch6d = "BeamLoadingSW for Bunch6d is not available.\n";
constexpr char const* beam_loading_sw_Beam = "BeamLoadingSW for Beam is not available. \n";
}  // namespace unsupported

// An effect asked for a kind it does not support: the line, as it stands, on
// ZLV::error(); no exception; an empty result of that kind.  Called through
// the base's per-beam forms, the line is written once per bunch.
//   refuse_kind<Bunch6d>(line), refuse_kind<Beam>(line)     F untouched
//   refuse_kind(F, bunch, line)                             F zero rows first
template <class Result>
Result refuse_kind(char const* line) {
  ZLV::error() << line;
  return Result();
}
template <class Bunch>
Bunch refuse_kind(MatrixNd& F, Bunch const& bunch, char const* line) {
  zero_force(F, bunch.size());
  return refuse_kind<Bunch>(line);
}

// ---------------------------------------------------------------- effects that read their element

// The element an effect is attached to.  An effect that reads its element
// (field, length, RF settings) and is called outside any container (from a
// script, before add_collective_effect) has none: the line "<who> needs the
// element it is attached to (add it to an element, a lattice or a volume
// first)" on ZLV::error() and ZLV::INPUT_ERROR, before anything is changed.
Element const& require_owner(CollectiveEffect const& effect, char const* who);

}  // namespace ZLV

#endif
