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

class Multipole : public GenericField {
 public:
  // Length in m with Bn (T/m^n), or with a reference P/q (MeV/c) and KnL.
  Multipole(double length_m, std::vector< std::complex< double > > const & Bn);
  Multipole(double length_m);
  Multipole();
  Multipole(double length_m, double P_over_q, std::vector< std::complex< double > > const & KnL);
  virtual ~Multipole();

  std::vector< std::complex< double > > get_Bn() const;
  std::vector< std::complex< double > > get_KnL(double P_over_q) const;
  std::vector< std::complex< double > > get_strengths() const;
  void set_Bn(std::vector< std::complex< double > > const & Bn);
  void set_KnL(double P_over_q, std::vector< std::complex< double > > const & KnL);
  void set_strengths(std::vector< std::complex< double > > const & S);

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

class Corrector : public Multipole {
 public:
  // Length in m and strengths; or length, reference P/q (MeV/c) and kicks (mrad).
  Corrector(double length_m = 0, double hx = 0, double hy = 0);
  Corrector(double length_m, double P_over_q, double hkick_mrad, double vkick_mrad);
  virtual ~Corrector();

  void set_kick(double P_over_q, double hkick_mrad, double vkick_mrad);
  void set_strength(double hx, double hy);
  void vary_strength(double dhx, double dhy);
  StaticVector< 2 > get_kick(double P_over_q) const;
  StaticVector< 2 > get_strength() const;
};
