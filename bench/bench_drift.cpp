// Nanoseconds per particle of the exact drift, Bunch6d::drift over the
// particle records, beside the same formula over preallocated columns of the
// same particles written the way NumPy's vectorised expressions run (one
// element-wise pass per operation into a preallocated temporary, the
// out= form of each ufunc):
//   d  = sqrt(xp*xp + yp*yp + 1e6);  E = sqrt(m*m + P*P)
//   dt = L*d / (|P|/E);  x += xp*L;  y += yp*L;  t += dt;  tau -= m*dt/E
// at 10^4, 10^5 and 10^6 particles, on one thread and on all threads (the
// records), with the ratio records/columns.  Best of several runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(4 * u, 2 * v, 3 * v, -u, 0, 1000 * (1 + 0.01 * u));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
    p.lifetime = 1e12;
  }
  return b;
}

// The particles as NumPy would hold them: one array per coordinate, plus the
// temporaries of the expression.
struct Columns {
  std::vector<double> x, xp, y, yp, t, P, m, tau, a, b, d, E;
  explicit Columns(Bunch6d const& bunch) {
    for (std::size_t i = 0; i < bunch.size(); ++i) {
      Particle const& p = bunch.get_particle(i);
      x.push_back(p.x);
      xp.push_back(p.xp);
      y.push_back(p.y);
      yp.push_back(p.yp);
      t.push_back(p.t);
      P.push_back(p.Pc);
      m.push_back(p.mass);
      tau.push_back(p.lifetime);
    }
    a.resize(x.size());
    b.resize(x.size());
    d.resize(x.size());
    E.resize(x.size());
  }

  // One ufunc: out[i] = f(i) over every element.
  template <class F>
  static void ufunc(std::vector<double>& out, F f) {
    double* o = out.data();
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) o[i] = f(i);
  }

  void drift(double L) {
    ufunc(a, [&](std::size_t i) { return xp[i] * xp[i]; });
    ufunc(b, [&](std::size_t i) { return yp[i] * yp[i]; });
    ufunc(a, [&](std::size_t i) { return a[i] + b[i]; });
    ufunc(a, [&](std::size_t i) { return a[i] + 1e6; });
    ufunc(d, [&](std::size_t i) { return std::sqrt(a[i]); });
    ufunc(a, [&](std::size_t i) { return m[i] * m[i]; });
    ufunc(b, [&](std::size_t i) { return P[i] * P[i]; });
    ufunc(a, [&](std::size_t i) { return a[i] + b[i]; });
    ufunc(E, [&](std::size_t i) { return std::sqrt(a[i]); });
    ufunc(a, [&](std::size_t i) { return std::fabs(P[i]); });
    ufunc(a, [&](std::size_t i) { return a[i] / E[i]; });  // beta
    ufunc(b, [&](std::size_t i) { return d[i] * L; });
    ufunc(b, [&](std::size_t i) { return b[i] / a[i]; });  // dt
    ufunc(a, [&](std::size_t i) { return xp[i] * L; });
    ufunc(x, [&](std::size_t i) { return x[i] + a[i]; });
    ufunc(a, [&](std::size_t i) { return yp[i] * L; });
    ufunc(y, [&](std::size_t i) { return y[i] + a[i]; });
    ufunc(t, [&](std::size_t i) { return t[i] + b[i]; });
    ufunc(a, [&](std::size_t i) { return m[i] * b[i]; });
    ufunc(a, [&](std::size_t i) { return a[i] / E[i]; });
    ufunc(tau, [&](std::size_t i) { return tau[i] - a[i]; });
  }
};

// Best over several runs of `passes` back-and-forth drifts, in ns per
// particle and pass.
template <class Drift>
double ns_per_particle(std::size_t n, Drift&& drift) {
  const int passes = static_cast<int>(std::max<std::size_t>(2, 4000000 / n));
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < passes; ++k) drift(k % 2 == 0 ? 1e-3 : -1e-3);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best * 1e9 / static_cast<double>(n) / passes;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t all = ZLV::max_number_of_threads;
  std::printf("exact drift, ns per particle (best of 7 runs)\n");
  std::printf("%9s %14s %14s %8s %14s\n", "particles", "records 1 thr", "columns 1 thr", "ratio", "records all");
  for (std::size_t n : {std::size_t(10000), std::size_t(100000), std::size_t(1000000)}) {
    Bunch6d b = bunch(n);
    Columns c(b);
    ZLV::number_of_threads = 1;
    const double records = ns_per_particle(n, [&](double L) { b.drift(L); });
    const double columns = ns_per_particle(n, [&](double L) { c.drift(L); });
    ZLV::number_of_threads = all;
    const double records_all = ns_per_particle(n, [&](double L) { b.drift(L); });
    std::printf("%9zu %14.2f %14.2f %8.2f %14.2f\n", n, records, columns, records / columns, records_all);
  }
  std::printf("(all = %zu threads)\n", all);
  return 0;
}
