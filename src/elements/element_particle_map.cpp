// An element's tracking call in phases, for containers that run several
// elements per particle (Element::tracks_each_particle_alone).  The phases do
// what Element::track_beam does for a schedule without events: the one
// stretch from step 0 to step N (N to 0 backward) for every alive particle,
// then the exit aperture, between track0_initialize and track0_finalize.

#include <algorithm>

#include "beam/beam.hpp"
#include "elements/element.hpp"
#include "elements/exception_reason.hpp"

int Element::schedule_steps() const {
  const int N = std::max({nsteps, sc_nsteps, tt_nsteps, cfx_nsteps});
  return N < 2 ? 1 : N;
}

void Element::begin_particle_map(Beam& beam, bool backward) {
  tracking_length_m = get_length();  // m, the one read of this call
  in_tracking_call = true;
  call_nsteps = schedule_steps();
  try {
    track0_initialize(beam, backward);
  } catch (...) {
    abandon_particle_map();
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");
  }
  call_exit_aperture = aperture.is_active();
}

void Element::end_particle_map(Beam& beam, bool backward) {
  try {
    track0_finalize(beam, backward);
  } catch (...) {
    abandon_particle_map();
    ZLV::rethrow_as_tracking_failure("Element::track_beam()");
  }
  Element::abandon_particle_map();
}

void Element::abandon_particle_map() {
  in_tracking_call = false;
  tracking_length_m = 0;
  call_exit_aperture = false;
}
