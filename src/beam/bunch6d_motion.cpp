// Drift, kick and applied forces of the s-based bunch.
//
// With the force F (MeV/m) acting for the time of flight tau (mm/c) the
// momentum changes by F tau/1000 (MeV/c).  The time of flight over a path L
// (m) solves the longitudinal equation of motion with constant acceleration,
//   w tau^2 + beta_z tau - 1000 L = 0,  w = (F_z - beta_z (beta.F))/(2000 E),
// the relativistic acceleration a = (F - beta (beta.F))/(1000 E) (1/mm, with
// E in MeV) being the part of F/gamma m that does not change the speed along
// beta.

#include <cmath>
#include <string>
#include <type_traits>

#include "beam/bunch6d.hpp"
#include "beam/drift_map.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/plain_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

namespace {

// A particle's momentum and velocity, with the reciprocals its step needs:
// four divisions and square roots in all (E, the slope norm, 1/E, and
// 1/(1000 E) taken as a product).
struct Kinematics {
  double E;               // MeV
  double inv_E;           // 1/MeV
  double Px, Py, Pz;      // MeV/c
  double bx, by, bz;      // velocity, c
};

inline Kinematics kinematics(Particle const& p) {
  Kinematics k;
  k.E = ZLV::plain_hypot(p.mass, p.Pc);
  // P / |(x', y', 1000)|: P_z = 1000 of it, P_x = x' of it (x' in mrad).
  const double per_mrad = p.Pc / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  k.Pz = ZLV::mrad_per_rad * per_mrad;
  k.Px = p.xp * per_mrad;
  k.Py = p.yp * per_mrad;
  k.inv_E = 1 / k.E;
  k.bx = k.Px * k.inv_E;
  k.by = k.Py * k.inv_E;
  k.bz = k.Pz * k.inv_E;
  return k;
}

// Time of flight tau (mm/c) over L_m metres under the force f (MeV/m) for the
// particle's kinematics k.  False when the particle cannot cover the path: no
// real root, or a root that is not finite.
inline bool time_of_flight(Kinematics const& k, double const* f, double L_m, double& tau) {
  const double bF = k.bx * f[0] + k.by * f[1] + k.bz * f[2];
  const double w = (f[2] - k.bz * bF) * (0.0005 * k.inv_E);  // (F_z - beta_z beta.F)/(2000 E)
  const double l = 1000 * L_m;  // mm
  if (w == 0) {
    tau = l / k.bz;
  } else if (k.bz == 0) {
    tau = std::sqrt(l / w);
  } else {
    const double D = k.bz * k.bz + 4 * w * l;
    if (D < 0) return false;
    // For beta_z > 0 the root without cancellation.
    tau = k.bz > 0 ? 2 * l / (k.bz + std::sqrt(D)) : (std::sqrt(D) - k.bz) / (2 * w);
  }
  return std::isfinite(tau);
}

}  // namespace

// Over L the particle advances by the path L d (mm), d = |(xp, yp, 1000)|,
// in the time L d E/|P| (mm/c) and ages by the proper time L d m/|P|: one
// division per particle.
void Bunch6d::drift(double L_m) {
  ZLV::for_each_alive(ZLV::any_partition, *this, [L_m](Particle& p, std::size_t) { ZLV::drift_particle(p, L_m); });
  S += L_m;
}

template <bool MOVE, bool ANY_PARTITION, class Then>
void Bunch6d::force_step(MatrixNd const& F, double L_m, char const* caller, Then const& then) {
  const std::size_t n = particles.size();
  if (n > 0 && (F.columns() < 3 || F.rows() < n)) {
    ZLV::fail(std::string("Bunch6d::") + caller + "() requires a 3-column force matrix with one row per particle");
  }
  Particle const* first = particles.data();  // row i of F belongs to record i
  // Each stage over the whole run before the next: the particles' chains of
  // roots and divisions (some 120 cycles each) run side by side.
  auto step = [&F, L_m, first, &then](Particle* const* p, std::size_t n, std::size_t part, bool* keep) {
    double const* f[ZLV::alive_block];
    for (std::size_t e = 0; e < n; ++e) {
      f[e] = F[static_cast<std::size_t>(p[e] - first)];
      keep[e] = !(std::isnan(f[e][0]) || std::isnan(f[e][1]) || std::isnan(f[e][2]));
    }
    if (L_m != 0) {
      Kinematics k[ZLV::alive_block];
      double tau[ZLV::alive_block];
      for (std::size_t e = 0; e < n; ++e) k[e] = kinematics(*p[e]);
      for (std::size_t e = 0; e < n; ++e) keep[e] = keep[e] && time_of_flight(k[e], f[e], L_m, tau[e]);
      for (std::size_t e = 0; e < n; ++e) {
        if (!keep[e]) continue;
        // F tau / 1000: MeV/m times mm/c in MeV/c.
        double const* fe = f[e];
        const double dt = 0.001 * tau[e];
        const double Px = k[e].Px + fe[0] * dt;
        const double Py = k[e].Py + fe[1] * dt;
        const double Pz = k[e].Pz + fe[2] * dt;
        // Kept only while it still moves forward; "Pz <= 0" alone would keep
        // a NaN momentum.
        if (!(Pz > 0)) {
          keep[e] = false;
          continue;
        }
        Particle& q = *p[e];
        if (MOVE) {
          const double bF = k[e].bx * fe[0] + k[e].by * fe[1] + k[e].bz * fe[2];
          const double h = 0.5 * tau[e] * dt * k[e].inv_E;  // tau^2/(2000 E)
          q.x += q.xp * L_m + (fe[0] - k[e].bx * bF) * h;
          q.y += q.yp * L_m + (fe[1] - k[e].by * bF) * h;
          q.t += tau[e];
          q.lifetime -= q.mass * tau[e] * k[e].inv_E;
        }
        const double mrad_per_Pz = ZLV::mrad_per_rad / Pz;
        q.xp = Px * mrad_per_Pz;
        q.yp = Py * mrad_per_Pz;
        q.Pc = ZLV::plain_hypot3(Px, Py, Pz);
      }
    }
    if constexpr (!std::is_same<Then, std::nullptr_t>::value)
      for (std::size_t e = 0; e < n; ++e)
        if (keep[e]) then(*p[e], part);
  };
  if constexpr (ANY_PARTITION)
    ZLV::for_each_alive_block(ZLV::any_partition, *this, S, step);
  else
    ZLV::for_each_alive_block(*this, S, step);
}

void Bunch6d::kick(MatrixNd const& F, double L_m) { force_step<false>(F, L_m, "kick"); }

void Bunch6d::kick(MatrixNd const& F, double L_m, std::function<void(Particle&, std::size_t)> const& then,
                   bool any_partition) {
  if (any_partition)
    force_step<false, true>(F, L_m, "kick", then);
  else
    force_step<false, false>(F, L_m, "kick", then);
}

void Bunch6d::apply_force(MatrixNd const& F, double L_mm) {
  const double L_m = L_mm / 1000;
  force_step<true>(F, L_m, "apply_force");
  S += L_m;
}
