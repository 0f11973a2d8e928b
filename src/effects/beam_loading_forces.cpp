// The forces of BeamLoading on single bunches and trains (see the header).
//
// Sign convention, one for every form: the force on a particle of charge Q
// is Q times the field it sees, in MeV/m.  The beam-induced steady gradient
// G_steady is negative for a positive current, so it decelerates; the
// compensation term Q (G_u(t) - G_u(end)) is negative while the structure
// fills; the wakes (V/m per pC, positive for a decelerating wake) enter as
// -Q q w.  A train bunch and a single bunch see the same terms.
//
// Bunch profiles: the selected particles are binned from head to tail on
// nbin = bin_mask + 1 bins spanning the bunch (s-based: arrival time t,
// earliest in bin 0; time-based: position Z, largest in bin 0; a bunch of no
// extent has all its charge in bin 0), and the wake inside the bunch is the
// linear convolution of the charge histogram (pC) with the wake function
// sampled at the bin spacing, by radix-2 FFTs of length 2 nbin.
//
// Work per call: one parallel pass over the particle records gathers the
// bunch's extent and means and a compact copy of what the later passes need
// (the lag, Q, the charge), held in the force matrix itself, a row per
// record; the histogram and the force rows are then made from that copy
// (rather than by the effect frame's per-particle loop, which would read the
// records once more: they are large, and a pass over them costs about as
// much as a drift).  The passes run on blocks of a fixed size whose partial
// sums are combined in block order, so the forces do not depend on the
// thread count.

#include "effects/beam_loading.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_fft_halfcomplex.h>
#include <gsl/gsl_fft_real.h>

#include "beam/kahan_sum.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Linear interpolation at the fractional node x of n nodes: 0 outside
// [0, n - 1] (a NaN included), the last node alone at x = n - 1.
double lin(double const* T, std::size_t n, double x) {
  if (!mesh_detail::inside(x, n)) return 0.0;
  const mesh_detail::AxisWeights a = mesh_detail::linear(x, n);
  return mesh_detail::sum1(T + a.first, a, 1);
}
double lin(Mesh1d const& T, double x) { return lin(T.data(), T.size1(), x); }

// The fractional node of the structure's mesh of n nodes at the fractional
// position x: a position beyond an end by no more than 1e-9 of the
// structure's length reads the end node.  An element is as long as its
// structure only to rounding (Ncells cells of psi/k each against the
// element's length in m), and the kick at its exit would otherwise read the
// zero beyond the last node and lose the exit's share of the field.
double on_structure(double x, std::size_t n) {
  const double last = static_cast<double>(n) - 1, slack = 1e-9 * last;
  if (x < 0 && x >= -slack) return 0.0;
  if (x > last && x <= last + slack) return last;
  return x;
}

// Bilinear interpolation on the rows x (mesh points) and columns y (time
// steps), 0 outside the table.
double bil(Mesh2d const& T, double x, double y) {
  if (!mesh_detail::inside(x, T.size1()) || !mesh_detail::inside(y, T.size2())) return 0.0;
  const mesh_detail::AxisWeights ax = mesh_detail::linear(x, T.size1());
  const mesh_detail::AxisWeights ay = mesh_detail::linear(y, T.size2());
  return mesh_detail::sum2(T.data() + ax.first * T.size2() + ay.first, ax, T.size2(), ay, 1);
}

// A[k] = sum_{j <= k} H[j] P[k - j] for k < nbin (H, P: 2 nbin values, the
// upper half zero), the rest 0.
std::vector<double> linear_convolution(std::vector<double> H, std::vector<double> P) {
  const std::size_t L = H.size(), nbin = L / 2;
  gsl_fft_real_radix2_transform(H.data(), 1, L);
  gsl_fft_real_radix2_transform(P.data(), 1, L);
  std::vector<double> h(2 * L), p(2 * L);
  gsl_fft_halfcomplex_radix2_unpack(H.data(), h.data(), 1, L);
  gsl_fft_halfcomplex_radix2_unpack(P.data(), p.data(), 1, L);
  for (std::size_t k = 0; k < L; ++k) {
    const double re = h[2 * k] * p[2 * k] - h[2 * k + 1] * p[2 * k + 1];
    const double im = h[2 * k] * p[2 * k + 1] + h[2 * k + 1] * p[2 * k];
    h[2 * k] = re;
    h[2 * k + 1] = im;
  }
  gsl_fft_complex_radix2_inverse(h.data(), 1, L);
  std::vector<double> A(L, 0.0);
  for (std::size_t k = 0; k < nbin; ++k) A[k] = h[2 * k];
  return A;
}

// The coordinate along which a bunch is binned, growing from head to tail:
// the arrival time t (mm/c) of an s-based particle, -Z (mm) of a time-based
// one; and a time-based particle's velocity along the axis.
double lag(Particle const& p) { return p.t; }
double lag(ParticleT const& p) { return -p.Z; }
double beta_z(ParticleT const& p) { return p.Pz / p.get_total_energy(); }

// The selected particles' extent along the lag and the bin of a lag.
struct Extent {
  double lag_min = infinity, lag_max = -infinity;
  double span() const { return lag_max - lag_min; }
  bool any() const { return lag_min <= lag_max; }  // a selected record
  // Fractional bin (0 = head); a bunch of no extent is all in bin 0.
  double bin(double l, std::size_t bin_mask) const {
    const double s = span();
    return s > 0 ? (l - lag_min) * static_cast<double>(bin_mask) / s : 0.0;
  }
};

// The bin of a selected record's lag, in [0, bin_mask] (the extent holds
// every selected record; the bounds absorb the rounding of the last one,
// and a lag that is no number, which no extent holds, gives bin 0).
struct Binning {
  double lag_min, scale, last;
  Binning(Extent const& e, std::size_t bin_mask)
      : lag_min(e.lag_min), scale(e.span() > 0 ? static_cast<double>(bin_mask) / e.span() : 0.0),
        last(static_cast<double>(bin_mask)) {}
  double operator()(double l) const {
    const double x = (l - lag_min) * scale;
    return x >= 0 ? std::min(x, last) : 0.0;
  }
};

constexpr std::size_t block_records = 8192;

// A parallel reduction on blocks of `block` items (item order inside a
// block, block order between blocks).
template <class State, class Add, class Merge>
State reduce_blocks(std::size_t n, std::size_t block, State const& zero, Add&& add, Merge&& merge) {
  const std::size_t blocks = (n + block - 1) / block;
  std::vector<State> partial(blocks, zero);
  ZLV::parallel_for(blocks, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t last = std::min(n, (k + 1) * block);
      for (std::size_t i = k * block; i < last; ++i) add(partial[k], i);
    }
  });
  State total = zero;
  for (State const& p : partial) merge(total, p);
  return total;
}

void merge_sum(KahanSum& total, KahanSum const& part) {
  total.add(part.sum);
  total.add(-part.compensation);
}

// What a particle record contributes to the later passes: its lag, its
// charge state Q (e; NaN marks a record the selector rejects) and its
// charge q (pC), three doubles per record, kept in the record's own row of
// the force matrix until the force overwrites it.
struct Compact {
  double* v;
  explicit Compact(double* rows) : v(rows) {}
  void set(std::size_t i, double lag, double Q, double q) {
    v[3 * i] = lag;
    v[3 * i + 1] = Q;
    v[3 * i + 2] = q;
  }
  double lag(std::size_t i) const { return v[3 * i]; }
  double Q(std::size_t i) const { return v[3 * i + 1]; }
  double q(std::size_t i) const { return v[3 * i + 2]; }
  // Once the charge is binned (histogram), the third value is the bin coordinate.

  double bin(std::size_t i) const { return v[3 * i + 2]; }
  bool selected(std::size_t i) const { return !std::isnan(v[3 * i + 1]); }
};
constexpr double rejected = std::numeric_limits<double>::quiet_NaN();

// What the forces need to know of a bunch, gathered in one pass: the extent
// of the selected particles, their mean particle (when asked for, or when
// the selector is not the plain one, which accepts any mean record), the
// N-weighted mean time of the alive ones (s-based), and the compact records.
// The mean record is the bunch's own average particle: a time-based one
// carries the mean emission and absorption times too, which selectors may
// test (a volume marks the records inside an element by t0).
template <class BUNCH>
struct Scan {
  using Record = std::decay_t<decltype(std::declval<BUNCH const&>().get_particle(0))>;
  Extent e;
  Record average;
  bool average_selected = true;
  double t_mean = 0;

  Scan(BUNCH const& bunch, ParticleSelector const& sel, bool need_mean, bool need_t_mean, double* rows) {
    constexpr bool s_based = std::is_same<BUNCH, Bunch6d>::value;
    const bool mean = need_mean || typeid(sel) != typeid(ParticleSelector);
    struct State {
      Extent e;
      std::size_t count = 0;
      KahanSum f[9];
      KahanSum tN, N;
      double t0 = 0, t1 = 0;  // time-based: plain sums, as the bunch's average (infinite by default)
    };
    Compact compact(rows);
    auto add = [&](State& st, std::size_t i, auto&& accepts) {
      auto const& p = bunch.get_particle(i);
      if constexpr (s_based) {
        if (need_t_mean && p.is_valid()) {
          st.tN += p.t * p.N;
          st.N += p.N;
        }
      }
      const double l = lag(p);
      if (!accepts(p)) {
        compact.set(i, l, rejected, 0.0);
        return;
      }
      compact.set(i, l, p.Q, p.Q * p.N / ZLV::pC);
      st.e.lag_min = std::min(st.e.lag_min, l);
      st.e.lag_max = std::max(st.e.lag_max, l);
      if (!mean) return;
      ++st.count;
      if constexpr (s_based) {
        const double v[9] = {p.mass, p.Q, p.N, p.x, p.xp, p.y, p.yp, p.t, p.Pc};
        for (int k = 0; k < 9; ++k) st.f[k] += v[k];
      } else {
        const double v[9] = {p.mass, p.Q, p.N, p.X, p.Px, p.Y, p.Py, p.Z, p.Pz};
        for (int k = 0; k < 9; ++k) st.f[k] += v[k];
        st.t0 += p.t0;
        st.t1 += p.t1;
      }
    };
    auto merge = [](State& t, State const& p) {
      t.e.lag_min = std::min(t.e.lag_min, p.e.lag_min);
      t.e.lag_max = std::max(t.e.lag_max, p.e.lag_max);
      t.count += p.count;
      for (int k = 0; k < 9; ++k) merge_sum(t.f[k], p.f[k]);
      merge_sum(t.tN, p.tN);
      merge_sum(t.N, p.N);
      t.t0 += p.t0;
      t.t1 += p.t1;
    };
    State total;
    ZLV::with_selector(sel, [&](auto&& accepts) {
      total = reduce_blocks(
          bunch.size(), block_records, State(), [&](State& st, std::size_t i) { add(st, i, accepts); }, merge);
    });
    e = total.e;
    if constexpr (s_based) t_mean = total.N.sum != 0 ? total.tN.sum / total.N.sum : 0.0;
    if (!mean) return;
    // The mean record: the means of mass, Q, N and the six coordinates (and
    // of t0, t1 time-based), the other fields at their defaults (those of a
    // record of zero mass to momentum without a selected particle).
    average = Record();
    average.mass = average.Q = average.N = 0;
    double m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (total.count > 0)
      for (int k = 0; k < 9; ++k) m[k] = total.f[k].sum / static_cast<double>(total.count);
    average.mass = m[0];
    average.Q = m[1];
    average.N = m[2];
    if constexpr (s_based) {
      average.x = m[3], average.xp = m[4], average.y = m[5], average.yp = m[6], average.t = m[7], average.Pc = m[8];
    } else {
      average.X = m[3], average.Px = m[4], average.Y = m[5], average.Py = m[6], average.Z = m[7], average.Pz = m[8];
      if (total.count > 0) {
        average.t0 = total.t0 / static_cast<double>(total.count);
        average.t1 = total.t1 / static_cast<double>(total.count);
      }
    }
    average_selected = sel(average);
  }
};

// Linear interpolation on the first n nodes at x in [0, n - 1] (the caller
// tests the range): the hot loops' form of lin.
inline double lin_inside(double const* T, std::size_t n, double x) {
  const std::size_t i = static_cast<std::size_t>(x);
  if (i + 1 >= n) return T[n - 1];
  const double f = x - static_cast<double>(i);
  return (1 - f) * T[i] + f * T[i + 1];
}

// The charge histogram (pC) of the selected records on 2 nbin nodes.  Each
// run of records is first turned into bins and charges (a rejected record
// deposits nothing at bin 0), then deposited into four interleaved copies
// of the histogram, so that neighbouring records, which often fall into the
// same bins, do not wait for each other's additions.  A record in the last
// bin puts nothing into the one after it: the upper half of the histogram,
// zero for the linear convolution, is cleared at the end.
std::vector<double> histogram(double const* records, std::size_t n, Extent const& e, std::size_t bin_mask) {
  const std::size_t nbin = bin_mask + 1, L = 2 * nbin;
  const Binning binning(e, bin_mask);
  const std::size_t block = std::max(block_records, 32 * nbin), blocks = (n + block - 1) / block;
  std::vector<double> partial(blocks * 4 * L, 0.0);
  constexpr std::size_t run = 256;
  ZLV::parallel_for(blocks, [&](std::size_t, std::size_t b, std::size_t e_) {
    double w[run], q[run];
    for (std::size_t k = b; k < e_; ++k) {
      double* const H4 = partial.data() + k * 4 * L;
      const std::size_t end = std::min(n, (k + 1) * block);
      for (std::size_t first = k * block; first < end; first += run) {
        const std::size_t m = std::min(run, end - first);
        for (std::size_t i = 0; i < m; ++i) {
          double const* const r = records + 3 * (first + i);
          const bool selected = !std::isnan(r[1]);
          w[i] = selected ? binning(r[0]) : 0.0;
          q[i] = selected ? r[2] : 0.0;
        }
        for (std::size_t i = 0; i < m; ++i) {
          double* const h = H4 + (i % 4) * L;
          const std::size_t j = static_cast<std::size_t>(w[i]);
          const double f = w[i] - static_cast<double>(j);
          h[j] += q[i] * (1 - f);
          h[j + 1] += q[i] * f;
        }
      }
    }
  });
  std::vector<double> H(L, 0.0);
  for (std::size_t k = 0; k < blocks; ++k) {
    double const* const p = partial.data() + k * 4 * L;
    for (std::size_t m = 0; m < nbin; ++m) H[m] += ((p[m] + p[L + m]) + (p[2 * L + m] + p[3 * L + m]));
  }
  return H;
}

}  // namespace

// ------------------------------------------------------------ virtual slots

Bunch6d BeamLoading::compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                                   ParticleSelector const& selector) {
  return compute_force_(F, bunch, S_mm, dS_mm, selector);
}

Bunch6dT BeamLoading::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                                    ParticleSelector const& selector) {
  return compute_force_(F, bunch, 0.0, dt_mm, selector);
}

Beam BeamLoading::compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                                ParticleSelector const& selector) {
  return compute_force_(F, beam, S_mm, dS_mm, selector);
}

BeamT BeamLoading::compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                                 ParticleSelector const& selector) {
  return compute_force_(F, beam, 0.0, dt_mm, selector);
}

// The wake a charge x steps of dz behind a source sees (V/m per pC), x > 0,
// the table's last sample beyond it.  Sample 0 holds the source's own term
// W(0+)/2; just behind the source the wake is W(0+), twice that, so that a
// charge trailing by less than one step is interpolated between W(0+) and
// sample 1 (the field a charge leaves is the one it sees, doubled: the
// energy it loses is the energy it leaves in the structure).
double BeamLoading::wake_behind(double x) const {
  const std::size_t M = wake_function.size1();
  if (M == 0) return 0.0;
  const double W0 = 2 * wake_function(std::size_t(0));
  if (M == 1) return W0;
  x = std::min(x, static_cast<double>(M - 1));
  if (x < 1) return (1 - x) * W0 + x * wake_function(std::size_t(1));
  return lin(wake_function, x);
}

// The wake sampled on the bins of a bunch of the given span (time or
// length, mm/c or mm): P[0] the self term, P[l] = w(l span/bin_mask) behind,
// 2 nbin values, the upper half zero.
std::vector<double> BeamLoading::wake_samples(double span) const {
  const std::size_t nbin = bin_mask + 1;
  const double dz = Lcell / static_cast<double>(nsub);
  std::vector<double> P(2 * nbin, 0.0);
  P[0] = lin(wake_function, 0.0);
  for (std::size_t l = 1; l < nbin; ++l)
    P[l] = span > 0 ? wake_behind(static_cast<double>(l) * span / static_cast<double>(bin_mask) / dz) : P[0];
  return P;
}

// ------------------------------------------------------------ single bunch

template <class BUNCH>
BUNCH BeamLoading::compute_force_(MatrixNd& F, BUNCH const& bunch, double S_mm, double, ParticleSelector const& sel) {
  constexpr bool s_based = std::is_same<BUNCH, Bunch6d>::value;
  const std::size_t n = bunch.size();
  if (n == 0) {
    ZLV::shape_force(F, 0);
    return BUNCH();
  }

  const bool phased = !wake_mode || compensation;  // the steady or compensation terms
  ZLV::shape_force(F, n);  // every row holds its record's compact copy, then its force
  const Scan<BUNCH> scan(bunch, sel, !s_based && phased, phased, F.data());
  const Compact compact(F.data());
  if (scan.average_selected && std::isnan(t_ref)) {
    if constexpr (s_based)
      t_ref = bunch.get_particle(0).t;
    else
      t_ref = bunch.get_t();
  }
  if (std::isnan(t_ref)) {
    ZLV::zero_force(F, n);
    return BUNCH();
  }

  const double dz = Lcell / static_cast<double>(nsub);
  const std::size_t nbin = bin_mask + 1;
  const Extent e = scan.e;
  std::vector<double> A(2 * nbin, 0.0);
  if (short_range) A = linear_convolution(histogram(F.data(), n, e, bin_mask), wake_samples(e.span()));

  // The phase cos(omega (t - t_mean)) (s-based) or cos(omega (Z_mean - Z)/
  // beta_z) (time-based) of the particle relative to its bunch multiplies
  // the steady and the compensation terms.
  const double K_last = static_cast<double>(G_unloaded.size2()) - 1;
  const double m_bunch = on_structure((S_mm - z0) / dz, G_steady.size1());
  double G_s_bunch = 0, G2_bunch = 0, y_bunch = 0, Z_mean = 0;
  if constexpr (s_based) {
    if (!wake_mode) G_s_bunch = lin(G_steady, m_bunch);
    if (compensation) G2_bunch = bil(G_unloaded, m_bunch, K_last);
  } else {
    y_bunch = std::min((bunch.get_t() - t_ref + t_unloaded_injection) / dz, K_last);
    Z_mean = scan.average.Z;
  }
  const double t_mean = scan.t_mean;
  const Binning binning(e, bin_mask);
  double* const rows = F.data();

  if (!phased) {
    // The bunch's own wake alone: F_z = -Q A(bin).
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      double const* const a = A.data();
      for (std::size_t i = begin; i < end; ++i) {
        double* const f = rows + 3 * i;
        const double Q = f[1], x = binning(f[0]);
        const double wake = short_range ? lin_inside(a, nbin, x) : 0.0;
        f[0] = f[1] = 0.0;
        f[2] = std::isnan(Q) ? 0.0 : -Q * wake / 1e6;
      }
    });
    return BUNCH();
  }
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* const f = rows + 3 * i;
      const bool selected = compact.selected(i);
      const double lag_i = compact.lag(i), Q = compact.Q(i);
      f[0] = f[1] = f[2] = 0.0;
      if (!selected) continue;
      // (G_s + G_u(t) - G_u(end)) times the phase, V/m
      double phase, G_s, G2, m, y;
      if constexpr (s_based) {
        m = m_bunch;
        y = std::min((lag_i - t_ref + t_unloaded_injection) / dz, K_last);
        phase = std::cos(omega * (lag_i - t_mean));
        G_s = G_s_bunch;
        G2 = G2_bunch;
      } else {
        auto const& p = bunch.get_particle(i);
        m = on_structure((p.Z - z0) / dz, G_steady.size1());
        y = y_bunch;
        phase = std::cos(omega * (Z_mean - p.Z) / beta_z(p));
        G_s = wake_mode ? 0.0 : lin(G_steady, m);
        G2 = compensation ? bil(G_unloaded, m, K_last) : 0.0;
      }
      const double G1 = compensation && y >= 0 ? bil(G_unloaded, m, y) : 0.0;
      const double field = phase * (G_s + (compensation ? G1 - G2 : 0.0));
      const double a = short_range ? lin_inside(A.data(), nbin, binning(lag_i)) : 0.0;
      f[2] = Q * field / 1e6 - Q * a / 1e6;
    }
  });
  return BUNCH();
}

// -------------------------------------------------------------------- trains

template <class BEAM>
BEAM BeamLoading::compute_force_(std::valarray<MatrixNd>& F, BEAM const& beam, double S_mm, double dS_mm,
                                 ParticleSelector const& sel) {
  using BUNCH = typename BEAM::value_type;
  constexpr bool s_based = std::is_same<BEAM, Beam>::value;
  const std::size_t nb = beam.size();
  F.resize(nb);
  for (std::size_t b = 0; b < nb; ++b) F[b] = MatrixNd();
  if (nb == 0) return BEAM();
  if (nb == 1) {
    if constexpr (s_based)
      compute_force(F[0], beam[0], S_mm, dS_mm, sel);
    else
      compute_force(F[0], beam[0], dS_mm, sel);
    return BEAM();
  }

  struct Record {
    bool active = false;
    Extent e;
    double G_c = 0;     // G_u(t) - G_u(end), V/m
    double G_s = 0;     // steady gradient at the bunch, V/m
    double centre = 0;  // the bunch's mean in bins (steady phase)
    double beta = 1;    // mean velocity along the axis (time-based)
    double arrival = 0;  // reference of the wakes between bunches: t_max (s) or t - Z_min (time), mm/c
    double charge = 0;  // pC
    std::vector<double> X, Y, Z;
  };
  std::vector<Record> R(nb);

  // First pass: the means, extents and charge histograms; t_ref from the
  // first bunch.
  const double dz = Lcell / static_cast<double>(nsub);
  const std::size_t nbin = bin_mask + 1;
  const double bm = static_cast<double>(bin_mask);
  const double K_last = static_cast<double>(G_unloaded.size2()) - 1;
  const double M_last = static_cast<double>(wake_function.size1()) - 1;
  for (std::size_t b = 0; b < nb; ++b) {
    BUNCH const& bunch = beam[b];
    Record& r = R[b];
    ZLV::shape_force(F[b], bunch.size());  // the compact copy, then the force
    const Scan<BUNCH> scan(bunch, sel, true, true, F[b].data());
    if (b == 0 && scan.average_selected && std::isnan(t_ref)) {
      if constexpr (s_based)
        t_ref = scan.average.t;
      else
        t_ref = bunch.get_t();
    }
    if (std::isnan(t_ref)) {
      F[0] = MatrixNd();
      return BEAM();
    }
    // A bunch without a selected record takes no part (its mean record is
    // then the zero record, which a selector may accept).
    if (!scan.average_selected || !scan.e.any()) continue;
    auto const& average = scan.average;
    r.active = true;
    double pos, y;
    if constexpr (s_based) {
      pos = on_structure(std::max((S_mm - z0) / dz, 0.0), G_steady.size1());
      y = std::min((average.t - t_ref + t_unloaded_injection) / dz, K_last);
    } else {
      pos = on_structure(std::max((average.Z - z0) / dz, 0.0), G_steady.size1());
      y = std::min((bunch.get_t() - t_ref + t_unloaded_injection) / dz, K_last);
      r.beta = beta_z(average);
    }
    if (compensation) {
      const double G1 = y < 0 ? 0.0 : bil(G_unloaded, pos, y);
      r.G_c = G1 - bil(G_unloaded, pos, K_last);
    }
    if (!wake_mode) r.G_s = lin(G_steady, pos);
    r.e = scan.e;
    r.X = histogram(F[b].data(), bunch.size(), r.e, bin_mask);
    r.Y.assign(2 * nbin, 0.0);
    r.Z.assign(nbin, 0.0);
    if constexpr (s_based) {
      r.arrival = r.e.lag_max;  // t_max
      r.centre = r.e.bin(scan.t_mean, bin_mask);
      r.charge = bunch.get_total_charge() / ZLV::pC;
    } else {
      r.arrival = bunch.get_t() + r.e.lag_max;  // t - Z_min
      r.centre = r.e.bin(-average.Z, bin_mask);
      r.charge = bunch.get_total_charge(sel) / ZLV::pC;
    }
  }

  // The bunches whose wakes the others see, by their arrival and charge.
  // s-based, the bunches of the train at this step.  Time-based, a bunch that
  // has crossed the structure and left it (or left the volume) has left its
  // wake behind in it all the same: the structure keeps the arrival and the
  // charge (the largest in magnitude seen) of every bunch that was inside it
  // during this run, a run being the calls whose time does not go back, on a
  // train of the same number of bunches.
  std::vector<double> arrival(nb, std::numeric_limits<double>::quiet_NaN()), charge(nb, 0.0);
  if constexpr (s_based) {
    for (std::size_t b = 0; b < nb; ++b)
      if (R[b].active) arrival[b] = R[b].arrival, charge[b] = R[b].charge;
  } else {
    const double now = beam[0].get_t();
    if (train_arrival.size() != nb || !(now >= train_clock)) {
      train_arrival.assign(nb, std::numeric_limits<double>::quiet_NaN());
      train_charge.assign(nb, 0.0);
    }
    train_clock = now;
    for (std::size_t b = 0; b < nb; ++b)
      if (R[b].active) {
        train_arrival[b] = R[b].arrival;
        if (std::fabs(R[b].charge) > std::fabs(train_charge[b])) train_charge[b] = R[b].charge;
      }
    arrival = train_arrival;
    charge = train_charge;
  }

  // Second pass: the potential of each bunch's bins (V/m per unit charge
  // state, positive decelerating).
  std::vector<double> train;  // q_u w(distance) of each earlier bunch u, V/m
  train.reserve(nb);
  for (std::size_t b = 0; b < nb; ++b) {
    Record& r = R[b];
    if (!r.active) continue;
    const double span = r.e.span();
    const double bin_width = bin_mask == 0 || !(span > 0) ? 0.0 : span / bm;  // mm/c or mm
    if (short_range) r.Y = linear_convolution(r.X, wake_samples(span));
    if (wake_mode) {
      // The wakes of the other bunches depend on the bunch heads alone, not
      // on the bin: looked up once per bunch pair.
      train.clear();
      for (std::size_t u = 0; u < nb; ++u) {
        const double distance = r.arrival - arrival[u];  // NaN for a bunch never inside
        if (!(distance > 0 && distance < dz * M_last)) continue;
        train.push_back(charge[u] * wake_behind(distance / dz));
      }
      for (std::size_t l = 0; l < nbin; ++l) {
        const double phase = std::cos(omega * (static_cast<double>(l) * bin_width - span / 2));
        double z = -r.G_c * phase;
        for (const double w : train) z += w * phase;
        r.Z[l] += z;
      }
    } else {
      // Bin l lies (l - centre) bins behind the bunch's mean.
      for (std::size_t l = 0; l < nbin; ++l) {
        const double behind = (static_cast<double>(l) - r.centre) * bin_width;
        r.Z[l] = -std::cos(omega * (s_based ? behind : behind / r.beta)) * (r.G_s + r.G_c);
      }
    }
  }

  // Forces, bunch by bunch.
  for (std::size_t c = 0; c < nb; ++c) {
    const std::size_t n = beam[c].size();
    if (n == 0) continue;
    Record const& r = R[c];
    if (!r.active) {
      ZLV::zero_force(F[c], n);
      continue;
    }
    double* const rows = F[c].data();
    const Compact compact(rows);
    const Binning binning(r.e, bin_mask);
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* const f = rows + 3 * i;
        const bool selected = compact.selected(i);
        const double w = binning(compact.lag(i)), Q = compact.Q(i);
        f[0] = f[1] = f[2] = 0.0;
        if (!selected) continue;
        f[2] = -Q * (lin_inside(r.Y.data(), nbin, w) + lin_inside(r.Z.data(), nbin, w)) / 1e6;
      }
    });
  }
  return BEAM();
}

template Bunch6d BeamLoading::compute_force_(MatrixNd&, Bunch6d const&, double, double, ParticleSelector const&);
template Bunch6dT BeamLoading::compute_force_(MatrixNd&, Bunch6dT const&, double, double, ParticleSelector const&);
template Beam BeamLoading::compute_force_(std::valarray<MatrixNd>&, Beam const&, double, double,
                                          ParticleSelector const&);
template BeamT BeamLoading::compute_force_(std::valarray<MatrixNd>&, BeamT const&, double, double,
                                           ParticleSelector const&);
