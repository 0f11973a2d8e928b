// The public ways into a volume's integrator: time-based and s-based beams
// and bunches, forward and backward, with the volume's own options or with a
// record for one call; the volume as an element of a lattice.

#include <cmath>
#include <iomanip>
#include <utility>

#include "runtime/messages.hpp"
#include "volume/volume.hpp"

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

// The first bunch of a tracked one-bunch beam; an empty bunch when none.
Bunch6dT first_of(BeamT const& beam) { return beam.empty() ? Bunch6dT(0) : beam.front(); }

}  // namespace

// ------------------------------------------------------------- time-based

BeamT Volume::track(BeamT const& beam) {
  if (beam.empty()) return beam;
  if (needs_autophase()) {
    if (verbosity > 0) ZLV::info() << "autophase() in progress...\n" << std::flush;
    const double P = autophase(beam.front());
    if (verbosity > 0)
      ZLV::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c\n"
                  << std::flush;
  }
  return track_beamt(beam, false);
}

BeamT Volume::btrack(BeamT const& beam) {
  // The sign of dt_mm is set for the call and cleared after it on every path.
  struct PositiveAfter {
    double& dt;
    ~PositiveAfter() { dt = std::fabs(dt); }
  } positive_after{dt_mm};
  dt_mm = -std::fabs(dt_mm);
  return track(beam);
}

BeamT Volume::track(BeamT const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(beam);
}

BeamT Volume::btrack(BeamT const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return btrack(beam);
}

Bunch6dT Volume::track(Bunch6dT const& bunch) { return first_of(track(BeamT(bunch))); }
Bunch6dT Volume::btrack(Bunch6dT const& bunch) { return first_of(btrack(BeamT(bunch))); }

Bunch6dT Volume::track(Bunch6dT const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(bunch);
}

Bunch6dT Volume::btrack(Bunch6dT const& bunch, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return btrack(bunch);
}

// ---------------------------------------------------------------- s-based

Beam Volume::track(Beam const& beam) {
  if (beam.empty()) return beam;
  track(BeamT(beam, s0, false));
  Beam out = beam_at_s1;
  const double S = beam.front().get_S() + get_length();
  for (Bunch6d& b : out) b.set_S(S);
  return out;
}

Beam Volume::track(Beam const& beam, TrackingOptions const& options) {
  SavedOptions saved(*this, options);
  return track(beam);
}

Bunch6d Volume::track(Bunch6d const& bunch) {
  Beam out = track(Beam(bunch));
  return out.empty() ? Bunch6d(0) : out.front();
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
