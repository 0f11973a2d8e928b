// The plasma model: construction and filling, the state at and between the
// nodes, the bounded state beyond the box, the Debye length, the plasma
// parameter and the current density against their SI formulas, the
// averages, and the refused inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plasma/plasma.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/failure.hpp"

namespace {

// SI constants (CODATA 2018) typed here, independent of the core's.
constexpr double eps0_SI = 8.8541878128e-12;  // F/m
constexpr double e_SI = 1.602176634e-19;      // C
constexpr double c_SI = 299792458;            // m/s
constexpr double me = 0.51099895;             // MeV
const double inf = std::numeric_limits<double>::infinity();

// The Debye length sqrt(eps0 kT/(n' e^2)) (m) of electrons of density n
// (laboratory) moving with gamma, kT in eV: n' = n/gamma.
double debye_SI(double n, double gamma, double kT_eV) { return std::sqrt(eps0_SI * kT_eV / (n / gamma * e_SI)); }

// null_cell is static, so a changed value would outlive the test that set it. The destructor puts
// back a default cell on every exit from the scope, including the early return of a failed ASSERT.
struct RestoreNullCell {
  ~RestoreNullCell() { Plasma::null_cell = Plasma::Cell(); }
};

}  // namespace

TEST(Plasma, ConstructorGivesAUniformMeshOfTheDensityAndVelocity) {
  const Plasma p(1, 0.01, 0.01, 1e14, 0.1, 0.04, 1.7e-4);
  ASSERT_EQ(p.get_Nx(), 4u);
  ASSERT_EQ(p.get_Nz(), 4u);
  // The cells store momentum, not velocity: Pz = m beta gamma, here 0.511 * 0.1/sqrt(0.99) =
  // 0.05136 MeV/c.
  const double Pz = me * 0.1 / std::sqrt(1 - 0.01);
  for (Plasma::Cell const& c : p.get_mesh()) {
    EXPECT_EQ(c.density, 1e14);
    EXPECT_DOUBLE_EQ(c.Pz, Pz);
    EXPECT_EQ(c.Px, 0);
    EXPECT_EQ(c.Py, 0);
  }
  // With four nodes over 1000 mm the spacing is 333.33 mm, so the points are the first node, one
  // just short of the second, and the last node, which still counts as inside.
  for (double z : {0.0, 333.3, 1000.0}) {
    const StaticVector<3> v = p.get_velocity(2.5, -4, z);
    EXPECT_NEAR(v[0], 0, 1e-15);
    EXPECT_NEAR(v[1], 0, 1e-15);
    EXPECT_NEAR(v[2], 0.1, 1e-15);
  }
  // Two transverse degrees of freedom and one longitudinal: (0.08 + 0.00017)/3 = 0.02672 eV.
  EXPECT_NEAR(p.get_temperature(), (2 * 0.04 + 1.7e-4) / 3, 1e-15);
  // kT is in eV and the mass in MeV, so the ratio is 1e-6 too large and its root 1000 times:
  // sqrt(0.04/0.511)/1000 = 2.8e-4.
  EXPECT_DOUBLE_EQ(p.get_D_ele_r(), std::sqrt(0.04 / me) / 1000);
  EXPECT_DOUBLE_EQ(p.get_D_ele_l(), std::sqrt(1.7e-4 / me) / 1000);
  EXPECT_DOUBLE_EQ(p.get_area(), ZLV::pi * 1e-4);
  EXPECT_EQ(p.get_length(), 1);
  EXPECT_EQ(p.get_rx(), 0.01);
  EXPECT_EQ(p.get_mass(), me);
  EXPECT_EQ(p.get_Q(), -1);
}

TEST(Plasma, StateAtAndBetweenNodesReproducesLinearDataAndIsZeroOutside) {
  // Density and momentum linear in the node indices are reproduced at every
  // point by the B-spline reading (a property of the interpolation, checked
  // here against the linear function itself).
  Plasma p(0.8, 0.005, 0.003);  // box: x in [-5, 5], y in [-3, 3], z in [0, 800] mm
  // Three different node counts, so that exchanging two axes cannot go unnoticed.
  const std::size_t Nx = 6, Ny = 5, Nz = 9;
  Mesh3d N(Nx, Ny, Nz), Vx(Nx, Ny, Nz), Vy(Nx, Ny, Nz), Vz(Nx, Ny, Nz);
  auto density = [](double X, double Y, double Z) { return 1e13 * (1 + 0.5 * X + 0.25 * Y + 0.1 * Z); };
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Ny; ++j)
      for (std::size_t k = 0; k < Nz; ++k) {
        N(i, j, k) = density(double(i), double(j), double(k));
        Vz(i, j, k) = 0.2;
      }
  p.set_plasma_mesh(N, Vx, Vy, Vz);
  ASSERT_EQ(p.get_Nz(), Nz);

  struct Point {
    double x, y, z;
  };
  // N nodes span the box from edge to edge, which makes N - 1 intervals: 2 mm, 1.5 mm and 100 mm.
  const double hx = 10.0 / 5, hy = 6.0 / 4, hz = 800.0 / 8;
  for (Point const& q : {Point{-5, -3, 0}, Point{5, 3, 800}, Point{-5 + 2 * hx, -3 + 3 * hy, 4 * hz},
                         Point{0.3, -1.1, 517}, Point{4.9, 2.9, 799}}) {
    // Position in node units, counted from the box corner. The point (0.3, -1.1, 517) becomes
    // (2.65, 1.267, 5.17), where the density is 1e13 * (1 + 1.325 + 0.317 + 0.517) = 3.159e13.
    const double X = (q.x + 5) / hx, Y = (q.y + 3) / hy, Z = q.z / hz;
    EXPECT_NEAR(p.get_density(q.x, q.y, q.z), density(X, Y, Z), 1e-12 * density(X, Y, Z)) << q.x << " " << q.y << " " << q.z;
    EXPECT_NEAR(p.get_velocity(q.x, q.y, q.z)[2], 0.2, 1e-14);
  }
  // On the last node still inside, just beyond it the zero cell.
  EXPECT_GT(p.get_density(5, 0, 400), 0);
  EXPECT_EQ(p.get_density(5.0001, 0, 400), 0);
  EXPECT_EQ(p.get_density(0, 0, -0.001), 0);
  EXPECT_EQ(p.get_density(0, 0, 800.01), 0);
  // Every ordered comparison with NaN is false, so the box test must let a point in only when its
  // comparisons hold, not turn it away only when one fails.
  EXPECT_EQ(p.get_state(0, std::nan(""), 0).density, 0);
  // The far corner maps to the last node indices, Nx - 1, Ny - 1 and Nz - 1, not to the node
  // counts.
  const StaticVector<3> X = p.get_mesh_coordinates(5, 3, 800);
  EXPECT_DOUBLE_EQ(X[0], 5);
  EXPECT_DOUBLE_EQ(X[1], 4);
  EXPECT_DOUBLE_EQ(X[2], 8);
}

TEST(Plasma, BoundedStateBeyondTheBox) {
  RestoreNullCell restore;
  // Density 7 is a marker that tells a returned null cell from a state that is merely zero.
  Plasma::null_cell = Plasma::Cell(7, 0, 0, 0);
  const Plasma p(0.3, 0.003, 0.003, 1e14);  // 4 x 4 x 4 nodes, hx = 2 mm, hz = 100 mm
  struct Case {
    double x, y, z;
    double density;
    char const* where;
  };
  // In node units x = 3.5 is 3.25, past the last node but below Nx = 4, and gives zero; x = 5 is
  // exactly 4 and gives the null cell. The two axes differ below the first node: x = -3.5 gives
  // the null cell, z = -10 gives zero. Where zero is expected the tolerance is zero too, so the
  // match must be exact.
  for (Case const& c : {Case{0, 0, 150, 1e14, "inside"},
                        Case{3.5, 0, 150, 0, "between the last node and Nx"},
                        Case{5.0, 0, 150, 7, "at Nx along x"},
                        Case{-3.5, 0, 150, 7, "below the first node along x"},
                        Case{0, 0, -10, 0, "before the entrance"},
                        Case{0, 0, 350, 0, "in the last partial interval along z"},
                        Case{0, 0, 400, 7, "at Nz along z"}})
    EXPECT_NEAR(p.get_state_bnd(c.x, c.y, c.z).density, c.density, 1e-12 * c.density) << c.where;
  EXPECT_EQ(p.get_state(5.0, 0, 150).density, 0);  // the unbounded query knows no null cell
}

TEST(Plasma, DebyeLengthPlasmaParameterAndCurrentAgainstTheirFormulas) {
  const double n = 3e14, beta = 0.3, gamma = 1 / std::sqrt(1 - beta * beta);
  const Plasma p(1, 0.01, 0.01, n, beta, 0.1, 0.001);
  const double T = p.get_temperature();
  EXPECT_NEAR(T, (2 * 0.1 + 0.001) / 3, 1e-15);
  const double lambda = debye_SI(n, gamma, T);
  EXPECT_NEAR(p.get_debye_length(0, 0, 500), lambda, 1e-9 * lambda);
  // The parameter is n lambda^3 with the laboratory density and no 4 pi/3. Cubing triples the
  // relative error of lambda, hence the wider tolerance.
  EXPECT_NEAR(p.get_plasma_parameter(0, 0, 500), n * lambda * lambda * lambda, 1e-8 * n * lambda * lambda * lambda);
  EXPECT_NEAR(p.get_average_debye_length(), lambda, 1e-9 * lambda);
  const StaticVector<3> J = p.get_current_density(1, 2, 500);
  // Charge number times laboratory density, with no gamma: 3e14 * 1.602e-19 * 0.3 * 2.998e8 gives
  // about -4323 A/m^2 along z.
  const double Jz = -1 * n * e_SI * beta * c_SI;  // A/m^2
  EXPECT_NEAR(J[2], Jz, 1e-9 * std::fabs(Jz));
  EXPECT_EQ(J[0], 0);

  // An empty cell and an infinitely fast one have no finite Debye length;
  // a point of zero density has the plasma parameter 0 * inf.
  EXPECT_EQ(Plasma::Cell(0, 0, 0, 1).get_debye_length(me, T), inf);
  EXPECT_EQ(Plasma::Cell(1e14, 0, 0, inf).get_debye_length(me, T), inf);
  EXPECT_EQ(p.get_debye_length(0, 0, -1), inf);
  EXPECT_TRUE(std::isnan(p.get_plasma_parameter(0, 0, -1)));
  // Momenta near the double range give the ultra-relativistic length.
  const double big = 1e200;
  // Squaring 1e200 overflows a double, so a plain sqrt(m^2 + P^2) would make gamma infinite. At
  // this momentum gamma equals P/m to rounding.
  EXPECT_NEAR(Plasma::Cell(1e14, 0, 0, big).get_debye_length(me, 1), debye_SI(1e14, big / me, 1),
              1e-9 * debye_SI(1e14, big / me, 1));
}

TEST(Plasma, AveragesLeaveEmptyCellsOut) {
  Plasma p(1, 0.01, 0.01);
  MatrixNd N(2, 2, 0.0), V0(2, 2, 0.0), Vz(2, 2, 0.0);
  N(0, 0) = 1e14;
  N(1, 1) = 3e14;
  Vz(0, 0) = 0.1;
  Vz(1, 1) = 0.5;
  p.set_plasma_mesh(3, N, V0, V0, Vz);
  // The mean is weighted by density: (0.1 * 1 + 0.5 * 3)/4 = 0.4, against 0.3 for a plain mean of
  // the two filled nodes.
  EXPECT_NEAR(p.get_average_velocity()[2], (0.1 * 1 + 0.5 * 3) / 4, 1e-15);
  // An empty cell has an infinite Debye length and a NaN plasma parameter, so a single one taken
  // into the sums would spoil both averages.
  EXPECT_TRUE(std::isfinite(p.get_average_debye_length()));
  EXPECT_TRUE(std::isfinite(p.get_average_plasma_parameter()));

  // With no filled cell the total weight is zero. The averages must then be 0, not the NaN of 0/0,
  // even though the cells were given a velocity of 0.3.
  p.set_plasma_mesh(2, 2, 2, 0, 0, 0, 0.3);
  EXPECT_EQ(p.get_average_velocity()[2], 0);
  EXPECT_EQ(p.get_average_debye_length(), 0);
  EXPECT_EQ(p.get_average_plasma_parameter(), 0);
}

TEST(Plasma, EllipseTestIsStrictAndInMillimetres) {
  Plasma p(1, 0.01, 0.02);
  EXPECT_TRUE(p.is_point_inside_area(5, 0));
  EXPECT_FALSE(p.is_point_inside_area(10, 0));  // on the boundary
  // The radii are given in metres, the point in millimetres. Read in metres, this point would lie
  // on the boundary and be refused.
  EXPECT_TRUE(p.is_point_inside_area(0.01, 0));
  // Inside only if the y semi-axis is the 20 mm one; with the two radii exchanged it would fall
  // outside.
  EXPECT_TRUE(p.is_point_inside_area(0, 19.9));
  EXPECT_FALSE(p.is_point_inside_area(std::nan(""), 0));
}

TEST(Plasma, RefusedMeshesLeaveThePlasmaAsItWas) {
  Plasma p(1, 0.01, 0.01, 1e14, 0.1);
  const std::uint64_t errors = ZLV::error_line_count();
  struct Case {
    char const* what;
    void (*call)(Plasma&);
    char const* line;
  };
  // The first case passes a density mesh of the plasma's own size, so only the density could
  // betray a partial change. The 2x2x2 case repeats the density 1e14, so there only the node
  // counts could.
  const Case cases[] = {
      {"meshes 4x4x4 and 4x4x5",
       [](Plasma& q) { q.set_plasma_mesh(Mesh3d(4, 4, 4), Mesh3d(4, 4, 5), Mesh3d(4, 4, 4), Mesh3d(4, 4, 4)); },
       "the input 3d meshes for Plasma::set_plasma_mesh() must have equal size"},
      {"matrices 2x3 and 3x2",
       [](Plasma& q) { q.set_plasma_mesh(5, MatrixNd(2, 3, 1.0), MatrixNd(3, 2, 0.0), MatrixNd(2, 3, 0.0), MatrixNd(2, 3, 0.0)); },
       "the input matrices for Plasma::set_plasma_mesh() must have equal size"},
      {"a velocity of 1", [](Plasma& q) { q.set_plasma_mesh(2, 2, 2, 1e14, 0, 0, 1); },
       "the velocities given to Plasma::set_plasma_mesh() must be numbers below the speed of light (|V| < 1)"},
      {"a NaN velocity in a matrix",
       [](Plasma& q) { q.set_plasma_mesh(2, MatrixNd(1, 1, 1.0), MatrixNd(1, 1, std::nan("")), MatrixNd(1, 1, 0.0), MatrixNd(1, 1, 0.0)); },
       "the velocities given to Plasma::set_plasma_mesh() must be numbers below the speed of light (|V| < 1)"},
      {"a negative slice count", [](Plasma& q) { q.set_nsteps(-1); },
       "Plasma::set_nsteps() needs a number of slices >= 0, not -1"},
  };
  // The same plasma goes through all the cases, so damage done by one refusal would also show in
  // the later ones.
  for (Case const& c : cases) {
    EXPECT_THROW(c.call(p), ZLV::ValueError) << c.what;
    EXPECT_EQ(ZLV::last_error_line(), c.line) << c.what;
    EXPECT_EQ(p.get_Nx(), 4u) << c.what;
    EXPECT_EQ(p.get_Nz(), 4u) << c.what;
    EXPECT_DOUBLE_EQ(p.get_density(0, 0, 500), 1e14) << c.what;
  }
  // One error line for each of the five refusals.
  EXPECT_EQ(ZLV::error_line_count(), errors + 5);
}

TEST(Plasma, ReslicingKeepsTheEntranceSlice) {
  Plasma p(1, 0.01, 0.01);
  Mesh3d N(3, 2, 4), V0(3, 2, 4), Vz(3, 2, 4);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t k = 0; k < 4; ++k) {
        N(i, j, k) = 1e13 * double(1 + i + 10 * k);  // slices differ
        Vz(i, j, k) = 0.01 * double(1 + j + k);
      }
  p.set_plasma_mesh(N, V0, V0, Vz);
  // Going from 4 to 10 slices does not interpolate: each new slice is a copy of slice 0. Node (2,
  // 0) reads 3e13 in all ten, although its old last slice held 33e13.
  p.set_nsteps(10);
  ASSERT_EQ(p.get_Nz(), 10u);
  ASSERT_EQ(p.get_Nx(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t k = 0; k < 10; ++k) {
        Plasma::Cell const& c = p.get_mesh()(i, j, k);
        EXPECT_EQ(c.density, N(i, j, 0));
        // The velocity is worked back from the stored momentum and the mass, so it agrees only to
        // rounding, while the density is copied exactly.
        EXPECT_NEAR(c.velocity(me)[2], Vz(i, j, 0), 1e-15);
      }
  // No transverse nodes: nothing but the slices.
  p.set_plasma_mesh(7, MatrixNd(), MatrixNd(), MatrixNd(), MatrixNd());
  EXPECT_EQ(p.get_Nx(), 0u);
  EXPECT_EQ(p.get_Nz(), 7u);
  p.set_nsteps(3);
  EXPECT_EQ(p.get_Nx(), 0u);
  EXPECT_EQ(p.get_Nz(), 3u);
  // With no transverse nodes there is nothing to interpolate, and a point inside the box still
  // reads zero.
  EXPECT_EQ(p.get_density(0, 0, 100), 0);
}

TEST(Plasma, OneSliceIsUniformAlongTheLength) {
  Plasma p(2, 0.01, 0.01, 2e14, 0.05);
  // A single slice leaves Nz - 1 = 0 intervals, so a spacing of length/(Nz - 1) cannot be used;
  // every z from entrance to exit must read the one slice.
  p.set_nsteps(1);
  ASSERT_EQ(p.get_Nz(), 1u);
  for (double z : {0.0, 700.0, 2000.0}) EXPECT_DOUBLE_EQ(p.get_density(0, 0, z), 2e14);
}

TEST(Plasma, TemperatureFollowsTheMassAndSpreadsStay) {
  Plasma p(1, 0.01, 0.01, 1e14, 0, 0.1, 0.001);
  const double D = p.get_D_ele_r();
  // The velocity spreads are what is kept, and the temperature follows as mass times spread
  // squared: doubling the mass takes it from 0.067 to 0.134 eV.
  p.set_mass(2 * me);
  EXPECT_EQ(p.get_D_ele_r(), D);
  EXPECT_NEAR(p.get_temperature(), 2 * (0.2 + 0.001) / 3, 1e-14);
}
