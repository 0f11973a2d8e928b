// The particle-in-cell engine: set-up, copies and assignment, velocity
// slices, the cathode mirror (against pair sums of the bunch and its image),
// and the particle-to-particle engine's own pair numbering and softening.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "space_charge/engine_fixtures.hpp"
#include "space_charge/space_charge_constants.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"
#include "support/seeded_threads.hpp"

namespace {

using zlv_test::ball;
using zlv_test::max_abs;
using zlv_test::max_diff;

class QuietErrors : public ::testing::Test {
 protected:
  void SetUp() override { ZLV::quiet = true; }
  void TearDown() override { ZLV::quiet = false; }
};

// ---------------------------------------------------------------- set-up

TEST(SpaceChargePIC, SizesSettingsCopiesAndAssignment) {
  SpaceCharge_PIC_FreeSpace zero(0, 0, 0);
  EXPECT_EQ(zero.get_Nx(), 16u);
  EXPECT_EQ(zero.get_Nz(), 16u);
  SpaceCharge_PIC_FreeSpace small(8, 4, 2);
  EXPECT_EQ(small.get_Ny(), 4u);

  SpaceCharge_PIC_FreeSpace a(16, 16, 16), b(32, 32, 8);
  a.set_smooth(1.5);
  a.set_velocity_slices(4);
  a.set_mirror(0.1);
  const SpaceCharge_PIC_FreeSpace copy(a);  // only the mesh size
  EXPECT_EQ(copy.get_Nx(), 16u);
  EXPECT_EQ(copy.get_smooth(), 0);
  EXPECT_EQ(copy.get_velocity_slices(), 1u);
  EXPECT_TRUE(std::isnan(copy.get_mirror()(0, 0)));

  a = b;  // b's size, a's own settings
  EXPECT_EQ(a.get_Nx(), 32u);
  EXPECT_EQ(a.get_Nz(), 8u);
  EXPECT_EQ(a.get_smooth(), 1.5);
  EXPECT_EQ(a.get_velocity_slices(), 4u);
  EXPECT_EQ(a.get_mirror()(0, 2), 100.0);
  SpaceCharge_PIC_FreeSpace& self = a;
  a = self;
  EXPECT_EQ(a.get_Nx(), 32u);
  EXPECT_EQ(a.get_smooth(), 1.5);

  a.set_velocity_slices(0);
  EXPECT_EQ(a.get_velocity_slices(), 1u);

  // The kernels' lengths: 1 mm for the template engines, 1 m for the named ones.
  SpaceCharge_PIC_LongCylinder pipe(8, 8, 8);
  EXPECT_EQ(pipe.get_aperture(), 1.0);
  pipe.set_aperture(0.05);
  EXPECT_EQ(pipe.get_aperture(), 0.05);
  SpaceCharge_PIC_HorizontalPlates plates(8, 8, 8, 0.02);
  EXPECT_EQ(plates.get_half_gap(), 0.02);
}

TEST_F(QuietErrors, SingleNodeAxesAreRefused) {
  EXPECT_THROW(SpaceCharge_PIC_FreeSpace(1, 16, 16), ZLV::EXCEPTION);
  EXPECT_THROW(SpaceCharge_PIC_LongCylinder(16, 16, 1), ZLV::EXCEPTION);
}

TEST(SpaceChargePIC, SmoothingKeepsTheForceOfAWideBunchAndZeroRemovesIt) {
  zlv_test::ThreadCount threads(2);
  const Bunch6dT b = ball(3000, 1.0);
  SpaceCharge_PIC_FreeSpace plain(16, 16, 16), smooth(16, 16, 16);
  const MatrixNd F0 = plain.compute_force(b);
  smooth.set_smooth(0.7);
  const MatrixNd F1 = smooth.compute_force(b);
  EXPECT_GT(max_diff(F1, F0), 0);
  EXPECT_LT(max_diff(F1, F0), 0.2 * max_abs(F0));  // a filter of under a cell barely changes a 16-cell ball
  smooth.set_smooth(0);
  EXPECT_EQ(max_diff(smooth.compute_force(b), F0), 0);
}

// ---------------------------------------------------------------- slices

// Slope dF_x/dx fitted over the particles [first, last) within 0.8 mm of (0, 0, zc).
double x_slope(MatrixNd const& F, Bunch6dT const& b, std::size_t first, std::size_t last, double zc) {
  double sf = 0, s2 = 0;
  for (std::size_t i = first; i < last; ++i) {
    ParticleT const& p = b.get_particle(i);
    if (std::hypot(p.X, p.Y, p.Z - zc) > 0.8) continue;
    sf += F(i, 0) * p.X;
    s2 += p.X * p.X;
  }
  return sf / s2;
}

TEST(SpaceChargePIC, VelocitySlicesSolveEachGroupInItsOwnRestFrame) {
  zlv_test::ThreadCount threads(3);
  // A uniform ball at rest and one at gamma = 10, 20 mm apart along z (their
  // fields on each other below 1%).  With two slices each is solved in its
  // own rest frame: the slow ball's transverse slope is the sphere's, the
  // fast one's is 3 N_x/gamma^2 of it (the uniform prolate ellipsoid, see
  // the engine comparison); one slice in between misses the fast ball's.
  const double gamma = 10, Pz = ZLV::electronmass * std::sqrt(gamma * gamma - 1);
  const Bunch6dT slow = ball(1500, 1.0), fast = ball(1500, 1.0, Pz, 1e6, 0.0, 0.0, 20.0);
  Bunch6dT both(slow.size() + fast.size());
  for (std::size_t i = 0; i < slow.size(); ++i) both.get_particle(i) = slow.get_particle(i);
  for (std::size_t i = 0; i < fast.size(); ++i) both.get_particle(slow.size() + i) = fast.get_particle(i);
  const double slope0 = double(slow.size()) * 1e6 / ZLV::four_pi_eps0_over_e;
  const double e = std::sqrt(1 - 1 / (gamma * gamma));
  const double Nx = (1 - (1 - e * e) / (e * e * e) * (std::atanh(e) - e)) / 2;
  SpaceCharge_PIC_FreeSpace one(16, 16, 128), two(16, 16, 128);
  two.set_velocity_slices(2);
  const MatrixNd F2 = two.compute_force(both), F1 = one.compute_force(both);
  const std::size_t n = both.size(), m = slow.size();
  EXPECT_NEAR(x_slope(F2, both, 0, m, 0.0), slope0, 0.06 * slope0);
  EXPECT_NEAR(x_slope(F2, both, m, n, 20.0), 3 * Nx / (gamma * gamma) * slope0, 0.06 * 3 * Nx / (gamma * gamma) * slope0);
  // One slice in between solves the fast ball with a relative velocity of
  // beta ~ 0.87: its currents keep most, not all, of its field.
  const double fast2 = x_slope(F2, both, m, n, 20.0), fast1 = x_slope(F1, both, m, n, 20.0);
  const double exact = 3 * Nx / (gamma * gamma) * slope0;
  EXPECT_GT(std::fabs(fast1 - exact), 2 * std::fabs(fast2 - exact));
}

TEST(SpaceChargePIC, GroupsOnSliceEdgesAreCountedOnce) {
  zlv_test::ThreadCount threads(3);
  // Three groups at beta_z = -b, 0, +b: two slices [-b, 0) and [0, b]; the
  // middle group sits on the inner edge.  With b small every frame is nearly
  // the rest frame, so the forces equal those of one slice unless a group
  // were deposited twice (a third more charge).
  const double Pz = 1e-5;  // MeV/c, beta ~ 2e-5
  Bunch6dT b = ball(1500, 1.0);
  for (std::size_t i = 0; i < b.size(); ++i) b.get_particle(i).Pz = double(int(i % 3) - 1) * Pz;
  SpaceCharge_PIC_FreeSpace one(16, 16, 16), two(16, 16, 16);
  two.set_velocity_slices(2);
  const MatrixNd F1 = one.compute_force(b), F2 = two.compute_force(b);
  EXPECT_LT(max_diff(F2, F1), 1e-6 * max_abs(F1));
}

// ---------------------------------------------------------------- mirror

// The bunch followed by its images in the plane z = 0: charge -Q at -z.
Bunch6dT with_cathode_images(Bunch6dT const& real) {
  Bunch6dT all(2 * real.size());
  for (std::size_t i = 0; i < real.size(); ++i) {
    all.get_particle(i) = real.get_particle(i);
    ParticleT image = real.get_particle(i);
    image.Z = -image.Z;
    image.Q = -image.Q;
    all.get_particle(real.size() + i) = image;
  }
  return all;
}

TEST(SpaceChargePIC, CathodeImagesMatchPairSumsOfTheMirroredBunch) {
  zlv_test::ThreadCount threads(3);
  // A ball at rest 0.5 mm in front of the plane z = 0: the images' force on
  // the real particles against the pair sums of the images (charge -Q at -z).
  const Bunch6dT real = ball(2000, 1.0, 0.0, 1e6, 0.0, 0.0, 1.5);
  const Bunch6dT with_images = with_cathode_images(real);
  SpaceCharge_P2P p2p;
  const MatrixNd Pall = p2p.compute_force(with_images);
  SpaceCharge_PIC_FreeSpace free(32, 32, 32), cathode(32, 32, 32);
  cathode.set_mirror(0.0);
  const MatrixNd Mcath = cathode.compute_force(real);
  // The mean force is the images' pull (the self-forces cancel): towards
  // the plane; particle by particle the pair sums are noisy.
  double mean_p = 0, mean_m = 0, diff2 = 0, norm2 = 0;
  for (std::size_t i = 0; i < real.size(); ++i) {
    mean_p += Pall(i, 2) / double(real.size());
    mean_m += Mcath(i, 2) / double(real.size());
    for (int c = 0; c < 3; ++c) {
      diff2 += (Mcath(i, c) - Pall(i, c)) * (Mcath(i, c) - Pall(i, c));
      norm2 += Pall(i, c) * Pall(i, c);
    }
  }
  EXPECT_LT(mean_p, 0);
  EXPECT_NEAR(mean_m, mean_p, 0.02 * std::fabs(mean_p));
  EXPECT_LT(std::sqrt(diff2 / norm2), 0.15);  // the graininess of 2000 pair sums

  // A Bunch6d ignores the mirror; far in front of the plane the images are off.
  Bunch6d s_based(real.size());
  for (std::size_t i = 0; i < real.size(); ++i) {
    ParticleT const& q = real.get_particle(i);
    Particle& p = s_based.get_particle(i);
    p = Particle(q.X, 0, q.Y, 0, q.Z, 5.0);
    p.mass = q.mass;
    p.Q = q.Q;
    p.N = q.N;
  }
  EXPECT_EQ(max_diff(cathode.compute_force(s_based), free.compute_force(s_based)), 0);
  const Bunch6dT far = ball(500, 1.0, 0.0, 1e6, 0.0, 0.0, 20.0);
  EXPECT_LT(max_diff(cathode.compute_force(far), free.compute_force(far)), 1e-9 * max_abs(free.compute_force(far)));
}

TEST(SpaceChargePIC, CathodeImagesLieOnTheMirroredCellsOfTheirParticles) {
  // The mirror adds the images through a kernel shifted to their positions
  // on the bunch's own box.  A free-space engine given the bunch and its
  // images (-Q at -z) as particles, on a box over both whose nodes are
  // those of the bunch's box continued (the same spacing, a node on z = 0),
  // sums the same charges with the same kernel: away from the faces of the
  // bunch's box (where the B-spline reads other nodes) the forces must agree
  // to the rounding of a different order of summation.  A cell off in the
  // shift, the reversal or the sign would show at the size of the image
  // field.
  zlv_test::ThreadCount threads(3);
  Bunch6dT real = ball(1500, 0.5, 0.0, 1e6, 0.0, 0.0, 1.5);
  const std::size_t n = real.size();
  real.resize(n + 2);  // two particles fix the box at 1 <= z <= 2 mm
  for (std::size_t k = 0; k < 2; ++k) {
    ParticleT& p = real.get_particle(n + k);
    p = real.get_particle(0);
    p.X = p.Y = 0;
    p.Z = 1.0 + double(k);
  }
  const Bunch6dT with_images = with_cathode_images(real);
  for (auto sizes : {std::array<std::size_t, 3>{16, 16, 16}, std::array<std::size_t, 3>{24, 20, 11}}) {
    const std::size_t nz = sizes[2], nz_free = 4 * (nz - 1) + 1;  // [-2, 2] mm at the spacing of [1, 2]
    SpaceCharge_PIC_FreeSpace cathode(sizes[0], sizes[1], nz), free(sizes[0], sizes[1], nz_free);
    cathode.set_mirror(0.0);
    const MatrixNd M = cathode.compute_force(real), E = free.compute_force(with_images);
    const double h = 1.0 / double(nz - 1);
    double worst = 0, image_pull = 0;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < real.size(); ++i) {
      image_pull += M(i, 2) / double(real.size());
      const double z = real.get_particle(i).Z;
      if (z < 1 + h || z > 2 - 2 * h) continue;
      ++compared;
      for (int c = 0; c < 3; ++c) worst = std::fmax(worst, std::fabs(M(i, c) - E(i, c)));
    }
    EXPECT_GT(compared, real.size() / 2);
    EXPECT_LT(image_pull, 0);  // towards the plane
    EXPECT_LT(worst, 1e-11 * max_abs(E)) << sizes[0] << " x " << sizes[1] << " x " << sizes[2];
  }
}

TEST(SpaceChargePIC, ParticlesBehindTheCathodeGetNaNRowsAndExertNothing) {
  zlv_test::ThreadCount threads(3);
  Bunch6dT b = ball(1000, 1.0, 0.0, 1e6, 0.0, 0.0, 0.6);  // reaches 0.4 mm behind the plane
  SpaceCharge_PIC_FreeSpace cathode(16, 16, 16);
  cathode.set_mirror(0.0);
  const MatrixNd F = cathode.compute_force(b);
  std::size_t behind = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const bool is_behind = b.get_particle(i).Z < 0;
    behind += is_behind;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(std::isnan(F(i, c)), is_behind) << i;
  }
  EXPECT_GT(behind, 0u);
  // Without the particles behind, the others feel the same forces.
  Bunch6dT front(b.size() - behind);
  std::size_t k = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).Z >= 0) front.get_particle(k++) = b.get_particle(i);
  const MatrixNd Ff = cathode.compute_force(front);
  k = 0;
  double worst = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.get_particle(i).Z >= 0) {
      for (int c = 0; c < 3; ++c) worst = std::fmax(worst, std::fabs(F(i, c) - Ff(k, c)));
      ++k;
    }
  EXPECT_LT(worst, 0.05 * max_abs(Ff));  // the meshes differ (the box is set by all particles)
}

TEST(SpaceChargePIC, RotatedMirrorEqualsTheUnrotatedCaseInRotatedCoordinates) {
  zlv_test::ThreadCount threads(3);
  const double roll = 0.3, pitch = -0.7, yaw = 1.1;
  const StaticVector<3> o(1.0, -2.0, 3.0);  // mm
  const Rotation R = Rotation::about_z(roll) * Rotation::about_y(yaw) * Rotation::about_x(pitch);
  // A moving bunch given in the mirror frame, 1.2 mm in front of the plane,
  // and the same bunch in the laboratory.
  Bunch6dT local = ball(1500, 1.0, 2.0, 1e6, 0.0, 0.0, 1.2);
  for (std::size_t i = 0; i < local.size(); i += 2) local.get_particle(i).Px = 0.3;
  Bunch6dT lab = local;
  for (std::size_t i = 0; i < lab.size(); ++i) {
    ParticleT& p = lab.get_particle(i);
    const StaticVector<3> X = o + R.rotate(StaticVector<3>(p.X, p.Y, p.Z));
    const StaticVector<3> P = R.rotate(StaticVector<3>(p.Px, p.Py, p.Pz));
    p.X = X[0], p.Y = X[1], p.Z = X[2], p.Px = P[0], p.Py = P[1], p.Pz = P[2];
  }
  SpaceCharge_PIC_FreeSpace turned(16, 16, 16), straight(16, 16, 16);
  turned.set_mirror(o[0] / 1000, o[1] / 1000, o[2] / 1000, roll, pitch, yaw);
  straight.set_mirror(0.0);
  turned.set_velocity_slices(2);
  straight.set_velocity_slices(2);
  const MatrixNd Fl = turned.compute_force(lab), Fm = straight.compute_force(local);
  for (std::size_t i = 0; i < lab.size(); ++i) {
    const StaticVector<3> f = R.rotate(StaticVector<3>(Fm(i, 0), Fm(i, 1), Fm(i, 2)));
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(Fl(i, c), f[c], 1e-9 * max_abs(Fm)) << i << " " << c;
  }
}

// ---------------------------------------------------------------- pair sums

TEST(SpaceChargeP2P, PairNumberingTwoParticleValueAndSoftening) {
  for (std::size_t N : {2u, 3u, 7u, 40u}) {
    std::size_t m = 0;
    for (std::size_t j = 0; j + 1 < N; ++j)
      for (std::size_t k = j + 1; k < N; ++k, ++m) {
        std::size_t jj, kk;
        SpaceCharge_P2P::pair_of_index(m, N, jj, kk);
        ASSERT_EQ(jj, j);
        ASSERT_EQ(kk, k);
      }
  }
  // Two protons (Q = 1, N = 1) at rest 1 mm apart along x: +-1/(4 pi eps0/e) MeV/m.
  Bunch6dT two(2);
  for (int i = 0; i < 2; ++i) {
    ParticleT& p = two.get_particle(i);
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
    p.X = i;
  }
  SpaceCharge_P2P p2p;
  MatrixNd F = p2p.compute_force(two);
  EXPECT_DOUBLE_EQ(F(1, 0), 1 / 694461572.063762);
  EXPECT_DOUBLE_EQ(F(0, 0), -1 / 694461572.063762);
  EXPECT_EQ(F(0, 1), 0);
  // Closer than Dmin the force grows linearly with the distance, d/Dmin^3.
  p2p.set_Dmin(2.0);
  for (double d : {0.5, 1.0, 1.5}) {
    two.get_particle(1).X = d;
    F = p2p.compute_force(two);
    EXPECT_DOUBLE_EQ(F(1, 0), d / 8.0 / 694461572.063762);
  }
  two.get_particle(1).X = 0;
  EXPECT_EQ(p2p.compute_force(two)(1, 0), 0);
}

}  // namespace
