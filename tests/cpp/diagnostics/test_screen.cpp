// The screen: what it records behind a drift (straight lines), its windows at
// their edges, where its reference time comes from, and how its record
// behaves across passes, copies and views.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "elements/drift.hpp"
#include "diagnostics/screen.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;
using zlv_test::bunch_of;

namespace {

class ScreenTest : public zlv_test::SeededTest<3> {};

// A particle with an id to find it in the record.
Particle tagged(int id, double x, double y, double t) {
  Particle p = particle(ZLV::electronmass, -1, x, 0.5 * id, y, -0.2 * id, 10.0 + id);
  p.t = t;
  p.set_id(id);
  return p;
}

// Ids come out in storage order and lost particles are included, so comparing two such lists
// checks the order of a bunch as well as its content.
std::vector<int> ids_of(Bunch6d const& b) {
  std::vector<int> ids;
  for (std::size_t i = 0; i < b.size(); ++i) ids.push_back(b.get_particle(i).get_id());
  return ids;
}

TEST_F(ScreenTest, BehindADriftRecordsTheStraightLinePositionsAndTimes) {
  const double L = 1.5;  // m
  Bunch6d in = mixed_bunch(30, 2, 3);
  in.get_particle(4).lost_at(0.2);  // lost upstream: recorded as it is
  in.set_coasting(7.0);
  Drift drift(L);
  Screen screen;
  Beam beam(in);
  beam.append(in.displaced(1, -1, 0));
  drift.track_beam(beam, false);
  // A copy of the beam between drift and screen. It is the reference for both claims below: the
  // screen leaves the beam alone, and its record equals what arrived.
  const Beam passed = beam;
  EXPECT_TRUE(screen.track_beam(beam, false).get_steps().empty());

  ASSERT_EQ(screen.get_beam().size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_TRUE(same_bits(beam[b], passed[b])) << "the beam is not changed";
    EXPECT_TRUE(same_bits(screen.get_beam()[b], passed[b])) << "every particle, lost ones included";
    EXPECT_EQ(screen.get_beam()[b].S, passed[b].S);
    EXPECT_EQ(screen.get_beam()[b].coasting(), 7.0);
  }
  Bunch6d const& rec = screen.get_beam()[0];
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& a = in.get_particle(i);
    Particle const& r = rec.get_particle(i);
    // The drift does not move a lost particle, so its x must still be the input value, and the
    // straight-line formulas below do not apply to it.
    if (!a.is_valid()) {
      EXPECT_EQ(r.x, a.x);
      continue;
    }
    // Slopes are in mrad, so the direction vector is (xp, yp, 1000) and beta_z is beta times 1000
    // over its length. With xp = 3 and yp = 4 the length is sqrt(25 + 1e6), about 1000.0125.
    const double beta_z = a.get_beta() * 1000 / std::sqrt(a.xp * a.xp + a.yp * a.yp + 1e6);
    // Metres times mrad gives mm, so no conversion factor is needed: 1.5 m at 2 mrad moves a
    // particle by 3 mm. The time below does need one, because path lengths there count in mm.
    EXPECT_NEAR(r.x, a.x + L * a.xp, 1e-9);
    EXPECT_NEAR(r.y, a.y + L * a.yp, 1e-9);
    EXPECT_NEAR(r.t, a.t + L * ZLV::mm_per_m / beta_z, 1e-9);
  }
  EXPECT_TRUE(same_bits(screen.get_bunch(), passed[0]));
}

// Windows at their edges (inclusive); lost and dead particles are recorded
// only when every window is infinite.  t0 = 100 mm/c.
TEST_F(ScreenTest, WindowsIncludeTheirEdgesAndDropLostParticles) {
  const double inf = std::numeric_limits<double>::infinity();
  // Apart from 9 and 10, each particle sits on one edge or just past it. A 2 mm width keeps |x| <=
  // 1, so 0 and 2 stay and 1 goes; a 4 mm height drops only 4; a 10 mm/c time window spans 95 to
  // 105 and drops 7 and 8.
  std::vector<Particle> ps = {tagged(0, 1.0, 0, 100),        tagged(1, 1.0001, 0, 100),  tagged(2, -1.0, 0, 100),
                              tagged(3, 0, 2.0, 100),        tagged(4, 0, -2.0000001, 100), tagged(5, 0, 0, 95),
                              tagged(6, 0, 0, 105),          tagged(7, 0, 0, 105.0001),  tagged(8, 0, 0, 94.999),
                              tagged(9, 0, 0, 100),          tagged(10, 0, 0, 100)};
  ps[9].lost_at(0.5);    // lost, inside every window
  ps[10].lifetime = 0;   // decayed, inside every window
  struct Case {
    char const* what;
    double width_m, height_m, time_window;  // full widths; inf for none
    std::vector<int> recorded;
  } const cases[] = {
      {"no window", inf, inf, inf, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"width 2 mm", 0.002, inf, inf, {0, 2, 3, 4, 5, 6, 7, 8}},
      {"height 4 mm", inf, 0.004, inf, {0, 1, 2, 3, 5, 6, 7, 8}},
      {"time window 10 mm/c", inf, inf, 10, {0, 1, 2, 3, 4, 5, 6}},
      {"all three", 0.002, 0.004, 10, {0, 2, 3, 5, 6}},
      {"huge finite window", 1e9, inf, inf, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (auto const& c : cases) {
    Screen screen;
    screen.set_t0(100);
    // An infinite entry means the setter is not called, so the "no window" case tests the state of
    // a newly built screen. The 1e9 m case shows that any finite width, even one no particle can
    // miss, already switches to dropping lost and decayed particles.
    if (c.width_m != inf) screen.set_width(c.width_m);
    if (c.height_m != inf) screen.set_height(c.height_m);
    if (c.time_window != inf) screen.set_time_window(c.time_window);
    Bunch6d in = bunch_of(ps, 4.5);
    in.set_coasting(3.0);
    // A lost list of its own (9 and 10, put back too): copied only with the whole beam.
    in.remove_lost_particles();
    in.append(bunch_of({ps[9], ps[10]}));
    Beam beam(in);
    screen.track_beam(beam, false);
    Bunch6d const& rec = screen.get_beam()[0];
    std::vector<int> expected;
    // Walking the input and picking the wanted ids gives the expected list in the order of the
    // bunch, so a record with the right particles in another order fails.
    for (int id : ids_of(in))
      for (int want : c.recorded)
        if (id == want) expected.push_back(id);
    EXPECT_EQ(ids_of(rec), expected) << c.what << ": recorded in their order";
    EXPECT_EQ(rec.S, 4.5) << c.what;
    // With no window at all the whole bunch is copied, including its coasting value and lost list.
    // One finite window is enough to build a new bunch that keeps S but has coasting 0 and no lost
    // list.
    const bool whole_copy = c.width_m == inf && c.height_m == inf && c.time_window == inf;
    EXPECT_EQ(rec.coasting(), whole_copy ? 3.0 : 0.0) << c.what;
    EXPECT_EQ(rec.get_lost_particles().size(), whole_copy ? in.get_lost_particles().size() : 0u) << c.what;
    for (std::size_t i = 0; i < rec.size(); ++i) {
      Particle const& r = rec.get_particle(i);
      // The id of a particle is its index in ps, which finds the original here. Comparing bytes
      // covers every field at once, and a NaN field equals its own copy, which == would deny.
      EXPECT_EQ(std::memcmp(&r, &ps[static_cast<std::size_t>(r.get_id())], sizeof(Particle)), 0)
          << c.what << ": particles are copied whole";
    }
  }
}

TEST_F(ScreenTest, ReferenceTimeFromMeanTimeSetT0OrASynchronizedElement) {
  // N-weighted mean over the alive particles: (1 * 10 + 3 * 40) / 4 = 32.5.
  std::vector<Particle> ps = {tagged(0, 0, 0, 10), tagged(1, 0, 0, 40), tagged(2, 0, 0, 1000),
                              tagged(3, 0, 0, 31.5), tagged(4, 0, 0, 33.5)};
  ps[1].N = 3;
  ps[2].lost_at(0.1);
  // Particles 3 and 4 carry no weight, so they cannot shift the mean of 32.5, yet they lie exactly
  // on the edges of the window 31.5 to 33.5. Being recorded shows that the window is centred on
  // the mean.
  ps[3].N = 0;
  ps[4].N = 0;
  const Bunch6d first = bunch_of(ps);

  {  // unset: the first non-empty beam sets it; later beams do not move it
    Screen screen;
    screen.set_time_window(2.0);
    Beam empty;
    screen.track_beam(empty, false);
    EXPECT_TRUE(screen.t0_is_unset()) << "a beam without bunches does not set t0";
    Beam beam(first);
    screen.track_beam(beam, false);
    EXPECT_TRUE(screen.t0_is_set());
    EXPECT_EQ(screen.get_t0(), 32.5);
    EXPECT_EQ(ids_of(screen.get_bunch()), (std::vector<int>{3, 4}));
    // The weighted particles now arrive at 60 and 90. Against the old t0 of 32.5 nothing fits the
    // window; after unset_t0 the mean is (60 + 3 * 90) / 4 = 82.5, and 3 and 4 are on its edges
    // again.
    Beam later(first.displaced(0, 0, 0, 50));
    screen.track_beam(later, false);
    EXPECT_EQ(screen.get_t0(), 32.5);
    EXPECT_TRUE(screen.get_bunch().size() == 0) << "t moved 50 mm/c out of the window";
    screen.unset_t0();
    screen.track_beam(later, false);
    EXPECT_EQ(screen.get_t0(), 82.5) << "unset: the next beam sets it again";
    EXPECT_EQ(ids_of(screen.get_bunch()), (std::vector<int>{3, 4}));
  }
  {  // set before the beam arrives
    Screen screen;
    screen.set_time_window(2.0);
    // The window becomes 9.5 to 11.5 and holds only particle 0 at t = 10; a t0 replaced by the
    // mean time would record 3 and 4 instead.
    screen.set_t0(10.5);
    Beam beam(first);
    screen.track_beam(beam, false);
    EXPECT_EQ(screen.get_t0(), 10.5);
    EXPECT_EQ(ids_of(screen.get_bunch()), (std::vector<int>{0}));
  }
  {  // synchronized through a chain: screen -> a -> b, b set to 40
    auto a = std::make_shared<TimeDependent_Field>(1.0);
    auto b = std::make_shared<TimeDependent_Field>(1.0);
    b->set_t0(40);
    a->synchronize_with(b);
    Screen screen;
    screen.set_time_window(2.0);
    screen.synchronize_with(a);
    Beam beam(first);
    screen.track_beam(beam, false);
    EXPECT_TRUE(screen.t0_is_synchronized()) << "the mean time does not replace a synchronized t0";
    EXPECT_EQ(screen.get_t0(), 40);
    EXPECT_EQ(ids_of(screen.get_bunch()), (std::vector<int>{1}));
    // The change is made on b, two links away, after the screen was synchronized. The window must
    // follow to 33 to 35, which holds only particle 4 at 33.5, so the screen may not keep the
    // value it found in the first pass.
    b->set_t0(34);
    screen.track_beam(beam, false);
    EXPECT_EQ(ids_of(screen.get_bunch()), (std::vector<int>{4}));
  }
}

TEST_F(ScreenTest, RecordAcrossPassesCopiesAndViews) {
  Screen screen;
  EXPECT_EQ(screen.get_bunch().size(), 0u) << "nothing recorded yet";
  EXPECT_TRUE(screen.get_beam().empty());
  screen.set_width(0.01);

  const Bunch6d one = mixed_bunch(30, 2, 3), two = mixed_bunch(50, 1, 1);
  Beam first(one);
  first.append(two);
  // This is a reference, not a copy, so the screen has to update the same Beam object on each
  // pass. The record taken after the first pass is a copy and stays fixed for the comparisons
  // below.
  Beam const& view = screen.get_beam();  // taken before the passes
  screen.track_beam(first, false);
  const Beam record = screen.get_beam();
  ASSERT_EQ(view.size(), 2u);

  // Backward records exactly as forward.
  Screen backward;
  backward.set_width(0.01);
  backward.track_beam(first, true);
  ASSERT_EQ(backward.get_beam().size(), 2u);
  EXPECT_TRUE(same_bits(backward.get_beam()[0], record[0]) && same_bits(backward.get_beam()[1], record[1]));

  // get_bunch gives independent copies of the first bunch.
  Bunch6d a = screen.get_bunch(), b = screen.get_bunch();
  ASSERT_GT(a.size(), 0u);
  // Both a value and the size of one copy are changed; neither the other copy nor the screen's
  // record may notice.
  a.get_particle(0).x = 1e6;
  a.resize(1);
  EXPECT_TRUE(same_bits(b, record[0]));
  EXPECT_TRUE(same_bits(screen.get_bunch(), record[0]));

  // A beam without bunches keeps the record.
  Beam empty;
  screen.track_beam(empty, false);
  EXPECT_TRUE(same_bits(screen.get_bunch(), record[0]));
  EXPECT_EQ(view.size(), 2u);

  // The view shows the second pass (one bunch now).
  Beam second(two);
  // Bunch two alone must give what it gave as the second bunch of the first pass: the record is
  // replaced, not extended, and a bunch is filtered independently of its neighbours.
  screen.track_beam(second, false);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_TRUE(same_bits(view[0], record[1]));

  // The screen's own record passing it again records the same.
  screen.track_beam(screen.get_beam(), false);
  EXPECT_TRUE(same_bits(screen.get_bunch(), record[1]));
}

// The windowed record of a large bunch: in order and the same on 1 and 3
// threads.
TEST_F(ScreenTest, WindowedRecordIsTheSameForAnyThreadCount) {
  Bunch6d in = bunch_of(
      1001,
      [](std::size_t i, Particle& p) {
        const double u = std::sin(0.37 * static_cast<double>(i)), v = std::cos(1.1 * static_cast<double>(i));
        // Positions swing over +-3 mm and times over 30 to 70 mm/c, while the windows keep +-2 mm
        // and 40 to 60. Kept and dropped particles therefore alternate irregularly along the
        // bunch, with every 17th one lost as well.
        p = tagged(static_cast<int>(i), 3 * u, 3 * v, 50 + 20 * u * v);
        if (i % 17 == 0) p.lost_at(0.0);
      },
      2.0);
  std::vector<Bunch6d> records;
  // 1001 is divisible by neither 3 nor 8, so the particles cannot be shared out evenly in the
  // threaded runs.
  for (std::size_t threads : {1u, 3u, 8u}) {
    zlv_test::ThreadCount count(threads);
    Screen screen;
    screen.set_width(0.004);
    screen.set_time_window(20);
    screen.set_t0(50);
    Beam beam(in);
    screen.track_beam(beam, false);
    records.push_back(screen.get_bunch());
  }
  std::vector<int> expected;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& p = in.get_particle(i);
    if (p.is_valid() && std::fabs(p.x) <= 2 && std::fabs(p.t - 50) <= 10) expected.push_back(p.get_id());
  }
  // These two bounds keep the test meaningful: over 100 particles must be recorded and over 100
  // dropped, so a screen that keeps everything or nothing cannot pass.
  ASSERT_GT(expected.size(), 100u);
  ASSERT_LT(expected.size(), in.size() - 100);
  EXPECT_EQ(ids_of(records[0]), expected);
  EXPECT_TRUE(same_bits(records[0], records[1]));
  EXPECT_TRUE(same_bits(records[0], records[2]));
}

// The using line keeps the inherited visit overloads visible, which the overrides would otherwise
// hide. Separate counters show which overload accept_ reached.
struct ScreenVisitor : Visitor {
  using Visitor::visit;
  int screens = 0, elements = 0;
  void visit(Element*) override { ++elements; }
  void visit(Screen*) override { ++screens; }
};
struct GenericConstVisitor : ConstVisitor {
  using ConstVisitor::visit;
  int elements = 0;
  void visit(Element const*) override { ++elements; }
};

TEST_F(ScreenTest, VisitedAsAScreenAndClonedWithRecordWindowAndT0) {
  Screen screen;
  ScreenVisitor v;
  screen.accept_(v);
  EXPECT_EQ(v.screens, 1);
  EXPECT_EQ(v.elements, 0);
  GenericConstVisitor g;  // the default screen overload forwards to the element one
  // The cast selects the const accept_, which takes a ConstVisitor. This visitor overrides only
  // the Element overload, so its count proves the forwarding.
  static_cast<Screen const&>(screen).accept_(g);
  EXPECT_EQ(g.elements, 1);

  auto target = std::make_shared<TimeDependent_Field>(0.0);
  target->set_t0(3);
  screen.synchronize_with(target);
  screen.set_time_window(8);
  screen.set_height(0.006);
  Beam beam(mixed_bunch(30, 2, 3));
  screen.track_beam(beam, false);
  auto copy = std::dynamic_pointer_cast<Screen>(screen.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_time_window(), 8);
  EXPECT_EQ(copy->get_height(), screen.get_height());
  EXPECT_TRUE(copy->t0_is_synchronized());
  // The clone points to the same target object, not to a copy of it, so both screens stay tied to
  // one reference time.
  EXPECT_EQ(copy->get_t0_sync(), target);
  EXPECT_TRUE(same_bits(copy->get_bunch(), screen.get_bunch()));
  EXPECT_EQ(copy->get_length(), 0);
}

}  // namespace
