#ifndef ZELVO_ELEMENTS_ELEMENT_HPP
#define ZELVO_ELEMENTS_ELEMENT_HPP

// The abstract base of every beamline element, and of the two containers
// Lattice and Volume, which are elements themselves.
//
// An element has a name, an aperture, a transverse extent, four step counts,
// a particle selector for its collective effects, per-bunch force buffers,
// links to the container that holds it and its own collective effects.  Its
// virtual interface is the contract between the containers and the elements:
// the tracking hooks (track0_initialize, track0, track0_finalize), the
// generic step schedule track_beam, the visitor hooks, autophasing, cloning,
// geometry and the field query.
//
// A concrete element implements accept_ (both forms) and clone, and either
//   - an analytic map: track0(particle, start_step, end_step, nsteps, part),
//     which moves one particle from step start_step to step end_step of
//     nsteps equal steps through the element, or
//   - a field: derive from GenericField and implement get_field; the
//     integration supplies track0.
// Elements that overload get_field, track0_initialize or track0_finalize
// bring the other forms into scope with using-declarations.
//
// How an analytic element is written.  The schedule (track_beam) runs the
// per-particle loop: it hands every alive particle to track0, on the worker
// threads, through ZLV::for_each_alive, and loses one without a positive Pc
// where it enters instead (track0_moving), so that track0 may take Pc > 0
// for granted.  The element
//   1. computes what does not depend on the particle once per tracking call,
//      on the calling thread, in track0_initialize (the Bunch6d or the Beam
//      form), from tracking_length() (get_length() read once for the call)
//      and its strengths, into members that track0 only reads;
//   2. keeps track0 a short, branch-poor kernel of the particle: test the
//      aperture at the start of each step (p.lost_at(S_m) where it fails),
//      apply the map, advance t and the lifetime;
//   3. writes any further whole-bunch pass of its own (an edge kick, a
//      frame change) as a kernel of ZLV::for_each_alive, never as a loop of
//      its own;
//   4. when its hooks neither read nor move the bunch and track0 maps each
//      particle on its own, vouches for that with tracked_alone_class, so
//      that lattices track it inside their stretches.
// A failure is one line calling ZLV::fail (runtime/failure.hpp).
//
// Units: positions mm, times mm/c, fields V/m and T; lengths, widths,
// heights and apertures are given in m at the setters and returned in m.
//
// Elements are shared objects: containers hold them through
// std::shared_ptr<Element>, clone() makes a deep copy.  The links to the
// parent lattice and volume are weak: they never keep a container alive and
// read as empty once it is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <valarray>
#include <vector>

#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "elements/aperture.hpp"
#include "elements/offset.hpp"
#include "elements/step_fraction.hpp"
#include "elements/transport_table.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vector_nd.hpp"
#include "runtime/constants.hpp"

class Beam;
class Bunch6d;
class CollectiveEffect;
class ConstVisitor;
class ElementClaims;
class FieldReading;
class Lattice;
class RecordColumns;
class Visitor;
class Volume;

class Element : public std::enable_shared_from_this<Element> {
  // First, beside the virtual table pointer: what every tracking call reads
  // and writes of every entry of a lattice (its claim, the set-up of its
  // particle map), so that a call over a long lattice touches few cache
  // lines per element.  None of it is copied.
  friend class ElementClaims;
  friend class FieldReading;
  // The call that holds the element and how often it took it, and the field
  // evaluations reading it (a copy is free).
  mutable std::atomic<ElementClaims const*> claim_owner{nullptr};
  mutable std::atomic<int> field_readers{0};
  mutable int claim_depth = 0;  // changed by the owner only
  // Set by track_beam for the duration of the call.
  double tracking_length_m = 0;
  // Set by begin_particle_map for the phases that follow.
  int call_nsteps = 1;
  bool call_exit_aperture = false;
  bool in_tracking_call = false;
  bool is_lattice_ = false;  // set by Lattice's constructors
  friend class Lattice;
  // The last pass of particle maps that began the element (first_in_pass).
  std::uint64_t pass_mark = 0;

 protected:
  // Next to them, what the walks of every call read too (the step counts,
  // the effects, the notices and the aperture: walk_facts, the host's
  // look for effects written in its language).
  int nsteps = 1;      // integration steps through the element
  int cfx_nsteps = 0;  // collective-effect kicks over the element
  int sc_nsteps = 0;   // space-charge kicks over the element
  int tt_nsteps = 0;   // transport-table rows recorded inside the element
  std::vector<std::shared_ptr<CollectiveEffect>> collective_effects;

 private:
  // The last notice said of each kind (never copied).
  mutable std::vector<std::pair<std::string, std::string>> notices_said;

 protected:
  Aperture aperture;

 public:
  using Field = std::pair<StaticVector<3>, StaticVector<3>>;  // (E in V/m, B in T)
  using FieldMatrices = std::pair<MatrixNd, MatrixNd>;         // n x 3 each: E (V/m), B (T)

  Element() = default;
  // Copies the aperture, the extent, the name, the step counts and the parent
  // links, and clones the collective effects (owned by the copy); the selector
  // is a fresh default one and the force buffers are empty.
  Element(Element const& o);
  // The same members as the copy; this element's own effects are released.
  // The selector and the force buffers stay as they were.
  Element& operator=(Element const& o);

  // ------------------------------------------------------ virtual interface
  // Per-bunch and per-beam set-up and tear-down around the particle steps of
  // one track_beam call; the beam forms call the bunch forms in bunch order.
  virtual void track0_initialize(Bunch6d&, bool /*backward*/) {}
  virtual void track0_finalize(Bunch6d&, bool /*backward*/) {}
  virtual void track0_initialize(Beam& beam, bool backward);
  virtual void track0_finalize(Beam& beam, bool backward);
  // Moves one alive particle from step start_step to step end_step of nsteps
  // (end_step < start_step when tracking backward).  Runs on worker threads:
  // part (< ZLV::number_of_threads) selects per-thread resources; it touches
  // no other particle.  The base does nothing.
  virtual void track0(Particle&, int /*start_step*/, int /*end_step*/, int /*nsteps*/,
                      unsigned long /*part*/) const {}
  // The generic step schedule (element_track_beam.cpp): maps the beam, in the
  // element's frame, from the entrance to the exit (from the exit to the
  // entrance when backward), with the space-charge kicks, collective-effect
  // kicks and transport-table rows spread evenly over the length.  Returns
  // the rows recorded inside the element.  Any failure inside throws
  // ZLV::INPUT_ERROR, after the failing part printed its reason (the reason
  // of an exception from outside the core, what() or its text, is printed
  // here); an interrupt (ZLV::Interrupted) and an error of the host
  // (ZLV::HostError) pass as they are.
  virtual TransportTable track_beam(Beam& beam, bool backward);

  // Whether track_beam, with the element's settings as they are now, moves
  // every particle on its own: the generic schedule with no event inside
  // the element (no table row, space-charge or collective-effect kick) and
  // set-up and tear-down hooks that neither read nor move the bunch.  A
  // container may then run the three phases below in place of track_beam,
  // several such elements per particle in one pass (the stretches of a
  // lattice), with the same results bit for bit.  The base says no; an
  // element opts in, and an element that overrides track_beam, reads the
  // bunch in its hooks, or calls into a host (a script's override) says no.
  // A class vouches for itself alone (tracked_alone_class): a class derived
  // from it, which may track otherwise (its own track_beam), vouches again or
  // is tracked as a whole.
  bool tracks_each_particle_alone() const { return typeid(*this) == tracked_alone_class() && tracks_alone_now(); }
  // track_beam of such an element in three phases.  begin (calling thread):
  // the call's length and step count, track0_initialize.  map_particle (any
  // thread, part < ZLV::number_of_threads): track0 over the whole element,
  // then the exit aperture, for one alive particle.  end (calling thread):
  // track0_finalize.  On a failure, abandon_particle_map instead of end
  // releases what begin set up.  The container moves the bunch S.
  void begin_particle_map(Beam& beam, bool backward);
  void map_particle(Particle& p, bool backward, unsigned long part) const {
    const int N = call_nsteps;
    if (backward)
      track0_moving(p, N, 0, N, part);
    else
      track0_moving(p, 0, N, N, part);
    if (call_exit_aperture && p.is_valid() && !is_particle_inside_aperture(p))
      p.lost_at(backward ? 0.0 : tracking_length_m);
  }
  void end_particle_map(Beam& beam, bool backward);
  // A container that begins the particle maps of many entries in one pass
  // begins each element once: true the first time an element is asked with
  // a pass number (next_pass(), one per pass), false after.  Asked by the
  // call that holds the element (ElementClaims), on its calling thread.
  bool first_in_pass(std::uint64_t pass) {
    if (pass_mark == pass) return false;
    pass_mark = pass;
    return true;
  }
  static std::uint64_t next_pass();
  // track0 for a particle that can move along the path.  The Pc of an
  // s-based particle is the size of its momentum (MeV/c), its direction that
  // of x' and y' along the path: one without a positive Pc (or with a NaN)
  // cannot follow the path, where an analytic map would take the sign of Pc
  // for that of its charge.  It is lost where the stretch starts (m from the
  // entrance, tracking_length() m at the exit), which for a particle that
  // arrives so is where it enters, as drifts, field elements and volumes
  // lose it.  Both the schedule and the particle maps above go through it.
  void track0_moving(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const {
    if (!(p.Pc > 0)) return p.lost_at(StepFraction(start_step, nsteps).of(tracking_length_m));
    track0(p, start_step, end_step, nsteps, part);
  }
  // The same rule for a chunk kernel: true when the record is to be left as
  // it is, either not alive or just lost at S_entrance_m (m) for want of a
  // positive Pc (lost is set then).
  static bool refused_at_entrance(Particle& p, double S_entrance_m, bool& lost) {
    if (!p.is_valid()) return true;
    if (p.Pc > 0) return false;
    p.lost_at(S_entrance_m);
    lost = true;
    return true;
  }
  virtual void abandon_particle_map();
  // The same over a chunk of records, between begin and end (any thread,
  // part as for map_particle): map_particle for every alive record of
  // records[0, n), the others left as they are; true when any of them was
  // lost in it.  A container that carries a chunk of particles through many
  // elements calls it once per element and chunk rather than map_particle
  // once per particle.  The base loops over map_particle; an element may
  // override it with a kernel over the chunk (its constants read once per
  // chunk) that gives every record the same numbers, bit for bit, as
  // map_particle, exit aperture included (call_steps, exit_aperture_of_call
  // and tracking_length tell the call's schedule).
  virtual bool map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const;
  // The same over a chunk held field by field (beam/record_columns.hpp),
  // between begin and end: map_chunk's numbers, bit for bit, for every alive
  // entry of the columns, changing only what RecordColumns lets a column
  // kernel change; true when any entry was lost in it.  maps_columns() tells
  // whether the call begun has a kernel of its own over the columns (a
  // container then keeps its chunks in columns across such entries); the
  // base has none and maps the records themselves (the columns written back,
  // map_chunk, read again).
  virtual bool maps_columns() const { return false; }
  virtual bool map_columns(RecordColumns& columns, bool backward, unsigned long part) const;
  // What map_particle does in the call begun (after begin_particle_map), so
  // that a container can skip or fuse it:
  //   general  anything (map_particle / map_chunk);
  //   drift    the exact field-free drift over tracking_length()
  //            (beam/drift_map.hpp) with no aperture: an alive particle
  //            without forward momentum (Pc not in (0, inf), slopes not
  //            finite) is lost at the entrance, the others drift; Pc, x'
  //            and y' never change;
  //   marker   the same over the length 0: only that loss, nothing moves
  //            (a marker after a drift or a marker changes nothing at all).
  enum class MapKind { general, drift, marker };
  virtual MapKind particle_map_kind() const { return MapKind::general; }
  // What a container's walk asks of an element before a call, read in one
  // visit (a call over a long lattice then reads each element once):
  // get_length(), tracks_each_particle_alone(), needs_autophase() of an
  // element that tracks alone (false for the others: a container's asks
  // its whole tree), and `plain`: drift or marker when the element is a
  // GenericField of the plain classes whose call would set up nothing but
  // the exact drift of MapKind over its length (GenericField::
  // begin_plain_map), general otherwise.  Valid until code of the host
  // runs or a setting changes.
  struct WalkFacts {
    double length_m = 0;  // m
    bool alone = false;
    bool autophase = false;
    MapKind plain = MapKind::general;
  };
  virtual WalkFacts walk_facts() const {
    WalkFacts facts;
    facts.length_m = get_length();
    facts.alone = tracks_each_particle_alone();
    facts.autophase = facts.alone && needs_autophase();
    return facts;
  }

  virtual ParticleSelector const& get_selector() const { return selector; }
  virtual void accept_(Visitor& v) = 0;
  virtual void accept_(ConstVisitor& v) const = 0;
  virtual bool needs_autophase() const { return false; }
  virtual void autophase(Particle const& /*reference*/) {}
  // A setting that no particle can be tracked through, said as the end of a
  // sentence about this element ("its length is not finite (inf m)"), or
  // empty.  A lattice whose first element loses a whole bunch names it
  // instead of suspecting the units of the bunch.  Here: the length.
  virtual std::string setting_not_finite() const;
  // The particles the element's collective effects have found at rest in
  // their material over their life (CollectiveEffect::get_stopped_count);
  // a lattice adds those of its entries.  A lattice whose first element
  // loses a whole bunch tells particles that stopped in an absorber from
  // particles lost otherwise by the count before and after the element.
  virtual std::uint64_t particles_stopped() const;
  virtual ~Element();
  virtual std::shared_ptr<Element> clone() const = 0;
  virtual void set_width(double w_m) { half_width = w_m * ZLV::mm_per_m / 2; }
  virtual void set_height(double h_m) { half_height = h_m * ZLV::mm_per_m / 2; }
  virtual double get_width() const { return 2 * half_width / ZLV::mm_per_m; }    // m
  virtual double get_height() const { return 2 * half_height / ZLV::mm_per_m; }  // m
  virtual double get_length() const { return 0; }                       // m
  // Step counts, whole numbers >= 0 (0: none of that kind; the schedule
  // always takes at least one step).  A negative count of space-charge or
  // collective-effect kicks is refused (ZLV::INPUT_ERROR, the element
  // unchanged); a negative table count stands for "a row after every entry"
  // in a lattice and for none in an element.
  virtual void set_tt_nsteps(int n) { tt_nsteps = n; }
  virtual void set_sc_nsteps(int n) { sc_nsteps = kick_count("set_sc_nsteps", "space-charge", n); }
  virtual void set_cfx_nsteps(int n) { cfx_nsteps = kick_count("set_cfx_nsteps", "collective-effect", n); }
  virtual void set_nsteps(int n) { nsteps = n; }
  // The field at (x, y, z) mm in the element's frame, z from the entrance,
  // at t mm/c.  Called concurrently from worker threads: it must not change
  // the element.  The base field is zero.
  virtual Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const;
  // The field at (x, y) mm across the element's reference path at s mm
  // along it from the entrance, at t mm/c, in the axes of the path there (z
  // along the path): what an s-based collective effect reads at a particle,
  // whose x, y, x', y' are given in those axes.  The frame of a straight
  // element is its Cartesian frame, so the base is get_field(x, y, s, t); a
  // bend gives the field of its body in its curvilinear frame.  Called
  // concurrently from worker threads, like get_field.
  virtual Field get_field_along_path(double x_mm, double y_mm, double s_mm, double t_mm) const {
    return get_field(x_mm, y_mm, s_mm, t_mm);
  }
  // The curvature (1/m) of the element's reference path at s mm along it
  // from the entrance: a particle at x mm across a path of curvature h runs
  // (1 + h x/1000) times the path's length (the frame bends towards -x for
  // h > 0).  What an s-based collective effect needs to turn a loss per unit
  // of flight into one per unit of the path (radiation).  Zero for a
  // straight element; a bend gives the curvature of its body.  Called
  // concurrently from worker threads, like get_field.
  virtual double get_path_curvature(double /*s_mm*/) const { return 0; }
  // The same at many points, in parallel: every vector has n elements or just
  // one (used for all points); other sizes print the reason and throw
  // ZLV::INPUT_ERROR.  n = 0 gives two empty matrices.  A point whose field
  // throws ends the call: a ZLV::EXCEPTION passes as it is, any other
  // exception has its reason printed and becomes ZLV::INPUT_ERROR.
  virtual FieldMatrices get_field(VectorNd const& x_mm, VectorNd const& y_mm, VectorNd const& z_mm,
                                  VectorNd const& t_mm) const;

  // ------------------------------------------------------------- aperture
  void set_aperture(double x_m, double y_m = -1, char const* shape = "circular") {
    aperture.set_aperture(x_m, y_m, shape);
  }
  void set_aperture_shape(char const* shape) { aperture.set_aperture_shape(shape); }
  char const* get_aperture_shape() const { return aperture.get_aperture_shape(); }
  double get_aperture_area() const { return aperture.get_aperture_area(); }  // m^2
  void set_aperture_x(double x_m) { aperture.set_aperture_x(x_m); }
  void set_aperture_y(double y_m) { aperture.set_aperture_y(y_m); }
  double get_aperture_x() const { return aperture.get_aperture_x(); }  // m
  double get_aperture_y() const { return aperture.get_aperture_y(); }  // m
  Aperture const& get_aperture() const { return aperture; }
  bool is_point_inside_aperture(double x_mm, double y_mm) const {
    return aperture.is_point_inside_aperture(x_mm, y_mm);
  }
  bool is_particle_inside_aperture(Particle const& p) const { return aperture.is_point_inside_aperture(p.x, p.y); }
  bool is_particle_inside_aperture(ParticleT const& p) const { return aperture.is_point_inside_aperture(p.X, p.Y); }

  // Asks the memory for the first `lines` cache lines (64 bytes) of the
  // element, which a walk over the entries of a lattice reads a few entries
  // later: such a walk then waits for the lines of several elements at once
  // rather than for each element's in turn.  The members every call reads
  // (above) are in the first three; eight hold those of the plain field
  // elements' settings.  Reads nothing (a prefetch beyond the object is
  // harmless).
  void prefetch_for_walk(int lines) const {
    char const* p = reinterpret_cast<char const*>(this);
    for (int k = 0; k < lines; ++k) __builtin_prefetch(p + 64 * k);
  }
  // Entries ahead of the one a walk is at whose lines it asks for.
  static constexpr std::size_t walk_ahead = 8;

  // Whether the element is a Lattice (set by the lattice's constructors,
  // never copied): what a walk over a tree of lattices asks of every entry,
  // at the cost of a read instead of a dynamic_cast.
  bool is_lattice() const { return is_lattice_; }

  // ------------------------------------------------------- name and counts
  std::string const& get_name() const { return name; }
  void set_name(std::string n) { name = std::move(n); }
  // n when it is 0 or more; else the refusal naming the setter.
  static int kick_count(char const* setter, char const* kind, int n);
  int get_nsteps() const { return nsteps; }
  int get_cfx_nsteps() const { return cfx_nsteps; }
  int get_sc_nsteps() const { return sc_nsteps; }
  int get_tt_nsteps() const { return tt_nsteps; }

  // ---------------------------------------------------- collective effects
  // Appends a clone of the effect, owned by this element (its owner link
  // names this element).  An empty pointer is refused (ZLV::ValueError).
  void add_collective_effect(std::shared_ptr<CollectiveEffect const> const& effect);
  void clear_collective_effects();
  std::vector<std::shared_ptr<CollectiveEffect>> const& get_collective_effects() const {
    return collective_effects;
  }

  // ----------------------------------------------------------- containers
  // The container that last took this element; empty when there is none or
  // when it no longer exists.  The containers set them when they take the
  // element (Lattice::append_ref, Volume::add_ref).
  // The parent lattice shares ownership when the lattice is held by a shared
  // pointer; the link to a lattice that no shared pointer holds (or to a
  // copy before its first edit) owns nothing and is valid while it lives.
  std::shared_ptr<Lattice> get_parent_lattice() const { return parent_lattice.lock(); }
  std::shared_ptr<Volume> get_parent_volume() const { return parent_volume.lock(); }
  void set_parent_lattice(std::shared_ptr<Lattice> const& lattice) { parent_lattice = lattice; }
  void set_parent_volume(std::shared_ptr<Volume> const& volume) { parent_volume = volume; }
  void clear_parent_lattice() { parent_lattice.reset(); }
  void clear_parent_volume() { parent_volume.reset(); }

  // --------------------------------------- position and placement (lattice)
  // S (m) of the element's entrance along the outermost lattice that holds
  // it (the summed lengths of the elements before it in walk order), plus
  // half its length for "center" or all of it for "exit" (any other text:
  // the entrance).  NaN without a parent.
  double get_S(std::string const& reference = "exit") const;
  // Every entry of the parent lattice holding this element gets
  // Offset::set_offsets(get_length(), x, y, z, roll, pitch, yaw, reference):
  // x, y, z in m, angles in rad.  Without a parent: the message on
  // ZLV::error() and ZLV::StateError; a bad reference: ZLV::ValueError
  // (Offset::check_reference); neither changes anything.
  void set_offsets(double x_m, double y_m, double z_m, double roll_rad = 0, double pitch_rad = 0,
                   double yaw_rad = 0, std::string const& reference = "entrance");
  // The first seven values of the first row (x, y, z in mm, quaternion w, x,
  // y, z, as get_offsets gives them) copied unchanged into every such entry.
  // A matrix whose first row holds fewer than seven values is refused
  // (ZLV::ValueError) and changes nothing.
  void set_offsets(MatrixNd const& row);
  // The Offset of the last entry holding this element; the identity when
  // none does.  Without a parent: the message and ZLV::StateError.
  Offset get_offsets() const;
  // set_offsets with six normal deviates of ZLV::rng of standard deviations
  // sx, sy, sz (mm) and sroll, spitch, syaw (mrad), drawn in this order.
  void scatter_element(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                       double syaw_mrad, std::string const& reference = "entrance");

  // ------------------------------------------ editing the parent container
  // Without the needed parent they print their message on ZLV::error() and
  // throw ZLV::StateError; an empty element or a bad reference is refused
  // (ZLV::ValueError); when no entry holds this element they change nothing.
  // remove: the first entry holding this element (its parent link stays).
  void remove();
  // The first entry holding this element keeps its Offset and takes e,
  // which becomes a child of the lattice and takes this element's name.
  void replace_with(std::shared_ptr<Element> e);
  // A new entry holding e itself (insert_ref) or a clone of it (insert) in
  // front of the first entry holding this element, placed by
  // Offset::set_offsets(e->get_length(), x, y, z, roll, pitch, yaw,
  // reference); the _after forms place it right behind that entry.
  void insert_ref(std::shared_ptr<Element> e) { insert_ref(e, 0, 0, 0, 0, 0, 0, "entrance"); }
  void insert_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m,
                  std::string const& reference = "entrance") {
    insert_ref(e, x_m, y_m, z_m, 0, 0, 0, reference);
  }
  void insert_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                  double pitch_rad, double yaw_rad, std::string const& reference = "entrance");
  void insert_ref_after(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                        double pitch_rad, double yaw_rad, std::string const& reference = "entrance");
  void insert(std::shared_ptr<Element const> e) { insert(e, 0, 0, 0, 0, 0, 0, "entrance"); }
  void insert(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m,
              std::string const& reference = "entrance") {
    insert(e, x_m, y_m, z_m, 0, 0, 0, reference);
  }
  void insert(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
              double pitch_rad, double yaw_rad, std::string const& reference = "entrance");
  void insert_after(std::shared_ptr<Element const> e) { insert_after(e, 0, 0, 0, 0, 0, 0, "entrance"); }
  void insert_after(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m,
                    std::string const& reference = "entrance") {
    insert_after(e, x_m, y_m, z_m, 0, 0, 0, reference);
  }
  void insert_after(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
                    double pitch_rad, double yaw_rad, std::string const& reference = "entrance");

  // ------------------------------------------------- in use by a call
  // Taken by a running tracking call (ElementClaims), or read by a running
  // field evaluation at many points (FieldReading).  See
  // elements/element_claims.hpp.
  bool in_use() const;
  // Taken or read by a call whose workers may be reading the element now
  // (the call is inside a parallel loop): a host refuses to change it then.
  bool in_use_by_running_loop() const;

  // ------------------------------------------------- notices on settings
  // A warning about the element's settings (idle effects, kicks that cannot
  // fall where their count asks, a missing engine) would come with every
  // tracking call of a ring's turns.  say_notice writes text (a whole line,
  // newline included) on ZLV::warning() unless the last notice of its kind
  // was the same text: once per element and setting.  settle_notice says
  // that the condition of the kind is gone, so that its return is told
  // again.  Called on the thread that tracks the element (one call at a
  // time, ElementClaims); a copy has said nothing yet.
  void say_notice(char const* kind, std::string const& text) const;
  void settle_notice(char const* kind) const;

 protected:
  // The element's length (m) for the running track_beam call: get_length()
  // read once, on the calling thread, before track0_initialize.  The schedule
  // advances S over exactly this length and an element's own steps cover it
  // (GenericField integrates over it), so S never runs over a stretch that
  // was not tracked.  Outside a call: get_length().
  double tracking_length() const { return in_tracking_call ? tracking_length_m : get_length(); }
  // The step count N of the generic schedule: the largest of the four
  // counts (a negative one counting as 0), at least 1.  Read once by every
  // tracking call of the element, which then reports effects that no step
  // will apply (warn_if_effects_idle).
  int schedule_steps() const;
  // Collective effects attached and no collective-effect step to apply them
  // (cfx_nsteps 0 or below): one warning naming the element and
  // set_cfx_nsteps.
  void warn_if_effects_idle() const;
  // No table row, space-charge kick or collective-effect kick inside the
  // element: the schedule is the one stretch from step 0 to step N.
  bool schedule_has_no_events() const {
    return tt_nsteps <= 0 && sc_nsteps <= 0 && (cfx_nsteps <= 0 || collective_effects.empty());
  }
  // A schedule of one step, no effects, no aperture and no notice said:
  // begin_particle_map would only set the call's length and one step, and
  // end_particle_map only clear them (nothing to warn of or settle).
  bool schedule_is_plain() const {
    return nsteps < 2 && tt_nsteps < 2 && sc_nsteps < 2 && cfx_nsteps < 2 && schedule_has_no_events() &&
           collective_effects.empty() && notices_said.empty() && !aperture.is_active();
  }
  // begin_particle_map and end_particle_map of such an element, for the
  // length (m) the call reads, without the virtual hooks (the caller knows
  // that they set up nothing more: GenericField::begin_plain_map).
  void begin_plain_schedule(double length_m) {
    tracking_length_m = length_m;
    in_tracking_call = true;
    call_nsteps = 1;
    call_exit_aperture = false;
  }
  void end_plain_schedule() { Element::abandon_particle_map(); }
  // The class whose track_beam is the generic schedule and whose hooks
  // neither read nor move the bunch, written by that class itself
  // (typeid(ThatClass)); void: none.  With its settings as they are now
  // (tracks_alone_now: no event inside, and what the class adds) it moves
  // each particle on its own.
  virtual std::type_info const& tracked_alone_class() const { return typeid(void); }
  virtual bool tracks_alone_now() const { return schedule_has_no_events(); }
  // The schedule of the call begun by begin_particle_map (for map_chunk
  // kernels): the step count N and whether the exit aperture is tested.
  int call_steps() const { return call_nsteps; }
  bool exit_aperture_of_call() const { return call_exit_aperture; }

  double half_width = std::numeric_limits<double>::infinity();   // mm
  double half_height = std::numeric_limits<double>::infinity();  // mm
  std::string name;
  ParticleSelector selector;
  // Scratch of track_beam, one matrix per bunch (one row of three force
  // components per particle): written by the space-charge engine and by each
  // collective effect, and the sum of the effects of one kick.
  std::valarray<MatrixNd> force;
  std::valarray<MatrixNd> force_sum;
  std::weak_ptr<Lattice> parent_lattice;
  std::weak_ptr<Volume> parent_volume;

 private:
  void copy_effects_from(Element const& o);
  void release_effects();
};

#endif
