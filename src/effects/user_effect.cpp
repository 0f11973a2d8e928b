#include "effects/user_effect.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

inline void set_position(Bunch6d& to, Bunch6d const& from) { to.S = from.S; }
inline void set_position(Bunch6dT& to, Bunch6dT const& from) { to.t = from.t; }

// The number of records of `bunch` that the selector accepts, counted in
// `threads` parts: part k's selected records are numbered from counts[k] on.
template <class Bunch>
std::size_t count_selected(Bunch const& bunch, ParticleSelector const& selector, std::size_t threads,
                           std::vector<std::size_t>& counts) {
  counts.assign(threads + 1, 0);
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t c = 0;
      for (std::size_t i = begin; i < end; ++i) c += accepts(bunch.get_particle(i)) ? 1 : 0;
      counts[part + 1] = c;
    });
  });
  for (std::size_t k = 1; k <= threads; ++k) counts[k] += counts[k - 1];
  return counts[threads];
}

// `to` holds copies of the m records of `from` that the selector accepts, in
// order, with from's position and coasting length.  Its storage is reused
// from the last call (a bunch that gained a lost list is made afresh); the
// records are copied in parallel, part k from counts[k] on.
template <class Bunch>
void gather_selected(Bunch& to, Bunch const& from, ParticleSelector const& selector, std::size_t threads,
                     std::vector<std::size_t> const& counts) {
  if (!to.get_lost_particles().empty()) to = Bunch();
  to.resize(counts[threads]);
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(from.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t k = counts[part];
      if (counts[part + 1] - k == end - begin) {
        std::copy(&from.get_particle(begin), &from.get_particle(begin) + (end - begin), &to.get_particle(k));
        return;
      }
      for (std::size_t i = begin; i < end; ++i)
        if (accepts(from.get_particle(i))) to.get_particle(k++) = from.get_particle(i);
    });
  });
  set_position(to, from);
  to.set_coasting(from.coasting());
}

// Row k of R to the k-th selected record of the bunch, on the partition of
// the gather; the other rows of F are zero already.
template <class Bunch>
void spread_rows(MatrixNd& F, MatrixNd const& R, Bunch const& bunch, ParticleSelector const& selector,
                 std::size_t threads, std::vector<std::size_t> const& counts) {
  double* const f = F.data();
  double const* const r = R.data();
  ZLV::with_selector(selector, [&](auto&& accepts) {
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t k = counts[part];
      for (std::size_t i = begin; i < end; ++i)
        if (accepts(bunch.get_particle(i))) {
          for (int j = 0; j < 3; ++j) f[3 * i + j] = r[3 * k + j];
          ++k;
        }
    });
  });
}

}  // namespace

UserEffect::~UserEffect() = default;

// F is zero outside the rows the result gives; it is written once, after the
// call (what it held before the call is never seen).
template <class Bunch, class Selected, class Call>
Bunch UserEffect::forces_of_selected(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector,
                                     Selected& selected, Call&& call) {
  const std::size_t n = bunch.size();
  if (selected.size() != 1) {
    selected.clear();
    selected.resize(1);
  }
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::size_t> counts;
  const std::size_t m = count_selected(bunch, selector, threads, counts);
  // Every record selected: the bunch itself is what the operation receives.
  if (m != n) gather_selected(selected[0], bunch, selector, threads, counts);
  Bunch const& received = m == n ? bunch : selected[0];
  auto result = [&] {
    try {
      return call(received);
    } catch (...) {
      ZLV::zero_force(F, n);
      throw;
    }
  }();
  MatrixNd& R = result.first;
  const bool fits = !R.empty() && R.rows() == m && R.columns() == 3;
  if (m > 0 && fits && m == n) {
    F.swap(R);  // every record selected: the rows in bunch order
  } else {
    ZLV::zero_force(F, n);
    if (m > 0 && fits)
      spread_rows(F, R, bunch, selector, threads, counts);
    else if (m > 0)
      ZLV::error() << "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles "
                      "in the bunch\n";
  }
  return std::move(result.second);
}

Bunch6d UserEffect::compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                                  ParticleSelector const& selector) {
  return forces_of_selected(F, bunch, selector, selected_beam,
                            [&](Bunch6d const& b) { return compute_force(b, S_mm, dS_mm); });
}

Bunch6dT UserEffect::compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) {
  return forces_of_selected(F, bunch, selector, selected_beamT,
                            [&](Bunch6dT const& b) { return compute_force(b, dt_mm); });
}

std::pair<MatrixNd, Bunch6d> UserEffect::compute_force(Bunch6d const&, double, double) {
  ZLV::error() << "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n";
  return {MatrixNd(), Bunch6d(0)};
}

std::pair<MatrixNd, Bunch6dT> UserEffect::compute_force(Bunch6dT const&, double) {
  ZLV::error() << "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass\n";
  return {MatrixNd(), Bunch6dT(0)};
}
