// Cost of the statistics record beside one drift pass of the same bunch, in
// ns per particle, at 10^4, 10^5 and 10^6 particles on 1 thread and on all
// threads, and the memory a bunch holds after get_info: its resident size
// over the size of its particle records (1 means nothing beyond the records).
// Best of several runs.  The phase-space export is timed as well.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <unistd.h>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

// Resident size of the process, bytes.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void fill(Bunch6d& b) {
  const std::size_t N = b.size();
  for (std::size_t i = 0; i < N; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(N);
    Particle& p = b.get_particle(i);
    p = Particle(std::sin(7 * u), std::cos(11 * u), std::sin(13 * u), std::cos(17 * u), u, 100 + u);
    p.mass = ZLV::electronmass;
    p.N = 1;
    p.set_id(static_cast<int>(i));
  }
}

// Seconds of one batch of `repeats` calls.
double batch(int repeats, std::function<void()> const& call) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ns per particle and call of each of the calls, best of `rounds` rounds; a
// round runs one batch of every call in turn, so that a load that comes and
// goes on a shared machine meets all of them alike.
std::vector<double> ns_per_particle(std::size_t N, std::vector<std::function<void()>> const& calls) {
  const int repeats = static_cast<int>(std::max<std::size_t>(1, 2000000 / N)), rounds = 11;
  std::vector<double> best(calls.size(), 1e300);
  for (int round = 0; round < rounds; ++round)
    for (std::size_t c = 0; c < calls.size(); ++c) best[c] = std::min(best[c], batch(repeats, calls[c]));
  for (double& b : best) b *= 1e9 / static_cast<double>(N) / repeats;
  return best;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  ZLV::quiet = true;
  const std::size_t all = ZLV::max_number_of_threads;
  // Memory first, in a fresh process: a bunch of 10^6 records, filled, then
  // one get_info.
  {
  const std::size_t N = 1000000;
  ZLV::number_of_threads = all;
  for (int kind = 0; kind < 2; ++kind) {
    const double before = resident_bytes();
    double records = 0, after = 0;
    if (kind == 0) {
      auto b = std::make_unique<Bunch6d>(N);
      fill(*b);
      records = static_cast<double>(N * sizeof(Particle));
      const double made = resident_bytes();
      b->get_info();
      after = resident_bytes();
      std::printf("Bunch6d  %zu records of %zu bytes: resident %.3f x the records after making it, %.3f x after "
                  "get_info (%.1f bytes per particle)\n",
                  N, sizeof(Particle), (made - before) / records, (after - before) / records,
                  (after - before) / static_cast<double>(N));
    } else {
      Bunch6d s(N);
      fill(s);
      const double with_s = resident_bytes();
      auto b = std::make_unique<Bunch6dT>(s, 0.0);
      records = static_cast<double>(N * sizeof(ParticleT));
      const double made = resident_bytes();
      b->get_info();
      after = resident_bytes();
      std::printf("Bunch6dT %zu records of %zu bytes: resident %.3f x the records after making it, %.3f x after "
                  "get_info (%.1f bytes per particle)\n",
                  N, sizeof(ParticleT), (made - with_s) / records, (after - with_s) / records,
                  (after - with_s) / static_cast<double>(N));
    }
  }
  }
  std::printf("ns per particle (best of 11 rounds); memory = resident size of the bunch after get_info / its records\n");
  std::printf("%9s %7s %14s %14s %8s %14s %14s %14s\n", "particles", "threads", "Bunch6d info", "Bunch6d drift",
              "ratio", "Bunch6dT info", "Bunch6dT drift", "phase space");
  for (std::size_t N : {std::size_t(10000), std::size_t(100000), std::size_t(1000000)}) {
    Bunch6d b(N);
    fill(b);
    Bunch6dT bt(b, 0.0);
    double sink = 0;
    for (std::size_t threads : {std::size_t(1), all}) {
      ZLV::number_of_threads = threads;
      const std::vector<double> ns = ns_per_particle(N, {
                                                            [&] { sink += b.get_info().emitt_x; },
                                                            [&] { b.drift(1e-6); },
                                                            [&] { sink += bt.get_info().emitt_x; },
                                                            [&] { bt.drift(1e-6); },
                                                            [&] { sink += b.get_phase_space()[0][0]; },
                                                        });
      const double info = ns[0], drift = ns[1], info_t = ns[2], drift_t = ns[3], export_ = ns[4];
      std::printf("%9zu %7zu %14.2f %14.2f %8.2f %14.2f %14.2f %14.2f\n", N, threads, info, drift, info / drift,
                  info_t, drift_t, export_);
    }
    if (sink == 0.5) std::printf(" ");
  }

  std::printf("(all = %zu threads)\n", all);
  return 0;
}
