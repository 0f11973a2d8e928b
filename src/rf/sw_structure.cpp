#include "rf/sw_structure.hpp"

#include <cmath>
#include <utility>

#include "beam/beam.hpp"
#include "rf/rf_structure_common.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"

GridCache<SW_Structure::KEY, SW_Structure::Grid> SW_Structure::field_table;

namespace {

constexpr std::size_t radial_nodes = 101;     // r = i R/100
constexpr double radial_steps = 100;
constexpr std::size_t planes_per_cell = 101;  // grid planes per cell along z

}  // namespace

bool SW_Structure::KEY::operator<(KEY const& o) const {
  if (coefficients != o.coefficients) return coefficients < o.coefficients;
  if (frequency_Hz != o.frequency_Hz) return frequency_Hz < o.frequency_Hz;
  if (number_of_cells != o.number_of_cells) return number_of_cells < o.number_of_cells;
  return cell_length_mm < o.cell_length_mm;
}

SW_Structure::SW_Structure() {
  nsteps = 10;
  end_fields = true;
}

SW_Structure::SW_Structure(std::vector<double> const& coefficients_in, double frequency_Hz, double cell_length_m,
                           double number_of_cells) {
  check_input(coefficients_in, frequency_Hz, cell_length_m * ZLV::mm_per_m, number_of_cells, true);
  set_frequency(frequency_Hz);
  nsteps = static_cast<int>(std::ceil(std::fabs(number_of_cells) * 10));
  end_fields = true;
  R = rf_structure::radius_mm(frequency_Hz);
  L = cell_length_m * ZLV::mm_per_m;
  N = number_of_cells;
  coefficients = coefficients_in;
  update_variables();
  init_field();
  set_z1(-1);
  set_aperture(R / ZLV::mm_per_m, -1, "circular");
}

void SW_Structure::check_input(std::vector<double> const& c, double frequency_Hz, double L_mm,
                               double number_of_cells, bool geometry) {
  if (!geometry && c.empty()) return;  // no harmonics: no grid to build
  rf_structure::check_positive("SW_Structure", "cell length", L_mm);
  rf_structure::check_positive("SW_Structure", "frequency", frequency_Hz);
  rf_structure::check_planes("SW_Structure", number_of_cells, planes_per_cell);
  rf_structure::check_finite("SW_Structure", c);
}

void SW_Structure::update_variables() {
  const std::size_t n = coefficients.size();
  const double k = omega;
  kz.assign(n, 0.0);
  k_r.assign(n, 0.0);
  propagating.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    kz[j] = static_cast<double>(j + 1) * ZLV::pi / L;
    k_r[j] = std::sqrt(std::fabs(k * k - kz[j] * kz[j]));
    propagating[j] = k >= kz[j] ? 1 : 0;
  }
  nz = static_cast<std::size_t>(std::fabs(N) * static_cast<double>(planes_per_cell));
}

void SW_Structure::init_field() {
  if (coefficients.empty()) {
    grid = nullptr;
    return;
  }
  KEY key{coefficients, get_frequency(), N, L};
  const double length = std::fabs(N) * L;
  grid = field_table.get(key, [&](Grid& g) {
    g.resize(radial_nodes, nz);
    ZLV::parallel_for(radial_nodes, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double r = static_cast<double>(i) * R / radial_steps;
        for (std::size_t l = 0; l < nz; ++l) {
          ZLV::check_interrupt_in_part();  // a node costs a Bessel series of every harmonic
          const double z = static_cast<double>(l) * length / static_cast<double>(nz - 1);
          const ComplexField f = get_field_analytic(r, z);
          g(i, l) = Node(f.first[2].real(), f.first[0].real(), f.second[1].imag());
        }
      }
    });
  });
}

void SW_Structure::set_coefficients(std::vector<double> const& c) {
  check_input(c, get_frequency(), L, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [&c](SW_Structure& trial) { trial.coefficients = c; });
}

void SW_Structure::set_cell_length(double L_m) {
  const double L_mm = L_m * ZLV::mm_per_m;
  rf_structure::check_positive("SW_Structure", "cell length", L_mm);
  check_input(coefficients, get_frequency(), L_mm, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [L_mm](SW_Structure& trial) { trial.L = L_mm; });
  L = L_mm;
  set_z1(-1);
}

void SW_Structure::set_z0(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  z0 = (z < 0 || z > z1) ? 0 : z;
}

void SW_Structure::set_z1(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  const double full = std::fabs(N) * L;
  z1 = (z < z0 || z > full) ? full : z;
}

void SW_Structure::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

void SW_Structure::accept_(Visitor& v) { v.visit(static_cast<TimeDependent_Field*>(this)); }
void SW_Structure::accept_(ConstVisitor& v) const { v.visit(static_cast<TimeDependent_Field const*>(this)); }

RF_Field::ComplexField SW_Structure::get_field_analytic(double r, double z) const {
  const double zz = N < 0 ? z + L / 2 : z;
  const double k = omega;
  double Ez = 0, Er = 0, Bt = 0;
  for (std::size_t j = coefficients.size(); j-- > 0;) {
    const double a = coefficients[j];
    const double s = std::sin(kz[j] * zz), c = std::cos(kz[j] * zz);
    double Z0, W;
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

RF_Field::ComplexField SW_Structure::get_field_complex(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) rf_structure::warn_t0_unset("SW_Structure");
  const double zc = z0 + z;  // the entrance sits at z0
  if (!(zc >= z0 && zc <= z1)) return ComplexField();
  if (x * x + y * y > R * R) return rf_structure::nan_field();
  Node n;
  if (grid != nullptr) {
    const double fr = radial_steps * std::hypot(x, y) / R;
    const double fz = static_cast<double>(nz - 1) * zc / (std::fabs(N) * L);
    n = (*grid)(fr, fz);  // zero outside the grid
  }
  const double phase = (t - get_t0()) * omega + phi;
  const fftwComplex<double> e(std::cos(phase), std::sin(phase));
  const fftwComplex<double> ie(-std::sin(phase), std::cos(phase));
  return rf_structure::cartesian(x, y, n[0] * e, n[1] * e, n[2] * ie, static_B);
}

Element::Field SW_Structure::get_field(double x, double y, double z, double t) const {
  return rf_structure::real_part(get_field_complex(x, y, z, t));
}
