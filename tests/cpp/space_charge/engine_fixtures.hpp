#ifndef ZELVO_TESTS_SPACE_CHARGE_ENGINE_FIXTURES_HPP
#define ZELVO_TESTS_SPACE_CHARGE_ENGINE_FIXTURES_HPP

// Small bunches for the space-charge engine tests: a quasi-random (Halton)
// ball of electrons, at rest or moving along z, and helpers to compare force
// matrices.

#include <cmath>
#include <cstddef>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/samplers.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"

namespace zlv_test {

// n electrons (Q = -1, N = weight) filling a ball of radius R (mm) about
// (x0, y0, z0), all with momentum Pz (MeV/c) along z.
inline Bunch6dT ball(std::size_t n, double R, double Pz = 0, double weight = 1e6, double x0 = 0, double y0 = 0,
                     double z0 = 0) {
  const MatrixNd u = qrand(4 * n, 3, "halton");
  Bunch6dT b(n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < 4 * n && k < n; ++i) {
    const double x = 2 * u(i, 0) - 1, y = 2 * u(i, 1) - 1, z = 2 * u(i, 2) - 1;
    if (x * x + y * y + z * z >= 1) continue;
    ParticleT& p = b.get_particle(k++);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = weight;
    p.X = x0 + R * x;
    p.Y = y0 + R * y;
    p.Z = z0 + R * z;
    p.Px = p.Py = 0;
    p.Pz = Pz;
  }
  b.resize(k);
  return b;
}

inline double max_abs(MatrixNd const& F) {
  double m = 0;
  for (std::size_t i = 0; i < F.rows(); ++i)
    for (std::size_t c = 0; c < F.columns(); ++c) m = std::fmax(m, std::fabs(F(i, c)));
  return m;
}

// max |A - s B| over all elements.
inline double max_diff(MatrixNd const& A, MatrixNd const& B, double s = 1) {
  double m = 0;
  for (std::size_t i = 0; i < A.rows(); ++i)
    for (std::size_t c = 0; c < A.columns(); ++c) m = std::fmax(m, std::fabs(A(i, c) - s * B(i, c)));
  return m;
}

}  // namespace zlv_test

#endif
