// Entries of a lattice: appending copies and shared elements, deep copies,
// self-containment, the editing members of Element and their placement and
// name rules, positions along nested lattices, typed queries in walk order,
// the search by name and the summed field.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "elements/constant_field.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "lattice_test_support.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

using namespace lattice_test;

namespace {

std::vector<std::string> names_of(std::vector<std::shared_ptr<Element>> const& v) {
  std::vector<std::string> out;
  for (auto const& e : v) out.push_back(e->get_name());
  return out;
}

template <class T>
std::vector<std::string> names_of(std::vector<std::shared_ptr<T>> const& v) {
  std::vector<std::string> out;
  for (auto const& e : v) out.push_back(e->get_name());
  return out;
}

std::vector<std::string> entry_names(Lattice const& l) {
  std::vector<std::string> out;
  for (auto const& entry : l.get_entries()) out.push_back(entry.element->get_name());
  return out;
}

// The reason of the refusal of f: the last line on ZLV::error(), written by
// f before it threw ZLV::ValueError (an argument) or ZLV::StateError (an
// element in no container); "" when f returned, or threw without a line.
template <class F>
std::string error_of(F&& f) {
  const auto before = ZLV::error_line_count();
  ZLV::error(0);
  try {
    f();
  } catch (ZLV::ValueError const&) {
    return ZLV::error_line_count() == before ? std::string() : ZLV::last_error_line();
  } catch (ZLV::StateError const&) {
    return ZLV::error_line_count() == before ? std::string() : ZLV::last_error_line();
  }
  return std::string();
}

}  // namespace

class LatticeEntries : public zlv_test::SeededTest<2> {};

TEST_F(LatticeEntries, AppendCopiesAppendRefSharesCopiesAreIndependent) {
  auto q = make<Quadrupole>("Q", 0.5, P_ref, 1.0);
  auto shared = std::make_shared<Lattice>();
  shared->append(q);
  shared->append_ref(q);
  shared->append_ref(q, 0.001, 0, 0, "entrance");
  ASSERT_EQ(shared->size(), 3u);
  EXPECT_NE(shared->get_element(0), q);
  EXPECT_EQ(shared->get_element(1), q);
  EXPECT_EQ(shared->get_element(2), q);
  EXPECT_EQ(q->get_parent_lattice(), shared);
  EXPECT_EQ(shared->get_element(0)->get_parent_lattice(), shared);
  EXPECT_THROW(shared->get_element(3), std::out_of_range);
  EXPECT_DOUBLE_EQ(shared->get_entries()[2].offset.get_origin()[0], 1.0);  // mm

  q->set_strength(5.0);  // reaches the shared entries only
  EXPECT_EQ(std::dynamic_pointer_cast<Quadrupole>(shared->get_element(0))->get_strength(), P_ref * 0.5);
  EXPECT_EQ(std::dynamic_pointer_cast<Quadrupole>(shared->get_element(1))->get_strength(), 5.0);

  // A deep copy: nested lattices cloned too, parents the copy, no sharing.
  auto outer = std::make_shared<Lattice>();
  outer->append(make<Drift>("D", 1.0));
  outer->append_ref(shared);
  outer->verbosity = 1;
  auto copy = std::static_pointer_cast<Lattice>(outer->clone());
  EXPECT_EQ(copy->verbosity, 0);
  ASSERT_EQ(copy->size(), 2u);
  auto inner = std::dynamic_pointer_cast<Lattice>(copy->get_element(1));
  ASSERT_TRUE(inner);
  EXPECT_NE(inner, shared);
  EXPECT_EQ(inner->get_parent_lattice(), copy);
  EXPECT_NE(inner->get_element(1), q);
  EXPECT_EQ(inner->get_element(1)->get_parent_lattice(), inner);
  inner->get_element(1)->remove();
  EXPECT_EQ(inner->size(), 2u);
  EXPECT_EQ(shared->size(), 3u);

  // Assignment keeps the target's verbosity.
  Lattice target;
  target.verbosity = 2;
  target = *outer;
  EXPECT_EQ(target.verbosity, 2);
  EXPECT_EQ(target.size(), 2u);
  EXPECT_NE(target.get_element(1), shared);

  // Assigning a lattice from one of its own entries.
  auto holder = std::make_shared<Lattice>();
  auto part = std::make_shared<Lattice>();
  part->append(make<Drift>("P", 0.5));
  holder->append_ref(part);
  part.reset();  // the entry is the only owner: the assignment releases it
  *holder = static_cast<Lattice const&>(*holder->get_element(0));
  EXPECT_EQ(entry_names(*holder), (std::vector<std::string>{"P"}));

  // Empty pointers are refused with a message.
  EXPECT_NE(error_of([&] { shared->append(std::shared_ptr<Element const>()); }), "");
  EXPECT_NE(error_of([&] { shared->append_ref(std::shared_ptr<Element>()); }), "");
  EXPECT_EQ(shared->size(), 3u);
}

TEST_F(LatticeEntries, ALatticeNeverContainsItself) {
  auto a = std::make_shared<Lattice>();
  auto b = std::make_shared<Lattice>();
  a->append(make<Drift>("D1", 1.0));
  b->append_ref(a);
  EXPECT_NE(error_of([&] { a->append_ref(a); }), "");
  EXPECT_NE(error_of([&] { a->append_ref(b); }), "");  // b holds a
  EXPECT_EQ(a->size(), 1u);
  // A copy of itself is no cycle.
  a->append(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_DOUBLE_EQ(a->get_length(), 2.0);

  // insert / insert_ref of a lattice into itself append each former entry once.
  auto c = std::make_shared<Lattice>();
  c->append(make<Drift>("X", 1.0));
  c->append(make<Drift>("Y", 2.0));
  c->insert(c);
  EXPECT_EQ(entry_names(*c), (std::vector<std::string>{"X", "Y", "X", "Y"}));
  EXPECT_NE(c->get_element(0), c->get_element(2));
  c->insert_ref(c);
  EXPECT_EQ(c->size(), 8u);
  EXPECT_EQ(c->get_element(0), c->get_element(4));
  // insert_ref of a lattice holding this one is refused whole.
  auto d = std::make_shared<Lattice>();
  d->append(make<Drift>("Z", 1.0));
  d->append_ref(c);
  EXPECT_NE(error_of([&] { c->insert_ref(d); }), "");
  EXPECT_EQ(c->size(), 8u);
  // replace and insert refuse it too.
  EXPECT_NE(error_of([&] { c->replace_element(c->get_element(0).get(), d); }), "");
  EXPECT_NE(error_of([&] { c->insert_element(c->get_element(0).get(), d, 0, 0, 0, 0, 0, 0, "entrance"); }), "");
  EXPECT_EQ(c->size(), 8u);
}

TEST_F(LatticeEntries, EditingMembersOfAnElement) {
  auto line = std::make_shared<Lattice>();
  auto a = make<Drift>("A", 1.0), b = make<Drift>("B", 2.0), c = make<Drift>("C", 3.0);
  for (auto const& e : {a, b, c}) line->append_ref(e);

  // insert before / after, copies and shared; placement from the new
  // element's own length about the reference.
  auto q = make<Quadrupole>("Q", 0.4, P_ref, 1.0);
  b->insert_ref(q, 0.001, 0, 0, 0, 0.01, 0, "center");
  b->insert_after(make<Drift>("E", 0.5));
  c->insert_ref_after(make<Drift>("F", 0.5), 0, 0, 0, 0, 0, 0);
  a->insert(make<Drift>("G", 0.1), 0.0, 0.002, 0.0);
  EXPECT_EQ(entry_names(*line), (std::vector<std::string>{"G", "A", "Q", "B", "E", "C", "F"}));
  EXPECT_EQ(line->get_element(2), q);
  EXPECT_EQ(q->get_parent_lattice(), line);
  Offset expected;
  expected.set_offsets(0.4, 0.001, 0, 0, 0, 0.01, 0, "center");
  EXPECT_EQ(q->get_offsets().get_origin()[1], expected.get_origin()[1]);
  EXPECT_EQ(q->get_offsets().get_rotation().x, expected.get_rotation().x);
  EXPECT_DOUBLE_EQ(line->get_entries()[0].offset.get_origin()[1], 2.0);

  // replace_with: the entry keeps its placement, the new element takes the
  // name of the one it replaces.
  auto r = make<Sextupole>("R", 0.4);
  q->replace_with(r);
  EXPECT_EQ(line->get_element(2), r);
  EXPECT_EQ(r->get_name(), "Q");
  EXPECT_EQ(r->get_parent_lattice(), line);
  EXPECT_EQ(r->get_offsets().get_origin()[1], expected.get_origin()[1]);
  // q keeps its parent link but is no entry: editing around it changes nothing.
  EXPECT_EQ(q->get_parent_lattice(), line);
  q->remove();
  q->insert(make<Drift>("H", 1.0));
  EXPECT_EQ(line->size(), 7u);

  // remove takes the first entry holding the element.
  line->append_ref(a);
  a->remove();
  EXPECT_EQ(entry_names(*line), (std::vector<std::string>{"G", "Q", "B", "E", "C", "F", "A"}));

  // set_offsets reaches every entry holding the element; get_offsets reads the last.
  line->append_ref(b);
  b->set_offsets(0, 0.003, 0);
  std::size_t moved = 0;
  for (auto const& entry : line->get_entries())
    if (entry.element == b) {
      EXPECT_DOUBLE_EQ(entry.offset.get_origin()[1], 3.0);
      ++moved;
    }
  EXPECT_EQ(moved, 2u);
  MatrixNd row{{1, 2, 3, 1, 0, 0, 0}};
  b->set_offsets(row);
  EXPECT_EQ(b->get_offsets().get_origin()[2], 3.0);
  // A first row shorter than seven values is refused, nothing changed.
  EXPECT_NE(error_of([&] { b->set_offsets(MatrixNd{{0.5}}); }), "");
  EXPECT_EQ(b->get_offsets().get_origin()[0], 1.0);
  // An unknown reference keeps the placement.
  EXPECT_EQ(error_of([&] { b->set_offsets(0.1, 0, 0, 0, 0, 0, "middle"); }),
            "argument 'reference' must be either 'entrance', 'center', or 'exit'");
  EXPECT_EQ(b->get_offsets().get_origin()[0], 1.0);
  // scatter_element with zero sigmas: the identity placement.
  b->scatter_element(0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(b->get_offsets().is_identity());

  // Without a parent: the messages, nothing changed.
  auto loose = make<Drift>("L", 1.0);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { loose->set_offsets(1, 0, 0); },
       "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume."},
      {[&] { loose->set_offsets(row); },
       "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume."},
      {[&] { loose->scatter_element(1, 1, 1, 1, 1, 1); },
       "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume."},
      {[&] { (void)loose->get_offsets(); },
       "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume."},
      {[&] { loose->remove(); }, "Element::remove() can be called only for elements placed in a Lattice or in a Volume."},
      {[&] { loose->replace_with(a); }, "Element::replace_with() can be called only for elements placed in a Lattice."},
      {[&] { loose->insert(a); }, "Element::insert() can be called only for elements placed in a Lattice."},
      {[&] { loose->insert_ref(a); }, "Element::insert() can be called only for elements placed in a Lattice."},
      {[&] { loose->insert_after(a); }, "Element::insert_after() can be called only for elements placed in a Lattice."},
      {[&] { loose->insert_ref_after(a, 0, 0, 0, 0, 0, 0); },
       "Element::insert_after() can be called only for elements placed in a Lattice."},
  };
  for (Case const& c : cases) EXPECT_EQ(error_of(c.call), c.message);
  EXPECT_TRUE(std::isnan(loose->get_S()));
  EXPECT_EQ(a->get_parent_lattice(), line);  // untouched by the refused calls
}

TEST_F(LatticeEntries, PositionsAlongNestedLattices) {
  // outer: D1 1 m, nested (D2 0.5 m, Q 0.3 m, inner (D4 0.2 m)), D3 2 m.
  auto inner = std::make_shared<Lattice>();
  auto d4 = make<Drift>("D4", 0.2);
  inner->append_ref(d4);
  auto nested = std::make_shared<Lattice>();
  auto d2 = make<Drift>("D2", 0.5);
  auto q = make<Quadrupole>("Q", 0.3, P_ref, 1.0);
  nested->append_ref(d2);
  nested->append_ref(q);
  nested->append_ref(inner);
  Lattice outer_stack;  // also for a lattice that no shared pointer holds
  auto outer = std::make_shared<Lattice>();
  auto d1 = make<Drift>("D1", 1.0), d3 = make<Drift>("D3", 2.0);
  outer->append_ref(d1);
  outer->append_ref(nested);
  outer->append_ref(d3);

  struct Case {
    std::shared_ptr<Element> e;
    double entrance, exit;
  };
  for (Case const& c : std::vector<Case>{{d1, 0, 1}, {nested, 1, 2}, {d2, 1, 1.5}, {q, 1.5, 1.8},
                                         {inner, 1.8, 2}, {d4, 1.8, 2}, {d3, 2, 4}}) {
    EXPECT_NEAR(c.e->get_S("entrance"), c.entrance, 1e-12) << c.e->get_name();
    EXPECT_NEAR(c.e->get_S(), c.exit, 1e-12) << c.e->get_name();
    EXPECT_NEAR(c.e->get_S("center"), (c.entrance + c.exit) / 2, 1e-12) << c.e->get_name();
    EXPECT_NEAR(c.e->get_S("anything else"), c.entrance, 1e-12) << c.e->get_name();
  }
  EXPECT_TRUE(std::isnan(outer->get_S()));

  // A lattice held by no shared pointer still answers for its elements.
  auto d5 = make<Drift>("D5", 1.0), d6 = make<Drift>("D6", 1.0);
  outer_stack.append_ref(d5);
  outer_stack.append_ref(d6);
  EXPECT_DOUBLE_EQ(d6->get_S("entrance"), 1.0);
  EXPECT_EQ(d6->get_parent_lattice().get(), &outer_stack);
}

TEST_F(LatticeEntries, TypedQueriesInWalkOrder) {
  Lattice line;
  auto inner = std::make_shared<Lattice>();
  inner->set_name("inner");
  inner->append(make<Multipole>("M2", 0.1));
  auto nested = std::make_shared<Lattice>();
  nested->set_name("nested");
  nested->append(make<Multipole>("M1", 0.1));
  nested->append(make<Corrector>("C2", 0.1));
  nested->append(make<Quadrupole>("Q2", 0.1));
  nested->append_ref(inner);
  line.append(make<Quadrupole>("Q1", 0.2));
  line.append(make<Corrector>("C1", 0.1));
  line.append_ref(nested);
  line.append(make<Quadrupole>("Q3", 0.2));
  line.append(make<Bpm>("B1", 0.1));
  line.append(make<Screen>("S1"));

  EXPECT_EQ(names_of(line.get_multipoles()), (std::vector<std::string>{"C1", "M1", "C2", "M2"}));
  EXPECT_EQ(names_of(line.get_correctors()), (std::vector<std::string>{"C1", "C2"}));
  EXPECT_EQ(names_of(line.get_quadrupoles()), (std::vector<std::string>{"Q1", "Q2", "Q3"}));
  EXPECT_EQ(names_of(line.get_lattices()), (std::vector<std::string>{"nested", "inner"}));
  EXPECT_EQ(names_of(line.get_bpms()), (std::vector<std::string>{"B1"}));
  EXPECT_EQ(names_of(line.get_screens()), (std::vector<std::string>{"S1"}));
  EXPECT_EQ(line.get_elements<Element>().size(), 11u);
  EXPECT_EQ(line.get_ncorrectors(), 2u);
  EXPECT_EQ(line.get_nbpms(), 1u);
  EXPECT_TRUE(line.get_sextupoles().empty());
  // The entry lists: every entry depth first, or those of one class.
  EXPECT_EQ(line.recursive_get_elements_3d().size(), 11u);
  const auto correctors = line.recursive_get_elements_3d<Corrector>();
  ASSERT_EQ(correctors.size(), 2u);
  EXPECT_EQ(correctors[1]->element->get_name(), "C2");
  // The query shares the element with the entry.
  EXPECT_EQ(line.get_lattices()[0], nested);
  EXPECT_EQ(std::as_const(line).get_quadrupoles()[1], line.get_quadrupoles()[1]);

  Lattice empty;
  EXPECT_TRUE(empty.get_multipoles().empty());
  EXPECT_EQ(empty.get_ncorrectors(), 0u);
  EXPECT_TRUE(empty.get_elements_by_name("*").empty());
  EXPECT_EQ(empty.get_length(), 0.0);
  EXPECT_TRUE(std::isinf(empty.get_width()));
  EXPECT_TRUE(empty.get_lost_particles().empty());
}

TEST_F(LatticeEntries, SearchByShellPattern) {
  Lattice line;
  auto nested = std::make_shared<Lattice>();
  nested->set_name("QNEST");
  for (char const* n : {"QF2", "B/3"}) nested->append(make<Drift>(n, 0.1));
  for (char const* n : {"QF1", "QD1", "qf1", ".hidden", "Q*x"}) line.append(make<Drift>(n, 0.1));
  line.append_ref(nested);
  line.append(make<Drift>("D[1]", 0.1));

  struct Case {
    char const* pattern;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"*", {"QF1", "QD1", "qf1", ".hidden", "Q*x", "QNEST", "QF2", "B/3", "D[1]"}},
      {"Q*", {"QF1", "QD1", "Q*x", "QNEST", "QF2"}},
      {"Q?1", {"QF1", "QD1"}},
      {"Q[FD]1", {"QF1", "QD1"}},
      {"Q[!F]1", {"QD1"}},
      {"qf*", {"qf1"}},                // case matters
      {"Q\\*x", {"Q*x"}},              // a backslash quotes the star
      {"B*", {"B/3"}},                 // the star crosses a slash
      {"?hidden", {".hidden"}},        // and ? a leading dot
      {"D\\[1\\]", {"D[1]"}},
      {"F*", {}},
  };
  for (Case const& c : cases) EXPECT_EQ(names_of(line.get_elements_by_name(c.pattern)), c.names) << c.pattern;

  // One match is the element itself.
  auto found = line.get_elements_by_name("QD1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], line.get_element(1));
}

TEST_F(LatticeEntries, SummedFieldOnTheNominalAxis) {
  Lattice line;
  auto a = std::make_shared<ConstantField>(1.0), b = std::make_shared<ConstantField>(2.0);
  a->set_static_Bfield(0, 1, 0);
  b->set_static_Bfield(0, 2, 0.5);
  line.append(a, 0.01, 0, 0, 0.1, 0, 0);  // offsets take no part
  line.append(b);
  struct Case {
    double z_mm, By, Bz;
  };
  for (Case const& c : std::vector<Case>{{500, 1, 0}, {1000, 3, 0.5}, {2500, 2, 0.5}, {3000, 2, 0.5},
                                         {3000.001, 0, 0}, {-1, 0, 0}, {std::nan(""), 0, 0}}) {
    const Element::Field f = line.get_field(1, 2, c.z_mm, 0);
    EXPECT_EQ(f.second[1], c.By) << c.z_mm;
    EXPECT_EQ(f.second[2], c.Bz) << c.z_mm;
    EXPECT_EQ(f.first[0], 0.0);
  }
}

TEST_F(LatticeEntries, VisitorsWalkNestedLatticesDepthFirstAndStop) {
  struct Names : ConstVisitor {
    using ConstVisitor::visit;
    std::vector<std::string> seen;
    std::size_t stop_after = 100;
    void visit(Element const* e) override { seen.push_back(e->get_name()); }
    void visit(Lattice const* l) override { seen.push_back("[" + l->get_name()); }
    bool should_stop() const override { return seen.size() >= stop_after; }
  };
  Lattice line;
  line.set_name("L");
  auto nested = std::make_shared<Lattice>();
  nested->set_name("N");
  nested->append(make<Quadrupole>("Q", 0.1));
  nested->append(make<Drift>("D2", 0.1));
  line.append(make<Drift>("D1", 0.1));
  line.append_ref(nested);
  line.append(make<Screen>("S"));
  Names all;
  line.accept(all);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"[L", "D1", "[N", "Q", "D2", "S"}));
  Names three;
  three.stop_after = 3;
  line.accept(three);
  EXPECT_EQ(three.seen, (std::vector<std::string>{"[L", "D1", "[N"}));
}
