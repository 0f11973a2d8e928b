/*
 * Supplies tabulated wakes to two different solvers. Both single-bunch overloads meet in
 * compute_force_, which lets wake_ sample the tables at its node distances, while an s-based beam
 * of several bunches goes to train_wake with the shared centroids scratch.
 */
#include "effects/wakefield_1d.hpp"

#include "runtime/constants.hpp"

// The flags ask wake_ for a longitudinal wake and one transverse wake common to both planes.
template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(std::size_t nbins) : W_transv(4), W_long(4), wake_(true, false, nbins) {}

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(Mesh1d const& W_transv_, double hz_m, std::size_t nbins)
    : W_transv(W_transv_), W_long(4), hz(hz_m), wake_(true, false, nbins) {}

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(Mesh1d const& W_transv_, Mesh1d const& W_long_, double hz_m, std::size_t nbins)
    : W_transv(W_transv_), W_long(W_long_), hz(hz_m), wake_(true, false, nbins) {}

template <class Mesh>
Wakefield_1d<Mesh>::~Wakefield_1d() = default;

template <class Mesh>
template <class Bunch>
Bunch Wakefield_1d<Mesh>::compute_force_(MatrixNd& F, Bunch const& bunch, double, ParticleSelector const& selector) {
  // The zero offsets measure the dipoles from the axis. W[2] is left alone, since with a common
  // transverse wake convolve does not use the vertical samples. With hz = 0.001, a distance of
  // 0.0025 m reads the table at index 2.5.
  wake_.compute_forces(F, bunch, selector, 0.0, 0.0, read(W_long, 0.0), [this](double d_m, double* W) {
    W[0] = read(W_long, d_m);
    W[1] = read(W_transv, d_m);
  });
  return Bunch(0);
}

template <class Mesh>
Bunch6d Wakefield_1d<Mesh>::compute_force(MatrixNd& F, Bunch6d const& bunch, double, double dS_mm,
                                          ParticleSelector const& selector) {
  return compute_force_(F, bunch, dS_mm, selector);
}

template <class Mesh>
Bunch6dT Wakefield_1d<Mesh>::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                           ParticleSelector const& selector) {
  return compute_force_(F, bunch, dt_mm, selector);
}

template <class Mesh>
Beam Wakefield_1d<Mesh>::compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                                       ParticleSelector const& selector) {
  const std::size_t nb = beam.size();
  if (F.size() != nb) F.resize(nb);
  if (nb == 0) return Beam();
  if (nb == 1) return Beam(compute_force(F[0], beam[0], S_mm, dS_mm, selector));
  // Here the transverse wakes come first and the longitudinal one last, unlike in compute_force_.
  // Positions behind the source are negative, so s_m = -0.003 is read at distance 0.003.
  train_wake(F, beam, selector, centroids, true, [this](double s_m, double W[3]) {
    W[0] = W[1] = read(W_transv, -s_m);
    W[2] = read(W_long, -s_m);
  });
  return Beam();
}

template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
