// Nanoseconds per particle for a Screen recording a bunch of 10^6 particles,
// beside a plain copy of the same bunch (a new Bunch6d, and an assignment
// into one that already has the storage), on 1 thread and on all threads.
// The screen records with all windows infinite (a copy of the whole beam)
// and with a finite transverse and time window that most particles pass;
// "first pass" is a new screen, "next pass" one that recorded before.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "diagnostics/screen.hpp"
#include "runtime/settings.hpp"

namespace {

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(4 * u, 2 * v, 3 * v, -u, 10 * u * v, 1000 * (1 + 0.01 * u));
    p.mass = 938.2720813;
    p.Q = 1;
    p.N = 1;
    if (i % 50 == 0) p.lost_at(0.5);
  }
  return b;
}

// The best of a few runs, ns per particle; prepare runs untimed before each.
double ns_per_particle(std::function<void()> const& prepare, std::function<void()> const& run, std::size_t n) {
  double best = 1e300;
  for (int k = 0; k < 11; ++k) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best * 1e9 / static_cast<double>(n);
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t n = 1000000;
  Beam beam(bunch(n));
  Bunch6d target;
  std::unique_ptr<Screen> screen;
  auto windowed = [](Screen& s) {
    s.set_width(0.006);  // |x| <= 3 mm: about 3/4 of the particles
    s.set_time_window(4);
    s.set_t0(0);
  };
  struct Case {
    char const* name;
    std::function<void()> prepare, run;
  } const cases[] = {
      {"copy: new Bunch6d", [] {}, [&] { Bunch6d copy(beam[0]); }},
      {"copy: assign into storage", [&] { target = Bunch6d(); target = beam[0]; },
       [&] { target = beam[0]; }},
      {"Screen, no window, first pass", [&] { screen = std::make_unique<Screen>(); }, [&] { screen->track_beam(beam, false); }},
      {"Screen, no window, next pass", [&] { screen = std::make_unique<Screen>(); screen->track_beam(beam, false); },
       [&] { screen->track_beam(beam, false); }},
      {"Screen, windows, first pass", [&] { screen = std::make_unique<Screen>(); windowed(*screen); },
       [&] { screen->track_beam(beam, false); }},
      {"Screen, windows, next pass", [&] { screen = std::make_unique<Screen>(); windowed(*screen); screen->track_beam(beam, false); },
       [&] { screen->track_beam(beam, false); }},
  };
  const std::size_t all = ZLV::max_number_of_threads;
  {
    Screen s;
    windowed(s);
    s.track_beam(beam, false);
    std::printf("%zu particles (128 bytes each), %zu recorded through the windows; 1 and %zu threads\n", n,
                s.get_bunch().size(), all);
  }
  std::printf("%-32s %12s %12s\n", "pass", "ns (1 thr)", "ns (all)");
  for (auto const& c : cases) {
    ZLV::number_of_threads = 1;
    const double one = ns_per_particle(c.prepare, c.run, n);
    ZLV::number_of_threads = all;
    const double many = ns_per_particle(c.prepare, c.run, n);
    std::printf("%-32s %12.2f %12.2f\n", c.name, one, many);
  }
  return 0;
}
