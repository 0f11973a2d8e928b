#ifndef ZELVO_NUMERICS_MESH2D_HPP
#define ZELVO_NUMERICS_MESH2D_HPP

// Two-dimensional meshes: N1 x N2 nodes of T in one contiguous block,
// row-major with the last index fastest (node (i, j) is element i*N2 + j),
// plus one spare element that answers every access outside the mesh (it
// starts at zero and keeps whatever is written through an outside index).
//
//   TMesh2d       storage and element access
//   TMesh2d_LINT  + bilinear interpolation
//   TMesh2d_CINT  + bicubic B-spline interpolation
//
// Interpolation takes fractional node indices (x, y) along the first and
// second index; callers convert (X - origin)/spacing before the call.
// Outside 0 <= x <= N1 - 1, 0 <= y <= N2 - 1 (a NaN included) the result
// is the zero of T.  Reads are const, keep no state and allocate nothing, so
// worker threads may share a mesh without locks as long as no one writes it.
//
// T needs copying and a zero T{}; interpolation also needs T + T and a real
// multiple (double * T or T * double), applied per component.
//
// Integer arguments address nodes, floating-point ones interpolate:
// m(1, 2) is a node (a reference), m(1.0, 2.0) the interpolated value there.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "numerics/mesh_storage.hpp"

template <class T, class Alloc = std::allocator<T>>
class TMesh2d : public mesh_detail::MeshStorage<T, Alloc, 2> {
  using Storage = mesh_detail::MeshStorage<T, Alloc, 2>;

 public:
  // 4 x 4 zero nodes.
  TMesh2d() : TMesh2d(4, 4) {}
  // N1 x N2 zero nodes; std::length_error when the count overflows.
  TMesh2d(std::size_t N1, std::size_t N2) : Storage({N1, N2}) {}
  // The same sizes, nodes and spare element in storage of another allocator.
  template <class A2, class = std::enable_if_t<!std::is_same<A2, Alloc>::value>>
  explicit TMesh2d(TMesh2d<T, A2> const& m) : Storage(m) {}

  // ------------------------------------------------------------ sizes
  std::size_t size1() const { return this->N_[0]; }
  std::size_t size2() const { return this->N_[1]; }

  // ------------------------------------------------------------ nodes
  // The node, or the spare element when any index is not below its size.
  template <class I, class J, class = mesh_detail::if_indices<I, J>>
  T& operator()(I i, J j) {
    const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
    return this->element_at(a < size1() && b < size2(), a * size2() + b);
  }
  template <class I, class J, class = mesh_detail::if_indices<I, J>>
  T const& operator()(I i, J j) const {
    const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
    return this->element_at(a < size1() && b < size2(), a * size2() + b);
  }

  // ------------------------------------------------------------ changes
  // New sizes; the stored values keep their positions in storage order (no
  // reshaping), added nodes are zero, the spare element is unchanged.
  void resize(std::size_t N1, std::size_t N2) { this->resize_storage({N1, N2}); }
  void swap(TMesh2d& m) noexcept { this->swap_storage(m); }

 protected:
  bool inside(double x, double y) const { return mesh_detail::inside(x, size1()) && mesh_detail::inside(y, size2()); }
  T const* node_ptr(std::size_t i, std::size_t j) const { return this->node_at(i * size2() + j); }
};

template <class T, class A>
inline void swap(TMesh2d<T, A>& a, TMesh2d<T, A>& b) noexcept {
  a.swap(b);
}

// Bilinear interpolation: linear along the first axis, the two results
// combined along the second, each step (1 - u)*a + u*b; at an axis's last
// node only that node (weight 1).
template <class T, class Alloc = std::allocator<T>>
class TMesh2d_LINT : public TMesh2d<T, Alloc> {
  using Base = TMesh2d<T, Alloc>;

 public:
  TMesh2d_LINT() = default;
  using Base::Base;
  TMesh2d_LINT(Base const& m) : Base(m) {}
  TMesh2d_LINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x, double y) const {
    if (!this->inside(x, y)) return T{};
    const mesh_detail::AxisWeights ax = mesh_detail::linear(x, this->size1());
    const mesh_detail::AxisWeights ay = mesh_detail::linear(y, this->size2());
    return mesh_detail::sum2(this->node_ptr(ax.first, ay.first), ay, 1, ax, this->size2());
  }
};

// Bicubic interpolation: the uniform cubic B-spline of the raw node values
// (see mesh_interpolation.hpp) nested x -> y, 4 x 4 nodes at most.  It
// smooths interior nodes and reproduces the end nodes of every axis and data
// linear in the indices.  An axis of fewer than four nodes follows the
// polynomial through its nodes, as the one-dimensional mesh does.
template <class T, class Alloc = std::allocator<T>>
class TMesh2d_CINT : public TMesh2d<T, Alloc> {
  using Base = TMesh2d<T, Alloc>;

 public:
  TMesh2d_CINT() = default;
  using Base::Base;
  TMesh2d_CINT(Base const& m) : Base(m) {}
  TMesh2d_CINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x, double y) const {
    if (!this->inside(x, y)) return T{};
    const mesh_detail::AxisWeights ax = mesh_detail::bspline<0>(x, this->size1());
    const mesh_detail::AxisWeights ay = mesh_detail::bspline<0>(y, this->size2());
    return mesh_detail::sum2(this->node_ptr(ax.first, ay.first), ax, this->size2(), ay, 1);
  }
};

typedef TMesh2d<double> Mesh2d;
typedef TMesh2d<fftwComplex<double>> ComplexMesh2d;

// Process-wide 4 x 4 zero meshes, the default mesh arguments.
extern const Mesh2d DefaultMesh2d;
extern const ComplexMesh2d DefaultComplexMesh2d;

#endif
