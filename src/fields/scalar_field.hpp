#ifndef ZELVO_FIELDS_SCALAR_FIELD_HPP
#define ZELVO_FIELDS_SCALAR_FIELD_HPP

// A scalar quantity sampled on a regular 3-D mesh, with its value and
// gradient anywhere inside by the tricubic B-spline of TMesh3d_CINT.
//
// Node (i, j, k) sits at (x0 + i hx, y0 + j hy, k hz): there is no z origin,
// the first plane is z = 0.  A point has the fractional node indices
// u = (x - x0)/hx, v = (y - y0)/hy, w = z/hz and is inside when
// 0 <= u <= Nx - 1, 0 <= v <= Ny - 1, 0 <= w <= Nz - 1 (bounds included);
// outside, the value and the gradient are zero (not an error).  The class
// has no unit of its own; the mesh tools use mm.  Nothing is validated:
// zero spacings give non-finite indices, which are outside.
//
// Queries are const and touch no shared state: any number of threads may
// query one field at once.

#include <memory>

#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

class ScalarField {
 public:
  // A 4 x 4 x 4 mesh of zeros at the origin with unit spacings: zero
  // everywhere, a placeholder to be assigned.
  ScalarField();
  // Copies the mesh (sizes, nodes, spare element) and the placement.
  ScalarField(Mesh3d const& mesh, double x0, double y0, double hx, double hy, double hz);
  // The same, taking over the nodes of a mesh built for the field.
  ScalarField(Mesh3d&& mesh, double x0, double y0, double hx, double hy, double hz);
  virtual ~ScalarField() = default;

  ScalarField(ScalarField const&) = default;
  ScalarField& operator=(ScalarField const&) = default;
  ScalarField(ScalarField&&) = default;
  ScalarField& operator=(ScalarField&&) = default;

  // A heap copy of the most-derived object, owned by the caller.
  std::unique_ptr<ScalarField> clone() const { return std::unique_ptr<ScalarField>(clone_raw()); }

  // The interpolated value; 0 outside.
  double operator()(double x, double y, double z) const;
  // (d/dx, d/dy, d/dz) of the interpolation: the index derivatives divided
  // by hx, hy, hz; (0, 0, 0) outside.
  StaticVector<3> grad(double x, double y, double z) const;

  Mesh3d const& get_mesh() const { return mesh; }
  double get_x0() const { return x0; }
  double get_y0() const { return y0; }
  double get_hx() const { return hx; }
  double get_hy() const { return hy; }
  double get_hz() const { return hz; }

 protected:
  // Fractional indices of a point and the inside test on the mesh.
  bool locate(double x, double y, double z, double& u, double& v, double& w) const;

  TMesh3d_CINT<double> mesh;
  double x0, y0;      // first node along x and y
  double hx, hy, hz;  // node spacings

 private:
  virtual ScalarField* clone_raw() const { return new ScalarField(*this); }
};

#endif
