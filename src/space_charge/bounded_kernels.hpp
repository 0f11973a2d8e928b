#ifndef ZELVO_SPACE_CHARGE_BOUNDED_KERNELS_HPP
#define ZELVO_SPACE_CHARGE_BOUNDED_KERNELS_HPP

// Green's-function kernels of a bunch inside grounded conductors, for the
// particle-in-cell engines.  Each node value is the potential of a unit
// charge spread over one mesh cell: the free-space cell kernel K
// (fields/greens_function.hpp) plus the potential of the charges that the
// conductor induces, averaged over the same cell.  Lengths in mm, values in
// 1/mm (potential of a unit charge without the factor 1/eps0), as K.  The
// induced part varies on the scale of the pipe radius or the gap, so where
// a cell is longer than that (the default mesh of a long bunch) its value at
// the node is not the cell's: the kernels average it over the cell's length
// exactly and take its transverse extent, small against the conductor's
// distance, at the node (pipe) or to second order (plates).
//
// Round pipe of radius R (axis along z), the source treated as on the axis:
//   G_pipe(rho, z) = 1/(2 pi R) sum_k J0(j_k rho/R) exp(-j_k |z|/R) / (j_k J1(j_k)^2)
// (j_k the zeros of J0; Jackson, Classical Electrodynamics, sec. 3.8), and
// the image part I = G_pipe - 1/(4 pi r) is, in Fourier form,
//   I(rho, z) = -1/(2 pi^2) int_0^inf K0(kR)/I0(kR) I0(k rho) cos(kz) dk.
// I is smooth inside the pipe and scales as I = f(rho/R, z/R)/R; f is
// tabulated once per process on Chebyshev nodes (the integral by GSL's
// adaptive quadrature) for |z| < 1.5 R, and beyond that the Bessel series
// converges in a few terms.  Outside the pipe (rho >= R) the potential of a
// charge on the axis vanishes: I = -1/(4 pi r).  The cell average of I along
// z is a difference of its antiderivative in z: the table's integrated
// Chebyshev series, the series integrated term by term, and asinh(z/rho)/(4
// pi) for the point charge.  For a long bunch this keeps Gauss's law (a
// centred beam's transverse field is that of free space) and the on-axis
// field -g lambda'/(4 pi eps0 gamma^2), g = ln(R^2/2 sigma^2) + gamma_E for a
// round Gaussian.
//
// Two horizontal plates at y = +-h: the images of a unit cell charge, cells
// of the same shape at heights 2nh with charges (-1)^n, 32 pairs summed,
// added to K at every node (Laslett's image fields of a line charge).
//
// A coasting bunch (period d along z) adds the periodic copies: the pipe's
// Green's function summed over all copies in closed form, the plates' with
// 8 pairs of copies each carrying its plate images; the copies near a node
// count as cell charges (periodic_copy, fields/greens_function.hpp).

#include <vector>

#include "fields/greens_function.hpp"

namespace GreensFunction {

// The image part I of the unit charge on the axis of a pipe of radius R
// (mm), at one transverse distance rho (mm) from it, along z: its integrals
// and cell averages (the node values' induced part).  With a period d != 0
// (mm) also the copies of a coasting bunch beyond two periods.  Built once
// per mesh column; then only read (several threads may read one).
class PipeImageColumn {
 public:
  PipeImageColumn(double rho, double R, double d = 0);
  // int_{z1}^{z2} I(rho, z) dz for z1 <= z2 (mm): dimensionless.
  double integral(double z1, double z2) const;
  // The average of I over [z - hz/2, z + hz/2], 1/mm.
  double cell_average(double z, double hz) const;
  // sum over n >= 3 of G_pipe(rho, z + n d) + G_pipe(rho, z - n d) averaged
  // over the cell, 1/mm (for |z| + hz/2 < 3|d|; the column built with d).
  double far_copies(double z, double hz, double d) const;

  static constexpr int table_terms = 31;  // the Chebyshev series of the antiderivative
  static constexpr int max_far = 16;

 private:
  double table(double zeta) const;
  double integral_nonnegative(double z1, double z2) const;
  double rho_, R_;
  bool outside_;
  double table_[table_terms] = {};  // int_0^w f(u, w') dw' in T_j(2w/1.5 - 1)
  double table_end_ = 0;            // its value at w = 1.5
  double far_[max_far] = {};        // w_k J0(j_k u)/(2 pi j_k)
  int n_far_ = 0;
  std::vector<double> copies_;      // w_k J0(j_k u) for the copies beyond two periods
};

struct IntegratedCoulomb_LongCylinder {
  double aperture = 1.0;  // pipe radius R, mm

  // Node value, single bunch: K + the cell average of I at the displacement (x, y, z).
  double operator()(double x, double y, double z, double hx, double hy, double hz) const;
  // Node value of a bunch repeating along z with period d (mm, d != 0).
  double periodic(double x, double y, double z, double hx, double hy, double hz, double d) const;
  // The same with the column of rho = hypot(x, y) made beforehand (with d
  // for the periodic form): the fill makes one per column of nodes.
  double node(PipeImageColumn const& column, double x, double y, double z, double hx, double hy, double hz) const;
  double periodic_node(PipeImageColumn const& column, double x, double y, double z, double hx, double hy, double hz,
                       double d) const;
};

struct IntegratedCoulomb_HorizontalPlates {
  double half_gap = 1.0;  // h, mm; the plates are 2h apart

  // S: the 32 image pairs of a unit charge spread over the cell hx x hy x
  // hz at the origin, seen at (x, y, z): each image a cell of that shape.
  double image_sum(double x, double y, double z, double hx, double hy, double hz) const;
  // V = K + S.
  double operator()(double x, double y, double z, double hx, double hy, double hz) const;
  // Vp = V + the 8 pairs of copies at m d +- z, each a cell charge
  // (periodic_copy) with its plate images S.
  double periodic(double x, double y, double z, double hx, double hy, double hz, double d) const;
};

template <>
void compute_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh, double hx,
                                                  double hy, double hz, double d);
template <>
void compute_mesh<IntegratedCoulomb_HorizontalPlates>(IntegratedCoulomb_HorizontalPlates kernel, GreenMesh& mesh,
                                                      double hx, double hy, double hz, double d);

// The kernels of the cathode images (fields/greens_function.hpp): the node
// values above at the shifted displacements, each from its own cell sums.
template <>
void compute_image_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh,
                                                        double hx, double hy, double hz, double shift, double d);
template <>
void compute_image_mesh<IntegratedCoulomb_HorizontalPlates>(IntegratedCoulomb_HorizontalPlates kernel,
                                                            GreenMesh& mesh, double hx, double hy, double hz,
                                                            double shift, double d);

// The pieces of the pipe's Green's function (rho >= 0 and zeta >= 0 in mm,
// R > 0), also for tests:
// the image part I(rho, zeta) = G_pipe - 1/(4 pi r);
double pipe_image_potential(double rho, double zeta, double R);
// G_pipe from n terms of the Bessel series (zeta > 0 for convergence).
double pipe_series_potential(double rho, double zeta, double R, int n);

}  // namespace GreensFunction

#endif
