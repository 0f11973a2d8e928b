#ifndef ZELVO_NUMERICS_MESH_INTERPOLATION_HPP
#define ZELVO_NUMERICS_MESH_INTERPOLATION_HPP

// Building blocks shared by the one-, two- and three-dimensional meshes:
// the range test, the node weights of one axis (linear, and the uniform
// cubic B-spline with its first three u-derivatives) and the nested weighted
// sums over the nodes those weights name.
//
// Positions are fractional node indices: 0 is the first node, n - 1 the
// last.  Weights are real numbers; an element type T only needs T + T and a
// real multiple of T, and its value-initialised state T{} is its zero.
// Nothing here allocates or keeps state, so every function may be called
// from many threads at once.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/failure.hpp"

namespace mesh_detail {

// The nodes first .. first + count - 1 along one axis and their weights;
// count is 0 where the quantity vanishes identically (a derivative of a
// constant piece), and then no node is read.
struct AxisWeights {
  std::size_t first;
  unsigned count;
  double w[4];
};

// 0 <= x <= n - 1 with the bound formed in floating point: an axis of no
// node has no inside position, and a NaN is never inside.
inline bool inside(double x, std::size_t n) { return x >= 0.0 && x <= static_cast<double>(n) - 1.0; }

// Node counts multiply to the length of the node vector; a product that does
// not fit in size_t is the vector's length error, not a silently short mesh.
inline std::size_t node_count(std::size_t n1, std::size_t n2 = 1, std::size_t n3 = 1) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  if ((n2 != 0 && n1 > max / n2) || (n3 != 0 && n1 * n2 > max / n3)) {
    const std::string reason = "mesh of " + std::to_string(n1) + " x " + std::to_string(n2) + " x " +
                               std::to_string(n3) + " nodes is too large";
    ZLV::fail_with(reason, std::length_error(reason));
  }
  return n1 * n2 * n3;
}

template <class T, class = void>
struct scales_from_left : std::false_type {};
template <class T>
struct scales_from_left<T, std::void_t<decltype(std::declval<double>() * std::declval<T const&>())>>
    : std::true_type {};

// w * v for element types that define either double * T or T * double.
template <class T>
inline T scaled(double w, T const& v) {
  if constexpr (scales_from_left<T>::value)
    return w * v;
  else
    return v * w;
}

// ---------------------------------------------------------------- weights

// Linear interpolation and cloud-in-cell: (1 - u, u) on nodes i, i + 1; at
// the last node (u = 0) the node alone, so nothing past the mesh is touched.
inline AxisWeights linear(double x, std::size_t n) {
  const std::size_t i = static_cast<std::size_t>(x);
  const double u = x - static_cast<double>(i);
  if (i + 1 < n) return {i, 2, {1.0 - u, u, 0.0, 0.0}};
  return {i, 1, {1.0, 0.0, 0.0, 0.0}};
}

// Slope of the linear interpolation per node step: f[i+1] - f[i], at the
// last node the slope of the last interval, nothing for a single node.
inline AxisWeights linear_slope(double x, std::size_t n) {
  const std::size_t i = static_cast<std::size_t>(x);
  if (i + 1 < n) return {i, 2, {-1.0, 1.0, 0.0, 0.0}};
  if (n >= 2) return {n - 2, 2, {-1.0, 1.0, 0.0, 0.0}};
  return {0, 0, {0.0, 0.0, 0.0, 0.0}};
}

// Uniform cubic B-spline evaluated directly on the node values (no
// prefilter), and its D-th derivative with respect to the position, D = 0..3.
// Interior cells use the four basis polynomials on nodes i-1 .. i+2.  The
// first and the last cell use the same polynomials with a phantom node
// extrapolated linearly (f[-1] = 2 f[0] - f[1], f[n] = 2 f[n-1] - f[n-2]),
// folded into three weights, so that the end nodes and linear data are
// reproduced exactly.  Below four nodes the axis is the polynomial through
// its nodes (constant, line, parabola).
// The four basis polynomials of an interior cell (or their D-th derivatives)
// at u, on the nodes f .. f + 3.
template <int D>
inline AxisWeights interior_cell(std::size_t f, double u) {
  static_assert(D >= 0 && D <= 3, "derivative orders 0 to 3");
  const double v = 1.0 - u;
  if constexpr (D == 0) {
    const double u2 = u * u, u3 = u2 * u;
    return {f, 4, {v * v * v / 6.0, (3.0 * u3 - 6.0 * u2 + 4.0) / 6.0, (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0,
                   u3 / 6.0}};
  } else if constexpr (D == 1) {
    const double u2 = u * u;
    return {f, 4, {-(v * v) / 2.0, (3.0 * u2 - 4.0 * u) / 2.0, (-3.0 * u2 + 2.0 * u + 1.0) / 2.0, u2 / 2.0}};
  } else if constexpr (D == 2) {
    return {f, 4, {v, 3.0 * u - 2.0, 1.0 - 3.0 * u, u}};
  } else {
    return {f, 4, {-1.0, 3.0, -3.0, 1.0}};
  }
}

template <int D>
inline AxisWeights bspline(double x, std::size_t n) {
  static_assert(D >= 0 && D <= 3, "derivative orders 0 to 3");
  const std::size_t i = static_cast<std::size_t>(x);
  const double u = x - static_cast<double>(i);
  const double v = 1.0 - u;
  if (n >= 4) {
    if (i >= 1 && i + 2 < n) return interior_cell<D>(i - 1, u);
    if (i == 0) {
      if constexpr (D == 0) {
        const double u3 = u * u * u;
        return {0, 3, {(u3 - 6.0 * u + 6.0) / 6.0, (6.0 * u - 2.0 * u3) / 6.0, u3 / 6.0, 0.0}};
      } else if constexpr (D == 1) {
        const double u2 = u * u;
        return {0, 3, {(u2 - 2.0) / 2.0, 1.0 - u2, u2 / 2.0, 0.0}};
      } else if constexpr (D == 2) {
        return {0, 3, {u, -2.0 * u, u, 0.0}};
      } else {
        return {0, 3, {1.0, -2.0, 1.0, 0.0}};
      }
    }
    if (i + 2 == n) {
      const std::size_t f = n - 3;
      if constexpr (D == 0) {
        const double u2 = u * u, u3 = u2 * u;
        return {f, 3, {v * v * v / 6.0, (2.0 * u3 - 6.0 * u2 + 4.0) / 6.0, (-u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0, 0.0}};
      } else if constexpr (D == 1) {
        const double u2 = u * u;
        return {f, 3, {-(v * v) / 2.0, u2 - 2.0 * u, (-u2 + 2.0 * u + 1.0) / 2.0, 0.0}};
      } else if constexpr (D == 2) {
        return {f, 3, {v, 2.0 * u - 2.0, v, 0.0}};
      } else {
        return {f, 3, {-1.0, 2.0, -1.0, 0.0}};
      }
    }
    // The last node, x = n - 1 exactly: the limits of the last cell at u = 1.
    if constexpr (D == 0) {
      return {n - 1, 1, {1.0, 0.0, 0.0, 0.0}};
    } else if constexpr (D == 1) {
      return {n - 2, 2, {-1.0, 1.0, 0.0, 0.0}};
    } else if constexpr (D == 2) {
      return {0, 0, {0.0, 0.0, 0.0, 0.0}};
    } else {
      return {n - 3, 3, {-1.0, 2.0, -1.0, 0.0}};
    }
  }
  if (n == 3) {
    // Parabola through the three nodes (Lagrange form), x = position.
    if constexpr (D == 0) {
      const double x2 = x * x;
      return {0, 3, {(x2 - 3.0 * x) / 2.0 + 1.0, 2.0 * x - x2, (x2 - x) / 2.0, 0.0}};
    } else if constexpr (D == 1) {
      return {0, 3, {x - 1.5, 2.0 - 2.0 * x, x - 0.5, 0.0}};
    } else if constexpr (D == 2) {
      return {0, 3, {1.0, -2.0, 1.0, 0.0}};
    } else {
      return {0, 0, {0.0, 0.0, 0.0, 0.0}};
    }
  }
  if (n == 2) {
    if constexpr (D == 0) {
      return {0, 2, {1.0 - x, x, 0.0, 0.0}};
    } else if constexpr (D == 1) {
      return {0, 2, {-1.0, 1.0, 0.0, 0.0}};
    } else {
      return {0, 0, {0.0, 0.0, 0.0, 0.0}};
    }
  }
  // One node (the only inside position is x = 0).
  if constexpr (D == 0) {
    return {0, 1, {1.0, 0.0, 0.0, 0.0}};
  } else {
    return {0, 0, {0.0, 0.0, 0.0, 0.0}};
  }
}

// The cell of the cubic B-spline with its first and last node interval
// continuing the cubic of their interior neighbour: for n >= 4 the cell is
// clamped to the interior cells 1 .. n - 3 and u = x - cell runs over
// [-1, 2].  This is the spline with phantom nodes extrapolated cubically,
// f[-1] = 4 f[0] - 6 f[1] + 4 f[2] - f[3] (and the mirror image at the far
// end), in place of the linear extrapolation of bspline: the end intervals
// then approximate the data's derivatives to the same order as the interior
// ones (the linear phantom forces the second derivative to 0 at the end
// nodes and makes the third the second difference, which grows as 1/h in
// physical units).  first is the cell's node i - 1 (the four nodes are
// first .. first + 3).
struct ContinuedCell {
  std::size_t first;
  double u;
};

inline ContinuedCell continued_cell(double x, std::size_t n) {
  const double c = x < 1.0 ? 1.0 : std::min(static_cast<double>(n - 3), static_cast<double>(static_cast<std::size_t>(x)));
  return {static_cast<std::size_t>(c) - 1, x - c};
}

// ---------------------------------------------------------------- nested sums

// sum_s a.w[s] f[s*stride]; f points at node a.first.  Requires a.count >= 1.
template <class T>
inline T sum1(T const* f, AxisWeights const& a, std::size_t stride) {
  if (a.count == 4)  // interior cells, unrolled; the same order of operations as the loop
    return scaled(a.w[0], f[0]) + scaled(a.w[1], f[stride]) + scaled(a.w[2], f[2 * stride]) +
           scaled(a.w[3], f[3 * stride]);
  T r = scaled(a.w[0], f[0]);
  for (unsigned s = 1; s < a.count; ++s) r = r + scaled(a.w[s], f[s * stride]);
  return r;
}

// Two levels: the outer axis a0 combines the inner sums along a1.
template <class T>
inline T sum2(T const* f, AxisWeights const& a0, std::size_t s0, AxisWeights const& a1, std::size_t s1) {
  T r = scaled(a0.w[0], sum1(f, a1, s1));
  for (unsigned p = 1; p < a0.count; ++p) r = r + scaled(a0.w[p], sum1(f + p * s0, a1, s1));
  return r;
}

// Three levels, a0 outermost, a2 innermost (summed first).
template <class T>
inline T sum3(T const* f, AxisWeights const& a0, std::size_t s0, AxisWeights const& a1, std::size_t s1,
              AxisWeights const& a2, std::size_t s2) {
  T r = scaled(a0.w[0], sum2(f, a1, s1, a2, s2));
  for (unsigned p = 1; p < a0.count; ++p) r = r + scaled(a0.w[p], sum2(f + p * s0, a1, s1, a2, s2));
  return r;
}

template <class... I>
using if_indices = std::enable_if_t<(std::is_integral<I>::value && ...)>;

}  // namespace mesh_detail

#endif
