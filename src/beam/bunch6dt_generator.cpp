#include "beam/bunch6dt_generator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <valarray>

#include <gsl/gsl_statistics_double.h>

#include "beam/samplers.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr double sqrt3 = 1.7320508075688772;
constexpr double sqrt5 = 2.23606797749979;
constexpr double two_pi = 6.283185307179586;
constexpr double c_ns = ZLV::ns;  // one nanosecond in mm/c
constexpr std::size_t table_nodes = 1001;
constexpr std::size_t result_columns = 10;

char const* const UE = "uniform-ellipsoid";
char const* const RU = "radial-uniform";
char const* const RG = "radial-gaussian";
char const* const RP = "radial-parabola";
char const* const RPL = "radial-plateau";
char const* const ISO = "isotropic";
char const* const FD = "fd_300";

// "Not positive" includes NaN, so an undefined size is never taken as given.
bool pos(double v) { return v > 0; }

bool fail(char const* message) {
  ZLV::error() << message << "\n";
  return false;
}

void lower_case(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool either(std::string const& a, std::string const& b, char const* name) { return a == name || b == name; }
bool any_of3(std::string const& a, std::string const& b, std::string const& c, char const* name) {
  return a == name || b == name || c == name;
}

template <class F>
void for_each_row(std::size_t n, F&& f) {
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

// Lowers `first` to row i; the lowest failing row decides the message, as in a
// loop that stops at its first failure.
void note_failure(std::atomic<std::size_t>& first, std::size_t i) {
  std::size_t seen = first.load();
  while (i < seen && !first.compare_exchange_weak(seen, i)) {
  }
}

std::valarray<double> draw(MatrixNd const& table, MatrixNd const& U, std::size_t column) {
  return randPDF(table, U, column, false);
}

// Uniform numbers of column `column` passed through the flat table on [0, 1],
// kept inside [0, 1] against the spline's rounding (they feed acos and sqrt).
std::valarray<double> draw_unit(MatrixNd const& U, std::size_t column) {
  std::valarray<double> v = draw(huniform(1.0, table_nodes), U, column);
  for (double& x : v) x = std::min(1.0, std::max(0.0, x));
  return v;
}

void store(MatrixNd& R, std::size_t column, std::valarray<double> const& v, double factor) {
  for_each_row(R.rows(), [&](std::size_t i) { R[i][column] = v[i] * factor; });
}

double column_mean(MatrixNd const& R, std::size_t column) {
  return gsl_stats_mean(R.data() + column, result_columns, R.rows());
}

// ---------------------------------------------------------------- set-up helpers

bool species_lookup(Bunch6dT_Generator& g) {
  struct Species {
    std::initializer_list<char const*> names;
    double mass;  // MeV/c^2
    double charge;  // e
  };
  const Species table[] = {
      {{"el", "electron", "electrons"}, ZLV::electronmass, -1},
      {{"positrons", "positron", "po"}, ZLV::electronmass, +1},
      {{"protons", "proton", "pr", "hydrogens", "hydrogen", "hy"}, ZLV::protonmass, +1},
      {{"muons", "muon", "mu"}, ZLV::muonmass, -1},
  };
  for (Species const& s : table)
    for (char const* name : s.names)
      if (g.species == name) {
        g.mass = s.mass;
        g.charge = s.charge;
        return true;
      }
  g.mass = 0;
  g.charge = 0;
  ZLV::error() << "particle '" << g.species << "' is not known\n";
  return false;
}

bool accepted(std::string const& name, std::initializer_list<char const*> names) {
  for (char const* n : names)
    if (name == n) return true;
  return false;
}

// Uniform-ellipsoid semi-axis L = sqrt(5) rms (a solid ellipsoid of semi-axis
// L has rms L/sqrt(5) along it).
bool ellipsoid_axis(double& rms, double& L, char const* message) {
  if (!pos(rms) && !pos(L)) return fail(message);
  if (pos(rms))
    L = sqrt5 * rms;
  else
    rms = L / sqrt5;
  return true;
}

// A uniform distribution of rms `rms` and length L = factor rms.
bool uniform_size(double& rms, double& L, double factor, char const* message) {
  if (!pos(L) && !pos(rms)) return fail(message);
  if (pos(rms))
    L = factor * rms;
  else
    rms = L / factor;
  return true;
}

struct LongitudinalMessages {
  char const* ellipsoid_x;
  char const* ellipsoid_y;
  char const* ellipsoid_l;
  char const* uniform;
  char const* plateau;
  char const* gaussian;
  char const* parabola;
};

// The longitudinal set-up on (rms, length, rise): sig_t, lt, rt for a cathode,
// sig_z, lz, rz otherwise.
bool prepare_longitudinal(Bunch6dT_Generator& g, double& rms, double& L, double& rise, double uniform_factor,
                          char const* ellipsoid_info, LongitudinalMessages const& m) {
  if (any_of3(g.dist_x, g.dist_y, g.dist_z, UE)) {
    ZLV::info() << ellipsoid_info;
    g.dist_x = g.dist_y = g.dist_z = UE;
    if (!ellipsoid_axis(g.sig_x, g.lx, m.ellipsoid_x)) return false;
    if (!ellipsoid_axis(g.sig_y, g.ly, m.ellipsoid_y)) return false;
    if (!ellipsoid_axis(rms, L, m.ellipsoid_l)) return false;
  }
  if (g.dist_z == "uniform" && !uniform_size(rms, L, uniform_factor, m.uniform)) return false;
  if (g.dist_z == "plateau" && (!pos(L) || !pos(rise))) return fail(m.plateau);
  if (g.dist_z == "gaussian" && !pos(rms)) return fail(m.gaussian);
  if (g.dist_z == "parabola" && !pos(rms)) return fail(m.parabola);
  return true;
}

bool prepare_transverse(Bunch6dT_Generator& g) {
  if (either(g.dist_x, g.dist_y, RU)) {
    ZLV::info() << "Radial-Uniform distribution in x-y\n";
    if (!pos(g.sig_x) && !pos(g.sig_y) && !pos(g.lx) && !pos(g.ly))
      return fail("please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution");
    // A disc of radius R has rms R/2 per plane.
    double s = std::max(g.sig_y, g.sig_x), R;
    if (pos(s)) {
      R = 2 * s;
    } else {
      R = std::max(g.ly, g.lx);
      s = R / 2;
    }
    g.sig_x = g.sig_y = s;
    g.lx = g.ly = R;
    g.dist_x = g.dist_y = RU;
  }
  if (either(g.dist_x, g.dist_y, RG)) {
    ZLV::info() << "Radial-Gausian distribution in x-y\n";
    if (!pos(g.sig_x) && !pos(g.sig_y))
      return fail("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution");
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.c_sig_x = g.c_sig_y = std::max(g.c_sig_x, g.c_sig_y);
    g.dist_x = g.dist_y = RG;
  }
  if (either(g.dist_x, g.dist_y, RP)) {
    ZLV::info() << "Radial-Parabolic distribution in x-y\n";
    if (!pos(g.sig_x) && !pos(g.sig_y))
      return fail("please define valid sig_x or sig_y (mm) for radial-parabola transverse distribution");
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.dist_x = g.dist_y = RP;
  }
  if (either(g.dist_x, g.dist_y, RPL)) {
    ZLV::info() << "Radial-Plateau distribution in x-y\n";
    if (g.dist_x == RPL) {
      if (!pos(g.lx) && !pos(g.rx))
        return fail("please define valid Lx and or rx  (mm) for radial-plateau transverse distribution");
      g.ly = g.lx;
      g.ry = g.rx;
    } else {
      if (!pos(g.ly) && !pos(g.ry))
        return fail("please define valid Ly and or ry (mm) for radial-plateau transverse distribution");
      g.lx = g.ly;
      g.rx = g.ry;
    }
    g.dist_x = g.dist_y = RPL;
  }
  if (g.dist_x == "uniform" &&
      !uniform_size(g.sig_x, g.lx, sqrt3,
                    "please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)"))
    return false;
  if (g.dist_y == "uniform" &&
      !uniform_size(g.sig_y, g.ly, sqrt3,
                    "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)"))
    return false;
  if (g.dist_x == "plateau" && (!pos(g.lx) || !pos(g.rx)))
    return fail("please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x");
  if (g.dist_y == "plateau" && (!pos(g.ly) || !pos(g.ry)))
    return fail("please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y");
  if (g.dist_x == "gaussian" && !pos(g.sig_x))
    return fail("please define rms horizontal length sig_x (mm) o for horizontal gaussian x");
  if (g.dist_y == "gaussian" && !pos(g.sig_y))
    return fail("please define rms vertical length sig_y (mm) for vertical gaussian y");
  if (g.dist_x == "parabola" && !pos(g.sig_x))
    return fail("please define rms horizontal length sig_x (mm) for horizontal parabola x");
  if (g.dist_y == "parabola" && !pos(g.sig_y))
    return fail("please define rms vertical length sig_y (mm) for vertical parabola y");
  return true;
}

// Members and messages of one transverse momentum plane.
struct MomentumPlane {
  std::string& dist;
  double& nemit;  // mm mrad
  double& sig_p;  // keV/c
  double& lp;     // keV/c
  double& rp;     // keV/c
  double& sig;    // mm
  double& l;      // mm
  char const* uniform;
  char const* uniform_size;
  char const* gaussian;
  char const* gaussian_size;
  char const* parabola;
  char const* parabola_size;
  char const* plateau;
};

// rms momentum spread from the normalised emittance: sig_p = eps/sig * mass
// (mm mrad / mm * MeV/c^2 = keV/c).
bool prepare_momentum_plane(MomentumPlane p, double mass) {
  if (p.dist == "uniform") {
    if (!pos(p.lp) && !pos(p.sig_p) && !pos(p.nemit)) return fail(p.uniform);
    if (pos(p.nemit)) {
      if (!uniform_size(p.sig, p.l, sqrt3, p.uniform_size)) return false;
      p.sig_p = p.nemit / p.sig * mass;
    } else if (!pos(p.sig_p)) {
      p.sig_p = p.lp / sqrt3;
    }
  } else if (p.dist == "gaussian" || p.dist == "parabola") {
    const bool gaussian = p.dist == "gaussian";
    if (!pos(p.sig_p) && !pos(p.nemit)) return fail(gaussian ? p.gaussian : p.parabola);
    if (pos(p.nemit)) {
      if (!pos(p.sig)) return fail(gaussian ? p.gaussian_size : p.parabola_size);
      p.sig_p = p.nemit / p.sig * mass;
    }
  } else if (p.dist == "plateau") {
    if (!pos(p.lp) && !pos(p.rp)) return fail(p.plateau);
  }
  return true;
}

struct EnergyMessages {
  char const* uniform;
  char const* uniform_size;
  char const* gaussian;
  char const* gaussian_size;
  char const* parabola;
  char const* parabola_size;
};

// The kinetic-energy spread from the longitudinal emittance:
// sig_ekin = emit / (to_size * size).
bool prepare_energy(Bunch6dT_Generator& g, double emit, double& size, double length, double uniform_factor,
                    double to_size, EnergyMessages const& m) {
  if (g.dist_pz == "uniform") {
    if (!pos(g.le) && !pos(g.sig_ekin) && !pos(emit)) return fail(m.uniform);
    if (pos(emit)) {
      if (!pos(size) && !pos(length)) return fail(m.uniform_size);
      if (!pos(size)) size = length / uniform_factor;
      g.sig_ekin = emit / size / to_size;
    } else if (pos(g.sig_ekin)) {
      g.le = sqrt3 * g.sig_ekin;
    } else {
      g.sig_ekin = g.le / sqrt3;
    }
  } else if (g.dist_pz == "gaussian" || g.dist_pz == "parabola") {
    const bool gaussian = g.dist_pz == "gaussian";
    if (!pos(g.sig_ekin) && !pos(emit)) return fail(gaussian ? m.gaussian : m.parabola);
    if (pos(emit)) {
      if (!pos(size)) return fail(gaussian ? m.gaussian_size : m.parabola_size);
      g.sig_ekin = emit / size / to_size;
    }
  } else if (g.dist_pz == "plateau") {
    // Only an exact zero is refused here.
    if (g.le == 0 || g.re == 0)
      return fail("please define the total energy spread width le (keV) or rise length re (keV) for "
                  "longitudinal plateau pz");
  }
  return true;
}

// ---------------------------------------------------------------- sampling

// One-dimensional position draw by name; false when the name is not one of
// the four one-dimensional distributions.
bool draw_line(MatrixNd& R, MatrixNd const& U, std::size_t u_column, std::size_t r_column,
               std::string const& dist, double rms, double cutoff, double shape, double length, double rise,
               double factor) {
  if (dist == "uniform")
    store(R, r_column, draw(uniform(1.0, table_nodes), U, u_column), sqrt3 * rms * factor);
  else if (dist == "plateau")
    store(R, r_column, draw(plateau(length, rise, table_nodes), U, u_column), factor);
  else if (dist == "gaussian")
    store(R, r_column, draw(generalized_gauss(rms, cutoff, shape, table_nodes), U, u_column), factor);
  else if (dist == "parabola")
    store(R, r_column, draw(parabola(rms, table_nodes), U, u_column), factor);
  else
    return false;
  return true;
}

// Columns 0, 2, 4 and 9 (X, Y, Z, t0) of R from columns 0, 1, 2 of U.
void sample_positions(Bunch6dT_Generator& g, MatrixNd& R, MatrixNd const& U) {
  const std::size_t N = R.rows();
  if (g.cathode)
    g.sig_z = g.lz = g.rz = 0;
  else
    g.sig_t = g.lt = g.rt = 0;
  const std::size_t l_column = g.cathode ? 9 : 4;

  if (any_of3(g.dist_x, g.dist_y, g.dist_z, UE)) {
    // r = a^(1/3) and a uniform polar cosine fill the solid unit ball evenly.
    const std::valarray<double> a = draw_unit(U, 0), b = draw_unit(U, 1), d = draw_unit(U, 2);
    const double ax = sqrt5 * g.sig_x, ay = sqrt5 * g.sig_y;
    const double al = g.cathode ? sqrt5 * g.sig_t * c_ns : sqrt5 * g.sig_z;
    for_each_row(N, [&](std::size_t i) {
      const double r = std::cbrt(a[i]), phi = two_pi * b[i], theta = std::acos(2 * d[i] - 1);
      R[i][0] = ax * r * std::sin(theta) * std::cos(phi);
      R[i][2] = ay * r * std::sin(theta) * std::sin(phi);
      R[i][l_column] = al * r * std::cos(theta);
    });
  } else if (g.cathode) {
    draw_line(R, U, 2, 9, g.dist_z, g.sig_t, g.c_sig_t, g.shape_t, g.lt, g.rt, c_ns);
  } else {
    draw_line(R, U, 2, 4, g.dist_z, g.sig_z, g.c_sig_z, g.shape_z, g.lz, g.rz, 1.0);
  }

  // Radial x-y: s from column 0, azimuth 2 pi U(i, 1), rho = scale sqrt(s).
  MatrixNd radial;
  double scale = 0;
  if (either(g.dist_x, g.dist_y, RU)) {
    radial = huniform(1.0, table_nodes);
    scale = 2 * g.sig_x;
  } else if (either(g.dist_x, g.dist_y, RG)) {
    radial = generalized_hgauss(1.0, g.c_sig_x, g.shape_x, table_nodes);
    scale = g.sig_x;
  } else if (either(g.dist_x, g.dist_y, RP)) {
    radial = hparabola(1.0, table_nodes);
    scale = 1.5448 * g.sig_x;
  } else if (either(g.dist_x, g.dist_y, RPL)) {
    radial = hplateau(1.0, g.rx / g.lx, table_nodes);
    scale = g.lx;
  }
  if (!radial.empty()) {
    const std::valarray<double> s = draw(radial, U, 0);
    for_each_row(N, [&](std::size_t i) {
      const double rho = scale * std::sqrt(std::max(0.0, s[i])), phi = two_pi * U[i][1];
      R[i][0] = rho * std::cos(phi);
      R[i][2] = rho * std::sin(phi);
    });
  }
  draw_line(R, U, 0, 0, g.dist_x, g.sig_x, g.c_sig_x, g.shape_x, g.lx, g.rx, 1.0);
  draw_line(R, U, 1, 2, g.dist_y, g.sig_y, g.c_sig_y, g.shape_y, g.ly, g.ry, 1.0);
}

// Column 5 receives dpz = Pz - p_ref from kinetic energies K = e + ref_ekin
// (e from column 5 of U): Pz = sqrt(p(K)^2 - px^2 - py^2).  A negative K, or a
// transverse momentum above p(K), fails the generation.
bool sample_kinetic_energy(MatrixNd const& table, Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
  const std::size_t N = R.rows();
  const std::valarray<double> e = draw(table, U, 5);
  std::atomic<std::size_t> first_failure{N};
  for_each_row(N, [&](std::size_t i) {
    double* row = R[i];
    const double K = e[i] + g.ref_ekin;
    const double p = std::sqrt(K * K + 2 * K * g.mass);
    const double q = p * p - row[1] * row[1] - row[3] * row[3];
    if (!(K >= 0) || !(q >= 0))
      note_failure(first_failure, i);
    else
      row[5] = std::sqrt(q) - g.p_ref;
  });
  const std::size_t i = first_failure.load();
  if (i == N) return true;
  if (!(e[i] + g.ref_ekin >= 0)) return fail("the kinetic energy is not enough to create given energy spread");
  return fail("the kinetic energy is too small or the transverse momentum is too large");
}

// Columns 1, 3 and 5 (px, py, dpz) from columns 3 to 6 of U.
bool sample_momenta(Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
  const std::size_t N = R.rows();
  if (any_of3(g.dist_px, g.dist_py, g.dist_pz, ISO)) {
    // Every particle has the momentum of kinetic energy le (keV), in the
    // forward half-space with a uniform cosine to the z axis.
    const double P = std::sqrt(2000 * g.mass * g.le + g.le * g.le) / 1000;
    const std::valarray<double> s = draw_unit(U, 3);
    for_each_row(N, [&](std::size_t i) {
      const double p_par = s[i] * P, p_perp = std::sqrt(std::max(0.0, P * P - p_par * p_par));
      const double phi = two_pi * U[i][4];
      R[i][1] = p_perp * std::cos(phi);
      R[i][3] = p_perp * std::sin(phi);
      R[i][5] = std::sqrt(g.p_ref * g.p_ref + p_par * p_par) - g.p_ref;
    });
    return true;
  }
  if (any_of3(g.dist_px, g.dist_py, g.dist_pz, FD)) {
    // Photo-emission: kinetic energy sqrt(a) (e_photon - phi_eff), eV.
    const double dE = g.e_photon - g.phi_eff;
    const std::valarray<double> a = draw_unit(U, 3), b = draw_unit(U, 4), d = draw_unit(U, 5),
                                w = draw_unit(U, 6);
    for_each_row(N, [&](std::size_t i) {
      const double E = std::sqrt(a[i]) * dE / 1000000;  // MeV
      const double p = std::sqrt(E * E + 2 * E * g.mass);
      const double phi = two_pi * b[i], theta = std::acos(d[i]);
      const double p_perp = std::sin(theta) * std::pow(w[i], 0.2) * p;
      const double px = p_perp * std::cos(phi), py = p_perp * std::sin(phi);
      R[i][1] = px;
      R[i][3] = py;
      R[i][5] = std::sqrt(std::max(0.0, g.p_ref * g.p_ref + p * p - px * px - py * py)) - g.p_ref;
    });
    return true;
  }

  // Radial px-py: s from column 3, azimuth 2 pi U(i, 4), rho (MeV/c) = scale sqrt(s).
  MatrixNd radial;
  double scale = 0;
  if (either(g.dist_px, g.dist_py, RU)) {
    radial = huniform(1.0, table_nodes);
    scale = 2 * g.sig_px / 1000;
  } else if (either(g.dist_px, g.dist_py, RG)) {
    radial = hgauss(1.0, g.c_sig_px, table_nodes);
    scale = g.sig_px / 1000;
  } else if (either(g.dist_px, g.dist_py, RP)) {
    radial = hparabola(1.0, table_nodes);
    scale = g.sig_px / 1000;
  } else if (either(g.dist_px, g.dist_py, RPL)) {
    radial = hplateau(1.0, g.rpx / g.lpx, table_nodes);
    scale = g.lpx / 1000;
  }
  if (!radial.empty()) {
    const std::valarray<double> s = draw(radial, U, 3);
    for_each_row(N, [&](std::size_t i) {
      const double rho = scale * std::sqrt(std::max(0.0, s[i])), phi = two_pi * U[i][4];
      R[i][1] = rho * std::cos(phi);
      R[i][3] = rho * std::sin(phi);
    });
  }

  // Transverse momenta, spreads in keV/c.
  auto transverse = [&](std::string const& dist, double sig_p, double c_sig_p, double lp, double rp,
                        std::size_t u_column, std::size_t r_column) {
    MatrixNd table;
    if (dist == "uniform")
      table = uniform(sqrt3 * sig_p / 1000, table_nodes);
    else if (dist == "gaussian")
      table = gauss(sig_p / 1000, c_sig_p, table_nodes);
    else if (dist == "plateau")
      table = plateau(lp / 1000, rp / 1000, table_nodes);
    else if (dist == "parabola")
      table = parabola(sig_p / 1000, table_nodes);
    if (!table.empty()) store(R, r_column, draw(table, U, u_column), 1.0);
  };
  transverse(g.dist_px, g.sig_px, g.c_sig_px, g.lpx, g.rpx, 3, 1);
  transverse(g.dist_py, g.sig_py, g.c_sig_py, g.lpy, g.rpy, 4, 3);

  // Kinetic energy, spreads in keV.
  MatrixNd table;
  if (g.dist_pz == "uniform")
    table = uniform(sqrt3 * g.sig_ekin / 1000, table_nodes);
  else if (g.dist_pz == "plateau")
    table = plateau(g.le / 1000, g.re / 1000, table_nodes);
  else if (g.dist_pz == "parabola")
    table = parabola(g.sig_ekin / 1000, table_nodes);
  else if (g.dist_pz == "gaussian")
    table = gauss(g.sig_ekin / 1000, g.c_sig_ekin, table_nodes);
  if (table.empty()) return true;
  return sample_kinetic_energy(table, g, R, U);
}

// Linear x-px and y-py correlations (angles cor_p per rms size of offset) and
// the energy chirp cor_ekin (keV per rms length of z offset).
bool apply_correlations(Bunch6dT_Generator const& g, MatrixNd& R) {
  if (g.cor_px == 0 && g.cor_py == 0 && g.cor_ekin == 0) return true;
  if (g.cor_ekin != 0 && g.cathode)
    return fail("it is not possible to introduce longitudinal correlation for zero bunch length");
  const std::size_t N = R.rows();
  const double mx = column_mean(R, 0), my = column_mean(R, 2), mz = column_mean(R, 4);
  const double m_keV = 1000 * g.mass;
  std::atomic<std::size_t> first_failure{N};
  for_each_row(N, [&](std::size_t i) {
    double* row = R[i];
    const double P = std::hypot(row[1], row[3], row[5]);
    if (g.cor_px != 0) row[1] += (row[0] - mx) * g.cor_px / g.sig_x * P / 1000;
    if (g.cor_py != 0) row[3] += (row[2] - my) * g.cor_py / g.sig_y * P / 1000;
    if (g.cor_ekin != 0) {
      const double E = std::sqrt(1000 * P * 1000 * P + m_keV * m_keV);  // keV
      const double K = E - m_keV + (row[4] - mz) / g.sig_z * g.cor_ekin;
      const double p = std::sqrt(K * K + 2 * K * m_keV) / 1000;  // MeV/c
      const double q = p * p - row[1] * row[1] - row[3] * row[3];
      // A chirp that drives K below 0 leaves no real momentum (q is NaN).
      if (!(q >= 0))
        note_failure(first_failure, i);
      else
        row[5] = std::sqrt(q);
    }
  });
  if (first_failure.load() < N) return fail("the energy is too low or energy spread to high to create chirp");
  return true;
}

// x += disp_x 1000 (P - P0)/P0 with P0 the length of the mean momentum (disp
// in m, so mm per unit of relative momentum deviation).
void apply_dispersion(Bunch6dT_Generator const& g, MatrixNd& R) {
  if (g.disp_x == 0 && g.disp_y == 0) return;
  const double P0 = std::hypot(column_mean(R, 1), column_mean(R, 3), column_mean(R, 5));
  for_each_row(R.rows(), [&](std::size_t i) {
    double* row = R[i];
    const double delta = (std::hypot(row[1], row[3], row[5]) - P0) / P0;
    if (g.disp_x != 0) row[0] += g.disp_x * delta * 1000;
    if (g.disp_y != 0) row[2] += g.disp_y * delta * 1000;
  });
}

void apply_offsets(Bunch6dT_Generator const& g, MatrixNd& R) {
  const double t_offset = g.ref_clock * c_ns;
  for_each_row(R.rows(), [&](std::size_t i) {
    double* row = R[i];
    if (g.x_off != 0) row[0] += g.x_off;
    if (g.y_off != 0) row[2] += g.y_off;
    if (g.ref_zpos != 0) row[4] += g.ref_zpos;
    if (t_offset != 0) row[9] += t_offset;
  });
}

MatrixNd generate(Bunch6dT_Generator& g, std::size_t N) {
  if (!prepare_generator(g, N)) return MatrixNd();
  MatrixNd R(N, result_columns, 0.0);
  const MatrixNd U = g.noise_reduc ? qrand(N, 7, g.rand_generator) : randu(N, 7);
  sample_positions(g, R, U);

  // The momentum set-up works with the rms sizes of the drawn positions; a
  // single particle has none, and keeps the requested ones.
  if (N >= 2) {
    g.sig_x = gsl_stats_sd(R.data() + 0, result_columns, N);
    g.sig_y = gsl_stats_sd(R.data() + 2, result_columns, N);
    g.sig_z = gsl_stats_sd(R.data() + 4, result_columns, N);
    g.sig_t = gsl_stats_sd(R.data() + 9, result_columns, N) / c_ns;
  }
  if (!prepare_momentum_settings(g)) return MatrixNd();
  if (!sample_momenta(g, R, U)) return MatrixNd();

  g.nmacro = g.q_total * ZLV::nC / static_cast<double>(N);
  for_each_row(N, [&](std::size_t i) {
    double* row = R[i];
    row[5] += g.p_ref;
    row[6] = g.mass;
    row[7] = g.charge;
    row[8] = g.nmacro;
  });
  if (!apply_correlations(g, R)) return MatrixNd();
  apply_dispersion(g, R);
  apply_offsets(g, R);
  return R;
}

}  // namespace

// ---------------------------------------------------------------- set-up passes

std::string normalize_distribution_name(std::string const& name) {
  struct Alias {
    std::initializer_list<char const*> names;
    char const* canonical;
  };
  static const Alias aliases[] = {
      {{"g", "ga", "gaussian"}, "gaussian"},
      {{"u", "un", "uniform"}, "uniform"},
      {{"parabola", "pa", "p"}, "parabola"},
      {{"plateau", "pl"}, "plateau"},
      {{"radial-uniform", "run", "r"}, RU},
      {{"radial-gaussian", "rga", "2d", "2d-gaussian"}, RG},
      {{"radial-parabola", "rpa"}, RP},
      {{"radial-plateau", "rpl"}, RPL},
      {{"uniform-ellipsoid", "ue"}, UE},
      {{"isotropic", "is", "i"}, ISO},
      {{"fd_300", "fd"}, FD},
  };
  for (Alias const& a : aliases)
    if (accepted(name, a.names)) return a.canonical;
  return "gaussian";
}

bool prepare_generator(Bunch6dT_Generator& g, std::size_t N) {
  for (std::string* s : {&g.rand_generator, &g.species, &g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px,
                         &g.dist_py, &g.dist_pz})
    lower_case(*s);
  if (N == 0) return fail("please define a valid number of macroparticles");
  if (!pos(g.q_total)) return fail("please define a valid bunch charge q_total (nC)");
  if (!species_lookup(g)) return false;
  g.p_ref = std::sqrt(2 * g.ref_ekin * g.mass + g.ref_ekin * g.ref_ekin);

  for (std::string* s : {&g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py, &g.dist_pz})
    *s = normalize_distribution_name(*s);
  if (!accepted(g.dist_pz, {FD, "uniform", "gaussian", ISO, "parabola", "plateau"})) {
    ZLV::error() << "given distribution '" << g.dist_pz << "' is not known for longitudinal momentum.\n";
    return false;
  }
  const std::initializer_list<char const*> transverse_momenta = {FD, "uniform", "gaussian", ISO, "parabola",
                                                                 "plateau", RU, RG, RPL, RP};
  if (!accepted(g.dist_px, transverse_momenta)) {
    ZLV::error() << "given distribution " << g.dist_px << " is not known for horizontal momentum.\n";
    return false;
  }
  if (!accepted(g.dist_py, transverse_momenta)) {
    ZLV::error() << "given distribution " << g.dist_py << " is not known for vertical momentum.\n";
    return false;
  }
  if (!accepted(g.dist_z, {"uniform", "plateau", "gaussian", "parabola", UE})) {
    ZLV::error() << "given distribution " << g.dist_z
                 << " is not known for longitudinal space/time please check!\n";
    return false;
  }
  const std::initializer_list<char const*> transverse = {"uniform", "plateau", "gaussian", "parabola", UE,
                                                         RU, RG, RPL, RP};
  for (std::string const* s : {&g.dist_x, &g.dist_y})
    if (!accepted(*s, transverse)) {
      ZLV::error() << "given distribution " << *s << " is not known for horizontal space please check!\n";
      return false;
    }

  if (g.cathode) {
    g.emit_z = g.sig_z = g.lz = g.rz = 0;
    const LongitudinalMessages m{
        "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution",
        "please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution",
        "please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.",
        "please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)",
        "please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t",
        "please define rms temporal length sig_t (ns) for longitudinal gaussian t",
        "please define rms temporal length sig_t (ns) for longitudinal parabola t"};
    if (!prepare_longitudinal(g, g.sig_t, g.lt, g.rt, sqrt3,
                              "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n", m))
      return false;
  } else {
    g.emit_t = g.sig_t = g.lt = g.rt = 0;
    const LongitudinalMessages m{
        "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.",
        "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.",
        "please define longitudinal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.",
        "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)",
        "please define flat top length lz (mm) or rise length rz (mm) for longitudinal plateau z",
        "please define rms length sig_z (mm) for longitudinal gaussian z",
        "please define rms length sig_z (mm) for longitudinal parabola z"};
    // lz is the total length of a uniform z: 2 sqrt(3) sig_z.
    if (!prepare_longitudinal(g, g.sig_z, g.lz, g.rz, 2 * sqrt3,
                              "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n", m))
      return false;
  }
  return prepare_transverse(g);
}

bool prepare_momentum_settings(Bunch6dT_Generator& g) {
  if (any_of3(g.dist_px, g.dist_py, g.dist_pz, ISO)) {
    ZLV::info() << "Since istropic is defined, 3D isotropic distribution will be created in px,py,pz\n";
    if (!pos(g.le) && !pos(g.sig_ekin))
      return fail("please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution");
    if (pos(g.le))
      g.sig_ekin = g.le / sqrt5;
    else
      g.le = sqrt5 * g.sig_ekin;
    g.dist_px = g.dist_py = g.dist_pz = ISO;
  }
  if (any_of3(g.dist_px, g.dist_py, g.dist_pz, FD)) {
    ZLV::info() << "Since FD_300 is defined, a 3D Fermi Dirac distribution will be created in px,py,pz\n";
    if (!pos(g.e_photon) || !pos(g.phi_eff))
      return fail("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi "
                  "Dirac distribution");
    if (g.e_photon <= g.phi_eff) return fail("e_photon - phi_eff < 0 please check photon energy and work function");
    g.le = g.lpy = g.lpx = g.sig_ekin = g.emit_z = g.emit_t = g.nemit_x = g.sig_px = g.nemit_y = g.sig_py = 0;
    g.dist_px = g.dist_py = g.dist_pz = FD;
  }
  if (either(g.dist_px, g.dist_py, RU)) {
    ZLV::info() << "Radial-Uniform distribution in px,py,pz\n";
    if (!pos(g.nemit_x) && !pos(g.sig_px) && !pos(g.nemit_y) && !pos(g.sig_py) && !pos(g.lpx) && !pos(g.lpy))
      return fail("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial "
                  "transverse momentum distribution");
    const double eps = std::max(g.nemit_y, g.nemit_x);
    if (!pos(eps)) {
      double s = std::max(g.sig_py, g.sig_px);
      if (!pos(s)) s = std::max(g.lpy, g.lpx) / 2;
      g.sig_px = g.sig_py = s;
    } else {
      // The rms of a disc of radius R is R/2.
      if (!pos(g.sig_x) && !pos(g.lx))
        return fail("please define valid sig_x or  lx for radial-uniform transverse px momentum distribution "
                    "using emittance");
      g.sig_px = eps / (pos(g.sig_x) ? g.sig_x : g.lx / 2) * g.mass;
      if (!pos(g.sig_y) && !pos(g.ly))
        return fail("please define valid sig_y or  ly for radial-uniform transverse py momentum distribution "
                    "using emittance");
      g.sig_py = eps / (pos(g.sig_y) ? g.sig_y : g.ly / 2) * g.mass;
    }
    g.dist_px = g.dist_py = RU;
  }
  struct RadialMessages {
    char const* name;
    char const* info;
    char const* nothing;
    char const* x_size;
    char const* y_size;
    bool cutoffs;
  };
  const RadialMessages radial[] = {
      {RG, "Radial-Gaussian distribution in px,py,pz\n",
       "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-gaussian transverse momentum "
       "distribution",
       "please define valid sig_x (mm) radial-gaussian transverse px momentum distribution using emittance",
       "please define valid sig_y (mm) radial-gaussian transverse py momentum distribution using emittance",
       true},
      {RP, "Radial-Parabolic distribution in px,py,pz\n",
       "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-parabola transverse momentum "
       "distribution",
       "please define valid sig_x (mm) radial-parabola transverse px momentum distribution using emittance",
       "please define valid sig_y (mm) radial-parabola transverse py momentum distribution using emittance",
       false},
  };
  for (RadialMessages const& r : radial) {
    if (!either(g.dist_px, g.dist_py, r.name)) continue;
    ZLV::info() << r.info;
    if (!pos(g.nemit_x) && !pos(g.sig_px) && !pos(g.nemit_y) && !pos(g.sig_py)) return fail(r.nothing);
    const double eps = std::max(g.nemit_y, g.nemit_x);
    const double c = std::max(g.c_sig_py, g.c_sig_px);
    if (!pos(eps)) {
      g.sig_px = g.sig_py = std::max(g.sig_py, g.sig_px);
    } else {
      if (!pos(g.sig_x)) return fail(r.x_size);
      g.sig_px = eps / g.sig_x * g.mass;
      if (!pos(g.sig_y)) return fail(r.y_size);
      g.sig_py = eps / g.sig_y * g.mass;
    }
    g.dist_px = g.dist_py = r.name;
    if (r.cutoffs) g.c_sig_px = g.c_sig_py = c;
  }
  if (either(g.dist_px, g.dist_py, RPL)) {
    ZLV::info() << "Radial-Plateau distribution in px,py,pz\n";
    if (g.dist_px == RPL) {
      if (!pos(g.lpx) && !pos(g.rpx))
        return fail("please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution");
      g.lpy = g.lpx;
      g.rpy = g.rpx;
    } else {
      if (!pos(g.lpy) && !pos(g.rpy))
        return fail("please define valid lpy and or rpy  (eV) for  for radial-plateau transverse distribution");
      g.lpx = g.lpy;
      g.rpx = g.rpy;
    }
    g.dist_px = g.dist_py = RPL;
  }

  if (!prepare_momentum_plane(
          {g.dist_px, g.nemit_x, g.sig_px, g.lpx, g.rpx, g.sig_x, g.lx,
           "please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal "
           "uniform (px)",
           "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance",
           "please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px",
           "please define valid sig_x (mm)  for gaussian px distribution using emittance",
           "please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px",
           "please define valid sig_x (mm)  for paraolic px distribution using emittance",
           "please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px"},
          g.mass))
    return false;
  if (!prepare_momentum_plane(
          {g.dist_py, g.nemit_y, g.sig_py, g.lpy, g.rpy, g.sig_y, g.ly,
           "please define total length lpy (eV) or rms length sig_py (eV) or nemit_y (mm mrad) for vertical "
           "uniform (py)",
           "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance",
           "please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py",
           "please define valid sig_y (mm)  for gaussian py distribution using emittance",
           "please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical paraolic py",
           "please define valid sig_y (mm)  for paraolic py distribution using emittance",
           "please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py"},
          g.mass))
    return false;

  if (g.cathode) {
    const EnergyMessages m{
        "please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV ns) for longitudinal "
        "uniform (pz)",
        "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using emittance",
        "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)",
        "please define valid sig_t (ns) for gaussian pz distribution using emittance",
        "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal parabola (pz)",
        "please define valid sig_t (ns) for parabolic pz distribution using emittance"};
    return prepare_energy(g, g.emit_t, g.sig_t, g.lt, sqrt3, 1000, m);
  }
  const EnergyMessages m{
      "please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal "
      "uniform (pz)",
      "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using emittance",
      "please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)",
      "please define valid sig_z (mm) for gaussian pz distribution using emittance",
      "please define rms width sig_ekin (keV) or emit_z (mm.keV) for longitudinal parabola (pz)",
      "please define valid sig_z (mm) for parabolic pz distribution using emittance"};
  return prepare_energy(g, g.emit_z, g.sig_z, g.lz, 2 * sqrt3, 1, m);
}

// ---------------------------------------------------------------- generation

MatrixNd make_bunch(Bunch6dT_Generator g, std::size_t N) {
  // The samplers report a table they cannot invert (an unusable shape
  // exponent, say) by printing and throwing; for the generator that is one
  // more failed set-up.  Allocation failures go through.
  try {
    return generate(g, N);
  } catch (ZLV::EXCEPTION const&) {
    return MatrixNd();
  }
}

MatrixNd bunch6d_phase_space_from_generator(MatrixNd const& M) {
  if (M.empty()) return MatrixNd();
  if (M.columns() != result_columns) {
    ZLV::error() << "a generated phase space has " << result_columns << " columns, not " << M.columns()
                 << "\n";
    throw ZLV::INPUT_ERROR;
  }
  MatrixNd B(M.rows(), 9);
  for_each_row(M.rows(), [&](std::size_t i) {
    double const* m = M[i];
    double* b = B[i];
    b[0] = m[0];
    b[1] = 1000 * m[1] / m[5];
    b[2] = m[2];
    b[3] = 1000 * m[3] / m[5];
    b[4] = m[9];
    b[5] = std::hypot(m[1], m[3], m[5]);
    b[6] = m[6];
    b[7] = m[7];
    b[8] = m[8];
  });
  return B;
}
