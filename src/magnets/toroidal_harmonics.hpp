#ifndef ZELVO_MAGNETS_TOROIDAL_HARMONICS_HPP
#define ZELVO_MAGNETS_TOROIDAL_HARMONICS_HPP

// A static magnetic field given by its expansion in toroidal harmonics: the
// magnetic scalar potential of a current-free region around a torus (the
// field of a set of coils measured or computed on a toroidal surface), in the
// toroidal coordinates (eta, xi, phi) about the z axis with focal distance a,
//   rho = a sinh(eta)/D,  z = a sin(xi)/D,  D = cosh(eta) - cos(xi),
//   Phi = sqrt(D) sum_{n<N, m<M} Q^m_{n-1/2}(cosh eta) [Mcc_nm cos(n xi) cos(m phi)
//         + Mcs_nm sin(n xi) cos(m phi) + Msc_nm cos(n xi) sin(m phi)
//         + Mss_nm sin(n xi) sin(m phi)] + M00 phi,
//   B = static B - mu0 grad Phi
// (P. Moon and D. E. Spencer, Field Theory Handbook, 2nd ed., 1971: the
// separated solutions of Laplace's equation in toroidal coordinates).
// Q^m_{n-1/2} is the Legendre function of the second kind of half-integer
// degree (the toroidal function regular at the focal ring, eta -> infinity),
// without the phase e^{i m pi}:
//   Q^m_{n-1/2}(cosh eta) = sqrt(pi) Gamma(n+m+1/2) tanh^m(eta) / (Gamma(n+1) 2^(n+1/2) cosh^(n+1/2)(eta))
//                           2F1((n+m+1/2)/2, (n+m+3/2)/2; n+1; 1/cosh^2(eta)),
// evaluated with GSL's gamma and Gauss hypergeometric functions.  The term
// M00 phi is the potential of a current -2 pi M00 (A) along the z axis,
// B_phi = -mu0 M00 / rho.
//
// Rows n of the matrices are the orders in xi, columns m those in phi; the
// evaluation walks the shape of Mcc and reads the same entry of the others,
// an entry outside a smaller matrix counting as 0.  Pairs whose four entries
// are 0 are skipped.  The field is not cut at the element's length
// (Boundless).  On the z axis (the coordinates are singular there) the field
// is the static field; a special function that reports a failure (an
// overflow for high orders, a loss of accuracy) makes the field NaN, which
// loses the particle.
//
// Units: R, r and get_a() in m, a stored in mm; coefficients in A; static E
// in V/m and B in T; x, y, z of the field query in mm.

#include <memory>

#include "elements/boundless.hpp"
#include "elements/generic_field.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class ToroidalHarmonics : public GenericField, public Boundless {
 public:
  // The major and minor radius R, r (m) of the reference torus, which is a
  // coordinate surface: a = sqrt(R^2 - r^2) (NaN for r > R).  Length 0,
  // static fields 0, M00 = 0, matrices empty.
  ToroidalHarmonics(double R_m, double r_m);

  double get_a() const { return a / ZLV::mm_per_m; }  // m

  void set_Mcc(MatrixNd const& M) { Mcc = M; }
  void set_Mcs(MatrixNd const& M) { Mcs = M; }
  void set_Msc(MatrixNd const& M) { Msc = M; }
  void set_Mss(MatrixNd const& M) { Mss = M; }

  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

  using GenericField::get_field;
  // x, y, z in mm in the element frame; t plays no part.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  ~ToroidalHarmonics() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<ToroidalHarmonics>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(ToroidalHarmonics); }

  // The expansion, read afresh at every evaluation (A).
  double M00 = 0;
  MatrixNd Mcc, Mcs, Msc, Mss;

 private:
  double a;  // mm
  StaticVector<3> static_E;  // V/m
  StaticVector<3> static_B;  // T
};

#endif
