// RecordColumns: a chunk of records held field by field.  Reading the
// records into columns and writing them back leaves every record as it was
// (bit for bit, NaN payloads and signed zeros included), E is
// plain_hypot(mass, Pc) whatever the range, the padding entries are not
// alive, and put() writes a whole particle into its record and its columns.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "beam/plain_norms.hpp"
#include "beam/record_columns.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();

bool same_bits(Particle const& a, Particle const& b) { return std::memcmp(&a, &b, sizeof(Particle)) == 0; }

// Records whose every field differs from record to record, with the values
// that stress a copy: signed zeros, infinities, NaN, masses and momenta
// whose squares leave the range of the plain norms.
std::vector<Particle> records(std::size_t n) {
  std::vector<Particle> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = r[i];
    const double u = static_cast<double>(i);
    p = Particle(0.5 * u - 3, -0.25 * u, 1e-3 * u, u * u, 17 + u, 500 + u);
    p.mass = 938.272 + u;
    p.Q = i % 3 == 0 ? -1.0 : 2.0;
    p.N = 1e9 + u;
    p.Sx = 0.1 * u;
    p.Sy = -0.2;
    p.Sz = 0.3;
    p.anomalous_magnetic_moment = i % 2 ? 1.79 : nan;
    p.set_id(static_cast<int>(i));
    p.set_pdg_id(2212);
    p.lifetime = i % 5 == 0 ? 1e4 + u : inf;
  }
  if (n > 9) {
    r[1].x = -0.0;
    r[2].xp = inf;
    r[3].y = nan;
    r[4].lost_at(-0.0);
    r[5].lifetime = 0;
    r[6].Pc = 1e200;  // E beyond the plain range
    r[7].mass = 1e-320;
    r[7].Pc = 1e-310;  // E below it
    r[8].Pc = -5;
    r[9].t = -inf;
  }
  return r;
}

TEST(RecordColumns, LoadAndStoreLeaveTheRecordsAsTheyWere) {
  auto columns = std::make_unique<RecordColumns>();
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 64u, 255u, 256u}) {
    const std::vector<Particle> original = records(n);
    std::vector<Particle> r = original;
    columns->load(r.data(), n);
    ASSERT_EQ(columns->size(), n);
    ASSERT_EQ(columns->padded() % 4, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      Particle const& p = original[i];
      EXPECT_EQ(std::memcmp(&columns->x[i], &p.x, sizeof(double)), 0) << i;
      EXPECT_EQ(std::memcmp(&columns->S_lost[i], &p.S_lost, sizeof(double)), 0) << i;
      EXPECT_EQ(columns->alive(i), p.is_valid()) << i;
      // E as the maps take it, in range and out of it.
      const double E = ZLV::plain_hypot(p.mass, p.Pc);
      EXPECT_EQ(std::memcmp(&columns->E[i], &E, sizeof(double)), 0) << i;
      EXPECT_TRUE(same_bits(columns->particle(i), p)) << i;
    }
    for (std::size_t i = n; i < columns->padded(); ++i) EXPECT_FALSE(columns->alive(i)) << i;
    // The mutable fields changed in the columns reach the records; the
    // others stay.
    for (std::size_t i = 0; i < n; ++i) {
      columns->x[i] += 1;
      columns->yp[i] = -columns->yp[i];
      columns->t[i] = 2 * static_cast<double>(i);
      columns->lifetime[i] = 5;
      columns->S_lost[i] = i % 4 == 0 ? 0.25 : nan;
    }
    columns->store();
    for (std::size_t i = 0; i < n; ++i) {
      Particle expected = original[i];
      expected.x += 1;
      expected.yp = -expected.yp;
      expected.t = 2 * static_cast<double>(i);
      expected.lifetime = 5;
      expected.S_lost = i % 4 == 0 ? 0.25 : nan;
      EXPECT_TRUE(same_bits(r[i], expected)) << "n " << n << " record " << i;
    }
  }
}

TEST(RecordColumns, PutWritesTheWholeParticle) {
  std::vector<Particle> r = records(12);
  auto columns = std::make_unique<RecordColumns>();
  columns->load(r.data(), r.size());
  Particle p = columns->particle(6);
  p.Pc = 250;
  p.mass = 0.511;
  p.Sz = -1;
  p.xp = 3;
  columns->put(6, p);
  EXPECT_TRUE(same_bits(r[6], p));
  EXPECT_EQ(columns->Pc[6], 250);
  EXPECT_EQ(columns->xp[6], 3);
  EXPECT_EQ(columns->E[6], ZLV::plain_hypot(0.511, 250.0));
  EXPECT_TRUE(same_bits(columns->particle(6), p));
}

}  // namespace
