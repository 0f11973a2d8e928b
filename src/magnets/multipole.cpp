#include "magnets/multipole.hpp"

#include <cmath>
#include <limits>

#include <immintrin.h>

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

// Whether a record holds x, x', y, y' and t, Pc, S_lost, lifetime as two
// runs of four doubles each (as Particle declares them), so that each run
// is read as one vector.
bool runs_of_four() {
  static const bool runs = [] {
    Particle p;
    auto at = [&p](double const& field) {
      return reinterpret_cast<char const*>(&field) - reinterpret_cast<char const*>(&p);
    };
    return at(p.xp) == at(p.x) + 8 && at(p.y) == at(p.x) + 16 && at(p.yp) == at(p.x) + 24 &&
           at(p.Pc) == at(p.t) + 8 && at(p.S_lost) == at(p.t) + 16 && at(p.lifetime) == at(p.t) + 24;
  }();
  return runs;
}

// Rows a, b, c, d of four doubles into their columns (a 4 x 4 transpose).
__attribute__((target("avx2"), always_inline)) inline void transpose(__m256d a, __m256d b, __m256d c, __m256d d,
                                                                   __m256d& c0, __m256d& c1, __m256d& c2,
                                                                   __m256d& c3) {
  const __m256d ab_lo = _mm256_unpacklo_pd(a, b), ab_hi = _mm256_unpackhi_pd(a, b);
  const __m256d cd_lo = _mm256_unpacklo_pd(c, d), cd_hi = _mm256_unpackhi_pd(c, d);
  c0 = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20);
  c1 = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20);
  c2 = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31);
  c3 = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31);
}

}  // namespace

// The kick of four consecutive records at once, when all four are plain:
// alive, with a positive finite Pc, at finite x and y, inside the aperture.
// Their (x, x', y, y') and (t, Pc, S_lost, lifetime) are read as two
// vectors each and turned into vectors of one coordinate, the
// tests made on the four at once; then integrated_field and
// apply_thin_kick lane by lane, the same operations in the same order
// (square roots, quotients, products and sums are correctly rounded in
// the vector unit as in the scalar one, and nothing is fused), so that
// every record gets the same bits.  Returns -1 when one of the four is not
// plain (the records untouched), else whether one was lost.
__attribute__((target("avx2"))) int Multipole::kick_four(Particle* r, double steps, int N) const {
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  const double c2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity()), zero = _mm256_setzero_pd();
  __m256d x, xp, y, yp, t, P, S_lost, life;
  transpose(_mm256_loadu_pd(&r[0].x), _mm256_loadu_pd(&r[1].x), _mm256_loadu_pd(&r[2].x),
            _mm256_loadu_pd(&r[3].x), x, xp, y, yp);
  transpose(_mm256_loadu_pd(&r[0].t), _mm256_loadu_pd(&r[1].t), _mm256_loadu_pd(&r[2].t),
            _mm256_loadu_pd(&r[3].t), t, P, S_lost, life);
  // Particle::is_valid, Pc in (0, inf), |x| and |y| finite.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d plain = _mm256_and_pd(_mm256_cmp_pd(S_lost, S_lost, _CMP_UNORD_Q), _mm256_cmp_pd(life, zero, _CMP_GT_OQ));
  plain = _mm256_and_pd(plain, _mm256_cmp_pd(P, zero, _CMP_GT_OQ));
  plain = _mm256_and_pd(plain, _mm256_cmp_pd(P, inf, _CMP_LT_OQ));
  plain = _mm256_and_pd(plain, _mm256_cmp_pd(_mm256_and_pd(x, magnitude), inf, _CMP_LT_OQ));
  plain = _mm256_and_pd(plain, _mm256_cmp_pd(_mm256_and_pd(y, magnitude), inf, _CMP_LT_OQ));
  if (_mm256_movemask_pd(plain) != 0xF) return -1;
  if (aperture.is_active())
    for (int l = 0; l < 4; ++l)
      if (!is_particle_inside_aperture(r[l])) return -1;

  const V4 wr = V4(x) * m_per_mm, wi = V4(y) * m_per_mm;
  // The sums left by the zero terms, by the signs of w: zero_sum[k] for
  // k = 2 signbit(Re w) + signbit(Im w), picked lane by lane as the pair of
  // 32-bit halves (2k, 2k + 1) of a vector of the four sums' parts.
  const __m256i k = _mm256_or_si256(_mm256_slli_epi64(_mm256_srli_epi64(_mm256_castpd_si256(__m256d(wr)), 63), 1),
                                    _mm256_srli_epi64(_mm256_castpd_si256(__m256d(wi)), 63));
  const __m256i k2 = _mm256_slli_epi64(k, 1);
  const __m256i pick = _mm256_or_si256(k2, _mm256_slli_epi64(_mm256_add_epi64(k2, _mm256_set1_epi64x(1)), 32));
  const __m256d zr = _mm256_setr_pd(zero_sum[0].real(), zero_sum[1].real(), zero_sum[2].real(), zero_sum[3].real());
  const __m256d zi = _mm256_setr_pd(zero_sum[0].imag(), zero_sum[1].imag(), zero_sum[2].imag(), zero_sum[3].imag());
  V4 sr = V4(_mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(zr), pick)));
  V4 si = V4(_mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(zi), pick)));
  for (std::size_t n = nonzero_terms; n-- > 0;) {
    const double cr = series[n].real(), ci = series[n].imag();
    const V4 s = sr * wr - si * wi + cr;
    si = sr * wi + si * wr + ci;
    sr = s;
  }
  const V4 Q = V4(_mm256_setr_pd(r[0].Q, r[1].Q, r[2].Q, r[3].Q));
  const V4 kk = steps * Q * ZLV::MeV_per_T_m;
  const V4 nx = -kk * sr, ny = kk * si;
  const double nd = N;
  const V4 vxp = V4(xp), vyp = V4(yp);
  const V4 d = __builtin_ia32_sqrtpd256(vxp * vxp + vyp * vyp + c2);
  const V4 a = nd * V4(P) / d;
  const V4 nPx = a * vxp + nx, nPy = a * vyp + ny;
  const V4 az = ZLV::mrad_per_rad * a;
  const V4 nPz2 = az * az - 2 * a * (vxp * nx + vyp * ny) - nx * nx - ny * ny;
  const V4 g = ZLV::mrad_per_rad / __builtin_ia32_sqrtpd256(nPz2);
  const V4 xo = nPx * g, yo = nPy * g;
  const int lost = _mm256_movemask_pd(_mm256_cmp_pd(__m256d(nPz2), zero, _CMP_LE_OQ));  // a NaN goes on to NaN slopes
  if (lost == 0) {
    // The slopes alone, each in a store of its own (a store of a run of
    // four could cross a cache line).
    const __m128d x01 = _mm256_castpd256_pd128(__m256d(xo)), x23 = _mm256_extractf128_pd(__m256d(xo), 1);
    const __m128d y01 = _mm256_castpd256_pd128(__m256d(yo)), y23 = _mm256_extractf128_pd(__m256d(yo), 1);
    _mm_storel_pd(&r[0].xp, x01);
    _mm_storeh_pd(&r[1].xp, x01);
    _mm_storel_pd(&r[2].xp, x23);
    _mm_storeh_pd(&r[3].xp, x23);
    _mm_storel_pd(&r[0].yp, y01);
    _mm_storeh_pd(&r[1].yp, y01);
    _mm_storel_pd(&r[2].yp, y23);
    _mm_storeh_pd(&r[3].yp, y23);
    return 0;
  }
  for (int l = 0; l < 4; ++l) {
    if (lost & (1 << l)) {
      r[l].lost_at(0);
      continue;
    }
    r[l].xp = xo[l];
    r[l].yp = yo[l];
  }
  return 1;
}

bool Multipole::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  if (length != 0) return thick_chunk(records, n, backward, part);
  const int N = call_steps();
  const int start_step = backward ? N : 0, end_step = backward ? 0 : N;
  const double S_entrance = StepFraction(start_step, N).of(tracking_length());
  const double steps = end_step - start_step;
  bool lost = false;
  std::size_t i = 0;
  if (has_avx2() && runs_of_four())
    for (; i + 4 <= n; i += 4) {
      const int kicked = kick_four(records + i, steps, N);
      if (kicked > 0 || (kicked < 0 && kick_each(records + i, 4, S_entrance, steps, N))) lost = true;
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
