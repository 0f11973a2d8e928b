#ifndef ZELVO_RF_SW_STRUCTURE_HPP
#define ZELVO_RF_SW_STRUCTURE_HPP

// A standing-wave accelerating structure of |N| cells of length L, given by
// the Fourier coefficients a_j (V/m) of its on-axis field
//   Ez(0, z) = sum_j a_j sin(kz_j z),  kz_j = (j + 1) pi / L,
// continued off the axis as the cylindrically symmetric solution of
// Maxwell's equations with the time factor exp(i phi) (k = omega, 1/mm):
//   Ez = sum a_j Z0(k_r r) sin(kz z),
//   Er = -r sum a_j kz_j W(k_r r) cos(kz z),
//   B_theta = i r sum (a_j k/c) W(k_r r) sin(kz z),
// with k_r = sqrt|k^2 - kz^2|, W(xi) = Z1(xi)/xi, Z = J where k >= kz and
// Z = I (growing with r) where the harmonic is evanescent.  A negative N
// shifts the pattern by half a cell.  One harmonic in lambda/2 cells gives
// an ultra-relativistic particle on crest the gain a0 D/2 over a length D.
//
// As the pillbox cavity: radius R = 2.40483 c/(2 pi f) (also the circular
// aperture), a grid of 101 x trunc(101 |N|) nodes over [0, R] x [0, |N| L]
// (Ez, Er real and the imaginary B_theta: three doubles per node) shared by
// equal structures through a class-wide cache, bicubic interpolation, the
// active region [z0, z1] as the element (entrance at z0), NaN outside the
// radius, zero outside the region (all of it shared with TW_Structure in
// RZ_Structure).  Input from which no grid can be built is refused with a
// message and ZLV::INPUT_ERROR, the structure unchanged.

#include <memory>
#include <typeinfo>
#include <vector>

#include "numerics/static_vector.hpp"
#include "rf/grid_cache.hpp"
#include "rf/rz_structure.hpp"

namespace rf_structure {
struct Rebuild;
}

class SW_Structure : public RZ_Structure<StaticVector<3>> {
 public:
  struct KEY {
    std::vector<double> coefficients;  // V/m
    double frequency_Hz = 0;
    double number_of_cells = 0;
    double cell_length_mm = 0;
    bool operator<(KEY const& o) const;
  };
  // Grid nodes: Ez, Er (V/m) and the imaginary part of B_theta (T).
  static GridCache<KEY, Grid> field_table;

  // No harmonics, no grid: zero field, zero length.
  SW_Structure();
  // Coefficients (V/m), frequency (Hz), cell length (m), number of cells.
  SW_Structure(std::vector<double> const& coefficients, double frequency_Hz, double cell_length_m,
               double number_of_cells);
  SW_Structure(double coefficient, double frequency_Hz, double cell_length_m, double number_of_cells)
      : SW_Structure(std::vector<double>{coefficient}, frequency_Hz, cell_length_m, number_of_cells) {}

  ~SW_Structure() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<SW_Structure>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(SW_Structure); }

  void set_coefficients(std::vector<double> const& coefficients);
  // L in m; the grid of the new key; z1 = |N| L.
  void set_cell_length(double L_m);

  // The analytic field at (r, z) mm, z along the pattern, in cylindrical
  // order (Er, 0, Ez, 0, B_theta, 0): Er, Ez real, B_theta imaginary.
  ComplexField get_field_analytic(double r_mm, double z_mm) const override;

 private:
  friend struct rf_structure::Rebuild;  // the setters' rebuild on a copy
  static void check_input(std::vector<double> const& coefficients, double frequency_Hz, double L_mm,
                          double number_of_cells, bool geometry);
  void update_variables();
  void init_field();
};

#endif
