#include "space_charge/space_charge_p2p.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/parallel_for.hpp"
#include "space_charge/space_charge_constants.hpp"

namespace {

// Pairs before row j: j (2N - j - 1)/2.
std::size_t pairs_before(std::size_t j, std::size_t N) { return j * (2 * N - j - 1) / 2; }

// The velocity of the frame of the bunch's mean alive particle (units of c);
// zero for a bunch without alive particles (the mean particle is then all
// zero) or at rest.
template <class P>
StaticVector<3> mean_velocity(P const& mean) {
  const StaticVector<3> v = mean.get_Vx_Vy_Vz();
  if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))) return StaticVector<3>(0.0, 0.0, 0.0);
  return v;
}

inline void kahan_add(double& sum, double& compensation, double value) {
  const double y = value - compensation;
  const double t = sum + y;
  compensation = (t - sum) - y;
  sum = t;
}

}  // namespace

void SpaceCharge_P2P::pair_of_index(std::size_t m, std::size_t N, std::size_t& j, std::size_t& k) {
  // Largest j with pairs_before(j) <= m, from the quadratic and then made exact.
  const double b = 2.0 * static_cast<double>(N) - 1.0;
  const double disc = std::max(0.0, b * b - 8.0 * static_cast<double>(m));
  std::size_t r = static_cast<std::size_t>(std::max(0.0, std::floor((b - std::sqrt(disc)) / 2)));
  if (N >= 2 && r > N - 2) r = N - 2;
  while (r > 0 && pairs_before(r, N) > m) --r;
  while (r + 1 < N - 1 && pairs_before(r + 1, N) <= m) ++r;
  j = r;
  k = m - pairs_before(r, N) + r + 1;
}

template <class BUNCH>
void SpaceCharge_P2P::compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector) {
  const std::size_t N = bunch.size();
  if (F.rows() == N && F.columns() == 3)
    F.set_all(0.0);
  else
    F = MatrixNd(N, 3, 0.0);
  if (N < 2) return;

  const StaticVector<3> beta = mean_velocity(bunch.get_average_particle());
  change_reference_frame(bunch, beta, selector);

  // The particles' pair data in flat arrays, the selector asked once each.
  std::vector<char> selected(N);
  std::vector<double> Q(N), W(N);
  ZLV::parallel_for(N, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto const& p = bunch.get_particle(i);
      selected[i] = selector(p) ? 1 : 0;
      Q[i] = p.Q;
      W[i] = p.N;
    }
  });

  const std::size_t threads = ZLV::threads_for_call();
  accumulators.resize(threads);
  const std::size_t M = N * (N - 1) / 2;
  const double Dmin3 = Dmin * Dmin * Dmin;
  const std::size_t parts = std::min(M, threads);

  ZLV::parallel_for(M, threads, [&](std::size_t part, std::size_t m_begin, std::size_t m_end) {
    std::vector<Record>& acc = accumulators[part];
    acc.resize(N);
    for (std::size_t i = 0; i < N; ++i)
      if (selected[i]) acc[i] = Record{{0, 0, 0}, {0, 0, 0}};
    std::size_t j, k;
    pair_of_index(m_begin, N, j, k);
    for (std::size_t m = m_begin; m < m_end; ++j, k = j + 1) {
      const std::size_t k_end = std::min(N, k + (m_end - m));
      m += k_end - k;
      if (!selected[j]) continue;
      const double Qj = Q[j], Wj = W[j];
      const StaticVector<3> rj = positions[j], bj = velocities[j];
      Record rec = acc[j];
      for (; k < k_end; ++k) {
        if (!selected[k]) continue;
        const double QQ = Qj * Q[k];
        if (QQ == 0) continue;
        if (Wj == 0 && W[k] == 0) continue;
        const StaticVector<3>& rk = positions[k];
        const StaticVector<3>& bk = velocities[k];
        const double dx = rj[0] - rk[0], dy = rj[1] - rk[1], dz = rj[2] - rk[2];
        const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double D3 = Dmin < r ? r * r * r : Dmin3;
        const double s = QQ * (1 - (bj[0] * bk[0] + bj[1] * bk[1] + bj[2] * bk[2])) / D3;
        const double sj = W[k] * s, sk = Wj * s;
        kahan_add(rec.sum[0], rec.compensation[0], sj * dx);
        kahan_add(rec.sum[1], rec.compensation[1], sj * dy);
        kahan_add(rec.sum[2], rec.compensation[2], sj * dz);
        Record& o = acc[k];
        kahan_add(o.sum[0], o.compensation[0], -(sk * dx));
        kahan_add(o.sum[1], o.compensation[1], -(sk * dy));
        kahan_add(o.sum[2], o.compensation[2], -(sk * dz));
      }
      acc[j] = rec;
    }
  });

  // The parts' sums into part 0's, in part order, continuing its compensation.
  std::vector<Record>& total = accumulators[0];
  for (std::size_t part = 1; part < parts; ++part) {
    std::vector<Record> const& acc = accumulators[part];
    for (std::size_t i = 0; i < N; ++i)
      if (selected[i])
        for (int c = 0; c < 3; ++c) kahan_add(total[i].sum[c], total[i].compensation[c], acc[i].sum[c]);
  }

  // Back to the laboratory: F = [F' + (g - 1)(n.F') n + g (v'.F') b] / (g (1 + b.v')).
  const double b2 = dot(beta, beta);
  const double gamma = 1 / std::sqrt(1 - b2);
  const StaticVector<3> n = gamma > 1 ? beta / std::sqrt(b2) : StaticVector<3>(0.0, 0.0, 0.0);
  for (std::size_t i = 0; i < N; ++i) {
    if (!selected[i]) continue;
    const StaticVector<3> Fr(total[i].sum[0], total[i].sum[1], total[i].sum[2]);
    const StaticVector<3>& v = velocities[i];
    const StaticVector<3> Fl = (Fr + ((gamma - 1) * dot(n, Fr)) * n + (gamma * dot(v, Fr)) * beta) /
                               (gamma * (1 + dot(beta, v)));
    double* row = F[i];
    for (int c = 0; c < 3; ++c) row[c] = Fl[c] / ZLV::four_pi_eps0_over_e;
  }
}

void SpaceCharge_P2P::compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const& selector) {
  compute_force_(F, bunch, selector);
}

void SpaceCharge_P2P::compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& selector) {
  compute_force_(F, bunch, selector);
}
