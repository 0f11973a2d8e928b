#ifndef ZELVO_ELEMENTS_COLLECTIVE_EFFECT_HPP
#define ZELVO_ELEMENTS_COLLECTIVE_EFFECT_HPP

// A per-step effect that acts on a whole bunch at once (wakefields, beam
// loading, scattering in matter, radiation, effects written in Python),
// attached to an element, a lattice or a volume.  At each of its steps the
// container asks for one force matrix per bunch, kicks the bunch with it, and
// then appends the particles the effect created, so that new particles are
// not kicked by the step that made them.
//
// Contract of the per-bunch forms, which every implementation meets:
//   - F receives one row per particle of the bunch (lost ones included), in
//     the bunch's order, with the three force components in MeV/m, as
//     Bunch6d::kick and Bunch6dT::kick take them; only the particles that
//     the selector accepts take part.  An empty bunch may leave F empty.
//   - The returned bunch holds the particles created during the step (empty
//     when there are none).
//   - The bunch is not changed: every change reaches it through F and the
//     returned bunch.
// s-based arguments: S_mm is the position along the element or lattice of
// the kick, counted in the direction of tracking; dS_mm the length the kick
// stands for.  Time-based ones: dt_mm, the time step in mm/c.
//
// Effects are shared and cloneable.  A container holds its own clone, whose
// owner link names the container; the link is cleared when the owner
// releases the effect or dies, so an effect kept beyond its owner sees no
// owner rather than a freed one.  Implementations that override some of the
// compute_force forms bring the others into scope with
// `using CollectiveEffect::compute_force;`.
//
// Called on the calling thread of the tracking routine, bunch after bunch;
// implementations may run parallel loops inside.  The effects themselves
// live in src/effects/, built on effects/effect_frame.hpp (the force-matrix
// shape, the per-particle loop, the per-part random engines).

#include <cstdint>
#include <memory>
#include <utility>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrix_nd.hpp"

class Element;

// The stretch of the reference path that one s-based kick stands for, when
// its container gives the kick where the path changes: a lattice kicks at
// the boundaries between its entries, each kick standing for the half
// sections on either side of it, which may run through elements of very
// different fields (a bend and a drift).  Positions in mm along the
// container from its entrance; the pieces are the elements along the
// stretch (the entries of a nested lattice one by one), in order, each with
// the part of the stretch inside it.
struct KickStretch {
  struct Piece {
    Element const* element;
    double entrance_mm;       // where the element begins along the container
    double begin_mm, end_mm;  // the part of the stretch inside the element
  };
  double at_mm = 0;  // where the kick is given
  std::vector<Piece> pieces;
};

class CollectiveEffect {
 public:
  CollectiveEffect() = default;
  // A copy takes the owner link, never the stretch of a kick in progress.
  CollectiveEffect(CollectiveEffect const& o) : owner_element(o.owner_element) {}
  CollectiveEffect& operator=(CollectiveEffect const& o) {
    owner_element = o.owner_element;
    return *this;
  }
  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  virtual ~CollectiveEffect() = default;

  // Per beam: F is made one empty matrix per bunch, then the per-bunch form
  // of the same kind fills F[i] for bunch i in order; result bunch i holds
  // what bunch i's call created.  An effect that must see all bunches at once
  // (a long-range wake) overrides these.
  virtual Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                             ParticleSelector const& selector);
  virtual BeamT compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                              ParticleSelector const& selector);
  // Per bunch, the forms every effect implements.  An effect that supports
  // one tracking mode only reports so in the form of the other mode.
  virtual Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                                ParticleSelector const& selector) = 0;
  virtual Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                 ParticleSelector const& selector) = 0;
  // For scripts: the per-bunch form with a fresh F and the default selector
  // (alive particles); returns (F, created particles).
  virtual std::pair<MatrixNd, Bunch6d> compute_force(Bunch6d const& bunch, double S_mm, double dS_mm);
  virtual std::pair<MatrixNd, Bunch6dT> compute_force(Bunch6dT const& bunch, double dt_mm);

  // The particles this effect has found at rest in its material (a NaN row
  // given because their kinetic energy ran out), counted over its life;
  // 0 for the effects that stop no particle.  A container compares the
  // count before and after a step to tell particles that stopped in matter
  // from particles lost otherwise.
  virtual std::uint64_t get_stopped_count() const { return 0; }

  // The element, lattice or volume that holds this effect; null until a
  // container takes it, and again once the container released it.
  Element* get_owner() const { return owner_element; }
  void set_owner(Element* owner) { owner_element = owner; }

  // The stretch of path the s-based kick now being computed stands for: set
  // by a container whose kicks stand for several elements (a lattice) for
  // the duration of the call, null otherwise (the kick then stands for
  // dS_mm at S_mm).  An effect that reads its owner's field along the path
  // (the radiation) integrates over the stretch instead of reading it at
  // S_mm; the others need not look at it.
  KickStretch const* get_kick_stretch() const { return kick_stretch; }
  void set_kick_stretch(KickStretch const* stretch) { kick_stretch = stretch; }

 protected:
  Element* owner_element = nullptr;  // not owned
  KickStretch const* kick_stretch = nullptr;  // not owned; the container's, during one call
};

#endif
