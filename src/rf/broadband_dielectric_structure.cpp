/*
 * Holds a time series of field meshes and interpolates it in space and time. The constructor
 * converts metres to millimetres, and resize lays out the slice times and zeroed slices that
 * set_field_n then fills one by one. get_field rejects points by time, then by window, then by
 * transverse extent, before it samples one or two slices and adds the static fields. Changing the
 * slice count or filling slices alters the vectors that get_field reads without a lock, so set-up
 * has to finish before tracking starts.
 */
#include "rf/broadband_dielectric_structure.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "beam/work_bounds.hpp"
#include "runtime/failure.hpp"

BroadbandDielectricStructure::BroadbandDielectricStructure(double x0_m, double y0_m, double hx_m, double hy_m,
                                                           double hz_m, double length_m, double t0_mm,
                                                           double t1_mm, std::size_t N, double P_map_,
                                                           double P_actual_)
    : x0(x0_m * ZLV::mm_per_m),
      y0(y0_m * ZLV::mm_per_m),
      hx(hx_m * ZLV::mm_per_m),
      hy(hy_m * ZLV::mm_per_m),
      hz(hz_m * ZLV::mm_per_m),
      z1(length_m * ZLV::mm_per_m),
      t0(t0_mm),
      t1(t1_mm),
      P_map(P_map_),
      P_actual(P_actual_) {
  ZLV::require_spacing("BroadbandDielectricStructure", "hx", hx_m);
  ZLV::require_spacing("BroadbandDielectricStructure", "hy", hy_m);
  ZLV::require_spacing("BroadbandDielectricStructure", "hz", hz_m);
  update_scale();
  resize(N);
}

// Field goes with the square root of power: P_actual four times P_map doubles the sampled field.
void BroadbandDielectricStructure::update_scale() { field_scale = std::sqrt(P_actual / P_map); }

void BroadbandDielectricStructure::resize(std::size_t N) {
  // A count beyond the machine's memory fails at once (std::bad_alloc, the
  // reason printed) instead of growing until the system ends the process.
  if (N > slices.size())
    ZLV::require_memory(N, sizeof(Field_slice) + 6 * 64 * sizeof(double) + sizeof(double),
                        "BroadbandDielectricStructure::resize()", "slices");
  // The new times first, then the slices (a failed growth of a vector of
  // nothrow-movable records leaves it as it was), then the counts.
  std::vector<double> times(N, t0);
  // With N = 5, t0 = 0 and t1 = 8 there are 4 intervals, so the times are 0, 2, 4, 6, 8 and dt is
  // 2.
  const std::size_t intervals = N > 1 ? N - 1 : 0;
  for (std::size_t i = 1; i < N; ++i)
    times[i] = t0 + static_cast<double>(i) * (t1 - t0) / static_cast<double>(intervals);
  slices.resize(N);
  slice_times.swap(times);
  dt = intervals > 0 ? (t1 - t0) / static_cast<double>(intervals) : 0;
  // The count is capped at INT_MAX before the cast, which could not represent a larger value.
  set_nsteps(intervals > 0 ? static_cast<int>(std::min<std::size_t>(intervals, INT_MAX)) : 1);
}

void BroadbandDielectricStructure::set_field_n(std::size_t n, Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez,
                                               Mesh3d const& Bx, Mesh3d const& By, Mesh3d const& Bz) {
  if (n >= slices.size())
    ZLV::fail_value(
        "first you need to call the method 'resize(N)', where 'N' is the\n       total number of time slices "
        "needed");
  Field_slice slice{Ex, Ey, Ez, Bx, By, Bz};  // copies made before anything changes
  slices[n] = std::move(slice);
}

void BroadbandDielectricStructure::set_length(double L_m) {
  double extent = 0;  // mm, the whole longitudinal range of the mesh
  // Nodes bound the range, so 11 nodes 2 mm apart span 20 mm, not 22.
  if (!slices.empty() && slices[0].Ex.size3() > 0) extent = static_cast<double>(slices[0].Ex.size3() - 1) * hz;
  if (L_m < 0) {
    z0 = 0;
    z1 = extent;
  } else {
    // z0 stays put: with z0 = 5 mm, a 20 mm mesh and L_m = 0.05, z1 becomes min(55, 20) = 20 and
    // the length 15 mm.
    z1 = std::min(ZLV::mm_per_m * L_m + z0, extent);
  }
}

Element::Field BroadbandDielectricStructure::get_field(double x_mm, double y_mm, double z_mm, double t_mm) const {
  const std::size_t N = slices.size();
  if (N == 0) return {static_E, static_B};
  if (N > 1 && (t_mm < slice_times.front() || t_mm > slice_times.back())) {
    const StaticVector<3> lost(std::numeric_limits<double>::quiet_NaN());
    return {lost, lost};
  }
  const double zp = z0 + z_mm;  // mm, on the mesh
  // set_z0 accepts negative values, so a point inside the window can still lie before the mesh; zp
  // < 0 catches it. The zero returned here leaves out the static fields too.
  if (z_mm < 0 || z_mm > z1 - z0 || zp < 0 || zp > z1) return {};
  const double u = (x_mm - x0) / hx, v = (y_mm - y0) / hy, w = zp / hz;
  TMesh3d_LINT<double> const& extent = slices[0].Ex;
  // Subtracting 1 after the conversion to double keeps an empty mesh from wrapping around: its
  // limit is -1, so every point counts as outside.
  if (u < 0 || v < 0 || u > static_cast<double>(extent.size1()) - 1 || v > static_cast<double>(extent.size2()) - 1)
    return {};
  auto sample = [u, v, w](Field_slice const& s) {
    return Field{{s.Ex(u, v, w), s.Ey(u, v, w), s.Ez(u, v, w)}, {s.Bx(u, v, w), s.By(u, v, w), s.Bz(u, v, w)}};
  };
  if (N == 1) {
    const Field a = sample(slices[0]);
    return {static_E + a.first * field_scale, static_B + a.second * field_scale};
  }
  // The interval [t_lo, t_lo+1] holding t; lo stays within 0 .. N - 2.
  std::size_t lo = 0, hi = N - 1;
  // Bisection keeps slice_times[lo] <= t_mm. For times 0, 2, 4, 6, 8 and t_mm = 5, lo goes 0, 2
  // and hi 4, 3, giving f = (5 - 4)/2 = 0.5; t_mm = 8 ends at lo = 3 with f = 1, exactly the last
  // slice.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (t_mm < slice_times[mid])
      hi = mid;
    else
      lo = mid;
  }
  const Field a = sample(slices[lo]), b = sample(slices[lo + 1]);
  const double f = (t_mm - slice_times[lo]) / dt;
  return {static_E + (a.first + (b.first - a.first) * f) * field_scale,
          static_B + (a.second + (b.second - a.second) * f) * field_scale};
}
