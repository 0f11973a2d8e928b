#include "space_charge/space_charge_p2p.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "runtime/failure.hpp"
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

// The copies of a coasting beam (period d along z, rest frame): the pair's
// nearest copy and the next `near_copies` on each side one by one, the rest
// by the Euler-Maclaurin midpoint rule,
//   sum_m g(m d) = (1/d) int_U^inf g du + (d/24) g'(U) - (7 d^3/5760) g'''(U)
// with U = (near_copies + 1/2) d from the nearest copy.  For the field of a
// unit charge at transverse distance rho and longitudinal distance u, with
// w = rho^2 + u^2, s = sqrt(w) at u = U:
//   transverse    rho_vec [1/(d s (s + U)) - d U/(8 s^5)
//                          - (7 d^3/5760) (45 U w^-7/2 - 105 U^3 w^-9/2)],
//   longitudinal  -+[1/(d s) - d (2 U^2 - rho^2)/(24 s^5)
//                    - (7 d^3/5760) (-9 w^-5/2 + 90 U^2 w^-7/2 - 105 U^4 w^-9/2)]
// (towards -z for the copies above, +z for those below).  The sum is then
// exact to 3e-6 of the line-charge field 2/(rho d) for rho up to d.
constexpr int near_copies = 3;

// sum over the copies of (dx, dy, dz)/D^3, D = max(r, Dmin), into f.
inline void periodic_pair(double dx, double dy, double dz, double d, double Dmin, double Dmin3, double f[3]) {
  dz -= d * std::round(dz / d);  // the nearest copy, |dz| <= d/2
  f[0] = f[1] = f[2] = 0;
  for (int m = -near_copies; m <= near_copies; ++m) {
    const double z = dz + m * d;
    const double r = std::sqrt(dx * dx + dy * dy + z * z);
    const double inv_D3 = 1 / (Dmin < r ? r * r * r : Dmin3);
    f[0] += dx * inv_D3;
    f[1] += dy * inv_D3;
    f[2] += z * inv_D3;
  }
  const double rho2 = dx * dx + dy * dy, edge = (near_copies + 0.5) * d, c3 = 7 * d * d * d / 5760;
  double transverse = 0;
  for (int side = -1; side <= 1; side += 2) {  // -1: the copies above (z + m d, m > 0)
    const double U = edge + side * dz, U2 = U * U;
    const double w = rho2 + U2, s = std::sqrt(w);
    const double w52 = w * w * s, w72 = w52 * w, w92 = w72 * w;  // w^5/2, w^7/2, w^9/2
    transverse += 1 / (d * s * (s + U)) - d * U / (8 * w52) - c3 * (45 * U / w72 - 105 * U * U2 / w92);
    f[2] += side * (1 / (d * s) - d * (2 * U2 - rho2) / (24 * w52) -
                    c3 * (-9 / w52 + 90 * U2 / w72 - 105 * U2 * U2 / w92));
  }
  f[0] += dx * transverse;
  f[1] += dy * transverse;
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
  if constexpr (std::is_same<BUNCH, Bunch6d>::value)
    change_reference_frame(bunch, beta, selector, beta);  // as the particles meet the bunch on the plane
  else
    change_reference_frame(bunch, beta, selector);
  // A coasting beam repeats along z with the rest-frame period gamma L.
  const double period = std::fabs(bunch.coasting()) / std::sqrt(1 - dot(beta, beta));  // mm
  const bool periodic = period != 0;
  if (periodic && !std::isfinite(period))
    ZLV::fail("SpaceCharge_P2P: the coasting length " + std::to_string(bunch.coasting()) +
              " mm gives no finite rest-frame period");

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
      // O(N^2) pairs: Ctrl-C is asked for once per row (a row of N pairs
      // takes microseconds to milliseconds); the loop then ends with
      // ZLV::Interrupted and the half-summed forces are dropped.
      if (ZLV::interrupt_requested()) return;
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
        double f[3] = {rj[0] - rk[0], rj[1] - rk[1], rj[2] - rk[2]};  // d/D^3 below
        double s = QQ * (1 - (bj[0] * bk[0] + bj[1] * bk[1] + bj[2] * bk[2]));
        if (periodic) {
          periodic_pair(f[0], f[1], f[2], period, Dmin, Dmin3, f);
        } else {
          const double r = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
          s /= Dmin < r ? r * r * r : Dmin3;
        }
        const double sj = W[k] * s, sk = Wj * s;
        kahan_add(rec.sum[0], rec.compensation[0], sj * f[0]);
        kahan_add(rec.sum[1], rec.compensation[1], sj * f[1]);
        kahan_add(rec.sum[2], rec.compensation[2], sj * f[2]);
        Record& o = acc[k];
        kahan_add(o.sum[0], o.compensation[0], -(sk * f[0]));
        kahan_add(o.sum[1], o.compensation[1], -(sk * f[1]));
        kahan_add(o.sum[2], o.compensation[2], -(sk * f[2]));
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
