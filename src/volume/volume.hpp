#ifndef ZELVO_VOLUME_VOLUME_HPP
#define ZELVO_VOLUME_VOLUME_HPP

// A region of space in which elements, the elements of whole lattices and the
// placements of other volumes are set down anywhere, each with a position and
// a rotation, and through which bunches are tracked in time through the sum
// of all their fields (the Lorentz force, with the Thomas-BMT precession of
// the spin).
//
// Geometry.  Positions inside the volume are in mm, times in mm/c; the public
// placing calls and lengths take metres and radians.  A rotation from three
// angles is q = qz(roll) qy(yaw) qx(pitch): a vector of the element's frame
// is turned first by pitch about x, then by yaw about y, then by roll about
// z.  Every placed element has an entrance frame (its nominal place), an
// offset (misalignment, the identity unless it came from a lattice entry) and
// the effective frame field_frame = frame * offset in which its field is
// evaluated.  The volume is bounded by two planes, s0 (entrance) and s1
// (exit), the local z = 0 planes of two frames; placing an element pushes s0
// upstream of its entrance and s1 downstream of its exit.
//
// Tracking (volume_tracking.cpp).  A time-based beam (BeamT) in volume
// coordinates is integrated in steps of the beam clock with the volume's own
// TrackingOptions; particles are emitted at their t0 and absorbed at their
// t1; losses (the volume aperture, an undefined field, the end of a lifetime)
// go to the lost list; particles leaving through s0 or s1 are integrated
// exactly onto the plane and recorded there as s-based bunches; space-charge
// (ZLV::SC_engine) and collective-effect kicks are given at their intervals,
// with half kicks at both ends; a particle crossing an end plane of a
// hard-edge solenoid (radius 0), or of a field element with end-field kicks
// on (the RF structures by default), gets the kick of the radial end field
// that the jump of its Ez and Bz there asks for (volume_hard_edges.hpp).
// Autophasing phases the RF elements in the order the reference particle
// meets them (volume_autophase.cpp).  An s-based beam is converted on s0 and read
// back at s1.
//
// Ownership: placements share ownership of their elements.  add_ref places
// the caller's element (or the elements of the caller's lattice or volume)
// themselves, add places clones.  A volume never holds itself, directly or
// through a lattice or volume placed in it.  Placing makes the volume the
// element's parent volume (a weak link).
//
// Threads: get_field is called concurrently from the integrator's parts and
// only reads the volume.  One volume runs one tracking at a time: a second
// tracking call while one is running (from another thread, or from inside a
// user field or effect) is refused with a message and ZLV::INPUT_ERROR.  A
// run takes the elements placed in it for its duration
// (elements/element_claims.hpp): a run whose elements another running call
// holds is refused the same way.

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "elements/element.hpp"
#include "elements/placed_elements.hpp"
#include "elements/transport_table.hpp"
#include "numerics/frame.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/static_vector.hpp"
#include "volume/tracking_options.hpp"

class Bpm;
class Corrector;
namespace ZLV {
namespace volume {
class EffectResidence;
}
}  // namespace ZLV
class Coil;
class Lattice;
class Multipole;
class Quadrupole;
class RF_Field;
class Screen;
class Sextupole;
class Solenoid;

class Volume : public Element, public TrackingOptions, public PlacedElements {
 public:
  // The record of one placed element.
  struct Placement {
    Frame frame;        // nominal frame of the element's entrance, volume coordinates (mm)
    Frame offset;       // misalignment relative to frame
    Frame field_frame;  // frame * offset: where the field is evaluated and effects act
    std::shared_ptr<Element> element;
    bool boundless = false;  // the element is a Boundless: its field counts outside [0, length) too
    double length = 0;       // mm, the element's length when the record was built

    Placement() = default;
    Placement(Frame const& F, std::shared_ptr<Element> e);
    Placement(Frame const& F, Frame const& G, std::shared_ptr<Element> e);
  };

  // A screen plane of the volume's own (no Screen element), or a plane with
  // the Screen it belongs to.
  struct ScreenFrame {
    Frame frame;
    std::shared_ptr<Screen> screen;
  };

  // ------------------------------------------------------------ construction
  // Empty; the Element defaults and the TrackingOptions defaults.
  Volume();
  // Deep copy: the Element part, the options, every placement with a clone of
  // its element (whose parent volume is the new volume), the planes, the
  // length, the static fields, the results and the lost particles.
  Volume(Volume const& o);
  Volume& operator=(Volume const& o);
  ~Volume() override;
  std::shared_ptr<Element> clone() const override;

  // Empties the placements, the results, the screen frames and the lost
  // particles, and puts s0 and s1 back at the identity.  The length, the
  // options and the static fields stay.
  void clear();

  // ---------------------------------------------------------------- placing
  // x, y, z in m, roll, pitch, yaw in rad; reference "entrance", "center" or
  // "exit" (the point of the element at (x, y, z)).  add_ref places the
  // element itself, the entries of the lattice laid end to end (a bend
  // turning the following ones), or the placements of the other volume
  // composed with the given frame; add does the same with clones.  Another
  // reference (Offset::check_reference), an empty pointer, and a lattice or
  // volume that is or holds this volume are refused (the reason on
  // ZLV::error(), ZLV::ValueError) and change nothing.
  void add_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
               double yaw_rad, std::string const& reference = "entrance");
  void add_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, std::string const& reference = "entrance");
  void add_ref(std::shared_ptr<Lattice> l, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
               double yaw_rad, std::string const& reference = "entrance");
  void add_ref(std::shared_ptr<Lattice> l, double x_m, double y_m, double z_m, std::string const& reference = "entrance");
  void add_ref(std::shared_ptr<Volume> v, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
               double yaw_rad, std::string const& reference = "entrance");
  void add_ref(std::shared_ptr<Volume> v, double x_m, double y_m, double z_m, std::string const& reference = "entrance");
  void add(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
           double yaw_rad, std::string const& reference = "entrance");
  void add(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, std::string const& reference = "entrance");
  void add(std::shared_ptr<Lattice const> l, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
           double yaw_rad, std::string const& reference = "entrance");
  void add(std::shared_ptr<Lattice const> l, double x_m, double y_m, double z_m, std::string const& reference = "entrance");
  void add(std::shared_ptr<Volume const> v, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
           double yaw_rad, std::string const& reference = "entrance");
  void add(std::shared_ptr<Volume const> v, double x_m, double y_m, double z_m, std::string const& reference = "entrance");

  // True when e is this volume, or a lattice or volume holding it at any depth.
  bool would_contain_itself(Element const* e) const;

  // (The short forms are defined out of line: Lattice is incomplete here.)

  // The placement records (monitors are in the second list only).
  std::vector<Placement> const& get_element_placements() const { return elements; }
  std::vector<Placement> const& get_bpm_placements() const { return bpms; }

  // ----------------------------------------------------------------- planes
  // A plane set here moves again with a later placement whose entrance lies
  // upstream of s0 or whose exit lies downstream of s1 (grow_planes).
  Frame const& get_s0() const override { return s0; }
  Frame const& get_s1() const { return s1; }
  // z in m: origin (0, 0, 1000 z), no rotation.
  void set_s0(double z_m);
  void set_s1(double z_m);
  // Origin 1000 (x, y, z) mm, no rotation.
  void set_s0(double x_m, double y_m, double z_m);
  void set_s1(double x_m, double y_m, double z_m);
  // Origin 1000 (x, y, z) mm, rotation from the three angles (rad).
  void set_s0(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  void set_s1(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad);
  // One row or one column: its first value is z in m.  Larger: its first
  // seven stored values are origin x, y, z (mm) and quaternion w, x, y, z.
  // An empty matrix, or a larger one of fewer than seven values, is refused
  // with a message and ZLV::INPUT_ERROR, the plane unchanged.
  void set_s0(MatrixNd const& m);
  void set_s1(MatrixNd const& m);
  // The frame of the reference particle of the bunch after tracking it for
  // dt_mm (mm/c; 0: no tracking): get_frame_from_tracking.  A bunch without
  // alive particles, or a reference particle lost in the run, is refused
  // with a message and ZLV::INPUT_ERROR, the plane unchanged.
  void set_s0(Bunch6dT const& bunch, double dt_mm = 0);
  void set_s1(Bunch6dT const& bunch, double dt_mm = 0);

  // ------------------------------------------------------ length and fields
  // m: the length set by set_length, or (NaN, the default) the distance
  // between the origins of s0 and s1.
  double get_length() const override;
  void set_length(double L_m) { length = L_m; }
  StaticVector<3> get_static_Efield() const { return static_Efield; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }  // T
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }

  // Reference time t0 (mm/c, state set) of every TimeDependent_Field placed,
  // or unset_t0() of each.
  void set_t0(double t0_mm);
  void unset_t0();

  // ---------------------------------------------------------------- queries
  // The summed field at (x, y, z) mm, volume coordinates, time t mm/c: the
  // static fields plus each placement's field evaluated in its field_frame
  // and turned back, for the placements that contain the point (0 <= z' <
  // length, or boundless).  A point inside an element but outside its
  // aperture, or an element field whose Ex is NaN, gives six NaN.
  using Element::get_field;
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  bool needs_autophase() const override;
  std::size_t size() const { return elements.size(); }  // monitors not counted

  // Every placed element whose dynamic type is T or derived from it, in
  // placement order (monitors for T = Bpm), sharing ownership.
  template <class T>
  std::vector<std::shared_ptr<T>> get_elements() const;
  template <class T>
  std::size_t element_count() const {
    return get_elements<T>().size();
  }
  std::size_t get_nbpms() const;
  std::size_t get_ncorrectors() const;
  std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
  std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
  std::vector<std::shared_ptr<Multipole>> get_multipoles() const;
  std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
  std::vector<std::shared_ptr<Corrector>> get_correctors() const;
  std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
  std::vector<std::shared_ptr<Screen>> get_screens() const;
  std::vector<std::shared_ptr<Coil>> get_coils() const;
  std::vector<std::shared_ptr<Bpm>> get_bpms() const;
  // Elements whose name matches the shell pattern (fnmatch, no flags):
  // placements first, then monitors.
  std::vector<std::shared_ptr<Element>> get_elements_by_name(char const* pattern) const;

  // Visitors: accept_ visits the volume itself only; accept visits the volume,
  // then each placed element in order (should_stop() asked before each).
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  void accept(Visitor& v);
  void accept(ConstVisitor& v) const;

  // --------------------------------------------------------------- tracking
  // Time-based: the beam at the end of the run (volume coordinates).  btrack
  // runs backward in time (dt_mm made negative for the call, positive after
  // it, on every path).  The forms with options use them for the call and
  // put the volume's own back afterwards, also when the call throws.  The
  // one-bunch forms track the bunch alone; a run that records nothing gives
  // an empty bunch.  A beam without bunches comes back unchanged.
  BeamT track(BeamT const& beam);
  BeamT btrack(BeamT const& beam);
  BeamT track(BeamT const& beam, TrackingOptions const& options);
  BeamT btrack(BeamT const& beam, TrackingOptions const& options);
  Bunch6dT track(Bunch6dT const& bunch);
  Bunch6dT btrack(Bunch6dT const& bunch);
  Bunch6dT track(Bunch6dT const& bunch, TrackingOptions const& options);
  Bunch6dT btrack(Bunch6dT const& bunch, TrackingOptions const& options);
  // s-based: converted on s0 (emitted when the particles reach it), tracked,
  // and the bunches recorded at s1 returned, with S = S of the first input
  // bunch + get_length().
  Beam track(Beam const& beam);
  Beam track(Beam const& beam, TrackingOptions const& options);
  Bunch6d track(Bunch6d const& bunch);
  Bunch6d track(Bunch6d const& bunch, TrackingOptions const& options);

  // Autophasing of the placed RF elements; the final momentum (MeV/c).
  double autophase(Bunch6dT const& bunch);
  double autophase(Bunch6d const& bunch);
  double autophase(Bunch6dT const& bunch, TrackingOptions const& options);
  double autophase(Bunch6d const& bunch, TrackingOptions const& options);
  void autophase(Particle const& reference) override;

  // The volume as an element of a lattice: the beam converted on s0 (s1
  // backward), tracked, and replaced by the bunches recorded at s1 (s0).
  TransportTable track_beam(Beam& beam, bool backward) override;

  // The integrator itself, on a working copy of the beam; set_screen_t0:
  // crossings of Screen elements with t0 unset set their t0 and nothing is
  // recorded at screens (autophasing).
  BeamT track_beamt(BeamT beam, bool set_screen_t0 = false);

  // The frame of the bunch's reference particle after tracking it for dt_mm
  // (mm/c): origin at its position, z axis along its momentum.  dt_mm = 0:
  // the frame of the average particle, without tracking.  A bunch without
  // alive particles, or a reference particle lost in the run, gives a frame
  // whose origin is NaN.
  Frame get_frame_from_tracking(Bunch6dT const& bunch, double dt_mm);

  // Collective-effect forces (MeV/m, volume axes) on every particle record of
  // every bunch, from the effects of the placed elements (on the particles
  // inside them; a lattice placed as one element carries its own over its
  // length, and the elements along it theirs, in their places on its axis)
  // and of the volume itself; returns per bunch whether any particle was
  // acted on, and the particles the effects handed back.  With a residence
  // (the integrator's), each element's force on a particle is weighed by
  // the share of the kick's span it spends inside the element, and a
  // particle that crossed an element since the kick before is acted on at
  // the middle of its passage (volume/volume_effect_residence.hpp).
  std::pair<std::vector<bool>, BeamT> accumulate_forces_from_collective_effects(
      std::valarray<MatrixNd>& forces, BeamT const& beam, double dt_mm, ParticleSelector const& selector,
      ZLV::volume::EffectResidence* residence = nullptr) const;

  // ---------------------------------------------------------------- results
  // Of the last run.  The table: one matrix per bunch, one row per recorded
  // step, columns by the format's tokens.
  std::vector<MatrixNd> get_transport_table(char const* format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const;
  TransportTable const& get_transport_table_object() const { return transport_table; }
  Beam get_beam_at_s0() const { return beam_at_s0; }
  Beam get_beam_at_s1() const { return beam_at_s1; }
  // The first bunch recorded; an empty bunch when none was.
  Bunch6d get_bunch_at_s0() const;
  Bunch6d get_bunch_at_s1() const;
  // Rows X (mm), Px (MeV/c), Y (mm), Py (MeV/c), Z (mm), Pz (MeV/c), t_lost
  // (mm/c), mass (MeV/c^2), Q (e), N, id; an empty matrix when none.
  MatrixNd get_lost_particles() const;
  std::vector<ParticleT> const& get_lost_particle_list() const { return lost_particles; }
  // Hands the lost particles over (to a lattice holding the volume); the
  // volume's list is left empty.
  std::vector<ParticleT> take_lost_particles() override;

  // What a lattice holding the volume sees of it (PlacedElements).
  std::vector<std::shared_ptr<Element>> placed_elements(bool monitors) const override;
  bool holds_lost_particles() const override { return !lost_particles.empty(); }
  std::vector<Beam> const& screen_recordings() const override { return beam_at_screens; }
  Volume* as_volume() const override { return const_cast<Volume*>(this); }
  // True while a tracking run of this volume is going on.
  bool is_tracking() const { return tracking.load(std::memory_order_acquire); }

  // ================================================ placements: by type, editing
  // (volume_placements.cpp, volume_scatter.cpp)
  //
  // The records of the placements whose element's dynamic type is T or
  // derived from it, in placement order (the monitor list for T = Bpm); for
  // scattering and alignment, which change the records through the pointers.
  // The pointers stay valid until the placements change.
  template <class T>
  std::vector<Placement*> get_placements() {
    std::vector<Placement*> out;
    std::vector<Placement>& list = std::is_same<T, Bpm>::value ? bpms : elements;
    for (Placement& p : list)
      if (p.element && dynamic_cast<T*>(p.element.get()) != nullptr) out.push_back(&p);
    return out;
  }

  // Random misalignment of the placements of one type, or of all of them
  // (the element list, then the monitors).  Type names: "bpm" (the
  // monitors), "sbend", "volume", "lattice", "absorber", "solenoid",
  // "sextupole", "multipole" (correctors included), "corrector",
  // "quadrupole", "rf_element" (every RF_Field), compared exactly; only the
  // volume's own placements (a lattice or volume placed as one element is
  // moved as a whole).  Each placement in list order draws six Gaussian
  // deviates from ZLV::rng, x, y, z with sx, sy, sz (mm) and roll, pitch, yaw
  // with sroll, spitch, syaw (mrad); its offset becomes
  // Offset::set_offsets(element length, ...) about the reference point (it
  // replaces the previous one) and field_frame = frame * offset.  A type
  // with no placement gives the warning "couldn't find elements of type
  // '<type>' in the lattice" and changes nothing.
  void scatter_elements(std::string const& type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                        double spitch_mrad, double syaw_mrad, std::string const& reference = "entrance");
  void scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                        double syaw_mrad, std::string const& reference = "entrance");
  // The nominal placement: offset the identity, field_frame = frame (the
  // untyped form: every placement, monitors included).
  void align_elements(std::string const& type);
  void align_elements();

  // The editing of an element's placements from the element's side
  // (Element::get_S, set_offsets, get_offsets, remove, replace_with, through
  // PlacedElements).
  // The records of the element list holding e (pointer identity), in order.
  std::vector<Placement*> placements_of(Element const* e);
  // The first record holding e, in the element list and then among the
  // monitors; null when the volume does not hold it.
  Placement const* find_placement(Element const* e) const;
  bool placement_S(Element const* e, double& S_m) const override;
  std::vector<Frame> placement_offsets(Element const* e) const override;
  void set_placement_offsets(Element const* e, std::vector<Frame> const& offsets) override;
  // Erases the first record of the element list holding e; false when none.
  bool remove_placement(Element const* e) override;
  // The first record of the element list holding old takes e (frames kept;
  // length and boundless flag from e): e's parent volume becomes this volume
  // and e takes old's name; a Bpm goes over to the monitor list with the
  // record.  An empty e, or one that is or holds this volume, is refused
  // with a message; false then, or when no record holds old.
  bool replace_placement(Element const* old, std::shared_ptr<Element> e) override;
  // ============================================ end of placements by type, editing
  // ------------------------------------- screens and reference trajectories
  // (volume_screens.cpp, volume_path.cpp, volume_autophase.cpp)
  // Bunches recorded at the placed Screen elements (one Beam per Screen, in
  // placement order) and at the volume's own screen frames; the first bunch
  // of every entry that holds one, in order (entries without bunches give
  // nothing).
  std::vector<Beam> get_beam_at_screens() const { return beam_at_screens; }
  std::vector<Beam> get_beam_at_tt_screens() const { return beam_at_tt_screens; }
  std::vector<Bunch6d> get_bunch_at_screens() const;
  std::vector<Bunch6d> get_bunch_at_tt_screens() const;
  // One row per placed Screen, from the bunches recorded there.
  std::vector<MatrixNd> get_transport_table_from_screens(
      char const* format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
  // The volume's own screen frames (volume coordinates, mm).
  std::vector<Frame> get_screen_frames() const;
  void set_screen_frames(std::vector<Frame> const& frames);
  // Length (m) of the path of the bunch's reference particle from s0 to s1
  // (from s1 back to s0 when dt_mm < 0), sampled a thousandth of the passage
  // at a time.
  double get_path_length(Bunch6d const& bunch);
  // The frame of the reference particle after it has travelled length_m
  // along its path from the plane `frame` (backward for a negative length);
  // length 0 gives `frame`.  No point at that distance within ten
  // straight-line times, or a reference particle lost, gives a frame whose
  // origin is NaN.
  Frame get_frame_from_tracking(Frame const& frame, Bunch6d const& bunch, double length_m);
  // n - 1 frames at steps of length_m / n along the reference path from s0
  // (from s1 backward for a negative length).  When a step cannot be
  // reached, the frames found so far with a message on ZLV::warning().
  std::vector<Frame> put_screen_frames(Bunch6d const& bunch, double length_m, unsigned long n);
  // s1 the frame length_m along the path from s0, or s0 the frame length_m
  // back along the path from s1.  A point that cannot be reached keeps the
  // plane and is refused with a message and ZLV::INPUT_ERROR.
  void set_s1_from_s0(Bunch6d const& bunch, double length_m);
  void set_s0_from_s1(Bunch6d const& bunch, double length_m);

 private:
  friend class VolumeScreens;  // screen bookkeeping of one run (volume_screens.cpp)
  friend class VolumeRun;  // one run of the integrator (volume_tracking.cpp)
  friend class IdleEffectsNotice;  // one idle-effects warning for a call of many runs (volume_notices.cpp)

  // track(BeamT) and btrack(BeamT) of a beam handed over: it is the working
  // beam of the run, tracked and handed back without a copy.
  BeamT track_own(BeamT beam);
  BeamT btrack_own(BeamT beam);

  void adopt(Element& e) const;  // e's parent volume becomes this volume
  void copy_placements_from(Volume const& o);
  // Refuses (ZLV::ValueError after the message) an empty element and one that
  // holds this volume.
  void check_placing(Element const* e, char const* caller) const;
  // Entrance frame of a thing of length L_m placed at (x, y, z) m with the
  // three angles and the reference point.
  static Frame entrance_frame(double L_m, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
                              double yaw_rad, std::string const& reference);
  void grow_planes(Frame const& entrance, Frame const& exit);
  void place(Placement record);
  void place_lattice(Lattice const& l, bool clones, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference);
  void place_volume(Volume const& v, bool clones, double x_m, double y_m, double z_m, double roll_rad,
                    double pitch_rad, double yaw_rad, std::string const& reference);
  void set_plane(Frame& plane, MatrixNd const& m, char const* caller);

  std::vector<Placement> elements;  // every placed element but the monitors, in placement order
  std::vector<Placement> bpms;      // the placed Bpm elements
  Frame s0;                         // entrance plane
  Frame s1;                         // exit plane
  std::vector<ScreenFrame> screens;  // the volume's own screen planes
  double length = std::numeric_limits<double>::quiet_NaN();  // m; NaN: automatic
  TransportTable transport_table;
  Beam beam_at_s0;
  Beam beam_at_s1;
  std::vector<Beam> beam_at_screens;
  std::vector<Beam> beam_at_tt_screens;
  // Scratch of the collective-effect kick, kept between kicks so that the
  // particle storage is reused.
  mutable std::valarray<MatrixNd> cfx_forces_tmp;
  mutable std::valarray<MatrixNd> cfx_forces;
  mutable BeamT cfx_beam_local;
  mutable BeamT cfx_beam_out;
  StaticVector<3> static_Efield{0.0, 0.0, 0.0};  // V/m
  StaticVector<3> static_Bfield{0.0, 0.0, 0.0};  // T
  std::vector<ParticleT> lost_particles;
  // The children's parent link while no shared pointer holds the volume.
  std::shared_ptr<Volume> self_link;
  std::atomic<bool> tracking{false};
  int idle_notice_depth = 0;  // > 0: a call of many runs said the idle-effects warning for them
};

// ------------------------------------------------------------- templates

template <class T>
std::vector<std::shared_ptr<T>> Volume::get_elements() const {
  std::vector<std::shared_ptr<T>> out;
  std::vector<Placement> const& list = std::is_same<T, Bpm>::value ? bpms : elements;
  for (Placement const& p : list)
    if (auto t = std::dynamic_pointer_cast<T>(p.element)) out.push_back(std::move(t));
  return out;
}

#endif
