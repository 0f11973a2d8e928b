/*
 * Builds the stored cells of a rotationally symmetric RF map and turns them into Cartesian fields
 * at a point. The constructors check the meshes, pack two components per node into Efield and
 * Bfield, and leave the scalars to set_up. A field query first goes through locate, which tests
 * the window and prepares the time factor, node indices and radial direction, and then
 * interpolates the cells that are present. Power and phase enter only through the cached complex
 * scale, so every setter of either must refresh it.
 */
#include "fieldmaps/rf_field_map_2d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "beam/beam.hpp"
#include "numerics/mesh_checks.hpp"
#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Every value has an imaginary part of exactly 0 (a NaN one is not 0).
bool all_real(ComplexMesh2d const& m) {
  // The comparison also accepts an imaginary part of -0.0.
  return std::all_of(m.begin(), m.end(), [](fftwComplex<double> const& v) { return v.im == 0; });
}

}  // namespace

template <class MESH>
char const* RF_FieldMap_2d<MESH>::class_name() {
  return std::is_same<MESH, TMesh2d_CINT<Cell>>::value ? "RF_FieldMap_2d_CINT" : "RF_FieldMap_2d";
}

// The loops run over the shape of z and index t with it, so the constructors compare shapes before
// calling this.
template <class MESH>
void RF_FieldMap_2d<MESH>::fill(MESH& cells, ComplexMesh2d const& z, ComplexMesh2d const& t) {
  cells.resize(z.size1(), z.size2());
  for (std::size_t i = 0; i < z.size1(); ++i)
    for (std::size_t j = 0; j < z.size2(); ++j) cells(i, j) = Cell(z(i, j), t(i, j));
}

// The order matters: set_length reads nz, hz and z0, so it comes last. With nz = 5 and hz_m =
// 0.01, a negative length gives z1 = 4 * 10 = 40 mm.
template <class MESH>
void RF_FieldMap_2d<MESH>::set_up(ComplexMesh2d const& first, double hr_m, double hz_m, double length_m,
                                  double direction_) {
  // Both spacings are checked before use because locate divides by them.
  ZLV::require_spacing(class_name(), "hr", hr_m);
  ZLV::require_spacing(class_name(), "hz", hz_m);
  nz = first.size1();
  nr = first.size2();
  hr = hr_m * ZLV::mm_per_m;
  hz = hz_m * ZLV::mm_per_m;
  z0 = 0;
  direction = sign_of(direction_);
  update_scale();
  // nz is at least 1 after the constructors' mesh checks, so nz - 1 cannot wrap around; the clamp
  // keeps the conversion to int in range.
  set_nsteps(static_cast<int>(std::min<std::size_t>(nz - 1, std::numeric_limits<int>::max())));
  set_length(length_m);
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(ComplexMesh2d const& Er, ComplexMesh2d const& Ez, ComplexMesh2d const& Bphi,
                                     ComplexMesh2d const& Bz, double hr_m, double hz_m, double length_m,
                                     double frequency_Hz, double direction_, double P_map_, double P_actual_)
    : RF_Field(0, frequency_Hz), Efield_absent(false), Bfield_absent(false), P_map(P_map_), P_actual(P_actual_) {
  ZLV::require_nonempty_mesh(class_name(), "Er", Er);
  ZLV::require_same_shape(class_name(), "Ez", Er, Ez);
  ZLV::require_same_shape(class_name(), "Bphi", Er, Bphi);
  ZLV::require_same_shape(class_name(), "Bz", Er, Bz);
  fill(Efield, Ez, Er);
  // Filled before the test below, which turns the stored cells in place: a real 0.2 T becomes (0,
  // -0.2). A single non-zero imaginary part in any of the four meshes leaves the magnetic cells as
  // given.
  fill(Bfield, Bz, Bphi);
  // A real map is a standing wave whose B lags E by a quarter period:
  // b -> -i b, (re, im) -> (im, -re).
  if (all_real(Er) && all_real(Ez) && all_real(Bphi) && all_real(Bz))
    for (Cell& cell : Bfield)
      for (Complex& v : cell) v = Complex(v.im, -v.re);
  set_up(Er, hr_m, hz_m, length_m, direction_);
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(double, double, ComplexMesh2d const& Bphi, ComplexMesh2d const& Bz, double hr_m,
                                     double hz_m, double length_m, double frequency_Hz, double direction_,
                                     double P_map_, double P_actual_)
    : RF_Field(0, frequency_Hz), Efield_absent(true), Bfield_absent(false), P_map(P_map_), P_actual(P_actual_) {
  ZLV::require_nonempty_mesh(class_name(), "Bphi", Bphi);
  ZLV::require_same_shape(class_name(), "Bz", Bphi, Bz);
  // Stored as given even when every value is real: without an electric map there is no
  // quarter-period turn.
  fill(Bfield, Bz, Bphi);
  set_up(Bphi, hr_m, hz_m, length_m, direction_);
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(ComplexMesh2d const& Er, ComplexMesh2d const& Ez, double, double, double hr_m,
                                     double hz_m, double length_m, double frequency_Hz, double direction_,
                                     double P_map_, double P_actual_)
    : RF_Field(0, frequency_Hz), Efield_absent(false), Bfield_absent(true), P_map(P_map_), P_actual(P_actual_) {
  ZLV::require_nonempty_mesh(class_name(), "Er", Er);
  ZLV::require_same_shape(class_name(), "Ez", Er, Ez);
  fill(Efield, Ez, Er);
  set_up(Er, hr_m, hz_m, length_m, direction_);
}

template <class MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d() : RF_Field(0, 0) {
  set_nsteps(0);
}

// With phi = 0, P_map = 1 and P_actual = 4 the scale is 2, so four times the power doubles the
// field.
template <class MESH>
void RF_FieldMap_2d<MESH>::update_scale() {
  scale = power_phase_scale(P_map, P_actual, phi);
}

template <class MESH>
void RF_FieldMap_2d<MESH>::set_P_map(double P) {
  P_map = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap_2d<MESH>::set_P_actual(double P) {
  P_actual = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap_2d<MESH>::set_phi(double phi_rad) {
  // The base class goes first, since update_scale reads the phi it holds.
  RF_Field::set_phi(phi_rad);
  update_scale();
}
template <class MESH>
void RF_FieldMap_2d<MESH>::set_phid(double phi_deg) {
  RF_Field::set_phid(phi_deg);
  update_scale();
}

template <class MESH>
void RF_FieldMap_2d<MESH>::set_length(double L_m) {
  // The last node is a map position independent of z0: with z0 = 10 mm and that node at 40 mm, the
  // element is 30 mm long. A NaN length takes the other branch and makes z1 NaN, which locate
  // treats as outside everywhere.
  if (L_m < 0)
    z1 = static_cast<double>(nz - 1) * hz;
  else
    z1 = L_m * ZLV::mm_per_m + z0;
}

template <class MESH>
void RF_FieldMap_2d<MESH>::track0_initialize(Beam& beam, bool backward) {
  // t0 has to be settled before the integration set-up that follows.
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

template <class MESH>
bool RF_FieldMap_2d<MESH>::locate(double x, double y, double z, double t, Place& w) const {
  // At zero frequency the phase does not depend on t0, so no warning is due.
  if (omega != 0 && t0_is_unset())
    ZLV::warning() << "the reference time 't0' is not set in RF_FieldMap_2d(). Set it or use autophase() to have "
                      "Zelvo set it for you.\n";
  const double zm = z0 + z;  // mm on the map
  // Written as a negated conjunction so that a NaN in z or in the window fails it and counts as
  // outside. The test zm >= 0 matters when z0 is negative.
  if (!(z >= 0 && z <= z1 - z0 && zm >= 0 && zm <= z1)) return false;
  w.P = scale * unit_phasor(direction * omega * (t - get_t0()));
  w.iz = zm / hz;
  // The axis is kept apart because x / r would be 0/0 there; the transverse RF components then
  // stay zero.
  w.axis = x == 0 && y == 0;
  w.ir = 0;
  w.ux = w.uy = 0;
  w.inside = true;
  if (!w.axis) {
    const double r = std::hypot(x, y);
    // With hr = 2 mm, the point (1.2, 1.6) mm has r = 2, ir = 1 and direction (0.6, 0.8). With nr
    // = 3, the point (3, 4) mm has ir = 2.5, past the last index 2.
    w.ir = r / hr;
    // Beyond the last radial node, and at a coordinate that is not a number
    // (or infinite), no RF field: the quotients by r are never formed there.
    w.inside = w.ir <= static_cast<double>(nr) - 1;
    if (w.inside) {
      w.ux = x / r;
      w.uy = y / r;
    }
  }
  return true;
}

template <class MESH>
RF_Field::ComplexField RF_FieldMap_2d<MESH>::get_field_complex(double x, double y, double z, double t) const {
  ComplexField f;
  Place w;
  if (!locate(x, y, z, t, w)) return f;
  if (w.inside) {
    if (!Efield_absent) {
      // One lookup interpolates both components with the same indices.
      const Cell E = Efield(w.iz, w.ir);
      if (!w.axis) {
        const Complex Er = E[1] * w.P;
        f.first[0] = Er * w.ux;
        f.first[1] = Er * w.uy;
      }
      f.first[2] = E[0] * w.P;
    }
    if (!Bfield_absent) {
      const Cell B = Bfield(w.iz, w.ir);
      if (!w.axis) {
        const Complex b = B[1] * w.P;
        // On the positive x axis (ux = 1, uy = 0), b = 0.1 T gives Bx = 0 and By = -0.1 T.
        f.second[0] = b * w.uy;
        f.second[1] = b * (-w.ux);
      }
      f.second[2] = B[0] * w.P;
    }
  }
  // Added after the RF part and outside the radial test, so neither P nor the last radial node
  // affects it.
  f.second[0] += static_Bfield[0];
  f.second[1] += static_Bfield[1];
  f.second[2] += static_Bfield[2];
  // A NaN of the magnetic map must reach Ex, the component the integration
  // tests for a lost particle.
  if (Efield_absent && std::isnan(f.second[0].re))
    for (int k = 0; k < 3; ++k) f.first[k] = Complex(nan_value, 0);
  return f;
}

// The real parts of get_field_complex, without forming the imaginary ones.
template <class MESH>
Element::Field RF_FieldMap_2d<MESH>::get_field(double x, double y, double z, double t) const {
  Field f;
  Place w;
  if (!locate(x, y, z, t, w)) return f;
  // Real part of a * P: a = 3 + 4i with P = i gives -4. The direction factors ux and uy are real,
  // so they can be applied afterwards. Changes to get_field_complex must be mirrored here to keep
  // the two in agreement.
  auto re = [&w](Complex const& a) { return a.re * w.P.re - a.im * w.P.im; };
  if (w.inside) {
    if (!Efield_absent) {
      const Cell E = Efield(w.iz, w.ir);
      if (!w.axis) {
        const double Er = re(E[1]);
        f.first[0] = Er * w.ux;
        f.first[1] = Er * w.uy;
      }
      f.first[2] = re(E[0]);
    }
    if (!Bfield_absent) {
      const Cell B = Bfield(w.iz, w.ir);
      if (!w.axis) {
        const double b = re(B[1]);
        f.second[0] = b * w.uy;
        f.second[1] = b * -w.ux;
      }
      f.second[2] = re(B[0]);
    }
  }
  f.second[0] += static_Bfield[0];
  f.second[1] += static_Bfield[1];
  f.second[2] += static_Bfield[2];
  // Same NaN hand-over to the electric field as in get_field_complex.
  if (Efield_absent && std::isnan(f.second[0])) f.first = StaticVector<3>(nan_value, nan_value, nan_value);
  return f;
}

// The member bodies live in this source file, so another mesh type needs its own instantiation
// here.
template class RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, fftwComplex<double>>>>;
template class RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, fftwComplex<double>>>>;
