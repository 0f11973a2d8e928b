// Uniform static fields over the element's length, and the field-free drift
// built on them.  Both are field elements: their length (m), end fields and
// integration settings come through GenericField, Parallel_ODE_Solver and
// Element; a Drift proxy is accepted by every ConstantField function.
// Static fields: E in V/m, B in T, stored and returned unchanged, as (3, 1)
// columns.

%{
#include "elements/constant_field.hpp"
#include "elements/drift.hpp"
%}

ZELVO_SHARED_CLASS(ConstantField)
ZELVO_SHARED_CLASS(Drift)

%feature("docstring") ConstantField "
Uniform static fields E [V/m] and B [T] over the element's length
(0 <= z <= 1000 L mm), integrated particle by particle.";
class ConstantField : public GenericField {
 public:
  // Length in m; the field fills 0 <= z <= 1000 L mm.
  %feature("docstring") ConstantField "ConstantField(length_m=0): a field-free element of length length_m [m] (set the fields with set_static_Efield and set_static_Bfield).";
  ConstantField(double length_m = 0);
  virtual ~ConstantField();

  %feature("docstring") get_static_Efield "Returns the electric field (Ex, Ey, Ez) as a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the magnetic field (Bx, By, Bz) as a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_static_Efield "Sets the electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m].";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the magnetic field Bx_T, By_T, Bz_T [T].";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

%feature("docstring") Drift "A field-free drift space: particles move in straight lines over its length.";
class Drift : public ConstantField {
 public:
  %feature("docstring") Drift "Drift(length_m=0): a drift of length length_m [m].";
  Drift(double length_m = 0);
  virtual ~Drift();
};
