#include "beam/record_columns.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "beam/plain_norms.hpp"

namespace {

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Whether a record holds mass Q N x, xp y yp t and Pc S_lost lifetime as
// three runs of four doubles (the third ending in the two ids), as Particle
// declares them, so that four records are read by whole rows and
// transposes.
bool fields_in_rows() {
  static const bool yes = [] {
    Particle p;
    const auto at = [&](double const& f) {
      return reinterpret_cast<char const*>(&f) - reinterpret_cast<char const*>(&p.mass);
    };
    double const* row[] = {&p.mass, &p.Q, &p.N, &p.x, &p.xp, &p.y, &p.yp, &p.t, &p.Pc, &p.S_lost, &p.lifetime};
    const std::ptrdiff_t start = reinterpret_cast<char const*>(&p.mass) - reinterpret_cast<char const*>(&p);
    bool in_rows = start + static_cast<std::ptrdiff_t>(12 * sizeof(double)) <= static_cast<std::ptrdiff_t>(sizeof(Particle));
    for (std::size_t i = 0; i < sizeof row / sizeof row[0]; ++i)
      in_rows = in_rows && at(*row[i]) == static_cast<std::ptrdiff_t>(i * sizeof(double));
    return in_rows;
  }();
  return yes;
}

// Rows a, b, c, d of four doubles into their columns: the 4x4 transpose,
// its own inverse.
__attribute__((target("avx2"), always_inline)) inline void transpose(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

inline void load_entry(RecordColumns& c, std::size_t i, Particle const& p) {
  c.x[i] = p.x;
  c.xp[i] = p.xp;
  c.y[i] = p.y;
  c.yp[i] = p.yp;
  c.t[i] = p.t;
  c.Pc[i] = p.Pc;
  c.mass[i] = p.mass;
  c.Q[i] = p.Q;
  c.S_lost[i] = p.S_lost;
  c.lifetime[i] = p.lifetime;
  c.E[i] = ZLV::plain_hypot(p.mass, p.Pc);
}

inline void store_entry(RecordColumns const& c, std::size_t i, Particle& p) {
  p.x = c.x[i];
  p.xp = c.xp[i];
  p.y = c.y[i];
  p.yp = c.yp[i];
  p.t = c.t[i];
  p.S_lost = c.S_lost[i];
  p.lifetime = c.lifetime[i];
}

// Four records from r on into entries i ... i + 3.  E by the vector root
// where every sum of squares is inside the plain norms' range (the same
// bits as plain_hypot), else record by record.
__attribute__((target("avx2"))) void load_four(RecordColumns& c, std::size_t i, Particle const* r) {
  __m256d a[4], b[4], d[4];
  for (int j = 0; j < 4; ++j) {
    a[j] = _mm256_loadu_pd(&r[j].mass);
    b[j] = _mm256_loadu_pd(&r[j].xp);
    d[j] = _mm256_loadu_pd(&r[j].Pc);
  }
  transpose(a[0], a[1], a[2], a[3]);  // mass, Q, N, x
  transpose(b[0], b[1], b[2], b[3]);  // xp, y, yp, t
  transpose(d[0], d[1], d[2], d[3]);  // Pc, S_lost, lifetime, the ids
  _mm256_store_pd(c.mass + i, a[0]);
  _mm256_store_pd(c.Q + i, a[1]);
  _mm256_store_pd(c.x + i, a[3]);
  _mm256_store_pd(c.xp + i, b[0]);
  _mm256_store_pd(c.y + i, b[1]);
  _mm256_store_pd(c.yp + i, b[2]);
  _mm256_store_pd(c.t + i, b[3]);
  _mm256_store_pd(c.Pc + i, d[0]);
  _mm256_store_pd(c.S_lost + i, d[1]);
  _mm256_store_pd(c.lifetime + i, d[2]);
  const __m256d s = _mm256_add_pd(_mm256_mul_pd(a[0], a[0]), _mm256_mul_pd(d[0], d[0]));
  const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(0x1p-1000), _CMP_GE_OQ),
                                         _mm256_cmp_pd(s, _mm256_set1_pd(0x1p1000), _CMP_LE_OQ));
  if (_mm256_movemask_pd(in_range) == 0xf) {
    _mm256_store_pd(c.E + i, _mm256_sqrt_pd(s));
  } else {
    for (std::size_t l = 0; l < 4; ++l) c.E[i + l] = ZLV::plain_hypot(r[l].mass, r[l].Pc);
  }
}

// Entries i ... i + 3 into the records from r on: x, xp, y, yp as one row
// of four, t, and S_lost with the lifetime as a pair.
__attribute__((target("avx2"))) void store_four(RecordColumns const& c, std::size_t i, Particle* r) {
  __m256d a = _mm256_load_pd(c.x + i), b = _mm256_load_pd(c.xp + i), d = _mm256_load_pd(c.y + i),
          e = _mm256_load_pd(c.yp + i);
  transpose(a, b, d, e);
  const __m256d rows[4] = {a, b, d, e};
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_pd(&r[j].x, rows[j]);
    r[j].t = c.t[i + j];
    _mm_storeu_pd(&r[j].S_lost, _mm_setr_pd(c.S_lost[i + j], c.lifetime[i + j]));
  }
}

}  // namespace

namespace {
std::atomic<std::uint64_t> next_stamp{1};  // 0: no chunk's
}  // namespace

void RecordColumns::load(Particle* records, std::size_t n) {
  records_ = records;
  n_ = n;
  stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
  std::size_t i = 0;
  if (has_avx2() && fields_in_rows())
    for (; i + 4 <= n; i += 4) load_four(*this, i, records + i);
  for (; i < n; ++i) load_entry(*this, i, records[i]);
  for (; i < padded(); ++i) {
    load_entry(*this, i, records[n - 1]);
    S_lost[i] = 0;
  }
}

void RecordColumns::store() const {
  std::size_t i = 0;
  if (has_avx2() && fields_in_rows())
    for (; i + 4 <= n_; i += 4) store_four(*this, i, records_ + i);
  for (; i < n_; ++i) store_entry(*this, i, records_[i]);
}

Particle RecordColumns::particle(std::size_t i) const {
  Particle p = records_[i];
  store_entry(*this, i, p);
  return p;
}

void RecordColumns::put(std::size_t i, Particle const& p) {
  records_[i] = p;
  stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
  load_entry(*this, i, p);
}
