#ifndef ZELVO_EFFECTS_TRAIN_WAKE_HPP
#define ZELVO_EFFECTS_TRAIN_WAKE_HPP

// The wakes between the bunches of an s-based train, shared by the long-range
// and the tabulated wakes.  Every bunch k acts as one point charge at its
// centroid on each selected particle p of the other bunches that arrives
// strictly later than that centroid (t_p > t_k); no bunch feels its own wake:
//
//   F_x += -Q_p q_k x_k W_x(s) / 10^6,   F_y += -Q_p q_k y_k W_y(s) / 10^6,
//   F_z += -Q_p q_k W_l(s) / 10^6,        s = (t_k - t_p)/1000 m < 0,
//
// in MeV/m, with the centroid of the selected particles of bunch k: its
// charge q_k = Q_mean N_k / ZLV::pC (pC; N_k the selected population), its
// position x_k, y_k (mm) and time t_k (mm/c), plain means.  A bunch whose
// centroid the selector rejects, or of zero charge, acts on nobody.  The order
// of the bunches in the beam does not matter: causality comes from the times.
//
// F gets one matrix per bunch (entries kept when F already has as many, each
// shaped by ZLV::shape_force); the particles of each bunch are one effect loop
// (ZLV::for_each_force_row), each part writing its own rows, so the forces do
// not depend on the thread count.  Cost: one wake evaluation per particle and earlier
// bunch, nb^2 n in all.

#include <cstddef>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/particle_selector.hpp"
#include "effects/effect_frame.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"

struct TrainCentroid {
  double q_pC, x_mm, y_mm, t_mm;
  bool acts;
};

// wake(s_m, W) fills W[0], W[1], W[2] with W_x, W_y (V/pC/m/mm) and W_l
// (V/pC/m) at s_m < 0; it is called from every part at once.  centroids is
// the caller's scratch, reused between calls.
template <class Wake>
void train_wake(std::valarray<MatrixNd>& F, Beam const& beam, ParticleSelector const& selector,
                std::vector<TrainCentroid>& centroids, bool longitudinal, Wake&& wake) {
  const std::size_t nb = beam.size();
  if (F.size() != nb) F.resize(nb);
  centroids.resize(nb);
  for (std::size_t k = 0; k < nb; ++k) {
    const Particle mean = beam[k].get_average_particle(selector);
    const double q = mean.Q * beam[k].get_population(selector) / ZLV::pC;
    centroids[k] = {q, mean.x, mean.y, mean.t, selector(mean) && q != 0.0};
  }
  for (std::size_t k = 0; k < nb; ++k) {
    ZLV::for_each_force_row(F[k], beam[k], selector, [&](Particle const& p, double* f, std::size_t) {
      f[0] = f[1] = f[2] = 0.0;
      for (std::size_t i = 0; i < nb; ++i) {
        TrainCentroid const& c = centroids[i];
        if (i == k || !c.acts || !(p.t > c.t_mm)) continue;
        double W[3] = {0.0, 0.0, 0.0};
        wake((c.t_mm - p.t) / ZLV::mm_per_m, W);
        f[0] += -p.Q * c.q_pC * c.x_mm * W[0] / 1e6;
        f[1] += -p.Q * c.q_pC * c.y_mm * W[1] / 1e6;
        if (longitudinal) f[2] += -p.Q * c.q_pC * W[2] / 1e6;
      }
    });
  }
}

#endif
