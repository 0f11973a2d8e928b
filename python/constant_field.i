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

class ConstantField : public GenericField {
 public:
  // Length in m; the field fills 0 <= z <= 1000 L mm.
  ConstantField(double length_m = 0);
  virtual ~ConstantField();

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

class Drift : public ConstantField {
 public:
  Drift(double length_m = 0);
  virtual ~Drift();
};
