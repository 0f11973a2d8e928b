// Macro-particle records: Particle (s-based, as a Bunch6d holds it) and
// ParticleT (time-based, as a Bunch6dT holds it).  Both are value classes;
// every number is in the record's own units (mm, mrad, mm/c, MeV/c, MeV,
// MeV/c^2, elementary charges), and no wrapper converts any of them.
// Three- and four-vectors come back as (3, 1) and (4, 1) columns.  The
// identifiers are private in the core and reached through get_/set_ methods.

%{
#include "beam/particle.hpp"
#include "beam/particle_t.hpp"
%}

ZELVO_VALUE_CLASS(Particle)
ZELVO_VALUE_CLASS(ParticleT)

class Particle {
 public:
  double mass;      // rest mass, MeV/c^2
  double Q;         // charge of one real particle, e
  double N;         // real particles represented by this macro-particle
  double x;         // mm
  double xp;        // mrad, 1000 Px/Pz
  double y;         // mm
  double yp;        // mrad, 1000 Py/Pz
  double t;         // arrival time at the bunch's S, mm/c
  double Pc;        // total momentum, MeV/c
  double S_lost;    // bunch S where lost, m; NaN while not lost
  double lifetime;  // remaining proper lifetime, mm/c; +inf when stable
  double Sx;        // spin vector
  double Sy;
  double Sz;
  double anomalous_magnetic_moment;  // (g-2)/2; NaN: spin not tracked

  Particle();
  Particle(double x_mm, double xp_mrad, double y_mm, double yp_mrad, double t_mm_c, double Pc_MeV_c);

  // Alive: S_lost is NaN and the lifetime is positive.
  bool is_valid() const;
  void lost_at(double S_m);

  // P_ref: reference momentum, MeV/c.  Nothing is checked: a zero mass,
  // momentum or P_ref gives infinities or NaN.
  double get_Pc_sqr() const;                    // (MeV/c)^2
  double get_Pc() const;                        // MeV/c
  double get_total_energy_sqr() const;          // MeV^2
  double get_total_energy() const;              // MeV
  double get_kinetic_energy() const;            // MeV
  double get_delta_plus_1(double P_ref) const;  // Pc/P_ref
  double get_delta(double P_ref) const;         // (Pc - P_ref)/P_ref
  double get_beta_sqr() const;
  double get_beta() const;                      // |Pc|/E, never negative
  double get_gamma_sqr() const;
  double get_gamma() const;
  double get_pt(double P_ref) const;            // 1000 (E - E_ref)/P_ref
  StaticVector<3> get_xp_yp_zp() const;         // (xp, yp, 1000), mrad
  StaticVector<3> get_Vx_Vy_Vz() const;         // units of c, along the slopes
  StaticVector<3> get_Px_Py_Pz() const;         // MeV/c; a negative Pc reverses it
  StaticVector<3> get_px_py_pz(double P_ref) const;  // thousandths of P_ref
  StaticVector<3> get_Sx_Sy_Sz() const;
  StaticVector<4> get_four_momentum() const;    // (E, Px, Py, Pz), MeV and MeV/c
  StaticVector<4> get_four_velocity() const;    // (gamma, gamma V)

  int get_id();
  void set_id(int id);
  int get_pdg_id();
  void set_pdg_id(int pdg_id);  // Particle Data Group numbering
};

class ParticleT {
 public:
  double mass;      // rest mass, MeV/c^2
  double Q;         // charge of one real particle, e
  double N;         // real particles represented by this macro-particle
  double X;         // mm
  double Px;        // MeV/c
  double Y;         // mm
  double Py;        // MeV/c
  double Z;         // mm
  double Pz;        // MeV/c
  double t0;        // emission time, mm/c
  double t1;        // absorption time, mm/c
  double t_lost;    // time of loss, mm/c; NaN while not lost
  double lifetime;  // remaining proper lifetime, mm/c; +inf when stable
  double Sx;        // spin vector
  double Sy;
  double Sz;
  double anomalous_magnetic_moment;  // (g-2)/2; NaN: spin not tracked

  ParticleT();
  // Slopes in mrad, P the total momentum in MeV/c: only the momentum vector
  // P (xp, yp, 1000)/|(xp, yp, 1000)| is stored.
  ParticleT(double X_mm, double xp_mrad, double Y_mm, double yp_mrad, double Z_mm, double P_MeV_c);

  // Alive: t_lost is NaN and the lifetime is positive.
  bool is_valid() const;
  void lost_at(double t_mm_c);

  // P_ref: reference momentum, MeV/c.  Nothing is checked: a zero mass, Pz
  // or P_ref gives infinities or NaN.
  double get_Pc_sqr() const;                    // (MeV/c)^2
  double get_Pc() const;                        // MeV/c
  double get_total_energy_sqr() const;          // MeV^2
  double get_total_energy() const;              // MeV
  double get_kinetic_energy() const;            // MeV
  double get_delta_plus_1(double P_ref) const;
  double get_delta(double P_ref) const;
  double get_beta_sqr() const;
  double get_beta() const;
  double get_gamma_sqr() const;
  double get_gamma() const;
  double get_pt(double P_ref) const;            // 1000 (E - E_ref)/P_ref
  StaticVector<3> get_xp_yp_zp() const;         // (1000 Px/Pz, 1000 Py/Pz, 1000), mrad
  StaticVector<3> get_Vx_Vy_Vz() const;         // P/E, units of c
  StaticVector<3> get_Px_Py_Pz() const;         // MeV/c
  StaticVector<3> get_px_py_pz(double P_ref) const;  // thousandths of P_ref
  StaticVector<3> get_Sx_Sy_Sz() const;
  StaticVector<4> get_four_momentum() const;    // (E, Px, Py, Pz), MeV and MeV/c
  StaticVector<4> get_four_velocity() const;    // (gamma, gamma V)

  int get_id();
  void set_id(int id);
  int get_pdg_id();
  void set_pdg_id(int pdg_id);  // Particle Data Group numbering
};
