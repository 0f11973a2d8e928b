/*
 * Builds time-based trains, either by converting a Beam bunch by bunch or by appending bunches
 * spaced along Z from the current last one.
 */
#include "beam/beam_t.hpp"

#include <limits>
#include <utility>

#include "beam/for_each_alive.hpp"
#include "beam/train.hpp"

BeamT::BeamT(Beam const& beam) {
  reserve(beam.size());
  for (Bunch6d const& bunch : beam) emplace_back(bunch, std::numeric_limits<double>::quiet_NaN(), false);
}

BeamT::BeamT(Beam const& beam, Frame const& frame, bool backward) {
  reserve(beam.size());
  for (Bunch6d const& bunch : beam) emplace_back(bunch, frame, backward);
}

void BeamT::append(Bunch6dT bunch, double dz_mm) {
  if (!empty()) {
    // Alive means, unweighted, over the particles of each bunch.
    const double target = dz_mm + back().get_average_particle().Z;
    // Last mean Z 100, dz_mm -30, new mean 20: target 70, shift +50.
    const double shift = target - bunch.get_average_particle().Z;
    ZLV::for_each_alive(bunch, [shift](ParticleT& p, std::size_t) { p.Z = shift + p.Z; });
  }
  // The by-value parameter belongs to this call, so it can be moved in.
  push_back(std::move(bunch));
}

void BeamT::append(std::size_t n, Bunch6dT const& bunch, double dz_mm) {
  ZLV::append_spaced_copies(*this, n, bunch, dz_mm, "BeamT::append()");
}
