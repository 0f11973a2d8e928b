#ifndef ZELVO_LATTICE_LATTICE_HPP
#define ZELVO_LATTICE_LATTICE_HPP

// The s-based beamline: an ordered list of entries, each an element placed
// one after the other along the reference path with its own displacement and
// rotation (Offset) relative to its nominal place.  A lattice is an Element
// itself, so lattices nest; a lattice never contains itself, directly or
// through nesting.
//
// Tracking (lattice_tracking.cpp) walks the entries forward or backward; for
// each it autophases the element when the element asks for it (reference:
// the average alive particle of bunch 0), moves the beam into the element's
// frame, lets the element's track_beam map it, moves it back, collects the
// lost particles (also those of a nested lattice, turned by its placement
// about its entrance) and records transport-table rows.  On top of that the
// lattice gives space-charge kicks (ZLV::SC_engine) and kicks of its own
// collective effects at the boundaries of sc_nsteps (cfx_nsteps) sections of
// equal length: half a section before the first, the mean of the adjacent
// sections at each boundary crossed, half a section after the last.
//
// Stretches: consecutive entries whose elements move each particle on its
// own (Element::tracks_each_particle_alone: drifts, magnets, field elements,
// with their placements and apertures), with no kick due between them, are
// tracked as one stretch: each chunk of particles, small enough to stay in
// the cache, goes through the frame changes and maps of the whole stretch in
// one parallel pass.  Table rows due inside a stretch are taken in the same
// pass, each chunk adding its alive particles to a row's statistics as it
// leaves the row's entry (ZLV::bunch_statistics::PassStatistics): the rows
// equal those taken of the whole bunch up to the rounding of sums grouped
// otherwise, and are the same bits on every thread count.  Autophasing
// elements, monitors, screens, elements with kicks or rows inside, elements
// written in Python, nested lattices and volumes are tracked one by one, the
// whole beam at a time.  Both ways give the same particles, bit for bit, and
// the same lost particles in the same order, for any thread count.
//
// Units: lengths, positions S and S_lost in m at this interface, offsets in m
// and rad at the setters (mm and a quaternion inside an Offset), particle
// coordinates in mm, mrad, mm/c, MeV/c.
//
// Ownership: entries share ownership of their elements.  The _ref operations
// store the caller's element itself (it may then sit in several lattices, or
// twice in one); the others store a private clone.  Every operation that puts
// an element into a lattice makes the lattice the element's parent (a weak
// link that never keeps the lattice alive).  An empty element pointer, an
// unknown placement reference and an element that holds this lattice are
// refused before anything changes: the reason on ZLV::error() and
// ZLV::ValueError.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "beam/beam.hpp"
#include "beam/particle.hpp"
#include "elements/element.hpp"
#include "elements/offset.hpp"
#include "elements/transport_table.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/vector_nd.hpp"

class Bpm;
class Coil;
class Corrector;
class Drift;
class Multipole;
class Quadrupole;
class RF_Field;
class SBend;
class Screen;
class Sextupole;
class Solenoid;
class TimeDependent_Field;
class Volume;

namespace ZLV {
// Whether lattices track by stretches (the default) or every entry on its
// own; the two give the same results, bit for bit.  For comparisons and
// benchmarks.
extern std::atomic<bool> lattice_stretches;
}  // namespace ZLV

class Lattice : public Element {
 public:
  // One entry: the placement of the element's own frame relative to its
  // nominal place (position mm, rotation quaternion; identity (0, 0, 0),
  // (1, 0, 0, 0)) and the element, never empty.
  struct Element_3d {
    Offset offset;
    std::shared_ptr<Element> element;
  };

  // Greater than 0: tracking shows "tracking in progress..." and a progress
  // bar on ZLV::info().
  int verbosity = 0;

  // ------------------------------------------------------------ construction
  // No entries; tt_nsteps -1 (one table row after every entry), nsteps 1,
  // sc_nsteps and cfx_nsteps 0.
  Lattice();
  // Deep copy: the Element part (parent links included), the transport table,
  // the lost particles, and every entry with its Offset and a clone of its
  // element whose parent is the new lattice.  No view markers, verbosity 0.
  Lattice(Lattice const& o);
  // The entries of a twiss table (lattice_from_twiss.cpp): one native
  // element per row (a small nested lattice where a row is several thin
  // parts at one place), placed with the row's TILT, and the SROTATIONs
  // before it, as roll about its entrance.  RF cavities take their t0 from
  // the table's design time (the reference at t = 0 at the start, at
  // beta0), so that a bunch whose reference starts at t = 0 sees LAG.
  // Bad input is reported on ZLV::error() and leaves the lattice empty;
  // nothing is thrown.
  explicit Lattice(std::string const& twiss_file);
  // Self-assignment changes nothing.  Otherwise the Element part, the entries
  // (deep-copied as above, parent: this lattice), the transport table and the
  // lost particles; this lattice keeps its markers and verbosity.
  Lattice& operator=(Lattice const& o);
  ~Lattice() override;
  std::shared_ptr<Element> clone() const override;

  // ---------------------------------------------------------------- entries
  // Appends e itself with the placement Offset::set_offsets(e->get_length(),
  // x, y, z, roll, pitch, yaw, reference) (x, y, z in m, angles in rad, pivot
  // "entrance", "center" or "exit"; another reference is reported and the
  // entry appended with the identity placement).  Refused with a message:
  // an empty pointer, and a lattice that is, or contains, this lattice.
  void append_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const& reference = "entrance");
  void append_ref(std::shared_ptr<Element> e) { append_ref(e, 0, 0, 0, 0, 0, 0, "entrance"); }
  void append_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m,
                  std::string const& reference = "entrance") {
    append_ref(e, x_m, y_m, z_m, 0, 0, 0, reference);
  }
  // The same with a clone of e (an empty pointer is refused).
  void append(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const& reference = "entrance");
  void append(std::shared_ptr<Element const> e) { append(e, 0, 0, 0, 0, 0, 0, "entrance"); }
  void append(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m,
              std::string const& reference = "entrance") {
    append(e, x_m, y_m, z_m, 0, 0, 0, reference);
  }
  // Appends every entry of other, in order, with its Offset: insert with a
  // clone of each element, insert_ref with the element itself.  Each stored
  // element's parent becomes this lattice.  other may be this lattice: each
  // entry it had before the call is appended once.  insert_ref refuses (with
  // a message, nothing changed) when an entry of other is, or contains, this
  // lattice.
  void insert(std::shared_ptr<Lattice const> other);
  void insert_ref(std::shared_ptr<Lattice> other);

  std::size_t size() const { return elements.size(); }  // top-level entries
  std::vector<Element_3d> const& get_entries() const { return elements; }
  // The element of top-level entry i (shared, not copied); i >= size()
  // throws std::out_of_range("error: index out of range").
  std::shared_ptr<Element> get_element(std::size_t i) const;

  // Editing around a top-level entry (pointer identity).  They report a
  // missing element only by their false result (an empty or self-containing
  // new element is refused with a message, false).
  std::vector<Element_3d>::const_iterator find_element(Element const* e) const;
  // Removes the first entry holding e; e's parent link is left as it was.
  bool remove_element(Element const* e);
  // The first entry holding old keeps its Offset and takes e, which becomes
  // a child of this lattice and takes old's name.
  bool replace_element(Element const* old, std::shared_ptr<Element> e);
  // A new entry made as by append_ref, in front of (behind) the first entry
  // holding pos.  Nothing changes (not even e's parent) when pos is not an
  // entry.
  bool insert_element(Element const* pos, std::shared_ptr<Element> e, double x_m, double y_m, double z_m,
                      double roll_rad, double pitch_rad, double yaw_rad, std::string const& reference);
  bool insert_element_after(Element const* pos, std::shared_ptr<Element> e, double x_m, double y_m,
                            double z_m, double roll_rad, double pitch_rad, double yaw_rad,
                            std::string const& reference);

  // True when e is this lattice or a lattice or volume that holds it at any
  // depth (through volumes placed in lattices and lattices in volumes).
  bool would_contain_itself(Element const* e) const;

  // Every entry in order, each nested lattice's own list right after its
  // entry (depth first; volumes are not entered).  The pointers stay valid
  // until a lattice of the tree is edited.
  std::vector<Element_3d*> recursive_get_elements_3d();
  std::vector<Element_3d const*> recursive_get_elements_3d() const;
  // The same restricted to the entries whose element is a T.
  template <class T>
  std::vector<Element_3d*> recursive_get_elements_3d();

  // ----------------------------------------------------------- the element
  double get_length() const override;  // m: sum of the entries' lengths (offsets take no part)
  std::uint64_t particles_stopped() const override;  // its own effects' and its entries'

  // Passed on to every top-level entry's element; the lattice's own extent
  // is not changed.
  void set_width(double w_m) override;
  void set_height(double h_m) override;
  // Of the first entry's element; +inf for an empty lattice.
  double get_width() const override;
  double get_height() const override;
  // Store n; n = 0 is also passed on to every top-level entry's element (a
  // nested lattice passes it on to its own entries in turn).
  void set_tt_nsteps(int n) override;
  void set_sc_nsteps(int n) override;
  void set_cfx_nsteps(int n) override;

  // visit(Lattice*) with this lattice, then for each entry: should_stop()
  // ends the walk, otherwise the entry's element accepts the visitor (nested
  // lattices are walked depth first).
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  void accept(Visitor& v) { accept_(v); }
  void accept(ConstVisitor& v) const { accept_(v); }

  // --------------------------------------------------------------- tracking
  // Take the lattice's tree for the call (elements/element_claims.hpp: a
  // tree another running call holds is refused, nothing changed), empty the
  // lost list and the transport table, record the incoming beam when
  // tt_nsteps is not 0, track (forward from the first entry, or backward
  // from the last; between the view markers when they are set) and return
  // the beam.  An exception of an element, a kick or a frame change reaches
  // the caller; the lost list keeps what was collected so far.
  Beam track(Beam beam);
  Beam btrack(Beam beam);
  // A one-bunch beam made from a copy of b (Bunch6d::copy_for_run, the one
  // copy of the call), tracked; its bunch 0 handed back.
  Bunch6d track(Bunch6d const& b);
  Bunch6d btrack(Bunch6d const& b);
  // track(b); the momentum Pc (MeV/c) of the first particle of the tracked
  // bunch, NaN when none is left.  RF elements and magnets that need their
  // phase or strength set it on the way.
  double autophase(Bunch6d const& b);
  // The loop itself (also how an enclosing lattice tracks this one): tracks
  // the beam in place and returns the rows recorded; transport_table is not
  // touched and lost_particles only grows.
  TransportTable track_beam(Beam& beam, bool backward) override;

  // Reference time t0 (mm/c, state set) of every TimeDependent_Field of the
  // lattice tree, or unset_t0() on each of them: nested lattices at any
  // depth, the elements placed directly in a volume of the tree, and the
  // trees of lattices placed as one element in such a volume.
  void set_t0(double t0_mm);
  void unset_t0();

  // ---------------------------------------------------------------- results
  // One row per particle lost in the last track/btrack (nested lattices
  // included), in order of collection, 11 columns: x (mm), x' (mrad), y (mm),
  // y' (mrad), t (mm/c), P (MeV/c), S where lost (m), mass (MeV/c^2), Q (e),
  // N, id.  None lost: the empty matrix.
  MatrixNd get_lost_particles() const;
  std::vector<Particle> const& get_lost_particle_list() const { return lost_particles; }
  // One matrix per bunch of the recorded table, columns by format string.
  std::vector<MatrixNd> get_transport_table(char const* format = "%S %mean_x %mean_y %emitt_x %emitt_y") const {
    return transport_table.get_transport_table(format);
  }
  TransportTable const& get_transport_table_object() const { return transport_table; }

  // ---------------------------------------------------------------- queries
  // Every element of class T (or derived from it) in walk order: each entry,
  // then, for a nested lattice, its own results (depth first; a matching
  // nested lattice comes before its contents), for a volume the elements of
  // class T placed directly in it.  Shared with the entries.
  template <class T>
  std::vector<std::shared_ptr<T>> get_elements() const;
  template <class T>
  std::size_t element_count() const;

  // Each as a non-const and a const member giving the same list.
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements();
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles();
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
  std::vector<std::shared_ptr<Corrector>> get_correctors();
  std::vector<std::shared_ptr<Corrector>> get_correctors() const;
  std::vector<std::shared_ptr<Multipole>> get_multipoles();  // correctors included
  std::vector<std::shared_ptr<Multipole>> get_multipoles() const;
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles();
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
  std::vector<std::shared_ptr<Solenoid>> get_solenoids();
  std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
  std::vector<std::shared_ptr<Lattice>> get_lattices();
  std::vector<std::shared_ptr<Lattice>> get_lattices() const;
  std::vector<std::shared_ptr<Volume>> get_volumes();
  std::vector<std::shared_ptr<Volume>> get_volumes() const;
  std::vector<std::shared_ptr<SBend>> get_sbends();
  std::vector<std::shared_ptr<SBend>> get_sbends() const;
  std::vector<std::shared_ptr<Drift>> get_drifts();
  std::vector<std::shared_ptr<Drift>> get_drifts() const;
  std::vector<std::shared_ptr<Coil>> get_coils();
  std::vector<std::shared_ptr<Coil>> get_coils() const;
  std::vector<std::shared_ptr<Screen>> get_screens();
  std::vector<std::shared_ptr<Screen>> get_screens() const;
  std::vector<std::shared_ptr<Bpm>> get_bpms();
  std::vector<std::shared_ptr<Bpm>> get_bpms() const;
  std::size_t get_ncorrectors() const;
  std::size_t get_nbpms() const;

  // What the screens of the tree recorded in the last pass, sorted by S
  // (ScreenCollector): every screen's whole beam (an empty beam for one that
  // recorded nothing), or its first bunch (a bunch without particles then).
  std::vector<Beam> get_beam_at_screens() const;
  std::vector<Bunch6d> get_bunch_at_screens() const;

  // The elements whose whole name matches the shell pattern (fnmatch without
  // flags: '*' and '?' also match '/' and a leading '.', a backslash quotes
  // the next character), in walk order; volumes are not searched.
  std::vector<std::shared_ptr<Element>> get_elements_by_name(char const* pattern) const;
  std::vector<std::shared_ptr<Element>> get_elements_by_name(char const* pattern);

  // ---------------------------------------------- monitors and correctors
  // (lattice_orbit.cpp).  Monitors are the Bpm elements of get_bpms(),
  // correctors the Corrector elements of get_correctors(), both in that
  // order (nested lattices included); each call collects them anew.  Row i
  // of every monitor matrix belongs to monitor i, row i of every corrector
  // matrix to corrector i.  Readings in mm, resolutions in mm, strengths
  // (hx, hy) in T mm as Corrector::set_strength/get_strength take them.
  //
  // One (x, y) row per monitor, with new noise from ZLV::rng at every call
  // (monitor by monitor); the empty matrix without monitors.
  MatrixNd get_bpm_readings() const;
  // Every monitor's position resolution (time resolutions stay); monitor i
  // gets r_mm[i].  A vector that does not hold one value per monitor is
  // refused (the reason on ZLV::error(), ZLV::ValueError) and changes nothing.
  void set_bpm_resolution(double r_mm);
  void set_bpm_resolution(VectorNd const& r_mm);
  VectorNd get_bpm_resolution() const;  // one per monitor, empty without monitors
  // One (hx, hy) row per corrector; the empty matrix without correctors.
  MatrixNd get_correctors_strengths() const;
  // Corrector i gets the strengths (H(i, 0), H(i, 1)), or grows by them (as
  // Corrector::vary_strength), as its one coefficient.  A matrix that is not
  // ncorrectors x 2 (an empty one included) is refused (the reason on
  // ZLV::error(), ZLV::ValueError) and changes nothing.
  void set_correctors_strengths(MatrixNd const& H);
  void vary_correctors_strengths(MatrixNd const& dH);
  void reset_correctors();  // every corrector at (0, 0)

  // The orbit response matrix R, (2 nbpm) x (2 ncorr): rows 0 .. nbpm-1 the
  // x readings, nbpm .. 2 nbpm-1 the y readings; column j < ncorr the
  // derivative by corrector j's hx, ncorr + j by its hy (mm per T mm),
  // measured by central differences of +-excitation (T mm), four trackings
  // of the bunch per corrector.  The strengths are set back afterwards.  A
  // failure while tracking or reading is reported ("the beam was lost ..."),
  // the corrector being measured is set back, and R is returned with the
  // columns measured so far (the others NaN).  An excitation of 0 or not
  // finite is refused (ZLV::ValueError) before anything is tracked; a
  // lattice without monitors or correctors gives the empty matrix.
  MatrixNd get_response_matrix(Bunch6d const& bunch, double excitation = 0.001);
  // Orbit correction by singular value decomposition of R (GSL's one-sided
  // Jacobi SVD; for fewer monitors than correctors that of R^T): singular
  // values at or below threshold times the largest are dropped, the largest
  // is always kept.  The bunch is tracked, its readings minus the target
  // (nbpm x 2; zero when empty) stacked as (all x, all y), R k = b solved in
  // the least-squares sense, corrector i varied by (-k_i, -k_(ncorr+i)), and
  // the bunch tracked through the corrected lattice returned.  An R that is
  // not (2 nbpm) x (2 ncorr), a non-empty target that is not nbpm x 2, a
  // non-finite R, a failed decomposition or a solution that is not finite
  // (readings NaN) print the reason and throw ZLV::INPUT_ERROR with the
  // correctors unchanged; tracking failures reach the caller.
  Bunch6d orbit_correction(MatrixNd const& R, MatrixNd const& target, Bunch6d const& bunch,
                           double threshold = 0.001);
  Bunch6d orbit_correction(MatrixNd const& R, Bunch6d const& bunch, double threshold = 0.001);
  // R measured with a one-particle bunch at the centroid of bunch (its mean
  // coordinates, mass, charge and total charge) and noise-free monitors
  // (the resolutions are restored afterwards), then the correction above.
  Bunch6d orbit_correction(Bunch6d const& bunch, double threshold = 0.001);

  // ------------------------------------------------ placements of entries
  // (lattice_scatter.cpp).  All entries: recursive_get_elements_3d() (a
  // nested lattice's entry, then its own entries; volumes not entered).
  // Entries of a type: those of "bpm", "sbend", "volume", "lattice",
  // "absorber", "solenoid", "sextupole", "multipole" (correctors included),
  // "corrector", "quadrupole" or "rf_element" (RF_Field and derived), in the
  // same order.  An unknown type name is refused ("couldn't find elements of
  // type '<type>' in the lattice", ZLV::ValueError); a known type without
  // entries is reported with the same line and changes nothing.  A bad
  // reference is refused (Offset::check_reference) before any deviate is
  // drawn.
  //
  // Each entry in list order gets Offset::set_offsets(element length, x, y,
  // z, roll, pitch, yaw, reference) from six Gaussian deviates of ZLV::rng
  // drawn in that order, with the standard deviations sx, sy, sz (mm) and
  // sroll, spitch, syaw (mrad); misalignments replace, never accumulate.
  void scatter_elements(std::string const& type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                        double spitch_mrad, double syaw_mrad, std::string const& reference = "entrance");
  void scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                        double syaw_mrad, std::string const& reference = "entrance");
  // The nominal placement (identity Offset).
  void align_elements(std::string const& type);
  void align_elements();
  // One row per entry (all entries): x, y, z (mm), quaternion w, x, y, z, as
  // stored; the empty matrix without entries.  set_elements_offsets copies
  // the rows back unconverted (the quaternion is not normalised); a matrix
  // that is not N x 7 is refused (ZLV::ValueError) and changes nothing.
  MatrixNd get_elements_offsets() const;
  void set_elements_offsets(MatrixNd const& M);

  // The sum of the fields (E V/m, B T) of the entries whose nominal stretch
  // [z0, z1] (mm along the lattice axis) holds z: each element evaluated at
  // (x, y, z - z0, t) on its nominal place, offsets taking no part; a point
  // on a boundary gets the fields of both; outside [0, 1000 L] zero.
  using Element::get_field;
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // The same along the lattice's reference path, s mm from its entrance:
  // each entry's get_field_along_path at (x, y, s - s0, t), so that a bend
  // gives its field in its curvilinear frame.
  Field get_field_along_path(double x_mm, double y_mm, double s_mm, double t_mm) const override;
  // The curvature (1/m) of the entry whose nominal stretch holds s (mm along
  // the lattice axis), at s - s0; on a boundary the mean of the two (entries
  // without length take no part); 0 outside [0, 1000 L].
  double get_path_curvature(double s_mm) const override;

  // ------------------------------------------------------------- view marks
  // Set by Lattice_view for the duration of one call: tracking starts at the
  // entry holding start_element and ends after the entry holding
  // end_element.  Empty at all other times.
  void set_view_markers(std::shared_ptr<Element> start, std::shared_ptr<Element> end);
  void clear_view_markers();


 private:
  void adopt(Element& e) const;  // e's parent becomes this lattice
  void copy_entries_from(Lattice const& o);
  void check_element(Element const* e, char const* caller) const;
  Element_3d make_entry(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                        double pitch_rad, double yaw_rad, std::string const& reference) const;
  // Every element of the tree in walk order (entries, nested lattices right
  // after their entry); f(std::shared_ptr<Element> const&).
  template <class F>
  void walk_tree(F&& f) const;
  // The elements of class T placed directly in a volume entry (its monitors
  // for T = Bpm) follow that entry in the typed queries and counts; the
  // lattices and volumes placed in it as one element are not searched.
  // volume_elements: the elements placed directly in a Volume (the monitors
  // with monitors = true), none for any other element.
  static std::vector<std::shared_ptr<Element>> volume_elements(Element const& entry, bool monitors);
  template <class T>
  static void add_volume_elements(Element const& entry, std::vector<std::shared_ptr<T>>& out) {
    for (std::shared_ptr<Element> const& e : volume_elements(entry, std::is_same<T, Bpm>::value))
      if (auto t = std::dynamic_pointer_cast<T>(e)) out.push_back(std::move(t));
  }

  std::vector<Element_3d> elements;
  TransportTable transport_table;
  std::vector<Particle> lost_particles;
  std::shared_ptr<Element> start_element;
  std::shared_ptr<Element> end_element;
  // The children's parent link while the lattice has no shared owner: it
  // owns nothing but a token, so the links expire with the lattice.
  std::shared_ptr<Lattice> self_link;

  // track and btrack once the tree is taken (ElementClaims); Lattice_view
  // takes it before it sets the markers.
  Beam track_claimed(Beam beam, bool backward);
  // Pc (MeV/c) of the first particle of bunch 0 of a tracked beam; NaN when
  // there is none.
  static double first_momentum(Beam const& tracked);

  friend class LatticeLoop;  // the tracking loop (lattice_tracking.cpp)
  friend class Lattice_view;
};

// ------------------------------------------------------------- templates

template <class F>
void Lattice::walk_tree(F&& f) const {
  for (Element_3d const& entry : elements) {
    if (!entry.element) continue;
    f(entry.element);
    if (auto const* nested = dynamic_cast<Lattice const*>(entry.element.get())) nested->walk_tree(f);
  }
}

template <class T>
std::vector<std::shared_ptr<T>> Lattice::get_elements() const {
  std::vector<std::shared_ptr<T>> out;
  walk_tree([&](std::shared_ptr<Element> const& e) {
    if (auto t = std::dynamic_pointer_cast<T>(e)) out.push_back(std::move(t));
    add_volume_elements<T>(*e, out);
  });
  return out;
}

template <class T>
std::size_t Lattice::element_count() const {
  return get_elements<T>().size();
}

template <class T>
std::vector<Lattice::Element_3d*> Lattice::recursive_get_elements_3d() {
  std::vector<Element_3d*> out;
  for (Element_3d* entry : recursive_get_elements_3d())
    if (dynamic_cast<T*>(entry->element.get()) != nullptr) out.push_back(entry);
  return out;
}

#endif
