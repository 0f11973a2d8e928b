// Scattering and alignment of a lattice's entries and the table of their
// placements: reproducibility for a seed, the statistics of the drawn
// misalignments, which entries a type moves (through nested lattices), the
// pivots against rotation matrices written here, and exact round trips.

#include <gtest/gtest.h>

#include <gsl/gsl_randist.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "lattice_test_support.hpp"
#include "runtime/messages.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

using namespace lattice_test;

namespace {

template <class F>
std::string error_of(F&& f) {
  const auto before = ZLV::error_line_count();
  ZLV::error(0);
  try {
    f();
  } catch (ZLV::ValueError const&) {  // a refusal: its line was written before the throw
  }
  return ZLV::error_line_count() == before ? std::string() : ZLV::last_error_line();
}

bool is_identity_row(MatrixNd const& M, std::size_t i) {
  const double id[7] = {0, 0, 0, 1, 0, 0, 0};
  for (std::size_t j = 0; j < 7; ++j)
    if (M(i, j) != id[j]) return false;
  return true;
}

bool same_bits(MatrixNd const& A, MatrixNd const& B) {
  if (A.rows() != B.rows() || A.columns() != B.columns()) return false;
  for (std::size_t i = 0; i < A.rows(); ++i)
    for (std::size_t j = 0; j < A.columns(); ++j)
      if (A(i, j) != B(i, j)) return false;
  return true;
}

// Q0, D, nested {Q1, C, B0, nested {S}}, B1, Sol, SB, M: the all-entries
// order is Q0 D N1 Q1 C B0 N2 S B1 Sol SB M (indices 0 .. 11).
std::shared_ptr<Lattice> mixed_lattice() {
  auto deep = std::make_shared<Lattice>();
  deep->append(std::make_shared<Sextupole>(0.2, P_ref, 1.0));
  auto inner = std::make_shared<Lattice>();
  inner->append(std::make_shared<Quadrupole>(0.3, P_ref, 1.0));
  inner->append(std::make_shared<Corrector>(0.1));
  inner->append(std::make_shared<Bpm>(0.05));
  inner->append_ref(deep);
  auto L = std::make_shared<Lattice>();
  L->append(std::make_shared<Quadrupole>(0.4, P_ref, -1.0));
  L->append(std::make_shared<Drift>(1.0));
  L->append_ref(inner);
  L->append(std::make_shared<Bpm>(0.0));
  L->append(std::make_shared<Solenoid>());
  L->append(std::make_shared<SBend>(1.0, 0.1, P_ref));
  L->append(std::make_shared<Multipole>(0.2));
  return L;
}

// Rotation matrices of the placement convention, R = Rz(roll) Ry(yaw) Rx(pitch).
using M3 = std::array<std::array<double, 3>, 3>;
M3 product(M3 const& a, M3 const& b) {
  M3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
M3 rot_x(double a) { return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}}; }
M3 rot_y(double a) { return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }
M3 rot_z(double a) { return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }

}  // namespace

class ScatterElements : public zlv_test::SeededTest<2, 777> {};

TEST_F(ScatterElements, OneSeedGivesTheSameOffsetsAnotherSeedOthers) {
  auto L = mixed_lattice();
  auto scatter_with = [&](unsigned long seed) {
    zlv_test::seed_rng(seed);
    L->scatter_elements(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, "center");
    return L->get_elements_offsets();
  };
  const MatrixNd a = scatter_with(11), b = scatter_with(11), c = scatter_with(12);
  ASSERT_EQ(a.rows(), 12u);
  ASSERT_EQ(a.columns(), 7u);
  EXPECT_TRUE(same_bits(a, b));
  for (std::size_t i = 0; i < a.rows(); ++i) EXPECT_NE(a(i, 0), c(i, 0));
  // Scattering replaces, never accumulates: the same seed on a scattered
  // lattice gives the same placements again.
  EXPECT_TRUE(same_bits(scatter_with(11), a));
}

TEST_F(ScatterElements, DrawOrderUnitsAndPivotsAgainstExplicitRotations) {
  // The first entry of length 0.4 m, turned about its "entrance", "center"
  // or "exit": the pivot p stays in place, so a point r of the element frame
  // lies at d + p + R (r - p) with d the drawn displacement.
  const double sig[6] = {0.5, 0.7, 0.9, 2.0, 3.0, 4.0};  // mm, mrad
  for (char const* pivot : {"entrance", "center", "exit"}) {
    const std::string ref = pivot;
    auto L = mixed_lattice();
    zlv_test::seed_rng(5);
    L->scatter_elements("quadrupole", sig[0], sig[1], sig[2], sig[3], sig[4], sig[5], ref);
    // The same six deviates, drawn here in the order x, y, z, roll, pitch, yaw.
    zlv_test::seed_rng(5);
    double v[6];
    for (int k = 0; k < 6; ++k) v[k] = gsl_ran_gaussian(ZLV::rng, sig[k]);
    const double roll = v[3] / 1000, pitch = v[4] / 1000, yaw = v[5] / 1000;  // rad
    const M3 R = product(rot_z(roll), product(rot_y(yaw), rot_x(pitch)));
    const double pz = ref == "entrance" ? 0 : ref == "center" ? 200 : 400;  // mm

    Offset const& offset = L->get_entries()[0].offset;
    for (StaticVector<3> const r : {StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(3.0, -2.0, 400.0),
                                    StaticVector<3>(-1.0, 5.0, 150.0)}) {
      const StaticVector<3> got = offset.to_parent(r);
      const double q[3] = {r[0], r[1], r[2] - pz};
      for (int i = 0; i < 3; ++i) {
        const double expected = v[i] + (i == 2 ? pz : 0) + R[i][0] * q[0] + R[i][1] * q[1] + R[i][2] * q[2];
        EXPECT_NEAR(got[i], expected, 1e-9) << ref << " component " << i;
      }
    }
  }
}

TEST_F(ScatterElements, MeansAndSpreadsWithinStatisticalBounds) {
  // 3000 zero-length entries about their entrance: the displacement is the
  // drawn (x, y, z), and for small angles the quaternion's vector part is
  // (pitch, yaw, roll) / 2 to second order.
  Lattice L;
  const std::size_t n = 3000;
  for (std::size_t i = 0; i < n; ++i) L.append(std::make_shared<Drift>(0.0));
  const double sig[6] = {1.0, 2.0, 3.0, 0.5, 1.0, 1.5};  // x, y, z mm; roll, pitch, yaw mrad
  L.scatter_elements(sig[0], sig[1], sig[2], sig[3], sig[4], sig[5]);
  const MatrixNd M = L.get_elements_offsets();
  // Column of M and factor to mm or mrad, in the order x, y, z, roll, pitch, yaw.
  const std::size_t column[6] = {0, 1, 2, 6, 4, 5};
  const double factor[6] = {1, 1, 1, 2000, 2000, 2000};
  for (int k = 0; k < 6; ++k) {
    double sum = 0, sum2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = factor[k] * M(i, column[k]);
      sum += v;
      sum2 += v * v;
    }
    const double mean = sum / n, rms = std::sqrt(sum2 / n);
    EXPECT_NEAR(mean, 0, 4 * sig[k] / std::sqrt(double(n))) << k;
    EXPECT_NEAR(rms, sig[k], 4 * sig[k] / std::sqrt(2.0 * n)) << k;
  }
}

TEST_F(ScatterElements, ATypeMovesOnlyItsEntries) {
  struct Case {
    char const* type;
    std::vector<std::size_t> moved;  // in the order Q0 D N1 Q1 C B0 N2 S B1 Sol SB M
  };
  const Case cases[] = {
      {"quadrupole", {0, 3}}, {"corrector", {4}},  {"multipole", {4, 11}}, {"bpm", {5, 8}}, {"lattice", {2, 6}},
      {"sextupole", {7}},     {"solenoid", {9}},   {"sbend", {10}},
  };
  for (Case const& c : cases) {
    auto L = mixed_lattice();
    const std::string message = error_of([&] { L->scatter_elements(c.type, 1, 1, 1, 1, 1, 1); });
    EXPECT_EQ(message, "") << c.type;
    const MatrixNd M = L->get_elements_offsets();
    for (std::size_t i = 0; i < M.rows(); ++i) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
      EXPECT_EQ(!is_identity_row(M, i), moved) << c.type << " entry " << i;
    }
    // Aligning the type puts exactly those back.
    L->scatter_elements(1, 1, 1, 1, 1, 1);
    const MatrixNd all = L->get_elements_offsets();
    L->align_elements(c.type);
    const MatrixNd aligned = L->get_elements_offsets();
    for (std::size_t i = 0; i < M.rows(); ++i) {
      const bool of_type = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
      if (of_type)
        EXPECT_TRUE(is_identity_row(aligned, i)) << c.type << " entry " << i;
      else
        for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(aligned(i, j), all(i, j));
    }
  }
}

// An unknown type name (the names are exact) is refused with ZLV::ValueError;
// a known type without entries is reported and changes nothing.
TEST_F(ScatterElements, UnknownOrAbsentTypesAreReportedAndChangeNothing) {
  auto L = mixed_lattice();
  L->scatter_elements(1, 1, 1, 1, 1, 1);
  const MatrixNd before = L->get_elements_offsets();
  for (std::string const type : {"Quadrupole", "drift", "", "rf_element", "volume", "absorber"}) {
    const bool known = type == "rf_element" || type == "volume" || type == "absorber";
    const std::string expected = "couldn't find elements of type '" + type + "' in the lattice";
    EXPECT_EQ(error_of([&] { L->scatter_elements(type, 1, 1, 1, 1, 1, 1); }), expected);
    EXPECT_EQ(error_of([&] { L->align_elements(type); }), expected);
    if (known)
      EXPECT_NO_THROW(L->align_elements(type));
    else
      EXPECT_THROW(L->align_elements(type), ZLV::ValueError);
    EXPECT_TRUE(same_bits(L->get_elements_offsets(), before)) << type;
  }
  // A bad reference is refused before any deviate is drawn.
  EXPECT_THROW(L->scatter_elements(1, 1, 1, 1, 1, 1, "middle"), ZLV::ValueError);
  EXPECT_TRUE(same_bits(L->get_elements_offsets(), before));
}

TEST_F(ScatterElements, ZeroSigmasGiveTheNominalPlacementAndStillDraw) {
  auto L = mixed_lattice();
  L->scatter_elements(1, 1, 1, 1, 1, 1);
  zlv_test::seed_rng(3);
  L->scatter_elements(0, 0, 0, 0, 0, 0, "exit");
  const MatrixNd M = L->get_elements_offsets();
  for (std::size_t i = 0; i < M.rows(); ++i) EXPECT_TRUE(is_identity_row(M, i)) << i;
  // Six deviates per entry were drawn: the generator stands where 72 draws
  // of a second generator from the same seed leave it.
  const double next = gsl_ran_gaussian(ZLV::rng, 1.0);
  zlv_test::seed_rng(3);
  for (int k = 0; k < 6 * 12; ++k) gsl_ran_gaussian(ZLV::rng, 1.0);
  EXPECT_EQ(gsl_ran_gaussian(ZLV::rng, 1.0), next);

  L->scatter_elements(1, 1, 1, 1, 1, 1);
  L->align_elements();
  const MatrixNd A = L->get_elements_offsets();
  for (std::size_t i = 0; i < A.rows(); ++i) EXPECT_TRUE(is_identity_row(A, i)) << i;
}

TEST_F(ScatterElements, OffsetsTableRoundTripsExactly) {
  auto L = mixed_lattice();
  L->scatter_elements(0.3, 0.3, 0.3, 1, 1, 1, "center");
  const MatrixNd M = L->get_elements_offsets();
  L->set_elements_offsets(M);
  EXPECT_TRUE(same_bits(L->get_elements_offsets(), M));

  // Any values, an unnormalised quaternion included, come back unconverted,
  // and reach the entries (nested ones too) in list order.
  MatrixNd T(12, 7);
  for (std::size_t i = 0; i < 12; ++i)
    for (std::size_t j = 0; j < 7; ++j) T(i, j) = 0.1 * double(i) + 1.7 * double(j) + 0.01;
  L->set_elements_offsets(T);
  EXPECT_TRUE(same_bits(L->get_elements_offsets(), T));
  auto inner = std::dynamic_pointer_cast<Lattice>(L->get_entries()[2].element);
  EXPECT_EQ(inner->get_entries()[0].offset.get_origin()[0], T(3, 0));
  EXPECT_EQ(inner->get_entries()[0].offset.get_rotation().w, T(3, 3));

  const std::string shape = "expected a 7-column matrix with as many rows as elements in the lattice.";
  for (MatrixNd const& bad : {MatrixNd(), MatrixNd(11, 7, 0.0), MatrixNd(13, 7, 0.0), MatrixNd(12, 6, 0.0),
                              MatrixNd(12, 8, 0.0)}) {
    EXPECT_EQ(error_of([&] { L->set_elements_offsets(bad); }), shape);
    EXPECT_THROW(L->set_elements_offsets(bad), ZLV::ValueError);
    EXPECT_TRUE(same_bits(L->get_elements_offsets(), T));
  }

  // An empty lattice: nothing to scatter or align, silently; an empty table;
  // every table given has the wrong shape.
  Lattice empty;
  EXPECT_EQ(error_of([&] {
              empty.scatter_elements(1, 1, 1, 1, 1, 1);
              empty.align_elements();
            }),
            "");
  EXPECT_TRUE(empty.get_elements_offsets().empty());
  EXPECT_EQ(error_of([&] { empty.set_elements_offsets(MatrixNd()); }), shape);
}
