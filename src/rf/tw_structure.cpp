/*
 * Supplies the travelling-wave space harmonics and grid key to the table lookup of RZ_Structure.
 * Frequency and phase advance fix the cell length, which with the first harmonic fixes the wave
 * numbers; these must be ready before the cache is asked for a grid, since filling one evaluates
 * get_field_analytic. A change of harmonics repeats the last two stages on a copy.
 */
#include "rf/tw_structure.hpp"

#include <cmath>

#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"

GridCache<TW_Structure::KEY, TW_Structure::Grid> TW_Structure::field_table;

// Cell length is absent because it follows from phase_advance and frequency_Hz, both compared
// here.
bool TW_Structure::KEY::operator<(KEY const& o) const {
  if (coefficients != o.coefficients) return coefficients < o.coefficients;
  if (first_harmonic != o.first_harmonic) return first_harmonic < o.first_harmonic;
  if (frequency_Hz != o.frequency_Hz) return frequency_Hz < o.frequency_Hz;
  if (phase_advance != o.phase_advance) return phase_advance < o.phase_advance;
  return number_of_cells < o.number_of_cells;
}

TW_Structure::TW_Structure() : RZ_Structure("TW_Structure") {}

TW_Structure::TW_Structure(std::vector<double> const& coefficients_in, int first_harmonic, double frequency_Hz,
                           double phase_advance_rad, double number_of_cells)
    : RZ_Structure("TW_Structure") {
  check_input(coefficients_in, frequency_Hz, phase_advance_rad, number_of_cells, true);
  set_up(frequency_Hz, number_of_cells, coefficients_in);
  psi = phase_advance_rad;
  // Needs the omega stored by set_up. A phase advance of 2 pi/3 at 3 GHz gives cells of a third of
  // a wavelength, about 33.3 mm.
  L = psi / omega;
  h = first_harmonic;
  update_variables();
  init_field();
  finish_set_up();
}

void TW_Structure::check_input(std::vector<double> const& c, double frequency_Hz, double phase_advance,
                               double number_of_cells, bool geometry) {
  if (!geometry && c.empty()) return;  // no harmonics: no grid to build
  rf_structure::check_positive("TW_Structure", "frequency", frequency_Hz);
  rf_structure::check_positive("TW_Structure", "phase advance", phase_advance);
  check_planes_and_coefficients("TW_Structure", c, number_of_cells);
}

// kz_j = (2 pi (h + j) + psi) / L; J functions where |k / kz| >= 1.
void TW_Structure::update_variables() {
  kz.assign(coefficients.size(), 0.0);
  // The cast keeps h + j signed, so h = -1 works: with psi = 2 pi/3, j = 0 gives kz = -2k, an
  // evanescent backward harmonic, and j = 1 gives the synchronous kz = k.
  for (std::size_t j = 0; j < kz.size(); ++j)
    kz[j] = static_cast<double>(h + static_cast<int>(j)) * ZLV::two_pi / L + psi / L;
  // The absolute value treats backward harmonics like forward ones, and a zero kz_j gives an
  // infinite ratio, which counts as propagating.
  set_radial_wave_numbers([](double k, double kz_j) { return std::fabs(k / kz_j) >= 1; });
}

void TW_Structure::init_field() {
  if (coefficients.empty()) {
    grid = nullptr;
    return;
  }
  grid = field_table.get(KEY{coefficients, h, get_frequency(), psi, N}, [this](Grid& g) { fill_grid(g); });
}

void TW_Structure::set_coefficients(std::vector<double> const& c, int first_harmonic) {
  check_input(c, get_frequency(), psi, N, false);
  // The copy needs the new h too, since both the wave numbers and the cache key use it. Rebuild
  // does not hand h back, so it is stored afterwards, once nothing can fail.
  rf_structure::Rebuild::on_a_copy(*this, [&c, first_harmonic](TW_Structure& trial) {
    trial.coefficients = c;
    trial.h = first_harmonic;
  });
  h = first_harmonic;
}

RF_Field::ComplexField TW_Structure::get_field_analytic(double r, double z) const {
  // Half a cell turns the synchronous harmonic by psi/2, 60 degrees for psi = 2 pi/3.
  const double zz = N < 0 ? z + L / 2 : z;
  const double k = omega;
  fftwComplex<double> Ez(0.0), Er(0.0), Bt(0.0);
  for (std::size_t j = coefficients.size(); j-- > 0;) {
    const double a = coefficients[j];
    const fftwComplex<double> w(std::cos(kz[j] * zz), -std::sin(kz[j] * zz));  // exp(-i kz z)
    double Z0, W;
    rf_structure::bessel_01(propagating[j] != 0, k_r[j] * r, Z0, W);
    Ez += fftwComplex<double>(0.0, -a * Z0) * w;
    // For the synchronous harmonic kz = k, so Er equals clight times Bt, and the radial electric
    // and magnetic forces cancel on a particle moving along z at the speed of light.
    Er += (r * a * kz[j] * W) * w;
    Bt += (r * a * k / ZLV::clight * W) * w;
  }
  ComplexField f;
  f.first[0] = Er;
  f.first[2] = Ez;
  f.second[1] = Bt;
  return f;
}
