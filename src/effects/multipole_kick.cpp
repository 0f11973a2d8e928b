#include "effects/multipole_kick.hpp"

#include <cmath>
#include <cstddef>

#include "beam/plain_norms.hpp"
#include "runtime/constants.hpp"

namespace {

constexpr double c_over_1e6 = ZLV::clight * 1e-6;  // MeV/m per (e T) at beta = 1

// The field sum S = sum_n Bn_n z^n / n! with the running term t_0 = 1,
// t_(n+1) = t_n z / (n + 1): one pass, no powers or factorials.
inline std::complex<double> field_sum(std::complex<double> const* Bn, std::size_t size, std::complex<double> z) {
  if (size == 0) return 0.0;
  std::complex<double> S = Bn[0], t = 1.0;
  for (std::size_t n = 1; n < size; ++n) {
    t = n == 1 ? z : t * z / double(n);
    S += Bn[n] * t;
  }
  return S;
}

struct Velocity {
  double bx, by, bz;  // c
};

// beta = |Pc| / E along the slopes (x', y', 1000) / d, with E d the root of
// one product of sums of squares: one root and one division per particle
// (the two norms apart, each safe against overflow, when the product leaves
// the plain range).
inline Velocity velocity(Particle const& p) {
  constexpr double m2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  const double E2d2 = (p.mass * p.mass + p.Pc * p.Pc) * (p.xp * p.xp + p.yp * p.yp + m2);
  const double Ed = ZLV::plain_sum_in_range(E2d2)
                        ? std::sqrt(E2d2)
                        : ZLV::plain_hypot(p.mass, p.Pc) * ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  const double k = std::fabs(p.Pc) / Ed;
  return {k * p.xp, k * p.yp, k * ZLV::mrad_per_rad};
}

inline Velocity velocity(ParticleT const& p) {
  const double inv_E = 1 / ZLV::plain_norm4(p.Px, p.Py, p.Pz, p.mass);
  return {p.Px * inv_E, p.Py * inv_E, p.Pz * inv_E};
}

inline double x_of(Particle const& p) { return p.x; }
inline double y_of(Particle const& p) { return p.y; }
inline double x_of(ParticleT const& p) { return p.X; }
inline double y_of(ParticleT const& p) { return p.Y; }

}  // namespace

MultipoleKick::~MultipoleKick() = default;

void MultipoleKick::set_Bn(std::vector<std::complex<double>> const& Bn_T_per_m_n) {
  Bn = Bn_T_per_m_n;
  double scale = 1;
  for (auto& b : Bn) {
    b /= scale;
    scale *= 1000;
  }
}

std::vector<std::complex<double>> MultipoleKick::get_Bn() const {
  std::vector<std::complex<double>> result = Bn;
  double scale = 1;
  for (auto& b : result) {
    b *= scale;
    scale *= 1000;
  }
  return result;
}

Bunch6d MultipoleKick::compute_force(MatrixNd& F, Bunch6d const& bunch, double, double,
                                     ParticleSelector const& selector) {
  return compute_force_(F, bunch, selector);
}

Bunch6dT MultipoleKick::compute_force(MatrixNd& F, Bunch6dT const& bunch, double, ParticleSelector const& selector) {
  return compute_force_(F, bunch, selector);
}

template <class Bunch>
Bunch MultipoleKick::compute_force_(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector) const {
  std::complex<double> const* const coefficients = Bn.data();
  const std::size_t size = Bn.size();
  ZLV::for_each_force_row(F, bunch, selector, [=](auto const& p, double* f, std::size_t) {
    const std::complex<double> S = field_sum(coefficients, size, std::complex<double>(x_of(p), y_of(p)));
    const double By = S.real(), Bx = S.imag();  // T
    const Velocity v = velocity(p);
    const double k = p.Q * c_over_1e6;
    f[0] = -k * v.bz * By;
    f[1] = k * v.bz * Bx;
    f[2] = k * (v.bx * By - v.by * Bx);
  });
  return Bunch(0);
}
