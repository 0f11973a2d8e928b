// The base of the RF elements (cavities, structures, RF field maps): a
// time-dependent field oscillating at one frequency with a phase relative to
// the crest found by autophase.  A base only: Python makes no RF_Field
// itself; its functions serve the proxies of every RF class (and, through
// TimeDependent_Field, the reference-time functions take them too).
//
// Units: phase in rad (phi) or degrees (phid), frequency in Hz, period in
// mm/c; field queries at x, y, z in mm in the element's frame and t in mm/c,
// E in V/m and B in T.  get_field_complex gives [E, B] as two complex128
// arrays of shape (3,), whose real parts are the element's field at t;
// get_field_abs gives [|E|, |B|] of that real field as two float64 arrays
// of shape (3,).  set_P_map and set_P_actual are the power the field was
// given for and the power wanted (only their ratio counts); the field maps
// scale by sqrt(P_actual/P_map), the cavities and structures ignore them.

%{
#include "rf/rf_field.hpp"
%}

ZELVO_SHARED_CLASS(RF_Field)

%nodefaultctor RF_Field;

%feature("docstring") RF_Field "
The base of the RF elements (cavities, structures, RF field maps): a field
oscillating at one frequency [Hz] with a phase [rad or deg] relative to the
crest that autophase finds.  Field queries take x, y, z [mm] in the
element's frame and t [mm/c]; fields are in V/m and T.  A base only.";
class RF_Field : public TimeDependent_Field {
 public:
  virtual ~RF_Field();

  %feature("docstring") set_P_map "Sets the power the field was given for P_map [W] (only P_actual/P_map counts; the field maps scale by its square root, cavities and structures ignore it).";
  virtual void set_P_map(double P_map);
  %feature("docstring") set_P_actual "Sets the power wanted P_actual [W] (the field maps scale by sqrt(P_actual/P_map)).";
  virtual void set_P_actual(double P_actual);
  %feature("docstring") get_phi "Returns the RF phase [rad].";
  double get_phi() const;
  %feature("docstring") get_phid "Returns the RF phase [deg].";
  double get_phid() const;
  %feature("docstring") get_period "Returns the RF period [mm/c].";
  double get_period() const;
  %feature("docstring") set_phi "Sets the RF phase phi_rad [rad].";
  virtual void set_phi(double phi_rad);
  %feature("docstring") set_phid "Sets the RF phase phi_deg [deg].";
  virtual void set_phid(double phi_deg);
  %feature("docstring") get_frequency "Returns the RF frequency [Hz].";
  double get_frequency() const;
  %feature("docstring") set_frequency "Sets the RF frequency f_Hz [Hz].";
  void set_frequency(double f_Hz);
  %feature("docstring") get_field_abs "
The magnitudes of the field components at x_mm, y_mm, z_mm [mm]
and t_mm [mm/c].
Returns [|E|, |B|] as two (3,) arrays [V/m, T].";
  virtual std::pair< StaticVector< 3 >, StaticVector< 3 > > get_field_abs(double x_mm, double y_mm, double z_mm,
                                                                        double t_mm) const;
  %feature("docstring") get_field_complex "
The complex field at x_mm, y_mm, z_mm [mm] and t_mm [mm/c], whose real
parts are the field at t.
Returns [E, B] as two complex (3,) arrays [V/m, T].";
  virtual std::pair< StaticVector< 3, fftwComplex< double > >, StaticVector< 3, fftwComplex< double > > >
  get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const;
};
