#include "space_charge/space_charge_pic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "beam/kahan_sum.hpp"
#include "fields/near_field.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "space_charge/space_charge_constants.hpp"

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The boost into the frame moving with beta: r' = r + (gamma - 1)(n.r) n and
// the relativistic velocity difference (Jackson, Classical Electrodynamics,
// sec. 11.4).
struct Boost {
  StaticVector<3> b, n;
  double b2, gamma;
  explicit Boost(StaticVector<3> const& beta) : b(beta), n(0.0, 0.0, 0.0), b2(dot(beta, beta)) {
    gamma = 1 / std::sqrt(1 - b2);
    if (gamma > 1) n = beta / std::sqrt(b2);
  }
  StaticVector<3> position(StaticVector<3> const& r) const { return r + ((gamma - 1) * dot(r, n)) * n; }
  StaticVector<3> velocity(StaticVector<3> const& u) const {
    if (b2 == 0) return u;
    const double bu = dot(b, u);
    return (u / gamma - b + ((1 - 1 / gamma) * bu / b2) * b) / (1 - bu);
  }
};

double wrap(double z, double L) {
  if (L == 0) return z;
  double u = std::fmod(z + L / 2, L);
  if (u < 0) u += L;
  return u - L / 2;
}

// Cloud-in-cell corner weights along one axis of n nodes for 0 <= u <= n - 1.
// Seconds since t, and t moved to now.
inline double lap(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

inline void corner(double u, std::size_t n, std::size_t& i, double& f) {
  double fl = std::floor(u);
  if (fl >= double(n - 1)) fl = double(n - 2);  // u on the last node: all weight on it
  i = std::size_t(fl);
  f = u - fl;
}

// Mesh position (node steps) of an offset t from the box's lower face along
// an axis of size L and n nodes: false outside [0, L]; inside, the position
// is kept within [0, n - 1], so that a particle on the upper face is not lost
// to the rounding of t/h.
inline bool in_box(double t, double L, std::size_t n, double h, double& u) {
  if (!(t >= 0 && t <= L)) return false;
  u = std::fmin(t / h, double(n - 1));
  return true;
}

template <class P>
bool selected_by(ParticleSelector const& s, P const& p) {
  return s(p);
}

}  // namespace

// ---------------------------------------------------------------- set-up

template <class G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(std::size_t nx, std::size_t ny, std::size_t nz) {
  mirror_off();
  init_pic(nx, ny, nz);
}

template <class G>
SpaceCharge_PIC<G>::SpaceCharge_PIC(SpaceCharge_PIC const& other) : SpaceCharge() {
  mirror_off();
  init_pic(other.Nx, other.Ny, other.Nz);
}

template <class G>
SpaceCharge_PIC<G>& SpaceCharge_PIC<G>::operator=(SpaceCharge_PIC const& other) {
  // init_pic makes the new plans before it drops the old ones: a failure
  // leaves this engine as it was, and self-assignment rebuilds in place.
  init_pic(other.Nx, other.Ny, other.Nz);
  return *this;
}

template <class G>
SpaceCharge_PIC<G>::~SpaceCharge_PIC() = default;

template <class G>
void SpaceCharge_PIC<G>::mirror_off() {
  mirror[0] = mirror[1] = mirror[2] = not_a_number;
  mirror[3] = 1;
  mirror[4] = mirror[5] = mirror[6] = 0;
}

template <class G>
void SpaceCharge_PIC<G>::init_pic(std::size_t nx, std::size_t ny, std::size_t nz) {
  if (nx == 0) nx = 16;
  if (ny == 0) ny = 16;
  if (nz == 0) nz = 16;
  if (nx < 2 || ny < 2 || nz < 2)
    ZLV::fail("SpaceCharge_PIC: a mesh of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
              std::to_string(nz) + " nodes has a single node on an axis; every axis needs at least 2");
  auto fresh = std::make_unique<MeshConvolution>(nx, ny, nz);
  MeshConvolution::ComplexMesh filter(2 * nx, 2 * ny, nz + 1);
  TMesh3d_CINT<StaticVector<4>> potentials(nx, ny, nz);
  build_filter(*fresh, filter, smooth);
  conv = std::move(fresh);
  filter_spectrum.swap(filter);
  potential_mesh.swap(potentials);
  Nx = nx;
  Ny = ny;
  Nz = nz;
}

template <class G>
void SpaceCharge_PIC<G>::build_filter(MeshConvolution& c, MeshConvolution::ComplexMesh& filter, double width) {
  if (width == 0) {
    filter.fill(fftwComplex<double>(1.0, 0.0));
    return;
  }
  const std::size_t nx = c.Nx(), ny = c.Ny(), nz = c.Nz();
  GreensFunction::GreenMesh& m = c.source_mesh();
  m.set_zero();
  // exp(-(i^2 + j^2 + k^2)/width^2) at the wrapped offsets of the doubled
  // mesh; the middle planes (index N) stay 0.
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        const double a = double(i) / width, b = double(j) / width, d = double(k) / width;
        const double w = std::exp(-(a * a + b * b + d * d));
        const std::size_t is[2] = {i, 2 * nx - i}, js[2] = {j, 2 * ny - j}, ks[2] = {k, 2 * nz - k};
        for (int s = 0; s < (i > 0 ? 2 : 1); ++s)
          for (int t = 0; t < (j > 0 ? 2 : 1); ++t)
            for (int u = 0; u < (k > 0 ? 2 : 1); ++u) m(is[s], js[t], ks[u]) = w;
      }
  KahanSum total;
  for (double v : m.nodes()) total += v;
  for (double& v : m) v /= total.sum;
  c.transform_source();
  MeshConvolution::ComplexMesh const& s = c.source_spectrum();
  std::copy(s.begin(), s.end(), filter.begin());
}

template <class G>
void SpaceCharge_PIC<G>::set_velocity_slices(std::size_t n) {
  if (n > max_velocity_slices)
    ZLV::fail("set_velocity_slices: " + std::to_string(n) + " velocity slices asked for; at most " +
              std::to_string(max_velocity_slices) + " (each slice is a field solve of its own)");
  velocity_slices = n == 0 ? 1 : n;
}

template <class G>
void SpaceCharge_PIC<G>::set_smooth(double width) {
  build_filter(*conv, filter_spectrum, width);
  smooth = width;
}

// ---------------------------------------------------------------- mirror

template <class G>
void SpaceCharge_PIC<G>::set_mirror(double z_m) {
  set_mirror(0.0, 0.0, z_m);
}

template <class G>
void SpaceCharge_PIC<G>::set_mirror(double x_m, double y_m, double z_m) {
  set_mirror(x_m, y_m, z_m, 0.0, 0.0, 0.0);
}

template <class G>
void SpaceCharge_PIC<G>::set_mirror(double x_m, double y_m, double z_m, double roll, double pitch, double yaw) {
  const Rotation q = Rotation::about_z(roll) * Rotation::about_y(yaw) * Rotation::about_x(pitch);
  const double v[7] = {x_m * ZLV::mm_per_m, y_m * ZLV::mm_per_m, z_m * ZLV::mm_per_m, q.w, q.x, q.y, q.z};
  std::copy(v, v + 7, mirror);
}

template <class G>
void SpaceCharge_PIC<G>::set_mirror(MatrixNd const& m) {
  const std::size_t r = m.rows(), c = m.columns();
  if (m.empty()) ZLV::fail("set_mirror: the mirror matrix is empty");
  if ((r == 1 && c == 7) || (r >= 2 && c >= 2)) {
    if (r * c < 7) ZLV::fail("set_mirror: a mirror matrix of two or more rows and columns needs seven values");
    std::copy(m.data(), m.data() + 7, mirror);
    return;
  }
  set_mirror(m(0, 0));
}

template <class G>
MatrixNd SpaceCharge_PIC<G>::get_mirror() const {
  MatrixNd m(1, 7);
  std::copy(mirror, mirror + 7, m.data());
  return m;
}

template <class G>
void SpaceCharge_PIC<G>::change_reference_frame_cathode(Bunch6dT const& bunch, StaticVector<3> const& beta,
                                                        ParticleSelector const& selector) {
  const std::size_t n = bunch.size();
  positions.resize(n);
  velocities.resize(n);
  const Boost boost(beta);
  const Rotation R = Rotation::unit(mirror[3], mirror[4], mirror[5], mirror[6]);
  const StaticVector<3> origin(mirror[0], mirror[1], mirror[2]);
  const double L = bunch.coasting();
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!selector(p)) continue;
      StaticVector<3> r = R.inverse_rotate(StaticVector<3>(p.X, p.Y, p.Z) - origin);
      r[2] = wrap(r[2], L);
      positions[i] = boost.position(r);
      velocities[i] = boost.velocity(R.inverse_rotate(p.get_Px_Py_Pz()) / p.get_total_energy());
    }
  });
}

// ---------------------------------------------------------------- forces

template <class G>
template <class BUNCH>
void SpaceCharge_PIC<G>::compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector) {
  stage_times = StageTimes();
  auto clock = std::chrono::steady_clock::now();
  const std::size_t N = bunch.size();
  const bool reuse = F.rows() == N && F.columns() == 3;
  if (!reuse) F = MatrixNd(N, 3, 0.0);
  if (N < 2) {
    if (reuse) F.set_all(0.0);
    return;
  }

  bool use_mirror = false;
  if constexpr (std::is_same<BUNCH, Bunch6dT>::value) use_mirror = !std::isnan(mirror[0]);
  const Rotation R = Rotation::unit(mirror[3], mirror[4], mirror[5], mirror[6]);

  // Selection, velocities (in the mirror's axes when it is used) and the
  // particles' charges, in one parallel pass that also zeroes the rows.
  lab_velocity.resize(N);
  slice_of.resize(N);
  macro_charge.resize(N);
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::size_t> count(threads, 0);
  std::vector<double> bz_min(threads, std::numeric_limits<double>::infinity());
  std::vector<double> bz_max(threads, -std::numeric_limits<double>::infinity());
  // (Per-part results are kept in locals and stored once: neighbouring
  // parts writing adjacent counters would share cache lines.)
  ZLV::parallel_for(N, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::size_t n_sel = 0;
    double b_lo = std::numeric_limits<double>::infinity(), b_hi = -b_lo;
    for (std::size_t i = begin; i < end; ++i) {
      if (reuse) {
        double* row = F[i];
        row[0] = row[1] = row[2] = 0;
      }
      auto const& p = bunch.get_particle(i);
      slice_of[i] = -1;
      if (!selected_by(selector, p)) continue;
      StaticVector<3> v = p.get_Vx_Vy_Vz();
      if (use_mirror) v = R.inverse_rotate(v);
      lab_velocity[i] = v;
      macro_charge[i] = {p.Q, p.N};
      slice_of[i] = 0;
      ++n_sel;
      b_lo = std::fmin(b_lo, v[2]);
      b_hi = std::fmax(b_hi, v[2]);
    }
    count[part] = n_sel;
    bz_min[part] = b_lo;
    bz_max[part] = b_hi;
  });
  std::size_t selected = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t t = 0; t < threads; ++t) {
    selected += count[t];
    lo = std::fmin(lo, bz_min[t]);
    hi = std::fmax(hi, bz_max[t]);
  }
  if (selected < 2) return;

  // Slices [e_j, e_j+1), the last one closed.
  const std::size_t n_slices = lo == hi ? 1 : velocity_slices;
  std::vector<double> edge(n_slices + 1);
  for (std::size_t i = 0; i <= n_slices; ++i)
    edge[i] = (double(n_slices - i) * lo + double(i) * hi) / double(n_slices);
  if (n_slices > 1)
    ZLV::parallel_for(N, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (slice_of[i] < 0) continue;
        const double bz = lab_velocity[i][2];
        std::size_t j = std::size_t(
            std::fmin(double(n_slices - 1), std::fmax(0.0, std::floor((bz - lo) / (hi - lo) * double(n_slices)))));
        while (j > 0 && bz < edge[j]) --j;
        while (j + 1 < n_slices && bz >= edge[j + 1]) ++j;
        slice_of[i] = int(j);
      }
    });

  // The slices' N-weighted mean velocities: compensated sums over fixed
  // chunks of particles, added in chunk order, so that they do not depend
  // on the thread count.
  constexpr std::size_t chunk = 16384;
  const std::size_t n_chunks = (N + chunk - 1) / chunk;
  std::vector<KahanSum> partial(n_chunks * n_slices * 4);
  ZLV::parallel_for(n_chunks, threads, [&](std::size_t, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      for (std::size_t i = c * chunk; i < std::min(N, (c + 1) * chunk); ++i) {
        if (slice_of[i] < 0) continue;
        KahanSum* sum = &partial[(c * n_slices + std::size_t(slice_of[i])) * 4];
        const double w = macro_charge[i].N;
        sum[0] += w;
        for (int k = 0; k < 3; ++k) sum[k + 1] += w * lab_velocity[i][k];
      }
  });
  std::vector<StaticVector<4>> slice_sum(n_slices, StaticVector<4>(0.0));
  for (std::size_t sl = 0; sl < n_slices; ++sl) {
    KahanSum total[4];
    for (std::size_t c = 0; c < n_chunks; ++c)
      for (int k = 0; k < 4; ++k) total[k] += partial[(c * n_slices + sl) * 4 + k].sum;
    for (int k = 0; k < 4; ++k) slice_sum[sl][k] = total[k].sum;
  }

  const double L_coasting = bunch.coasting();
  const std::size_t nx = Nx, ny = Ny, nz = Nz;
  real_corner.resize(N);
  image_corner.resize(N);
  const std::size_t parts = std::min(nx, threads);
  deposit_lists.resize(parts);
  for (std::size_t s = 0; s < n_slices; ++s) {
    if (slice_sum[s][0] == 0) continue;  // no particle of the slice has N != 0
    const StaticVector<3> beta(slice_sum[s][1] / slice_sum[s][0], slice_sum[s][2] / slice_sum[s][0],
                               slice_sum[s][3] / slice_sum[s][0]);
    const Boost boost(beta);

    if constexpr (std::is_same<BUNCH, Bunch6dT>::value) {
      if (use_mirror)
        change_reference_frame_cathode(bunch, beta, selector);
      else
        change_reference_frame(bunch, beta, selector);
    } else {
      change_reference_frame(bunch, beta, selector);
    }

    // The box of every selected particle (min and max are exact in any order).
    std::vector<StaticVector<3>> bmin(threads, StaticVector<3>(std::numeric_limits<double>::infinity()));
    std::vector<StaticVector<3>> bmax(threads, StaticVector<3>(-std::numeric_limits<double>::infinity()));
    ZLV::parallel_for(N, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      StaticVector<3> lo3(std::numeric_limits<double>::infinity()), hi3(-std::numeric_limits<double>::infinity());
      for (std::size_t i = begin; i < end; ++i) {
        if (slice_of[i] < 0) continue;
        for (int c = 0; c < 3; ++c) {
          lo3[c] = std::fmin(lo3[c], positions[i][c]);
          hi3[c] = std::fmax(hi3[c], positions[i][c]);
        }
      }
      bmin[part] = lo3;
      bmax[part] = hi3;
    });
    StaticVector<3> rmin = bmin[0], rmax = bmax[0];
    for (std::size_t t = 1; t < threads; ++t)
      for (int c = 0; c < 3; ++c) {
        rmin[c] = std::fmin(rmin[c], bmin[t][c]);
        rmax[c] = std::fmax(rmax[c], bmax[t][c]);
      }
    if (rmin[0] == rmax[0] && rmin[1] == rmax[1] && rmin[2] == rmax[2]) break;

    // Cathode images when the bunch is within five of its lengths of the plane.
    bool images = false;
    if (use_mirror && rmin[2] <= 5 * (rmax[2] - rmin[2])) {
      images = true;
      rmin[2] = -rmax[2];
    }
    const double Lx = std::fmax(0.001, rmax[0] - rmin[0]);
    const double Ly = std::fmax(0.001, rmax[1] - rmin[1]);
    const double Lz = std::fmax(0.001, rmax[2] - rmin[2]);
    const double hx = Lx / double(nx - 1), hy = Ly / double(ny - 1), hz = Lz / double(nz - 1);
    const double zmax = rmax[2];
    stage_times.rest_frame += lap(clock);

    GreensFunction::compute_mesh(kernel, conv->green_mesh(), hx, hy, hz, boost.gamma * L_coasting);
    stage_times.green_fill += lap(clock);
    conv->transform_green();
    stage_times.green_transform += lap(clock);

    // The slice's deposits: each particle's cell corner (and its image's),
    // then, per slab of x planes, the list of deposits that reach it, in
    // particle order (real charge before its image).
    GreensFunction::GreenMesh& m = conv->source_mesh();
    const std::size_t My = m.size2(), Mz = m.size3();
    ZLV::parallel_for(N, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        real_corner[i].ix = image_corner[i].ix = none;
        if (slice_of[i] != int(s) || macro_charge[i].Q == 0 || macro_charge[i].N == 0) continue;
        StaticVector<3> const& r = positions[i];
        if (images && r[2] < 0) {  // behind the cathode: lost, deposits nothing
          double* row = F[i];
          row[0] = row[1] = row[2] = not_a_number;
          continue;
        }
        double u, v, w;
        if (!(in_box(r[0] - rmin[0], Lx, nx, hx, u) && in_box(r[1] - rmin[1], Ly, ny, hy, v))) continue;
        std::size_t ix, iy, iz;
        double fx, fy, fz;
        corner(u, nx, ix, fx);
        corner(v, ny, iy, fy);
        if (in_box(r[2] - rmin[2], Lz, nz, hz, w)) {
          corner(w, nz, iz, fz);
          real_corner[i] = {ix, (ix * My + iy) * Mz + iz, fx, fy, fz};
        }
        if (images && in_box(zmax - r[2], Lz, nz, hz, w)) {
          corner(w, nz, iz, fz);
          image_corner[i] = {ix, (ix * My + iy) * Mz + iz, fx, fy, fz};
        }
      }
    });
    ZLV::parallel_for(nx, parts, [&](std::size_t part, std::size_t a0, std::size_t a1) {
      std::vector<std::size_t>& list = deposit_lists[part];
      list.clear();
      for (std::size_t i = 0; i < N; ++i) {
        if (real_corner[i].ix != none && real_corner[i].ix + 1 >= a0 && real_corner[i].ix < a1) list.push_back(2 * i);
        if (image_corner[i].ix != none && image_corner[i].ix + 1 >= a0 && image_corner[i].ix < a1)
          list.push_back(2 * i + 1);
      }
    });

    for (int c = 0; c < 4; ++c) {
      conv->clear_source();
      double* mesh = m.data();
      const std::size_t stride_x = My * Mz;
      // Threads own slabs of x planes, so every node sums its contributions
      // in particle order whatever the thread count.
      ZLV::parallel_for(nx, parts, [&](std::size_t part, std::size_t a0, std::size_t a1) {
        for (std::size_t e : deposit_lists[part]) {
          const std::size_t k = e / 2;
          const bool image = (e & 1) != 0;
          Corner const& cr = image ? image_corner[k] : real_corner[k];
          const double q = macro_charge[k].Q * macro_charge[k].N;
          // Charge q and current q v; the image carries -q, -q vx, -q vy, +q vz.
          double weight = c == 0 ? q : q * velocities[k][c - 1];
          if (image && c != 3) weight = -weight;
          const double wx[2] = {1 - cr.fx, cr.fx}, wy[2] = {1 - cr.fy, cr.fy};
          const double wz0 = (1 - cr.fz) * weight, wz1 = cr.fz * weight;
          for (int a = 0; a < 2; ++a) {
            const std::size_t ia = cr.ix + a;
            if (ia < a0 || ia >= a1) continue;
            for (int b = 0; b < 2; ++b) {
              double* f = mesh + cr.base + a * stride_x + b * Mz;
              const double wab = wx[a] * wy[b];
              f[0] += wab * wz0;
              f[1] += wab * wz1;
            }
          }
        }
      });
      stage_times.deposit += lap(clock);
      conv->convolve(smooth != 0 ? &filter_spectrum : nullptr);
      conv->store(potential_mesh, std::size_t(c));
      stage_times.passes += lap(clock);
    }

    // Fields at the particles, boosted back, and the Lorentz force.
    const double kappa = boost.gamma * boost.gamma / (boost.gamma + 1);
    const double gx = double(nx - 1) / Lx, gy = double(ny - 1) / Ly, gz = double(nz - 1) / Lz;
    ZLV::parallel_for(N, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (slice_of[i] < 0) continue;
        double* row = F[i];
        if (std::isnan(row[0])) continue;
        StaticVector<3> const& r = positions[i];
        double u, v, w;
        if (!(in_box(r[0] - rmin[0], Lx, nx, hx, u) && in_box(r[1] - rmin[1], Ly, ny, hy, v) &&
              in_box(r[2] - rmin[2], Lz, nz, hz, w)))
          continue;
        PotentialDerivatives d;
        if (!potential_derivatives(potential_mesh, u, v, w, d)) continue;
        const StaticVector<4> dx = d.du * gx, dy = d.dv * gy, dz = d.dw * gz;
        const StaticVector<3> Er(-dx[0], -dy[0], -dz[0]);
        const StaticVector<3> Br(dy[3] - dz[2], dz[1] - dx[3], dx[2] - dy[1]);
        const StaticVector<3> E = boost.gamma * (Er - cross(beta, Br)) - (kappa * dot(beta, Er)) * beta;
        const StaticVector<3> B = boost.gamma * (Br + cross(beta, Er)) - (kappa * dot(beta, Br)) * beta;
        const StaticVector<3> force = (macro_charge[i].Q / ZLV::eps0_over_e) * (E + cross(lab_velocity[i], B));
        row[0] += force[0];
        row[1] += force[1];
        row[2] += force[2];
      }
    });
    stage_times.interpolate += lap(clock);
  }

  if (use_mirror)
    ZLV::parallel_for(N, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (slice_of[i] < 0) continue;
        double* row = F[i];
        if (std::isnan(row[0])) continue;
        const StaticVector<3> f = R.rotate(StaticVector<3>(row[0], row[1], row[2]));
        row[0] = f[0];
        row[1] = f[1];
        row[2] = f[2];
      }
    });
  stage_times.interpolate += lap(clock);
}

template <class G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const& selector) {
  compute_force_(F, bunch, selector);
}

template <class G>
void SpaceCharge_PIC<G>::compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& selector) {
  compute_force_(F, bunch, selector);
}

template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
