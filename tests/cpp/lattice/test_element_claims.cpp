// The elements a running call takes: one tracking per element at a time, the
// same call taking an element again, the refusal leaving everything as it
// was, and when a host may change an element (in_use_by_running_loop).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elements/drift.hpp"
#include "elements/element_claims.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_test_support.hpp"
#include "lattice/lattice_view.hpp"
#include "magnets/quadrupole.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"

namespace {

using lattice_test::make;
using lattice_test::one_bunch;
using lattice_test::proton;
using lattice_test::ThreadCount;

struct Tree {
  std::shared_ptr<Drift> drift = make<Drift>("d", 1.0);
  std::shared_ptr<Quadrupole> quad = make<Quadrupole>("q", 0.5, 1.0);
  std::shared_ptr<Lattice> nested = std::make_shared<Lattice>();
  std::shared_ptr<Lattice> line = std::make_shared<Lattice>();
  Tree() {
    nested->append_ref(quad);
    line->append_ref(drift);
    line->append_ref(nested);
    line->append_ref(drift);  // twice: the call that holds it takes it again
  }
};

bool refused(std::function<void()> const& call, std::string const& text) {
  try {
    call();
  } catch (ZLV::EXCEPTION e) {
    return e == ZLV::INPUT_ERROR && ZLV::last_error_line().find(text) != std::string::npos;
  }
  return false;
}

TEST(ElementClaims, ACallTakesTheTreeAndASecondCallIsRefused) {
  Tree t;
  {
    ElementClaims first("first()");
    first.take_tree(*t.line);
    for (Element const* e : std::vector<Element const*>{t.line.get(), t.nested.get(), t.quad.get(), t.drift.get()})
      EXPECT_TRUE(e->in_use());
    ElementClaims second("second()");
    EXPECT_TRUE(refused([&] { second.take(*t.quad); },
                        "second(): the element 'q' is in use by another running call; an element is tracked by one "
                        "call at a time"));
    EXPECT_TRUE(refused([&] { second.take_tree(*t.nested); }, "second(): the lattice is in use"));
  }
  EXPECT_FALSE(t.quad->in_use());
  EXPECT_FALSE(t.line->in_use());
  ElementClaims again("again()");
  again.take_tree(*t.line);  // free once the first call ended
}

// A tracking refused because another call holds part of the tree changes
// nothing: the results of the last run stay, and a view's markers too.
TEST(ElementClaims, TrackingWhatAnotherCallHoldsChangesNothing) {
  ThreadCount threads(2);
  Tree t;
  auto killer = std::make_shared<lattice_test::Killer>(1.0, 0.5);
  t.line->append_ref(killer);
  t.line->track(one_bunch({proton(1.0, 0, 0, 0), proton(0, 0, 0, 0)}));
  const MatrixNd lost = t.line->get_lost_particles();
  const std::size_t rows = t.line->get_transport_table_object().get_steps().size();
  ASSERT_EQ(lost.rows(), 1u);
  {
    ElementClaims other("other()");
    other.take(*t.quad);
    Beam beam = one_bunch({proton(0, 0, 0, 0)});
    EXPECT_TRUE(refused([&] { t.line->track(beam); }, "Lattice::track(): the element 'q' is in use"));
    EXPECT_TRUE(refused([&] { t.line->btrack(beam); }, "Lattice::btrack(): the element 'q' is in use"));
    Lattice_view view(t.line, t.drift, t.drift);
    EXPECT_TRUE(refused([&] { view.track(beam); }, "Lattice_view::track(): the element 'q' is in use"));
    EXPECT_EQ(killer->calls, 1);
  }
  EXPECT_EQ(t.line->get_lost_particles().rows(), lost.rows());
  EXPECT_EQ(t.line->get_transport_table_object().get_steps().size(), rows);
  t.line->track(one_bunch({proton(1.0, 0, 0, 0)}));  // the whole line: no markers left
  EXPECT_EQ(killer->calls, 2);
}

TEST(ElementClaims, AVolumeRunTakesItsPlacements) {
  auto quad = make<Quadrupole>("q", 0.5, 1.0);
  Volume v;
  v.add_ref(quad, 0, 0, 0);
  ElementClaims other("other()");
  other.take(*quad);
  EXPECT_TRUE(refused([&] { v.track(Bunch6dT(1)); }, "Volume::track(): the element 'q' is in use"));
  EXPECT_FALSE(v.is_tracking());
}

// A host may change an element its holder took only between the holder's
// loops; a field evaluation makes it unchangeable for its duration.
TEST(ElementClaims, InUseByARunningLoopOnlyWhileTheHolderRunsOne) {
  ThreadCount threads(3);
  Tree t;
  EXPECT_FALSE(t.quad->in_use_by_running_loop());
  {
    ElementClaims holder("holder()");
    holder.take_tree(*t.line);
    EXPECT_FALSE(t.quad->in_use_by_running_loop());
    std::vector<int> seen(3, -1);
    ZLV::parallel_for(3, [&](std::size_t part, std::size_t, std::size_t) {
      seen[part] = t.quad->in_use_by_running_loop() ? 1 : 0;
    });
    EXPECT_EQ(seen, std::vector<int>(3, 1));
    EXPECT_FALSE(t.quad->in_use_by_running_loop());
  }
  {
    FieldReading reading(*t.line);
    EXPECT_TRUE(t.quad->in_use_by_running_loop());
    ElementClaims tracking("tracking()");
    tracking.take_tree(*t.line);  // reading excludes no tracking
  }
  EXPECT_FALSE(t.quad->in_use());
}

// An element placed both in a lattice and in a volume that the lattice holds
// is tracked by the one call: the volume's run inside it is no other call.
TEST(ElementClaims, AnElementSharedWithAVolumeOfTheLatticeIsNoOtherCall) {
  auto quad = make<Quadrupole>("q", 0.5, 1.0);
  auto volume = std::make_shared<Volume>();
  volume->add_ref(quad, 0, 0, 0);
  volume->dt_mm = 10;
  Lattice line;
  line.append_ref(quad);
  line.append_ref(volume);
  EXPECT_NO_THROW(line.track(one_bunch({proton(0, 0, 0, 0)})));
  EXPECT_FALSE(quad->in_use());
}

// The loan goes to the next claims only; the lender's elements count as in
// a running loop while the borrower runs one.
TEST(ElementClaims, LentClaimsCoverTheBorrowerOnly) {
  ThreadCount threads(2);
  auto quad = make<Quadrupole>("q", 0.5, 1.0);
  ElementClaims lender("lender()");
  lender.take(*quad);
  {
    ElementClaims::Lend lend;
    ElementClaims borrower("borrower()");
    borrower.take(*quad);
    {
      ElementClaims host("host()");
      EXPECT_TRUE(refused([&] { host.take(*quad); }, "host(): the element 'q' is in use"));
    }
    std::vector<int> seen(2, -1);
    ZLV::parallel_for(2, [&](std::size_t part, std::size_t, std::size_t) {
      seen[part] = quad->in_use_by_running_loop() ? 1 : 0;
    });
    EXPECT_EQ(seen, std::vector<int>(2, 1));
  }
  EXPECT_TRUE(quad->in_use());  // still the lender's
  ElementClaims later("later()");
  EXPECT_TRUE(refused([&] { later.take(*quad); }, "later(): the element 'q' is in use"));
}

}  // namespace
