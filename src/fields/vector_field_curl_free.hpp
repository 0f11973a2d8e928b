#ifndef ZELVO_FIELDS_VECTOR_FIELD_CURL_FREE_HPP
#define ZELVO_FIELDS_VECTOR_FIELD_CURL_FREE_HPP

// A curl-free vector field held as its scalar potential on a mesh:
//
//   E = -grad phi,   phi(r) = -Int_0^1 V(t r) . r dt   (r from the first node)
//
// built from the components (Vx, Vy, Vz) of a given field.  For a curl-free
// V the field returned is V up to the discretisation; for any other V it is
// a curl-free field derived from it.  The Jacobian -d2 phi/dx_i dx_j is
// symmetric by construction.
//
// The base ScalarField holds phi and the placement (node (i, j, k) at
// (x0 + i hx, y0 + j hy, k hz)); its value phi is hidden by the field here,
// its grad stays and returns grad phi = minus the field.  Outside the
// potential mesh the field and the Jacobian are zero.  Queries are const
// and thread-safe; set_Vx_Vy_Vz changes the object and runs one parallel
// loop (the result does not depend on the thread count).

#include <memory>

#include "fields/scalar_field.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_matrix.hpp"
#include "numerics/static_vector.hpp"

class VectorField_curlFree : public ScalarField {
 public:
  VectorField_curlFree() = default;
  VectorField_curlFree(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double x0, double y0, double hx,
                       double hy, double hz);

  std::unique_ptr<VectorField_curlFree> clone() const {
    return std::unique_ptr<VectorField_curlFree>(clone_raw());
  }

  // Replaces phi by the potential of (Vx, Vy, Vz), the sizes of Vx; the
  // placement stays.
  void set_Vx_Vy_Vz(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz);

  // -grad phi; zeros outside.
  StaticVector<3> operator()(double x, double y, double z) const;
  // J(i, j) = -d2 phi/dx_i dx_j, each mixed derivative evaluated once.
  StaticMatrix jacobian(double x, double y, double z) const;

 private:
  VectorField_curlFree* clone_raw() const override { return new VectorField_curlFree(*this); }
};

#endif
