// Time-based tracking through a volume: ns per particle per time step
// through three overlapping fields ("rk4" at a fixed step and "analytic"),
// beside the bare Volume::get_field cost at the same points, the parallel
// efficiency, and the time of a Volume against a Lattice integrating the
// same field line.
//
// The floor of the step: one uniform 1 T field (10^6 electrons, 40 steps of
// "leapfrog", "analytic" and "rk2") beside a plain Boris loop written here
// over the same particle records, each particle pushed through all its
// steps at once as the volume's chunks do, on 1 and 8 threads, with the
// machine's reference-loop efficiency of the same run; and beside the
// volume's own kick-drift-kick arithmetic as a bare scalar loop ("bare
// k-d-k": the divisions and the square root of each step that the
// volume's results are made of, nothing else).  The volume's figure
// is that of the integrator (Volume::track_beamt on a beam handed over
// without a copy); the whole Volume::track call, copies of the bunch in and
// out included, is shown beside it.
//
// The default path (rk2, the driver choosing its steps, dt_mm = inf): ns per
// particle for a whole passage through volumes filled by their fields and
// through one with a field-free gap before a short field.
//
// The fixed cost of one Volume::track(Bunch6d const&): 10^6 electrons of
// 10 MeV/c through an empty volume 1 mm long (one step, every particle
// recorded on s1), ns per particle on 1 and 8 threads, beside the integrator
// alone on a time-based beam handed over without a copy (most of it the exact
// crossing of s1), their difference (what the call adds: conversions, copies,
// the results) and one parallel copy of the held records into fresh memory; and the peak memory of such a track
// beyond the held bunch, bytes per particle (an s-based record is 128 bytes,
// a time-based one 144).  With the argument "fixed" only this is measured.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#include <gsl/gsl_errno.h>

#include "elements/constant_field.hpp"
#include "lattice/lattice.hpp"
#include "magnets/quadrupole.hpp"
#include "peak_memory.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "volume/volume.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::shared_ptr<ConstantField> field(double L_m, double By, double Ex) {
  auto f = std::make_shared<ConstantField>(L_m);
  f->set_static_Bfield(0, By, 0.01);
  f->set_static_Efield(Ex, 0, 0);
  return f;
}

// Three fields overlapping over the whole first metre.
std::shared_ptr<Volume> volume() {
  auto V = std::make_shared<Volume>();
  V->add(field(1.0, 1e-3, 1e3), 0, 0, 0);
  V->add(field(1.2, -2e-3, 0), 0.001, 0, -0.1, 0, 0.001, 0);
  V->add(field(1.1, 1e-3, -1e3), 0, 0.001, -0.05, 0.01, 0, 0);
  V->set_s0(-0.2);
  V->set_s1(1.2);
  return V;
}

Bunch6dT bunch(std::size_t n) {
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1;
    p.X = 1e-2 * static_cast<double>(i % 100);
    p.Y = 1e-2 * static_cast<double>(i % 37);
    p.Px = 1e-3 * static_cast<double>(i % 11);
    p.Pz = 10;
  }
  return b;
}

// ---------------------------------------------- one uniform field, the floor

constexpr double uniform_B_T = 1.0;  // along z
constexpr double uniform_dt_mm = 1.0;
constexpr int uniform_steps = 40;

// Electrons of 10 MeV/c along z with transverse momenta of up to 0.12 MeV/c:
// helices of at most 0.4 mm radius, 40 mm along z over the run.
Bunch6dT electrons(std::size_t n) {
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1;
    p.X = 0.1 * static_cast<double>(i % 13) - 0.6;
    p.Y = 0.1 * static_cast<double>(i % 17) - 0.8;
    p.Z = 1.0 + 0.01 * static_cast<double>(i % 1000);
    p.Px = 0.02 * static_cast<double>(i % 11) - 0.1;
    p.Py = 0.02 * static_cast<double>(i % 7) - 0.06;
    p.Pz = 10;
  }
  return b;
}

std::shared_ptr<Volume> uniform_volume(char const* algorithm) {
  auto f = std::make_shared<ConstantField>(2.0);
  f->set_static_Bfield(0, 0, uniform_B_T);
  auto V = std::make_shared<Volume>();
  V->add(f, 0, 0, 0);
  V->set_s0(0.0);
  V->set_s1(2.0);
  V->odeint_algorithm = algorithm;
  V->dt_mm = uniform_dt_mm;
  V->t_max_mm = uniform_dt_mm * uniform_steps;
  return V;
}

// The plain Boris push (J. P. Boris 1970) of every record through all the
// steps in the same uniform B: the rotation of P by t = Q c B h / (2 W 1e9),
// s = 2 t / (1 + t^2), then the drift P/W h.  W is constant in a magnetic field.
void boris(Bunch6dT& b, std::size_t threads) {
  const double qcB = -1.0 * uniform_B_T * ZLV::clight / 1e9;  // MeV/c per mm/c per unit beta, along z
  ZLV::parallel_for(b.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT& p = b.get_particle(i);
      double X = p.X, Y = p.Y, Z = p.Z, Px = p.Px, Py = p.Py;
      const double Pz = p.Pz;
      const double W = std::sqrt(p.mass * p.mass + Px * Px + Py * Py + Pz * Pz), inv_W = 1 / W;
      const double tz = qcB * uniform_dt_mm / 2 * inv_W, sz = 2 * tz / (1 + tz * tz);
      for (int k = 0; k < uniform_steps; ++k) {
        // P' = P + P x t, P+ = P + P' x s, with t and s along z.
        const double qx = Px + Py * tz, qy = Py - Px * tz;
        Px += qy * sz;
        Py -= qx * sz;
        X += Px * inv_W * uniform_dt_mm;
        Y += Py * inv_W * uniform_dt_mm;
        Z += Pz * inv_W * uniform_dt_mm;
      }
      p.X = X;
      p.Y = Y;
      p.Z = Z;
      p.Px = Px;
      p.Py = Py;
      p.lifetime -= p.mass * inv_W * uniform_dt_mm * uniform_steps;
    }
  });
}

// The volume's own kick-drift-kick written as a bare loop over the same
// records: the half kick, then per step the drift with beta = P/W of the
// kicked momentum (W the scaled norm of (m, P), as the volume computes it)
// and the next kick, the proper time summed; the closing half kick.  The
// arithmetic (eight correctly rounded divisions and a square root per step)
// of the volume's results, without its windows, losses and placements.
void kick_drift_kick(Bunch6dT& b, std::size_t threads) {
  const double k = -1.0 / 1e9, cBz = uniform_B_T * ZLV::clight, h = uniform_dt_mm;  // e/1e9, V/m, mm/c
  ZLV::parallel_for(b.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ParticleT& p = b.get_particle(i);
      double X = p.X, Y = p.Y, Z = p.Z, Px = p.Px, Py = p.Py, Pz = p.Pz, tau = 0;
      double W = ZLV::norm4(p.mass, Px, Py, Pz), bx = Px / W, by = Py / W;
      for (int s = 0; s < uniform_steps; ++s) {
        const double kick = s == 0 ? h / 2 : h;
        Px += kick * (k * (by * cBz));
        Py += kick * (k * (-(bx * cBz)));
        W = ZLV::norm4(p.mass, Px, Py, Pz);
        bx = Px / W;
        by = Py / W;
        const double bz = Pz / W;
        X += bx * h;
        Y += by * h;
        Z += bz * h;
        tau -= p.mass / W * h;
      }
      Px += h / 2 * (k * (by * cBz));
      Py += h / 2 * (k * (-(bx * cBz)));
      p.X = X;
      p.Y = Y;
      p.Z = Z;
      p.Px = Px;
      p.Py = Py;
      p.lifetime += tau;
    }
  });
}

template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) best = std::min(best, f());
  return best;
}

void uniform_field_floor(std::size_t threads_max) {
  const std::size_t n = 1000000;
  const double per = 1e9 / double(n) / uniform_steps;  // s -> ns per particle per step
  std::printf("\none uniform %g T field, %zu electrons, %d steps of %g mm/c: ns per particle per step\n",
              uniform_B_T, n, uniform_steps, uniform_dt_mm);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("machine load (1, 5, 15 min): %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::printf("reference-loop efficiency on %zu threads: %.2f\n", threads_max,
              bench::reference_efficiency(n, threads_max));
  std::printf("%-10s %7s %12s %12s %12s %12s %12s\n", "algorithm", "threads", "integrator", "track call", "Boris loop",
              "ratio", "bare k-d-k");
  const Bunch6dT b = electrons(n);
  double boris_1 = 0;
  for (std::size_t threads : {std::size_t(1), threads_max}) {
    ZLV::number_of_threads = threads;
    const double t_boris = best_of(3, [&] {
      Bunch6dT w = b;
      const auto t0 = Clock::now();
      boris(w, threads);
      return seconds_since(t0);
    });
    if (threads == 1) boris_1 = t_boris;
    const double t_kdk = best_of(3, [&] {
      Bunch6dT w = b;
      const auto t0 = Clock::now();
      kick_drift_kick(w, threads);
      return seconds_since(t0);
    });
    for (char const* algorithm : {"leapfrog", "analytic", "rk2"}) {
      auto V = uniform_volume(algorithm);
      const double t_run = best_of(3, [&] {
        BeamT beam(b);
        const auto t0 = Clock::now();
        const BeamT out = V->track_beamt(std::move(beam));
        return seconds_since(t0);
      });
      const auto t0 = Clock::now();
      const Bunch6dT out = V->track(b);
      const double t_call = seconds_since(t0);
      std::printf("%-10s %7zu %12.1f %12.1f %12.1f %12.2f %12.1f\n", algorithm, threads, t_run * per, t_call * per,
                  t_boris * per, t_run / t_boris, t_kdk * per);
    }
    if (threads != 1)
      std::printf("Boris loop efficiency on %zu threads: %.2f\n", threads,
                  boris_1 / (double(threads) * t_boris));
  }
}

// ---------------------------------------------- the default path: rk2, dt_mm = inf

// The driver choosing its own steps (the volume's defaults) through volumes
// whose fields fill them (one uniform 1 T field; the three overlapping
// fields; 20 quadrupoles of 0.2 m back to back, whose hard edges the
// driver's steps end on) and through one with a field-free gap (a 0.1 m
// field 1 m after s0, where the driver's steps are bounded so that they
// sample the field), ns per particle for the whole passage, 10^5
// particles, on 1 and 8 threads.
void default_path(std::size_t threads_max) {
  const std::size_t n = 100000;
  struct Case {
    char const* name;
    std::shared_ptr<Volume> (*make)();
    Bunch6dT (*particles)(std::size_t);
  };
  const Case cases[] = {
      {"uniform 1 T, 2 m", [] { return uniform_volume("rk2"); }, electrons},
      {"three fields, 1.4 m", volume, bunch},
      {"20 quadrupoles, 4 m",
       [] {
         auto line = std::make_shared<Lattice>();
         for (int i = 0; i < 20; ++i) line->append(std::make_shared<Quadrupole>(0.2, 10.0, i % 2 ? -3.0 : 3.0));
         auto V = std::make_shared<Volume>();
         V->add(std::shared_ptr<Lattice const>(line), 0, 0, 0);
         V->set_s0(0.0);
         return V;
       },
       bunch},
      {"1 m gap + 0.1 m field",
       [] {
         auto V = std::make_shared<Volume>();
         V->add(field(0.1, 0.05, 0), 0, 0, 1.0);
         V->set_s0(0.0);
         return V;
       },
       bunch},
  };
  std::printf("\nthe default path (rk2, dt_mm = inf, t_max_mm = inf), %zu electrons: ns per particle per passage\n", n);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("machine load (1, 5, 15 min): %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::printf("%-24s %7s %12s %10s\n", "volume", "threads", "integrator", "at s1");
  for (Case const& c : cases) {
    const Bunch6dT b = c.particles(n);
    for (std::size_t threads : {std::size_t(1), threads_max}) {
      ZLV::number_of_threads = threads;
      auto V = c.make();
      V->odeint_algorithm = "rk2";
      V->dt_mm = std::numeric_limits<double>::infinity();
      V->t_max_mm = std::numeric_limits<double>::infinity();
      const double t_run = best_of(3, [&] {
        BeamT beam(b);
        const auto t0 = Clock::now();
        const BeamT out = V->track_beamt(std::move(beam));
        return seconds_since(t0);
      });
      std::printf("%-24s %7zu %12.1f %10zu\n", c.name, threads, t_run * 1e9 / double(n),
                  V->get_beam_at_s1().empty() ? std::size_t(0) : V->get_beam_at_s1()[0].size());
    }
  }
}

// ------------------------------------------------- the fixed cost of a call

using zlv_bench::reset_peak;
using zlv_bench::status_bytes;

void fixed_cost(std::size_t threads_max) {
  const std::size_t n = 1000000;
  Bunch6d held(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = held.get_particle(i);
    p = Particle(0.1 * double(i % 13) - 0.6, 0.1 * double(i % 11) - 0.5, 0.1 * double(i % 17) - 0.8,
                 0.1 * double(i % 7) - 0.3, 0.0, 10.0);
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1;
  }
  Volume V;
  V.set_s0(0.0);
  V.set_s1(0.001);
  // First, on a heap without the free blocks of earlier runs (they would
  // hide the run's allocations from the resident size).
  ZLV::number_of_threads = threads_max;
  malloc_trim(0);
  const double before = status_bytes("VmRSS:");
  if (reset_peak()) {
    double kept = 0;
    {
      const Bunch6d out = V.track(held);
      kept = status_bytes("VmRSS:") - before;
    }
    const double peak = status_bytes("VmHWM:") - before;
    std::printf("peak memory of a track beyond the held bunch: %.0f bytes per particle (after it, with the result: "
                "%.0f; sizeof Particle %zu, ParticleT %zu)\n",
                peak / double(n), kept / double(n), sizeof(Particle), sizeof(ParticleT));
  }
  const double s = 1e9 / double(n);
  std::printf("\nfixed cost of Volume::track(Bunch6d), empty volume of 1 mm, %zu electrons: ns per particle\n", n);
  std::printf("%4s %12s %12s %12s %12s %8s\n", "thr", "track call", "integrator", "call-intgr", "par copy",
              "(c-i)/cp");
  for (std::size_t threads : {std::size_t(1), threads_max}) {
    ZLV::number_of_threads = threads;
    const double t_call = best_of(3, [&] {
      const auto t0 = Clock::now();
      const Bunch6d out = V.track(held);
      return seconds_since(t0);
    });
    const double t_run = best_of(3, [&] {
      BeamT beam(Bunch6dT(held, V.get_s0()));
      const auto t0 = Clock::now();
      const BeamT out = V.track_beamt(std::move(beam));
      return seconds_since(t0);
    });
    const double t_copy = best_of(3, [&] {
      const auto t0 = Clock::now();
      void* to = std::malloc(n * sizeof(Particle));
      ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
        std::memcpy(static_cast<char*>(to) + begin * sizeof(Particle), &held.get_particle(begin),
                    (end - begin) * sizeof(Particle));
      });
      std::free(to);
      return seconds_since(t0);
    });
    std::printf("%4zu %12.1f %12.1f %12.1f %12.1f %8.2f\n", threads, t_call * s, t_run * s, (t_call - t_run) * s,
                t_copy * s, (t_call - t_run) / t_copy);
  }
}

}  // namespace

// With the argument "uniform" only the uniform-field floor is measured, with
// "fixed" only the fixed cost of a call, with "default" only the default path.
int main(int argc, char** argv) {
  gsl_set_error_handler_off();
  const std::size_t threads_max = 8;
  if (argc > 1 && std::strcmp(argv[1], "uniform") == 0) {
    uniform_field_floor(threads_max);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "fixed") == 0) {
    fixed_cost(threads_max);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "default") == 0) {
    default_path(threads_max);
    return 0;
  }
  const double dt = 10;       // mm/c
  const int steps = 20;
  std::printf("volume tracking: three overlapping fields, %d steps of %g mm/c\n", steps, dt);
  std::printf("%-9s %9s %7s %12s %12s %10s\n", "algorithm", "particles", "threads", "ns/particle/step",
              "get_field ns", "step/field");
  for (char const* algorithm : {"rk4", "analytic"}) {
    for (std::size_t n : {std::size_t(100000), std::size_t(1000000)}) {
      double t1 = 0;
      for (std::size_t threads : {std::size_t(1), threads_max}) {
        ZLV::number_of_threads = threads;
        auto V = volume();
        V->odeint_algorithm = algorithm;
        V->odeint_epsabs = 1e3;  // no step rejection: a fixed step of dt
        V->dt_mm = dt;
        V->t_max_mm = dt * steps;
        const Bunch6dT b = bunch(n);
        auto t0 = Clock::now();
        const Bunch6dT out = V->track(b);
        const double t = seconds_since(t0);
        const double per = t / double(n) / steps * 1e9;
        // The bare field cost at the same points, same partition.
        Bunch6dT pts = b;
        std::vector<double> sink(threads, 0.0);
        t0 = Clock::now();
        ZLV::parallel_for(n, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
          double s = 0;
          for (std::size_t i = begin; i < end; ++i) {
            ParticleT const& p = pts.get_particle(i);
            s += V->get_field(p.X, p.Y, p.Z + 0.1 * static_cast<double>(i % 10), 0.0).second[1];
          }
          sink[part] = s;
        });
        const double field_ns = seconds_since(t0) / double(n) * 1e9;
        const double evaluations = std::string(algorithm) == "rk4" ? 4.0 : 1.0;  // per step
        std::printf("%-9s %9zu %7zu %12.1f %12.1f %10.2f", algorithm, n, threads, per, field_ns,
                    per / (evaluations * field_ns));
        if (threads == 1)
          t1 = t;
        else
          std::printf("   parallel efficiency %.2f", t1 / (double(threads) * t));
        std::printf("\n");
        if (sink[0] == 12345.678) std::printf(" ");
      }
    }
  }

  // Volume against Lattice: one line of four field elements, rk4 at equal
  // field evaluations per particle (nsteps per element = its length / dt).
  {
    ZLV::number_of_threads = threads_max;
    const std::size_t n = 100000;
    const int per_element = 20;
    auto lattice = std::make_shared<Lattice>();
    for (int i = 0; i < 4; ++i) {
      auto f = field(0.5, i % 2 ? 2e-3 : -2e-3, 0);
      f->set_odeint_algorithm("rk4");
      f->set_odeint_epsabs(1e3);
      f->set_nsteps(per_element);
      lattice->append(f);
    }
    Bunch6d s_bunch(n);
    for (std::size_t i = 0; i < n; ++i) {
      Particle& p = s_bunch.get_particle(i);
      p = Particle(1e-2 * double(i % 100), 0.1 * double(i % 7), 0.5, 0, 0, 100);
      p.mass = 0.51099895;
      p.Q = -1;
      p.N = 1;
    }
    auto t0 = Clock::now();
    lattice->track(s_bunch);
    const double t_lattice = seconds_since(t0);
    Volume V;
    V.add(std::shared_ptr<Lattice const>(lattice), 0, 0, 0);
    V.odeint_algorithm = "rk4";
    V.odeint_epsabs = 1e3;
    V.dt_mm = 500.0 / per_element;  // ~ the same field evaluations per particle (beta ~ 1)
    t0 = Clock::now();
    V.track(s_bunch);
    const double t_volume = seconds_since(t0);
    std::printf("field line of 4 elements, %zu particles, %zu threads: Lattice %.3f s, Volume %.3f s, ratio %.2f\n",
                n, threads_max, t_lattice, t_volume, t_volume / t_lattice);
  }

  uniform_field_floor(threads_max);
  default_path(threads_max);
  fixed_cost(threads_max);
  return 0;
}
