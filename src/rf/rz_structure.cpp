/*
 * Evaluates cylindrically symmetric RF fields by table lookup: the costly harmonic sum is
 * tabulated on an (r, z) grid, and a field query interpolates it and applies the time factor. A
 * derived constructor calls set_up, sets its cell length and kz, lets set_radial_wave_numbers
 * derive k_r, the J/I flags and nz, obtains the grid through fill_grid, and ends with
 * finish_set_up. The order matters because later stages read members stored by earlier ones.
 * Phase, t0, static field and active region enter only at query time, so changing them needs no
 * new grid.
 */
#include "rf/rz_structure.hpp"

#include <cmath>

#include "beam/beam.hpp"
#include "elements/visitor.hpp"
#include "rf/rf_structure_common.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// Keep radial_steps equal to radial_nodes - 1: fill_grid then puts its last row, i = 100, at r =
// R, and get_field_complex inverts the same scale.
constexpr std::size_t radial_nodes = 101;  // r = i R/100
constexpr double radial_steps = 100;

}  // namespace

template <class NodeT>
RZ_Structure<NodeT>::RZ_Structure(char const* class_name_in) : class_name(class_name_in) {
  nsteps = 10;
  end_fields = true;
}

template <class NodeT>
void RZ_Structure<NodeT>::check_planes_and_coefficients(char const* cls, std::vector<double> const& c,
                                                        double number_of_cells) {
  rf_structure::check_planes(cls, number_of_cells, planes_per_cell);
  rf_structure::check_finite(cls, c);
}

template <class NodeT>
void RZ_Structure<NodeT>::set_up(double frequency_Hz, double number_of_cells,
                                 std::vector<double> const& coefficients_in) {
  set_frequency(frequency_Hz);
  nsteps = static_cast<int>(std::ceil(std::fabs(number_of_cells) * 10));
  end_fields = true;
  R = rf_structure::radius_mm(frequency_Hz);
  N = number_of_cells;
  coefficients = coefficients_in;
}

template <class NodeT>
void RZ_Structure<NodeT>::finish_set_up() {
  // A negative argument selects the full length |N| L, so L must be set by now.
  set_z1(-1);
  set_aperture(R / ZLV::mm_per_m, -1, "circular");
}

template <class NodeT>
void RZ_Structure<NodeT>::set_radial_wave_numbers(bool (*propagates)(double k, double kz_j)) {
  const std::size_t n = kz.size();
  const double k = omega;
  k_r.assign(n, 0.0);
  propagating.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    k_r[j] = std::sqrt(std::fabs(k * k - kz[j] * kz[j]));
    propagating[j] = propagates(k, kz[j]) ? 1 : 0;
  }
  // The same truncation as in check_planes, so accepted input has nz >= 2 and the divisor nz - 1
  // in fill_grid is not zero; 2.5 cells give 252 planes.
  nz = static_cast<std::size_t>(std::fabs(N) * static_cast<double>(planes_per_cell));
}

template <class NodeT>
typename RZ_Structure<NodeT>::Node RZ_Structure<NodeT>::node_of(ComplexField const& f) {
  if constexpr (real_nodes)
    return Node(f.first[2].real(), f.first[0].real(), f.second[1].imag());
  else
    return Node(f.first[2], f.first[0], f.second[1]);
}

template <class NodeT>
void RZ_Structure<NodeT>::fill_grid(Grid& g) const {
  const double length = std::fabs(N) * L;
  g.resize(radial_nodes, nz);
  // Workers write disjoint rows i, so the grid needs no lock. The virtual get_field_analytic makes
  // this callable from a derived constructor's body, but not from this base's constructor.
  ZLV::parallel_for(radial_nodes, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double r = static_cast<double>(i) * R / radial_steps;
      for (std::size_t l = 0; l < nz; ++l) {
        ZLV::check_interrupt_in_part();  // a node costs a Bessel series of every harmonic
        const double z = static_cast<double>(l) * length / static_cast<double>(nz - 1);
        g(i, l) = node_of(get_field_analytic(r, z));
      }
    }
  });
}

template <class NodeT>
void RZ_Structure<NodeT>::set_z0(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  // Tested against the current z1, so the order of the two setters matters: with the region at [0,
  // 1] m, moving it to [2, 3] m needs set_z1(3) first, or set_z0(2) falls back to 0.
  z0 = (z < 0 || z > z1) ? 0 : z;
}

template <class NodeT>
void RZ_Structure<NodeT>::set_z1(double z_m) {
  const double z = z_m * ZLV::mm_per_m;
  const double full = std::fabs(N) * L;
  z1 = (z < z0 || z > full) ? full : z;
}

template <class NodeT>
void RZ_Structure<NodeT>::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

template <class NodeT>
void RZ_Structure<NodeT>::accept_(Visitor& v) {
  v.visit(static_cast<TimeDependent_Field*>(this));
}

template <class NodeT>
void RZ_Structure<NodeT>::accept_(ConstVisitor& v) const {
  v.visit(static_cast<TimeDependent_Field const*>(this));
}

template <class NodeT>
RF_Field::ComplexField RZ_Structure<NodeT>::get_field_complex(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) rf_structure::warn_t0_unset(class_name);
  const double zc = z0 + z;  // the entrance sits at z0
  // Tested before the radius, so a point outside the region gets zero, not NaN, however far off
  // the axis it lies.
  if (!(zc >= z0 && zc <= z1)) return ComplexField();
  if (x * x + y * y > R * R) return rf_structure::nan_field();
  Node n;
  // Without a grid the division by R and |N| L, both zero in a default structure, is skipped; the
  // static field is still added below.
  if (grid != nullptr) {
    const double fr = radial_steps * std::hypot(x, y) / R;
    const double fz = static_cast<double>(nz - 1) * zc / (std::fabs(N) * L);
    n = (*grid)(fr, fz);  // zero outside the grid
  }
  const double phase = (t - get_t0()) * omega + phi;
  const fftwComplex<double> e(std::cos(phase), std::sin(phase));
  if constexpr (real_nodes) {
    // The node holds b, the imaginary part of B_theta: (i b) e = b (i e).
    const fftwComplex<double> ie(-std::sin(phase), std::cos(phase));
    return rf_structure::cartesian(x, y, n[0] * e, n[1] * e, n[2] * ie, static_B);
  } else {
    return rf_structure::cartesian(x, y, n[0] * e, n[1] * e, n[2] * e, static_B);
  }
}

template <class NodeT>
Element::Field RZ_Structure<NodeT>::get_field(double x, double y, double z, double t) const {
  return rf_structure::real_part(get_field_complex(x, y, z, t));
}

// The member definitions live in this source file, so another node type needs its own
// instantiation here to link.
template class RZ_Structure<StaticVector<3>>;
template class RZ_Structure<StaticVector<3, fftwComplex<double>>>;
