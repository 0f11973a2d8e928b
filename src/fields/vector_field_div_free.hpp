#ifndef ZELVO_FIELDS_VECTOR_FIELD_DIV_FREE_HPP
#define ZELVO_FIELDS_VECTOR_FIELD_DIV_FREE_HPP

// A divergence-free vector field held as its vector potential on a mesh:
//
//   B = curl A,   A(r) = Int_0^1 V(t r) x (t r) dt   (radial gauge, r from
//                                                     the first node)
//
// built from the components (Vx, Vy, Vz) of a given field.  For a
// divergence-free V the field returned is V up to the discretisation; for
// any other V it is a divergence-free field derived from it (by the
// homotopy formula, curl A = V - Int_0^1 t^2 (div V)(t r) dt r, not the
// Helmholtz projection).  The trace of the Jacobian vanishes to rounding,
// since the mixed derivatives of the tensor-product spline commute.
//
// Placement as in VectorField: node (i, j, k) at (x0 + i hx, y0 + j hy,
// k hz), no z origin; a point is inside when it is inside the Ax mesh,
// bounds included, and each derivative is 0 where the point lies outside its
// component's mesh.  Outside, the field and the Jacobian are zero.  Queries
// are const and thread-safe (the plasma model reads one from all its worker
// threads); set_Vx_Vy_Vz changes the object and runs one parallel loop (the
// result does not depend on the thread count).

#include <memory>

#include "numerics/mesh3d.hpp"
#include "numerics/static_matrix.hpp"
#include "numerics/static_vector.hpp"

class VectorField_divFree {
 public:
  // Zero potential meshes of 4 x 4 x 4 nodes at the origin, unit spacings.
  VectorField_divFree();
  VectorField_divFree(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double x0, double y0, double hx,
                      double hy, double hz);
  virtual ~VectorField_divFree() = default;

  VectorField_divFree(VectorField_divFree const&) = default;
  VectorField_divFree& operator=(VectorField_divFree const&) = default;
  VectorField_divFree(VectorField_divFree&&) = default;
  VectorField_divFree& operator=(VectorField_divFree&&) = default;

  // A heap copy of the most-derived object, owned by the caller.
  std::unique_ptr<VectorField_divFree> clone() const { return std::unique_ptr<VectorField_divFree>(clone_raw()); }

  // Recomputes A from (Vx, Vy, Vz) with the sizes of Vx (the storage of Ax,
  // Ay, Az reused); the placement and the spare elements stay.
  void set_Vx_Vy_Vz(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz);

  // curl A; zeros outside.
  StaticVector<3> operator()(double x, double y, double z) const;
  // J(i, j) = d(curl A)_i/dx_j from the second derivatives of A.
  StaticMatrix jacobian(double x, double y, double z) const;

  Mesh3d const& get_Ax() const { return Ax; }
  Mesh3d const& get_Ay() const { return Ay; }
  Mesh3d const& get_Az() const { return Az; }
  double get_x0() const { return x0; }
  double get_y0() const { return y0; }
  double get_hx() const { return hx; }
  double get_hy() const { return hy; }
  double get_hz() const { return hz; }

 protected:
  bool locate(double x, double y, double z, double& u, double& v, double& w) const;

  TMesh3d_CINT<double> Ax, Ay, Az;
  double x0, y0;      // first node along x and y
  double hx, hy, hz;  // node spacings

 private:
  virtual VectorField_divFree* clone_raw() const { return new VectorField_divFree(*this); }
};

#endif
