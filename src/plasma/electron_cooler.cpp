#include "plasma/electron_cooler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "beam/beam.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/safe_norms.hpp"
#include "beam/uniform_field.hpp"
#include "elements/visitor.hpp"
#include "numerics/lorentz.hpp"
#include "plasma/debug_dump.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

std::map<ElectronCooler::TableKey, CoolingForce> ElectronCooler::cooling_force_table;

namespace {

using V3 = StaticVector<3>;

// e^2/(4 pi eps0) in MeV mm: kappa = Q Q_e e2_4pi_eps0.
const double e2_4pi_eps0 = 1e-3 / (4 * ZLV::pi * ZLV::eps0 * ZLV::C);

double magnitude(V3 const& v) { return ZLV::hypot3(v[0], v[1], v[2]); }

// The velocity of a body moving with u (c) seen from the frame that moves
// with beta: (-beta) (+) u, relativistic velocity subtraction.
V3 seen_from(V3 const& beta, V3 const& u) { return ZLV::relativistic_velocity_addition(-beta, u); }

// The laboratory force on a particle of Lorentz factor gamma_i that feels
// F' while moving with u in a frame moving with beta_f: the four-force
// (gamma_u u.F', gamma_u F') boosted back by beta_f, divided by gamma_i.
V3 to_laboratory(V3 const& beta_f, V3 const& u, V3 const& Fp, double gamma_i) {
  const double gamma_u = 1 / std::sqrt(1 - dot(u, u));
  const V3 G = Fp * gamma_u;
  const double G0 = gamma_u * dot(u, Fp);
  const double b2 = dot(beta_f, beta_f);
  if (b2 == 0) return G / gamma_i;
  const double gamma_f = 1 / std::sqrt(1 - b2);
  return (G + beta_f * ((gamma_f - 1) * dot(beta_f, G) / b2) + beta_f * (gamma_f * G0)) / gamma_i;
}

// a/|a| with the zero direction for a zero vector.
V3 direction(V3 const& a) {
  const double n = magnitude(a);
  return n > 0 ? a / n : V3();
}

bool finite(V3 const& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

ElectronCooler::ElectronCooler(double length_m, double rx_m, double ry_m, double density, double Vz)
    : Element(), Plasma(length_m, rx_m, ry_m, density, Vz, 0, 0) {
  ElectronCooler::set_temperature(0.04, 1.7e-4);
}

void ElectronCooler::set_temperature(double kT_t, double kT_l) { Plasma::set_temperature(kT_t, kT_l); }

void ElectronCooler::compute_cooling_force() {
  const TableKey key(D_ele_r, D_ele_l);
  auto it = cooling_force_table.find(key);
  if (it == cooling_force_table.end()) {
    // Refused spreads (and an interrupt) leave the cache as it was.
    CoolingForce tables(key.first, key.second);
    it = cooling_force_table.emplace(key, std::move(tables)).first;
  }
  cooling_force = &it->second;
}

void ElectronCooler::set_electron_mesh(std::size_t Nx, std::size_t Ny, std::size_t Nz, double density, double Vx,
                                       double Vy, double Vz) {
  if (set_plasma_mesh(Nx, Ny, Nz, density, Vx, Vy, Vz)) nsteps = static_cast<int>(std::min<std::size_t>(Nz, INT32_MAX));
}

void ElectronCooler::set_electron_mesh(std::size_t Nz, MatrixNd const& N, MatrixNd const& Vx, MatrixNd const& Vy,
                                       MatrixNd const& Vz) {
  if (set_plasma_mesh(Nz, N, Vx, Vy, Vz)) nsteps = static_cast<int>(std::min<std::size_t>(Nz, INT32_MAX));
}

void ElectronCooler::set_electron_mesh(Mesh3d const& N, Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz) {
  if (set_plasma_mesh(N, Vx, Vy, Vz)) nsteps = static_cast<int>(std::min<std::size_t>(N.size3(), INT32_MAX));
}

StaticVector<3> ElectronCooler::get_current(double x_mm, double y_mm, double z_mm) const {
  return get_current_density(x_mm, y_mm, z_mm) * get_area();
}

void ElectronCooler::set_nsteps(int n) {
  // The steps follow the slices: a count the plasma refuses changes neither.
  if (Plasma::set_nsteps(n)) Element::set_nsteps(n);
}

double ElectronCooler::get_length() const { return Plasma::get_length(); }

void ElectronCooler::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void ElectronCooler::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }

ElectronCooler::CallConstants ElectronCooler::call_constants() const {
  CallConstants k;
  k.T_eV = get_temperature();
  k.sigma = std::sqrt(2 * D_ele_r * D_ele_r + D_ele_l * D_ele_l);
  k.b_beam_mm = std::sqrt(ZLV::pi * rx * ry);
  k.L_mm = length;
  k.B_T = static_Bfield;
  k.b = direction(static_Bfield);
  // omega = |Q_e| |B'|/(gamma_e m_e) with B' = B c/10^9 (MeV/mm per unit
  // charge at c): the electrons' cyclotron rate in rad per mm/c.
  k.omega_factor = std::fabs(Q) * magnitude(static_Bfield) * ZLV::clight / 1e9 / mass;
  return k;
}

StaticVector<3> ElectronCooler::cooling_force_on(Particle const& ion, Cell const& cell, CallConstants const& k,
                                                 StaticVector<3>& Fu, StaticVector<3>& Fl) const {
  const double m_e = mass, n = cell.density;
  // 1, 2. The electrons: velocity, Lorentz factor, Debye length (m).
  const V3 beta_e = cell.velocity(m_e);
  const double gamma_e = ZLV::norm4(m_e, cell.Px, cell.Py, cell.Pz) / m_e;
  const double lambda_D = cell.get_debye_length(m_e, k.T_eV);
  // 3, 4. Coupling (MeV mm), reduced mass, the ion.
  const double kappa = ion.Q * Q * e2_4pi_eps0;
  const double mu = ion.mass * m_e / (ion.mass + m_e);
  const double gamma_i = ion.get_total_energy() / ion.mass;
  const V3 beta_i = ion.get_Vx_Vy_Vz();
  // 5. The ion in the electrons' rest frame.
  const V3 u = seen_from(beta_e, beta_i);
  const double u_abs = magnitude(u), sigma2 = k.sigma * k.sigma;
  // 6. The largest impact parameter (mm): screening, time of flight, beam size.
  const double b_max = std::min({1000 * lambda_D * std::sqrt(1 + 3 * u_abs * u_abs / sigma2),
                                 u_abs * k.L_mm / (gamma_e * beta_i[2]), k.b_beam_mm});
  // 7, 8. The electrons' motion along the field, and the ion in the frame
  // drifting with it.
  const bool field = k.omega_factor > 0;
  const V3 w = field ? k.b * dot(beta_e, k.b) : V3();
  const double beta_perp_e = field ? magnitude(beta_e - w) : 0.0;
  const V3 v = seen_from(w, beta_i);
  const double v_par = dot(v, k.b);
  const V3 v_perp = v - k.b * v_par;
  const double vt = magnitude(v_perp);
  // 9. The adiabatic and Larmor impact parameters (mm).
  double rho_a = b_max, rho_L = b_max;
  if (field) {
    const double omega = k.omega_factor / gamma_e;
    rho_a = std::min(b_max, std::sqrt(v_par * v_par + D_ele_l * D_ele_l) / omega);
    rho_L = std::min(b_max, std::sqrt(beta_perp_e * beta_perp_e + D_ele_r * D_ele_r) / omega);
  }
  // 10. The force scale (MeV/m per c^-2) and the smallest impact parameter.
  const double K = -4 * ZLV::pi * n * kappa * kappa / (gamma_e * mu * 1e6);
  const double b_min = std::fabs(kappa) / (mu * (sigma2 / 3 + u_abs * u_abs));

  // 11. Unmagnetized collisions, in the electrons' rest frame.
  Fu = V3();
  if (b_min != 0) {
    const double Lu = 0.5 * std::log(1 + (rho_a / b_min) * (rho_a / b_min));
    const V3 e = direction(beta_e);
    const double ul = dot(u, e);
    const V3 u_perp = u - e * ul;
    const double ut = magnitude(u_perp);
    const StaticVector<2> f = cooling_force->cooling_force_unmagnetized(ut, ul);
    V3 Fp = e * f[1];
    if (ut != 0) Fp += u_perp * (f[0] / ut);
    Fu = to_laboratory(beta_e, u, Fp * (K * Lu), gamma_i);
  }
  // 12, 13. Magnetized collisions, in the frame drifting along the field.
  V3 Fi;
  Fl = V3();
  auto magnetized = [&](StaticVector<2> const& g, double L) {
    V3 Fp = k.b * g[1];
    if (vt != 0) Fp += v_perp * (g[0] / vt);
    return to_laboratory(w, v, Fp * (K * L), gamma_i);
  };
  if (field && rho_a != 0)
    Fi = magnetized(cooling_force->cooling_force_magnetized_intermediate(vt, v_par),
                    0.5 * std::log(1 + (rho_L / rho_a) * (rho_L / rho_a)));
  if (field && rho_L != 0)
    Fl = magnetized(cooling_force->cooling_force_magnetized_large(vt, v_par), std::log(b_max / rho_L));
  return Fu + Fi + Fl;
}

TransportTable ElectronCooler::track_beam(Beam& beam, bool backward) {
  if (backward) ZLV::fail("backtracking not implemented in ElectronCooler");
  TransportTable result;
  compute_cooling_force();

  const bool debug = ZLV::debug_requested();
  std::optional<ZLV::DebugDump> dump;
  if (debug) {
    ZLV::info() << "saving the cooling force on beam on file 'cooling_force_beam.txt'\n";
    dump.emplace("cooling_force_beam.txt", ZLV::DebugDump::BEAM, 15);
    if (*dump) dump->stream() << ZLV::DebugDump::beam_header << "\n";
  }
  std::ofstream* const rows = dump && *dump ? &dump->stream() : nullptr;
  const std::size_t threads = debug ? 1 : ZLV::threads_for_call();

  const CallConstants k = call_constants();
  const int steps = nsteps;
  const double dS = length / double(steps), dS_m = dS / ZLV::mm_per_m;
  const V3 B = static_Bfield;

  // The beam is tracked in a copy that replaces it when every bunch is done,
  // so a refused force leaves the caller's beam as it was.
  Beam out = beam;
  std::vector<char> failed(threads);
  for (Bunch6d& bunch : out) {
    for (int step = 0; step < steps && bunch.size() > 0; ++step) {
      const double S = dS * double(step);  // mm from the entrance, the step's start
      const double S_mid_m = S / ZLV::mm_per_m + dS_m / 2;
      std::fill(failed.begin(), failed.end(), 0);
      ZLV::for_each_particle(bunch, threads, [&](Particle& P, std::size_t part) {
        if (failed[part] || !P.is_valid()) return;
        // The step's midpoint, for the aperture, the beam and the plasma.
        Particle M = P;
        if (!track_in_uniform_B(M, B, dS / 2) || !is_particle_inside_aperture(M)) {
          P.lost_at(S_mid_m);
          return;
        }
        const Cell cell = is_point_inside_area(M.x, M.y) ? get_state(M.x, M.y, S + dS / 2) : Cell();
        if (cell.density == 0) {
          if (!track_in_uniform_B(P, B, dS)) P.lost_at(S_mid_m);
          return;
        }
        V3 Fu, Fl;
        const V3 F = cooling_force_on(P, cell, k, Fu, Fl);
        if (rows != nullptr) {
          for (V3 const& f : {F, Fu, Fl})
            for (double c : f) *rows << ' ' << c;
          *rows << '\n' << std::flush;
        }
        if (!finite(F)) {
          failed[part] = 1;
          return;
        }
        // The force as a uniform electric field on the charge (none on a
        // neutral particle, whose force is zero).
        const V3 E = P.Q != 0 ? F * (1e6 / P.Q) : V3();
        if (!track_in_uniform_EB(P, E, B, dS) || std::fabs(P.Pc) < std::numeric_limits<double>::epsilon()) {
          if (std::fabs(P.Pc) < std::numeric_limits<double>::epsilon()) P.Pc = 0;
          P.lost_at(S_mid_m);
        }
      });
      if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        ZLV::error() << "Nan in Electron Coooling computation (ions) @ S = " << S << " mm\n";
        throw ZLV::INPUT_ERROR;
      }
    }
    bunch.S += get_length();
  }
  beam = std::move(out);
  result.append(beam);
  return result;
}
