// RF_FieldMap_1d (linear and cubic): the paraxial field against a closed-form
// TM standing wave, the static map, the window, smoothing, power and phase
// scaling with the rules for P_map = 0, and the reference time set by
// tracking.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include <gsl/gsl_sf_bessel.h>

#include "beam/beam.hpp"
#include "fieldmaps/rf_field_map_1d.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"

namespace {

using Complex = std::complex<double>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// A TM standing wave of a round guide, Ez = E0 J0(kr r) cos(kz z)
// exp(i omega t), kr^2 = k^2 - kz^2 (a solution of Maxwell's equations),
// with Er = (kz/kr) E0 J1(kr r) sin(kz z) and Bt = i (k/(c kr)) E0 J1(kr r)
// cos(kz z) (from curl B = (1/c^2) dE/dt).  k, kz in 1/mm.
struct TMWave {
  double E0 = 1e7;                                       // V/m
  double f = 1.3e9;                                      // Hz
  double k = ZLV::two_pi * 1.3e9 / ZLV::s;               // 1/mm
  double kz = 0.6 * ZLV::two_pi * 1.3e9 / ZLV::s;        // 1/mm
  double kr() const { return std::sqrt(k * k - kz * kz); }
  Complex Ez(double r, double z) const { return E0 * gsl_sf_bessel_J0(kr() * r) * std::cos(kz * z); }
  Complex Er(double r, double z) const { return kz / kr() * E0 * gsl_sf_bessel_J1(kr() * r) * std::sin(kz * z); }
  Complex Bt(double r, double z) const {
    return Complex(0, k / (ZLV::clight * kr())) * E0 * gsl_sf_bessel_J1(kr() * r) * std::cos(kz * z);
  }
  // The on-axis field on n nodes of spacing h_mm.
  ComplexMesh1d on_axis(std::size_t n, double h_mm) const {
    ComplexMesh1d m(n);
    for (std::size_t i = 0; i < n; ++i) m(i) = fftwComplex<double>(E0 * std::cos(kz * h_mm * static_cast<double>(i)));
    return m;
  }
};

template <class Map>
Map tm_map(TMWave const& w, std::size_t n, double h_mm) {
  Map m(w.on_axis(n, h_mm), h_mm / ZLV::mm_per_m, -1, w.f, 1);
  m.set_t0(0);
  return m;
}

Complex c(fftwComplex<double> v) { return {v.re, v.im}; }

// |Ez(map) - Ez(exact)| / E0 at radius r, mid-map, on the x axis.
template <class Map>
double ez_error(Map const& map, TMWave const& w, double r, double z) {
  return std::abs(c(map.get_field_complex(r, 0, z, 0).first[2]) - w.Ez(r, z)) / w.E0;
}

}  // namespace

// Both maps reproduce the TM wave off the axis with an error falling as
// rho^4 (the first term the expansion leaves out): the linear one too takes
// E'' from its nodes' second differences (without it, it would err as rho^2,
// by k^2 rho^2/4 - kr^2 rho^2/4 at every resolution).
TEST(RF_FieldMap_1d, OffAxisFieldOfATMWaveConvergesAtTheExpansionOrder) {
  const TMWave w;
  const double h = 2 * ZLV::pi / w.kz / 2000;  // 2000 nodes per wavelength
  const auto cubic = tm_map<RF_FieldMap_1d_CINT>(w, 4001, h);
  const auto linear = tm_map<RF_FieldMap_1d_LINT>(w, 4001, h);
  const double z = 1000.3 * h;                  // between nodes, away from the nodes of cos
  const double r1 = 0.5 / w.kr(), r2 = r1 / 2;  // kr r = 0.5, 0.25
  const double cubic_ratio = ez_error(cubic, w, r1, z) / ez_error(cubic, w, r2, z);
  const double linear_ratio = ez_error(linear, w, r1, z) / ez_error(linear, w, r2, z);
  EXPECT_NEAR(cubic_ratio, 16, 1.5);
  EXPECT_NEAR(linear_ratio, 16, 1.5);
  EXPECT_LT(ez_error(cubic, w, r1, z), 2e-3);
  EXPECT_LT(ez_error(linear, w, r1, z), 2e-3);

  // The transverse fields at kr r = 0.25: Er and Bt to the expansion's order.
  for (double zz : {z, 1500.7 * h}) {
    const auto f = cubic.get_field_complex(r2 * 0.6, r2 * 0.8, zz, 0);  // rho = r2, 53 degrees
    const Complex Er = (c(f.first[0]) * 0.6 + c(f.first[1]) * 0.8);
    const Complex Bt = (-c(f.second[0]) * 0.8 + c(f.second[1]) * 0.6);
    EXPECT_LT(std::abs(Er - w.Er(r2, zz)), 1e-3 * w.E0 * w.kz / w.kr() * 0.125);
    EXPECT_LT(std::abs(Bt - w.Bt(r2, zz)), 1e-3 * std::abs(w.Bt(r2, zz)) + 1e-12);
    // The transverse components point along the radius; no static field, no Bz.
    EXPECT_NEAR(std::abs(c(f.first[0]) * 0.8 - c(f.first[1]) * 0.6), 0, 1e-9 * w.E0);
    EXPECT_EQ(c(f.second[2]), Complex(0, 0));
  }
}

// Direction 0: a static map, no time dependence, no RF magnetic field; a
// constant Ez has no transverse field; on the axis only Ez and the static B.
TEST(RF_FieldMap_1d, StaticMapAndAxis) {
  ComplexMesh1d flat(11);
  flat.fill(fftwComplex<double>(2e6, 0));
  RF_FieldMap_1d_CINT m(flat, 0.01, -1, 1e9, 0);
  m.set_t0(0);
  m.set_static_Bfield(0.1, 0.2, 0.3);
  for (double t : {0.0, 77.0, 1234.5}) {
    const auto f = m.get_field(3, -2, 55, t);
    EXPECT_DOUBLE_EQ(f.first[2], 2e6);
    EXPECT_DOUBLE_EQ(f.first[0], 0);
    EXPECT_DOUBLE_EQ(f.first[1], 0);
    EXPECT_DOUBLE_EQ(f.second[0], 0.1);
    EXPECT_DOUBLE_EQ(f.second[1], 0.2);
    EXPECT_DOUBLE_EQ(f.second[2], 0.3);
  }
  // A static linear ramp Ez = a z: Ex = -(x/2) a (div E = 0), no B of its own.
  ComplexMesh1d ramp(11);
  for (std::size_t i = 0; i < 11; ++i) ramp(i) = fftwComplex<double>(1e5 * static_cast<double>(i));
  RF_FieldMap_1d_LINT r(ramp, 0.01, -1, 1e9, 0);
  r.set_t0(0);
  const auto g = r.get_field(4, 0, 35, 10);
  EXPECT_NEAR(g.first[0], -2 * 1e5 / 10, 1e-6);
  EXPECT_DOUBLE_EQ(g.second[1], 0);
  // On the axis of an RF map: Ez and the static field only.
  const TMWave w;
  auto rf = tm_map<RF_FieldMap_1d_CINT>(w, 101, 1.0);
  rf.set_static_Bfield(0, 0, 0.5);
  const auto a = rf.get_field_complex(0, 0, 20.5, 3);
  EXPECT_EQ(c(a.first[0]), Complex(0, 0));
  EXPECT_EQ(c(a.first[1]), Complex(0, 0));
  EXPECT_EQ(c(a.second[0]), Complex(0, 0));
  EXPECT_EQ(c(a.second[2]), Complex(0.5, 0));
}

// The window [z0, z1]: whole map for L < 0, z0 shifts the start and keeps
// z1, nothing (not even the static field) outside; the length follows.
TEST(RF_FieldMap_1d, WindowAndLength) {
  const TMWave w;
  auto m = tm_map<RF_FieldMap_1d_LINT>(w, 11, 10.0);  // 100 mm
  m.set_static_Bfield(0, 0, 1);
  EXPECT_DOUBLE_EQ(m.get_z1(), 0.1);
  EXPECT_DOUBLE_EQ(m.get_length(), 0.1);
  EXPECT_EQ(m.get_nsteps(), 10);
  m.set_z0(0.03);
  EXPECT_DOUBLE_EQ(m.get_z1(), 0.1);
  EXPECT_NEAR(m.get_length(), 0.07, 1e-15);
  // Element position 5 mm is map position 35 mm.
  EXPECT_DOUBLE_EQ(m.get_field(0, 0, 5, 0).first[2], w.E0 * ((1 - 0.5) * std::cos(w.kz * 30) + 0.5 * std::cos(w.kz * 40)));
  for (double z : {-1e-9, 70.001, 1e9, nan_value}) {
    const auto f = m.get_field(1, 1, z, 0);
    EXPECT_EQ(f.first[2], 0) << z;
    EXPECT_EQ(f.second[2], 0) << z;
  }
  m.set_length(0.02);
  EXPECT_NEAR(m.get_z1(), 0.05, 1e-15);
  ComplexMesh1d none(0);
  EXPECT_THROW(RF_FieldMap_1d_CINT(none, 0.01, -1, 1e9, 1), ZLV::EXCEPTION);
}

// Smoothing starts from the constructed field every time: (a, b, c) ->
// (a, (a + c)/2, c); three passes then none restore the field exactly.
TEST(RF_FieldMap_1d, SmoothingRestartsFromTheConstructedField) {
  ComplexMesh1d three(3);
  three(0) = {1, 2};
  three(1) = {10, -4};
  three(2) = {3, 6};
  RF_FieldMap_1d_CINT m(three, 0.01, -1, 1e9, 1);
  m.set_smooth(1);
  m.set_smooth(1);
  EXPECT_EQ(m.get_Ez()(1), fftwComplex<double>(2, 4));
  EXPECT_EQ(m.get_Ez()(0), three(0));
  ComplexMesh1d many(9);
  for (std::size_t i = 0; i < 9; ++i) many(i) = {std::sin(1.7 * i), std::cos(0.3 * i * i)};
  RF_FieldMap_1d_LINT s(many, 0.01, -1, 1e9, 1);
  s.set_smooth(3);
  EXPECT_NE(s.get_Ez()(4), many(4));
  s.set_smooth(0);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(s.get_Ez()(i), many(i));
  // Many passes converge to the straight line between the end nodes; a
  // huge count returns at once with the converged field.
  s.set_smooth(100000);
  const auto converged = s.get_Ez().nodes();
  s.set_smooth(1ul << 62);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(s.get_Ez()(i), converged[i]);
    const auto line = many(0) + (many(8) - many(0)) * (static_cast<double>(i) / 8);
    EXPECT_NEAR(s.get_Ez()(i).re, line.re, 1e-14);
    EXPECT_NEAR(s.get_Ez()(i).im, line.im, 1e-14);
  }
  // An odd and an even count near convergence agree with the passes done one by one.
  for (unsigned long n : {2001ul, 2002ul}) {
    s.set_smooth(n);
    auto step = many;
    for (unsigned long k = 0; k < n; ++k) {
      auto next = step;
      for (std::size_t j = 1; j + 1 < 9; ++j) next(j) = (step(j - 1) + step(j + 1)) * 0.5;
      step = next;
    }
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(s.get_Ez()(i), step(i)) << n;
  }
}

// Four times the power doubles every RF component, a phase of 90 degrees
// multiplies them by i.  (The scale's rules for non-numbers: test_rf_scale.)
TEST(RF_FieldMap_1d, PowerAndPhaseScaling) {
  const TMWave w;
  auto ref = tm_map<RF_FieldMap_1d_CINT>(w, 101, 1.0);
  auto scaled = ref;
  scaled.set_P_map(2.5);
  scaled.set_P_actual(10);
  scaled.set_phid(90);
  const auto a = ref.get_field_complex(2, 1, 33.3, 5), b = scaled.get_field_complex(2, 1, 33.3, 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(std::abs(c(b.first[i]) - Complex(0, 2) * c(a.first[i])), 1e-9 * std::abs(c(a.first[2])));
    EXPECT_LT(std::abs(c(b.second[i]) - Complex(0, 2) * c(a.second[i])), 1e-9 * std::abs(c(a.second[1])) + 1e-20);
  }
  // The time factor: a quarter period later the field is multiplied by i
  // (direction +1), by -i for direction -1.
  const double quarter = ZLV::pi / 2 / w.k;
  const auto q = ref.get_field_complex(2, 1, 33.3, 5 + quarter);
  EXPECT_LT(std::abs(c(q.first[2]) - Complex(0, 1) * c(a.first[2])), 1e-6 * std::abs(c(a.first[2])));
  ref.set_direction(-7);
  EXPECT_EQ(ref.get_direction(), -1);
  const auto minus = ref.get_field_complex(2, 1, 33.3, 5), back = ref.get_field_complex(2, 1, 33.3, 5 + quarter);
  EXPECT_LT(std::abs(c(back.first[2]) - Complex(0, -1) * c(minus.first[2])), 1e-6 * std::abs(c(a.first[2])));
}

// Tracking sets an unset t0 to the earliest alive time of the first bunch;
// a beam without bunches leaves it unset.
TEST(RF_FieldMap_1d, TrackingSetsAnUnsetReferenceTime) {
  const TMWave w;
  RF_FieldMap_1d_CINT m(w.on_axis(21, 5.0), 0.005, -1, w.f, 1);
  Beam empty;
  m.track_beam(empty, false);
  EXPECT_TRUE(m.t0_is_unset());
  Particle late = zlv_test::electron(0, 0, 0, 0, 40, 50), early = zlv_test::electron(0, 0, 0, 0, 12.5, 50);
  Beam beam(zlv_test::bunch_of({late, early}));
  m.track_beam(beam, false);
  EXPECT_TRUE(m.t0_is_set());
  EXPECT_EQ(m.get_t0(), 12.5);
}
