/*
 * The beam-wide and pair-returning forms here are built on the effect's own per-bunch override,
 * reached through the virtual call. A beam is walked bunch by bunch on the calling thread, so the
 * call for one bunch gets nothing of the others.
 */
#include "elements/collective_effect.hpp"

Beam CollectiveEffect::compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                                     ParticleSelector const& selector) {
  Beam result;
  result.resize(beam.size());
  F.resize(beam.size());  // every entry a fresh empty matrix
  for (std::size_t i = 0; i < beam.size(); ++i) result[i] = compute_force(F[i], beam[i], S_mm, dS_mm, selector);
  return result;
}

BeamT CollectiveEffect::compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                                      ParticleSelector const& selector) {
  BeamT result;
  result.resize(beam.size());
  F.resize(beam.size());
  for (std::size_t i = 0; i < beam.size(); ++i) result[i] = compute_force(F[i], beam[i], dt_mm, selector);
  return result;
}

std::pair<MatrixNd, Bunch6d> CollectiveEffect::compute_force(Bunch6d const& bunch, double S_mm, double dS_mm) {
  MatrixNd F;
  // Passing F and a selector picks the pure virtual form, so the effect's own code runs.
  Bunch6d created = compute_force(F, bunch, S_mm, dS_mm, ParticleSelector());
  // F is copied into the pair, while the created bunch is moved.
  return {F, std::move(created)};
}

std::pair<MatrixNd, Bunch6dT> CollectiveEffect::compute_force(Bunch6dT const& bunch, double dt_mm) {
  MatrixNd F;
  Bunch6dT created = compute_force(F, bunch, dt_mm, ParticleSelector());
  return {F, std::move(created)};
}
