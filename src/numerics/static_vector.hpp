/*
 * Provides a fixed-length vector with component-wise arithmetic, plus dot, cross and norm for
 * doubles. The compound operators inside the class do the work in place; the free operators take
 * one operand by value, apply the compound form to that copy and return it. The length is part of
 * the type, so mixing lengths does not compile. Indices are not range-tested, so callers must keep
 * them below N.
 */
#ifndef ZELVO_NUMERICS_STATIC_VECTOR_HPP
#define ZELVO_NUMERICS_STATIC_VECTOR_HPP

// Exactly N values of T: 2-, 3- and 4-vectors of doubles (positions, fields,
// kicks, four-component field-map cells) and 2- and 3-vectors of
// fftwComplex<double> (RF field samples).  Plain value type, no virtuals.

#include <cmath>
#include <cstddef>

#include "numerics/fftw_complex.hpp"

template <std::size_t N, class T = double>
class StaticVector {
 public:
  using value_type = T;
  static constexpr std::size_t size() { return N; }

  // The braces zero the components; a plain array member would start with indeterminate doubles.
  constexpr StaticVector() : data_{} {}
  // StaticVector<3>(x, y, z): exactly N components.
  template <class... Args, class = std::enable_if_t<sizeof...(Args) == N && (N > 1)>>
  constexpr StaticVector(Args... args) : data_{static_cast<T>(args)...} {}
  // One value for every component (also StaticVector<1>(x)).
  explicit constexpr StaticVector(T value, std::nullptr_t = nullptr) : data_{} {
    // StaticVector<3>(2.0) arrives here and gives (2, 2, 2), because the component constructor
    // demands exactly three arguments.
    for (std::size_t i = 0; i < N; ++i) data_[i] = value;
  }

  T& operator[](std::size_t i) { return data_[i]; }
  constexpr T const& operator[](std::size_t i) const { return data_[i]; }
  T* data() { return data_; }
  T const* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + N; }
  T const* begin() const { return data_; }
  T const* end() const { return data_ + N; }

  // v may be this same vector: each component is read before it is written, so v += v doubles it.
  StaticVector& operator+=(StaticVector const& v) {
    for (std::size_t i = 0; i < N; ++i) data_[i] += v.data_[i];
    return *this;
  }
  StaticVector& operator-=(StaticVector const& v) {
    for (std::size_t i = 0; i < N; ++i) data_[i] -= v.data_[i];
    return *this;
  }
  // The factor has its own type so that a complex vector can be scaled by a plain double.
  template <class S>
  StaticVector& operator*=(S const& s) {
    for (std::size_t i = 0; i < N; ++i) data_[i] *= s;
    return *this;
  }
  // A call such as n /= norm(n) divides by one fixed value, since the norm is computed before the
  // loop changes any component.
  template <class S>
  StaticVector& operator/=(S const& s) {
    for (std::size_t i = 0; i < N; ++i) data_[i] /= s;
    return *this;
  }

 private:
  T data_[N];
};

template <std::size_t N, class T>
inline StaticVector<N, T> operator+(StaticVector<N, T> a, StaticVector<N, T> const& b) { return a += b; }
template <std::size_t N, class T>
inline StaticVector<N, T> operator-(StaticVector<N, T> a, StaticVector<N, T> const& b) { return a -= b; }
template <std::size_t N, class T>
inline StaticVector<N, T> operator-(StaticVector<N, T> a) { return a *= T(-1); }
template <std::size_t N, class T>
inline StaticVector<N, T> operator*(StaticVector<N, T> a, double s) { return a *= s; }
// s is not a deduced type, so an integer factor converts: 2 * v works for a vector of doubles.
template <std::size_t N, class T>
inline StaticVector<N, T> operator*(double s, StaticVector<N, T> a) { return a *= s; }
template <std::size_t N, class T>
inline StaticVector<N, T> operator/(StaticVector<N, T> a, double s) { return a /= s; }
// A complex factor needs these two overloads, as the general ones above take a double.
template <std::size_t N>
inline StaticVector<N, fftwComplex<double>> operator*(StaticVector<N, fftwComplex<double>> a, fftwComplex<double> const& s) { return a *= s; }
template <std::size_t N>
inline StaticVector<N, fftwComplex<double>> operator*(fftwComplex<double> const& s, StaticVector<N, fftwComplex<double>> a) { return a *= s; }
// For doubles, a NaN component makes a vector unequal even to itself, while 0 and -0 compare
// equal.
template <std::size_t N, class T>
inline bool operator==(StaticVector<N, T> const& a, StaticVector<N, T> const& b) {
  for (std::size_t i = 0; i < N; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}
template <std::size_t N, class T>
inline bool operator!=(StaticVector<N, T> const& a, StaticVector<N, T> const& b) { return !(a == b); }

template <std::size_t N>
inline double dot(StaticVector<N> const& a, StaticVector<N> const& b) {
  double s = 0;
  for (std::size_t i = 0; i < N; ++i) s += a[i] * b[i];
  return s;
}

// Right-handed: (1, 0, 0) and (0, 1, 0) give (0, 0, 1). Swapping the operands reverses the sign.
inline StaticVector<3> cross(StaticVector<3> const& a, StaticVector<3> const& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Euclidean norm, scaled by the largest magnitude so that no square
// overflows or underflows.
template <std::size_t N>
inline double norm(StaticVector<N> const& v) {
  // The largest |v_i| (a NaN is passed over, as std::fmax does), compared
  // in line: std::fmax is a library call without -ffinite-math-only.
  double m = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const double a = std::fabs(v[i]);
    if (a > m) m = a;
  }
  // Dividing by m would turn a zero vector into 0/0 and an infinite component into inf/inf, both
  // NaN; returning m gives 0 and infinity instead.
  if (m == 0 || !std::isfinite(m)) return m;
  double s = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const double r = v[i] / m;
    s += r * r;
  }
  // For (3e200, 4e200) m is 4e200 and s is 0.5625 + 1 = 1.5625, so the result is 4e200 * 1.25 =
  // 5e200, although the squares themselves would overflow.
  return m * std::sqrt(s);
}

// The squared length, without the scaling of norm: a component of 1e200 already overflows to
// infinity here.
template <std::size_t N>
inline double norm2(StaticVector<N> const& v) { return dot(v, v); }

#endif
