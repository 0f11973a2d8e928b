// Incoherent synchrotron radiation and intra-beam scattering on 10^6
// particles at 1 and 8 threads.
//
// Radiation: one step of IncoherentSynchrotronRadiation (mean, sampled, and
// sampled with photons) beside the owner's field evaluated alone at the same
// particles in the same parallel loop, for a uniform dipole (ConstantField)
// a combined-function sector bend (SBend with K1) and a three-dimensional
// static magnetic field map (tricubic in its potentials), with the ratio
// step/field.
//
// Intra-beam scattering: one step split into the deposit (rest-frame
// coordinates, box, cloud-in-cell deposit of density and mean velocity), the
// per-particle collisions (the rest of compute_force) and the kick
// (Bunch6d::kick), with each stage's parallel efficiency T1/(8 T8) beside
// that of the machine's reference loop (reference_loop.hpp) over as many
// items, and a
// check that the deposited meshes are the same at 1 and 8 threads.
// Best of five runs; wall-clock seconds.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "effects/intra_beam_scattering.hpp"
#include "effects/synchrotron_radiation.hpp"
#include "elements/constant_field.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "magnets/sbend.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

using zlv_bench::best_seconds_per_call;

// A bunch of n particles from a deterministic sequence: electrons of
// 1 GeV/c (radiation) or protons of 100 MeV/c (scattering), within about a
// millimetre, slopes of a few mrad, N real particles each.
Bunch6d make_bunch(std::size_t n, double mass, double Q, double Pc, double N) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) + 0.5) / double(n);
    Particle& p = b.get_particle(i);
    p = Particle(std::sin(7919 * u) * std::cos(13 * u), 2 * std::sin(31 * u), std::cos(104729 * u) * std::sin(17 * u),
                 2 * std::cos(37 * u), 3 * std::sin(1299709 * u), Pc * (1 + 1e-3 * std::sin(53 * u)));
    p.mass = mass;
    p.Q = Q;
    p.N = N;
    p.set_id(static_cast<int>(i) + 1);
  }
  return b;
}

// The owner's field at every particle, as the radiation step reads it.
double field_alone(Element const& owner, Bunch6d const& bunch, double S_mm, std::vector<double>& sink) {
  return best_seconds_per_call(1, [&] {
    ZLV::parallel_for(bunch.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        Particle const& p = bunch.get_particle(i);
        const Element::Field f = owner.get_field(p.x, p.y, S_mm, p.t);
        sink[i] = f.first[0] + f.second[1];
      }
    });
  });
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  ZLV::rng_set("mt19937");
  const std::size_t n = 1000000;
  const std::size_t thread_counts[] = {1, 8};

  // ------------------------------------------------------------ radiation
  const Bunch6d electrons = make_bunch(n, ZLV::electronmass, -1, 1000, 1e4);
  auto dipole = std::make_shared<ConstantField>(1.0);
  dipole->set_static_Bfield(0, 1, 0);
  auto bend = std::make_shared<SBend>(1.0, 0.3, 1000.0, 0.0, 0.0, 0.2);
  // A vertical field of 1 T from its scalar potential PhiM = -B y (T um)
  // on 16 x 16 x 32 nodes over x, y in [-5, 5] mm, z in [0, 1] m.
  Mesh3d zero(16, 16, 32), phi(16, 16, 32);
  const double h = 0.01 / 15;  // m
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j)
      for (std::size_t k = 0; k < 32; ++k) phi(i, j, k) = -(-0.005 + h * double(j)) * 1e6;
  auto map = std::make_shared<Static_Magnetic_FieldMap>(zero, zero, zero, phi, -0.005, -0.005, h, h, 1.0 / 31, 1.0);
  std::shared_ptr<Element> owners[] = {dipole, bend, map};
  char const* names[] = {"ConstantField dipole", "SBend with K1", "3-d magnetic map"};
  std::vector<double> sink(n);
  std::printf("Incoherent synchrotron radiation, %zu particles (seconds, best of 5)\n", n);
  std::printf("%-21s %3s %9s %9s %9s %9s | %7s %7s\n", "owner", "thr", "field", "mean", "sampled", "photons",
              "mean/f", "smp/f");
  for (int o = 0; o < 3; ++o) {
    Element& owner = *owners[o];
    owner.add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(false, false));
    owner.add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true, false));
    owner.add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true, true));
    auto const& effects = owner.get_collective_effects();
    for (std::size_t threads : thread_counts) {
      ZLV::number_of_threads = threads;
      MatrixNd F;
      const double t_field = field_alone(owner, electrons, 500, sink);
      double t[3];
      for (int k = 0; k < 3; ++k)
        t[k] = best_seconds_per_call(1, [&] { effects[k]->compute_force(F, electrons, 500, 10, ParticleSelector()); });
      std::printf("%-21s %3zu %9.4f %9.4f %9.4f %9.4f | %7.2f %7.2f\n", names[o], threads, t_field, t[0], t[1], t[2],
                  t[0] / t_field, t[1] / t_field);
    }
  }

  // ------------------------------------------------------------ intra-beam scattering
  Bunch6d protons = make_bunch(n, ZLV::protonmass, 1, 100, 1e3);
  const double dS = 100;  // mm
  std::vector<double> ref(n, 1.0);
  double t_dep[2], t_coll[2], t_kick[2], t_ref[2];
  std::vector<double> meshes[2];
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    IntraBeamScattering ibs(16, 16, 16, 5);
    MatrixNd F;
    t_dep[j] = best_seconds_per_call(1, [&] { ibs.build_meshes(protons, ParticleSelector()); });
    auto const& d = ibs.get_density_mesh().nodes();
    meshes[j].assign(d.begin(), d.end());
    for (auto const& v : ibs.get_velocity_mesh().nodes()) meshes[j].insert(meshes[j].end(), {v[0], v[1], v[2]});
    const double t_all = best_seconds_per_call(1, [&] { ibs.compute_force(F, protons, 0, dS, ParticleSelector()); });
    t_coll[j] = t_all - t_dep[j];
    Bunch6d kicked = protons;
    t_kick[j] = best_seconds_per_call(1, [&] { kicked.kick(F, 1e-9); });
    t_ref[j] = best_seconds_per_call(1, [&] { zlv_bench::reference_loop(ref); });
  }
  std::printf("\nIntra-beam scattering, %zu particles, 16^3 nodes, N = 5 collisions (seconds, best of 5)\n", n);
  std::printf("%3s %9s %9s %9s | %9s\n", "thr", "deposit", "collide", "kick", "reference");
  for (int j = 0; j < 2; ++j)
    std::printf("%3zu %9.4f %9.4f %9.4f | %9.4f\n", thread_counts[j], t_dep[j], t_coll[j], t_kick[j], t_ref[j]);
  std::printf("efficiency at 8: deposit %.2f, collisions %.2f, kick %.2f, reference %.2f\n", t_dep[0] / (8 * t_dep[1]),
              t_coll[0] / (8 * t_coll[1]), t_kick[0] / (8 * t_kick[1]), t_ref[0] / (8 * t_ref[1]));
  std::printf("deposited meshes at 1 and 8 threads identical: %s\n", meshes[0] == meshes[1] ? "yes" : "NO");
  return 0;
}
