#include "effects/beam_loading_sw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "beam/safe_norms.hpp"
#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "effects/beam_loading_units.hpp"
#include "effects/rf_field_probe.hpp"
#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr std::size_t max_steps = 100000;  // per test-particle track

struct Track {
  double transit;    // max(0, W0/W1), NaN when the particle met no field
  double amplitude;  // W1/U: the mean |Ez| along the track, V/m
};

// A test particle (mass MeV/c^2, charge e) through one cell [z_start, z_end]
// of the field's axis from t = offset + z_start, in steps of 0.2 ps, its
// momentum changed by the field scaled by `level`: W0 = int q Re(Ez) dz,
// W1 = int |Ez| dz, U = the length covered.
Track track_cell(RF_Field const& field, double beta0, double offset, double level, double z_start, double z_end,
                 double mass, double charge) {
  const double dt = ZLV::ps / 5;
  double P = beta0 < 1 ? mass * beta0 / std::sqrt(1 - beta0 * beta0) : std::numeric_limits<double>::infinity();
  double beta = beta0;
  double z = z_start, t = offset + z_start;
  double W0 = 0, W1 = 0, U = 0;
  for (std::size_t step = 0; step < max_steps; ++step) {
    if (ZLV::interrupt_requested()) break;  // the table's loop then ends with ZLV::Interrupted
    const fftwComplex<double> Ez = field.get_field_complex(0, 0, z, t).first[2];
    double dz = beta * dt, step_t = dt;
    if (z + dz > z_end) {
      dz = z_end - z;
      step_t = dz / beta;
    }
    const double Es = charge * Ez.real();
    const double beta_before = beta;
    if (beta < 1) {
      P += Es / 1e6 * level * step_t / 1000;
      beta = P / std::hypot(P, mass);
    }
    W0 += dz * Es;
    W1 += dz * abs(Ez);
    U += dz;
    if (z + beta_before * dt > z_end) break;
    z += dz;
    t += step_t;
  }
  const double r = W0 / W1;
  return {std::isnan(r) ? r : std::max(0.0, r), W1 / U};
}

}  // namespace

BeamLoadingSW::BeamLoadingSW(RF_Field const& field, double Q_, double r_Q_, double ncells, double mass,
                             double charge, double tinj_over_tfill) {
  const double f_Hz = field.get_frequency();
  if (!(std::isfinite(f_Hz) && f_Hz > 0))
    ZLV::fail("BeamLoadingSW needs an RF field of positive, finite frequency, not " + ZLV::reason(f_Hz) + " Hz");
  if (!(std::isfinite(Q_) && Q_ > 0)) ZLV::fail("the quality factor must be positive and finite, not " + ZLV::reason(Q_));
  if (!std::isfinite(r_Q_)) ZLV::fail("r/Q must be finite, not " + ZLV::reason(r_Q_) + " Ohm/m");
  if (!(std::isfinite(ncells) && ncells > 0 && ncells < 1e9))
    ZLV::fail("the number of cells must be positive (below 1e9), not " + ZLV::reason(ncells));
  if (!(std::isfinite(mass) && mass > 0))
    ZLV::fail("the test particle's mass must be positive and finite, not " + ZLV::reason(mass) + " MeV/c^2");
  if (!std::isfinite(charge)) ZLV::fail("the test particle's charge must be finite, not " + ZLV::reason(charge));
  if (!std::isfinite(tinj_over_tfill))
    ZLV::fail("the injection time over the filling time must be finite, not " + ZLV::reason(tinj_over_tfill));

  omega = f_Hz / ZLV::s * ZLV::two_pi;
  frequency = omega / ZLV::two_pi;
  Lcell = ZLV::pi / omega;
  Q = Q_;
  r_Q = r_Q_;
  n_cell = static_cast<std::size_t>(std::ceil(ncells));
  // A whole number of cells is that many full cells.
  first_cell_fraction = ncells - std::floor(ncells);
  if (first_cell_fraction == 0) first_cell_fraction = 1;
  TT1.resize(n_beta, n_t, n_f);
  TT2.resize(n_beta, n_t, n_f);

  // Transit tables, node by node in parallel: kind 0 the first cell, kind 1
  // the second (a full cell), when there are two cells or more.
  const std::size_t kinds = n_cell >= 2 ? 2 : 1;
  const std::size_t per_kind = n_beta * n_t * n_f;
  double amplitude[2] = {0, 0};
  const std::size_t amplitude_node = ((n_beta - 1) * n_t + (n_t - 1) / 2) * n_f;  // beta0 = 1, offset 0, level 1
  {
    const RF_FieldProbe probe(field);
    ZLV::parallel_for(kinds * per_kind, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t task = begin; task < end; ++task) {
        // beta0 varies fastest, so that every part gets its share of the slow
        // particles (at beta0 = 0 a track may take all its steps).
        const std::size_t a = task % n_beta, b = (task / n_beta) % n_t, c = (task / (n_beta * n_t)) % n_f;
        const std::size_t m = task / per_kind, node = (a * n_t + b) * n_f + c;
        const double beta0 = static_cast<double>(a) / static_cast<double>(n_beta - 1);
        const double offset = phase_scale * (6 * static_cast<double>(b) / static_cast<double>(n_t - 1) - 3);
        const double level = 1 - 0.8 * static_cast<double>(c) / static_cast<double>(n_f - 1);
        const double z_start = (m == 0 ? 0.0 : first_cell_fraction) * Lcell;
        const double z_end = (first_cell_fraction + static_cast<double>(m)) * Lcell;
        const Track track = track_cell(field, beta0, offset, level, z_start, z_end, mass, charge);
        (m == 0 ? TT1 : TT2)(a, b, c) = track.transit;
        if (node == amplitude_node) amplitude[m] = track.amplitude;
      }
    });
  }

  E0_cell.resize(n_cell);
  for (std::size_t i = 0; i < n_cell; ++i) E0_cell(i) = (i == 0 || kinds == 1 ? amplitude[0] : amplitude[1]) / 1e6;
  E_cell = TMesh1d_LINT<double>(n_cell);
  cell_current.assign(n_cell, 0.0);
  cell_current_t.assign(n_cell, 0.0);
  cell_current_beta.assign(n_cell, 0.0);
  tfill = 2 * Q / omega;
  tinj = tfill * tinj_over_tfill;
  phi_rf = field.get_phi();
}

int BeamLoadingSW::cell_of(double Z) const {
  const double c = std::floor(Z / Lcell - first_cell_fraction + 1);
  if (!(c >= 0)) return std::isnan(c) ? static_cast<int>(n_cell) : 0;
  return c >= static_cast<double>(n_cell) ? static_cast<int>(n_cell) : static_cast<int>(c);
}

void BeamLoadingSW::filling_step(std::size_t i, double dt_mm, double dV) {
  const double d = dt_mm * omega * 0.5 / Q;  // dt/tfill
  E_cell(i) = (1 - d) * E_cell(i) + d * E0_cell(i) - dV / 1e6;
}

void BeamLoadingSW::fill_cells(double dt_mm) {
  for (std::size_t i = 0; i < n_cell; ++i) filling_step(i, dt_mm, 0.0);
}

namespace {

// The RF element the effect is attached to, whose field and t0 it reads.
RF_Field const& rf_owner(CollectiveEffect const& effect) {
  auto const* rf = dynamic_cast<RF_Field const*>(&ZLV::require_owner(effect, "BeamLoadingSW"));
  if (rf == nullptr) ZLV::fail("BeamLoadingSW must be attached to an RF element (an RF_Field) to compute forces");
  return *rf;
}

}  // namespace

// One call of the loading model over n sources (bunch means or particle
// records): reference times, forces, deposits and the update of the cells.
// source(i, s) fills source i and tells whether it takes part; t_field(i) is
// the time at which its field is read; t_first the time of the first bunch.
template <class SourceAt, class TimeOf>
void BeamLoadingSW::load(std::size_t n, SourceAt&& source, TimeOf&& t_field, double t_first, double dt_mm,
                         RF_Field const& rf, std::vector<double>& Fz, std::vector<char>& part) {
  const double t0 = rf.get_t0();
  // The state as it was, given back when the pass over the sources fails or
  // is interrupted, so that the call changes nothing then.
  const TMesh1d_LINT<double> E_cell_before = E_cell;
  const std::vector<double> bunch_ref_before = bunch_ref;
  const std::size_t rows_before = bunch_ref_rows;
  const bool present_before = bunch_ref_present;
  const double t_state_before = t_state;
  std::fill(cell_current.begin(), cell_current.end(), 0.0);
  std::fill(cell_current_t.begin(), cell_current_t.end(), 0.0);
  std::fill(cell_current_beta.begin(), cell_current_beta.end(), 0.0);
  const double decay = std::exp(-tinj / tfill);
  if (t_state != 0 && bunch_ref_present && bunch_ref_rows == n) {
    t_state = t_first - t0;
  } else {
    for (std::size_t i = 0; i < n_cell; ++i) E_cell(i) = E0_cell(i) * (1 - decay);
    bunch_ref.assign(2 * n, 0.0);
    bunch_ref_rows = n;
    bunch_ref_present = true;
  }

  Fz.assign(n, 0.0);
  part.assign(n, 0);
  std::vector<double> beta(n, 0.0), charge(n, 0.0);
  std::vector<int> cell(n, static_cast<int>(n_cell));
  auto pass = [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      if (ZLV::interrupt_requested()) return;  // the loop then ends with ZLV::Interrupted
      Source s;
      if (!source(b, s)) continue;
      part[b] = 1;
      const double E = ZLV::norm4(s.mass, s.Px, s.Py, s.Pz);
      const double bx = s.Px / E, by = s.Py / E, bz = s.Pz / E;
      beta[b] = bz;
      charge[b] = s.charge;
      const int c_now = cell_of(s.Z);
      cell[b] = c_now;
      if (c_now == static_cast<int>(n_cell)) continue;
      const int c_prev = dt_mm > bunch_ref[2 * b] ? -1 : cell_of(s.Z - dt_mm * bz);
      if (c_now != c_prev) {
        bunch_ref[2 * b] = t_state - s.Z / bz;
        bunch_ref[2 * b + 1] = bz;
      }
      // The element applies its unloaded field E0; the cell holds Ec: the
      // force takes away the fraction 1 - |Ec/E0| of the element's kick.
      const double Ec = E_cell(static_cast<std::size_t>(c_now)), E0c = E0_cell(static_cast<std::size_t>(c_now));
      const double missing = E0c != 0 ? 1 - std::fabs(Ec / E0c) : 0.0;
      const Element::Field f = rf.get_field(s.X, s.Y, s.Z, t_field(b));
      Fz[b] = -s.Q * (f.first[2] + ZLV::clight * (bx * f.second[1] - by * f.second[0])) / 1e6 * missing;
    }
  };
  try {
    ZLV::parallel_for(n, pass);
  } catch (...) {
    E_cell = E_cell_before;
    bunch_ref = bunch_ref_before;
    bunch_ref_rows = rows_before;
    bunch_ref_present = present_before;
    t_state = t_state_before;
    throw;
  }

  // Deposits, in source order.
  for (std::size_t b = 0; b < n; ++b) {
    if (!part[b]) continue;
    const double I = charge[b] * beta[b] / Lcell / beam_loading::e_per_A_mm;  // A
    const int c = cell[b];
    if (c < static_cast<int>(n_cell)) {
      cell_current[c] += I;
      cell_current_t[c] += bunch_ref[2 * b] * I;
      cell_current_beta[c] += bunch_ref[2 * b + 1] * I;
    }
  }

  for (std::size_t i = 0; i < n_cell; ++i) {
    double dV = 0;
    if (cell_current[i] != 0) {
      const double q = cell_current[i];
      const double x_beta = static_cast<double>(n_beta - 1) * cell_current_beta[i] / q;
      // The mean reference time folded into one RF period, less the RF
      // phase as a time.
      const double G = std::remainder(cell_current_t[i] / q, 1 / frequency);
      const double x_t = static_cast<double>(n_t - 1) * (3 * phase_scale + G - phi_rf / omega) / (6 * phase_scale);
      const double x_f = std::min(static_cast<double>(n_f - 1),
                                  static_cast<double>(n_f - 1) * (1 - E_cell(i) / E0_cell(i)) / 0.8);
      const double TT = (i == 0 ? TT1 : TT2)(x_beta, x_t, x_f);
      dV = std::fabs(q) * omega * r_Q * TT * dt_mm * 0.5;  // V/m
    }
    filling_step(i, dt_mm, dV);
  }
  t_state = t_first - t0 + dt_mm;
}

BeamT BeamLoadingSW::compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                                   ParticleSelector const& sel) {
  const std::size_t nb = beam.size();
  if (nb == 1) {
    F.resize(1);
    compute_force(F[0], beam[0], dt_mm, sel);
    return BeamT();
  }
  if (nb == 0) {
    F.resize(0);
    fill_cells(dt_mm);
    return BeamT();
  }
  RF_Field const& rf = rf_owner(*this);
  F.resize(nb);

  std::vector<ParticleT> mean(nb);
  std::vector<double> total(nb, 0.0);
  std::vector<char> accepted(nb, 0);
  auto source = [&](std::size_t b, Source& s) {
    ParticleT m = beam[b].get_average_particle(sel);
    total[b] = beam[b].get_total_charge(sel);
    m.N = total[b] / m.Q;
    mean[b] = m;
    accepted[b] = sel(m);
    if (!accepted[b]) return false;
    s = {m.X, m.Y, m.Z, m.Px, m.Py, m.Pz, m.mass, m.Q, total[b]};
    return true;
  };
  std::vector<double> Fz;
  std::vector<char> part;
  load(nb, source, [&](std::size_t b) { return beam[b].get_t(); }, beam[0].get_t(), dt_mm, rf, Fz, part);

  for (std::size_t b = 0; b < nb; ++b) {
    Bunch6dT const& bunch = beam[b];
    const std::size_t n = bunch.size();
    if (!accepted[b]) {
      ZLV::zero_force(F[b], n);
      continue;
    }
    const double force = Fz[b];
    ZLV::for_each_force_row(F[b], bunch, sel, [force](ParticleT const&, double* f, std::size_t) {
      f[0] = f[1] = 0.0;
      f[2] = force;
    });
  }
  return BeamT();
}

Bunch6dT BeamLoadingSW::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& sel) {
  const std::size_t n = bunch.size();
  if (n == 0) {
    ZLV::zero_force(F, n);
    fill_cells(dt_mm);
    return Bunch6dT(0);
  }
  RF_Field const& rf = rf_owner(*this);
  ZLV::zero_force(F, n);
  auto source = [&](std::size_t i, Source& s) {
    ParticleT const& p = bunch.get_particle(i);
    if (!sel(p)) return false;
    s = {p.X, p.Y, p.Z, p.Px, p.Py, p.Pz, p.mass, p.Q, p.Q * p.N};
    return true;
  };
  const double t = bunch.get_t();
  std::vector<double> Fz;
  std::vector<char> part;
  load(n, source, [t](std::size_t) { return t; }, t, dt_mm, rf, Fz, part);
  for (std::size_t i = 0; i < n; ++i)
    if (part[i]) F[i][2] = Fz[i];
  return Bunch6dT(0);
}

Beam BeamLoadingSW::compute_force(std::valarray<MatrixNd>&, Beam const&, double, double, ParticleSelector const&) {
  return ZLV::refuse_kind<Beam>(ZLV::unsupported::beam_loading_sw_Beam);
}

Bunch6d BeamLoadingSW::compute_force(MatrixNd&, Bunch6d const&, double, double, ParticleSelector const&) {
  return ZLV::refuse_kind<Bunch6d>(ZLV::unsupported::beam_loading_sw_Bunch6d);
}
