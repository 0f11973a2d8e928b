#ifndef ZELVO_FIELDMAPS_RF_FIELD_MAP_2D_HPP
#define ZELVO_FIELDMAPS_RF_FIELD_MAP_2D_HPP

// An RF element with rotational symmetry about its axis, its complex field
// given on a regular (z, r) grid: Er, Ez (V/m), the azimuthal value b and Bz
// (T).  Node (i, j) lies at map z = i hz, r = j hr (the first column on the
// axis).  At (x, y) off the axis, with r = hypot(x, y) and the interpolated
// cells (Cz, Cr) and (Dz, Db):
//   Ex = Cr P x/r,  Ey = Cr P y/r,  Ez = Cz P,
//   Bx = Db P y/r,  By = -Db P x/r, Bz = Dz P,
// so the stored b enters with the sign opposite to e_theta, and
// P = scale exp(i d omega (t - t0)), scale = sqrt(P_actual/P_map) exp(i phi),
// d the direction (+1, -1, or 0 for no time dependence).  On the axis only
// Ez and Bz remain.  A four-mesh map whose every value is real is taken as a
// standing wave with B a quarter period behind E: its magnetic cells are
// multiplied by -i at construction, so a real map with b > 0 gives
// E ~ cos(omega (t - t0)) and B_theta = -b sin(omega (t - t0)).
//
// Geometry: the element is the window [z0, z1] of the map (z0 = 0 after
// construction); a point at distance z from the entrance is read at map
// position z0 + z.  Outside the window every component is 0 (the static
// field too); radially beyond the last node, and at a coordinate that is
// not a number, the RF field is 0 and only the static field remains.
//
// Two instances: bilinear (RF_FieldMap_2d) and bicubic B-spline
// (RF_FieldMap_2d_CINT) interpolation of the cells.  get_field_complex
// reads constant members only, allocates nothing and takes no lock; the
// setters run between tracking calls.

#include <memory>

#include "numerics/mesh_checks.hpp"
#include "rf/rf_field.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"

class Beam;

template <class MESH>
class RF_FieldMap_2d : public RF_Field {
 public:
  using Complex = fftwComplex<double>;
  using Cell = StaticVector<2, Complex>;  // (z component, radial or azimuthal component)

  // Meshes over (z, r): nz rows along z, nr columns along r, all of the
  // first mesh's shape.  hr, hz (m), length (m, < 0: up to the last node),
  // frequency (Hz), direction (its sign), the powers the map is given for
  // and scaled to.  nsteps = nz - 1.  A mesh with an empty axis, or one
  // whose shape differs from the first's, prints the reason and throws
  // ZLV::INPUT_ERROR; nothing is built.
  RF_FieldMap_2d(ComplexMesh2d const& Er, ComplexMesh2d const& Ez, ComplexMesh2d const& Bphi,
                 ComplexMesh2d const& Bz, double hr_m, double hz_m, double length_m, double frequency_Hz,
                 double direction, double P_map = 1, double P_actual = 1);
  // Magnetic only: the two leading numbers stand for the electric field
  // and are not used.
  RF_FieldMap_2d(double, double, ComplexMesh2d const& Bphi, ComplexMesh2d const& Bz, double hr_m, double hz_m,
                 double length_m, double frequency_Hz, double direction, double P_map = 1, double P_actual = 1);
  // Electric only: the two numbers after the meshes stand for the magnetic
  // field and are not used.
  RF_FieldMap_2d(ComplexMesh2d const& Er, ComplexMesh2d const& Ez, double, double, double hr_m, double hz_m,
                 double length_m, double frequency_Hz, double direction, double P_map = 1, double P_actual = 1);
  // One node, no field, hr = hz = 1 m, frequency and direction 0, powers 1,
  // zero length and no steps.
  RF_FieldMap_2d();

  using RF_Field::get_field;
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the alive particles of the
  // first bunch; a beam without bunches or without alive particles leaves it
  // unset.  Then the integration set-up.
  void track0_initialize(Beam& beam, bool backward) override;
  ~RF_FieldMap_2d() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<RF_FieldMap_2d>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(RF_FieldMap_2d); }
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

  // Geometry in m; each setter stores its own value only (the stored field,
  // the window and nsteps stay).  A spacing must be positive, finite and at
  // most 1000 km (ZLV::require_spacing).
  double get_hr() const { return hr / ZLV::mm_per_m; }
  double get_hz() const { return hz / ZLV::mm_per_m; }
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  void set_hr(double hr_m) { hr = ZLV::checked_spacing_mm(class_name(), "hr", hr_m); }
  void set_hz(double hz_m) { hz = ZLV::checked_spacing_mm(class_name(), "hz", hz_m); }
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }
  // Node counts of the first mesh, as doubles.
  double get_nr() const { return static_cast<double>(nr); }
  double get_nz() const { return static_cast<double>(nz); }

  // +1 for d > 0, 0 for d = 0, -1 otherwise (NaN included).
  void set_direction(double d) { direction = sign_of(d); }
  double get_direction() const { return direction; }

  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  // sqrt(P_actual/P_map) exp(i phi); both parts NaN for a NaN ratio, a part
  // that an infinite ratio times a zero cosine or sine makes NaN is 0.
  Complex get_scale() const { return scale; }

  bool is_Efield_absent() const { return Efield_absent; }
  bool is_Bfield_absent() const { return Bfield_absent; }
  // The stored cells: electric (Ez, Er), magnetic (Bz, b) after the -i rule.
  MESH const& get_Efield() const { return Efield; }
  MESH const& get_Bfield() const { return Bfield; }

  // Uniform magnetic field added inside the window (T), not scaled.
  StaticVector<3> const& get_static_Bfield() const { return static_Bfield; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_Bfield = {Bx_T, By_T, Bz_T}; }

 private:
  static double sign_of(double d) { return d > 0 ? 1.0 : (d == 0 ? 0.0 : -1.0); }
  // The script's class name, for messages.
  static char const* class_name();
  void update_scale();
  // Where a point falls: the time factor P, the fractional node indices,
  // the radial unit vector, whether it lies on the axis and within the last
  // radial node.  The unset-t0 warning; false outside the window.
  struct Place {
    Complex P;
    double iz, ir, ux, uy;
    bool axis, inside;
  };
  bool locate(double x_mm, double y_mm, double z_mm, double t_mm, Place& where) const;
  // The shared part of the constructors: counts from 'first', the scalars,
  // nsteps and the window.
  void set_up(ComplexMesh2d const& first, double hr_m, double hz_m, double length_m, double direction_);
  // cell (i, j) = (z(i, j), t(i, j)).
  static void fill(MESH& cells, ComplexMesh2d const& z, ComplexMesh2d const& t);

  MESH Efield;  // (Ez, Er), V/m
  MESH Bfield;  // (Bz, b), T
  std::size_t nz = 1, nr = 1;
  bool Efield_absent = true, Bfield_absent = true;
  double hr = 1000, hz = 1000;  // mm
  double z0 = 0, z1 = 0;        // mm, window on the map
  double direction = 0;         // -1, 0, +1
  double P_map = 1, P_actual = 1;
  Complex scale{1, 0};
  StaticVector<3> static_Bfield;  // T
};

using RF_FieldMap_2d_LINT = RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, fftwComplex<double>>>>;
using RF_FieldMap_2d_CINT = RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, fftwComplex<double>>>>;

extern template class RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, fftwComplex<double>>>>;
extern template class RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, fftwComplex<double>>>>;

#endif
