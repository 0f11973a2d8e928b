// The public ways into a volume's integrator: time-based and s-based beams
// and bunches, forward and backward, with the volume's own options or with a
// record for one call; the volume as an element of a lattice.

#include <cmath>
#include <iomanip>
#include <utility>

#include "runtime/messages.hpp"
#include "volume/volume.hpp"
#include "volume/volume_notices.hpp"

namespace {

// Puts the volume's options back on every way out of a call.
class SavedOptions {
 public:
  explicit SavedOptions(Volume& v) : volume(v), saved(v) {}
  SavedOptions(Volume& v, TrackingOptions const& options) : volume(v), saved(v) {
    static_cast<TrackingOptions&>(volume) = options;
  }
  SavedOptions(SavedOptions const&) = delete;
  SavedOptions& operator=(SavedOptions const&) = delete;
  ~SavedOptions() { static_cast<TrackingOptions&>(volume) = saved; }

 private:
  Volume& volume;
  TrackingOptions saved;
};

// The copy of a time-based beam that a run tracks and hands back: the one
// copy of a call (Bunch6dT::copy_for_run, made on every thread).
BeamT copy_for_run(BeamT const& beam) {
  BeamT copy;
  copy.reserve(beam.size());
  for (Bunch6dT const& bunch : beam) copy.push_back(Bunch6dT::copy_for_run(bunch));
  return copy;
}

// The first bunch of a tracked one-bunch beam, moved out; an empty bunch
// when none.
Bunch6dT first_of(BeamT&& beam) { return beam.empty() ? Bunch6dT(0) : std::move(beam.front()); }

// beam, made of one bunch.
template <class B, class Bunch>
B one_bunch(Bunch&& bunch) {
  B beam;
  beam.push_back(std::forward<Bunch>(bunch));
  return beam;
}

}  // namespace

// ------------------------------------------------------------- time-based

BeamT Volume::track(BeamT const& beam) {
  if (beam.empty()) return beam;
  return track_own(copy_for_run(beam));
}

// The working beam of the run is the beam handed over: it is tracked in place
// and handed back, without a copy.
BeamT Volume::track_own(BeamT beam) {
  if (beam.empty()) return beam;
  if (needs_autophase()) {
    if (verbosity > 0) ZLV::info() << "autophase() in progress...\n" << std::flush;
    const double P = autophase(beam.front());
    if (verbosity > 0)
      ZLV::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c\n"
                  << std::flush;
  }
  return track_beamt(std::move(beam), false);
}

BeamT Volume::btrack(BeamT const& beam) { return btrack_own(copy_for_run(beam)); }

BeamT Volume::btrack_own(BeamT beam) {
  // The sign of dt_mm is set for the call and cleared after it on every path.
  struct PositiveAfter {
    double& dt;
    ~PositiveAfter() { dt = std::fabs(dt); }
  } positive_after{dt_mm};
  dt_mm = -std::fabs(dt_mm);
  return track_own(std::move(beam));
}

BeamT Volume::track(BeamT const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(beam);
}

BeamT Volume::btrack(BeamT const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return btrack(beam);
}

Bunch6dT Volume::track(Bunch6dT const& bunch) {
  return first_of(track_own(one_bunch<BeamT>(Bunch6dT::copy_for_run(bunch))));
}
Bunch6dT Volume::btrack(Bunch6dT const& bunch) {
  return first_of(btrack_own(one_bunch<BeamT>(Bunch6dT::copy_for_run(bunch))));
}

Bunch6dT Volume::track(Bunch6dT const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(bunch);
}

Bunch6dT Volume::btrack(Bunch6dT const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return btrack(bunch);
}

// ---------------------------------------------------------------- s-based

// The s-based forms: the time-based working beam is made straight from the
// argument and dropped as soon as the run ends; the bunches recorded on s1
// stay with the volume (get_beam_at_s1), and the result is their one copy,
// made after the working beam is gone (Beam::copy_for_run).
Beam Volume::track(Beam const& beam) {
  if (beam.empty()) return beam;
  ZLV::volume::say_particles_short_of_far_plane(*this, track_own(BeamT(beam, s0, false)), dt_mm < 0);
  const double S = beam.front().get_S() + get_length();
  Beam out = Beam::copy_for_run(beam_at_s1);
  for (Bunch6d& b : out) b.set_S(S);
  return out;
}

Beam Volume::track(Beam const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(beam);
}

Bunch6d Volume::track(Bunch6d const& bunch) {
  ZLV::volume::say_particles_short_of_far_plane(*this, track_own(one_bunch<BeamT>(Bunch6dT(bunch, s0, false))),
                                                dt_mm < 0);
  const double S = bunch.get_S() + get_length();
  if (beam_at_s1.empty()) return Bunch6d(0);
  Bunch6d out = Bunch6d::copy_for_run(beam_at_s1.front());
  out.set_S(S);
  return out;
}

Bunch6d Volume::track(Bunch6d const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(bunch);
}

// ------------------------------------------------------------- autophase

double Volume::autophase(Bunch6d const& bunch) { return autophase(Bunch6dT(bunch, s0, false)); }

double Volume::autophase(Bunch6dT const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return autophase(bunch);
}

double Volume::autophase(Bunch6d const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return autophase(bunch);
}

void Volume::autophase(Particle const& reference) {
  Bunch6d bunch(1);
  bunch.get_particle(0) = reference;
  autophase(bunch);
}
