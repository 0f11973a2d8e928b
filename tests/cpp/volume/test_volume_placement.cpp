// Placing elements, lattices and volumes; the planes s0 and s1; the length;
// the summed field and its edges; typed queries and visitors.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "diagnostics/bpm.hpp"
#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/solenoid.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

class VolumePlacement : public zlv_test::SeededTest<2> {};

void expect_origin(Frame const& f, double x, double y, double z, double tol = 1e-9) {
  EXPECT_NEAR(f.get_origin()[0], x, tol);
  EXPECT_NEAR(f.get_origin()[1], y, tol);
  EXPECT_NEAR(f.get_origin()[2], z, tol);
}

}  // namespace

TEST_F(VolumePlacement, ReferencePointsAndPlanes) {
  {  // 1 m by its centre at z = 0.5 m: from 0 to 1000 mm.
    Volume V;
    V.add(std::make_shared<Drift>(1.0), 0, 0, 0.5, "center");
    expect_origin(V.get_element_placements()[0].frame, 0, 0, 0);
    expect_origin(V.get_s0(), 0, 0, 0);
    expect_origin(V.get_s1(), 0, 0, 1000);
    EXPECT_DOUBLE_EQ(V.get_length(), 1.0);
  }
  {  // upstream of the origin: s0 moves to its entrance with its rotation.
    Volume V;
    V.add(std::make_shared<Drift>(1.0), 0, 0, -0.5, 0.1, 0, 0, "entrance");
    expect_origin(V.get_s0(), 0, 0, -500);
    EXPECT_NEAR(V.get_s0().get_rotation().angle(), 0.1, 1e-12);
    expect_origin(V.get_s1(), 0, 0, 500);
    // An element wholly between the planes changes neither.
    V.add(std::make_shared<Drift>(0.2), 0.01, 0, 0.0);
    expect_origin(V.get_s0(), 0, 0, -500);
    expect_origin(V.get_s1(), 0, 0, 500);
  }
  {  // pitch pi/2 turns the element axis to -y; "exit" moves the entrance back by 2 m.
    Volume V;
    V.add(std::make_shared<Drift>(2.0), 0.1, 0.2, 0.3, 0, ZLV::pi / 2, 0, "exit");
    expect_origin(V.get_element_placements()[0].frame, 100, 2200, 300);
  }
  {  // a reference in other letter case is refused and places nothing
    Volume V;
    EXPECT_THROW(V.add(std::make_shared<Drift>(1.0), 0, 0, 0.5, "Center"), ZLV::ValueError);
    EXPECT_NE(ZLV::last_error_line().find("argument 'reference' must be either"), std::string::npos);
    EXPECT_EQ(V.size(), 0u);
    EXPECT_DOUBLE_EQ(V.get_length(), 0.0);
  }
}

TEST_F(VolumePlacement, LatticeEndToEndWithBendAndMonitors) {
  const double theta = 0.3, L_bend = 1.5;
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(1.0));
  lattice->append(std::make_shared<SBend>(L_bend, theta, 1000.0));
  lattice->append(std::make_shared<Bpm>(0.0));
  lattice->append(std::make_shared<Drift>(1.0));
  Volume V;
  V.add(std::shared_ptr<Lattice const>(lattice), 0, 0, 0);
  ASSERT_EQ(V.size(), 3u);  // the monitor lives in the monitor list
  ASSERT_EQ(V.get_bpm_placements().size(), 1u);
  EXPECT_EQ(V.get_nbpms(), 1u);
  // The bend's exit frame, written out: rho = L/theta.
  const double rho = L_bend * 1000 / theta;
  const double xe = -rho * (1 - std::cos(theta)), ze = 1000 + rho * std::sin(theta);
  Volume::Placement const& second_drift = V.get_element_placements()[2];
  expect_origin(second_drift.frame, xe, 0, ze, 1e-9);
  EXPECT_NEAR(second_drift.frame.get_rotation().angle(), theta, 1e-12);
  // s1 at the exit of the last drift, turned by the bend.
  expect_origin(V.get_s1(), xe - 1000 * std::sin(theta), 0, ze + 1000 * std::cos(theta), 1e-9);
  const StaticVector<3> nz = V.get_s1().get_nz();
  EXPECT_NEAR(nz[0], -std::sin(theta), 1e-12);
  EXPECT_NEAR(nz[2], std::cos(theta), 1e-12);
  // Clones: the volume's elements are not the lattice's.
  EXPECT_NE(V.get_element_placements()[0].element.get(), lattice->get_element(0).get());
  EXPECT_FALSE(V.get_element_placements()[0].element->get_parent_lattice());
}

TEST_F(VolumePlacement, VolumesInVolumesAndSelfHolding) {
  auto inner = std::make_shared<Volume>();
  auto d = std::make_shared<Drift>(1.0);
  inner->add_ref(d, 0, 0, 0);
  // Misalign the element inside the inner volume through a lattice entry.
  auto lat = std::make_shared<Lattice>();
  lat->append(std::make_shared<Drift>(0.5), 0.001, 0, 0);
  inner->add_ref(lat, 0, 0, 1.0);
  ASSERT_FALSE(inner->get_element_placements()[1].offset.get_origin()[0] == 0);

  auto outer = std::make_shared<Volume>();
  outer->add_ref(inner, 0, 0, 2.0);
  ASSERT_EQ(outer->size(), 2u);
  EXPECT_EQ(outer->get_element_placements()[0].element.get(), d.get());
  EXPECT_EQ(d->get_parent_volume(), outer);
  // Offsets are not carried over.
  EXPECT_DOUBLE_EQ(outer->get_element_placements()[1].offset.get_origin()[0], 0.0);
  expect_origin(outer->get_element_placements()[1].frame, 0, 0, 3000);
  expect_origin(outer->get_s1(), 0, 0, 3500);

  // Never itself: directly, through a lattice, or through a volume placed as one element.
  EXPECT_THROW(outer->add_ref(std::static_pointer_cast<Element>(outer), 0, 0, 0), ZLV::ValueError);
  auto holder = std::make_shared<Lattice>();
  holder->append_ref(outer);
  EXPECT_THROW(outer->add_ref(holder, 0, 0, 0), ZLV::ValueError);
  auto shell = std::make_shared<Volume>();
  shell->add_ref(std::static_pointer_cast<Element>(holder), 0, 0, 0);
  EXPECT_THROW(outer->add_ref(shell, 0, 0, 0), ZLV::ValueError);
  EXPECT_EQ(outer->size(), 2u);
  EXPECT_FALSE(outer->would_contain_itself(d.get()));
  // Adding a volume to itself places each former placement once.
  outer->add_ref(outer, 0, 0, 0);
  EXPECT_EQ(outer->size(), 4u);
  outer->add(std::shared_ptr<Volume const>(outer), 0, 0, 0);
  EXPECT_EQ(outer->size(), 8u);
}

TEST_F(VolumePlacement, PlaneSettersLengthAndClear) {
  Volume V;
  EXPECT_DOUBLE_EQ(V.get_length(), 0.0);
  EXPECT_EQ(V.get_lost_particles().rows(), 0u);
  V.set_s0(MatrixNd{{0.25, 9, 9, 9, 9, 9, 9}});  // a row: its first value, z in m
  expect_origin(V.get_s0(), 0, 0, 250);
  V.set_s1(MatrixNd{{1, 2, 3, 1, 0, 0, 0}, {7, 7, 7, 7, 7, 7, 7}});  // the first seven values, unconverted
  expect_origin(V.get_s1(), 1, 2, 3);
  const Frame before = V.get_s1();
  EXPECT_THROW(V.set_s1(MatrixNd()), ZLV::EXCEPTION);
  EXPECT_THROW(V.set_s1(MatrixNd{{1, 2, 3}, {4, 5, 6}}), ZLV::EXCEPTION);
  expect_origin(V.get_s1(), before.get_origin()[0], before.get_origin()[1], before.get_origin()[2]);
  V.set_s1(0.0, 0.0, 1.25);
  EXPECT_DOUBLE_EQ(V.get_length(), 1.0);
  V.set_length(2.5);
  EXPECT_DOUBLE_EQ(V.get_length(), 2.5);
  V.set_static_Bfield(0, 0, 1);
  V.add(std::make_shared<Drift>(3.0), 0, 0, 0);
  V.clear();
  EXPECT_EQ(V.size(), 0u);
  expect_origin(V.get_s1(), 0, 0, 0);
  EXPECT_DOUBLE_EQ(V.get_length(), 2.5);
  EXPECT_DOUBLE_EQ(V.get_static_Bfield()[2], 1.0);
  V.set_length(std::nan(""));
  EXPECT_DOUBLE_EQ(V.get_length(), 0.0);
  // Bunch forms: a bunch without alive particles is refused, the plane unchanged.
  Bunch6dT empty(0);
  EXPECT_THROW(V.set_s0(empty), ZLV::EXCEPTION);
  V.set_s0(bunchT({particleT(zlv_test::proton, 1, 2, 3, 0, 0, 10)}));
  expect_origin(V.get_s0(), 1, 2, 3);
}

TEST_F(VolumePlacement, SummedFieldEdgesAperturesAndRotation) {
  Volume V;
  EXPECT_DOUBLE_EQ(V.get_field(1, 2, 3, 0).second[2], 0.0);  // empty: the static fields, 0
  auto f = constant_field(1.0, {0, 0, 0}, {0, 0.5, 0});
  f->set_aperture(0.005, 0.005, "rectangular");
  V.add(f, 0, 0, 0);
  EXPECT_DOUBLE_EQ(V.get_field(0, 0, 0, 0).second[1], 0.5);      // entrance plane is inside
  EXPECT_DOUBLE_EQ(V.get_field(0, 0, 1000, 0).second[1], 0.0);   // exit plane is not
  EXPECT_DOUBLE_EQ(V.get_field(4.9, 0, 10, 0).second[1], 0.5);
  EXPECT_TRUE(std::isnan(V.get_field(5.0, 0, 10, 0).first[0]));  // on the edge: lost
  EXPECT_TRUE(std::isnan(V.get_field(5.0, 0, 10, 0).second[2]));

  Volume W;
  auto g = constant_field(1.0, {0, 0, 0}, {0, 0.5, 0});
  g->set_aperture(0.005, 0.005, "circular");
  W.add(g, 0, 0, 0);
  EXPECT_TRUE(std::isnan(W.get_field(4, 4, 10, 0).first[0]));
  EXPECT_DOUBLE_EQ(W.get_field(3, 3, 10, 0).second[1], 0.5);

  // A boundless element counts outside its length, without aperture test there.
  Volume S;
  auto sol = std::make_shared<Solenoid>(0.2, 1.0, 0.05);
  sol->set_aperture(0.001);
  S.add(sol, 0, 0, 0);
  const Element::Field own = sol->get_field(50, 0, -100, 0);
  const Element::Field summed = S.get_field(50, 0, -100, 0);
  EXPECT_EQ(summed.second[2], own.second[2]);
  EXPECT_NE(summed.second[2], 0.0);

  // A 90 degree yaw turns an element field (1, 0, 0) into (0, 0, -1), and a
  // static field is added on top.
  Volume Y;
  Y.set_static_Efield(0, 7, 0);
  Y.add(constant_field(1.0, {1, 0, 0}, {0, 0, 0}), 0, 0, 0, 0, 0, ZLV::pi / 2);
  const Element::Field e = Y.get_field(100, 0, 0, 0);
  EXPECT_NEAR(e.first[0], 0, 1e-15);
  EXPECT_NEAR(e.first[1], 7, 1e-15);
  EXPECT_NEAR(e.first[2], -1, 1e-15);

  // Overlapping elements: the sum each computes in its own frame.
  Volume O;
  O.add(constant_field(2.0, {0, 0, 0}, {0.1, 0, 0}), 0, 0, 0);
  O.add(constant_field(1.0, {0, 0, 0}, {0.2, 0, 0}), 0, 0, 0.5, 0.3, 0, 0);
  const Element::Field both = O.get_field(0, 0, 700, 0), first = O.get_field(0, 0, 1700, 0);
  EXPECT_NEAR(both.second[0], 0.1 + 0.2 * std::cos(0.3), 1e-15);
  EXPECT_NEAR(both.second[1], 0.2 * std::sin(0.3), 1e-15);
  EXPECT_DOUBLE_EQ(first.second[0], 0.1);
}

namespace {
struct CountingVisitor : ConstVisitor {
  using ConstVisitor::visit;
  int volumes = 0, elements = 0;
  bool stop = false;
  void visit(Volume const*) override { ++volumes; }
  void visit(Element const*) override { ++elements; }
  bool should_stop() const override { return stop; }
};
}  // namespace

TEST_F(VolumePlacement, QueriesAndVisitors) {
  Volume V;
  auto q = std::make_shared<Quadrupole>(0.5);
  q->set_name("QF1");
  auto m = std::make_shared<Bpm>(0.0);
  m->set_name("QBPM");
  auto s = std::make_shared<Screen>();
  V.add_ref(q, 0, 0, 0);
  V.add_ref(m, 0, 0, 0.6);
  V.add_ref(s, 0, 0, 0.7);
  EXPECT_EQ(V.get_quadrupoles().size(), 1u);
  EXPECT_EQ(V.get_quadrupoles()[0].get(), q.get());
  EXPECT_EQ(V.get_bpms().size(), 1u);
  EXPECT_EQ(V.get_screens().size(), 1u);
  const auto named = V.get_elements_by_name("Q*");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].get(), q.get());
  EXPECT_EQ(named[1].get(), m.get());

  CountingVisitor v;
  V.accept(v);
  EXPECT_EQ(v.volumes, 1);
  EXPECT_EQ(v.elements, 2);  // quadrupole and screen (typed visits forward); the monitor is not walked
  CountingVisitor w;
  w.stop = true;
  V.accept(w);
  EXPECT_EQ(w.volumes, 1);
  EXPECT_EQ(w.elements, 0);
  CountingVisitor u;
  V.accept_(u);  // as an element of a lattice: only the volume itself
  EXPECT_EQ(u.volumes, 1);
  EXPECT_EQ(u.elements, 0);
}

TEST_F(VolumePlacement, CopiesCloneTheirElements) {
  auto V = std::make_shared<Volume>();
  auto d = std::make_shared<Drift>(1.0);
  V->add_ref(d, 0, 0, 0);
  V->dt_mm = 3;
  auto C = std::static_pointer_cast<Volume>(V->clone());
  ASSERT_EQ(C->size(), 1u);
  EXPECT_NE(C->get_element_placements()[0].element.get(), d.get());
  EXPECT_EQ(C->get_element_placements()[0].element->get_parent_volume(), C);
  EXPECT_DOUBLE_EQ(C->dt_mm, 3);
  expect_origin(C->get_s1(), 0, 0, 1000);
  Volume A;
  A = *V;
  A = A;
  EXPECT_EQ(A.size(), 1u);
}
