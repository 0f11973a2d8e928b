#ifndef ZELVO_NUMERICS_MESH1D_HPP
#define ZELVO_NUMERICS_MESH1D_HPP

// One-dimensional meshes: N1 nodes of T in one contiguous block, plus one
// spare element that answers every access outside the mesh (it starts at
// zero and keeps whatever is written through an outside index).
//
//   TMesh1d       storage and element access
//   TMesh1d_LINT  + linear interpolation and its slope
//   TMesh1d_CINT  + cubic B-spline interpolation and three derivatives
//
// Both interpolating kinds also give a jet (value and three derivatives at
// once, consistent in every node interval, the end intervals included) for
// the paraxial expansions of the one-dimensional field maps.
//
// Interpolation takes a fractional node index x (0 is the first node, N1 - 1
// the last); callers convert (X - origin)/spacing and divide the k-th
// derivative by spacing^k.  Outside 0 <= x <= N1 - 1 (a NaN included) every
// read gives the zero of T.  Reads are const, keep no state and allocate
// nothing, so worker threads may share a mesh without locks as long as no
// one writes it.
//
// T needs copying and a zero T{}; interpolation also needs T + T and a real
// multiple (double * T or T * double), applied per component.
//
// Integer arguments address nodes, floating-point ones interpolate: m(2)
// is node 2 (a reference), m(2.0) the interpolated value at that position.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/fftw_complex.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "numerics/mesh_storage.hpp"

// The value of a one-dimensional interpolation and its first three
// derivatives at one position, per node step (d1), step^2 (d2), step^3 (d3).
template <class T>
struct Jet1d {
  T value{}, d1{}, d2{}, d3{};
};

namespace mesh_detail {

// The cubic of one B-spline cell on its nodes p[0] .. p[3] (the cell runs
// from p[1] at u = 0 to p[2] at u = 1), from the node differences
//   s2 = p0 - 2 p1 + p2, s3 = -p0 + 3 p1 - 3 p2 + p3, g = (p2 - p0)/2:
//   value = p1 + s2/6 + u g + u^2 s2/2 + u^3 s3/6,  d1 = g + u s2 + u^2 s3/2,
//   d2 = s2 + u s3,  d3 = s3,
// the same polynomial as interior_cell's weights, for any u.  The second
// derivative at a node is its central second difference, linear in between;
// the third the difference of two second differences.
template <class T>
inline Jet1d<T> cell_cubic(T const* p, double u) {
  const T s2 = p[0] - 2.0 * p[1] + p[2];
  const T s3 = 3.0 * (p[1] - p[2]) + (p[3] - p[0]);
  const T g = 0.5 * (p[2] - p[0]);
  Jet1d<T> j;
  j.d3 = s3;
  j.d2 = s2 + u * s3;
  j.d1 = g + u * (s2 + (0.5 * u) * s3);
  j.value = p[1] + (1.0 / 6.0) * s2 + u * (g + u * (0.5 * s2 + (u * (1.0 / 6.0)) * s3));
  return j;
}

}  // namespace mesh_detail

template <class T, class Alloc = std::allocator<T>>
class TMesh1d : public mesh_detail::MeshStorage<T, Alloc, 1> {
  using Storage = mesh_detail::MeshStorage<T, Alloc, 1>;

 public:
  // 4 zero nodes.
  TMesh1d() : TMesh1d(4) {}
  // N1 zero nodes.
  explicit TMesh1d(std::size_t N1) : Storage({N1}) {}
  // The same size, nodes and spare element in storage of another allocator.
  template <class A2, class = std::enable_if_t<!std::is_same<A2, Alloc>::value>>
  explicit TMesh1d(TMesh1d<T, A2> const& m) : Storage(m) {}

  // ------------------------------------------------------------ sizes
  std::size_t size1() const { return this->N_[0]; }

  // ------------------------------------------------------------ nodes
  // The node, or the spare element when i is not below the size.
  template <class I, class = mesh_detail::if_indices<I>>
  T& operator()(I i) {
    const auto k = static_cast<std::size_t>(i);
    return this->element_at(k < size1(), k);
  }
  template <class I, class = mesh_detail::if_indices<I>>
  T const& operator()(I i) const {
    const auto k = static_cast<std::size_t>(i);
    return this->element_at(k < size1(), k);
  }

  // ------------------------------------------------------------ changes
  // New size; stored values keep their positions, added nodes are zero,
  // the spare element is unchanged.
  void resize(std::size_t N1) { this->resize_storage({N1}); }
  void swap(TMesh1d& m) noexcept { this->swap_storage(m); }

 protected:
  bool inside(double x) const { return mesh_detail::inside(x, size1()); }
  T const* node_ptr(std::size_t i) const { return this->node_at(i); }
};

template <class T, class A>
inline void swap(TMesh1d<T, A>& a, TMesh1d<T, A>& b) noexcept {
  a.swap(b);
}

// Linear interpolation (1 - u) f[i] + u f[i+1], the last node alone at
// x = N1 - 1.  The slope per node step is f[i+1] - f[i], at the last node
// that of the last interval (0 for a single node); the second and third
// derivatives of a piecewise-linear function are 0.
template <class T, class Alloc = std::allocator<T>>
class TMesh1d_LINT : public TMesh1d<T, Alloc> {
  using Base = TMesh1d<T, Alloc>;

 public:
  TMesh1d_LINT() = default;
  using Base::Base;
  TMesh1d_LINT(Base const& m) : Base(m) {}
  TMesh1d_LINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x) const {
    if (!this->inside(x)) return T{};
    const mesh_detail::AxisWeights a = mesh_detail::linear(x, this->size1());
    return mesh_detail::sum1(this->node_ptr(a.first), a, 1);
  }
  T deriv(double x) const {
    if (!this->inside(x)) return T{};
    const mesh_detail::AxisWeights a = mesh_detail::linear_slope(x, this->size1());
    if (a.count == 0) return T{};
    return mesh_detail::sum1(this->node_ptr(a.first), a, 1);
  }
  T deriv2(double) const { return T{}; }
  T deriv3(double) const { return T{}; }

  // What a paraxial field expansion needs of the samples: the linear value
  // and slope, and the second derivative from the nodes' second differences
  // (central at the inner nodes, one-sided of the same order at the end
  // nodes, 2 f0 - 5 f1 + 4 f2 - f3, linear in between) with its slope as the
  // third: the d2 and d3 of TMesh1d_CINT::jet.  Three nodes give their one
  // second difference and no third, fewer neither.  Zeros outside.
  Jet1d<T> jet(double x) const {
    if (!this->inside(x)) return {};
    const std::size_t n = this->size1();
    Jet1d<T> j;
    j.value = (*this)(x);
    j.d1 = deriv(x);
    if (n >= 4) {
      const mesh_detail::ContinuedCell c = mesh_detail::continued_cell(x, n);
      const Jet1d<T> k = mesh_detail::cell_cubic(this->node_ptr(c.first), c.u);
      j.d2 = k.d2;
      j.d3 = k.d3;
    } else if (n == 3) {
      T const* f = this->node_ptr(0);
      j.d2 = f[0] - 2.0 * f[1] + f[2];
    }
    return j;
  }
};

// Cubic interpolation: the uniform cubic B-spline of the raw node values
// (see mesh_interpolation.hpp); it smooths interior nodes to
// (f[i-1] + 4 f[i] + f[i+1])/6 and reproduces both end nodes and linear
// data.  One node gives a constant, two a line, three the parabola through
// them.  deriv, deriv2, deriv3 are per node step, per step^2, per step^3.
template <class T, class Alloc = std::allocator<T>>
class TMesh1d_CINT : public TMesh1d<T, Alloc> {
  using Base = TMesh1d<T, Alloc>;

 public:
  TMesh1d_CINT() = default;
  using Base::Base;
  TMesh1d_CINT(Base const& m) : Base(m) {}
  TMesh1d_CINT(Base&& m) noexcept : Base(std::move(m)) {}

  using Base::operator();
  T operator()(double x) const { return eval<0>(x); }
  T deriv(double x) const { return eval<1>(x); }
  T deriv2(double x) const { return eval<2>(x); }
  T deriv3(double x) const { return eval<3>(x); }

  // The value and the three derivatives of the spline whose first and last
  // node intervals continue the cubic of their interior neighbour
  // (mesh_detail::continued_cell), all from one cell: one twice
  // continuously differentiable piecewise cubic over the whole mesh whose
  // derivatives approximate the data's to the same order in every interval,
  // for expansions that need consistent derivatives up to the third.  The
  // end nodes are smoothed like the inner ones (not reproduced exactly as by
  // operator()); fewer than four nodes give the polynomial through them.
  // Zeros outside.  Inlined: it is the inner step of the field maps'
  // integration.
  __attribute__((always_inline)) Jet1d<T> jet(double x) const {
    if (!this->inside(x)) return {};
    const std::size_t n = this->size1();
    if (n < 4) return {eval<0>(x), eval<1>(x), eval<2>(x), eval<3>(x)};
    const mesh_detail::ContinuedCell c = mesh_detail::continued_cell(x, n);
    return mesh_detail::cell_cubic(this->node_ptr(c.first), c.u);
  }

 private:
  template <int D>
  T eval(double x) const {
    if (!this->inside(x)) return T{};
    const mesh_detail::AxisWeights a = mesh_detail::bspline<D>(x, this->size1());
    if (a.count == 0) return T{};
    return mesh_detail::sum1(this->node_ptr(a.first), a, 1);
  }
};

typedef TMesh1d<double> Mesh1d;
typedef TMesh1d<fftwComplex<double>> ComplexMesh1d;
typedef TMesh1d_LINT<double> Mesh1d_LINT;
typedef TMesh1d_LINT<fftwComplex<double>> ComplexMesh1d_LINT;
typedef TMesh1d_CINT<double> Mesh1d_CINT;
typedef TMesh1d_CINT<fftwComplex<double>> ComplexMesh1d_CINT;

// Process-wide 4-node zero meshes, the default mesh arguments.
extern const Mesh1d DefaultMesh1d;
extern const ComplexMesh1d DefaultComplexMesh1d;

#endif
