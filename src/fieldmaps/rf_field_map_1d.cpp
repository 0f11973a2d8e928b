#include "fieldmaps/rf_field_map_1d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "beam/beam.hpp"
#include "beam/work_bounds.hpp"
#include "fieldmaps/on_axis_jet.hpp"
#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

template <class MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d(ComplexMesh1d const& Ez_V_m, double hz_m, double length_m, double frequency_Hz,
                                     double direction_, double P_map_, double P_actual_)
    : RF_Field(0, frequency_Hz),
      Ez_constructed(Ez_V_m),
      Ez(Ez_V_m),
      hz(hz_m * ZLV::mm_per_m),
      direction(sign_of(direction_)),
      P_map(P_map_),
      P_actual(P_actual_) {
  if (Ez_V_m.size1() == 0) ZLV::fail("RF_FieldMap_1d: the on-axis field 'Ez' has no nodes, no field map can be built");
  ZLV::require_spacing("RF_FieldMap_1d", "hz", hz_m);
  update_scale();
  set_nsteps(default_nsteps());
  set_length(length_m);
}

// One step per node interval, and for the cubic map no more than the field
// needs: steps of at most step_phase/k over the whole map, k (1/mm) the larger
// of the RF wave number omega (the phase a particle at the speed of light
// sees advance per mm) and the on-axis field's own rate max|dEz/dz|/max|Ez|
// (first differences of the nodes).  A finely sampled map thus costs what its
// field needs, not what its sampling has; the linear map keeps one step per
// interval, where its slope changes.  A map with a value that is not finite
// keeps one step per interval too.
template <class MESH>
int RF_FieldMap_1d<MESH>::default_nsteps() const {
  const std::size_t n = Ez_constructed.size1();
  const int intervals = static_cast<int>(std::min<std::size_t>(n - 1, std::numeric_limits<int>::max()));
  if (!std::is_same<MESH, ComplexMesh1d_CINT>::value || n < 2) return intervals;
  double peak = 0, steepest = 0;  // V/m, V/m per node step
  for (std::size_t i = 0; i < n; ++i) {
    const double a = abs(Ez_constructed(i));
    const double d = i + 1 < n ? abs(Ez_constructed(i + 1) - Ez_constructed(i)) : 0.0;
    if (!std::isfinite(a) || !std::isfinite(d)) return intervals;
    peak = std::max(peak, a);
    steepest = std::max(steepest, d);
  }
  const double k = std::max(peak > 0 ? steepest / (peak * hz) : 0.0, direction != 0 ? omega : 0.0);  // 1/mm
  const double needed = std::ceil(static_cast<double>(n - 1) * hz * k / step_phase);
  if (!(needed < static_cast<double>(intervals))) return intervals;
  return std::max(1, static_cast<int>(needed));
}

template <class MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d() = default;

template <class MESH>
void RF_FieldMap_1d<MESH>::update_scale() {
  scale = power_phase_scale(P_map, P_actual, phi);
}

template <class MESH>
void RF_FieldMap_1d<MESH>::set_P_map(double P) {
  P_map = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap_1d<MESH>::set_P_actual(double P) {
  P_actual = P;
  update_scale();
}
template <class MESH>
void RF_FieldMap_1d<MESH>::set_phi(double phi_rad) {
  RF_Field::set_phi(phi_rad);
  update_scale();
}
template <class MESH>
void RF_FieldMap_1d<MESH>::set_phid(double phi_deg) {
  RF_Field::set_phid(phi_deg);
  update_scale();
}

template <class MESH>
void RF_FieldMap_1d<MESH>::set_length(double L_m) {
  if (L_m < 0)
    z1 = Ez.size1() > 0 ? static_cast<double>(Ez.size1() - 1) * hz : 0;
  else
    z1 = L_m * ZLV::mm_per_m + z0;
}

// Passes stop early once they reach a state that repeats (a fixed point, or
// a two-pass cycle at rounding level): the result is exactly that of all n
// passes, and a huge n costs no more than the passes to convergence.
template <class MESH>
void RF_FieldMap_1d<MESH>::set_smooth(unsigned long n) {
  MESH work(Ez_constructed);
  const std::size_t N = work.size1();
  if (N >= 3 && n > 0) {
    MESH next(work), before(work);  // before: the state two passes back
    auto same = [N](MESH const& a, MESH const& b) {
      for (std::size_t j = 1; j + 1 < N; ++j)
        if (a(j) != b(j)) return false;
      return true;
    };
    ZLV::InterruptPacer pacer(1u << 24);
    for (unsigned long pass = 1; pass <= n; ++pass) {
      for (std::size_t j = 1; j + 1 < N; ++j) next(j) = (work(j - 1) + work(j + 1)) * 0.5;
      // next is pass 'pass', work pass - 1, before pass - 2.
      if (same(next, work)) break;
      if (pass >= 2 && same(next, before)) {
        if ((n - pass) % 2 == 1) next.swap(work);  // an odd number of passes left: the other state
        work.swap(next);
        break;
      }
      before.swap(work);
      work.swap(next);
      pacer.done(N);
    }
  }
  Ez.swap(work);
}

template <class MESH>
void RF_FieldMap_1d<MESH>::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  RF_Field::track0_initialize(beam, backward);
}

template <class MESH>
void RF_FieldMap_1d<MESH>::warn_unset_t0() const {
  ZLV::warning() << "the reference time 't0' is not set in RF_FieldMap_1d(). Set it or use autophase() to have "
                    "Zelvo set it for you.\n";
}

namespace {

using Complex = fftwComplex<double>;

// The three brackets of the paraxial expansion at rho^2 = r2 (mm^2) for the
// on-axis field E (V/m) and its z-derivatives E1, E2, E3 (per mm^k):
//   radial  = Er/r = (r2/16) E3 + (kappa r2/16 - 1/2) E1          (V/m per mm)
//   axial   = Ez   = (1 - kappa r2/4) E - (r2/4) E2               (V/m)
//   azimuth = Bt/(i r) = d_omega/c [(1/2 - kappa r2/16) E - (r2/16) E2]   (T per mm)
// The expansion is linear in the field, so the time and scale factor may
// multiply the brackets instead of the four inputs.
struct Brackets {
  Complex radial, axial, azimuth;
};

inline Brackets brackets(Complex E, Complex E1, Complex E2, Complex E3, double kappa, double d_omega, double r2) {
  return {E3 * (r2 / 16) + E1 * (kappa * r2 / 16 - 0.5), E * (1 - kappa * r2 / 4) - E2 * (r2 / 4),
          (E * (0.5 - kappa * r2 / 16) - E2 * (r2 / 16)) * (d_omega / ZLV::clight)};
}

// F b and i F b, as complex values (V = Complex) or their real parts alone
// (V = double), each real part formed as the complex product forms it.
template <class V>
V times(Complex F, Complex b);
template <>
inline Complex times<Complex>(Complex F, Complex b) {
  return F * b;
}
template <>
inline double times<double>(Complex F, Complex b) {
  return F.re * b.re - F.im * b.im;
}
template <class V>
V i_times(Complex F, Complex b);
template <>
inline Complex i_times<Complex>(Complex F, Complex b) {
  const Complex p = F * b;
  return {-p.im, p.re};
}
template <>
inline double i_times<double>(Complex F, Complex b) {
  return -(F.re * b.im + F.im * b.re);
}

}  // namespace

template <class MESH>
RF_Field::ComplexField RF_FieldMap_1d<MESH>::paraxial_field(Complex E, Complex E1, Complex E2, Complex E3,
                                                            double kappa, double d_omega, double x, double y,
                                                            StaticVector<3> const& sB) {
  ComplexField f;
  if (x == 0 && y == 0) {
    f.first[2] = E;
  } else {
    const Brackets b = brackets(E, E1, E2, E3, kappa, d_omega, x * x + y * y);
    f.first[0] = b.radial * x;
    f.first[1] = b.radial * y;
    f.first[2] = b.axial;
    const Complex GB(-b.azimuth.im, b.azimuth.re);  // i times the bracket
    f.second[0] = GB * (-y);
    f.second[1] = GB * x;
  }
  f.second[0] += sB[0];
  f.second[1] += sB[1];
  f.second[2] += sB[2];
  return f;
}

// The field as complex values (V = Complex) or their real parts alone (V =
// double): the window, the factor F = scale exp(i d omega (t - t0)), the
// on-axis field with its derivatives per mm (the k-th divided by hz^k) and
// the brackets of the expansion times F.
template <class MESH>
template <class V>
std::pair<StaticVector<3, V>, StaticVector<3, V>> RF_FieldMap_1d<MESH>::evaluate(double x, double y, double z,
                                                                                double t) const {
  using Vector = StaticVector<3, V>;
  std::pair<Vector, Vector> f;
  if (omega != 0 && t0_is_unset()) warn_unset_t0();
  const double zm = z0 + z;  // mm on the map
  if (!(z >= 0 && z <= z1 - z0 && zm >= 0 && zm <= z1)) return f;
  const double d_omega = direction * omega;
  const Complex F = scale * unit_phasor(d_omega * (t - get_t0()));
  // The mean slope on the nodes that the default steps end on (on_axis_jet.hpp).
  Jet1d<Complex> J = ZLV::on_axis_jet(Ez, zm / hz);
  f.second = Vector(V(static_B[0]), V(static_B[1]), V(static_B[2]));
  if (x == 0 && y == 0) {
    f.first[2] = times<V>(F, J.value);
    return f;
  }
  const double per_hz = 1 / hz;
  J.d1 *= per_hz;
  J.d2 *= per_hz * per_hz;
  J.d3 *= per_hz * per_hz * per_hz;
  const double kappa = direction != 0 ? omega * omega : 0;
  const Brackets b = brackets(J.value, J.d1, J.d2, J.d3, kappa, d_omega, x * x + y * y);
  const V radial = times<V>(F, b.radial), azimuth = i_times<V>(F, b.azimuth);
  f.first[0] = radial * x;
  f.first[1] = radial * y;
  f.first[2] = times<V>(F, b.axial);
  f.second[0] += azimuth * (-y);
  f.second[1] += azimuth * x;
  return f;
}

template <class MESH>
RF_Field::ComplexField RF_FieldMap_1d<MESH>::get_field_complex(double x, double y, double z, double t) const {
  return evaluate<Complex>(x, y, z, t);
}

// The real parts of get_field_complex without forming the imaginary ones.
template <class MESH>
Element::Field RF_FieldMap_1d<MESH>::get_field(double x, double y, double z, double t) const {
  return evaluate<double>(x, y, z, t);
}

template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
template class RF_FieldMap_1d<ComplexMesh1d_CINT>;
