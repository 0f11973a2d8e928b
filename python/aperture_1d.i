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

%feature("docstring") Aperture_1d "
A field-free element whose circular aperture follows a profile r(z) sampled
every hz: a particle whose radius reaches the interpolated profile is lost;
beyond the profile the radius is 0.  The element is the window [z0, z1] of
the profile, its length z1 - z0.";
class Aperture_1d : public GenericField {
 public:
  // The profile is a 1-D array of radii (m) at the nodes 0, hz, 2 hz, ...
  // A negative length takes the whole profile, (nz - 1) hz.
  %feature("docstring") Aperture_1d "
Aperture_1d(profile_m, hz_m, length_m=-1): profile_m [m] a 1-D array of
radii at the nodes 0, hz, 2 hz, ...; hz_m [m] the node spacing;
length_m [m] the length (negative: the whole profile).  Aperture_1d(): no profile.";
  Aperture_1d(Mesh1d const & profile_m, double hz_m, double length_m = -1);
  Aperture_1d();
  virtual ~Aperture_1d();

  %feature("docstring") get_hz "Returns the node spacing of the profile [m].";
  double get_hz() const;
  %feature("docstring") get_z0 "Returns the start of the window in the profile [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the window in the profile [m].";
  double get_z1() const;
  // Each setter stores its own value only: set_z0 keeps z1 (the length
  // changes), set_hz keeps z1 and the step count.
  %feature("docstring") set_hz "Sets the node spacing hz_m [m]; z1 and the step count stay.";
  void set_hz(double hz_m);
  %feature("docstring") set_z0 "Sets the start of the window z0_m [m]; z1 stays (the length changes).";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the window z1_m [m].";
  void set_z1(double z1_m);
  %extend {
    // The number of profile nodes, as a float.
    %feature("docstring") get_nz "Returns the number of profile nodes [1] (as a float).";
    double get_nz() const { return static_cast<double>($self->get_nz()); }
  }
};
