// A single circular current loop of radius R in the middle of its element
// (z = L/2), with the field B0 at its centre, taken into account within the
// fringe extent F (about 21.5 R) of the loop's plane; uniform static fields
// add to it.  A field element: its length (m) through GenericField.  Units:
// B0 T, R m, a current A (B0 = mu0 I / (2 R)), static E V/m and B T.

%{
#include "magnets/coil.hpp"
%}

ZELVO_SHARED_CLASS(Coil)

%feature("docstring") Coil "
A single circular current loop of radius R in the middle of its element
(z = L/2), with the field B0 [T] at its centre (B0 = mu0 I/(2 R)), taken
into account within about 21.5 R of its plane; uniform static fields add
to it.  Integrated through its field.  Shorter than 2 F, the element ends
inside the loop's field, which stops there without a fringe: the map is
symplectic in the canonical momenta P + QA with the vector potential A of
the end planes, not in the kinetic ones.  Longer, the field ends at the
cut at F, a jump of 1e-4 B0 in Bz that breaks div B = 0: the map departs
from a symplectic one by some 1e-5 there.";
class Coil : public GenericField {
 public:
  %feature("docstring") Coil "Coil(): a loop without field.  Coil(L_m, B0_T, R_m): element length L_m [m], central field B0_T [T], radius R_m [m].";
  Coil();
  Coil(double L_m, double B0_T, double R_m);
  virtual ~Coil();

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez), a (3, 1) array [V/m].";
  StaticVector< 3 > const & get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz), a (3, 1) array [T].";
  StaticVector< 3 > const & get_static_Bfield() const;
  %feature("docstring") get_R "Returns the radius of the loop [m].";
  double get_R() const;
  %feature("docstring") get_B0 "Returns the field at the centre of the loop [T].";
  double get_B0() const;
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  %feature("docstring") set_R "Sets the radius of the loop R_m [m], keeping B0.";
  void set_R(double R_m);
  %feature("docstring") set_B0 "Sets the field at the centre of the loop B0_T [T].";
  void set_B0(double B0_T);
  %feature("docstring") set_R_and_current "Sets the radius R_m [m] and the current I_A [A] of the loop (B0 = mu0 I/(2 R)).";
  void set_R_and_current(double R_m, double I_A);
};
