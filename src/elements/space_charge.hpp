#ifndef ZELVO_ELEMENTS_SPACE_CHARGE_HPP
#define ZELVO_ELEMENTS_SPACE_CHARGE_HPP

// A space-charge engine: the force of a bunch's own charge on each of its
// particles.  The process-wide engine ZLV::SC_engine (runtime/settings.hpp)
// is one; the particle-to-particle and particle-in-cell engines implement
// it.  The engines compute in the bunch's rest frame through their
// ChangeCoordinates base.
//
// Contract of the engine forms: F is sized to one row per particle of the
// bunch and three columns (MeV/m, as Bunch6d::kick and Bunch6dT::kick take
// them), zeroed, and the rows of the selected particles receive the force
// that the selected particles exert on each other; the other rows stay zero.
//
// An engine keeps scratch meshes and plans between calls: one engine must not
// be used by two threads at once.  The tracking loops call it on their
// calling thread only.  Implementations that override some of the
// compute_force forms bring the others into scope with
// `using SpaceCharge::compute_force;`.

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/change_coordinates.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrix_nd.hpp"

class SpaceCharge : protected ChangeCoordinates {
 public:
  virtual ~SpaceCharge() = default;
  virtual void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const& selector) = 0;
  virtual void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& selector) = 0;
  // For scripts: the engine form with the default selector (alive particles).
  virtual MatrixNd compute_force(Bunch6d const& bunch);
  virtual MatrixNd compute_force(Bunch6dT const& bunch);
};

#endif
