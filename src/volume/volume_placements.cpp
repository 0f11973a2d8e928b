// The editing of a volume's placements from the side of the placed element
// (Element::get_S, set_offsets, get_offsets, remove, replace_with reach the
// records through these members, by way of PlacedElements), and the claims
// a run takes on the placed elements.

#include <cstddef>
#include <string>
#include <utility>

#include "elements/boundless.hpp"
#include "diagnostics/bpm.hpp"
#include "elements/element_claims.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "volume/volume.hpp"

std::vector<Volume::Placement*> Volume::placements_of(Element const* e) {
  std::vector<Placement*> out;
  for (Placement& p : elements)
    if (p.element.get() == e) out.push_back(&p);
  return out;
}

Volume::Placement const* Volume::find_placement(Element const* e) const {
  for (std::vector<Placement> const* list : {&elements, &bpms})
    for (Placement const& p : *list)
      if (p.element.get() == e) return &p;
  return nullptr;
}

bool Volume::placement_S(Element const* e, double& S_m) const {
  Placement const* p = find_placement(e);
  if (p == nullptr) return false;
  const bool contained = get_parent_lattice() || get_parent_volume();
  const double S0 = contained ? get_S("entrance") : 0.0;
  S_m = S0 + s0.to_local(p->frame.get_origin())[2] / ZLV::mm_per_m;
  return true;
}

std::vector<Frame> Volume::placement_offsets(Element const* e) const {
  std::vector<Frame> out;
  for (Placement const& p : elements)
    if (p.element.get() == e) out.push_back(p.offset);
  return out;
}

void Volume::set_placement_offsets(Element const* e, std::vector<Frame> const& offsets) {
  std::size_t k = 0;
  for (Placement* p : placements_of(e)) {
    if (k == offsets.size()) break;
    p->offset = offsets[k++];
    p->field_frame = p->frame * p->offset;
  }
}

bool Volume::remove_placement(Element const* e) {
  for (auto it = elements.begin(); it != elements.end(); ++it)
    if (it->element.get() == e) {
      elements.erase(it);
      return true;
    }
  return false;
}

bool Volume::replace_placement(Element const* old, std::shared_ptr<Element> e) {
  check_placing(e.get(), "Element::replace_with()");
  auto it = elements.begin();
  while (it != elements.end() && it->element.get() != old) ++it;
  if (it == elements.end()) return false;
  e->set_name(old->get_name());
  adopt(*e);
  // The record describes the element it holds: its extent and whether its
  // field reaches beyond it are the new element's.
  it->boundless = dynamic_cast<Boundless const*>(e.get()) != nullptr;
  it->length = e->get_length() * ZLV::mm_per_m;
  it->element = std::move(e);
  // Monitors live in their own list (they are read at crossings, not summed
  // into the field).
  if (dynamic_cast<Bpm const*>(it->element.get()) != nullptr) {
    bpms.push_back(std::move(*it));
    elements.erase(it);
  }
  return true;
}

PlacedElements& placed_elements_of(Volume& volume) { return volume; }
PlacedElements const& placed_elements_of(Volume const& volume) { return volume; }

// The claims of a volume's run: every element placed in it, the monitors
// too (the volume itself is the caller's to take).
void ElementClaims::take_placements(Volume const& v) {
  for (Volume::Placement const& p : v.get_element_placements())
    if (p.element) take(*p.element);
  for (Volume::Placement const& p : v.get_bpm_placements())
    if (p.element) take(*p.element);
}
