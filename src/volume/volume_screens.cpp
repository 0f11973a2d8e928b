// Screen bookkeeping of one tracking run of a volume, and the screen results.

#include "volume/volume_screens.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "diagnostics/bpm.hpp"
#include "diagnostics/screen.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume_motion.hpp"

using ZLV::volume::local_z;

// Builds one record per screen, in the order frames, Screen placements, monitors; sides, maps and
// the counters in store() all run along this order. The starting side of every particle is taken
// here, before the first chunk, since cross() finds a crossing only by comparing with a side noted
// earlier.
VolumeScreens::VolumeScreens(Volume& v, BeamT const& beam, bool set_screen_t0_, bool backward_,
                             std::size_t threads_)
    : V(v), set_screen_t0(set_screen_t0_), backward(backward_), threads(threads_) {
  for (Volume::ScreenFrame const& f : V.screens) records.push_back({f.frame, nullptr, 0, 0, 0, Record::FRAME, nullptr});
  // The Screen placements leave the list for the run.
  std::vector<Volume::Placement> without;
  without.reserve(V.elements.size());
  for (Volume::Placement const& p : V.elements) {
    if (auto s = std::dynamic_pointer_cast<Screen>(p.element)) {
      Record r{p.field_frame, s, s->get_width() * ZLV::mm_per_m / 2, s->get_height() * ZLV::mm_per_m / 2,
               local_z(V.s0, p.field_frame.get_origin()), Record::SCREEN, nullptr};
      records.push_back(std::move(r));
    } else {
      without.push_back(p);
    }
  }
  if (without.size() != V.elements.size()) {
    // The full list has to be moved to safety before V.elements is overwritten; restore() later
    // moves it back whole, so the Screens regain their former positions among the other elements.
    saved = std::move(V.elements);
    V.elements = std::move(without);
  } else {
    // Marks the list as already in place; otherwise restore() would move the empty saved list over
    // V.elements and lose every placement.
    restored = true;  // nothing taken out
  }
  // One temporary screen per monitor: unlimited extent and time window, t0 unset.
  const double inf = std::numeric_limits<double>::infinity();
  for (Volume::Placement const& p : V.bpms)
    records.push_back({p.field_frame, std::make_shared<Screen>(), inf, inf, 0, Record::MONITOR,
                       std::dynamic_pointer_cast<Bpm>(p.element)});

  sides.assign(records.size(), std::vector<std::vector<signed char>>(beam.size()));
  maps.assign(records.size(), std::vector<std::multimap<std::size_t, Particle>>(beam.size()));
  // One list per part, so that the parallel loop in cross() can append without a lock.
  part_maps.assign(threads, {});
  for (std::size_t s = 0; s < records.size(); ++s)
    for (std::size_t b = 0; b < beam.size(); ++b) {
      Bunch6dT const& bunch = beam[b];
      std::vector<signed char>& side = sides[s][b];
      side.assign(bunch.size(), 0);
      Record const& r = records[s];
      ZLV::parallel_for(bunch.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          ParticleT const& p = bunch.get_particle(i);
          // An invalid particle gets 0, which cross() skips.
          side[i] = p.is_valid() ? side_of(r, p) : 0;
        }
      });
    }
}

VolumeScreens::~VolumeScreens() { restore(); }

std::vector<Frame> VolumeScreens::planes() const {
  std::vector<Frame> frames;
  frames.reserve(records.size());
  for (Record const& r : records) frames.push_back(r.frame);
  return frames;
}

// Called by store() and again by the destructor; the flag makes the second call do nothing, so the
// moved-from list never replaces the real one.
void VolumeScreens::restore() {
  if (restored) return;
  V.elements = std::move(saved);
  restored = true;
}

// A point exactly on the plane counts as +1. A particle starting at z = 0 thus has no crossing
// when it moves to positive z, but has one when it moves to negative z.
signed char VolumeScreens::side_of(Record const& r, ParticleT const& p) const {
  return local_z(r.frame, StaticVector<3>(p.X, p.Y, p.Z)) >= 0 ? 1 : -1;
}

// Appends a side for each added record and leaves the existing ones alone. With former_size = 100
// and a bunch of 103, three sides are added, taken from particles 100 to 102. The new particles
// count from where they are now, so a plane already behind them is not recorded.
void VolumeScreens::new_particles(std::size_t b, Bunch6dT const& bunch, std::size_t former_size) {
  if (bunch.size() <= former_size) return;
  for (std::size_t s = 0; s < records.size(); ++s) {
    std::vector<signed char>& side = sides[s][b];
    const std::size_t n0 = side.size();
    side.resize(n0 + bunch.size() - former_size, 0);
    Record const& r = records[s];
    ZLV::parallel_for(bunch.size() - former_size, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        ParticleT const& p = bunch.get_particle(former_size + j);
        if (p.is_valid()) side[n0 + j] = side_of(r, p);
      }
    });
  }
}

// The side is updated only when a crossing is recorded. One that fails the extent or time window
// leaves the old side, so the particle is brought to the plane and tested again after later chunks
// while it stays on the far side.
void VolumeScreens::cross(BeamT& beam, double clock, Crossing const& crossing) {
  for (std::size_t s = 0; s < records.size(); ++s) {
    Record const& r = records[s];
    if (set_screen_t0 && r.kind == Record::FRAME) continue;  // frames count for nothing in this mode
    for (std::size_t b = 0; b < beam.size(); ++b) {
      Bunch6dT& bunch = beam[b];
      std::vector<signed char>& side = sides[s][b];
      const std::size_t n = std::min(bunch.size(), side.size());
      ZLV::parallel_for(n, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          ParticleT const& p = bunch.get_particle(i);
          // Skips particles whose active time the clock has not reached yet: t0 when running
          // forward, t1 when running backward. The negated comparisons also skip a NaN.
          if (!backward ? !(clock >= p.t0) : !(clock <= p.t1)) continue;
          if (side[i] == 0 || side_of(r, p) == side[i]) continue;
          // The extent and time tests need the position and time on the plane itself, so the
          // crossing is computed before them.
          const Particle q = crossing(p, r.frame, part);
          if (set_screen_t0) {
            if (!r.screen || r.kind == Record::MONITOR) continue;
            // Written as a negated <= so that a NaN coordinate counts as a miss.
            if (!(std::fabs(q.x) <= r.half_width && std::fabs(q.y) <= r.half_height)) continue;
            // One atomic test-and-set: exactly one crossing sets an unset t0.
            std::lock_guard<std::mutex> lock(TimeDependent_Field::mutex);
            if (r.screen->t0_is_unset()) r.screen->set_t0(q.t);
            continue;
          }
          if (r.screen) {
            if (!(std::fabs(q.x) <= r.half_width && std::fabs(q.y) <= r.half_height)) continue;
            if (!(std::fabs(q.t - r.screen->get_t0()) <= r.screen->get_time_window() / 2)) continue;
          }
          // Zero takes the particle out of further tests on this screen, which gives at most one
          // record per screen. Each index belongs to one part, so the write needs no lock.
          side[i] = 0;
          part_maps[part].emplace_back(i, q);
        }
      });
      // Merged after the parallel loop, by one thread, because the maps are shared. The lists are
      // emptied for the next bunch or screen.
      for (auto& entries : part_maps) {
        for (auto& entry : entries) maps[s][b].insert(std::move(entry));
        entries.clear();
      }
    }
  }
}

// Carries the sides over to the new numbering, zeros included, so a recorded particle is not
// recorded again. With old sides {1, -1, 0} and kept = {0, 2} the result is {1, 0}. Records beyond
// kept get their side from their present position. The maps keep the old indices, so two particles
// may share a key there, hence the multimap.
void VolumeScreens::reindex(std::size_t b, Bunch6dT const& bunch, std::vector<std::size_t> const& kept) {
  for (std::size_t s = 0; s < records.size(); ++s) {
    std::vector<signed char> const& old = sides[s][b];
    std::vector<signed char> side(bunch.size(), 0);
    for (std::size_t k = 0; k < side.size(); ++k) {
      if (k < kept.size() && kept[k] < old.size())
        side[k] = old[kept[k]];
      else if (bunch.get_particle(k).is_valid())
        side[k] = side_of(records[s], bunch.get_particle(k));
    }
    sides[s][b] = std::move(side);
  }
}

void VolumeScreens::store(std::size_t nbunches, double S_e_m, double L_m) {
  std::size_t n_f = 0, n_s = 0;
  for (Record const& r : records) {
    if (r.kind == Record::FRAME) ++n_f;
    if (r.kind == Record::SCREEN) ++n_s;
  }
  V.beam_at_tt_screens.assign(n_f, Beam());
  V.beam_at_screens.assign(n_s, Beam());
  auto bunches_of = [&](std::vector<std::multimap<std::size_t, Particle>> const& m, double S_m) {
    Beam out;
    out.reserve(nbunches);
    for (std::size_t b = 0; b < nbunches; ++b) {
      // A bunch without crossings, or beyond those known at the start, still gives an empty bunch,
      // so bunch numbers match those of the beam.
      Bunch6d bunch(b < m.size() ? m[b].size() : 0);
      bunch.set_S(S_m);
      if (b < m.size()) {
        std::size_t i = 0;
        // The map yields the particles by index at recording, not by crossing time.
        for (auto const& entry : m[b]) bunch.get_particle(i++) = entry.second;
      }
      out.push_back(std::move(bunch));
    }
    return out;
  };
  // Item s writes its own stored list or its own monitor.
  std::vector<std::size_t> index(records.size());
  {
    std::size_t f = 0, j = 0;
    for (std::size_t s = 0; s < records.size(); ++s)
      index[s] = records[s].kind == Record::FRAME ? f++ : records[s].kind == Record::SCREEN ? j++ : 0;
  }
  ZLV::parallel_for(records.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      Record const& r = records[s];
      if (r.kind == Record::FRAME) {
        // Screen frames get evenly spaced S values, whatever their real position: with three
        // frames and L_m = 2 they lie 0.5, 1.0 and 1.5 m after S_e_m.
        V.beam_at_tt_screens[index[s]] =
            bunches_of(maps[s], S_e_m + L_m * double(index[s] + 1) / double(n_f + 1));
      } else if (r.kind == Record::SCREEN) {
        // S along the line: the volume's entrance plus the screen's distance from s0.
        V.beam_at_screens[index[s]] = bunches_of(maps[s], S_e_m + r.z0_mm / ZLV::mm_per_m);
      } else if (r.monitor && nbunches > 0) {
        const Beam beam = bunches_of(maps[s], std::numeric_limits<double>::quiet_NaN());
        const Particle mean = beam.front().get_average_particle();
        r.monitor->set_measurement(mean.x, mean.y, mean.t);
      }
    }
  });
  restore();
  // Counts the SCREEN records in the same order as index did. If one Screen is placed several
  // times, its last placement's beam remains in it.
  std::size_t j = 0;
  for (Record const& r : records)
    if (r.kind == Record::SCREEN) r.screen->get_beam() = V.beam_at_screens[j++];
}

// ------------------------------------------------------------- the volume

namespace {

// Beams without bunches are left out, so the result can be shorter than the list of screens.
std::vector<Bunch6d> first_bunches(std::vector<Beam> const& beams) {
  std::vector<Bunch6d> out;
  for (Beam const& b : beams)
    if (!b.empty()) out.push_back(b.front());
  return out;
}

}  // namespace

std::vector<Bunch6d> Volume::get_bunch_at_screens() const { return first_bunches(beam_at_screens); }

std::vector<Bunch6d> Volume::get_bunch_at_tt_screens() const { return first_bunches(beam_at_tt_screens); }

std::vector<MatrixNd> Volume::get_transport_table_from_screens(char const* format) const {
  TransportTable table;
  for (Beam const& beam : beam_at_screens) table.append(beam);
  return table.get_transport_table(format);
}

std::vector<Frame> Volume::get_screen_frames() const {
  std::vector<Frame> out;
  out.reserve(screens.size());
  for (ScreenFrame const& f : screens) out.push_back(f.frame);
  return out;
}

void Volume::set_screen_frames(std::vector<Frame> const& frames) {
  screens.clear();
  for (Frame const& f : frames) screens.push_back({f, nullptr});
}
