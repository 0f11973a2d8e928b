/*
 * Samples an oscillating electromagnetic field stored at the nodes of a 3D grid in Cartesian or
 * cylindrical coordinates. The constructors that take meshes delegate to one that checks the
 * input, converts metres to millimetres and packs the components into meshes of 3-vectors. Setters
 * of node positions refresh the bounding box and turn count, those of power and phase the cached
 * scale, so a lookup finds them ready. The lookup tests the z window, folds x and y into the box,
 * interpolates, applies scale and phase, then restores mirror signs and adds the static field.
 */
#include "fieldmaps/rf_field_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "beam/beam.hpp"
#include "numerics/mesh_checks.hpp"
#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Fold a coordinate X (relative to the box corner) into [0, width] by the
// reflections at 0 and width (period 2 width); 'mirrored' tells whether an
// odd number of reflections was needed.
inline double fold(double X, double width, bool& mirrored) {
  mirrored = X < 0;
  double a = std::fabs(X);
  if (width > 0) {
    const double period = 2 * width;
    // Whole periods change neither the folded place nor the parity, so they go first; at most one
    // reflection at width is then left.
    if (a >= period) a = std::fmod(a, period);
    if (a > width) {
      a = period - a;
      // Adds the reflection at width to the one at 0. With width 10, X = 13 folds to 7 after one
      // reflection (true), while X = -13 also folds to 7 but after two (false).
      mirrored = X >= 0;
    }
  }
  return a;
}

}  // namespace

template <class MESH>
char const* RF_FieldMap<MESH>::class_name() {
  return std::is_same<MESH, TMesh3d_CINT<Cell>>::value ? "RF_FieldMap_CINT" : "RF_FieldMap";
}

// A set is absent when its first pointer is null; its other two must then be null too. At least
// one set must be given, because the first mesh found is dereferenced as the reference shape.
template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(ComplexMesh3d const* E[3], ComplexMesh3d const* B[3], Geometry const& g)
    : RF_Field(0, g.frequency_Hz) {
  static char const* const E_names[3] = {"Ex", "Ey", "Ez"};
  static char const* const B_names[3] = {"Bx", "By", "Bz"};
  // Every check before anything is built.
  ZLV::require_spacing(class_name(), "hx", g.hx_m);
  ZLV::require_spacing(class_name(), "hy", g.hy_m);
  ZLV::require_spacing(class_name(), "hz", g.hz_m);
  ComplexMesh3d const* first = E[0] != nullptr ? E[0] : B[0];
  ZLV::require_nonempty_mesh(class_name(), E[0] != nullptr ? "Ex" : "Bx", *first);
  for (int c = 0; c < 3; ++c)
    if (E[c] != nullptr) ZLV::require_same_shape(class_name(), E_names[c], *first, *E[c]);
  for (int c = 0; c < 3; ++c)
    if (B[c] != nullptr) ZLV::require_same_shape(class_name(), B_names[c], *first, *B[c]);
  if (first->size1() < 2 || first->size2() < 2)
    ZLV::fail(std::string(class_name()) + ": the map has " + std::to_string(first->size1()) + " x " +
              std::to_string(first->size2()) +
              " transverse nodes; the mirror continuation needs at least two nodes along x and along y");

  nx = first->size1();
  ny = first->size2();
  nz = first->size3();
  Efield_absent = E[0] == nullptr;
  Bfield_absent = B[0] == nullptr;
  xa = g.xa_m * ZLV::mm_per_m;
  ya = g.ya_m * ZLV::mm_per_m;
  hx = g.hx_m * ZLV::mm_per_m;
  hy = g.hy_m * ZLV::mm_per_m;
  hz = g.hz_m * ZLV::mm_per_m;
  set_direction(g.direction);
  P_map = g.P_map;
  P_actual = g.P_actual;
  update_scale();
  // Interleaves three scalar meshes into one mesh of cells. One flat index serves all of them
  // because the shapes were checked equal, and the parallel ranges write disjoint cells.
  auto fill = [&](MESH& field, ComplexMesh3d const* const* m) {
    field.resize(nx, ny, nz);
    Cell* cells = field.data();
    Complex const* a = m[0]->data();
    Complex const* b = m[1]->data();
    Complex const* c = m[2]->data();
    ZLV::parallel_for(field.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t n = begin; n < end; ++n) cells[n] = Cell(a[n], b[n], c[n]);
    });
  };
  if (!Efield_absent) fill(Efield, E);
  if (!Bfield_absent) fill(Bfield, B);
  // The non-empty check keeps nz - 1 from wrapping below zero; a single z node gives 0 steps.
  set_nsteps(static_cast<int>(std::min<std::size_t>(nz - 1, std::numeric_limits<int>::max())));
  set_length(g.length_m);
  init_bounding_box();
}

// The temporary pointer arrays live until the delegated constructor returns, which is long enough
// because it copies the cells and keeps no pointer.
template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(ComplexMesh3d const& Ex, ComplexMesh3d const& Ey, ComplexMesh3d const& Ez,
                               ComplexMesh3d const& Bx, ComplexMesh3d const& By, ComplexMesh3d const& Bz, double xa_m,
                               double ya_m, double hx_m, double hy_m, double hz_m, double length_m,
                               double frequency_Hz, double direction_, double P_map_, double P_actual_)
    : RF_FieldMap(std::array<ComplexMesh3d const*, 3>{&Ex, &Ey, &Ez}.data(),
                  std::array<ComplexMesh3d const*, 3>{&Bx, &By, &Bz}.data(),
                  {xa_m, ya_m, hx_m, hy_m, hz_m, length_m, frequency_Hz, direction_, P_map_, P_actual_}) {}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(double, double, double, ComplexMesh3d const& Bx, ComplexMesh3d const& By,
                               ComplexMesh3d const& Bz, double xa_m, double ya_m, double hx_m, double hy_m,
                               double hz_m, double length_m, double frequency_Hz, double direction_, double P_map_,
                               double P_actual_)
    : RF_FieldMap(std::array<ComplexMesh3d const*, 3>{nullptr, nullptr, nullptr}.data(),
                  std::array<ComplexMesh3d const*, 3>{&Bx, &By, &Bz}.data(),
                  {xa_m, ya_m, hx_m, hy_m, hz_m, length_m, frequency_Hz, direction_, P_map_, P_actual_}) {}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap(ComplexMesh3d const& Ex, ComplexMesh3d const& Ey, ComplexMesh3d const& Ez, double,
                               double, double, double xa_m, double ya_m, double hx_m, double hy_m, double hz_m,
                               double length_m, double frequency_Hz, double direction_, double P_map_,
                               double P_actual_)
    : RF_FieldMap(std::array<ComplexMesh3d const*, 3>{&Ex, &Ey, &Ez}.data(),
                  std::array<ComplexMesh3d const*, 3>{nullptr, nullptr, nullptr}.data(),
                  {xa_m, ya_m, hx_m, hy_m, hz_m, length_m, frequency_Hz, direction_, P_map_, P_actual_}) {}

template <class MESH>
RF_FieldMap<MESH>::RF_FieldMap() : RF_Field(0, 0) {
  set_nsteps(0);
  init_bounding_box();
}

// ---------------------------------------------------------------- settings

template <class MESH>
void RF_FieldMap<MESH>::update_scale() {
  // Must run after a change of P_map, P_actual or phi, since lookups use the stored product.
  scale = power_phase_scale(P_map, P_actual, phi);
}
template <class MESH>
void RF_FieldMap<MESH>::set_P_map(double P) {
  P_map = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap<MESH>::set_P_actual(double P) {
  P_actual = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap<MESH>::set_phi(double phi_rad) {
  // The base class goes first because update_scale reads phi.
  RF_Field::set_phi(phi_rad);
  update_scale();
}
template <class MESH>
void RF_FieldMap<MESH>::set_phid(double phi_deg) {
  RF_Field::set_phid(phi_deg);
  update_scale();
}

template <class MESH>
void RF_FieldMap<MESH>::set_length(double L_m) {
  // A negative length ends the window at the last node wherever z0 is: with nz = 101, hz = 5 mm
  // and z0 = 100 mm, z1 is 500 mm and the element is 400 mm long.
  if (L_m < 0)
    z1 = static_cast<double>(nz - 1) * hz;
  else
    z1 = z0 + L_m * ZLV::mm_per_m;
}

template <class MESH>
void RF_FieldMap<MESH>::set_hx(double hx_m) {
  hx = ZLV::checked_spacing_mm(class_name(), "hx", hx_m);
  init_bounding_box();
}
template <class MESH>
void RF_FieldMap<MESH>::set_hy(double hy_m) {
  hy = ZLV::checked_spacing_mm(class_name(), "hy", hy_m);
  init_bounding_box();
}
template <class MESH>
void RF_FieldMap<MESH>::set_hz(double hz_m) {
  // z1 stays in millimetres while the nodes move, so a window meant to end at the last node needs
  // set_length with a negative value again.
  hz = ZLV::checked_spacing_mm(class_name(), "hz", hz_m);
  init_bounding_box();
}
template <class MESH>
void RF_FieldMap<MESH>::set_xa(double xa_m) {
  xa = xa_m * ZLV::mm_per_m;
  init_bounding_box();
}
template <class MESH>
void RF_FieldMap<MESH>::set_ya(double ya_m) {
  // The same factor of 1000 serves metres to mm and, on a cylindrical map, rad to mrad.
  ya = ya_m * ZLV::mm_per_m;
  init_bounding_box();
}

// The number of angular steps in one turn, 2 pi/hy rounded; 0 when that is
// not a finite count of at least one (the wrap of the angle would not end).
template <class MESH>
void RF_FieldMap<MESH>::update_turn_steps() {
  // Rounding absorbs a step given with few digits: hy = 17.45 mrad gives 360.07, hence 360 steps.
  const double n = std::round(ZLV::two_pi * ZLV::mrad_per_rad / hy);
  turn_steps = (std::isfinite(n) && n >= 1) ? n : 0;
}

template <class MESH>
void RF_FieldMap<MESH>::init_bounding_box() {
  update_turn_steps();
  if (!cylindrical) {
    x0 = xa;
    y0 = ya;
    bbox_width = static_cast<double>(nx - 1) * hx;
    bbox_height = static_cast<double>(ny - 1) * hy;
    return;
  }
  // A sector's extremes need not lie at its corners, so all nodes of the (r, theta) plane are
  // scanned. Radii 0 to 10 mm over a quarter turn give a 10 by 10 box with r2_max = 100; the box
  // point (9, 9) has r2 = 162 and lies outside the map.
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY, r2 = 0;
  for (std::size_t j = 0; j < ny; ++j) {
    const double theta = (ya + static_cast<double>(j) * hy) / ZLV::mrad_per_rad;
    const double c = std::cos(theta), s = std::sin(theta);
    for (std::size_t i = 0; i < nx; ++i) {
      const double r = xa + static_cast<double>(i) * hx;
      xmin = std::min(xmin, r * c);
      xmax = std::max(xmax, r * c);
      ymin = std::min(ymin, r * s);
      ymax = std::max(ymax, r * s);
      if (j == 0) r2 = std::max(r2, r * r);
    }
  }
  x0 = xmin;
  y0 = ymin;
  bbox_width = xmax - xmin;
  bbox_height = ymax - ymin;
  r2_max = r2;
}

template <class MESH>
void RF_FieldMap<MESH>::set_cylindrical(bool c) {
  // Without this return a repeated call would rotate the stored components a second time.
  if (c == cylindrical) return;
  if (c) {
    update_turn_steps();
    if (turn_steps < 1)
      ZLV::fail(std::string(class_name()) + "::set_cylindrical: the angular step hy = " +
                std::to_string(hy / ZLV::mrad_per_rad) +
                " rad gives no whole number of steps per turn (at least one); the map is unchanged");
  }
  // init_bounding_box branches on this flag, so it is set first.
  cylindrical = c;
  init_bounding_box();
  // (Cx, Cy) -> (Cr, Ctheta) = R(-theta) (Cx, Cy) switching on, R(theta) back.
  const double sense = c ? -1.0 : 1.0;
  auto turn = [&](MESH& field) {
    const std::size_t N23 = ny * nz;
    Cell* cells = field.data();
    ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
          // The angle uses the present ya and hy, so switching off undoes switching on only if
          // neither changed in between.
          const double theta = (ya + static_cast<double>(j) * hy) / ZLV::mrad_per_rad;
          const double co = std::cos(theta), si = sense * std::sin(theta);
          Cell* row = cells + i * N23 + j * nz;
          for (std::size_t k = 0; k < nz; ++k) {
            // Both old components are copied because the first assignment overwrites one that the
            // second still needs. At 90 degrees, switching on turns (0, 1) into (1, 0): purely
            // radial.
            const Complex a = row[k][0], b = row[k][1];
            row[k][0] = a * co - b * si;
            row[k][1] = a * si + b * co;
          }
        }
    });
  };
  if (!Efield_absent) turn(Efield);
  if (!Bfield_absent) turn(Bfield);
}

// ---------------------------------------------------------------- tracking and field

template <class MESH>
void RF_FieldMap<MESH>::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

template <class MESH>
void RF_FieldMap<MESH>::warn_unset_t0() const {
  rf_structure::warn_t0_unset("RF_FieldMap");  // one whole line, also from worker threads
}

template <class MESH>
RF_Field::ComplexField RF_FieldMap<MESH>::get_field_complex(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) warn_unset_t0();
  const double zm = z0 + z;  // mm on the map
  // Written as a negated conjunction so that a NaN z fails it and gets the zero field. The zm
  // tests also cover a window moved before the first node: z0 = -10 and z = 5 give zm = -5, hence
  // zero.
  if (!(z >= 0 && z <= z1 - z0 && zm >= 0 && zm <= z1)) return {};
  if (!std::isfinite(x) || !std::isfinite(y)) return {};
  bool sx, sy;
  const double ax = fold(x - x0, bbox_width, sx);
  const double ay = fold(y - y0, bbox_height, sy);
  const double iz = zm / hz;
  Cell E, B;
  if (!cylindrical) {
    const double ix = ax / hx, iy = ay / hy;
    if (!Efield_absent) E = Efield(ix, iy, iz);
    if (!Bfield_absent) B = Bfield(ix, iy, iz);
  } else {
    // Radius and angle are measured from the map's axis, not from the box corner, so the corner is
    // added back.
    const double X = x0 + ax, Y = y0 + ay;
    const double r2 = X * X + Y * Y;
    if (r2 > r2_max || turn_steps < 1) {
      // Beyond the last radial node (or no sound angular step): no field.
      ComplexField f;
      for (int k = 0; k < 3; ++k) f.first[k] = f.second[k] = Complex(nan_value, 0);
      return f;
    }
    const double r = std::sqrt(r2);
    // On the axis the angle is undefined; zero for both makes the map's transverse components
    // vanish there.
    const double c = r > 0 ? X / r : 0, s = r > 0 ? Y / r : 0;
    const double ir = (r - xa) / hx;
    double it = (std::atan2(Y, X) * ZLV::mrad_per_rad - ya) / hy;
    // Whole turns added or taken off at once, as many as the step-by-step
    // wrap would (up while below 0, then down while at or beyond ny).
    if (it < 0) it += turn_steps * std::ceil(-it / turn_steps);
    const double n_theta = static_cast<double>(ny);
    // With 360 steps per turn and ny = 361, an index of 380 becomes 20.
    if (it >= n_theta) it -= turn_steps * (std::floor((it - n_theta) / turn_steps) + 1);
    // When the nodes span less than a turn, the subtraction can go below zero: ny = 91 takes 270
    // to -90, which is then held at the first angular node.
    it = std::max(it, 0.0);
    auto to_cartesian = [c, s](Cell const& p) { return Cell(p[0] * c - p[1] * s, p[0] * s + p[1] * c, p[2]); };
    if (!Efield_absent) E = to_cartesian(Efield(ir, it, iz));
    if (!Bfield_absent) B = to_cartesian(Bfield(ir, it, iz));
  }
  const double d_omega = direction * omega;
  // With zero frequency or direction neither t nor t0 enters, so an unset t0 cannot affect the
  // result.
  const Complex P = d_omega != 0 ? scale * unit_phasor(d_omega * (t - get_t0())) : scale;
  E *= P;
  B *= P;
  // Signs are restored after the return to Cartesian components, because the mirror rules are
  // stated for x and y, not for r and theta.
  if (sx) {
    E[0] = -E[0];
    B[1] = -B[1];
  }
  if (sy) {
    E[1] = -E[1];
    B[0] = -B[0];
  }
  if (sx != sy) B[2] = -B[2];
  // Added after scaling and mirroring, so the static field keeps its given value and sign in the
  // mirror images too.
  B[0].re += static_Bfield[0];
  B[1].re += static_Bfield[1];
  B[2].re += static_Bfield[2];
  // On a map without an electric field, a NaN in Bx is copied to E, so both fields report the bad
  // point.
  if (Efield_absent && std::isnan(B[0].re)) E = Cell(Complex(nan_value, 0), Complex(nan_value, 0), Complex(nan_value, 0));
  return {E, B};
}

template <class MESH>
Element::Field RF_FieldMap<MESH>::get_field(double x, double y, double z, double t) const {
  return rf_structure::real_part(get_field_complex(x, y, z, t));
}

// The member bodies live in this source and the header declares these instances extern, so another
// mesh type needs a line in both places.
template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;
