#ifndef ZELVO_EFFECTS_USER_EFFECT_HPP
#define ZELVO_EFFECTS_USER_EFFECT_HPP

// A collective effect whose physics a subclass writes (in practice a Python
// class, through the binding's director): it overrides
//   compute_force(bunch, S_mm, dS_mm) -> (force, new particles)   s-based
//   compute_force(bunchT, dt_mm)      -> (force, new particles)   time-based
// on a bunch that holds exactly the particles to act on, and returns one
// force row (MeV/m, three components) per particle it received, in order,
// with a bunch of particles to add (empty: none).  UserEffect does the
// bookkeeping of the per-bunch forms through which containers reach it:
//   1. F becomes N x 3 zeros (N records, selected or not; empty for N = 0);
//   2. when the selector rejects some of the N records, the m it accepts are
//      copied, whole records in their order, into a bunch of their own with
//      the S (t) and coasting length of the bunch and nothing else of it (no
//      lost list), held in selected_beam (selected_beamT) until the next
//      call that needs one; when it accepts all of them (every particle
//      alive, the usual case) the bunch itself is handed on, no copy made;
//   3. the overridable operation is called once on that bunch, which it
//      reads (a const bunch: the effect acts through its result alone);
//   4. a result of m rows and 3 columns gives row k to the k-th selected
//      particle; any other result writes "in UserEffect() the returned force
//      must be a 3-column matrix with as many rows as particles in the
//      bunch" on ZLV::error() and leaves F zero, except when m = 0 (nothing
//      to give a force to: any result is taken without a word);
//   5. the returned bunch is handed back unchanged.
// Beams go bunch by bunch through the base's per-beam forms.  The defaults of
// the overridable operations report on ZLV::error() that a subclass must
// override them and return an empty force and bunch.  An exception of the
// override leaves the call with F all zero.
//
// UserEffect is abstract: the concrete subclass supplies clone().  Called on
// the container's calling thread, once per bunch and step.

#include <utility>

#include "effects/effect_frame.hpp"

class UserEffect : public CollectiveEffect {
 public:
  UserEffect() = default;
  ~UserEffect() override;

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

  // The operations a subclass overrides (S_mm, dS_mm in mm; dt_mm in mm/c).
  std::pair<MatrixNd, Bunch6d> compute_force(Bunch6d const& bunch, double S_mm = 0, double dS_mm = 0) override;
  std::pair<MatrixNd, Bunch6dT> compute_force(Bunch6dT const& bunch, double dt_mm = 0) override;

 protected:
  Beam selected_beam;    // one bunch: the selected particles of the last s-based call that copied them
  BeamT selected_beamT;  // the same for the time-based calls

 private:
  template <class Bunch, class Selected, class Call>
  Bunch forces_of_selected(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector, Selected& selected,
                           Call&& call);
};

#endif
