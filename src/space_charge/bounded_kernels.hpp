#ifndef ZELVO_SPACE_CHARGE_BOUNDED_KERNELS_HPP
#define ZELVO_SPACE_CHARGE_BOUNDED_KERNELS_HPP

// Green's-function kernels of a bunch inside grounded conductors, for the
// particle-in-cell engines.  Each node value is the free-space cell kernel
// K (fields/greens_function.hpp) plus the potential of the charges that the
// conductor induces, so that the near field keeps the cell average and the
// boundary enters through a smooth correction.  Lengths in mm, values in
// 1/mm (potential of a unit charge without the factor 1/eps0), as K.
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
// charge on the axis vanishes: I = -1/(4 pi r).
//
// Two horizontal plates at y = +-h: the images of a unit charge at heights
// 2nh with charges (-1)^n, 32 pairs summed, added to K at every node.
//
// A coasting bunch (period d along z) adds the periodic copies: the pipe's
// Green's function summed over all copies in closed form, the plates' with
// 8 pairs of copies each carrying its plate images; the copies near a node
// count as cell charges (periodic_copy, fields/greens_function.hpp).

#include "fields/greens_function.hpp"

namespace GreensFunction {

struct IntegratedCoulomb_LongCylinder {
  double aperture = 1.0;  // pipe radius R, mm

  // Node value, single bunch: K + I at the displacement (x, y, z).
  double operator()(double x, double y, double z, double hx, double hy, double hz) const;
  // Node value of a bunch repeating along z with period d (mm, d != 0).
  double periodic(double x, double y, double z, double hx, double hy, double hz, double d) const;
};

struct IntegratedCoulomb_HorizontalPlates {
  double half_gap = 1.0;  // h, mm; the plates are 2h apart

  // S: the 32 image pairs of a unit charge at the origin, seen at (x, y, z).
  double image_sum(double x, double y, double z) const;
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
