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
// with accept, a run) holds it.  A volume without Python elements keeps the
// lock for the whole run, so other threads simply wait.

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
  zelvo_python::hand_over($1.get());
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
// Python on the workers: the lock is given up while they are waited for
// (support/director_calls.i).
%define ZELVO_VOLUME_RUN(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_while_tracking(arg1, "$symname")) SWIG_fail;
  zelvo_python::ReachingPython zelvo_reaching;
  if (!zelvo_reaching.start(arg1, false, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_VOLUME_RUN(Volume::track)
ZELVO_VOLUME_RUN(Volume::btrack)
ZELVO_VOLUME_RUN(Volume::set_s0)
ZELVO_VOLUME_RUN(Volume::set_s1)

// ---------------------------------------------------------------- Volume

class Volume : public Element, public TrackingOptions {
 public:
  Volume();
  // Deep copy: options, placements (clones of their elements), planes,
  // length, static fields, results and lost particles.
  Volume(Volume const & o);
  ~Volume();

  %extend {
    // Takes a deep copy of 'other' and returns a proxy sharing ownership of
    // this volume, valid after every other reference is gone.
    std::shared_ptr< Volume > __assign__(Volume const & other) {
      *$self = other;
      return std::static_pointer_cast< Volume >($self->shared_from_this());
    }
  }

  // Placing (in the order of the overload texts): the position of the
  // reference point ("entrance", "center" or "exit"; another word is reported
  // and the entrance used) and the angles roll, pitch, yaw.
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

  size_t size() const;  // element placements; monitors not counted
  // Every placement, the results and the lost particles; s0 and s1 back at
  // the origin.  The length and the options stay.
  void clear();

  // Tracking: forward in time (s-based beams from s0 to s1) or backward; the
  // options, when given, for this call only.
  Beam track(Beam const & beam);
  Beam track(Beam const & beam, TrackingOptions const & options);
  BeamT track(BeamT const & beam);
  BeamT track(BeamT const & beam, TrackingOptions const & options);
  Bunch6dT track(Bunch6dT const & bunch);
  Bunch6dT track(Bunch6dT const & bunch, TrackingOptions const & options);
  Bunch6d track(Bunch6d const & bunch);
  Bunch6d track(Bunch6d const & bunch, TrackingOptions const & options);
  BeamT btrack(BeamT const & beam);
  BeamT btrack(BeamT const & beam, TrackingOptions const & options);
  Bunch6dT btrack(Bunch6dT const & bunch);
  Bunch6dT btrack(Bunch6dT const & bunch, TrackingOptions const & options);

  // The volume itself, then each placed element in order (monitors not).
  void accept(Visitor & v);
  void accept(ConstVisitor & v) const;

  // Results of the last run.  The table: 2-D for one bunch, 3-D (bunch, row,
  // column) for several, (0, 0) when nothing was recorded.
  std::vector< MatrixNd > get_transport_table(char const * format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const;
  MatrixNd get_lost_particles() const;
  // The first bunch recorded at the plane (an empty bunch when none was).
  Bunch6d get_bunch_at_s0() const;
  Bunch6d get_bunch_at_s1() const;
  Beam get_beam_at_s0() const;
  Beam get_beam_at_s1() const;
  Frame get_s0() const;
  Frame get_s1() const;

  // Planes (in the order of the overload texts): z in m; a matrix (one value:
  // z in m; larger: its first seven values, stored form); x, y, z in m with
  // the angles; at the reference particle of a bunch after tracking it for
  // dt_mm (mm/c; 0: where it is, no tracking).
  void set_s0(MatrixNd const & m);
  void set_s0(double z_m);
  void set_s0(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  void set_s0(double x_m, double y_m, double z_m);
  void set_s0(Bunch6dT const & bunch, double dt_mm = 0);
  void set_s1(MatrixNd const & m);
  void set_s1(double z_m);
  void set_s1(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  void set_s1(double x_m, double y_m, double z_m);
  void set_s1(Bunch6dT const & bunch, double dt_mm = 0);

  // m; NaN: the distance between the origins of s0 and s1.
  void set_length(double L_m);
  // (3, 1) arrays: E in V/m, B in T, everywhere in the volume.
  StaticVector<3> get_static_Efield() const;
  StaticVector<3> get_static_Bfield() const;
  void set_static_Efield(double Ex, double Ey, double Ez);
  void set_static_Bfield(double Bx, double By, double Bz);
  // t0 (mm/c) of every time-dependent field placed, or unset.
  void set_t0(double t0_mm);
  void unset_t0();
};

%typemap(out) Beam;
%typemap(out) BeamT;
%typemap(out) Bunch6d;
%typemap(out) Bunch6dT;
