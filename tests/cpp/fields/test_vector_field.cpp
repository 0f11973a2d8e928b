// VectorField: value, Jacobian and curl of linear fields, the two
// potentials of uniform and smooth fields, the sample counts of the line
// integration, thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fields/line_integral.hpp"
#include "fields/vector_field.hpp"
#include "support/mesh_fields.hpp"
#include "support/seeded_threads.hpp"

namespace {

using zlv_test::Grid;

const Grid grid{6, 5, 7, -1.5, 2.0, 0.5, 0.25, 0.75};

VectorField make_field(Grid const& g, std::array<Mesh3d, 3> const& V) {
  return VectorField(V[0], V[1], V[2], g.x0, g.y0, g.hx, g.hy, g.hz);
}

void expect_near(StaticVector<3> const& a, StaticVector<3> const& b, double tol) {
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tol) << "component " << c;
}

// Points inside, on the first and last nodes and on the faces.
std::vector<StaticVector<3>> inside_points(Grid const& g) {
  const StaticVector<3> f = g.first(), l = g.last();
  return {f, l, {f[0], l[1], l[2]}, {l[0], f[1], 0.5 * l[2]}, {0.5 * (f[0] + l[0]), 0.3 * f[1] + 0.7 * l[1], 0.2 * l[2]},
          {f[0] + 0.37 * g.hx, f[1] + 2.9 * g.hy, 4.4 * g.hz}};
}

// V = M x + c: the Jacobian is M, the curl its antisymmetric part.
struct Linear {
  const char* name;
  double M[3][3];
  double c[3];
};
const Linear linear_fields[] = {
    {"(x, 2y, 3z)", {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}, {0, 0, 0}},
    {"general", {{0.5, -1.25, 2.0}, {3.0, -0.75, 0.125}, {-2.5, 1.5, 0.25}}, {0.3, -0.2, 1.1}},
};

TEST(VectorField, LinearFieldsHaveTheirJacobianAndCurl) {
  for (Linear const& L : linear_fields) {
    SCOPED_TRACE(L.name);
    const auto V = [&L](double x, double y, double z) {
      return StaticVector<3>(L.M[0][0] * x + L.M[0][1] * y + L.M[0][2] * z + L.c[0],
                             L.M[1][0] * x + L.M[1][1] * y + L.M[1][2] * z + L.c[1],
                             L.M[2][0] * x + L.M[2][1] * y + L.M[2][2] * z + L.c[2]);
    };
    const VectorField f = make_field(grid, zlv_test::sample_vector(grid, V));
    const StaticVector<3> curl(L.M[2][1] - L.M[1][2], L.M[0][2] - L.M[2][0], L.M[1][0] - L.M[0][1]);
    for (StaticVector<3> const& p : inside_points(grid)) {
      SCOPED_TRACE(testing::Message() << "at " << p[0] << " " << p[1] << " " << p[2]);
      expect_near(f(p[0], p[1], p[2]), V(p[0], p[1], p[2]), 1e-12);
      const StaticMatrix J = f.jacobian(p[0], p[1], p[2]);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(J(i, j), L.M[i][j], 1e-11) << "J(" << i << ", " << j << ")";
      expect_near(f.curl(p[0], p[1], p[2]), curl, 1e-11);
    }
  }
}

// The sizes of Vx decide what is inside; a smaller component mesh gives 0
// for that component only.
TEST(VectorField, TheVxMeshDecidesInside) {
  const Mesh3d ones_small(3, 3, 3), big = [] {
    Mesh3d m(8, 8, 8);
    m.fill(2.0);
    return m;
  }();
  Mesh3d vx(4, 4, 4);
  vx.fill(1.0);
  Mesh3d vz(3, 3, 3);
  vz.fill(3.0);
  const VectorField f(vx, big, vz, 0.0, 0.0, 1.0, 1.0, 1.0);
  expect_near(f(1.0, 1.0, 1.0), {1.0, 2.0, 3.0}, 1e-15);
  // Inside Vx, outside Vz.
  expect_near(f(3.0, 2.5, 1.0), {1.0, 2.0, 0.0}, 1e-15);
  // Outside Vx although inside Vy: zero results.
  for (StaticVector<3> const& p : {StaticVector<3>(5.0, 1.0, 1.0), StaticVector<3>(1.0, 1.0, -0.1)}) {
    EXPECT_EQ(f(p[0], p[1], p[2]), StaticVector<3>());
    EXPECT_EQ(f.curl(p[0], p[1], p[2]), StaticVector<3>());
    EXPECT_EQ(f.jacobian(p[0], p[1], p[2]), StaticMatrix());
  }
}

// Uniform fields: A = V x r / 2 and phi = V . r exactly at every node (the
// integrands are at most linear in t), so curl A and grad phi give V back.
TEST(VectorField, PotentialsOfUniformFieldsAreExact) {
  const StaticVector<3> uniforms[] = {{0.0, 0.0, 1.7}, {0.4, -1.1, 2.3}};
  for (StaticVector<3> const& V0 : uniforms) {
    SCOPED_TRACE(testing::Message() << "V = " << V0[0] << " " << V0[1] << " " << V0[2]);
    const VectorField f = make_field(grid, zlv_test::sample_vector(grid, [&](double, double, double) { return V0; }));
    const VectorField A = f.anti_curl();
    const ScalarField phi = f.anti_grad();
    ASSERT_EQ(A.get_Vx().size(), f.get_Vx().size());
    ASSERT_EQ(phi.get_mesh().size(), f.get_Vx().size());
    EXPECT_EQ(A.get_x0(), grid.x0);
    EXPECT_EQ(phi.get_hz(), grid.hz);
    for (std::size_t i = 0; i < grid.nx; ++i)
      for (std::size_t j = 0; j < grid.ny; ++j)
        for (std::size_t k = 0; k < grid.nz; ++k) {
          const StaticVector<3> r = grid.from_first(i, j, k);
          const StaticVector<3> a(A.get_Vx()(i, j, k), A.get_Vy()(i, j, k), A.get_Vz()(i, j, k));
          expect_near(a, 0.5 * cross(V0, r), 1e-13);
          EXPECT_NEAR(dot(a, r), 0.0, 1e-13);  // radial gauge
          EXPECT_NEAR(phi.get_mesh()(i, j, k), dot(V0, r), 1e-13);
        }
    EXPECT_EQ(phi.get_mesh()(0, 0, 0), 0.0);
    EXPECT_EQ(A.get_Vz()(0, 0, 0), 0.0);
    for (StaticVector<3> const& p : inside_points(grid)) {
      expect_near(A.curl(p[0], p[1], p[2]), V0, 1e-12);
      expect_near(phi.grad(p[0], p[1], p[2]), V0, 1e-12);
    }
  }
}

// Components on meshes of their own sizes are each read at the fractional
// indices of the Vx grid: a larger Vy mesh holding the same uniform value
// changes nothing, a Vz mesh that ends early contributes 0 beyond its end.
TEST(VectorField, ComponentsOnTheirOwnMeshes) {
  const Grid big{grid.nx + 3, grid.ny + 2, grid.nz + 4, grid.x0, grid.y0, grid.hx, grid.hy, grid.hz};
  const StaticVector<3> V0(0.4, -1.1, 2.3);
  const auto uniform = [&](double, double, double) { return V0; };
  const auto same = zlv_test::sample_vector(grid, uniform), large = zlv_test::sample_vector(big, uniform);
  const ScalarField reference = make_field(grid, same).anti_grad();
  const ScalarField mixed = VectorField(same[0], large[1], same[2], grid.x0, grid.y0, grid.hx, grid.hy, grid.hz).anti_grad();
  for (std::size_t n = 0; n < reference.get_mesh().size(); ++n)
    EXPECT_NEAR(mixed.get_mesh().data()[n], reference.get_mesh().data()[n], 1e-13);
  // Vz only on the plane k = 0: the samples of the path to (0, 0, k) read
  // Vz = V0[2] at w = 0 and 0 elsewhere, so phi(0, 0, 2) = V0[2] hz (the
  // trapezoid (1, 2, 1)/4 of (V0[2], 0, 0) times 2 hz).
  const Grid plane{grid.nx, grid.ny, 1, grid.x0, grid.y0, grid.hx, grid.hy, grid.hz};
  const ScalarField cut = VectorField(same[0], same[1], zlv_test::sample_vector(plane, uniform)[2], grid.x0, grid.y0,
                                      grid.hx, grid.hy, grid.hz).anti_grad();
  EXPECT_NEAR(cut.get_mesh()(0, 0, 2), V0[2] * 2 * grid.hz / 4, 1e-14);
}

// The spacing in t follows the path length: N = ceil(|(i, j, k)|), at
// least 3 (rows of the table: node, N).
TEST(VectorField, SampleCountsFollowThePathLength) {
  const struct {
    std::size_t i, j, k, N;
  } cases[] = {{0, 0, 0, 3}, {1, 0, 0, 3}, {2, 2, 1, 3}, {3, 0, 0, 3},   {3, 1, 0, 4},
               {4, 0, 0, 4}, {4, 1, 0, 5}, {3, 4, 0, 5}, {10, 10, 10, 18}, {1000, 0, 1, 1001}};
  for (auto const& c : cases)
    EXPECT_EQ(line_integral::sample_count(c.i, c.j, c.k), c.N) << c.i << " " << c.j << " " << c.k;
}

// The count shows in the result: for Vx = x^2 on unit nodes the trapezoid
// of the piecewise-linear samples along x, worked by hand, differs for every
// neighbouring count (N = 3 gives 10.5 at (3,0,0), N = 4 would give 9.5;
// (4,0,0): 416/18 with 4, 22 with 5; (4,1,0): 22 with 5, 22.4 with 6).
TEST(VectorField, SampleCountsShowInThePotential) {
  const Grid g{6, 3, 2, 0.0, 0.0, 1.0, 1.0, 1.0};
  const VectorField f = make_field(g, zlv_test::sample_vector(g, [](double x, double, double) {
                                      return StaticVector<3>(x * x, 0.0, 0.0);
                                    }));
  const ScalarField phi = f.anti_grad();
  EXPECT_NEAR(phi.get_mesh()(3, 0, 0), 10.5, 1e-13);
  EXPECT_NEAR(phi.get_mesh()(4, 0, 0), 416.0 / 18.0, 1e-13);
  EXPECT_NEAR(phi.get_mesh()(4, 1, 0), 22.0, 1e-13);
  EXPECT_EQ(phi.get_mesh()(0, 0, 0), 0.0);
}

// The gradient of a harmonic potential is free of curl and divergence: both
// potentials must give it back, with errors falling about fourfold when the
// spacing halves.
TEST(VectorField, PotentialsOfASmoothFieldConverge) {
  const double k = 0.15, kz = std::sqrt(2.0) * k;
  const auto phi0 = [=](double x, double y, double z) { return std::cos(k * x) * std::cos(k * y) * std::exp(kz * z); };
  const auto V = [=](double x, double y, double z) {
    const double e = std::exp(kz * z);
    return StaticVector<3>(-k * std::sin(k * x) * std::cos(k * y) * e, -k * std::cos(k * x) * std::sin(k * y) * e,
                           kz * std::cos(k * x) * std::cos(k * y) * e);
  };
  const StaticVector<3> probes[] = {{1.3, -0.7, 5.1}, {2.6, 2.1, 7.3}, {-0.4, 3.4, 6.2}};
  Grid g{9, 9, 9, -4.0, -4.0, 1.5, 1.5, 1.5};
  double previous[2] = {0, 0};
  for (int level = 0; level < 3; ++level, g = g.refined()) {
    const VectorField f = make_field(g, zlv_test::sample_vector(g, V));
    const VectorField A = f.anti_curl();
    const ScalarField phi = f.anti_grad();
    const StaticVector<3> o = g.first();
    double error[2] = {0, 0};  // curl A against V, phi against phi0 - phi0(first node)
    for (StaticVector<3> const& p : probes) {
      error[0] = std::fmax(error[0], norm(A.curl(p[0], p[1], p[2]) - V(p[0], p[1], p[2])));
      error[1] = std::fmax(error[1], std::fabs(phi(p[0], p[1], p[2]) - (phi0(p[0], p[1], p[2]) - phi0(o[0], o[1], o[2]))));
    }
    if (level > 0) {
      for (int e = 0; e < 2; ++e) EXPECT_GT(previous[e] / error[e], 3.0) << "level " << level << " error " << e;
    }
    previous[0] = error[0];
    previous[1] = error[1];
  }
  EXPECT_LT(previous[0], 3e-3);
  EXPECT_LT(previous[1], 3e-3);
}

TEST(VectorField, PotentialsDoNotDependOnTheThreadCount) {
  const Grid g{9, 7, 8, -1.0, 0.5, 0.3, 0.4, 0.5};
  const VectorField f = make_field(g, zlv_test::sample_vector(g, [](double x, double y, double z) {
                                      return StaticVector<3>(std::sin(x + z), x * y - z, std::cos(y) * z);
                                    }));
  const auto run = [&](std::size_t threads) {
    zlv_test::ThreadCount t(threads);
    return std::make_pair(f.anti_curl(), f.anti_grad());
  };
  const auto one = run(1), eight = run(8);
  const auto same = [](Mesh3d const& a, Mesh3d const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  EXPECT_TRUE(same(one.first.get_Vx(), eight.first.get_Vx()));
  EXPECT_TRUE(same(one.first.get_Vy(), eight.first.get_Vy()));
  EXPECT_TRUE(same(one.first.get_Vz(), eight.first.get_Vz()));
  EXPECT_TRUE(same(one.second.get_mesh(), eight.second.get_mesh()));
}

TEST(VectorField, DefaultAndCloneAreZeroAndIndependent) {
  const VectorField zero;
  EXPECT_EQ(zero(1.0, 2.0, 3.0), StaticVector<3>());
  EXPECT_EQ(zero.jacobian(1.0, 2.0, 3.0), StaticMatrix());
  EXPECT_EQ(zero.anti_curl()(1.0, 1.0, 1.0), StaticVector<3>());
  const VectorField f = make_field(grid, zlv_test::sample_vector(grid, [](double x, double y, double z) {
                                      return StaticVector<3>(x, y, z);
                                    }));
  std::unique_ptr<VectorField> c = f.clone();
  EXPECT_EQ((*c)(-1.0, 2.5, 1.0), f(-1.0, 2.5, 1.0));
  *c = VectorField();
  EXPECT_EQ((*c)(-1.0, 2.5, 1.0), StaticVector<3>());
  expect_near(f(-1.0, 2.5, 1.0), {-1.0, 2.5, 1.0}, 1e-13);
}

}  // namespace
