// Time-based tracking through a volume: ns per particle per time step
// through three overlapping fields ("rk4" at a fixed step and "analytic"),
// beside the bare Volume::get_field cost at the same points, the parallel
// efficiency, and the time of a Volume against a Lattice integrating the
// same field line.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gsl/gsl_errno.h>

#include "elements/constant_field.hpp"
#include "lattice/lattice.hpp"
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

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t threads_max = 8;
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
  return 0;
}
