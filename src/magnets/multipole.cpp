#include "magnets/multipole.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "beam/record_columns.hpp"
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
  std::size_t top = series.size();  // past the highest nonzero term
  while (top > 0 && series[top - 1].real() == 0 && series[top - 1].imag() == 0) --top;
  live_terms = top > 0 ? top - 1 : 0;
  // The terms above run through Horner's scheme with a w of each pair of
  // signs: what they leave depends on the signs alone, so that any finite w
  // of those signs gives these.
  for (int k = 0; k < 4; ++k) {
    const double wr = k & 2 ? -1.0 : 1.0, wi = k & 1 ? -1.0 : 1.0;
    double sr = 0, si = 0;
    for (std::size_t n = series.size(); n-- > live_terms;) {
      const double r = sr * wr - si * wi + series[n].real();
      si = sr * wi + si * wr + series[n].imag();
      sr = r;
    }
    lead_sum[k] = {sr, si};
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
  // The highest orders leave a sum known beforehand for a finite w (an
  // infinite or NaN one runs through them).
  if (std::isfinite(wr) && std::isfinite(wi)) {
    const std::complex<double> z = lead_sum[2 * std::signbit(wr) + std::signbit(wi)];
    sr = z.real();
    si = z.imag();
    n = live_terms;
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

// map_particle of a thin multipole for every alive entry of the columns:
// the entrance's test of Pc (track0_moving), track0's aperture and kick;
// the exit's aperture test finds the particle where the entrance's did (the
// kick moves neither x nor y), so it is left out.
namespace {

typedef double V4 __attribute__((vector_size(32)));

struct Root4 {
  __attribute__((target("avx2"))) void operator()(V4& s) const { s = V4(_mm256_sqrt_pd(__m256d(s))); }
};

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

bool Multipole::map_columns(RecordColumns& columns, bool backward, unsigned long part) const {
  if (length != 0) return GenericField::map_columns(columns, backward, part);
  const int N = call_steps();
  const int start_step = backward ? N : 0, end_step = backward ? 0 : N;
  const double S_entrance = StepFraction(start_step, N).of(tracking_length());
  return kick_columns(columns, S_entrance, end_step - start_step, N);
}

bool Multipole::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  if (length != 0) return thick_chunk(records, n, backward, part);
  // In columns, a chunk at a time (the columns on the stack of the part
  // that runs it).
  RecordColumns columns;
  bool lost = false;
  for (std::size_t i = 0; i < n; i += RecordColumns::capacity) {
    columns.load(records + i, std::min(RecordColumns::capacity, n - i));
    if (map_columns(columns, backward, part)) lost = true;
    columns.store();
  }
  return lost;
}

bool Multipole::kick_columns(RecordColumns& c, double S_entrance, double steps, int N) const {
  if (has_avx2()) return kick_columns_avx2(c, S_entrance, steps, N);
  bool lost = false;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (kick_entry(c, i, S_entrance, steps, N)) lost = true;
  return lost;
}

bool Multipole::kick_entry(RecordColumns& c, std::size_t i, double S_entrance, double steps, int N) const {
  if (!c.alive(i)) return false;
  if (!(c.Pc[i] > 0)) {
    c.S_lost[i] = S_entrance;
    return true;
  }
  if (!is_point_inside_aperture(c.x[i], c.y[i])) {
    c.S_lost[i] = 0;
    return true;
  }
  const std::complex<double> sigma = integrated_field(c.x[i], c.y[i]);
  const double k = steps * c.Q[i] * ZLV::MeV_per_T_m;
  if (ZLV::kick_slopes(c.xp[i], c.yp[i], std::fabs(c.Pc[i]), -k * sigma.real(), k * sigma.imag(), N)) return false;
  c.S_lost[i] = 0;
  return true;
}

// The kick, four entries at a time where every one of the four that is
// alive is plain: a positive finite Pc, finite x and y, inside the
// aperture (else those four entry by entry).  integrated_field and
// apply_thin_kick lane by lane, the same operations in the same order
// (square roots, quotients, products and sums are correctly rounded in the
// vector unit as in the scalar one, and nothing is fused), so that every
// entry gets the same bits; the entries not alive (the padding among them)
// are computed and left as they are.  Three passes over the chunk: the
// kicks, the momenta after them, their slopes (thin_kick.hpp).  The
// iterations of each pass are short and independent, so that the core
// runs several at once, where the whole kick of one vector would wait on
// its own two square roots and quotients in turn.
__attribute__((target("avx2"))) bool Multipole::kick_columns_avx2(RecordColumns& c, double S_entrance, double steps,
                                                                  int N) const {
  constexpr std::size_t capacity = RecordColumns::capacity;
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const V4 zero = {0, 0, 0, 0}, infinite = {inf, inf, inf, inf};
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d zr[4], zi[4];
  for (int k = 0; k < 4; ++k) {
    zr[k] = _mm256_set1_pd(lead_sum[k].real());
    zi[k] = _mm256_set1_pd(lead_sum[k].imag());
  }
  const std::complex<double>* const terms = series.data();
  const std::size_t n_terms = live_terms;
  const bool with_aperture = aperture.is_active();
  // n Px', n Py', (n Pz')^2 of the entries kicked in vectors, and which
  // vectors of four those are.
  alignas(32) double nPx[capacity], nPy[capacity], nPz2[capacity];
  bool in_vector[capacity / 4];
  bool lost = false;
  const std::size_t n = c.size(), padded = c.padded();
  for (std::size_t i = 0; i < padded; i += 4) {
    const V4 x = V4(_mm256_load_pd(c.x + i)), y = V4(_mm256_load_pd(c.y + i)), P = V4(_mm256_load_pd(c.Pc + i));
    const V4 S_lost = V4(_mm256_load_pd(c.S_lost + i)), life = V4(_mm256_load_pd(c.lifetime + i));
    const V4 ax = V4(_mm256_and_pd(__m256d(x), magnitude)), ay = V4(_mm256_and_pd(__m256d(y), magnitude));
    // Particle::is_valid; Pc in (0, inf), |x| and |y| finite.
    const int alive = _mm256_movemask_pd(__m256d((S_lost != S_lost) & (life > zero)));
    const int plain = _mm256_movemask_pd(__m256d((P > zero) & (P < infinite) & (ax < infinite) & (ay < infinite)));
    bool vector = (alive & ~plain) == 0;
    if (vector && with_aperture)
      for (int l = 0; l < 4; ++l)
        if ((alive >> l & 1) && !is_point_inside_aperture(x[l], y[l])) vector = false;
    in_vector[i / 4] = vector;
    if (!vector) {
      for (std::size_t l = i; l < std::min(n, i + 4); ++l)
        if (kick_entry(c, l, S_entrance, steps, N)) lost = true;
      continue;
    }
    const V4 wr = x * m_per_mm, wi = y * m_per_mm;
    // The sums left by the highest orders, lead_sum[2 signbit(Re w) +
    // signbit(Im w)], picked lane by lane by the sign bits themselves.
    const __m256d re = __m256d(wr), im = __m256d(wi);
    V4 sr = V4(_mm256_blendv_pd(_mm256_blendv_pd(zr[0], zr[1], im), _mm256_blendv_pd(zr[2], zr[3], im), re));
    V4 si = V4(_mm256_blendv_pd(_mm256_blendv_pd(zi[0], zi[1], im), _mm256_blendv_pd(zi[2], zi[3], im), re));
    for (std::size_t t = n_terms; t-- > 0;) {
      const double cr = terms[t].real(), ci = terms[t].imag();
      const V4 r = sr * wr - si * wi + cr;
      si = sr * wi + si * wr + ci;
      sr = r;
    }
    const V4 kk = steps * V4(_mm256_load_pd(c.Q + i)) * ZLV::MeV_per_T_m;
    _mm256_store_pd(nPx + i, __m256d(-kk * sr));
    _mm256_store_pd(nPy + i, __m256d(kk * si));
  }
  for (std::size_t i = 0; i < padded; i += 4) {
    if (!in_vector[i / 4]) continue;
    V4 Px, Py, Pz2;
    ZLV::thin_kick_momenta(V4(_mm256_load_pd(c.xp + i)), V4(_mm256_load_pd(c.yp + i)), V4(_mm256_load_pd(c.Pc + i)),
                           V4(_mm256_load_pd(nPx + i)), V4(_mm256_load_pd(nPy + i)), N, Root4(), Px, Py, Pz2);
    _mm256_store_pd(nPx + i, __m256d(Px));
    _mm256_store_pd(nPy + i, __m256d(Py));
    _mm256_store_pd(nPz2 + i, __m256d(Pz2));
  }
  for (std::size_t i = 0; i < padded; i += 4) {
    if (!in_vector[i / 4]) continue;
    const V4 Pz2 = V4(_mm256_load_pd(nPz2 + i));
    V4 xo, yo;
    ZLV::thin_kick_slopes(V4(_mm256_load_pd(nPx + i)), V4(_mm256_load_pd(nPy + i)), Pz2, Root4(), xo, yo);
    const V4 S_lost = V4(_mm256_load_pd(c.S_lost + i)), life = V4(_mm256_load_pd(c.lifetime + i));
    const auto alive = (S_lost != S_lost) & (life > zero);
    const auto turned = alive & (Pz2 <= zero);  // a NaN goes on to NaN slopes
    const auto kicked = alive & ~turned;
    _mm256_store_pd(c.xp + i, __m256d(kicked ? xo : V4(_mm256_load_pd(c.xp + i))));
    _mm256_store_pd(c.yp + i, __m256d(kicked ? yo : V4(_mm256_load_pd(c.yp + i))));
    if (_mm256_movemask_pd(__m256d(turned)) == 0) continue;
    _mm256_store_pd(c.S_lost + i, __m256d(turned ? zero : S_lost));
    lost = true;
  }
  return lost;
}
