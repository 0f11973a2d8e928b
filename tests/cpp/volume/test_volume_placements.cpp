// The placements of a volume seen from their elements and by type: positions
// S along a shifted and turned entrance plane, offsets that move the field,
// removal and replacement, scattering and alignment by type name, and the
// lattice queries, reference times and self-containment through volumes.
// Geometry is checked against rotation matrices written here, R = Rz(roll)
// Ry(yaw) Rx(pitch), independent of the quaternions of the core.

#include <gtest/gtest.h>

#include <gsl/gsl_randist.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

constexpr double P_ref = 1000;  // MeV/c
const double nan = std::numeric_limits<double>::quiet_NaN();

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

M3 product(M3 const& a, M3 const& b) {
  M3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
M3 rotation(double roll, double pitch, double yaw) {
  const double cr = std::cos(roll), sr = std::sin(roll), cp = std::cos(pitch), sp = std::sin(pitch),
               cy = std::cos(yaw), sy = std::sin(yaw);
  const M3 Rz{{{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}}};
  const M3 Ry{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const M3 Rx{{{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}}};
  return product(Rz, product(Ry, Rx));
}
V3 apply(M3 const& R, V3 const& v) {
  V3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i] += R[i][j] * v[j];
  return r;
}
V3 apply_transposed(M3 const& R, V3 const& v) {
  V3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i] += R[j][i] * v[j];
  return r;
}

template <class E, class... Args>
std::shared_ptr<E> named(std::string const& name, Args&&... args) {
  auto e = std::make_shared<E>(std::forward<Args>(args)...);
  e->set_name(name);
  return e;
}

// The line f wrote on ZLV::error(), or ""; a refusal (the line, then
// ZLV::ValueError) counts only when it throws.
template <class F>
std::string error_of(F&& f) {
  const auto before = ZLV::error_line_count();
  ZLV::error(0);
  try {
    f();
  } catch (ZLV::ValueError const&) {
    return ZLV::error_line_count() == before ? std::string("(no line)") : ZLV::last_error_line();
  }
  return ZLV::error_line_count() == before ? std::string() : ZLV::last_error_line();
}

template <class F>
std::string stderr_of(F&& f) {
  ZLV::warning(0);
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

bool is_identity(Frame const& f) {
  const StaticVector<3> o = f.get_origin();
  Rotation const& q = f.get_rotation();
  return o[0] == 0 && o[1] == 0 && o[2] == 0 && q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0;
}

bool same(Frame const& a, Frame const& b, double tol = 0) {
  const StaticVector<3> oa = a.get_origin(), ob = b.get_origin();
  Rotation const &qa = a.get_rotation(), &qb = b.get_rotation();
  const double d[7] = {oa[0] - ob[0], oa[1] - ob[1], oa[2] - ob[2], qa.w - qb.w, qa.x - qb.x, qa.y - qb.y, qa.z - qb.z};
  for (double x : d)
    if (!(std::fabs(x) <= tol)) return false;
  return true;
}

std::vector<std::string> names(std::vector<std::shared_ptr<Element>> const& list) {
  std::vector<std::string> out;
  for (auto const& e : list) out.push_back(e->get_name());
  return out;
}
template <class T>
std::vector<std::string> names_of(std::vector<std::shared_ptr<T>> const& list) {
  std::vector<std::string> out;
  for (auto const& e : list) out.push_back(e->get_name());
  return out;
}

class VolumePlacements : public zlv_test::SeededTest<3> {};

// ------------------------------------------------------------------ positions

TEST_F(VolumePlacements, PositionAlongAShiftedTurnedEntrancePlane) {
  const double x0 = 0.1, y0 = -0.05, z0 = -0.3, roll = 0.2, pitch = 0.15, yaw = -0.25;  // m, rad
  auto V = std::make_shared<Volume>();
  auto Q = named<Quadrupole>("Q", 0.4, P_ref, 1.0);
  auto B = named<Bpm>("B", 0.1);
  V->add_ref(Q, 0.02, 0.01, 0.5, 0.1, 0.0, 0.05);
  V->add_ref(B, 0.0, 0.0, 1.2);
  V->set_s0(x0, y0, z0, roll, pitch, yaw);
  const M3 R = rotation(roll, pitch, yaw);
  auto expected_S = [&](V3 const& P_mm) {
    return apply_transposed(R, {P_mm[0] - 1000 * x0, P_mm[1] - 1000 * y0, P_mm[2] - 1000 * z0})[2] / 1000;
  };
  // A volume in no container starts at S = 0.
  EXPECT_NEAR(Q->get_S("entrance"), expected_S({20, 10, 500}), 1e-12);
  EXPECT_NEAR(Q->get_S("center"), expected_S({20, 10, 500}) + 0.2, 1e-12);
  EXPECT_NEAR(Q->get_S(), expected_S({20, 10, 500}) + 0.4, 1e-12);
  EXPECT_NEAR(B->get_S("entrance"), expected_S({0, 0, 1200}), 1e-12);  // monitors are found too

  // In a lattice behind a 2 m drift the volume's entrance is at S = 2.
  auto L = std::make_shared<Lattice>();
  L->append(std::make_shared<Drift>(2.0));
  L->append_ref(V);
  EXPECT_NEAR(Q->get_S("entrance"), 2 + expected_S({20, 10, 500}), 1e-12);

  // An element its volume no longer holds has no position.
  Q->remove();
  EXPECT_TRUE(std::isnan(Q->get_S("entrance")));
  EXPECT_TRUE(std::isnan(Q->get_S()));
}

TEST_F(VolumePlacements, LatticeEntriesPlacedByReferenceAnswerInTheVolumeAndEditInTheLattice) {
  auto line = std::make_shared<Lattice>();
  auto D = named<Drift>("D", 1.0);
  auto Q = named<Quadrupole>("Q", 0.5, P_ref, 1.0);
  line->append_ref(D);
  line->append_ref(Q);
  auto V = std::make_shared<Volume>();
  V->add_ref(line, 0.0, 0.0, 0.25);
  EXPECT_EQ(Q->get_parent_lattice(), line);
  EXPECT_EQ(Q->get_parent_volume(), V);
  EXPECT_NEAR(Q->get_S("entrance"), 1.25, 1e-12);  // measured in the volume (s0 at the origin)
  // Editing acts on the lattice's entry; the volume's record is untouched.
  const Frame before = V->get_element_placements()[1].offset;
  Q->set_offsets(0.001, 0, 0);
  EXPECT_EQ(line->get_entries()[1].offset.get_origin()[0], 1.0);
  EXPECT_TRUE(same(V->get_element_placements()[1].offset, before));
}

// ------------------------------------------------------------------ offsets

TEST_F(VolumePlacements, SetOffsetsMovesTheFieldAsPlacingThereWould) {
  const double dx = 0.003, dy = -0.002, dz = 0.01, roll = 0.3, pitch = 0.02, yaw = -0.04;
  auto shifted = std::make_shared<Volume>(), placed = std::make_shared<Volume>();
  auto Q = std::make_shared<Quadrupole>(0.5, P_ref, 2.0);
  shifted->add_ref(Q, 0, 0, 0);
  Q->set_offsets(dx, dy, dz, roll, pitch, yaw);
  placed->add(Q, dx, dy, dz, roll, pitch, yaw);
  Volume::Placement const& p = shifted->get_element_placements()[0];
  EXPECT_TRUE(is_identity(p.frame));
  EXPECT_TRUE(same(p.field_frame, p.frame * p.offset));
  const double G = 2.0 * P_ref / ZLV::MeV_per_T_m / 1000;  // T/mm
  const M3 R = rotation(roll, pitch, yaw);
  for (V3 P : {V3{1, 2, 100}, V3{-4, 3, 250}, V3{2.5, -1, 480}}) {
    const auto a = shifted->get_field(P[0], P[1], P[2], 0), b = placed->get_field(P[0], P[1], P[2], 0);
    // The quadrupole's field By = G x', Bx = G y' at the local point, turned back.
    const V3 local = apply_transposed(R, {P[0] - 1000 * dx, P[1] - 1000 * dy, P[2] - 1000 * dz});
    const V3 B = apply(R, {G * local[1], G * local[0], 0});
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a.second[i], B[i], 1e-12) << i;
      EXPECT_NEAR(a.second[i], b.second[i], 1e-13) << i;
    }
  }
  // get_offsets gives the placement's offset, which set_offsets takes back
  // unchanged (the field frame is not moved again).
  const Offset o = Q->get_offsets();
  EXPECT_TRUE(same(o, p.offset));
  MatrixNd row(1, 7);
  const StaticVector<3> origin = o.get_origin();
  const double values[7] = {origin[0], origin[1], origin[2], o.get_rotation().w, o.get_rotation().x,
                            o.get_rotation().y, o.get_rotation().z};
  for (int j = 0; j < 7; ++j) row(0, j) = values[j];
  const Frame field_before = p.field_frame;
  Q->set_offsets(row);
  EXPECT_TRUE(same(p.field_frame, field_before, 1e-15));
  EXPECT_TRUE(same(Q->get_offsets(), o, 1e-15));
}

TEST_F(VolumePlacements, AnElementPlacedTwiceMovesInBothRecordsAndReadsTheLast) {
  auto V = std::make_shared<Volume>();
  auto Q = std::make_shared<Quadrupole>(0.2, P_ref, 1.0);
  V->add_ref(Q, 0, 0, 0);
  V->add_ref(Q, 0, 0, 1);
  Q->set_offsets(0.001, 0, 0);
  for (auto const& p : V->get_element_placements()) EXPECT_EQ(p.field_frame.get_origin()[0], 1.0);
  EXPECT_EQ(Q->get_offsets().get_origin()[0], 1.0);
}

// ------------------------------------------------------------ remove, replace

TEST_F(VolumePlacements, RemoveAndReplaceWithEditTheFirstRecord) {
  auto V = std::make_shared<Volume>();
  auto D = named<Drift>("D", 1.0);
  auto Q = named<Quadrupole>("Q", 0.3, P_ref, 1.0);
  V->add_ref(D, 0, 0, 0);
  V->add_ref(Q, 0.001, 0, 1.5, 0.1, 0, 0);
  V->add_ref(D, 0, 0, 3);
  ASSERT_EQ(V->size(), 3u);

  // replace_with: frames kept, the new element's length and boundless flag,
  // the old name, the volume as parent.
  const Frame frame = V->get_element_placements()[1].frame;
  auto S = named<Solenoid>("new", 0.8, 0.1, 0.2);
  Q->replace_with(S);
  Volume::Placement const& r = V->get_element_placements()[1];
  EXPECT_EQ(r.element, S);
  EXPECT_TRUE(same(r.frame, frame));
  EXPECT_EQ(r.length, 800);
  EXPECT_TRUE(r.boundless);
  EXPECT_EQ(S->get_name(), "Q");
  EXPECT_EQ(S->get_parent_volume(), V);

  // A monitor taking a record goes over to the monitor list.
  auto B = std::make_shared<Bpm>(0.1);
  S->replace_with(B);
  EXPECT_EQ(V->size(), 2u);
  ASSERT_EQ(V->get_bpms().size(), 1u);
  EXPECT_TRUE(same(V->get_bpm_placements()[0].frame, frame));

  // A volume cannot take itself.
  EXPECT_NE(error_of([&] { D->replace_with(V); }), "");
  EXPECT_EQ(V->get_element_placements()[0].element, D);

  // remove erases the first record only; a second remove changes nothing.
  D->remove();
  ASSERT_EQ(V->size(), 1u);
  EXPECT_EQ(V->get_element_placements()[0].frame.get_origin()[2], 3000);
  D->remove();
  EXPECT_EQ(V->size(), 0u);
  EXPECT_EQ(error_of([&] { D->remove(); }), "");
  EXPECT_EQ(V->size(), 0u);
}

// ------------------------------------------------------------------ scattering

// Q, C (corrector), M (multipole), S (sextupole), So (solenoid), B (bend),
// RF (screen is no RF element; none), N (a lattice placed as one element),
// then the monitor Bm.
std::shared_ptr<Volume> mixed_volume() {
  auto V = std::make_shared<Volume>();
  auto inner = std::make_shared<Lattice>();
  inner->append(named<Quadrupole>("Qn", 0.2, P_ref, 1.0));
  auto outer = std::make_shared<Lattice>();
  outer->append_ref(inner);
  V->add(named<Quadrupole>("Q", 0.3, P_ref, 1.0), 0, 0, 0);
  V->add(named<Corrector>("C", 0.1), 0, 0, 0.5);
  V->add(named<Multipole>("M", 0.2), 0, 0, 1);
  V->add(named<Sextupole>("S", 0.2, P_ref, 1.0), 0, 0, 1.5);
  V->add(named<Solenoid>("So"), 0, 0, 2);  // no field table: cheap to clone
  V->add(named<SBend>("B", 1.0, 0.1, P_ref), 0, 0, 3);
  V->add_ref(outer, 0, 0, 4.5);  // places N as one element
  V->add(named<Bpm>("Bm", 0.1), 0, 0, 5);
  return V;
}

std::vector<std::string> moved(Volume const& V) {
  std::vector<std::string> out;
  for (auto const* list : {&V.get_element_placements(), &V.get_bpm_placements()})
    for (auto const& p : *list)
      if (!is_identity(p.offset)) out.push_back(p.element->get_name().empty() ? "N" : p.element->get_name());
  return out;
}

TEST_F(VolumePlacements, ScatteringSelectsThePlacementsOfItsTypeName) {
  using L = std::vector<std::string>;
  const struct {
    char const* type;
    L moved;
  } cases[] = {
      {"quadrupole", {"Q"}},
      {"corrector", {"C"}},
      {"multipole", {"C", "M"}},
      {"sextupole", {"S"}},
      {"solenoid", {"So"}},
      {"sbend", {"B"}},
      {"lattice", {"N"}},
      {"bpm", {"Bm"}},
      {"volume", {}},
      {"absorber", {}},
      {"rf_element", {}},
      {"Quadrupole", {}},
  };
  for (auto const& c : cases) {
    auto V = mixed_volume();
    const std::string err = stderr_of([&] { V->scatter_elements(c.type, 1, 1, 1, 1, 1, 1); });
    EXPECT_EQ(moved(*V), c.moved) << c.type;
    for (auto const* list : {&V->get_element_placements(), &V->get_bpm_placements()})
      for (auto const& p : *list) EXPECT_TRUE(same(p.field_frame, p.frame * p.offset)) << c.type;
    const std::string warning = "warning: couldn't find elements of type '" + std::string(c.type) + "' in the lattice";
    EXPECT_EQ(err.find(warning) != std::string::npos, c.moved.empty()) << c.type << ": " << err;
    // Alignment by the same name takes them back (and warns alike).
    const std::string err2 = stderr_of([&] { V->align_elements(c.type); });
    EXPECT_TRUE(moved(*V).empty()) << c.type;
    EXPECT_EQ(err2.find(warning) != std::string::npos, c.moved.empty()) << c.type;
  }
}

TEST_F(VolumePlacements, UntypedScatterDrawsPlacementAfterPlacementMonitorsLast) {
  auto V = mixed_volume();
  zlv_test::seed_rng(11);
  V->scatter_elements(2, 3, 4, 5, 6, 7, "center");
  // The same generator stream, read by hand: six deviates per placement, the
  // monitor's after all 7 element placements.
  zlv_test::seed_rng(11);
  std::vector<double> u;
  for (int k = 0; k < 6 * 8; ++k) u.push_back(gsl_ran_gaussian(ZLV::rng, 1.0));
  auto const& elements = V->get_element_placements();
  ASSERT_EQ(elements.size(), 7u);
  // The quadrupole (first placement), turned about its centre.
  const M3 R = rotation(u[3] * 5e-3, u[4] * 6e-3, u[5] * 7e-3);
  const V3 c0 = {0, 0, 150};  // centre pivot of the 0.3 m quadrupole
  const V3 shift = apply(R, c0);
  const StaticVector<3> o = elements[0].offset.get_origin();
  EXPECT_NEAR(o[0], 1000 * u[0] * 2e-3 + c0[0] - shift[0], 1e-12);
  EXPECT_NEAR(o[1], 1000 * u[1] * 3e-3 + c0[1] - shift[1], 1e-12);
  EXPECT_NEAR(o[2], 1000 * u[2] * 4e-3 + c0[2] - shift[2], 1e-12);
  // The monitor: draws 42 .. 47 (length 0.1 m, centre pivot 50 mm).
  const M3 Rb = rotation(u[45] * 5e-3, u[46] * 6e-3, u[47] * 7e-3);
  const V3 sb = apply(Rb, {0, 0, 50});
  const StaticVector<3> ob = V->get_bpm_placements()[0].offset.get_origin();
  EXPECT_NEAR(ob[0], 1000 * u[42] * 2e-3 - sb[0], 1e-12);
  EXPECT_NEAR(ob[2], 1000 * u[44] * 4e-3 + 50 - sb[2], 1e-12);

  // One seed, one set of offsets: an equal volume scattered from the same
  // seed has the same placements, bit for bit.
  auto W = mixed_volume();
  zlv_test::seed_rng(11);
  W->scatter_elements(2, 3, 4, 5, 6, 7, "center");
  for (std::size_t i = 0; i < elements.size(); ++i)
    EXPECT_TRUE(same(W->get_element_placements()[i].field_frame, elements[i].field_frame)) << i;
  EXPECT_TRUE(same(W->get_bpm_placements()[0].offset, V->get_bpm_placements()[0].offset));

  // align_elements() takes every placement back, monitors included.
  V->align_elements();
  EXPECT_TRUE(moved(*V).empty());
  for (auto const& p : V->get_element_placements()) EXPECT_TRUE(same(p.field_frame, p.frame));
}

TEST_F(VolumePlacements, ZeroSigmasEqualAlignment) {
  auto V = mixed_volume();
  V->scatter_elements(1, 1, 1, 1, 1, 1);
  V->scatter_elements(0, 0, 0, 0, 0, 0, "exit");
  for (auto const* list : {&V->get_element_placements(), &V->get_bpm_placements()})
    for (auto const& p : *list) {
      EXPECT_TRUE(is_identity(p.offset));
      EXPECT_TRUE(same(p.field_frame, p.frame));
    }
}

// ------------------------------------------------------ lattices through volumes

struct Nest {
  std::shared_ptr<Lattice> line, nested, in_volume;
  std::shared_ptr<Volume> V;
  std::shared_ptr<Screen> Sv, Sdeep;
};

// line: Q0, V {Qv, Bv, Sv, in_volume {Qdeep, Sdeep}}, nested {Q1, Bn}
Nest nest() {
  Nest n;
  n.in_volume = named<Lattice>("LV");
  n.in_volume->append(named<Quadrupole>("Qdeep", 0.2, P_ref, 1.0));
  n.Sdeep = named<Screen>("Sdeep");
  n.in_volume->append_ref(n.Sdeep);
  auto holder = std::make_shared<Lattice>();
  holder->append_ref(n.in_volume);
  n.V = named<Volume>("V");
  n.V->add(named<Quadrupole>("Qv", 0.3, P_ref, 1.0), 0, 0, 0);
  n.V->add(named<Bpm>("Bv", 0.1), 0, 0, 0.5);
  n.Sv = named<Screen>("Sv");
  n.V->add_ref(n.Sv, 0, 0, 0.7);
  n.V->add_ref(holder, 0, 0, 1.0);
  n.nested = named<Lattice>("LN");
  n.nested->append(named<Quadrupole>("Q1", 0.2, P_ref, 1.0));
  n.nested->append(named<Bpm>("Bn", 0.1));
  n.line = named<Lattice>("top");
  n.line->append(named<Quadrupole>("Q0", 0.2, P_ref, 1.0));
  n.line->append_ref(n.V);
  n.line->append_ref(n.nested);
  return n;
}

TEST_F(VolumePlacements, LatticeQueriesDescendIntoVolumesOneLevel) {
  const Nest n = nest();
  using L = std::vector<std::string>;
  EXPECT_EQ(names_of(n.line->get_quadrupoles()), (L{"Q0", "Qv", "Q1"}));
  EXPECT_EQ(names_of(n.line->get_bpms()), (L{"Bv", "Bn"}));
  EXPECT_EQ(n.line->get_nbpms(), 2u);
  EXPECT_EQ(names_of(n.line->get_screens()), (L{"Sv"}));
  EXPECT_EQ(names_of(n.line->get_volumes()), (L{"V"}));
  EXPECT_EQ(names_of(n.line->get_lattices()), (L{"LV", "LN"}));
  EXPECT_EQ(n.line->element_count<Quadrupole>(), 3u);
  // The volume's own queries do not descend into the lattice placed in it.
  EXPECT_EQ(names_of(n.V->get_quadrupoles()), (L{"Qv"}));
  // Name search: nested lattices, not volumes.
  EXPECT_EQ(names(n.line->get_elements_by_name("Q*")), (L{"Q0", "Q1"}));
  EXPECT_EQ(names(n.V->get_elements_by_name("*")), (L{"Qv", "Sv", "LV", "Bv"}));
}

TEST_F(VolumePlacements, ReferenceTimesReachVolumeElementsAndTheirLattices) {
  const Nest n = nest();
  n.line->set_t0(12.5);
  for (auto const& s : {n.Sv, n.Sdeep}) {
    EXPECT_TRUE(s->t0_is_set()) << s->get_name();
    EXPECT_EQ(s->get_t0(), 12.5) << s->get_name();
  }
  n.line->unset_t0();
  EXPECT_TRUE(n.Sv->t0_is_unset());
  EXPECT_TRUE(n.Sdeep->t0_is_unset());
}

TEST_F(VolumePlacements, ALatticeRefusesAVolumeThatHoldsIt) {
  const Nest n = nest();
  // in_volume is held (as one element) by V: V cannot become its entry.
  const std::size_t before = n.in_volume->size();
  EXPECT_NE(error_of([&] { n.in_volume->append_ref(n.V); }), "");
  EXPECT_EQ(n.in_volume->size(), before);
  // Nor through a lattice that holds V.
  EXPECT_NE(error_of([&] { n.in_volume->append_ref(n.line); }), "");
  EXPECT_EQ(n.in_volume->size(), before);
  // A volume that does not hold it is taken.
  EXPECT_EQ(error_of([&] { n.in_volume->append_ref(std::make_shared<Volume>()); }), "");
  EXPECT_EQ(n.in_volume->size(), before + 1);
}

}  // namespace

namespace {

// A volume between two drifts loses a particle at the aperture of the
// element placed in it; the lattice's list has it at S along the whole line
// (1 m of drift, the entrance of the element 0.2 m into the volume), moved by
// the entry's placement, and the volume's own list is left empty.
TEST_F(VolumePlacements, LostParticlesOfANestedVolumeGetSAlongTheLine) {
  auto V = std::make_shared<Volume>();
  auto pipe = std::make_shared<Drift>(0.5);
  pipe->set_aperture(0.002);  // circular, 2 mm
  V->add_ref(pipe, 0, 0, 0.2);
  V->add_ref(std::make_shared<Drift>(0.1), 0, 0, 0.0);
  V->dt_mm = 1;  // mm/c: the loss is found within a step
  auto L = std::make_shared<Lattice>();
  L->append(std::make_shared<Drift>(1.0));
  L->append_ref(V, 0.001, 0.0, 0.0);  // entry shifted by 1 mm in x
  L->append(std::make_shared<Drift>(1.0));
  std::vector<Particle> ps = {zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 0, P_ref),
                              zlv_test::particle(zlv_test::proton, 5, 0, 1, 0, 0, P_ref)};
  const Bunch6d out = L->track(zlv_test::bunch_of(ps, 0.0));
  EXPECT_EQ(out.get_ngood(), 1u);
  ASSERT_EQ(L->get_lost_particle_list().size(), 1u);
  EXPECT_TRUE(V->get_lost_particle_list().empty());
  Particle const& lost = L->get_lost_particle_list()[0];
  // The same bunch in the entry's frame (x - 1 mm) through the volume alone:
  // its raw loss (X, Z in the volume) is what the line carries to S = 1 + Z/1000.
  ps[0].x -= 1;
  ps[1].x -= 1;
  V->track(zlv_test::bunch_of(ps, 1.0));
  const MatrixNd raw = V->get_lost_particles();
  ASSERT_EQ(raw.rows(), 1u);
  EXPECT_NEAR(lost.S_lost, 1 + raw(0, 4) / 1000, 1e-12);
  EXPECT_NEAR(lost.x, raw(0, 0) + 1, 1e-12);
  EXPECT_GT(lost.S_lost, 1.1);  // near the element's entrance (0.2 m in), within the run's loss resolution
  EXPECT_LT(lost.S_lost, 1.2 + 1e-9);
  EXPECT_NEAR(lost.x, 5.0, 1e-6);
  EXPECT_NEAR(lost.y, 1.0, 1e-6);
  EXPECT_NEAR(lost.xp, 0.0, 1e-9);
  EXPECT_NEAR(lost.Pc, P_ref, 1e-9);
}

}  // namespace
