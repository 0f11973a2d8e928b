// Drift, kick and applied forces of the time-based bunch.  drift and a
// zero-force apply_force evaluate the same expressions (the velocity
// beta = P/E as P times 1/E, one division per particle), so they agree bit
// for bit.
//
// Times in mm/c, forces F in MeV/m: over dt the momentum changes by F dt/1000
// (MeV/c).  The relativistic acceleration at velocity beta = P/E is
// a = (F - beta (beta.F))/(1000 E) (1/mm, E in MeV), the part of F/(gamma m)
// that leaves the energy change to F.v; apply_force takes the second-order
// step X += beta dt + a dt^2/2 from the state before the step.

#include <cmath>
#include <string>

#include "beam/bunch6dt.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/plain_norms.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

void Bunch6dT::drift(double dt_mm) {
  ZLV::for_each_alive(*this, [dt_mm](ParticleT& p, std::size_t) {
    const double inv_E = 1 / ZLV::plain_norm4(p.mass, p.Px, p.Py, p.Pz);
    p.X += dt_mm * (p.Px * inv_E);
    p.Y += dt_mm * (p.Py * inv_E);
    p.Z += dt_mm * (p.Pz * inv_E);
    p.lifetime -= dt_mm * p.mass * inv_E;
  });
  t += dt_mm;
}

void Bunch6dT::check_force_matrix(MatrixNd const& F, char const* caller) const {
  if (!particles.empty() && (F.columns() < 3 || F.rows() < particles.size())) {
    ZLV::fail(std::string("Bunch6dT::") + caller + "() requires a 3-column force matrix with one row per particle");
  }
}

void Bunch6dT::kick(MatrixNd const& F, double dt_mm, ParticleSelector const& sel) {
  check_force_matrix(F, "kick");
  const double t_mark = t;
  ZLV::parallel_for(particles.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT& p = particles[i];
      if (!sel(p)) continue;
      double const* f = F[i];
      if (std::isnan(f[0]) || std::isnan(f[1]) || std::isnan(f[2])) {
        p.lost_at(t_mark);
        continue;
      }
      p.Px += f[0] * dt_mm / 1000;
      p.Py += f[1] * dt_mm / 1000;
      p.Pz += f[2] * dt_mm / 1000;
    }
  });
}

void Bunch6dT::apply_force(MatrixNd const& F, double dt_mm, ParticleSelector const& sel) {
  check_force_matrix(F, "apply_force");
  const double t_mark = t;
  ZLV::parallel_for(particles.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT& p = particles[i];
      if (!sel(p)) continue;
      double const* f = F[i];
      if (std::isnan(f[0]) || std::isnan(f[1]) || std::isnan(f[2])) {
        p.lost_at(t_mark);
        continue;
      }
      const double inv_E = 1 / ZLV::plain_norm4(p.mass, p.Px, p.Py, p.Pz);
      const double bx = p.Px * inv_E, by = p.Py * inv_E, bz = p.Pz * inv_E;
      const double bF = bx * f[0] + by * f[1] + bz * f[2];
      const double h = 0.5 * dt_mm * inv_E / 1000;
      p.X += dt_mm * (bx + h * (f[0] - bx * bF));
      p.Y += dt_mm * (by + h * (f[1] - by * bF));
      p.Z += dt_mm * (bz + h * (f[2] - bz * bF));
      p.Px += f[0] * dt_mm / 1000;
      p.Py += f[1] * dt_mm / 1000;
      p.Pz += f[2] * dt_mm / 1000;
      p.lifetime -= dt_mm * p.mass * inv_E;
    }
  });
  t += dt_mm;
}
