#include "elements/offset.hpp"

#include <cmath>

#include "beam/beam.hpp"
#include "beam/for_each_alive.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace {

using V3 = StaticVector<3>;

// Writes the slopes of the turned momentum P (MeV/c) and, when the spin is
// tracked, the turned spin.
void turn_direction_and_spin(Particle& p, V3 const& P, Rotation const& R) {
  p.xp = ZLV::mrad_per_rad * P[0] / P[2];
  p.yp = ZLV::mrad_per_rad * P[1] / P[2];
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const V3 S = R.rotate(V3(p.Sx, p.Sy, p.Sz));
    p.Sx = S[0];
    p.Sy = S[1];
    p.Sz = S[2];
  }
}

// An alive particle at r (mm) with momentum P (MeV/c), both in the target
// frame, is placed there and carried along its straight line to the plane
// z = z_plane (mm).  False when it cannot reach the plane (no forward
// momentum): it is then lost where it is.
bool carry_to_plane(Particle& p, V3 const& r, V3 const& P, double z_plane) {
  p.x = r[0];
  p.y = r[1];
  if (!(P[2] > 0 && std::isfinite(P[2]))) return false;
  if (r[2] == z_plane) return true;
  const double E = std::hypot(p.mass, p.Pc);
  const double dt = (z_plane - r[2]) * E / P[2];  // time of flight, mm/c
  p.x += dt * P[0] / E;
  p.y += dt * P[1] / E;
  p.t += dt;
  p.lifetime -= dt * p.mass / E;
  return true;
}

}  // namespace

void Offset::check_reference(std::string const& reference) {
  if (reference != "entrance" && reference != "center" && reference != "exit")
    ZLV::fail_value("argument 'reference' must be either 'entrance', 'center', or 'exit'");
}

StaticVector<3> Offset::pivot(double length_m, std::string const& reference) {
  check_reference(reference);
  if (reference == "center") return V3(0.0, 0.0, ZLV::mm_per_m * length_m / 2);
  if (reference == "exit") return V3(0.0, 0.0, ZLV::mm_per_m * length_m);
  return V3(0.0, 0.0, 0.0);
}

void Offset::set_offsets(double length_m, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
                         double yaw_rad, std::string const& reference) {
  const V3 p = pivot(length_m, reference);
  const Rotation q = Rotation::about_z(roll_rad) * Rotation::about_y(yaw_rad) * Rotation::about_x(pitch_rad);
  set_rotation(q);
  set_origin(ZLV::mm_per_m * V3(x_m, y_m, z_m) + (p - q.rotate(p)));
}

void Offset::set_angles(double length_m, double roll_rad, double pitch_rad, double yaw_rad,
                        std::string const& reference) {
  const V3 p = pivot(length_m, reference);
  const Rotation q = Rotation::about_z(roll_rad) * Rotation::about_y(yaw_rad) * Rotation::about_x(pitch_rad);
  set_rotation(q);
  set_origin(get_origin() + (p - q.rotate(p)));
}

bool Offset::is_identity() const {
  const V3 o = get_origin();
  const Rotation& q = get_rotation();
  return o[0] == 0 && o[1] == 0 && o[2] == 0 && q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0;
}

void Offset::lab_to_element_frame(Beam& beam, double S_m) const {
  for (Bunch6d& bunch : beam) change_frame(bunch, S_m, Direction::lab_to_element);
}

void Offset::lab_to_element_frame(Bunch6d& bunch, double S_m) const {
  change_frame(bunch, S_m, Direction::lab_to_element);
}

void Offset::element_to_lab_frame(Beam& beam, double S_m) const {
  for (Bunch6d& bunch : beam) change_frame(bunch, S_m, Direction::element_to_lab);
}

void Offset::element_to_lab_frame(Bunch6d& bunch, double S_m) const {
  change_frame(bunch, S_m, Direction::element_to_lab);
}

// Points go as r' = R (r + a) + b and vectors as R v: into the element frame
// R = q*, a = -o, b = 0; back to the lattice frame R = q, a = 0, b = o.
// A lost particle carries the place of its loss as S_lost (m): along the
// element frame inside it (z = 1000 S_lost), as the lattice's S outside it
// (z = 1000 (S_lost - S_b) + z_plane on the lattice side, the bunch being
// at S_b on the plane z_plane).
//
// A particle whose S_lost is NaN but which is not alive has decayed (its
// lifetime ran out): it has no place of loss to express in the other frame
// and is left as it is, as the identity placement leaves it.
Offset::Move::Move(Offset const& offset, double S_m, double S_b_m, bool into_element)
    : identity_(offset.is_identity()),
      into_element_(into_element),
      z_plane_(ZLV::mm_per_m * S_m),
      S_b_(S_b_m),
      shift_(into_element ? S_m - S_b_m : S_b_m - S_m) {
  if (identity_) return;
  const Rotation& q = offset.get_rotation();
  R_ = into_element ? q.inverse() : q;
  const V3 o = offset.get_origin(), zero(0.0, 0.0, 0.0);
  a_ = into_element ? -1.0 * o : zero;
  b_ = into_element ? zero : o;
}

void Offset::Move::operator()(Particle& p) const {
  if (identity_) {
    if (!p.is_valid()) p.S_lost += shift_;
    return;
  }
  const bool alive = p.is_valid(), has_loss_place = !std::isnan(p.S_lost);
  if (!alive && !has_loss_place) return;
  // z of the loss in the source frame (mm), and S_lost (m) of a point of the
  // target frame.
  const double z = !has_loss_place ? z_plane_
                   : into_element_ ? ZLV::mm_per_m * (p.S_lost - S_b_) + z_plane_
                                   : ZLV::mm_per_m * p.S_lost;
  auto loss_at = [this](double z_mm) {
    return into_element_ ? z_mm / ZLV::mm_per_m : (z_mm - z_plane_) / ZLV::mm_per_m + S_b_;
  };
  const V3 r = R_.rotate(V3(p.x, p.y, z) + a_) + b_;
  const V3 P = R_.rotate(p.get_Px_Py_Pz());
  turn_direction_and_spin(p, P, R_);
  if (alive) {
    if (!carry_to_plane(p, r, P, z_plane_)) p.lost_at(loss_at(r[2]));
  } else {
    p.x = r[0];
    p.y = r[1];
    p.S_lost = loss_at(r[2]);
  }
}

void Offset::change_frame(Bunch6d& bunch, double S_m, Direction direction) const {
  const Move move(*this, S_m, bunch.S, direction == Direction::lab_to_element);
  ZLV::for_each_particle(ZLV::any_partition, bunch, [&move](Particle& p, std::size_t) { move(p); });
}
