// The leapfrog's block form (a block of particles side by side in vector
// lanes) against its one-particle form: the same bits for every particle,
// whatever happens to it — emitted or absorbed inside a chunk, its lifetime
// running out, lost where the field is undefined, leaving through a plane,
// a spin tracked, a point or momentum out of range — forward and backward,
// for fields the block sums as slabs and fields it sums particle by
// particle.  A bunch tracked whole goes through the block form; the same
// particles as bunches of one (fewer than a block) go through the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "volume/volume_field_sum.hpp"
#include "volume/volume_leapfrog.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every field of the records, bit for bit.
void expect_same(ParticleT const& a, ParticleT const& b, std::string const& what) {
  struct Field {
    char const* name;
    double ParticleT::*member;
  };
  const Field fields[] = {{"mass", &ParticleT::mass}, {"Q", &ParticleT::Q},         {"N", &ParticleT::N},
                          {"X", &ParticleT::X},       {"Px", &ParticleT::Px},       {"Y", &ParticleT::Y},
                          {"Py", &ParticleT::Py},     {"Z", &ParticleT::Z},         {"Pz", &ParticleT::Pz},
                          {"t0", &ParticleT::t0},     {"t1", &ParticleT::t1},       {"t_lost", &ParticleT::t_lost},
                          {"lifetime", &ParticleT::lifetime}, {"Sx", &ParticleT::Sx}, {"Sy", &ParticleT::Sy},
                          {"Sz", &ParticleT::Sz}};
  for (Field const& f : fields)
    EXPECT_TRUE(same_bits(a.*f.member, b.*f.member))
        << what << " id " << a.get_id() << ": " << f.name << " " << a.*f.member << " vs " << b.*f.member;
  EXPECT_EQ(a.get_id(), b.get_id()) << what;
}

// 83 electrons of 5-20 MeV/c (five blocks and three more): the first 48
// plain (the blocks' common case), the others with everything a particle
// may meet.
std::vector<ParticleT> population(bool backward) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<ParticleT> ps;
  for (int i = 0; i < 83; ++i) {
    ParticleT p = particleT(zlv_test::electron_species, 3 * u(rng), 3 * u(rng), 20 + 15 * u(rng), 0.5 * u(rng),
                            0.5 * u(rng), (backward ? -1 : 1) * (12 + 7 * u(rng)));
    p.set_id(i);
    switch (i < 48 ? 0 : i % 9) {
      case 1:  // emitted inside the run (forward) / absorbed before its start (backward)
        p.t0 = backward ? -25 + 10 * u(rng) : 25 + 10 * u(rng);
        break;
      case 2:  // absorbed inside the run
        p.t1 = backward ? 30 : 20 + 10 * u(rng);
        break;
      case 3:  // its lifetime runs out
        p.lifetime = 1 + 0.8 * u(rng);  // mm/c of proper time: 20-50 mm/c in the lab
        break;
      case 4:  // spin tracked
        p.anomalous_magnetic_moment = 0.00115965;
        p.Sz = 1;
        break;
      case 5:  // starts upstream of s0 or downstream of s1
        p.Z = backward ? 70 : -5;
        break;
      default:
        break;
    }
    ps.push_back(p);
  }
  ps[20].X = 1e308;                                        // far off the axis
  ps[36].X = nan_value;                                     // a point that is not a number
  ps[60].Px = 1e300, ps[60].Pz = 1e300;                     // a momentum beyond the squares
  ps[70].Px = ps[70].Py = ps[70].Pz = 0, ps[70].mass = 0;   // at rest and without mass,
  ps[70].Z = 5;  // where only a magnetic field acts: its push is 0/0, the particle lost
  return ps;
}

struct Line {
  char const* name;
  bool backward;
  void (*build)(Volume&);
  double end = 50;  // |t_max| or |t_min| (mm/c): inside a sub-step when not whole
};

void slabs(Volume& V) {
  V.set_static_Bfield(0, 0.01, 0);
  V.add(constant_field(0.03, {1e5, 0, -2e5}, {0, 0, 0.8}), 0, 0, 0.01);
  V.add(constant_field(0.02, {0, 0, 0}, {0.2, 0, 0}), 0.001, 0, 0.02);
}

void rotated(Volume& V) {
  V.add(constant_field(0.03, {0, 3e5, 0}, {0, 0, 0.5}), 0, 0, 0.01, 0.2, 0.05, 0);
  V.add(constant_field(0.02, {0, 0, 0}, {0, 0.3, 0}), 0, 0, 0.02);
}

void with_aperture(Volume& V) {
  auto f = constant_field(0.03, {0, 0, 0}, {0, 0, 0.7});
  f->set_aperture(0.002, 0.002, "circular");  // outside it the field is undefined: lost
  V.add(f, 0, 0, 0.005);
}

const Line lines[] = {{"slabs", false, slabs},
                      {"slabs backward", true, slabs},
                      {"rotated", false, rotated},
                      {"aperture", false, with_aperture},
                      {"aperture backward", true, with_aperture},
                      {"slabs end inside a step", false, slabs, 47.37},
                      {"slabs backward end inside a step", true, slabs, 47.37},
                      {"rotated end inside a step", false, rotated, 41.6}};

struct Outcome {
  std::vector<ParticleT> inside, lost, at_s1;
};

Outcome track(Line const& line, BeamT beam) {
  Volume V;
  line.build(V);
  V.set_s0(0.0);
  V.set_s1(0.06);
  V.odeint_algorithm = "leapfrog";
  V.dt_mm = line.backward ? -1.0 : 1.0;
  if (line.backward)
    V.t_min_mm = -line.end;
  else
    V.t_max_mm = line.end;
  V.tt_dt_mm = 7;  // chunks of seven steps, the last one cut short
  const BeamT out = V.track_beamt(std::move(beam));
  Outcome r;
  for (Bunch6dT const& b : out)
    for (std::size_t i = 0; i < b.size(); ++i) r.inside.push_back(b.get_particle(i));
  r.lost = V.get_lost_particle_list();
  for (Bunch6d const& b : V.get_beam_at_s1())
    for (std::size_t i = 0; i < b.size(); ++i) {
      Particle const& q = b.get_particle(i);
      ParticleT p;
      p.X = q.x, p.Px = q.xp, p.Y = q.y, p.Py = q.yp, p.Z = q.t, p.Pz = q.Pc, p.lifetime = q.lifetime;
      p.set_id(q.get_id());
      r.at_s1.push_back(p);
    }
  auto by_id = [](ParticleT const& a, ParticleT const& b) { return a.get_id() < b.get_id(); };
  for (auto* list : {&r.inside, &r.lost, &r.at_s1}) std::stable_sort(list->begin(), list->end(), by_id);
  return r;
}

class VolumeLeapfrog : public ::testing::TestWithParam<Line> {};

TEST_P(VolumeLeapfrog, TheBlockFormGivesTheBitsOfTheOneParticleForm) {
  Line const& line = GetParam();
  zlv_test::ThreadCount one(1);  // one part: the whole bunch makes full blocks
  const std::vector<ParticleT> ps = population(line.backward);
  BeamT whole, singles;
  whole.push_back(bunchT(ps));
  for (ParticleT const& p : ps) singles.push_back(bunchT({p}));
  const Outcome a = track(line, whole), b = track(line, singles);
  // Something of every kind happened.
  EXPECT_GT(a.lost.size(), line.backward ? 0u : 3u) << line.name;  // backward, lifetimes grow
  EXPECT_GT(a.inside.size() + a.at_s1.size(), 20u) << line.name;
  ASSERT_EQ(a.inside.size(), b.inside.size()) << line.name;
  ASSERT_EQ(a.lost.size(), b.lost.size()) << line.name;
  ASSERT_EQ(a.at_s1.size(), b.at_s1.size()) << line.name;
  for (std::size_t i = 0; i < a.inside.size(); ++i) expect_same(a.inside[i], b.inside[i], std::string(line.name) + " inside");
  for (std::size_t i = 0; i < a.lost.size(); ++i) expect_same(a.lost[i], b.lost[i], std::string(line.name) + " lost");
  for (std::size_t i = 0; i < a.at_s1.size(); ++i) expect_same(a.at_s1[i], b.at_s1[i], std::string(line.name) + " at s1");
}

INSTANTIATE_TEST_SUITE_P(Lines, VolumeLeapfrog, ::testing::ValuesIn(lines),
                         [](::testing::TestParamInfo<Line> const& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// The SSE2 and AVX2 lanes give the same bits (on a machine without AVX2
// both run the SSE2 form and the test says nothing).
TEST(VolumeLeapfrogForms, SSE2AndAVX2LanesGiveTheSameBits) {
  for (Line const& line : lines) {
    Volume V;
    line.build(V);
    VolumeFieldSum sum(V);
    std::vector<VolumeFieldSum::Slab> slabs;
    ZLV::volume::LeapfrogChunk chunk;
    chunk.t_c = 0;
    chunk.dt = line.backward ? -1.0 : 1.0;
    chunk.k = 40;
    chunk.t_max = line.backward ? inf : 33.5;  // the last sub-steps clamped
    chunk.t_min = line.backward ? -33.5 : -inf;
    chunk.backward = line.backward;
    chunk.field = &sum;
    chunk.slabs = sum.plain_slabs(slabs) ? &slabs : nullptr;
    // Two blocks of plain particles (the common case, then the clamped
    // sub-steps) and one of particles emitted, absorbed and lost inside.
    const std::size_t plain = 2 * ZLV::volume::leapfrog_lanes;
    std::vector<ParticleT> ps = population(line.backward);
    ps.erase(ps.begin() + plain, ps.begin() + 48);
    ps.resize(plain + ZLV::volume::leapfrog_lanes);
    for (ParticleT& p : ps) p.anomalous_magnetic_moment = nan_value;
    std::vector<ParticleT> a = ps, b = ps;
    for (std::size_t first = 0; first < ps.size(); first += ZLV::volume::leapfrog_lanes) {
      std::vector<ParticleT*> pa, pb;
      for (std::size_t j = 0; j < ZLV::volume::leapfrog_lanes; ++j) {
        pa.push_back(&a[first + j]);
        pb.push_back(&b[first + j]);
      }
      ZLV::volume::leapfrog_block(pa.data(), chunk, ZLV::volume::LeapfrogForm::sse2);
      ZLV::volume::leapfrog_block(pb.data(), chunk, ZLV::volume::LeapfrogForm::avx2);
    }
    for (std::size_t i = 0; i < ps.size(); ++i) expect_same(a[i], b[i], line.name);
    // and the plain particles moved
    std::size_t moved = 0;
    for (std::size_t i = 0; i < plain; ++i) moved += a[i].Z != ps[i].Z ? 1 : 0;
    EXPECT_GT(moved, plain / 3) << line.name;
  }
}

}  // namespace
