// Element placement: the offsets and angles against explicit rotation
// matrices, and the frame changes of a beam against straight lines drawn in
// both frames.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "support/element_test_support.hpp"
#include "elements/offset.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

using V3 = StaticVector<3>;
using M3 = std::array<std::array<double, 3>, 3>;

M3 product(M3 const& a, M3 const& b) {
  M3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
V3 times(M3 const& a, V3 const& v) {
  V3 r;
  for (int i = 0; i < 3; ++i) r[i] = a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2];
  return r;
}
M3 transpose(M3 const& a) {
  M3 t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
  return t;
}
M3 Rx(double a) { return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}}; }
M3 Ry(double a) { return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }
M3 Rz(double a) { return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }
// Element-frame vectors to the lattice frame: roll about z after yaw about y
// after pitch about x.
M3 placement(double roll, double pitch, double yaw) { return product(Rz(roll), product(Ry(yaw), Rx(pitch))); }

void expect_near(V3 const& a, V3 const& b, double tol, std::string const& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " component " << i;
}

struct Angles {
  double roll, pitch, yaw;
};
const Angles angle_cases[] = {{0, 0, 0}, {0.3, 0, 0}, {0, 0.01, 0}, {0, 0, -0.02}, {0.5, -0.2, 0.1}, {-1.2, 0.05, 0.3}};
char const* const references[] = {"entrance", "center", "exit"};

std::vector<Particle> sample_particles() {
  std::vector<Particle> ps = {electron(1, 2, -0.5, 3, 10, 100), electron(-3, -10, 4, 0, 11, 50),
                              electron(0, 0, 0, 0, 12, 200), electron(2, 30, 2, -40, 13, 5)};
  for (Particle& p : ps) {
    p.lifetime = 1e5;
    p.anomalous_magnetic_moment = ZLV::electron_anomalous_magnetic_moment;
    p.Sx = 0.48;
    p.Sy = 0.6;
    p.Sz = 0.64;
  }
  return ps;
}

}  // namespace

TEST(Offset, AnglesTurnLikeTheMatricesAboutTheChosenPivot) {
  const double L = 2.0, dx = 0.001, dy = -0.002, dz = 0.003;
  for (Angles const& a : angle_cases) {
    for (char const* ref : references) {
      const std::string what = std::string(ref) + " " + std::to_string(a.roll) + " " + std::to_string(a.pitch) + " " +
                               std::to_string(a.yaw);
      Offset o;
      o.set_offsets(L, dx, dy, dz, a.roll, a.pitch, a.yaw, ref);
      const M3 R = placement(a.roll, a.pitch, a.yaw);
      for (V3 const& v : std::vector<V3>{V3(1.0, 0.0, 0.0), V3(0.0, 1.0, 0.0), V3(0.3, -0.4, 0.8)})
        expect_near(o.vector_to_parent(v), times(R, v), 1e-14, what);
      // The pivot on the axis keeps its place, up to the displacement.
      const double pivot = std::string(ref) == "entrance" ? 0 : std::string(ref) == "center" ? 1000 : 2000;
      expect_near(o.to_parent(V3(0.0, 0.0, pivot)), V3(1.0, -2.0, 3.0 + pivot), 1e-12, what);
    }
  }

  // The example of a pitch of 0.01 rad about the centre of a 2 m element.
  Offset o;
  o.set_offsets(2, 0, 0, 0, 0, 0.01, 0, "center");
  const V3 p(0.0, 0.0, 1000.0);
  expect_near(o.get_origin(), p - times(Rx(0.01), p), 1e-12, "center pitch");
  EXPECT_NEAR(o.get_rotation().angle(), 0.01, 1e-15);

  // set_angles keeps the position and adds the pivot shift.
  Offset s;
  s.set_offsets(2, 0.001, 0, 0, 0, 0, 0, "entrance");
  s.set_angles(2, 0, 0, 0.02, "exit");
  const V3 q(0.0, 0.0, 2000.0);
  expect_near(s.get_origin(), V3(1.0, 0.0, 0.0) + q - times(Ry(0.02), q), 1e-12, "set_angles");
}

TEST(Offset, AnUnknownReferenceIsRefusedAndChangesNothing) {
  Offset o;
  o.set_offsets(1, 0.001, 0.002, 0.003, 0.1, 0.2, 0.3, "entrance");
  const Offset before = o;
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(o.set_offsets(1, 0, 0, 0, 0, 0, 0, "middle"), ZLV::ValueError);
  EXPECT_THROW(o.set_angles(1, 0, 0, 0, "Exit"), ZLV::ValueError);
  EXPECT_EQ(ZLV::error_line_count(), errors + 2);
  EXPECT_EQ(ZLV::last_error_line(), "argument 'reference' must be either 'entrance', 'center', or 'exit'");
  expect_near(o.get_origin(), before.get_origin(), 0, "position");
  EXPECT_EQ(o.get_rotation().w, before.get_rotation().w);
  EXPECT_EQ(o.get_rotation().z, before.get_rotation().z);
}

TEST(Offset, TheIdentityMovesOnlyTheLossMarks) {
  ThreadCount threads(3);
  Bunch6d b = bunch_of(sample_particles(), 7.5);
  b.get_particle(1).lost_at(7.2);
  Beam beam(b);
  const Offset identity;
  ASSERT_TRUE(identity.is_identity());
  identity.lab_to_element_frame(beam, 0);
  EXPECT_NEAR(beam[0].get_particle(1).S_lost, 7.2 - 7.5, 1e-15);
  EXPECT_EQ(beam[0].get_particle(0).x, b.get_particle(0).x);
  identity.element_to_lab_frame(beam, 0);
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle const& p = beam[0].get_particle(i);
    Particle const& q = b.get_particle(i);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.xp, q.xp);
    EXPECT_EQ(p.t, q.t);
    EXPECT_EQ(p.Sx, q.Sx);
  }
  EXPECT_NEAR(beam[0].get_particle(1).S_lost, 7.2, 1e-15);
}

TEST(Offset, APureDisplacementShiftsPositionsOnly) {
  Offset o;
  o.set_offsets(1, 0.001, 0, 0, 0, 0, 0, "entrance");
  Beam beam(bunch_of(sample_particles()));
  const Bunch6d before = beam[0];
  o.lab_to_element_frame(beam, 0);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_DOUBLE_EQ(beam[0].get_particle(i).x, before.get_particle(i).x - 1);
    EXPECT_EQ(beam[0].get_particle(i).t, before.get_particle(i).t);
    EXPECT_DOUBLE_EQ(beam[0].get_particle(i).xp, before.get_particle(i).xp);
  }
  o.element_to_lab_frame(beam, 0);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_DOUBLE_EQ(beam[0].get_particle(i).x, before.get_particle(i).x);
}

// Into the element frame: position R^T (r - o), direction R^T P, spin R^T S,
// then along the new direction back onto the plane z = 0.
TEST(Offset, EnteringTurnsAndCarriesEachParticleOntoThePlane) {
  ThreadCount threads(3);
  for (Angles const& a : angle_cases) {
    Offset o;
    o.set_offsets(1.5, 0.001, -0.0005, 0.002, a.roll, a.pitch, a.yaw, "center");
    const M3 Rt = transpose(placement(a.roll, a.pitch, a.yaw));
    std::vector<Particle> ps = sample_particles();
    ps[1].anomalous_magnetic_moment = nan_value;  // spin not tracked: kept as it is
    Beam beam(bunch_of(ps));
    o.lab_to_element_frame(beam, 0);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      Particle const& p = ps[i];
      Particle const& got = beam[0].get_particle(i);
      const V3 r = times(Rt, V3(p.x, p.y, 0.0) - o.get_origin());
      const V3 P = times(Rt, p.get_Px_Py_Pz());
      const double E = p.get_total_energy();
      const double dt = -r[2] * E / P[2];
      EXPECT_NEAR(got.x, r[0] + dt * P[0] / E, 1e-10) << i;
      EXPECT_NEAR(got.y, r[1] + dt * P[1] / E, 1e-10) << i;
      EXPECT_NEAR(got.t, p.t + dt, 1e-10) << i;
      EXPECT_NEAR(got.lifetime, p.lifetime - dt * p.mass / E, 1e-9) << i;
      EXPECT_NEAR(got.xp, 1000 * P[0] / P[2], 1e-10) << i;
      EXPECT_NEAR(got.yp, 1000 * P[1] / P[2], 1e-10) << i;
      EXPECT_EQ(got.Pc, p.Pc);
      const V3 S = i == 1 ? V3(p.Sx, p.Sy, p.Sz) : times(Rt, V3(p.Sx, p.Sy, p.Sz));
      expect_near(V3(got.Sx, got.Sy, got.Sz), S, 1e-14, "spin " + std::to_string(i));
    }
  }
}

// A straight line is one in every frame: entering a placed element at its
// entrance, drifting L through it and leaving at its exit is a drift of L in
// the lattice, whatever the placement; and going in and straight back out
// restores every particle, lost ones and their loss marks included.
TEST(Offset, RoundTripsThroughEveryPlacement) {
  ThreadCount threads(3);
  const double L = 1.2, S_b = 4.0;
  for (Angles const& a : angle_cases) {
    for (char const* ref : references) {
      const std::string what = std::string(ref) + " " + std::to_string(a.roll) + " " + std::to_string(a.pitch) + " " +
                               std::to_string(a.yaw);
      Offset o;
      o.set_offsets(L, 0.0004, -0.0007, 0.0001, a.roll, a.pitch, a.yaw, ref);

      Beam through(bunch_of(sample_particles(), S_b));
      Bunch6d drifted = through[0];
      drifted.drift(L);
      o.lab_to_element_frame(through, 0);
      through[0].drift(L);
      o.element_to_lab_frame(through, L);
      for (std::size_t i = 0; i < drifted.size(); ++i) {
        Particle const& p = through[0].get_particle(i);
        Particle const& q = drifted.get_particle(i);
        EXPECT_NEAR(p.x, q.x, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.y, q.y, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.xp, q.xp, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.yp, q.yp, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.t, q.t, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.lifetime, q.lifetime, 1e-8) << what << " " << i;
        EXPECT_NEAR(p.Sz, q.Sz, 1e-14) << what << " " << i;
      }

      std::vector<Particle> ps = sample_particles();
      ps[2].lost_at(S_b - 0.3);  // behind the entrance
      ps[3].lost_at(S_b + 0.1);
      Beam back(bunch_of(ps, S_b));
      o.lab_to_element_frame(back, 0);
      o.element_to_lab_frame(back, 0);
      for (std::size_t i = 0; i < ps.size(); ++i) {
        Particle const& p = back[0].get_particle(i);
        EXPECT_NEAR(p.x, ps[i].x, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.y, ps[i].y, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.xp, ps[i].xp, 1e-9) << what << " " << i;
        EXPECT_NEAR(p.t, ps[i].t, 1e-9) << what << " " << i;
        if (i >= 2) {
          EXPECT_NEAR(p.S_lost, ps[i].S_lost, 1e-12) << what << " " << i;
        }
      }
    }
  }
}

TEST(Offset, ParticlesThatCannotReachThePlaneAreLostAndDecayedOnesStayWhereTheyAre) {
  // Turned by more than a right angle, a particle moving along the axis runs
  // away from the element's entrance plane.
  Offset o;
  o.set_offsets(1, 0, 0, 0, 0, 0, 1.7, "entrance");
  std::vector<Particle> ps = {electron(5, 0, 0, 0, 0, 100), electron(1, 0, 2, 0, 0, 100)};
  ps[1].lifetime = 0;  // decayed: not alive, no place of loss
  Beam beam(bunch_of(ps, 2.0));
  o.lab_to_element_frame(beam, 0);
  Particle const& away = beam[0].get_particle(0);
  EXPECT_FALSE(away.is_valid());
  const V3 r = times(transpose(Ry(1.7)), V3(5.0, 0.0, 0.0));
  EXPECT_NEAR(away.S_lost, r[2] / 1000, 1e-15);
  Particle const& decayed = beam[0].get_particle(1);
  EXPECT_TRUE(std::isnan(decayed.S_lost));
  EXPECT_EQ(decayed.x, 1);
  EXPECT_EQ(decayed.y, 2);
  o.element_to_lab_frame(beam, 0);
  EXPECT_NEAR(beam[0].get_particle(1).x, 1, 1e-12);
  EXPECT_NEAR(beam[0].get_particle(1).y, 2, 1e-12);
  EXPECT_NEAR(beam[0].get_particle(0).S_lost, 2.0, 1e-12);  // where it stood
}

// The frame changes of one bunch are those of a beam, bunch by bunch: a beam
// of two bunches at different S (each with a lost particle, whose loss mark
// is taken against its own bunch's S) changes exactly as its bunches do one
// at a time, into the element and back.
TEST(Offset, BunchFormsChangeEachBunchAsTheBeamFormsDo) {
  ThreadCount threads(3);
  Offset o;
  o.set_offsets(0.8, 0.0003, 0.0001, -0.0002, 0.01, -0.02, 0.015, "center");
  std::vector<Particle> ps = sample_particles();
  ps[2].lost_at(1.1);
  Beam beam(bunch_of(ps, 1.0));
  beam.push_back(bunch_of(ps, 2.5));
  Bunch6d first = beam[0], second = beam[1];
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };

  o.lab_to_element_frame(beam, 0.8);
  o.lab_to_element_frame(first, 0.8);
  o.lab_to_element_frame(second, 0.8);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    for (double Particle::*f : {&Particle::x, &Particle::y, &Particle::xp, &Particle::yp, &Particle::t,
                                &Particle::lifetime, &Particle::S_lost, &Particle::Sx}) {
      EXPECT_TRUE(same(beam[0].get_particle(i).*f, first.get_particle(i).*f)) << i;
      EXPECT_TRUE(same(beam[1].get_particle(i).*f, second.get_particle(i).*f)) << i;
    }
  }
  // S_lost along the element frame: the two bunches saw the loss at
  // different distances from their entrance planes.
  EXPECT_NE(first.get_particle(2).S_lost, second.get_particle(2).S_lost);

  o.element_to_lab_frame(beam, 0.8);
  o.element_to_lab_frame(first, 0.8);
  o.element_to_lab_frame(second, 0.8);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    EXPECT_EQ(beam[0].get_particle(i).x, first.get_particle(i).x) << i;
    EXPECT_TRUE(same(beam[1].get_particle(i).S_lost, second.get_particle(i).S_lost)) << i;
    EXPECT_NEAR(first.get_particle(i).x, ps[i].x, 1e-9) << i;
    EXPECT_NEAR(second.get_particle(i).t, ps[i].t, 1e-9) << i;
  }
  EXPECT_NEAR(first.get_particle(2).S_lost, 1.1, 1e-12);
  EXPECT_NEAR(second.get_particle(2).S_lost, 1.1, 1e-12);
}
