// A planar undulator: the analytic field of period lambda_u (m) and peak field
// B0 (T) with kx^2 + ky^2 = ku^2, starting at a field maximum; optional
// horizontal focusing through kx^2 (1/m^2, 0 for flat poles); uniform static
// fields add inside the element.  A field element: its length (lambda_u N,
// m), apertures and integration settings through GenericField,
// Parallel_ODE_Solver and Element.  Static fields: E in V/m, B in T, as
// (3, 1) columns.

%{
#include "magnets/undulator.hpp"
%}

ZELVO_SHARED_CLASS(Undulator)

class Undulator : public GenericField {
 public:
  // lambda_u (m), the deflection parameter K (B0 = K ku / 586.6792055068462),
  // the number of periods N (floor(10 N) integration steps) and kx^2.
  Undulator(double period_m, double K, double N, double kx2_per_m2 = 0);
  virtual ~Undulator();

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  double get_B() const;
  void set_B(double B_T);
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
