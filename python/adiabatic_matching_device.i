// The adiabatic matching device: a tapered solenoid whose on-axis field falls
// as B0 / (1 + mu z) over its length, with an optional conical aperture from
// the entrance radius to the exit radius (active while both are >= 0; -1 mm
// after construction) and uniform static fields.  Units: length m, B0 T,
// mu 1/m, radii m (stored in mm), E V/m, B T.

%{
#include "magnets/adiabatic_matching_device.hpp"
%}

ZELVO_SHARED_CLASS(AdiabaticMatchingDevice)

%feature("docstring") AdiabaticMatchingDevice "
The adiabatic matching device: a tapered solenoid whose on-axis field falls
as B0/(1 + mu z) over its length (off axis the paraxial expansion summed:
the curl- and divergence-free field of that profile), with an optional
conical aperture from the entrance to the exit radius (active while both
are >= 0) and uniform static fields.  The field stops at both ends without
a fringe (particles born in it at a target, handed on to a solenoid): the
map is symplectic in the canonical momenta P + QA with the vector potential
A of the end planes, not in the kinetic ones.";
class AdiabaticMatchingDevice : public GenericField {
 public:
  %feature("docstring") AdiabaticMatchingDevice "AdiabaticMatchingDevice(length_m=0, B0_T=0, mu_per_m=0): length length_m [m], peak field B0_T [T] at the entrance and taper mu_per_m [1/m].";
  AdiabaticMatchingDevice(double length_m = 0, double B0_T = 0, double mu_per_m = 0);
  virtual ~AdiabaticMatchingDevice();

  %feature("docstring") get_B0 "Returns the on-axis field at the entrance B0 [T].";
  double get_B0() const;
  %feature("docstring") set_B0 "Sets the on-axis field at the entrance B0_T [T].";
  void set_B0(double B0_T);
  %feature("docstring") get_mu "Returns the taper mu [1/m] of B0/(1 + mu z).";
  double get_mu() const;
  %feature("docstring") set_mu "Sets the taper mu_per_m [1/m] of B0/(1 + mu z).";
  void set_mu(double mu_per_m);
  %feature("docstring") get_entrance_aperture "Returns the radius of the conical aperture at the entrance [m] (negative: none).";
  double get_entrance_aperture() const;
  %feature("docstring") set_entrance_aperture "Sets the radius of the conical aperture at the entrance r_m [m] (negative: none).";
  void set_entrance_aperture(double r_m);
  %feature("docstring") get_exit_aperture "Returns the radius of the conical aperture at the exit [m] (negative: none).";
  double get_exit_aperture() const;
  %feature("docstring") set_exit_aperture "Sets the radius of the conical aperture at the exit r_m [m] (negative: none).";
  void set_exit_aperture(double r_m);

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez) added over the length, a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz) added over the length, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
