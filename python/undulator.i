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

%feature("docstring") Undulator "
A planar undulator: the analytic field of period lambda_u [m] and peak
field B0 [T] with kx^2 + ky^2 = ku^2, starting at a field maximum, optional
horizontal focusing through kx^2 [1/m^2] (0 for flat poles), and uniform
static fields; its length is lambda_u N.  Integrated through its field.";
class Undulator : public GenericField {
 public:
  // lambda_u (m), the deflection parameter K (B0 = K ku / 586.6792055068462),
  // the number of periods N (floor(10 N) integration steps) and kx^2.
  %feature("docstring") Undulator "
Undulator(period_m, K, N, kx2_per_m2=0): period period_m [m], deflection
parameter K [1] (B0 = K ku/586.679 T), number of periods N [1] and
horizontal focusing kx2_per_m2 [1/m^2].";
  Undulator(double period_m, double K, double N, double kx2_per_m2 = 0);
  virtual ~Undulator();

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez) added over the length, a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz) added over the length, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") get_B "Returns the peak field B0 [T].";
  double get_B() const;
  %feature("docstring") set_B "Sets the peak field B_T [T].";
  void set_B(double B_T);
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
