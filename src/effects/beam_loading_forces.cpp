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

#include "effects/beam_loading.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_fft_halfcomplex.h>
#include <gsl/gsl_fft_real.h>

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
double lin(std::vector<double> const& T, double x) { return lin(T.data(), T.size(), x); }

// Bilinear interpolation on the rows x (mesh points) and columns y (time
// steps), 0 outside the table.
double bil(Mesh2d const& T, double x, double y) {
  if (!mesh_detail::inside(x, T.size1()) || !mesh_detail::inside(y, T.size2())) return 0.0;
  const mesh_detail::AxisWeights ax = mesh_detail::linear(x, T.size1());
  const mesh_detail::AxisWeights ay = mesh_detail::linear(y, T.size2());
  return mesh_detail::sum2(T.data() + ax.first * T.size2() + ay.first, ax, T.size2(), ay, 1);
}

// Cloud-in-cell deposit of q at the fractional node w of the first n nodes.
void deposit(std::vector<double>& H, std::size_t n, double w, double q) {
  if (!(w >= 0 && w <= static_cast<double>(n) - 1)) return;
  const std::size_t i = static_cast<std::size_t>(w);
  if (i + 1 >= n) {
    H[n - 1] += q;
    return;
  }
  const double f = w - static_cast<double>(i);
  H[i] += q * (1 - f);
  H[i + 1] += q * f;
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
// one; and a particle's velocity along the axis.
double lag(Particle const& p) { return p.t; }
double lag(ParticleT const& p) { return -p.Z; }
double beta_z(ParticleT const& p) { return p.Pz / p.get_total_energy(); }

// The selected particles' extent along the lag and the bin of a lag.
struct Extent {
  double lag_min = infinity, lag_max = -infinity;
  double span() const { return lag_max - lag_min; }
  // Fractional bin (0 = head); a bunch of no extent is all in bin 0.
  double bin(double l, std::size_t bin_mask) const {
    const double s = span();
    return s > 0 ? (l - lag_min) * static_cast<double>(bin_mask) / s : 0.0;
  }
};

template <class BUNCH>
Extent extent_of(BUNCH const& bunch, ParticleSelector const& sel) {
  Extent e;
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    auto const& p = bunch.get_particle(i);
    if (!sel(p)) continue;
    const double l = lag(p);
    e.lag_min = std::min(e.lag_min, l);
    e.lag_max = std::max(e.lag_max, l);
  }
  return e;
}

// The charge histogram (pC) of the selected particles on 2 nbin nodes.
template <class BUNCH>
std::vector<double> histogram(BUNCH const& bunch, ParticleSelector const& sel, Extent const& e, std::size_t bin_mask) {
  const std::size_t nbin = bin_mask + 1;
  std::vector<double> H(2 * nbin, 0.0);
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    auto const& p = bunch.get_particle(i);
    if (!sel(p)) continue;
    deposit(H, nbin, e.bin(lag(p), bin_mask), p.Q * p.N / ZLV::pC);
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

// ------------------------------------------------------------ single bunch

template <class BUNCH>
BUNCH BeamLoading::compute_force_(MatrixNd& F, BUNCH const& bunch, double S_mm, double, ParticleSelector const& sel) {
  constexpr bool s_based = std::is_same<BUNCH, Bunch6d>::value;
  const std::size_t n = bunch.size();
  if (n == 0) {
    F = MatrixNd();
    return BUNCH();
  }
  F.resize(n, 3);
  F.set_all(0.0);

  const auto average = bunch.get_average_particle(sel);
  if (sel(average) && std::isnan(t_ref)) {
    if constexpr (s_based)
      t_ref = bunch.get_particle(0).t;
    else
      t_ref = bunch.get_t();
  }
  if (std::isnan(t_ref)) return BUNCH();

  const double dz = Lcell / static_cast<double>(nsub);
  const std::size_t nbin = bin_mask + 1;
  const Extent e = extent_of(bunch, sel);
  std::vector<double> A(2 * nbin, 0.0);
  if (short_range) A = linear_convolution(histogram(bunch, sel, e, bin_mask), wake_samples(e.span()));

  const std::size_t K = G_unloaded.size2();
  double t_mean = 0, y_bunch = 0;
  if constexpr (s_based) {
    t_mean = bunch.get_t_mean();
  } else {
    y_bunch = std::min((bunch.get_t() - t_ref + t_unloaded_injection) / dz, static_cast<double>(K) - 1);
  }
  const double m_bunch = (S_mm - z0) / dz;

  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto const& p = bunch.get_particle(i);
      if (!sel(p)) continue;
      double m, y, phase;
      if constexpr (s_based) {
        m = m_bunch;
        y = std::min((p.t - t_ref + t_unloaded_injection) / dz, static_cast<double>(K) - 1);
        phase = std::cos(omega * (p.t - t_mean));
      } else {
        m = (p.Z - z0) / dz;
        y = y_bunch;
        phase = std::cos(omega * (average.Z - p.Z) / beta_z(p));
      }
      const double G_s = wake_mode ? 0.0 : lin(G_steady, m);
      double G_c = 0;
      if (compensation) {
        const double G1 = y < 0 ? 0.0 : bil(G_unloaded, m, y);
        G_c = G1 - bil(G_unloaded, m, static_cast<double>(K) - 1);
      }
      const double a = lin(A, e.bin(lag(p), bin_mask));
      F[i][2] = phase * p.Q * (G_s + G_c) / 1e6 - p.Q * a / 1e6;
    }
  });
  return BUNCH();
}

// The wake sampled on the bins of a bunch of the given span (time or
// length, mm/c or mm): P[l] = w(l span/bin_mask), 2 nbin values, the upper
// half zero.
std::vector<double> BeamLoading::wake_samples(double span) const {
  const std::size_t nbin = bin_mask + 1;
  const double dz = Lcell / static_cast<double>(nsub);
  const double last = static_cast<double>(wake_function.size1()) - 1;
  std::vector<double> P(2 * nbin, 0.0);
  for (std::size_t l = 0; l < nbin; ++l) {
    const double x = l == 0 || !(span > 0) ? 0.0 : static_cast<double>(l) * span / static_cast<double>(bin_mask) / dz;
    P[l] = lin(wake_function, std::min(x, last));
  }
  return P;
}

// -------------------------------------------------------------------- trains

template <class BEAM>
BEAM BeamLoading::compute_force_(std::valarray<MatrixNd>& F, BEAM const& beam, double S_mm, double dS_mm,
                                 ParticleSelector const& sel) {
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

  const auto average0 = beam[0].get_average_particle(sel);
  if (sel(average0) && std::isnan(t_ref)) {
    if constexpr (s_based)
      t_ref = average0.t;
    else
      t_ref = beam[0].get_t();
  }
  if (std::isnan(t_ref)) return BEAM();

  const double dz = Lcell / static_cast<double>(nsub);
  const std::size_t nbin = bin_mask + 1;
  const double bm = static_cast<double>(bin_mask);
  const std::size_t K = G_unloaded.size2();
  const double M_last = static_cast<double>(wake_function.size1()) - 1;

  struct Record {
    bool active = false;
    Extent e;
    double G_c = 0;       // G_u(t) - G_u(end), V/m
    double G_s = 0;       // steady gradient at the bunch, V/m
    double centre = 0;    // the bunch's centre in bins (steady phase)
    double beta = 1;      // mean velocity along the axis (time-based)
    double head = 0;      // reference of the wakes between bunches: t_max (s) or Z_min (time)
    double charge = 0;    // pC
    std::vector<double> X, Y, Z;
  };
  std::vector<Record> R(nb);

  // First pass: compensation, extents and charge histograms.
  for (std::size_t b = 0; b < nb; ++b) {
    auto const& bunch = beam[b];
    const auto average = bunch.get_average_particle(sel);
    if (!sel(average)) continue;
    Record& r = R[b];
    r.active = true;
    double pos, y;
    if constexpr (s_based) {
      pos = std::max((S_mm - z0) / dz, 0.0);
      y = std::min((average.t - t_ref + t_unloaded_injection) / dz, static_cast<double>(K) - 1);
    } else {
      pos = std::max((average.Z - z0) / dz, 0.0);
      y = std::min((bunch.get_t() - t_ref + t_unloaded_injection) / dz, static_cast<double>(K) - 1);
      r.beta = beta_z(average);
    }
    if (compensation) {
      const double G1 = y < 0 ? 0.0 : bil(G_unloaded, pos, y);
      r.G_c = G1 - bil(G_unloaded, pos, static_cast<double>(K) - 1);
    }
    if (!wake_mode) r.G_s = lin(G_steady, pos);
    r.e = extent_of(bunch, sel);
    r.X = histogram(bunch, sel, r.e, bin_mask);
    r.Y.assign(2 * nbin, 0.0);
    r.Z.assign(nbin, 0.0);
    if constexpr (s_based) {
      r.head = r.e.lag_max;  // t_max
      r.centre = r.e.bin(bunch.get_t_mean(), bin_mask);
      r.charge = bunch.get_total_charge() / ZLV::pC;
    } else {
      r.head = -r.e.lag_max;  // Z_min
      r.centre = r.e.bin(-average.Z, bin_mask);
      r.charge = bunch.get_total_charge(sel) / ZLV::pC;
    }
  }

  // Second pass: the potential of each bunch's bins (V/m per unit charge
  // state, positive decelerating).
  for (std::size_t b = 0; b < nb; ++b) {
    Record& r = R[b];
    if (!r.active) continue;
    const double span = r.e.span();
    if (short_range) r.Y = linear_convolution(r.X, wake_samples(span));
    // The time of bin l behind the bunch's centre, mm/c.
    auto delay = [&](std::size_t l) {
      const double d = (static_cast<double>(l) - r.centre) * span / bm;
      return bin_mask == 0 || !(span > 0) ? 0.0 : (s_based ? d : d / r.beta);
    };
    if (wake_mode) {
      for (std::size_t l = 0; l < nbin; ++l) {
        const double phase = std::cos(omega * (static_cast<double>(l) * (bin_mask == 0 ? 0.0 : span / bm) - span / 2));
        double z = -r.G_c * phase;
        for (std::size_t u = 0; u < nb; ++u) {
          Record const& a = R[u];
          if (!a.active) continue;
          const double distance = s_based ? r.head - a.head : a.head - r.head;
          if (!(distance > 0 && distance < dz * M_last)) continue;
          z += a.charge * lin(wake_function, std::min(distance / dz, M_last)) * phase;
        }
        r.Z[l] += z;
      }
    } else {
      for (std::size_t l = 0; l < nbin; ++l) r.Z[l] = -std::cos(omega * delay(l)) * (r.G_s + r.G_c);
    }
  }

  // Forces, bunch by bunch.
  for (std::size_t c = 0; c < nb; ++c) {
    auto const& bunch = beam[c];
    const std::size_t n = bunch.size();
    if (n == 0) continue;
    F[c].resize(n, 3);
    F[c].set_all(0.0);
    Record const& r = R[c];
    if (!r.active) continue;
    MatrixNd& Fc = F[c];
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto const& p = bunch.get_particle(i);
        if (!sel(p)) continue;
        const double w = r.e.bin(lag(p), bin_mask);
        Fc[i][2] = w < 0 ? 0.0 : -p.Q * (lin(r.Y, w) + lin(r.Z, w)) / 1e6;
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
