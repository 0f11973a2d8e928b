#include "effects/intra_beam_scattering.hpp"

#include <atomic>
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
constexpr double one_minus_inv_e = 0.6321205588285577;  // 1 - 1/e: a full collision over one free path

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
  const double u = 1 / (L_r - (L_r - L_theta_max) * ZLV::uniform_deviate(engine));  // sin^2(theta/2)
  return 2 * std::asin(std::sqrt(u));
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
  std::atomic<bool> capped{false};
  double const* const rows = F.data();

  ZLV::for_each_force_row(F, bunch, selector, threads, [&](Record const& p, double* f, std::size_t part) {
    if (p.Q == 0) return;
    const std::size_t i = static_cast<std::size_t>(f - rows) / 3;
    StaticVector<3> const& r = positions[i];
    const double n_node = density_mesh(r);
    if (!(p.N < n_node)) return;  // no other particle around it

    const double rc = p.Q * p.Q / coulomb_inverse;  // MeV m
    const Lab L = lab(p, step);
    if (!std::isfinite(L.dt)) return;  // an s-based record that does not move along s
    const StaticVector<3> beta_m = velocity_mesh(r);
    const double beta_m2 = dot(beta_m, beta_m);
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
    const double n_rest = n_node * per_m3 / gamma_m;             // m^-3
    double b_max = b_cell;
    if (ncoll > 0) b_max = std::fmin(b_cell, std::sqrt(ncoll / (Lp * n_rest * ZLV::pi)));
    const double theta_min = 2 * std::atan2(rc, 2 * T * b_max);
    if (!(theta_min <= theta_max)) return;
    const double L_r = 1 / std::pow(std::sin(theta_min / 2), 2);
    // A smallest deflection below ~1e-154 rad (T b_max/r beyond 1e154, far
    // from any beam) leaves no finite mean free path to walk.
    if (!(L_r < std::numeric_limits<double>::infinity())) return;
    const double lambda = 1 / (A * 4 * ZLV::pi * (L_r - 1) * n_rest);  // mean free path, m

    // The collisions along Lp, at exponentially distributed distances.
    ZLV::PartEngine& engine = engines[part];
    StaticVector<3> q = p1;
    double s = 0;
    for (int count = 0;; ++count) {
      if (count == max_collisions) {
        capped.store(true, std::memory_order_relaxed);
        break;
      }
      const double s_next = s - std::log(ZLV::uniform_deviate(engine)) * lambda;
      const bool full = s_next <= Lp;
      const double phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
      const double theta = draw_deflection(L_r, engine);
      const StaticVector<3> turned = collision(q, theta, phi);
      if (full) {
        q = turned;
        s = s_next;
        if (s < Lp) continue;
        break;
      }
      // The rest of the path, shorter than the drawn free path: a fraction
      // of one deflection, |q| kept.
      const double w = std::fmin(1.0, (1 - std::exp(-(Lp - s) / lambda)) / one_minus_inv_e);
      if (w > 0) {
        const StaticVector<3> blend = (1 - w) * q + w * turned;
        const double nb = norm(blend);
        if (nb > 0) q = blend * (norm(q) / nb);
      }
      break;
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

    // Friction of the weak collisions between b_max and b_cell, along the
    // velocity before the collisions, as a four-force boosted to the lab.
    if (b_max < b_cell && p.mass > 0) {
      const double friction = -8 * ZLV::pi * rc * rc * n_rest * std::log(b_cell / b_max) / T;  // MeV/m
      const StaticVector<3> fv = (friction / std::sqrt(p1_2)) * p1;
      const StaticVector<3> beta2 = q / E2;
      const double gamma2 = E2 / p.mass;
      const StaticVector<4> K_lab =
          ZLV::lorentz_boost(-beta_m, StaticVector<4>(gamma2 * dot(fv, beta2), gamma2 * fv[0], gamma2 * fv[1],
                                                      gamma2 * fv[2]));
      f[0] += K_lab[1] / gamma_m;
      f[1] += K_lab[2] / gamma_m;
      f[2] += K_lab[3] / gamma_m;
    }
  });

  if (capped.load())
    ZLV::warning() << "IntraBeamScattering: some particles would need more than " << max_collisions
                   << " collisions in this step; they get " << max_collisions
                   << " (a shorter step or a collision count N keeps the count lower)\n";
  return Bunch(0);
}
