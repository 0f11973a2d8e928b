#include <limits>

#include "volume/volume.hpp"

BeamT Volume::track_beamt(BeamT beam, bool /*set_screen_t0*/) { return beam; }

Frame Volume::get_frame_from_tracking(Bunch6dT const& /*bunch*/, double /*dt_mm*/) { return Frame(); }

void Volume::set_s0(Bunch6dT const& bunch, double dt_mm) { s0 = get_frame_from_tracking(bunch, dt_mm); }
void Volume::set_s1(Bunch6dT const& bunch, double dt_mm) { s1 = get_frame_from_tracking(bunch, dt_mm); }

std::pair<std::vector<bool>, BeamT> Volume::accumulate_forces_from_collective_effects(
    std::valarray<MatrixNd>& forces, BeamT const& beam, double /*dt_mm*/, ParticleSelector const& /*selector*/) const {
  forces.resize(beam.size());
  return {std::vector<bool>(beam.size(), false), BeamT(beam.size(), Bunch6dT(0), 0.0)};
}
