/*
 * Arithmetic on complex values, built on the struct's compound operators: the free binary
 * arithmetic operators take one operand by value, apply the matching compound operator to that
 * copy and return it, so a formula is changed in one place. Products are worked out on the two
 * parts, while a quotient of two complex numbers goes through std::complex and back by the
 * implicit conversions. The free functions at the end read the parts directly.
 */
#ifndef ZELVO_NUMERICS_FFTW_COMPLEX_HPP
#define ZELVO_NUMERICS_FFTW_COMPLEX_HPP

// Complex number with FFTW's memory layout (real, imaginary), so that buffers
// of it can be handed to FFTW plans directly.  Ordinary complex arithmetic.

#include <cmath>
#include <complex>

template <class T>
struct fftwComplex {
  // The order matters: FFTW reads the real part first, and the size assertion below would not
  // notice a swap.
  T re, im;

  constexpr fftwComplex() : re(0), im(0) {}
  constexpr fftwComplex(T r) : re(r), im(0) {}
  constexpr fftwComplex(T r, T i) : re(r), im(i) {}
  fftwComplex(std::complex<T> const& z) : re(z.real()), im(z.imag()) {}
  operator std::complex<T>() const { return {re, im}; }

  constexpr T real() const { return re; }
  constexpr T imag() const { return im; }

  fftwComplex& operator+=(fftwComplex const& z) { re += z.re; im += z.im; return *this; }
  fftwComplex& operator-=(fftwComplex const& z) { re -= z.re; im -= z.im; return *this; }
  fftwComplex& operator*=(fftwComplex const& z) {
    // The new real part waits in r because the next line still needs the old re: (1+2i)(3+4i)
    // gives r = 3-8 = -5, then im = 4+6 = 10.
    const T r = re * z.re - im * z.im;
    im = re * z.im + im * z.re;
    re = r;
    return *this;
  }
  fftwComplex& operator/=(fftwComplex const& z) { return *this = std::complex<T>(*this) / std::complex<T>(z); }
  fftwComplex& operator*=(T s) { re *= s; im *= s; return *this; }
  // s is a copy, so z /= z.re divides both parts by the old real part.
  fftwComplex& operator/=(T s) { re /= s; im /= s; return *this; }
  fftwComplex& operator+=(T s) { re += s; return *this; }
  fftwComplex& operator-=(T s) { re -= s; return *this; }
};

template <class T> inline fftwComplex<T> operator+(fftwComplex<T> a, fftwComplex<T> const& b) { return a += b; }
template <class T> inline fftwComplex<T> operator-(fftwComplex<T> a, fftwComplex<T> const& b) { return a -= b; }
template <class T> inline fftwComplex<T> operator*(fftwComplex<T> a, fftwComplex<T> const& b) { return a *= b; }
template <class T> inline fftwComplex<T> operator/(fftwComplex<T> a, fftwComplex<T> const& b) { return a /= b; }
template <class T> inline fftwComplex<T> operator*(fftwComplex<T> a, T s) { return a *= s; }
template <class T> inline fftwComplex<T> operator*(T s, fftwComplex<T> a) { return a *= s; }
template <class T> inline fftwComplex<T> operator/(fftwComplex<T> a, T s) { return a /= s; }
template <class T> inline fftwComplex<T> operator+(fftwComplex<T> a, T s) { return a += s; }
template <class T> inline fftwComplex<T> operator-(fftwComplex<T> a, T s) { return a -= s; }
template <class T> inline fftwComplex<T> operator-(fftwComplex<T> const& a) { return {-a.re, -a.im}; }
template <class T> inline bool operator==(fftwComplex<T> const& a, fftwComplex<T> const& b) { return a.re == b.re && a.im == b.im; }
template <class T> inline bool operator!=(fftwComplex<T> const& a, fftwComplex<T> const& b) { return !(a == b); }

template <class T> inline T real(fftwComplex<T> const& z) { return z.re; }
template <class T> inline T imag(fftwComplex<T> const& z) { return z.im; }
template <class T> inline fftwComplex<T> conj(fftwComplex<T> const& z) { return {z.re, -z.im}; }
// hypot avoids overflow in the squares: parts 3e200 and 4e200 give 5e200, where norm gives
// infinity.
template <class T> inline T abs(fftwComplex<T> const& z) { return std::hypot(z.re, z.im); }
template <class T> inline T norm(fftwComplex<T> const& z) { return z.re * z.re + z.im * z.im; }  // |z|^2
template <class T> inline T arg(fftwComplex<T> const& z) { return std::atan2(z.im, z.re); }
// exp(i*phi)
template <class T> inline fftwComplex<T> unit_phasor(T phi) { return {std::cos(phi), std::sin(phi)}; }

static_assert(sizeof(fftwComplex<double>) == 2 * sizeof(double), "fftwComplex must have FFTW's layout");

#endif
