/*
 * Produces two warnings about a volume's runs: collective effects that get no kicks, and particles
 * that a finite end time left short of the far plane. The first is guarded by a depth counter kept
 * in the volume, which the notice objects raise and lower, so nested ones stay quiet. The second
 * first counts the particles in parallel, at each bunch's own clock, and speaks only if the count
 * is not zero.
 */
#include "volume/volume_notices.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"
#include "volume/volume_motion.hpp"

IdleEffectsNotice::IdleEffectsNotice(Volume& V) : volume(V) {
  // The post-increment hands back the old depth, so only the outermost object warns: a nested one
  // reads 1 or more and just counts itself.
  if (volume.idle_notice_depth++ == 0) ZLV::volume::warn_if_effects_idle_in(volume);
}

IdleEffectsNotice::~IdleEffectsNotice() { --volume.idle_notice_depth; }

namespace ZLV {
namespace volume {

// Collective effects are given only at the kicks every cfx_dt_mm; without an
// interval those of the volume and of the elements placed in it never act.
void warn_if_effects_idle_in(Volume const& V) {
  bool carried = !V.get_collective_effects().empty();
  for (Volume::Placement const& rec : V.get_element_placements())
    carried = carried || !rec.element->get_collective_effects().empty();
  if (V.cfx_dt_mm != 0 || !carried) {
    V.settle_notice("idle effects");
    return;
  }
  V.say_notice("idle effects", (V.get_name().empty() ? std::string("a volume") : "volume '" + V.get_name() + "'") +
                                   " holds collective effects but no collective-effect interval (cfx_dt_mm = 0): "
                                   "they are not applied; cfx_dt_mm > 0 (mm/c) applies them\n");
}

std::size_t particles_short_of_far_plane(Volume const& V, BeamT const& after, bool backward) {
  Frame const& s0 = V.get_s0();
  Frame const& s1 = V.get_s1();
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::size_t> counts(threads, 0);
  for (Bunch6dT const& bunch : after) {
    const double t = bunch.t;
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t c = 0;
      for (std::size_t i = begin; i < end; ++i) {
        ParticleT const& p = bunch.get_particle(i);
        if (!p.is_valid()) continue;
        // A waiting particle fails is_active, so it needs its own test. Forward with t = 100, t0 =
        // 120 counts wherever the particle lies; backward, t1 = 80 does.
        const bool waiting = !backward ? p.t0 > t : p.t1 < t;
        if (waiting || (is_active(p, t) && inside_volume(s0, s1, StaticVector<3>(p.X, p.Y, p.Z)))) ++c;
      }
      // Each part adds to its own slot, so no lock is needed; += because the slots carry over from
      // bunch to bunch.
      counts[part] += c;
    });
  }
  std::size_t total = 0;
  for (std::size_t c : counts) total += c;
  return total;
}

void say_particles_short_of_far_plane(Volume const& V, BeamT const& after, bool backward) {
  // The empty test also protects after.front() below; an infinite end time cannot have cut the run
  // short.
  if (after.empty() || !std::isfinite(backward ? V.t_min_mm : V.t_max_mm)) return;
  const std::size_t short_of = particles_short_of_far_plane(V, after, backward);
  if (short_of == 0) return;
  ZLV::warning() << "Volume::track(): the run ended at t = " << after.front().t << " mm/c ("
                 << (backward ? "t_min_mm" : "t_max_mm") << ") with " << short_of
                 << " particle(s) still inside the volume or waiting for their "
                 << (backward ? "absorption" : "emission") << " time; the bunches returned hold only the particles "
                 << "recorded on the " << (backward ? "entrance plane s0" : "exit plane s1")
                 << " (" << (backward ? "lower t_min_mm" : "raise t_max_mm") << " to track the whole beam through)\n";
}

}  // namespace volume
}  // namespace ZLV
