#include "fieldmaps/static_magnetic_field_map_1d.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fieldmaps/on_axis_jet.hpp"
#include "numerics/mesh_checks.hpp"
#include "runtime/constants.hpp"
#include "runtime/interrupt.hpp"

namespace {

// A step count the schedule can hold for a map of n >= 1 nodes: its n - 1 cells.
int cell_count(std::size_t n) { return int(std::min<std::size_t>(n - 1, INT_MAX)); }

// The passes of one smoothing between two interrupt checks.
constexpr unsigned long passes_per_check = 64;

}  // namespace

template <class Mesh>
Static_Magnetic_FieldMap_1d<Mesh>::Static_Magnetic_FieldMap_1d() : Bz_unsmoothed(4), Bz(4) {}

template <class Mesh>
Static_Magnetic_FieldMap_1d<Mesh>::Static_Magnetic_FieldMap_1d(Mesh1d const& Bz_T, double hz_m, double length_m)
    : Bz_unsmoothed((ZLV::require_nonempty_mesh("Static_Magnetic_FieldMap_1d", "Bz", Bz_T), Bz_T)),
      Bz(Bz_T) {
  ZLV::require_spacing("Static_Magnetic_FieldMap_1d", "hz", hz_m);
  set_spacing(hz_m * ZLV::mm_per_m);
  set_nsteps(cell_count(Bz.size1()));
  set_length(length_m);
}

template <class Mesh>
void Static_Magnetic_FieldMap_1d<Mesh>::set_spacing(double hz_mm) {
  hz = hz_mm;
  per_hz[0] = 1 / hz;
  per_hz[1] = per_hz[0] * per_hz[0];
  per_hz[2] = per_hz[1] * per_hz[0];
}

template <class Mesh>
void Static_Magnetic_FieldMap_1d<Mesh>::set_length(double L_m) {
  z1 = L_m < 0 ? double(Bz.size1() - 1) * hz : z0 + L_m * ZLV::mm_per_m;
}

template <class Mesh>
void Static_Magnetic_FieldMap_1d<Mesh>::set_smooth(unsigned long n) {
  // Built aside and swapped in at the end, so that an interrupt leaves the
  // map as it was.
  Mesh result(Bz_unsmoothed);
  const std::size_t N = result.size1();
  if (N >= 3 && n > 0) {
    // The passes are linear with fixed ends and settle, in floating point, on
    // a fixed point or a cycle of two states; once one is met the remaining
    // passes are known without running them (a huge n ends at once there).
    std::vector<double> older(result.begin(), result.end()), cur(older), next(older);
    auto same = [N](std::vector<double> const& a, std::vector<double> const& b) {
      for (std::size_t j = 1; j + 1 < N; ++j)
        if (!(a[j] == b[j] && std::signbit(a[j]) == std::signbit(b[j]))) return false;
      return true;
    };
    for (unsigned long pass = 0; pass < n; ++pass) {
      if (pass % passes_per_check == 0) ZLV::check_interrupt();
      for (std::size_t j = 1; j + 1 < N; ++j) next[j] = (cur[j - 1] + cur[j + 1]) / 2;
      if (same(next, cur)) break;  // every later pass gives cur again
      if (pass > 0 && same(next, older)) {
        // next, cur, next, ...: an even number of passes left ends on next.
        if ((n - pass - 1) % 2 == 0) cur.swap(next);
        break;
      }
      older.swap(cur);
      cur.swap(next);
    }
    std::copy(cur.begin(), cur.end(), result.begin());
  }
  Bz.swap(result);
}

template <class Mesh>
Element::Field Static_Magnetic_FieldMap_1d<Mesh>::get_field(double x_mm, double y_mm, double z_mm, double) const {
  const double zm = z0 + z_mm;
  if (z_mm < 0 || z_mm > z1 - z0 || zm < 0 || zm > z1) return {};
  const double s = zm / hz;
  Field field{StaticVector<3>(), static_Bfield};
  StaticVector<3>& B = field.second;
  // Beyond the nodes (or at a node index that is not a number) only the
  // static field remains; inside, hz is a finite non-zero spacing.
  const std::size_t n = Bz.size1();
  if (!(s >= 0 && s <= double(n) - 1)) return field;
  // The linear map's slope is the mean of its two intervals' on the nodes
  // that the default steps end on (on_axis_jet.hpp).
  const Jet1d<double> J = ZLV::on_axis_jet(Bz, s);
  const double B0 = J.value;
  if (x_mm == 0 && y_mm == 0) {
    B[2] += B0;
    if (std::isnan(B0)) field.first = StaticVector<3>(std::numeric_limits<double>::quiet_NaN());
    return field;
  }
  const double r2 = x_mm * x_mm + y_mm * y_mm;
  // The derivatives per mm: T/mm, T/mm^2, T/mm^3.
  const double d1 = J.d1 * per_hz[0], d2 = J.d2 * per_hz[1], d3 = J.d3 * per_hz[2];
  const double Bz_r = B0 - r2 / 4 * d2;     // Bz off the axis
  const double G = -d1 / 2 + r2 / 16 * d3;  // Br/r
  B[0] += x_mm * G;
  B[1] += y_mm * G;
  B[2] += Bz_r;
  if (std::isnan(Bz_r)) field.first = StaticVector<3>(std::numeric_limits<double>::quiet_NaN());
  return field;
}

template class Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
template class Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;
