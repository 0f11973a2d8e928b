#ifndef ZELVO_RF_PILLBOX_CAVITY_HPP
#define ZELVO_RF_PILLBOX_CAVITY_HPP

// A cylindrical (pillbox) cavity of |N| cells of length L, its RF field a sum
// of TM-like modes given by a matrix of amplitudes A(m, j) (V/m): row m is
// the azimuthal order, column j the longitudinal order with kz_j = j pi / L.
// With k = omega (1/mm), kappa_j = k^2 - kz_j^2, k_r = sqrt|kappa_j| and
// f = A Z_m(k_r r) cos(m theta) (Z = J for kappa >= 0, Z = I otherwise), each
// mode is the solution of Maxwell's equations with the time factor exp(i phi)
//   Ez = f cos(kz z),
//   E_perp = -(kz/kappa) grad_perp f sin(kz z),
//   B_perp = -i k/(c kappa) (z x grad_perp f) cos(kz z),
// with their finite limits on the axis and at kappa = 0.  TM010 (a 1 x 1
// matrix [E0]) gives Ez = E0 J0(k r) cos phi, B_theta = -(E0/c) J1(k r) sin phi.
// A negative N shifts the pattern by half a cell (z -> z + L/2).
//
// The cavity radius is R = 2.40483 c/(2 pi f), the first zero of J0 for the
// fundamental mode; it is also the circular aperture.  The analytic field is
// evaluated once on a grid of 203 x 203 x trunc(101 |N|) nodes over
// [-R, R]^2 x [0, |N| L] (E real, B imaginary: five doubles per node), kept
// in a class-wide cache shared by all cavities with equal coefficients
// (matrix shape included), frequency, N and L; particles see its tricubic
// interpolation.
//
// Units: frequency Hz, lengths given in m and kept in mm, fields V/m and T,
// positions mm, times mm/c.  The active region is [z0, z1] along the cavity;
// the element's entrance is at z0 and its length (z1 - z0)/1000 m (the
// cells, radius, active region and static field of RF_Cells).  Outside
// the radius the field is NaN (the particle is lost); outside the active
// region it is zero.
//
// Input from which no grid can be built (a frequency or cell length that is
// not positive and finite, a number of cells giving fewer than two grid
// planes, non-finite amplitudes, a dipole amplitude on an order with
// kz = k, whose field has no finite limit, an evanescent order whose
// I_m(k_r r) overflows a double within the grid, k_r r beyond about 700) is
// refused with a message and ZLV::INPUT_ERROR, the cavity unchanged.  The
// grid fill takes Ctrl-C at every node of a plane (ZLV::check_interrupt_in_part).

#include <memory>
#include <vector>

#include "rf/grid_cache.hpp"
#include "rf/rf_cells.hpp"
#include "rf/rf_field.hpp"
#include "rf/zeroed_pages.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace rf_structure {
struct Rebuild;
}

class Pillbox_Cavity : public RF_Cells {
 public:
  // Every parameter that determines a grid.
  struct KEY {
    std::size_t rows = 0, columns = 0;
    std::vector<double> coefficients;  // row-major, V/m
    double frequency_Hz = 0;
    double number_of_cells = 0;
    double cell_length_mm = 0;
    bool operator<(KEY const& o) const;
  };
  // One grid node: Ex, Ey, Ez (V/m, the real amplitudes) and the imaginary
  // parts of Bx, By (T); Bz is zero.
  using Node = StaticVector<5>;
  // In pages of its own that the threads filling it fault in (rf/zeroed_pages.hpp).
  using Grid = TMesh3d_CINT<Node, ZeroedPages<Node>>;
  static GridCache<KEY, Grid> field_table;

  // No modes, no grid: zero field, zero length.
  Pillbox_Cavity();
  // Amplitudes (V/m), frequency (Hz), cell length (m), number of cells.
  Pillbox_Cavity(MatrixNd const& coefficients, double frequency_Hz, double cell_length_m, double number_of_cells);

  using RF_Field::get_field;

  ~Pillbox_Cavity() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Pillbox_Cavity>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Pillbox_Cavity); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // True for a cavity switched off (every amplitude and the static field 0)
  // whose aperture keeps particles inside its radius, where the field is 0
  // rather than undefined: its integration is then the exact drift.
  bool field_is_zero() const override;
  // Its track0 is GenericField's (switched off: the field-free steps).
  bool track0_is_generic() const override { return typeid(*this) == typeid(Pillbox_Cavity); }

  // The amplitudes; the cavity takes the grid of the new key.
  void set_coefficients(MatrixNd const& coefficients);
  MatrixNd const& get_coefficients() const { return coefficients; }
  // L in m; the grid of the new key; z1 = z0 + L (one cell).
  void set_cell_length(double L_m);

  // The analytic mode sum at (x, y, z) mm, z along the cavity pattern
  // (0 at the start of the first cell): Ex, Ey, Ez real, Bx, By imaginary, Bz 0.
  ComplexField get_field_analytic(double x_mm, double y_mm, double z_mm) const;
  // The grid this cavity reads (shared with equal cavities); null without modes.
  Grid const* get_grid() const { return grid; }

  // The on-axis Ez that particles see per unit amplitude of a TM010 cavity
  // (a 1 x 1 matrix [A]): the grid's cubic B-spline at r = 0 weighs J0(k r)
  // at the axis node and its neighbours, R/101 apart (k R = 2.40483), which
  // gives 0.99990552 for every frequency, cell length and number of cells.
  // An amplitude E0 over this factor puts E0 on the axis.
  static double tm010_axis_factor();

 private:
  friend struct rf_structure::Rebuild;  // the setters' rebuild on a copy
  // Refuses input from which no grid can be built; a setter leaving no modes
  // builds none (the constructor tests the whole geometry).
  static void check_input(MatrixNd const& coefficients, double frequency_Hz, double L_mm, double number_of_cells,
                          bool geometry);
  void update_variables();
  void init_field();
  // The grid of the modes: 203 x 203 x nz nodes over [-R, R]^2 x [0, |N| L].
  void fill_grid(Grid& g) const;
  // The interpolated node at (x, y, z) (z from the entrance); false outside
  // the radius (NaN field).  Zero outside the active region or without a grid.
  bool grid_node(double x_mm, double y_mm, double z_mm, Node& node) const;

  MatrixNd coefficients;  // A(m, j), V/m; kz, k_r and the propagation flags per column
  Grid const* grid = nullptr;
};

#endif
