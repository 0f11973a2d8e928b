#ifndef ZELVO_NUMERICS_MESH3D_HPP
#define ZELVO_NUMERICS_MESH3D_HPP

// Three-dimensional meshes: N1 x N2 x N3 nodes of T in one contiguous block,
// row-major with the last index fastest (node (i, j, k) is element
// (i*N2 + j)*N3 + k), so that whole meshes can be copied, zeroed, scaled and
// handed to FFTW as flat arrays (use fftwAllocator for FFTW's alignment).
// One spare element answers every access outside the mesh; it starts at
// zero and keeps whatever is written through an outside index.
//
//   TMesh3d       storage, element access, cloud-in-cell deposit
//   TMesh3d_LINT  + trilinear interpolation
//   TMesh3d_CINT  + tricubic B-spline interpolation and its derivatives
//
// Interpolation takes fractional node indices (x, y, z) along the first,
// second and third index; callers convert (X - origin)/spacing before the
// call and divide derivatives by the spacings after it.  A position is
// inside when 0 <= x <= N1 - 1, 0 <= y <= N2 - 1 and 0 <= z <= N3 - 1;
// outside (a NaN included) every read gives the zero of T and a deposit
// does nothing.  Reads are const, keep no state and allocate nothing, so
// worker threads may share a mesh without locks as long as no one writes it.
//
// T needs copying and a zero T{}; interpolation and deposit also need T + T
// and a real multiple (double * T or T * double), applied per component.
//
// Integer arguments address nodes, floating-point ones interpolate:
// m(1, 2, 3) is a node (a reference), m(1.0, 2.0, 3.0) the interpolated
// value there.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "numerics/mesh_storage.hpp"

template <class T, class Alloc = std::allocator<T>>
class TMesh3d : public mesh_detail::MeshStorage<T, Alloc, 3> {
  using Storage = mesh_detail::MeshStorage<T, Alloc, 3>;

 public:
  // 4 x 4 x 4 zero nodes.
  TMesh3d() : TMesh3d(4, 4, 4) {}
  // N1 x N2 x N3 zero nodes; std::length_error when the count overflows.
  TMesh3d(std::size_t N1, std::size_t N2, std::size_t N3) : Storage({N1, N2, N3}) {}
  // The same sizes, nodes and spare element in storage of another allocator
  // (for example a Mesh3d copied into FFTW-aligned storage).
  template <class A2, class = std::enable_if_t<!std::is_same<A2, Alloc>::value>>
  explicit TMesh3d(TMesh3d<T, A2> const& m) : Storage(m) {}

  // ------------------------------------------------------------ sizes
  std::size_t size1() const { return this->N_[0]; }
  std::size_t size2() const { return this->N_[1]; }
  std::size_t size3() const { return this->N_[2]; }

  // ------------------------------------------------------------ nodes
  // The node, or the spare element when any index is not below its size.
  template <class I, class J, class K, class = mesh_detail::if_indices<I, J, K>>
  T& operator()(I i, J j, K k) {
    const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j), c = static_cast<std::size_t>(k);
    return this->element_at(a < size1() && b < size2() && c < size3(), (a * size2() + b) * size3() + c);
  }
  template <class I, class J, class K, class = mesh_detail::if_indices<I, J, K>>
  T const& operator()(I i, J j, K k) const {
    const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j), c = static_cast<std::size_t>(k);
    return this->element_at(a < size1() && b < size2() && c < size3(), (a * size2() + b) * size3() + c);
  }

  // ------------------------------------------------------------ changes
  // New sizes; the stored values keep their positions in storage order (no
  // reshaping), added nodes are zero, the spare element is unchanged.
  void resize(std::size_t N1, std::size_t N2, std::size_t N3) { this->resize_storage({N1, N2, N3}); }
  void swap(TMesh3d& m) noexcept { this->swap_storage(m); }

  // Cloud-in-cell: adds value to the (up to) eight nodes around the
  // fractional position (x, y, z), each corner weighted by the product of
  // u or 1 - u per axis (upper or lower corner).  The weights sum to one, so
  // an inside deposit adds the whole value to the mesh; corners past the
  // last node (weight zero, at x = N1 - 1 exactly) are skipped; outside
  // nothing is added.  One writer at a time.
  void deposit(T const& value, double x, double y, double z) {
    if (!inside(x, y, z)) return;
    const std::size_t N2 = size2(), N3 = size3();
    const mesh_detail::AxisWeights ax = mesh_detail::linear(x, size1());
    const mesh_detail::AxisWeights ay = mesh_detail::linear(y, N2);
    const mesh_detail::AxisWeights az = mesh_detail::linear(z, N3);
    for (unsigned a = 0; a < ax.count; ++a)
      for (unsigned b = 0; b < ay.count; ++b) {
        T* f = this->nodes_.data() + ((ax.first + a) * N2 + ay.first + b) * N3 + az.first;
        for (unsigned c = 0; c < az.count; ++c) f[c] = f[c] + mesh_detail::scaled(ax.w[a] * ay.w[b] * az.w[c], value);
      }
  }

 protected:
  bool inside(double x, double y, double z) const {
    return mesh_detail::inside(x, size1()) && mesh_detail::inside(y, size2()) && mesh_detail::inside(z, size3());
  }
  T const* node_ptr(std::size_t i, std::size_t j, std::size_t k) const {
    return this->node_at((i * size2() + j) * size3() + k);
  }
};

template <class T, class A>
inline void swap(TMesh3d<T, A>& a, TMesh3d<T, A>& b) noexcept {
  a.swap(b);
}

// Trilinear interpolation: linear along the first axis, those results
// combined along the second, then along the third, each step
// (1 - u)*a + u*b; at an axis's last node only that node (weight 1).  At
// integer positions the result is the node value.
template <class T, class Alloc = std::allocator<T>>
class TMesh3d_LINT : public TMesh3d<T, Alloc> {
  using Base = TMesh3d<T, Alloc>;

 public:
  TMesh3d_LINT() = default;
  using Base::Base;
  TMesh3d_LINT(Base const& m) : Base(m) {}
  TMesh3d_LINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x, double y, double z) const {
    if (!this->inside(x, y, z)) return T{};
    const mesh_detail::AxisWeights ax = mesh_detail::linear(x, this->size1());
    const mesh_detail::AxisWeights ay = mesh_detail::linear(y, this->size2());
    const mesh_detail::AxisWeights az = mesh_detail::linear(z, this->size3());
    const std::size_t N3 = this->size3(), N23 = this->size2() * N3;
    return mesh_detail::sum3(this->node_ptr(ax.first, ay.first, az.first), az, 1, ay, N3, ax, N23);
  }
};

// Tricubic interpolation: the uniform cubic B-spline of the raw node values
// (see mesh_interpolation.hpp) nested x -> y -> z, 4 x 4 x 4 nodes at most.
// It smooths: at an interior node it gives (f[i-1] + 4 f[i] + f[i+1])/6 per
// axis, not the node value; it reproduces the end nodes of every axis and
// data linear in the indices.  Derivatives are per node step (per step
// squared for second derivatives): divide by h, or by the product of the
// two spacings.
template <class T, class Alloc = std::allocator<T>>
class TMesh3d_CINT : public TMesh3d<T, Alloc> {
  using Base = TMesh3d<T, Alloc>;

 public:
  TMesh3d_CINT() = default;
  using Base::Base;
  TMesh3d_CINT(Base const& m) : Base(m) {}
  TMesh3d_CINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x, double y, double z) const { return eval<0, 0, 0>(x, y, z); }

  // First derivatives d/dx, d/dy, d/dz.
  T deriv_x(double x, double y, double z) const { return eval<1, 0, 0>(x, y, z); }
  T deriv_y(double x, double y, double z) const { return eval<0, 1, 0>(x, y, z); }
  T deriv_z(double x, double y, double z) const { return eval<0, 0, 1>(x, y, z); }

  // Pure second derivatives d2/dx2, d2/dy2, d2/dz2.
  T deriv2_x(double x, double y, double z) const { return eval<2, 0, 0>(x, y, z); }
  T deriv2_y(double x, double y, double z) const { return eval<0, 2, 0>(x, y, z); }
  T deriv2_z(double x, double y, double z) const { return eval<0, 0, 2>(x, y, z); }

  // The six second derivatives: xx, xy, xz, yy, yz, zz.
  T second_derivative_1(double x, double y, double z) const { return eval<2, 0, 0>(x, y, z); }
  T second_derivative_2(double x, double y, double z) const { return eval<1, 1, 0>(x, y, z); }
  T second_derivative_3(double x, double y, double z) const { return eval<1, 0, 1>(x, y, z); }
  T second_derivative_4(double x, double y, double z) const { return eval<0, 2, 0>(x, y, z); }
  T second_derivative_5(double x, double y, double z) const { return eval<0, 1, 1>(x, y, z); }
  T second_derivative_6(double x, double y, double z) const { return eval<0, 0, 2>(x, y, z); }

 private:
  template <int Dx, int Dy, int Dz>
  T eval(double x, double y, double z) const {
    if (!this->inside(x, y, z)) return T{};
    const mesh_detail::AxisWeights ax = mesh_detail::bspline<Dx>(x, this->size1());
    const mesh_detail::AxisWeights ay = mesh_detail::bspline<Dy>(y, this->size2());
    const mesh_detail::AxisWeights az = mesh_detail::bspline<Dz>(z, this->size3());
    if (ax.count == 0 || ay.count == 0 || az.count == 0) return T{};
    const std::size_t N3 = this->size3(), N23 = this->size2() * N3;
    return mesh_detail::sum3(this->node_ptr(ax.first, ay.first, az.first), ax, N23, ay, N3, az, 1);
  }
};

typedef TMesh3d<double> Mesh3d;
typedef TMesh3d<fftwComplex<double>> ComplexMesh3d;

// Process-wide 4 x 4 x 4 zero meshes, the default mesh arguments.
extern const Mesh3d DefaultMesh3d;
extern const ComplexMesh3d DefaultComplexMesh3d;

#endif
