#include "plasma/cooling_force.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "beam/safe_norms.hpp"
#include "beam/samplers.hpp"
#include "plasma/debug_dump.hpp"
#include "plasma/plasma.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr std::size_t NT = CoolingForce::transverse_nodes;
constexpr std::size_t NL = CoolingForce::longitudinal_nodes;
// A row asks for an interrupt every so many electrons of its sample: some
// 10^6 contributions (a millisecond), where a whole row of 10^5 electrons
// takes a tenth of a second and more on a loaded machine.
constexpr std::size_t interrupt_poll_samples = 4096;

// The compensated sums of one component over the nodes of a row, and the
// counts of accepted contributions (exact in a double up to 2^53).  A
// contribution that the cut rejects leaves its node's sum and compensation
// exactly as they were.
struct RowSums {
  double sum[NL] = {}, comp[NL] = {};
  void add_if(std::size_t j, double v, bool ok) {
    const double y = v - comp[j];
    const double s = sum[j] + y;
    const double c = (s - sum[j]) - y;
    sum[j] = ok ? s : sum[j];
    comp[j] = ok ? c : comp[j];
  }
};

struct RowTable {
  RowSums t, l;
  double count[NL] = {};
  void store(CoolingForce::Table& table, std::size_t i) const {
    for (std::size_t j = 0; j < NL; ++j) table(i, j) = StaticVector<2>(t.sum[j] / count[j], l.sum[j] / count[j]);
  }
};

// The norm sqrt(a^2 + b^2 + c^2) of a contribution.  For spreads of at
// least 1e-100 every contribution that can pass the cut has components far
// inside the range where the squares neither overflow nor underflow, and the
// plain root is the value of the scaled one (ZLV::hypot3) to the bit; below
// that the scaled form is used.
template <bool Scaled>
inline double norm3(double a, double b, double c) {
  if constexpr (Scaled)
    return ZLV::hypot3(a, b, c);
  else
    return std::sqrt(a * a + b * b + c * c);
}

// One contribution c = D/|D|^3 of D = (dx, dy, dz) into the sums of node j,
// when every component of c is below the cut; the zero vector (D = 0)
// counts as an accepted zero.
template <bool Scaled>
inline void unmagnetized_term(RowTable& row, std::size_t j, double dx, double dy, double dz, double gmax) {
  const double n = norm3<Scaled>(dx, dy, dz);
  const double inv = 1 / (n * n * n);
  double cx = dx * inv, cy = dy * inv, cz = dz * inv;
  if (dx == 0 && dy == 0 && dz == 0) cx = cy = cz = 0;
  const bool ok = std::fabs(cx) < gmax && std::fabs(cy) < gmax && std::fabs(cz) < gmax;
  row.t.add_if(j, cx, ok);
  row.l.add_if(j, cz, ok);
  row.count[j] += ok ? 1.0 : 0.0;
}

// The contributions (t, u)/r^3 and (t (t^2 - u^2)/(2 r^5), u t^2/r^5) of
// node j to the two magnetized rows; t = u = 0 counts as an accepted zero.
template <bool Scaled>
inline void magnetized_terms(RowTable& mid, RowTable& large, std::size_t j, double t, double u, double gmax) {
  const double t2 = t * t;
  const double r = norm3<Scaled>(t, 0.0, u);
  const double r2 = r * r;
  const double inv3 = 1 / (r2 * r), inv5 = inv3 * inv3 * r;  // 1/r^3 and 1/r^5
  double mt = t * inv3, ml = u * inv3;
  double lt = t * (t2 - u * u) / 2 * inv5, ll = u * t2 * inv5;
  if (t == 0 && u == 0) mt = ml = lt = ll = 0;
  const bool mid_ok = std::fabs(mt) < gmax && std::fabs(ml) < gmax;
  const bool large_ok = std::fabs(lt) < gmax && std::fabs(ll) < gmax;
  mid.t.add_if(j, mt, mid_ok);
  mid.l.add_if(j, ml, mid_ok);
  mid.count[j] += mid_ok ? 1.0 : 0.0;
  large.t.add_if(j, lt, large_ok);
  large.l.add_if(j, ll, large_ok);
  large.count[j] += large_ok ? 1.0 : 0.0;
}

// The same arithmetic on two nodes at once (SSE2, which every x86-64 has;
// elsewhere a pair of doubles): the same IEEE operations in the same order,
// so the results are those of the terms above to the bit.  Used where the
// contribution cannot vanish and the plain norm applies -- nearly every
// evaluation of a build.
#if defined(__SSE2__)
struct Pack {
  __m128d v;
};
struct Mask {
  __m128d m;
};
inline Pack load(double const* p) { return {_mm_loadu_pd(p)}; }
inline void store(double* p, Pack a) { _mm_storeu_pd(p, a.v); }
inline Pack all(double x) { return {_mm_set1_pd(x)}; }
inline Pack operator+(Pack a, Pack b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pack operator-(Pack a, Pack b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Pack operator*(Pack a, Pack b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Pack operator/(Pack a, Pack b) { return {_mm_div_pd(a.v, b.v)}; }
inline Pack root(Pack a) { return {_mm_sqrt_pd(a.v)}; }
inline Pack magnitude(Pack a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
inline Mask operator<(Pack a, Pack b) { return {_mm_cmplt_pd(a.v, b.v)}; }  // false for NaN
inline Mask operator&(Mask a, Mask b) { return {_mm_and_pd(a.m, b.m)}; }
inline Pack select(Mask m, Pack a, Pack b) { return {_mm_or_pd(_mm_and_pd(m.m, a.v), _mm_andnot_pd(m.m, b.v))}; }
#else
struct Pack {
  double v[2];
};
struct Mask {
  bool m[2];
};
inline Pack load(double const* p) { return {{p[0], p[1]}}; }
inline void store(double* p, Pack a) { p[0] = a.v[0], p[1] = a.v[1]; }
inline Pack all(double x) { return {{x, x}}; }
#define ZELVO_PACK_OP(op) \
  inline Pack operator op(Pack a, Pack b) { return {{a.v[0] op b.v[0], a.v[1] op b.v[1]}}; }
ZELVO_PACK_OP(+)
ZELVO_PACK_OP(-)
ZELVO_PACK_OP(*)
ZELVO_PACK_OP(/)
#undef ZELVO_PACK_OP
inline Pack root(Pack a) { return {{std::sqrt(a.v[0]), std::sqrt(a.v[1])}}; }
inline Pack magnitude(Pack a) { return {{std::fabs(a.v[0]), std::fabs(a.v[1])}}; }
inline Mask operator<(Pack a, Pack b) { return {{a.v[0] < b.v[0], a.v[1] < b.v[1]}}; }
inline Mask operator&(Mask a, Mask b) { return {{a.m[0] && b.m[0], a.m[1] && b.m[1]}}; }
inline Pack select(Mask m, Pack a, Pack b) { return {{m.m[0] ? a.v[0] : b.v[0], m.m[1] ? a.v[1] : b.v[1]}}; }
#endif

// RowSums::add_if on nodes j, j + 1.
inline void add_if(RowSums& r, std::size_t j, Pack v, Mask ok) {
  const Pack sum = load(r.sum + j), comp = load(r.comp + j);
  const Pack y = v - comp;
  const Pack s = sum + y;
  const Pack c = (s - sum) - y;
  store(r.sum + j, select(ok, s, sum));
  store(r.comp + j, select(ok, c, comp));
}
inline void count_if(double* count, std::size_t j, Mask ok) {
  store(count + j, load(count + j) + select(ok, all(1.0), all(0.0)));
}

// unmagnetized_term<false> on nodes j, j + 1 with dx or dy not zero;
// a2 = dx^2 + dy^2 (the sum of squares is formed in that order).
inline void unmagnetized_pair(RowTable& row, std::size_t j, Pack dx, Pack dy, Pack a2, Pack dz, Pack g) {
  const Pack n = root(a2 + dz * dz);
  const Pack inv = all(1.0) / (n * n * n);
  const Pack cx = dx * inv, cy = dy * inv, cz = dz * inv;
  const Mask ok = (magnitude(cx) < g) & (magnitude(cy) < g) & (magnitude(cz) < g);
  add_if(row.t, j, cx, ok);
  add_if(row.l, j, cz, ok);
  count_if(row.count, j, ok);
}

// magnetized_terms<false> on nodes j, j + 1 with t not zero; a2 = t^2 + 0.
inline void magnetized_pair(RowTable& mid, RowTable& large, std::size_t j, Pack t, Pack t2, Pack a2, Pack u,
                            Pack g) {
  const Pack r = root(a2 + u * u);
  const Pack r2 = r * r;
  const Pack inv3 = all(1.0) / (r2 * r), inv5 = inv3 * inv3 * r;
  const Pack mt = t * inv3, ml = u * inv3;
  const Pack lt = t * (t2 - u * u) / all(2.0) * inv5, ll = u * t2 * inv5;
  const Mask mid_ok = (magnitude(mt) < g) & (magnitude(ml) < g);
  const Mask large_ok = (magnitude(lt) < g) & (magnitude(ll) < g);
  add_if(mid.t, j, mt, mid_ok);
  add_if(mid.l, j, ml, mid_ok);
  count_if(mid.count, j, mid_ok);
  add_if(large.t, j, lt, large_ok);
  add_if(large.l, j, ll, large_ok);
  count_if(large.count, j, large_ok);
}

static_assert(NL % 2 == 0, "the pair kernels take the nodes two at a time");

// Row i of the unmagnetized table: the ion at (ti, 0, lj) against every
// electron of the sample; D = (ti - vx, -vy, lj - vz).
template <bool Scaled>
void unmagnetized_row(double ti, double const* l, std::vector<double> const& vx, std::vector<double> const& vy,
                      std::vector<double> const& vz, double gmax, RowTable& row) {
  const std::size_t samples = vx.size();
  const Pack g = all(gmax);
  for (std::size_t k = 0; k < samples; ++k) {
    if (k % interrupt_poll_samples == 0) ZLV::check_interrupt_in_part();
    const double dx = ti - vx[k], dy = -vy[k], ez = vz[k];
    if (Scaled || (dx == 0 && dy == 0)) {
      for (std::size_t j = 0; j < NL; ++j) unmagnetized_term<Scaled>(row, j, dx, dy, l[j] - ez, gmax);
    } else {
      const Pack px = all(dx), py = all(dy), a2 = all(dx * dx + dy * dy), pz = all(ez);
      for (std::size_t j = 0; j < NL; j += 2) unmagnetized_pair(row, j, px, py, a2, load(l + j) - pz, g);
    }
  }
}

// Row i of both magnetized tables: t the transverse node, u = lj - vz.
template <bool Scaled>
void magnetized_rows(double t, double const* l, std::vector<double> const& vz, double gmax, RowTable& mid,
                     RowTable& large) {
  const Pack g = all(gmax), pt = all(t), t2 = all(t * t), a2 = all(t * t + 0.0 * 0.0);
  for (std::size_t k = 0; k < vz.size(); ++k) {
    if (k % interrupt_poll_samples == 0) ZLV::check_interrupt_in_part();
    const double ez = vz[k];
    if (Scaled || t == 0) {
      for (std::size_t j = 0; j < NL; ++j) magnetized_terms<Scaled>(mid, large, j, t, l[j] - ez, gmax);
    } else {
      const Pack pz = all(ez);
      for (std::size_t j = 0; j < NL; j += 2) magnetized_pair(mid, large, j, pt, t2, a2, load(l + j) - pz, g);
    }
  }
}

// Nodes of an axis: i (top - bottom) ... written as the mean weighted by the
// node index, (j top + (n - 1 - j) bottom)/(n - 1), so both ends are exact.
std::vector<double> axis_nodes(double bottom, double top, std::size_t n) {
  std::vector<double> v(n);
  const double last = double(n - 1);
  for (std::size_t j = 0; j < n; ++j) v[j] = (double(j) * top + (last - double(j)) * bottom) / last;
  return v;
}

// First node, last node and spacing of an axis of nodes.
CoolingForce::Axis axis_of(std::vector<double> const& nodes) {
  return {nodes.front(), nodes.back(), nodes[1] - nodes[0]};
}

}  // namespace

CoolingForce::CoolingForce() = default;

CoolingForce::CoolingForce(double sigma_t_, double sigma_l_, std::size_t samples) {
  init_cooling_force(sigma_t_, sigma_l_, samples);
}

StaticVector<2> CoolingForce::coulomb_asymptote(double vt, double vl) {
  if (vt == 0 && vl == 0) return {};
  const double v = std::hypot(vt, vl), v3 = v * v * v;
  return {vt / v3, vl / v3};
}

StaticVector<2> CoolingForce::magnetized_large_asymptote(double vt, double vl) {
  if (vt == 0 && vl == 0) return {};
  const double v = std::hypot(vt, vl), v2 = v * v, v5 = v2 * v2 * v;
  return {vt * (vt * vt - vl * vl) / (2 * v5), vl * vt * vt / v5};
}

void CoolingForce::init_cooling_force(double sigma_t_, double sigma_l_, std::size_t samples) {
  auto spread = [](double s) { return s > 0 && s < 1; };  // also false for NaN
  if (!spread(sigma_t_) || !spread(sigma_l_))
    ZLV::fail("the cooling-force tables need electron velocity spreads above 0 and below the speed of light (sigma_t = " +
              ZLV::message_number(sigma_t_) + ", sigma_l = " + ZLV::message_number(sigma_l_) + "); set positive temperatures");
  if (samples == 0) ZLV::fail("the cooling-force tables need at least one electron sample");

  // 1. Axes.
  const double smax = std::max(sigma_t_, sigma_l_), smin = std::min(sigma_t_, sigma_l_);
  const std::vector<double> t_un = axis_nodes(0, 10 * smax, NT), l_un = axis_nodes(-10 * smax, 10 * smax, NL);
  const std::vector<double> t_mag = axis_nodes(0, 10 * sigma_l_, NT),
                            l_mag = axis_nodes(-10 * sigma_l_, 10 * sigma_l_, NL);
  Table unmagnetized(NT, NL), intermediate(NT, NL), large(NT, NL);
  ZLV::info() << "pre-computing the cooling force... ";

  // 2. The electron sample: Halton points mapped to standard normal deviates.
  const MatrixNd q = qrandn(samples, 3, "halton");
  std::vector<double> vx(samples), vy(samples), vz(samples);
  for (std::size_t k = 0; k < samples; ++k) {
    vx[k] = sigma_t_ * q(k, 0);
    vy[k] = sigma_t_ * q(k, 1);
    vz[k] = sigma_l_ * q(k, 2);
  }

  // 3, 4. The nodes, by whole transverse rows.
  const double gmax = 1 / (0.01 * smin * smin);
  const bool scaled = smin < 1e-100;
  ZLV::parallel_for(NT, [&](std::size_t, std::size_t i0, std::size_t i1) {
    std::vector<RowTable> rows(3);  // on the heap: 3 x 5 x 160 doubles
    for (std::size_t i = i0; i < i1; ++i) {
      for (RowTable& r : rows) r = RowTable();
      if (scaled) {
        unmagnetized_row<true>(t_un[i], l_un.data(), vx, vy, vz, gmax, rows[0]);
        magnetized_rows<true>(t_mag[i], l_mag.data(), vz, gmax, rows[1], rows[2]);
      } else {
        unmagnetized_row<false>(t_un[i], l_un.data(), vx, vy, vz, gmax, rows[0]);
        magnetized_rows<false>(t_mag[i], l_mag.data(), vz, gmax, rows[1], rows[2]);
      }
      rows[0].store(unmagnetized, i);
      rows[1].store(intermediate, i);
      rows[2].store(large, i);
      ZLV::check_interrupt_in_part();
    }
  });
  ZLV::info() << "done!\n";

  F_unmagnetized.swap(unmagnetized);
  F_magnetized_intermediate.swap(intermediate);
  F_magnetized_large.swap(large);
  t_axis = axis_of(t_un);
  l_axis = axis_of(l_un);
  t_axis_mag = axis_of(t_mag);
  l_axis_mag = axis_of(l_mag);
  sigma_t = sigma_t_;
  sigma_l = sigma_l_;

  if (ZLV::debug_requested()) write_dumps();
}

namespace {

// Inside the axes' bounds (both included) the table, else the asymptote.
// The fractional index of the last node, (max - min)/step, may come out a
// rounding error above n - 1 (the step is node 1 minus node 0): it is kept
// on the last node, which the interpolation then reads alone.
StaticVector<2> read(CoolingForce::Table const& table, CoolingForce::Axis t, CoolingForce::Axis l, double vt,
                     double vl, StaticVector<2> (*asymptote)(double, double)) {
  if (vt <= t.max && vl >= l.min && vl <= l.max)
    return table(std::fmin((vt - t.min) / t.step, double(table.size1() - 1)),
                 std::fmin((vl - l.min) / l.step, double(table.size2() - 1)));
  return asymptote(vt, vl);
}

}  // namespace

StaticVector<2> CoolingForce::cooling_force_unmagnetized(double vt, double vl) const {
  return read(F_unmagnetized, transverse_axis(), longitudinal_axis(), vt, vl, coulomb_asymptote);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_intermediate(double vt, double vl) const {
  return read(F_magnetized_intermediate, transverse_axis_magnetized(), longitudinal_axis_magnetized(), vt, vl,
              coulomb_asymptote);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_large(double vt, double vl) const {
  return read(F_magnetized_large, transverse_axis_magnetized(), longitudinal_axis_magnetized(), vt, vl,
              magnetized_large_asymptote);
}

void CoolingForce::write_dumps() const {
  ZLV::info() << "saving the cooling force on file 'cooling_force_[un]magnetized.txt'\n";
  struct Dump {
    char const* name;
    Axis t, l;
    double sigma;
    StaticVector<2> (CoolingForce::*reader)(double, double) const;
    StaticVector<2> (*asymptote)(double, double);
  };
  const Dump dumps[] = {
      {"cooling_force_unmagnetized.txt", transverse_axis(), longitudinal_axis(), sigma_t,
       &CoolingForce::cooling_force_unmagnetized, coulomb_asymptote},
      {"cooling_force_magnetized_large.txt", transverse_axis_magnetized(), longitudinal_axis_magnetized(), sigma_l,
       &CoolingForce::cooling_force_magnetized_large, magnetized_large_asymptote},
      {"cooling_force_magnetized_intermediate.txt", transverse_axis_magnetized(), longitudinal_axis_magnetized(),
       sigma_l, &CoolingForce::cooling_force_magnetized_intermediate, coulomb_asymptote},
  };
  for (Dump const& d : dumps) {
    ZLV::DebugDump file(d.name, ZLV::DebugDump::TABLE);
    if (!file) continue;
    std::ofstream& out = file.stream();
    const std::vector<double> t = axis_nodes(d.t.min, d.t.max, NT), l = axis_nodes(d.l.min, d.l.max, NL);
    for (std::size_t i = 0; i < NT; ++i)
      for (std::size_t j = 0; j < NL; ++j) {
        const StaticVector<2> F = (this->*d.reader)(t[i], l[j]);
        const StaticVector<2> A = d.asymptote(t[i], l[j]);
        const double Rt = F[0] == 0 ? 0.0 : A[0] / F[0], Rl = F[1] == 0 ? 0.0 : A[1] / F[1];
        out << t[i] / d.sigma << ' ' << l[j] / d.sigma << ' ' << F[0] << ' ' << F[1] << ' ' << A[0] << ' ' << A[1]
            << ' ' << Rt << ' ' << Rl << '\n';
      }
  }
}
