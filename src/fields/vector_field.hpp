#ifndef ZELVO_FIELDS_VECTOR_FIELD_HPP
#define ZELVO_FIELDS_VECTOR_FIELD_HPP

// A three-component vector quantity on a regular 3-D mesh (one mesh per
// component), with its value, Jacobian and curl anywhere inside by the
// tricubic B-spline of TMesh3d_CINT, and two potentials on the same grid
// by integration along straight lines from the first node
// (fields/line_integral.hpp):
//
//   anti_curl  A(r)   = Int_0^1 V(t r) x (t r) dt   curl A   = V  for div V = 0
//   anti_grad  phi(r) = Int_0^1 V(t r) . r dt       grad phi = V  for curl V = 0
//
// with r measured from the first node, where both potentials vanish.
//
// Placement as in ScalarField: node (i, j, k) at (x0 + i hx, y0 + j hy,
// k hz), no z origin.  The three meshes are meant to share one grid; the
// sizes of Vx decide whether a point is inside (bounds included), and a
// component whose own mesh does not hold the point contributes 0.  Outside,
// every query returns zeros (not an error).  Nothing is validated.
//
// Queries are const and touch no shared state.  anti_curl and anti_grad run
// one parallel loop over the first node index; their results do not depend
// on the thread count.

#include <memory>

#include "fields/scalar_field.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_matrix.hpp"
#include "numerics/static_vector.hpp"

class VectorField {
 public:
  // Three 4 x 4 x 4 meshes of zeros at the origin with unit spacings.
  VectorField();
  // Copies the three meshes (sizes, nodes, spare elements) and the placement.
  VectorField(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double x0, double y0, double hx, double hy,
              double hz);
  virtual ~VectorField() = default;

  VectorField(VectorField const&) = default;
  VectorField& operator=(VectorField const&) = default;
  VectorField(VectorField&&) = default;
  VectorField& operator=(VectorField&&) = default;

  // A heap copy of the most-derived object, owned by the caller.
  std::unique_ptr<VectorField> clone() const { return std::unique_ptr<VectorField>(clone_raw()); }

  // (Vx, Vy, Vz) interpolated; zeros outside.
  StaticVector<3> operator()(double x, double y, double z) const;
  // J(i, j) = dV_i/dx_j (rows: components, columns: directions).
  StaticMatrix jacobian(double x, double y, double z) const;
  // (dVz/dy - dVy/dz, dVx/dz - dVz/dx, dVy/dx - dVx/dy).
  StaticVector<3> curl(double x, double y, double z) const;

  // The vector potential in the radial gauge (A . r = 0), the sizes of Vx.
  VectorField anti_curl() const;
  // The scalar potential, the sizes of Vx.
  ScalarField anti_grad() const;

  Mesh3d const& get_Vx() const { return Vx; }
  Mesh3d const& get_Vy() const { return Vy; }
  Mesh3d const& get_Vz() const { return Vz; }
  double get_x0() const { return x0; }
  double get_y0() const { return y0; }
  double get_hx() const { return hx; }
  double get_hy() const { return hy; }
  double get_hz() const { return hz; }

 protected:
  // Fractional indices of a point and the inside test on the Vx mesh.
  bool locate(double x, double y, double z, double& u, double& v, double& w) const;

  TMesh3d_CINT<double> Vx, Vy, Vz;
  double x0, y0;      // first node along x and y
  double hx, hy, hz;  // node spacings

 private:
  virtual VectorField* clone_raw() const { return new VectorField(*this); }
};

#endif
