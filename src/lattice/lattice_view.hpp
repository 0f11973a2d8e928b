#ifndef ZELVO_LATTICE_LATTICE_VIEW_HPP
#define ZELVO_LATTICE_LATTICE_VIEW_HPP

// A stretch of a lattice, from a start element to an end element (top-level
// entries, pointer identity), tracked without building a second lattice.
// For the duration of one call the view installs its two elements as the
// lattice's markers and runs the lattice's own tracking; the markers are
// cleared on every path, exceptions included, so the lattice tracked on its
// own is tracked whole.  The distance S of the loop counts from the start
// entry, while the section boundaries of the lattice-level kicks are those
// of the whole lattice.  Only forward tracking is offered.
//
// A view is not an element: it cannot be placed in a lattice or a volume.

#include <memory>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"

class Element;
class Lattice;

class Lattice_view {
 public:
  // Keeps the three pointers (shared); a start or end of null is the
  // lattice's first or last entry.  No lattice fails with "invalid
  // lattice", a start or end element that is not a top-level entry with
  // "cannot find start element in lattice" (ZLV::ValueError, the reason
  // printed).
  Lattice_view(std::shared_ptr<Lattice> lattice, std::shared_ptr<Element> start, std::shared_ptr<Element> end);

  // The beam tracked through the stretch (Lattice::track between the
  // markers); a start or end the lattice no longer holds fails as above.  The lattice's transport table
  // and lost particles then hold this call's results.
  Beam track(Beam beam);
  // A one-bunch beam made from a copy of b (Bunch6d::copy_for_run, the one
  // copy of the call), its bunch 0 handed back; without a lattice an empty
  // bunch.
  Bunch6d track(Bunch6d const& b);
  // Lattice::autophase(b) over the stretch; NaN without a lattice.
  double autophase(Bunch6d const& b);

  std::shared_ptr<Lattice> const& get_lattice() const { return lattice; }
  std::shared_ptr<Element> const& get_start() const { return start; }
  std::shared_ptr<Element> const& get_end() const { return end; }

 private:
  // Fails (ZLV::ValueError) when start or end is no longer a top-level entry.
  void check_stretch() const;

  std::shared_ptr<Lattice> lattice;
  std::shared_ptr<Element> start;
  std::shared_ptr<Element> end;
};

#endif
