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
//
// Threads.  A lattice is tracked by one call at a time: a track, btrack,
// autophase, response matrix, orbit correction or view of a lattice that a
// running call tracks (another Python thread while that call waits for its
// workers, or a method written in Python that the call runs) is refused with
// RuntimeError "Lattice::track(): the lattice is in use by another running
// call; ...", as is tracking an element the running call holds.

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
// That copy is the one copy of the run: made for it (Beam::copy_for_run,
// its memory touched by every thread), tracked and handed back.  A failure
// to make it (memory, an interrupt) is a Python exception.
%typemap(in, noblock=1) Beam beam (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    if (zelvo_python::refuse_stale_ref($input)) SWIG_fail;
    %argument_nullref("$type", $symname, $argnum);
  }
  {
    const std::uint64_t zelvo_copy_errors = ZLV::error_line_count();
    try {
      $1 = Beam::copy_for_run(*%reinterpret_cast(argp, $&ltype));
    } catch (...) {
      zelvo_python::set_core_error(zelvo_copy_errors);
      SWIG_fail;
    }
  }
}

// ---------------------------------------------------------------- Lattice

// new_Lattice with one argument: the copy when it is None (the null-reference
// error) or a lattice, the twiss-table file name otherwise.
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) Lattice const & o {
  $1 = $input == Py_None || SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< Lattice > *), 0));
}

%feature("docstring") Lattice "
An s-based beamline: an ordered list of placed elements (nested lattices
included) through which bunches and beams are tracked from entrance to
exit (track) or back (btrack).  append and insert store copies, append_ref
and insert_ref the script's objects themselves.  The lattice keeps the
transport table and the lost particles of its last run.  Placements:
x, y, z [m], roll, pitch, yaw [rad] about the element's 'entrance', 'center' or
'exit'.  lattice[i] and lattice['pattern'] give elements as their own
classes; iterating gives the top-level elements.";
class Lattice : public Element {
 public:
  %feature("docstring") verbosity "Greater than 0: tracking prints its progress (a line and a progress bar).";
  int verbosity;

  %feature("docstring") Lattice "
Lattice(): an empty lattice.  Lattice(other): a deep copy of the Lattice
other.  Lattice(twiss_file): the elements of a twiss-table file (a file that
cannot be opened or read raises OSError, one that holds no table it can
read, or is cut inside a row, ValueError, each with the reason), at the
table's P/q (headers PC [GeV/c] and CHARGE [e]).  Its RF cavities give VOLT
[MV] on crest and keep the table's phase convention: their phase origin t0
[mm/c] is the design time at which the reference particle, at t = 0 at the
start of the table and at beta0 = PC/ENERGY, passes each cavity's centre,
so bunches tracked with their reference at t = 0 there see LAG, and no
autophase is needed (unset_t0() hands the phases to autophase).  After
SROTATION rows that do not add up to zero the lattice keeps its own frame:
the design program's coordinates are then the lattice's turned by that
angle (a warning names it).  A DIPEDGE row becomes the exact pole face of
a zero-length SBend of curvature H (its E1, HGAP, FINT, TILT): to first
order the design program's edge kicks x' += H tan(E1) x, y' -= H tan(E1 -
psi) y with psi = 2 H HGAP FINT (1 + sin^2 E1)/cos E1, and beyond them the face's nonlinear terms (the turn into the
face's plane and the fringe lens turning with the crossing angle), not the
purely linear edge kick of the design program's thin-lens tracking; in
tables sliced with DIPEDGE rows amplitude detuning and dynamic aperture
follow the nonlinear faces.";
  Lattice();
  Lattice(Lattice const & o);
  // The elements of a twiss table; a file that cannot be read raises
  // OSError, one that cannot be used ValueError (lattice/twiss_file.hpp).
  Lattice(std::string const & twiss_file);
  ~Lattice();

  %feature("docstring") set_sc_nsteps "
Sets the number n of sections of equal length over the whole lattice at
whose boundaries the lattice gives space-charge kicks (cvar.SC_engine): half
a section before the first entry, one kick where an entry ends past a
boundary, half a section after the last (0: none; a negative n raises
RuntimeError; 0 also clears the counts of the top-level elements).  The
kicks fall only between entries: where several boundaries lie within one
entry, that entry's end gives one kick for them all, and tracking warns.
Kicks inside an element come from the element's own set_sc_nsteps.";
  void set_sc_nsteps(int n);
  %feature("docstring") set_cfx_nsteps "
Sets the number n of sections of equal length over the whole lattice at
whose boundaries the lattice's own collective effects kick: half a section
before the first entry, one kick where an entry ends past a boundary, half
a section after the last (0: none; a negative n raises RuntimeError; 0 also
clears the counts of the top-level elements).  The kicks fall only between
entries: where several boundaries lie within one entry, that entry's end
gives one kick for them all, and tracking warns.  An effect added to an
element (add_collective_effect) acts inside it at the element's own
set_cfx_nsteps.";
  void set_cfx_nsteps(int n);

  %extend {
    // Takes the entries (deep copies), the transport table and the lost
    // particles of 'other'; returns a proxy sharing ownership of this
    // lattice, valid after every other reference is gone.
    %feature("docstring") __assign__ "Takes deep copies of the entries, the transport table and the lost particles of the Lattice other; returns this lattice.";
    std::shared_ptr< Lattice > __assign__(Lattice const & other) {
      *$self = other;
      return std::static_pointer_cast< Lattice >($self->shared_from_this());
    }
  }

  %feature("docstring") append "
Appends a copy of the element e (a Lattice too), placed
by x_m, y_m, z_m [m] and roll_rad, pitch_rad, yaw_rad [rad] (defaults 0) about reference ('entrance', 'center' or 'exit').";
  void append(std::shared_ptr< Element const > e);
  void append(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m,
              std::string const & reference = "entrance");
  void append(std::shared_ptr< Element const > e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") append_ref "
Appends the element e itself (shared: later changes of e act in the
lattice), placed by x_m, y_m, z_m [m] and roll_rad, pitch_rad, yaw_rad [rad] (defaults 0) about reference.";
  void append_ref(std::shared_ptr< Element > e);
  void append_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m,
                  std::string const & reference = "entrance");
  void append_ref(std::shared_ptr< Element > e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const & reference = "entrance");
  %feature("docstring") insert "Appends copies of all entries of the Lattice other (its elements, not the lattice as one element).";
  void insert(std::shared_ptr< Lattice const > other);
  %feature("docstring") insert_ref "Appends all entries of the Lattice other, sharing their elements.";
  void insert_ref(std::shared_ptr< Lattice > other);

  %feature("docstring") accept "Walks the elements with the visitor v (a Visitor, ConstVisitor or UserVisitor), depth first through nested lattices, until v asks to stop.";
  void accept(Visitor & v);
  void accept(ConstVisitor & v) const;

  %feature("docstring") get_transport_table "
The transport table of the last run, one column per '%' key of format (the
keys of Bunch6d_info.get_bunch_info, such as '%S %sigma_x %emitt_x';
default '%S %mean_x %mean_y %emitt_x %emitt_y'); a row after every element
(and at the tt_nsteps of the elements).
Returns a (rows, values) array [the units of the keys: S in m, ...] for one
bunch, a (bunches, rows, values) array for a beam of more.";
  std::vector< MatrixNd > get_transport_table(char const * format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  %feature("docstring") get_lost_particles "
The particles lost in the last run, nested lattices included.
Returns an (n, 11) array [mm, mrad, mm, mrad, mm/c, MeV/c, m, MeV/c^2, e, 1, 1]
of x, xp, y, yp, t, P, the S where lost, mass, Q, N and id; empty when none
was lost.";
  MatrixNd get_lost_particles() const;
  %feature("docstring") size "Returns the number of top-level entries.";
  size_t size() const;

  %feature("docstring") track "
Tracks a copy of the Beam or Bunch6d given from the entrance to the exit
and returns the result (the argument is unchanged).  The lattice keeps the
transport table and the lost particles of the run.";
  Beam track(Beam beam);
  Bunch6d track(Bunch6d const & b);
  %feature("docstring") btrack "Tracks a copy of the Beam or Bunch6d given backward, from the exit to the entrance, and returns the result.";
  Beam btrack(Beam beam);
  Bunch6d btrack(Bunch6d const & b);
  %feature("docstring") set_t0 "Sets the reference time t0_mm [mm/c] of every time-dependent element of the lattice tree.";
  void set_t0(double t0_mm);
  %feature("docstring") unset_t0 "Unsets the reference time of every time-dependent element of the lattice tree.";
  void unset_t0();
  %feature("docstring") autophase "
Tracks the bunch b, letting the RF elements and magnets that need their
phase or strength set it on the way: each is phased for the centroid of
the alive particles of the first bunch as they reach it (the average
particle, its time the mean arrival time), not for the first particle.
Returns the momentum of the first particle at the exit [MeV/c]; NaN when
none is left.";
  double autophase(Bunch6d const & b);

  %extend {
    // The element of top-level entry i, shared.
    %feature("docstring") __getitem__ "
lattice[i]: the element of top-level entry i (0 to size() - 1) as its own
class, shared; RuntimeError outside.  lattice['pattern']: the element whose
name matches the shell pattern, or a list of all matches.";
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
  %feature("docstring") get_rf_elements "Returns every RF element (cavities, structures, RF field maps) of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of RF_Field objects sharing the elements.";
  std::vector< std::shared_ptr< RF_Field > > get_rf_elements();
  std::vector< std::shared_ptr< RF_Field > > get_rf_elements() const;
  %feature("docstring") get_quadrupoles "Returns every quadrupole of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Quadrupole objects sharing the elements.";
  std::vector< std::shared_ptr< Quadrupole > > get_quadrupoles();
  std::vector< std::shared_ptr< Quadrupole > > get_quadrupoles() const;
  %feature("docstring") get_correctors "Returns every corrector of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Corrector objects sharing the elements.";
  std::vector< std::shared_ptr< Corrector > > get_correctors();
  std::vector< std::shared_ptr< Corrector > > get_correctors() const;
  %feature("docstring") get_multipoles "Returns every multipole (correctors included) of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Multipole objects sharing the elements.";
  std::vector< std::shared_ptr< Multipole > > get_multipoles();
  std::vector< std::shared_ptr< Multipole > > get_multipoles() const;
  %feature("docstring") get_sextupoles "Returns every sextupole of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Sextupole objects sharing the elements.";
  std::vector< std::shared_ptr< Sextupole > > get_sextupoles();
  std::vector< std::shared_ptr< Sextupole > > get_sextupoles() const;
  %feature("docstring") get_solenoids "Returns every solenoid of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Solenoid objects sharing the elements.";
  std::vector< std::shared_ptr< Solenoid > > get_solenoids();
  std::vector< std::shared_ptr< Solenoid > > get_solenoids() const;
  %feature("docstring") get_lattices "Returns every nested lattice (each before its own) of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Lattice objects sharing the elements.";
  std::vector< std::shared_ptr< Lattice > > get_lattices();
  std::vector< std::shared_ptr< Lattice > > get_lattices() const;
  // The volumes of the tree (also those placed as one element in a volume).
  %feature("docstring") get_volumes "Returns every volume of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Volume objects sharing the elements.";
  std::vector< std::shared_ptr< Volume > > get_volumes();
  std::vector< std::shared_ptr< Volume > > get_volumes() const;
  %feature("docstring") get_sbends "Returns every sector bend of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of SBend objects sharing the elements.";
  std::vector< std::shared_ptr< SBend > > get_sbends();
  std::vector< std::shared_ptr< SBend > > get_sbends() const;
  %feature("docstring") get_drifts "Returns every drift of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Drift objects sharing the elements.";
  std::vector< std::shared_ptr< Drift > > get_drifts();
  std::vector< std::shared_ptr< Drift > > get_drifts() const;
  %feature("docstring") get_coils "Returns every coil of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Coil objects sharing the elements.";
  std::vector< std::shared_ptr< Coil > > get_coils();
  std::vector< std::shared_ptr< Coil > > get_coils() const;
  %feature("docstring") get_screens "Returns every screen of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Screen objects sharing the elements.";
  std::vector< std::shared_ptr< Screen > > get_screens();
  std::vector< std::shared_ptr< Screen > > get_screens() const;
  %feature("docstring") get_bpms "Returns every beam position monitor of the lattice (depth first through nested lattices, and those placed in its volumes) as a list of Bpm objects sharing the elements.";
  std::vector< std::shared_ptr< Bpm > > get_bpms();
  std::vector< std::shared_ptr< Bpm > > get_bpms() const;
  %feature("docstring") get_ncorrectors "Returns the number of correctors (the length of get_correctors()).";
  size_t get_ncorrectors() const;
  %feature("docstring") get_nbpms "Returns the number of beam position monitors (the length of get_bpms()).";
  size_t get_nbpms() const;

  // What the screens (nested lattices included) recorded in the last pass,
  // in order of S: each screen's beam (empty when it recorded nothing), or
  // its first bunch (without particles then).  Copies.
  %feature("docstring") get_beam_at_screens "Returns, in order of S, what each screen (nested lattices and volumes included) recorded in the last run: a list of Beam copies (empty when a screen recorded nothing).";
  std::vector< Beam > get_beam_at_screens() const;
  %feature("docstring") get_bunch_at_screens "Returns, in order of S, the first bunch each screen recorded in the last run: a list of Bunch6d copies.";
  std::vector< Bunch6d > get_bunch_at_screens() const;

  %feature("docstring") get_elements_by_name "Returns the element whose name matches the shell pattern ('Q*', 'B?', ...) as its own class, or a list of every match in walk order (empty when none).";
  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern) const;
  std::vector< std::shared_ptr< Element > > get_elements_by_name(char const * pattern);

  // Steering tools.  Monitors (Bpm) and correctors (Corrector) in lattice
  // order through nested lattices; readings and resolutions in mm, corrector
  // strengths (hx, hy) in T mm.  Arrays: readings (nbpm, 2), resolutions
  // (nbpm, 1), strengths (ncorr, 2), response matrix (2 nbpm, 2 ncorr: x
  // readings then y readings, by hx then by hy), target orbit (nbpm, 2),
  // placements (N, 7: x, y, z mm, quaternion w, x, y, z).  Wrong shapes
  // raise ValueError and change nothing; orbit_correction refuses them with
  // RuntimeError.
  %feature("docstring") set_bpm_resolution "Sets the position resolution of the monitors: one value r_mm [mm] for all, or an array r_mm [mm] of one value per monitor.";
  void set_bpm_resolution(double r_mm);
  void set_bpm_resolution(VectorNd const & r_mm);
  %feature("docstring") get_bpm_resolution "Returns the position resolutions of the monitors, an (nbpm, 1) array [mm].";
  VectorNd get_bpm_resolution() const;
  %feature("docstring") get_bpm_readings "Returns the readings (x, y) of the monitors in lattice order with new noise of their resolutions, an (nbpm, 2) array [mm].";
  MatrixNd get_bpm_readings() const;
  %feature("docstring") get_correctors_strengths "Returns the strengths (hx, hy) of the correctors in lattice order, an (ncorr, 2) array [T mm].";
  MatrixNd get_correctors_strengths() const;
  %feature("docstring") set_correctors_strengths "Sets the strengths of the correctors from H [T mm], an (ncorr, 2) array of (hx, hy) in lattice order.";
  void set_correctors_strengths(MatrixNd const & H);
  %feature("docstring") vary_correctors_strengths "Adds dH [T mm], an (ncorr, 2) array of (dhx, dhy), to the strengths of the correctors.";
  void vary_correctors_strengths(MatrixNd const & dH);
  %feature("docstring") reset_correctors "Sets every corrector to zero strength.";
  void reset_correctors();
  %feature("docstring") get_response_matrix "
The orbit response matrix, measured by tracking the bunch with each
corrector varied by +-excitation [T mm] (central differences).
Returns the (2 nbpm, 2 ncorr) array [mm per T mm]: rows the x readings then
the y readings, columns the hx then the hy of the correctors.";
  MatrixNd get_response_matrix(Bunch6d const & bunch, double excitation = 0.001);
  // Standard deviations sx, sy, sz in mm and sroll, spitch, syaw in mrad.
  %feature("docstring") scatter_elements "
Misaligns the entries (all, or those of type: 'bpm', 'sbend', 'volume',
'lattice', 'absorber', 'solenoid', 'sextupole', 'multipole', 'corrector',
'quadrupole' or 'rf_element') by Gaussian offsets of the module's
generator: sx_mm, sy_mm, sz_mm [mm] and sroll_mrad, spitch_mrad, syaw_mrad [mrad]
standard deviations, about reference; they replace earlier misalignments.";
  void scatter_elements(std::string const & type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                        double spitch_mrad, double syaw_mrad, std::string const & reference = "entrance");
  void scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                        double syaw_mrad, std::string const & reference = "entrance");
  %feature("docstring") align_elements "Puts the entries (all, or those of type, as for scatter_elements) back at their nominal placement.";
  void align_elements(std::string const & type);
  void align_elements();
  %feature("docstring") get_elements_offsets "Returns the placements of all entries, an (N, 7) array [mm, mm, mm, 1, 1, 1, 1] of x, y, z and the quaternion w, x, y, z.";
  MatrixNd get_elements_offsets() const;
  %feature("docstring") set_elements_offsets "Sets the placements of all entries from M [mm, mm, mm, 1, 1, 1, 1], an (N, 7) array as get_elements_offsets gives it.";
  void set_elements_offsets(MatrixNd const & M);
  %feature("docstring") orbit_correction "
Corrects the orbit by singular value decomposition of the response matrix
and returns the bunch tracked through the corrected lattice.
R [mm per T mm]: the response matrix (get_response_matrix); omitted, it is
measured with a particle at the bunch's centroid and noise-free monitors.
target [mm]: the wanted readings, (nbpm, 2) (omitted: zero).
threshold [1]: singular values below threshold times the largest are
dropped (the largest is kept).";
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

%feature("docstring") Lattice_view "A stretch of a lattice, from one of its elements to another, tracked or autophased on its own.";
class Lattice_view {
 public:
  %feature("docstring") Lattice_view "Lattice_view(lattice, start, end): the stretch of lattice from the element start to the element end (None: the lattice's first or last).  Raises ValueError 'invalid lattice' when lattice is None and 'cannot find start element in lattice' when start or end is not one of its top-level entries.";
  Lattice_view(std::shared_ptr< Lattice > lattice, std::shared_ptr< Element > start, std::shared_ptr< Element > end);
  ~Lattice_view();

  %feature("docstring") track "Tracks a copy of the Beam or Bunch6d given through the stretch and returns the result.";
  Beam track(Beam beam);
  Bunch6d track(Bunch6d const & b);
  %feature("docstring") autophase "
Tracks the bunch b through the stretch, letting its RF elements and magnets
set their phases and strengths, each for the centroid of the alive
particles of the first bunch as they reach it.
Returns the momentum of the first particle at the end [MeV/c]; NaN when
none is left.";
  double autophase(Bunch6d const & b);
};
