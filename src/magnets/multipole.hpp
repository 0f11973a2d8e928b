#ifndef ZELVO_MAGNETS_MULTIPOLE_HPP
#define ZELVO_MAGNETS_MULTIPOLE_HPP

// A magnet with any number of normal and skew multipole components.
//
// The coefficients c_n (n = 0 dipole, 1 quadrupole, 2 sextupole, ...) are
// the integrated field coefficients in T m^(1-n); inside the element
//   By + i Bx = sum_n c_n w^n / (n! L),   w = (x + i y) / 1000   (m; x, y in mm),
// so the real part of a coefficient is its normal and the imaginary part its
// skew component, plus uniform static fields E (V/m) and B (T).  The field is
// zero outside 0 <= z <= 1000 L mm and outside the element's half width and
// half height.
//
// With a length the element's transverse field is tracked by the symplectic
// drift-kick scheme of its Hamiltonian (drift_kick.hpp: exact drifts and
// canonical kicks, fourth order per step, 10 steps by default); with a
// static E or a static Bz, which the scheme does not hold, the element is
// integrated through its field (GenericField) with the integration
// settings.  With zero length it is a thin kick: over steps a to b of N a
// particle of charge Q receives, with Sigma = sum_n c_n w^n / n! (T m),
//   dPx = -Q (b - a)/N 299.792458 Re Sigma,  dPy = +Q (b - a)/N 299.792458 Im Sigma  (MeV/c),
// at constant |P| (thin_kick.hpp: a magnetic kick does no work, so the
// stretches of one pass add up to one kick exactly); Pc, x, y, t, lifetime
// and spin stay; a particle outside the aperture is lost at S = 0.  Its
// field query returns zero (a thin element acts through its kick alone).
//
// Three views of the one coefficient list (P/q in MeV/c per unit charge):
//   field       Bn_n  = c_n / L                          (T/m^n)
//   strength    S_n   = conj(c_n) 299.792458             (MeV/c per m^n)
//   normalised  KnL_n = conj(c_n) 299.792458 / (P/q)     (1/m^n)
// The normalised form last given (or computed) is kept, so that a multipole
// set with an unknown reference momentum (P/q NaN: every c_n NaN) takes it
// from the beam at autophase.

#include <complex>
#include <memory>
#include <vector>

#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"

class Multipole : public GenericField {
 public:
  using Coefficients = std::vector<std::complex<double>>;

  // Length in m and field coefficients Bn (T/m^n; c_n = Bn_n L).
  explicit Multipole(double length_m = 0, std::vector<std::complex<double>> const& Bn = {});
  // Length in m, reference P/q (MeV/c per unit charge) and normalised
  // integrated coefficients KnL (1/m^n), kept as given.
  Multipole(double length_m, double P_over_q, std::vector<std::complex<double>> const& KnL);

  using GenericField::get_field;

  // Thin kick when the length is 0, else the drift-kick map (the field
  // integration with a static E or Bz).
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  // True while some coefficient is NaN (a strength waiting for the beam).
  bool needs_autophase() const override;
  // Applies the kept KnL with the reference particle's P/q = Pc / Q.
  void autophase(Particle const& reference) override;
  ~Multipole() override = default;
  // A copy of the GenericField part, every coefficient form and the static fields.
  std::shared_ptr<Element> clone() const override { return std::make_shared<Multipole>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Multipole); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // A thin multipole over a chunk: track0's kick and map_particle's tests in
  // one loop over its columns, the same numbers; a thick one by thick_chunk.
  bool map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const override;
  // A thin multipole's call has a kernel over columns (kick_columns); a
  // thick one's runs on records.
  bool maps_columns() const override { return length == 0; }
  bool map_columns(RecordColumns& columns, bool backward, unsigned long part) const override;

  // ------------------------------------------------- coefficient views
  void set_Bn(std::vector<std::complex<double>> const& Bn);  // T/m^n; c_n = Bn_n L (zeros when L = 0)
  std::vector<std::complex<double>> get_Bn() const;          // c_n / L
  void set_strengths(std::vector<std::complex<double>> const& S);  // MeV/c per m^n
  std::vector<std::complex<double>> get_strengths() const;
  // KnL (1/m^n) for the reference P/q; a NaN P/q makes every coefficient NaN
  // until autophase.  The list takes the size of KnL.
  void set_KnL(double P_over_q, std::vector<std::complex<double>> const& KnL);
  // The normalised coefficients for P/q, which become the kept KnL; with no
  // coefficients an empty list, with all coefficients exactly zero as many
  // zeros (the kept KnL untouched), with a NaN coefficient the kept KnL
  // unchanged whatever P/q.  Call it on the calling thread only.
  std::vector<std::complex<double>> get_KnL(double P_over_q) const;

  // Uniform fields added inside the element, stored without conversion.
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }
  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T

 protected:
  // sum_n c_n w^n / n! (T m) at w = (x + i y) / 1000, x and y in mm.
  std::complex<double> integrated_field(double x_mm, double y_mm) const;

 private:
  // The thin kick over columns: entry by entry, and four entries at once
  // (AVX2) where all four are plain (see multipole.cpp).
  bool kick_columns(RecordColumns& columns, double S_entrance, double steps, int N) const;
  bool kick_entry(RecordColumns& columns, std::size_t i, double S_entrance, double steps, int N) const;
  bool kick_columns_avx2(RecordColumns& columns, double S_entrance, double steps, int N) const;
  // A thick one with a field over a chunk (multipole_thick.cpp): track0's
  // drift-kick steps for groups of four particles at once (AVX2), the same
  // numbers.
  bool thick_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const;
  static constexpr int thick_groups = 4;
  void thick_lanes(Particle* const* q, int m, int a, int b, int N) const;
  // Rebuilds the series after every change of the coefficients.
  void coefficients_changed();

  Coefficients coefficients;        // c_n, T m^(1-n)
  mutable Coefficients kept_KnL;    // 1/m^n, last given to set_KnL or computed by get_KnL
  StaticVector<3> static_E;         // V/m
  StaticVector<3> static_B;         // T
  Coefficients series;              // c_n / n!, for Horner's scheme without divisions
  // Horner's scheme from the highest order down: the zero terms above the
  // highest nonzero one (a table's multipole carries all orders up to 20,
  // most of them zero) and that term itself leave a sum that follows from
  // the signs of w alone, for a finite w (products of zeros are zeros whose
  // signs the factors' signs decide, and a nonzero term added to a zero is
  // that term exactly).  lead_sum holds it for each pair of signs (index:
  // 2 signbit(Re w) + signbit(Im w)); the scheme runs over the live_terms
  // terms below.
  std::size_t live_terms = 0;
  std::complex<double> lead_sum[4];
};

#endif
