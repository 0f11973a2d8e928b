#ifndef ZELVO_VOLUME_VOLUME_SCREENS_HPP
#define ZELVO_VOLUME_VOLUME_SCREENS_HPP

// The screens of one tracking run of a volume: its own screen frames, the
// Screen elements placed in it and one temporary Screen per monitor (Bpm).
// A particle is tested after every chunk by the side of each screen plane it
// lies on; one that changed side is brought exactly onto the plane (by the
// run's crossing integrator) and recorded there, once per screen.  A Screen
// element or monitor counts a crossing only inside its transverse extent and
// its time window around t0.  In the autophase mode nothing is recorded: the
// first crossing of a Screen whose t0 is unset sets that t0.
//
// For the run, the Screen placements are taken out of the placement list
// (screens have no field and are not visited); the list is put back, and the
// temporary screens released, when the run ends, by whatever way.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "beam/beam_t.hpp"
#include "beam/particle.hpp"
#include "numerics/frame.hpp"
#include "volume/volume.hpp"

class VolumeScreens {
 public:
  // Brings (a copy of) the particle exactly onto the plane, with the run's
  // part `part` resources, and returns its record in the plane's frame (x, y
  // local, t the crossing time).
  using Crossing = std::function<Particle(ParticleT const& p, Frame const& plane, std::size_t part)>;

  VolumeScreens(Volume& v, BeamT const& beam, bool set_screen_t0, bool backward, std::size_t threads);
  VolumeScreens(VolumeScreens const&) = delete;
  VolumeScreens& operator=(VolumeScreens const&) = delete;
  ~VolumeScreens();  // puts the placement list back, if the run did not

  bool empty() const { return records.empty(); }
  // The planes of every screen (screen frames, Screen elements, monitors).
  std::vector<Frame> planes() const;
  // Sides of the records [former_size, size) of bunch b, appended by effects.
  void new_particles(std::size_t b, Bunch6dT const& bunch, std::size_t former_size);
  // The crossings of every screen by every bunch, after a chunk; clock: the
  // beam clock after it (mm/c).
  void cross(BeamT& beam, double clock, Crossing const& crossing);
  // After lost particles left bunch b: kept[k] is the former index of record k.
  void reindex(std::size_t b, Bunch6dT const& bunch, std::vector<std::size_t> const& kept);
  // The run's results: the volume's screen-frame and Screen lists (S_e and
  // L_m in m), the copies in the Screens, the monitors' means; then the
  // placement list is put back.
  void store(std::size_t nbunches, double S_e_m, double L_m);

 private:
  struct Record {
    Frame frame;
    std::shared_ptr<Screen> screen;  // none for a screen frame
    double half_width = 0, half_height = 0;  // mm, of the Screen
    double z0_mm = 0;                         // local z of the frame's origin in s0
    enum Kind { FRAME, SCREEN, MONITOR } kind = FRAME;
    std::shared_ptr<Bpm> monitor;
  };
  void restore();
  signed char side_of(Record const& r, ParticleT const& p) const;

  Volume& V;
  const bool set_screen_t0;
  const bool backward;
  const std::size_t threads;
  std::vector<Volume::Placement> saved;
  bool restored = false;
  std::vector<Record> records;
  // Per screen, per bunch, per particle record: +1 / -1 the side at the last
  // test, 0 not to be tested.
  std::vector<std::vector<std::vector<signed char>>> sides;
  // Per screen, per bunch: record index at the time of recording -> record.
  std::vector<std::vector<std::multimap<std::size_t, Particle>>> maps;
  std::vector<std::vector<std::pair<std::size_t, Particle>>> part_maps;
};

#endif
