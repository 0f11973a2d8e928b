#ifndef ZELVO_RF_TW_STRUCTURE_HPP
#define ZELVO_RF_TW_STRUCTURE_HPP

// A travelling-wave accelerating structure: a periodic structure with phase
// advance psi per cell at frequency f has cells of length L = psi/k
// (k = omega, 1/mm), and its field is a sum of space harmonics
// n = h, h + 1, ... of amplitudes a_j (V/m), kz_j = (2 pi (h + j) + psi)/L,
// each the cylindrically symmetric solution of Maxwell's equations with
// the time factor exp(i phi):
//   Ez = -i sum a_j Z0(k_r r) exp(-i kz_j z),
//   Er = r sum a_j kz_j W(k_r r) exp(-i kz_j z),
//   B_theta = r sum (a_j k/c) W(k_r r) exp(-i kz_j z),
// k_r = sqrt|k^2 - kz^2|, W(xi) = Z1(xi)/xi, Z = J where |k/kz| >= 1 and I
// otherwise (the backward harmonic h = -1, for example).  On the axis the
// synchronous harmonic (kz = k) gives Re(Ez e^{i phi}) = a0 sin(phi - k z):
// a particle at the speed of light sees a constant phase and gains a0 D
// over a length D on crest.  A negative N shifts the pattern by half a cell.
//
// Grid (complex Ez, Er, B_theta on 101 x trunc(101 |N|) nodes), cache,
// radius, aperture, active region and refusals as for SW_Structure; the
// key is (coefficients, h, frequency, psi, N).  A phase advance that is not
// positive and finite is refused too.

#include <memory>
#include <typeinfo>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/static_vector.hpp"
#include "rf/grid_cache.hpp"
#include "rf/rz_structure.hpp"

namespace rf_structure {
struct Rebuild;
}

class TW_Structure : public RZ_Structure<StaticVector<3, fftwComplex<double>>> {
 public:
  struct KEY {
    std::vector<double> coefficients;  // V/m
    int first_harmonic = 0;
    double frequency_Hz = 0;
    double phase_advance = 0;  // rad per cell
    double number_of_cells = 0;
    bool operator<(KEY const& o) const;
  };
  // Grid nodes: Ez, Er (V/m), B_theta (T), complex.
  static GridCache<KEY, Grid> field_table;

  // No harmonics, no grid: zero field, zero length.
  TW_Structure();
  // Amplitudes (V/m) of the harmonics first_harmonic, first_harmonic + 1, ...;
  // frequency (Hz), phase advance per cell (rad), number of cells.
  TW_Structure(std::vector<double> const& coefficients, int first_harmonic, double frequency_Hz,
               double phase_advance_rad, double number_of_cells);
  TW_Structure(double coefficient, int first_harmonic, double frequency_Hz, double phase_advance_rad,
               double number_of_cells)
      : TW_Structure(std::vector<double>{coefficient}, first_harmonic, frequency_Hz, phase_advance_rad,
                     number_of_cells) {}

  ~TW_Structure() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<TW_Structure>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(TW_Structure); }

  void set_coefficients(std::vector<double> const& coefficients, int first_harmonic);
  int get_first_harmonic() const { return h; }
  double get_phase_advance() const { return psi; }  // rad
  // get_cell_length() is psi/k (m); it has no setter.

  // The analytic field at (r, z) mm in cylindrical order (Er, 0, Ez, 0, B_theta, 0).
  ComplexField get_field_analytic(double r_mm, double z_mm) const override;

 private:
  friend struct rf_structure::Rebuild;  // the setters' rebuild on a copy
  static void check_input(std::vector<double> const& coefficients, double frequency_Hz, double psi,
                          double number_of_cells, bool geometry);
  void update_variables();
  void init_field();

  double psi = 0;  // rad per cell
  int h = 0;       // first harmonic
};

#endif
