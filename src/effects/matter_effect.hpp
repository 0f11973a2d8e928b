#ifndef ZELVO_EFFECTS_MATTER_EFFECT_HPP
#define ZELVO_EFFECTS_MATTER_EFFECT_HPP

// What the three matter effects (multiple scattering, energy straggling,
// stopping power) share: a private copy of their Material, built from five
// numbers, a name or a Material; the per-bunch forms, which hand the step
// (dS in mm, or dt in mm/c; S is not read) to the effect's compute_force_;
// and the frame of one call, for_each_matter_row.
//
//   class MyMatterEffect : public MatterEffectOf<MyMatterEffect> {
//    public:
//     using MatterEffectOf::MatterEffectOf;
//    private:
//     friend class MatterEffectOf<MyMatterEffect>;
//     template <class Bunch>
//     Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& sel) const {
//       return ZLV::for_each_matter_row(F, bunch, material, sel, [&](std::size_t threads) {
//         ... the constants of the call, the engines of its `threads` parts ...
//         return [=](auto const& p, double* f, std::size_t part) mutable { ... row f of p, MeV/m ... };
//       });
//     }
//   };
// Each effect instantiates its compute_force_ for Bunch6d and Bunch6dT in
// its own source.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/effect_frame.hpp"
#include "effects/material.hpp"

template <class Derived>
class MatterEffectOf : public CollectiveEffectOf<Derived> {
 public:
  // The material of Material(X0, Z, A, density, I): X0 in cm, A in g/mol,
  // density in g/cm^3, I in eV (-1: 10 Z eV).  The defaults are no material
  // (X0 = 0): the effect does nothing.
  explicit MatterEffectOf(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
                          double I_eV = -1)
      : material(X0_cm, Z, A_g_mol, density_g_cm3, I_eV) {}
  // A material by name (Material(std::string): an unknown name is refused
  // with ZLV::ValueError), or a copy of one.
  explicit MatterEffectOf(std::string const& material_name) : material(material_name) {}
  explicit MatterEffectOf(Material const& material_) : material(material_) {}

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double /*S_mm*/, double dS_mm,
                        ParticleSelector const& selector) override {
    return static_cast<Derived const&>(*this).compute_force_(F, bunch, dS_mm, selector);
  }
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override {
    return static_cast<Derived const&>(*this).compute_force_(F, bunch, dt_mm, selector);
  }

  Material const& get_material() const { return material; }
  std::uint64_t get_stopped_count() const override { return stopped; }

 protected:
  Material material;
  // The particles this effect found at rest (their NaN rows), for the
  // effects that count them (stopping power, straggling).
  mutable std::uint64_t stopped = 0;
};

namespace ZLV {

// One call of a matter effect: F is made N x 3 for the N records of the
// bunch (empty for N = 0, which returns at once); a material without
// radiation length gives zero rows; otherwise prepare(threads), on the
// calling thread with the thread count of the call, makes the call's
// per-particle kernel (it seeds the engines, so ZLV::rng is drawn only for a
// bunch and a material that need it), which the effect loop runs over the
// selected particles.  With `stopped` given, the NaN rows of the call (the
// particles the effect found at rest) are added to it.  Returns the empty
// bunch: the matter effects act through their forces alone.
template <class Bunch, class Prepare>
Bunch for_each_matter_row(MatrixNd& F, Bunch const& bunch, Material const& material, ParticleSelector const& selector,
                          Prepare&& prepare, std::uint64_t* stopped = nullptr) {
  const std::size_t threads = ZLV::threads_for_call();
  if (bunch.size() == 0) {
    F = MatrixNd();
    return Bunch(0);
  }
  if (material.X0 == 0) {
    ZLV::zero_force(F, bunch.size());
    return Bunch(0);
  }
  auto kernel = prepare(threads);
  ZLV::for_each_force_row(F, bunch, selector, threads, kernel);
  if (stopped != nullptr) {
    std::vector<std::uint64_t> count(threads, 0);
    double const* const rows = F.data();
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (std::isnan(rows[3 * i + 2])) ++count[part];
    });
    for (std::uint64_t c : count) *stopped += c;
  }
  return Bunch(0);
}

}  // namespace ZLV

#endif
