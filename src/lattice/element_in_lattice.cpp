// The Element members that read or edit the container holding an element:
// its position S, its placement offsets and the editing of the parent
// lattice around it.
//
// In a Volume (the parent volume holds the element): get_S is measured
// along the volume's entrance frame s0 and answered there first; the
// editing members act on the parent lattice's entries when there is a
// parent lattice, otherwise on the volume's placement records (the offset
// of a record, its field frame recomputed).  The volume is reached through
// PlacedElements only: this room does not include it.

#include <gsl/gsl_randist.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "elements/element.hpp"
#include "elements/placed_elements.hpp"
#include "lattice/lattice.hpp"
#include "lattice/surveyor.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

namespace {

// The entries of the parent lattice that hold e (top level, pointer
// identity), in order.
std::vector<Lattice::Element_3d*> entries_holding(Lattice& lattice, Element const* e) {
  std::vector<Lattice::Element_3d*> out;
  for (auto const& entry : lattice.get_entries())
    if (entry.element.get() == e) out.push_back(const_cast<Lattice::Element_3d*>(&entry));
  return out;
}

}  // namespace

double Element::get_S(std::string const& reference) const {
  if (std::shared_ptr<Volume> volume = parent_volume.lock()) {
    double S = std::numeric_limits<double>::quiet_NaN();
    const bool found = placed_elements_of(*volume).placement_S(this, S);
    if (found || !parent_lattice.lock()) {
      if (reference == "center") return S + get_length() / 2;
      if (reference == "exit") return S + get_length();
      return S;
    }
  }
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) return std::numeric_limits<double>::quiet_NaN();
  // Up to the outermost lattice; parent links of removed elements stay as
  // they were, so a chain that comes back on itself ends where it repeats.
  std::unordered_set<Element const*> seen{lattice.get()};
  for (std::shared_ptr<Lattice> up = lattice->parent_lattice.lock(); up && seen.insert(up.get()).second;
       up = up->parent_lattice.lock())
    lattice = up;
  Surveyor surveyor(this);
  static_cast<Lattice const&>(*lattice).accept_(surveyor);
  double S = surveyor.get_length();
  if (reference == "center")
    S += get_length() / 2;
  else if (reference == "exit")
    S += get_length();
  return S;
}

void Element::set_offsets(double x_m, double y_m, double z_m, double roll_rad, double pitch_rad, double yaw_rad,
                          std::string const& reference) {
  Offset::check_reference(reference);
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    if (std::shared_ptr<Volume> volume = parent_volume.lock()) {
      const double L = get_length();
      PlacedElements& placed = placed_elements_of(*volume);
      std::vector<Frame> offsets = placed.placement_offsets(this);
      for (Frame& f : offsets) {
        Offset offset(f);
        offset.set_offsets(L, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
        f = offset;
      }
      placed.set_placement_offsets(this, offsets);
      return;
    }
    ZLV::fail_state("Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.");
  }
  const double L = get_length();
  for (Lattice::Element_3d* entry : entries_holding(*lattice, this))
    entry->offset.set_offsets(L, x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Element::set_offsets(MatrixNd const& row) {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  std::shared_ptr<Volume> volume = lattice ? nullptr : parent_volume.lock();
  if (!lattice && !volume)
    ZLV::fail_state("Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.");
  if (row.rows() < 1 || row.columns() < 7)
    ZLV::fail_value(
        "Element::set_offsets() needs a row of seven values: x, y, z (mm) and the rotation quaternion w, x, y, z");
  double const* v = row[0];
  Offset offset;
  offset.set_origin(StaticVector<3>(v[0], v[1], v[2]));
  offset.set_rotation(Rotation::unit(v[3], v[4], v[5], v[6]));
  if (volume) {
    PlacedElements& placed = placed_elements_of(*volume);
    placed.set_placement_offsets(this, std::vector<Frame>(placed.placement_offsets(this).size(), offset));
    return;
  }
  for (Lattice::Element_3d* entry : entries_holding(*lattice, this)) entry->offset = offset;
}

Offset Element::get_offsets() const {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    if (std::shared_ptr<Volume> volume = parent_volume.lock()) {
      // The misalignment of the last record, as set_offsets takes it back.
      const std::vector<Frame> offsets = placed_elements_of(*volume).placement_offsets(this);
      return offsets.empty() ? Offset() : Offset(offsets.back());
    }
    ZLV::fail_state("Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.");
  }
  const std::vector<Lattice::Element_3d*> entries = entries_holding(*lattice, this);
  return entries.empty() ? Offset() : entries.back()->offset;
}

void Element::scatter_element(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                              double syaw_mrad, std::string const& reference) {
  if (ZLV::rng == nullptr) ZLV::fail("Element::scatter_element() needs the random generator ZLV::rng");
  Offset::check_reference(reference);
  // The sigmas are in mm and mrad; set_offsets takes m and rad (and reports
  // an element without a parent after the draws).
  auto draw = [](double sigma) { return gsl_ran_gaussian(ZLV::rng, sigma / ZLV::mm_per_m); };
  const double x = draw(sx_mm), y = draw(sy_mm), z = draw(sz_mm);
  const double roll = draw(sroll_mrad), pitch = draw(spitch_mrad), yaw = draw(syaw_mrad);
  set_offsets(x, y, z, roll, pitch, yaw, reference);
}

void Element::remove() {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    if (std::shared_ptr<Volume> volume = parent_volume.lock()) {
      placed_elements_of(*volume).remove_placement(this);
      return;
    }
    ZLV::fail_state("Element::remove() can be called only for elements placed in a Lattice or in a Volume.");
  }
  lattice->remove_element(this);
}

void Element::replace_with(std::shared_ptr<Element> e) {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    if (std::shared_ptr<Volume> volume = parent_volume.lock()) {
      placed_elements_of(*volume).replace_placement(this, std::move(e));
      return;
    }
    ZLV::fail_state("Element::replace_with() can be called only for elements placed in a Lattice.");
  }
  lattice->replace_element(this, std::move(e));
}

void Element::insert_ref(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                         double pitch_rad, double yaw_rad, std::string const& reference) {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    ZLV::fail_state("Element::insert() can be called only for elements placed in a Lattice.");
  }
  lattice->insert_element(this, std::move(e), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Element::insert_ref_after(std::shared_ptr<Element> e, double x_m, double y_m, double z_m, double roll_rad,
                               double pitch_rad, double yaw_rad, std::string const& reference) {
  std::shared_ptr<Lattice> lattice = parent_lattice.lock();
  if (!lattice) {
    ZLV::fail_state("Element::insert_after() can be called only for elements placed in a Lattice.");
  }
  lattice->insert_element_after(this, std::move(e), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Element::insert(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
                     double pitch_rad, double yaw_rad, std::string const& reference) {
  if (!e) ZLV::fail_value("Element::insert() needs an element, not an empty pointer");
  insert_ref(e->clone(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}

void Element::insert_after(std::shared_ptr<Element const> e, double x_m, double y_m, double z_m, double roll_rad,
                           double pitch_rad, double yaw_rad, std::string const& reference) {
  if (!e) ZLV::fail_value("Element::insert_after() needs an element, not an empty pointer");
  insert_ref_after(e->clone(), x_m, y_m, z_m, roll_rad, pitch_rad, yaw_rad, reference);
}
