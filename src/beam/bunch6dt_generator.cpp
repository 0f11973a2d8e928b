#include "beam/bunch6dt_generator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <valarray>

#include <gsl/gsl_statistics_double.h>

#include "beam/refuse.hpp"
#include "beam/samplers.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double sqrt3 = 1.7320508075688772;
constexpr double sqrt5 = 2.23606797749979;
constexpr double c_ns = ZLV::ns;  // one nanosecond in mm/c
constexpr double keV_per_MeV = 1000;
constexpr double eV_per_MeV = 1000000;
constexpr std::size_t table_nodes = 1001;
constexpr std::size_t result_columns = 10;
constexpr std::size_t uniform_columns = 7;

// The generator's notes of which coupled distribution it builds (a radial
// x-y, an isotropic px-py-pz, ...): each follows from the script's own
// settings, so each text is written once per process, not for every bunch
// (a scan of a hundred bunches wrote two hundred such lines).  A note that
// quiet mode silenced is written the next time.
void note_once(char const* text) {
  if (ZLV::quiet) return;
  static std::mutex mutex;
  static std::set<std::string> written;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!written.insert(text).second) return;
  }
  ZLV::info() << text;
}

// "Not positive" includes NaN, so an undefined size is never taken as given.
bool pos(double v) { return v > 0; }

void lower_case(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool either(std::string const& a, std::string const& b, char const* name) { return a == name || b == name; }
bool any_of3(std::string const& a, std::string const& b, std::string const& c, char const* name) {
  return a == name || b == name || c == name;
}

bool accepted(std::string const& name, std::initializer_list<char const*> names) {
  for (char const* n : names)
    if (name == n) return true;
  return false;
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

// ------------------------------------------------------------ size rules

// Uniform-ellipsoid semi-axis L = sqrt(5) rms (a solid ellipsoid of semi-axis
// L has rms L/sqrt(5) along it).
bool ellipsoid_axis(double& rms, double& L, char const* message) {
  if (!pos(rms) && !pos(L)) return ZLV::refuse(message);
  if (pos(rms))
    L = sqrt5 * rms;
  else
    rms = L / sqrt5;
  return true;
}

// A uniform distribution of rms `rms` and length L = factor rms.
bool uniform_size(double& rms, double& L, double factor, char const* message) {
  if (!pos(L) && !pos(rms)) return ZLV::refuse(message);
  if (pos(rms))
    L = factor * rms;
  else
    rms = L / factor;
  return true;
}

// ------------------------------------------------------------------ species

bool species_lookup(Bunch6dT_Generator& g) {
  struct Species {
    std::initializer_list<char const*> names;
    double mass;    // MeV/c^2
    double charge;  // e
  };
  static const Species table[] = {
      {{"el", "electron", "electrons"}, ZLV::electronmass, -1},
      {{"positrons", "positron", "po"}, ZLV::electronmass, +1},
      {{"protons", "proton", "pr", "hydrogens", "hydrogen", "hy"}, ZLV::protonmass, +1},
      {{"muons", "muon", "mu"}, ZLV::muonmass, -1},
  };
  for (Species const& s : table)
    if (accepted(g.species, s.names)) {
      g.mass = s.mass;
      g.charge = s.charge;
      return true;
    }
  g.mass = 0;
  g.charge = 0;
  return ZLV::refuse("particle '" + g.species + "' is not known");
}

// ------------------------------------------------------------- axis views
//
// The members of the generator record that a one-axis distribution reads
// and completes, gathered per axis so that one rule serves every axis.

// A position axis: x, y, z (mm) or the emission time t (ns).
struct PositionAxis {
  double& rms;
  double& length;  // uniform: total length; plateau: flat-top length
  double& rise;    // plateau rise length
  double cutoff;   // in rms
  double shape;    // exponent of the generalised Gaussian
  double length_per_rms;  // of a uniform: sqrt(3) for x, y and t, 2 sqrt(3) for z
  double unit;            // drawn value to the result column: 1 (mm), c_ns (ns to mm/c)
};

// A transverse momentum axis (px with x, py with y): spreads in keV/c,
// normalised emittance in mm mrad, sizes in mm.
struct MomentumAxis {
  double& spread;
  double& emittance;
  double& width;  // uniform: total width; plateau: flat-top width
  double& rise;
  double& size;         // rms size of the position axis
  double& size_length;  // its uniform length
  double mass;          // MeV/c^2
};

// The kinetic energy: spreads in keV, with the longitudinal emittance and
// size of the cathode (emit_t, sig_t in ns, lt) or of the bunch (emit_z,
// sig_z in mm, lz).
struct EnergyAxis {
  Bunch6dT_Generator& g;
  double emittance;
  double& size;
  double size_length;
  double length_per_rms;  // of a uniform size_length
  double size_unit;       // sig_ekin = emittance / size / size_unit
};

// A density table and the factor that turns its samples into the axis's
// quantity.
struct Density {
  MatrixNd table;
  double scale;
};

// ---------------------------------------------------- shared set-up rules

// Gaussian and parabola in px or py: the spread, or the normalised
// emittance over the rms size: sig_p = eps/sig * mass (mm mrad / mm * MeV/c^2
// = keV/c).
bool spread_or_emittance(MomentumAxis const& a, char const* missing, char const* missing_size) {
  if (!pos(a.spread) && !pos(a.emittance)) return ZLV::refuse(missing);
  if (pos(a.emittance)) {
    if (!pos(a.size)) return ZLV::refuse(missing_size);
    a.spread = a.emittance / a.size * a.mass;
  }
  return true;
}

// Gaussian and parabola in the kinetic energy: the spread, or the
// longitudinal emittance over the rms size.
bool energy_spread_or_emittance(EnergyAxis const& a, char const* missing, char const* missing_size) {
  if (!pos(a.g.sig_ekin) && !pos(a.emittance)) return ZLV::refuse(missing);
  if (pos(a.emittance)) {
    if (!pos(a.size)) return ZLV::refuse(missing_size);
    a.g.sig_ekin = a.emittance / a.size / a.size_unit;
  }
  return true;
}

// Radial-gaussian and radial-parabola in x-y: both planes take the larger
// size.
bool radial_sizes(Bunch6dT_Generator& g, char const* info, char const* missing, char const* name) {
  note_once(info);
  if (!pos(g.sig_x) && !pos(g.sig_y)) return ZLV::refuse(missing);
  g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
  g.dist_x = g.dist_y = name;
  return true;
}

// Radial-gaussian and radial-parabola in px-py: both planes take the larger
// spread, or the larger normalised emittance over each plane's rms size.
struct RadialMomentumMessages {
  char const* info;
  char const* nothing;
  char const* x_size;
  char const* y_size;
};
bool radial_spreads(Bunch6dT_Generator& g, RadialMomentumMessages const& m, char const* name, bool cutoffs) {
  note_once(m.info);
  if (!pos(g.nemit_x) && !pos(g.sig_px) && !pos(g.nemit_y) && !pos(g.sig_py)) return ZLV::refuse(m.nothing);
  const double eps = std::max(g.nemit_y, g.nemit_x);
  const double c = std::max(g.c_sig_py, g.c_sig_px);
  if (!pos(eps)) {
    g.sig_px = g.sig_py = std::max(g.sig_py, g.sig_px);
  } else {
    if (!pos(g.sig_x)) return ZLV::refuse(m.x_size);
    g.sig_px = eps / g.sig_x * g.mass;
    if (!pos(g.sig_y)) return ZLV::refuse(m.y_size);
    g.sig_py = eps / g.sig_y * g.mass;
  }
  g.dist_px = g.dist_py = name;
  if (cutoffs) g.c_sig_px = g.c_sig_py = c;
  return true;
}

// Radial draws: s from column s_column of U through the radial table, the
// azimuth 2 pi U(i, s_column + 1), radius scale sqrt(s); the two components
// go to result columns first and first + 2 (X, Y or Px, Py).
void sample_radial(MatrixNd& R, MatrixNd const& U, MatrixNd const& table, double scale, std::size_t s_column,
                   std::size_t first) {
  const std::valarray<double> s = draw(table, U, s_column);
  for_each_row(R.rows(), [&](std::size_t i) {
    const double rho = scale * std::sqrt(std::max(0.0, s[i])), phi = ZLV::two_pi * U[i][s_column + 1];
    R[i][first] = rho * std::cos(phi);
    R[i][first + 2] = rho * std::sin(phi);
  });
}

// --------------------------------------------------------------- the table
//
// One entry per distribution: its canonical name and the names a user may
// write for it, the axes on which it is accepted, and its rules.  A
// distribution of one axis at a time (uniform, plateau, gaussian, parabola)
// has its size rules and messages per axis and its density tables; one that
// couples several axes (radial, ellipsoid, isotropic, photo-emission) has a
// set-up and a sampler over its positions and/or momenta.
//
// The order of the table is the order in which the set-up passes try the
// coupled distributions (isotropic before photo-emission before the radial
// ones) and the one-axis checks (uniform, plateau, gaussian, parabola).

enum AcceptedOn : unsigned { on_x_y = 1, on_z = 2, on_px_py = 4, on_pz = 8 };

// Which names a coupled distribution joins: x-y or x-y-z, px-py or px-py-pz.
enum class Span { none, pair, triple };

struct OneAxisRules {
  bool (*prepare_position)(PositionAxis const&, char const* message);
  Density (*position_density)(PositionAxis const&);
  char const* position_messages[4];  // x, y, z, t
  bool (*prepare_momentum)(MomentumAxis const&, char const* missing, char const* missing_size);
  char const* momentum_messages[2][2];  // px, py: nothing given, no size for the emittance
  bool (*prepare_energy)(EnergyAxis const&, char const* missing, char const* missing_size);
  char const* energy_messages[2][2];  // cathode (emit_t), bunch (emit_z): nothing given, no size
  // Table of a momentum (px, py, MeV/c) or of the kinetic-energy offset (MeV)
  // from its spread, cut-off, width and rise, given in keV/c or keV.
  MatrixNd (*momentum_density)(double spread, double cutoff, double width, double rise);
};

struct CoupledRules {
  Span span;
  bool (*prepare)(Bunch6dT_Generator& g);
  void (*sample)(Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U);
};

struct Distribution {
  char const* name;
  std::initializer_list<char const*> aliases;
  unsigned accepted_on;
  OneAxisRules one_axis;
  CoupledRules positions;  // over x-y or x-y-z (t with a cathode)
  CoupledRules momenta;    // over px-py or px-py-pz
};

const Distribution distributions[] = {
    {"isotropic",
     {"isotropic", "is", "i"},
     on_px_py | on_pz,
     {},
     {},
     {Span::triple,
      [](Bunch6dT_Generator& g) {
        note_once("Since isotropic is defined, 3D isotropic distribution will be created in px,py,pz\n");
        if (!pos(g.le) && !pos(g.sig_ekin))
          return ZLV::refuse("please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution");
        if (pos(g.le))
          g.sig_ekin = g.le / sqrt5;
        else
          g.le = sqrt5 * g.sig_ekin;
        g.dist_px = g.dist_py = g.dist_pz = "isotropic";
        return true;
      },
      // Every particle has the momentum of kinetic energy le (keV), in the
      // forward half-space with a uniform cosine to the z axis.
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        const double P = std::sqrt(2 * keV_per_MeV * g.mass * g.le + g.le * g.le) / keV_per_MeV;
        const std::valarray<double> s = draw_unit(U, 3);
        for_each_row(R.rows(), [&](std::size_t i) {
          const double p_par = s[i] * P, p_perp = std::sqrt(std::max(0.0, P * P - p_par * p_par));
          const double phi = ZLV::two_pi * U[i][4];
          R[i][1] = p_perp * std::cos(phi);
          R[i][3] = p_perp * std::sin(phi);
          R[i][5] = std::sqrt(g.p_ref * g.p_ref + p_par * p_par) - g.p_ref;
        });
      }}},
    {"fd_300",
     {"fd_300", "fd"},
     on_px_py | on_pz,
     {},
     {},
     {Span::triple,
      [](Bunch6dT_Generator& g) {
        note_once("Since FD_300 is defined, a 3D Fermi Dirac distribution will be created in px,py,pz\n");
        if (!pos(g.e_photon) || !pos(g.phi_eff))
          return ZLV::refuse("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for "
                             "Fermi Dirac distribution");
        if (g.e_photon <= g.phi_eff)
          return ZLV::refuse("e_photon - phi_eff < 0 please check photon energy and work function");
        g.le = g.lpy = g.lpx = g.sig_ekin = g.emit_z = g.emit_t = g.nemit_x = g.sig_px = g.nemit_y = g.sig_py = 0;
        g.dist_px = g.dist_py = g.dist_pz = "fd_300";
        return true;
      },
      // Photo-emission: kinetic energy sqrt(a) (e_photon - phi_eff), eV.
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        const double dE = g.e_photon - g.phi_eff;
        const std::valarray<double> a = draw_unit(U, 3), b = draw_unit(U, 4), d = draw_unit(U, 5),
                                    w = draw_unit(U, 6);
        for_each_row(R.rows(), [&](std::size_t i) {
          const double E = std::sqrt(a[i]) * dE / eV_per_MeV;
          const double p = std::sqrt(E * E + 2 * E * g.mass);
          const double phi = ZLV::two_pi * b[i], theta = std::acos(d[i]);
          const double p_perp = std::sin(theta) * std::pow(w[i], 0.2) * p;
          const double px = p_perp * std::cos(phi), py = p_perp * std::sin(phi);
          R[i][1] = px;
          R[i][3] = py;
          R[i][5] = std::sqrt(std::max(0.0, g.p_ref * g.p_ref + p * p - px * px - py * py)) - g.p_ref;
        });
      }}},
    {"radial-uniform",
     {"radial-uniform", "run", "r"},
     on_x_y | on_px_py,
     {},
     // A disc of radius R has rms R/2 per plane.
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        note_once("Radial-Uniform distribution in x-y\n");
        if (!pos(g.sig_x) && !pos(g.sig_y) && !pos(g.lx) && !pos(g.ly))
          return ZLV::refuse("please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution");
        double s = std::max(g.sig_y, g.sig_x), R;
        if (pos(s)) {
          R = 2 * s;
        } else {
          R = std::max(g.ly, g.lx);
          s = R / 2;
        }
        g.sig_x = g.sig_y = s;
        g.lx = g.ly = R;
        g.dist_x = g.dist_y = "radial-uniform";
        return true;
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, huniform(1.0, table_nodes), 2 * g.sig_x, 0, 0);
      }},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        note_once("Radial-Uniform distribution in px,py,pz\n");
        if (!pos(g.nemit_x) && !pos(g.sig_px) && !pos(g.nemit_y) && !pos(g.sig_py) && !pos(g.lpx) && !pos(g.lpy))
          return ZLV::refuse("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for "
                             "radial transverse momentum distribution");
        const double eps = std::max(g.nemit_y, g.nemit_x);
        if (!pos(eps)) {
          double s = std::max(g.sig_py, g.sig_px);
          if (!pos(s)) s = std::max(g.lpy, g.lpx) / 2;
          g.sig_px = g.sig_py = s;
        } else {
          if (!pos(g.sig_x) && !pos(g.lx))
            return ZLV::refuse("please define valid sig_x or  lx for radial-uniform transverse px momentum "
                               "distribution using emittance");
          g.sig_px = eps / (pos(g.sig_x) ? g.sig_x : g.lx / 2) * g.mass;
          if (!pos(g.sig_y) && !pos(g.ly))
            return ZLV::refuse("please define valid sig_y or  ly for radial-uniform transverse py momentum "
                               "distribution using emittance");
          g.sig_py = eps / (pos(g.sig_y) ? g.sig_y : g.ly / 2) * g.mass;
        }
        g.dist_px = g.dist_py = "radial-uniform";
        return true;
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, huniform(1.0, table_nodes), 2 * g.sig_px / keV_per_MeV, 3, 1);
      }}},
    {"radial-gaussian",
     {"radial-gaussian", "rga", "2d", "2d-gaussian"},
     on_x_y | on_px_py,
     {},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        if (!radial_sizes(g, "Radial-Gausian distribution in x-y\n",
                          "please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution",
                          "radial-gaussian"))
          return false;
        g.c_sig_x = g.c_sig_y = std::max(g.c_sig_x, g.c_sig_y);
        return true;
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, generalized_hgauss(1.0, g.c_sig_x, g.shape_x, table_nodes), g.sig_x, 0, 0);
      }},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        return radial_spreads(
            g,
            {"Radial-Gaussian distribution in px,py,pz\n",
             "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-gaussian transverse momentum "
             "distribution",
             "please define valid sig_x (mm) radial-gaussian transverse px momentum distribution using emittance",
             "please define valid sig_y (mm) radial-gaussian transverse py momentum distribution using emittance"},
            "radial-gaussian", true);
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, hgauss(1.0, g.c_sig_px, table_nodes), g.sig_px / keV_per_MeV, 3, 1);
      }}},
    {"radial-parabola",
     {"radial-parabola", "rpa"},
     on_x_y | on_px_py,
     {},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        return radial_sizes(g, "Radial-Parabolic distribution in x-y\n",
                            "please define valid sig_x or sig_y (mm) for radial-parabola transverse distribution",
                            "radial-parabola");
      },
      // 1.5448 sig_x is the radius scale of the written radial parabola.
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, hparabola(1.0, table_nodes), 1.5448 * g.sig_x, 0, 0);
      }},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        return radial_spreads(
            g,
            {"Radial-Parabolic distribution in px,py,pz\n",
             "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-parabola transverse momentum "
             "distribution",
             "please define valid sig_x (mm) radial-parabola transverse px momentum distribution using emittance",
             "please define valid sig_y (mm) radial-parabola transverse py momentum distribution using emittance"},
            "radial-parabola", false);
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, hparabola(1.0, table_nodes), g.sig_px / keV_per_MeV, 3, 1);
      }}},
    {"radial-plateau",
     {"radial-plateau", "rpl"},
     on_x_y | on_px_py,
     {},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        note_once("Radial-Plateau distribution in x-y\n");
        if (g.dist_x == "radial-plateau") {
          if (!pos(g.lx) && !pos(g.rx))
            return ZLV::refuse("please define valid Lx and or rx  (mm) for radial-plateau transverse distribution");
          g.ly = g.lx;
          g.ry = g.rx;
        } else {
          if (!pos(g.ly) && !pos(g.ry))
            return ZLV::refuse("please define valid Ly and or ry (mm) for radial-plateau transverse distribution");
          g.lx = g.ly;
          g.rx = g.ry;
        }
        g.dist_x = g.dist_y = "radial-plateau";
        return true;
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, hplateau(1.0, g.rx / g.lx, table_nodes), g.lx, 0, 0);
      }},
     {Span::pair,
      [](Bunch6dT_Generator& g) {
        note_once("Radial-Plateau distribution in px,py,pz\n");
        if (g.dist_px == "radial-plateau") {
          if (!pos(g.lpx) && !pos(g.rpx))
            return ZLV::refuse("please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution");
          g.lpy = g.lpx;
          g.rpy = g.rpx;
        } else {
          if (!pos(g.lpy) && !pos(g.rpy))
            return ZLV::refuse(
                "please define valid lpy and or rpy  (eV) for  for radial-plateau transverse distribution");
          g.lpx = g.lpy;
          g.rpx = g.rpy;
        }
        g.dist_px = g.dist_py = "radial-plateau";
        return true;
      },
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        sample_radial(R, U, hplateau(1.0, g.rpx / g.lpx, table_nodes), g.lpx / keV_per_MeV, 3, 1);
      }}},
    {"uniform-ellipsoid",
     {"uniform-ellipsoid", "ue"},
     on_x_y | on_z,
     {},
     {Span::triple,
      [](Bunch6dT_Generator& g) {
        const bool c = g.cathode;
        note_once(c ? "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n"
                    : "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n");
        g.dist_x = g.dist_y = g.dist_z = "uniform-ellipsoid";
        return ellipsoid_axis(g.sig_x, g.lx,
                              c ? "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution"
                                : "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid "
                                  "distribution.") &&
               ellipsoid_axis(g.sig_y, g.ly,
                              c ? "please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution"
                                : "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.") &&
               (c ? ellipsoid_axis(g.sig_t, g.lt,
                                   "please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.")
                  : ellipsoid_axis(g.sig_z, g.lz,
                                   "please define longitudinal sig_z (mm) or lz (mm) for uniform-ellipsoid "
                                   "distribution."));
      },
      // r = a^(1/3) and a uniform polar cosine fill the solid unit ball
      // evenly; the semi-axes are sqrt(5) times the rms sizes.
      [](Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
        const std::valarray<double> a = draw_unit(U, 0), b = draw_unit(U, 1), d = draw_unit(U, 2);
        const double ax = sqrt5 * g.sig_x, ay = sqrt5 * g.sig_y;
        const double al = g.cathode ? sqrt5 * g.sig_t * c_ns : sqrt5 * g.sig_z;
        const std::size_t l_column = g.cathode ? 9 : 4;
        for_each_row(R.rows(), [&](std::size_t i) {
          const double r = std::cbrt(a[i]), phi = ZLV::two_pi * b[i], theta = std::acos(2 * d[i] - 1);
          R[i][0] = ax * r * std::sin(theta) * std::cos(phi);
          R[i][2] = ay * r * std::sin(theta) * std::sin(phi);
          R[i][l_column] = al * r * std::cos(theta);
        });
      }},
     {}},
    {"uniform",
     {"u", "un", "uniform"},
     on_x_y | on_z | on_px_py | on_pz,
     {[](PositionAxis const& a, char const* m) { return uniform_size(a.rms, a.length, a.length_per_rms, m); },
      [](PositionAxis const& a) { return Density{uniform(1.0, table_nodes), sqrt3 * a.rms}; },
      {"please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)",
       "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)",
       "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)",
       "please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)"},
      [](MomentumAxis const& a, char const* missing, char const* missing_size) {
        if (!pos(a.width) && !pos(a.spread) && !pos(a.emittance)) return ZLV::refuse(missing);
        if (pos(a.emittance)) {
          if (!uniform_size(a.size, a.size_length, sqrt3, missing_size)) return false;
          a.spread = a.emittance / a.size * a.mass;
        } else if (!pos(a.spread)) {
          a.spread = a.width / sqrt3;
        }
        return true;
      },
      {{"please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal "
        "uniform (px)",
        "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance"},
       {"please define total length lpy (eV) or rms length sig_py (eV) or nemit_y (mm mrad) for vertical "
        "uniform (py)",
        "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance"}},
      [](EnergyAxis const& a, char const* missing, char const* missing_size) {
        Bunch6dT_Generator& g = a.g;
        if (!pos(g.le) && !pos(g.sig_ekin) && !pos(a.emittance)) return ZLV::refuse(missing);
        if (pos(a.emittance)) {
          if (!pos(a.size) && !pos(a.size_length)) return ZLV::refuse(missing_size);
          if (!pos(a.size)) a.size = a.size_length / a.length_per_rms;
          g.sig_ekin = a.emittance / a.size / a.size_unit;
        } else if (pos(g.sig_ekin)) {
          g.le = sqrt3 * g.sig_ekin;
        } else {
          g.sig_ekin = g.le / sqrt3;
        }
        return true;
      },
      {{"please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV ns) for longitudinal "
        "uniform (pz)",
        "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using emittance"},
       {"please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal "
        "uniform (pz)",
        "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using emittance"}},
      [](double spread, double, double, double) { return uniform(sqrt3 * spread / keV_per_MeV, table_nodes); }},
     {},
     {}},
    {"plateau",
     {"plateau", "pl"},
     on_x_y | on_z | on_px_py | on_pz,
     {[](PositionAxis const& a, char const* m) { return (pos(a.length) && pos(a.rise)) || ZLV::refuse(m); },
      [](PositionAxis const& a) { return Density{plateau(a.length, a.rise, table_nodes), 1.0}; },
      {"please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x",
       "please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y",
       "please define flat top length lz (mm) or rise length rz (mm) for longitudinal plateau z",
       "please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t"},
      [](MomentumAxis const& a, char const* missing, char const*) {
        return pos(a.width) || pos(a.rise) || ZLV::refuse(missing);
      },
      {{"please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px", nullptr},
       {"please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py", nullptr}},
      // Only an exact zero is refused here.
      [](EnergyAxis const& a, char const* missing, char const*) {
        return (a.g.le != 0 && a.g.re != 0) || ZLV::refuse(missing);
      },
      {{"please define the total energy spread width le (keV) or rise length re (keV) for longitudinal plateau pz",
        nullptr},
       {"please define the total energy spread width le (keV) or rise length re (keV) for longitudinal plateau pz",
        nullptr}},
      [](double, double, double width, double rise) {
        return plateau(width / keV_per_MeV, rise / keV_per_MeV, table_nodes);
      }},
     {},
     {}},
    {"gaussian",
     {"g", "ga", "gaussian"},
     on_x_y | on_z | on_px_py | on_pz,
     {[](PositionAxis const& a, char const* m) { return pos(a.rms) || ZLV::refuse(m); },
      [](PositionAxis const& a) {
        return Density{generalized_gauss(a.rms, a.cutoff, a.shape, table_nodes), 1.0};
      },
      {"please define rms horizontal length sig_x (mm) o for horizontal gaussian x",
       "please define rms vertical length sig_y (mm) for vertical gaussian y",
       "please define rms length sig_z (mm) for longitudinal gaussian z",
       "please define rms temporal length sig_t (ns) for longitudinal gaussian t"},
      spread_or_emittance,
      {{"please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px",
        "please define valid sig_x (mm)  for gaussian px distribution using emittance"},
       {"please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py",
        "please define valid sig_y (mm)  for gaussian py distribution using emittance"}},
      energy_spread_or_emittance,
      {{"please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)",
        "please define valid sig_t (ns) for gaussian pz distribution using emittance"},
       {"please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)",
        "please define valid sig_z (mm) for gaussian pz distribution using emittance"}},
      [](double spread, double cutoff, double, double) { return gauss(spread / keV_per_MeV, cutoff, table_nodes); }},
     {},
     {}},
    {"parabola",
     {"parabola", "pa", "p"},
     on_x_y | on_z | on_px_py | on_pz,
     {[](PositionAxis const& a, char const* m) { return pos(a.rms) || ZLV::refuse(m); },
      [](PositionAxis const& a) { return Density{parabola(a.rms, table_nodes), 1.0}; },
      {"please define rms horizontal length sig_x (mm) for horizontal parabola x",
       "please define rms vertical length sig_y (mm) for vertical parabola y",
       "please define rms length sig_z (mm) for longitudinal parabola z",
       "please define rms temporal length sig_t (ns) for longitudinal parabola t"},
      spread_or_emittance,
      {{"please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px",
        "please define valid sig_x (mm)  for paraolic px distribution using emittance"},
       {"please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical paraolic py",
        "please define valid sig_y (mm)  for paraolic py distribution using emittance"}},
      energy_spread_or_emittance,
      {{"please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal parabola (pz)",
        "please define valid sig_t (ns) for parabolic pz distribution using emittance"},
       {"please define rms width sig_ekin (keV) or emit_z (mm.keV) for longitudinal parabola (pz)",
        "please define valid sig_z (mm) for parabolic pz distribution using emittance"}},
      [](double spread, double, double, double) { return parabola(spread / keV_per_MeV, table_nodes); }},
     {},
     {}},
};

// The entry of a canonical name; null for a name that is not one.
Distribution const* find(std::string const& name) {
  for (Distribution const& d : distributions)
    if (name == d.name) return &d;
  return nullptr;
}

bool accepted_on(std::string const& name, unsigned axes) {
  Distribution const* d = find(name);
  return d != nullptr && (d->accepted_on & axes) != 0;
}

// ------------------------------------------------------------------ axes

enum PositionIndex { axis_x = 0, axis_y = 1, axis_z = 2, axis_t = 3 };

PositionAxis position_axis(Bunch6dT_Generator& g, PositionIndex k) {
  switch (k) {
    case axis_x:
      return {g.sig_x, g.lx, g.rx, g.c_sig_x, g.shape_x, sqrt3, 1.0};
    case axis_y:
      return {g.sig_y, g.ly, g.ry, g.c_sig_y, g.shape_y, sqrt3, 1.0};
    case axis_z:
      // lz is the total length of a uniform z: 2 sqrt(3) sig_z.
      return {g.sig_z, g.lz, g.rz, g.c_sig_z, g.shape_z, 2 * sqrt3, 1.0};
    default:
      return {g.sig_t, g.lt, g.rt, g.c_sig_t, g.shape_t, sqrt3, c_ns};
  }
}

std::string& position_name(Bunch6dT_Generator& g, PositionIndex k) {
  return k == axis_x ? g.dist_x : k == axis_y ? g.dist_y : g.dist_z;
}

MomentumAxis momentum_axis(Bunch6dT_Generator& g, std::size_t plane) {
  if (plane == 0) return {g.sig_px, g.nemit_x, g.lpx, g.rpx, g.sig_x, g.lx, g.mass};
  return {g.sig_py, g.nemit_y, g.lpy, g.rpy, g.sig_y, g.ly, g.mass};
}

// The one-axis check of a position axis; true when its name has no one-axis
// rule (a coupled distribution has set it up).
bool prepare_position(Bunch6dT_Generator& g, Distribution const& d, PositionIndex k) {
  if (d.one_axis.prepare_position == nullptr || position_name(g, k) != d.name) return true;
  return d.one_axis.prepare_position(position_axis(g, k), d.one_axis.position_messages[k]);
}

// ---------------------------------------------------------------- sampling

// One-axis draw of a position axis from column u_column of U into result
// column r_column; nothing when the name has no one-axis rule.
void draw_position(Bunch6dT_Generator& g, PositionIndex k, MatrixNd& R, MatrixNd const& U, std::size_t u_column,
                   std::size_t r_column) {
  Distribution const* d = find(position_name(g, k));
  if (d == nullptr || d->one_axis.position_density == nullptr) return;
  const PositionAxis a = position_axis(g, k);
  const Density density = d->one_axis.position_density(a);
  store(R, r_column, draw(density.table, U, u_column), density.scale * a.unit);
}

// Columns 0, 2, 4 and 9 (X, Y, Z, t0) of R from columns 0, 1, 2 of U.
void sample_positions(Bunch6dT_Generator& g, MatrixNd& R, MatrixNd const& U) {
  if (g.cathode)
    g.sig_z = g.lz = g.rz = 0;
  else
    g.sig_t = g.lt = g.rt = 0;

  bool longitudinal_done = false;
  for (Distribution const& d : distributions)
    if (d.positions.span == Span::triple && any_of3(g.dist_x, g.dist_y, g.dist_z, d.name)) {
      d.positions.sample(g, R, U);
      longitudinal_done = true;
      break;
    }
  if (!longitudinal_done) {
    if (g.cathode)
      draw_position(g, axis_t, R, U, 2, 9);
    else
      draw_position(g, axis_z, R, U, 2, 4);
  }
  for (Distribution const& d : distributions)
    if (d.positions.span == Span::pair && either(g.dist_x, g.dist_y, d.name)) {
      d.positions.sample(g, R, U);
      break;
    }
  draw_position(g, axis_x, R, U, 0, 0);
  draw_position(g, axis_y, R, U, 1, 2);
}

// Column 5 receives dpz = Pz - p_ref from kinetic energies K = e + ref_ekin
// (e from column 5 of U): Pz = sqrt(p(K)^2 - px^2 - py^2).  At the first row
// with a negative K, or with a transverse momentum above p(K), the draw
// stops with a message: that row and every later one keep dpz = 0 (Pz =
// p_ref), and the generation goes on.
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
  for (std::size_t j = i; j < N; ++j) R[j][5] = 0;
  if (!(e[i] + g.ref_ekin >= 0))
    ZLV::error() << "the kinetic energy is not enough to create given energy spread\n";
  else
    ZLV::error() << "the kinetic energy is too small or the transverse momentum is too large\n";
  return true;
}

// Columns 1, 3 and 5 (px, py, dpz) from columns 3 to 6 of U.
bool sample_momenta(Bunch6dT_Generator const& g, MatrixNd& R, MatrixNd const& U) {
  for (Distribution const& d : distributions)
    if (d.momenta.span == Span::triple && any_of3(g.dist_px, g.dist_py, g.dist_pz, d.name)) {
      d.momenta.sample(g, R, U);
      return true;
    }
  for (Distribution const& d : distributions)
    if (d.momenta.span == Span::pair && either(g.dist_px, g.dist_py, d.name)) {
      d.momenta.sample(g, R, U);
      break;
    }
  // Transverse momenta from columns 3 and 4, spreads in keV/c.
  struct Plane {
    std::string const& dist;
    double spread, cutoff, width, rise;
    std::size_t u_column, r_column;
  };
  for (Plane const& p : {Plane{g.dist_px, g.sig_px, g.c_sig_px, g.lpx, g.rpx, 3, 1},
                         Plane{g.dist_py, g.sig_py, g.c_sig_py, g.lpy, g.rpy, 4, 3}}) {
    Distribution const* d = find(p.dist);
    if (d != nullptr && d->one_axis.momentum_density != nullptr)
      store(R, p.r_column, draw(d->one_axis.momentum_density(p.spread, p.cutoff, p.width, p.rise), U, p.u_column),
            1.0);
  }
  // Kinetic energy, spreads in keV.
  Distribution const* d = find(g.dist_pz);
  if (d == nullptr || d->one_axis.momentum_density == nullptr) return true;
  return sample_kinetic_energy(d->one_axis.momentum_density(g.sig_ekin, g.c_sig_ekin, g.le, g.re), g, R, U);
}

// Linear x-px and y-py correlations (angles cor_p per rms size of offset) and
// the energy chirp cor_ekin (keV per rms length of z offset).
bool apply_correlations(Bunch6dT_Generator const& g, MatrixNd& R) {
  if (g.cor_px == 0 && g.cor_py == 0 && g.cor_ekin == 0) return true;
  if (g.cor_ekin != 0 && g.cathode)
    return ZLV::refuse("it is not possible to introduce longitudinal correlation for zero bunch length");
  const std::size_t N = R.rows();
  const double mx = column_mean(R, 0), my = column_mean(R, 2), mz = column_mean(R, 4);
  const double m_keV = keV_per_MeV * g.mass;
  std::atomic<std::size_t> first_failure{N};
  for_each_row(N, [&](std::size_t i) {
    double* row = R[i];
    const double P = std::hypot(row[1], row[3], row[5]);
    if (g.cor_px != 0) row[1] += (row[0] - mx) * g.cor_px / g.sig_x * P / ZLV::mrad_per_rad;
    if (g.cor_py != 0) row[3] += (row[2] - my) * g.cor_py / g.sig_y * P / ZLV::mrad_per_rad;
    if (g.cor_ekin != 0) {
      const double E = std::sqrt(keV_per_MeV * P * keV_per_MeV * P + m_keV * m_keV);  // keV
      const double K = E - m_keV + (row[4] - mz) / g.sig_z * g.cor_ekin;
      const double p = std::sqrt(K * K + 2 * K * m_keV) / keV_per_MeV;  // MeV/c
      const double q = p * p - row[1] * row[1] - row[3] * row[3];
      // A chirp that drives K below 0 leaves no real momentum (q is NaN).
      if (!(q >= 0))
        note_failure(first_failure, i);
      else
        row[5] = std::sqrt(q);
    }
  });
  if (first_failure.load() < N) return ZLV::refuse("the energy is too low or energy spread to high to create chirp");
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
    if (g.disp_x != 0) row[0] += g.disp_x * delta * ZLV::mm_per_m;
    if (g.disp_y != 0) row[2] += g.disp_y * delta * ZLV::mm_per_m;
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
  // The result, the uniform numbers and the density draws (a few columns at
  // a time) must fit before anything is drawn.
  ZLV::require_memory(N, (result_columns + 2 * uniform_columns) * sizeof(double), "make_bunch()", "particles");
  MatrixNd R(N, result_columns, 0.0);
  const MatrixNd U = g.noise_reduc ? qrand(N, uniform_columns, g.rand_generator) : randu(N, uniform_columns);
  ZLV::check_interrupt();
  sample_positions(g, R, U);
  ZLV::check_interrupt();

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
  ZLV::check_interrupt();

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
  for (Distribution const& d : distributions)
    if (accepted(name, d.aliases)) return d.name;
  return "gaussian";
}

bool prepare_generator(Bunch6dT_Generator& g, std::size_t N) {
  for (std::string* s : {&g.rand_generator, &g.species, &g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px,
                         &g.dist_py, &g.dist_pz})
    lower_case(*s);
  if (N == 0) return ZLV::refuse("please define a valid number of macroparticles");
  if (!pos(g.q_total)) return ZLV::refuse("please define a valid bunch charge q_total (nC)");
  if (!species_lookup(g)) return false;
  g.p_ref = std::sqrt(2 * g.ref_ekin * g.mass + g.ref_ekin * g.ref_ekin);

  for (std::string* s : {&g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py, &g.dist_pz})
    *s = normalize_distribution_name(*s);
  if (!accepted_on(g.dist_pz, on_pz))
    return ZLV::refuse("given distribution '" + g.dist_pz + "' is not known for longitudinal momentum.");
  if (!accepted_on(g.dist_px, on_px_py))
    return ZLV::refuse("given distribution " + g.dist_px + " is not known for horizontal momentum.");
  if (!accepted_on(g.dist_py, on_px_py))
    return ZLV::refuse("given distribution " + g.dist_py + " is not known for vertical momentum.");
  if (!accepted_on(g.dist_z, on_z))
    return ZLV::refuse("given distribution " + g.dist_z + " is not known for longitudinal space/time please check!");
  for (std::string const* s : {&g.dist_x, &g.dist_y})
    if (!accepted_on(*s, on_x_y))
      return ZLV::refuse("given distribution " + *s + " is not known for horizontal space please check!");

  // Longitudinal: the distribution of emission times t with a cathode, of
  // positions z otherwise; the other one's sizes are cleared.
  if (g.cathode)
    g.emit_z = g.sig_z = g.lz = g.rz = 0;
  else
    g.emit_t = g.sig_t = g.lt = g.rt = 0;
  const PositionIndex longitudinal = g.cathode ? axis_t : axis_z;
  for (Distribution const& d : distributions)
    if (d.positions.span == Span::triple && any_of3(g.dist_x, g.dist_y, g.dist_z, d.name) && !d.positions.prepare(g))
      return false;
  for (Distribution const& d : distributions)
    if (!prepare_position(g, d, longitudinal)) return false;

  // Transverse: the coupled x-y distributions, then x and y one at a time.
  for (Distribution const& d : distributions)
    if (d.positions.span == Span::pair && either(g.dist_x, g.dist_y, d.name) && !d.positions.prepare(g))
      return false;
  for (Distribution const& d : distributions)
    if (!prepare_position(g, d, axis_x) || !prepare_position(g, d, axis_y)) return false;
  return true;
}

bool prepare_momentum_settings(Bunch6dT_Generator& g) {
  for (Distribution const& d : distributions) {
    const bool named = d.momenta.span == Span::triple   ? any_of3(g.dist_px, g.dist_py, g.dist_pz, d.name)
                       : d.momenta.span == Span::pair ? either(g.dist_px, g.dist_py, d.name)
                                                      : false;
    if (named && !d.momenta.prepare(g)) return false;
  }
  for (std::size_t plane = 0; plane < 2; ++plane) {
    Distribution const* d = find(plane == 0 ? g.dist_px : g.dist_py);
    if (d == nullptr || d->one_axis.prepare_momentum == nullptr) continue;
    char const* const* m = d->one_axis.momentum_messages[plane];
    if (!d->one_axis.prepare_momentum(momentum_axis(g, plane), m[0], m[1])) return false;
  }
  Distribution const* d = find(g.dist_pz);
  if (d == nullptr || d->one_axis.prepare_energy == nullptr) return true;
  char const* const* m = d->one_axis.energy_messages[g.cathode ? 0 : 1];
  // sig_ekin = emit_t / (1000 sig_t) with a cathode (sig_t in ns), emit_z /
  // sig_z otherwise; a uniform lz is 2 sqrt(3) sig_z long.
  const EnergyAxis axis = g.cathode ? EnergyAxis{g, g.emit_t, g.sig_t, g.lt, sqrt3, keV_per_MeV}
                                    : EnergyAxis{g, g.emit_z, g.sig_z, g.lz, 2 * sqrt3, 1};
  return d->one_axis.prepare_energy(axis, m[0], m[1]);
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
  if (M.columns() != result_columns)
    ZLV::fail("a generated phase space has " + std::to_string(result_columns) + " columns, not " +
              std::to_string(M.columns()));
  MatrixNd B(M.rows(), 9);
  for_each_row(M.rows(), [&](std::size_t i) {
    double const* m = M[i];
    double* b = B[i];
    b[0] = m[0];
    b[1] = ZLV::mrad_per_rad * m[1] / m[5];
    b[2] = m[2];
    b[3] = ZLV::mrad_per_rad * m[3] / m[5];
    b[4] = m[9];
    b[5] = std::hypot(m[1], m[3], m[5]);
    b[6] = m[6];
    b[7] = m[7];
    b[8] = m[8];
  });
  return B;
}
