/*
 * Returns the force matrix by value, running the virtual engine form with a default-constructed
 * selector.
 */
#include "elements/space_charge.hpp"

MatrixNd SpaceCharge::compute_force(Bunch6d const& bunch) {
  MatrixNd F;
  compute_force(F, bunch, ParticleSelector());
  return F;
}

MatrixNd SpaceCharge::compute_force(Bunch6dT const& bunch) {
  MatrixNd F;
  compute_force(F, bunch, ParticleSelector());
  return F;
}
