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

class RF_Field : public TimeDependent_Field {
 public:
  virtual ~RF_Field();

  virtual void set_P_map(double P_map);
  virtual void set_P_actual(double P_actual);
  double get_phi() const;
  double get_phid() const;
  double get_period() const;
  virtual void set_phi(double phi_rad);
  virtual void set_phid(double phi_deg);
  double get_frequency() const;
  void set_frequency(double f_Hz);
  virtual std::pair< StaticVector< 3 >, StaticVector< 3 > > get_field_abs(double x_mm, double y_mm, double z_mm,
                                                                        double t_mm) const;
  virtual std::pair< StaticVector< 3, fftwComplex< double > >, StaticVector< 3, fftwComplex< double > > >
  get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const;
};
