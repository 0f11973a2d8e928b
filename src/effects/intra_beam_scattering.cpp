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
constexpr double theta_max = ZLV::pi / 8;              // largest deflection drawn, rad
const double L_theta_max = 1 / std::pow(std::sin(theta_max / 2), 2);  // 1/sin^2(pi/16)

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
// 1/sin^2(theta_min/2) and pi/8: 1/sin^2(theta/2) uniform over
// [1/sin^2(pi/16), L_r], one uniform deviate.
inline double rutherford_sin2_half(double L_r, ZLV::PartEngine& engine) {
  return 1 / (L_r - (L_r - L_theta_max) * ZLV::uniform_deviate(engine));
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
StaticVector<3> aggregate_deflection(StaticVector<3> const& q, double S, ZLV::PartEngine& engine) {
  const double kappa = 2 / S;
  const double floor = std::exp(-2 * kappa);  // 0 for any small S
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

template <class Bunch>
bool IntraBeamScattering::build_meshes_(Bunch const& bunch, ParticleSelector const& selector) {
  if (nx < 2 || ny < 2 || nz < 2) {
    ZLV::warning() << "IntraBeamScattering needs at least 2 mesh nodes along every axis (it has " << nx << " x "
                   << ny << " x " << nz << "): no collisions\n";
    return false;
  }
  const std::size_t nodes = mesh_detail::node_count(nx, ny, nz);
  ZLV::require_memory(nodes, sizeof(double) + sizeof(StaticVector<3>), "IntraBeamScattering", "mesh nodes");

  change_reference_frame(bunch, StaticVector<3>(0.0, 0.0, 0.0), selector);  // lab positions and velocities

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
  const StaticVector<3> extent = hi - lo;
  for (int a = 0; a < 3; ++a) {
    if (!(extent[a] > 0 && extent[a] < inf)) {
      ZLV::warning() << "IntraBeamScattering: the particles have no finite extent along " << "xyz"[a]
                     << ": no collisions\n";
      return false;
    }
  }

  density_mesh.reset(lo, nx, ny, nz, extent);
  velocity_mesh.reset(lo, nx, ny, nz, extent);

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
      if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], nz)))
        continue;
      const mesh_detail::AxisWeights ax = mesh_detail::linear(u[0], nx);
      if (ax.first + ax.count <= plane_begin || ax.first >= plane_end) continue;
      const mesh_detail::AxisWeights ay = mesh_detail::linear(u[1], ny);
      const mesh_detail::AxisWeights az = mesh_detail::linear(u[2], nz);
      const double N = d.N;
      const StaticVector<3> Nbeta = N * velocities[d.i];
      for (unsigned a = 0; a < ax.count; ++a) {
        const std::size_t plane = ax.first + a;
        if (plane < plane_begin || plane >= plane_end) continue;
        for (unsigned b = 0; b < ay.count; ++b) {
          const std::size_t row = (plane * ny + ay.first + b) * nz + az.first;
          for (unsigned c = 0; c < az.count; ++c) {
            const double w = ax.w[a] * ay.w[b] * az.w[c];
            density[row + c] = density[row + c] + w * N;
            velocity[row + c] = velocity[row + c] + w * Nbeta;
          }
        }
      }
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
  const StaticVector<3> u = density_mesh.index(r);
  if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], nz)))
    return (nx - 1) * (ny - 1) * (nz - 1);
  auto index = [](double x, std::size_t n) { return std::min(static_cast<std::size_t>(x), n - 2); };
  return (index(u[0], nx) * (ny - 1) + index(u[1], ny)) * (nz - 1) + index(u[2], nz);
}

// The others around the particle of weight N and velocity beta at r: the
// meshes' interpolation of the real particles and of their velocities,
// density-weighted, less the particle's own deposit (N w_c at each corner
// c of its cloud, which the interpolation reads back as N sum w_c^2): the
// density and the mean velocity it scatters against are those of the other
// particles.  Outside the mesh, or where the particle is alone, n = 0.
IntraBeamScattering::Others IntraBeamScattering::others_at(StaticVector<3> const& r, double N,
                                                           StaticVector<3> const& beta) const {
  const StaticVector<3> u = density_mesh.index(r);
  if (!(mesh_detail::inside(u[0], nx) && mesh_detail::inside(u[1], ny) && mesh_detail::inside(u[2], nz)))
    return {0.0, StaticVector<3>(0.0, 0.0, 0.0)};
  const mesh_detail::AxisWeights ax = mesh_detail::linear(u[0], nx);
  const mesh_detail::AxisWeights ay = mesh_detail::linear(u[1], ny);
  const mesh_detail::AxisWeights az = mesh_detail::linear(u[2], nz);
  double const* const density = density_mesh.nodes().data();
  StaticVector<3> const* const velocity = velocity_mesh.nodes().data();
  double n = 0, self = 0;  // real particles; sum of w_c^2
  StaticVector<3> flux(0.0, 0.0, 0.0);  // real particles times velocity
  for (unsigned a = 0; a < ax.count; ++a)
    for (unsigned b = 0; b < ay.count; ++b) {
      const std::size_t row = ((ax.first + a) * ny + ay.first + b) * nz + az.first;
      for (unsigned c = 0; c < az.count; ++c) {
        const double w = ax.w[a] * ay.w[b] * az.w[c];
        const double wn = w * density[row + c];
        n += wn;
        flux += wn * velocity[row + c];
        self += w * w;
      }
    }
  const double others = n - N * self;
  // A lone particle leaves only the rounding of its own deposit.
  if (!(others > 1e-9 * n)) return {0.0, StaticVector<3>(0.0, 0.0, 0.0)};
  return {others, (flux - (N * self) * beta) / others};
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
  ZLV::PartEngines engines(threads);

  const double hx = density_mesh.hx(), hy = density_mesh.hy(), hz = density_mesh.hz();
  const double per_m3 = 1e9 / (hx * hy * hz);          // node value -> m^-3
  const double b_cell = std::sqrt(hx * hy / ZLV::pi) / 1000;  // m
  // Collisions drawn one by one per particle and step, at most (expected).
  const double drawn_at_most = ncoll > 0 ? std::fmin(double(ncoll), double(max_collisions)) : double(auto_collisions);
  double const* const rows = F.data();
  scattered.resize(N);
  scattering.assign(N, 0);

  ZLV::for_each_force_row(F, bunch, selector, threads, [&](Record const& p, double* f, std::size_t part) {
    if (p.Q == 0) return;
    if (ZLV::interrupt_requested()) return;  // the loop then ends with ZLV::Interrupted
    const std::size_t i = static_cast<std::size_t>(f - rows) / 3;
    const Others around = others_at(positions[i], p.N, velocities[i]);
    if (!(around.n > 0)) return;  // no other particle around it

    const double rc = p.Q * p.Q / coulomb_inverse;  // MeV m
    const Lab L = lab(p, step);
    if (!std::isfinite(L.dt)) return;  // an s-based record that does not move along s
    StaticVector<3> const& beta_m = around.beta;
    const double beta_m2 = dot(beta_m, beta_m);
    if (!(beta_m2 < 1)) return;
    const StaticVector<4> rest = ZLV::lorentz_boost(beta_m, StaticVector<4>(L.E, L.P[0], L.P[1], L.P[2]));
    const double E1 = rest[0];
    const StaticVector<3> p1 = spatial(rest);
    const double p1_2 = dot(p1, p1);
    // Kinetic energy and speed in the moving frame, T = E' - m without the
    // cancellation: p'^2/(E' + m).
    const double T = p1_2 / (E1 + p.mass);
    if (!(T > 0)) return;  // at rest in the mean flow
    const double beta1 = std::sqrt(p1_2) / E1;
    const double A = rc * rc / (16 * T * T);  // m^2

    const double gamma_m = 1 / std::sqrt(1 - beta_m2);
    const double Lp = beta1 * (std::fabs(L.dt) / gamma_m) / 1000;  // m
    const double n_rest = around.n * per_m3 / gamma_m;           // m^-3

    // The deflections of impact parameters up to b_cell, as L = 1/sin^2(theta/2)
    // uniform over [L_theta_max, L_cell] at the rate of all deflections above
    // theta_min (per m of path); theta(b) = 2 atan(r/(2 T b)), so that
    // L(b) = 1 + (2 T b/r)^2.
    auto L_of = [&](double b) {
      const double x = 2 * T * b / rc;
      return 1 + x * x;
    };
    const double L_cell = L_of(b_cell);
    if (!(L_cell >= L_theta_max)) return;  // theta_min above pi/8
    // A smallest deflection below ~1e-154 rad (T b_cell/r beyond 1e154, far
    // from any beam) leaves no finite rate to draw.
    if (!(L_cell < std::numeric_limits<double>::infinity())) return;
    const double rate = A * 4 * ZLV::pi * (L_cell - 1) * n_rest;  // collisions per m
    const double span = L_cell - L_theta_max;

    // The split: the strongest collisions, of L up to L_split, one by one;
    // with ncoll > 0 those within b_max, at most max_collisions expected.
    double hard = 1;  // their share of all collisions
    if (ncoll > 0 && span > 0) {
      const double b_max = std::fmin(b_cell, std::sqrt(ncoll / (Lp * n_rest * ZLV::pi)));
      hard = std::fmax(0.0, std::fmin(1.0, (L_of(b_max) - L_theta_max) / span));
    }
    hard = std::fmin(hard, drawn_at_most / (rate * Lp));
    const double L_split = L_theta_max + hard * span;

    ZLV::PartEngine& engine = engines[part];
    StaticVector<3> q = p1;
    // The weaker collisions, L in [L_split, L_cell], in aggregate: their
    // expected count times their mean sin^2(theta) = 4 u (1 - u), u = 1/L,
    // as one deflection of that summed variance.
    if (hard < 1) {
      const double soft = L_cell - L_split;
      const double mean_sin2 = soft > 0 ? 4 * (std::log1p(soft / L_split) - soft / (L_split * L_cell)) / soft
                                        : 4 / L_cell * (1 - 1 / L_cell);
      const double S = rate * Lp * (1 - hard) * mean_sin2;
      if (S > 0) q = aggregate_deflection(q, S, engine);
    }
    // The strong ones at exponentially distributed distances along Lp, each
    // of azimuth and deflection drawn in turn.
    const double rate_hard = rate * hard;
    if (rate_hard > 0) {
      for (double s = 0;;) {
        s -= std::log(1 - ZLV::uniform_deviate(engine)) / rate_hard;
        if (!(s <= Lp)) break;
        const double phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
        const double u = rutherford_sin2_half(L_split, engine);  // sin^2(theta/2)
        q = Across(q).turned(1 - 2 * u, 2 * std::sqrt(u * (1 - u)), std::cos(phi), std::sin(phi));
      }
    }

    // Back to the lab: the change of the four-momentum, boosted as a
    // difference (no cancellation against the lab momentum).
    const double q2 = dot(q, q);
    const double E2 = std::sqrt(p.mass * p.mass + q2);
    const StaticVector<3> dq = q - p1;
    const StaticVector<4> d_lab =
        ZLV::lorentz_boost(-beta_m, StaticVector<4>((q2 - p1_2) / (E2 + E1), dq[0], dq[1], dq[2]));
    const double k = 1000 / L.dt;
    f[0] = d_lab[1] * k;
    f[1] = d_lab[2] * k;
    f[2] = d_lab[3] * k;
    scattered[i] = {L.P, (p.mass * gamma_m) * beta_m, L.E, L.dt, p.N, p.mass};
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
  const std::size_t n = scattered.size(), threads = ZLV::threads_for_call();
  const std::size_t cells = (nx - 1) * (ny - 1) * (nz - 1);
  constexpr std::size_t fewest = 8;  // particles of a cell that make a group of their own
  std::vector<std::size_t> cell(n, cells + 1);  // cells + 1: not scattered
  ZLV::parallel_for(n, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (scattering[i]) cell[i] = cell_of(positions[i]);
  });
  std::vector<std::size_t> count(cells + 2, 0);
  for (std::size_t c : cell) ++count[c];
  for (std::size_t& c : cell)
    if (c < cells && count[c] < fewest) c = cells;  // the sparse cells' group
  std::vector<std::size_t> first(cells + 2, 0);  // members of group g: first[g] .. first[g + 1]
  for (std::size_t c : cell)
    if (c <= cells) ++first[c + 1];
  for (std::size_t g = 0; g <= cells; ++g) first[g + 1] += first[g];
  std::vector<std::size_t> members(first[cells + 1]);
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      if (cell[i] <= cells) members[next[cell[i]]++] = i;
  }

  double* const rows = F.data();
  ZLV::parallel_for(cells + 1, threads, [&](std::size_t, std::size_t g0, std::size_t g1) {
    std::vector<StaticVector<3>> change, spread;  // q_i - p_i, and the thermal part less its mean
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t m = first[g + 1] - first[g];
      if (m < 2) continue;
      std::size_t const* const group = &members[first[g]];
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
