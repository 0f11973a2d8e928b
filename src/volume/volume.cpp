/*
 * Builds and reads the geometry of a region filled with field elements. The long placing calls
 * work out an entrance frame, check or clone what is placed, and store placement records, with
 * monitors in a list of their own; each record gives its element a parent link and may push the
 * two end planes outward. Lattices are unrolled entry by entry and volumes record by record, so
 * both end up as plain records in the same lists. Field sums, typed lookups and visitors then only
 * walk those lists. Copying and assigning clone the elements and must renew their parent links,
 * because a link belongs to one volume object.
 */
#include "volume/volume.hpp"

#include <fnmatch.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "elements/boundless.hpp"
#include "diagnostics/bpm.hpp"
#include "magnets/coil.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "rf/rf_field.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "elements/time_dependent_field.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "volume/volume_field_sum.hpp"

namespace {

// The aliasing constructor pairs a small dummy allocation with the volume's address, so releasing
// the last pointer frees the dummy and never deletes the volume. Weak links made from it expire
// when the volume's self_link member is destroyed, which also works for a volume on the stack.
std::shared_ptr<Volume> make_self_link(Volume* volume) { return std::shared_ptr<Volume>(std::make_shared<char>(), volume); }

double length_mm(Element const& e) { return e.get_length() * ZLV::mm_per_m; }

// Local z of a point in a frame: the third component of R^-1 (p - O).
double local_z(Frame const& f, StaticVector<3> const& p) { return f.to_local(p)[2]; }

// The frame of a bend's exit relative to its entrance: for angle theta and
// rho = 1000 L / theta, origin (-rho (1 - cos theta), 0, rho sin theta) and
// the rotation by -theta about y; a straight element ends at (0, 0, 1000 L).
Frame step_frame(Element const& e) {
  // A bend of angle 0 falls through to the straight case, which avoids dividing by zero in rho. 1
  // - cos theta is computed as 2 sin^2(theta / 2), which keeps its digits for small angles.
  // Example: L = 1 m and theta = pi/2 give rho = 636.6 mm and an exit at (-636.6, 0, 636.6), with
  // the new z axis along -x.
  if (auto const* bend = dynamic_cast<SBend const*>(&e)) {
    const double theta = bend->get_angle(), L_mm = length_mm(e);
    if (theta != 0) {
      const double rho = L_mm / theta, s = std::sin(theta / 2);
      return Frame(StaticVector<3>(-rho * 2 * s * s, 0.0, rho * std::sin(theta)), Rotation::about_y(-theta));
    }
  }
  return Frame(StaticVector<3>(0.0, 0.0, length_mm(e)));
}

}  // namespace

// ------------------------------------------------------------- placement

Volume::Placement::Placement(Frame const& F, std::shared_ptr<Element> e) : Placement(F, Frame(), std::move(e)) {}

Volume::Placement::Placement(Frame const& F, Frame const& G, std::shared_ptr<Element> e)
    : frame(F), offset(G), field_frame(F * G), element(std::move(e)) {
  // An empty element leaves length at 0 and boundless false. Both are recorded once, so an element
  // whose length changes later keeps its old extent in get_field until it is placed again or the
  // record is updated.
  if (element) {
    boundless = dynamic_cast<Boundless const*>(element.get()) != nullptr;
    length = length_mm(*element);
  }
}

// ------------------------------------------------------------ construction

Volume::Volume() : self_link(make_self_link(this)) {}

// The self_link is made anew, since a copied one would point the clones at o. The tracking flag
// and the notice depth are left out of the list and start at their defaults, so copying does not
// carry over the state of a run.
Volume::Volume(Volume const& o)
    : Element(o),
      TrackingOptions(o),
      s0(o.s0),
      s1(o.s1),
      screens(o.screens),
      length(o.length),
      transport_table(o.transport_table),
      beam_at_s0(o.beam_at_s0),
      beam_at_s1(o.beam_at_s1),
      beam_at_screens(o.beam_at_screens),
      beam_at_tt_screens(o.beam_at_tt_screens),
      cfx_forces_tmp(o.cfx_forces_tmp),
      cfx_forces(o.cfx_forces),
      cfx_beam_local(o.cfx_beam_local),
      cfx_beam_out(o.cfx_beam_out),
      static_Efield(o.static_Efield),
      static_Bfield(o.static_Bfield),
      lost_particles(o.lost_particles),
      self_link(make_self_link(this)) {
  // Runs in the body because adopt() hands out self_link, which must be built by then; no shared
  // pointer owns an object still under construction.
  copy_placements_from(o);
}

Volume& Volume::operator=(Volume const& o) {
  if (this == &o) return *this;
  Volume copy(o);  // everything of o first: a throwing clone leaves this volume as it was
  Element::operator=(o);
  TrackingOptions::operator=(o);
  elements = std::move(copy.elements);
  bpms = std::move(copy.bpms);
  // The moved clones still name the local copy as their parent, and that link expires when this
  // function returns, so each must be adopted again. This volume's own self_link is kept, and the
  // scratch arrays of the collective-effect kick are not assigned.
  for (Placement& p : elements) adopt(*p.element);
  for (Placement& p : bpms) adopt(*p.element);
  s0 = o.s0;
  s1 = o.s1;
  screens = o.screens;
  length = o.length;
  transport_table = o.transport_table;
  beam_at_s0 = o.beam_at_s0;
  beam_at_s1 = o.beam_at_s1;
  beam_at_screens = o.beam_at_screens;
  beam_at_tt_screens = o.beam_at_tt_screens;
  static_Efield = o.static_Efield;
  static_Bfield = o.static_Bfield;
  lost_particles = o.lost_particles;
  return *this;
}

Volume::~Volume() = default;

std::shared_ptr<Element> Volume::clone() const {
  // During the copy constructor the new volume has no shared owner, so its elements were linked
  // through self_link. Adopting them again replaces that with a link to the real owner, which can
  // keep the volume alive while it is locked.
  auto copy = std::make_shared<Volume>(*this);
  for (Placement& p : copy->elements) copy->adopt(*p.element);  // now that the copy has an owner
  for (Placement& p : copy->bpms) copy->adopt(*p.element);
  return copy;
}

void Volume::copy_placements_from(Volume const& o) {
  elements.reserve(o.elements.size());
  bpms.reserve(o.bpms.size());
  // The record is copied whole, so frames, recorded length and boundless flag stay as they were,
  // and only the element pointer is exchanged. An element placed twice in o becomes two
  // independent clones here.
  for (Placement const& p : o.elements) {
    elements.push_back(p);
    elements.back().element = p.element->clone();
    adopt(*elements.back().element);
  }
  for (Placement const& p : o.bpms) {
    bpms.push_back(p);
    bpms.back().element = p.element->clone();
    adopt(*bpms.back().element);
  }
}

void Volume::adopt(Element& e) const {
  // The const cast is needed because a const method sees itself as const while the parent link is
  // to a mutable Volume. An element adopted before the volume gets a shared owner keeps the
  // self_link form until it is adopted again.
  if (std::shared_ptr<Element const> owner = weak_from_this().lock())
    e.set_parent_volume(std::const_pointer_cast<Volume>(std::static_pointer_cast<Volume const>(owner)));
  else
    e.set_parent_volume(self_link);
}

void Volume::clear() {
  elements.clear();
  bpms.clear();
  transport_table.clear();
  beam_at_s0.clear();
  beam_at_s1.clear();
  beam_at_screens.clear();
  beam_at_tt_screens.clear();
  screens.clear();
  lost_particles.clear();
  // The planes must be reset along with the lists: grow_planes only moves them outward, so planes
  // left from the old placements would keep the region too large for new ones.
  s0 = Frame();
  s1 = Frame();
}

// ---------------------------------------------------------------- placing

bool Volume::would_contain_itself(Element const* e) const {
  // The test is pointer identity, followed down through nested volumes and lattices, so a clone of
  // this volume passes. Empty entries count as not containing it.
  if (e == nullptr) return false;
  if (e == this) return true;
  if (auto const* v = dynamic_cast<Volume const*>(e)) {
    for (Placement const& p : v->elements)
      if (would_contain_itself(p.element.get())) return true;
    for (Placement const& p : v->bpms)
      if (would_contain_itself(p.element.get())) return true;
  } else if (auto const* l = dynamic_cast<Lattice const*>(e)) {
    for (Lattice::Element_3d const& entry : l->get_entries())
      if (would_contain_itself(entry.element.get())) return true;
  }
  return false;
}

void Volume::check_placing(Element const* e, char const* caller) const {
  // The calls that follow rely on fail_value not returning: add_ref reads the element's length
  // straight after this check.
  if (e == nullptr) ZLV::fail_value(std::string(caller) + " needs an element, not an empty pointer");
  if (would_contain_itself(e)) ZLV::fail_value(std::string(caller) + ": a volume cannot hold itself");
}

Frame Volume::entrance_frame(double L_m, double x_m, double y_m, double z_m, double roll_rad, double pitch_rad,
                             double yaw_rad, std::string const& reference) {
  // Must come first: an unknown reference would match neither comparison below, leave d at 0 and
  // silently act as "entrance".
  Offset::check_reference(reference);
  // Frame takes its angles as roll, yaw, pitch, while this function and its callers pass roll,
  // pitch, yaw; keep the swap when editing.
  const Frame F(x_m * ZLV::mm_per_m, y_m * ZLV::mm_per_m, z_m * ZLV::mm_per_m, roll_rad, yaw_rad, pitch_rad);
  double d = 0;  // mm along the rotated axis from the entrance to the reference point
  if (reference == "center")
    d = L_m * ZLV::mm_per_m / 2;
  else if (reference == "exit")
    d = L_m * ZLV::mm_per_m;
  if (d == 0) return F;
  // The step back follows the rotated axis, not the volume's z. Example: a 2 m element with
  // reference "center" at z = 5 m and no rotation has d = 1000 mm and its entrance at z = 4000 mm;
  // with "exit" the entrance is at 3000 mm.
  return Frame(StaticVector<3>(F.get_origin()) - F.vector_to_parent(StaticVector<3>(0.0, 0.0, d)),
               F.get_rotation());
}

// s0 moves to an entrance upstream of it, s1 to an exit downstream of it
// (strict comparisons, so NaN never moves a plane).
void Volume::grow_planes(Frame const& entrance, Frame const& exit) {
  // The whole frame is taken over, so a plane also adopts the rotation of the element that moved
  // it. Example: with both planes at the origin, a 0.5 m element at z = 1 m leaves s0 alone (local
  // z is 1000) and moves s1 to 1500 mm.
  if (local_z(s0, entrance.get_origin()) < 0) s0 = entrance;
  if (local_z(s1, exit.get_origin()) > 0) s1 = exit;
}

void Volume::place(Placement record) {
  adopt(*record.element);
  // The exit lies straight ahead at the recorded length and is built from the nominal frame, so a
  // misalignment never moves the planes. It must be computed before the record is moved into a
  // list.
  const Frame exit(StaticVector<3>(record.frame.get_origin()) +
                       record.frame.vector_to_parent(StaticVector<3>(0.0, 0.0, record.length)),
                   record.frame.get_rotation());
  grow_planes(record.frame, exit);
  // Monitors go only to bpms, which keeps them out of the field sum, the visitors and size().
  if (dynamic_cast<Bpm const*>(record.element.get()) != nullptr)
    bpms.push_back(std::move(record));
  else
    elements.push_back(std::move(record));
}

void Volume::add_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference) {
  check_placing(e.get(), "Volume::add_ref()");
  const Frame F = entrance_frame(e->get_length(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  place(Placement(F, std::move(e)));
}

void Volume::add(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
                 double pitch_rad, double yaw_rad, std::string const& reference) {
  // Checked here as well as in add_ref, because clone() is called through the pointer first.
  if (!e) ZLV::fail_value("Volume::add() needs an element, not an empty pointer");
  add_ref(e->clone(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Volume::place_lattice(Lattice const& l, bool clones, double x_m, double y_m, double z_m, double roll_rad,
                           double pitch_rad, double yaw_rad, std::string const& reference) {
  // Clone first, so that a failing clone or a refusal places nothing.
  std::vector<Lattice::Element_3d> entries = l.get_entries();
  // The entries are a copy of the lattice's list, so swapping in clones leaves the lattice itself
  // untouched. Clones drop their parent lattice because they belong to this volume only; with
  // add_ref the elements stay entries of the lattice and are placed here too.
  for (Lattice::Element_3d& entry : entries) {
    if (clones) {
      std::shared_ptr<Element> copy = entry.element->clone();
      copy->clear_parent_lattice();
      entry.element = std::move(copy);
    } else {
      check_placing(entry.element.get(), "Volume::add_ref()");
    }
  }
  // An unknown reference is refused here, still before the first record is stored.
  Frame F = entrance_frame(l.get_length(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  for (Lattice::Element_3d& entry : entries) {
    // The walk uses nominal frames only: an entry's offset goes into its own field_frame and does
    // not shift the entries after it. Example: a 1 m and a 0.5 m straight element starting at z =
    // 2 m get entrances at 2000 and 3000 mm, and the last exit is at 3500 mm.
    const Frame exit = F * step_frame(*entry.element);
    Placement record(F, entry.offset, entry.element);
    adopt(*record.element);
    grow_planes(F, exit);
    if (dynamic_cast<Bpm const*>(record.element.get()) != nullptr)
      bpms.push_back(std::move(record));
    else
      elements.push_back(std::move(record));
    F = exit;
  }
}

void Volume::add_ref(std::shared_ptr<Lattice> l, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference) {
  check_placing(l.get(), "Volume::add_ref()");
  place_lattice(*l, false, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Volume::add(std::shared_ptr<Lattice const> l, double x_m, double y_m, double z_m, double roll_rad,
                 double pitch_rad, double yaw_rad, std::string const& reference) {
  if (!l) ZLV::fail_value("Volume::add() needs a lattice, not an empty pointer");
  place_lattice(*l, true, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Volume::place_volume(Volume const& v, bool clones, double x_m, double y_m, double z_m, double roll_rad,
                          double pitch_rad, double yaw_rad, std::string const& reference) {
  // Snapshots of both lists (v may be this volume: each former placement is
  // placed once), with clones made before anything is placed.
  std::vector<Placement> from_elements = v.elements, from_bpms = v.bpms;
  for (std::vector<Placement>* list : {&from_elements, &from_bpms})
    for (Placement& p : *list) {
      // For add_ref each element is checked rather than v itself, because only the contents of v
      // are placed. That is what allows v to be this volume.
      if (clones)
        p.element = p.element->clone();
      else
        check_placing(p.element.get(), "Volume::add_ref()");
    }
  // Computed once, before any placing: when v is this volume, place() below may move its planes
  // and so change get_length().
  const Frame F = entrance_frame(v.get_length(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  for (std::vector<Placement>* list : {&from_elements, &from_bpms})
    for (Placement& p : *list) {
      Placement record = p;  // length and boundless as recorded in v
      // Positions count from the origin of v's coordinates, not from its s0 plane. Example: a
      // record at z = 500 mm in v, with F at 2000 mm, lands at 2500 mm. The offset is then
      // cleared, so the element's field acts at its nominal place and a misalignment in v is not
      // carried over.
      record.frame = F * p.frame;
      record.offset = Frame();
      record.field_frame = record.frame;
      place(std::move(record));
    }
}

void Volume::add_ref(std::shared_ptr<Volume> v, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference) {
  // Refused here because place_volume takes a reference, and the pointer is dereferenced to make
  // it.
  if (!v) ZLV::fail_value("Volume::add_ref() needs a volume, not an empty pointer");
  place_volume(*v, false, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Volume::add(std::shared_ptr<Volume const> v, double x_m, double y_m, double z_m, double roll_rad,
                 double pitch_rad, double yaw_rad, std::string const& reference) {
  if (!v) ZLV::fail_value("Volume::add() needs a volume, not an empty pointer");
  place_volume(*v, true, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}


// Short forms: no rotation.
void Volume::add_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, std::string const& reference) {
  add_ref(std::move(e), x_m, y_m, z_m, 0, 0, 0, reference);
}
void Volume::add_ref(std::shared_ptr<Lattice> l, double x_m, double y_m, double z_m, std::string const& reference) {
  add_ref(std::move(l), x_m, y_m, z_m, 0, 0, 0, reference);
}
void Volume::add_ref(std::shared_ptr<Volume> v, double x_m, double y_m, double z_m, std::string const& reference) {
  add_ref(std::move(v), x_m, y_m, z_m, 0, 0, 0, reference);
}
void Volume::add(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, std::string const& reference) {
  add(std::move(e), x_m, y_m, z_m, 0, 0, 0, reference);
}
void Volume::add(std::shared_ptr<Lattice const> l, double x_m, double y_m, double z_m, std::string const& reference) {
  add(std::move(l), x_m, y_m, z_m, 0, 0, 0, reference);
}
void Volume::add(std::shared_ptr<Volume const> v, double x_m, double y_m, double z_m, std::string const& reference) {
  add(std::move(v), x_m, y_m, z_m, 0, 0, 0, reference);
}

// ----------------------------------------------------------------- planes

void Volume::set_s0(double z_m) { s0 = Frame(StaticVector<3>(0.0, 0.0, z_m * ZLV::mm_per_m)); }
void Volume::set_s1(double z_m) { s1 = Frame(StaticVector<3>(0.0, 0.0, z_m * ZLV::mm_per_m)); }
void Volume::set_s0(double x_m, double y_m, double z_m) {
  s0 = Frame(StaticVector<3>(x_m, y_m, z_m) * ZLV::mm_per_m);
}
void Volume::set_s1(double x_m, double y_m, double z_m) {
  s1 = Frame(StaticVector<3>(x_m, y_m, z_m) * ZLV::mm_per_m);
}
void Volume::set_s0(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad) {
  // The same change of angle order as in entrance_frame: Frame wants yaw before pitch.
  s0 = Frame(x_m * ZLV::mm_per_m, y_m * ZLV::mm_per_m, z_m * ZLV::mm_per_m, roll_rad, yaw_rad, pitch_rad);
}
void Volume::set_s1(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad) {
  s1 = Frame(x_m * ZLV::mm_per_m, y_m * ZLV::mm_per_m, z_m * ZLV::mm_per_m, roll_rad, yaw_rad, pitch_rad);
}

void Volume::set_plane(Frame& plane, MatrixNd const& m, char const* caller) {
  const std::size_t rows = m.rows(), columns = m.columns(), n = rows * columns;
  // Comes before the shape tests, since the single-row case reads the first value without a
  // further check.
  if (n == 0) ZLV::fail(std::string(caller) + " needs a non-empty matrix");
  // Shape decides before size, so a 1 x 7 row is read as a z in metres, not as a frame: a first
  // value of 2 puts the plane at 2000 mm and the other six are ignored.
  if (rows == 1 || columns == 1) {
    plane = Frame(StaticVector<3>(0.0, 0.0, m.data()[0] * ZLV::mm_per_m));
    return;
  }
  // A 2 x 3 matrix holds six values and is refused; a 2 x 4 one passes and its eighth value is
  // ignored. Unlike the single-row form, the origin is already in mm and is not scaled.
  if (n < 7)
    ZLV::fail(std::string(caller) + " needs a matrix of one row or column, or of at least seven values");
  double const* v = m.data();
  plane = Frame(v[0], v[1], v[2], Rotation(v[3], v[4], v[5], v[6]));
}

void Volume::set_s0(MatrixNd const& m) { set_plane(s0, m, "Volume::set_s0()"); }
void Volume::set_s1(MatrixNd const& m) { set_plane(s1, m, "Volume::set_s1()"); }

// ------------------------------------------------------ length and fields

double Volume::get_length() const {
  // NaN marks the automatic length and must be tested with isnan, as it never compares equal. The
  // automatic value is a straight-line distance, not a path length: origins 300 mm apart in x and
  // 400 mm in z give 0.5 m.
  if (!std::isnan(length)) return length;
  const StaticVector<3> d = StaticVector<3>(s1.get_origin()) - StaticVector<3>(s0.get_origin());
  return std::hypot(d[0], d[1], d[2]) / ZLV::mm_per_m;
}

void Volume::set_t0(double t0_mm) {
  // Only the placed elements themselves are cast; those inside a lattice or volume placed as one
  // element are not searched. An element placed with add_ref is shared with the caller, who sees
  // the new reference time too.
  for (Placement& p : elements)
    if (auto* td = dynamic_cast<TimeDependent_Field*>(p.element.get())) td->set_t0(t0_mm);
}

void Volume::unset_t0() {
  for (Placement& p : elements)
    if (auto* td = dynamic_cast<TimeDependent_Field*>(p.element.get())) td->unset_t0();
}

// ---------------------------------------------------------------- queries

Element::Field Volume::get_field(double x_mm, double y_mm, double z_mm, double t_mm) const {
  // The sums start from the static fields, so these act everywhere, even where no element reaches.
  // Example: a static Bz of 0.1 T inside an unrotated element giving 1 T along z yields 1.1 T.
  StaticVector<3> E = static_Efield, B = static_Bfield;
  const StaticVector<3> r(x_mm, y_mm, z_mm);
  for (Placement const& p : elements)
    if (!ZLV::volume::add_placement_field(p.field_frame, *p.element, p.length, p.boundless, r, t_mm, E, B)) {
      // One refused placement voids the whole point: the partial sums are dropped and all six
      // components become NaN, so a caller testing any one of them notices.
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return Field(StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan));
    }
  return Field(E, B);
}

bool Volume::needs_autophase() const {
  for (Placement const& p : elements)
    if (p.element->needs_autophase()) return true;
  return false;
}

// This and the getters below look only at the volume's own placements, not into nested lattices or
// volumes. An element placed twice is listed, and counted, twice.
std::size_t Volume::get_nbpms() const { return element_count<Bpm>(); }
std::size_t Volume::get_ncorrectors() const { return element_count<Corrector>(); }
std::vector<std::shared_ptr<RF_Field>> Volume::get_rf_elements() const { return get_elements<RF_Field>(); }
std::vector<std::shared_ptr<Quadrupole>> Volume::get_quadrupoles() const { return get_elements<Quadrupole>(); }
std::vector<std::shared_ptr<Multipole>> Volume::get_multipoles() const { return get_elements<Multipole>(); }
std::vector<std::shared_ptr<Sextupole>> Volume::get_sextupoles() const { return get_elements<Sextupole>(); }
std::vector<std::shared_ptr<Corrector>> Volume::get_correctors() const { return get_elements<Corrector>(); }
std::vector<std::shared_ptr<Solenoid>> Volume::get_solenoids() const { return get_elements<Solenoid>(); }
std::vector<std::shared_ptr<Screen>> Volume::get_screens() const { return get_elements<Screen>(); }
std::vector<std::shared_ptr<Coil>> Volume::get_coils() const { return get_elements<Coil>(); }
std::vector<std::shared_ptr<Bpm>> Volume::get_bpms() const { return get_elements<Bpm>(); }

std::vector<std::shared_ptr<Element>> Volume::get_elements_by_name(char const* pattern) const {
  std::vector<std::shared_ptr<Element>> out;
  if (pattern == nullptr) return out;
  for (std::vector<Placement> const* list : {&elements, &bpms})
    for (Placement const& p : *list)
      if (p.element && fnmatch(pattern, p.element->get_name().c_str(), 0) == 0) out.push_back(p.element);
  return out;
}

void Volume::accept_(Visitor& v) { v.visit(this); }
void Volume::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit (the volume only, not
// its placements).
void Visitor::visit(Volume* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(Volume const* e) { visit(static_cast<Element const*>(e)); }
Element const& visited_element(Volume const& v) { return v; }

// The monitor list is not walked, so a visitor that needs the monitors has to get them through
// get_bpms().
void Volume::accept(Visitor& v) {
  v.visit(this);
  walk_entries(v, elements.begin(), elements.end(), [](Placement& p) -> Element& { return *p.element; });
}

void Volume::accept(ConstVisitor& v) const {
  v.visit(this);
  walk_entries(v, elements.begin(), elements.end(),
               [](Placement const& p) -> Element const& { return *p.element; });
}

// ---------------------------------------------------------------- results

Bunch6d Volume::get_bunch_at_s0() const { return beam_at_s0.empty() ? Bunch6d(0) : beam_at_s0.front(); }
// The test keeps front() from being called on a beam without bunches.
Bunch6d Volume::get_bunch_at_s1() const { return beam_at_s1.empty() ? Bunch6d(0) : beam_at_s1.front(); }

std::vector<MatrixNd> Volume::get_transport_table(char const* format) const {
  return transport_table.get_transport_table(format);
}

MatrixNd Volume::get_lost_particles() const {
  MatrixNd M;
  if (lost_particles.empty()) return M;
  M.resize(lost_particles.size(), 11);
  for (std::size_t i = 0; i < lost_particles.size(); ++i) {
    ParticleT const& p = lost_particles[i];
    // Readers address these columns by position, so the order is part of the interface. The id
    // becomes a double, which is exact up to 2^53.
    const double row[11] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.t_lost, p.mass, p.Q, p.N, double(p.get_id())};
    for (std::size_t j = 0; j < 11; ++j) M[i][j] = row[j];
  }
  return M;
}

std::vector<ParticleT> Volume::take_lost_particles() {
  std::vector<ParticleT> out;
  // Swapping with an empty vector hands the records over without copying them;
  // holds_lost_particles() is false afterwards and a second call returns nothing.
  out.swap(lost_particles);
  return out;
}

std::vector<std::shared_ptr<Element>> Volume::placed_elements(bool monitors) const {
  // One list per call: a caller that wants every placed element asks twice, with false and with
  // true.
  std::vector<Placement> const& list = monitors ? bpms : elements;
  std::vector<std::shared_ptr<Element>> out;
  out.reserve(list.size());
  for (Placement const& p : list)
    if (p.element) out.push_back(p.element);
  return out;
}
