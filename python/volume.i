// The time-domain container: Volume (volume/volume.hpp), a region of space in
// which elements, the entries of lattices and the placements of other
// volumes are set down anywhere and through which bunches are tracked in
// time through the sum of their fields.  A Volume is an Element and, as its
// second base, the TrackingOptions of its own runs (tracking_options.i).
//
// Shared class: a proxy owns one std::shared_ptr holder.  add places clones
// (the script's object stays outside), add_ref the script's elements
// themselves; a lattice or volume given to either is taken apart into
// placements of its elements (Bpm elements go to a list of their own, which
// size() does not count) and is not kept.  Tracking never changes the beam
// or bunch given: the result is a new Python-owned object of the argument's
// kind, and the volume keeps the transport table, the lost particles and the
// bunches recorded at s0 and s1 of its last run (all handed out as copies).
//
// Units: placements x, y, z in m and angles in rad; the planes from numbers
// in m and rad, from a matrix or as a Frame in the stored form (x, y, z mm,
// quaternion w, x, y, z); static fields in V/m and T; t0 and every time in
// mm/c; lost particles (X, Px, Y, Py, Z, Pz, t_lost, mass, Q, N, id) in mm,
// MeV/c, mm/c, MeV/c^2, e.
//
// Threads.  A run of a volume that holds an element written in Python gives
// the interpreter lock up while it waits for its workers, so that they can
// call Python.  Meanwhile another Python thread (or a method written in
// Python called by the run) may call into the module: calls that change the
// volume or read its results are refused with RuntimeError while it tracks,
// and its placements cannot be changed while another running call (a walk
// with accept, a run, the run of a lattice that holds it) holds it, from the
// volume's side or from the element's (Element.remove, replace_with of a
// placement); the placed elements themselves cannot be changed while the
// run's workers may read them (element.i).  A volume without Python elements
// keeps the lock for the whole run, so other threads simply wait.

// (refuse_while_tracking and refuse_placements_change: support/director_calls.i.)
%{
#include "volume/tracking_options.hpp"
#include "volume/volume.hpp"
%}

ZELVO_SHARED_CLASS(Volume)

// ---------------------------------------------------------------- arguments

// The object to place: a lattice or volume is taken apart; the element forms
// are the last of each count, taken without a test.  None is no lattice or
// volume, and the element form refuses it with its argument error.
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) std::shared_ptr< Lattice const > placed_lattice,
                                                                   std::shared_ptr< Lattice > placed_lattice {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< Lattice > *), 0));
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) std::shared_ptr< Volume const > placed_volume,
                                                                   std::shared_ptr< Volume > placed_volume {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< Volume > *), 0));
}
%apply std::shared_ptr< Element const > NOT_NONE { std::shared_ptr< Element const > placed };
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_SWIGOBJECT) std::shared_ptr< Element const > placed,
                                                                      std::shared_ptr< Element > placed "$1 = 1;"
// Elements placed by reference are handed over as for a lattice (element.i).
%typemap(check, noblock=1) std::shared_ptr< Element > placed {
  if (!$1) %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  if (!zelvo_python::hand_over($1)) SWIG_fail;
}

// Results: moved into their new owned proxies (one copy out of the volume).
%define ZELVO_VOLUME_VALUE_RESULT(TYPE)
%typemap(out, noblock=1) TYPE {
  $result = SWIG_NewPointerObj(new TYPE(std::move($1)), $descriptor(TYPE *), SWIG_POINTER_OWN);
}
%enddef
ZELVO_VOLUME_VALUE_RESULT(Beam)
ZELVO_VOLUME_VALUE_RESULT(BeamT)
ZELVO_VOLUME_VALUE_RESULT(Bunch6d)
ZELVO_VOLUME_VALUE_RESULT(Bunch6dT)

// ---------------------------------------------------------------- calls

// Calls that change the placements.
%define ZELVO_CHANGES_VOLUME(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_placements_change(arg1, swig_obj, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_CHANGES_VOLUME(Volume::add)
ZELVO_CHANGES_VOLUME(Volume::add_ref)
ZELVO_CHANGES_VOLUME(Volume::clear)
%exception Volume::__assign__ {
  if (zelvo_python::refuse_placements_change(arg1, swig_obj, "$symname") ||
      zelvo_python::refuse_while_tracking(arg2, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%exception Volume::Volume(Volume const &) {
  if (zelvo_python::refuse_while_tracking(arg1, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}

// Calls that change the volume or read its results: refused while it tracks.
%define ZELVO_USES_VOLUME(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_while_tracking(arg1, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_USES_VOLUME(Volume::get_transport_table)
ZELVO_USES_VOLUME(Volume::get_lost_particles)
ZELVO_USES_VOLUME(Volume::get_bunch_at_s0)
ZELVO_USES_VOLUME(Volume::get_bunch_at_s1)
ZELVO_USES_VOLUME(Volume::get_beam_at_s0)
ZELVO_USES_VOLUME(Volume::get_beam_at_s1)
ZELVO_USES_VOLUME(Volume::set_length)
ZELVO_USES_VOLUME(Volume::set_static_Efield)
ZELVO_USES_VOLUME(Volume::set_static_Bfield)
ZELVO_USES_VOLUME(Volume::set_t0)
ZELVO_USES_VOLUME(Volume::unset_t0)

// Calls that run the integrator, which may reach an element written in
// Python on the workers: the lock is given up while they are waited for, or
// without any Python method from the first loop to the end
// (support/director_calls.i).
%define ZELVO_VOLUME_RUN(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_while_tracking(arg1, "$symname")) SWIG_fail;
  zelvo_python::ReachingPython zelvo_reaching;
  if (!zelvo_reaching.start(arg1, false, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL(zelvo_python::WithoutInterpreterLock zelvo_unlocked(zelvo_reaching.runs_without_lock()); $action)
}
%enddef
ZELVO_VOLUME_RUN(Volume::track)
ZELVO_VOLUME_RUN(Volume::btrack)
ZELVO_VOLUME_RUN(Volume::set_s0)
ZELVO_VOLUME_RUN(Volume::set_s1)

// ---------------------------------------------------------------- Volume

%feature("docstring") Volume "
A region of space in which elements (and the entries of lattices and other
volumes) are placed anywhere, shifted and rotated, and through which
bunches are tracked in time through the sum of their fields, between the
entrance plane s0 and the exit plane s1.  A Volume is an Element (it can be
placed in a Lattice) and the TrackingOptions of its own runs.  Placements:
x, y, z [m], roll, pitch, yaw [rad]; times [mm/c]; fields [V/m, T].  The
volume keeps the transport table, the lost particles and the bunches
recorded at s0 and s1 of its last run.";
class Volume : public Element, public TrackingOptions {
 public:
  %feature("docstring") Volume "Volume(): an empty volume with the default options.  Volume(other): a deep copy of the Volume other (placements, planes, options, results).";
  Volume();
  // Deep copy: options, placements (clones of their elements), planes,
  // length, static fields, results and lost particles.
  Volume(Volume const & o);
  ~Volume();

  %extend {
    // Takes a deep copy of 'other' and returns a proxy sharing ownership of
    // this volume, valid after every other reference is gone.
    %feature("docstring") __assign__ "Takes a deep copy of the Volume other; returns this volume.";
    std::shared_ptr< Volume > __assign__(Volume const & other) {
      *$self = other;
      return std::static_pointer_cast< Volume >($self->shared_from_this());
    }
  }

  // Placing (in the order of the overload texts): the position of the
  // reference point ("entrance", "center" or "exit"; another word raises
  // ValueError and places nothing) and the angles roll, pitch, yaw.
  %feature("docstring") add "
Places a copy of the element, or of every element of the Lattice or Volume,
given: x_m, y_m, z_m [m]: the position of the reference point ('entrance', 'center' or 'exit' of the element); roll_rad, pitch_rad, yaw_rad [rad] (defaults 0).
The volume grows to enclose what it places: where an element's entrance
lies upstream of s0 (behind the plane), s0 becomes that entrance plane
(position and rotation), and where its exit lies downstream of s1, s1
becomes that exit plane.  A plane set before with set_s0 or set_s1 thus
moves without a message: set the planes after the placements.";
  void add(std::shared_ptr< Element const > placed, double x_m, double y_m, double z_m,
           std::string const & reference = "entrance");
  void add(std::shared_ptr< Lattice const > placed_lattice, double x_m, double y_m, double z_m,
           std::string const & reference = "entrance");
  void add(std::shared_ptr< Volume const > placed_volume, double x_m, double y_m, double z_m,
           std::string const & reference = "entrance");
  void add(std::shared_ptr< Element const > placed, double x_m, double y_m, double z_m, double roll_rad,
           double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void add(std::shared_ptr< Lattice const > placed_lattice, double x_m, double y_m, double z_m, double roll_rad,
           double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void add(std::shared_ptr< Volume const > placed_volume, double x_m, double y_m, double z_m, double roll_rad,
           double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") add_ref "
Places the element itself (shared), or the elements of the Lattice or
Volume given: x_m, y_m, z_m [m]: the position of the reference point ('entrance', 'center' or 'exit' of the element); roll_rad, pitch_rad, yaw_rad [rad] (defaults 0).
The planes grow as with add: an entrance upstream of s0 becomes s0, an
exit downstream of s1 becomes s1, whatever set_s0 or set_s1 set before.";
  void add_ref(std::shared_ptr< Element > placed, double x_m, double y_m, double z_m,
               std::string const & reference = "entrance");
  void add_ref(std::shared_ptr< Volume > placed_volume, double x_m, double y_m, double z_m,
               std::string const & reference = "entrance");
  void add_ref(std::shared_ptr< Lattice > placed_lattice, double x_m, double y_m, double z_m,
               std::string const & reference = "entrance");
  void add_ref(std::shared_ptr< Element > placed, double x_m, double y_m, double z_m, double roll_rad,
               double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void add_ref(std::shared_ptr< Volume > placed_volume, double x_m, double y_m, double z_m, double roll_rad,
               double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void add_ref(std::shared_ptr< Lattice > placed_lattice, double x_m, double y_m, double z_m, double roll_rad,
               double pitch_rad, double yaw_rad, std::string const & reference = "entrance");

  %feature("docstring") size "Returns the number of element placements (monitors not counted).";
  size_t size() const;  // element placements; monitors not counted
  // Every placement, the results and the lost particles; s0 and s1 back at
  // the origin.  The length and the options stay.
  %feature("docstring") clear "Removes every placement, the results and the lost particles; s0 and s1 go back to the origin.  The length and the options stay.";
  void clear();

  // Tracking: forward in time (s-based beams from s0 to s1) or backward; the
  // options, when given, for this call only.
  %feature("docstring") track "
Tracks a copy of the Beam, BeamT, Bunch6d or Bunch6dT given forward in
time (s-based beams from s0 to s1) and returns the result of the same
kind; with options, the TrackingOptions given act for this call only.
The argument is left as it was; the call makes one copy of it, the
beam it tracks (an s-based argument converted on s0), and an s-based
result is a copy of the bunches recorded on s1 (get_beam_at_s1), at the
argument's S plus the length (m), one per bunch given: a run that
t_max_mm stops before every particle reached s1 returns the particles
recorded there so far, and warns how many it left short.  Positions in
mm, momenta in MeV/c, times in mm/c.";
  Beam track(Beam const & beam);
  Beam track(Beam const & beam, TrackingOptions const & options);
  BeamT track(BeamT const & beam);
  BeamT track(BeamT const & beam, TrackingOptions const & options);
  Bunch6dT track(Bunch6dT const & bunch);
  Bunch6dT track(Bunch6dT const & bunch, TrackingOptions const & options);
  Bunch6d track(Bunch6d const & bunch);
  Bunch6d track(Bunch6d const & bunch, TrackingOptions const & options);
  %feature("docstring") btrack "Tracks a copy of the BeamT or Bunch6dT given backward in time and returns the result (the tracked copy; positions in mm, momenta in MeV/c, times in mm/c); with options, for this call only.  The argument is left as it was.";
  BeamT btrack(BeamT const & beam);
  BeamT btrack(BeamT const & beam, TrackingOptions const & options);
  Bunch6dT btrack(Bunch6dT const & bunch);
  Bunch6dT btrack(Bunch6dT const & bunch, TrackingOptions const & options);

  // The volume itself, then each placed element in order (monitors not).
  %feature("docstring") accept "Walks the volume and then each placed element (monitors not) with the visitor v.";
  void accept(Visitor & v);
  void accept(ConstVisitor & v) const;

  // Results of the last run.  The table: 2-D for one bunch, 3-D (bunch, row,
  // column) for several, (0, 0) when nothing was recorded.
  %feature("docstring") get_transport_table "
The transport table of the last run, one column per '%' key of format (the
keys of Bunch6dT_info.get_bunch_info; default
'%mean_Z %mean_X %mean_Y %emitt_x %emitt_y').
Returns a (rows, values) array [the units of the keys: mean_Z in mm, ...]
for one bunch, a (bunches, rows, values) array for several, (0, 0) when
nothing was recorded.";
  std::vector< MatrixNd > get_transport_table(char const * format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const;
  %feature("docstring") get_lost_particles "
The particles lost in the last run.
Returns an (n, 11) array [mm, MeV/c, mm, MeV/c, mm, MeV/c, mm/c, MeV/c^2, e, 1, 1]
of X, Px, Y, Py, Z, Pz, t_lost, mass, Q, N and id.";
  MatrixNd get_lost_particles() const;
  // The first bunch recorded at the plane (an empty bunch when none was).
  %feature("docstring") get_bunch_at_s0 "Returns the first bunch recorded at the entrance plane s0 in the last run (an empty Bunch6d when none was).";
  Bunch6d get_bunch_at_s0() const;
  %feature("docstring") get_bunch_at_s1 "Returns the first bunch recorded at the exit plane s1 in the last run (an empty Bunch6d when none was).";
  Bunch6d get_bunch_at_s1() const;
  %feature("docstring") get_beam_at_s0 "Returns the bunches recorded at the entrance plane s0 in the last run, as a Beam.";
  Beam get_beam_at_s0() const;
  %feature("docstring") get_beam_at_s1 "Returns the bunches recorded at the exit plane s1 in the last run, as a Beam.";
  Beam get_beam_at_s1() const;
  %feature("docstring") get_s0 "Returns the entrance plane as a Frame (origin in mm; the plane is z = 0 of the frame).";
  Frame get_s0() const;
  %feature("docstring") get_s1 "Returns the exit plane as a Frame (origin in mm; the plane is z = 0 of the frame).";
  Frame get_s1() const;

  // Planes (in the order of the overload texts): z in m; a matrix (one value:
  // z in m; larger: its first seven values, stored form); x, y, z in m with
  // the angles; at the reference particle of a bunch after tracking it for
  // dt_mm (mm/c; 0: where it is, no tracking).
  %feature("docstring") set_s0 "
Sets the entrance plane: set_s0(z_m) normal to z at z_m [m];
set_s0(x_m, y_m, z_m[, roll_rad, pitch_rad, yaw_rad]) through x_m, y_m, z_m [m]
turned by roll_rad, pitch_rad, yaw_rad [rad]; set_s0(m)
from m [mm, mm, mm, 1, 1, 1, 1], the stored form (one value: z in m);
set_s0(bunch, dt_mm=0) at the reference particle of the Bunch6dT bunch
after tracking it for dt_mm [mm/c].
A later add or add_ref moves the plane again, without a message, when the
element it places has its entrance upstream of it (s0 then becomes that
entrance plane).";
  void set_s0(MatrixNd const & m);
  void set_s0(double z_m);
  void set_s0(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  void set_s0(double x_m, double y_m, double z_m);
  void set_s0(Bunch6dT const & bunch, double dt_mm = 0);
  %feature("docstring") set_s1 "
Sets the exit plane: set_s1(z_m) normal to z at z_m [m];
set_s1(x_m, y_m, z_m[, roll_rad, pitch_rad, yaw_rad]) through x_m, y_m, z_m [m]
turned by roll_rad, pitch_rad, yaw_rad [rad]; set_s1(m)
from m [mm, mm, mm, 1, 1, 1, 1], the stored form (one value: z in m);
set_s1(bunch, dt_mm=0) at the reference particle of the Bunch6dT bunch
after tracking it for dt_mm [mm/c].
A later add or add_ref moves the plane again, without a message, when the
element it places has its exit downstream of it (s1 then becomes that
exit plane).";
  void set_s1(MatrixNd const & m);
  void set_s1(double z_m);
  void set_s1(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  void set_s1(double x_m, double y_m, double z_m);
  void set_s1(Bunch6dT const & bunch, double dt_mm = 0);

  // m; NaN: the distance between the origins of s0 and s1.
  %feature("docstring") set_length "Sets the length of the volume L_m [m] (NaN: the distance between the origins of s0 and s1).";
  void set_length(double L_m);
  // (3, 1) arrays: E in V/m, B in T, everywhere in the volume.
  %feature("docstring") get_static_Efield "Returns the uniform static electric field everywhere in the volume, a (3, 1) array [V/m].";
  StaticVector<3> get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field everywhere in the volume, a (3, 1) array [T].";
  StaticVector<3> get_static_Bfield() const;
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex, Ey, Ez [V/m] everywhere in the volume.";
  void set_static_Efield(double Ex, double Ey, double Ez);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx, By, Bz [T] everywhere in the volume.";
  void set_static_Bfield(double Bx, double By, double Bz);
  // t0 (mm/c) of every time-dependent field placed, or unset.
  %feature("docstring") set_t0 "Sets the reference time t0_mm [mm/c] of every time-dependent element placed.";
  void set_t0(double t0_mm);
  %feature("docstring") unset_t0 "Unsets the reference time of every time-dependent element placed.";
  void unset_t0();
};

%typemap(out) Beam;
%typemap(out) BeamT;
%typemap(out) Bunch6d;
%typemap(out) Bunch6dT;
