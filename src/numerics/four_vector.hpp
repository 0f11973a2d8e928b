#ifndef ZELVO_NUMERICS_FOUR_VECTOR_HPP
#define ZELVO_NUMERICS_FOUR_VECTOR_HPP

// Four doubles t, x, y, z, the time-like component first: an event (t, x, y, z)
// in mm/c and mm, or an energy-momentum (E, px, py, pz) in MeV and MeV/c.
// Converts implicitly to and from StaticVector<4>.

#include "numerics/static_vector.hpp"

struct FourVector {
  double t = 0, x = 0, y = 0, z = 0;

  constexpr FourVector() = default;
  constexpr FourVector(double t_, double x_, double y_, double z_) : t(t_), x(x_), y(y_), z(z_) {}
  constexpr FourVector(double t_, StaticVector<3> const& r) : t(t_), x(r[0]), y(r[1]), z(r[2]) {}
  constexpr FourVector(StaticVector<4> const& v) : t(v[0]), x(v[1]), y(v[2]), z(v[3]) {}
  constexpr operator StaticVector<4>() const { return {t, x, y, z}; }

  // The spatial part (x, y, z).
  constexpr StaticVector<3> spatial() const { return {x, y, z}; }
  // Minkowski square t^2 - x^2 - y^2 - z^2 (signature + - - -).
  constexpr double minkowski_norm2() const { return t * t - x * x - y * y - z * z; }
};

#endif
