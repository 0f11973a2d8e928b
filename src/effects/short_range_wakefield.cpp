#include "effects/short_range_wakefield.hpp"

#include <cmath>
#include <string>
#include <type_traits>

#include <gsl/gsl_rng.h>

#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "elements/element.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

namespace {
// pi 10^12 / (Z0 c): the longitudinal wake of an iris of radius 1 m at s -> 0
// is 1/27.816 V/(pC m); the transverse divisor is 250 times it.
constexpr double long_divisor = 27.81625138611302;
constexpr double transv_divisor = 6954.062846528255;
}  // namespace

namespace {
// The wake's fit (s0 from powers of a, g and L, 1/a^2 and 1/a^4) holds only
// for a real cell: a zero or negative size gives NaN wakes, which would lose
// every tracked particle without a word.
void require_cell(char const* which, double a, double g, double L) {
  if (!(a > 0 && g > 0 && L > 0 && std::isfinite(a) && std::isfinite(g) && std::isfinite(L)))
    ZLV::fail(ZLV::reason("ShortRangeWakefield(): the iris radius a, gap g and period L", which,
                          " must be positive and finite (given: ", a, ", ", g, " and ", L, " m)"));
}
}  // namespace

ShortRangeWakefield::ShortRangeWakefield(double a_m, double g_m, double L_m) : cell_dx(1, 0.0), cell_dy(1, 0.0) {
  require_cell("", a_m, g_m, L_m);
  set_geometry(a_m, g_m, L_m);
}

ShortRangeWakefield::ShortRangeWakefield(VectorNd const& a_m, VectorNd const& g_m, VectorNd const& L_m,
                                         std::size_t ncells_)
    : ncells(ncells_) {
  if (a_m.size() < 2 || g_m.size() < 2 || L_m.size() < 2)
    ZLV::fail(ZLV::reason("ShortRangeWakefield(): a, g and L need two values each, those of the first and of the "
                          "last cell (given: ",
                          a_m.size(), ", ", g_m.size(), " and ", L_m.size(), ")"));
  if (ncells == 0) ZLV::fail("ShortRangeWakefield(): the structure needs at least one cell (ncells = 0)");
  require_cell(" of the first cell", a_m[0], g_m[0], L_m[0]);
  require_cell(" of the last cell", a_m[1], g_m[1], L_m[1]);
  ZLV::require_memory(ncells, 2 * sizeof(double), "ShortRangeWakefield()", "cell offsets");
  a_first = a_m[0], a_last = a_m[1];
  g_first = g_m[0], g_last = g_m[1];
  L_first = L_m[0], L_last = L_m[1];
  cell_dx.assign(ncells, 0.0);
  cell_dy.assign(ncells, 0.0);
  set_geometry((a_first + a_last) / 2, (g_first + g_last) / 2, (L_first + L_last) / 2);
}

ShortRangeWakefield::~ShortRangeWakefield() = default;

void ShortRangeWakefield::set_geometry(double a, double g, double L) {
  a2 = a * a;
  s0_long = -0.41 * std::pow(a, 1.8) * std::pow(g, 1.6) / std::pow(L, 2.4);
  s0_transv = -0.169 * std::pow(a, 1.79) * std::pow(g, 0.38) / std::pow(L, 1.17);
  transv_factor = s0_transv / (a2 * a2);
}

void ShortRangeWakefield::scatter_cells(double dx_mm, double dy_mm) {
  if (ZLV::rng == nullptr) ZLV::fail("scatter_cells(): no random generator is set up");
  for (double& dx : cell_dx) dx = (gsl_rng_uniform(ZLV::rng) - 0.5) * dx_mm;
  for (double& dy : cell_dy) dy = (gsl_rng_uniform(ZLV::rng) - 0.5) * dy_mm;
}

double ShortRangeWakefield::w_long(double s_m) const {
  if (s_m > 0) return 0.0;
  const double w = std::exp(-std::sqrt(s_m / s0_long)) / (a2 * long_divisor);
  return s_m == 0 ? 0.5 * w : w;
}

double ShortRangeWakefield::w_transv(double s_m) const {
  if (s_m >= 0) return 0.0;
  const double x = std::sqrt(s_m / s0_transv);
  return (1.0 - (1.0 + x) * std::exp(-x)) * transv_factor / transv_divisor;
}

std::size_t ShortRangeWakefield::locate(double S_mm) {
  const double L_m = ZLV::require_owner(*this, "a tapered ShortRangeWakefield").get_length();
  if (!(L_m > 0))
    ZLV::fail(ZLV::reason("a tapered ShortRangeWakefield needs an element of positive length (its element has ",
                          L_m, " m)"));
  const double f = S_mm / (ZLV::mm_per_m * L_m);
  set_geometry(a_first * (1 - f) + a_last * f, g_first * (1 - f) + g_last * f, L_first * (1 - f) + L_last * f);
  const double cell = std::floor(static_cast<double>(ncells) * f);
  if (!(cell > 0)) return 0;  // before the entrance (and a position that is not a number)
  return cell < static_cast<double>(ncells - 1) ? static_cast<std::size_t>(cell) : ncells - 1;
}

template <class Bunch>
Bunch ShortRangeWakefield::compute_force_(MatrixNd& F, Bunch const& bunch, double S_mm, double,
                                          ParticleSelector const& selector) {
  std::size_t cell = 0;
  if (ncells >= 2 && bunch.size() > 0) {
    // A time-based bunch is placed by its mean Z in the element's frame.
    if constexpr (std::is_same<Bunch, Bunch6dT>::value) S_mm = bunch.get_average_particle(selector).Z;
    cell = locate(S_mm);
  }
  // A lone particle, and each node at distance -0 from itself, feel half
  // their own longitudinal wake.
  wake_.compute_forces(F, bunch, selector, cell_dx[cell], cell_dy[cell], w_long(0.0), [this](double d_m, double* W) {
    W[0] = w_long(-d_m);
    W[1] = w_transv(-d_m);
  });
  return Bunch(0);
}

Bunch6d ShortRangeWakefield::compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                                           ParticleSelector const& selector) {
  return compute_force_(F, bunch, S_mm, dS_mm, selector);
}

Bunch6dT ShortRangeWakefield::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                            ParticleSelector const& selector) {
  return compute_force_(F, bunch, 0.0, dt_mm, selector);
}
