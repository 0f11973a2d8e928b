#ifndef ZELVO_BEAM_BUNCH_RECORDS_HPP
#define ZELVO_BEAM_BUNCH_RECORDS_HPP

// Bookkeeping shared by the s-based and the time-based bunch over their
// vectors of records (Particle or ParticleT): appending, spins and the removal
// of lost records.  A record type R offers is_valid(), Sx, Sy, Sz and
// anomalous_magnetic_moment.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gsl/gsl_rng.h>

#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "beam/particle_t.hpp"
#include "beam/safe_norms.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace ZLV {
namespace bunch_records {

// Particle identifier from a matrix column: truncated toward zero and clamped
// to the 32-bit range; NaN gives 0 (a plain cast is undefined there).
inline std::int32_t id_from_double(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

// Appends copies of all records of from (which may be to itself).
template <class R>
void append(std::vector<R>& to, std::vector<R> const& from) {
  if (&from == &to) {
    // insert() from the vector's own range is undefined: size it first and
    // copy the original records, which stay at the front.
    const std::size_t n = to.size();
    to.reserve(2 * n);
    std::copy_n(to.begin(), n, std::back_inserter(to));
    return;
  }
  to.insert(to.end(), from.begin(), from.end());
}

// Explicit spins: M has 3 columns and one row per alive record, or a single
// row for all; a row longer than 1 is cut to unit length, a shorter one kept.
// Every alive record gets the moment a.  Any other shape prints
// "<caller>() requires ..." on ZLV::error(), throws ZLV::ValueError and
// changes nothing.
template <class R>
void set_spins(std::vector<R>& records, double a, MatrixNd const& M, char const* caller) {
  const std::size_t n = static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](R const& p) { return p.is_valid(); }));
  if (M.empty() || M.columns() != 3 || !(M.rows() == n || (n > 0 && M.rows() == 1)))
    ZLV::fail_value(std::string(caller) +
                    "() requires a 3-column matrix with as many rows as particles in the bunch as its input");
  const bool one_row = M.rows() == 1;
  std::size_t k = 0;
  for (R& p : records) {
    if (!p.is_valid()) continue;
    double const* r = M[one_row ? 0 : k++];
    StaticVector<3> s(r[0], r[1], r[2]);
    const double length = norm(s);
    if (length > 1) s /= length;
    p.Sx = s[0];
    p.Sy = s[1];
    p.Sz = s[2];
    p.anomalous_magnetic_moment = a;
  }
}

// Random spins: a fraction P (clamped to [0, 1]) of the alive records point
// along (x, y, z), the others are spread uniformly over the sphere.  Per
// record, from ZLV::rng on the calling thread: u1 for the azimuth, u2 against
// P, and u3 for the polar cosine when u2 >= P.  A NaN moment a only sets the
// moments to NaN and draws nothing.
template <class R>
void draw_spins(std::vector<R>& records, double a, double P, double x, double y, double z) {
  if (std::isnan(a)) {
    for (R& p : records)
      if (p.is_valid()) p.anomalous_magnetic_moment = a;
    return;
  }
  const double r = ZLV::hypot3(x, y, z);
  const double theta = r > 0 ? std::acos(z / r) : 0.0;
  const double phi = std::atan2(y, x);
  const Rotation R_dir = rotation_between_directions(StaticVector<2>(0.0, 0.0), StaticVector<2>(theta, phi));
  P = std::clamp(P, 0.0, 1.0);
  for (R& p : records) {
    if (!p.is_valid()) continue;
    p.anomalous_magnetic_moment = a;
    const double A = ZLV::two_pi * gsl_rng_uniform(ZLV::rng);
    const double cz = gsl_rng_uniform(ZLV::rng) >= P ? 2 * gsl_rng_uniform(ZLV::rng) - 1 : 1.0;
    const double sz = std::sqrt(1 - cz * cz);
    const StaticVector<3> s = R_dir.rotate(StaticVector<3>(sz * std::cos(A), sz * std::sin(A), cz));
    p.Sx = s[0];
    p.Sy = s[1];
    p.Sz = s[2];
  }
}

// The two-sided exchange over records [0, n): the first record from the
// front that is not kept trades places with the last kept record from the
// back (exchange(a, b) moves whatever rides along with the records).
// Returns the partition point i: [0, i) kept, [i, n) not, and the order of
// the kept records is not kept.
template <class R, class Keep, class Exchange>
std::size_t exchange_partition(std::vector<R>& records, std::size_t n, Keep keep, Exchange exchange) {
  std::size_t i = 0, j = n;
  while (true) {
    while (i < j && keep(i)) ++i;
    while (j > i && !keep(j - 1)) --j;
    if (i == j) break;
    std::swap(records[i], records[j - 1]);
    exchange(i, j - 1);
    ++i;
    --j;
  }
  return i;
}

// Moves the records that are not alive into lost (whose previous content is
// dropped), by the exchange partition.  With index, entry k is the former
// position of the record now at position k.
template <class R>
void remove_lost(std::vector<R>& records, std::vector<R>& lost, std::vector<std::size_t>* index) {
  const std::size_t n = records.size();
  if (index != nullptr) {
    index->resize(n);
    for (std::size_t k = 0; k < n; ++k) (*index)[k] = k;
  }
  lost.clear();
  lost.reserve(n);
  const std::size_t i = exchange_partition(
      records, n, [&records](std::size_t k) { return records[k].is_valid(); },
      [index](std::size_t a, std::size_t b) {
        if (index != nullptr) std::swap((*index)[a], (*index)[b]);
      });
  lost.assign(records.begin() + static_cast<std::ptrdiff_t>(i), records.end());
  records.resize(i);
  if (index != nullptr) index->resize(i);
}

// remove_lost as if it had run after each of 'stages' steps of a pass that
// moved every record on its own: stage[k] is the step after which record k
// was no longer alive (-1: alive at the end), and a record counts as alive
// until that step.  Steps without a loss change nothing.  Returns the records
// taken at each step; lost becomes those of the last step; stage is
// reordered with the records.
template <class R>
std::vector<std::vector<R>> remove_lost_in_stages(std::vector<R>& records, std::vector<R>& lost,
                                                  std::vector<int>& stage, int stages) {
  std::vector<std::vector<R>> taken(static_cast<std::size_t>(stages > 0 ? stages : 0));
  std::vector<char> lossy(taken.size(), 0);
  std::size_t n = records.size();
  for (std::size_t k = 0; k < n; ++k)
    if (stage[k] >= 0 && stage[k] < stages) lossy[static_cast<std::size_t>(stage[k])] = 1;
  for (int s = 0; s < stages; ++s) {
    if (!lossy[static_cast<std::size_t>(s)]) continue;
    const std::size_t i = exchange_partition(
        records, n, [&stage, s](std::size_t k) { return stage[k] < 0 || stage[k] > s; },
        [&stage](std::size_t a, std::size_t b) { std::swap(stage[a], stage[b]); });
    taken[static_cast<std::size_t>(s)].assign(records.begin() + static_cast<std::ptrdiff_t>(i),
                                              records.begin() + static_cast<std::ptrdiff_t>(n));
    n = i;
  }
  records.resize(n);
  stage.resize(n);
  lost.clear();
  if (!taken.empty()) lost = taken.back();
  return taken;
}

// Counts and sums over the records a selector accepts (N real particles per
// record, Q charge of one of them in e).
template <class R>
std::size_t count_selected(std::vector<R> const& records, ParticleSelector const& sel) {
  std::size_t n = 0;
  for (R const& p : records) n += sel(p) ? 1 : 0;
  return n;
}

template <class R>
std::size_t count_lost(std::vector<R> const& records) {
  std::size_t n = 0;
  for (R const& p : records) n += p.is_valid() ? 0 : 1;
  return n;
}

template <class R>
double population(std::vector<R> const& records, ParticleSelector const& sel) {
  double sum = 0;
  for (R const& p : records)
    if (sel(p)) sum += p.N;
  return sum;
}

template <class R>
double total_charge(std::vector<R> const& records, ParticleSelector const& sel) {
  double sum = 0;
  for (R const& p : records)
    if (sel(p)) sum += p.Q * p.N;
  return sum;
}

// Records that no tracking can move: an alive record with a coordinate, a
// momentum or a mass that is not a number or is infinite, or (s-based) no
// momentum at all.  A mistake of units or of column order gives a bunch of
// them; tracking then loses them at once or carries NaN along.
inline bool untrackable(Particle const& p) {
  const bool finite = std::isfinite(p.x) && std::isfinite(p.xp) && std::isfinite(p.y) && std::isfinite(p.yp) &&
                      std::isfinite(p.t) && std::isfinite(p.Pc) && std::isfinite(p.mass);
  return !finite || p.Pc == 0;
}
inline bool untrackable(ParticleT const& p) {
  const bool finite = std::isfinite(p.X) && std::isfinite(p.Px) && std::isfinite(p.Y) && std::isfinite(p.Py) &&
                      std::isfinite(p.Z) && std::isfinite(p.Pz) && std::isfinite(p.mass);
  return !finite;
}

// An s-based record whose momentum Pc (its size, the direction being that of
// x', y' along the reference path) is negative: an element integrated
// through its field, and a volume, loses it at its entrance, since it cannot
// move along the path.  A time-based record's momentum has no such sign.
inline bool backward_momentum(Particle const& p) { return p.Pc < 0; }
inline bool backward_momentum(ParticleT const&) { return false; }

// An alive record whose weight N (real particles per macro-particle) or
// charge Q (e) is not finite: its charge N Q is not a number, and so are
// the charge and current of its bunch and every collective force.
template <class R>
bool charge_not_finite(R const& p) {
  return !(std::isfinite(p.N) && std::isfinite(p.Q));
}

// The counts behind the warnings below, gathered record by record (over a
// bunch or over every bunch of a beam).
struct UntrackableCount {
  std::size_t alive = 0, bad = 0, backward = 0, negative = 0, chargeless = 0;

  template <class R>
  void add(R const& p) {
    if (!p.is_valid()) return;
    ++alive;
    if (untrackable(p))
      ++bad;
    else if (backward_momentum(p))
      ++backward;
    else if (p.mass < 0)
      ++negative;
    if (charge_not_finite(p)) ++chargeless;
  }

  // Warnings of `who` (s_based: records of a Bunch6d): one for the alive
  // records that no tracking can move, one for those of negative momentum,
  // one for the others of negative mass, one for those whose charge is not
  // a number.  Tracking moves those of negative mass, its energy E =
  // sqrt(m^2 + P^2) taking the square of the mass, while the kinetic energy
  // E - m and gamma = E/m take its sign.  Nothing is changed.
  void warn(std::string const& who, bool s_based) const {
    if (backward != 0)
      ZLV::warning() << who << ": " << backward << " of " << alive
                     << " particles have a negative momentum Pc, which is the size of the momentum (MeV/c), its "
                        "direction given by xp and yp along the reference path: a drift, a field element or a "
                        "volume loses them at its entrance, where they cannot move along the path\n";
    if (bad != 0)
      ZLV::warning() << who << ": " << bad << " of " << alive
                     << " particles have a coordinate or a mass that is not finite"
                     << (s_based ? ", or no momentum" : "")
                     << "; no tracking can move them: check the units of the bunch (mm, mrad, mm/c, momentum in "
                        "MeV/c)\n";
    if (negative != 0)
      ZLV::warning() << who << ": " << negative << " of " << alive
                     << " particles have a negative mass, where a rest mass is 0 or more (MeV/c^2): tracking takes "
                        "its square, E = sqrt(m^2 + P^2), but their kinetic energy E - m, gamma = E/m and what "
                        "follows from them (radiation, spin, lifetime) come out wrong\n";
    if (chargeless != 0)
      ZLV::warning() << who << ": " << chargeless << " of " << alive
                     << " particles have a weight N (real particles per macro-particle) or a charge Q (e) that is "
                        "not finite, so the charge of the bunch, its current and every collective effect are not "
                        "numbers: check the population and the charge\n";
  }
};

// The warnings above for the records of a bunch built by `who`.
template <class R>
void warn_if_untrackable(std::vector<R> const& records, std::string const& who) {
  UntrackableCount count;
  for (R const& p : records) count.add(p);
  count.warn(who, std::is_same<R, Particle>::value);
}

// Makes the fresh storage [data, data + bytes) ready for records: huge pages
// asked for where the system offers them, then its pages first touched by
// every thread (ZLV::parallel_for), so that they are faulted in in parallel
// rather than one by one by the copy that fills them.  Small storage is left
// alone.  Defined in bunch6d.cpp.
void prepare_storage(void* data, std::size_t bytes);

// to = a copy of from, into storage of its own made ready by
// prepare_storage: the record list of a copy made for a run.
template <class R>
void copy_for_run(std::vector<R>& to, std::vector<R> const& from) {
  to.clear();
  to.reserve(from.size());
  prepare_storage(to.data(), from.size() * sizeof(R));
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace bunch_records
}  // namespace ZLV

#endif
