// Cost of the plasma, the electron cooler and the laser on this machine.
//
// 1. The cooling-force tables (80 x 160 nodes, 10^5 electron samples) built
//    on 1 and 8 threads: the time of each build, the efficiency
//    E(8) = T(1)/(8 T(8)) beside that of the reference loop in the same run,
//    and whether the two builds agree to the bit.
// 2. One electron-cooler step per particle at 10^6 ions (B along the beam,
//    all three collision regimes), beside one drift pass of the same bunch.
// 3. One laser pass per particle and slice (10^5 electrons, 21 slices,
//    weighted photons), beside a drift pass.
// 4. The self fields of a 64^3 plasma beside the bare FFTs of the same size
//    (the nine transforms of the solve: the kernel's and four pairs).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "fields/mesh_convolution.hpp"
#include "plasma/cooling_force.hpp"
#include "plasma/electron_cooler.hpp"
#include "plasma/laser_beam.hpp"
#include "reference_loop.hpp"
#include "runtime/settings.hpp"

namespace {

bool same_bits(CoolingForce::Table const& a, CoolingForce::Table const& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(StaticVector<2>)) == 0;
}

// n ions (protons at beta = 0.1) with a spread of momenta and angles.
Bunch6d ions(std::size_t n) {
  Bunch6d b(n);
  const double P0 = ZLV::protonmass * 0.1 / std::sqrt(0.99);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>((i * 2654435761u) % n) + 0.5) / static_cast<double>(n);
    Particle& p = b.get_particle(i);
    p = Particle(2 * std::sin(31 * u), 0.1 * std::cos(17 * u), 2 * std::cos(23 * u), 0.1 * std::sin(11 * u), 0,
                 P0 * (1 + 1e-4 * std::sin(7 * u)));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
  }
  return b;
}

// n electrons of 50 MeV/c in a round bunch of 0.05 mm and 0.1 mm/c.
Bunch6d electrons(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>((i * 2654435761u) % n) + 0.5) / static_cast<double>(n);
    Particle& p = b.get_particle(i);
    p = Particle(0.05 * std::tan(3 * (u - 0.5)) / 14, 0, 0.05 * std::sin(37 * u), 0, 0.1 * std::sin(53 * u), 50);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1;
  }
  return b;
}

}  // namespace

int main() {
  ZLV::rng_set("mt19937");  // the laser's per-part engines are seeded from it
  // 1. The tables of the cooler's default spreads.
  const ElectronCooler defaults;
  const double st = defaults.get_D_ele_r(), sl = defaults.get_D_ele_l();
  std::printf("cooling-force tables, 80 x 160 nodes, 1e5 samples (sigma_t = %.3g, sigma_l = %.3g)\n", st, sl);
  // One build on each thread count (a build takes seconds).
  auto seconds = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<CoolingForce> builds(2);
  double t_build[2];
  const std::size_t table_threads[] = {1, 8};
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = table_threads[j];
    t_build[j] = seconds([&] { builds[j].init_cooling_force(st, sl); });
  }
  const bool identical = same_bits(builds[0].get_unmagnetized(), builds[1].get_unmagnetized()) &&
                         same_bits(builds[0].get_magnetized_intermediate(), builds[1].get_magnetized_intermediate()) &&
                         same_bits(builds[0].get_magnetized_large(), builds[1].get_magnetized_large());
  const double e8 = t_build[0] / (8 * t_build[1]);
  const double e8_ref = bench::reference_efficiency(1000000, 8);
  std::printf("  1 thread %.2f s, 8 threads %.2f s: E(8) = %.2f, reference loop E(8) = %.2f, ratio %.2f; "
              "results %s\n",
              t_build[0], t_build[1], e8, e8_ref, e8 / e8_ref, identical ? "identical" : "DIFFERENT");
  ElectronCooler::cooling_force_table.emplace(ElectronCooler::TableKey(st, sl), builds[0]);

  // 2. The cooler step.
  std::printf("electron cooler, one step of 10^6 ions (B = 0.1 T along z), ns per particle\n");
  {
    const std::size_t n = 1000000;
    ElectronCooler cooler(1, 0.005, 0.005, 1e15, 0.1);
    cooler.set_static_Bfield(0, 0, 0.1);
    cooler.set_nsteps(1);
    const Bunch6d bunch = ions(n);
    for (std::size_t threads : {1, 8}) {
      ZLV::number_of_threads = threads;
      Beam beam(bunch);
      const double t_step = bench::best_seconds_per_call(1, [&] { cooler.track_beam(beam, false); });
      Bunch6d drifted = bunch;
      const double t_drift = bench::best_seconds_per_call(3, [&] { drifted.drift(1e-6); });
      std::printf("  %zu threads: step %.1f ns, drift %.1f ns, step/drift %.1f\n", threads, 1e9 * t_step / n,
                  1e9 * t_drift / n, t_step / t_drift);
    }
  }

  // 3. The laser pass.
  std::printf("laser, 10^5 electrons of 50 MeV/c head-on, 21 slices, ns per particle and slice\n");
  {
    const std::size_t n = 100000;
    const Bunch6d bunch = electrons(n);
    for (std::size_t threads : {1, 8}) {
      ZLV::number_of_threads = threads;
      const double t_pass = bench::best_seconds_per_call(1, [&] {
        LaserBeam laser(0.02);
        laser.set_direction(0, 0, -1);
        laser.set_position(0.01);
        laser.R = 0.05;
        laser.pulse_length = 1;
        Beam beam(bunch);
        laser.track_beam(beam, false);
      });
      Bunch6d drifted = bunch;
      const double t_drift = bench::best_seconds_per_call(5, [&] { drifted.drift(1e-6); });
      std::printf("  %zu threads: %.1f ns per particle and slice (a drift pass %.1f ns per particle)\n", threads,
                  1e9 * t_pass / (21.0 * n), 1e9 * t_drift / n);
    }
  }

  // 4. The self fields against the bare transforms.
  std::printf("plasma self fields, 64^3 nodes (FFTs of 128^3), ms\n");
  {
    const std::size_t N = 64;
    Plasma plasma(0.1, 0.005, 0.005);
    plasma.set_plasma_mesh(N, N, N, 1e14, 0, 0, 0.1);
    for (std::size_t threads : {1, 8}) {
      ZLV::number_of_threads = threads;
      const double t_solve = bench::best_seconds_per_call(2, [&] { plasma.get_self_fields(); });
      MeshConvolution conv(N, N, N);
      const double t_fft = bench::best_seconds_per_call(2, [&] {
        conv.transform_green();
        for (int pass = 0; pass < 4; ++pass) {
          conv.transform_source();
          conv.transform_back();
        }
      });
      std::printf("  %zu threads: solve %.1f ms, nine bare FFTs %.1f ms, ratio %.2f\n", threads, 1e3 * t_solve,
                  1e3 * t_fft, t_solve / t_fft);
    }
  }
  return 0;
}
