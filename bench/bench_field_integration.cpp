// Particles per second through a field element: the integration of the
// equations of motion through get_field, one GSL driver per thread part, for
// the algorithms a user picks most often, on 1, 2 and all threads.
#include <chrono>
#include <cstdio>
#include <memory>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "elements/generic_field.hpp"
#include "runtime/settings.hpp"

namespace {

// A solenoid-like field with a weak transverse component.
class Solenoid : public GenericField {
 public:
  Solenoid() : GenericField(0.5) {}
  using GenericField::get_field;
  Field get_field(double x, double y, double, double) const override {
    return {StaticVector<3>(0.0), StaticVector<3>(-1e-3 * x, -1e-3 * y, 0.1)};
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Solenoid>(*this); }
};

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    p = Particle(1e-3 * static_cast<double>(i % 100), 0.1 * static_cast<double>(i % 7), 0.5, 0, 0, 10);
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1;
  }
  return b;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t n = 20000;
  for (char const* algorithm : {"analytic", "leapfrog", "rk2", "rk4", "rkf45"}) {
    for (std::size_t threads : {std::size_t(1), std::size_t(2), ZLV::max_number_of_threads}) {
      ZLV::number_of_threads = threads;
      Solenoid e;
      e.set_odeint_algorithm(algorithm);
      e.set_nsteps(50);
      Beam beam(bunch(n));
      const auto t0 = std::chrono::steady_clock::now();
      e.track_beam(beam, false);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%-9s %2zu threads: %.3g particles/s (50 steps)\n", algorithm, threads, static_cast<double>(n) / s);
    }
  }
  return 0;
}
