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

%feature("docstring") Particle "
One macro-particle of an s-based bunch (Bunch6d) at the bunch's position S:
its species (mass [MeV/c^2], charge Q [e], real particles N), transverse
position x, y [mm] and slopes xp, yp [mrad], arrival time t [mm/c], total
momentum Pc [MeV/c], loss mark S_lost [m], remaining lifetime [mm/c] and
spin.  A particle taken from a bunch refers to the record inside it: writing
to it changes the bunch.";
class Particle {
 public:
  %feature("docstring") mass "Rest mass [MeV/c^2].";
  double mass;
  %feature("docstring") Q "Charge of one real particle [e].";
  double Q;
  %feature("docstring") N "Number of real particles this macro-particle stands for [1].";
  double N;
  %feature("docstring") x "Horizontal position x [mm].";
  double x;
  %feature("docstring") xp "Horizontal slope xp = 1000 Px/Pz [mrad].";
  double xp;
  %feature("docstring") y "Vertical position y [mm].";
  double y;
  %feature("docstring") yp "Vertical slope yp = 1000 Py/Pz [mrad].";
  double yp;
  %feature("docstring") t "Arrival time at the bunch position S [mm/c].";
  double t;
  %feature("docstring") Pc "Total momentum [MeV/c].";
  double Pc;
  %feature("docstring") S_lost "Position S where the particle was lost [m]; NaN while it is not lost.";
  double S_lost;
  %feature("docstring") lifetime "Remaining proper lifetime [mm/c]; +inf for a stable particle.";
  double lifetime;
  %feature("docstring") Sx "Spin vector, x component [1].";
  double Sx;
  %feature("docstring") Sy "Spin vector, y component [1].";
  double Sy;
  %feature("docstring") Sz "Spin vector, z component [1].";
  double Sz;
  %feature("docstring") anomalous_magnetic_moment "Anomalous magnetic moment (g-2)/2 [1]; NaN: the spin is not tracked.";
  double anomalous_magnetic_moment;

  %feature("docstring") Particle "
Particle() makes a record with mass, charge and coordinates unset (zero) and
no loss; Particle(x_mm, xp_mrad, y_mm, yp_mrad, t_mm_c, Pc_MeV_c) sets the
coordinates: x_mm, y_mm [mm], xp_mrad, yp_mrad [mrad], t_mm_c [mm/c],
Pc_MeV_c [MeV/c] (total momentum).";
  Particle();
  Particle(double x_mm, double xp_mrad, double y_mm, double yp_mrad, double t_mm_c, double Pc_MeV_c);

  // Alive: S_lost is NaN and the lifetime is positive.
  %feature("docstring") is_valid "True while the particle is alive: not lost (S_lost NaN) and its lifetime positive.";
  bool is_valid() const;
  %feature("docstring") lost_at "Marks the particle as lost at the position S_m [m] (sets S_lost).";
  void lost_at(double S_m);

  // P_ref: reference momentum, MeV/c.  Nothing is checked: a zero mass,
  // momentum or P_ref gives infinities or NaN.
  %feature("docstring") get_Pc_sqr "Returns the squared total momentum [(MeV/c)^2].";
  double get_Pc_sqr() const;                    // (MeV/c)^2
  %feature("docstring") get_Pc "Returns the total momentum [MeV/c].";
  double get_Pc() const;                        // MeV/c
  %feature("docstring") get_total_energy_sqr "Returns the squared total energy [MeV^2].";
  double get_total_energy_sqr() const;          // MeV^2
  %feature("docstring") get_total_energy "Returns the total energy E = sqrt(P^2 + m^2) [MeV].";
  double get_total_energy() const;              // MeV
  %feature("docstring") get_kinetic_energy "Returns the kinetic energy E - m [MeV].";
  double get_kinetic_energy() const;            // MeV
  %feature("docstring") get_delta_plus_1 "Returns P/P_ref [1] for the reference momentum P_ref [MeV/c].";
  double get_delta_plus_1(double P_ref) const;  // Pc/P_ref
  %feature("docstring") get_delta "Returns the relative momentum deviation (P - P_ref)/P_ref [1] for the reference momentum P_ref [MeV/c].";
  double get_delta(double P_ref) const;         // (Pc - P_ref)/P_ref
  %feature("docstring") get_beta_sqr "Returns beta^2 = (P/E)^2 [1].";
  double get_beta_sqr() const;
  %feature("docstring") get_beta "Returns the speed beta = |P|/E [c].";
  double get_beta() const;                      // |Pc|/E, never negative
  %feature("docstring") get_gamma_sqr "Returns the squared Lorentz factor gamma^2 [1].";
  double get_gamma_sqr() const;
  %feature("docstring") get_gamma "Returns the Lorentz factor gamma = E/m [1].";
  double get_gamma() const;
  %feature("docstring") get_pt "Returns the energy deviation pt = 1000 (E - E_ref)/P_ref [per mille] for the reference momentum P_ref [MeV/c] (E_ref: the energy of this mass at P_ref).";
  double get_pt(double P_ref) const;            // 1000 (E - E_ref)/P_ref
  %feature("docstring") get_xp_yp_zp "Returns the direction as slopes (xp, yp, 1000), a (3, 1) array [mrad].";
  StaticVector<3> get_xp_yp_zp() const;         // (xp, yp, 1000), mrad
  %feature("docstring") get_Vx_Vy_Vz "Returns the velocity along the slopes, a (3, 1) array [c].";
  StaticVector<3> get_Vx_Vy_Vz() const;         // units of c, along the slopes
  %feature("docstring") get_Px_Py_Pz "Returns the momentum vector (Px, Py, Pz) as a (3, 1) array [MeV/c].";
  StaticVector<3> get_Px_Py_Pz() const;         // MeV/c; a negative Pc reverses it
  %feature("docstring") get_px_py_pz "Returns the momentum vector in thousandths of P_ref [MeV/c], as a (3, 1) array [per mille].";
  StaticVector<3> get_px_py_pz(double P_ref) const;  // thousandths of P_ref
  %feature("docstring") get_Sx_Sy_Sz "Returns the spin vector (Sx, Sy, Sz) as a (3, 1) array [1].";
  StaticVector<3> get_Sx_Sy_Sz() const;
  %feature("docstring") get_four_momentum "Returns the four-momentum (E, Px, Py, Pz) as a (4, 1) array [MeV, MeV/c, MeV/c, MeV/c].";
  StaticVector<4> get_four_momentum() const;    // (E, Px, Py, Pz), MeV and MeV/c
  %feature("docstring") get_four_velocity "Returns the four-velocity (gamma, gamma Vx, gamma Vy, gamma Vz) as a (4, 1) array [c].";
  StaticVector<4> get_four_velocity() const;    // (gamma, gamma V)

  %feature("docstring") get_id "Returns the particle's identifier, an int given by the script or the generator.";
  int get_id();
  %feature("docstring") set_id "Sets the particle's identifier id (an int).";
  void set_id(int id);
  %feature("docstring") get_pdg_id "Returns the particle's species number in the Particle Data Group numbering (0: unset).";
  int get_pdg_id();
  %feature("docstring") set_pdg_id "Sets the species number pdg_id in the Particle Data Group numbering (11 electron, -11 positron, 2212 proton, ...).";
  void set_pdg_id(int pdg_id);  // Particle Data Group numbering
};

%feature("docstring") ParticleT "
One macro-particle of a time-based bunch (Bunch6dT) at the bunch's time t:
its species (mass [MeV/c^2], charge Q [e], real particles N),
position X, Y, Z [mm], momentum Px, Py, Pz [MeV/c], emission and absorption
times t0, t1 [mm/c], loss time t_lost [mm/c], remaining lifetime [mm/c] and spin.  A
particle taken from a bunch refers to the record inside it.";
class ParticleT {
 public:
  %feature("docstring") mass "Rest mass [MeV/c^2].";
  double mass;
  %feature("docstring") Q "Charge of one real particle [e].";
  double Q;
  %feature("docstring") N "Number of real particles this macro-particle stands for [1].";
  double N;
  %feature("docstring") X "Position X [mm].";
  double X;
  %feature("docstring") Px "Momentum Px [MeV/c].";
  double Px;
  %feature("docstring") Y "Position Y [mm].";
  double Y;
  %feature("docstring") Py "Momentum Py [MeV/c].";
  double Py;
  %feature("docstring") Z "Position Z [mm].";
  double Z;
  %feature("docstring") Pz "Momentum Pz [MeV/c].";
  double Pz;
  %feature("docstring") t0 "Emission time [mm/c]: the particle is integrated from t0 on (-inf by default).";
  double t0;
  %feature("docstring") t1 "Absorption time [mm/c]: the particle is integrated until t1 (+inf by default).";
  double t1;
  %feature("docstring") t_lost "Time of loss [mm/c]; NaN while the particle is not lost.";
  double t_lost;
  %feature("docstring") lifetime "Remaining proper lifetime [mm/c]; +inf for a stable particle.";
  double lifetime;
  %feature("docstring") Sx "Spin vector, x component [1].";
  double Sx;
  %feature("docstring") Sy "Spin vector, y component [1].";
  double Sy;
  %feature("docstring") Sz "Spin vector, z component [1].";
  double Sz;
  %feature("docstring") anomalous_magnetic_moment "Anomalous magnetic moment (g-2)/2 [1]; NaN: the spin is not tracked.";
  double anomalous_magnetic_moment;

  %feature("docstring") ParticleT "
ParticleT() makes a record with mass, charge, position and momentum unset
(zero), emitted at -inf and absorbed at +inf; ParticleT(X_mm, xp_mrad, Y_mm,
yp_mrad, Z_mm, P_MeV_c) sets the position X_mm, Y_mm, Z_mm [mm] and the
momentum of magnitude P_MeV_c [MeV/c] along the
slopes xp_mrad, yp_mrad [mrad], that is P (xp, yp, 1000)/|(xp, yp, 1000)|.";
  ParticleT();
  // Slopes in mrad, P the total momentum in MeV/c: only the momentum vector
  // P (xp, yp, 1000)/|(xp, yp, 1000)| is stored.
  ParticleT(double X_mm, double xp_mrad, double Y_mm, double yp_mrad, double Z_mm, double P_MeV_c);

  // Alive: t_lost is NaN and the lifetime is positive.
  %feature("docstring") is_valid "True while the particle is alive: not lost (t_lost NaN) and its lifetime positive.";
  bool is_valid() const;
  %feature("docstring") lost_at "Marks the particle as lost at the time t_mm_c [mm/c] (sets t_lost).";
  void lost_at(double t_mm_c);

  // P_ref: reference momentum, MeV/c.  Nothing is checked: a zero mass, Pz
  // or P_ref gives infinities or NaN.
  %feature("docstring") get_Pc_sqr "Returns the squared total momentum [(MeV/c)^2].";
  double get_Pc_sqr() const;                    // (MeV/c)^2
  %feature("docstring") get_Pc "Returns the total momentum [MeV/c].";
  double get_Pc() const;                        // MeV/c
  %feature("docstring") get_total_energy_sqr "Returns the squared total energy [MeV^2].";
  double get_total_energy_sqr() const;          // MeV^2
  %feature("docstring") get_total_energy "Returns the total energy E = sqrt(P^2 + m^2) [MeV].";
  double get_total_energy() const;              // MeV
  %feature("docstring") get_kinetic_energy "Returns the kinetic energy E - m [MeV].";
  double get_kinetic_energy() const;            // MeV
  %feature("docstring") get_delta_plus_1 "Returns P/P_ref [1] for the reference momentum P_ref [MeV/c].";
  double get_delta_plus_1(double P_ref) const;
  %feature("docstring") get_delta "Returns the relative momentum deviation (P - P_ref)/P_ref [1] for the reference momentum P_ref [MeV/c].";
  double get_delta(double P_ref) const;
  %feature("docstring") get_beta_sqr "Returns beta^2 = (P/E)^2 [1].";
  double get_beta_sqr() const;
  %feature("docstring") get_beta "Returns the speed beta = |P|/E [c].";
  double get_beta() const;
  %feature("docstring") get_gamma_sqr "Returns the squared Lorentz factor gamma^2 [1].";
  double get_gamma_sqr() const;
  %feature("docstring") get_gamma "Returns the Lorentz factor gamma = E/m [1].";
  double get_gamma() const;
  %feature("docstring") get_pt "Returns the energy deviation pt = 1000 (E - E_ref)/P_ref [per mille] for the reference momentum P_ref [MeV/c] (E_ref: the energy of this mass at P_ref).";
  double get_pt(double P_ref) const;            // 1000 (E - E_ref)/P_ref
  %feature("docstring") get_xp_yp_zp "Returns the direction as slopes (1000 Px/Pz, 1000 Py/Pz, 1000), a (3, 1) array [mrad].";
  StaticVector<3> get_xp_yp_zp() const;         // (1000 Px/Pz, 1000 Py/Pz, 1000), mrad
  %feature("docstring") get_Vx_Vy_Vz "Returns the velocity P/E, a (3, 1) array [c].";
  StaticVector<3> get_Vx_Vy_Vz() const;         // P/E, units of c
  %feature("docstring") get_Px_Py_Pz "Returns the momentum vector (Px, Py, Pz) as a (3, 1) array [MeV/c].";
  StaticVector<3> get_Px_Py_Pz() const;         // MeV/c
  %feature("docstring") get_px_py_pz "Returns the momentum vector in thousandths of P_ref [MeV/c], as a (3, 1) array [per mille].";
  StaticVector<3> get_px_py_pz(double P_ref) const;  // thousandths of P_ref
  %feature("docstring") get_Sx_Sy_Sz "Returns the spin vector (Sx, Sy, Sz) as a (3, 1) array [1].";
  StaticVector<3> get_Sx_Sy_Sz() const;
  %feature("docstring") get_four_momentum "Returns the four-momentum (E, Px, Py, Pz) as a (4, 1) array [MeV, MeV/c, MeV/c, MeV/c].";
  StaticVector<4> get_four_momentum() const;    // (E, Px, Py, Pz), MeV and MeV/c
  %feature("docstring") get_four_velocity "Returns the four-velocity (gamma, gamma Vx, gamma Vy, gamma Vz) as a (4, 1) array [c].";
  StaticVector<4> get_four_velocity() const;    // (gamma, gamma V)

  %feature("docstring") get_id "Returns the particle's identifier, an int given by the script or the generator.";
  int get_id();
  %feature("docstring") set_id "Sets the particle's identifier id (an int).";
  void set_id(int id);
  %feature("docstring") get_pdg_id "Returns the particle's species number in the Particle Data Group numbering (0: unset).";
  int get_pdg_id();
  %feature("docstring") set_pdg_id "Sets the species number pdg_id in the Particle Data Group numbering (11 electron, -11 positron, 2212 proton, ...).";
  void set_pdg_id(int pdg_id);  // Particle Data Group numbering
};
