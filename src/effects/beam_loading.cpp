// The structure model of BeamLoading: the profiles on the structure mesh,
// the filling and decay times, the wake function of a point charge and the
// steady and transient solutions of the energy balance (1) of the header.

#include "effects/beam_loading.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "effects/beam_loading_units.hpp"
#include "numerics/mesh1d.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"

namespace {

constexpr char const* construction_failed = "something went wrong initializing the beam loading field.";

// Charge bins: the smallest power of two above nbins; bounded so that the
// per-bunch work arrays stay small.
constexpr std::size_t max_nbins = std::size_t(1) << 24;

bool positive_finite(double x) { return std::isfinite(x) && x > 0; }

// Composite Simpson rule over the values p_0 .. p_N (unit step); an odd
// number of intervals ends with the three-point correction of the last one.
double simpson(std::vector<double> const& p) {
  const std::size_t N = p.size() - 1;
  const std::size_t m = N % 2 == 0 ? N : N - 1;
  double odd = 0, even = 0;
  for (std::size_t i = 1; i < m; i += 2) odd += p[i];
  for (std::size_t i = 2; i + 1 < m; i += 2) even += p[i];
  double S = (p[0] + p[m] + 4 * odd + 2 * even) / 3;
  if (N % 2 == 1) S += (5 * p[N] + 8 * p[N - 1] - p[N - 2]) / 12;
  return S;
}

// Runs a construction step; a failure adds the constructor's message to the
// reason already printed and passes on (an interrupt untouched).
template <class Step>
void constructing(Step&& step) {
  try {
    step();
  } catch (ZLV::Interrupted const&) {
    throw;
  } catch (...) {
    ZLV::error() << construction_failed << '\n';
    throw;
  }
}

}  // namespace

BeamLoading::BeamLoading(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q_, Mesh1d const& r_Q_,
                         Mesh1d const& vg_, std::size_t nbins) {
  wake_mode = true;
  constructing([&] { prepare_mesh(ncells, freq_Hz, ph_adv_rad, Q_, r_Q_, vg_, nbins); });
}

BeamLoading::BeamLoading(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q_, Mesh1d const& r_Q_,
                         Mesh1d const& vg_, double n, double f_Hz, double q, std::size_t nbins) {
  wake_mode = false;
  constructing([&] {
    prepare_mesh(ncells, freq_Hz, ph_adv_rad, Q_, r_Q_, vg_, nbins);
    solve_pde_steady(n * f_Hz / ZLV::C, q, 1);
  });
}

void BeamLoading::prepare_mesh(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q_in,
                               Mesh1d const& r_Q_in, Mesh1d const& vg_in, std::size_t nbins) {
  if (ncells == 0) ZLV::fail("a beam-loaded structure needs at least one cell");
  if (!positive_finite(freq_Hz)) ZLV::fail("the RF frequency must be positive and finite, not " + ZLV::reason(freq_Hz) + " Hz");
  if (!positive_finite(ph_adv_rad))
    ZLV::fail("the phase advance per cell must be positive and finite, not " + ZLV::reason(ph_adv_rad) + " rad");
  if (Q_in.size() == 0 || r_Q_in.size() == 0 || vg_in.size() == 0)
    ZLV::fail("the Q, r/Q and vg profiles need at least one value each");
  if (nbins >= max_nbins) ZLV::fail("at most " + std::to_string(max_nbins - 1) + " charge bins, not " + std::to_string(nbins));
  if (ncells > ZLV::memory_bound_bytes() / (5 * nsub * sizeof(double)))
    ZLV::fail("a structure of " + std::to_string(ncells) + " cells cannot be held in memory");

  BeamLoading next(*this);  // all or nothing
  next.omega = freq_Hz / ZLV::s * ZLV::two_pi;
  next.ph_adv = ph_adv_rad;
  next.Lcell = ph_adv_rad / next.omega;
  next.length = static_cast<double>(ncells) * next.Lcell;
  const std::size_t N = ncells * nsub;
  const double dz = next.Lcell / static_cast<double>(nsub);

  for (VectorNd* v : {&next.vg, &next.dvg, &next.r_Q, &next.dr_Q, &next.Q}) v->resize(N + 1);
  const Mesh1d_CINT Qm(Q_in), Rm(r_Q_in), Vm(vg_in);
  // Each profile spans the structure: mesh point i lies at the fractional
  // node min(n - 1, i (n - 1)/N) of a profile of n nodes.  Derivatives per
  // node step times (n - 1)/length are per mm.
  auto at = [N](Mesh1d_CINT const& m, std::size_t i) {
    const double n1 = static_cast<double>(m.size1() - 1);
    return std::min(n1, static_cast<double>(i) * n1 / static_cast<double>(N));
  };
  double rq_sum = 0, Q_min = std::numeric_limits<double>::infinity();
  next.vg_max = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i <= N; ++i) {
    const double xv = at(Vm, i), xr = at(Rm, i), xq = at(Qm, i);
    next.vg[i] = Vm(xv);
    next.dvg[i] = Vm.deriv(xv) * static_cast<double>(Vm.size1() - 1) / next.length;
    next.r_Q[i] = Rm(xr);
    next.dr_Q[i] = Rm.deriv(xr) * static_cast<double>(Rm.size1() - 1) / next.length;
    next.Q[i] = Qm(xq);
    rq_sum += next.r_Q[i] / (1 - next.vg[i]);
    next.vg_max = std::max(next.vg_max, next.vg[i]);
    Q_min = std::min(Q_min, next.Q[i]);
  }
  bool any_zero_vg = false;
  for (std::size_t i = 0; i <= N; ++i) {
    if (!positive_finite(next.Q[i]))
      ZLV::fail("the quality factor must be positive and finite along the structure, not " + ZLV::reason(next.Q[i]));
    if (!positive_finite(next.r_Q[i]))
      ZLV::fail("r/Q must be positive and finite along the structure, not " + ZLV::reason(next.r_Q[i]) + " Ohm/m");
    if (!(next.vg[i] >= 0 && next.vg[i] < 1) || !std::isfinite(next.dvg[i]))
      ZLV::fail("the group velocity must lie in [0, 1) (units of c) along the structure, not " + ZLV::reason(next.vg[i]));
    if (next.vg[i] == 0) any_zero_vg = true;
  }
  if (any_zero_vg && next.vg_max != 0)
    ZLV::fail("the group velocity of a travelling-wave structure must be positive everywhere along it "
              "(a standing-wave structure has vg = 0 everywhere)");

  // Filling time: integral of dz/g, infinite for a standing wave.
  if (next.vg_max > 0) {
    std::vector<double> p(N + 1);
    for (std::size_t i = 0; i <= N; ++i) p[i] = 1.0 / next.vg[i];
    next.tfill = simpson(p) * dz;
  } else {
    next.tfill = std::numeric_limits<double>::infinity();
  }
  const double tau = 2 * Q_min / next.omega;
  next.tau5 = 5 * tau;

  if (next.wake_mode) {
    // The fundamental theorem of beam loading: a point charge q leaves the
    // gradient q W(0+) behind it and sees W(0+)/2 of its own field.  By (1)
    // (r/Q per length in the linac convention: stored energy per length
    // G^2/(omega r/Q)), W(0+) = omega (r/Q)/(2 (1 - vg/c)): the charge at c
    // overtakes the field it deposits, which drifts along at vg (a standing
    // wave: omega (r/Q)/2).  In V/m per pC, the mean over the mesh points.
    const double rq_mean = rq_sum / static_cast<double>(N + 1);  // mean of (r/Q)/(1 - vg)
    const double W0 = rq_mean * next.omega * 0.5 * ZLV::pC / beam_loading::e_per_A_mm;
    if (next.vg_max != 0) {
      next.t_window = std::min(next.tfill, next.tau5);
      next.wake_function = next.travelling_wave_wake(next.upwind_coefficients());
    } else {
      const double samples = std::floor(next.tau5 / dz) + 1;
      if (!(samples * sizeof(double) < static_cast<double>(ZLV::memory_bound_bytes())))
        ZLV::fail("the wake of a field decay time of " + ZLV::reason(tau) + " mm/c cannot be held in memory");
      const std::size_t nW = static_cast<std::size_t>(samples);
      Mesh1d wake(nW);
      for (std::size_t d = 0; d < nW; ++d) {
        const double s = static_cast<double>(d) * dz;
        wake(d) = W0 * std::exp(-s / tau) * std::cos(next.omega * s);
      }
      next.wake_function = std::move(wake);
    }
    // The charge's own term; the spare element takes it when the table is empty.
    next.wake_function(std::size_t(0)) = W0 * 0.5;
  }
  std::size_t bins = 1;
  while (bins <= nbins) bins <<= 1;
  next.bin_mask = bins - 1;
  *this = std::move(next);
}

std::vector<double> BeamLoading::upwind_coefficients() const {
  const std::size_t n = vg.size();
  const double dz = Lcell / static_cast<double>(nsub);
  std::vector<double> c(n);
  for (std::size_t i = 0; i < n; ++i)
    c[i] = vg[i] * dr_Q[i] / (2 * r_Q[i]) - dvg[i] / 2 - omega / (2 * Q[i]) - vg[i] / dz + 1 / dz;
  return c;
}

// The wake of a point charge at the speed of light.  The impulse response M
// of the upwind scheme (rows: mesh points i, columns: time steps j; the
// charge crosses point i at step i and leaves there the field
// -k (r/Q)_i e c/2 of the fundamental theorem of beam loading) is read along
// the path of a charge trailing by d steps, which meets point r at step
// r + d, on the RF phase of the trailing charge, cos(k d dz):
//   wake[d] = -e/pC dz/length cos(k d dz) sum_{r=1..N} M[r][r + d].
// The trailing charge sees the field only while it is inside the structure;
// the field at the nodes is the scheme's own solution (a smoothing spline
// read at the nodes would lower it by ((4 + 2 cos k dz)/6)^2, some 6 % at 15
// points per RF period, and break the balance of the energy a charge loses
// with the field it leaves).  M is stepped column by column, each column's
// nodes added to the diagonals they lie on, in the order of the columns:
// memory linear in N and in the number of samples, work N times the number
// of columns needed (N + samples), the same on any thread count.
Mesh1d BeamLoading::travelling_wave_wake(std::vector<double> const& c) const {
  const std::size_t N = vg.size() - 1;
  const double dz = Lcell / static_cast<double>(nsub);
  const double k = omega;
  const double D_steps = std::floor(tfill / dz);
  const double W_steps = std::floor(t_window / dz) + 1 - static_cast<double>(N + 1);
  if (W_steps < 0)
    ZLV::fail("the field of this structure decays (5 tau = " + ZLV::reason(tau5) + " mm/c) or leaves it (tfill = " +
              ZLV::reason(tfill) + " mm/c) before a charge has crossed its " + std::to_string(N + 1) +
              " mesh points: no wake function");
  if (!(D_steps * 4 * sizeof(double) < static_cast<double>(ZLV::memory_bound_bytes())))
    ZLV::fail("the wake over a filling time of " + ZLV::reason(tfill) + " mm/c cannot be held in memory");
  const std::size_t D = static_cast<std::size_t>(D_steps), nW = static_cast<std::size_t>(W_steps);

  std::vector<double> source(N + 1, 0.0);  // one elementary charge crossing point i during one step
  for (std::size_t i = 1; i <= N; ++i) source[i] = k * r_Q[i] * 0.5 / (beam_loading::e_per_A_mm * dz);

  // Column j of M is read on the diagonals d = j - r of its rows r = 1..N;
  // the last sample's path ends at column N + nW - 1 (< D: the window lies
  // within the filling time).
  std::vector<double> diag(nW, 0.0);
  std::vector<double> M(N + 1, 0.0), M_next(N + 1, 0.0);
  const std::size_t last_column = nW == 0 ? 0 : std::min(D, N + nW - 1);
  ZLV::InterruptPacer pacer(1 << 20);
  for (std::size_t j = 0; nW > 0 && j <= last_column; ++j) {
    if (j > 0) {  // M column j from column j - 1
      M_next[0] = 0.0;
      for (std::size_t i = 1; i <= N; ++i) {
        const double s = i == j - 1 ? source[i] : 0.0;
        M_next[i] = (c[i] * M[i] + vg[i] * M[i - 1] / dz - s) * dz;
      }
      std::swap(M, M_next);
    }
    const std::size_t r_lo = j >= nW ? j - nW + 1 : 1, r_hi = std::min(N, j);
    for (std::size_t r = std::max<std::size_t>(r_lo, 1); r <= r_hi; ++r) diag[j - r] += M[r];
    pacer.done(N);
  }
  const double to_wake = -ZLV::pC * dz / length;
  Mesh1d wake(nW);
  for (std::size_t d = 0; d < nW; ++d) wake(d) = to_wake * std::cos(k * static_cast<double>(d) * dz) * diag[d];
  return wake;
}

void BeamLoading::solve_pde_steady(double I, double q, double scale) {
  const double I_s = I * q * scale;
  if (!std::isfinite(I_s)) ZLV::fail("the steady-state current must be finite, not " + ZLV::reason(I_s) + " A");
  if (vg_max <= 0)
    ZLV::fail("the steady state of beam loading needs a travelling-wave structure (a positive group velocity)");
  const std::size_t n = vg.size();
  const double dz = Lcell / static_cast<double>(nsub);
  const double k = omega;
  Mesh1d G_s(n);
  G_s(std::size_t(0)) = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = 1 - (dz / 2) * dvg[i] / vg[i] + (dz / 2) * dr_Q[i] / r_Q[i] - (k * dz / 2) / (vg[i] * Q[i]);
    const double b = k * r_Q[i] * I_s / (2 * vg[i]) * dz;
    G_s(i + 1) = a * G_s(i) - b;
  }
  G_steady = std::move(G_s);
}

void BeamLoading::solve_pde_transient(double n, double f_bunch_Hz, std::size_t nbunches, double q) {
  if (!std::isfinite(n * q)) ZLV::fail("the bunch charge n q must be finite, not " + ZLV::reason(n * q));
  if (nbunches > 1 && !positive_finite(f_bunch_Hz))
    ZLV::fail("a train needs a positive, finite bunch frequency, not " + ZLV::reason(f_bunch_Hz) + " Hz");
  const std::size_t N = vg.size() - 1;
  const double dz = Lcell / static_cast<double>(nsub);
  const double k = omega;
  const double f = f_bunch_Hz / ZLV::s;  // bunches per mm/c
  const double spread = nbunches > 1 ? static_cast<double>(nbunches - 1) / f : 0.0;
  const double window = std::min(static_cast<double>(N + 1) * dz + spread, tfill);
  const double D_steps = std::floor(window / dz);
  if (!(D_steps >= 0 &&
        (D_steps + 1) * static_cast<double>(N + 1) * sizeof(double) < static_cast<double>(ZLV::memory_bound_bytes())))
    ZLV::fail("the transient over " + ZLV::reason(window) + " mm/c (" + ZLV::reason(D_steps + 1) + " time steps of " +
              std::to_string(N + 1) + " points) cannot be held in memory");
  const std::size_t D = static_cast<std::size_t>(D_steps);

  // The current of one bunch, spread over one RF period of w steps; bunch b
  // crosses point p during the steps T_b + p .. T_b + p + w - 1.  The current
  // at (p, t) depends on t - p only: current[t - p], the bunches added in
  // their order.
  const std::size_t w = static_cast<std::size_t>(std::llround(ZLV::two_pi / ph_adv)) * nsub;
  const double i_b = w > 0 ? n * q / (dz * static_cast<double>(w) * beam_loading::e_per_A_mm) : 0.0;
  const double spacing = nbunches > 1 ? std::round(1.0 / (f * dz)) : 0.0;
  std::vector<double> current(D + 1, 0.0);
  if (spacing == 0) {  // one bunch, or every bunch at once
    for (std::size_t s = 0; s < w && s <= D; ++s) current[s] += i_b * static_cast<double>(nbunches);
  } else {
    for (std::size_t b = 0; b < nbunches; ++b) {
      const double T_b = static_cast<double>(b) * spacing;
      if (T_b > static_cast<double>(D)) break;
      const std::size_t first = static_cast<std::size_t>(T_b);
      for (std::size_t s = 0; s < w && first + s <= D; ++s) current[first + s] += i_b;
    }
  }

  Mesh2d table(N + 1, D + 1);
  const std::vector<double> c = upwind_coefficients();
  if (D > 0) {
    ZLV::InterruptPacer pacer(1 << 20);
    for (std::size_t i = 1; i <= N; ++i) {
      for (std::size_t t = 1; t <= D; ++t) {
        const double I = t - 1 >= i ? current[t - 1 - i] : 0.0;
        table(i, t) = (c[i] * table(i, t - 1) + vg[i] * table(i - 1, t - 1) / dz - k * r_Q[i] * I * 0.5) * dz;
      }
      pacer.done(D);
    }
  }
  G = std::move(table);
  t_window = window;
}
