#ifndef ZELVO_BEAM_PARTICLE_HPP
#define ZELVO_BEAM_PARTICLE_HPP

// The s-based macro-particle record held by Bunch6d: the coordinates of one
// macro-particle at the bunch's longitudinal position S.
//
// Units: mm, mrad, mm/c, MeV/c, MeV/c^2 and elementary charges; the loss mark
// S_lost is in metres, the unit of the bunch position S.  The slopes are
// xp = 1000 Px/Pz and yp = 1000 Py/Pz, so the momentum points along
// (xp, yp, 1000) and has the length Pc.
//
// mass, Q, N and the six coordinates are written by whoever creates a record;
// until then they hold 0.  A record is alive while S_lost is NaN and its
// remaining proper lifetime is positive (a NaN lifetime is dead).

#include <cmath>
#include <cstdint>
#include <limits>

#include "beam/safe_norms.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class Particle {
 public:
  double mass = 0;  // rest mass, MeV/c^2
  double Q = 0;     // charge of one real particle, e
  double N = 0;     // real particles represented by this macro-particle
  double x = 0;     // mm
  double xp = 0;    // mrad
  double y = 0;     // mm
  double yp = 0;    // mrad
  double t = 0;     // arrival time, mm/c
  double Pc = 0;    // total momentum, MeV/c
  double S_lost = std::numeric_limits<double>::quiet_NaN();  // bunch S where lost, m; NaN while not lost
  double lifetime = std::numeric_limits<double>::infinity();  // remaining proper lifetime, mm/c

 private:
  std::int32_t id = 0;
  std::int32_t pdg_id = 0;  // particle-type code

 public:
  double Sx = 0, Sy = 0, Sz = 0;  // spin (polarisation) vector
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();  // a = (g-2)/2; NaN: spin not tracked

  Particle() = default;
  // x (mm), xp (mrad), y (mm), yp (mrad), t (mm/c), Pc (MeV/c).
  Particle(double x_, double xp_, double y_, double yp_, double t_, double Pc_)
      : x(x_), xp(xp_), y(y_), yp(yp_), t(t_), Pc(Pc_) {}

  bool is_valid() const { return std::isnan(S_lost) && lifetime > 0; }
  void lost_at(double S_m) { S_lost = S_m; }

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  // Kinematics; P_ref is a reference momentum in MeV/c.  Nothing is checked:
  // a zero mass, momentum or reference momentum gives infinities or NaN.
  double get_Pc() const { return Pc; }
  double get_Pc_sqr() const { return Pc * Pc; }
  double get_total_energy() const { return std::hypot(mass, Pc); }  // MeV
  double get_total_energy_sqr() const { return mass * mass + Pc * Pc; }
  double get_kinetic_energy() const { return get_total_energy() - mass; }  // MeV
  double get_delta_plus_1(double P_ref) const { return Pc / P_ref; }
  double get_delta(double P_ref) const { return (Pc - P_ref) / P_ref; }
  // Energy deviation in thousandths of P_ref: 1000 (E - E_ref)/P_ref.
  double get_pt(double P_ref) const {
    return ZLV::mrad_per_rad * (get_total_energy() - std::hypot(mass, P_ref)) / P_ref;
  }
  double get_beta() const { return std::fabs(Pc) / get_total_energy(); }
  double get_beta_sqr() const { return Pc * Pc / (mass * mass + Pc * Pc); }
  double get_gamma() const { return get_total_energy() / mass; }
  double get_gamma_sqr() const { return (Pc * Pc + mass * mass) / (mass * mass); }

  StaticVector<3> get_xp_yp_zp() const { return {xp, yp, ZLV::mrad_per_rad}; }  // mrad
  // P (xp, yp, 1000)/|(xp, yp, 1000)|, MeV/c; a negative Pc reverses it.
  StaticVector<3> get_Px_Py_Pz() const { return get_xp_yp_zp() * (Pc / slope_norm()); }
  // In thousandths of P_ref.
  StaticVector<3> get_px_py_pz(double P_ref) const { return get_Px_Py_Pz() * (ZLV::mrad_per_rad / P_ref); }
  // Velocity in units of c; the speed |Pc|/E, so always along (xp, yp, 1000).
  StaticVector<3> get_Vx_Vy_Vz() const { return get_xp_yp_zp() * (get_beta() / slope_norm()); }
  StaticVector<3> get_Sx_Sy_Sz() const { return {Sx, Sy, Sz}; }
  // (E, Px, Py, Pz) in MeV and MeV/c.
  StaticVector<4> get_four_momentum() const {
    const StaticVector<3> P = get_Px_Py_Pz();
    return {get_total_energy(), P[0], P[1], P[2]};
  }
  // (gamma, gamma Vx, gamma Vy, gamma Vz).
  StaticVector<4> get_four_velocity() const {
    const double g = get_gamma();
    const StaticVector<3> V = get_Vx_Vy_Vz() * g;
    return {g, V[0], V[1], V[2]};
  }

 private:
  double slope_norm() const { return ZLV::hypot3(xp, yp, ZLV::mrad_per_rad); }
};

#endif
