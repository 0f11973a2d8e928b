#include "elements/offset.hpp"

#include <cmath>

#include "beam/beam.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using V3 = StaticVector<3>;

// Momentum (MeV/c) of a particle from its slopes and Pc.
V3 momentum(Particle const& p) { return p.get_Px_Py_Pz(); }

// Writes the slopes of the turned momentum P and, when the spin is tracked,
// the turned spin.
template <class Turn>
void turn_direction_and_spin(Particle& p, V3 const& P, Turn&& turn) {
  p.xp = 1000 * P[0] / P[2];
  p.yp = 1000 * P[1] / P[2];
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const V3 S = turn(V3(p.Sx, p.Sy, p.Sz));
    p.Sx = S[0];
    p.Sy = S[1];
    p.Sz = S[2];
  }
}

// An alive particle at r (mm) with momentum P (MeV/c), both in the target
// frame, is placed there and carried along its straight line to the plane
// z = z_plane (mm).  One that cannot reach the plane (no forward momentum) is
// lost where it is.
void carry_to_plane(Particle& p, V3 const& r, V3 const& P, double z_plane) {
  p.x = r[0];
  p.y = r[1];
  if (!(P[2] > 0 && std::isfinite(P[2]))) {
    p.lost_at(r[2] / 1000);
    return;
  }
  if (r[2] == z_plane) return;
  const double E = std::hypot(p.mass, p.Pc);
  const double dt = (z_plane - r[2]) * E / P[2];  // time of flight, mm/c
  p.x += dt * P[0] / E;
  p.y += dt * P[1] / E;
  p.t += dt;
  p.lifetime -= dt * p.mass / E;
}

}  // namespace

bool Offset::pivot(double length_m, std::string const& reference, StaticVector<3>& p) {
  if (reference == "entrance")
    p = V3(0.0, 0.0, 0.0);
  else if (reference == "center")
    p = V3(0.0, 0.0, 500 * length_m);
  else if (reference == "exit")
    p = V3(0.0, 0.0, 1000 * length_m);
  else {
    ZLV::error() << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
    return false;
  }
  return true;
}

void Offset::set_offsets(double length_m, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
                         double yaw_rad, std::string const& reference) {
  V3 p;
  if (!pivot(length_m, reference, p)) return;
  const Rotation q = Rotation::about_z(roll_rad) * Rotation::about_y(yaw_rad) * Rotation::about_x(pitch_rad);
  set_rotation(q);
  set_origin(V3(1000 * x_m, 1000 * y_m, 1000 * z_m) + (p - q.rotate(p)));
}

void Offset::set_angles(double length_m, double roll_rad, double pitch_rad, double yaw_rad,
                        std::string const& reference) {
  V3 p;
  if (!pivot(length_m, reference, p)) return;
  const Rotation q = Rotation::about_z(roll_rad) * Rotation::about_y(yaw_rad) * Rotation::about_x(pitch_rad);
  set_rotation(q);
  set_origin(get_origin() + (p - q.rotate(p)));
}

bool Offset::is_identity() const {
  const V3 o = get_origin();
  const Rotation& q = get_rotation();
  return o[0] == 0 && o[1] == 0 && o[2] == 0 && q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0;
}

// A particle whose S_lost is NaN but which is not alive has decayed (its
// lifetime ran out): it has no place of loss to express in the other frame
// and is left as it is, as the identity placement leaves it.

void Offset::lab_to_element_frame(Beam& beam, double S_m) const {
  const double z_plane = 1000 * S_m;
  for (Bunch6d& bunch : beam) {
    const double S_b = bunch.S;
    if (is_identity()) {
      for (std::size_t i = 0; i < bunch.size(); ++i) {
        Particle& p = bunch.get_particle(i);
        if (!p.is_valid()) p.S_lost += S_m - S_b;
      }
      continue;
    }
    ZLV::parallel_for(bunch.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Particle& p = bunch.get_particle(i);
        const bool alive = p.is_valid(), has_loss_place = !std::isnan(p.S_lost);
        if (!alive && !has_loss_place) continue;
        const double z = has_loss_place ? 1000 * (p.S_lost - S_b) + z_plane : z_plane;
        const V3 r = to_local(V3(p.x, p.y, z));
        const V3 P = vector_to_local(momentum(p));
        turn_direction_and_spin(p, P, [this](V3 const& v) { return vector_to_local(v); });
        if (alive) {
          carry_to_plane(p, r, P, z_plane);
        } else {
          p.x = r[0];
          p.y = r[1];
          p.S_lost = r[2] / 1000;
        }
      }
    });
  }
}

void Offset::element_to_lab_frame(Beam& beam, double S_m) const {
  const double z_plane = 1000 * S_m;
  for (Bunch6d& bunch : beam) {
    const double S_b = bunch.S;
    if (is_identity()) {
      for (std::size_t i = 0; i < bunch.size(); ++i) {
        Particle& p = bunch.get_particle(i);
        if (!p.is_valid()) p.S_lost += S_b - S_m;
      }
      continue;
    }
    ZLV::parallel_for(bunch.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Particle& p = bunch.get_particle(i);
        const bool alive = p.is_valid(), has_loss_place = !std::isnan(p.S_lost);
        if (!alive && !has_loss_place) continue;
        const double z = has_loss_place ? 1000 * p.S_lost : z_plane;
        const V3 r = to_parent(V3(p.x, p.y, z));
        const V3 P = vector_to_parent(momentum(p));
        turn_direction_and_spin(p, P, [this](V3 const& v) { return vector_to_parent(v); });
        if (alive) {
          carry_to_plane(p, r, P, z_plane);
          // One that cannot reach the plane was lost in the lattice frame.
          if (!p.is_valid()) p.S_lost = (r[2] - z_plane) / 1000 + S_b;
        } else {
          p.x = r[0];
          p.y = r[1];
          p.S_lost = (r[2] - z_plane) / 1000 + S_b;
        }
      }
    });
  }
}
