// A field-free element whose circular aperture follows a profile r(z)
// sampled every hz: a particle whose radius reaches the interpolated profile
// radius is lost; beyond the profile the radius is 0.  The element is the
// window [z0, z1] of the profile; its length (m, through Element and
// GenericField) is z1 - z0: GenericField_set_length with a negative length
// moves z1 to the last node, with L >= 0 sets z1 = z0 + L.  Units: the
// profile (radii), hz, z0 and z1 in m at this interface, mm inside.

%{
#include "diagnostics/aperture_1d.hpp"
%}

ZELVO_SHARED_CLASS(Aperture_1d)

class Aperture_1d : public GenericField {
 public:
  // The profile is a 1-D array of radii (m) at the nodes 0, hz, 2 hz, ...
  // A negative length takes the whole profile, (nz - 1) hz.
  Aperture_1d(Mesh1d const & profile_m, double hz_m, double length_m = -1);
  Aperture_1d();
  virtual ~Aperture_1d();

  double get_hz() const;
  double get_z0() const;
  double get_z1() const;
  // Each setter stores its own value only: set_z0 keeps z1 (the length
  // changes), set_hz keeps z1 and the step count.
  void set_hz(double hz_m);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  %extend {
    // The number of profile nodes, as a float.
    double get_nz() const { return static_cast<double>($self->get_nz()); }
  }
};
