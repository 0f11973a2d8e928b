// Lattice: entries, copies, editing, the element-level operations of the
// whole line, the element queries, the summed field and the reference times.
// The tracking loop is in lattice_tracking.cpp.

#include "lattice/lattice.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "diagnostics/bpm.hpp"
#include "magnets/coil.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "elements/element_claims.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "rf/rf_field.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "elements/time_dependent_field.hpp"
#include "elements/visitor.hpp"
#include "lattice/screen_collector.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "elements/placed_elements.hpp"

namespace {

// The token the children's weak parent links point through: it owns nothing
// of the lattice, so a link expires exactly when the lattice is destroyed.
std::shared_ptr<Lattice> make_self_link(Lattice* lattice) {
  return std::shared_ptr<Lattice>(std::make_shared<char>(), lattice);
}

}  // namespace

// ------------------------------------------------------------ construction

Lattice::Lattice() : self_link(make_self_link(this)) {
  tt_nsteps = -1;
  is_lattice_ = true;
}

Lattice::Lattice(Lattice const& o)
    : Element(o),
      transport_table(o.transport_table),
      lost_particles(o.lost_particles),
      self_link(make_self_link(this)) {
  is_lattice_ = true;
  copy_entries_from(o);
}

Lattice& Lattice::operator=(Lattice const& o) {
  if (this == &o) return *this;
  // Everything of o is copied before the entries are replaced: an exception
  // leaves this lattice as it was, and o may be one of the entries that the
  // replacement releases.
  std::vector<Element_3d> copies;
  copies.reserve(o.elements.size());
  for (Element_3d const& entry : o.elements) copies.push_back({entry.offset, entry.element->clone()});
  TransportTable table = o.transport_table;
  std::vector<Particle> lost = o.lost_particles;
  Element::operator=(o);
  std::vector<Element_3d> released = std::move(elements);
  elements = std::move(copies);
  for (Element_3d& entry : elements) adopt(*entry.element);
  transport_table = std::move(table);
  lost_particles = std::move(lost);
  return *this;
}

Lattice::~Lattice() = default;

std::shared_ptr<Element> Lattice::clone() const {
  auto copy = std::make_shared<Lattice>(*this);
  for (Element_3d& entry : copy->elements) copy->adopt(*entry.element);  // now that the copy has an owner
  return copy;
}

void Lattice::copy_entries_from(Lattice const& o) {
  elements.reserve(o.elements.size());
  for (Element_3d const& entry : o.elements) {
    elements.push_back({entry.offset, entry.element->clone()});
    adopt(*elements.back().element);
  }
}

// The link names the lattice's owner when it has one, otherwise the token
// (a lattice under construction, or one that no shared pointer holds).
void Lattice::adopt(Element& e) const {
  if (std::shared_ptr<Element const> owner = weak_from_this().lock())
    e.set_parent_lattice(std::const_pointer_cast<Lattice>(std::static_pointer_cast<Lattice const>(owner)));
  else
    e.set_parent_lattice(self_link);
}

// -------------------------------------------------------------- entries

bool Lattice::would_contain_itself(Element const* e) const {
  if (e == this) return true;
  if (auto const* v = dynamic_cast<PlacedElements const*>(e)) {
    // A volume holds this lattice when one of its placements is, or holds, it.
    for (bool monitors : {false, true})
      for (std::shared_ptr<Element> const& x : v->placed_elements(monitors))
        if (would_contain_itself(x.get())) return true;
    return false;
  }
  auto const* l = dynamic_cast<Lattice const*>(e);
  if (l == nullptr) return false;
  bool found = false;
  l->walk_tree([&](std::shared_ptr<Element> const& x) {
    found = found || x.get() == this ||
            (dynamic_cast<PlacedElements const*>(x.get()) != nullptr && would_contain_itself(x.get()));
  });
  return found;
}

// Refuses (ZLV::ValueError after the message) an e that cannot be an entry
// of this lattice.
void Lattice::check_element(Element const* e, char const* caller) const {
  if (e == nullptr) ZLV::fail_value(std::string(caller) + " needs an element, not an empty pointer");
  if (would_contain_itself(e)) ZLV::fail_value(std::string(caller) + ": a lattice cannot contain itself");
}

Lattice::Element_3d Lattice::make_entry(std::shared_ptr<Element> e, double x_m, double y_m, double z_m,
                                        double roll_rad, double pitch_rad, double yaw_rad,
                                        std::string const& reference) const {
  Element_3d entry;
  entry.offset.set_offsets(e->get_length(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  entry.element = std::move(e);
  return entry;
}

void Lattice::append_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                         double pitch_rad, double yaw_rad, std::string const& reference) {
  check_element(e.get(), "Lattice::append_ref()");
  Element_3d entry = make_entry(std::move(e), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  elements.push_back(std::move(entry));
  adopt(*elements.back().element);
}

void Lattice::append(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference) {
  if (!e) ZLV::fail_value("Lattice::append() needs an element, not an empty pointer");
  append_ref(e->clone(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Lattice::insert(std::shared_ptr<Lattice const> other) {
  if (!other) ZLV::fail_value("Lattice::insert() needs a lattice, not an empty pointer");
  // Clones of the entries as they are now (other may be this lattice).
  std::vector<Element_3d> copies;
  copies.reserve(other->elements.size());
  for (Element_3d const& entry : other->elements) copies.push_back({entry.offset, entry.element->clone()});
  elements.reserve(elements.size() + copies.size());
  for (Element_3d& entry : copies) {
    adopt(*entry.element);
    elements.push_back(std::move(entry));
  }
}

void Lattice::insert_ref(std::shared_ptr<Lattice> other) {
  if (!other) ZLV::fail_value("Lattice::insert_ref() needs a lattice, not an empty pointer");
  const std::vector<Element_3d> entries = other->elements;  // as they are now (other may be this lattice)
  for (Element_3d const& entry : entries)
    check_element(entry.element.get(), "Lattice::insert_ref()");
  elements.reserve(elements.size() + entries.size());
  for (Element_3d const& entry : entries) {
    elements.push_back(entry);
    adopt(*entry.element);
  }
}

std::shared_ptr<Element> Lattice::get_element(std::size_t i) const {
  if (i >= elements.size()) throw std::out_of_range("error: index out of range");
  return elements[i].element;
}

std::vector<Lattice::Element_3d>::const_iterator Lattice::find_element(Element const* e) const {
  return std::find_if(elements.begin(), elements.end(),
                      [e](Element_3d const& entry) { return entry.element.get() == e; });
}

bool Lattice::remove_element(Element const* e) {
  auto it = find_element(e);
  if (it == elements.end()) return false;
  elements.erase(it);
  return true;
}

bool Lattice::replace_element(Element const* old, std::shared_ptr<Element> e) {
  auto it = find_element(old);
  if (it == elements.end()) return false;
  check_element(e.get(), "Lattice::replace_element()");
  const std::size_t i = static_cast<std::size_t>(it - elements.begin());
  Element_3d& entry = elements[i];
  std::shared_ptr<Element> replaced = std::move(entry.element);  // alive until e has taken its name
  entry.element = std::move(e);
  adopt(*entry.element);
  if (entry.element != replaced) entry.element->set_name(replaced->get_name());
  return true;
}

bool Lattice::insert_element(Element const* pos, std::shared_ptr<Element> e, double x_m, double y_m, double z_m,
                             double roll_rad, double pitch_rad, double yaw_rad, std::string const& reference) {
  auto it = find_element(pos);
  if (it == elements.end()) return false;
  check_element(e.get(), "Lattice::insert_element()");
  const auto i = it - elements.begin();
  Element_3d entry = make_entry(std::move(e), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  adopt(*entry.element);
  elements.insert(elements.begin() + i, std::move(entry));
  return true;
}

bool Lattice::insert_element_after(Element const* pos, std::shared_ptr<Element> e, double x_m, double y_m,
                                   double z_m, double roll_rad, double pitch_rad, double yaw_rad,
                                   std::string const& reference) {
  auto it = find_element(pos);
  if (it == elements.end()) return false;
  check_element(e.get(), "Lattice::insert_element_after()");
  const auto i = it - elements.begin() + 1;
  Element_3d entry = make_entry(std::move(e), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
  adopt(*entry.element);
  elements.insert(elements.begin() + i, std::move(entry));
  return true;
}

std::vector<Lattice::Element_3d*> Lattice::recursive_get_elements_3d() {
  std::vector<Element_3d*> out;
  for (Element_3d& entry : elements) {
    out.push_back(&entry);
    if (auto* nested = dynamic_cast<Lattice*>(entry.element.get())) {
      std::vector<Element_3d*> inner = nested->recursive_get_elements_3d();
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

std::vector<Lattice::Element_3d const*> Lattice::recursive_get_elements_3d() const {
  std::vector<Element_3d const*> out;
  for (Element_3d const& entry : elements) {
    out.push_back(&entry);
    if (auto const* nested = dynamic_cast<Lattice const*>(entry.element.get())) {
      std::vector<Element_3d const*> inner = nested->recursive_get_elements_3d();
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// ------------------------------------------------------------- the element

double Lattice::get_length() const {
  double L = 0;
  for (Element_3d const& entry : elements) L += entry.element->get_length();
  return L;
}

std::uint64_t Lattice::particles_stopped() const {
  std::uint64_t n = Element::particles_stopped();
  for (Element_3d const& entry : elements) n += entry.element->particles_stopped();
  return n;
}

void Lattice::set_width(double w_m) {
  for (Element_3d& entry : elements) entry.element->set_width(w_m);
}

void Lattice::set_height(double h_m) {
  for (Element_3d& entry : elements) entry.element->set_height(h_m);
}

double Lattice::get_width() const {
  return elements.empty() ? std::numeric_limits<double>::infinity() : elements.front().element->get_width();
}

double Lattice::get_height() const {
  return elements.empty() ? std::numeric_limits<double>::infinity() : elements.front().element->get_height();
}

void Lattice::set_tt_nsteps(int n) {
  tt_nsteps = n;
  if (n == 0)
    for (Element_3d& entry : elements) entry.element->set_tt_nsteps(0);
}

void Lattice::set_sc_nsteps(int n) {
  sc_nsteps = kick_count("set_sc_nsteps", "space-charge", n);
  if (n == 0)
    for (Element_3d& entry : elements) entry.element->set_sc_nsteps(0);
}

void Lattice::set_cfx_nsteps(int n) {
  cfx_nsteps = kick_count("set_cfx_nsteps", "collective-effect", n);
  if (n == 0)
    for (Element_3d& entry : elements) entry.element->set_cfx_nsteps(0);
}

void Lattice::accept_(Visitor& v) {
  v.visit(this);
  walk_entries(v, elements.begin(), elements.end(), [](Element_3d& e) -> Element& { return *e.element; });
}

// The walk of walk_entries, each element's first lines asked for a few
// entries ahead (the host's look for its own methods and a call's field
// reading walk the tree of every tracking call).
void Lattice::accept_(ConstVisitor& v) const {
  v.visit(this);
  const std::size_t n = elements.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + Element::walk_ahead < n)
      if (Element const* ahead = elements[k + Element::walk_ahead].element.get()) ahead->prefetch_for_walk(3);
    if (v.should_stop()) return;
    elements[k].element->accept_(v);
  }
}

// A visitor written for the host sees the lattice itself like any element.
void UserVisitor::visit(Lattice* l) { UserVisitor::visit(static_cast<Element*>(l)); }

Element const& visited_element(Lattice const& l) { return l; }

// The claims of a call on the lattice's tree: the lattice, its entries, and
// the entries of its nested lattices (a volume entry as one element).
void ElementClaims::take_tree(Lattice const& l) {
  take(l);
  std::vector<Lattice::Element_3d> const& entries = l.get_entries();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + Element::walk_ahead < entries.size())
      if (Element const* ahead = entries[k + Element::walk_ahead].element.get()) ahead->prefetch_for_walk(2);
    Lattice::Element_3d const& entry = entries[k];
    if (!entry.element) continue;
    if (entry.element->is_lattice())
      take_tree(static_cast<Lattice const&>(*entry.element));
    else
      take(*entry.element);
  }
}

// ---------------------------------------------------------------- results

MatrixNd Lattice::get_lost_particles() const {
  if (lost_particles.empty()) return MatrixNd();
  MatrixNd M(lost_particles.size(), 11);
  for (std::size_t i = 0; i < lost_particles.size(); ++i) {
    Particle const& p = lost_particles[i];
    double* row = M[i];
    row[0] = p.x;
    row[1] = p.xp;
    row[2] = p.y;
    row[3] = p.yp;
    row[4] = p.t;
    row[5] = p.Pc;
    row[6] = p.S_lost;
    row[7] = p.mass;
    row[8] = p.Q;
    row[9] = p.N;
    row[10] = p.get_id();
  }
  return M;
}

// ---------------------------------------------------------------- queries

#define ZELVO_LATTICE_QUERY(T, name)                                                          \
  std::vector<std::shared_ptr<T>> Lattice::name() { return get_elements<T>(); }               \
  std::vector<std::shared_ptr<T>> Lattice::name() const { return get_elements<T>(); }

ZELVO_LATTICE_QUERY(RF_Field, get_rf_elements)
ZELVO_LATTICE_QUERY(Quadrupole, get_quadrupoles)
ZELVO_LATTICE_QUERY(Corrector, get_correctors)
ZELVO_LATTICE_QUERY(Multipole, get_multipoles)
ZELVO_LATTICE_QUERY(Sextupole, get_sextupoles)
ZELVO_LATTICE_QUERY(Solenoid, get_solenoids)
ZELVO_LATTICE_QUERY(Lattice, get_lattices)
ZELVO_LATTICE_QUERY(SBend, get_sbends)
ZELVO_LATTICE_QUERY(Drift, get_drifts)
ZELVO_LATTICE_QUERY(Coil, get_coils)
ZELVO_LATTICE_QUERY(Screen, get_screens)
ZELVO_LATTICE_QUERY(Bpm, get_bpms)

#undef ZELVO_LATTICE_QUERY

// The volumes of the tree, as get_elements<Volume> would list them: each
// volume met, then the volumes placed directly in it (shared with the
// entries and placements that hold them).
std::vector<std::shared_ptr<Volume>> Lattice::get_volumes() const {
  std::vector<std::shared_ptr<Volume>> out;
  auto take = [&out](std::shared_ptr<Element> const& e) {
    if (auto const* v = dynamic_cast<PlacedElements const*>(e.get())) out.emplace_back(e, v->as_volume());
  };
  walk_tree([&](std::shared_ptr<Element> const& e) {
    take(e);
    for (std::shared_ptr<Element> const& x : volume_elements(*e, false)) take(x);
  });
  return out;
}

std::vector<std::shared_ptr<Volume>> Lattice::get_volumes() { return static_cast<Lattice const&>(*this).get_volumes(); }

std::vector<std::shared_ptr<Element>> Lattice::volume_elements(Element const& entry, bool monitors) {
  auto const* volume = dynamic_cast<PlacedElements const*>(&entry);
  return volume == nullptr ? std::vector<std::shared_ptr<Element>>() : volume->placed_elements(monitors);
}

std::size_t Lattice::get_ncorrectors() const { return element_count<Corrector>(); }
std::size_t Lattice::get_nbpms() const { return element_count<Bpm>(); }

std::vector<Beam> Lattice::get_beam_at_screens() const {
  ScreenCollector collector(ScreenCollector::Mode::beam);
  accept_(collector);
  return collector.get_beams();
}

std::vector<Bunch6d> Lattice::get_bunch_at_screens() const {
  ScreenCollector collector(ScreenCollector::Mode::bunch);
  accept_(collector);
  return collector.get_bunches();
}

std::vector<std::shared_ptr<Element>> Lattice::get_elements_by_name(char const* pattern) const {
  std::vector<std::shared_ptr<Element>> out;
  if (pattern == nullptr) return out;
  walk_tree([&](std::shared_ptr<Element> const& e) {
    if (fnmatch(pattern, e->get_name().c_str(), 0) == 0) out.push_back(e);
  });
  return out;
}

std::vector<std::shared_ptr<Element>> Lattice::get_elements_by_name(char const* pattern) {
  return static_cast<Lattice const&>(*this).get_elements_by_name(pattern);
}

namespace {

// The sum over the entries whose nominal stretch [z0, z1] (mm) holds z of
// field(element, z - z0).
template <class Entries, class EntryField>
Element::Field sum_of_entry_fields(Entries const& elements, double z_mm, EntryField&& field) {
  Element::Field sum{StaticVector<3>(0.0), StaticVector<3>(0.0)};
  double z0 = 0;  // mm, entrance of the entry along the lattice axis
  for (auto const& entry : elements) {
    const double z1 = z0 + ZLV::mm_per_m * entry.element->get_length();
    if (z0 <= z_mm && z_mm <= z1) {
      const Element::Field f = field(*entry.element, z_mm - z0);
      sum.first += f.first;
      sum.second += f.second;
    }
    z0 = z1;
  }
  return sum;
}

}  // namespace

Element::Field Lattice::get_field(double x_mm, double y_mm, double z_mm, double t_mm) const {
  return sum_of_entry_fields(elements, z_mm,
                             [&](Element const& e, double z) { return e.get_field(x_mm, y_mm, z, t_mm); });
}

Element::Field Lattice::get_field_along_path(double x_mm, double y_mm, double s_mm, double t_mm) const {
  return sum_of_entry_fields(elements, s_mm,
                             [&](Element const& e, double s) { return e.get_field_along_path(x_mm, y_mm, s, t_mm); });
}

double Lattice::get_path_curvature(double s_mm) const {
  double sum = 0, count = 0;
  double z0 = 0;  // mm, entrance of the entry along the lattice axis
  for (auto const& entry : elements) {
    const double z1 = z0 + ZLV::mm_per_m * entry.element->get_length();
    if (z0 < z1 && z0 <= s_mm && s_mm <= z1) {  // an entry without length has no path
      sum += entry.element->get_path_curvature(s_mm - z0);
      ++count;
    }
    z0 = z1;
  }
  return count > 0 ? sum / count : 0.0;
}

// ---------------------------------------------------------- reference time

// Every time-dependent element of the tree: nested lattices at any depth;
// for each volume of the tree (get_volumes: also those placed as one element
// in a volume of the tree) the elements placed directly in it, and the trees
// of the lattices placed in it as one element.  An element reached twice is
// set twice, to the same value.
namespace {

template <class F>
void for_each_time_dependent(Lattice const& lattice, F const& f) {
  for (std::shared_ptr<TimeDependent_Field> const& e : lattice.get_elements<TimeDependent_Field>()) f(*e);
  auto placed_in = [&f](Element const& container) {
    auto const* volume = dynamic_cast<PlacedElements const*>(&container);
    if (volume == nullptr) return;
    for (std::shared_ptr<Element> const& e : volume->placed_elements(false)) {
      if (auto* td = dynamic_cast<TimeDependent_Field*>(e.get())) f(*td);
      if (auto const* nested = dynamic_cast<Lattice const*>(e.get())) for_each_time_dependent(*nested, f);
    }
  };
  // Every element of the tree, each volume's own elements right after it.
  for (std::shared_ptr<Element> const& e : lattice.get_elements<Element>()) placed_in(*e);
}

}  // namespace

void Lattice::set_t0(double t0_mm) {
  for_each_time_dependent(*this, [t0_mm](TimeDependent_Field& e) { e.set_t0(t0_mm); });
}

void Lattice::unset_t0() {
  for_each_time_dependent(*this, [](TimeDependent_Field& e) { e.unset_t0(); });
}

// ------------------------------------------------------------- view marks

void Lattice::set_view_markers(std::shared_ptr<Element> start, std::shared_ptr<Element> end) {
  start_element = std::move(start);
  end_element = std::move(end);
}

void Lattice::clear_view_markers() {
  start_element.reset();
  end_element.reset();
}
