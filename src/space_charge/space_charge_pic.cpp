#include "space_charge/space_charge_pic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "beam/kahan_sum.hpp"
#include "beam/plain_norms.hpp"
#include "fields/near_field.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "space_charge/space_charge_constants.hpp"

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

using space_charge_detail::Boost;

double wrap(double z, double L) {
  if (L == 0) return z;
  double u = std::fmod(z + L / 2, L);
  if (u < 0) u += L;
  return u - L / 2;
}

// Seconds since t, and t moved to now.
inline double lap(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

// Mesh position (node steps) of an offset t from the box's lower face along
// an axis of size L and n nodes: false outside [0, L]; inside, the position
// is kept within [0, n - 1], so that a particle on the upper face is not lost
// to the rounding of t/h.
// (inv_h: the inverse node spacing.)
inline double mesh_position(double t, std::size_t n, double inv_h) {
  const double u = t * inv_h, top = double(n - 1);
  return u < top ? u : top;
}
inline bool in_box(double t, double L, std::size_t n, double inv_h, double& u) {
  if (!(t >= 0 && t <= L)) return false;
  u = mesh_position(t, n, inv_h);
  return true;
}

// Running minimum and maximum that pass over a NaN value (as std::fmin and
// std::fmax do, for a running value that is never NaN), without the
// library call in the per-particle loops.
inline double lower(double running, double x) { return x < running ? x : running; }
inline double upper(double running, double x) { return x > running ? x : running; }

template <class T>
inline void prefetch(T const* p) {
  __builtin_prefetch(static_cast<void const*>(p));
}

// A whole record written past the caches (SSE2 streaming stores): the
// records of the sort land scattered over memory, and a plain store would
// first read every line it fills.  Streaming stores are weakly ordered: a
// worker's are drained by the locked read-modify-write with which it tells
// the parallel loop that its part is done (on x86 a locked instruction
// orders them, as a fence would), the caller's by stream_fence() after the
// loop, before any record is read.
inline void stream_record(SliceParticle& to, SliceParticle const& from) {
  static_assert(sizeof(SliceParticle) == 64 && alignof(SliceParticle) == 64, "one cache line per record");
#if defined(__SSE2__)
  // Through the bytes of the records (their object representation), two
  // doubles at a time.
  char* d = reinterpret_cast<char*>(&to);
  char const* s = reinterpret_cast<char const*>(&from);
  for (int k = 0; k < 64; k += 16)
    _mm_stream_pd(reinterpret_cast<double*>(d + k), _mm_load_pd(reinterpret_cast<double const*>(s + k)));
#else
  to = from;
#endif
}
inline void stream_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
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
  TMesh3d_CINT<StaticVector<4>, CellAllocator> potentials(nx, ny, nz);
  TMesh3d<StaticVector<4>, CellAllocator> currents(nx, ny, nz);
  build_filter(*fresh, filter, smooth);
  conv = std::move(fresh);
  filter_spectrum.swap(filter);
  potential_mesh.swap(potentials);
  current_mesh.swap(currents);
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

// Per call: the selection with the sums of the velocity slices and the
// mean time; per slice: its rest frame and mesh box, the Green's function,
// the particles binned by mesh column, the deposit of charge and currents,
// the four convolutions and the read-back of the fields at the particles
// with the Lorentz force.
//
// Each pass over the particles reads and writes one 64-byte record per
// particle where it can: the selection the bunch's records into lab (in the
// bunch's order), the rest frame lab into rest (in the same order), the
// binning rest in place and into sorted (in the order of the mesh columns,
// one scattered write per particle as the sort places it), the deposit and
// the fields sorted in sequence, and the forces go back to their rows in the
// rows' order.  The scratch is kept between calls.
template <class G>
template <class BUNCH>
void SpaceCharge_PIC<G>::compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector) {
  stage_times = StageTimes();
  auto clock = std::chrono::steady_clock::now();
  bool use_mirror = false;
  if constexpr (std::is_same<BUNCH, Bunch6dT>::value) use_mirror = !std::isnan(mirror[0]);
  const Rotation R = Rotation::unit(mirror[3], mirror[4], mirror[5], mirror[6]);

  Selection sel;
  if (select_particles(F, bunch, selector, use_mirror, sel) < 2) return;
  const std::size_t n_slices = sel.bz_lo == sel.bz_hi ? 1 : velocity_slices;
  if (n_slices == 1)
    slice_total.assign(1, sel.total);
  else
    slice_sums(n_slices, sel.bz_lo, sel.bz_hi);

  // An s-based bunch is carried to its mean time along the mean velocity of
  // all its slices (ChangeCoordinates): one laboratory picture for every
  // slice, the one each particle meets on the plane.
  StaticVector<4> const& total = sel.total;
  const StaticVector<3> carry = total[0] != 0 ? StaticVector<3>(total[1] / total[0], total[2] / total[0], total[3] / total[0])
                                              : StaticVector<3>(0.0);

  const double L_coasting = bunch.coasting();
  for (std::size_t s = 0; s < n_slices; ++s) {
    StaticVector<4> const& sum = slice_total[s];
    if (sum[0] == 0) continue;  // no particle of the slice has N != 0
    // With the cathode mirror, the slice's frame moves along the plane's
    // normal only: a boost with a part along the plane would tilt the plane
    // out of z = 0 among the boosted positions (taken at one laboratory
    // time), putting particles just in front of it behind it.  The slice's
    // velocity along the plane is small next to c near a cathode and stays
    // in the currents its particles deposit.
    const StaticVector<3> beta = use_mirror ? StaticVector<3>(0.0, 0.0, sum[3] / sum[0])
                                            : StaticVector<3>(sum[1] / sum[0], sum[2] / sum[0], sum[3] / sum[0]);
    const Boost boost(beta);
    SliceBox box;
    if (!rest_frame(bunch, boost, carry, sel.t_mean, int(s), selector, use_mirror, box)) break;
    stage_times.rest_frame += lap(clock);

    if (box.images) {
      // The images' kernel on the charges' own box: a charge at z0 + k hz
      // has its image at -(z0 + k hz).
      GreensFunction::compute_image_mesh(kernel, conv->green_mesh(), box.h[0], box.h[1], box.h[2],
                                         2 * box.lo[2] + box.L[2], boost.gamma * L_coasting);
      stage_times.green_fill += lap(clock);
      conv->transform_green();
      conv->keep_green_as_image();
      stage_times.green_transform += lap(clock);
    }
    GreensFunction::compute_mesh(kernel, conv->green_mesh(), box.h[0], box.h[1], box.h[2],
                                 boost.gamma * L_coasting);
    stage_times.green_fill += lap(clock);
    conv->transform_green();
    stage_times.green_transform += lap(clock);

    bin_particles(F, box, int(s));
    deposit_currents();
    stage_times.deposit += lap(clock);
    // An image carries -q, -q vx, -q vy and +q vz (it moves with -vz).
    static constexpr double image_sign[4] = {-1, -1, -1, 1};
    if (box.images)
      conv->convolve_cells_with_image(current_mesh, potential_mesh, image_sign,
                                      smooth != 0 ? &filter_spectrum : nullptr);
    else
      conv->convolve_cells(current_mesh, potential_mesh, smooth != 0 ? &filter_spectrum : nullptr);
    stage_times.passes += lap(clock);
    read_back(F, box, boost);
    stage_times.interpolate += lap(clock);
  }
  if (use_mirror) rotate_out_of_mirror(F, R);
  stage_times.interpolate += lap(clock);
}

namespace {

// Particles per chunk of the sums over the bunch: a fixed chunk, its
// particles added in their order, the chunks in theirs, so that the sums do
// not depend on the thread count.
constexpr std::size_t sum_chunk = 16384;

// The laboratory velocity (units of c) of a record of the bunch.
inline StaticVector<3> velocity_of(Particle const& p) {
  // beta (xp, yp, 1000)/|(xp, yp, 1000)|, beta = |Pc|/E: the plain norms of
  // the per-particle kernels (beam/plain_norms.hpp).
  const double beta = std::fabs(p.Pc) / ZLV::plain_hypot(p.mass, p.Pc);
  const double k = beta / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  return StaticVector<3>(k * p.xp, k * p.yp, k * ZLV::mrad_per_rad);
}
inline StaticVector<3> velocity_of(ParticleT const& p) {
  const double inv_E = 1 / ZLV::plain_norm4(p.mass, p.Px, p.Py, p.Pz);
  return StaticVector<3>(p.Px * inv_E, p.Py * inv_E, p.Pz * inv_E);
}
// Where a record lies: (x, y, t) of an s-based one (mm, mm/c), (X, Y, Z)
// of a time-based one (mm).
inline void where_of(Particle const& p, double (&a)[3]) {
  a[0] = p.x;
  a[1] = p.y;
  a[2] = p.t;
}
inline void where_of(ParticleT const& p, double (&a)[3]) {
  a[0] = p.X;
  a[1] = p.Y;
  a[2] = p.Z;
}

// Running sums of one chunk: the selected particles' N and N v, and the
// alive particles' N t and N (the s-based bunch's mean time, as
// Bunch6d::get_t_mean takes it, but summed by chunks).
struct ChunkSums {
  KahanSum N, Nv[3], tN, N_alive;
  std::size_t selected = 0;
  double bz_lo = std::numeric_limits<double>::infinity(), bz_hi = -std::numeric_limits<double>::infinity();
};

}  // namespace

template <class G>
template <class BUNCH>
std::size_t SpaceCharge_PIC<G>::select_particles(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector,
                                                 bool use_mirror, Selection& sel) {
  const std::size_t N = bunch.size();
  const bool reuse = F.rows() == N && F.columns() == 3;
  if (!reuse) F = MatrixNd(N, 3, 0.0);
  if (N < 2) {
    if (reuse) F.set_all(0.0);
    return 0;
  }
  const Rotation R = Rotation::unit(mirror[3], mirror[4], mirror[5], mirror[6]);
  lab.resize(N);
  slice_of.resize(N);
  const std::size_t n_chunks = (N + sum_chunk - 1) / sum_chunk;
  std::vector<ChunkSums> chunk(n_chunks);
  ZLV::parallel_for(n_chunks, ZLV::threads_for_call(), [&](std::size_t, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      ChunkSums sums;
      const std::size_t end = std::min(N, (c + 1) * sum_chunk);
      for (std::size_t i = c * sum_chunk; i < end; ++i) {
        if (reuse) {
          double* row = F[i];
          row[0] = row[1] = row[2] = 0;
        }
        auto const& p = bunch.get_particle(i);
        if constexpr (std::is_same<BUNCH, Bunch6d>::value) {
          if (p.is_valid()) {
            sums.tN += p.t * p.N;
            sums.N_alive += p.N;
          }
        }
        slice_of[i] = -1;
        if (!selected_by(selector, p)) continue;
        StaticVector<3> v = velocity_of(p);
        if (use_mirror) v = R.inverse_rotate(v);
        LabRecord& l = lab[i];
        where_of(p, l.where);
        l.v[0] = v[0];
        l.v[1] = v[1];
        l.v[2] = v[2];
        l.Q = p.Q;
        l.N = p.N;
        slice_of[i] = 0;
        ++sums.selected;
        sums.bz_lo = lower(sums.bz_lo, v[2]);
        sums.bz_hi = upper(sums.bz_hi, v[2]);
        sums.N += p.N;
        for (int k = 0; k < 3; ++k) sums.Nv[k] += p.N * v[k];
      }
      chunk[c] = sums;
    }
  });
  KahanSum total[4], tN, N_alive;
  sel = Selection();
  for (ChunkSums const& c : chunk) {
    sel.count += c.selected;
    sel.bz_lo = std::fmin(sel.bz_lo, c.bz_lo);
    sel.bz_hi = std::fmax(sel.bz_hi, c.bz_hi);
    total[0] += c.N.sum;
    for (int k = 0; k < 3; ++k) total[k + 1] += c.Nv[k].sum;
    tN += c.tN.sum;
    N_alive += c.N_alive.sum;
  }
  for (int k = 0; k < 4; ++k) sel.total[k] = total[k].sum;
  sel.t_mean = N_alive.sum != 0 ? tN.sum / N_alive.sum : 0.0;
  return sel.count;
}

template <class G>
void SpaceCharge_PIC<G>::slice_sums(std::size_t n_slices, double lo, double hi) {
  const std::size_t N = slice_of.size();
  const std::size_t threads = ZLV::threads_for_call();
  // Slices [e_j, e_j+1), the last one closed.
  std::vector<double> edge(n_slices + 1);
  for (std::size_t i = 0; i <= n_slices; ++i)
    edge[i] = (double(n_slices - i) * lo + double(i) * hi) / double(n_slices);
  // The slices' N-weighted mean velocities: compensated sums over fixed
  // chunks of particles, added in chunk order, so that they do not depend
  // on the thread count.
  const std::size_t n_chunks = (N + sum_chunk - 1) / sum_chunk;
  std::vector<KahanSum> partial(n_chunks * n_slices * 4);
  ZLV::parallel_for(n_chunks, threads, [&](std::size_t, std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      for (std::size_t i = c * sum_chunk; i < std::min(N, (c + 1) * sum_chunk); ++i) {
        if (slice_of[i] < 0) continue;
        LabRecord const& l = lab[i];
        const double bz = l.v[2];
        std::size_t j = std::size_t(
            std::fmin(double(n_slices - 1), std::fmax(0.0, std::floor((bz - lo) / (hi - lo) * double(n_slices)))));
        while (j > 0 && bz < edge[j]) --j;
        while (j + 1 < n_slices && bz >= edge[j + 1]) ++j;
        slice_of[i] = int(j);
        KahanSum* sum = &partial[(c * n_slices + j) * 4];
        sum[0] += l.N;
        for (int k = 0; k < 3; ++k) sum[k + 1] += l.N * l.v[k];
      }
  });
  slice_total.assign(n_slices, StaticVector<4>(0.0));
  for (std::size_t sl = 0; sl < n_slices; ++sl) {
    KahanSum total[4];
    for (std::size_t c = 0; c < n_chunks; ++c)
      for (int k = 0; k < 4; ++k) total[k] += partial[(c * n_slices + sl) * 4 + k].sum;
    for (int k = 0; k < 4; ++k) slice_total[sl][k] = total[k].sum;
  }
}

template <class G>
template <class BUNCH>
bool SpaceCharge_PIC<G>::rest_frame(BUNCH const& bunch, Boost const& boost, StaticVector<3> const& carry,
                                    double t_mean, int slice, ParticleSelector const& selector, bool use_mirror,
                                    SliceBox& box) {
  const std::size_t N = slice_of.size();
  const double L = bunch.coasting();  // mm
  rest.resize(N);
  const std::size_t threads = ZLV::threads_for_call();
  constexpr double inf = std::numeric_limits<double>::infinity();
  part_lo.assign(threads, StaticVector<3>(inf));
  part_hi.assign(threads, StaticVector<3>(-inf));
  // The mirror's frame comes from its own transform (positions and
  // velocities of the base), everything else from the records of the
  // selection.
  if constexpr (std::is_same<BUNCH, Bunch6dT>::value) {
    if (use_mirror) change_reference_frame_cathode(bunch, boost.b, selector);
  } else {
    (void)use_mirror;
    (void)selector;
  }
  ZLV::parallel_for(N, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
    StaticVector<3> lo3(inf), hi3(-inf);
    for (std::size_t i = begin; i < end; ++i) {
      if (slice_of[i] < 0) continue;
      LabRecord const& l = lab[i];
      Record& o = rest[i];
      StaticVector<3> r, u;
      if (use_mirror) {
        r = positions[i];
        u = velocities[i];
      } else {
        if constexpr (std::is_same<BUNCH, Bunch6d>::value) {
          // (x, y, t) carried to the mean time along the common velocity.
          const double dt = t_mean - l.where[2];  // mm/c
          r = boost.position(StaticVector<3>(l.where[0] + dt * carry[0], l.where[1] + dt * carry[1], wrap(dt * carry[2], L)));
        } else {
          (void)t_mean;
          (void)carry;
          r = boost.position(StaticVector<3>(l.where[0], l.where[1], wrap(l.where[2], L)));
        }
        u = boost.velocity(StaticVector<3>(l.v[0], l.v[1], l.v[2]));
      }
      for (int k = 0; k < 3; ++k) {
        o.r[k] = r[k];
        o.v[k] = u[k];
        lo3[k] = lower(lo3[k], r[k]);
        hi3[k] = upper(hi3[k], r[k]);
      }
      o.q = slice_of[i] == slice ? l.Q * l.N : 0.0;
      o.Q = l.Q;
    }
    part_lo[part] = lo3;
    part_hi[part] = hi3;
  });
  return find_box(box, use_mirror);
}

template <class G>
bool SpaceCharge_PIC<G>::find_box(SliceBox& box, bool use_mirror) {
  // Min and max are exact in any order.
  StaticVector<3> rmin = part_lo[0], rmax = part_hi[0];
  for (std::size_t t = 1; t < part_lo.size(); ++t)
    for (int c = 0; c < 3; ++c) {
      rmin[c] = std::fmin(rmin[c], part_lo[t][c]);
      rmax[c] = std::fmax(rmax[c], part_hi[t][c]);
    }
  if (rmin[0] == rmax[0] && rmin[1] == rmax[1] && rmin[2] == rmax[2]) return false;

  // Cathode images while the plane lies within five of the bunch's largest
  // extents (transverse ones included): the image of a disk of radius R at a
  // distance d >> R pulls it with (R/d)^2/8 of the scale sigma/(2 eps0) of
  // its own field (about 1e-3 at d = 10 R), and with a good part of it while
  // d ~ R, however thin the disk is.
  const double extent = std::fmax(rmax[0] - rmin[0], std::fmax(rmax[1] - rmin[1], rmax[2] - rmin[2]));
  box.images = use_mirror && rmin[2] <= 5 * extent;
  const std::size_t nodes[3] = {Nx, Ny, Nz};
  for (int a = 0; a < 3; ++a) {
    const double span = rmax[a] - rmin[a];
    box.L[a] = std::fmax(0.001, span);
    // An axis of (nearly) no extent gets a box of 1 um centred on the
    // particles: on one face of it their own field would be read one-sided
    // and push the bunch as a whole (a flat bunch at emission), which its
    // own charge cannot do.
    box.lo[a] = span < box.L[a] ? 0.5 * (rmin[a] + rmax[a]) - 0.5 * box.L[a] : rmin[a];
    box.h[a] = box.L[a] / double(nodes[a] - 1);
    box.inv_h[a] = double(nodes[a] - 1) / box.L[a];
  }
  return true;
}

template <class G>
void SpaceCharge_PIC<G>::bin_particles(MatrixNd& F, SliceBox const& box, int slice) {
  // Columns of the selected particles in the box, and their mesh positions
  // (node steps, w < 0 outside the box along z or for a NaN row: no force) in
  // place of their rest-frame positions; a charged particle of the slice
  // behind the cathode is lost: a NaN row, and it deposits nothing.  The
  // records go to sorted as the sort places them (one scattered write per
  // particle), so that the deposit and the read-back walk them in sequence.
  sorted.resize(slice_of.size());
  place_of.assign(slice_of.size(), not_placed);
  // Only an earlier slice can have left a NaN row (the selection zeroed them).
  const bool rows_may_be_nan = slice > 0;
  binned.bin(
      slice_of.size(), Nx, Ny, Nz,
      [&](std::size_t i, double& u, double& v) {
        if (slice_of[i] < 0) return false;
        Record& o = rest[i];
        if (box.images && o.r[2] < 0 && slice_of[i] == slice && lab[i].Q != 0 && lab[i].N != 0) {
          double* row = F[i];
          row[0] = row[1] = row[2] = not_a_number;
          return false;
        }
        if (!(in_box(o.r[0] - box.lo[0], box.L[0], Nx, box.inv_h[0], u) &&
              in_box(o.r[1] - box.lo[1], box.L[1], Ny, box.inv_h[1], v)))
          return false;
        // A NaN row (of an earlier slice) takes no more forces: w < 0 as outside.
        double w;
        if ((rows_may_be_nan && std::isnan(F[i][0])) || !in_box(o.r[2] - box.lo[2], box.L[2], Nz, box.inv_h[2], w)) w = -1;
        o.r[0] = u;
        o.r[1] = v;
        o.r[2] = w;
        return true;
      },
      [&](std::size_t i, std::size_t e) {
        stream_record(sorted[e], rest[i]);
        place_of[i] = e;
      });
  stream_fence();
  sorted.resize(binned.order().size());
}

template <class G>
void SpaceCharge_PIC<G>::deposit_currents() {
  // Charge q and current q v of the slice's particles (their images enter
  // through the image kernel of the convolution).
  binned.deposit_particles(current_mesh, sorted.data());
}

template <class G>
void SpaceCharge_PIC<G>::read_back(MatrixNd& F, SliceBox const& box, Boost const& boost) {
  // The forces in the order of the sort first (the mesh read in sequence),
  // then added to the rows in a walk of their own, in the rows' order: the
  // forces, scattered there, are fetched many at a time instead of one row
  // behind each particle's field.
  std::vector<std::size_t> const& order = binned.order();
  SliceFrame frame;
  for (int k = 0; k < 3; ++k) frame.inv_h[k] = box.inv_h[k];
  frame.b = boost.b;
  frame.gamma = boost.gamma;
  frame.inv_eps0 = 1 / ZLV::eps0_over_e;
  sorted_force.resize(order.size());
  ZLV::parallel_for(order.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    slice_forces(potential_mesh, sorted.data() + begin, end - begin, frame, sorted_force.data() + begin);
  });
  // Each row takes its particle's force from its place in the sort: the
  // rows in sequence, the forces read where they lie.
  ZLV::parallel_for(place_of.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    constexpr std::size_t ahead = 4 * FourCurrentDeposit::lookahead;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < end && place_of[i + ahead] != not_placed) prefetch(&sorted_force[place_of[i + ahead]]);
      const std::size_t e = place_of[i];
      if (e == not_placed) continue;
      double* row = F[i];
      StaticVector<3> const& f = sorted_force[e];
      row[0] += f[0];
      row[1] += f[1];
      row[2] += f[2];
    }
  });
}

template <class G>
void SpaceCharge_PIC<G>::rotate_out_of_mirror(MatrixNd& F, Rotation const& R) {
  ZLV::parallel_for(slice_of.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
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
