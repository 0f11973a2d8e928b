// The plasma as a fluid: projection of its velocity field onto the
// divergence-free part, semi-Lagrangian transport, and the time step under
// the kicks of its nodes and the static magnetic field.
//
// Each operation runs its loops over the x planes of the mesh with the
// system's partition; a part writes only the nodes of its own planes.  The
// new state is built in mesh_next (and a displacement mesh) and checked
// before it replaces the state, so a failure leaves the plasma as it was.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "beam/particle_t.hpp"
#include "beam/uniform_field.hpp"
#include "fields/vector_field_div_free.hpp"
#include "plasma/plasma.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using V3 = StaticVector<3>;
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

bool finite(V3 const& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool finite(Plasma::Cell const& c) {
  return std::isfinite(c.density) && std::isfinite(c.Px) && std::isfinite(c.Py) && std::isfinite(c.Pz);
}

// Per part, the first node (flat index in node order) that failed, or none.
// Parts cover increasing planes, so the lowest part's note is the first node.
std::size_t first_noted(std::vector<std::size_t> const& notes) {
  for (std::size_t n : notes)
    if (n != none) return n;
  return none;
}

}  // namespace

void Plasma::project() {
  require_spaced_mesh("Plasma::project()");
  const std::size_t Nx = mesh.size1(), Ny = mesh.size2(), Nz = mesh.size3();
  const double hx_ = hx(), hy_ = hy(), hz_ = hz();
  Mesh3d Vx(Nx, Ny, Nz), Vy(Nx, Ny, Nz), Vz(Nx, Ny, Nz);
  for (std::size_t e = 0; e < mesh.size(); ++e) {
    const V3 v = mesh.data()[e].velocity(mass);
    Vx.data()[e] = v[0];
    Vy.data()[e] = v[1];
    Vz.data()[e] = v[2];
  }
  const VectorField_divFree field(Vx, Vy, Vz, -rx, -ry, hx_, hy_, hz_);

  CellMesh next(Nx, Ny, Nz);
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::size_t> failed(threads, none);
  ZLV::parallel_for(Nx, threads, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          const V3 v = field(double(i) * hx_ - rx, double(j) * hy_ - ry, double(k) * hz_);
          const double v2 = dot(v, v);
          Cell& c = next(i, j, k);
          c.density = mesh(i, j, k).density;
          if (!(v2 < 1)) {  // the speed of light reached, or not a number
            if (failed[part] == none) failed[part] = (i * Ny + j) * Nz + k;
            continue;
          }
          const double k_gamma = mass / std::sqrt(1 - v2);
          c.Px = k_gamma * v[0];
          c.Py = k_gamma * v[1];
          c.Pz = k_gamma * v[2];
        }
  });
  const std::size_t bad = first_noted(failed);
  if (bad != none)
    ZLV::fail("Plasma::project(): the divergence-free velocity reaches the speed of light at z = " +
              ZLV::message_number(double(bad % Nz) * hz_) + " mm; the plasma is unchanged");
  mesh.swap(next);
}

void Plasma::advect(double dt_mm) {
  require_spaced_mesh("Plasma::advect()");
  if (!std::isfinite(dt_mm)) ZLV::fail("Plasma::advect() needs a finite time step, not " + ZLV::message_number(dt_mm));
  const std::size_t Nx = mesh.size1(), Ny = mesh.size2(), Nz = mesh.size3();
  const double hx_ = hx(), hy_ = hy(), hz_ = hz();
  mesh_next.resize(Nx, Ny, Nz);
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<char> unsettled(threads, 0);
  ZLV::parallel_for(Nx, threads, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          const V3 r(double(i) * hx_ - rx, double(j) * hy_ - ry, double(k) * hz_);
          // The departure point r - d of the fluid that reaches r after dt:
          // d = dt beta(r - d), by fixed-point iteration.  The velocity is
          // read at the nearest point of the box, so that fluid entering
          // through a face is traced back along the velocity at that face.
          V3 d;
          bool settled = false;
          for (int round = 0; round < 32 && !settled; ++round) {
            const V3 q = r - d;
            const V3 d_new = state(mesh, std::clamp(q[0], -rx, rx), std::clamp(q[1], -ry, ry),
                                   std::clamp(q[2], 0.0, length))
                                 .velocity(mass) *
                             dt_mm;
            settled = norm2(d_new - d) < 1e-12;
            d = d_new;
          }
          if (!settled) unsettled[part] = 1;
          const V3 q = r - d;
          mesh_next(i, j, k) = state_bnd(mesh, q[0], q[1], q[2]);
        }
  });
  for (char u : unsettled)
    if (u) {
      ZLV::warning() << "Plasma::advect() didn't reach convergence\n";
      break;
    }
  mesh.swap(mesh_next);
}

void Plasma::apply_momentum_through_dt(KickMesh const& kicks, double dt_mm) {
  require_spaced_mesh("Plasma::apply_momentum_through_dt()");
  const std::size_t Nx = mesh.size1(), Ny = mesh.size2(), Nz = mesh.size3();
  if (kicks.size1() != Nx || kicks.size2() != Ny || kicks.size3() != Nz)
    ZLV::fail("Plasma::apply_momentum_through_dt() needs one kick per node: a kick mesh of " + std::to_string(Nx) +
              " x " + std::to_string(Ny) + " x " + std::to_string(Nz) + " nodes, not " +
              std::to_string(kicks.size1()) + " x " + std::to_string(kicks.size2()) + " x " +
              std::to_string(kicks.size3()));
  if (!std::isfinite(dt_mm))
    ZLV::fail("Plasma::apply_momentum_through_dt() needs a finite time step, not " + ZLV::message_number(dt_mm));
  const double hx_ = hx(), hy_ = hy(), hz_ = hz();
  const double volume_m3 = hx_ * hy_ * hz_ / 1e9;
  // A kick dP (MeV/c) over dt (mm/c) is the force dP/dt, the uniform field
  // E = dP 1000/dt 10^6/Q V/m on the charge Q.  A neutral species feels no
  // field: its kicks act on a unit charge moved without the magnetic field,
  // the same uniform force.  dt = 0 is the impulse limit: the momentum
  // changes by dP and nothing moves.
  const bool neutral = Q == 0;
  const double q = neutral ? 1.0 : Q;
  const V3 B = neutral ? V3() : static_Bfield;

  mesh_next.resize(Nx, Ny, Nz);
  KickMesh displacement(Nx, Ny, Nz);
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::size_t> bad_kick(threads, none), bad_result(threads, none);
  ZLV::parallel_for(Nx, threads, [&](std::size_t part, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          V3 const& dP = kicks(i, j, k);
          if (!finite(dP)) {
            bad_kick[part] = (i * Ny + j) * Nz + k;
            return;
          }
          Cell const& c = mesh(i, j, k);
          Cell& out = mesh_next(i, j, k);
          if (dt_mm == 0) {
            out = {c.density, c.Px + dP[0], c.Py + dP[1], c.Pz + dP[2]};
            displacement(i, j, k) = V3();
          } else {
            ParticleT p;
            p.mass = mass;
            p.Q = q;
            p.N = c.density * volume_m3;
            p.Px = c.Px;
            p.Py = c.Py;
            p.Pz = c.Pz;
            const V3 E = dP * (1000.0 / dt_mm * 1e6 / q);
            step_in_uniform_EB(p, E, B, dt_mm);
            out = {c.density, p.Px, p.Py, p.Pz};
            displacement(i, j, k) = V3(p.X, p.Y, p.Z);
          }
          if (!finite(out) || !finite(displacement(i, j, k))) {
            if (bad_result[part] == none) bad_result[part] = (i * Ny + j) * Nz + k;
          }
        }
  });
  const std::size_t kick = first_noted(bad_kick);
  if (kick != none) {
    ZLV::error() << "Nan in Electron Coooling computation (mesh) @ S = " << double(kick % Nz) * hz_ << " mm\n";
    throw ZLV::INPUT_ERROR;
  }
  const std::size_t result = first_noted(bad_result);
  if (result != none)
    ZLV::fail("Plasma::apply_momentum_through_dt(): the state of the node at z = " +
              ZLV::message_number(double(result % Nz) * hz_) + " mm is not finite after the step; the plasma is unchanged");

  // Every node takes the state, after the kicks, at its departure point.
  ZLV::parallel_for(Nx, threads, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      for (std::size_t j = 0; j < Ny; ++j)
        for (std::size_t k = 0; k < Nz; ++k) {
          V3 const& d = displacement(i, j, k);
          mesh(i, j, k) = state_bnd(mesh_next, double(i) * hx_ - rx - d[0], double(j) * hy_ - ry - d[1],
                                    double(k) * hz_ - d[2]);
        }
  });
}

void Plasma::apply_momentum_through_dS(KickMesh const&, double) {
  ZLV::fail(
      "Plasma::apply_momentum_through_dS() is not available: a plasma moves in time; use "
      "apply_momentum_through_dt() with the time step of the step in S");
}
