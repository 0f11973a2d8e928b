// The s-based beamline: Lattice (an element holding an ordered list of
// placed elements, nested lattices included) and Lattice_view (a stretch of
// a lattice between two of its entries).
//
// Shared classes: a Lattice proxy owns one std::shared_ptr holder, and so
// does a view; containers, views and element proxies taken from a lattice
// share ownership.  append and insert store clones (the script's object stays
// outside), append_ref and insert_ref the script's objects themselves.
// Tracking never changes the beam or bunch given: it is copied in, and the
// result is a new Python-owned Beam or Bunch6d.  The lattice keeps the
// transport table and the lost particles of its last track or btrack.
//
// Units as in lattice/lattice.hpp: placements x, y, z in m and roll, pitch,
// yaw in rad about the "entrance", "center" or "exit" of the element; t0 in
// mm/c; lost particles and table columns in the bunch's units (S in m).
//
// Elements come back as their own classes: by position or name through the
// most-derived proxy table, by class from the typed queries as proxies of the
// class asked for (a Corrector found among the multipoles is a Multipole
// proxy).  Indexing counts from 0 to size() - 1 (no count from the end); a
// position outside raises RuntimeError "error: index out of range".  Iterating
// a lattice yields its top-level elements.

%{
#include <stdexcept>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "diagnostics/screen.hpp"
#include "rf/rf_field.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_view.hpp"
%}

ZELVO_SHARED_CLASS(Lattice)
ZELVO_SHARED_CLASS(Lattice_view)
// The walkers taken by Lattice.accept (visitor.i): Visitor is shared, a
// ConstVisitor a plain object.
ZELVO_SHARED_CLASS(Visitor)
ZELVO_VALUE_CLASS(ConstVisitor)
class Visitor;
class ConstVisitor;

// ---------------------------------------------------------------- results

%{
namespace zelvo_python {

// A new list of owned proxies of class T, each with a new holder sharing
// ownership of its element.  Null with a Python error.
template <class T>
PyObject* shared_list(std::vector<std::shared_ptr<T>> const& items, swig_type_info* type) {
  PyObject* list = PyList_New((Py_ssize_t)items.size());
  if (list == NULL) return NULL;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = SWIG_NewPointerObj(new std::shared_ptr<T>(items[i]), type, SWIG_POINTER_OWN);
    if (item == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  return list;
}

// The one element found as its own proxy, or a list of them in order (an
// empty list when nothing was found).
inline PyObject* one_or_list_of_elements(std::vector<std::shared_ptr<Element>> const& found) {
  if (found.size() == 1) return most_derived_element_proxy(found.front());
  PyObject* list = PyList_New((Py_ssize_t)found.size());
  if (list == NULL) return NULL;
  for (std::size_t i = 0; i < found.size(); ++i) {
    PyObject* item = most_derived_element_proxy(found[i]);
    if (item == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  return list;
}

// A new list of owned proxies of copies of the values (beams, bunches).
template <class T>
PyObject* value_list(std::vector<T>& values, swig_type_info* type) {
  PyObject* list = PyList_New((Py_ssize_t)values.size());
  if (list == NULL) return NULL;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = SWIG_NewPointerObj(new T(std::move(values[i])), type, SWIG_POINTER_OWN);
    if (item == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  return list;
}

}  // namespace zelvo_python
%}

%define ZELVO_SHARED_LIST(T)
%typemap(out, noblock=1) std::vector< std::shared_ptr< T > > {
  $result = zelvo_python::shared_list< T >(*&$1, $descriptor(std::shared_ptr< T > *));
  if (!$result) SWIG_fail;
}
%enddef

ZELVO_SHARED_LIST(RF_Field)
ZELVO_SHARED_LIST(Quadrupole)
ZELVO_SHARED_LIST(Corrector)
ZELVO_SHARED_LIST(Multipole)
ZELVO_SHARED_LIST(Sextupole)
ZELVO_SHARED_LIST(Solenoid)
ZELVO_SHARED_LIST(Lattice)
ZELVO_SHARED_LIST(Volume)
ZELVO_SHARED_LIST(SBend)
ZELVO_SHARED_LIST(Drift)
ZELVO_SHARED_LIST(Coil)
ZELVO_SHARED_LIST(Screen)
ZELVO_SHARED_LIST(Bpm)

// Screen records: a list of new owned copies.
%typemap(out, noblock=1) std::vector< Beam > {
  $result = zelvo_python::value_list< Beam >(*&$1, $descriptor(Beam *));
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector< Bunch6d > {
  $result = zelvo_python::value_list< Bunch6d >(*&$1, $descriptor(Bunch6d *));
  if (!$result) SWIG_fail;
}

%typemap(out, noblock=1) std::vector< std::shared_ptr< Element > > {
  $result = zelvo_python::one_or_list_of_elements(*&$1);
  if (!$result) SWIG_fail;
}
%apply std::shared_ptr< Element > MOST_DERIVED { std::shared_ptr< Element > __getitem__ };

// Lattices inserted into a lattice: None is refused (argument error), as
// for elements (element.i).
ZELVO_NOT_NONE(std::shared_ptr< Lattice >)
ZELVO_NOT_NONE(std::shared_ptr< Lattice const >)
%apply std::shared_ptr< Lattice > NOT_NONE { std::shared_ptr< Lattice > other };
%apply std::shared_ptr< Lattice const > NOT_NONE { std::shared_ptr< Lattice const > other };

// Tracking takes a beam by value (a copy): the beam form is chosen when the
// argument is a Beam (None is not), the bunch form otherwise.
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) Beam {
  $1 = SWIG_CheckState(SWIG_ConvertPtr($input, 0, $&1_descriptor, SWIG_POINTER_NO_NULL));
}

// ---------------------------------------------------------------- Lattice

// new_Lattice with one argument: the copy when it is None (the null-reference
// error) or a lattice, the twiss-table file name otherwise.
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) Lattice const & o {
  $1 = $input == Py_None || SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< Lattice > *), 0));
}

class Lattice : public Element {
 public:
  int verbosity;

  Lattice();
  Lattice(Lattice const & o);
  // The elements of a twiss table; a file that cannot be read or used is
  // reported on the error stream and gives an empty lattice.
  Lattice(std::string const & twiss_file);
  ~Lattice();

  %extend {
    // Takes the entries (deep copies), the transport table and the lost
    // particles of 'other'; returns a proxy sharing ownership of this
    // lattice, valid after every other reference is gone.
    std::shared_ptr< Lattice > __assign__(Lattice const & other) {
      *$self = other;
      return std::static_pointer_cast< Lattice >($self->shared_from_this());
    }
  }

  void append(std::shared_ptr< Element const > e);
  void append(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
              std::string const & reference = "entrance");
  void append(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void append_ref(std::shared_ptr< Element > e);
  void append_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m,
                  std::string const & reference = "entrance");
  void append_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  void insert(std::shared_ptr< Lattice const > other);
  void insert_ref(std::shared_ptr< Lattice > other);

  void accept(Visitor & v);
  void accept(ConstVisitor & v) const;

  std::vector< MatrixNd > get_transport_table(char const * format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  MatrixNd get_lost_particles() const;
  size_t size() const;

  Beam track(Beam beam);
  Bunch6d track(Bunch6d const & b);
  Beam btrack(Beam beam);
  Bunch6d btrack(Bunch6d const & b);
  void set_t0(double t0_mm);
  void unset_t0();
  double autophase(Bunch6d const & b);

  %extend {
    // The element of top-level entry i, shared.
    std::shared_ptr< Element > __getitem__(int i) {
      if (i < 0) throw std::out_of_range("error: index out of range");
      return $self->get_element((std::size_t)i);
    }
    // The element whose name matches the shell pattern, or a list of all
    // matches in walk order (empty when none).
    std::vector< std::shared_ptr< Element > > __getitem__(char const * pattern) {
      return $self->get_elements_by_name(pattern);
    }
  }

  // Typed queries: every element of the class, depth first through nested
  // lattices, as proxies of that class sharing the elements.
  std::vector< std::shared_ptr< RF_Field > > get_rf_elements();
  std::vector< std::shared_ptr< RF_Field > > get_rf_elements() const;
  std::vector< std::shared_ptr< Quadrupole > > get_quadrupoles();
  std::vector< std::shared_ptr< Quadrupole > > get_quadrupoles() const;
  std::vector< std::shared_ptr< Corrector > > get_correctors();
  std::vector< std::shared_ptr< Corrector > > get_correctors() const;
  std::vector< std::shared_ptr< Multipole > > get_multipoles();
  std::vector< std::shared_ptr< Multipole > > get_multipoles() const;
  std::vector< std::shared_ptr< Sextupole > > get_sextupoles();
  std::vector< std::shared_ptr< Sextupole > > get_sextupoles() const;
  std::vector< std::shared_ptr< Solenoid > > get_solenoids();
  std::vector< std::shared_ptr< Solenoid > > get_solenoids() const;
  std::vector< std::shared_ptr< Lattice > > get_lattices();
  std::vector< std::shared_ptr< Lattice > > get_lattices() const;
  // The volumes of the tree (also those placed as one element in a volume).
  std::vector< std::shared_ptr< Volume > > get_volumes();
  std::vector< std::shared_ptr< Volume > > get_volumes() const;
  std::vector< std::shared_ptr< SBend > > get_sbends();
  std::vector< std::shared_ptr< SBend > > get_sbends() const;
  std::vector< std::shared_ptr< Drift > > get_drifts();
  std::vector< std::shared_ptr< Drift > > get_drifts() const;
  std::vector< std::shared_ptr< Coil > > get_coils();
  std::vector< std::shared_ptr< Coil > > get_coils() const;
  std::vector< std::shared_ptr< Screen > > get_screens();
  std::vector< std::shared_ptr< Screen > > get_screens() const;
  std::vector< std::shared_ptr< Bpm > > get_bpms();
  std::vector< std::shared_ptr< Bpm > > get_bpms() const;
  size_t get_ncorrectors() const;
  size_t get_nbpms() const;

  // What the screens (nested lattices included) recorded in the last pass,
  // in order of S: each screen's beam (empty when it recorded nothing), or
  // its first bunch (without particles then).  Copies.
  std::vector< Beam > get_beam_at_screens() const;
  std::vector< Bunch6d > get_bunch_at_screens() const;

  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern) const;
  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern);

  // Steering tools.  Monitors (Bpm) and correctors (Corrector) in lattice
  // order through nested lattices; readings and resolutions in mm, corrector
  // strengths (hx, hy) in T mm.  Arrays: readings (nbpm, 2), resolutions
  // (nbpm, 1), strengths (ncorr, 2), response matrix (2 nbpm, 2 ncorr: x
  // readings then y readings, by hx then by hy), target orbit (nbpm, 2),
  // placements (N, 7: x, y, z mm, quaternion w, x, y, z).  Wrong shapes are
  // reported by the core; orbit_correction refuses them with RuntimeError.
  void set_bpm_resolution(double r_mm);
  void set_bpm_resolution(VectorNd const & r_mm);
  VectorNd get_bpm_resolution() const;
  MatrixNd get_bpm_readings() const;
  MatrixNd get_correctors_strengths() const;
  void set_correctors_strengths(MatrixNd const & H);
  void vary_correctors_strengths(MatrixNd const & dH);
  void reset_correctors();
  MatrixNd get_response_matrix(Bunch6d const & bunch, double excitation = 0.001);
  // Standard deviations sx, sy, sz in mm and sroll, spitch, syaw in mrad.
  void scatter_elements(std::string const & type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                        double spitch_mrad, double syaw_mrad, std::string const & reference = "entrance");
  void scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                        double syaw_mrad, std::string const & reference = "entrance");
  void align_elements(std::string const & type);
  void align_elements();
  MatrixNd get_elements_offsets() const;
  void set_elements_offsets(MatrixNd const & M);
  Bunch6d orbit_correction(MatrixNd const & R, MatrixNd const & target, Bunch6d const & bunch,
                           double threshold = 0.001);
  Bunch6d orbit_correction(MatrixNd const & R, Bunch6d const & bunch, double threshold = 0.001);
  Bunch6d orbit_correction(Bunch6d const & bunch, double threshold = 0.001);

  %pythoncode %{
    def __iter__(self):
        """The top-level elements in order, each as its own class."""
        for i in range(self.size()):
            yield self[i]
  %}
};

// ---------------------------------------------------------------- Lattice_view

class Lattice_view {
 public:
  // Each may be None; a missing lattice or element is reported, never raised.
  Lattice_view(std::shared_ptr< Lattice > lattice, std::shared_ptr< Element > start, std::shared_ptr< Element > end);
  ~Lattice_view();

  Beam track(Beam beam);
  Bunch6d track(Bunch6d const & b);
  double autophase(Bunch6d const & b);
};
