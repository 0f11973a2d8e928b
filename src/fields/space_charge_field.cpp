/*
 * Finds the electric and magnetic field that a bunch of charged particles makes by its own charge.
 * Construction scans the bunch, lays a box around it, deposits charge and velocity in the
 * laboratory, then cuts the beta_z range into slices. A slice goes through select_slice,
 * rest_frame_velocities, centroids, far_field_moments and slice_potentials in that order, because
 * the later steps read what the earlier ones left in the Vz_slice and the shared SliceWork.
 * Queries read the stored result: inside the box get_field differentiates the slice potentials and
 * boosts the fields back, outside it sums multipole moments or charged nodes.
 */
#include "fields/space_charge_field.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "beam/bunch6dt.hpp"
#include "beam/safe_norms.hpp"
#include "elements/visitor.hpp"
#include "fields/four_current_deposit.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "fields/near_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// eps0/e in e/(V m) times 1e-6 m^2/mm^2: a charge in e over a squared
// distance in mm^2, divided by it, is a field in V/m.  The potentials hold
// 1/(4 pi) already (the Green's function); the far-field series do not.
constexpr double eps0_e = ZLV::eps0 * ZLV::C * 1e-6;
constexpr double eps0_e_c = eps0_e * ZLV::clight;  // c B (e/mm^2) -> B in T
constexpr double four_pi_eps0_e = 2 * ZLV::two_pi * eps0_e;
constexpr double two_pi_eps0_e = ZLV::two_pi * eps0_e;

// Smallest box side (mm): an axis on which every alive particle has one
// coordinate still gets a mesh of finite spacing.
constexpr double minimum_box = 0.001;

using T3 = TPSA<3, 5>;
using T2 = TPSA<2, 5>;
// A polynomial of degree 5 has C(8,3) = 56 coefficients in three variables and C(7,2) = 21 in two;
// get_field pairs them one to one with the stored moments.
static_assert(T3::M == 56 && T2::M == 21, "moment tables of fifth order");

// Laboratory velocity (units of c); zero for a record without mass and momentum.
inline StaticVector<3> velocity(ParticleT const& p) {
  // E is the energy from mass and momentum, so P/E is a velocity: mass 3 and Pz 4 give E = 5 and
  // beta_z = 0.8.
  const double E = ZLV::norm4(p.mass, p.Px, p.Py, p.Pz);
  if (E == 0) return {};
  return {p.Px / E, p.Py / E, p.Pz / E};
}

}  // namespace

// The alive particles of one velocity slice: beta_z in [lo, hi), the last
// slice [lo, hi]; every alive particle when select_all is set.  Tested on the
// particle's cached beta_z.
struct SpaceCharge_Field::Vz_selector_struct {
  double beta_z_min = 0, beta_z_max = 0;
  bool select_all = true;
  bool closed_above = true;
  bool operator()(bool alive, double bz) const {
    if (!alive) return false;
    if (select_all) return true;
    // Half-open slices give a particle on a shared edge to one slice: with edges 0.4, 0.5, 0.6 a
    // beta_z of 0.5 goes to the second. The last slice is closed, or the fastest particle would be
    // lost.
    return bz >= beta_z_min && (closed_above ? bz <= beta_z_max : bz < beta_z_max);
  }
};

namespace {

// Particles failing this add nothing to the meshes, centroids or moments, yet select_slice still
// weights their velocity by N when Q alone is zero.
inline bool deposits(ParticleT const& p) { return p.Q != 0 && p.N != 0; }

// Rest-frame fields of a slice moving with b, added to the laboratory sums.
inline void add_boosted(StaticVector<3> const& b, double g, StaticVector<3> const& Ep, StaticVector<3> const& cBp,
                        StaticVector<3>& E, StaticVector<3>& cB) {
  StaticVector<3> El, cBl;
  boost_to_laboratory(b, g, Ep, cBp, El, cBl);
  E += El;
  cB += cBl;
}

// Fractional node index of an offset inside [0, L]: rounding of d/h cannot
// carry a point on the upper face past the last node.
inline double node_index(double d, double h, std::size_t n) { return std::min(d / h, double(n) - 1.0); }

// x^0 .. x^5.
inline void powers(double x, double p[6]) {
  p[0] = 1;
  for (int e = 1; e < 6; ++e) p[e] = p[e - 1] * x;
}

}  // namespace

// Seconds since the last call, for the phase times.
class SpaceCharge_Field::PhaseClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - last).count();
    last = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

SpaceCharge_Field::SpaceCharge_Field() = default;

SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const& bunch, std::size_t Nx_, std::size_t Ny_, std::size_t Nz_,
                                     std::size_t velocity_slices_)
    : Nx(Nx_ == 0 ? 16 : Nx_), Ny(Ny_ == 0 ? 16 : Ny_), Nz(Nz_ == 0 ? 16 : Nz_), velocity_slices(velocity_slices_) {
  // The spacing is the box side over N - 1, so a single node would mean dividing by zero. A count
  // of 0 has become 16 by now.
  if (Nx == 1 || Ny == 1 || Nz == 1)
    ZLV::fail("SpaceCharge_Field: a mesh needs at least 2 nodes on every axis (got " + std::to_string(Nx) + " x " +
              std::to_string(Ny) + " x " + std::to_string(Nz) + ")");
  Q_mesh = TMesh3d_CINT<double>(Nx, Ny, Nz);
  V_mesh = TMesh3d_CINT<StaticVector<3>>(Nx, Ny, Nz);
  init_field_from_bunch(bunch);
}

// What the construction learns of the bunch in one pass, and the scratch
// its slices share.
struct SpaceCharge_Field::BunchScan {
  std::vector<StaticVector<3>> beta;  // laboratory velocities of the alive particles
  // One byte per particle: parts of a parallel loop write neighbouring entries at once, which the
  // packed bits of a vector of bool would turn into a data race.
  std::vector<unsigned char> alive;
  double lo[3], hi[3];                // extent of the alive particles, mm
  double bz_lo, bz_hi;                // their beta_z range
  std::size_t n_alive = 0;
};

struct SpaceCharge_Field::SliceWork {
  std::vector<unsigned char> selected;      // alive and in the slice
  std::vector<StaticVector<3>> rest_velocity;
  std::optional<MeshConvolution> conv;       // made with the first slice that needs it
  TMesh3d<StaticVector<4>> currents{0, 0, 0};  // (q, q b'x, q b'y, q b'z) per node, rest frame
  FourCurrentDeposit binned;
};

void SpaceCharge_Field::init_field_from_bunch(Bunch6dT const& bunch) {
  empty_bunch = bunch.size() == 0;
  if (empty_bunch) return;
  PhaseClock clock;
  const BunchScan scan = scan_bunch(bunch);
  set_box(scan);
  times.box += clock.lap();
  if (scan.n_alive == 0) return;  // nothing deposited, no slice

  deposit_laboratory(bunch, scan);
  times.lab_deposits += clock.lap();

  const std::vector<double> bounds = slice_bounds(scan);
  slices.assign(bounds.size() - 1, Vz_slice());
  SliceWork work;
  work.selected.resize(bunch.size());
  work.rest_velocity.resize(bunch.size());
  for (std::size_t s = 0; s < slices.size(); ++s) {
    Vz_selector_struct sel;
    sel.beta_z_min = bounds[s];
    sel.beta_z_max = bounds[s + 1];
    sel.select_all = velocity_slices == 1;
    sel.closed_above = s + 1 == slices.size();
    Vz_slice& slice = slices[s];
    // A skipped slice stays marked empty, which get_field tests. It takes no lap, so its selection
    // time is counted with the next slice that is kept.
    if (!select_slice(bunch, scan, sel, slice, work)) continue;
    rest_frame_velocities(scan, slice, work);
    centroids(bunch, slice, work);
    times.slicing += clock.lap();
    far_field_moments(bunch, slice, work);
    times.moments += clock.lap();
    slice_potentials(bunch, slice, work, clock);
  }
}

SpaceCharge_Field::BunchScan SpaceCharge_Field::scan_bunch(Bunch6dT const& bunch) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = bunch.size();
  // Starting from infinities, the first particle replaces both ends, and a part that saw no alive
  // particle leaves the merged range unchanged.
  struct Extent {
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    double bz_lo = inf, bz_hi = -inf;
    std::size_t alive = 0;
    std::size_t bad = std::numeric_limits<std::size_t>::max();  // first alive record with a non-finite coordinate
  };
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<Extent> extents(threads);
  BunchScan scan;
  scan.beta.resize(n);
  scan.alive.resize(n);
  ZLV::parallel_for(n, threads, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    Extent& e = extents[part];
    for (std::size_t i = i0; i < i1; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      scan.alive[i] = p.is_valid();
      if (!scan.alive[i]) continue;
      scan.beta[i] = velocity(p);
      const double r[3] = {p.X, p.Y, p.Z};
      if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]) && std::isfinite(p.Px) &&
            std::isfinite(p.Py) && std::isfinite(p.Pz))) {
        // Recorded here and reported after the loop: the smallest index over the parts does not
        // depend on how the bunch was split among threads.
        e.bad = std::min(e.bad, i);
        continue;
      }
      ++e.alive;
      for (int a = 0; a < 3; ++a) {
        e.lo[a] = std::min(e.lo[a], r[a]);
        e.hi[a] = std::max(e.hi[a], r[a]);
      }
      const double bz = scan.beta[i][2];
      if (bz < e.bz_lo) e.bz_lo = bz;
      if (bz > e.bz_hi) e.bz_hi = bz;
    }
  });
  Extent all;
  for (Extent const& e : extents) {
    all.bad = std::min(all.bad, e.bad);
    all.alive += e.alive;
    for (int a = 0; a < 3; ++a) {
      all.lo[a] = std::min(all.lo[a], e.lo[a]);
      all.hi[a] = std::max(all.hi[a], e.hi[a]);
    }
    if (e.bz_lo < all.bz_lo) all.bz_lo = e.bz_lo;
    if (e.bz_hi > all.bz_hi) all.bz_hi = e.bz_hi;
  }
  if (all.bad != std::numeric_limits<std::size_t>::max()) {
    ParticleT const& p = bunch.get_particle(all.bad);
    ZLV::fail("SpaceCharge_Field: alive particle " + std::to_string(all.bad) +
              " has a non-finite coordinate (X, Px, Y, Py, Z, Pz) = (" + std::to_string(p.X) + ", " +
              std::to_string(p.Px) + ", " + std::to_string(p.Y) + ", " + std::to_string(p.Py) + ", " +
              std::to_string(p.Z) + ", " + std::to_string(p.Pz) + ")");
  }
  for (int a = 0; a < 3; ++a) {
    scan.lo[a] = all.lo[a];
    scan.hi[a] = all.hi[a];
  }
  scan.bz_lo = all.bz_lo;
  scan.bz_hi = all.bz_hi;
  scan.n_alive = all.alive;
  return scan;
}

void SpaceCharge_Field::set_box(BunchScan const& scan) {
  const std::size_t nodes[3] = {Nx, Ny, Nz};
  double origin[3], spacing[3], box[3];
  for (int a = 0; a < 3; ++a) {
    // The extent grows by 10 %, half on each side: particles from -2 to 2 mm give L = 4.4 and an
    // origin at -2.2, and 12 nodes then lie 0.4 mm apart.
    double L = 1.1 * (scan.hi[a] - scan.lo[a]);
    // A flat axis has L = 0: its spacing would be zero and the node index 0/0.
    if (scan.n_alive > 0 && !(L >= minimum_box)) L = minimum_box;
    box[a] = L;
    origin[a] = (scan.hi[a] + scan.lo[a]) / 2 - L / 2;
    spacing[a] = L / double(nodes[a] - 1);
  }
  x0 = origin[0], y0 = origin[1], z0 = origin[2];
  hx = spacing[0], hy = spacing[1], hz = spacing[2];
  Lx = box[0], Ly = box[1], Lz = box[2];
}

void SpaceCharge_Field::deposit_laboratory(Bunch6dT const& bunch, BunchScan const& scan) {
  Q_mesh.set_zero();
  TMesh3d<StaticVector<3>> J(Nx, Ny, Nz);
  // A serial loop: nearby particles add to the same nodes, so plain parallel deposits would race.
  // J collects charge times velocity at the same points as the charge.
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    ParticleT const& p = bunch.get_particle(i);
    if (!scan.alive[i] || !deposits(p)) continue;
    const double q = p.Q * p.N;
    const double u = (p.X - x0) / hx, v = (p.Y - y0) / hy, w = (p.Z - z0) / hz;
    Q_mesh.deposit(q, u, v, w);
    J.deposit(q * scan.beta[i], u, v, w);
  }
  ZLV::parallel_for(Nx, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          const double q = Q_mesh(i, j, k);
          // Charge-weighted mean velocity: charges 1 and 3 on one spot with beta_z 0.2 and 0.6
          // give (0.2 + 1.8)/4 = 0.5. Nodes without net charge get zero instead of a division by
          // zero.
          V_mesh(i, j, k) = q != 0 ? J(i, j, k) / q : StaticVector<3>();
        }
  });
}

std::vector<double> SpaceCharge_Field::slice_bounds(BunchScan const& scan) const {
  // Edges b_0 .. b_n of n slices, the outer ones exactly the range.
  if (scan.bz_lo == scan.bz_hi) return {scan.bz_lo, scan.bz_hi};
  // Edges are weighted means of the two ends: 0.90 to 0.99 in 3 slices gives 0.90, 0.93, 0.96,
  // 0.99.
  const std::size_t count = velocity_slices;
  std::vector<double> bounds(count + 1);
  for (std::size_t s = 0; s <= count; ++s)
    bounds[s] = (double(count - s) * scan.bz_lo + double(s) * scan.bz_hi) / double(count);
  if (count > 0) {
    // Rounding in the formula could pull an outer edge inside the range, and the slowest or
    // fastest particle would then belong to no slice.
    bounds.front() = scan.bz_lo;
    bounds.back() = scan.bz_hi;
  }
  return bounds;
}

bool SpaceCharge_Field::select_slice(Bunch6dT const& bunch, BunchScan const& scan, Vz_selector_struct const& sel,
                                     Vz_slice& slice, SliceWork& work) const {
  const std::size_t n = bunch.size();
  ZLV::parallel_for(n, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) work.selected[i] = sel(scan.alive[i] != 0, scan.beta[i][2]);
  });
  // Mean velocity, on the calling thread in particle order.
  double sum_N = 0, sum_Nbz = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!work.selected[i]) continue;
    const double N = bunch.get_particle(i).N;
    sum_N += N;
    sum_Nbz += N * scan.beta[i][2];
    any = any || N != 0;
  }
  slice.empty = !any;
  if (slice.empty) return false;
  // The slice frame moves along z only; transverse motion stays in the rest-frame velocities. N =
  // 1 at 0.6 and N = 3 at 0.8 give beta 0.75 and gamma 1.51.
  slice.beta = StaticVector<3>(0.0, 0.0, sum_N != 0 ? sum_Nbz / sum_N : 0.0);
  slice.gamma = 1 / std::sqrt(1 - norm2(slice.beta));
  return true;
}

// Reads the selection and the mean velocity set by select_slice. Velocities of particles outside
// the slice are cleared, so nothing from the previous slice remains.
void SpaceCharge_Field::rest_frame_velocities(BunchScan const& scan, Vz_slice const& slice, SliceWork& work) const {
  const StaticVector<3> bs = slice.beta;
  const double bs2 = norm2(bs), g = slice.gamma;
  ZLV::parallel_for(scan.beta.size(), [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      if (!work.selected[i])
        work.rest_velocity[i] = StaticVector<3>();
      else
        work.rest_velocity[i] = bs2 == 0 ? scan.beta[i] : rest_frame_velocity(scan.beta[i], bs, bs2, g);
    }
  });
}

void SpaceCharge_Field::centroids(Bunch6dT const& bunch, Vz_slice& slice, SliceWork const& work) const {
  // On the calling thread; the plane of a particle is its z node rounded
  // (halves away from zero), inside 0 .. Nz-1 for every particle of the box.
  StaticVector<3> centroid;
  double total = 0;
  slice.centroids_2d.assign(Nz, StaticVector<2>());
  // Turns the sums of charge times position into centroids below: charges 1 at x = 0 and 3 at x =
  // 4 give 12/4 = 3. A plane without depositing particles keeps (0, 0).
  std::vector<double> plane_charge(Nz, 0.0);
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    ParticleT const& p = bunch.get_particle(i);
    if (!work.selected[i] || !deposits(p)) continue;
    const double q = p.Q * p.N;
    centroid += q * StaticVector<3>(p.X, p.Y, p.Z);
    total += q;
    const double k = plane_of(p.Z);
    if (k >= 0 && k < double(Nz)) {
      slice.centroids_2d[std::size_t(k)] += q * StaticVector<2>(p.X, p.Y);
      plane_charge[std::size_t(k)] += q;
    }
  }
  if (total != 0) centroid /= total;
  slice.centroid = centroid;
  for (std::size_t k = 0; k < Nz; ++k)
    if (plane_charge[k] != 0) slice.centroids_2d[k] /= plane_charge[k];
}

void SpaceCharge_Field::far_field_moments(Bunch6dT const& bunch, Vz_slice& slice, SliceWork const& work) const {
  // Moments of the offsets from each particle to the centroid (the field
  // point sees a source at r_p as K(r - r_p) = K(a - s)), in private copies
  // per part summed in part order.
  const std::size_t n = bunch.size();
  const std::size_t parts = ZLV::threads_for_call();
  const double g = slice.gamma;
  // Slow slices get 3-D moments in the rest frame, fast ones a set of 2-D moments per z plane.
  // get_field branches on the same threshold, so the two tests must agree.
  if (g < gamma_threshold) {
    const StaticVector<3> centroid = slice.centroid;
    std::vector<std::array<StaticVector<4>, T3::M>> copies(parts);
    std::vector<double> radii(parts, 0.0);
    ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
      std::array<StaticVector<4>, T3::M>& m = copies[part];
      for (std::size_t i = i0; i < i1; ++i) {
        ParticleT const& p = bunch.get_particle(i);
        if (!work.selected[i] || !deposits(p)) continue;
        const double q = p.Q * p.N;
        // The offset is centroid minus particle, so field point minus particle is (field point -
        // centroid) + s, and s is the step in the Taylor series of get_field. z is stretched by g
        // into the rest frame.
        const double sx = centroid[0] - p.X, sy = centroid[1] - p.Y, sz = g * (centroid[2] - p.Z);
        radii[part] = std::max(radii[part], std::hypot(sx, sy, sz));
        double px[6], py[6], pz[6];
        powers(sx, px);
        powers(sy, py);
        powers(sz, pz);
        const StaticVector<3>& b = work.rest_velocity[i];
        for (std::size_t k = 0; k < T3::M; ++k) {
          const auto& e = T3::E[k];
          // The exponents of term k select the powers: (1, 0, 2) at s = (2, 5, 3) gives 2 * 1 * 9
          // = 18 times q.
          const double w = q * (px[int(e[0])] * py[int(e[1])] * pz[int(e[2])]);
          m[k] += StaticVector<4>(w, w * b[0], w * b[1], w * b[2]);
        }
      }
    });
    slice.moments_3d.assign(copies[0].begin(), copies[0].end());
    for (std::size_t part = 1; part < parts; ++part)
      for (std::size_t k = 0; k < T3::M; ++k) slice.moments_3d[k] += copies[part][k];
    slice.radius = *std::max_element(radii.begin(), radii.end());
    return;
  }
  std::vector<std::vector<std::array<double, T2::M>>> copies(parts);
  ZLV::parallel_for(n, parts, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    std::vector<std::array<double, T2::M>>& m = copies[part];
    m.assign(Nz, std::array<double, T2::M>{});
    for (std::size_t i = i0; i < i1; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!work.selected[i] || !deposits(p)) continue;
      const double k = plane_of(p.Z);
      if (!(k >= 0 && k < double(Nz))) continue;
      const StaticVector<2>& c = slice.centroids_2d[std::size_t(k)];
      const double q = p.Q * p.N;
      double px[6], py[6];
      powers(c[0] - p.X, px);
      powers(c[1] - p.Y, py);
      std::array<double, T2::M>& plane = m[std::size_t(k)];
      for (std::size_t j = 0; j < T2::M; ++j) {
        const auto& e = T2::E[j];
        // Charge moments suffice here: get_field derives B of a fast slice from beta and E,
        // without currents.
        plane[j] += q * (px[int(e[0])] * py[int(e[1])]);
      }
    }
  });
  slice.moments_2d.assign(Nz, std::array<double, T2::M>{});
  for (std::size_t part = 0; part < parts; ++part) {
    if (copies[part].empty()) continue;  // a part that had no items
    for (std::size_t k = 0; k < Nz; ++k)
      for (std::size_t j = 0; j < T2::M; ++j) slice.moments_2d[k][j] += copies[part][k][j];
  }
}

void SpaceCharge_Field::slice_potentials(Bunch6dT const& bunch, Vz_slice& slice, SliceWork& work,
                                         PhaseClock& clock) {
  // The four-potential of the slice at rest: the Green's function for the
  // rest-frame spacing (hx, hy, g hz), four convolutions sharing it.
  if (!work.conv) {
    work.conv.emplace(Nx, Ny, Nz);
    work.currents = TMesh3d<StaticVector<4>>(Nx, Ny, Nz);
  }
  MeshConvolution& conv = *work.conv;
  const double g = slice.gamma;
  // Lengths along z are g times longer in the rest frame, so nodes 0.1 mm apart stand 0.5 mm apart
  // for g = 5. The mesh has to be filled before it is transformed, and again for a slice with
  // another g.
  GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), conv.green_mesh(), hx, hy, g * hz, 0.0);
  conv.transform_green();
  times.green += clock.lap();
  // Every alive particle lies inside the box (its 5 % margins): the
  // positions are clamped only against rounding.
  auto node = [](double d, double h, std::size_t n) { return std::fmin(std::fmax(d / h, 0.0), double(n - 1)); };
  // Binning takes the transverse node position; returning false leaves the particle out of the
  // binned order, so the deposit below needs no test of its own.
  work.binned.bin(bunch.size(), Nx, Ny, Nz, [&](std::size_t i, double& u, double& v) {
    ParticleT const& p = bunch.get_particle(i);
    if (!work.selected[i] || !deposits(p)) return false;
    u = node(p.X - x0, hx, Nx);
    v = node(p.Y - y0, hy, Ny);
    return true;
  });
  // order() leads from a binned entry back to the particle. The z index uses laboratory lengths:
  // offset and spacing both stretch by g, so d/h is the same in either frame.
  work.binned.deposit(work.currents, [&](std::size_t e, auto&& add) {
    ParticleT const& p = bunch.get_particle(work.binned.order()[e]);
    const double q = p.Q * p.N;
    const StaticVector<3>& b = work.rest_velocity[work.binned.order()[e]];
    add(node(p.X - x0, hx, Nx), node(p.Y - y0, hy, Ny), node(p.Z - z0, hz, Nz),
        StaticVector<4>(q, q * b[0], q * b[1], q * b[2]));
  });
  far_field_nodes(slice, work.currents);
  times.deposits += clock.lap();
  slice.potentials = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
  conv.convolve_cells(work.currents, slice.potentials);
  times.convolutions += clock.lap();
}

void SpaceCharge_Field::far_field_nodes(Vz_slice& slice, TMesh3d<StaticVector<4>> const& currents) const {
  slice.node_positions.clear();
  slice.node_sources.clear();
  const double g = slice.gamma;
  if (g < gamma_threshold) {
    // The charged nodes, for the far field beside the slice.
    for (std::size_t i = 0; i < Nx; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          StaticVector<4> const& c = currents(i, j, k);
          // Opposite charges can cancel on a node while their currents do not, so a node is
          // dropped only when the four components are zero.
          if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) continue;
          slice.node_positions.push_back({x0 + double(i) * hx, y0 + double(j) * hy, g * (z0 + double(k) * hz)});
          slice.node_sources.push_back(c);
        }
    return;
  }
  // The charged nodes plane by plane, for the line-charge field beside it.
  slice.plane_first.assign(Nz + 1, 0);
  slice.plane_radius.assign(Nz, 0.0);
  for (std::size_t k = 0; k < Nz; ++k) {
    // Nodes of plane k occupy plane_first[k] up to but not including plane_first[k + 1]: with 3, 0
    // and 2 nodes in three planes the entries are 0, 3, 3, 5. z is the outer loop to keep a plane
    // contiguous.
    slice.plane_first[k] = slice.node_positions.size();
    const StaticVector<2>& c2 = slice.centroids_2d[k];
    for (std::size_t i = 0; i < Nx; ++i)
      for (std::size_t j = 0; j < Ny; ++j) {
        StaticVector<4> const& c = currents(i, j, k);
        if (c[0] == 0) continue;
        const double X = x0 + double(i) * hx, Y = y0 + double(j) * hy;
        slice.node_positions.push_back({X, Y, 0.0});
        slice.node_sources.push_back(c);
        slice.plane_radius[k] = std::max(slice.plane_radius[k], std::hypot(X - c2[0], Y - c2[1]));
      }
  }
  slice.plane_first[Nz] = slice.node_positions.size();
}

void SpaceCharge_Field::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void SpaceCharge_Field::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }

// Adds up the slices at a laboratory point in mm; the unnamed last argument has no effect. Inside
// the box the sums are scaled to V/m and T once at the end, outside slice by slice, so the two
// branches must not share a return.
Element::Field SpaceCharge_Field::get_field(double x, double y, double z, double) const {
  StaticVector<3> E, B;
  if (empty_bunch) return {E, B};
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (inside(dx, dy, dz)) {
    const double u = node_index(dx, hx, Nx), v = node_index(dy, hy, Ny), w = node_index(dz, hz, Nz);
    StaticVector<3> cB;
    for (Vz_slice const& s : slices) {
      if (s.empty) continue;
      PotentialDerivatives d;
      if (!potential_derivatives(s.potentials, u, v, w, d)) continue;
      const double ghz = s.gamma * hz;
      // The derivatives are per node index, so dividing by the rest-frame spacings gives
      // gradients. E' = -grad phi, with no time derivative because the slice is treated as static
      // in its own frame.
      const StaticVector<3> Ep(-d.du[0] / hx, -d.dv[0] / hy, -d.dw[0] / ghz);
      // cB' = curl A, components 1 to 3 of the potential being A: the x part is dAz/dy - dAy/dz.
      const StaticVector<3> cBp(d.dv[3] / hy - d.dw[2] / ghz, d.dw[1] / ghz - d.du[3] / hx,
                                d.du[2] / hx - d.dv[1] / hy);
      add_boosted(s.beta, s.gamma, Ep, cBp, E, cB);
    }
    return {E / eps0_e, cB / eps0_e_c};
  }
  // Far field: the multipole series of each slice.
  const double kz = std::round(dz / hz);
  const bool in_plane = kz >= 0 && kz < double(Nz);
  for (Vz_slice const& s : slices) {
    if (s.empty) continue;
    if (s.gamma < gamma_threshold) {
      if (s.moments_3d.size() != T3::M) continue;
      StaticVector<3> Ep, cBp;
      // Beyond twice the radius a source offset is at most half the distance, so order n falls
      // like (1/2)^n and the first dropped order, the sixth, like 1/64. Closer in, the series
      // converges slowly or not at all.
      if (std::hypot(x - s.centroid[0], y - s.centroid[1], s.gamma * (z - s.centroid[2])) < 2 * s.radius) {
        // Beside the slice: Coulomb and Biot-Savart sums over its charged nodes.
        const StaticVector<3> r(x, y, s.gamma * z);
        for (std::size_t m = 0; m < s.node_positions.size(); ++m) {
          const StaticVector<3> R = r - s.node_positions[m];
          const double d2 = norm2(R);
          if (d2 == 0) continue;  // on a node (rounding at a face): no self-field
          const double inv3 = 1 / (d2 * std::sqrt(d2));
          const StaticVector<4>& c = s.node_sources[m];
          Ep += (c[0] * inv3) * R;
          cBp += inv3 * cross(StaticVector<3>(c[1], c[2], c[3]), R);
        }
        Ep /= four_pi_eps0_e;
        cBp /= four_pi_eps0_e;
        StaticVector<3> El, cBl;
        add_boosted(s.beta, s.gamma, Ep, cBp, El, cBl);
        E += El;
        B += cBl / ZLV::clight;
        continue;
      }
      // X, Y and Z are the rest-frame distance from the centroid carried as polynomials in three
      // variables, so what follows yields the Taylor coefficients of R/R^3 along with its value.
      T3 X(x - s.centroid[0], 0ul), Y(y - s.centroid[1], 1ul), Z(s.gamma * (z - s.centroid[2]), 2ul);
      T3 r2 = X;
      r2 *= X;
      T3 t = Y;
      t *= Y;
      r2 += t;
      t = Z;
      t *= Z;
      r2 += t;
      // 1/r^3 = a^(-3/2) (1 + d)^(-3/2), d = (r2 - a)/a, binomial series to fifth order.
      const double a = r2[0];
      T3 d = r2;
      // Without its constant term d starts at first order and d^6 at sixth, past the truncation,
      // so the five steps below lose nothing within fifth order.
      d[0] = 0;
      d *= 1 / a;
      T3 p(-693.0 / 256);
      // Horner's rule from the highest order down: p starts at the fifth-order coefficient and the
      // leading 1 is added last.
      const double c[5] = {315.0 / 128, -35.0 / 16, 15.0 / 8, -1.5, 1.0};
      for (double ck : c) {
        p *= d;
        p += ck;
      }
      // For r = 2, a = 4 and the factor is 1/(4 * 2) = 1/8, the 1/r^3 left out of the series.
      p *= 1 / (a * std::sqrt(a));
      X *= p;
      Y *= p;
      Z *= p;
      // Coefficient m of the kernel meets moment m: both tables follow the term order of T3::E, so
      // the sum gives the field of the whole slice.
      for (std::size_t m = 0; m < T3::M; ++m) {
        const StaticVector<3> K(X[int(m)], Y[int(m)], Z[int(m)]);
        const StaticVector<4>& M = s.moments_3d[m];
        Ep += M[0] * K;
        cBp += cross(StaticVector<3>(M[1], M[2], M[3]), K);
      }
      Ep /= four_pi_eps0_e;
      cBp /= four_pi_eps0_e;
      StaticVector<3> El, cBl;
      add_boosted(s.beta, s.gamma, Ep, cBp, El, cBl);
      E += El;
      B += cBl / ZLV::clight;
    } else if (in_plane && s.moments_2d.size() == Nz) {
      // The field of a fast slice is taken as transverse, that of long line charges carrying the
      // charge of the nearest plane.
      const std::size_t k = std::size_t(kz);
      const StaticVector<2>& c = s.centroids_2d[k];
      if (s.plane_radius.size() == Nz && std::hypot(x - c[0], y - c[1]) < 2 * s.plane_radius[k]) {
        // Beside the plane: the line charges of its nodes.
        double ex = 0, ey = 0;
        for (std::size_t m = s.plane_first[k]; m < s.plane_first[k + 1]; ++m) {
          const double X = x - s.node_positions[m][0], Y = y - s.node_positions[m][1];
          const double r2 = X * X + Y * Y;
          if (r2 == 0) continue;  // on the line of a node: no self-field
          const double w = s.node_sources[m][0] / r2;
          ex += w * X;
          ey += w * Y;
        }
        // Dividing by hz turns the charge of a plane into charge per length: 1000 e with hz = 0.5
        // mm is 2000 e/mm. The sum is already in the laboratory, so no boost follows.
        const StaticVector<3> El = StaticVector<3>(ex, ey, 0.0) / (two_pi_eps0_e * hz);
        E += El;
        // A charge distribution moving with beta has cB = beta x E.
        B += cross(s.beta, El) / ZLV::clight;
        continue;
      }
      T2 X(x - c[0], 0ul), Y(y - c[1], 1ul);
      T2 r2 = X;
      r2 *= X;
      T2 t = Y;
      t *= Y;
      r2 += t;
      // Multiplying X and Y by this gives the Taylor coefficients of r/r^2, the 2-D counterpart of
      // the kernel above.
      const T2 p = reciprocal(r2);
      X *= p;
      Y *= p;
      double ex = 0, ey = 0;
      for (std::size_t m = 0; m < T2::M; ++m) {
        ex += X[int(m)] * s.moments_2d[k][m];
        ey += Y[int(m)] * s.moments_2d[k][m];
      }
      const StaticVector<3> El = StaticVector<3>(ex, ey, 0.0) / (two_pi_eps0_e * hz);
      E += El;
      B += cross(s.beta, El) / ZLV::clight;
    }
  }
  return {E, B};
}

double SpaceCharge_Field::get_Q(double x, double y, double z) const {
  if (empty_bunch) return 0;
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (!inside(dx, dy, dz)) return 0;
  // Interpolated charge over the cell volume: 1000 e with spacings 0.1, 0.1 and 0.5 mm is
  // 1000/0.005 = 200000 e/mm^3.
  return Q_mesh(node_index(dx, hx, Nx), node_index(dy, hy, Ny), node_index(dz, hz, Nz)) / (hx * hy * hz);
}

StaticVector<3> SpaceCharge_Field::get_V(double x, double y, double z) const {
  if (empty_bunch) return {};
  const double dx = x - x0, dy = y - y0, dz = z - z0;
  if (!inside(dx, dy, dz)) return {};
  return V_mesh(node_index(dx, hx, Nx), node_index(dy, hy, Ny), node_index(dz, hz, Nz));
}

namespace {

// Evaluates point at n positions and stores the results as an n x C matrix, one row per position.
// point runs on several threads at once, so it must write to nothing shared beyond its own row.
template <std::size_t C, class Point>
MatrixNd point_rows(VectorNd const& x, VectorNd const& y, VectorNd const& z, Point&& point) {
  if (x.size() != y.size() || x.size() != z.size())
    ZLV::fail("the vectors 'x', 'y', and 'z' must have the same number of elements.");
  const std::size_t n = x.size();
  MatrixNd M(n, C);
  if (n == 0) return M;
  ZLV::parallel_for(n, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) point(M[i], x[i], y[i], z[i]);
  });
  return M;
}

}  // namespace

MatrixNd SpaceCharge_Field::get_Q(VectorNd const& x, VectorNd const& y, VectorNd const& z) const {
  return point_rows<1>(x, y, z, [&](double* row, double a, double b, double c) { row[0] = get_Q(a, b, c); });
}

MatrixNd SpaceCharge_Field::get_V(VectorNd const& x, VectorNd const& y, VectorNd const& z) const {
  return point_rows<3>(x, y, z, [&](double* row, double a, double b, double c) {
    const StaticVector<3> v = get_V(a, b, c);
    row[0] = v[0];
    row[1] = v[1];
    row[2] = v[2];
  });
}
