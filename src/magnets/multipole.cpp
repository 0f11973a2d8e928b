#include "magnets/multipole.hpp"

#include <cmath>
#include <limits>

#include "magnets/drift_kick.hpp"
#include "magnets/thin_kick.hpp"
#include "elements/step_fraction.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"

namespace {

bool has_nan(std::complex<double> const& c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

}  // namespace

Multipole::Multipole(double length_m, Coefficients const& Bn) : GenericField(length_m) {
  set_Bn(Bn);
  set_nsteps(10);
}

Multipole::Multipole(double length_m, double P_over_q, Coefficients const& KnL)
    : GenericField(length_m), kept_KnL(KnL) {
  set_KnL(P_over_q, KnL);
  set_nsteps(10);
}

void Multipole::accept_(Visitor& v) { v.visit(this); }
void Multipole::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(Multipole* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(Multipole const* e) { visit(static_cast<Element const*>(e)); }

// ------------------------------------------------------- coefficient views

void Multipole::coefficients_changed() {
  series.resize(coefficients.size());
  double factorial = 1;
  for (std::size_t n = 0; n < coefficients.size(); ++n) {
    if (n > 0) factorial *= static_cast<double>(n);
    series[n] = coefficients[n] / factorial;
  }
  nonzero_terms = series.size();
  while (nonzero_terms > 0 && series[nonzero_terms - 1].real() == 0 && series[nonzero_terms - 1].imag() == 0)
    --nonzero_terms;
  // The zero terms above run through Horner's scheme with a w of each pair
  // of signs: products and sums of zeros are zeros whose signs depend on
  // the signs alone, so that any finite w of those signs gives these.
  for (int k = 0; k < 4; ++k) {
    const double wr = k & 2 ? -1.0 : 1.0, wi = k & 1 ? -1.0 : 1.0;
    double sr = 0, si = 0;
    for (std::size_t n = series.size(); n-- > nonzero_terms;) {
      const double r = sr * wr - si * wi + series[n].real();
      si = sr * wi + si * wr + series[n].imag();
      sr = r;
    }
    zero_sum[k] = {sr, si};
  }
}

void Multipole::set_Bn(Coefficients const& Bn) {
  coefficients.resize(Bn.size());
  for (std::size_t n = 0; n < Bn.size(); ++n) coefficients[n] = Bn[n] * length;
  coefficients_changed();
}

Multipole::Coefficients Multipole::get_Bn() const {
  Coefficients Bn(coefficients.size());
  for (std::size_t n = 0; n < Bn.size(); ++n) Bn[n] = coefficients[n] / length;
  return Bn;
}

void Multipole::set_strengths(Coefficients const& S) {
  coefficients.resize(S.size());
  for (std::size_t n = 0; n < S.size(); ++n) coefficients[n] = std::conj(S[n]) / ZLV::MeV_per_T_m;
  coefficients_changed();
}

Multipole::Coefficients Multipole::get_strengths() const {
  Coefficients S(coefficients.size());
  for (std::size_t n = 0; n < S.size(); ++n) S[n] = std::conj(coefficients[n]) * ZLV::MeV_per_T_m;
  return S;
}

void Multipole::set_KnL(double P_over_q, Coefficients const& KnL) {
  kept_KnL = KnL;
  coefficients.resize(KnL.size());
  const double brho = P_over_q / ZLV::MeV_per_T_m;  // T m
  for (std::size_t n = 0; n < KnL.size(); ++n) coefficients[n] = std::conj(KnL[n]) * brho;
  coefficients_changed();
}

Multipole::Coefficients Multipole::get_KnL(double P_over_q) const {
  bool any_nan = false, all_zero = true;
  for (auto const& c : coefficients) {
    any_nan = any_nan || has_nan(c);
    all_zero = all_zero && c.real() == 0 && c.imag() == 0;
  }
  if (all_zero) return Coefficients(coefficients.size());  // also the empty list
  if (any_nan) return kept_KnL;
  kept_KnL.resize(coefficients.size());
  for (std::size_t n = 0; n < coefficients.size(); ++n)
    kept_KnL[n] = std::conj(coefficients[n]) * ZLV::MeV_per_T_m / P_over_q;
  return kept_KnL;
}

// ----------------------------------------------------------- autophase

bool Multipole::needs_autophase() const {
  for (auto const& c : coefficients)
    if (has_nan(c)) return true;
  return false;
}

void Multipole::autophase(Particle const& reference) {
  set_KnL(reference.Pc / reference.Q, get_KnL(std::numeric_limits<double>::quiet_NaN()));
}

// --------------------------------------------------------------- field

std::complex<double> Multipole::integrated_field(double x_mm, double y_mm) const {
  // Horner's scheme over c_n/n! in real arithmetic: no division and no
  // library complex multiplication in the per-particle path.
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  const double wr = x_mm * m_per_mm, wi = y_mm * m_per_mm;
  double sr = 0, si = 0;
  std::size_t n = series.size();
  // The zero terms of the highest orders leave the sum a signed zero, known
  // beforehand for a finite w (an infinite or NaN one runs through them).
  if (std::isfinite(wr) && std::isfinite(wi)) {
    const std::complex<double> z = zero_sum[2 * std::signbit(wr) + std::signbit(wi)];
    sr = z.real();
    si = z.imag();
    n = nonzero_terms;
  }
  while (n-- > 0) {
    const double r = sr * wr - si * wi + series[n].real();
    si = sr * wi + si * wr + series[n].imag();
    sr = r;
  }
  return {sr, si};
}

Element::Field Multipole::get_field(double x_mm, double y_mm, double z_mm, double) const {
  // A thin multipole acts through its kick alone: it has no field to integrate.
  if (length == 0) return {};
  if (z_mm < 0 || z_mm > ZLV::mm_per_m * length || std::fabs(x_mm) > half_width || std::fabs(y_mm) > half_height)
    return {};
  const std::complex<double> sigma = integrated_field(x_mm, y_mm);  // T m
  const double per_length = 1 / length;                              // 1/m
  return {static_E, static_B + StaticVector<3>(sigma.imag() * per_length, sigma.real() * per_length, 0.0)};
}

// ------------------------------------------------------------ tracking

void Multipole::track0(Particle& p, int start_step, int end_step, int N, unsigned long part) const {
  if (length != 0) {
    if (!ZLV::keeps_field_transverse(static_E, static_B)) {
      GenericField::track0(p, start_step, end_step, N, part);
      return;
    }
    // No field at all (a kicker or an octupole switched off): the exact
    // drift, which the scheme gives to rounding.
    bool field_free = static_B[0] == 0 && static_B[1] == 0;
    for (std::size_t n = 0; n < series.size() && field_free; ++n)
      field_free = series[n].real() == 0 && series[n].imag() == 0;
    if (field_free) {
      ZLV::drift_steps(*this, p, start_step, end_step, N, length);
      return;
    }
    // The transverse field of get_field: the series over the length and the
    // static field inside the half width and height.
    const double per_length = 1 / length;  // 1/m
    ZLV::drift_kick_steps(*this, p, start_step, end_step, N, length, [&](double x, double y, double& Bx, double& By) {
      if (std::fabs(x) > half_width || std::fabs(y) > half_height) {
        Bx = By = 0;
        return;
      }
      const std::complex<double> sigma = integrated_field(x, y);  // T m
      Bx = static_B[0] + sigma.imag() * per_length;
      By = static_B[1] + sigma.real() * per_length;
    });
    return;
  }
  if (!is_particle_inside_aperture(p)) {
    p.lost_at(0);
    return;
  }
  // dPx = -Q f 299.792458 Re Sigma, dPy = +Q f 299.792458 Im Sigma (MeV/c),
  // f = (end - start)/N the fraction of the kick of this stretch, handed
  // over as N dP and N.
  const std::complex<double> sigma = integrated_field(p.x, p.y);
  const double k = (end_step - start_step) * p.Q * ZLV::MeV_per_T_m;
  ZLV::apply_thin_kick(p, -k * sigma.real(), k * sigma.imag(), N);
}

// map_particle of a thin multipole for every alive record: the entrance's
// test of Pc (track0_moving), track0's aperture and kick; the exit's
// aperture test finds the particle where the entrance's did (the kick moves
// neither x nor y), so it is left out.
namespace {

typedef double V4 __attribute__((vector_size(32)));

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

// The kick of four records at once, all alive, with a positive finite Pc,
// inside the aperture and at finite x and y: integrated_field and
// apply_thin_kick lane by lane, the same operations in the same order
// (square roots, quotients, products and sums are correctly rounded in
// the vector unit as in the scalar one, and nothing is fused), so that
// every record gets the same bits.  Returns whether one was lost.
__attribute__((target("avx2"))) bool Multipole::kick_four(Particle* const* q, double steps, int N) const {
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  const double c2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  V4 wr, wi, sr, si, xp, yp, P, Q;
  for (int l = 0; l < 4; ++l) {
    Particle const& p = *q[l];
    wr[l] = p.x * m_per_mm;
    wi[l] = p.y * m_per_mm;
    const std::complex<double> z = zero_sum[2 * std::signbit(wr[l]) + std::signbit(wi[l])];
    sr[l] = z.real();
    si[l] = z.imag();
    xp[l] = p.xp;
    yp[l] = p.yp;
    P[l] = p.Pc;
    Q[l] = p.Q;
  }
  for (std::size_t k = nonzero_terms; k-- > 0;) {
    const double cr = series[k].real(), ci = series[k].imag();
    const V4 r = sr * wr - si * wi + cr;
    si = sr * wi + si * wr + ci;
    sr = r;
  }
  const V4 kk = steps * Q * ZLV::MeV_per_T_m;
  const V4 nx = -kk * sr, ny = kk * si;
  const double nd = N;
  const V4 d = __builtin_ia32_sqrtpd256(xp * xp + yp * yp + c2);
  const V4 a = nd * P / d;
  const V4 nPx = a * xp + nx, nPy = a * yp + ny;
  const V4 az = ZLV::mrad_per_rad * a;
  const V4 nPz2 = az * az - 2 * a * (xp * nx + yp * ny) - nx * nx - ny * ny;
  const V4 g = ZLV::mrad_per_rad / __builtin_ia32_sqrtpd256(nPz2);
  const V4 xo = nPx * g, yo = nPy * g;
  bool lost = false;
  for (int l = 0; l < 4; ++l) {
    Particle& p = *q[l];
    if (nPz2[l] <= 0) {  // a NaN goes on to NaN slopes
      p.lost_at(0);
      lost = true;
      continue;
    }
    p.xp = xo[l];
    p.yp = yo[l];
  }
  return lost;
}

bool Multipole::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  if (length != 0) return thick_chunk(records, n, backward, part);
  const int N = call_steps();
  const int start_step = backward ? N : 0, end_step = backward ? 0 : N;
  const double S_entrance = StepFraction(start_step, N).of(tracking_length());
  const double steps = end_step - start_step;
  bool lost = false;
  std::size_t i = 0;
  if (has_avx2()) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (; i + 4 <= n; i += 4) {
      Particle* q[4];
      bool plain = true;
      for (int l = 0; l < 4 && plain; ++l) {
        Particle& p = records[i + static_cast<std::size_t>(l)];
        q[l] = &p;
        plain = p.is_valid() && p.Pc > 0 && p.Pc < inf && std::isfinite(p.x) && std::isfinite(p.y) &&
                is_particle_inside_aperture(p);
      }
      if (plain) {
        if (kick_four(q, steps, N)) lost = true;
        continue;
      }
      if (kick_each(records + i, 4, S_entrance, steps, N)) lost = true;
    }
  }
  if (i < n && kick_each(records + i, n - i, S_entrance, steps, N)) lost = true;
  return lost;
}

bool Multipole::kick_each(Particle* records, std::size_t n, double S_entrance, double steps, int N) const {
  bool lost = false;
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = records[i];
    if (refused_at_entrance(p, S_entrance, lost)) continue;
    if (!is_particle_inside_aperture(p)) {
      p.lost_at(0);
      lost = true;
      continue;
    }
    const std::complex<double> sigma = integrated_field(p.x, p.y);
    const double k = steps * p.Q * ZLV::MeV_per_T_m;
    ZLV::apply_thin_kick(p, -k * sigma.real(), k * sigma.imag(), N);
    if (!p.is_valid()) lost = true;
  }
  return lost;
}
