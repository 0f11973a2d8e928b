// Monitors and correctors of a lattice as arrays, the orbit response matrix
// and orbit correction: units and order through nested lattices, the
// response of thin correctors over drifts against the closed form
// x = L dPx / P with dPx = 0.299792458 Q hx (MeV/c, hx in T mm), against
// differences taken here, a failure in the middle of the measurement, and
// corrections of square systems and refused inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "lattice/lattice.hpp"
#include "lattice_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

using namespace lattice_test;

namespace {

// MeV/c of transverse momentum per T mm of corrector strength and unit charge.
constexpr double kick_per_T_mm = 0.299792458;

// The last line on ZLV::error() written by f, or "" when it wrote none.
template <class F>
std::string error_of(F&& f) {
  const auto before = ZLV::error_line_count();
  ZLV::error(0);
  f();
  return ZLV::error_line_count() == before ? std::string() : ZLV::last_error_line();
}

// The reason of a refusal: the line f wrote before it threw ZLV::ValueError;
// "" when f returned.
template <class F>
std::string refusal_of(F&& f) {
  const auto before = ZLV::error_line_count();
  ZLV::error(0);
  try {
    f();
  } catch (ZLV::ValueError const&) {
    return ZLV::error_line_count() == before ? std::string("(no line)") : ZLV::last_error_line();
  }
  return std::string();
}

void expect_matrix_eq(MatrixNd const& A, MatrixNd const& B, double tol) {
  ASSERT_EQ(A.rows(), B.rows());
  ASSERT_EQ(A.columns(), B.columns());
  for (std::size_t i = 0; i < A.rows(); ++i)
    for (std::size_t j = 0; j < A.columns(); ++j) EXPECT_NEAR(A(i, j), B(i, j), tol) << "(" << i << ", " << j << ")";
}

// A drift whose tracking fails from its (limit + 1)-th pass on.
class Tripwire : public Drift {
 public:
  Tripwire(double L_m, int limit_) : Drift(L_m), limit(limit_) {}
  TransportTable track_beam(Beam& beam, bool backward) override {
    if (++calls > limit) throw std::runtime_error("the tripwire fails");
    return Drift::track_beam(beam, backward);
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Tripwire>(*this); }
  int limit;
  int calls = 0;
};

// Thin correctors and zero-length monitors between drifts: the elements by
// reference, their positions s (m) along the line.
struct SteeringLine {
  std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Corrector>> correctors;
  std::vector<std::shared_ptr<Bpm>> bpms;
  std::vector<double> s_corrector, s_bpm;
  double s = 0;

  void drift(double L) {
    lattice->append_ref(std::make_shared<Drift>(L));
    s += L;
  }
  void corrector(double hx = 0, double hy = 0) {
    correctors.push_back(std::make_shared<Corrector>(0.0, hx, hy));
    lattice->append_ref(correctors.back());
    s_corrector.push_back(s);
  }
  void bpm() {
    bpms.push_back(std::make_shared<Bpm>());
    lattice->append_ref(bpms.back());
    s_bpm.push_back(s);
  }
};

// corrector, 1 m, corrector, 2 m, bpm, 1.5 m, corrector, 0.5 m, bpm, 1 m, bpm
SteeringLine three_by_three() {
  SteeringLine line;
  line.corrector();
  line.drift(1.0);
  line.corrector();
  line.drift(2.0);
  line.bpm();
  line.drift(1.5);
  line.corrector();
  line.drift(0.5);
  line.bpm();
  line.drift(1.0);
  line.bpm();
  return line;
}

Bunch6d one_particle(Particle const& p) { return zlv_test::bunch_of({p}); }

}  // namespace

class OrbitTools : public zlv_test::SeededTest<2> {};

TEST_F(OrbitTools, CorrectorArraysInLatticeOrderWithTheStrengthUnits) {
  // C0, nested {C1, B0}, B1, C2: the nested lattice's correctors and
  // monitors take its place in the lists.
  auto c0 = make<Corrector>("C0", 0.0, 1.0, 2.0);
  auto c1 = make<Corrector>("C1", 0.0, 3.0, 4.0);
  auto c2 = make<Corrector>("C2", 0.5, 5.0, 6.0);
  auto b0 = make<Bpm>("B0"), b1 = make<Bpm>("B1");
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(c1);
  inner->append_ref(b0);
  Lattice L;
  L.append_ref(c0);
  L.append_ref(inner);
  L.append_ref(b1);
  L.append_ref(c2);

  expect_matrix_eq(L.get_correctors_strengths(), MatrixNd({{1, 2}, {3, 4}, {5, 6}}), 1e-13);

  // The stored coefficient is (-0.299792458 hx, 0.299792458 hy).
  L.set_correctors_strengths(MatrixNd({{10, -20}, {30, 40}, {-50, 60}}));
  const std::vector<std::shared_ptr<Corrector>> in_order{c0, c1, c2};
  const double H[3][2] = {{10, -20}, {30, 40}, {-50, 60}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(in_order[i]->get_strengths().size(), 1u);
    EXPECT_NEAR(in_order[i]->get_strengths()[0].real(), -kick_per_T_mm * H[i][0], 1e-12);
    EXPECT_NEAR(in_order[i]->get_strengths()[0].imag(), kick_per_T_mm * H[i][1], 1e-12);
  }

  // Varying adds, reduces to one coefficient; a zero increment changes nothing.
  c1->set_strengths({std::complex<double>(-kick_per_T_mm * 30, kick_per_T_mm * 40), {7.0, 8.0}});
  L.vary_correctors_strengths(MatrixNd({{1, 1}, {-2, 0.5}, {0, 0}}));
  expect_matrix_eq(L.get_correctors_strengths(), MatrixNd({{11, -19}, {28, 40.5}, {-50, 60}}), 1e-12);
  EXPECT_EQ(c1->get_strengths().size(), 1u);
  L.vary_correctors_strengths(MatrixNd(3, 2, 0.0));
  expect_matrix_eq(L.get_correctors_strengths(), MatrixNd({{11, -19}, {28, 40.5}, {-50, 60}}), 1e-12);
  L.set_correctors_strengths(L.get_correctors_strengths());
  expect_matrix_eq(L.get_correctors_strengths(), MatrixNd({{11, -19}, {28, 40.5}, {-50, 60}}), 1e-12);

  L.reset_correctors();
  expect_matrix_eq(L.get_correctors_strengths(), MatrixNd(3, 2, 0.0), 0);

  // Wrong shapes: the message, nothing changed.
  L.set_correctors_strengths(MatrixNd({{1, 2}, {3, 4}, {5, 6}}));
  const std::string shape_message = "expected a 2-column matrix with as many rows as correctors in the lattice.";
  for (MatrixNd const& bad : {MatrixNd(), MatrixNd(2, 2, 9.0), MatrixNd(4, 2, 9.0), MatrixNd(3, 3, 9.0),
                              MatrixNd(3, 1, 9.0), MatrixNd(2, 3, 9.0)}) {
    EXPECT_EQ(refusal_of([&] { L.set_correctors_strengths(bad); }), shape_message);
    EXPECT_EQ(refusal_of([&] { L.vary_correctors_strengths(bad); }), shape_message);
    expect_matrix_eq(L.get_correctors_strengths(), MatrixNd({{1, 2}, {3, 4}, {5, 6}}), 1e-12);
  }
  // Without correctors every matrix has the wrong shape.
  Lattice none;
  EXPECT_TRUE(none.get_correctors_strengths().empty());
  EXPECT_EQ(refusal_of([&] { none.set_correctors_strengths(MatrixNd()); }), shape_message);
}

TEST_F(OrbitTools, MonitorReadingsAndResolutions) {
  auto b0 = make<Bpm>("B0", 0.0, 0.1), b1 = make<Bpm>("B1", 0.0, 0.2), b2 = make<Bpm>("B2", 0.0, 0.3);
  auto inner = std::make_shared<Lattice>();
  inner->append_ref(b1);
  Lattice L;
  L.append_ref(b0);
  L.append_ref(std::make_shared<Drift>(1.0));
  L.append_ref(inner);
  L.append_ref(b2);

  const VectorNd r = L.get_bpm_resolution();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], 0.1);
  EXPECT_EQ(r[1], 0.2);
  EXPECT_EQ(r[2], 0.3);

  // One value per monitor; a longer or a shorter vector is refused and
  // changes nothing.
  L.set_bpm_resolution(VectorNd{0.0, 0.0, 0.0});
  EXPECT_EQ(L.get_bpm_resolution()[2], 0.0);
  const std::string long_message = refusal_of([&] { L.set_bpm_resolution(VectorNd{1.0, 1.0, 1.0, 7.0}); });
  EXPECT_NE(long_message.find("3 needed, 4 given"), std::string::npos) << long_message;
  EXPECT_EQ(L.get_bpm_resolution()[2], 0.0);
  b1->set_resolution_t(5.0);
  L.set_bpm_resolution(2.0);
  for (double v : L.get_bpm_resolution()) EXPECT_EQ(v, 2.0);
  EXPECT_EQ(b1->get_resolution_t(), 5.0);  // the time resolution is not touched
  const std::string short_message = refusal_of([&] { L.set_bpm_resolution(VectorNd{1.0, 1.0}); });
  EXPECT_NE(short_message.find("one resolution per monitor"), std::string::npos) << short_message;
  for (double v : L.get_bpm_resolution()) EXPECT_EQ(v, 2.0);

  // Exact readings without noise: a particle at x = 1 mm, x' = 2 mrad.
  L.set_bpm_resolution(0.0);
  L.track(one_particle(proton(1.0, 2.0, -1.0, 0.5)));
  expect_matrix_eq(L.get_bpm_readings(), MatrixNd({{1, -1}, {3, -0.5}, {3, -0.5}}), 1e-12);
  // With noise two readings differ, and their spread is the resolution.
  L.set_bpm_resolution(VectorNd{0.0, 0.5, 0.0});
  const MatrixNd first = L.get_bpm_readings(), second = L.get_bpm_readings();
  EXPECT_EQ(first(0, 0), second(0, 0));
  EXPECT_NE(first(1, 0), second(1, 0));
  double sum2 = 0;
  const int n = 4000;
  for (int k = 0; k < n; ++k) {
    const double dx = L.get_bpm_readings()(1, 0) - 3.0;
    sum2 += dx * dx;
  }
  EXPECT_NEAR(std::sqrt(sum2 / n), 0.5, 5 * 0.5 / std::sqrt(2.0 * n));

  Lattice none;
  EXPECT_TRUE(none.get_bpm_readings().empty());
  EXPECT_TRUE(none.get_bpm_resolution().empty());
}

// The response of thin correctors over drifts, x_k = (s_k - s_j) dPx / P:
// per T mm, 0.299792458 Q (s_k - s_j) / P in mm per T mm (s in m, the slope
// in mrad); the vertical kick has the opposite sign.
struct Species {
  zlv_test::Species species;
  double P;  // MeV/c
};

class ResponseMatrix : public OrbitTools, public ::testing::WithParamInterface<Species> {};

TEST_P(ResponseMatrix, OfThinCorrectorsOverDriftsIsTheClosedForm) {
  const Species sp = GetParam();
  SteeringLine line = three_by_three();
  line.lattice->set_bpm_resolution(0.0);
  // Small strengths: the slopes stay below 1 mrad, where the drift's
  // x' = Px / Pz is linear in the kick to a few 1e-7.
  line.lattice->set_correctors_strengths(MatrixNd({{0.05, -0.02}, {0, 0.1}, {-0.1, 0}}));
  const MatrixNd before = line.lattice->get_correctors_strengths();

  const Bunch6d bunch = one_particle(zlv_test::particle(sp.species, 0.3, -0.1, 0.2, 0.05, 0, sp.P));
  const MatrixNd R = line.lattice->get_response_matrix(bunch, 0.001);
  const std::size_t nb = 3, nc = 3;
  ASSERT_EQ(R.rows(), 2 * nb);
  ASSERT_EQ(R.columns(), 2 * nc);
  for (std::size_t k = 0; k < nb; ++k)
    for (std::size_t j = 0; j < nc; ++j) {
      const double arm = std::max(0.0, line.s_bpm[k] - line.s_corrector[j]);  // m
      const double per_T_mm = ZLV::mrad_per_rad * kick_per_T_mm * sp.species.Q / sp.P * arm;
      EXPECT_NEAR(R(k, j), per_T_mm, 2e-6 * std::abs(per_T_mm) + 1e-11) << k << " " << j;
      EXPECT_NEAR(R(nb + k, nc + j), -per_T_mm, 2e-6 * std::abs(per_T_mm) + 1e-11);
      // No coupling between the planes, apart from the second-order one of
      // x' = Px / Pz (Pz depends on Py).
      const double scale = ZLV::mrad_per_rad * kick_per_T_mm * std::abs(sp.species.Q) / sp.P * 5.0;
      EXPECT_NEAR(R(k, nc + j), 0, 2e-6 * scale);
      EXPECT_NEAR(R(nb + k, j), 0, 2e-6 * scale);
    }
  // The strengths are set back, each as one coefficient.
  expect_matrix_eq(line.lattice->get_correctors_strengths(), before, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Charges, ResponseMatrix,
                         ::testing::Values(Species{zlv_test::proton, 1000}, Species{zlv_test::electron_species, 50},
                                           Species{{3727.379, 2}, 800}));

TEST_F(OrbitTools, ResponseMatrixEqualsDifferencesTakenHere) {
  // A focusing line, so that the response is not a drift's.
  SteeringLine line;
  line.corrector();
  line.lattice->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, 1.2));
  line.drift(1.0);
  line.bpm();
  line.corrector(0.2, 0.1);
  line.lattice->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, -1.2));
  line.drift(1.0);
  line.bpm();
  Lattice& L = *line.lattice;
  L.set_bpm_resolution(0.0);
  const Bunch6d bunch = one_particle(proton(0.5, 0.1, -0.3, 0.2));
  const double e = 0.01;
  const MatrixNd R = L.get_response_matrix(bunch, e);

  auto readings_with = [&](std::size_t j, double dhx, double dhy) {
    const StaticVector<2> h = line.correctors[j]->get_strength();
    line.correctors[j]->set_strength(h[0] + dhx, h[1] + dhy);
    L.track(bunch);
    const MatrixNd M = L.get_bpm_readings();
    line.correctors[j]->set_strength(h[0], h[1]);
    return M;
  };
  for (std::size_t j = 0; j < 2; ++j) {
    const MatrixNd xp = readings_with(j, e, 0), xm = readings_with(j, -e, 0);
    const MatrixNd yp = readings_with(j, 0, e), ym = readings_with(j, 0, -e);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(R(k, j), (xp(k, 0) - xm(k, 0)) / (2 * e), 1e-12);
      EXPECT_NEAR(R(2 + k, j), (xp(k, 1) - xm(k, 1)) / (2 * e), 1e-12);
      EXPECT_NEAR(R(k, 2 + j), (yp(k, 0) - ym(k, 0)) / (2 * e), 1e-12);
      EXPECT_NEAR(R(2 + k, 2 + j), (yp(k, 1) - ym(k, 1)) / (2 * e), 1e-12);
    }
  }
}

TEST_F(OrbitTools, ResponseMatrixFailureKeepsTheMeasuredColumnsAndTheStrengths) {
  // Corrector 0 costs passes 1-4; corrector 1 fails at its vertical +
  // excitation (pass 7): its horizontal column is complete.
  SteeringLine line = three_by_three();
  auto wire = std::make_shared<Tripwire>(0.5, 6);
  line.lattice->append_ref(wire);
  Lattice& L = *line.lattice;
  L.set_bpm_resolution(0.0);
  L.set_correctors_strengths(MatrixNd({{0.5, -0.2}, {0.25, 1}, {-1, 0}}));
  const MatrixNd before = L.get_correctors_strengths();
  const Bunch6d bunch = one_particle(proton(0, 0, 0, 0));

  MatrixNd R;
  const std::string message = error_of([&] { R = L.get_response_matrix(bunch); });
  EXPECT_EQ(message,
            "the beam was lost during the computation of the response matrix. Try reducing the excitation strength");
  EXPECT_EQ(wire->calls, 7);
  expect_matrix_eq(L.get_correctors_strengths(), before, 1e-12);
  ASSERT_EQ(R.rows(), 6u);
  ASSERT_EQ(R.columns(), 6u);
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t j : {0u, 1u}) {
      const double per_T_mm = kick_per_T_mm / P_ref * std::max(0.0, line.s_bpm[k] - line.s_corrector[j]);
      EXPECT_NEAR(R(k, j), ZLV::mrad_per_rad * per_T_mm, 1e-6);  // the paraxial nonlinearity at 0.3 mrad
    }
    EXPECT_NEAR(R(3 + k, 3), -ZLV::mrad_per_rad * kick_per_T_mm / P_ref * (line.s_bpm[k] - line.s_corrector[0]),
                1e-6);
    for (std::size_t j : {4u, 5u, 2u}) {  // not measured
      EXPECT_TRUE(std::isnan(R(k, j)));
      EXPECT_TRUE(std::isnan(R(3 + k, j)));
    }
  }
}

TEST_F(OrbitTools, ResponseMatrixRefusesAnExcitationWithoutDifference) {
  SteeringLine line = three_by_three();
  const Bunch6d bunch = one_particle(proton(0, 0, 0, 0));
  for (double e : {0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    MatrixNd R(1, 1, 0.0);
    const std::string message = refusal_of([&] { R = line.lattice->get_response_matrix(bunch, e); });
    EXPECT_NE(message.find("must be a finite number other than 0"), std::string::npos) << message;
    EXPECT_EQ(R.rows(), 1u);  // nothing returned
  }
  // No monitor or no corrector: the empty matrix.
  Lattice no_bpm;
  no_bpm.append(std::make_shared<Corrector>());
  EXPECT_TRUE(no_bpm.get_response_matrix(bunch).empty());
  Lattice no_corrector;
  no_corrector.append(std::make_shared<Bpm>());
  EXPECT_TRUE(no_corrector.get_response_matrix(bunch).empty());
}

TEST_F(OrbitTools, SquareSystemIsCorrectedToZeroReadings) {
  // Two correctors, then two monitors: each plane is a 2 x 2 system.
  SteeringLine line;
  line.drift(0.5);
  line.corrector();
  line.drift(1.0);
  line.corrector();
  line.drift(1.0);
  line.bpm();
  line.drift(2.0);
  line.bpm();
  Lattice& L = *line.lattice;
  L.set_bpm_resolution(0.0);
  const Bunch6d bunch = one_particle(proton(1.5, -0.4, -0.8, 0.3));
  const MatrixNd R = L.get_response_matrix(bunch);
  L.track(bunch);
  const MatrixNd uncorrected = L.get_bpm_readings();
  EXPECT_NEAR(uncorrected(0, 0), 1.5 - 0.4 * 2.5, 1e-12);

  const Bunch6d out = L.orbit_correction(R, bunch, 0.001);
  expect_matrix_eq(L.get_bpm_readings(), MatrixNd(2, 2, 0.0), 1e-5);
  // The returned bunch is the corrected one, at the exit: on axis and parallel.
  EXPECT_NEAR(out.get_particle(0).x, 0, 1e-5);
  EXPECT_NEAR(out.get_particle(0).xp, 0, 1e-5);
  EXPECT_NEAR(out.get_particle(0).y, 0, 1e-5);

  // The same with a target orbit: the readings reach the target.
  const MatrixNd target({{0.2, -0.1}, {0.4, 0.3}});
  L.orbit_correction(R, target, bunch);
  expect_matrix_eq(L.get_bpm_readings(), target, 1e-5);
  // A target equal to the readings changes nothing.
  const MatrixNd strengths = L.get_correctors_strengths();
  L.orbit_correction(R, L.get_bpm_readings(), bunch);
  expect_matrix_eq(L.get_correctors_strengths(), strengths, 1e-9);

  // The form that measures R itself, with noisy monitors whose resolutions
  // are restored afterwards.
  L.reset_correctors();
  L.set_bpm_resolution(VectorNd{0.25, 0.5});
  L.orbit_correction(bunch);
  const VectorNd r = L.get_bpm_resolution();
  EXPECT_EQ(r[0], 0.25);
  EXPECT_EQ(r[1], 0.5);
  L.set_bpm_resolution(0.0);
  L.track(bunch);
  // The correction read noisy monitors once: the residual is of their size.
  const MatrixNd residual = L.get_bpm_readings();
  for (std::size_t k = 0; k < 2; ++k) EXPECT_LT(std::abs(residual(k, 0)), 5.0);
}

TEST_F(OrbitTools, OrbitCorrectionRefusesInconsistentInputs) {
  SteeringLine line = three_by_three();
  Lattice& L = *line.lattice;
  L.set_bpm_resolution(0.0);
  L.set_correctors_strengths(MatrixNd({{0.5, -0.2}, {0.25, 1}, {-1, 0}}));
  const MatrixNd before = L.get_correctors_strengths();
  const Bunch6d bunch = one_particle(proton(1, 0, 1, 0));
  const MatrixNd R = L.get_response_matrix(bunch);
  MatrixNd R_nan = R;
  R_nan(2, 4) = std::nan("");

  struct Case {
    char const* what;
    MatrixNd R, target;
    char const* message_part;
  };
  const Case cases[] = {
      {"R too small", MatrixNd(6, 5, 1.0), MatrixNd(), "expected a response matrix of 6 x 6"},
      {"R transposed shape", MatrixNd(4, 6, 1.0), MatrixNd(), "not 4 x 6"},
      {"R empty", MatrixNd(), MatrixNd(), "not 0 x 0"},
      {"target 2 x 2", R, MatrixNd(2, 2, 0.0), "expected a 2-column target orbit"},
      {"target 3 x 3", R, MatrixNd(3, 3, 0.0), "expected a 2-column target orbit"},
      {"R not finite", R_nan, MatrixNd(), "not finite"},
  };
  for (Case const& c : cases) {
    std::string message;
    try {
      L.orbit_correction(c.R, c.target, bunch);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (ZLV::EXCEPTION const& e) {
      EXPECT_EQ(e, ZLV::INPUT_ERROR) << c.what;
      message = ZLV::last_error_line();
    }
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
    expect_matrix_eq(L.get_correctors_strengths(), before, 0);
  }

  // Readings that are not numbers (a monitor scaled by NaN): no undefined
  // solution reaches the correctors.
  line.bpms[1]->set_scaling_factor(std::nan(""));
  EXPECT_THROW(L.orbit_correction(R, bunch), ZLV::EXCEPTION);
  EXPECT_NE(ZLV::last_error_line().find("no defined solution"), std::string::npos);
  expect_matrix_eq(L.get_correctors_strengths(), before, 0);

  // Nothing to correct: the bunch is tracked and returned.
  Lattice drift_only;
  drift_only.append(std::make_shared<Drift>(2.0));
  const Bunch6d out = drift_only.orbit_correction(MatrixNd(), bunch);
  EXPECT_NEAR(out.get_particle(0).x, 1.0, 1e-12);
  EXPECT_THROW(drift_only.orbit_correction(MatrixNd(2, 2, 0.0), bunch), ZLV::EXCEPTION);
}
