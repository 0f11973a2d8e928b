#ifndef ZELVO_MAGNETS_UNDULATOR_HPP
#define ZELVO_MAGNETS_UNDULATOR_HPP

// A planar undulator given analytically: a static magnetic field that
// oscillates along the element with the period lambda_u, starts at a field
// maximum and satisfies Maxwell's equations off the axis, with optional
// horizontal focusing.  Particles are integrated through it (GenericField).
//
// The field is B = -grad P of the scalar potential (x, y, z in m)
//   P = -B0 cos(ku z) a(x) b(y),   ku = 2 pi / lambda_u,
//   a = cosh(kx x),  b = sinh(ky y)/ky,   kx^2 + ky^2 = ku^2,
// so that on the axis By = B0 cos(ku z), and off the axis
//   Bx = B0 (kx/ky) sinh(kx x) sinh(ky y) cos(ku z),
//   By = B0 cosh(kx x) cosh(ky y) cos(ku z),
//   Bz = -B0 (ku/ky) cosh(kx x) sinh(ky y) sin(ku z).
// Laplace's equation for P is what ties ky to kx and ku.  kx^2 is
// the constructor's argument: kx^2 > 0 gives a field growing with |x|
// (cosh), kx^2 < 0 one falling with |x| (kx imaginary: cos), kx^2 = 0 flat
// poles (ky = ku).  A root ky that is imaginary (kx^2 > ku^2) turns sinh and
// cosh of y into sin and cos.  The gradient is formed by first-order
// automatic differentiation (TPSA in x, y, z).  With kx^2 = ku^2 (ky = 0)
// sinh(ky y)/ky is 0/0: the field is not a number and the particles are lost.
//
// The peak field follows from the deflection parameter K = e B0 / (m_e c ku).
// Inside 0 <= z <= 1000 L mm, |x| <= half width and |y| <= half height, the
// uniform static fields are added; outside all of it the field is zero.
//
// Units: period and length in m, K and N dimensionless, kx^2 in 1/m^2, B0 in
// T, static E in V/m and B in T.

#include <complex>
#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"

class Undulator : public GenericField {
 public:
  // e / (m_e c) in 1/(T m): B0 = K ku / e_over_me_c.
  static constexpr double e_over_me_c = 586.6792055068462;

  // period (m), K, N periods (length period N, floor(10 N) integration
  // steps), kx2 = kx^2 (1/m^2).
  Undulator(double period_m, double K, double N, double kx2_per_m2 = 0);

  double get_B() const { return B0; }  // T
  void set_B(double B_T) { B0 = B_T; }

  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

  // The wave numbers (1/m): kx and ky as complex roots, ku real.
  std::complex<double> get_kx() const { return kx; }
  std::complex<double> get_ky() const { return ky; }
  double get_ku() const { return ku; }

  using GenericField::get_field;
  // x, y, z in mm in the element frame, z from the entrance; t plays no part.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  ~Undulator() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Undulator>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Undulator); }

 private:
  std::complex<double> kx;  // 1/m, sqrt(kx2)
  std::complex<double> ky;  // 1/m, sqrt(ku^2 - kx2)
  double ku;                // 1/m
  double B0;                // T
  StaticVector<3> static_E;  // V/m
  StaticVector<3> static_B;  // T
};

#endif
