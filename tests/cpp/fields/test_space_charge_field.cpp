// The frozen space-charge field map in C++: Gauss's law for its near and far
// fields against the charge of the particles, copies and visitors.  Its
// closed-form fields, slices and queries are tested from Python
// (tests/python/test_space_charge_field.py).

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <gsl/gsl_integration.h>

#include "beam/bunch6dt.hpp"
#include "fields/space_charge_field.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"
#include "support/seeded_threads.hpp"

namespace {

// A Gaussian bunch of electrons (sigma 1, 1.5, 2 mm) at rest, 1e9 in all.
Bunch6dT gaussian_bunch(std::size_t n) {
  Bunch6dT b(n);
  std::mt19937_64 gen(99);
  std::normal_distribution<double> g(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e9 / double(n);
    p.X = g(gen);
    p.Y = 1.5 * g(gen);
    p.Z = 2 * g(gen);
  }
  return b;
}

// eps0 times the flux of E (V/m) out of the box |x| <= a sx, |y| <= a sy,
// |z| <= a sz (mm), in elementary charges: 12-point Gauss-Legendre rules on
// every face.
double enclosed_charge(SpaceCharge_Field const& f, double a) {
  const double half[3] = {a * 1.0, a * 1.5, a * 2.0};
  gsl_integration_glfixed_table* t = gsl_integration_glfixed_table_alloc(12);
  double flux = 0;
  for (int axis = 0; axis < 3; ++axis)
    for (int side = -1; side <= 1; side += 2)
      for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j) {
          double u, wu, v, wv;
          const double hu = half[(axis + 1) % 3], hv = half[(axis + 2) % 3];
          gsl_integration_glfixed_point(-hu, hu, i, &u, &wu, t);
          gsl_integration_glfixed_point(-hv, hv, j, &v, &wv, t);
          double p[3];
          p[axis] = side * half[axis];
          p[(axis + 1) % 3] = u;
          p[(axis + 2) % 3] = v;
          flux += side * wu * wv * f.get_field(p[0], p[1], p[2], 0).first[axis];
        }
  gsl_integration_glfixed_table_free(t);
  return flux * 1e-6 * ZLV::eps0 * ZLV::C;  // mm^2 -> m^2, C -> e
}

TEST(SpaceChargeField, GaussLawForTheNearAndTheFarField) {
  zlv_test::ThreadCount threads(3);
  const Bunch6dT bunch = gaussian_bunch(200000);
  const SpaceCharge_Field f(bunch, 32, 32, 32);
  struct Case { double a, tolerance; };
  // Boxes of a sigma: inside the mesh box (near field) round most of the
  // charge; outside it (the far field: node sums beside the box, the series
  // far away).
  for (Case c : {Case{4.0, 2e-3}, Case{8.0, 2e-3}, Case{40.0, 1e-4}}) {
    double inside = 0;
    for (std::size_t i = 0; i < bunch.size(); ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (std::fabs(p.X) <= c.a && std::fabs(p.Y) <= 1.5 * c.a && std::fabs(p.Z) <= 2 * c.a) inside += p.Q * p.N;
    }
    EXPECT_NEAR(enclosed_charge(f, c.a) / inside, 1.0, c.tolerance) << c.a;
  }
}

struct CountingVisitor : Visitor {
  int elements = 0;
  void visit(Element*) override { ++elements; }
};
struct CountingConstVisitor : ConstVisitor {
  int elements = 0;
  void visit(Element const*) override { ++elements; }
};

TEST(SpaceChargeField, CopiesAreDeepAndVisitorsSeeAnElement) {
  const Bunch6dT bunch = gaussian_bunch(2000);
  auto f = std::make_shared<SpaceCharge_Field>(bunch, 8, 8, 8, 2);
  const std::shared_ptr<Element> c = f->clone();
  auto copy = std::dynamic_pointer_cast<SpaceCharge_Field>(c);
  ASSERT_TRUE(copy);
  f.reset();
  const auto field = copy->get_field(0.3, -0.2, 0.1, 0);
  const SpaceCharge_Field again(bunch, 8, 8, 8, 2);
  EXPECT_EQ(field.first, again.get_field(0.3, -0.2, 0.1, 7.0).first);
  EXPECT_EQ(copy->get_length(), 0.0);
  EXPECT_EQ(copy->get_velocity_slices(), 2u);
  // Sizes of 0 mean 16 nodes (FFTs of 32^3).
  const SpaceCharge_Field sixteen(bunch, 0, 0, 0);
  EXPECT_EQ(sixteen.get_Nx() * 1000000 + sixteen.get_Ny() * 1000 + sixteen.get_Nz(), 16016016u);
  EXPECT_EQ(sixteen.get_slices().front().potentials.size1(), 16u);
  EXPECT_EQ(sixteen.get_velocity_slices(), 1u);
  CountingVisitor v;
  CountingConstVisitor cv;
  copy->accept_(v);
  static_cast<SpaceCharge_Field const&>(*copy).accept_(cv);
  EXPECT_EQ(v.elements, 1);
  EXPECT_EQ(cv.elements, 1);
}

}  // namespace
