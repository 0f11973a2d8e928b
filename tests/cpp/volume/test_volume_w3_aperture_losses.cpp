// Where a diverging beam is lost at a circular element aperture with a fine
// time step: the lost rows lie where the straight lines meet the edge (the
// entrance face for the steep ones, the wall for the others), within one
// step, with the time of flight to that point as t_lost.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "elements/drift.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

class VolumeApertureLosses : public zlv_test::SeededTest<2> {};

}  // namespace

// Protons from the origin along +z with slopes 4..30 mrad in x, through a
// pipe of radius a = 3 mm from z = 200 to 700 mm.  A line of slope s meets
// the edge at z_e = max(200, a/s) mm, at t_e = z_e E/Pz (mm/c); 4 mrad
// (2.8 mm at 700 mm) leaves through s1.
TEST_F(VolumeApertureLosses, LostRowsWhereTheLinesMeetTheEdge) {
  const double a_mm = 3, z_in = 200, P = 500;
  const std::vector<double> slopes_mrad = {4, 8, 12, 20, 30};
  struct Case {
    char const* algorithm;
    double dt_mm;
  };
  for (Case c : {Case{"analytic", 1}, Case{"leapfrog", 1}, Case{"rk2", 1}, Case{"rk4", 1}, Case{"analytic", 7},
                 Case{"rk4", 7}}) {
    SCOPED_TRACE(std::string(c.algorithm) + " dt " + std::to_string(c.dt_mm));
    Volume V;
    auto pipe = std::make_shared<Drift>(0.5);
    pipe->set_aperture(a_mm / ZLV::mm_per_m);  // circular
    V.add(pipe, 0, 0, z_in / ZLV::mm_per_m);
    V.set_s0(0.0);
    V.set_s1(1.0);
    V.odeint_algorithm = c.algorithm;
    V.dt_mm = c.dt_mm;
    std::vector<ParticleT> ps;
    for (double s : slopes_mrad) ps.push_back(particleT(zlv_test::proton, 0, 0, 0, P * s / ZLV::mrad_per_rad, 0, P));
    V.track(bunchT(ps));
    const MatrixNd lost = V.get_lost_particles();
    ASSERT_EQ(lost.rows(), slopes_mrad.size() - 1);
    ASSERT_EQ(V.get_bunch_at_s1().size(), 1u);
    for (std::size_t r = 0; r < lost.rows(); ++r) {
      const double slope = lost[r][1] / lost[r][5];
      const double beta_z = lost[r][5] / std::hypot(ZLV::protonmass, std::hypot(lost[r][1], lost[r][5]));
      const double z_e = std::max(z_in, a_mm / slope), t_e = z_e / beta_z;
      SCOPED_TRACE("slope " + std::to_string(slope * ZLV::mrad_per_rad) + " mrad");
      // On the line, one step away from the edge at most (after it for the
      // sub-step integrators, which find the particle outside; before it for
      // the drivers, which keep the last state inside).
      EXPECT_NEAR(lost[r][6], t_e, c.dt_mm * (1 + 1e-9));
      EXPECT_NEAR(lost[r][4], z_e, beta_z * c.dt_mm * (1 + 1e-9));
      EXPECT_NEAR(lost[r][0], slope * lost[r][4], 1e-9);
      EXPECT_NEAR(lost[r][4], beta_z * lost[r][6], 1e-9);
      EXPECT_EQ(lost[r][2], 0.0);
    }
  }
}
