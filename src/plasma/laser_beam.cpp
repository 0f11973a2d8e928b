#include "plasma/laser_beam.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_roots.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "beam/beam.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/safe_norms.hpp"
#include "beam/work_bounds.hpp"
#include "effects/part_engines.hpp"
#include "elements/visitor.hpp"
#include "numerics/lorentz.hpp"
#include "numerics/rotation.hpp"
#include "plasma/plasma.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using V3 = StaticVector<3>;
using V4 = StaticVector<4>;

constexpr double hc_eV_nm = 1239.8419843320025;     // photon energy (eV) times wavelength (nm)
constexpr double K_MeV2_fm2 = 13.028171539747728;   // 2 pi (alpha hbar c)^2: sigma_T = (4/3) K Q^4/m^2
constexpr double sqrt_2_over_pi = 0.7978845608028654;
constexpr double fm2_per_mm2 = 1e24;

bool is_set(double v) { return !std::isnan(v); }
double magnitude(V3 const& v) { return ZLV::hypot3(v[0], v[1], v[2]); }
V3 unit(V3 const& v) {
  const double n = magnitude(v);
  return n > 0 ? v / n : V3();
}
V3 spatial(V4 const& p) { return {p[1], p[2], p[3]}; }
std::string gigabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g GB", double(bytes) / 1e9);
  return text;
}

// What a tracking call computes once.
struct Laser {
  V3 IP;         // interaction point, mm
  V3 d, u, w;    // propagation direction and the two transverse axes
  double Lp;     // |pulse length|, mm
  bool gaussian; // longitudinal profile: Gaussian (else flat top)
  bool none;     // pulse length 0: no interaction
  double k_MeV;  // laser photon energy
  double Nph;    // photons per pulse
  double Rx, Ry, zRx, zRy;  // mm
  bool flat_spot;
  double P, pol;            // P (NaN unpolarised) and lambda_e P (0 without helicity term)
  std::size_t V;            // photons per particle and slice in the weighted mode
  double Nmin;
  double L_m;               // element length
  std::size_t photon_budget;  // photons one call may store
};

// A pulse that meets the bunch: its passage time and its window [z2, z1] (mm).
struct Pulse {
  double t, z2, z1;
};

// The Klein-Nishina spectrum in the rest-frame photon energy u (units of
// m/2) for x = 2 p.k/m^2, normalised by A = 4 K Q^4/m^2 = 8 pi r^2, as the
// antiderivative F(u) of d sigma/du; pol = lambda_e P adds the helicity term.
double spectrum(double u, double x, double A, double pol) {
  double F = A / (x * x) * ((1 / x + 1 / (x * x)) * u + (-2 / x + x / 4 - 1) * std::log(u) + u * u / (8 * x) - 1 / u);
  if (pol != 0)
    F += pol * A / (2 * x * x) * (2 * x / u + (x + 2) * std::log(u) + 2 * u / x - (1 / (x * x) + 1 / (2 * x)) * u * u);
  return F;
}

// The collision of one particle (four-momentum p, invariant mass squared
// m2, charge Q) with the laser photon k.
struct Collision {
  V3 beta;       // the particle's velocity
  V4 k_rest;     // the laser photon in the particle's rest frame
  double m;      // invariant mass
  bool thomson;  // below 0.001 m in the rest frame
  double x, y_m, A, sigma;  // Klein-Nishina variables; sigma in fm^2

  Collision(V4 const& p, double m2, V4 const& k, double Q, double pol) {
    beta = p[0] > 0 ? spatial(p) / p[0] : V3();
    k_rest = ZLV::lorentz_boost(beta, k);
    m = std::sqrt(m2);
    const double Q4 = Q * Q * Q * Q;
    thomson = k_rest[0] < 0.001 * m;
    A = 4 * K_MeV2_fm2 * Q4 / m2;
    if (thomson) {
      sigma = A / 3;
      x = y_m = 0;
      return;
    }
    // s/m^2 - 1 = 2 p.k/m^2, without the cancellation of (p + k)^2 - m^2.
    x = 2 * (p[0] * k[0] - dot(spatial(p), spatial(k))) / m2;
    y_m = x / (1 + x);
    sigma = spectrum(x, x, A, pol) - spectrum(y_m, x, A, pol);
  }
};

// The per-part resources of one bunch's pass.
struct Work {
  ZLV::PartEngine* engine = nullptr;
  gsl_root_fsolver* solver = nullptr;
  std::vector<Particle> photons;
  long limit_reached = 0;  // slices in which a particle met the emission limit
};

struct Solvers {
  std::vector<gsl_root_fsolver*> s;
  explicit Solvers(std::size_t n) : s(n, nullptr) {
    for (auto& solver : s) {
      solver = gsl_root_fsolver_alloc(gsl_root_fsolver_brent);
      if (solver == nullptr) throw std::bad_alloc();
    }
  }
  ~Solvers() {
    for (auto* solver : s)
      if (solver != nullptr) gsl_root_fsolver_free(solver);
  }
  Solvers(Solvers const&) = delete;
  Solvers& operator=(Solvers const&) = delete;
};

struct RootTarget {
  double x, A, pol, F0, T;
};
double root_function(double u, void* params) {
  auto const* r = static_cast<RootTarget const*>(params);
  return spectrum(u, r->x, r->A, r->pol) - r->F0 - r->T;
}

// u in [y_m, x] with F(u) - F(y_m) = T (Brent, relative tolerance 1e-6,
// at most 1000 iterations); the ends where rounding leaves no sign change.
double solve_spectrum(Collision const& c, double pol, double T, gsl_root_fsolver* solver) {
  RootTarget target{c.x, c.A, pol, spectrum(c.y_m, c.x, c.A, pol), T};
  if (!(T > 0)) return c.y_m;
  if (!(root_function(c.x, &target) > 0)) return c.x;
  gsl_function f{root_function, &target};
  if (gsl_root_fsolver_set(solver, &f, c.y_m, c.x) != GSL_SUCCESS) return c.y_m + (c.x - c.y_m) * (T / c.sigma);
  double root = c.y_m;
  for (int iteration = 0; iteration < 1000; ++iteration) {
    if (gsl_root_fsolver_iterate(solver) != GSL_SUCCESS) break;
    root = gsl_root_fsolver_root(solver);
    if (gsl_root_test_interval(gsl_root_fsolver_x_lower(solver), gsl_root_fsolver_x_upper(solver), 0, 1e-6) ==
        GSL_SUCCESS)
      break;
  }
  return root;
}

// One scattering of the laser photon k off the particle: the photon's
// laboratory four-momentum; the particle recoils by k - photon.
V4 emit(Collision const& c, Laser const& L, ZLV::PartEngine& engine, gsl_root_fsolver* solver) {
  const double E0 = c.k_rest[0];
  const V3 kr = spatial(c.k_rest);
  const double kn = magnitude(kr);
  const double theta_k = kn > 0 ? std::acos(std::clamp(kr[2] / kn, -1.0, 1.0)) : 0.0;
  const double phi_k = std::atan2(kr[1], kr[0]);
  Rotation R;
  rotation_between_directions(R, ZLV::pi / 2, 0, theta_k, phi_k);  // local x axis -> incident direction

  double omega = 0, theta = 0, phi = 0;
  if (c.thomson) {
    if (is_set(L.P)) {
      const double P2 = L.P * L.P, cross = 2 * L.P * std::sqrt(1 - P2);
      for (int tries = 0; tries < 10000; ++tries) {
        theta = ZLV::pi * ZLV::uniform_deviate(engine);
        phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
        const double s2 = std::sin(theta) * std::sin(theta), sp = std::sin(phi), cp = std::cos(phi);
        const double f = 1 + s2 * ((2 * P2 - 1) * sp * sp - P2 + cross * sp * cp);
        if (f * std::sin(theta) > ZLV::uniform_deviate(engine)) break;
      }
    } else {
      phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
      for (int tries = 0; tries < 10000; ++tries) {
        theta = ZLV::pi * ZLV::uniform_deviate(engine);
        const double ct = std::cos(theta);
        if (0.5 * (1 + ct * ct) * std::sin(theta) > 0.5443310539518174 * ZLV::uniform_deviate(engine)) break;
      }
    }
    // The scattered energy from the Compton relation, so that energy and
    // momentum are conserved (the particle keeps its mass); in this regime
    // it differs from E0 by less than 0.2 %.
    omega = E0 / (1 + E0 / c.m * (1 - std::cos(theta)));
  } else {
    const double T = ZLV::uniform_deviate(engine) * c.sigma;
    const double u = solve_spectrum(c, L.pol, T, solver);
    omega = u * c.m / 2;
    theta = std::acos(std::clamp((omega - E0) * c.m / (E0 * omega) + 1, -1.0, 1.0));  // Compton
    phi = ZLV::two_pi * ZLV::uniform_deviate(engine);
  }
  const V3 local(std::cos(theta), std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi));
  const V3 k = R.rotate(local) * omega;
  return ZLV::lorentz_boost(-c.beta, V4(magnitude(k), k[0], k[1], k[2]));
}

// The new photon record at the element's exit.
Particle photon_record(V4 const& k, double weight, double X_m, double Y_m, double t_m, double Z_m, Laser const& L,
                       int id) {
  Particle g;
  const double xp = k[1] / k[3] * 1000, yp = k[2] / k[3] * 1000;
  const double rest = L.L_m - Z_m / 1000;  // m to the exit
  g.mass = 0;
  g.Q = 0;
  g.N = weight;
  g.xp = xp;
  g.yp = yp;
  g.x = X_m + xp * rest;
  g.y = Y_m + yp * rest;
  g.t = t_m + rest * ZLV::hypot3(xp, yp, 1000);
  g.Pc = k[0];
  g.set_id(id);
  g.set_pdg_id(0);
  return g;
}

}  // namespace

LaserBeam::LaserBeam(double length_m) : TimeDependent_Field(length_m) { set_nsteps(21); }

namespace {

// The per-plane fall-back of the spot radii and beam qualities: a missing
// per-plane value takes the common one.  A pair that cannot be completed is
// a laser not set up yet: its text and ZLV::StateError.
void refuse_incomplete(double a, double b, double common, char const* missing_text, char const* one_text) {
  const bool has_a = is_set(a), has_b = is_set(b);
  if ((!has_a || !has_b) && !is_set(common)) ZLV::fail_state(!has_a && !has_b ? missing_text : one_text);
}
void complete(double& a, double& b, double common) {
  if (!is_set(a)) a = common;
  if (!is_set(b)) b = common;
}

constexpr char const* no_R =
    "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n";
constexpr char const* one_R = "LaserBeam(), only one of the spot radii Rx, Ry is set: set the other one, or R\n";
constexpr char const* no_M2 = "LaserBeam(), uninitialized M2 parameter.\n";
constexpr char const* one_M2 =
    "LaserBeam(), only one of the beam qualities M2x, M2y is set: set the other one, or M2\n";

}  // namespace

bool LaserBeam::check_R() const {
  refuse_incomplete(Rx, Ry, R, no_R, one_R);
  complete(Rx, Ry, R);
  return true;
}

bool LaserBeam::check_M2() const {
  refuse_incomplete(M2x, M2y, M2, no_M2, one_M2);
  complete(M2x, M2y, M2);
  return true;
}

// Both checks before either completes its pair: a refusal changes nothing.
void LaserBeam::check_R_and_M2() const {
  refuse_incomplete(Rx, Ry, R, no_R, one_R);
  refuse_incomplete(M2x, M2y, M2, no_M2, one_M2);
  check_R();
  check_M2();
}

namespace {
// The Rayleigh range (mm) of a Gaussian beam of rms spot size r (mm) at the
// focus, beam quality M2 and wavelength lambda (nm): pi w0^2/(M2 lambda) of
// the waist w0 = 2 r, 4 pi r^2/(M2 lambda).
double rayleigh_range(double r_mm, double M2, double lambda_nm) {
  return 4 * ZLV::pi * 1e6 * r_mm * r_mm / (M2 * lambda_nm);
}
// The beam quality of that Rayleigh range.
double beam_quality(double r_mm, double zR_mm, double lambda_nm) {
  return 4 * ZLV::pi * 1e6 * r_mm * r_mm / (zR_mm * lambda_nm);
}
}  // namespace

double LaserBeam::get_zR() const {
  check_R_and_M2();
  return rayleigh_range(R, M2, wavelength);
}
double LaserBeam::get_zRx() const {
  check_R_and_M2();
  return rayleigh_range(Rx, M2x, wavelength);
}
double LaserBeam::get_zRy() const {
  check_R_and_M2();
  return rayleigh_range(Ry, M2y, wavelength);
}
void LaserBeam::set_zR(double zR_mm) {
  check_R();
  M2 = beam_quality(R, zR_mm, wavelength);
}
void LaserBeam::set_zRx(double zR_mm) {
  check_R();
  M2x = beam_quality(Rx, zR_mm, wavelength);
}
void LaserBeam::set_zRy(double zR_mm) {
  check_R();
  M2y = beam_quality(Ry, zR_mm, wavelength);
}

void LaserBeam::accept_(Visitor& v) { v.visit(static_cast<TimeDependent_Field*>(this)); }
void LaserBeam::accept_(ConstVisitor& v) const { v.visit(static_cast<TimeDependent_Field const*>(this)); }

void LaserBeam::unset_t0() {
  TimeDependent_Field::unset_t0();
  tLaser_IP = std::numeric_limits<double>::quiet_NaN();
}

namespace {

// ------------------------------------------------------------ the call's settings and constants

void refuse_unusable_settings(LaserBeam const& l) {
  auto refuse_unless = [](bool ok, char const* what) {
    if (!ok) ZLV::fail(std::string("LaserBeam(): ") + what);
  };
  auto finite3 = [](V3 const& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); };
  refuse_unless(l.wavelength > 0 && std::isfinite(l.wavelength), "the wavelength must be a positive number of nm");
  refuse_unless(l.pulse_energy >= 0 && std::isfinite(l.pulse_energy), "the pulse energy must be a number of mJ >= 0");
  refuse_unless(std::isfinite(l.pulse_length), "the pulse length must be a number of ps");
  refuse_unless(std::isfinite(l.Rx) && std::isfinite(l.Ry), "the spot radii Rx, Ry must be numbers of mm");
  refuse_unless(l.M2x > 0 && l.M2y > 0 && std::isfinite(l.M2x) && std::isfinite(l.M2y),
                "the beam qualities M2x, M2y must be positive numbers");
  refuse_unless(finite3(l.position) && finite3(l.direction), "the position and the direction must be numbers");
  refuse_unless(magnitude(l.direction) > 0, "the direction must not be the zero vector");
  refuse_unless(std::isfinite(l.tLaser_IP) || std::isnan(l.tLaser_IP), "tLaser_IP must be a number of mm/c, or NaN");
  refuse_unless(l.rep_frequency >= 0 && std::isfinite(l.rep_frequency),
                "the repetition frequency must be a number of Hz >= 0");
  refuse_unless(!is_set(l.P) || std::fabs(l.P) <= 1, "the polarisation P must lie in [-1, 1] (NaN: unpolarised)");
  refuse_unless(!is_set(l.lambda_e) || std::fabs(l.lambda_e) <= 0.5,
                "the helicity lambda_e must lie in [-1/2, 1/2] (NaN: unpolarised)");
  refuse_unless(l.min_number_of_gammas_per_slice <= LaserBeam::max_gammas_per_slice,
                "min_number_of_gammas_per_slice must be at most 1000000");
  refuse_unless(std::isfinite(l.Nmin), "Nmin must be a number");
  refuse_unless(l.get_nsteps() >= 0, "nsteps must be 0 (automatic) or a positive number of slices");
}

// The photons one call may store: an eighth of the memory one request may
// take (the machine's, or the process's address-space limit when that is
// lower), for the lists of the parts with their growth, their merge into
// one bunch and its append to the tracked bunch.
std::size_t photon_budget() {
  std::size_t bytes = ZLV::memory_bound_bytes();
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bytes)
    bytes = static_cast<std::size_t>(limit.rlim_cur);
  return bytes / 8 / sizeof(Particle);
}

Laser laser_of_call(LaserBeam const& l) {
  Laser L;
  L.IP = l.position * ZLV::mm_per_m;
  L.d = unit(l.direction);
  L.u = unit(V3(L.d[2], 0.0, -L.d[0]));  // (y x d), normalised
  if (magnitude(L.u) == 0) L.u = V3(1.0, 0.0, 0.0);  // d along y: y x d vanishes; x is across d
  L.w = unit(cross(L.d, L.u));
  L.Lp = std::fabs(l.pulse_length) * ZLV::clight / 1e9;
  L.gaussian = l.pulse_length > 0;
  L.none = l.pulse_length == 0;
  const double Eph_eV = hc_eV_nm / l.wavelength;
  L.k_MeV = Eph_eV * ZLV::MeV_per_eV;
  L.Nph = l.pulse_energy / Eph_eV * ZLV::mC;  // mJ in eV: times 6.24e15
  L.Rx = l.Rx;
  L.Ry = l.Ry;
  L.zRx = rayleigh_range(l.Rx, l.M2x, l.wavelength);
  L.zRy = rayleigh_range(l.Ry, l.M2y, l.wavelength);
  L.flat_spot = l.Rx < 0 || l.Ry < 0;
  L.P = l.P;
  L.pol = is_set(l.P) && is_set(l.lambda_e) ? l.lambda_e * l.P : 0.0;
  L.V = l.min_number_of_gammas_per_slice;
  L.Nmin = l.Nmin;
  L.L_m = l.length;
  L.photon_budget = photon_budget();
  return L;
}

// ------------------------------------------------------------ slice geometry

// The arrival times (mm/c) of a bunch's alive particles at the plane of the
// focus: the earliest, the latest, and the sum of N and of N t.
struct Arrivals {
  double t_min = std::numeric_limits<double>::infinity(), t_max = -std::numeric_limits<double>::infinity();
  double sum_N = 0, sum_Nt = 0;
};

double beta_z(Particle const& p) {
  return std::fabs(p.Pc) / std::hypot(p.mass, p.Pc) * 1000 / ZLV::hypot3(p.xp, p.yp, 1000);
}

Arrivals arrival_times(Bunch6d const& bunch, double IPz) {
  Arrivals a;
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    Particle const& p = bunch.get_particle(i);
    if (!p.is_valid()) continue;
    const double t_at = IPz / beta_z(p) + p.t;
    a.t_min = std::min(a.t_min, t_at);
    a.t_max = std::max(a.t_max, t_at);
    a.sum_N += p.N;
    a.sum_Nt += p.N * t_at;
  }
  return a;
}

// Slices from z2 to z1 (mm from the entrance) of thickness dz, shared by the
// pulses (passage times t at the focus) whose windows overlap.
struct SliceGroup {
  double z2, z1, dz;
  int n;
  std::vector<double> t;
};

// The pulses of the train that meet the bunch, each with its window [z2,
// z1] (mm from the entrance): where the pulse and the bunch's mean particle
// overlap, from 5 pulse lengths before the first arrival to 5 after the
// last.  A particle that passes the focus at t_at meets the pulse centre of
// passage time t_j at z(t_at - t_j), z(delta) = IPz + beta delta/(beta d_z
// - 1); a pulse meets the bunch when its window reaches into the element
// [0, L], wherever in it the two cross: a pulse early or late for the
// bunch's arrival at the focus meets it upstream or downstream, where the
// hourglass of the focus has widened it.  The window is cut to the element
// (a thin element, L = 0, keeps the whole window about its focus: the
// pulses that pass it within the bunch's arrivals, give or take 5 pulse
// lengths).
std::vector<Pulse> meeting_pulses(LaserBeam const& l, Laser const& L, Bunch6d const& bunch, Arrivals const& a) {
  std::vector<Pulse> pulses;
  const double IPz = L.IP[2], tLaser_IP = l.tLaser_IP;
  const double beta_mean = beta_z(bunch.get_average_particle());
  const double denominator = beta_mean * L.d[2] - 1;
  const double L_mm = 1000 * L.L_m;
  if (!(denominator < 0) || !(beta_mean > 0)) {
    ZLV::warning() << "LaserBeam(): a pulse moves with the bunch and never overlaps it; it is left out\n";
    return pulses;
  }
  // The offsets t_at - t_j of the crossings at the element's ends
  // (delta decreases along z).
  const double delta_entrance = -IPz * denominator / beta_mean, delta_exit = (L_mm - IPz) * denominator / beta_mean;
  const double t_earliest = a.t_min - 5 * L.Lp - delta_entrance, t_latest = a.t_max + 5 * L.Lp - delta_exit;
  double j_first = 0, j_last = 0;
  const double spacing = l.rep_frequency != 0 ? ZLV::s / l.rep_frequency : 0.0;
  if (l.rep_frequency != 0) {
    j_first = std::max(std::ceil((t_earliest - tLaser_IP) / spacing), 0.0);
    j_last = std::min(std::floor((t_latest - tLaser_IP) / spacing), double(l.number_of_pulses) - 1);
    if (j_last >= j_first && !(j_last - j_first < 1e6))
      ZLV::fail("LaserBeam(): more than 10^6 pulses meet one bunch; lower the repetition frequency");
  }
  for (double j = j_first; j <= j_last; ++j) {
    const double t_j = tLaser_IP + j * spacing;
    if (!(t_earliest <= t_j && t_j <= t_latest)) continue;
    Pulse pulse;
    pulse.t = t_j;
    pulse.z1 = IPz + beta_mean * (a.t_min - t_j - 5 * L.Lp) / denominator;
    pulse.z2 = IPz + beta_mean * (a.t_max - t_j + 5 * L.Lp) / denominator;
    if (!std::isfinite(pulse.z1) || !std::isfinite(pulse.z2)) {
      ZLV::warning() << "LaserBeam(): a pulse moves with the bunch and never overlaps it; it is left out\n";
      continue;
    }
    if (L_mm > 0) {
      pulse.z2 = std::max(pulse.z2, 0.0);
      pulse.z1 = std::min(pulse.z1, L_mm);
      if (!(pulse.z1 > pulse.z2)) continue;
    }
    pulses.push_back(pulse);
  }
  return pulses;
}

// The slices of a window: the arrival-time spread over the pulse length,
// odd (announced when nsteps is 0), or nsteps made odd (with a warning when
// fewer).
int slice_count(LaserBeam const& l, Laser const& L, Arrivals const& a) {
  const double needed_real = std::ceil((a.t_max - a.t_min) / L.Lp);
  if (!(needed_real <= 1e6))
    ZLV::fail("LaserBeam(): the bunch's arrival times span more than 10^6 pulse lengths; set nsteps");
  const int needed = int(needed_real) | 1;
  if (l.get_nsteps() == 0) {
    ZLV::info() << "LaserBeam() automatically set nsteps = " << needed << ".\n";
    return needed;
  }
  const int n = l.get_nsteps() | 1;
  if (n < needed)
    ZLV::warning() << "insufficient number of steps in LaserBeam(). Recommended nsteps >= " << needed << ".\n";
  return n;
}

// The windows of n slices each, those that overlap merged into one group
// whose slices are no thicker than any of its windows'.
std::vector<SliceGroup> merged_windows(std::vector<Pulse> pulses, int n) {
  std::sort(pulses.begin(), pulses.end(), [](Pulse const& x, Pulse const& y) { return x.z2 < y.z2; });
  std::vector<SliceGroup> groups;
  for (Pulse const& pulse : pulses) {
    const double dz = (pulse.z1 - pulse.z2) / n;
    if (!groups.empty() && pulse.z2 < groups.back().z1) {
      SliceGroup& g = groups.back();
      g.z1 = std::max(g.z1, pulse.z1);
      g.dz = std::min(g.dz, dz);
      g.t.push_back(pulse.t);
    } else {
      groups.push_back({pulse.z2, pulse.z1, dz, n, {pulse.t}});
    }
  }
  for (SliceGroup& g : groups)
    if (g.t.size() > 1) {
      g.n = int(std::ceil((g.z1 - g.z2) / g.dz));
      g.dz = (g.z1 - g.z2) / g.n;
    }
  return groups;
}

// The slice geometry of a bunch: none when no pulse meets it.
std::vector<SliceGroup> slice_geometry(LaserBeam const& l, Laser const& L, Bunch6d const& bunch, Arrivals const& a) {
  if (L.none) return {};
  const std::vector<Pulse> pulses = meeting_pulses(l, L, bunch, a);
  if (pulses.empty()) return {};
  return merged_windows(pulses, slice_count(l, L, a));
}

// ------------------------------------------------------------ overlap

// Where a particle meets a pulse in one slice: the slice centre and the
// laser photons it sees there.
struct Overlap {
  double X_m, Y_m, Z_m, t_m;  // mm, mm/c
  double g;                   // photon density per mm^2 times the longitudinal factor of the mean free path
  V4 k;                       // the local laser photon (MeV)
};

// The pulse (passage time t_j at the focus) at the centre of the slice from
// zc (mm) of thickness dz, for a particle at the slice's entrance: false
// where it sees no photons.  The pulse profile counts from its moving
// centre (xi); the spot size and the wavefront curvature of the Gaussian
// beam count from the focus along the laser axis (zeta), the rms spot size
// R sqrt(1 + (zeta/zR)^2) and the photon direction turned by zeta r/(zeta^2 + zR^2).
bool overlap(Laser const& L, Particle const& p, double t_j, double zc, double dz, Overlap& o) {
  const double D = dz / 1000;
  o.X_m = p.x + p.xp * D / 2;
  o.Y_m = p.y + p.yp * D / 2;
  o.Z_m = zc + dz / 2;
  o.t_m = p.t + (dz / 2) / beta_z(p);
  const V3 from_focus = V3(o.X_m, o.Y_m, o.Z_m) - L.IP;
  const double zeta = dot(from_focus, L.d);
  const double xi = zeta - (o.t_m - t_j);
  double g;
  if (L.gaussian) {
    if (!(std::fabs(xi / L.Lp) < 5)) return false;
    g = sqrt_2_over_pi * std::exp(-xi * xi / (2 * L.Lp * L.Lp));
  } else {
    if (!(std::fabs(xi) < L.Lp)) return false;
    g = 1;
  }
  if (L.Rx == 0 || L.Ry == 0) return false;
  const double sx = L.Rx * std::hypot(1.0, zeta / L.zRx), sy = L.Ry * std::hypot(1.0, zeta / L.zRy);
  const V3 r_perp = from_focus - L.d * zeta;
  const double a = dot(r_perp, L.u), b = dot(r_perp, L.w);
  double h;
  if (L.flat_spot) {
    // Uniform over the ellipse of half-axes |sx|, |sy| (area pi |sx sy|).
    if (!(a * a / (sx * sx) + b * b / (sy * sy) < 1)) return false;
    h = 1;
  } else {
    if (!(std::fabs(a) < 5 * sx && std::fabs(b) < 5 * sy)) return false;
    h = 0.5 * std::exp(-(a * a / (sx * sx) + b * b / (sy * sy)) / 2);
  }
  if (!(h > 0)) return false;
  o.g = g * h / (ZLV::pi * std::fabs(sx * sy));
  V3 khat = L.d;
  if (std::isfinite(L.zRx)) khat += L.u * (zeta * a / (L.zRx * L.zRx + zeta * zeta));
  if (std::isfinite(L.zRy)) khat += L.w * (zeta * b / (L.zRy * L.zRy + zeta * zeta));
  khat = unit(khat);
  o.k = V4(L.k_MeV, khat[0] * L.k_MeV, khat[1] * L.k_MeV, khat[2] * L.k_MeV);
  return true;
}

// ------------------------------------------------------------ emission

// The photons a call has stored, against its budget; shared by the parts.
struct PhotonCount {
  std::atomic<std::size_t> stored{0};
  std::atomic<bool> exceeded{false};
  std::size_t budget;
  explicit PhotonCount(std::size_t b) : budget(b) {}
  // One more photon, unless that would exceed the budget (then noted).
  bool take() {
    if (stored.fetch_add(1, std::memory_order_relaxed) < budget) return true;
    exceeded.store(true, std::memory_order_relaxed);
    return false;
  }
};

// The scatterings of the particle (four-momentum pm) in its slice of
// thickness dz at the overlap o: the photons are stored (those of positive
// z momentum and weight at least Nmin, while the call's budget lasts) and
// the particle's four-momentum after them is returned.  Direct mode where
// the mean free path is shorter than the slice (or V = 0): the scatterings
// one by one at exponentially distributed distances, at most
// max_emissions_per_slice; weighted mode otherwise: V photons share the
// probability Pe of one scattering and the particle recoils by Pe times
// their mean momentum change.
V4 emission(Laser const& L, Particle const& p, Overlap const& o, V4 pm, double dz, Work& work, PhotonCount& count) {
  double m2 = p.mass * p.mass;
  auto mean_free_path = [&](Collision const& c) { return L.Lp * fm2_per_mm2 / (L.Nph * o.g) / c.sigma; };
  Collision c(pm, m2, o.k, p.Q, L.pol);
  double lambda = mean_free_path(c);
  if (!(lambda > 0 && lambda < std::numeric_limits<double>::infinity())) return pm;  // no charge, no photons
  ZLV::PartEngine& engine = *work.engine;
  auto store = [&](V4 const& photon, double weight) {
    if (photon[3] > 0 && weight > 0 && weight >= L.Nmin && count.take())
      work.photons.push_back(photon_record(photon, weight, o.X_m, o.Y_m, o.t_m, o.Z_m, L, p.get_id()));
  };
  if (lambda < dz || L.V == 0) {
    double s = -lambda * std::log(ZLV::uniform_deviate(engine));
    int emissions = 0;
    while (s < dz) {
      if (emissions == LaserBeam::max_emissions_per_slice) {
        ++work.limit_reached;
        break;
      }
      const V4 photon = emit(c, L, engine, work.solver);
      store(photon, p.N);
      pm = pm + o.k - photon;
      m2 = pm[0] * pm[0] - norm2(spatial(pm));
      ++emissions;
      c = Collision(pm, m2, o.k, p.Q, L.pol);
      lambda = mean_free_path(c);
      if (!(lambda > 0 && lambda < std::numeric_limits<double>::infinity())) break;
      s += -lambda * std::log(ZLV::uniform_deviate(engine));
    }
    return pm;
  }
  const double Pe = -std::expm1(-dz / lambda);
  const double weight = Pe / double(L.V);
  V3 mean;
  for (std::size_t v = 0; v < L.V; ++v) {
    const V4 photon = emit(c, L, engine, work.solver);
    store(photon, p.N * weight);
    mean += spatial(pm + o.k - photon);
  }
  mean = mean / double(L.V);
  const V3 q = spatial(pm) * (1 - Pe) + mean * Pe;
  return V4(std::hypot(p.mass, magnitude(q)), q[0], q[1], q[2]);
}

// ------------------------------------------------------------ recoil

// The particle record takes the four-momentum pm after its scatterings; one
// turned backwards (or not a number) cannot go on along s and is lost at
// the slice centre Z_m (mm).
void recoil(Particle& p, V4 const& pm, double Z_m) {
  if (!(pm[3] > 0) || !std::isfinite(pm[1]) || !std::isfinite(pm[2])) {
    p.lost_at(Z_m / 1000);
    return;
  }
  p.xp = pm[1] / pm[3] * 1000;
  p.yp = pm[2] / pm[3] * 1000;
  p.Pc = magnitude(spatial(pm));
}

// One particle and one pulse in the slice from zc of thickness dz (mm):
// overlap, emission, recoil.
void scatter(Laser const& L, Particle& p, double t_j, double zc, double dz, Work& work, PhotonCount& count) {
  Overlap o;
  if (!overlap(L, p, t_j, zc, dz, o)) return;
  const double slope = ZLV::hypot3(p.xp, p.yp, 1000);
  const V3 P = V3(p.xp, p.yp, 1000) * (p.Pc / slope);
  const V4 pm(std::hypot(p.mass, p.Pc), P[0], P[1], P[2]);
  recoil(p, emission(L, p, o, pm, dz, work, count), o.Z_m);
}

// The drift over one slice of D (m).
void drift_slice(Particle& p, double D) {
  const double slope = ZLV::hypot3(p.xp, p.yp, 1000);
  const double E = std::hypot(p.mass, p.Pc), beta = std::fabs(p.Pc) / E;
  const double path = D * slope;  // mm
  p.x += p.xp * D;
  p.y += p.yp * D;
  p.t += path / beta;
  p.lifetime -= path * p.mass / (beta * E);
}

// The photons of the parts after the bunch's particles, part 0's first, each
// list in its order; the warning of the emission limit once.
void append_photons(Bunch6d& bunch, std::vector<Work> const& work) {
  long limited = 0;
  std::size_t stored = 0;
  for (Work const& w : work) {
    limited += w.limit_reached;
    stored += w.photons.size();
  }
  if (stored > 0) {
    Bunch6d photons(stored);
    std::size_t i = 0;
    for (Work const& w : work)
      for (Particle const& photon : w.photons) photons.get_particle(i++) = photon;
    bunch.append(photons);
  }
  if (limited > 0)
    ZLV::warning() << "LaserBeam(): a particle scattered more than " << LaserBeam::max_emissions_per_slice
                   << " photons in one slice; the rest of its scattering there was left out (increase nsteps)\n";
}

// The bunch through the slices of its groups, drifted before, between and
// after them to the element's exit, and its photons appended.
void cross_slices(Bunch6d& bunch, std::vector<SliceGroup> const& groups, Laser const& L) {
  const std::size_t threads = ZLV::threads_for_call();
  ZLV::PartEngines engines(threads);
  Solvers solvers(threads);
  std::vector<Work> work(threads);
  for (std::size_t k = 0; k < threads; ++k) {
    work[k].engine = &engines[k];
    work[k].solver = solvers.s[k];
  }
  PhotonCount count(L.photon_budget);
  const double S0 = bunch.S;
  double z = 0;  // mm from the entrance, where the bunch's reference stands
  for (SliceGroup const& g : groups) {
    bunch.drift((g.z2 - z) / 1000);
    z = g.z2;
    for (int s = 0; s < g.n; ++s) {
      const double zc = z, dz = g.dz;
      ZLV::for_each_particle(bunch, threads, [&](Particle& p, std::size_t part) {
        if (!p.is_valid() || count.exceeded.load(std::memory_order_relaxed)) return;
        if (p.mass != 0)
          for (double t_j : g.t) {
            scatter(L, p, t_j, zc, dz, work[part], count);
            if (!p.is_valid()) return;
          }
        drift_slice(p, dz / 1000);
      });
      if (count.exceeded.load())
        ZLV::fail_with("LaserBeam(): the photons scattered in one call would exceed " + std::to_string(count.budget) +
                           " (an eighth of the " + gigabytes(L.photon_budget * 8 * sizeof(Particle)) +
                           " of memory this process may use); lower min_number_of_gammas_per_slice, raise Nmin or "
                           "track fewer particles at a time",
                       std::bad_alloc());
      z += dz;
    }
  }
  bunch.drift(L.L_m - z / 1000);
  bunch.S = S0 + L.L_m;
  append_photons(bunch, work);
}

}  // namespace

TransportTable LaserBeam::track_beam(Beam& beam, bool backward) {
  if (backward) ZLV::fail("backtracking is not implemented in LaserBeam");
  try {
    check_R_and_M2();
  } catch (ZLV::StateError const&) {
    throw ZLV::INTEGRATION_ERROR;  // an incomplete laser cannot track (the reason is printed)
  }
  refuse_unusable_settings(*this);
  const Laser L = laser_of_call(*this);

  // The beam is tracked in a copy that replaces it at the end, so a refusal
  // on the way leaves the caller's beam (and the laser's timing) as it was.
  TransportTable result;
  const double tLaser_IP_before = tLaser_IP;
  Beam out = beam;
  try {
    for (Bunch6d& bunch : out) {
      const Arrivals a = bunch.size() == 0 ? Arrivals() : arrival_times(bunch, L.IP[2]);
      if (a.sum_N == 0) {
        bunch.S += length;
        continue;
      }
      if (std::isnan(tLaser_IP)) tLaser_IP = a.sum_Nt / a.sum_N;
      const std::vector<SliceGroup> groups = slice_geometry(*this, L, bunch, a);
      if (groups.empty())
        bunch.drift(length);
      else
        cross_slices(bunch, groups, L);
    }
  } catch (...) {
    tLaser_IP = tLaser_IP_before;
    throw;
  }
  beam = std::move(out);
  result.append(beam);
  return result;
}
