#ifndef ZELVO_VOLUME_VOLUME_LEAPFROG_HPP
#define ZELVO_VOLUME_VOLUME_LEAPFROG_HPP

// The leapfrog of a volume run (kick-drift-kick, the kicks of neighbouring
// sub-steps merged: a half kick at the start of a particle's first sub-step
// of the chunk, full kicks in between, a closing half kick at the end of its
// last, each weighed as LeapfrogKicks says, and each Boris's push below)
// for a block of particles at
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

// The kicks of one particle's sub-steps in one chunk (mm/c).  Kick-drift-
// kick over sub-steps of lengths h_0, h_1, ... merged gives the kick
// (h_{j-1} + h_j)/2 before sub-step j (h_{-1} = 0) and h_last/2 after the
// last, so that the kicks add up to the time integrated.  Only a particle's
// first sub-step can begin after its sub-step time t_i (the particle
// emitted inside it; backward: absorbed) and only its last can end before
// t_i + dt (the phase's end time, its absorption inside it; backward: the
// emission), so between two whole sub-steps the merged kick is h_j itself,
// the kick of a run of equal sub-steps.  The closing kick after a whole
// last sub-step of the chunk is dt/2 at the chunk's end t_c + k dt, else
// half the last sub-step where it ended.
struct LeapfrogKicks {
  bool started = false;     // a sub-step taken in this chunk
  bool cut_first = false;   // the last one taken was the first and began after its t_i
  bool whole_end = false;   // the last taken is the chunk's last sub-step, whole
  double h_last = 0;        // mm/c, the last sub-step's length
  double b_last = 0;        // mm/c, its end
  // The kick before the sub-step [a, b] of the particle (mm/c) within the
  // chunk's sub-step i, [t_i, whole] (whole = t_i + dt before the end-time
  // clamp); last: i is the chunk's last sub-step.
  double step(double a, double b, double ti, double whole, bool last) {
    const double h = b - a;
    double kick;
    if (!started)
      kick = h / 2;
    else if (cut_first || b != whole)
      kick = (h_last + h) / 2;
    else
      kick = h;
    cut_first = !started && a != ti;
    started = true;
    h_last = h;
    b_last = b;
    whole_end = last && a == ti && b == whole;
    return kick;
  }
  // Where the closing kick is taken (mm/c): t_f = t_c + k dt, or the end of
  // a last sub-step cut short.
  double closing_time(double t_f) const { return whole_end ? t_f : b_last; }
  double closing_kick(double dt) const { return whole_end ? dt / 2 : h_last / 2; }
};

// The kick of a sub-step boundary: Boris's push (J. P. Boris, Proc. 4th
// Conf. Num. Sim. Plasmas, 1970; Birdsall & Langdon, Plasma Physics via
// Computer Simulation, 4-3 and 15-4), relativistic.  Over a kick of tau
// (mm/c) with the field met there, kE = Q E / 1e9 and kB = Q cB / 1e9 (MeV/c
// per mm/c; E, cB in V/m): half the electric kick, p- = p + (tau/2) kE; the
// exact rotation of p- about B by the angle of the turn over tau at the
// energy W- = sqrt(m^2 + p-^2),
//   t = (tau/2) kB / W-,  p' = p- + p- x t,  p+ = p- + p' x 2t/(1 + t.t),
// which keeps |p-| in every step (an explicit v x B push with the velocity
// of the kick before multiplies |p_perp| by sqrt(1 + (omega tau)^2)); and
// the other half of the electric kick.  Second order in tau as the
// kick-drift-kick around it.  The two forms (one particle, vector lanes)
// call these with doubles and with vectors of doubles, the same operations
// in the same order.
template <class T>
inline __attribute__((always_inline)) void boris_electric_half(T& px, T& py, T& pz, T const& kEx, T const& kEy,
                                                               T const& kEz, T const& half) {
  px = px + half * kEx;
  py = py + half * kEy;
  pz = pz + half * kEz;
}

// The rotation of p (the half-kicked momentum, of energy W) over half a
// kick `half` = tau/2.
template <class T>
inline __attribute__((always_inline)) void boris_rotation(T& px, T& py, T& pz, T const& kBx, T const& kBy,
                                                          T const& kBz, T const& half, T const& W) {
  const T tx = half * kBx / W, ty = half * kBy / W, tz = half * kBz / W;
  const T ux = px + (py * tz - pz * ty), uy = py + (pz * tx - px * tz), uz = pz + (px * ty - py * tx);
  const T d = tx * tx + ty * ty + tz * tz + 1.0;
  const T sx = (tx + tx) / d, sy = (ty + ty) / d, sz = (tz + tz) / d;
  px = px + (uy * sz - uz * sy);
  py = py + (uz * sx - ux * sz);
  pz = pz + (ux * sy - uy * sx);
}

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
