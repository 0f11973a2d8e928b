/*
 * Checks how visitors are dispatched over a sequence of elements. Each test builds the same five
 * named elements with line() and passes them to walk_entries with a callable that turns a stored
 * pointer into an element reference. The visitors append to a `seen` list, so one comparison
 * covers the order, the overload chosen and the stopping point. The last tests cover UserVisitor,
 * which receives shared pointers instead of raw ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/element_test_support.hpp"
#include "rf/rf_field.hpp"
#include "elements/time_dependent_field.hpp"
#include "elements/visitor.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

// Records every element it is shown, and which overload showed it.
class Recorder : public ConstVisitor {
 public:
  using ConstVisitor::visit;
  // Overriding one overload would hide the other visit overloads of the base, hence the
  // using-declaration above.
  void visit(Element const* e) override { seen.push_back("element " + e->get_name()); }
  std::vector<std::string> seen;
};

class TimeRecorder : public Visitor {
 public:
  using Visitor::visit;
  void visit(Element* e) override { seen.push_back("element " + e->get_name()); }
  // Also receives the RF_Field of line(), for which this class overrides no overload of its own.
  void visit(TimeDependent_Field* e) override { seen.push_back("time " + e->get_name()); }
  std::vector<std::string> seen;
};

// Stops once it has seen `limit` elements.
class Limited : public Recorder {
 public:
  explicit Limited(std::size_t n) : limit(n) {}
  // With limit 3 the answer turns true once a, b and c are recorded, so d is not shown; with limit
  // 0 it is true from the start.
  bool should_stop() const override { return seen.size() >= limit; }
  std::size_t limit;
};

// Elements c and d are the ones TimeRecorder reports as "time". They are created by make_shared
// because UserVisitor needs elements that a shared pointer already owns.
std::vector<std::shared_ptr<Element>> line() {
  std::vector<std::shared_ptr<Element>> elements = {
      std::make_shared<StepRecorder>(1), std::make_shared<GenericField>(1), std::make_shared<TimeDependent_Field>(1),
      std::make_shared<RF_Field>(1, 1e9), std::make_shared<StepRecorder>(2)};
  const char* names[] = {"a", "b", "c", "d", "e"};
  // `names` needs at least as many entries as `elements`.
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i]->set_name(names[i]);
  return elements;
}

auto element_of = [](std::shared_ptr<Element> const& e) -> Element& { return *e; };

// UserVisitor as a script subclasses it: names what it is shown.
class Script : public UserVisitor {
 public:
  using UserVisitor::visit;
  void visit(std::shared_ptr<Element> e) override { seen.push_back(e->get_name()); }
  std::vector<std::string> seen;
};

}  // namespace

TEST(Visitor, EachKindReachesItsOverloadAndTheRestTheGenericOne) {
  auto elements = line();
  Recorder generic;
  TimeRecorder typed;
  walk_entries(generic, elements.cbegin(), elements.cend(),
               [](std::shared_ptr<Element> const& e) -> Element const& { return *e; });
  walk_entries(typed, elements.begin(), elements.end(), element_of);
  EXPECT_EQ(generic.seen, (std::vector<std::string>{"element a", "element b", "element c", "element d", "element e"}));
  EXPECT_EQ(typed.seen, (std::vector<std::string>{"element a", "element b", "time c", "time d", "element e"}));
}

TEST(Visitor, TheWalkAsksBeforeEachElementAndStops) {
  auto elements = line();
  Limited v(3);
  walk_entries(v, elements.cbegin(), elements.cend(),
               [](std::shared_ptr<Element> const& e) -> Element const& { return *e; });
  EXPECT_EQ(v.seen, (std::vector<std::string>{"element a", "element b", "element c"}));
  Limited none(0);
  walk_entries(none, elements.cbegin(), elements.cend(),
               [](std::shared_ptr<Element> const& e) -> Element const& { return *e; });
  EXPECT_TRUE(none.seen.empty());
}

TEST(UserVisitor, SharedPointersInOrderAndAStopAfterTheStopElement) {
  auto elements = line();
  Script s;
  walk_entries(s, elements.begin(), elements.end(), element_of);
  EXPECT_EQ(s.seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  Script stopping;
  // The stop element is itself still visited: c is recorded, and the walk ends before d.
  stopping.stop_at(elements[2]);
  EXPECT_FALSE(stopping.should_stop());
  walk_entries(stopping, elements.begin(), elements.end(), element_of);
  EXPECT_EQ(stopping.seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(stopping.should_stop());
  // A null stop element also clears the stop already reached.
  stopping.stop_at(nullptr);
  EXPECT_FALSE(stopping.should_stop());
}

TEST(UserVisitor, WithoutAnOverrideEveryVisitSaysSo) {
  auto elements = line();
  UserVisitor plain;
  // Taken before the walk, so that error lines logged earlier do not count.
  const auto errors = ZLV::error_line_count();
  walk_entries(plain, elements.begin(), elements.end(), element_of);
  EXPECT_EQ(ZLV::error_line_count(), errors + elements.size());
  EXPECT_EQ(ZLV::last_error_line(), "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass");
}

TEST(UserVisitor, AnElementHeldByNoSharedPointerCannotBeHandedOn) {
  // Lives on the stack with no owning shared pointer, so accept_ throws before the script's visit
  // runs and `seen` stays empty.
  StepRecorder loose(1);
  Script s;
  EXPECT_THROW(loose.accept_(s), std::bad_weak_ptr);
  EXPECT_TRUE(s.seen.empty());
}
