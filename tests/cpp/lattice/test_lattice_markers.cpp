// Markers (drifts of length 0) and drifts tracked by stretches, which run
// each element's map over chunks of records and skip the markers that
// follow a drift or a marker, against tracking entry by entry.
//
// The lines put markers first, after drifts, after markers, after a
// quadrupole (whose kick can leave a slope no marker may skip), with an
// aperture, placed with an offset, and drifts with and without apertures
// and several steps.  The bunch holds particles that no drift can carry
// (momentum 0, negative or infinite, slopes infinite or not a number),
// particles that decay on the way, lost ones and one that decayed already.
// Every run, forward and backward, on 1, 3 and 8 threads, must give the
// bits of the walk entry by entry: the particles and their order, the
// bunch's and the lattice's lost lists, the bunch S.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lattice/lattice_test_support.hpp"

namespace {

using namespace lattice_test;

using Outcome = TrackedBits;

Bunch6d test_bunch() {
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  Bunch6d b = zlv_test::bunch_of(300, [](std::size_t i, Particle& p) {
    const double u = static_cast<double>(i % 13) / 6 - 1, v = static_cast<double>(i % 19) / 9 - 1;
    p = proton(6 * u, 3 * v, -5 * v, 3 * u, 0.02 * u, P_ref * (1 + 0.01 * v));
    p.set_id(static_cast<int>(i));
    if (i % 9 == 0) p.lifetime = 3000.0 + 700.0 * static_cast<double>(i % 4);  // decays along the line
  });
  b.get_particle(4).Pc = 0;
  b.get_particle(17).Pc = -P_ref;
  b.get_particle(29).Pc = inf;
  b.get_particle(41).xp = inf;
  b.get_particle(53).yp = nan;
  b.get_particle(65).xp = 1e200;  // its sum of squares leaves the range of the plain norms
  b.get_particle(77).lost_at(-0.3);
  b.get_particle(88).lifetime = 0;
  b.S = 1.0;
  return b;
}

std::shared_ptr<Drift> drift(double L, int nsteps = 1, double aperture_m = -1) {
  auto d = std::make_shared<Drift>(L);
  d->set_nsteps(nsteps);
  if (aperture_m > 0) d->set_aperture(aperture_m, aperture_m, "rectangular");
  return d;
}

std::shared_ptr<Lattice> markers_and_drifts() {
  auto line = std::make_shared<Lattice>();
  auto marker = drift(0.0);  // one element in many entries
  line->append_ref(marker);
  line->append_ref(marker);
  line->append_ref(drift(0.6));
  line->append_ref(marker);
  line->append_ref(drift(0.0));
  line->append_ref(marker);
  line->append_ref(std::make_shared<Quadrupole>(0.2, P_ref, 10.0));  // strong: large slopes after it
  line->append_ref(marker);
  line->append_ref(drift(0.0, 1, 0.008));  // a marker with an aperture loses
  line->append_ref(marker);
  line->append_ref(drift(0.5, 3, 0.02));
  line->append_ref(marker);
  line->append_ref(marker, 0.001, 0.0, 0.0, 0.002, 0.0, 0.0, "entrance");  // placed: not skipped
  line->append_ref(marker);
  line->append_ref(drift(0.4, 2));
  line->append_ref(drift(-0.1));
  line->append_ref(marker);
  line->append_ref(drift(1.5));
  line->append_ref(marker);
  line->set_tt_nsteps(0);
  return line;
}

Outcome run(bool backward, bool stretches, std::size_t threads) {
  StretchMode mode(stretches);
  zlv_test::ThreadCount count(threads);
  auto line = markers_and_drifts();
  Beam out = backward ? line->btrack(Beam(test_bunch())) : line->track(Beam(test_bunch()));
  return tracked_bits(out, *line);
}

}  // namespace

TEST(LatticeMarkers, StretchesGiveTheBitsOfEntryByEntryTracking) {
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    const Outcome reference = run(backward, false, 1);
    // The line does lose particles in several places, and keeps most.
    EXPECT_GT(reference.particles.size(), 50u);
    EXPECT_GT(reference.lattice_lost.size(), 10u);
    for (std::size_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      const Outcome o = run(backward, true, threads);
      EXPECT_TRUE(o.particles == reference.particles);
      EXPECT_TRUE(o.bunch_lost == reference.bunch_lost);
      EXPECT_TRUE(o.lattice_lost == reference.lattice_lost);
      EXPECT_EQ(o.S, reference.S);
    }
  }
}
