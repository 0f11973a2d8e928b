// The adiabatic matching device: a tapered solenoid whose on-axis field falls
// as B0 / (1 + mu z) over its length, with an optional conical aperture from
// the entrance radius to the exit radius (active while both are >= 0; -1 mm
// after construction) and uniform static fields.  Units: length m, B0 T,
// mu 1/m, radii m (stored in mm), E V/m, B T.

%{
#include "magnets/adiabatic_matching_device.hpp"
%}

ZELVO_SHARED_CLASS(AdiabaticMatchingDevice)

class AdiabaticMatchingDevice : public GenericField {
 public:
  AdiabaticMatchingDevice(double length_m = 0, double B0_T = 0, double mu_per_m = 0);
  virtual ~AdiabaticMatchingDevice();

  double get_B0() const;
  void set_B0(double B0_T);
  double get_mu() const;
  void set_mu(double mu_per_m);
  double get_entrance_aperture() const;
  void set_entrance_aperture(double r_m);
  double get_exit_aperture() const;
  void set_exit_aperture(double r_m);

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
