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
// the core keeps the script's object itself, so an element written in Python
// keeps its Python object alive from then on (support/director_calls.i).
%typemap(check, noblock=1) std::shared_ptr< Element > e {
  if (!$1) %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  zelvo_python::hand_over($1.get());
}
%apply std::shared_ptr< Element const > NOT_NONE { std::shared_ptr< Element const > e };
ZELVO_NOT_NONE(std::shared_ptr< CollectiveEffect >)
%apply std::shared_ptr< CollectiveEffect > NOT_NONE { std::shared_ptr< CollectiveEffect > effect };

class Element {
 public:
  virtual ~Element();

  std::shared_ptr< Element > clone() const;
  %extend {
    // Assigns the Element part of 'other' (aperture, extent, name, step
    // counts, parent links, clones of the collective effects) and returns a
    // proxy that shares ownership of this element, valid after every other
    // reference is gone.
    std::shared_ptr< Element > __assign__(Element const & other) {
      *$self = other;
      return $self->shared_from_this();
    }
  }

  // Apertures: half sizes in m; the tests take x, y in mm.  A shape is
  // "none", "rectangular" or "circular"; another name prints the reason and
  // leaves the shape as it was.
  bool is_point_inside_aperture(double x_mm, double y_mm) const;
  bool is_particle_inside_aperture(ParticleT const & p) const;
  bool is_particle_inside_aperture(Particle const & p) const;
  double get_aperture_area() const;  // m^2
  double get_aperture_x() const;
  double get_aperture_y() const;
  char const * get_aperture_shape() const;
  void set_aperture_x(double x_m);
  void set_aperture_y(double y_m);
  void set_aperture(double x_m, double y_m = -1, char const * shape = "circular");
  void set_aperture_shape(char const * shape);

  // Full width and height (m), the length (m): virtual in the core.
  virtual void set_width(double w_m);
  virtual void set_height(double h_m);
  virtual double get_width() const;
  virtual double get_height() const;
  virtual double get_length() const;

  std::string const & get_name() const;
  void set_name(std::string const & name);

  int get_nsteps() const;
  int get_tt_nsteps() const;
  int get_sc_nsteps() const;
  int get_cfx_nsteps() const;
  virtual void set_nsteps(int n);
  virtual void set_tt_nsteps(int n);
  virtual void set_sc_nsteps(int n);
  virtual void set_cfx_nsteps(int n);

  // The element's field at one point, [E (3,), B (3,)], or at n points,
  // [E (n, 3), B (n, 3)]; each array argument holds n values or one.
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
  void set_offsets(double x_m, double y_m, double z_m, double roll_rad = 0, double pitch_rad = 0,
                   double yaw_rad = 0, std::string const & reference = "entrance");
  void set_offsets(MatrixNd const & row);
  void scatter_element(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                       double syaw_mrad, std::string const & reference = "entrance");
  %extend {
    Frame get_offsets() const { return $self->get_offsets(); }
  }
  // The element keeps a clone of the effect (owned by the element), kicked
  // along its length at the cfx_nsteps steps; clear releases them all.
  void add_collective_effect(std::shared_ptr< CollectiveEffect > effect);
  void clear_collective_effects();
  // S (m) of the "entrance", "center" or "exit" along the outermost lattice;
  // NaN outside a lattice.
  double get_S(std::string const & reference = "exit") const;

  // Editing the parent lattice around this element: insert and insert_after
  // place a clone of e, insert_ref, insert_ref_after and replace_with e itself.
  void remove();
  void replace_with(std::shared_ptr< Element > e);
  void insert(std::shared_ptr< Element const > e);
  void insert(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
              std::string const & reference = "entrance");
  void insert(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void insert_ref(std::shared_ptr< Element > e);
  void insert_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m,
                  std::string const & reference = "entrance");
  void insert_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void insert_after(std::shared_ptr< Element const > e);
  void insert_after(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
                    std::string const & reference = "entrance");
  void insert_after(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
                    double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void insert_ref_after(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                        double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
};

class GenericField : public Element, public Parallel_ODE_Solver {
 public:
  virtual ~GenericField();
  // m, stored unchanged by the base; elements with a length of their own
  // override it.
  virtual void set_length(double L_m);
  // The linear fringe kicks of the longitudinal fields at both ends.
  void enable_end_fields();
  void disable_end_fields();
};
