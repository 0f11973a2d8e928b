/*
 * Visits append copies in walk order; the getters sort the stored list in place and return a
 * reference to it.
 */
#include "lattice/screen_collector.hpp"

#include <algorithm>

#include "diagnostics/screen.hpp"
#include "elements/placed_elements.hpp"

void ScreenCollector::visit(Screen const* s) {
  if (mode == Mode::bunch)
    bunches.push_back(s->get_bunch());
  else
    beams.push_back(s->get_beam());
}

void ScreenCollector::visit(Volume const* v) {
  for (Beam const& recorded : placed_elements_of(*v).screen_recordings()) {
    // An empty record has no front(), so bunch mode skips it.
    if (mode == Mode::beam)
      beams.push_back(recorded);
    else if (!recorded.empty())
      bunches.push_back(recorded.front());
  }
}

std::vector<Beam> const& ScreenCollector::get_beams() {
  std::stable_sort(beams.begin(), beams.end(), [](Beam const& a, Beam const& b) {
    // Two empty beams compare as equal, which keeps the strict weak ordering std::stable_sort
    // needs.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();  // without a bunch: first
    return a.front().S < b.front().S;
  });
  return beams;
}

std::vector<Bunch6d> const& ScreenCollector::get_bunches() {
  std::stable_sort(bunches.begin(), bunches.end(), [](Bunch6d const& a, Bunch6d const& b) { return a.S < b.S; });
  return bunches;
}
