// BeamLoadingSW: cell geometry, transit tables, filling and loading of the
// cells, the refused s-based forms and the owner it needs.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "effects/beam_loading_sw.hpp"
#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

constexpr double f_rf = 30e9;  // Hz: short cells keep the test-particle tracks short
const double k_rf = ZLV::two_pi * f_rf / ZLV::s;
const double Lcell = ZLV::pi / k_rf;  // mm

// A chain of pi-mode cells of length Lcell from z = 0: Ez = +-E0 cos(omega
// (t - t0) + phi), the sign alternating from cell to cell, no magnetic field.
class PiModeCells : public RF_Field {
 public:
  PiModeCells(double E0_Vm, double cells) : RF_Field(cells * Lcell / 1000, f_rf), E0(E0_Vm), n(cells) {}
  std::shared_ptr<Element> clone() const override { return std::make_shared<PiModeCells>(*this); }
  ComplexField get_field_complex(double, double, double z, double t) const override {
    ComplexField f{};
    if (z < 0 || z > n * Lcell) return f;
    const double sign = static_cast<long>(std::floor(z / Lcell)) % 2 == 0 ? 1.0 : -1.0;
    const double phase = (t - get_t0()) * omega + phi;
    f.first[2] = fftwComplex<double>(sign * E0 * std::cos(phase), sign * E0 * std::sin(phase));
    return f;
  }
  Field get_field(double x, double y, double z, double t) const override {
    const ComplexField c = get_field_complex(x, y, z, t);
    Field f;
    f.first[2] = c.first[2].real();
    return f;
  }

 private:
  double E0, n;
};

ParticleT electron(double Z, double Pz, double N) {
  ParticleT p;
  p.mass = ZLV::electronmass;
  p.Q = -1;
  p.N = N;
  p.Z = Z;
  p.Pz = Pz;
  return p;
}

Bunch6dT bunch_T(std::vector<ParticleT> const& ps, double t) {
  Bunch6dT b(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) b.get_particle(i) = ps[i];
  b.t = t;
  return b;
}

// The RF phase of the fields of the suite (rad).
constexpr double phi_rf = 2.0;

// One effect per number of cells, built once for the whole suite.
BeamLoadingSW const& effect(double ncells) {
  static std::vector<std::pair<double, std::unique_ptr<BeamLoadingSW>>> built;
  for (auto const& e : built)
    if (e.first == ncells) return *e.second;
  zlv_test::ThreadCount threads(3);
  PiModeCells field(20e6, std::ceil(ncells));
  field.set_phi(phi_rf);
  built.emplace_back(ncells, std::make_unique<BeamLoadingSW>(field, 5000, 3000, ncells, ZLV::electronmass, -1, 0.5));
  return *built.back().second;
}

}  // namespace

TEST(BeamLoadingSW, CellsOfAFractionalAndAWholeNumber) {
  // 1.6 cells: a first cell of 0.6 Lcell, then a full one; 3 cells: three
  // full ones, the last loaded up to the exit.
  const struct {
    double ncells;
    std::size_t n_cell;
    double Z_over_L;
    int cell;
  } cases[] = {{1.6, 2, -0.1, 0}, {1.6, 2, 0.3, 0}, {1.6, 2, 0.7, 1}, {1.6, 2, 1.59, 1}, {1.6, 2, 1.61, 2},
               {3.0, 3, 0.5, 0},  {3.0, 3, 1.5, 1},  {3.0, 3, 2.99, 2}, {3.0, 3, 3.01, 3}};
  for (auto const& c : cases) {
    BeamLoadingSW const& e = effect(c.ncells);
    EXPECT_EQ(e.get_number_of_cells(), c.n_cell);
    EXPECT_EQ(e.cell_of(c.Z_over_L * Lcell), c.cell) << c.ncells << " " << c.Z_over_L;
  }
  BeamLoadingSW const& e = effect(3.0);
  EXPECT_NEAR(e.get_Lcell(), ZLV::clight / f_rf / 2, 1e-15);  // half a wavelength, m
  EXPECT_NEAR(e.get_tfill(), 2 * 5000 / k_rf, 1e-9);
  EXPECT_NEAR(e.get_tinj(), 0.5 * e.get_tfill(), 1e-9);
  // Both tables of a whole number of cells hold finite transit factors
  // in [0, 1] for the particles that move (beta0 > 0), and the unloaded
  // amplitudes are the mean field of a cell: E0 = 20 MV/m.
  const Mesh3d tables[2] = {e.get_TT1(), e.get_TT2()};
  for (Mesh3d const& T : tables) {
    ASSERT_EQ(T.size1(), 21u);
    ASSERT_EQ(T.size2(), 21u);
    ASSERT_EQ(T.size3(), 21u);
    for (std::size_t b = 0; b < 21; ++b)
      for (std::size_t c = 0; c < 21; ++c) {
        ASSERT_TRUE(T(20, b, c) >= 0 && T(20, b, c) <= 1) << b << " " << c;
        for (std::size_t a = 1; a < 20; ++a) ASSERT_TRUE(std::isfinite(T(a, b, c))) << a << " " << b << " " << c;
      }
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(e.get_E0_cell()(i), 20.0, 1e-6) << i;
  // 1.6 cells: the second table is computed for the second cell too.
  double sum = 0;
  const Mesh3d second = effect(1.6).get_TT2();
  for (double v : second.nodes())
    if (std::isfinite(v)) sum += v;
  EXPECT_GT(sum, 0);
}

TEST(BeamLoadingSW, CellsFillTowardsTheirUnloadedAmplitude) {
  zlv_test::ThreadCount threads(2);
  BeamLoadingSW e = effect(3.0);
  PiModeCells field(20e6, 3);
  field.set_t0(0);
  e.set_owner(&field);
  const double dt = 0.01 * e.get_tfill();
  MatrixNd F;
  // The first call starts the cells at the amplitude of injection,
  // E0 (1 - exp(-tinj/tfill)), and every call fills them by dt/tfill; a
  // bunch of one particle takes part like any other: it gets the fraction
  // E/E0 of the element's kick (here Q = -1) and loads its cell.
  const double start = 20.0 * (1 - std::exp(-0.5));
  e.compute_force(F, bunch_T({electron(0.5 * Lcell, 10, 1e8)}, 0.0), dt);
  ASSERT_EQ(F.rows(), 1u);
  const double Ez = field.get_field(0, 0, 0.5 * Lcell, 0.0).first[2];
  EXPECT_NEAR(F[0][2], Ez / 1e6 * (1 - start / 20.0), 1e-12);
  EXPECT_LT(e.get_E_cell()(0), 0.99 * start + 0.01 * 20.0 - 1e-9);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_NEAR(e.get_E_cell()(i), 0.99 * start + 0.01 * 20.0, 1e-12);
  // Another number of particles starts the cells again; particles past the
  // exit load nothing.
  e.compute_force(F, bunch_T({electron(5 * Lcell, 10, 1e8), electron(5.1 * Lcell, 10, 1e8)}, 0.0), dt);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(e.get_E_cell()(i), 0.99 * start + 0.01 * 20.0, 1e-12);
  EXPECT_EQ(F[0][2], 0.0);
}

TEST(BeamLoadingSW, TheKickFollowsTheFillingOfTheCell) {
  // The element applies its unloaded field; the effect takes away the part
  // the cell lacks, so a charge gets E/E0 of the element's kick, E the cell's
  // amplitude, which fills as E0 (1 - exp(-t/tfill)) from the start of
  // filling (injection: tinj = tfill/2 before the first call).  One light
  // particle (it loads the cells by some 1e-13 of E0) crosses cell 0, leaves
  // the structure for n steps of dt and crosses cell 0 again: both kicks
  // against the fill law, the refill proportional to the time between them.
  zlv_test::ThreadCount threads(2);
  PiModeCells field(20e6, 3);
  field.set_t0(0);
  field.set_phi(phi_rf);
  const double Z = 0.5 * Lcell, Pz = 50;
  for (std::size_t n : {200u, 400u, 1600u}) {
    BeamLoadingSW e = effect(3.0);
    e.set_owner(&field);
    const double tfill = e.get_tfill(), dt = 1e-3 * tfill;
    MatrixNd F;
    auto kick_fraction = [&](double Z_mm, double t) {
      e.compute_force(F, bunch_T({electron(Z_mm, Pz, 1.0)}, t), dt);
      const double lorentz = -1 * field.get_field(0, 0, Z_mm, t).first[2] / 1e6;  // MeV/m of the element, Q = -1
      return 1 + F[0][2] / lorentz;  // the fraction of the element's kick the particle gets
    };
    EXPECT_NEAR(kick_fraction(Z, 0.0), 1 - std::exp(-0.5), 1e-12);
    for (std::size_t k = 1; k <= n; ++k) kick_fraction(10 * Lcell, double(k) * dt);  // past the exit
    const double t = double(n + 1) * dt;
    // n + 1 steps of the cell's relaxation: (1 - dt/tfill)^(n+1) = exp(-(n+1) dt/tfill) (1 + O(n dt^2/tfill^2)).
    const double expected = 1 - std::exp(-0.5 - t / tfill);
    EXPECT_NEAR(kick_fraction(Z, t), expected, 1e-3 * (expected - (1 - std::exp(-0.5)))) << n;
  }
}

TEST(BeamLoadingSW, LoadingStepReadsTheTransitTable) {
  // Two electrons in cell 0: the cell loses |I| k (r/Q) TT dt/2, TT read at
  // beta = 20 beta_z, the entry time folded into one period less the RF
  // phase as a time, phi/omega (about 3.2 mm/c here), and the field level
  // 20 (1 - E/E0)/0.8 up to the last node.
  zlv_test::ThreadCount threads(2);
  BeamLoadingSW e = effect(3.0);
  PiModeCells field(20e6, 3);
  field.set_t0(0);
  field.set_phi(phi_rf);
  e.set_owner(&field);
  const double dt = 0.02, Pz = 50, N = 1e9;
  const double Z = 0.5 * Lcell;
  MatrixNd F;
  e.compute_force(F, bunch_T({electron(Z, Pz, N), electron(Z, Pz, N)}, 0.0), dt);
  const double beta = Pz / std::hypot(Pz, ZLV::electronmass);
  const double I = 2 * N * beta / Lcell / (ZLV::C / (ZLV::clight * 1000));  // A, both particles
  const double G = std::remainder(-Z / beta, ZLV::two_pi / k_rf);
  const double E_start = 20.0 * (1 - std::exp(-0.5));
  const double x_t = 20 * (15 + G - phi_rf / k_rf) / 30;
  const double x_f = std::min(20.0, 20 * (1 - E_start / 20.0) / 0.8);
  const double TT = TMesh3d_CINT<double>(e.get_TT1())(20 * beta, x_t, x_f);
  ASSERT_GT(TT, 0);
  const double d = dt / e.get_tfill();
  const double expected = (1 - d) * E_start + d * 20.0 - I * k_rf * 3000 * TT * dt * 0.5 / 1e6;
  EXPECT_NEAR(e.get_E_cell()(0), expected, 1e-12 * 20);
  // The force: -q Ez (1 + decay - |E/(E0 (1 - decay))|), here decay exp(-1/2).
  const double decay = std::exp(-0.5);
  const double Ez = field.get_field(0, 0, Z, 0.0).first[2];
  EXPECT_NEAR(F[0][2], Ez / 1e6 * (1 + decay - std::fabs(E_start / (20.0 * (1 - decay)))), 1e-12);
}

TEST(BeamLoadingSW, TrainsAreLoadedThroughTheirMeanParticles) {
  zlv_test::ThreadCount threads(2);
  BeamLoadingSW e = effect(3.0);
  PiModeCells field(20e6, 3);
  field.set_t0(0);
  e.set_owner(&field);
  BeamT beam;
  beam.push_back(bunch_T({electron(0.4 * Lcell, 50, 1e8), electron(0.6 * Lcell, 50, 1e8)}, 0.0));
  beam.push_back(bunch_T({electron(1.5 * Lcell, 50, 1e8)}, 0.0));
  beam.push_back(bunch_T({}, 0.0));
  std::valarray<MatrixNd> F;
  const BeamT out = e.compute_force(F, beam, 0.01);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(F.size(), 3u);
  ASSERT_EQ(F[0].rows(), 2u);
  EXPECT_EQ(F[0][0][2], F[0][1][2]);  // one force per bunch, at its mean particle
  const double decay = std::exp(-0.5), E_start = 20.0 * (1 - decay);
  const double Ez = field.get_field(0, 0, 0.5 * Lcell, 0.0).first[2];
  EXPECT_NEAR(F[0][0][2], Ez / 1e6 * (1 + decay - std::fabs(E_start / (20.0 * (1 - decay)))), 1e-12);
  EXPECT_TRUE(F[2].empty());
  // A clone carries the cell state.
  const std::shared_ptr<CollectiveEffect> copy = e.clone();
  EXPECT_EQ(std::static_pointer_cast<BeamLoadingSW>(copy)->get_E_cell()(1), e.get_E_cell()(1));
}

TEST(BeamLoadingSW, RefusedFormsAndAMissingOwner) {
  BeamLoadingSW e = effect(3.0);
  MatrixNd F(2, 3, 7.0);
  const std::uint64_t before = ZLV::error_line_count();
  const Bunch6d none = e.compute_force(F, Bunch6d(2), 0.0, 1.0);
  EXPECT_EQ(ZLV::last_error_line(), "BeamLoadingSW for Bunch6d is not available.");
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(F(0, 0), 7.0);  // untouched
  std::valarray<MatrixNd> FB(2);
  const Beam no_beam = e.compute_force(FB, Beam(2, Bunch6d(1), 1.0), 0.0, 1.0);
  EXPECT_EQ(ZLV::last_error_line(), "BeamLoadingSW for Beam is not available. ");
  EXPECT_TRUE(no_beam.empty());
  EXPECT_EQ(FB.size(), 2u);
  EXPECT_EQ(ZLV::error_line_count(), before + 2);

  // Without an RF element as owner the loading cannot be computed.
  const Mesh1d cells = e.get_E_cell();
  EXPECT_THROW(e.compute_force(F, bunch_T({electron(1, 10, 1), electron(2, 10, 1)}, 0.0), 1.0), ZLV::EXCEPTION);
  const Mesh1d after = e.get_E_cell();
  EXPECT_EQ(after.nodes(), cells.nodes());
}

TEST(BeamLoadingSW, RefusesWhatItCannotModel) {
  PiModeCells field(20e6, 2);
  const struct {
    char const* what;
    double Q, rQ, ncells, mass, charge, tinj;
  } cases[] = {{"Q", 0, 3000, 2, 0.511, -1, 0},
               {"cells", 5000, 3000, 0, 0.511, -1, 0},
               {"mass", 5000, 3000, 2, 0, -1, 0},
               {"injection", 5000, 3000, 2, 0.511, -1, std::nan("")}};
  for (auto const& c : cases)
    EXPECT_THROW(BeamLoadingSW(field, c.Q, c.rQ, c.ncells, c.mass, c.charge, c.tinj), ZLV::EXCEPTION) << c.what;
  PiModeCells no_frequency(20e6, 2);
  no_frequency.set_frequency(0);
  EXPECT_THROW(BeamLoadingSW(no_frequency, 5000, 3000, 2, 0.511, -1, 0), ZLV::EXCEPTION);
}

TEST(BeamLoadingSW, InAVolumeTheCellsFillAndLoad) {
  // The effect of an element placed in a volume sees the beam in the
  // element's frame at every collective step of the volume.
  zlv_test::ThreadCount threads(2);
  auto field = std::make_shared<PiModeCells>(20e6, 3);
  field->set_t0(0);
  field->set_phi(phi_rf);
  field->add_collective_effect(std::make_shared<BeamLoadingSW>(effect(3.0)));
  Volume V;
  V.add_ref(field, 0, 0, 0.1);  // entrance at Z = 100 mm
  auto const& placed =
      *std::static_pointer_cast<BeamLoadingSW>(V.get_element_placements()[0].element->get_collective_effects()[0]);
  const double dt = 0.01 * placed.get_tfill();
  // One particle in the volume, in cell 0: from the amplitude of injection
  // the cells fill by dt/tfill per call, cell 0 less the particle's loading.
  const BeamT one(bunch_T({electron(100 + 0.5 * Lcell, 10, 1e8)}, 0.0));
  std::valarray<MatrixNd> forces;
  const double start = 20.0 * (1 - std::exp(-0.5));
  for (int call = 1; call <= 3; ++call) {
    V.accumulate_forces_from_collective_effects(forces, one, dt, ParticleSelector());
    const double filled = 20.0 - (20.0 - start) * std::pow(0.99, call);
    EXPECT_LT(placed.get_E_cell()(0), filled - 1e-9);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_NEAR(placed.get_E_cell()(i), filled, 1e-12);
    ASSERT_EQ(forces[0].rows(), 1u);
    EXPECT_NE(forces[0][0][2], 0.0);
  }
  // Two particles in cell 0 load it below the amplitude of injection plus
  // filling; the other cells only fill.  Their forces come back in volume axes.
  const BeamT two(bunch_T({electron(100 + 0.5 * Lcell, 50, 1e9), electron(100 + 0.5 * Lcell, 50, 1e9)}, 0.0));
  V.accumulate_forces_from_collective_effects(forces, two, dt, ParticleSelector());
  const double filled = 0.99 * 20.0 * (1 - std::exp(-0.5)) + 0.01 * 20.0;
  EXPECT_LT(placed.get_E_cell()(0), filled - 1e-9);
  EXPECT_NEAR(placed.get_E_cell()(1), filled, 1e-12);
  ASSERT_EQ(forces[0].rows(), 2u);
  EXPECT_NE(forces[0][0][2], 0.0);
  EXPECT_EQ(forces[0][0][0], 0.0);
}
