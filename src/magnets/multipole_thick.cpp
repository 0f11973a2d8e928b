// A thick multipole (octupoles, sextupoles, powered thick kickers) over a
// chunk of records: the drift-kick steps of track0 (magnets/drift_kick.hpp)
// for groups of four particles side by side in the vector unit, the same
// operations in the same order, so that every record gets the bits of
// map_particle.

#include <cmath>
#include <complex>

#include "beam/plain_norms.hpp"
#include "elements/step_fraction.hpp"
#include "magnets/drift_kick.hpp"
#include "magnets/multipole.hpp"
#include "magnets/thin_kick.hpp"
#include "runtime/constants.hpp"

namespace {

typedef double V4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

struct Root4 {
  __attribute__((target("avx2"))) void operator()(V4& s) const { s = __builtin_ia32_sqrtpd256(s); }
};

__attribute__((target("avx2"), always_inline)) inline int lanes_of(M4 m) {
  return __builtin_ia32_movmskpd256(reinterpret_cast<V4>(m));
}

}  // namespace

namespace {

// Four particles of a thick multipole's chunk: x, x', y, y' (mm, mrad), t
// (mm/c), lifetime (mm/c), Q 299.792458 (MeV/c per T m), E/|P|, m/|P|,
// |P| (MeV/c), and the lanes a kick turned back in the step (all bits).
struct Four {
  V4 x, xp, y, yp, t, tau, k, EP, mP, P;
  M4 failed;
};

}  // namespace

// Up to sixteen particles (no spin followed), four groups of four side by
// side, through the steps a to b of N of drift_kick_steps: the exact
// drifts d = |(x', y', 1000)| (plain_hypot3, the safe norm lane by lane
// where the sum leaves the plain range), the field of the series inside
// the half width and height (integrated_field; a lane at a position not
// finite lane by lane in scalar) and the kicks of apply_thin_kick; a
// particle outside the aperture at the start of a step, or turned back by
// a kick in it, is lost there.
__attribute__((target("avx2"))) void Multipole::thick_lanes(Particle* const* q, int m, int a, int b, int N) const {
  constexpr int groups = thick_groups;
  constexpr double cbrt2 = 1.2599210498948732;
  constexpr double d1 = 1 / (2 - cbrt2), d0 = -cbrt2 / (2 - cbrt2);
  constexpr double c1 = d1 / 2, c2 = (d0 + d1) / 2;
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  constexpr double c2mrad = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  const double L_m = length;
  const double s = (b < a ? -L_m : L_m) / N;  // m
  const double per_length = 1 / length;       // 1/m
  const double Bx0 = static_B[0], By0 = static_B[1];
  Four G[groups];
  bool active[4 * groups];
  for (int i = 0; i < 4 * groups; ++i) {
    Four& g = G[i / 4];
    const int l = i % 4;
    active[i] = i < m;
    if (!active[i]) {
      g.x[l] = g.xp[l] = g.y[l] = g.yp[l] = g.t[l] = g.tau[l] = g.k[l] = g.EP[l] = g.mP[l] = 0;
      g.P[l] = 1;
      continue;
    }
    Particle const& p = *q[i];
    g.x[l] = p.x;
    g.xp[l] = p.xp;
    g.y[l] = p.y;
    g.yp[l] = p.yp;
    g.t[l] = p.t;
    g.tau[l] = p.lifetime;
    g.k[l] = p.Q * ZLV::MeV_per_T_m;
    const double E = ZLV::plain_hypot(p.mass, p.Pc);
    g.EP[l] = E / std::fabs(p.Pc);
    g.mP[l] = p.mass / std::fabs(p.Pc);
    g.P[l] = std::fabs(p.Pc);
  }
  auto drift = [&](Four& g, double w) __attribute__((target("avx2"))) {
    const V4 xp = g.xp, yp = g.yp;
    const V4 ss = xp * xp + yp * yp + c2mrad;
    V4 d = __builtin_ia32_sqrtpd256(ss);
    const M4 plain = (ss >= 0x1p-1000) & (ss <= 0x1p1000);
    if (lanes_of(plain) != 15)
      for (int l = 0; l < 4; ++l)
        if (!plain[l]) d[l] = ZLV::plain_hypot3(xp[l], yp[l], ZLV::mrad_per_rad);
    g.x += xp * w;
    g.y += yp * w;
    g.t += d * g.EP * w;
    g.tau -= d * g.mP * w;
  };
  auto kick = [&](Four& g, double w) __attribute__((target("avx2"))) {
    const V4 x = g.x, y = g.y, xp = g.xp, yp = g.yp;
    // The field (T): the series at w = (x + i y)/1000 m inside the half
    // width and height, nothing outside.
    const V4 wr = x * m_per_mm, wi = y * m_per_mm;
    V4 sr, si;
    bool odd = false;
    for (int l = 0; l < 4; ++l) {
      if (!(std::isfinite(wr[l]) && std::isfinite(wi[l]))) {
        odd = true;
        sr[l] = si[l] = 0;
        continue;
      }
      const std::complex<double> z = lead_sum[2 * std::signbit(wr[l]) + std::signbit(wi[l])];
      sr[l] = z.real();
      si[l] = z.imag();
    }
    for (std::size_t n = live_terms; n-- > 0;) {
      const double cr = series[n].real(), ci = series[n].imag();
      const V4 r = sr * wr - si * wi + cr;
      si = sr * wi + si * wr + ci;
      sr = r;
    }
    if (odd)
      for (int l = 0; l < 4; ++l)
        if (!(std::isfinite(wr[l]) && std::isfinite(wi[l]))) {
          const std::complex<double> sigma = integrated_field(x[l], y[l]);
          sr[l] = sigma.real();
          si[l] = sigma.imag();
        }
    V4 Bx = Bx0 + si * per_length, By = By0 + sr * per_length;
    const V4 ax = reinterpret_cast<V4>(reinterpret_cast<M4>(x) & 0x7fffffffffffffffLL);
    const V4 ay = reinterpret_cast<V4>(reinterpret_cast<M4>(y) & 0x7fffffffffffffffLL);
    const M4 outside = (ax > half_width) | (ay > half_height);
    const V4 zero = {0, 0, 0, 0};
    Bx = outside ? zero : Bx;
    By = outside ? zero : By;
    // apply_thin_kick with n = 1.
    V4 nPx, nPy, nPz2, xo, yo;
    ZLV::thin_kick_momenta(xp, yp, g.P, -g.k * w * By, g.k * w * Bx, 1.0, Root4(), nPx, nPy, nPz2);
    ZLV::thin_kick_slopes(nPx, nPy, nPz2, Root4(), xo, yo);
    const M4 back = nPz2 <= 0;  // a NaN goes on to NaN slopes
    g.xp = back ? xp : xo;
    g.yp = back ? yp : yo;
    g.failed |= back;
  };
  const int dj = b > a ? 1 : -1;
  for (int j = a; j != b; j += dj) {
    bool any = false;
    for (int i = 0; i < 4 * groups; ++i) {
      if (!active[i]) continue;
      Particle& p = *q[i];
      if (!is_particle_inside_aperture(p)) {
        p.lost_at(StepFraction(j, N).of(L_m));
        active[i] = false;
        Four& g = G[i / 4];
        g.x[i % 4] = g.xp[i % 4] = g.y[i % 4] = g.yp[i % 4] = 0;
        continue;
      }
      any = true;
    }
    if (!any) return;
    for (auto& g : G) g.failed = M4{0, 0, 0, 0};
    for (auto& g : G) drift(g, c1 * s);
    for (auto& g : G) kick(g, d1 * s);
    for (auto& g : G) drift(g, c2 * s);
    for (auto& g : G) kick(g, d0 * s);
    for (auto& g : G) drift(g, c2 * s);
    for (auto& g : G) kick(g, d1 * s);
    for (auto& g : G) drift(g, c1 * s);
    for (int i = 0; i < 4 * groups; ++i) {
      if (!active[i]) continue;
      Four& g = G[i / 4];
      const int l = i % 4;
      Particle& p = *q[i];
      p.x = g.x[l];
      p.xp = g.xp[l];
      p.y = g.y[l];
      p.yp = g.yp[l];
      p.t = g.t[l];
      p.lifetime = g.tau[l];
      if (g.failed[l]) {  // a kick turned it back
        p.lost_at(StepFraction(j, N).of(L_m));
        active[i] = false;
        g.x[l] = g.xp[l] = g.y[l] = g.yp[l] = 0;
      }
    }
  }
}

// map_particle of a thick multipole with a field over a chunk: the
// entrance's test of Pc, track0's steps sixteen particles at a time
// (thick_lanes) and the exit aperture, the same numbers; a particle whose
// spin is followed by track0, a multipole without field or with a field
// the drift-kick map does not take by GenericField.
bool Multipole::thick_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  bool field_free = static_B[0] == 0 && static_B[1] == 0;
  for (std::size_t i = 0; i < series.size() && field_free; ++i)
    field_free = series[i].real() == 0 && series[i].imag() == 0;
  if (field_free || !ZLV::keeps_field_transverse(static_E, static_B) || !has_avx2())
    return GenericField::map_chunk(records, n, backward, part);
  const int N = call_steps();
  const int a = backward ? N : 0, b = backward ? 0 : N;
  const double S_entrance = StepFraction(a, N).of(tracking_length());
  const bool exit_test = exit_aperture_of_call();
  const double S_exit = backward ? 0.0 : tracking_length();
  bool lost = false;
  constexpr int most = 4 * thick_groups;
  Particle* q[most];
  int m = 0;
  auto run = [&]() {
    thick_lanes(q, m, a, b, N);
    for (int l = 0; l < m; ++l) {
      Particle& p = *q[l];
      if (exit_test && p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      if (!p.is_valid()) lost = true;
    }
    m = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = records[i];
    if (refused_at_entrance(p, S_entrance, lost)) continue;
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      Multipole::track0(p, a, b, N, part);
      if (exit_test && p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      if (!p.is_valid()) lost = true;
      continue;
    }
    q[m++] = &p;
    if (m == most) run();
  }
  if (m > 0) run();
  return lost;
}
