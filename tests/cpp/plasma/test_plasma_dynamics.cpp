// The plasma as a fluid: the time step (at rest, drifting, turning in a
// magnetic field, under kicks), the semi-Lagrangian transport, the
// projection, and the refused inputs that leave the plasma unchanged.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plasma/plasma.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/seeded_threads.hpp"

namespace {

using V3 = StaticVector<3>;
constexpr double me = 0.51099895;

class PlasmaDynamics : public zlv_test::SeededTest<3> {};

Plasma::KickMesh zero_kicks(Plasma const& p) { return Plasma::KickMesh(p.get_Nx(), p.get_Ny(), p.get_Nz()); }

// The density-weighted mean z (mm) over the nodes.
double centroid_z(Plasma const& p) {
  double sum = 0, W = 0;
  const double hz = p.get_length() * 1000 / double(p.get_Nz() - 1);
  for (std::size_t i = 0; i < p.get_Nx(); ++i)
    for (std::size_t j = 0; j < p.get_Ny(); ++j)
      for (std::size_t k = 0; k < p.get_Nz(); ++k) {
        const double n = p.get_mesh()(i, j, k).density;
        sum += n * double(k) * hz;
        W += n;
      }
  return sum / W;
}

// A plasma of Nx x Ny x Nz nodes with a Gaussian density bump along z
// (rms sigma_mm, centred at z0_mm) and the velocity (0, 0, beta).
Plasma bump(std::size_t Nx, std::size_t Nz, double L_m, double z0_mm, double sigma_mm, double beta) {
  Plasma p(L_m, 0.002, 0.002);
  Mesh3d N(Nx, Nx, Nz), V0(Nx, Nx, Nz), Vz(Nx, Nx, Nz);
  const double hz = L_m * 1000 / double(Nz - 1);
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Nx; ++j)
      for (std::size_t k = 0; k < Nz; ++k) {
        const double u = (double(k) * hz - z0_mm) / sigma_mm;
        N(i, j, k) = 1e14 * std::exp(-u * u / 2);
        Vz(i, j, k) = beta;
      }
  p.set_plasma_mesh(N, V0, V0, Vz);
  return p;
}

}  // namespace

TEST_F(PlasmaDynamics, PlasmaAtRestStaysPutOverManySteps) {
  // Uniform, and with a density gradient linear in x and z: the interpolation
  // reproduces both, so nothing may move a plasma at rest (also not its last
  // nodes).
  Plasma p(0.02, 0.004, 0.003);
  const std::size_t Nx = 10, Ny = 10, Nz = 20;
  Mesh3d N(Nx, Ny, Nz), V0(Nx, Ny, Nz);
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Ny; ++j)
      for (std::size_t k = 0; k < Nz; ++k) N(i, j, k) = 1e14 * (1 + 0.1 * double(i) + 0.05 * double(k));
  p.set_plasma_mesh(N, V0, V0, V0);
  const Plasma::KickMesh kicks = zero_kicks(p);
  for (int step = 0; step < 50; ++step) p.apply_momentum_through_dt(kicks, 10.0);
  ASSERT_EQ(p.get_Nx(), Nx);
  ASSERT_EQ(p.get_Ny(), Ny);
  ASSERT_EQ(p.get_Nz(), Nz);
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Ny; ++j)
      for (std::size_t k = 0; k < Nz; ++k) {
        Plasma::Cell const& c = p.get_mesh()(i, j, k);
        EXPECT_NEAR(c.density, N(i, j, k), 1e-12 * N(i, j, k)) << i << " " << j << " " << k;
        EXPECT_EQ(c.Px, 0);
        EXPECT_EQ(c.Pz, 0);
      }
  // The same for the transport.
  for (int step = 0; step < 10; ++step) p.advect(10.0);
  EXPECT_NEAR(p.get_mesh()(Nx - 1, Ny - 1, Nz - 1).density, N(Nx - 1, Ny - 1, Nz - 1), 1e-12 * N(0, 0, 0));
}

TEST_F(PlasmaDynamics, UniformDriftCarriesTheDensityProfileByVt) {
  // A bump well inside a long box drifts with beta: after n steps of dt its
  // centroid has moved by beta c t, both through the time step and through
  // the transport.
  const double beta = 0.2, dt = 3.0;  // mm/c
  const int steps = 40;
  for (bool time_step : {true, false}) {
    Plasma p = bump(4, 201, 0.4, 120, 15, beta);  // hz = 2 mm
    const double z0 = centroid_z(p);
    const Plasma::KickMesh kicks = zero_kicks(p);
    for (int s = 0; s < steps; ++s) {
      if (time_step)
        p.apply_momentum_through_dt(kicks, dt);
      else
        p.advect(dt);
    }
    EXPECT_NEAR(centroid_z(p) - z0, beta * dt * steps, 1e-6) << (time_step ? "time step" : "advect");
    EXPECT_NEAR(p.get_velocity(0, 0, 200)[2], beta, 1e-14);
  }
}

TEST_F(PlasmaDynamics, MagneticFieldAlongZTurnsMomentaByTheCyclotronAngle) {
  // dP/dt = q v x B: the transverse momentum of every electron turns by
  // omega t, omega = q B/(gamma m) (SI), clockwise about +z for q B > 0.
  const double Bz = 0.05, dt = 50.0, beta_x = 0.1;
  Plasma p(0.1, 0.01, 0.01);
  p.set_plasma_mesh(6, 6, 6, 1e14, beta_x, 0, 0);
  p.set_static_Bfield(0, 0, Bz);
  const double gamma = 1 / std::sqrt(1 - beta_x * beta_x);
  const double q = -1.602176634e-19, m = 9.1093837015e-31, c = 299792458;
  const double omega = q * Bz / (gamma * m);  // rad/s
  const double angle = omega * dt / 1000 / c;
  const double P0 = me * gamma * beta_x;
  p.apply_momentum_through_dt(zero_kicks(p), dt);
  Plasma::Cell const& cell = p.get_mesh()(2, 3, 3);  // interior: its departure point is inside
  EXPECT_NEAR(cell.Px, P0 * std::cos(angle), 1e-9 * P0);
  EXPECT_NEAR(cell.Py, -P0 * std::sin(angle), 1e-9 * P0);
  EXPECT_NEAR(cell.density, 1e14, 1e-6 * 1e14);
}

TEST_F(PlasmaDynamics, KicksActAsAUniformForceOverTheStep) {
  // A kick dP over dt on a plasma at rest: momentum dP and, from rest under
  // a constant force, the displacement of the uniformly accelerated particle.
  Plasma p(0.2, 0.01, 0.01);
  p.set_plasma_mesh(5, 5, 9, 1e14, 0, 0, 0);
  Plasma::KickMesh kicks = zero_kicks(p);
  const double dP = 1e-4;  // MeV/c along z
  for (auto& k : kicks) k = V3(0, 0, dP);
  p.apply_momentum_through_dt(kicks, 20.0);
  Plasma::Cell const& c = p.get_mesh()(2, 2, 4);
  EXPECT_NEAR(c.Pz, dP, 1e-12);
  EXPECT_NEAR(c.Px, 0, 1e-18);

  // A neutral species takes the same kick (no field, the same force).
  Plasma n(0.2, 0.01, 0.01);
  n.set_plasma_mesh(5, 5, 9, 1e14, 0, 0, 0);
  n.set_Q(0);
  n.set_static_Bfield(0, 0, 1);
  n.apply_momentum_through_dt(kicks, 20.0);
  EXPECT_NEAR(n.get_mesh()(2, 2, 4).Pz, dP, 1e-12);
  // dt = 0 is an impulse: the momentum changes, nothing moves.
  Plasma i(0.2, 0.01, 0.01);
  i.set_plasma_mesh(5, 5, 9, 1e14, 0, 0, 0);
  i.apply_momentum_through_dt(kicks, 0.0);
  EXPECT_EQ(i.get_mesh()(4, 4, 8).Pz, dP);
  EXPECT_EQ(i.get_mesh()(4, 4, 8).density, 1e14);
}

TEST_F(PlasmaDynamics, NonFiniteKickIsRefusedWithThePositionOfTheFirstNode) {
  Plasma p(0.3, 0.01, 0.01, 1e14, 0.1);
  p.set_plasma_mesh(9, 4, 4, 1e14, 0, 0, 0.1);  // 9 planes: three parts of three
  Plasma::KickMesh kicks = zero_kicks(p);
  kicks(7, 1, 2) = V3(0, std::nan(""), 0);        // last part
  kicks(4, 0, 3) = V3(std::numeric_limits<double>::infinity(), 0, 0);  // middle part: the first node
  const Plasma::Cell before = p.get_mesh()(4, 0, 3);
  EXPECT_THROW(p.apply_momentum_through_dt(kicks, 5.0), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "Nan in Electron Coooling computation (mesh) @ S = 300 mm");
  EXPECT_EQ(p.get_mesh()(4, 0, 3).Pz, before.Pz);
  EXPECT_EQ(p.get_mesh()(4, 0, 3).density, before.density);

  Plasma::KickMesh wrong(9, 4, 5);
  EXPECT_THROW(p.apply_momentum_through_dt(wrong, 5.0), ZLV::EXCEPTION);
  EXPECT_NE(ZLV::last_error_line().find("a kick mesh of 9 x 4 x 4 nodes, not 9 x 4 x 5"), std::string::npos);
  EXPECT_THROW(p.apply_momentum_through_dS(zero_kicks(p), 5.0), ZLV::EXCEPTION);
  EXPECT_NE(ZLV::last_error_line().find("apply_momentum_through_dS() is not available"), std::string::npos);
  EXPECT_EQ(p.get_mesh()(4, 0, 3).Pz, before.Pz);
}

TEST_F(PlasmaDynamics, AdvectWarnsOnceWhenTheDeparturePointsDoNotSettle) {
  // beta_z linear in z: the fixed-point map d -> dt beta(z - d) contracts
  // only while dt |d beta/dz| < 1.
  const std::size_t Nz = 21;
  const double L_mm = 100;
  auto build = [&] {
    Plasma p(L_mm / 1000, 0.002, 0.002);
    Mesh3d N(3, 3, Nz), V0(3, 3, Nz), Vz(3, 3, Nz);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          N(i, j, k) = 1e14;
          Vz(i, j, k) = 0.5 * (double(k) / double(Nz - 1) - 0.5);  // slope 0.5/L per mm
        }
    p.set_plasma_mesh(N, V0, V0, Vz);
    return p;
  };
  const std::uint64_t warnings_before = ZLV::error_line_count();
  ZLV::warning(0);
  ::testing::internal::CaptureStderr();
  Plasma settled = build();
  settled.advect(0.0);
  settled.advect(L_mm);  // dt slope 0.5: contracts
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("didn't reach convergence"), std::string::npos);
  ::testing::internal::CaptureStderr();
  Plasma unsettled = build();
  unsettled.advect(4 * L_mm);  // dt slope 2: does not settle at most nodes
  const std::string warned = ::testing::internal::GetCapturedStderr();
  const std::string line = "warning: Plasma::advect() didn't reach convergence\n";
  ASSERT_NE(warned.find(line), std::string::npos);
  EXPECT_EQ(warned.find(line, warned.find(line) + 1), std::string::npos);  // once
  EXPECT_EQ(ZLV::error_line_count(), warnings_before);
}

TEST_F(PlasmaDynamics, ProjectionKeepsDensitiesAndADivergenceFreeFlow) {
  // A uniform flow has no divergence: the projection keeps it (up to the
  // discretisation) and never touches a density.
  Plasma p(0.05, 0.003, 0.003);
  Mesh3d N(8, 8, 8), Vx(8, 8, 8), Vy(8, 8, 8), Vz(8, 8, 8);
  for (std::size_t e = 0; e < N.size(); ++e) {
    N.data()[e] = 1e14 * double(1 + e % 7);
    Vx.data()[e] = 0.01;
    Vz.data()[e] = 0.2;
  }
  p.set_plasma_mesh(N, Vx, Vy, Vz);
  p.project();
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j)
      for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(p.get_mesh()(i, j, k).density, N(i, j, k));
        const V3 v = p.get_mesh()(i, j, k).velocity(me);
        EXPECT_NEAR(v[0], 0.01, 1e-9);
        EXPECT_NEAR(v[2], 0.2, 1e-9);
      }
}

TEST_F(PlasmaDynamics, OperationsThatNeedSpacingsRefuseSingleNodeAxes) {
  Plasma p(0.1, 0.01, 0.01, 1e14, 0.1);
  p.set_nsteps(1);
  ASSERT_EQ(p.get_Nz(), 1u);
  const Plasma::KickMesh kicks = zero_kicks(p);
  EXPECT_THROW(p.apply_momentum_through_dt(kicks, 1.0), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(),
            "Plasma::apply_momentum_through_dt() needs at least two nodes on each axis of the plasma mesh (it has 4 "
            "x 4 x 1)");
  EXPECT_THROW(p.advect(1.0), ZLV::EXCEPTION);
  EXPECT_THROW(p.project(), ZLV::EXCEPTION);
  Plasma flat(0.1, 0.0, 0.01, 1e14);
  EXPECT_THROW(flat.advect(1.0), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "Plasma::advect() needs a plasma box of positive, finite radii and length");
  EXPECT_EQ(p.get_Nz(), 1u);
  EXPECT_DOUBLE_EQ(p.get_density(0, 0, 50), 1e14);
}
