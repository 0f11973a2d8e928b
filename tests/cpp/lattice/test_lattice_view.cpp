// Views on a stretch of a lattice, and the diagnostics of a lattice: screen
// recordings collected in S order and monitor readings where they sit.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "elements/drift.hpp"
#include "diagnostics/screen.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_view.hpp"
#include "lattice/screen_collector.hpp"
#include "lattice_test_support.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

using namespace lattice_test;

namespace {

struct Line {
  std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Killer>> k;
  Line() {
    for (int i = 0; i < 4; ++i) {
      k.push_back(std::make_shared<Killer>(1.0));
      lattice->append_ref(k.back());
    }
  }
  std::vector<int> calls() const {
    std::vector<int> c;
    for (auto const& e : k) c.push_back(e->calls);
    return c;
  }
  void reset() {
    for (auto const& e : k) e->calls = 0;
  }
};

// The reason of the ZLV::ValueError f throws (its printed line and its
// text agree), empty when it throws none.
template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (ZLV::ValueError const& e) {
    EXPECT_EQ(ZLV::last_error_line(), e.what());
    return e.what();
  }
  return std::string();
}

}  // namespace

class LatticeView : public zlv_test::SeededTest<2> {};

TEST_F(LatticeView, AViewTracksOnlyItsStretch) {
  Line line;
  const Bunch6d in = bunch_of({proton(0, 0, 0, 0)});
  struct Case {
    int start, end;
    std::vector<int> calls;
    double S;  // of the tracked bunch, m
  };
  for (Case const& c : std::vector<Case>{{1, 2, {0, 1, 1, 0}, 2}, {2, 2, {0, 0, 1, 0}, 1}, {2, 0, {0, 0, 1, 1}, 2},
                                         {0, 3, {1, 1, 1, 1}, 4}}) {
    line.reset();
    Lattice_view view(line.lattice, line.k[c.start], line.k[c.end]);
    const Bunch6d out = view.track(in);
    EXPECT_EQ(line.calls(), c.calls) << c.start << " " << c.end;
    EXPECT_DOUBLE_EQ(out.S, c.S);
  }
  // The lattice itself is tracked whole again.
  line.reset();
  line.lattice->track(in);
  EXPECT_EQ(line.calls(), (std::vector<int>{1, 1, 1, 1}));

  // A start or end that is not a top-level entry is refused with its reason
  // (it would track nothing, or on to the lattice's end); so is a view whose
  // element the lattice has lost since.
  auto nested = std::make_shared<Lattice>();
  auto inside = std::make_shared<Drift>(1.0);
  nested->append_ref(inside);
  line.lattice->append_ref(nested);
  line.reset();
  EXPECT_EQ(refusal_of([&] { Lattice_view view(line.lattice, inside, line.k[3]); }),
            "cannot find start element in lattice");
  EXPECT_EQ(refusal_of([&] { Lattice_view view(line.lattice, line.k[0], inside); }),
            "cannot find start element in lattice");
  Lattice_view stretch(line.lattice, line.k[1], line.k[3]);
  ASSERT_TRUE(line.lattice->remove_element(line.k[3].get()));
  EXPECT_EQ(refusal_of([&] { stretch.track(in); }), "cannot find start element in lattice");
  EXPECT_EQ(refusal_of([&] { stretch.autophase(in); }), "cannot find start element in lattice");
  EXPECT_EQ(line.calls(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(LatticeView, AfterAThrowingElementTheLatticeTracksWhole) {
  Line line;
  line.k[2]->throws = true;
  Lattice_view view(line.lattice, line.k[1], line.k[2]);
  EXPECT_THROW(view.track(bunch_of({proton(0, 0, 0, 0)})), std::runtime_error);
  EXPECT_EQ(line.calls(), (std::vector<int>{0, 1, 1, 0}));
  line.k[2]->throws = false;
  line.reset();
  line.lattice->track(bunch_of({proton(0, 0, 0, 0)}));
  EXPECT_EQ(line.calls(), (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(LatticeView, AViewWithoutALattice) {
  EXPECT_EQ(refusal_of([] { Lattice_view view(nullptr, nullptr, nullptr); }), "invalid lattice");
  // A view's autophase is the momentum after its stretch.
  Line line;
  Lattice_view stretch(line.lattice, line.k[1], line.k[1]);
  EXPECT_EQ(stretch.autophase(bunch_of({proton(0, 0, 0, 0, 0, 123)})), 123.0);
}

TEST_F(LatticeView, ScreensAndMonitorsInALattice) {
  // D 1 m, screen A, nested (D 1 m, screen B, monitor 0.2 m), D 1 m, monitor
  // 0.4 m placed 1 mm to the side, screen C.  Particles at x0 with 2 mrad:
  // the centroid is at x0 + 2 S mm.
  auto a = make<Screen>("A"), b = make<Screen>("B"), c = make<Screen>("C");
  auto m1 = make<Bpm>("M1", 0.2), m2 = make<Bpm>("M2", 0.4);
  auto nested = std::make_shared<Lattice>();
  nested->append(std::make_shared<Drift>(1.0));
  nested->append_ref(b);
  nested->append_ref(m1);
  Lattice line;
  line.append(std::make_shared<Drift>(1.0));
  line.append_ref(a);
  line.append_ref(nested);
  line.append(std::make_shared<Drift>(1.0));
  line.append_ref(m2, 0.001, 0, 0);
  line.append_ref(c);

  // Before tracking: one empty recording per screen.
  ASSERT_EQ(line.get_beam_at_screens().size(), 3u);
  for (Beam const& beam : line.get_beam_at_screens()) EXPECT_TRUE(beam.empty());
  for (Bunch6d const& bunch : line.get_bunch_at_screens()) EXPECT_EQ(bunch.size(), 0u);

  const Bunch6d in = bunch_of({proton(0.5, 2, 0.1, 0), proton(1.5, 2, -0.1, 0)});
  line.track(in);
  const std::vector<Bunch6d> bunches = line.get_bunch_at_screens();
  ASSERT_EQ(bunches.size(), 3u);
  const std::vector<double> S = {1, 2, 3.6};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(bunches[i].S, S[i], 1e-12);
    ASSERT_EQ(bunches[i].size(), 2u);
    EXPECT_NEAR(bunches[i].get_particle(0).x, 0.5 + 2 * S[i], 1e-9);
  }
  // Each monitor reads the centroid at its middle, in its own frame.
  EXPECT_NEAR(m1->get_reading()[0], 1 + 2 * 2.1, 1e-9);
  EXPECT_NEAR(m2->get_reading()[0], 1 + 2 * 3.4 - 1, 1e-9);
  EXPECT_NEAR(m1->get_reading()[1], 0, 1e-12);

  // Backward, the screens record with decreasing S; the list is still in S order.
  line.btrack(line.track(in));
  const std::vector<Beam> beams = line.get_beam_at_screens();
  ASSERT_EQ(beams.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(beams[i].size(), 1u);
    EXPECT_NEAR(beams[i][0].S, S[i], 1e-12);
  }
}

TEST_F(LatticeView, CollectorPlacesBeamsWithoutBunchesFirst) {
  Lattice line;
  auto late = make<Screen>("late"), never = make<Screen>("never");
  line.append(std::make_shared<Drift>(1.0));
  line.append_ref(late);
  line.append_ref(never);
  Beam b(bunch_of({proton(0, 0, 0, 0)}));
  b[0].S = 5;
  late->track_beam(b, false);  // recorded at S = 5
  const std::vector<Beam> beams = line.get_beam_at_screens();
  ASSERT_EQ(beams.size(), 2u);
  EXPECT_TRUE(beams[0].empty());
  EXPECT_EQ(beams[1][0].S, 5.0);
  const std::vector<Bunch6d> bunches = line.get_bunch_at_screens();
  ASSERT_EQ(bunches.size(), 2u);
  EXPECT_EQ(bunches[0].size(), 0u);  // the empty bunch of 'never', at S = 0
  EXPECT_EQ(bunches[1].S, 5.0);
}
