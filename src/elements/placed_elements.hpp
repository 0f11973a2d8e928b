#ifndef ZELVO_ELEMENTS_PLACED_ELEMENTS_HPP
#define ZELVO_ELEMENTS_PLACED_ELEMENTS_HPP

// What a container placed as one element of a lattice (a Volume) shows the
// lattice that holds it and the elements placed in it: the elements placed
// directly in it, the particles it lost (time-based records in its own
// coordinates) with the frame of its entrance plane, what its screens
// recorded, the editing of one element's placement records, and itself as
// what it is.  Through this and the Element interface the lattice walks,
// queries and tracks such a container, and an element reads and edits its
// place in a parent volume, without knowing how the container places its
// elements.

#include <memory>
#include <vector>

#include "beam/particle_t.hpp"
#include "numerics/frame.hpp"

class Beam;
class Element;
class Volume;

class PlacedElements {
 public:
  virtual ~PlacedElements() = default;

  // The elements placed directly in the container, in placement order: the
  // monitors (monitors true) or all the others.  Containers placed in it are
  // listed, not entered.
  virtual std::vector<std::shared_ptr<Element>> placed_elements(bool monitors) const = 0;

  // The lost particles: whether there are any, and all of them handed over
  // (the container's list is left empty).
  virtual bool holds_lost_particles() const = 0;
  virtual std::vector<ParticleT> take_lost_particles() = 0;
  // The entrance plane s0, in the container's coordinates (mm).
  virtual Frame const& get_s0() const = 0;

  // What the placed Screen elements recorded in the last run, one Beam per
  // Screen in placement order (a Beam without bunches for a screen that
  // recorded nothing).
  virtual std::vector<Beam> const& screen_recordings() const = 0;

  // ---- one element's placements, from the element's side (Element::get_S,
  // set_offsets, get_offsets, remove, replace_with)
  // S (m) of the entrance of the first record holding e (the element list,
  // then the monitors): the container's own entrance S (0 for a container
  // in no lattice or volume) plus the distance of the record's frame from
  // s0 along s0's axis.  False, S_m untouched, when no record holds e.
  virtual bool placement_S(Element const* e, double& S_m) const = 0;
  // The offsets (misalignments, mm) of the records of the element list
  // holding e, in order; empty when none does.
  virtual std::vector<Frame> placement_offsets(Element const* e) const = 0;
  // The records of the element list holding e take offsets[k] in their
  // order (offsets as placement_offsets lists them), each with its field
  // frame recomputed (frame * offset).
  virtual void set_placement_offsets(Element const* e, std::vector<Frame> const& offsets) = 0;
  // Erases the first record of the element list holding e; false when none.
  virtual bool remove_placement(Element const* e) = 0;
  // The first record of the element list holding old takes e (frames kept);
  // e is refused with a message when empty or when it is or holds the
  // container; false then, or when no record holds old.
  virtual bool replace_placement(Element const* old, std::shared_ptr<Element> e) = 0;

  // The container itself.
  virtual Volume* as_volume() const = 0;
};

// The container behind an element's parent-volume link, for the rooms that
// do not include the volume.  Defined with the Volume (volume room).
PlacedElements& placed_elements_of(Volume& volume);
PlacedElements const& placed_elements_of(Volume const& volume);

#endif
