#ifndef ZELVO_BEAM_PARTICLE_T_HPP
#define ZELVO_BEAM_PARTICLE_T_HPP

// The time-based macro-particle record held by Bunch6dT: position and
// momentum of one macro-particle at the bunch time t.
//
// Units: mm, MeV/c, mm/c, MeV/c^2 and elementary charges.  The particle takes
// part in tracking from its emission time t0 until its absorption time t1.
// mass, Q, N and the six coordinates are written by whoever creates a record;
// until then they hold 0.  A record is alive while t_lost is NaN and its
// remaining proper lifetime is positive.

#include <cmath>
#include <cstdint>
#include <limits>

#include "beam/safe_norms.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class ParticleT {
 public:
  double mass = 0;  // rest mass, MeV/c^2
  double Q = 0;     // charge of one real particle, e
  double N = 0;     // real particles represented by this macro-particle
  double X = 0;     // mm
  double Px = 0;    // MeV/c
  double Y = 0;     // mm
  double Py = 0;    // MeV/c
  double Z = 0;     // mm
  double Pz = 0;    // MeV/c
  double t0 = -std::numeric_limits<double>::infinity();  // emission time, mm/c
  double t1 = std::numeric_limits<double>::infinity();   // absorption time, mm/c
  double t_lost = std::numeric_limits<double>::quiet_NaN();   // time of loss, mm/c; NaN while not lost
  double lifetime = std::numeric_limits<double>::infinity();  // remaining proper lifetime, mm/c

 private:
  std::int32_t id = 0;
  std::int32_t pdg_id = 0;  // particle-type code

 public:
  double Sx = 0, Sy = 0, Sz = 0;  // spin (polarisation) vector
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();  // a = (g-2)/2; NaN: spin not tracked

  ParticleT() = default;
  // X (mm), slope xp (mrad), Y (mm), slope yp (mrad), Z (mm), total momentum
  // P (MeV/c): the momentum P (xp, yp, 1000)/|(xp, yp, 1000)|.
  ParticleT(double X_, double xp, double Y_, double yp, double Z_, double P) : X(X_), Y(Y_), Z(Z_) {
    const double k = P / ZLV::hypot3(xp, yp, ZLV::mrad_per_rad);
    Px = xp * k;
    Py = yp * k;
    Pz = ZLV::mrad_per_rad * k;
  }

  bool is_valid() const { return std::isnan(t_lost) && lifetime > 0; }
  void lost_at(double t_mm) { t_lost = t_mm; }

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  // Kinematics; P_ref is a reference momentum in MeV/c.  Nothing is checked:
  // a zero mass, Pz or reference momentum gives infinities or NaN.
  double get_Pc() const { return ZLV::hypot3(Px, Py, Pz); }
  double get_Pc_sqr() const { return Px * Px + Py * Py + Pz * Pz; }
  double get_total_energy() const { return ZLV::norm4(mass, Px, Py, Pz); }  // MeV
  double get_total_energy_sqr() const { return mass * mass + get_Pc_sqr(); }
  double get_kinetic_energy() const { return get_total_energy() - mass; }  // MeV
  double get_delta_plus_1(double P_ref) const { return get_Pc() / P_ref; }
  double get_delta(double P_ref) const { return (get_Pc() - P_ref) / P_ref; }
  // Energy deviation in thousandths of P_ref: 1000 (E - E_ref)/P_ref.
  double get_pt(double P_ref) const {
    return ZLV::mrad_per_rad * (get_total_energy() - std::hypot(mass, P_ref)) / P_ref;
  }
  double get_beta() const { return std::sqrt(get_beta_sqr()); }
  double get_beta_sqr() const {
    const double P2 = get_Pc_sqr();
    return P2 / (mass * mass + P2);
  }
  double get_gamma() const { return get_total_energy() / mass; }
  double get_gamma_sqr() const { return (get_Pc_sqr() + mass * mass) / (mass * mass); }

  StaticVector<3> get_xp_yp_zp() const {  // mrad
    return {ZLV::mrad_per_rad * Px / Pz, ZLV::mrad_per_rad * Py / Pz, ZLV::mrad_per_rad};
  }
  StaticVector<3> get_Px_Py_Pz() const { return {Px, Py, Pz}; }                          // MeV/c
  StaticVector<3> get_px_py_pz(double P_ref) const { return get_Px_Py_Pz() * (ZLV::mrad_per_rad / P_ref); }
  StaticVector<3> get_Vx_Vy_Vz() const { return get_Px_Py_Pz() / get_total_energy(); }  // units of c
  StaticVector<3> get_Sx_Sy_Sz() const { return {Sx, Sy, Sz}; }
  // (E, Px, Py, Pz) in MeV and MeV/c.
  StaticVector<4> get_four_momentum() const { return {get_total_energy(), Px, Py, Pz}; }
  // (gamma, gamma Vx, gamma Vy, gamma Vz).
  StaticVector<4> get_four_velocity() const {
    const double E = get_total_energy(), g = E / mass;
    return {g, g * Px / E, g * Py / E, g * Pz / E};
  }
};

#endif
