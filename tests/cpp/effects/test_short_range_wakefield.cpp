// The short-range wake of a periodic structure: its wake functions against
// the closed forms written here from Z0 c/(pi a^2), the forces of point
// charges against those wake functions, the tapered structure and its cells,
// and the refused set-ups.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <gsl/gsl_rng.h>

#include "effects/short_range_wakefield.hpp"
#include "elements/drift.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

class ShortRangeWakefieldTest : public zlv_test::SeededTest<3> {};

constexpr double a = 4.2e-3, g = 8.75e-3, L = 10.5e-3;  // m, a typical accelerating cell
const double Z0c = ZLV::mu0 * ZLV::clight * ZLV::clight;  // Z0 c, Ohm m/s

// The fitted wakes of a periodic structure (s < 0 behind the source), per pC
// and, transversely, per mm of offset.
double W_long(double s) {
  const double s00 = 0.41 * std::pow(a, 1.8) * std::pow(g, 1.6) / std::pow(L, 2.4);
  return Z0c / (ZLV::pi * a * a) * std::exp(-std::sqrt(-s / s00)) * 1e-12;
}
double W_transv(double s) {
  const double s10 = 0.169 * std::pow(a, 1.79) * std::pow(g, 0.38) / std::pow(L, 1.17);
  const double x = std::sqrt(-s / s10);
  return 4 * Z0c * s10 / (ZLV::pi * std::pow(a, 4)) * (1 - (1 + x) * std::exp(-x)) * 1e-15;
}

TEST_F(ShortRangeWakefieldTest, WakeFunctionsAreTheClosedForms) {
  const ShortRangeWakefield w(a, g, L);
  for (double s : {-1e-7, -1e-5, -3e-4, -2e-3, -0.05}) {
    EXPECT_NEAR(w.w_long(s), W_long(s), 1e-10 * W_long(s)) << s;
    // Stored with the sign that pushes a trailing particle towards the source.
    EXPECT_NEAR(w.w_transv(s), -W_transv(s), 1e-10 * W_transv(s)) << s;
  }
  EXPECT_NEAR(w.w_long(0.0), 0.5 * Z0c / (ZLV::pi * a * a) * 1e-12, 1e-10 * w.w_long(0.0));
  EXPECT_EQ(w.w_long(-1e-300), 2 * w.w_long(0.0));
  for (double s : {1e-9, 1e-3, 2.0}) {
    EXPECT_EQ(w.w_long(s), 0.0);
    EXPECT_EQ(w.w_transv(s), 0.0);
  }
  EXPECT_EQ(w.w_transv(0.0), 0.0);
  // Far behind, the transverse wake saturates at 4 Z0 c s10 / (pi a^4).
  EXPECT_NEAR(w.w_transv(-1e3), -W_transv(-1e3), 1e-10 * W_transv(-1e3));
  const ShortRangeWakefield unit, ones(1, 1, 1);
  EXPECT_EQ(unit.w_long(-0.3), ones.w_long(-0.3));
  EXPECT_EQ(unit.w_transv(-0.3), ones.w_transv(-0.3));
}

TEST_F(ShortRangeWakefieldTest, PointChargesFeelTheWakesOfTheChargesAhead) {
  // Head (t = 0, offset 1.5 mm) and tail 0.6 mm behind on axis: the binning
  // puts them on the first and last nodes exactly.
  ShortRangeWakefield w(a, g, L);
  Bunch6d b = zlv_test::bunch_of({zlv_test::electron(1.5, 0, -0.5, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 0.6, 100)});
  b.get_particle(0).N = 2e9;
  b.get_particle(1).N = 1e9;
  MatrixNd F;
  EXPECT_EQ(w.compute_force(F, b, 0.0, 1.0, ParticleSelector()).size(), 0u);
  ASSERT_EQ(F.rows(), 2u);
  ASSERT_EQ(F.columns(), 3u);
  const double qh = -2e9 / ZLV::pC, qt = -1e9 / ZLV::pC, d = -0.6e-3;
  // Head: half its own longitudinal wake, no transverse force.
  EXPECT_NEAR(F(0, 2), qh * w.w_long(0.0) / 1e6, 1e-12 * std::fabs(F(0, 2)));
  EXPECT_EQ(F(0, 0), 0.0);
  EXPECT_EQ(F(0, 1), 0.0);
  // Tail: the head's wakes at 0.6 mm plus half its own longitudinal one;
  // decelerated, and pushed towards the head's offset.
  EXPECT_NEAR(F(1, 2), (qh * W_long(d) + qt * 0.5 * W_long(0.0)) / 1e6, 1e-9 * std::fabs(F(1, 2)));
  EXPECT_NEAR(F(1, 0), -qh * 1.5 * W_transv(d) / 1e6, 1e-9 * std::fabs(F(1, 0)));
  EXPECT_NEAR(F(1, 1), -qh * -0.5 * W_transv(d) / 1e6, 1e-9 * std::fabs(F(1, 1)));
  EXPECT_GT(F(1, 0), 0.0);
  EXPECT_LT(F(1, 2), 0.0);  // an electron loses energy: the force is against its motion
  // The same pair in a time-based bunch (head at the largest Z) gets the same rows.
  Bunch6dT bt = zlv_test::bunchT_of(2, [&](std::size_t i, ParticleT& p) {
    p.mass = ZLV::electronmass, p.Q = -1, p.N = b.get_particle(i).N;
    p.X = b.get_particle(i).x, p.Y = b.get_particle(i).y, p.Z = 10 - b.get_particle(i).t, p.Pz = 100;
  });
  MatrixNd FT;
  w.compute_force(FT, bt, 1.0, ParticleSelector());
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(FT(i, j), F(i, j), 1e-12 * std::fabs(F(i, j))) << i << j;
}

TEST_F(ShortRangeWakefieldTest, SmallAndDegenerateBunches) {
  ShortRangeWakefield w(a, g, L);
  MatrixNd F(5, 3, 1.0);
  w.compute_force(F, Bunch6d(0), 0, 1, ParticleSelector());
  EXPECT_TRUE(F.empty());
  // One particle: half its own wake; rejected: nothing.
  Bunch6d one = zlv_test::bunch_of({zlv_test::electron(1, 0, 1, 0, 3, 100)});
  one.get_particle(0).N = 1e9;
  w.compute_force(F, one, 0, 1, ParticleSelector());
  const double q = -1e9 / ZLV::pC;
  EXPECT_EQ(F(0, 0), 0.0);
  EXPECT_NEAR(F(0, 2), q * w.w_long(0.0) / 1e6, 1e-13 * std::fabs(F(0, 2)));
  one.get_particle(0).lost_at(0);
  w.compute_force(F, one, 0, 1, ParticleSelector());
  EXPECT_EQ(F(0, 2), 0.0);
  // One accepted particle among lost ones: the same self-wake, the lost ones
  // neither widen the range nor deposit charge.
  Bunch6d three = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, -50, 100), zlv_test::electron(1, 0, 1, 0, 3, 100),
                                      zlv_test::electron(0, 0, 0, 0, 80, 100)});
  three.get_particle(1).N = 1e9;
  three.get_particle(0).lost_at(0);
  three.get_particle(2).lost_at(0);
  w.compute_force(F, three, 0, 1, ParticleSelector());
  EXPECT_NEAR(F(1, 2), q * w.w_long(0.0) / 1e6, 1e-13 * std::fabs(F(1, 2)));
  for (int j = 0; j < 3; ++j) EXPECT_EQ(F(0, j) + F(2, j), 0.0);
}

TEST_F(ShortRangeWakefieldTest, TaperedStructureFollowsItsElement) {
  const VectorNd A{5e-3, 3e-3}, G{8e-3, 9e-3}, Lc{10e-3, 11e-3};
  ShortRangeWakefield w(A, G, Lc, 10);
  EXPECT_EQ(w.get_ncells(), 10u);
  // Before any force computation: the mean cell.
  const double mean = ShortRangeWakefield(4e-3, 8.5e-3, 10.5e-3).w_long(-1e-4);
  EXPECT_NEAR(w.w_long(-1e-4), mean, 1e-13 * mean);
  w.scatter_cells(1.0, 2.0);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_GE(w.get_cell_dx()[i], -0.5);
    EXPECT_LT(w.get_cell_dx()[i], 0.5);
    EXPECT_GE(w.get_cell_dy()[i], -1.0);
    EXPECT_LT(w.get_cell_dy()[i], 1.0);
  }
  Drift structure(2.0);
  w.set_owner(&structure);
  // A centred pair: the tail feels the head's offset from the cell under it.
  Bunch6d b = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 1.0, 100)});
  const struct {
    double S_mm;
    std::size_t cell;
    double a, g, L;
  } cases[] = {{0.0, 0, 5e-3, 8e-3, 10e-3},      {1100.0, 5, 3.9e-3, 8.55e-3, 10.55e-3},
               {2000.0, 9, 3e-3, 9e-3, 11e-3},   {2500.0, 9, 2.5e-3, 9.25e-3, 11.25e-3},
               {-100.0, 0, 5.1e-3, 7.95e-3, 9.95e-3}};
  for (auto const& k : cases) {
    MatrixNd F;
    w.compute_force(F, b, k.S_mm, 1.0, ParticleSelector());
    const ShortRangeWakefield cell(k.a, k.g, k.L);
    EXPECT_NEAR(w.w_long(-1e-4), cell.w_long(-1e-4), 1e-12 * cell.w_long(-1e-4)) << k.S_mm;
    EXPECT_NEAR(w.w_transv(-1e-4), cell.w_transv(-1e-4), 1e-12 * std::fabs(cell.w_transv(-1e-4))) << k.S_mm;
    const double expected = -1.0 / ZLV::pC * (0 - w.get_cell_dx()[k.cell]) * cell.w_transv(-1e-3) / 1e6;
    EXPECT_NEAR(F(1, 0), expected, 1e-9 * std::fabs(expected)) << k.S_mm;
  }
}

TEST_F(ShortRangeWakefieldTest, ScatterCellsDrawsEveryHorizontalOffsetBeforeTheVerticalOnes) {
  ShortRangeWakefield w(VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, 4);
  zlv_test::seed_rng(7);
  w.scatter_cells(2.0, 3.0);
  zlv_test::seed_rng(7);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w.get_cell_dx()[i], (gsl_rng_uniform(ZLV::rng) - 0.5) * 2.0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w.get_cell_dy()[i], (gsl_rng_uniform(ZLV::rng) - 0.5) * 3.0);
}

TEST_F(ShortRangeWakefieldTest, RefusesSetUpsItCannotUse) {
  EXPECT_THROW(ShortRangeWakefield(VectorNd{1e-3}, VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, 3), ZLV::EXCEPTION);
  EXPECT_THROW(ShortRangeWakefield(VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, VectorNd(), 3), ZLV::EXCEPTION);
  EXPECT_THROW(ShortRangeWakefield(VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, VectorNd{1e-3, 1e-3}, 0),
               ZLV::EXCEPTION);
  // A tapered structure without its element, or with one of no length.
  ShortRangeWakefield tapered(VectorNd{5e-3, 3e-3}, VectorNd{8e-3, 9e-3}, VectorNd{10e-3, 11e-3}, 4);
  const Bunch6d b = zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0.0, 100), zlv_test::electron(0, 0, 0, 0, 1.0, 100)});
  MatrixNd F;
  EXPECT_THROW(tapered.compute_force(F, b, 0.0, 1.0, ParticleSelector()), ZLV::EXCEPTION);
  Drift point(0.0);
  tapered.set_owner(&point);
  EXPECT_THROW(tapered.compute_force(F, b, 0.0, 1.0, ParticleSelector()), ZLV::EXCEPTION);
  // One cell needs no element.
  ShortRangeWakefield single(VectorNd{5e-3, 3e-3}, VectorNd{8e-3, 9e-3}, VectorNd{10e-3, 11e-3}, 1);
  EXPECT_NO_THROW(single.compute_force(F, b, 0.0, 1.0, ParticleSelector()));
}

TEST_F(ShortRangeWakefieldTest, AnElementKeepsAClonePointingAtItself) {
  Drift structure(1.0);
  ShortRangeWakefield w(a, g, L);
  w.set_nbins(200);
  structure.add_collective_effect(std::make_shared<ShortRangeWakefield>(w));
  auto const& held = structure.get_collective_effects();
  ASSERT_EQ(held.size(), 1u);
  auto const* copy = dynamic_cast<ShortRangeWakefield const*>(held[0].get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->get_owner(), &structure);
  EXPECT_EQ(copy->get_nbins(), 255u);
  EXPECT_EQ(copy->w_long(-1e-4), w.w_long(-1e-4));
}

}  // namespace
