#ifndef ZELVO_NUMERICS_VECTOR3D_HPP
#define ZELVO_NUMERICS_VECTOR3D_HPP

// Three doubles x, y, z: a position (mm) such as the origin of a Frame.
// Converts implicitly to and from StaticVector<3>, so the vector algebra of
// StaticVector (dot, cross, norm) applies through the conversion.

#include "numerics/static_vector.hpp"

struct Vector3d {
  double x = 0, y = 0, z = 0;

  constexpr Vector3d() = default;
  constexpr Vector3d(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  constexpr Vector3d(StaticVector<3> const& v) : x(v[0]), y(v[1]), z(v[2]) {}
  constexpr operator StaticVector<3>() const { return {x, y, z}; }

  Vector3d& operator+=(Vector3d const& v) {
    x += v.x;
    y += v.y;
    z += v.z;
    return *this;
  }
  Vector3d& operator-=(Vector3d const& v) {
    x -= v.x;
    y -= v.y;
    z -= v.z;
    return *this;
  }
  Vector3d& operator*=(double s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
  Vector3d& operator/=(double s) {
    x /= s;
    y /= s;
    z /= s;
    return *this;
  }
};

inline Vector3d operator+(Vector3d a, Vector3d const& b) { return a += b; }
inline Vector3d operator-(Vector3d a, Vector3d const& b) { return a -= b; }
inline Vector3d operator-(Vector3d a) { return a *= -1.0; }
inline Vector3d operator*(Vector3d a, double s) { return a *= s; }
inline Vector3d operator*(double s, Vector3d a) { return a *= s; }
inline Vector3d operator/(Vector3d a, double s) { return a /= s; }

#endif
