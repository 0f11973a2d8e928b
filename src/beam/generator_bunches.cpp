// The two bunch constructors that draw their particles with the bunch
// generator; the generation itself is make_bunch.

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

// make_bunch takes its own copy of g; an empty result is the empty bunch.
Bunch6dT::Bunch6dT(Bunch6dT_Generator const& g, std::size_t N) : Bunch6dT(make_bunch(g, N)) {}

Bunch6d::Bunch6d(Bunch6dT_Generator const& g, std::size_t N) {
  // An s-based bunch holds every particle at one plane: only particles
  // emitted from a cathode over time share one.
  if (!g.cathode) {
    ZLV::report_error("Bunch6d() can only generate cathode-like beams");
    return;
  }
  set_phase_space(bunch6d_phase_space_from_generator(make_bunch(g, N)));
  S = g.ref_zpos / ZLV::mm_per_m;  // the generator's ref_zpos is in mm, S in m
}
