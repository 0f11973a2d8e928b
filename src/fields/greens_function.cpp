#include "fields/greens_function.hpp"

#include <cmath>
#include <vector>

#include "beam/plain_norms.hpp"

namespace GreensFunction {

double antiderivative(double x, double y, double z) {
  const int zeros = (x == 0) + (y == 0) + (z == 0);
  if (zeros >= 2) return 0.0;
  if (zeros == 1) {
    if (z == 0) return 0.5 * x * y * std::log(x * x + y * y);
    if (y == 0) return 0.5 * x * z * std::log(x * x + z * z);
    return 0.5 * y * z * std::log(y * y + z * z);
  }
  // The plain root of the sum of squares (the overflow-safe norm outside the
  // safe range, beam/plain_norms.hpp): a fifth of the three-argument hypot's
  // time, called for every corner of every fill.
  const double r = ZLV::plain_hypot3(x, y, z);
  return x * y * std::log(z + r) + y * z * std::log(x + r) + z * x * std::log(y + r) -
         0.5 * (x * x * std::atan(y * z / (x * r)) + y * y * std::atan(x * z / (y * r)) +
                z * z * std::atan(x * y / (z * r)));
}

double antiderivative_2d(double a, double b) {
  if (a == 0 || b == 0) return 0.0;
  return a * b * (3.0 - std::log(a * a + b * b)) - a * a * std::atan(b / a) - b * b * std::atan(a / b);
}

double IntegratedCoulomb::operator()(double x, double y, double z, double hx, double hy, double hz) const {
  const double xp = x + hx / 2, xm = x - hx / 2;
  const double yp = y + hy / 2, ym = y - hy / 2;
  const double zp = z + hz / 2, zm = z - hz / 2;
  const double sum = antiderivative(xp, yp, zp) + antiderivative(xm, ym, zp) + antiderivative(xm, yp, zm) +
                     antiderivative(xp, ym, zm) - antiderivative(xm, yp, zp) - antiderivative(xp, ym, zp) -
                     antiderivative(xp, yp, zm) - antiderivative(xm, ym, zm);
  return sum / (hx * four_pi * hy * hz);
}

double periodic_copy(double x, double y, double t, double hx, double hy, double hz) {
  // The kernel is even in every coordinate; |.| makes the value so bitwise.
  x = std::fabs(x);
  y = std::fabs(y);
  t = std::fabs(t);
  const double hx2 = hx * hx, hy2 = hy * hy, hz2 = hz * hz, diagonal2 = hx2 + hy2 + hz2;
  const double r2 = x * x + y * y + t * t;
  // (Squares of mm-sized lengths; the cell average is taken wherever they
  // are not normal numbers.)
  if (!(r2 >= 16 * diagonal2 && std::isnormal(r2))) return IntegratedCoulomb()(x, y, t, hx, hy, hz);
  // Taylor series of the box average in the cell sizes: with u = direction
  // cosines and a = h / r,
  //   r <1/r> = 1 + sum_i a_i^2 (3 u_i^2 - 1) / 24
  //               + sum_i a_i^4 3 (35 u_i^4 - 30 u_i^2 + 3) / 1920
  //               + sum_i<j a_i^2 a_j^2 3 (35 u_i^2 u_j^2 - 5 u_i^2 - 5 u_j^2 + 1) / 576
  // (the second and fourth derivatives of 1/r); the fourth-order terms fall
  // below 1e-6 beyond 16 cell diagonals and are left out there, the next
  // terms are below 1e-5 everywhere.
  const double inv_r2 = 1 / r2;
  const double ux = x * x * inv_r2, uy = y * y * inv_r2, ut = t * t * inv_r2;
  const double ax = hx2 * inv_r2, ay = hy2 * inv_r2, at = hz2 * inv_r2;
  double c = 1 + (ax * (3 * ux - 1) + ay * (3 * uy - 1) + at * (3 * ut - 1)) / 24;
  if (r2 < 256 * diagonal2) {
    const double fourth = ax * ax * (35 * ux * ux - 30 * ux + 3) + ay * ay * (35 * uy * uy - 30 * uy + 3) +
                          at * at * (35 * ut * ut - 30 * ut + 3);
    const double mixed = ax * ay * (35 * ux * uy - 5 * ux - 5 * uy + 1) + ax * at * (35 * ux * ut - 5 * ux - 5 * ut + 1) +
                         ay * at * (35 * uy * ut - 5 * uy - 5 * ut + 1);
    c += fourth / 640 + mixed / 192;
  }
  return c / (four_pi * std::sqrt(r2));
}

namespace {

// Corner antiderivatives, scratch of the calling thread: (Nx + 2) x (Ny + 2)
// x (Nz + 2) values each.  std::vector keeps its capacity when it shrinks,
// so equal or smaller fills allocate nothing.
thread_local std::vector<double> corner_table, copy_table;

// Node (a, b, c) of the table holds F((a - 1/2) hx, (b - 1/2) hy, z0 + s (c -
// 1/2) hz) / (4 pi hx hy hz): the corners of the cells at the displacements
// c hz (z0 = 0, s = 1) or of the cells of the copy one period d away, at
// d - c hz (z0 = d, s = -1).
struct CornerTable {
  double const* T;
  std::size_t Ty, Tz;
  CornerTable(std::vector<double>& table, std::size_t Nx, std::size_t Ny, std::size_t Nz, double hx, double hy,
              double hz, double z0, double s)
      : Ty(Ny + 2), Tz(Nz + 2) {
    const std::size_t Tx = Nx + 2;
    table.resize(mesh_detail::node_count(Tx, Ty, Tz));
    double* out = table.data();
    const double norm = hz * (hx * four_pi * hy);
    const std::size_t ty = Ty, tz = Tz;
    ZLV::parallel_for(Tx, [&](std::size_t, std::size_t a0, std::size_t a1) {
      for (std::size_t a = a0; a < a1; ++a)
        for (std::size_t b = 0; b < ty; ++b)
          for (std::size_t c = 0; c < tz; ++c)
            out[(a * ty + b) * tz + c] =
                antiderivative((double(a) - 0.5) * hx, (double(b) - 0.5) * hy, z0 + s * (double(c) - 0.5) * hz) /
                norm;
    });
    T = out;
  }
  double operator()(std::size_t a, std::size_t b, std::size_t c) const { return T[(a * Ty + b) * Tz + c]; }
  // The cell kernel of node (a, b, c) from its eight corners (upper corners
  // at index + 1), as the signed box sum of F.
  double cell(std::size_t a, std::size_t b, std::size_t c) const {
    auto const& t = *this;
    return t(a, b, c + 1) + t(a + 1, b + 1, c + 1) + t(a, b + 1, c) + t(a + 1, b, c) - t(a, b + 1, c + 1) -
           t(a + 1, b, c + 1) - t(a + 1, b + 1, c) - t(a, b, c);
  }
  // The same for a table of the copy, whose z runs backwards (its upper z
  // corner at index c).
  double copy_cell(std::size_t a, std::size_t b, std::size_t c) const {
    auto const& t = *this;
    return t(a, b, c) + t(a + 1, b + 1, c) + t(a, b + 1, c + 1) + t(a + 1, b, c + 1) - t(a, b + 1, c) -
           t(a + 1, b, c) - t(a + 1, b + 1, c + 1) - t(a, b, c + 1);
  }
};

}  // namespace

template <>
void compute_mesh<IntegratedCoulomb>(IntegratedCoulomb, GreenMesh& mesh, double hx, double hy, double hz, double d) {
  const std::size_t Nx = mesh.size1() / 2, Ny = mesh.size2() / 2, Nz = mesh.size3() / 2;
  if (d != 0) {
    // The cell kernel of the node from a corner table, and where the copy
    // one period ahead comes within periodic_copy's near range of a node
    // (the far end of a coasting beam's mesh), that copy's cell kernel from
    // a second table; the other copies as periodic_copy takes them.
    const double period = std::fabs(d);
    const double near2 = 16 * (hx * hx + hy * hy + hz * hz);
    const bool ahead_near = period - double(Nz) * hz < std::sqrt(near2);
    const CornerTable self(corner_table, Nx, Ny, Nz, hx, hy, hz, 0.0, 1.0);
    const CornerTable ahead = ahead_near ? CornerTable(copy_table, Nx, Ny, Nz, hx, hy, hz, period, -1.0) : self;
    fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
      const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz, t = period - z;
      const bool near = ahead_near && x * x + y * y + t * t < near2;
      double v = self.cell(a, b, c);
      v += (near ? ahead.copy_cell(a, b, c) : periodic_copy(x, y, t, hx, hy, hz)) +
           periodic_copy(x, y, period + z, hx, hy, hz);
      for (int m = 2; m <= 8; ++m)
        v += periodic_copy(x, y, m * period - z, hx, hy, hz) + periodic_copy(x, y, m * period + z, hx, hy, hz);
      return v;
    });
    return;
  }
  if (std::fabs(hz) >= 1000.0 * std::hypot(hx, hy)) {
    // Transversely thin against the cell length: a line charge per z slice.
    fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
      if (c != 0) return 0.0;
      const double x = double(a) * hx, y = double(b) * hy;
      const double xp = x + hx / 2, xm = x - hx / 2, yp = y + hy / 2, ym = y - hy / 2;
      return (antiderivative_2d(xp, yp) + antiderivative_2d(xm, ym) - antiderivative_2d(xp, ym) -
              antiderivative_2d(xm, yp)) /
             (hz * hx * four_pi * hy);
    });
    return;
  }
  const CornerTable self(corner_table, Nx, Ny, Nz, hx, hy, hz, 0.0, 1.0);
  fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) { return self.cell(a, b, c); });
}

template <>
void compute_image_mesh<IntegratedCoulomb>(IntegratedCoulomb, GreenMesh& mesh, double hx, double hy, double hz,
                                           double shift, double d) {
  const std::size_t Nx = mesh.size1() / 2, Ny = mesh.size2() / 2, Nz = mesh.size3() / 2;
  // Corners at z = shift + (c - Nz - 1/2) hz, c = 0 .. 2 Nz + 1: the cell of
  // the displacement m cells is cell(a, b, m + Nz).
  const CornerTable images(corner_table, Nx, Ny, 2 * Nz, hx, hy, hz, shift - double(Nz) * hz, 1.0);
  const double period = std::fabs(d);
  fill_quadrants(mesh, [&](std::size_t a, std::size_t b, long m) {
    double v = images.cell(a, b, std::size_t(m + long(Nz)));
    if (period != 0) {
      const double x = double(a) * hx, y = double(b) * hy, z = shift + double(m) * hz;
      for (int j = 1; j <= 8; ++j)
        v += periodic_copy(x, y, z + j * period, hx, hy, hz) + periodic_copy(x, y, z - j * period, hx, hy, hz);
    }
    return v;
  });
}

}  // namespace GreensFunction
