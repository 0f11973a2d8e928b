#ifndef ZELVO_LATTICE_SCREEN_COLLECTOR_HPP
#define ZELVO_LATTICE_SCREEN_COLLECTOR_HPP

// Gathers what the screens of a beamline recorded into one list ordered by
// longitudinal position: a read-only visitor that walks a lattice (nested
// lattices included) and copies every screen's recording, the whole beam
// (beam mode) or its first bunch (bunch mode: a bunch without particles for
// a screen that recorded nothing).
//
// get_beams() sorts the beams by the S (m) of their first bunch, ascending;
// beams without bunches have no S and come first, in walk order.
// get_bunches() sorts the bunches by their S.  The order of recordings with
// equal S is that of the walk (the sort is stable).
//
// A volume placed in the lattice contributes what its placed Screen
// elements recorded, in its placement order: every record in beam mode
// (empty ones included), the first bunch of each non-empty record in bunch
// mode.
//
// A collector used for a second walk keeps appending to its lists.

#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "elements/visitor.hpp"

class ScreenCollector : public ConstVisitor {
 public:
  enum class Mode { beam, bunch };
  explicit ScreenCollector(Mode mode = Mode::beam) : mode(mode) {}

  using ConstVisitor::visit;
  void visit(Screen const* s) override;
  void visit(Volume const* v) override;

  std::vector<Beam> const& get_beams();
  std::vector<Bunch6d> const& get_bunches();

 private:
  std::vector<Beam> beams;
  std::vector<Bunch6d> bunches;
  Mode mode;
};

#endif
