#ifndef ZELVO_MAGNETS_THIN_KICK_HPP
#define ZELVO_MAGNETS_THIN_KICK_HPP

// The momentum recomposition of a thin magnetic kick, shared by the magnets.
// A magnetic kick does no work: the transverse momenta (Px, Py) =
// Pc (x', y') / d, d = |(x', y', 1000)|, receive (dPx, dPy) (MeV/c) and the
// longitudinal momentum follows from the unchanged |P|,
//   Pz' = sqrt(Pc^2 - Px'^2 - Py'^2),   x' <- 1000 Px'/Pz',  y' <- 1000 Py'/Pz',
// a canonical kick of the Hamiltonian in (x, Px, y, Py): symplectic, and the
// fractions of a kick given over stretches of the steps add up exactly.
// Pc, x, y, t, lifetime and spin do not change.  The kick is handed over as
// (n dPx, n dPy) and n, so that the fraction of a kick given over a stretch
// of the steps needs no division of its own; with a = n Pc / d (MeV/c per
// mrad) the longitudinal momentum times n is
//   n Pz' = sqrt(10^6 a^2 - 2 a (x' n dPx + y' n dPy) - (n dPx)^2 - (n dPy)^2),
// written without the cancellation of Pc^2 - Px^2.  A kick that leaves no
// longitudinal momentum (the particle would turn back) loses the particle
// at S = 0, its coordinates as they were.

#include <cmath>

#include "beam/particle.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

// The recomposition in two halves, on numbers of one type T: double, or a
// vector of doubles lane by lane (GCC's vector extension), root(s)
// replacing s by its correctly rounded square root.  The same operations
// in the same order for every T (and the build fuses no product into a
// sum), so that a vector kernel gives each lane the bits of the scalar
// map; each half holds one square root and one quotient, so that a kernel
// over many particles can run them in two passes whose iterations overlap.
// Both are inlined always, so that a vector kernel compiled for its own
// unit gets the operations in that unit.
//
// The momenta after the kick, times n (MeV/c), from the slopes (mrad) and
// P = |Pc| (MeV/c): nPx, nPy and nPz2 = (n Pz')^2, which is positive where
// the particle goes on (a NaN one gives NaN slopes).
template <class T, class Root>
__attribute__((always_inline)) inline void thin_kick_momenta(T const& xp, T const& yp, T const& P, T const& n_dPx_MeV,
                                                             T const& n_dPy_MeV, double n, Root root, T& nPx, T& nPy,
                                                             T& nPz2) {
  T d = xp * xp + yp * yp + mrad_per_rad * mrad_per_rad;
  root(d);
  const T a = n * P / d;  // MeV/c per mrad
  nPx = a * xp + n_dPx_MeV;
  nPy = a * yp + n_dPy_MeV;
  const T az = mrad_per_rad * a;  // n Pz before the kick
  nPz2 = az * az - 2.0 * a * (xp * n_dPx_MeV + yp * n_dPy_MeV) - n_dPx_MeV * n_dPx_MeV - n_dPy_MeV * n_dPy_MeV;
}

// The slopes (mrad) of those momenta.
template <class T, class Root>
__attribute__((always_inline)) inline void thin_kick_slopes(T const& nPx, T const& nPy, T const& nPz2, Root root,
                                                            T& xp, T& yp) {
  T nPz = nPz2;
  root(nPz);
  const T g = mrad_per_rad / nPz;
  xp = nPx * g;
  yp = nPy * g;
}

// The kick of slopes xp, yp (mrad) at momentum P = |Pc| (MeV/c); false,
// the slopes untouched, when it leaves no longitudinal momentum.
inline bool kick_slopes(double& xp, double& yp, double P, double n_dPx_MeV, double n_dPy_MeV, double n = 1) {
  const auto root = [](double& s) { s = std::sqrt(s); };
  double nPx, nPy, nPz2;
  thin_kick_momenta(xp, yp, P, n_dPx_MeV, n_dPy_MeV, n, root, nPx, nPy, nPz2);
  if (nPz2 <= 0) return false;  // a NaN goes on to NaN slopes
  thin_kick_slopes(nPx, nPy, nPz2, root, xp, yp);
  return true;
}

inline void apply_thin_kick(Particle& p, double n_dPx_MeV, double n_dPy_MeV, double n = 1) {
  if (!kick_slopes(p.xp, p.yp, std::fabs(p.Pc), n_dPx_MeV, n_dPy_MeV, n)) p.lost_at(0);
}

}  // namespace ZLV

#endif
