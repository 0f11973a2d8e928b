/*
 * Turns the selected particles of one bunch into wake forces through a mesh of c_ nodes. measure
 * copies positions, charges and moments out of the records, bin spreads the moments over the
 * nodes, convolve replaces them in place by potentials, and read_back interpolates these at the
 * particles. The FFTs overwrite moment_ and kernel_, so each convolve needs a new bin and newly
 * filled samples before it. The steps share the node count, so set_nbins belongs before measure,
 * not between them.
 */
#include "effects/wake_convolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_fft_halfcomplex.h>
#include <gsl/gsl_fft_real.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// Position along the bunch (mm) growing from head to tail: t of an s-based
// record (mm/c, a later arrival), minus Z of a time-based one (further back).
inline double coordinate(Particle const& p) { return p.t; }
inline double coordinate(ParticleT const& p) { return -p.Z; }
inline double x_of(Particle const& p) { return p.x; }
inline double x_of(ParticleT const& p) { return p.X; }
inline double y_of(Particle const& p) { return p.y; }
inline double y_of(ParticleT const& p) { return p.Y; }

// Six arrays of 2c values and six of 4c: what one node costs, in bytes.
constexpr std::size_t bytes_per_node = (6 * 2 + 6 * 4) * sizeof(double);

// Particles per chunk of the deposit: enough that the partial moments of all
// chunks stay small beside the bunch (at most 3/8 of a value per particle).
constexpr std::size_t min_chunk = 2048;

}  // namespace

WakeConvolution::WakeConvolution(bool longitudinal, bool separate_planes, std::size_t nbins)
    : longitudinal_(longitudinal), separate_planes_(separate_planes) {
  set_nbins(nbins);
}

void WakeConvolution::set_nbins(std::size_t nbins) {
  // c <= nbins would never end for nbins >= 2^63; anything near that is far
  // beyond memory anyway.
  if (nbins >= (std::size_t(1) << 62))
    ZLV::fail_with("set_nbins(): " + std::to_string(nbins) + " bins cannot be held in memory", std::bad_alloc());
  std::size_t c = 1;
  while (c <= nbins) c *= 2;
  // Checked before the first resize. 64 nodes at 288 bytes each ask for 18432 bytes.
  ZLV::require_memory(c, bytes_per_node, "set_nbins()", "bin nodes");
  for (int m = 0; m < 3; ++m) {
    moment_[m].resize(2 * c);
    kernel_[m].resize(2 * c);
    moment_spectrum_[m].resize(4 * c);
    kernel_spectrum_[m].resize(4 * c);
  }
  // Set last: if a growing resize throws, the old c_ stays and the arrays still cover it.
  c_ = c;
}

// Depends on c_ alone, not on the thread count, which fixes the summation order in bin. 64 nodes
// give chunks of 2048 particles, 1024 nodes give 8192.
std::size_t WakeConvolution::chunk_size() const { return std::max(min_chunk, 8 * c_); }

// A bunch without extent has u_per_mm_ = 0 and lands on node 0. A NaN would fail the comparison
// and come out as the last node, so callers test for it first.
double WakeConvolution::node_of(double coordinate_mm) const {
  const double u = (coordinate_mm - head_) * u_per_mm_;
  const double last = static_cast<double>(c_ - 1);
  return u < last ? u : last;  // the tail may round to just above c - 1
}

double WakeConvolution::node_distance_m(std::size_t k) const {
  // A single node has no spacing, and the formula below would divide by zero.
  if (c_ == 1) return 0.0;
  return static_cast<double>(k) * extent_mm_ / static_cast<double>(c_ - 1) / ZLV::mm_per_m;
}

template <class Bunch>
std::size_t WakeConvolution::measure(Bunch const& bunch, ParticleSelector const& selector, double ox_mm,
                                     double oy_mm) {
  const std::size_t n = bunch.size();
  const std::size_t B = chunk_size(), chunks = (n + B - 1) / B;
  if (coordinate_.size() < n) {  // grows only: no allocation while the bunch keeps its size
    coordinate_.resize(n);
    charge_.resize(n);
    for (auto& m : moment_of_) m.resize(n);
  }
  if (chunk_extent_.size() < chunks) chunk_extent_.resize(chunks);
  // The later steps take their count from here, because the scratch arrays may be longer than this
  // bunch.
  particles_ = n;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        // The inverted infinities are neutral for min and max, so a chunk without accepted
        // particles does not disturb the merged extent.
        ChunkExtent e{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
        const std::size_t i1 = std::min(n, (k + 1) * B);
        for (std::size_t i = k * B; i < i1; ++i) {
          auto const& p = bunch.get_particle(i);
          const double s = coordinate(p);
          // An infinite or NaN position would spoil the extent of the whole bunch. The NaN mark is
          // the only thing written for a skipped particle: its charge and moments may be left from
          // an earlier call, so readers must test the coordinate first.
          if (!accepts(p) || !std::isfinite(s)) {
            coordinate_[i] = NaN;
            continue;
          }
          const double q = p.Q * p.N / ZLV::pC;
          coordinate_[i] = s;
          charge_[i] = p.Q;
          moment_of_[CHARGE][i] = q;
          moment_of_[DIPOLE_X][i] = (x_of(p) - ox_mm) * q;
          moment_of_[DIPOLE_Y][i] = (y_of(p) - oy_mm) * q;
          if (s < e.lo) e.lo = s;
          if (s > e.hi) e.hi = s;
          ++e.count;
        }
        chunk_extent_[k] = e;
      }
    });
  });
  ChunkExtent all{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
  for (std::size_t k = 0; k < chunks; ++k) {
    all.lo = std::min(all.lo, chunk_extent_[k].lo);
    all.hi = std::max(all.hi, chunk_extent_[k].hi);
    all.count += chunk_extent_[k].count;
  }
  head_ = all.count > 0 ? all.lo : 0.0;
  extent_mm_ = all.count > 0 ? all.hi - all.lo : 0.0;
  // With 64 nodes over 12.6 mm this is 5 per mm; without extent it is 0, which avoids a division
  // by zero.
  u_per_mm_ = extent_mm_ > 0 ? static_cast<double>(c_ - 1) / extent_mm_ : 0.0;
  return all.count;
}

void WakeConvolution::bin() {
  const std::size_t n = particles_, c = c_, last = c - 1;
  const std::size_t B = chunk_size(), chunks = (n + B - 1) / B;
  // A transverse-only wake leaves the charge moment out of the deposit and of the convolution.
  const int first = longitudinal_ ? CHARGE : DIPOLE_X;
  // One chunk deposits straight into the moments; several into partial
  // moments [chunk][moment][node], summed below.
  if (chunks > 1 && partial_.size() < chunks * 3 * c) partial_.resize(chunks * 3 * c);
  ZLV::parallel_for(chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      double* m[3];
      // Each chunk owns a block of 3c values, so threads never add to the same node. With c = 64,
      // moment 1 of chunk 2 starts at (2 * 3 + 1) * 64 = 448.
      for (int j = 0; j < 3; ++j) m[j] = chunks > 1 ? &partial_[(k * 3 + j) * c] : moment_[j].data();
      for (int j = first; j < 3; ++j) std::fill(m[j], m[j] + c, 0.0);
      const std::size_t i1 = std::min(n, (k + 1) * B);
      for (std::size_t i = k * B; i < i1; ++i) {
        const double s = coordinate_[i];
        if (std::isnan(s)) continue;
        // At 5 nodes per mm, a particle 1.5 mm behind the head has u = 7.5, so a = 7, w = 0.5 and
        // nodes 7 and 8 get half of each moment.
        const double u = node_of(s);
        const std::size_t a = static_cast<std::size_t>(u);
        const double w = u - static_cast<double>(a);
        if (a < last) {
          for (int j = first; j < 3; ++j) {
            const double v = moment_of_[j][i];
            m[j][a] += v * (1.0 - w);
            m[j][a + 1] += v * w;
          }
        } else {
          // On the last node there is no a + 1 to share with, so it takes the whole moment; a mesh
          // of one node always ends here.
          for (int j = first; j < 3; ++j) m[j][last] += moment_of_[j][i];
        }
      }
    }
  });
  if (chunks > 1) {
    // Split by node rather than by chunk, so each sum is written by one thread.
    ZLV::parallel_for(c, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (int j = first; j < 3; ++j)
        for (std::size_t i = begin; i < end; ++i) {
          double sum = 0;
          for (std::size_t k = 0; k < chunks; ++k) sum += partial_[(k * 3 + j) * c + i];
          moment_[j][i] = sum;
        }
    });
  }
  // The upper half still holds output of the last in-place FFT and must be zero for the padding.
  // With no particles no chunk cleared the lower half either, so the fill starts at 0.
  for (int j = first; j < 3; ++j) std::fill(moment_[j].begin() + (chunks > 0 ? c : 0), moment_[j].end(), 0.0);
}

void WakeConvolution::convolve() {
  const std::size_t c = c_, n = 2 * c;
  // Transforms values in place to GSL's packed half-complex order, then unpacks it into n
  // interleaved complex numbers in out; the input is lost.
  auto spectrum = [n](std::vector<double>& values, std::vector<double>& out) {
    gsl_fft_real_radix2_transform(values.data(), 1, n);
    gsl_fft_halfcomplex_radix2_unpack(values.data(), out.data(), 1, n);
  };
  const int first = longitudinal_ ? CHARGE : DIPOLE_X;
  const int kernels = separate_planes_ ? 3 : 2;
  double w0[3] = {0.0, 0.0, 0.0};  // the samples at distance 0
  for (int j = first; j < kernels; ++j) {
    // Must be read before the transform below overwrites the samples.
    w0[j] = kernel_[j][0];
    std::fill(kernel_[j].begin() + c, kernel_[j].end(), 0.0);
    spectrum(kernel_[j], kernel_spectrum_[j]);
  }
  for (int j = first; j < 3; ++j) {
    std::vector<double>& z = moment_spectrum_[j];
    const int k = j == DIPOLE_Y && !separate_planes_ ? DIPOLE_X : j;
    std::vector<double> const& w = kernel_spectrum_[k];
    // The head node feels only itself: its potential is known exactly, and is
    // kept so (0 for a transverse wake) rather than left to FFT rounding.
    const double head = moment_[j][0] * w0[k];
    spectrum(moment_[j], z);
    for (std::size_t i = 0; i < n; ++i) {
      // Both parts need the old z, so neither is stored until both are computed.
      const double re = z[2 * i] * w[2 * i] - z[2 * i + 1] * w[2 * i + 1];
      const double im = z[2 * i] * w[2 * i + 1] + z[2 * i + 1] * w[2 * i];
      z[2 * i] = re;
      z[2 * i + 1] = im;
    }
    // This GSL call includes the factor 1/n, so no scaling follows.
    gsl_fft_complex_radix2_inverse(z.data(), 1, n);
    // Nodes from c on hold the part of the convolution past the tail and are dropped. For c = 2,
    // moments 1, 2 and samples 3, 4 give 3, 10, 8: the 8 is discarded, whereas without padding it
    // would wrap onto node 0.
    for (std::size_t i = 0; i < c; ++i) moment_[j][i] = z[2 * i];
    moment_[j][0] = head;
  }
}

// Uses the same node and weight as the deposit, so F needs particles_ rows in the order measure
// saw them.
void WakeConvolution::read_back(MatrixNd& F) const {
  const std::size_t n = particles_, last = c_ - 1;
  double* rows = F.data();
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = rows + 3 * i;
      const double s = coordinate_[i];
      if (std::isnan(s)) {
        row[0] = row[1] = row[2] = 0.0;
        continue;
      }
      const double u = node_of(s);
      const std::size_t a = static_cast<std::size_t>(u);
      const double w = u - static_cast<double>(a);
      auto V = [&](int j) {
        std::vector<double> const& m = moment_[j];
        return a < last ? m[a] * (1.0 - w) + m[a + 1] * w : m[last];
      };
      const double Q = charge_[i];
      // The division takes V/m to MeV/m: Q = -1 in a potential of 2e6 V/m gives +2 MeV/m.
      row[0] = -Q * V(DIPOLE_X) / 1e6;
      row[1] = -Q * V(DIPOLE_Y) / 1e6;
      row[2] = longitudinal_ ? -Q * V(CHARGE) / 1e6 : 0.0;
    }
  });
}

// The body of measure is in this source file, so both bunch types are instantiated for the callers
// of compute_forces.
template std::size_t WakeConvolution::measure(Bunch6d const&, ParticleSelector const&, double, double);
template std::size_t WakeConvolution::measure(Bunch6dT const&, ParticleSelector const&, double, double);
