// Volume: random misalignment (scattering) and alignment of the placements.
// A misalignment is a placement's offset; the field is evaluated in
// field_frame = frame * offset, so both operations rewrite the offset and
// then field_frame.  Only the volume's own placements are searched: a
// lattice or volume placed as one element is moved as a whole.

#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "elements/offset.hpp"
#include "magnets/quadrupole.hpp"
#include "rf/rf_field.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "volume/volume.hpp"

namespace {

using Placements = std::vector<Volume::Placement*>;

// The absorber is an element of the collective-effect subsystem; until its
// class is part of the core no placement is one.
Placements none(Volume&) { return {}; }

struct TypeName {
  char const* name;
  Placements (*select)(Volume&);
};

template <class T>
Placements select(Volume& v) {
  return v.get_placements<T>();
}

// The element type names, compared exactly.
constexpr TypeName type_names[] = {
    {"bpm", select<Bpm>},               // the monitor list
    {"sbend", select<SBend>},
    {"volume", select<Volume>},
    {"lattice", select<Lattice>},
    {"absorber", none},
    {"solenoid", select<Solenoid>},
    {"sextupole", select<Sextupole>},
    {"multipole", select<Multipole>},   // correctors included
    {"corrector", select<Corrector>},
    {"quadrupole", select<Quadrupole>},
    {"rf_element", select<RF_Field>},   // every RF element
};

// The placements of the type; the warning and an empty list for an unknown
// type or one without placements.
Placements placements_of_type(Volume& v, std::string const& type) {
  Placements out;
  for (TypeName const& t : type_names)
    if (type == t.name) {
      out = t.select(v);
      break;
    }
  if (out.empty()) ZLV::warning() << "couldn't find elements of type '" << type << "' in the lattice\n";
  return out;
}

Placements all_placements(Volume& v) {
  Placements out;
  for (std::vector<Volume::Placement> const* list : {&v.get_element_placements(), &v.get_bpm_placements()})
    for (Volume::Placement const& p : *list)
      if (p.element) out.push_back(const_cast<Volume::Placement*>(&p));
  return out;
}

// Six deviates per placement, in the order x, y, z, roll, pitch, yaw, with
// the standard deviations in mm and mrad (Offset::set_offsets takes m and
// rad); the new offset replaces the old one.
void scatter(Placements const& list, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
             double syaw_mrad, std::string const& reference) {
  Offset::check_reference(reference);
  if (list.empty()) return;
  if (ZLV::rng == nullptr) {
    ZLV::report_error("Volume::scatter_elements() needs the random generator ZLV::rng; nothing was changed");
    return;
  }
  const double sx = sx_mm / ZLV::mm_per_m, sy = sy_mm / ZLV::mm_per_m, sz = sz_mm / ZLV::mm_per_m;
  const double sroll = sroll_mrad / ZLV::mrad_per_rad, spitch = spitch_mrad / ZLV::mrad_per_rad,
               syaw = syaw_mrad / ZLV::mrad_per_rad;
  for (Volume::Placement* p : list) {
    const double length_m = p->element->get_length();
    const double dx = gsl_ran_gaussian(ZLV::rng, sx), dy = gsl_ran_gaussian(ZLV::rng, sy),
                 dz = gsl_ran_gaussian(ZLV::rng, sz);
    const double droll = gsl_ran_gaussian(ZLV::rng, sroll), dpitch = gsl_ran_gaussian(ZLV::rng, spitch),
                 dyaw = gsl_ran_gaussian(ZLV::rng, syaw);
    // Replaces, never adds to, the previous misalignment.
    Offset offset(p->offset);
    offset.set_offsets(length_m, dx, dy, dz, droll, dpitch, dyaw, reference);
    p->offset = offset;
    p->field_frame = p->frame * p->offset;
  }
}

void align(Placements const& list) {
  for (Volume::Placement* p : list) {
    p->offset = Frame();
    p->field_frame = p->frame;
  }
}

}  // namespace

void Volume::scatter_elements(std::string const& type, double sx_mm, double sy_mm, double sz_mm, double sroll_mrad,
                              double spitch_mrad, double syaw_mrad, std::string const& reference) {
  scatter(placements_of_type(*this, type), sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
}

void Volume::scatter_elements(double sx_mm, double sy_mm, double sz_mm, double sroll_mrad, double spitch_mrad,
                              double syaw_mrad, std::string const& reference) {
  scatter(all_placements(*this), sx_mm, sy_mm, sz_mm, sroll_mrad, spitch_mrad, syaw_mrad, reference);
}

void Volume::align_elements(std::string const& type) { align(placements_of_type(*this, type)); }

void Volume::align_elements() { align(all_placements(*this)); }
