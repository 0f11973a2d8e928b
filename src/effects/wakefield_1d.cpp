#include "effects/wakefield_1d.hpp"

#include "runtime/constants.hpp"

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
  const std::size_t n = bunch.size();
  ZLV::shape_force(F, n);
  if (n == 0) return Bunch(0);
  if (n == 1) {  // its own longitudinal wake at distance 0
    const double w0 = read(W_long, 0.0);
    ZLV::for_each_force_row(F, bunch, selector, [w0](auto const& p, double* f, std::size_t) {
      f[0] = f[1] = 0.0;
      f[2] = -p.Q * (p.Q * p.N / ZLV::pC) * w0 / 1e6;
    });
    return Bunch(0);
  }
  if (wake_.measure(bunch, selector) == 0) {
    F.set_all(0.0);
    return Bunch(0);
  }
  wake_.bin();
  double* wl = wake_.longitudinal_samples();
  double* wt = wake_.horizontal_samples();
  for (std::size_t k = 0; k < wake_.nodes(); ++k) {
    const double d = wake_.node_distance_m(k);
    wl[k] = read(W_long, d);
    wt[k] = read(W_transv, d);
  }
  wake_.convolve();
  wake_.read_back(F);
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
  train_wake(F, beam, selector, centroids, true, [this](double s_m, double W[3]) {
    W[0] = W[1] = read(W_transv, -s_m);
    W[2] = read(W_long, -s_m);
  });
  return Beam();
}

template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
