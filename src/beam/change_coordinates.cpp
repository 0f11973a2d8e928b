#include "beam/change_coordinates.hpp"

#include <cmath>
#include <cstddef>

#include "beam/safe_norms.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// The boost to the frame moving with beta, set up once per call.
struct Boost {
  StaticVector<3> b;  // beta, units of c
  double b2;          // |beta|^2
  double gamma;
  double s;           // sqrt(1 - b2) = 1/gamma
  StaticVector<3> n;  // unit vector of beta; zero when there is no stretch

  explicit Boost(StaticVector<3> const& beta) : b(beta), b2(dot(beta, beta)) {
    s = std::sqrt(1 - b2);
    gamma = 1 / s;
    if (gamma > 1) n = beta / ZLV::hypot3(beta[0], beta[1], beta[2]);
  }

  // Rest-frame length along beta: r + (gamma - 1)(n.r) n.
  StaticVector<3> position(StaticVector<3> const& r) const { return r + ((gamma - 1) * dot(n, r)) * n; }

  // Relativistic velocity subtraction (Jackson, Classical Electrodynamics,
  // sec. 11.4, with the frame velocity -beta),
  //   v' = (v/gamma - b + gamma/(gamma + 1) (v.b) b) / (1 - v.b),
  // evaluated over the common denominator b^2 (1 - v.b) with
  // gamma/(gamma + 1) = (1 - s)/b^2.
  StaticVector<3> velocity(StaticVector<3> const& v) const {
    if (b2 == 0) return v;
    const double vb = dot(v, b);
    return (b2 * s * v - (b2 - (1 - s) * vb) * b) / (b2 * (1 - vb));
  }
};

// Longitudinal coordinate (mm) wrapped into one period [-L/2, L/2) of a
// coasting beam of length L; unchanged when L is 0.
double wrap(double z, double L) {
  if (L == 0) return z;
  double u = std::fmod(z + L / 2, L);
  if (u < 0) u += L;
  return u - L / 2;
}

}  // namespace

namespace {

// The s-based bunch's positions at its mean time, each particle carried
// along its own velocity (OWN) or along the common velocity carry.
template <bool OWN>
void carry_to_mean_time(Bunch6d const& bunch, StaticVector<3> const& beta, ParticleSelector const& selector,
                        StaticVector<3> const& carry, std::vector<StaticVector<3>>& positions,
                        std::vector<StaticVector<3>>& velocities) {
  const std::size_t n = bunch.size();
  positions.resize(n);
  velocities.resize(n);
  const Boost boost(beta);
  const double t_mean = bunch.get_t_mean();  // mm/c
  const double L = bunch.coasting();          // mm
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Particle const& p = bunch.get_particle(i);
      if (!selector(p)) continue;
      const StaticVector<3> v = p.get_Vx_Vy_Vz();
      StaticVector<3> const& u = OWN ? v : carry;
      const double dt = t_mean - p.t;  // flight to the common time, mm/c
      const StaticVector<3> r(p.x + dt * u[0], p.y + dt * u[1], wrap(dt * u[2], L));
      positions[i] = boost.position(r);
      velocities[i] = boost.velocity(v);
    }
  });
}

}  // namespace

void ChangeCoordinates::change_reference_frame(Bunch6d const& bunch, StaticVector<3> const& beta,
                                               ParticleSelector const& selector) {
  carry_to_mean_time<true>(bunch, beta, selector, beta, positions, velocities);
}

void ChangeCoordinates::change_reference_frame(Bunch6d const& bunch, StaticVector<3> const& beta,
                                               ParticleSelector const& selector, StaticVector<3> const& carry) {
  carry_to_mean_time<false>(bunch, beta, selector, carry, positions, velocities);
}

void ChangeCoordinates::change_reference_frame(Bunch6dT const& bunch, StaticVector<3> const& beta,
                                               ParticleSelector const& selector) {
  const std::size_t n = bunch.size();
  positions.resize(n);
  velocities.resize(n);
  const Boost boost(beta);
  const double L = bunch.coasting();  // mm
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!selector(p)) continue;
      const StaticVector<3> v = p.get_Vx_Vy_Vz();
      const StaticVector<3> r(p.X, p.Y, wrap(p.Z, L));
      positions[i] = boost.position(r);
      velocities[i] = boost.velocity(v);
    }
  });
}
