// The members every beamline element shares: clone and assignment, the
// aperture, the transverse extent, the length, the name, the four step counts
// and the field query; and those of GenericField, the base of the elements
// integrated through their own field (its second base Parallel_ODE_Solver
// carries the integration algorithm and tolerances).
//
// Elements are shared objects: a proxy owns one std::shared_ptr holder, made
// by the constructor of a concrete class, so the element's shared self
// reference is set and containers can share it.  A proxy of any element class
// reaches these functions through the holder conversions of its bases.
// Element and GenericField are bases only: Python makes no object of either.
//
// Units as in elements/element.hpp: lengths, widths, heights and aperture
// half sizes in m at this interface (mm inside the core); point tests and
// field queries take x, y, z in mm and t in mm/c, fields are V/m and T.

%{
#include "elements/element.hpp"
#include "elements/generic_field.hpp"
#include "elements/user_element.hpp"
#include "elements/user_field.hpp"
%}

// An element's own methods that may change it (every method that is not
// const) are refused with RuntimeError while a running call that holds the
// element is inside a parallel loop, whose workers may be reading it
// (elements/element_claims.hpp): from another Python thread, or from a field
// written in Python that the call integrates.  Between the loops (a
// UserElement's track between two elements) changes are taken.  Lattices
// and volumes have rules of their own for their entries and placements
// (support/director_calls.i, volume.i); the methods that the classes
// written in Python declare themselves are their own base calls.
%header %{
namespace zelvo_python {
template <class T>
struct ChangeRefusal<T, typename std::enable_if<std::is_base_of<Element, T>::value && !std::is_base_of<Lattice, T>::value &&
                                                !std::is_base_of<Volume, T>::value &&
                                                !std::is_base_of<UserElement, T>::value &&
                                                !std::is_base_of<UserField, T>::value>::type> {
  static bool refuse(T const* object, char const* symname, PyObject* proxy) {
    if (object == nullptr || !object->in_use_by_running_loop()) return false;
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and cannot be changed now",
                 symname, Py_TYPE(proxy)->tp_name);
    return true;
  }
};
}  // namespace zelvo_python
%}

ZELVO_SHARED_CLASS(Element)
ZELVO_SHARED_CLASS(GenericField)

%nodefaultctor Element;
%nodefaultctor GenericField;

// The clone comes back as a proxy of its own class (a Quadrupole's clone is a
// Quadrupole), through the most-derived proxy table.
%apply std::shared_ptr< Element > MOST_DERIVED { std::shared_ptr< Element > clone };

// An element or lattice put into a container: None is refused with the
// argument error (the core needs an object).
%define ZELVO_NOT_NONE(TYPE...)
%typemap(check, noblock=1) TYPE NOT_NONE {
  if (!$1) %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
}
%enddef
ZELVO_NOT_NONE(std::shared_ptr< Element >)
ZELVO_NOT_NONE(std::shared_ptr< Element const >)
// An element handed over by reference (append_ref, insert_ref, replace_with):
// the core keeps the script's object itself; for an element written in Python
// a pointer that keeps its Python object alive while the core holds it
// (support/director_calls.i).
%typemap(check, noblock=1) std::shared_ptr< Element > e {
  if (!$1) %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  if (!zelvo_python::hand_over($1)) SWIG_fail;
}
%apply std::shared_ptr< Element const > NOT_NONE { std::shared_ptr< Element const > e };
ZELVO_NOT_NONE(std::shared_ptr< CollectiveEffect >)
%apply std::shared_ptr< CollectiveEffect > NOT_NONE { std::shared_ptr< CollectiveEffect > effect };

%feature("docstring") Element "
The base of every beamline element: what all of them share (aperture,
transverse extent, length, name, the four step counts, the field query,
the placement in the parent lattice and collective effects).  Lengths,
widths and aperture half sizes are in m at this interface, point tests and
field queries take positions in mm and times in mm/c.  Elements are shared:
a lattice holds the element itself or a clone (append_ref or append).
Element is a base only: make one of the concrete classes.";
class Element {
 public:
  virtual ~Element();

  %feature("docstring") clone "Returns a deep copy of the element, as an object of its own class (a Quadrupole's clone is a Quadrupole).";
  std::shared_ptr< Element > clone() const;
  %extend {
    // Assigns the Element part of 'other' (aperture, extent, name, step
    // counts, parent links, clones of the collective effects) and returns a
    // proxy that shares ownership of this element, valid after every other
    // reference is gone.
    %feature("docstring") __assign__ "Copies the Element part of other (aperture, extent, name, step counts, clones of its collective effects) into this element; returns this element.";
    std::shared_ptr< Element > __assign__(Element const & other) {
      *$self = other;
      return $self->shared_from_this();
    }
  }

  // Apertures: half sizes in m; the tests take x, y in mm.  A shape is
  // "none", "rectangular" or "circular"; another name prints the reason and
  // leaves the shape as it was.
  %feature("docstring") is_point_inside_aperture "True when the transverse point x_mm, y_mm [mm] passes the aperture (strictly inside; every point passes without an aperture).";
  bool is_point_inside_aperture(double x_mm, double y_mm) const;
  %feature("docstring") is_particle_inside_aperture "True when the particle p (a Particle: its x, y; a ParticleT: its X, Y) passes the aperture.";
  bool is_particle_inside_aperture(ParticleT const & p) const;
  bool is_particle_inside_aperture(Particle const & p) const;
  %feature("docstring") get_aperture_area "Returns the area of the aperture [m^2]: inf without one, 4 ax ay rectangular, pi ax ay circular.";
  double get_aperture_area() const;  // m^2
  %feature("docstring") get_aperture_x "Returns the horizontal half size of the aperture [m] (-0.001 when unset).";
  double get_aperture_x() const;
  %feature("docstring") get_aperture_y "Returns the vertical half size of the aperture [m] (-0.001 when unset).";
  double get_aperture_y() const;
  %feature("docstring") get_aperture_shape "Returns the shape of the aperture: 'none', 'rectangular' or 'circular'.";
  char const * get_aperture_shape() const;
  %feature("docstring") set_aperture_x "Sets the horizontal half size of the aperture x_m [m]; the shape and the other half size stay.";
  void set_aperture_x(double x_m);
  %feature("docstring") set_aperture_y "Sets the vertical half size of the aperture y_m [m]; the shape and the other half size stay.";
  void set_aperture_y(double y_m);
  %feature("docstring") set_aperture "
Sets the aperture: half sizes x_m, y_m [m] (y_m -1: the same as x_m) and the
shape 'circular' (an ellipse, the default), 'rectangular' or 'none';
another shape raises ValueError and leaves the aperture as it was.
set_aperture(r) is a circular aperture of radius r.";
  void set_aperture(double x_m, double y_m = -1, char const * shape = "circular");
  %feature("docstring") set_aperture_shape "Sets the shape of the aperture: 'none', 'rectangular' or 'circular'; another name raises ValueError and leaves the shape as it was.";
  void set_aperture_shape(char const * shape);

  // Full width and height (m), the length (m): virtual in the core.
  %feature("docstring") set_width "Sets the full transverse width w_m [m] of the element.";
  virtual void set_width(double w_m);
  %feature("docstring") set_height "Sets the full transverse height h_m [m] of the element.";
  virtual void set_height(double h_m);
  %feature("docstring") get_width "Returns the full transverse width [m] (inf when not limited).";
  virtual double get_width() const;
  %feature("docstring") get_height "Returns the full transverse height [m] (inf when not limited).";
  virtual double get_height() const;
  %feature("docstring") get_length "Returns the length of the element [m].";
  virtual double get_length() const;

  %feature("docstring") get_name "Returns the name of the element (empty by default).";
  std::string const & get_name() const;
  %feature("docstring") set_name "Sets the name of the element (found by get_elements_by_name).";
  void set_name(std::string const & name);

  %feature("docstring") get_nsteps "Returns the number of integration steps through the element.";
  int get_nsteps() const;
  %feature("docstring") get_tt_nsteps "Returns the number of transport-table rows recorded along the element (0: none inside).";
  int get_tt_nsteps() const;
  %feature("docstring") get_sc_nsteps "Returns the number of space-charge kicks along the element (0: none).";
  int get_sc_nsteps() const;
  %feature("docstring") get_cfx_nsteps "Returns the number of collective-effect kicks along the element (0: none).";
  int get_cfx_nsteps() const;
  %feature("docstring") set_nsteps "Sets the number n of integration steps through the element (at least one is taken).";
  virtual void set_nsteps(int n);
  %feature("docstring") set_tt_nsteps "Sets the number n of transport-table rows recorded along the element (0: none inside).";
  virtual void set_tt_nsteps(int n);
  %feature("docstring") set_sc_nsteps "Sets the number n of space-charge kicks along the element, given by the engine cvar.SC_engine (0: none; a negative n raises RuntimeError).";
  virtual void set_sc_nsteps(int n);
  %feature("docstring") set_cfx_nsteps "Sets the number n of collective-effect kicks along the element (0: none; a negative n raises RuntimeError).";
  virtual void set_cfx_nsteps(int n);

  // The element's field at one point, [E (3,), B (3,)], or at n points,
  // [E (n, 3), B (n, 3)]; each array argument holds n values or one.
  %feature("docstring") get_field "
The element's electromagnetic field in its own frame (z from the entrance).
x_mm, y_mm, z_mm [mm]: the point; t_mm [mm/c]: the time.  Numbers, or arrays
of n points (each array of n values, or of one value used for all).
Returns [E, B] with E [V/m] and B [T]: two (3,) arrays for one point, two
(n, 3) arrays for arrays.";
  virtual std::pair< StaticVector< 3 >, StaticVector< 3 > > get_field(double x_mm, double y_mm, double z_mm,
                                                                      double t_mm) const;
  virtual std::pair< MatrixNd, MatrixNd > get_field(VectorNd const & x_mm, VectorNd const & y_mm,
                                                    VectorNd const & z_mm, VectorNd const & t_mm) const;

  // Placement in the parent lattice (every entry holding the element): x, y,
  // z in m and roll, pitch, yaw in rad about the "entrance", "center" or
  // "exit", or one row of the stored form (x, y, z mm, quaternion w, x, y, z)
  // as get_offsets gives it.  scatter_element draws the six values from the
  // module's generator with the standard deviations sx, sy, sz (mm) and
  // sroll, spitch, syaw (mrad).  get_offsets: the placement of the last entry
  // holding the element as a Frame, the identity outside a container.
  %feature("docstring") set_offsets "
Misaligns the element in every entry of its parent lattice that holds it.
set_offsets(x_m, y_m, z_m, roll_rad=0, pitch_rad=0, yaw_rad=0,
reference='entrance'):
x_m, y_m, z_m [m]: the shift; roll_rad, pitch_rad, yaw_rad [rad]: the
rotation (defaults 0); reference: 'entrance', 'center' or 'exit', the point
of the element the rotation turns about.
set_offsets(row): row [mm, mm, mm, 1, 1, 1, 1], one row of the stored form
(x, y, z and the quaternion w, x, y, z) as get_offsets gives it.";
  void set_offsets(double x_m, double y_m, double z_m, double roll_rad = 0, double pitch_rad = 0,
                   double yaw_rad = 0, std::string const & reference = "entrance");
  void set_offsets(MatrixNd const & row);
  %feature("docstring") scatter_element "
Misaligns the element by random offsets drawn from the module's generator:
standard deviations sx_mm, sy_mm, sz_mm [mm]
and sroll_mrad, spitch_mrad, syaw_mrad [mrad]; reference as for set_offsets.";
  void scatter_element(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                       double syaw_mrad, std::string const & reference = "entrance");
  %extend {
    %feature("docstring") get_offsets "Returns the placement of the last entry of the parent lattice holding the element as a Frame (origin in mm); the identity outside a container.";
    Frame get_offsets() const { return $self->get_offsets(); }
  }
  // The element keeps a clone of the effect (owned by the element), kicked
  // along its length at the cfx_nsteps steps; clear releases them all.
  %feature("docstring") add_collective_effect "Adds a copy of the collective effect effect to the element, applied at its cfx_nsteps kicks (RuntimeError while a running call holds the element).";
  void add_collective_effect(std::shared_ptr< CollectiveEffect > effect);
  %feature("docstring") clear_collective_effects "Removes every collective effect of the element (RuntimeError while a running call holds the element).";
  void clear_collective_effects();
  // S (m) of the "entrance", "center" or "exit" along the outermost lattice;
  // NaN outside a lattice.
  %feature("docstring") get_S "Returns the position S [m] along the outermost lattice of the element's 'entrance', 'center' or 'exit' (default); NaN outside a lattice.";
  double get_S(std::string const & reference = "exit") const;

  // Editing the parent lattice around this element: insert and insert_after
  // place a clone of e, insert_ref, insert_ref_after and replace_with e itself.
  %feature("docstring") remove "Removes the first entry of the parent lattice holding this element.";
  void remove();
  %feature("docstring") replace_with "Puts the element e itself in the first entry of the parent lattice holding this element (keeping the entry's offsets and this element's name).";
  void replace_with(std::shared_ptr< Element > e);
  %feature("docstring") insert "
Inserts a copy of the element e in front of this element in its parent
lattice, placed by x_m, y_m, z_m [m] and roll_rad, pitch_rad, yaw_rad [rad]
(defaults 0) about reference ('entrance', 'center' or 'exit').";
  void insert(std::shared_ptr< Element const > e);
  void insert(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
              std::string const & reference = "entrance");
  void insert(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") insert_ref "
Inserts the element e itself (shared, not copied) in front of this element
in its parent lattice, placed by x_m, y_m, z_m [m]
and roll_rad, pitch_rad, yaw_rad [rad] (defaults 0) about reference.";
  void insert_ref(std::shared_ptr< Element > e);
  void insert_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m,
                  std::string const & reference = "entrance");
  void insert_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") insert_after "
Inserts a copy of the element e behind this element in its parent lattice,
placed by x_m, y_m, z_m [m] and roll_rad, pitch_rad, yaw_rad [rad]
(defaults 0) about reference.";
  void insert_after(std::shared_ptr< Element const > e);
  void insert_after(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
                    std::string const & reference = "entrance");
  void insert_after(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
                    double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") insert_ref_after "
Inserts the element e itself behind this element in its parent lattice,
placed by x_m, y_m, z_m [m] and roll_rad, pitch_rad, yaw_rad [rad] about
reference.";
  void insert_ref_after(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                        double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
};

%feature("docstring") GenericField "
The base of the elements tracked by integrating each particle through their
own field (E [V/m], B [T]): the length, optional end-field kicks, and the
integration settings of Parallel_ODE_Solver (algorithm and tolerances).
A base only.";
class GenericField : public Element, public Parallel_ODE_Solver {
 public:
  virtual ~GenericField();
  // m, stored unchanged by the base; elements with a length of their own
  // override it.
  %feature("docstring") set_length "Sets the length of the element L_m [m].";
  virtual void set_length(double L_m);
  // The linear fringe kicks of the longitudinal fields at both ends.
  %feature("docstring") enable_end_fields "Adds the linear transverse kicks of the fringes of the longitudinal fields Ez and Bz at both ends (Busch's theorem for Bz): in a lattice at the two ends, in a Volume where a particle crosses an end plane (the radial field -(r/2) dEz/dz of a field that starts there).  A structure whose entrance is a cathode takes disable_end_fields().";
  void enable_end_fields();
  %feature("docstring") disable_end_fields "Removes the end-field kicks (the default, but for the pillbox cavity and the standing- and travelling-wave structures).";
  void disable_end_fields();
};
