#ifndef ZELVO_VOLUME_VOLUME_NOTICES_HPP
#define ZELVO_VOLUME_VOLUME_NOTICES_HPP

// What a volume says about runs that do not do what a script may expect.
//
// Collective effects that never act: with cfx_dt_mm = 0 the effects of the
// volume and of the elements placed in it are given no kick.  Said once per
// volume and setting (Element::say_notice): by the first tracking run, or
// by a call made of many runs (a reference path, a plane set from
// tracking), which holds an IdleEffectsNotice for its duration.
//
// A beam not yet through: the s-based ways through a volume hand back the
// bunches recorded on the far plane (s1 forward, s0 backward); a run stopped
// by its end time (t_max_mm, backward t_min_mm) while particles were still
// inside the volume or waiting for their emission (absorption) time hands
// back bunches without them, and says so.

#include <cstddef>

#include "beam/beam_t.hpp"

class Volume;

// Says the idle-effects warning of the volume once and keeps its runs from
// saying it again while it lives.
class IdleEffectsNotice {
 public:
  explicit IdleEffectsNotice(Volume& V);
  IdleEffectsNotice(IdleEffectsNotice const&) = delete;
  IdleEffectsNotice& operator=(IdleEffectsNotice const&) = delete;
  ~IdleEffectsNotice();

 private:
  Volume& volume;
};

namespace ZLV {
namespace volume {

// The warning, when the volume or a placed element holds collective effects
// and cfx_dt_mm is 0.
void warn_if_effects_idle_in(Volume const& V);

// The particles of the beam at the end of a run that are still active
// inside the volume or wait for their emission time (backward: for their
// absorption time).
std::size_t particles_short_of_far_plane(Volume const& V, BeamT const& after, bool backward);

// Warns, naming the end time and the plane, when a run with a finite end
// time left particles short of its far plane.
void say_particles_short_of_far_plane(Volume const& V, BeamT const& after, bool backward);

}  // namespace volume
}  // namespace ZLV

#endif
