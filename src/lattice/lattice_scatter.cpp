// Lattice: random misalignment (scattering) and alignment of the entries'
// placements, and the table of all placements.

#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "diagnostics/bpm.hpp"
#include "elements/placed_elements.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "rf/rf_field.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

namespace {

using Entries = std::vector<Lattice::Element_3d*>;

template <class T>
bool is_a(Element const& e) {
  return dynamic_cast<T const*>(&e) != nullptr;
}

// Absorbers are an element kind of their own subsystem; until that class is
// part of the core no entry is one.
bool never(Element const&) { return false; }

struct TypeName {
  char const* name;
  bool (*matches)(Element const&);
};

// The element type names of the typed members, compared exactly.
constexpr TypeName type_names[] = {
    {"bpm", is_a<Bpm>},
    {"sbend", is_a<SBend>},
    {"volume", is_a<PlacedElements>},  // the containers placed as one element
    {"lattice", is_a<Lattice>},
    {"absorber", never},
    {"solenoid", is_a<Solenoid>},
    {"sextupole", is_a<Sextupole>},
    {"multipole", is_a<Multipole>},  // correctors included
    {"corrector", is_a<Corrector>},
    {"quadrupole", is_a<Quadrupole>},
    {"rf_element", is_a<RF_Field>},
};

// The entries of the type, in the order of recursive_get_elements_3d(); the
// message and an empty list for an unknown type or one without entries.
Entries entries_of_type(Lattice& lattice, std::string const& type) {
  TypeName const* known = nullptr;
  for (TypeName const& t : type_names)
    if (type == t.name) known = &t;
  const std::string missing = "couldn't find elements of type '" + type + "' in the lattice";
  if (known == nullptr) ZLV::fail_value(missing);  // a misspelt name is the script's mistake
  Entries out;
  for (Lattice::Element_3d* entry : lattice.recursive_get_elements_3d())
    if (known->matches(*entry->element)) out.push_back(entry);
  if (out.empty()) ZLV::report_error(missing);
  return out;
}

// Six deviates per entry, in the order x, y, z, roll, pitch, yaw, with the
// standard deviations in mm and mrad; set_offsets takes m and rad.
void scatter(Entries const& entries, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
             double syaw_mrad, std::string const& reference) {
  Offset::check_reference(reference);
  if (entries.empty()) return;
  if (ZLV::rng == nullptr) {
    ZLV::report_error("Lattice::scatter_elements() needs the random generator ZLV::rng; nothing was changed");
    return;
  }
  const double sx = sx_mm / ZLV::mm_per_m, sy = sy_mm / ZLV::mm_per_m, sz = sz_mm / ZLV::mm_per_m;
  const double sroll = sroll_mrad / ZLV::mrad_per_rad, spitch = spitch_mrad / ZLV::mrad_per_rad,
               syaw = syaw_mrad / ZLV::mrad_per_rad;
  for (Lattice::Element_3d* entry : entries) {
    const double L = entry->element->get_length();
    const double x = gsl_ran_gaussian(ZLV::rng, sx);
    const double y = gsl_ran_gaussian(ZLV::rng, sy);
    const double z = gsl_ran_gaussian(ZLV::rng, sz);
    const double roll = gsl_ran_gaussian(ZLV::rng, sroll);
    const double pitch = gsl_ran_gaussian(ZLV::rng, spitch);
    const double yaw = gsl_ran_gaussian(ZLV::rng, syaw);
    entry->offset.set_offsets(L, x, y, z, roll, pitch, yaw, reference);
  }
}

}  // namespace

void Lattice::scatter_elements(std::string const& type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                               double spitch_mrad, double syaw_mrad, std::string const& reference) {
  scatter(entries_of_type(*this, type), sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
}

void Lattice::scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                               double syaw_mrad, std::string const& reference) {
  scatter(recursive_get_elements_3d(), sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
}

void Lattice::align_elements(std::string const& type) {
  for (Element_3d* entry : entries_of_type(*this, type)) entry->offset = Offset();
}

void Lattice::align_elements() {
  for (Element_3d* entry : recursive_get_elements_3d()) entry->offset = Offset();
}

MatrixNd Lattice::get_elements_offsets() const {
  const std::vector<Element_3d const*> entries = recursive_get_elements_3d();
  if (entries.empty()) return MatrixNd();
  MatrixNd M(entries.size(), 7);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StaticVector<3> o = entries[i]->offset.get_origin();
    Rotation const& q = entries[i]->offset.get_rotation();
    double* row = M[i];
    row[0] = o[0];
    row[1] = o[1];
    row[2] = o[2];
    row[3] = q.w;
    row[4] = q.x;
    row[5] = q.y;
    row[6] = q.z;
  }
  return M;
}

void Lattice::set_elements_offsets(MatrixNd const& M) {
  const std::vector<Element_3d*> entries = recursive_get_elements_3d();
  if (M.empty() || M.rows() != entries.size() || M.columns() != 7)
    ZLV::fail_value("expected a 7-column matrix with as many rows as elements in the lattice.");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    double const* row = M[i];
    entries[i]->offset.set_origin(StaticVector<3>(row[0], row[1], row[2]));
    entries[i]->offset.set_rotation(Rotation::unit(row[3], row[4], row[5], row[6]));
  }
}
