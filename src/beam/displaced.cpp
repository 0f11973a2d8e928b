// Rigid-body displaced copies of the s-based and the time-based bunch.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/safe_norms.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

namespace {

// R = Rz(az) Ry(ay) Rx(ax) from angles in mrad: the pitch acts first, then the
// yaw, then the roll.
Rotation rigid_rotation(double az_mrad, double ax_mrad, double ay_mrad) {
  return Rotation::about_z(az_mrad / ZLV::mrad_per_rad) * Rotation::about_y(ay_mrad / ZLV::mrad_per_rad) *
         Rotation::about_x(ax_mrad / ZLV::mrad_per_rad);
}

template <class R>
std::size_t count_alive(std::vector<R> const& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](R const& p) { return p.is_valid(); }));
}

}  // namespace

Bunch6d Bunch6d::displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                           double ay_mrad) const {
  const Rotation R = rigid_rotation(az_mrad, ax_mrad, ay_mrad);
  const StaticVector<3> offset(dx_mm, dy_mm, dz_mm);
  Bunch6d result;
  result.S = S;
  result.coasting_length = coasting_length;
  result.particles.resize(count_alive(particles));
  std::size_t k = 0;
  for (Particle const& p : particles) {
    if (!p.is_valid()) continue;
    const StaticVector<3> r = R.rotate(StaticVector<3>(p.x, p.y, 0.0)) + offset;  // mm
    const StaticVector<3> P = R.rotate(p.get_Px_Py_Pz());                          // MeV/c
    const double E = p.get_total_energy();                                         // MeV
    const StaticVector<3> beta = P / E;
    // Straight flight back to the bunch's plane z = 0, then on for dt (mm/c);
    // a particle already in the plane does not move back, whatever its
    // direction.
    const double tau = (r[2] == 0 ? 0.0 : -r[2] / beta[2]) + dt_mm;
    Particle& q = result.particles[k++];
    q = p;  // mass, Q, N, Pc, S_lost, ids and moment
    q.x = r[0] + tau * beta[0];
    q.y = r[1] + tau * beta[1];
    q.xp = ZLV::mrad_per_rad * P[0] / P[2];
    q.yp = ZLV::mrad_per_rad * P[1] / P[2];
    q.t = p.t + tau;
    q.lifetime = p.lifetime - tau * p.mass / E;  // proper time of the flight
    // The spin is an axial vector: it turns with the bunch.
    const StaticVector<3> spin = R.rotate(p.get_Sx_Sy_Sz());
    q.Sx = spin[0];
    q.Sy = spin[1];
    q.Sz = spin[2];
  }
  return result;
}

Bunch6dT Bunch6dT::displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                             double ay_mrad) const {
  const Rotation R = rigid_rotation(az_mrad, ax_mrad, ay_mrad);
  const StaticVector<3> offset(dx_mm, dy_mm, dz_mm);
  Bunch6dT result;
  result.t = t + dt_mm;
  result.coasting_length = coasting_length;
  result.particles.resize(count_alive(particles));
  std::size_t k = 0;
  for (ParticleT const& p : particles) {
    if (!p.is_valid()) continue;
    const StaticVector<3> X = R.rotate(StaticVector<3>(p.X, p.Y, p.Z)) + offset;  // mm
    const StaticVector<3> P = R.rotate(p.get_Px_Py_Pz());                          // MeV/c
    const StaticVector<3> spin = R.rotate(p.get_Sx_Sy_Sz());
    ParticleT& q = result.particles[k++];
    q = p;  // mass, Q, N, t0, t1, t_lost, lifetime, ids and moment
    q.X = X[0];
    q.Y = X[1];
    q.Z = X[2];
    q.Px = P[0];
    q.Py = P[1];
    q.Pz = P[2];
    q.Sx = spin[0];
    q.Sy = spin[1];
    q.Sz = spin[2];
  }
  return result;
}
