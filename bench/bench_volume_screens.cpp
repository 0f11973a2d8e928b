// Screens and monitors in a volume, at 1e5 and 1e6 particles on 1 and 8
// threads, a check after every step: the crossing checks of 10 Screens and
// 4 monitors that no particle reaches, as a share of the bare run; then the
// same screens crossed by every particle (each crossing an exact integration
// onto the plane), as the cost per crossing; then the time of one autophase
// of an RF gap and of one put_screen_frames of 4 steps.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gsl/gsl_errno.h>

#include "diagnostics/bpm.hpp"
#include "elements/constant_field.hpp"
#include "rf/rf_field.hpp"
#include "diagnostics/screen.hpp"
#include "runtime/settings.hpp"
#include "volume/volume.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// where 0: no screens, 1: screens beyond the particles' reach, 2: crossed.
std::shared_ptr<Volume> volume(int where) {
  auto V = std::make_shared<Volume>();
  auto f = std::make_shared<ConstantField>(0.3);
  f->set_static_Bfield(0, 1e-3, 0.01);
  V->add(f, 0, 0, 0);
  const double z0 = where == 1 ? 0.25 : 0.01, dz = where == 1 ? 0.004 : 0.015;
  if (where != 0) {
    for (int i = 0; i < 10; ++i) V->add(std::make_shared<Screen>(), 0, 0, z0 + dz * i);
    for (int i = 0; i < 4; ++i) V->add(std::make_shared<Bpm>(0.0), 0, 0, z0 + dz * (i + 0.5));
  }
  V->set_s0(0.0);
  V->set_s1(0.3);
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

// Ez = E0 cos(w (t - t0)) over the gap.
class Gap : public RF_Field {
 public:
  Gap() : RF_Field(0.1, 1e9) {}
  std::shared_ptr<Element> clone() const override { return std::make_shared<Gap>(*this); }
  using RF_Field::get_field;
  Field get_field(double, double, double, double t) const override {
    return {StaticVector<3>(0.0, 0.0, 1e6 * std::cos(omega * (t - get_t0()) + phi)), StaticVector<3>(0.0, 0.0, 0.0)};
  }
};

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const double dt = 10;  // mm/c
  const int steps = 20;
  std::printf("volume screens: 10 Screens and 4 monitors, %d steps of %g mm/c (rk4), a check per step\n",
              steps, dt);
  std::printf("%9s %7s %10s %12s %8s %16s\n", "particles", "threads", "bare s", "not crossed", "checks",
              "crossed ns/cross");
  for (std::size_t n : {std::size_t(100000), std::size_t(1000000)}) {
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      ZLV::number_of_threads = threads;
      double t[3] = {0, 0, 0};
      for (int where = 0; where < (n > 100000 ? 2 : 3); ++where) {
        auto V = volume(where);
        V->odeint_algorithm = "rk4";
        V->odeint_epsabs = 1e3;  // a fixed step
        V->dt_mm = dt;
        V->t_max_mm = dt * steps;
        V->tt_dt_mm = dt;  // a chunk, hence a check, per step
        const Bunch6dT b = bunch(n);
        auto t0 = Clock::now();
        V->track(b);
        t[where] = seconds_since(t0);
      }
      std::printf("%9zu %7zu %10.3f %12.3f %7.1f%%", n, threads, t[0], t[1], 100 * (t[1] - t[0]) / t[0]);
      if (t[2] > 0)
        std::printf(" %16.0f\n", 1e9 * (t[2] - t[0]) / (14.0 * double(n)));
      else
        std::printf(" %16s\n", "-");
    }
  }
  ZLV::number_of_threads = 1;
  {
    Volume V;
    V.add(std::make_shared<Gap>(), 0, 0, 0.05);
    V.set_s1(0.2);
    V.odeint_algorithm = "rkf45";
    V.odeint_epsabs = 1e-10;
    V.dt_mm = 5;
    Bunch6d ref(1);
    ref.get_particle(0).mass = 0.51099895;
    ref.get_particle(0).Q = -1;
    ref.get_particle(0).Pc = 100;
    auto t0 = Clock::now();
    const double P = V.autophase(ref);
    std::printf("autophase of one RF gap (37 samples + Brent): %.3f s, final Pc %.6f MeV/c\n", seconds_since(t0), P);
    V.set_s1(1.0);
    t0 = Clock::now();
    const std::size_t frames = V.put_screen_frames(ref, 1.0, 4).size();
    std::printf("put_screen_frames of 4 steps over 1 m: %.3f s, %zu frames\n", seconds_since(t0), frames);
  }
  return 0;
}
