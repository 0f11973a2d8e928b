// TW_Field: the steady-state map of constant profiles against its closed
// form, the end ramps, the filling of the structure by a pulse (nothing
// before it, a front at vg, the map-mode field after a long flat pulse, a
// coarse pulse step staying bounded), the shared filling tables (also built
// from two threads at once), the refused inputs, and the energy gain of an
// ultra-relativistic particle in an autophased lattice.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <thread>

#include "beam/beam.hpp"
#include "fieldmaps/tw_field.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

using Complex = std::complex<double>;
Complex c(fftwComplex<double> v) { return {v.re, v.im}; }

Mesh1d constant(double v, std::size_t n = 1) {
  Mesh1d m(n);
  m.fill(v);
  return m;
}

// A 2.99792458 GHz structure (lambda = 100 mm) of 2 pi/3 cells.
struct Structure {
  double f = 2.99792458e9;
  double psi = ZLV::two_pi / 3;
  double N = 12;
  double Q = 1.2e4, rQ = 5e3, g = 0.02, P0 = 2e7;
  double L_mm() const { return 100.0 / 3; }
  double k() const { return ZLV::two_pi / 100; }  // 1/mm
  // Steady |Ez| (V/m) at z (mm) of constant profiles.
  double amplitude(double z_mm) const {
    return std::sqrt(ZLV::two_pi * f * rQ * P0 / (g * ZLV::clight)) *
           std::exp(-ZLV::pi * f * z_mm / ZLV::mm_per_m / (Q * g * ZLV::clight));
  }
  TW_Field map(double fringe = 0) const {
    return TW_Field(P0, constant(Q), constant(rQ, 3), constant(g, 2), f, psi, N, fringe);
  }
  // A pulse of P0 switched on at t = 0 for 'steps' samples of T mm/c.
  TW_Field filling(double T, std::size_t steps, double offset = 0) const {
    return TW_Field(constant(P0, steps), T, offset, constant(Q), constant(rQ, 3), constant(g, 2), f, psi, N);
  }
  double filling_time() const { return L_mm() * N / g; }  // mm/c
};

}  // namespace

// Constant profiles: |Ez| = sqrt(2 pi f (r/Q) P0/(g c)) exp(-pi f z/(Q g c)),
// the phase falling by psi per cell, the length N L.
TEST(TW_Field, SteadyMapOfConstantProfilesFollowsTheClosedForm) {
  const Structure s;
  TW_Field tw = s.map();
  tw.set_t0(0);
  EXPECT_TRUE(tw.is_map_mode());
  EXPECT_NEAR(tw.get_length(), 0.4, 1e-12);
  EXPECT_EQ(tw.get_nz(), 1200);  // no ramp nodes
  for (double z : {0.0, 57.3, 200.0, 333.3, 399.9}) {
    const Complex E = c(tw.get_field_complex(0, 0, z, 0).first[2]);
    EXPECT_NEAR(std::abs(E) / s.amplitude(z), 1, 2e-4) << z;
    const Complex next = c(tw.get_field_complex(0, 0, std::min(z + s.L_mm(), 400.0), 0).first[2]);
    if (z + s.L_mm() <= 400) {
      EXPECT_NEAR(std::arg(next / E), -s.psi, 1e-4) << z;
    }
  }
  // Ramps of one cell at both ends: the map rises from 0 and falls to 0.
  TW_Field ramped = s.map(1);
  EXPECT_GT(ramped.get_nz(), 1200);
  EXPECT_EQ(c(ramped.get_Ez()(0)), Complex(0, 0));
  EXPECT_EQ(c(ramped.get_Ez()(static_cast<std::size_t>(ramped.get_nz()) - 1)), Complex(0, 0));
  EXPECT_NEAR(ramped.get_length(), (1199 + 2 * 98) * 0.4 / 1199, 1e-12);  // H = floor(L/dz) - 1 = 98 per end
  EXPECT_EQ(s.map(0.015).get_nz(), 1200);  // shorter than two steps: none
}

// Filling: nothing before the pulse; a front moving at vg; after a long flat
// pulse the field on and off the axis is the map-mode field.
TEST(TW_Field, FillingReachesTheSteadyMap) {
  const Structure s;
  const double T = 100;  // mm/c
  const std::size_t steps = static_cast<std::size_t>(3 * s.filling_time() / T);
  TW_Field fill = s.filling(T, steps);
  fill.set_t0(0);
  EXPECT_FALSE(fill.is_map_mode());
  EXPECT_NEAR(fill.get_length(), 0.4, 1e-12);
  for (double z : {0.0, 100.0, 399.0}) {
    EXPECT_EQ(c(fill.get_field_complex(1, 0, z, 0).first[2]), Complex(0, 0));
    EXPECT_EQ(c(fill.get_field_complex(1, 0, z, -5000).first[2]), Complex(0, 0));
  }
  // The front: half the steady amplitude where vg t has arrived.
  const double t = 0.5 * s.filling_time();
  const double front = s.g * t;  // mm
  EXPECT_NEAR(std::abs(c(fill.get_field_complex(0, 0, front - 40, t).first[2])) / s.amplitude(front - 40), 1, 0.02);
  EXPECT_LT(std::abs(c(fill.get_field_complex(0, 0, front + 40, t).first[2])) / s.amplitude(front + 40), 0.02);
  EXPECT_NEAR(std::abs(c(fill.get_field_complex(0, 0, front, t).first[2])) / s.amplitude(front), 0.5, 0.05);

  // Steady state: the same field as map mode, on and off the axis (the
  // off-axis expansion is that of the synchronous wave in both modes).
  TW_Field map = s.map();
  map.set_t0(0);
  const double late = 2.5 * s.filling_time();
  for (double z : {10.0, 150.0, 390.0}) {
    for (double r : {0.0, 4.0}) {
      const auto a = fill.get_field_complex(r, 0, z, late), b = map.get_field_complex(r, 0, z, late);
      EXPECT_LT(std::abs(c(a.first[2]) - c(b.first[2])), 1e-3 * std::abs(c(b.first[2]))) << z << " " << r;
      if (r > 0) {
        EXPECT_LT(std::abs(c(a.first[0]) - c(b.first[0])), 2e-3 * std::abs(c(b.first[0]))) << z;
        EXPECT_LT(std::abs(c(a.second[1]) - c(b.second[1])), 2e-3 * std::abs(c(b.second[1]))) << z;
      }
    }
  }
  // Real parts are get_field.
  const auto cf = fill.get_field_complex(2, 1, 77, late);
  const auto rf = fill.get_field(2, 1, 77, late);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rf.first[i], cf.first[i].re);
    EXPECT_EQ(rf.second[i], cf.second[i].re);
  }
}

// A pulse step so coarse that 100 sub-steps would break the upwind bound
// g dt <= dz: the table stays finite and below the steady amplitude.
TEST(TW_Field, CoarsePulseStepStaysBounded) {
  const Structure s;
  const double T = 0.4 * s.filling_time();  // g T / 100 = 50 dz
  TW_Field fill = s.filling(T, 8);
  const TW_Field::Table& table = *fill.get_table();
  double largest = 0;
  for (double v : table.E) {
    ASSERT_TRUE(std::isfinite(v));
    largest = std::max(largest, std::fabs(v));
  }
  EXPECT_LE(largest, s.amplitude(0) * (1 + 1e-9));
  // After the filling time the field is the steady one.
  fill.set_t0(0);
  EXPECT_NEAR(std::abs(c(fill.get_field_complex(0, 0, 300, 6 * T).first[2])) / s.amplitude(300), 1, 1e-3);
}

// Equal filling structures share one table; the time offset is no part of
// the key; another pulse step makes a new table; a clone keeps its field.
TEST(TW_Field, FillingTablesAreShared) {
  const Structure s;
  const std::size_t before = TW_Field::field_table_size();
  TW_Field a = s.filling(700, 20);
  EXPECT_EQ(TW_Field::field_table_size(), before + 1);
  TW_Field b = s.filling(700, 20, 350);
  EXPECT_EQ(TW_Field::field_table_size(), before + 1);
  EXPECT_EQ(a.get_table(), b.get_table());
  // The offset moves the time axis: b at t reads a at t + 350.
  a.set_t0(0);
  b.set_t0(0);
  const Complex shifted = c(b.get_field_complex(0, 0, 10, 1000).first[2]) * std::exp(Complex(0, -s.k() * 1000));
  const Complex direct = c(a.get_field_complex(0, 0, 10, 1350).first[2]) * std::exp(Complex(0, -s.k() * 1350));
  EXPECT_GT(std::abs(direct), 0.5 * s.amplitude(10));
  EXPECT_LT(std::abs(shifted - direct), 1e-9 * std::abs(direct));  // the RF phase of t taken out
  TW_Field other = s.filling(701, 20);
  EXPECT_EQ(TW_Field::field_table_size(), before + 2);
  EXPECT_NE(other.get_table(), a.get_table());
  auto copy = std::dynamic_pointer_cast<TW_Field>(b.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_table(), b.get_table());
  EXPECT_EQ(copy->get_length(), b.get_length());
  EXPECT_EQ(c(copy->get_field_complex(1, 2, 50, 1000).first[0]), c(b.get_field_complex(1, 2, 50, 1000).first[0]));
}

// Two threads building the same new structure at once get one table, and it
// is a complete one (its late field is the steady map's).
TEST(TW_Field, ConcurrentBuildersShareOneCompleteTable) {
  zlv_test::ThreadCount threads(3);
  Structure s;
  s.Q = 9876;  // a key no other test builds
  const std::size_t before = TW_Field::field_table_size();
  std::shared_ptr<TW_Field> one, two;
  const std::size_t steps = static_cast<std::size_t>(3 * s.filling_time() / 200);
  std::thread first([&] { one = std::make_shared<TW_Field>(s.filling(200, steps)); });
  std::thread second([&] { two = std::make_shared<TW_Field>(s.filling(200, steps)); });
  first.join();
  second.join();
  EXPECT_EQ(TW_Field::field_table_size(), before + 1);
  EXPECT_EQ(one->get_table(), two->get_table());
  one->set_t0(0);
  TW_Field map = s.map();
  map.set_t0(0);
  const double late = 2.5 * s.filling_time();
  EXPECT_NEAR(std::abs(c(one->get_field_complex(0, 0, 250, late).first[2])) /
                  std::abs(c(map.get_field_complex(0, 0, 250, late).first[2])),
              1, 1e-3);
}

// Input from which no map or table can be built is refused, nothing cached.
TEST(TW_Field, RefusedInputs) {
  const Structure s;
  const Mesh1d none(0), one = constant(1.0);
  const std::size_t before = TW_Field::field_table_size();
  const std::function<void()> cases[] = {
      [&] { (void)TW_Field(s.P0, none, one, one, s.f, s.psi, s.N); },
      [&] { (void)TW_Field(s.P0, one, one, one, s.f, s.psi, 0.01); },
      [&] { (void)TW_Field(s.P0, one, one, one, 0, s.psi, s.N); },
      [&] { (void)TW_Field(s.P0, one, one, one, s.f, -1, s.N); },
      [&] { (void)TW_Field(none, 100, 0, one, one, one, s.f, s.psi, s.N); },
      [&] { (void)TW_Field(one, 0, 0, one, one, one, s.f, s.psi, s.N); },
      [&] { (void)TW_Field(one, -5, 0, one, one, one, s.f, s.psi, s.N); },
      [&] { (void)TW_Field(one, 100, 0, one, one, none, s.f, s.psi, s.N); },
      [&] { (void)TW_Field(one, 100, 0, one, one, one, s.f, s.psi, -3); },
      [&] {  // the group velocity vanishes at the exit: infinite filling time
        Mesh1d vg(2);
        vg(0) = 0.02;
        vg(1) = 0;
        (void)TW_Field(one, 100, 0, one, one, vg, s.f, s.psi, s.N);
      },
  };
  for (auto const& make : cases) EXPECT_THROW(make(), ZLV::EXCEPTION);
  EXPECT_EQ(TW_Field::field_table_size(), before);
  // No positive group velocity: a table of zeros.
  TW_Field still(one, 100, 0, one, one, constant(-0.01), s.f, s.psi, s.N);
  still.set_t0(0);
  EXPECT_EQ(c(still.get_field_complex(0, 0, 10, 1e4).first[2]), Complex(0, 0));
  // The default structure: no length, no field.
  TW_Field empty;
  EXPECT_EQ(empty.get_length(), 0);
  EXPECT_EQ(c(empty.get_field_complex(0, 0, 0, 0).first[2]), Complex(0, 0));
}

// An ultra-relativistic electron on the axis of an autophased lattice gains
// q * integral |Ez| dz: the synchronous wave keeps it on the crest.
TEST(TW_Field, UltraRelativisticGainInAnAutophasedLattice) {
  const Structure s;
  auto tw = std::make_shared<TW_Field>(s.map());
  Lattice lattice;
  lattice.append_ref(tw);
  const double Pc = 1e5;  // MeV/c
  const Bunch6d out = lattice.track(zlv_test::bunch_of({zlv_test::electron(0, 0, 0, 0, 0, Pc)}));
  const double a = ZLV::pi * s.f / ZLV::mm_per_m / (s.Q * s.g * ZLV::clight);  // 1/mm, attenuation
  const double integral = s.amplitude(0) * (1 - std::exp(-a * 400)) / a / ZLV::mm_per_m;  // V
  EXPECT_TRUE(tw->t0_is_set());
  EXPECT_NEAR(out.get_particle(0).Pc - Pc, integral * 1e-6, 2e-4 * integral * 1e-6);
}
