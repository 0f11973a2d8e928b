#ifndef ZELVO_FIELDMAPS_RF_FIELD_MAP_1D_HPP
#define ZELVO_FIELDMAPS_RF_FIELD_MAP_1D_HPP

// An RF element given by its complex on-axis field Ez(z) (V/m) on equidistant
// nodes.  The field near the axis is the paraxial expansion of a
// cylindrically symmetric TM field, (d^2/dz^2 + 1/r d/dr r d/dr + k^2) Ez = 0
// with k = omega/c, to fourth order in r (rho^2 = x^2 + y^2):
//   Ez     = F [(1 - k^2 rho^2/4) E - (rho^2/4) E'']
//   Er / r = F [(rho^2/16) E''' + (k^2 rho^2/16 - 1/2) E']          (div E = 0)
//   Bt / r = i d omega/c F [(1/2 - k^2 rho^2/16) E - (rho^2/16) E'']  (Ampere)
// with F = scale exp(i d omega (t - t0)), d the direction (+1, -1, or 0 for a
// static map, which has no time dependence, no k^2 terms and no RF magnetic
// field) and scale = sqrt(P_actual/P_map) exp(i phi).  On the axis only Ez
// and the static field remain.  omega is in 1/mm (rad per mm/c), lengths in
// mm, so with Ez in V/m and c = 299792458 m/s B comes out in T.
//
// Geometry: node k sits at map position k hz (mm); the element is the window
// [z0, z1] of the map (z0 = 0 after construction), a point at distance z from
// the entrance is read at map position z0 + z, and the length is z1 - z0.
// Outside the window every component is 0 (the static field too); there is
// no radial limit.
//
// E and its derivatives come from the mesh's jet (numerics/mesh1d.hpp), which
// approximates the sampled field's derivatives to the same order in every
// node interval, the first and last included, so that the off-axis field
// converges with the map's resolution (a cathode on the first node
// included) and div E = 0 and Ampere's law hold exactly within the
// expansion: they need E' = dE/dz and E''' = dE''/dz, which both instances
// keep inside every cell.  Two instances:
//   - cubic (RF_FieldMap_1d_CINT, the base of TW_Field): the uniform cubic
//     B-spline of the nodes with its end intervals continuing the cubic of
//     their neighbour, one twice continuously differentiable piecewise cubic
//     whose value and three derivatives enter (Faraday's law then holds too,
//     to the expansion's order).  Like every node, the end nodes are read
//     smoothed, (8 f0 - 5 f1 + 4 f2 - f3)/6 = f0 + (hz^2/6) E'' + O(hz^4);
//   - linear (RF_FieldMap_1d): E and E' of the linear interpolation, E'' from
//     the nodes' second differences (linear between nodes, one-sided of the
//     same order at the end nodes) and E''' its slope.  Without E'' the
//     k^2 rho^2/4 term alone would leave Ez low off the axis at every
//     resolution (by k^2 rho^2/4 in a beta = 1 standing wave).  E' and
//     E''' jump at the inner nodes; on a node they are the means of their
//     two sides, so that integration steps ending on nodes (the default
//     steps: one per interval) keep the transverse RF focusing second
//     order.  Steps across nodes (a Volume's adaptive ones) still meet the
//     jumps: there the focusing needs a tight tolerance or the cubic map.
// get_field and get_field_complex read constant members only, allocate
// nothing and take no lock (get_field forms the real parts alone); the
// setters run between tracking calls.

#include <memory>

#include "numerics/mesh_checks.hpp"
#include "rf/rf_field.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/static_vector.hpp"

class Beam;

template <class MESH>
class RF_FieldMap_1d : public RF_Field {
 public:
  using Complex = fftwComplex<double>;

  // Ez (V/m, at least one node), hz (m), length (m, < 0: the whole map),
  // frequency (Hz), direction (its sign), the powers the map is given for
  // and scaled to.  nsteps = default_nsteps().  A mesh without nodes prints
  // the reason and throws ZLV::INPUT_ERROR.
  RF_FieldMap_1d(ComplexMesh1d const& Ez, double hz_m, double length_m, double frequency_Hz, double direction,
                 double P_map = 1, double P_actual = 1);
  // Four zero nodes; every number 0 (frequency, hz, z0, z1, direction,
  // powers and the scale), so the field is zero everywhere.
  RF_FieldMap_1d();

  using RF_Field::get_field;
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the alive particles of the
  // first bunch; a beam without bunches or without alive particles leaves it
  // unset.  Then the integration set-up.
  void track0_initialize(Beam& beam, bool backward) override;
  ~RF_FieldMap_1d() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<RF_FieldMap_1d>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(RF_FieldMap_1d); }
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m
  // The real parts of get_field_complex.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // L < 0: z1 at the last node; otherwise z1 = z0 + L (m).
  void set_length(double L_m) override;
  // Each recomputes the complex scale.
  void set_P_map(double P) override;
  void set_P_actual(double P) override;
  void set_phi(double phi_rad) override;
  void set_phid(double phi_deg) override;
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // Geometry in m; each setter stores its own value only.  The spacing must
  // be positive, finite and at most 1000 km (ZLV::require_spacing).
  double get_hz() const { return hz / ZLV::mm_per_m; }
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  void set_hz(double hz_m) { hz = ZLV::checked_spacing_mm("RF_FieldMap_1d", "hz", hz_m); }
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }
  double get_nz() const { return static_cast<double>(Ez.size1()); }

  // +1 for d > 0, 0 for d = 0, -1 otherwise (NaN included).
  void set_direction(double d) { direction = sign_of(d); }
  double get_direction() const { return direction; }

  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  // sqrt(P_actual/P_map) exp(i phi), with the rules of
  // RF_Field::power_phase_scale for NaN and infinite parts.
  Complex get_scale() const { return scale; }

  // The working on-axis field (after any smoothing), V/m.
  MESH const& get_Ez() const { return Ez; }

  // Uniform magnetic field added inside the window (T), not scaled.
  StaticVector<3> const& get_static_Bfield() const { return static_B; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

  // Starts again from the field as constructed and applies n passes, each
  // replacing every inner node by the mean of its two neighbours of the
  // previous pass (end nodes kept).  n = 0 restores the constructed field.
  void set_smooth(unsigned long n);

  // The paraxial field of an on-axis field E and its z-derivatives E1, E2,
  // E3 (per mm, per mm^2, per mm^3), all already multiplied by the time and
  // scale factor, at (x, y) mm: kappa = k^2 (1/mm^2) of the wave equation
  // (0 for a static map) and d_omega = direction * omega (1/mm).
  // The default integration step count (set by the constructor): nodes - 1
  // for the linear map; for the cubic one the fewer of nodes - 1 and
  // ceil(map length k / step_phase), k (1/mm) the larger of omega and the
  // on-axis field's max|dEz/dz|/max|Ez|, at least 1.
  int default_nsteps() const;
  // rad: about 31 steps per 2 pi of the field's phase or RF phase; with the
  // adaptive rk2 and its default tolerance a 5-cell cavity gains its energy
  // to about 1e-9.
  static constexpr double step_phase = 0.2;

  static ComplexField paraxial_field(Complex E, Complex E1, Complex E2, Complex E3, double kappa, double d_omega,
                                     double x_mm, double y_mm, StaticVector<3> const& static_B_T);

 protected:
  static double sign_of(double d) { return d > 0 ? 1.0 : (d == 0 ? 0.0 : -1.0); }
  void update_scale();
  // The field (E in V/m, B in T) at x, y, z (mm), t (mm/c): complex for V =
  // Complex, the real parts alone for V = double.
  template <class V>
  std::pair<StaticVector<3, V>, StaticVector<3, V>> evaluate(double x_mm, double y_mm, double z_mm,
                                                             double t_mm) const;
  // The unset-t0 warning of get_field_complex, with the class name.
  void warn_unset_t0() const;

  ComplexMesh1d Ez_constructed;  // V/m, as given, never changed
  MESH Ez;                       // V/m, the working field
  double hz = 0;                 // mm
  double z0 = 0, z1 = 0;         // mm, window on the map
  double direction = 0;          // -1, 0, +1
  double P_map = 0, P_actual = 0;
  Complex scale{0, 0};
  StaticVector<3> static_B;  // T
};

using RF_FieldMap_1d_LINT = RF_FieldMap_1d<ComplexMesh1d_LINT>;
using RF_FieldMap_1d_CINT = RF_FieldMap_1d<ComplexMesh1d_CINT>;

extern template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
extern template class RF_FieldMap_1d<ComplexMesh1d_CINT>;

#endif
