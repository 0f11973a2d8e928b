/*
 * Turns frequency, cell count and cell length into the step count, radius, active region and
 * radial wave numbers. set_up comes first, because the later steps read its omega, N and R;
 * finish_set_up also needs L.
 */
#include "rf/rf_cells.hpp"

#include <cmath>

#include "beam/beam.hpp"
#include "elements/visitor.hpp"
#include "rf/rf_structure_common.hpp"

RF_Cells::RF_Cells(char const* class_name_in) : class_name(class_name_in) {
  nsteps = 10;
  end_fields = true;
}

void RF_Cells::set_up(double frequency_Hz, double number_of_cells) {
  set_frequency(frequency_Hz);
  nsteps = static_cast<int>(std::ceil(std::fabs(number_of_cells) * 10));
  end_fields = true;
  R = rf_structure::radius_mm(frequency_Hz);
  N = number_of_cells;
}

void RF_Cells::finish_set_up() {
  // -1 m lies below z0, so set_z1 falls back to the full length.
  set_z1(-1);
  set_aperture(R / ZLV::mm_per_m, -1, "circular");
}

void RF_Cells::set_radial_wave_numbers(bool (*propagates)(double k, double kz_j)) {
  const std::size_t n = kz.size();
  const double k = omega;
  k_r.assign(n, 0.0);
  propagating.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    k_r[j] = std::sqrt(std::fabs(k * k - kz[j] * kz[j]));
    propagating[j] = propagates(k, kz[j]) ? 1 : 0;
  }
  // The cast truncates: 2.5 cells give 252 planes, from 252.5.
  nz = static_cast<std::size_t>(std::fabs(N) * static_cast<double>(planes_per_cell));
}

void RF_Cells::set_z0(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  // Tested against the present z1: to move [0, 100] mm to [200, 300] mm, set z1 first, or z0
  // becomes 0.
  z0 = (z < 0 || z > z1) ? 0 : z;
}

void RF_Cells::set_z1(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  const double full = std::fabs(N) * L;
  // An end below z0 opens the region to the full length instead of emptying it.
  z1 = (z < z0 || z > full) ? full : z;
}

void RF_Cells::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

void RF_Cells::accept_(Visitor& v) { v.visit(static_cast<TimeDependent_Field*>(this)); }

void RF_Cells::accept_(ConstVisitor& v) const { v.visit(static_cast<TimeDependent_Field const*>(this)); }
