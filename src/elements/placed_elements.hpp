#ifndef ZELVO_ELEMENTS_PLACED_ELEMENTS_HPP
#define ZELVO_ELEMENTS_PLACED_ELEMENTS_HPP

// What a container placed as one element of a lattice (a Volume) shows the
// lattice that holds it: the elements placed directly in it, the particles
// it lost (time-based records in its own coordinates) with the frame of its
// entrance plane, and itself as what it is.  Through this and the Element
// interface the lattice walks, queries and tracks such a container without
// knowing how it places its elements.

#include <memory>
#include <vector>

#include "beam/particle_t.hpp"
#include "numerics/frame.hpp"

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

  // The container itself.
  virtual Volume* as_volume() const = 0;
};

#endif
