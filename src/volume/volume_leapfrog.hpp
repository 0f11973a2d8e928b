#ifndef ZELVO_VOLUME_VOLUME_LEAPFROG_HPP
#define ZELVO_VOLUME_VOLUME_LEAPFROG_HPP

// The leapfrog of a volume run (kick-drift-kick, the kicks of neighbouring
// sub-steps merged: a half kick at the start of the chunk, full kicks in
// between, a closing half kick at its end) for a block of particles at
// once, one particle per vector lane.  Each lane does the arithmetic of a particle
// alone, in the same order, with the same correctly rounded operations
// (division and square root included), so the results are those of the
// one-particle form bit for bit; the lanes only share the instructions.
// A lane's emission and absorption window, its loss (a summed field whose
// Ex is NaN, or a lifetime run out) and its end are its own, as there.
//
// For particles whose spin is not tracked (anomalous moment NaN) in a
// volume without an aperture of its own; the caller takes the one-particle
// form for the others.

#include <algorithm>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "beam/particle_t.hpp"
#include "volume/volume_field_sum.hpp"

namespace ZLV {
namespace volume {

constexpr std::size_t leapfrog_lanes = 16;

// One chunk of k steps of dt from the clock t_c (mm/c), each sub-step's end
// clamped to [t_min, t_max] (mm/c) as the run's phase does.
struct LeapfrogChunk {
  double t_c = 0, dt = 0;
  std::uint64_t k = 0;
  double t_max = 0, t_min = 0;
  bool backward = false;
  VolumeFieldSum const* field = nullptr;
  // The placements as slabs (VolumeFieldSum::plain_slabs), or null: the
  // field is summed lane by lane.
  std::vector<VolumeFieldSum::Slab> const* slabs = nullptr;
  // A sub-step's end t (mm/c) clamped as the phase clamps it.
  double clamp(double t) const { return std::max(std::min(t, t_max), t_min); }
};

// The instruction set the lanes use: the widest the machine has by
// default (a test may ask for either; AVX2 falls back to SSE2 on a machine
// without it).  Both give the same bits.
enum class LeapfrogForm { best, sse2, avx2 };

// Advances the particles p[0 .. leapfrog_lanes) (alive, spin not tracked)
// over the chunk; asks for an interrupt every 256 steps as the other
// fixed-step integrators do.
void leapfrog_block(ParticleT* const* p, LeapfrogChunk const& chunk, LeapfrogForm form = LeapfrogForm::best);

}  // namespace volume
}  // namespace ZLV

#endif
