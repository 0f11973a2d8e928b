#ifndef ZELVO_TESTS_SUPPORT_MESH_FIELDS_HPP
#define ZELVO_TESTS_SUPPORT_MESH_FIELDS_HPP

// Regular grids and meshes sampled from closed-form fields, shared by the
// tests of the mesh field tools.  Node (i, j, k) of a grid sits at
// (x0 + i hx, y0 + j hy, k hz).

#include <array>
#include <cstddef>

#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace zlv_test {

struct Grid {
  std::size_t nx, ny, nz;
  double x0, y0;
  double hx, hy, hz;

  StaticVector<3> node(std::size_t i, std::size_t j, std::size_t k) const {
    return {x0 + static_cast<double>(i) * hx, y0 + static_cast<double>(j) * hy, static_cast<double>(k) * hz};
  }
  // Node (i, j, k) measured from the first node.
  StaticVector<3> from_first(std::size_t i, std::size_t j, std::size_t k) const {
    return {static_cast<double>(i) * hx, static_cast<double>(j) * hy, static_cast<double>(k) * hz};
  }
  StaticVector<3> first() const { return {x0, y0, 0.0}; }
  StaticVector<3> last() const { return node(nx - 1, ny - 1, nz - 1); }
  // The grid with half the spacings over the same box.
  Grid refined() const { return {2 * nx - 1, 2 * ny - 1, 2 * nz - 1, x0, y0, hx / 2, hy / 2, hz / 2}; }
};

// f(x, y, z) at every node.
template <class F>
Mesh3d sample_scalar(Grid const& g, F const& f) {
  Mesh3d m(g.nx, g.ny, g.nz);
  for (std::size_t i = 0; i < g.nx; ++i)
    for (std::size_t j = 0; j < g.ny; ++j)
      for (std::size_t k = 0; k < g.nz; ++k) {
        const StaticVector<3> p = g.node(i, j, k);
        m(i, j, k) = f(p[0], p[1], p[2]);
      }
  return m;
}

// The three components of V(x, y, z) -> StaticVector<3> at every node.
template <class F>
std::array<Mesh3d, 3> sample_vector(Grid const& g, F const& V) {
  std::array<Mesh3d, 3> m{Mesh3d(g.nx, g.ny, g.nz), Mesh3d(g.nx, g.ny, g.nz), Mesh3d(g.nx, g.ny, g.nz)};
  for (std::size_t i = 0; i < g.nx; ++i)
    for (std::size_t j = 0; j < g.ny; ++j)
      for (std::size_t k = 0; k < g.nz; ++k) {
        const StaticVector<3> p = g.node(i, j, k);
        const StaticVector<3> v = V(p[0], p[1], p[2]);
        for (std::size_t c = 0; c < 3; ++c) m[c](i, j, k) = v[c];
      }
  return m;
}

}  // namespace zlv_test

#endif
