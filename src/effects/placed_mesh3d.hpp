#ifndef ZELVO_EFFECTS_PLACED_MESH3D_HPP
#define ZELVO_EFFECTS_PLACED_MESH3D_HPP

// A three-dimensional mesh laid over a box of space: n1 x n2 x n3 nodes
// spanning the extents L (mm) from the origin corner, node spacings
// h = L/(n - 1), axes along x, y, z.  Values are read by trilinear
// interpolation and deposited by cloud-in-cell (numerics/mesh3d.hpp); a
// point outside the box reads the zero of T and deposits nothing.
//
// The fractional node index of a point is ((r - origin)/L)(n - 1), so that
// a point on the far face (r - origin = L exactly) lands on the last node
// and is inside.  Reads are safe from many threads; writes are not.

#include <cstddef>

#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

template <class T>
class PlacedMesh3d {
 public:
  // 4 x 4 x 4 zero nodes at the origin, no extent.
  PlacedMesh3d() = default;

  // n1 x n2 x n3 zero nodes over the box [origin, origin + extent].
  void reset(StaticVector<3> const& origin_mm, std::size_t n1, std::size_t n2, std::size_t n3,
             StaticVector<3> const& extent_mm) {
    origin = origin_mm;
    extent = extent_mm;
    if (mesh.size1() != n1 || mesh.size2() != n2 || mesh.size3() != n3) {
      mesh = TMesh3d_LINT<T>(n1, n2, n3);
    } else {
      mesh.set_zero();
    }
  }

  // The fractional node index of r (mm).
  StaticVector<3> index(StaticVector<3> const& r) const {
    return {(r[0] - origin[0]) / extent[0] * (static_cast<double>(mesh.size1()) - 1),
            (r[1] - origin[1]) / extent[1] * (static_cast<double>(mesh.size2()) - 1),
            (r[2] - origin[2]) / extent[2] * (static_cast<double>(mesh.size3()) - 1)};
  }

  T operator()(StaticVector<3> const& r) const {
    const StaticVector<3> u = index(r);
    return mesh(u[0], u[1], u[2]);
  }
  void deposit(T const& value, StaticVector<3> const& r) {
    const StaticVector<3> u = index(r);
    mesh.deposit(value, u[0], u[1], u[2]);
  }

  // Node spacings (mm).
  double hx() const { return extent[0] / (static_cast<double>(mesh.size1()) - 1); }
  double hy() const { return extent[1] / (static_cast<double>(mesh.size2()) - 1); }
  double hz() const { return extent[2] / (static_cast<double>(mesh.size3()) - 1); }

  StaticVector<3> const& get_origin() const { return origin; }   // mm
  StaticVector<3> const& get_extent() const { return extent; }   // mm
  TMesh3d_LINT<T> const& nodes() const { return mesh; }
  TMesh3d_LINT<T>& nodes() { return mesh; }

 private:
  TMesh3d_LINT<T> mesh;
  StaticVector<3> origin{0.0, 0.0, 0.0};
  StaticVector<3> extent{0.0, 0.0, 0.0};
};

#endif
