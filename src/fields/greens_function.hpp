#ifndef ZELVO_FIELDS_GREENS_FUNCTION_HPP
#define ZELVO_FIELDS_GREENS_FUNCTION_HPP

// Integrated Green's functions for the FFT convolution of a charge mesh.
//
// Use:
//   GreensFunction::GreenMesh G(2 * Nx, 2 * Ny, 2 * Nz);   // doubled mesh, even sizes
//   GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), G, hx, hy, hz, period);
//   ... r2c transform of G, product with the charge spectrum, c2r, divide by 8 Nx Ny Nz
//       (MeshConvolution in fields/mesh_convolution.hpp does all of that).
//   double k = GreensFunction::IntegratedCoulomb()(x, y, z, hx, hy, hz);   // one cell
//
// The free-space kernel is the potential of a unit charge spread uniformly
// over one mesh cell of hx x hy x hz, K = <1/(4 pi r)> averaged over the cell
// centred on the displacement (x, y, z): finite at the origin (0.18940054 /mm
// for unit cells) and 1/(4 pi r) far from it.  The box integral of 1/r is the
// signed sum over the eight corners of the closed-form antiderivative
//   F = xy ln(z + r) + yz ln(x + r) + zx ln(y + r)
//       - (x^2 atan(yz/(xr)) + y^2 atan(xz/(yr)) + z^2 atan(xy/(zr)))/2
// (the integrated Green's function of FFT Poisson solvers).  Units: lengths in mm, kernel values in 1/mm, without 1/eps0.
//
// The doubled mesh of 2Nx x 2Ny x 2Nz holds at index (p, q, r) the kernel at
// the displacement (dp hx, dq hy, dr hz), dp = min(p, 2Nx - p): indices
// 0 .. N are displacements 0 .. N cells, N + 1 .. 2N - 1 the negative ones,
// so that a circular convolution on the doubled mesh is the free-space
// convolution on the first octant.  Only the octant 0 .. N of each axis is
// evaluated; the other seven are mirror copies.
//
// compute_mesh picks one of three variants:
//   period d != 0           cell kernel plus 8 pairs of periodic copies at
//                           z +- m d (a beam repeating along z; a negative d
//                           equals |d|), each copy a cell charge too
//                           (periodic_copy below; the kernel and the copy
//                           at d - z from tables of corner antiderivatives);
//   d == 0 and hz >= 1000 hypot(hx, hy)
//                           long cells: each z slice acts on itself with the
//                           cell average of -ln(x^2 + y^2)/(4 pi), divided by hz;
//   otherwise               the cell kernel through a table of corner
//                           antiderivatives (each corner evaluated once).
// The tables are scratch of the calling thread (one set per thread, reused
// between calls of equal or smaller size), so fills on different threads do not
// interfere; the fill itself runs parallel loops over the first index.
// Nothing is validated or reported: the sizes must be even and the cell
// sizes positive.

#include <cmath>
#include <cstddef>

#include "numerics/fftw_allocator.hpp"
#include "numerics/mesh3d.hpp"
#include "runtime/parallel_for.hpp"

namespace GreensFunction {

// The mesh a Green's function is sampled on (FFTW-aligned storage).
using GreenMesh = TMesh3d<double, fftwAllocator<double>>;

// 4 pi as the kernels divide by it.
constexpr double four_pi = 12.566370614359172;

// The triple antiderivative F of 1/r above, with its limits where one, two or
// three coordinates vanish.
double antiderivative(double x, double y, double z);
// The double antiderivative of -ln(x^2 + y^2):
// F2 = ab (3 - ln(a^2 + b^2)) - a^2 atan(b/a) - b^2 atan(a/b), 0 on the axes.
double antiderivative_2d(double a, double b);

// Free-space kernel; an empty value type.
struct IntegratedCoulomb {
  // K(x, y, z; hx, hy, hz): the average of 1/(4 pi r) over the cell of sizes
  // hx x hy x hz centred on (x, y, z); mm in, 1/mm out.
  double operator()(double x, double y, double z, double hx, double hy, double hz) const;
};

// The potential (1/mm) of a periodic copy of a unit cell charge, seen at the
// displacement (x, y, t) from the copy: the cell average K where the copy
// lies within 4 cell diagonals, beyond that the point value with its cell
// corrections to fourth order in h / r (K to about 1e-5 at the switch,
// closer beyond; the box sum of K itself loses digits far from the cell).
// A coasting
// beam's mesh spans nearly one period, so the copy next to the box's far
// end sits closer than a cell to a node (by about period / particles): as a
// cell charge it stays finite and acts like the node's own neighbour, where
// a point charge would grow without bound with the particle count.
double periodic_copy(double x, double y, double t, double hx, double hy, double hz);

// Fills a doubled Green's mesh for the kernel G; specialised per kernel.
template <class G>
void compute_mesh(G kernel, GreenMesh& mesh, double hx, double hy, double hz, double d);

template <>
void compute_mesh<IntegratedCoulomb>(IntegratedCoulomb kernel, GreenMesh& mesh, double hx, double hy, double hz,
                                     double d);

namespace detail {
// The x-y quadrant a = 0..Nx, b = 0..Ny of a doubled mesh: row(a, b, store)
// for each node, where store(r, v) writes v at z index r of (a, b) and of
// its mirrored positions 2N - a, 2N - b (a mirror only where it differs from
// the index and lies inside the mesh).  A parallel loop over a.
template <class Row>
void for_each_xy_mirror(GreenMesh& mesh, Row&& row) {
  const std::size_t Mx = mesh.size1(), My = mesh.size2(), Mz = mesh.size3();
  const std::size_t Nx = Mx / 2, Ny = My / 2;
  double* m = mesh.data();
  ZLV::parallel_for(Nx + 1, [&](std::size_t, std::size_t a0, std::size_t a1) {
    for (std::size_t a = a0; a < a1; ++a) {
      const std::size_t ia[2] = {a, Mx - a};
      const unsigned na = (a > 0 && a < Nx) ? 2 : 1;
      for (std::size_t b = 0; b <= Ny; ++b) {
        const std::size_t ib[2] = {b, My - b};
        const unsigned nb = (b > 0 && b < Ny) ? 2 : 1;
        row(a, b, [&](std::size_t r, double v) {
          for (unsigned s = 0; s < na; ++s)
            for (unsigned t = 0; t < nb; ++t)
              if (ia[s] < Mx && ib[t] < My) m[(ia[s] * My + ib[t]) * Mz + r] = v;
        });
      }
    }
  });
}
}  // namespace detail

// Evaluates value(a, b, c) on the octant a = 0..Nx, b = 0..Ny, c = 0..Nz of
// a doubled mesh (N = size / 2) and stores each value at (a, b, c) and its
// mirrored positions 2N - a etc. (a mirror only where it differs from the
// index and lies inside the mesh), so that every element of an even-sized
// mesh is written once.  A parallel loop over a; value must be callable from
// several threads at once.  Other kernels fill their meshes with it too.
template <class Value>
void fill_octants(GreenMesh& mesh, Value&& value) {
  const std::size_t Mz = mesh.size3(), Nz = Mz / 2;
  detail::for_each_xy_mirror(mesh, [&](std::size_t a, std::size_t b, auto&& store) {
    for (std::size_t c = 0; c <= Nz; ++c) {
      const double v = value(a, b, c);
      store(c, v);
      if (c > 0 && c < Nz) store(Mz - c, v);
    }
  });
}

// Evaluates value(a, b, m) on the quadrant a = 0..Nx, b = 0..Ny of a doubled
// mesh at every z index r, with m = r for r <= Nz and m = r - 2Nz beyond (the
// displacement in z cells, negative in the upper half), and stores each
// value at (a, b, r) and its mirrored positions 2N - a, 2N - b: the fill of a
// kernel that is even in x and y but not in z.  A parallel loop over a.
template <class Value>
void fill_quadrants(GreenMesh& mesh, Value&& value) {
  const std::size_t Mz = mesh.size3(), Nz = Mz / 2;
  detail::for_each_xy_mirror(mesh, [&](std::size_t a, std::size_t b, auto&& store) {
    for (std::size_t r = 0; r < Mz; ++r) store(r, value(a, b, r <= Nz ? long(r) : long(r) - long(Mz)));
  });
}

// The kernel of the mirror images of a charge mesh in the plane z = 0 (a
// conducting cathode): node (p, q, r) of the doubled mesh holds the kernel
// at the displacement (dp hx, dq hy, shift + m hz), dp = min(p, 2Nx - p),
// dq likewise, m as in fill_quadrants.  Convolved with the charge mesh
// reversed along z (node k taken from node Nz - 1 - k) it gives at node k the
// potential of the charges mirrored to -z, for shift = 2 z0 + (Nz - 1) hz
// with z0 the z of the first node: a charge at z0 + k' hz has its image at
// -(z0 + k' hz), and z0 + k hz + z0 + k' hz = shift + (k - (Nz - 1 - k')) hz.
// With a period d != 0 each image has the copies of the kernel's own
// periodic variant.  The charge mesh keeps its own box and resolution
// however far the images lie (the "shifted Green's function").
template <class G>
void compute_image_mesh(G kernel, GreenMesh& mesh, double hx, double hy, double hz, double shift, double d);

template <>
void compute_image_mesh<IntegratedCoulomb>(IntegratedCoulomb kernel, GreenMesh& mesh, double hx, double hy, double hz,
                                           double shift, double d);

}  // namespace GreensFunction

#endif
