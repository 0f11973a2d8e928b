#include "effects/intra_beam_scattering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "beam/plain_norms.hpp"
#include "beam/work_bounds.hpp"
#include "effects/part_engines.hpp"
#include "numerics/lorentz.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "numerics/rotation.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr double coulomb_inverse = 694461541775624.8;  // 1/(e^2/(4 pi eps0)) in 1/(MeV m)

// The lab momentum (MeV/c), energy (MeV) and flight time (mm/c) of a
// particle over the step.
struct Lab {
  StaticVector<3> P;
  double E;
  double dt;
};

inline Lab lab(Particle const& p, double dS_mm) {
  const double d = ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  const double E = ZLV::plain_hypot(p.mass, p.Pc);
  const double k = p.Pc / d;
  const double beta_z = std::fabs(p.Pc) / E * ZLV::mrad_per_rad / d;
  return {StaticVector<3>(k * p.xp, k * p.yp, k * ZLV::mrad_per_rad), E, dS_mm / beta_z};
}

inline Lab lab(ParticleT const& p, double dt_mm) {
  return {StaticVector<3>(p.Px, p.Py, p.Pz), ZLV::plain_norm4(p.Px, p.Py, p.Pz, p.mass), dt_mm};
}

inline StaticVector<3> spatial(StaticVector<4> const& v) { return {v[1], v[2], v[3]}; }

// sin^2(theta/2) of a Rutherford deflection between the one of L_r =
// 1/sin^2(theta_min/2) and pi: 1/sin^2(theta/2) uniform over [1, L_r], one
// uniform deviate.
template <class Engine>
inline double rutherford_sin2_half(double L_r, Engine& engine) {
  return 1 / (L_r - (L_r - 1) * ZLV::uniform_deviate(engine));
}

// The boost into the frame moving with b (c) and back, gamma and
// (gamma - 1)/b^2 = gamma^2/(gamma + 1) set up once (ZLV::lorentz_boost
// with b and -b).
struct Boost {
  StaticVector<3> b;
  double gamma, k;
  explicit Boost(StaticVector<3> const& b_) : b(b_) {
    gamma = 1 / std::sqrt(1 - dot(b, b));
    k = gamma * gamma / (gamma + 1);
  }
  StaticVector<4> to(StaticVector<4> const& X) const {
    const StaticVector<3> r(X[1], X[2], X[3]);
    const double c = dot(b, r);
    const StaticVector<3> rp = r + (k * c - gamma * X[0]) * b;
    return {gamma * (X[0] - c), rp[0], rp[1], rp[2]};
  }
  StaticVector<4> back(StaticVector<4> const& X) const {
    const StaticVector<3> r(X[1], X[2], X[3]);
    const double c = dot(b, r);
    const StaticVector<3> rp = r + (k * c + gamma * X[0]) * b;
    return {gamma * (X[0] + c), rp[0], rp[1], rp[2]};
  }
};

// Longitudinal coordinate (mm) wrapped into one period [-L/2, L/2) of a
// coasting beam of length L (mm).
inline double wrapped(double z, double L) {
  double u = std::fmod(z + L / 2, L);
  if (u < 0) u += L;
  return u - L / 2;
}

// The unit vectors along v and across it, for turning v about its own
// direction with its length kept (the branch-free basis of Duff et al.,
// J. Computer Graphics Techniques 6 (2017) 1).  Which pair spans the plane
// across v only sets where the azimuth counts from; every azimuth drawn
// here is uniform.
struct Across {
  StaticVector<3> e1, e2, e3;
  double length;
  explicit Across(StaticVector<3> const& v) : length(norm(v)) {
    e1 = v / length;
    const double s = std::copysign(1.0, e1[2]), a = -1 / (s + e1[2]), b = e1[0] * e1[1] * a;
    e2 = StaticVector<3>(1 + s * e1[0] * e1[0] * a, s * b, -s * e1[0]);
    e3 = StaticVector<3>(b, s + e1[1] * e1[1] * a, -e1[1]);
  }
  // v turned by the polar angle of cosine c and sine s towards the
  // direction (a2, a3) (a unit vector) across it.
  StaticVector<3> turned(double c, double s, double a2, double a3) const {
    return length * (c * e1 + s * (a2 * e2 + a3 * e3));
  }
};

// The summed turn of many small deflections whose sin^2(theta) add up to S:
// one draw of the von Mises-Fisher distribution of concentration 2/S about
// the present direction, uniform in azimuth.  For small S it is the
// two-dimensional Gaussian of variance S (S/2 per axis) that the sum of
// small deflections tends to; for a long step it tends to the uniform
// direction of complete relaxation.  The loss of <P2(cos theta)> (what
// relaxes an anisotropy) stays within 6 % of that of the diffusion on the
// sphere, 1 - exp(-3 S/2), for any S (within 2.5 % for S <= 0.1).
// Two uniform deviates: 1 - cos(theta) first, then the azimuth.
template <class Engine>
StaticVector<3> aggregate_deflection(StaticVector<3> const& q, double S, Engine& engine) {
  const double kappa = 2 / S;
  const double floor = kappa < 400 ? std::exp(-2 * kappa) : 0.0;  // 0 for any small S
  const double U = 1 - ZLV::uniform_deviate(engine);  // (0, 1]
  const double a = std::fmin(2.0, -std::log(floor + U * (1 - floor)) / kappa);  // 1 - cos(theta)
  const double phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
  return Across(q).turned(1 - a, std::sqrt(a * (2 - a)), std::cos(phi), std::sin(phi));
}

}  // namespace

IntraBeamScattering::~IntraBeamScattering() = default;

Bunch6d IntraBeamScattering::compute_force(MatrixNd& F, Bunch6d const& bunch, double, double dS_mm,
                                           ParticleSelector const& selector) {
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT IntraBeamScattering::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                            ParticleSelector const& selector) {
  return compute_force_(F, bunch, dt_mm, selector);
}

bool IntraBeamScattering::build_meshes(Bunch6d const& bunch, ParticleSelector const& selector) {
  return build_meshes_(bunch, selector);
}

bool IntraBeamScattering::build_meshes(Bunch6dT const& bunch, ParticleSelector const& selector) {
  return build_meshes_(bunch, selector);
}

StaticVector<3> IntraBeamScattering::collision(StaticVector<3> const& v, double theta, double phi) const {
  const double a = norm(v);
  const double polar = a > 0 ? std::acos(std::fmax(-1.0, std::fmin(1.0, v[2] / a))) : 0.0;
  const double azimuth = std::atan2(v[1], v[0]);
  const double s = std::sin(theta);
  const StaticVector<3> u(std::cos(theta), s * std::cos(phi), s * std::sin(phi));
  if (std::sin(polar) * std::cos(azimuth) == 1) return a * u;  // v along +x
  const Rotation q =
      rotation_between_directions(StaticVector<2>(ZLV::pi / 2, 0.0), StaticVector<2>(polar, azimuth));
  return a * q.rotate(u);
}

double IntraBeamScattering::draw_deflection(double L_r, ZLV::PartEngine& engine) {
  return 2 * std::asin(std::sqrt(rutherford_sin2_half(L_r, engine)));
}

// Positions (mm) and lab velocities (c) of the selected particles of an
// s-based bunch at its position S: the transverse coordinates where they
// cross S, the longitudinal one v_z (t_mean - t), wrapped into one period of
// a coasting beam.  Neighbours on the mesh are then particles close in
// space at the same point of the optics: a flight to one common time would
// carry each particle along a straight line through the magnets, over the
// bunch length, over a whole circumference for a coasting beam, by more than
// the beam size.
void IntraBeamScattering::place(Bunch6d const& bunch, ParticleSelector const& selector) {
  const std::size_t n = bunch.size();
  positions.resize(n);
  velocities.resize(n);
  const double t_mean = bunch.get_t_mean(), L = bunch.coasting();  // mm/c, mm
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Particle const& p = bunch.get_particle(i);
        if (!accepts(p)) continue;
        const StaticVector<3> v = p.get_Vx_Vy_Vz();
        const double z = v[2] * (t_mean - p.t);
        positions[i] = StaticVector<3>(p.x, p.y, L != 0 ? wrapped(z, L) : z);
        velocities[i] = v;
      }
    });
  });
}

// Time-based: the positions at the bunch's time, (X, Y, Z) with Z wrapped
// into one period of a coasting beam.
void IntraBeamScattering::place(Bunch6dT const& bunch, ParticleSelector const& selector) {
  change_reference_frame(bunch, StaticVector<3>(0.0, 0.0, 0.0), selector);
}

template <class Bunch>
bool IntraBeamScattering::build_meshes_(Bunch const& bunch, ParticleSelector const& selector) {
  if (nx < 2 || ny < 2 || nz < 2) {
    ZLV::warning() << "IntraBeamScattering needs at least 2 mesh nodes along every axis (it has " << nx << " x "
                   << ny << " x " << nz << "): no collisions\n";
    return false;
  }
  // A coasting beam is periodic along z: nz cells over its length Lc, on
  // nz + 1 nodes of which the last is the first again.
  const double Lc = bunch.coasting();  // mm
  const bool periodic = Lc != 0;
  periodic_z = periodic;
  const std::size_t mz = periodic ? nz + 1 : nz;
  const std::size_t nodes = mesh_detail::node_count(nx, ny, mz);
  ZLV::require_memory(nodes, sizeof(double) + sizeof(StaticVector<3>), "IntraBeamScattering", "mesh nodes");

  place(bunch, selector);

  // The depositing particles (selected, charged, of non-zero weight) in
  // record order and their box; per-part lists and bounds joined in part
  // order.  Neutral records (photons of the radiation, say) take no part in
  // the collisions and would only stretch the box.  Each depositor is kept
  // with its weight N, so that the deposit needs no read of its (128-byte)
  // record.
  const std::size_t n = bunch.size(), threads = ZLV::threads_for_call();
  const double inf = std::numeric_limits<double>::infinity();
  struct Depositor {
    std::size_t i;  // record
    double N;       // real particles
  };
  std::vector<std::vector<Depositor>> part_lists(threads);
  std::vector<StaticVector<3>> part_lo(threads, StaticVector<3>(inf, inf, inf)),
      part_hi(threads, StaticVector<3>(-inf, -inf, -inf));
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(n, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      StaticVector<3>& lo = part_lo[part];
      StaticVector<3>& hi = part_hi[part];
      part_lists[part].reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        auto const& p = bunch.get_particle(i);
        if (!accepts(p) || p.Q == 0 || p.N == 0) continue;
        StaticVector<3> const& r = positions[i];
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) continue;  // nowhere to deposit
        for (int a = 0; a < 3; ++a) {
          if (r[a] < lo[a]) lo[a] = r[a];
          if (r[a] > hi[a]) hi[a] = r[a];
        }
        part_lists[part].push_back({i, p.N});
      }
    });
  });
  std::vector<Depositor> depositors;
  std::size_t count = 0;
  for (auto const& list : part_lists) count += list.size();
  depositors.reserve(count);
  StaticVector<3> lo(inf, inf, inf), hi(-inf, -inf, -inf);
  for (std::size_t k = 0; k < threads; ++k) {
    depositors.insert(depositors.end(), part_lists[k].begin(), part_lists[k].end());
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::fmin(lo[a], part_lo[k][a]);
      hi[a] = std::fmax(hi[a], part_hi[k][a]);
    }
  }
  if (depositors.size() < 2) return false;
  if (periodic) {
    lo[2] = -Lc / 2;
    hi[2] = Lc / 2;
  }
  const StaticVector<3> extent = hi - lo;
  for (int a = 0; a < 3; ++a) {
    if (!(extent[a] > 0 && extent[a] < inf)) {
      ZLV::warning() << "IntraBeamScattering: the particles have no finite extent along " << "xyz"[a]
                     << ": no collisions\n";
      return false;
    }
  }

  density_mesh.reset(lo, nx, ny, mz, extent);
  velocity_mesh.reset(lo, nx, ny, mz, extent);

  // Cloud-in-cell deposit of N and N beta, in parallel over planes of x
  // nodes: each part walks the depositors in record order and adds the
  // corners that lie on its own planes, so every node takes its additions in
  // record order and the meshes are those of the sequential deposit whatever
  // the thread count.  (Walking in record order keeps the reads sequential;
  // the walk costs a few ns per particle and part.)
  double* const density = density_mesh.nodes().data();
  StaticVector<3>* const velocity = velocity_mesh.nodes().data();
  ZLV::parallel_for(nx, threads, [&](std::size_t, std::size_t plane_begin, std::size_t plane_end) {
    for (Depositor const& d : depositors) {
      const StaticVector<3> u = density_mesh.index(positions[d.i]);
      if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], mz)))
        continue;
      const mesh_detail::AxisWeights ax = mesh_detail::linear(u[0], nx);
      if (ax.first + ax.count <= plane_begin || ax.first >= plane_end) continue;
      const mesh_detail::AxisWeights ay = mesh_detail::linear(u[1], ny);
      const mesh_detail::AxisWeights az = mesh_detail::linear(u[2], mz);
      const double N = d.N;
      const StaticVector<3> Nbeta = N * velocities[d.i];
      for (unsigned a = 0; a < ax.count; ++a) {
        const std::size_t plane = ax.first + a;
        if (plane < plane_begin || plane >= plane_end) continue;
        for (unsigned b = 0; b < ay.count; ++b) {
          const std::size_t row = (plane * ny + ay.first + b) * mz + az.first;
          for (unsigned c = 0; c < az.count; ++c) {
            const double w = ax.w[a] * ay.w[b] * az.w[c];
            density[row + c] = density[row + c] + w * N;
            velocity[row + c] = velocity[row + c] + w * Nbeta;
          }
        }
      }
    }
    // Periodic along z: the last node and the first are one, holding what
    // both took.
    if (periodic)
      for (std::size_t row = plane_begin * ny; row < plane_end * ny; ++row) {
        const std::size_t first = row * mz, last = first + nz;
        density[first] += density[last];
        density[last] = density[first];
        velocity[first] += velocity[last];
        velocity[last] = velocity[first];
      }
  });
  ZLV::parallel_for(nodes, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      if (density[k] != 0) velocity[k] /= density[k];
  });
  return true;
}

// The mesh cell of r (the cell of nodes whose lower corner is the floor of
// its fractional index, the last cell for the far faces); the count of cells
// for a point outside the mesh.
std::size_t IntraBeamScattering::cell_of(StaticVector<3> const& r) const {
  const std::size_t mz = density_mesh.nodes().size3();
  const StaticVector<3> u = density_mesh.index(r);
  if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], mz)))
    return (nx - 1) * (ny - 1) * (mz - 1);
  auto index = [](double x, std::size_t n) { return std::min(static_cast<std::size_t>(x), n - 2); };
  return (index(u[0], nx) * (ny - 1) + index(u[1], ny)) * (mz - 1) + index(u[2], mz);
}

// The others around the particle of weight N and velocity beta at r: the
// meshes' interpolation of the real particles and of their velocities,
// density-weighted, less the particle's own deposit (N w_c at each corner
// c of its cloud, which the interpolation reads back as N sum w_c^2): the
// density and the mean velocity it scatters against are those of the other
// particles.  A node on a face of the box holds the deposit of the half
// (quarter, eighth at an edge, a corner) of its cell inside the box, and
// counts for that share of the volume.  Outside the mesh, or where the
// particle is alone, n = 0.
IntraBeamScattering::Others IntraBeamScattering::others_at(StaticVector<3> const& r, double N,
                                                           StaticVector<3> const& beta) const {
  const std::size_t mz = density_mesh.nodes().size3();
  const StaticVector<3> u = density_mesh.index(r);
  if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], mz)))
    return {0.0, StaticVector<3>(0.0, 0.0, 0.0)};
  const mesh_detail::AxisWeights ax = mesh_detail::linear(u[0], nx);
  const mesh_detail::AxisWeights ay = mesh_detail::linear(u[1], ny);
  const mesh_detail::AxisWeights az = mesh_detail::linear(u[2], mz);
  // The share of a node's cell volume inside the box: a half on each face
  // of a non-periodic axis, which collects the deposit of half a cell.
  auto inner = [](std::size_t k, std::size_t n, bool periodic) {
    return periodic || (k != 0 && k + 1 != n) ? 1.0 : 2.0;
  };
  double const* const density = density_mesh.nodes().data();
  StaticVector<3> const* const velocity = velocity_mesh.nodes().data();
  double n = 0, self = 0;  // real particles per full cell; sum of w_c^2 over the cell shares
  StaticVector<3> flux(0.0, 0.0, 0.0);  // real particles times velocity
  for (unsigned a = 0; a < ax.count; ++a)
    for (unsigned b = 0; b < ay.count; ++b) {
      const double fab = inner(ax.first + a, nx, false) * inner(ay.first + b, ny, false);
      const std::size_t row = ((ax.first + a) * ny + ay.first + b) * mz + az.first;
      for (unsigned c = 0; c < az.count; ++c) {
        const double w = ax.w[a] * ay.w[b] * az.w[c];
        const double scale = fab * inner(az.first + c, mz, periodic_z);
        const double wn = w * scale * density[row + c];
        n += wn;
        flux += wn * velocity[row + c];
        self += w * w * scale;
      }
    }
  const double others = n - N * self;
  // A lone particle leaves only the rounding of its own deposit.
  if (!(others > 1e-9 * n)) return {0.0, StaticVector<3>(0.0, 0.0, 0.0)};
  return {others, (flux - (N * self) * beta) / others};
}

// The groups of the step: each mesh cell of at least `fewest` scattering
// particles, and one group of the particles of all sparser cells (and of
// points outside the mesh), members in record order, with the running sums
// of their weights N (partners are drawn by weight).
void IntraBeamScattering::group(std::size_t threads) {
  const std::size_t n = thermal.size();
  const std::size_t cells = (nx - 1) * (ny - 1) * (density_mesh.nodes().size3() - 1);
  constexpr std::size_t fewest = 8;  // particles of a cell that make a group of their own
  group_of.assign(n, cells + 1);  // cells + 1: not scattering
  ZLV::parallel_for(n, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (thermal[i].scatters) group_of[i] = cell_of(positions[i]);
  });
  std::vector<std::size_t> count(cells + 2, 0);
  for (std::size_t c : group_of) ++count[c];
  for (std::size_t& c : group_of)
    if (c < cells && count[c] < fewest) c = cells;  // the sparse cells' group
  first.assign(cells + 2, 0);  // members of group g: first[g] .. first[g + 1]
  for (std::size_t c : group_of)
    if (c <= cells) ++first[c + 1];
  for (std::size_t g = 0; g <= cells; ++g) first[g + 1] += first[g];
  members.resize(first[cells + 1]);
  member_group.resize(first[cells + 1]);
  weights.resize(first[cells + 1]);
  std::vector<std::size_t> next(first.begin(), first.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (group_of[i] <= cells) {
      member_group[next[group_of[i]]] = group_of[i];
      members[next[group_of[i]]++] = i;
    }
  group_kT.assign(cells + 1, 0.0);
  ZLV::parallel_for(cells + 1, threads, [&](std::size_t, std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      double sum = 0, kinetic = 0;
      for (std::size_t k = first[g]; k < first[g + 1]; ++k) {
        Thermal const& t = thermal[members[k]];
        weights[k] = sum += t.N;
        kinetic += t.N * dot(t.p, t.p) / (t.E + t.mass);
      }
      // k T = 2/3 of the mean kinetic energy in the flow's frame.
      if (sum > 0) group_kT[g] = 2 * kinetic / (3 * sum);
    }
  });
}

// The smallest rms size (m) of the scattering particles, weighted by N:
// sigma_x, sigma_y, and sigma_z stretched by the mean gamma of the flow
// (the bunch length in its own frame).  Sums over fixed blocks of records
// in record order, the same for any thread count.
double IntraBeamScattering::smallest_size(std::size_t threads) const {
  constexpr std::size_t block = 4096;
  const std::size_t n = thermal.size(), blocks = (n + block - 1) / block;
  struct Sums {
    double W = 0, G = 0;
    StaticVector<3> r{0.0, 0.0, 0.0}, r2{0.0, 0.0, 0.0};
  };
  std::vector<Sums> sums(blocks);
  StaticVector<3> const& origin = density_mesh.get_origin();
  ZLV::parallel_for(blocks, threads, [&](std::size_t, std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      Sums& s = sums[b];
      for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
        Thermal const& t = thermal[i];
        if (!t.scatters || !(t.N > 0)) continue;
        s.W += t.N;
        s.G += t.N * t.gamma_m;
        for (int a = 0; a < 3; ++a) {
          const double x = positions[i][a] - origin[a];  // from the box's corner, without cancellation
          s.r[a] += t.N * x;
          s.r2[a] += t.N * x * x;
        }
      }
    }
  });
  Sums all;
  for (Sums const& s : sums) {
    all.W += s.W;
    all.G += s.G;
    all.r += s.r;
    all.r2 += s.r2;
  }
  if (!(all.W > 0)) return 0;
  double smallest = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    const double mean = all.r[a] / all.W;
    double sigma = std::sqrt(std::fmax(0.0, all.r2[a] / all.W - mean * mean));  // mm
    if (a == 2) sigma *= all.G / all.W;
    smallest = std::fmin(smallest, sigma);
  }
  return smallest / 1000;
}

// A partner of member k (of record members[k]) drawn by weight from the
// other members of its group: its member index, or the member count when
// there is none (a group of one, or of partners without weight).
template <class Engine>
std::size_t IntraBeamScattering::partner_of(std::size_t k, Engine& engine) const {
  const std::size_t g = member_group[k], begin = first[g], end = first[g + 1], none = members.size();
  const double total = weights[end - 1], own = weights[k] - (k > begin ? weights[k - 1] : 0.0);
  if (!(total - own > 0)) return none;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const double x = ZLV::uniform_deviate(engine) * total;
    const std::size_t j = std::min(
        static_cast<std::size_t>(std::upper_bound(weights.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  weights.begin() + static_cast<std::ptrdiff_t>(end), x) -
                                 weights.begin()),
        end - 1);
    if (j != k && weights[j] > (j > begin ? weights[j - 1] : 0.0)) return j;
  }
  return none;
}

// One sub-step of the collisions of the particle of momentum q (MeV/c) and
// energy E (MeV) in the frame of its flow, of charge Q, with the partner of
// momentum q_other, energy E_other and charge Q_other, over tau metres of
// c t in that frame, among the density n (m^-3) screened beyond b_max (m).
// The pair's relative momentum p* in their centre-of-momentum frame turns
// (|p*| kept) by the Rutherford deflections of the relative motion,
// dsigma/dOmega = A/sin^4(theta/2), A = (r/(4 T))^2 with T = p* u/2 (u the
// relative speed; the kinetic energy of the relative motion, mu u^2/2, when
// slow), at the rate n u sigma; the particle takes its own side of each
// turn.  The strongest collisions are drawn one by one (those within the
// radius where ncoll are expected, at most `drawn` expected), the weaker
// ones out to b_max as one deflection of their summed variance.  q and E
// are changed in place.
template <class Engine>
void IntraBeamScattering::collide(StaticVector<3>& q, double& E, double Q, StaticVector<3> const& q_other,
                                  double E_other, double mass_other, double Q_other, double n, double tau,
                                  double b_max, double drawn, Engine& engine) const {
  const StaticVector<3> P = q + q_other;
  const StaticVector<3> beta_c = P / (E + E_other);
  if (!(dot(beta_c, beta_c) < 1)) return;
  const Boost pair(beta_c);
  const StaticVector<4> star = pair.to(StaticVector<4>(E, q[0], q[1], q[2]));
  const StaticVector<3> p_star = spatial(star);
  const double p2 = dot(p_star, p_star);
  if (!(p2 > 0)) return;  // the pair at rest in its own frame
  const double p_abs = std::sqrt(p2);
  const double u = p_abs / star[0] + p_abs / std::sqrt(mass_other * mass_other + p2);  // relative speed, c
  const double T = 0.5 * p_abs * u;                                                   // MeV
  const double rc = std::fabs(Q * Q_other) / coulomb_inverse;                         // MeV m
  const double A = rc * rc / (16 * T * T);                                             // m^2

  // The deflections of impact parameters up to b_max, as L = 1/sin^2(theta/2)
  // uniform over [1, L_max] at the rate of all deflections above theta_min
  // (per m of relative path); theta(b) = 2 atan(r/(2 T b)), so that
  // L(b) = 1 + (2 T b/r)^2.
  auto L_of = [&](double b) {
    const double x = 2 * T * b / rc;
    return 1 + x * x;
  };
  const double L_max = L_of(b_max);
  // A smallest deflection below ~1e-154 rad (T b_max/r beyond 1e154, far
  // from any beam) leaves no finite rate to draw.
  if (!(L_max < std::numeric_limits<double>::infinity())) return;
  const double span = L_max - 1;
  if (!(span > 0)) return;
  const double rate = A * 4 * ZLV::pi * span * n;  // collisions per m of relative path
  const double Lp = u * tau;                       // m of relative path
  // The split: the strongest collisions, of L up to L_split, one by one;
  // with ncoll > 0 those within b_hard, at most `drawn` expected.
  double hard = 1;  // their share of all collisions
  if (ncoll > 0) {
    const double b_hard = std::fmin(b_max, std::sqrt(ncoll / (Lp * n * ZLV::pi)));
    hard = std::fmax(0.0, std::fmin(1.0, (L_of(b_hard) - 1) / span));
  }
  hard = std::fmin(hard, drawn / (rate * Lp));
  const double L_split = 1 + hard * span;

  StaticVector<3> turned = p_star;
  // The weaker collisions, L in [L_split, L_max], in aggregate: their
  // expected count times their mean sin^2(theta) = 4 v (1 - v), v = 1/L, as
  // one deflection of that summed variance.
  if (hard < 1) {
    const double soft = L_max - L_split;
    const double mean_sin2 = soft > 0 ? 4 * (std::log1p(soft / L_split) - soft / (L_split * L_max)) / soft
                                      : 4 / L_max * (1 - 1 / L_max);
    const double S = rate * Lp * (1 - hard) * mean_sin2;
    if (S > 0) turned = aggregate_deflection(turned, S, engine);
  }
  // The strong ones at exponentially distributed distances along Lp, each of
  // azimuth and deflection drawn in turn.
  const double rate_hard = rate * hard;
  if (rate_hard > 0) {
    for (double s = 0;;) {
      s -= std::log(1 - ZLV::uniform_deviate(engine)) / rate_hard;
      if (!(s <= Lp)) break;
      const double phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
      const double v = rutherford_sin2_half(L_split, engine);  // sin^2(theta/2)
      turned = Across(turned).turned(1 - 2 * v, 2 * std::sqrt(v * (1 - v)), std::cos(phi), std::sin(phi));
    }
  }
  // Back to the flow's frame: the turn is a change of momentum at fixed
  // energy in the pair's frame, boosted as a difference.
  const StaticVector<3> d_star = turned - p_star;
  const StaticVector<4> d = pair.back(StaticVector<4>(0.0, d_star[0], d_star[1], d_star[2]));
  q += spatial(d);
  E += d[0];
}

template <class Bunch>
Bunch IntraBeamScattering::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                          ParticleSelector const& selector) {
  using Record = std::decay_t<decltype(bunch.get_particle(0))>;
  const std::size_t N = bunch.size();
  ZLV::zero_force(F, N);
  if (N < 2 || step == 0 || ncoll == 0) return Bunch(0);
  if (!build_meshes_(bunch, selector)) return Bunch(0);

  const std::size_t threads = ZLV::threads_for_call();
  const ZLV::RecordEngines engines;

  const double hx = density_mesh.hx(), hy = density_mesh.hy(), hz = density_mesh.hz();
  const double per_m3 = 1e9 / (hx * hy * hz);  // node value -> m^-3

  // Every charged selected particle among others: its momentum in the frame
  // of their mean flow, in which it and its partners collide.
  thermal.assign(N, Thermal{});
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(N, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Record const& p = bunch.get_particle(i);
        if (!accepts(p) || p.Q == 0) continue;
        const Others around = others_at(positions[i], p.N, velocities[i]);
        if (!(around.n > 0)) continue;  // no other particle around it
        const double beta_m2 = dot(around.beta, around.beta);
        if (!(beta_m2 < 1)) continue;
        const Lab L = lab(p, step);
        if (!std::isfinite(L.dt)) continue;  // an s-based record that does not move along s
        const StaticVector<4> rest = ZLV::lorentz_boost(around.beta, StaticVector<4>(L.E, L.P[0], L.P[1], L.P[2]));
        Thermal& t = thermal[i];
        t.p = spatial(rest);
        t.E = rest[0];
        t.beta_m = around.beta;
        t.gamma_m = 1 / std::sqrt(1 - beta_m2);
        t.n = around.n * per_m3 / t.gamma_m;
        t.tau = (std::fabs(L.dt) / t.gamma_m) / 1000;
        t.N = p.N;
        t.mass = p.mass;
        t.Q = p.Q;
        t.scatters = true;
      }
    });
  });
  group(threads);
  const double b_size = smallest_size(threads);  // m

  // The largest impact parameter of a particle: the Debye length of its
  // group at its density, sqrt(k T/(4 pi n r)), beyond which the others
  // screen its charge, and at most the smallest size of the bunch.
  auto b_max_of = [&](std::size_t i) {
    Thermal const& t = thermal[i];
    const double kT = group_kT[group_of[i]];
    return std::fmin(b_size, std::sqrt(kT * coulomb_inverse / (4 * ZLV::pi * t.n * t.Q * t.Q)));
  };
  // The sub-steps of each group: so many that a pair of its thermal
  // relative speed turns by some 0.01 (the sum of sin^2 of its deflections)
  // in each, at most 16: the slower pairs, which turn further, would
  // otherwise saturate (one partner turning a relative momentum at random
  // does no more than turn it once).  In each sub-step every member
  // collides once, with a partner drawn afresh, the pair's momenta those of
  // the sub-step's start: the pairs keep their energy on average in every
  // sub-step.
  const std::size_t groups = first.size() - 1;
  std::vector<int> substeps(groups, 1);
  ZLV::parallel_for(groups, threads, [&](std::size_t, std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g) {
      for (std::size_t k = first[g]; k < first[g + 1]; ++k) {
        Thermal const& t = thermal[members[k]];
        // A pair of like particles at the relative speed u = sqrt(3 kT/mu),
        // mu = m/2: T = p* u/2 = 3 kT/2, and the summed sin^2 of its
        // deflections over the step, 16 pi A n u tau (ln L - 1 + 1/L).
        const double kT = group_kT[g];
        if (!(kT > 0) || !(t.mass > 0)) continue;
        const double u = std::sqrt(6 * kT / t.mass), T = 1.5 * kT;
        const double rc = t.Q * t.Q / coulomb_inverse;
        const double x = 2 * T * b_max_of(members[k]) / rc, L = 1 + x * x;
        const double S = 16 * ZLV::pi * rc * rc / (16 * T * T) * t.n * u * t.tau * (std::log(L) - 1 + 1 / L);
        if (std::isfinite(S)) substeps[g] = std::max(substeps[g], static_cast<int>(std::fmin(16.0, std::ceil(S / 0.01))));
      }
    }
  });
  int most = 1;
  for (int s : substeps) most = std::max(most, s);

  // Collisions drawn one by one per particle and step, at most (expected).
  const double drawn_at_most = ncoll > 0 ? std::fmin(double(ncoll), double(max_collisions)) : double(auto_collisions);
  // The colliding particles in the order of their groups, so that a
  // particle finds its partners' momenta near its own in memory: per member
  // its constants and its four-momentum (E, p) in the frame of its flow.
  struct Collider {
    double n, tau, Q, mass, b_max;
    int substeps;
  };
  const std::size_t M = members.size();
  std::vector<Collider> colliders(M);
  std::vector<StaticVector<4>> now(M), next(M);
  ZLV::parallel_for(M, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = members[k];
      Thermal const& t = thermal[i];
      colliders[k] = {t.n, t.tau, t.Q, t.mass, b_max_of(i), substeps[member_group[k]]};
      now[k] = StaticVector<4>(t.E, t.p[0], t.p[1], t.p[2]);
    }
  });
  for (int sub = 0; sub < most; ++sub) {
    ZLV::parallel_for(M, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        next[k] = now[k];
        Collider const& me = colliders[k];
        if (sub >= me.substeps) continue;
        if (ZLV::interrupt_requested()) return;  // the loop then ends with ZLV::Interrupted
        ZLV::RecordEngine engine = engines(members[k], static_cast<std::uint64_t>(sub));
        const std::size_t j = partner_of(k, engine);
        if (j >= M) continue;  // nobody to collide with
        StaticVector<3> q = spatial(now[k]);
        double E = now[k][0];
        collide(q, E, me.Q, spatial(now[j]), now[j][0], colliders[j].mass, colliders[j].Q, me.n,
                me.tau / me.substeps, me.b_max, drawn_at_most / me.substeps, engine);
        next[k] = StaticVector<4>(E, q[0], q[1], q[2]);
      }
    });
    now.swap(next);
  }
  // Record i's final momentum: member_of[i].
  std::vector<std::size_t> member_of(N, M);
  for (std::size_t k = 0; k < M; ++k) member_of[members[k]] = k;

  // Back to the lab: the change of the four-momentum, boosted as a
  // difference (no cancellation against the lab momentum), over the step's
  // flight time.
  double const* const rows = F.data();
  scattered.resize(N);
  scattering.assign(N, 0);
  ZLV::for_each_force_row(F, bunch, selector, threads, [&](Record const& p, double* f, std::size_t) {
    const std::size_t i = static_cast<std::size_t>(f - rows) / 3;
    Thermal const& me = thermal[i];
    if (!me.scatters) return;
    const Lab L = lab(p, step);
    StaticVector<4> const& final_ = now[member_of[i]];
    const StaticVector<3> dq = spatial(final_) - me.p;
    const StaticVector<4> d_lab = ZLV::lorentz_boost(-me.beta_m, StaticVector<4>(final_[0] - me.E, dq[0], dq[1], dq[2]));
    const double k = 1000 / L.dt;
    f[0] = d_lab[1] * k;
    f[1] = d_lab[2] * k;
    f[2] = d_lab[3] * k;
    scattered[i] = {L.P, (p.mass * me.gamma_m) * me.beta_m, L.E, L.dt, p.N, p.mass};
    scattering[i] = 1;
  });
  conserve(F);
  return Bunch(0);
}

// The collisions of the step conserve momentum and energy: each particle
// scatters on its own against the mean of the others around it (which
// carries their sampling noise), so that a group of neighbours keeps
// neither exactly, and the noise of the means would heat the bunch by some
// 1/(particles per cell) of its temperature per collision time.  In each
// mesh cell (the particles of cells holding fewer than 8 of them in one
// group together) the new lab momenta q_i are shifted by one vector and
// their thermal parts, q_i - u_i relative to the momentum u_i of the flow
// each scattered in, scaled by one factor a,
//   q_i -> q_i + d + (a - 1)(q_i - u_i),
// d such that the group's momentum is what it was for every a, and a
// (Newton's method on the convex sum) such that its energy is.  Both in
// the lab, from the small changes alone (the energies themselves are some
// 10^10 times the thermal ones of a beam).  The groups and their sums go in
// record order: the same for any thread count.
void IntraBeamScattering::conserve(MatrixNd& F) {
  const std::size_t threads = ZLV::threads_for_call(), groups = first.size() - 1;
  double* const rows = F.data();
  ZLV::parallel_for(groups, threads, [&](std::size_t, std::size_t g0, std::size_t g1) {
    std::vector<std::size_t> group;        // the members that scattered
    std::vector<StaticVector<3>> change, spread;  // q_i - p_i, and the thermal part less its mean
    for (std::size_t g = g0; g < g1; ++g) {
      group.clear();
      for (std::size_t k = first[g]; k < first[g + 1]; ++k)
        if (scattering[members[k]]) group.push_back(members[k]);
      const std::size_t m = group.size();
      if (m < 2) continue;
      change.resize(m);
      spread.resize(m);
      double W = 0;
      StaticVector<3> total_change(0.0, 0.0, 0.0), total_thermal(0.0, 0.0, 0.0);
      for (std::size_t j = 0; j < m; ++j) {
        Scattered const& s = scattered[group[j]];
        double const* f = rows + 3 * group[j];
        change[j] = StaticVector<3>(f[0], f[1], f[2]) * (s.dt / 1000);
        spread[j] = s.P - s.flow + change[j];
        W += s.N;
        total_change += s.N * change[j];
        total_thermal += s.N * spread[j];
      }
      const StaticVector<3> shift = -total_change / W, mean_thermal = total_thermal / W;
      for (std::size_t j = 0; j < m; ++j) spread[j] -= mean_thermal;
      // The group's energy change for a factor a, and its slope in a.
      auto energy = [&](double a, double& slope) {
        double sum = 0;
        slope = 0;
        for (std::size_t j = 0; j < m; ++j) {
          Scattered const& s = scattered[group[j]];
          const StaticVector<3> c = change[j] + shift + (a - 1) * spread[j];
          const StaticVector<3> q = s.P + c;
          const double E = std::sqrt(s.mass * s.mass + dot(q, q));
          sum += s.N * dot(c, s.P + q) / (E + s.E);
          slope += s.N * dot(q, spread[j]) / E;
        }
        return sum;
      };
      double a = 1, slope;
      for (int iteration = 0; iteration < 40; ++iteration) {
        const double g_a = energy(a, slope);
        if (!(slope > 0)) break;  // no thermal spread to scale
        const double next = a - g_a / slope;
        if (!(next > 0)) break;
        const bool done = std::fabs(next - a) <= 1e-12 * a;  // the energy then to 1e-12 of the thermal
        a = next;
        if (done) break;
      }
      if (!std::isfinite(a) || !(a > 0)) a = 1;
      for (std::size_t j = 0; j < m; ++j) {
        Scattered const& s = scattered[group[j]];
        const StaticVector<3> c = change[j] + shift + (a - 1) * spread[j];
        double* f = rows + 3 * group[j];
        const double k = 1000 / s.dt;
        f[0] = c[0] * k;
        f[1] = c[1] * k;
        f[2] = c[2] * k;
      }
    }
  });
}
