// The fields of a plasma's own charge and current: Gauss's and Ampere's
// laws for a long uniform cylinder, the potentials of plasmas at rest and in
// uniform motion, the screened kernel against its closed form, and the
// switch between the kernels at a plasma parameter of 1.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "plasma/plasma.hpp"
#include "support/seeded_threads.hpp"

namespace {

constexpr double eps0_SI = 8.8541878128e-12, e_SI = 1.602176634e-19, c_SI = 299792458;
constexpr double mu0_SI = 1.25663706212e-6;
constexpr double pi = 3.141592653589793;

class PlasmaSelfFields : public zlv_test::SeededTest<3> {};

// A uniform electron cylinder of radius a_mm along z inside a box of
// half-width 2 a, every node inside the circle at density n, moving with
// beta along z.
Plasma cylinder(double a_mm, double L_mm, double n, double beta, std::size_t Nt, std::size_t Nz) {
  Plasma p(L_mm / 1000, 2 * a_mm / 1000, 2 * a_mm / 1000);
  Mesh3d N(Nt, Nt, Nz), V0(Nt, Nt, Nz), Vz(Nt, Nt, Nz);
  const double h = 4 * a_mm / double(Nt - 1);
  for (std::size_t i = 0; i < Nt; ++i)
    for (std::size_t j = 0; j < Nt; ++j) {
      const double x = double(i) * h - 2 * a_mm, y = double(j) * h - 2 * a_mm;
      const bool inside = x * x + y * y < a_mm * a_mm;
      for (std::size_t k = 0; k < Nz; ++k) {
        N(i, j, k) = inside ? n : 0;
        Vz(i, j, k) = beta;
      }
    }
  p.set_plasma_mesh(N, V0, V0, Vz);
  return p;
}

}  // namespace

TEST_F(PlasmaSelfFields, UniformCylinderObeysGaussAndAmpere) {
  // Inside a long uniform cylinder of charge density rho moving with v along
  // z: E_r = rho r/(2 eps0), B_theta = mu0 rho v r/2, less the part of the
  // infinite cylinder beyond the ends, a^2/(2 h^2) at the mid-plane (h the
  // half length).
  const double a = 1.0, L = 20.0, n = 1e15, beta = 0.3;
  const Plasma p = cylinder(a, L, n, beta, 33, 81);
  const auto fields = p.get_self_fields();
  const double rho = -e_SI * n;  // C/m^3
  const double end_correction = 1 - a * a / (2 * (L / 2) * (L / 2));
  for (double r : {0.25, 0.5}) {  // mm
    const double Er = rho * r / 1000 / (2 * eps0_SI) * end_correction;        // V/m
    const double Bt = mu0_SI * rho * beta * c_SI * r / 1000 / 2 * end_correction;  // T
    const auto Ex = fields.first.get_field(r, 0, L / 2, 0);
    const auto Ey = fields.first.get_field(0, r, L / 2, 0);
    EXPECT_NEAR(Ex.first[0], Er, 0.01 * std::fabs(Er)) << r;
    EXPECT_NEAR(Ey.first[1], Er, 0.01 * std::fabs(Er)) << r;
    EXPECT_NEAR(Ex.first[2], 0, 1e-3 * std::fabs(Er));
    const auto Bx = fields.second.get_field(r, 0, L / 2, 0);
    const auto By = fields.second.get_field(0, r, L / 2, 0);
    EXPECT_NEAR(Bx.second[1], Bt, 0.01 * std::fabs(Bt)) << r;
    EXPECT_NEAR(By.second[0], -Bt, 0.01 * std::fabs(Bt)) << r;
    // The fields of a uniformly moving charge: B = v x E/c^2.
    EXPECT_NEAR(Bx.second[1], beta / c_SI * Ex.first[0], 1e-6 * std::fabs(Bt));
  }
}

TEST_F(PlasmaSelfFields, PotentialsOfPlasmasAtRestAndInUniformMotion) {
  struct Case {
    double beta_z;
    double Q;
  };
  for (Case c : {Case{0.0, -1}, Case{0.4, -1}, Case{0.4, 1}}) {
    Plasma p(0.01, 0.002, 0.003, 1e14, c.beta_z);
    p.set_plasma_mesh(6, 7, 8, 1e14, 0, 0, c.beta_z);
    p.set_Q(c.Q);
    const auto fields = p.get_self_fields();
    const Mesh3d phi = fields.first.get_Phi();
    const Mesh3d Az = fields.second.get_Az(), Ax = fields.second.get_Ax();
    ASSERT_EQ(phi.size1(), 6u);
    ASSERT_EQ(phi.size3(), 8u);
    for (std::size_t e = 0; e < phi.size(); ++e) {
      // Electrons: a negative potential everywhere; positive charges the opposite.
      EXPECT_GT(c.Q * phi.data()[e], 0);
      EXPECT_EQ(Ax.data()[e], 0);
      // A [T m] = phi beta/c: the map holds A in T um.
      EXPECT_NEAR(Az.data()[e] * 1e-6, phi.data()[e] * c.beta_z / c_SI, 1e-12 * std::fabs(phi.data()[e]) / c_SI);
    }
    // The maps sit on the plasma's box.
    EXPECT_DOUBLE_EQ(fields.first.get_x0(), -0.002);
    EXPECT_DOUBLE_EQ(fields.first.get_y0(), -0.003);
    EXPECT_DOUBLE_EQ(fields.first.get_hx(), 0.004 / 5);
    EXPECT_DOUBLE_EQ(fields.first.get_hz(), 0.01 / 7);
    EXPECT_DOUBLE_EQ(fields.first.get_length(), 0.01);
    EXPECT_DOUBLE_EQ(fields.second.get_x0(), -0.002);
    EXPECT_DOUBLE_EQ(fields.second.get_length(), 0.01);
  }
  // An empty plasma has no fields.
  Plasma empty(0.01, 0.002, 0.002);
  const auto none = empty.get_self_fields();
  EXPECT_EQ(none.first.get_field(0.1, 0.2, 5, 0).first[0], 0);
  EXPECT_EQ(none.second.get_field(0.1, 0.2, 5, 0).second[1], 0);
}

TEST_F(PlasmaSelfFields, YukawaKernelFallsAsTheScreenedPotential) {
  // Far from the origin cell the kernel is exp(-r/lambda)/(4 pi r).
  const std::size_t N = 16;
  GreensFunction::GreenMesh G(2 * N, 2 * N, 2 * N);
  const double h = 0.1, lambda = 0.4;  // mm
  GreensFunction::compute_yukawa_mesh(G, lambda, h, h, h);
  struct Node {
    std::size_t a, b, c;
  };
  for (Node q : {Node{8, 0, 0}, Node{5, 6, 7}, Node{0, 12, 3}, Node{32 - 8, 0, 0}}) {
    const double x = double(std::min(q.a, 2 * N - q.a)) * h, y = double(q.b) * h, z = double(q.c) * h;
    const double r = std::sqrt(x * x + y * y + z * z);
    const double closed = std::exp(-r / lambda) / (4 * pi * r);
    EXPECT_NEAR(G(q.a, q.b, q.c), closed, 2e-3 * closed) << q.a << " " << q.b << " " << q.c;
  }
  // Finite at the origin, below the Coulomb cell average there.
  EXPECT_GT(G(0, 0, 0), 0);
  EXPECT_LT(G(0, 0, 0), 0.18940054 / h * 1.0001);
  GreensFunction::compute_yukawa_mesh(G, 0.0, h, h, h);
  EXPECT_EQ(G(3, 2, 1), 0);
}

TEST_F(PlasmaSelfFields, KernelSwitchesToYukawaAbovePlasmaParameterOne) {
  // Just below 1: the Coulomb kernel; just above: the screened one.  Far
  // from a small Gaussian ball of charge each potential is the direct sum of
  // its node charges with the point kernel, 1/(4 pi eps0 d) or
  // exp(-d/lambda)/(4 pi eps0 d).  A dilute plasma, so that lambda =
  // (Lambda/n)^(1/3) is some millimetres.
  const double n0 = 1 / 6.4e-8;
  const std::size_t Nt = 21;  // 1 mm spacing over 20 mm
  Mesh3d N(Nt, Nt, Nt), V0(Nt, Nt, Nt);
  for (std::size_t i = 0; i < Nt; ++i)
    for (std::size_t j = 0; j < Nt; ++j)
      for (std::size_t k = 0; k < Nt; ++k) {
        const double r2 = std::pow(double(i) - 10, 2) + std::pow(double(j) - 10, 2) + std::pow(double(k) - 8, 2);
        N(i, j, k) = r2 < 16 ? n0 * std::exp(-r2 / (2 * 1.5 * 1.5)) : 0;
      }
  auto potential = [&](double Lambda, std::string& line, double& lambda_mm) {
    Plasma p(0.02, 0.01, 0.01);
    p.set_plasma_mesh(N, V0, V0, V0);
    // A temperature that gives the mean plasma parameter Lambda.
    const Plasma probe = p;
    const double P1 = probe.get_average_plasma_parameter();  // at T = 0: 0
    EXPECT_EQ(P1, 0);
    p.set_temperature(1, 1);
    const double T = std::pow(Lambda / p.get_average_plasma_parameter(), 2.0 / 3.0);  // Lambda ~ T^(3/2)
    p.set_temperature(T, T);
    EXPECT_NEAR(p.get_average_plasma_parameter(), Lambda, 1e-9 * Lambda);
    lambda_mm = p.get_average_debye_length() * 1000;
    setenv("DEBUG", "1", 1);
    ::testing::internal::CaptureStdout();
    const auto fields = p.get_self_fields();
    line = ::testing::internal::GetCapturedStdout();
    unsetenv("DEBUG");
    return fields.first.get_Phi()(10, 10, 20);  // 12 mm from the centre of the ball
  };
  auto direct = [&](double lambda_mm) {
    double phi = 0;
    for (std::size_t i = 0; i < Nt; ++i)
      for (std::size_t j = 0; j < Nt; ++j)
        for (std::size_t k = 0; k < Nt; ++k) {
          if (N(i, j, k) == 0) continue;
          const double q = -N(i, j, k) * 1e-9 * e_SI;  // 1 mm^3 cells, C
          const double d = std::sqrt(std::pow(double(i) - 10, 2) + std::pow(double(j) - 10, 2) +
                                     std::pow(double(k) - 20, 2)) / 1000;  // m
          phi += q / (4 * pi * eps0_SI * d) * (lambda_mm > 0 ? std::exp(-d * 1000 / lambda_mm) : 1);
        }
    return phi;
  };
  std::string below, above;
  double lambda_below, lambda_above;
  const double coulomb = potential(0.999, below, lambda_below);
  const double yukawa = potential(1.001, above, lambda_above);
  EXPECT_EQ(below, "info: using Coulomb potential\n");
  EXPECT_EQ(above, "info: using Yukawa potential\n");
  const double coulomb_direct = direct(0), yukawa_direct = direct(lambda_above);
  EXPECT_NEAR(coulomb, coulomb_direct, 0.005 * std::fabs(coulomb_direct));
  EXPECT_NEAR(yukawa, yukawa_direct, 0.02 * std::fabs(yukawa_direct));
  EXPECT_LT(std::fabs(yukawa), 0.5 * std::fabs(coulomb));  // screened

  // Without DEBUG nothing is written.
  Plasma quiet(0.01, 0.002, 0.002, 1e14);
  ::testing::internal::CaptureStdout();
  quiet.get_self_fields();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PlasmaSelfFields, SingleNodeAxesAreRefused) {
  Plasma p(0.01, 0.002, 0.002, 1e14);
  p.set_nsteps(1);
  EXPECT_THROW(p.get_self_fields(), ZLV::EXCEPTION);
}
