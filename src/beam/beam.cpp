/*
 * Builds trains of s-based bunches, placing each spaced bunch in time relative to the current last
 * one; runs of copies go through the helper shared with BeamT.
 */
#include "beam/beam.hpp"

#include <utility>

#include "beam/for_each_alive.hpp"
#include "beam/train.hpp"

Beam Beam::copy_for_run(Beam const& other) {
  Beam beam;
  beam.reserve(other.size());
  for (Bunch6d const& bunch : other) beam.push_back(Bunch6d::copy_for_run(bunch));
  return beam;
}

void Beam::append(Bunch6d bunch, double dt_mm) {
  if (!empty()) {
    // Alive means, unweighted, over the particles of each bunch.
    const double target = dt_mm + back().get_average_particle().t;
    // Last mean t 10, dt_mm 5, new mean 12: target 15, shift 3.
    const double shift = target - bunch.get_average_particle().t;
    ZLV::for_each_alive(bunch, [shift](Particle& p, std::size_t) { p.t = shift + p.t; });
  }
  push_back(std::move(bunch));
}

void Beam::append(std::size_t n, Bunch6d const& bunch, double dt_mm) {
  ZLV::append_spaced_copies(*this, n, bunch, dt_mm, "Beam::append()");
}
