// The thin Multipole's kernel over a chunk held in columns (map_columns)
// and over records (map_chunk, which runs through columns), against the
// element's map particle by particle (map_particle, the generic path), bit
// for bit: forward and backward, chunks of 1 to 7 entries (every padding of
// the last vector of four) and chunks longer than the columns hold, with
// and without an aperture, for a table's multipole (orders up to 20, most
// of them zero), a corrector, a kick strong enough to turn particles back,
// and an empty coefficient list.  The particles take every branch of the
// kernel: on the axes at zeros of either sign (where the signs of the
// series' zeros reach the slopes), without forward momentum, with slopes
// or positions not finite, outside the aperture, turned back, lost or
// decayed before, of other charges.

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "beam/beam.hpp"
#include "beam/record_columns.hpp"
#include "lattice/lattice_test_support.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"

namespace {

using lattice_test::P_ref;
using lattice_test::proton;
using lattice_test::expect_same_records;
using lattice_test::record;

constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();

std::vector<Particle> edge_particles() {
  std::vector<Particle> v;
  for (int i = 0; i < 26; ++i) {
    const double u = static_cast<double>(i % 13) / 6 - 1, w = static_cast<double>(i % 7) / 3 - 1;
    v.push_back(proton(6 * u, 3 * w, -5 * w, 3 * u, 0.02 * u, P_ref * (1 + 0.01 * w)));
  }
  // Zeros of every sign at x, y and the slopes: a kick that is a signed
  // zero shows in a slope that was -0.
  for (int signs = 0; signs < 16; ++signs)
    v.push_back(proton(signs & 1 ? -0.0 : 0.0, signs & 2 ? -0.0 : 0.0, signs & 4 ? -0.0 : 0.0, signs & 8 ? -0.0 : 0.0));
  const double axes[][4] = {{0.0, 1.0, 0.0, 0.0}, {-0.0, -0.0, 2.0, -0.0}, {3.0, -0.0, -0.0, 0.0},
                            {-0.0, -1.0, -0.0, 1.0}, {1e-300, 0.0, -2e-310, -0.0}};
  for (auto const& z : axes) v.push_back(proton(z[0], z[1], z[2], z[3]));
  auto odd = [&v](auto change) {
    Particle p = proton(1.5, -0.5, -2.5, 0.25);
    change(p);
    v.push_back(p);
  };
  odd([](Particle& p) { p.Pc = 0; });
  odd([](Particle& p) { p.Pc = -0.0; });
  odd([](Particle& p) { p.Pc = -P_ref; });
  odd([](Particle& p) { p.Pc = inf; });
  odd([](Particle& p) { p.Pc = nan; });
  odd([](Particle& p) { p.xp = inf; });
  odd([](Particle& p) { p.yp = nan; });
  odd([](Particle& p) { p.xp = 1e200; });
  odd([](Particle& p) { p.x = inf; });
  odd([](Particle& p) { p.y = -inf; });
  odd([](Particle& p) { p.x = nan; });
  odd([](Particle& p) { p.x = 4000; });   // turned back by the strong kick
  odd([](Particle& p) { p.y = -3000; });
  odd([](Particle& p) { p.xp = 900; });   // close to a right angle
  odd([](Particle& p) { p.x = 8.5; });    // outside the circular aperture only
  odd([](Particle& p) { p.x = 9.0; });    // on the aperture's edge: outside
  odd([](Particle& p) { p.lost_at(-0.3); });
  odd([](Particle& p) { p.lifetime = 0; });
  odd([](Particle& p) { p.lifetime = 2500; });
  odd([](Particle& p) { p.Q = -1; });
  odd([](Particle& p) { p.Q = 0; });
  odd([](Particle& p) { p.Q = 2; p.mass = 3727.379; p.Pc = 2 * P_ref; });
  for (std::size_t i = 0; i < v.size(); ++i) v[i].set_id(static_cast<int>(i));
  return v;
}

std::shared_ptr<Multipole> table_multipole(std::vector<std::complex<double>> const& low) {
  std::vector<std::complex<double>> KnL(21, std::complex<double>(0.0, -0.0));
  for (std::size_t n = 0; n < low.size(); ++n) KnL[n] = low[n];
  return std::make_shared<Multipole>(0.0, P_ref, KnL);
}

struct Case {
  char const* name;
  std::shared_ptr<Multipole> element;
};

std::vector<Case> cases() {
  auto circular = table_multipole({{0.0, -0.0}, {-0.2, -0.0}, {0.0, -0.0}, {3.0, 0.0}});
  circular->set_aperture(0.009, 0.009, "circular");
  auto rectangular = table_multipole({{2e-4, -1e-4}, {0.1, 0.02}});
  rectangular->set_aperture(0.02, 0.006, "rectangular");
  auto quad_slice = table_multipole({{0.0, -0.0}, {0.3174824, -0.0}});
  quad_slice->set_nsteps(1);
  auto corrector = std::make_shared<Corrector>(0.0, P_ref, 1e-3, -2e-3);
  corrector->set_aperture(0.01, 0.01, "circular");
  return {{"table multipole", table_multipole({{1e-3, -2e-4}, {0.0, 0.05}, {0.3, -0.1}, {0.0, 0.0}, {7.0, 2.0}})},
          {"quadrupole slice of one step", quad_slice},
          // Zeros of both signs below and above the one nonzero order: the
          // sign of the kick on the axes depends on those of x and y apart.
          {"signed zeros", table_multipole({{-0.0, 0.0}, {0.15, 0.0}, {-0.0, -0.0}})},
          {"circular aperture", circular},
          {"rectangular aperture", rectangular},
          {"corrector", corrector},
          {"strong", std::make_shared<Multipole>(0.0, P_ref, std::vector<std::complex<double>>{{0, 0}, {0.5, 0}})},
          {"no coefficients", std::make_shared<Multipole>(0.0, P_ref, std::vector<std::complex<double>>{})}};
}

// records[0, n) mapped by the element particle by particle.
bool reference_map(Multipole const& e, Particle* records, std::size_t n, bool backward) {
  return e.Element::map_chunk(records, n, backward, 0);
}

TEST(MultipoleColumns, ThinKernelGivesTheBitsOfTheParticleMap) {
  const std::vector<Particle> given = edge_particles();
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    Multipole& e = *c.element;
    for (bool backward : {false, true}) {
      SCOPED_TRACE(backward ? "backward" : "forward");
      Beam beam(zlv_test::bunch_of(given));
      e.begin_particle_map(beam, backward);
      EXPECT_TRUE(e.maps_columns());
      std::vector<Particle> want = given;
      reference_map(e, want.data(), want.size(), backward);
      // The particles in chunks of k consecutive records, each held in
      // columns for the kernel.
      for (std::size_t k = 1; k <= 7; ++k) {
        SCOPED_TRACE(k);
        std::vector<Particle> got = given, chunk_want = given;
        RecordColumns columns;
        for (std::size_t i = 0; i < got.size(); i += k) {
          const std::size_t m = std::min(k, got.size() - i);
          columns.load(got.data() + i, m);
          const bool lost = e.map_columns(columns, backward, 0);
          columns.store();
          EXPECT_EQ(lost, reference_map(e, chunk_want.data() + i, m, backward)) << "chunk at " << i;
        }
        expect_same_records(got, want);
      }
      // Over records, in one call.
      std::vector<Particle> got = given;
      e.map_chunk(got.data(), got.size(), backward, 0);
      expect_same_records(got, want);
      e.end_particle_map(beam, backward);
    }
  }
}

// A chunk of records longer than the columns hold runs through them one
// part after the other, and every vector of four of a long chunk takes its
// own path: a bunch of mostly plain particles with a few odd ones spread
// over it.
TEST(MultipoleColumns, RecordChunksLongerThanTheColumnsKeepTheBits) {
  const std::vector<Particle> odd = edge_particles();
  std::vector<Particle> given;
  for (std::size_t i = 0; i < RecordColumns::capacity + 77; ++i) {
    const double u = static_cast<double>(i % 29) / 14 - 1, w = static_cast<double>(i % 17) / 8 - 1;
    given.push_back(i % 9 == 4 ? odd[i % odd.size()] : proton(8 * u, w, 6 * w, -u, 0.0, P_ref * (1 + 0.02 * u)));
  }
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    Multipole& e = *c.element;
    for (bool backward : {false, true}) {
      Beam beam(zlv_test::bunch_of(given));
      e.begin_particle_map(beam, backward);
      std::vector<Particle> want = given, got = given;
      const bool lost_want = reference_map(e, want.data(), want.size(), backward);
      EXPECT_EQ(e.map_chunk(got.data(), got.size(), backward, 0), lost_want);
      expect_same_records(got, want);
      e.end_particle_map(beam, backward);
    }
  }
}

// A thick multipole's calls stay on records (its own chunk kernel); its
// map over columns, the base's, still gives the particle map's bits.
TEST(MultipoleColumns, ThickMultipoleMapsRecords) {
  Multipole thick(0.3, P_ref, {{0.0, 0.0}, {0.4, 0.0}, {-2.0, 0.5}});
  thick.set_nsteps(4);
  const std::vector<Particle> given = edge_particles();
  for (bool backward : {false, true}) {
    Beam beam(zlv_test::bunch_of(given));
    thick.begin_particle_map(beam, backward);
    EXPECT_FALSE(thick.maps_columns());
    std::vector<Particle> want = given, got = given;
    reference_map(thick, want.data(), want.size(), backward);
    RecordColumns columns;
    columns.load(got.data(), got.size());
    thick.map_columns(columns, backward, 0);
    columns.store();
    expect_same_records(got, want);
    thick.end_particle_map(beam, backward);
  }
}

}  // namespace
