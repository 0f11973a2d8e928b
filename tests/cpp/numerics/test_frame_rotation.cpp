#include <gtest/gtest.h>

#include <cmath>

#include "numerics/frame.hpp"
#include "numerics/rotation.hpp"
#include "runtime/exception.hpp"

namespace {

const double pi = M_PI;
using V3 = StaticVector<3>;

StaticVector<3> direction(double theta, double phi) {
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

void expect_near(V3 const& a, V3 const& b, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

double quaternion_norm(Rotation const& R) { return norm(StaticVector<4>(R.w, R.x, R.y, R.z)); }

// Rodrigues' formula: v cos a + (n x v) sin a + n (n.v)(1 - cos a).
V3 rodrigues(V3 const& n, double a, V3 const& v) {
  return v * std::cos(a) + cross(n, v) * std::sin(a) + n * (dot(n, v) * (1 - std::cos(a)));
}

TEST(Rotation, AngleAxisAgainstRodrigues) {
  const V3 axis(1.0, -2.0, 0.5);  // not unit: normalised by angle_axis
  const V3 n = axis / norm(axis);
  const V3 v(0.3, 4.0, -1.2);
  for (double a : {0.0, 0.4, pi / 2, 2.5, pi, -1.3}) {
    const Rotation R = Rotation::angle_axis(a, axis);
    EXPECT_NEAR(quaternion_norm(R), 1, 1e-15);
    expect_near(R * v, rodrigues(n, a, v), 1e-14);
    expect_near(R.inverse_rotate(R * v), v, 1e-14);
    expect_near(R.inverse() * (R * v), v, 1e-14);
  }
  expect_near(Rotation::about_z(pi / 2) * V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 0.0), 1e-15);
  expect_near(Rotation::about_x(pi / 2) * V3(0.0, 1.0, 0.0), V3(0.0, 0.0, 1.0), 1e-15);
  expect_near(Rotation::about_y(pi / 2) * V3(0.0, 0.0, 1.0), V3(1.0, 0.0, 0.0), 1e-15);
  EXPECT_THROW(Rotation::angle_axis(1.0, V3()), ZLV::EXCEPTION);
}

TEST(Rotation, CompositionAppliesTheRightFactorFirst) {
  const Rotation A = Rotation::about_z(pi / 2), B = Rotation::about_x(pi / 2);
  const V3 y(0.0, 1.0, 0.0);
  expect_near((A * B) * y, A * (B * y), 1e-15);
  expect_near((A * B) * y, V3(0.0, 0.0, 1.0), 1e-15);   // y -x-> z -z-> z
  expect_near((B * A) * y, V3(-1.0, 0.0, 0.0), 1e-15);  // y -z-> -x -x-> -x
  Rotation C = A;
  C *= B;
  expect_near(C * y, (A * B) * y, 0);
}

TEST(Rotation, QuaternionConstructorNormalises) {
  const Rotation R(2, 0, 0, 2);  // a quarter turn about z
  EXPECT_NEAR(quaternion_norm(R), 1, 1e-15);
  expect_near(R * V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 0.0), 1e-15);
  EXPECT_NEAR(R.angle(), pi / 2, 1e-15);
  expect_near(R.axis(), V3(0.0, 0.0, 1.0), 1e-15);
  EXPECT_THROW(Rotation(0, 0, 0, 0), ZLV::EXCEPTION);
}

// rotation_between_directions must turn u1 into u2 with a unit quaternion, by
// the angle between them about an axis perpendicular to both.  Opposite
// directions need a half turn about an axis perpendicular to u1.
TEST(RotationBetweenDirections, TurnsDirectionOneIntoDirectionTwo) {
  struct Case {
    const char* name;
    double t1, p1, t2, p2;
  };
  const Case cases[] = {
      {"+z to +y", 0, 0, pi / 2, pi / 2},
      {"+x to +y", pi / 2, 0, pi / 2, pi / 2},
      {"equal", 1.1, 0.4, 1.1, 0.4},
      {"generic", 0.7, -2.1, 2.3, 0.9},
      {"small angle", 1.0, 1.0, 1.0 + 1e-7, 1.0 - 2e-7},
      {"+z to -z", 0, 0, pi, 0},
      {"-z to +z", pi, 0, 0, 0},
      {"+x to -x", pi / 2, 0, pi / 2, pi},
      {"-x to +x", pi / 2, pi, pi / 2, 0},
      {"+y to -y", pi / 2, pi / 2, pi / 2, -pi / 2},
      {"generic opposite", 0.7, -2.1, pi - 0.7, pi - 2.1},
      {"almost opposite", 0.7, -2.1, pi - 0.7 + 1e-9, pi - 2.1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Rotation R;
    rotation_between_directions(R, StaticVector<2>(c.t1, c.p1), StaticVector<2>(c.t2, c.p2));
    const V3 u1 = direction(c.t1, c.p1), u2 = direction(c.t2, c.p2);
    EXPECT_NEAR(quaternion_norm(R), 1, 1e-15);
    expect_near(R * u1, u2, 2e-15);
    const double angle = std::atan2(norm(cross(u1, u2)), dot(u1, u2));
    EXPECT_NEAR(R.angle(), angle, 1e-14);
    if (angle > 1e-6) {
      EXPECT_NEAR(dot(R.axis(), u1), 0, 1e-15);
      EXPECT_NEAR(dot(R.axis(), u2), 0, 1e-6);  // exact for non-opposite pairs, free for opposite ones
    }
  }
  // Opposite directions in the xy-plane turn about z.
  Rotation R;
  rotation_between_directions(R, pi / 2, 0, pi / 2, pi);
  EXPECT_NEAR(std::fabs(R.z), 1, 1e-15);
  EXPECT_EQ(R.w, 0);  // an exact half turn
  expect_near(rotation_between_directions({0.0, 0.0}, {0.0, 0.0}) * V3(1.0, 2.0, 3.0), V3(1.0, 2.0, 3.0), 0);
}

TEST(RotationBetweenDirections, PerpendicularCheckForOppositePairs) {
  // The half turn between +-z keeps nothing along z fixed: the axis lies in the xy-plane.
  for (auto c : {StaticVector<4>(0.0, 0.0, pi, 0.0), StaticVector<4>(pi, 0.3, 0.0, 0.0)}) {
    Rotation R;
    rotation_between_directions(R, c[0], c[1], c[2], c[3]);
    EXPECT_NEAR(R.w, 0, 1e-15);
    EXPECT_NEAR(R.z, 0, 1e-15);
    expect_near(R * V3(0.0, 0.0, 1.0), V3(0.0, 0.0, -1.0), 1e-15);
  }
}

TEST(CrossProductDirection, DirectionOfTheCrossProduct) {
  const StaticVector<2> pairs[][2] = {
      {{pi / 2, 0.0}, {pi / 2, pi / 2}},  // x cross y = +z
      {{pi / 2, pi / 2}, {0.0, 0.0}},     // y cross z = +x
      {{0.0, 0.0}, {pi / 2, 0.0}},        // z cross x = +y
      {{0.4, 2.0}, {2.9, -1.0}},
      {{0.4, 2.0}, {0.4 + 1e-8, 2.0}},    // nearly parallel: product along e_phi
  };
  for (auto const& p : pairs) {
    const V3 c = cross(direction(p[0][0], p[0][1]), direction(p[1][0], p[1][1]));
    const StaticVector<2> d = cross_product_direction(p[0], p[1]);
    expect_near(direction(d[0], d[1]), c / norm(c), 4e-16 / norm(c) + 1e-15);
  }
  const StaticVector<2> zero = cross_product_direction(StaticVector<2>(1.0, 2.0), StaticVector<2>(1.0, 2.0));
  EXPECT_EQ(zero[0], 0);
}

TEST(Frame, ConstructorsAndAxes) {
  const Frame f(0, 0, 0, pi / 2, 0, 0);
  expect_near(f.get_nx(), V3(0.0, 1.0, 0.0), 1e-15);
  expect_near(f.get_ny(), V3(-1.0, 0.0, 0.0), 1e-15);
  expect_near(f.get_nz(), V3(0.0, 0.0, 1.0), 1e-15);

  // qz(a) qy(b) qx(c) is the matrix product Rz(a) Ry(b) Rx(c); its columns are the axes.
  const double a = 0.3, b = -0.4, c = 1.1;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
               sc = std::sin(c);
  const double M[3][3] = {{ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc},
                          {sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc},
                          {-sb, cb * sc, cb * cc}};
  const Frame g(Vector3d(1, 2, 3), a, b, c);
  expect_near(g.get_nx(), V3(M[0][0], M[1][0], M[2][0]), 1e-15);
  expect_near(g.get_ny(), V3(M[0][1], M[1][1], M[2][1]), 1e-15);
  expect_near(g.get_nz(), V3(M[0][2], M[1][2], M[2][2]), 1e-15);
  expect_near(g.get_origin(), V3(1.0, 2.0, 3.0), 0);

  const Rotation R = g.get_rotation();
  expect_near(Frame(4, 5, 6, R).get_nx(), g.get_nx(), 0);
  expect_near(Frame(Vector3d(4, 5, 6), R).get_origin(), V3(4.0, 5.0, 6.0), 0);
  expect_near(Frame(R).get_origin(), V3(), 0);
  expect_near(Frame(Vector3d(7, 8, 9)).get_nz(), V3(0.0, 0.0, 1.0), 0);
}

TEST(Frame, CompositionAndInverse) {
  Frame f(1, 2, 3, 0, 0, 0);
  f *= Frame(1, 0, 0, 0, 0, 0);
  expect_near(f.get_origin(), V3(2.0, 2.0, 3.0), 0);

  const Frame F(10, -20, 5, 0.7, -0.2, 1.9), G(-3, 4, 8, -1.1, 0.5, 0.3);
  Frame H = F;
  H *= G;
  // A point of G seen from F's parent.
  const V3 x(0.5, -1.5, 2.0);
  expect_near(H.to_parent(x), F.to_parent(G.to_parent(x)), 1e-13);
  expect_near(H.to_local(H.to_parent(x)), x, 1e-13);
  expect_near(H.vector_to_local(H.vector_to_parent(x)), x, 1e-14);

  H /= F;  // G back
  expect_near(H.get_origin(), G.get_origin(), 1e-13);
  const Rotation Rh = H.get_rotation(), Rg = G.get_rotation();
  EXPECT_NEAR(Rh.w, Rg.w, 1e-15);
  EXPECT_NEAR(Rh.x, Rg.x, 1e-15);
  EXPECT_NEAR(Rh.y, Rg.y, 1e-15);
  EXPECT_NEAR(Rh.z, Rg.z, 1e-15);

  const Frame I = F / F;
  expect_near(I.get_origin(), V3(), 1e-14);
  EXPECT_NEAR(I.get_rotation().w, 1, 1e-15);
}

}  // namespace
