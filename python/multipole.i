// Multipoles and correctors.  A Multipole holds one list of complex
// integrated coefficients c_n (T m^(1-n); real part normal, imaginary part
// skew) and shows it in three units: Bn = c_n / L (T/m^n), strengths
// conj(c_n) 299.792458 (MeV/c per m^n) and normalised KnL for a reference
// P/q (1/m^n).  Coefficient arrays go in as one-dimensional NumPy arrays
// (real or complex) and come out as complex (n, 1) columns; every setter
// replaces the whole list.
//
// A Corrector is a Multipole with one order-0 coefficient: its kicks (mrad,
// for a P/q) and strengths are (horizontal, vertical) pairs, returned as
// (2,) arrays.  A Corrector proxy is accepted by every Multipole function,
// not the other way round.

%{
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
%}

ZELVO_SHARED_CLASS(Multipole)
ZELVO_SHARED_CLASS(Corrector)

%apply StaticVector< 2 > FLAT { StaticVector< 2 > get_kick, StaticVector< 2 > get_strength };

%feature("docstring") Multipole "
A magnet of any number of normal and skew multipole components, held as the
integrated field coefficients c_n [T m^(1-n)] (n = 0 dipole, 1 quadrupole,
2 sextupole, ...; By + i Bx = sum c_n w^n/(n! L), w = (x + i y)/1000 m).
Three views: the fields Bn = c_n/L [T/m^n], the strengths conj(c_n)
299.792458 [MeV/c per m^n] and the normalised KnL for a momentum per
charge P/q [1/m^n].  With length 0 it is a thin kick at constant |P|;
with a length its field is tracked by a symplectic fourth-order drift-kick
scheme (exact drifts, canonical kicks; nsteps steps), or integrated through
its field with the integration settings when a static E or Bz is set.";
class Multipole : public GenericField {
 public:
  // Length in m with Bn (T/m^n), or with a reference P/q (MeV/c) and KnL.
  %feature("docstring") Multipole "
Multipole(), Multipole(length_m): a multipole of length length_m [m] and
no coefficient.
Multipole(length_m, Bn): with the fields Bn [T/m^n], a 1-D array (real or
complex).
Multipole(length_m, P_over_q, KnL): with the normalised coefficients for the
momentum per charge P_over_q [MeV/c];
KnL [1/m^n]: normalised integrated coefficients, a 1-D array (real or complex; real part normal, imaginary part skew), order n = 0 dipole, 1 quadrupole, ....";
  Multipole(double length_m, std::vector< std::complex< double > > const & Bn);
  Multipole(double length_m);
  Multipole();
  Multipole(double length_m, double P_over_q, std::vector< std::complex< double > > const & KnL);
  virtual ~Multipole();

  %feature("docstring") get_Bn "Returns the fields Bn = c_n/L as a complex (n, 1) array [T/m^n].";
  std::vector< std::complex< double > > get_Bn() const;
  %feature("docstring") get_KnL "Returns the normalised integrated coefficients KnL as a complex (n, 1) array [1/m^n] for the momentum per charge P_over_q [MeV/c].";
  std::vector< std::complex< double > > get_KnL(double P_over_q) const;
  %feature("docstring") get_strengths "Returns the strengths conj(c_n) 299.792458 as a complex (n, 1) array [MeV/c per m^n].";
  std::vector< std::complex< double > > get_strengths() const;
  %feature("docstring") set_Bn "Replaces the coefficients by the fields Bn [T/m^n], a 1-D array (real or complex).";
  void set_Bn(std::vector< std::complex< double > > const & Bn);
  %feature("docstring") set_KnL "
Replaces the coefficients by normalised ones for the momentum per charge P_over_q [MeV/c] (NaN: taken from the beam at autophase);
KnL [1/m^n]: normalised integrated coefficients, a 1-D array (real or complex; real part normal, imaginary part skew), order n = 0 dipole, 1 quadrupole, ....";
  void set_KnL(double P_over_q, std::vector< std::complex< double > > const & KnL);
  %feature("docstring") set_strengths "Replaces the coefficients by the strengths S [MeV/c per m^n], a 1-D array (real or complex).";
  void set_strengths(std::vector< std::complex< double > > const & S);

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez) added over the length, a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz) added over the length, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

%feature("docstring") Corrector "
A horizontal and vertical steering magnet: a Multipole with one dipole
coefficient.  Its strengths (hx, hy) [T mm] are the integrated fields that
kick a particle of charge Q by dPx = 0.299792458 Q hx and dPy = -0.299792458
Q hy [MeV/c]; its kicks (hkick, vkick) [mrad] are the deflections of a
particle of momentum per charge P/q.  Strengths equal kicks for P/q =
299.792458 MeV/c (a rigidity of 1 T m).";
class Corrector : public Multipole {
 public:
  // Length in m and strengths; or length, reference P/q (MeV/c) and kicks (mrad).
  %feature("docstring") Corrector "
Corrector(length_m=0, hx=0, hy=0): length length_m [m],
strengths hx, hy [T mm].
Corrector(length_m, P_over_q, hkick_mrad, vkick_mrad): the
kicks hkick_mrad, vkick_mrad [mrad] for the momentum per charge P_over_q [MeV/c].";
  Corrector(double length_m = 0, double hx = 0, double hy = 0);
  Corrector(double length_m, double P_over_q, double hkick_mrad, double vkick_mrad);
  virtual ~Corrector();

  %feature("docstring") set_kick "Sets the kicks hkick_mrad, vkick_mrad [mrad] for the momentum per charge P_over_q [MeV/c].";
  void set_kick(double P_over_q, double hkick_mrad, double vkick_mrad);
  %feature("docstring") set_strength "Sets the strengths hx, hy [T mm] (integrated dipole fields).";
  void set_strength(double hx, double hy);
  %feature("docstring") vary_strength "Adds dhx, dhy [T mm] to the strengths.";
  void vary_strength(double dhx, double dhy);
  %feature("docstring") get_kick "Returns the kicks (hkick, vkick) as a (2,) array [mrad] for the momentum per charge P_over_q [MeV/c].";
  StaticVector< 2 > get_kick(double P_over_q) const;
  %feature("docstring") get_strength "Returns the strengths (hx, hy) as a (2,) array [T mm].";
  StaticVector< 2 > get_strength() const;
};
