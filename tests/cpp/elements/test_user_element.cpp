// UserElement: whole-bunch maps called per bunch in order, S moved by the
// length, the default maps' message, no per-particle tracking.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beam/beam.hpp"
#include "support/element_test_support.hpp"
#include "elements/transport_table.hpp"
#include "elements/user_element.hpp"
#include "elements/visitor.hpp"
#include "runtime/messages.hpp"

namespace {

// As a script subclasses it: records each call and kicks x' by +-1 mrad.
class Recorder : public UserElement {
 public:
  using UserElement::UserElement;
  void track(Bunch6d& b) override { record("track", b, +1); }
  void btrack(Bunch6d& b) override { record("btrack", b, -1); }
  std::vector<std::string> calls;

 private:
  // The bunch size and S go into the text before the kick and before tracking moves S, so each
  // entry shows the S that the map itself saw. std::to_string prints a double with six decimals,
  // hence "at 0.000000" in the expected strings.
  void record(char const* what, Bunch6d& b, double kick) {
    calls.push_back(std::string(what) + " " + std::to_string(b.size()) + " at " + std::to_string(b.S));
    for (std::size_t i = 0; i < b.size(); ++i) b.get_particle(i).xp += kick;
  }
};

// The bunches hold 1, 2 and 3 particles, so the size in a recorded call tells which bunch it was
// for, and the list of calls proves their order.
Beam three_bunches() {
  Beam beam;
  for (int n = 1; n <= 3; ++n) {
    std::vector<Particle> ps(n, Particle(0, 0, 0, 0, 0, 100));
    beam.append(element_test::bunch_of(ps));
  }
  return beam;
}

}  // namespace

TEST(UserElement, MapsEachBunchInOrderAndMovesS) {
  Recorder e(2.0);
  Beam beam = three_bunches();
  // No matrices come back for "%S", so this tracking leaves no rows in the returned table.
  EXPECT_EQ(e.track_beam(beam, false).get_transport_table("%S").size(), 0u);
  EXPECT_EQ(e.calls, (std::vector<std::string>{"track 1 at 0.000000", "track 2 at 0.000000", "track 3 at 0.000000"}));
  for (Bunch6d const& b : beam) {
    EXPECT_EQ(b.S, 2.0);
    EXPECT_EQ(b.get_particle(0).xp, 1.0);
  }
  e.calls.clear();
  // The backward pass starts from what the forward one left: S goes 2 - 2 = 0 and xp goes 1 - 1 =
  // 0.
  e.track_beam(beam, true);
  EXPECT_EQ(e.calls,
            (std::vector<std::string>{"btrack 1 at 2.000000", "btrack 2 at 2.000000", "btrack 3 at 2.000000"}));
  for (Bunch6d const& b : beam) {
    EXPECT_EQ(b.S, 0.0);
    EXPECT_EQ(b.get_particle(0).xp, 0.0);
  }
}

TEST(UserElement, TheDefaultMapsSaySoOncePerBunchAndLeaveTheParticles) {
  UserElement plain(2.0);
  Beam beam = three_bunches();
  const Beam before = beam;
  for (bool backward : {false, true}) {
    // Read anew for each direction, so the difference of 3 is one message per bunch in that pass
    // alone.
    const auto errors = ZLV::error_line_count();
    plain.track_beam(beam, backward);
    EXPECT_EQ(ZLV::error_line_count(), errors + 3);
    EXPECT_EQ(ZLV::last_error_line(), std::string(backward ? "b" : "") +
                                          "track(Bunch6d) must be overridden in UserElement subclass");
  }
  for (std::size_t i = 0; i < beam.size(); ++i) {
    EXPECT_EQ(beam[i].S, 0.0);
    EXPECT_EQ(beam[i].get_particle(0).xp, before[i].get_particle(0).xp);
  }
}

TEST(UserElement, IsVisitedAsAnElementAndClonedWithItsLength) {
  struct Kinds : Visitor {
    using Visitor::visit;
    // Overriding one overload would hide the others, which the using declaration keeps visible.
    void visit(Element*) override { ++elements; }
    int elements = 0;
  } v;
  auto e = std::make_shared<UserElement>(1.25);
  e->accept_(v);
  EXPECT_EQ(v.elements, 1);
  EXPECT_EQ(e->clone()->get_length(), 1.25);
  EXPECT_EQ(UserElement().get_length(), 0.0);
}
