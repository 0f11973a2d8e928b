#include "fieldmaps/rf_field_map_1d.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "beam/beam.hpp"
#include "beam/work_bounds.hpp"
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
  set_nsteps(static_cast<int>(std::min<std::size_t>(Ez_V_m.size1() - 1, std::numeric_limits<int>::max())));
  set_length(length_m);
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

template <class MESH>
RF_Field::ComplexField RF_FieldMap_1d<MESH>::paraxial_field(Complex E, Complex E1, Complex E2, Complex E3,
                                                            double kappa, double d_omega, double x, double y,
                                                            StaticVector<3> const& sB) {
  ComplexField f;
  if (x == 0 && y == 0) {
    f.first[2] = E;
  } else {
    const double r2 = x * x + y * y;
    const Complex GE = E3 * (r2 / 16) + E1 * (kappa * r2 / 16 - 0.5);
    f.first[0] = GE * x;
    f.first[1] = GE * y;
    f.first[2] = E * (1 - kappa * r2 / 4) - E2 * (r2 / 4);
    // i d omega/c times the bracket: (a + i b) i = (-b + i a).
    const Complex bracket = (E * (0.5 - kappa * r2 / 16) - E2 * (r2 / 16)) * (d_omega / ZLV::clight);
    const Complex GB(-bracket.im, bracket.re);
    f.second[0] = GB * (-y);
    f.second[1] = GB * x;
  }
  f.second[0] += sB[0];
  f.second[1] += sB[1];
  f.second[2] += sB[2];
  return f;
}

template <class MESH>
RF_Field::ComplexField RF_FieldMap_1d<MESH>::get_field_complex(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) warn_unset_t0();
  const double zm = z0 + z;  // mm on the map
  if (!(z >= 0 && z <= z1 - z0 && zm >= 0 && zm <= z1)) return {};
  const double d_omega = direction * omega;
  const Complex F = scale * unit_phasor(d_omega * (t - get_t0()));
  const double s = zm / hz;
  if (x == 0 && y == 0) return paraxial_field(F * Ez(s), {}, {}, {}, 0, 0, 0, 0, static_B);
  const double kappa = direction != 0 ? omega * omega : 0;
  return paraxial_field(F * Ez(s), F * (Ez.deriv(s) / hz), F * (Ez.deriv2(s) / (hz * hz)),
                        F * (Ez.deriv3(s) / (hz * hz * hz)), kappa, d_omega, x, y, static_B);
}

template <class MESH>
Element::Field RF_FieldMap_1d<MESH>::get_field(double x, double y, double z, double t) const {
  return rf_structure::real_part(get_field_complex(x, y, z, t));
}

template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
template class RF_FieldMap_1d<ComplexMesh1d_CINT>;
