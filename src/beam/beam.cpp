#include "beam/beam.hpp"

#include <utility>

#include "beam/train.hpp"
#include "runtime/parallel_for.hpp"

void Beam::append(Bunch6d bunch, double dt_mm) {
  if (!empty()) {
    // Alive means, unweighted, over the particles of each bunch.
    const double target = dt_mm + back().get_average_particle().t;
    const double shift = target - bunch.get_average_particle().t;
    ZLV::parallel_for(bunch.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Particle& p = bunch.get_particle(i);
        if (p.is_valid()) p.t = shift + p.t;
      }
    });
  }
  push_back(std::move(bunch));
}

void Beam::append(std::size_t n, Bunch6d const& bunch, double dt_mm) {
  ZLV::append_spaced_copies(*this, n, bunch, dt_mm, "Beam::append()");
}
