// VectorField_curlFree and VectorField_divFree: fields held as a scalar or a
// vector potential, against uniform, linear and smooth closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fields/line_integral.hpp"
#include "fields/vector_field_curl_free.hpp"
#include "fields/vector_field_div_free.hpp"
#include "support/mesh_fields.hpp"
#include "support/seeded_threads.hpp"

namespace {

using zlv_test::Grid;

const Grid grid{7, 6, 8, -1.5, 2.0, 0.5, 0.25, 0.75};

template <class Field>
Field make(Grid const& g, std::array<Mesh3d, 3> const& V) {
  return Field(V[0], V[1], V[2], g.x0, g.y0, g.hx, g.hy, g.hz);
}

void expect_near(StaticVector<3> const& a, StaticVector<3> const& b, double tol) {
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tol) << "component " << c;
}
void expect_near(StaticMatrix const& a, StaticMatrix const& b, double tol) {
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << "J(" << i << ", " << j << ")";
}
double max_abs(StaticMatrix const& m) {
  double a = 0;
  for (std::size_t i = 0; i < 9; ++i) a = std::fmax(a, std::fabs(m.data()[i]));
  return a;
}

// Points inside, on the faces and at the first and last nodes.
std::vector<StaticVector<3>> inside_points(Grid const& g) {
  const StaticVector<3> f = g.first(), l = g.last();
  return {f, l, {f[0], l[1], l[2]}, {l[0], f[1], 0.5 * l[2]}, {0.5 * (f[0] + l[0]), 0.3 * f[1] + 0.7 * l[1], 0.2 * l[2]},
          {f[0] + 0.37 * g.hx, f[1] + 2.9 * g.hy, 4.4 * g.hz}};
}
// Points at least one cell away from every face (the spline's interior cells).
std::vector<StaticVector<3>> interior_points(Grid const& g) {
  std::vector<StaticVector<3>> p;
  for (double a : {1.0, 1.4, 2.5})
    for (double b : {1.2, 2.0})
      for (double c : {1.0, 3.3}) p.push_back({g.x0 + a * g.hx, g.y0 + b * g.hy, c * g.hz});
  return p;
}

const StaticVector<3> uniforms[] = {{0.0, 0.0, 1.7}, {0.4, -1.1, 2.3}};

TEST(VectorField_divFree, ReturnsAUniformFieldWithZeroJacobian) {
  for (StaticVector<3> const& V0 : uniforms) {
    SCOPED_TRACE(testing::Message() << "V = " << V0[0] << " " << V0[1] << " " << V0[2]);
    const auto B = make<VectorField_divFree>(grid, zlv_test::sample_vector(grid, [&](double, double, double) { return V0; }));
    EXPECT_EQ(B.get_Ax()(0, 0, 0), 0.0);
    EXPECT_EQ(B.get_Az()(0, 0, 0), 0.0);
    for (StaticVector<3> const& p : inside_points(grid)) {
      expect_near(B(p[0], p[1], p[2]), V0, 1e-12);
      expect_near(B.jacobian(p[0], p[1], p[2]), StaticMatrix(), 1e-10);
    }
  }
}

TEST(VectorField_curlFree, ReturnsAUniformFieldFromMinusItsPotential) {
  for (StaticVector<3> const& V0 : uniforms) {
    SCOPED_TRACE(testing::Message() << "V = " << V0[0] << " " << V0[1] << " " << V0[2]);
    const auto E = make<VectorField_curlFree>(grid, zlv_test::sample_vector(grid, [&](double, double, double) { return V0; }));
    for (std::size_t i = 0; i < grid.nx; ++i)
      for (std::size_t j = 0; j < grid.ny; ++j)
        for (std::size_t k = 0; k < grid.nz; ++k)
          EXPECT_NEAR(E.get_mesh()(i, j, k), -dot(V0, grid.from_first(i, j, k)), 1e-13);
    EXPECT_EQ(E.get_mesh()(0, 0, 0), 0.0);
    for (StaticVector<3> const& p : inside_points(grid)) {
      const StaticVector<3> e = E(p[0], p[1], p[2]);
      expect_near(e, V0, 1e-12);
      EXPECT_EQ(E.grad(p[0], p[1], p[2]), -e);  // the base's grad is grad phi
      expect_near(E.jacobian(p[0], p[1], p[2]), StaticMatrix(), 1e-10);
    }
  }
}

// V = (x, 0, 0), div V = 1.  Its radial-gauge potential is quadratic in t
// along each path, so the trapezoid rule with N samples gives by hand
//   A = (0, -rz, ry) (x0/2 + rx/3 + rx/(6 (N-1)^2)),
// r from the first node.  curl A is divergence-free (trace of the Jacobian
// zero to rounding) and, by the homotopy formula, close to V - r/3, far from V.
TEST(VectorField_divFree, DivergentFieldGivesADivergenceFreeField) {
  const Grid g{9, 8, 10, 1.0, -1.0, 0.5, 0.5, 0.5};
  const auto B = make<VectorField_divFree>(g, zlv_test::sample_vector(g, [](double x, double, double) {
                                             return StaticVector<3>(x, 0.0, 0.0);
                                           }));
  for (std::size_t i = 0; i < g.nx; ++i)
    for (std::size_t j = 0; j < g.ny; ++j)
      for (std::size_t k = 0; k < g.nz; ++k) {
        const StaticVector<3> r = g.from_first(i, j, k);
        const double n1 = static_cast<double>(line_integral::sample_count(i, j, k) - 1);
        const double s = g.x0 / 2 + r[0] / 3 + r[0] / (6 * n1 * n1);
        EXPECT_NEAR(B.get_Ax()(i, j, k), 0.0, 1e-14);
        EXPECT_NEAR(B.get_Ay()(i, j, k), -r[2] * s, 1e-12);
        EXPECT_NEAR(B.get_Az()(i, j, k), r[1] * s, 1e-12);
      }
  double largest_difference = 0;
  for (StaticVector<3> const& p : interior_points(g)) {
    SCOPED_TRACE(testing::Message() << "at " << p[0] << " " << p[1] << " " << p[2]);
    const StaticMatrix J = B.jacobian(p[0], p[1], p[2]);
    EXPECT_LT(std::fabs(J.trace()), 1e-13 * max_abs(J));
    const StaticVector<3> b = B(p[0], p[1], p[2]);
    const StaticVector<3> r = p - g.first();
    // Near the first node the paths have few samples: errors up to ~4 %.
    expect_near(b, StaticVector<3>(p[0], 0, 0) - r / 3.0, 0.1);
    largest_difference = std::fmax(largest_difference, norm(b - StaticVector<3>(p[0], 0, 0)));
  }
  EXPECT_GT(largest_difference, 0.5);
}

// V = (y, 0, 0) has curl (0, 0, -1).  The trapezoid is exact (V . r is
// linear in t), phi = -rx (y0 + ry/2), and the spline derivatives of this
// quadratic are exact in the interior cells: the curl-free field is the
// symmetric part (y0 + ry/2, rx/2, 0), its Jacobian [[0, 1/2, 0], [1/2, 0, 0], 0].
TEST(VectorField_curlFree, FieldWithCurlGivesItsSymmetricPart) {
  const auto E = make<VectorField_curlFree>(grid, zlv_test::sample_vector(grid, [](double, double y, double) {
                                              return StaticVector<3>(y, 0.0, 0.0);
                                            }));
  const StaticMatrix half(0, 0.5, 0, 0.5, 0, 0, 0, 0, 0);
  for (StaticVector<3> const& p : interior_points(grid)) {
    SCOPED_TRACE(testing::Message() << "at " << p[0] << " " << p[1] << " " << p[2]);
    const StaticVector<3> r = p - grid.first();
    expect_near(E(p[0], p[1], p[2]), {grid.y0 + r[1] / 2, r[0] / 2, 0.0}, 1e-12);
    expect_near(E.jacobian(p[0], p[1], p[2]), half, 1e-10);
  }
}

// Smooth fields: a curl-free one (gradient of a harmonic potential) for
// VectorField_curlFree, a divergence-free one with curl for
// VectorField_divFree; fields and Jacobians against the closed forms, the
// field errors falling about fourfold per halving of the spacing.
TEST(VectorFieldPotentials, SmoothFieldsConverge) {
  const double k = 0.15, kz = std::sqrt(2.0) * k;
  const auto gradient = [=](double x, double y, double z) {
    const double e = std::exp(kz * z);
    return StaticVector<3>(-k * std::sin(k * x) * std::cos(k * y) * e, -k * std::cos(k * x) * std::sin(k * y) * e,
                           kz * std::cos(k * x) * std::cos(k * y) * e);
  };
  const auto gradient_jacobian = [=](double x, double y, double z) {
    const double e = std::exp(kz * z), cx = std::cos(k * x), sx = std::sin(k * x), cy = std::cos(k * y),
                 sy = std::sin(k * y);
    return StaticMatrix(-k * k * cx * cy * e, k * k * sx * sy * e, -k * kz * sx * cy * e,  //
                        k * k * sx * sy * e, -k * k * cx * cy * e, -k * kz * cx * sy * e,  //
                        -k * kz * sx * cy * e, -k * kz * cx * sy * e, kz * kz * cx * cy * e);
  };
  // (sin ky, sin kz, sin kx): each component is independent of its own axis.
  const auto solenoidal = [=](double x, double y, double z) {
    return StaticVector<3>(std::sin(k * y), std::sin(k * z), std::sin(k * x));
  };
  const auto solenoidal_jacobian = [=](double x, double y, double z) {
    return StaticMatrix(0, k * std::cos(k * y), 0, 0, 0, k * std::cos(k * z), k * std::cos(k * x), 0, 0);
  };
  const StaticVector<3> probes[] = {{1.3, -0.7, 5.1}, {2.6, 2.1, 7.3}, {-0.4, 3.4, 6.2}};
  Grid g{9, 9, 9, -4.0, -4.0, 1.5, 1.5, 1.5};
  double previous[2] = {0, 0};
  for (int level = 0; level < 3; ++level, g = g.refined()) {
    const auto E = make<VectorField_curlFree>(g, zlv_test::sample_vector(g, gradient));
    const auto B = make<VectorField_divFree>(g, zlv_test::sample_vector(g, solenoidal));
    double error[2] = {0, 0}, jacobian_error[2] = {0, 0};
    for (StaticVector<3> const& p : probes) {
      error[0] = std::fmax(error[0], norm(E(p[0], p[1], p[2]) - gradient(p[0], p[1], p[2])));
      error[1] = std::fmax(error[1], norm(B(p[0], p[1], p[2]) - solenoidal(p[0], p[1], p[2])));
      const StaticMatrix dE = E.jacobian(p[0], p[1], p[2]), dB = B.jacobian(p[0], p[1], p[2]);
      const StaticMatrix tE = gradient_jacobian(p[0], p[1], p[2]), tB = solenoidal_jacobian(p[0], p[1], p[2]);
      for (std::size_t i = 0; i < 9; ++i) {
        jacobian_error[0] = std::fmax(jacobian_error[0], std::fabs(dE.data()[i] - tE.data()[i]));
        jacobian_error[1] = std::fmax(jacobian_error[1], std::fabs(dB.data()[i] - tB.data()[i]));
      }
    }
    if (level > 0) {
      for (int e = 0; e < 2; ++e) EXPECT_GT(previous[e] / error[e], 3.0) << "level " << level << " field " << e;
    }
    previous[0] = error[0];
    previous[1] = error[1];
    if (level == 2) {
      EXPECT_LT(error[0], 2e-3);
      EXPECT_LT(error[1], 2e-3);
      EXPECT_LT(jacobian_error[0], 2e-3);
      EXPECT_LT(jacobian_error[1], 2e-3);
    }
  }
}

TEST(VectorField_curlFree, JacobianIsSymmetric) {
  const auto E = make<VectorField_curlFree>(grid, zlv_test::sample_vector(grid, [](double x, double y, double z) {
                                              return StaticVector<3>(std::sin(y * z), x * x - z, std::cos(x + y));
                                            }));
  for (StaticVector<3> const& p : inside_points(grid)) {
    const StaticMatrix J = E.jacobian(p[0], p[1], p[2]);
    EXPECT_GT(max_abs(J), 0.0);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(J(i, j), J(j, i));
  }
}

TEST(VectorFieldPotentials, ZeroOutsideThePotentialMesh) {
  const auto V = zlv_test::sample_vector(grid, [](double x, double y, double z) { return StaticVector<3>(y, z, x); });
  const auto E = make<VectorField_curlFree>(grid, V);
  const auto B = make<VectorField_divFree>(grid, V);
  const StaticVector<3> l = grid.last();
  const double eps = 1e-9;
  const StaticVector<3> outside[] = {{grid.x0 - eps, 2.5, 1.0}, {l[0] + eps, 2.5, 1.0}, {-1.0, l[1] + eps, 1.0},
                                     {-1.0, 2.5, -eps},         {-1.0, 2.5, l[2] + eps}};
  for (StaticVector<3> const& p : outside) {
    EXPECT_EQ(E(p[0], p[1], p[2]), StaticVector<3>());
    EXPECT_EQ(E.jacobian(p[0], p[1], p[2]), StaticMatrix());
    EXPECT_EQ(B(p[0], p[1], p[2]), StaticVector<3>());
    EXPECT_EQ(B.jacobian(p[0], p[1], p[2]), StaticMatrix());
  }
}

// Rebuilding from the object's own potential meshes reads them before they
// change: the result equals a rebuild from copies.
TEST(VectorField_divFree, RebuildFromItsOwnMeshesAndNewSizes) {
  const auto V = zlv_test::sample_vector(grid, [](double x, double y, double z) {
    return StaticVector<3>(std::sin(y), z * x, std::cos(x * y));
  });
  auto B = make<VectorField_divFree>(grid, V);
  const Mesh3d ax = B.get_Ax(), ay = B.get_Ay(), az = B.get_Az();
  auto from_copies = B;
  from_copies.set_Vx_Vy_Vz(ax, ay, az);
  B.set_Vx_Vy_Vz(B.get_Ax(), B.get_Ay(), B.get_Az());
  EXPECT_EQ(std::memcmp(B.get_Ay().data(), from_copies.get_Ay().data(), ay.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(B.get_Az().data(), from_copies.get_Az().data(), az.size() * sizeof(double)), 0);
  // New sizes; the placement stays.
  const Grid small{4, 3, 5, grid.x0, grid.y0, grid.hx, grid.hy, grid.hz};
  const auto U = zlv_test::sample_vector(small, [](double, double, double) { return StaticVector<3>(0, 0, 2.0); });
  B.set_Vx_Vy_Vz(U[0], U[1], U[2]);
  EXPECT_EQ(B.get_Ax().size1(), 4u);
  EXPECT_EQ(B.get_Az().size3(), 5u);
  EXPECT_EQ(B.get_x0(), grid.x0);
  const StaticVector<3> l = small.last();
  expect_near(B(l[0], l[1], l[2]), {0, 0, 2.0}, 1e-12);
  EXPECT_EQ(B(l[0], l[1], l[2] + grid.hz), StaticVector<3>());
}

TEST(VectorFieldPotentials, CloneKeepsTheTypeAndIsIndependent) {
  const auto V = zlv_test::sample_vector(grid, [](double x, double, double) { return StaticVector<3>(x, 1.0, 0.0); });
  const auto E = make<VectorField_curlFree>(grid, V);
  ScalarField const& as_scalar = E;
  std::unique_ptr<ScalarField> c = as_scalar.clone();
  auto* ce = dynamic_cast<VectorField_curlFree*>(c.get());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ((*ce)(-1.0, 2.5, 1.0), E(-1.0, 2.5, 1.0));
  *ce = VectorField_curlFree();
  EXPECT_EQ((*ce)(-1.0, 2.5, 1.0), StaticVector<3>());
  expect_near(E(-1.0, 2.5, 1.0), {-1.0, 1.0, 0.0}, 1e-12);

  const auto B = make<VectorField_divFree>(grid, V);
  std::unique_ptr<VectorField_divFree> cb = B.clone();
  EXPECT_EQ((*cb)(-1.0, 2.5, 1.0), B(-1.0, 2.5, 1.0));
  *cb = VectorField_divFree();
  EXPECT_EQ((*cb)(-1.0, 2.5, 1.0), StaticVector<3>());
  EXPECT_NE(B(-1.0, 2.5, 1.0), StaticVector<3>());
}

TEST(VectorFieldPotentials, DoNotDependOnTheThreadCount) {
  const Grid g{10, 7, 8, -1.0, 0.5, 0.3, 0.4, 0.5};
  const auto V = zlv_test::sample_vector(g, [](double x, double y, double z) {
    return StaticVector<3>(std::sin(x + z), x * y - z, std::cos(y) * z);
  });
  const auto build = [&](std::size_t threads) {
    zlv_test::ThreadCount t(threads);
    return std::make_pair(make<VectorField_curlFree>(g, V), make<VectorField_divFree>(g, V));
  };
  const auto one = build(1), eight = build(8);
  const auto same = [](Mesh3d const& a, Mesh3d const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  EXPECT_TRUE(same(one.first.get_mesh(), eight.first.get_mesh()));
  EXPECT_TRUE(same(one.second.get_Ax(), eight.second.get_Ax()));
  EXPECT_TRUE(same(one.second.get_Ay(), eight.second.get_Ay()));
  EXPECT_TRUE(same(one.second.get_Az(), eight.second.get_Az()));
}

}  // namespace

namespace {

// The field of a magnetic dipole m at s below the mesh (units with
// mu0/4pi = 1): B = (3 (m . n) n - m)/d^3 = -grad psi, psi = m . d/d^3,
// d = r - s.  It is free of curl and divergence in the mesh, so the
// curl-free potential is psi - psi(first node) and both fields give B back.
// The errors (trilinear samples, trapezoid) are of second order: over two
// halvings of the spacing they fall more than tenfold (16 ideally; the
// ratio of single steps scatters as the sample counts jump).
TEST(VectorFieldPotentials, DipoleFieldAndItsScalarPotential) {
  const StaticVector<3> m(0.3, 0.0, 1.0), s(0.2, -0.1, -3.0);
  const auto psi = [&](StaticVector<3> const& r) {
    const StaticVector<3> d = r - s;
    return dot(m, d) / std::pow(norm(d), 3);
  };
  const auto B = [&](double x, double y, double z) {
    const StaticVector<3> d = StaticVector<3>(x, y, z) - s;
    const double r = norm(d);
    const StaticVector<3> n = d / r;
    return (3.0 * dot(m, n) * n - m) / (r * r * r);
  };
  const StaticVector<3> probes[] = {{0.3, -0.2, 1.1}, {1.2, 0.9, 2.6}, {-1.1, 1.4, 3.2}};
  const double B0 = norm(B(0.0, 0.0, 0.0));
  Grid g{17, 17, 17, -2.0, -2.0, 0.25, 0.25, 0.25};
  double coarsest[3] = {0, 0, 0};
  for (int level = 0; level < 3; ++level, g = g.refined()) {
    const auto V = zlv_test::sample_vector(g, B);
    const auto E = make<VectorField_curlFree>(g, V);
    const auto D = make<VectorField_divFree>(g, V);
    double scale = 0, error[3] = {0, 0, 0};  // potential at the nodes, both fields at the probes
    for (std::size_t i = 0; i < g.nx; ++i)
      for (std::size_t j = 0; j < g.ny; ++j)
        for (std::size_t k = 0; k < g.nz; ++k) {
          const double expected = psi(g.node(i, j, k)) - psi(g.first());
          scale = std::fmax(scale, std::fabs(expected));
          error[0] = std::fmax(error[0], std::fabs(E.get_mesh()(i, j, k) - expected));
        }
    for (StaticVector<3> const& p : probes) {
      error[1] = std::fmax(error[1], norm(E(p[0], p[1], p[2]) - B(p[0], p[1], p[2])));
      error[2] = std::fmax(error[2], norm(D(p[0], p[1], p[2]) - B(p[0], p[1], p[2])));
    }
    if (level == 0) std::copy(error, error + 3, coarsest);
    if (level == 2) {
      for (int e = 0; e < 3; ++e) EXPECT_GT(coarsest[e] / error[e], 10.0) << "error " << e;
      EXPECT_LT(error[0], 1e-3 * scale);
      EXPECT_LT(error[1], 2e-4 * B0);
      EXPECT_LT(error[2], 2e-4 * B0);
    }
  }
}

}  // namespace
