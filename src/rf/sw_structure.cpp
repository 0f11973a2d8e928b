/*
 * Supplies the standing-wave harmonics and grid key to the table lookup of RZ_Structure. The
 * constructor and the setters check their input, derive the wave numbers from the cell length,
 * then take a grid from the class-wide cache, which calls back into fill_grid and so
 * get_field_analytic for a new key. Setters do this on a copy, so a failed build leaves the
 * structure unchanged.
 */
#include "rf/sw_structure.hpp"

#include <cmath>

#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"

GridCache<SW_Structure::KEY, SW_Structure::Grid> SW_Structure::field_table;

// Lexicographic order with exact comparison, so frequencies differing in the last bit get separate
// grids. Whatever changes the tabulated field must be in the key, or unequal structures would
// share one grid.
bool SW_Structure::KEY::operator<(KEY const& o) const {
  if (coefficients != o.coefficients) return coefficients < o.coefficients;
  if (frequency_Hz != o.frequency_Hz) return frequency_Hz < o.frequency_Hz;
  if (number_of_cells != o.number_of_cells) return number_of_cells < o.number_of_cells;
  return cell_length_mm < o.cell_length_mm;
}

SW_Structure::SW_Structure() : RZ_Structure("SW_Structure") {}

SW_Structure::SW_Structure(std::vector<double> const& coefficients_in, double frequency_Hz, double cell_length_m,
                           double number_of_cells)
    : RZ_Structure("SW_Structure") {
  check_input(coefficients_in, frequency_Hz, cell_length_m * ZLV::mm_per_m, number_of_cells, true);
  set_up(frequency_Hz, number_of_cells, coefficients_in);
  // L comes before update_variables, which divides by it, and before init_field, which tabulates
  // over |N| L.
  L = cell_length_m * ZLV::mm_per_m;
  update_variables();
  init_field();
  finish_set_up();
}

void SW_Structure::check_input(std::vector<double> const& c, double frequency_Hz, double L_mm,
                               double number_of_cells, bool geometry) {
  // Setters pass geometry = false, so a default structure, whose L and N are zero, accepts an
  // empty list; the constructor checks its geometry even then.
  if (!geometry && c.empty()) return;  // no harmonics: no grid to build
  rf_structure::check_positive("SW_Structure", "cell length", L_mm);
  rf_structure::check_positive("SW_Structure", "frequency", frequency_Hz);
  check_planes_and_coefficients("SW_Structure", c, number_of_cells);
}

// kz_j = (j + 1) pi / L; J functions where k >= kz.
void SW_Structure::update_variables() {
  kz.assign(coefficients.size(), 0.0);
  for (std::size_t j = 0; j < kz.size(); ++j) kz[j] = static_cast<double>(j + 1) * ZLV::pi / L;
  set_radial_wave_numbers([](double k, double kz_j) { return k >= kz_j; });
}

void SW_Structure::init_field() {
  if (coefficients.empty()) {
    grid = nullptr;
    return;
  }
  grid = field_table.get(KEY{coefficients, get_frequency(), N, L}, [this](Grid& g) { fill_grid(g); });
}

void SW_Structure::set_coefficients(std::vector<double> const& c) {
  check_input(c, get_frequency(), L, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [&c](SW_Structure& trial) { trial.coefficients = c; });
}

void SW_Structure::set_cell_length(double L_m) {
  const double L_mm = L_m * ZLV::mm_per_m;
  // Checked here as well, because check_input returns early when there are no coefficients.
  rf_structure::check_positive("SW_Structure", "cell length", L_mm);
  check_input(coefficients, get_frequency(), L_mm, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [L_mm](SW_Structure& trial) { trial.L = L_mm; });
  // Rebuild does not carry L over, so it is stored once the build has succeeded. The full length
  // has changed with it, and z1 is reset, dropping an earlier set_z1: 10 cells going from 50 to 40
  // mm move it from 500 to 400 mm.
  L = L_mm;
  set_z1(-1);
}

RF_Field::ComplexField SW_Structure::get_field_analytic(double r, double z) const {
  const double zz = N < 0 ? z + L / 2 : z;
  const double k = omega;
  double Ez = 0, Er = 0, Bt = 0;
  for (std::size_t j = coefficients.size(); j-- > 0;) {
    const double a = coefficients[j];
    const double s = std::sin(kz[j] * zz), c = std::cos(kz[j] * zz);
    double Z0, W;
    // W already contains the division by k_r r, so the radial terms below stay finite on the axis
    // and at k_r = 0, where W = 1/2.
    rf_structure::bessel_01(propagating[j] != 0, k_r[j] * r, Z0, W);
    Ez += a * Z0 * s;
    Er -= r * a * kz[j] * W * c;
    Bt += r * (a * k / ZLV::clight) * W * s;
  }
  ComplexField f;
  f.first[0] = fftwComplex<double>(Er);
  f.first[2] = fftwComplex<double>(Ez);
  f.second[1] = fftwComplex<double>(0.0, Bt);
  return f;
}
