#ifndef ZELVO_RF_RZ_STRUCTURE_HPP
#define ZELVO_RF_RZ_STRUCTURE_HPP

// What the standing- and travelling-wave structures share: a cylindrically
// symmetric RF field of |N| cells of length L, a sum of harmonics given by
// their coefficients a_j (V/m) and wave numbers kz_j, continued off the axis
// with the Bessel functions of k_r = sqrt|k^2 - kz^2| (k = omega, 1/mm; J
// for a propagating harmonic, I for an evanescent one).
//
// The cells, the radius, the active region and the static field are those
// of RF_Cells.  The analytic field (the derived structure's
// get_field_analytic) is evaluated once on a grid of 101 x trunc(101 |N|)
// nodes over [0, R] x [0, |N| L], node (i, l) at r = i R/100 and
// z = l |N| L/(nz - 1), shared by equal structures through the derived
// class's grid cache, and read by bicubic interpolation (zero outside the
// grid).  The field is NaN outside the radius and zero outside the active
// region; the static magnetic field (T) is added inside.  With the time
// factor e = exp(i phase), phase = (t - t0) omega + phi, the field is
// (Ez e, Er e, B_theta e), a grid of real nodes holding the imaginary part
// of B_theta.
//
// Node: Ez, Er (V/m) real and the imaginary part of B_theta (T)
// (StaticVector<3>: a standing wave), or the three complex values
// (StaticVector<3, fftwComplex<double>>: a travelling wave).
//
// Units: lengths given in m at the setters and getters, kept in mm;
// positions mm, times mm/c.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"
#include "rf/rf_cells.hpp"
#include "rf/rf_field.hpp"

template <class NodeT>
class RZ_Structure : public RF_Cells {
 public:
  using Node = NodeT;
  using Grid = TMesh2d_CINT<Node>;

  using RF_Field::get_field;
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  std::vector<double> const& get_coefficients() const { return coefficients; }

  // The analytic field at (r, z) mm, z along the pattern, in cylindrical
  // order (Er, 0, Ez, 0, B_theta, 0).
  virtual ComplexField get_field_analytic(double r_mm, double z_mm) const = 0;
  // The grid this structure reads (shared with equal structures); null
  // without coefficients.
  Grid const* get_grid() const { return grid; }

 protected:
  // No harmonics, no grid: zero field, zero length; 10 steps, end-field
  // kicks on.  class_name names the structure in the reference-time warning.
  explicit RZ_Structure(char const* class_name) : RF_Cells(class_name) {}

  // The checks every structure's input ends with: at least two grid planes
  // along z, finite coefficients (cls names the structure in the message).
  static void check_planes_and_coefficients(char const* cls, std::vector<double> const& coefficients,
                                            double number_of_cells);
  // The constructors' common start (RF_Cells::set_up) and the coefficients.
  void set_up(double frequency_Hz, double number_of_cells, std::vector<double> const& coefficients_in);
  // Fills a new grid with the analytic field, in parallel over the radial
  // rows.
  void fill_grid(Grid& g) const;

  std::vector<double> coefficients;  // a_j, V/m
  Grid const* grid = nullptr;

 private:
  static constexpr bool real_nodes = std::is_same<NodeT, StaticVector<3>>::value;
  static Node node_of(ComplexField const& f);
};

extern template class RZ_Structure<StaticVector<3>>;
extern template class RZ_Structure<StaticVector<3, fftwComplex<double>>>;

#endif
