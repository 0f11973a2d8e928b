#ifndef ZELVO_TESTS_VOLUME_TEST_SUPPORT_HPP
#define ZELVO_TESTS_VOLUME_TEST_SUPPORT_HPP

// Particles, bunches and fakes shared by the volume tests.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "beam/beam_t.hpp"
#include "beam/bunch6dt.hpp"
#include "elements/collective_effect.hpp"
#include "elements/constant_field.hpp"
#include "elements/space_charge.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace volume_test {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A time-based particle of the species at r (mm) with momentum P (MeV/c).
inline ParticleT particleT(zlv_test::Species s, double X, double Y, double Z, double Px, double Py, double Pz) {
  ParticleT p;
  p.mass = s.mass;
  p.Q = s.Q;
  p.N = 1;
  p.X = X;
  p.Y = Y;
  p.Z = Z;
  p.Px = Px;
  p.Py = Py;
  p.Pz = Pz;
  return p;
}

inline Bunch6dT bunchT(std::vector<ParticleT> const& ps, double t_mm = 0) {
  Bunch6dT b(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) b.get_particle(i) = ps[i];
  b.t = t_mm;
  return b;
}

inline std::shared_ptr<ConstantField> constant_field(double L_m, StaticVector<3> E, StaticVector<3> B) {
  auto f = std::make_shared<ConstantField>(L_m);
  f->set_static_Efield(E[0], E[1], E[2]);
  f->set_static_Bfield(B[0], B[1], B[2]);
  return f;
}

// A collective effect that records the dt of its calls and the number of
// particles it was offered, pushes every offered particle with (Fx, 0, 0)
// MeV/m, and hands back `created` particles per bunch at local x =
// marker_mm.  A shape other than 0 gives force matrices of the wrong shape.
class RecordingEffectT : public CollectiveEffect {
 public:
  using CollectiveEffect::compute_force;
  struct Call {
    double dt_mm;
    std::size_t offered;
    double t;  // bunch time
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  double Fx = 0;
  int created = 0;
  double marker_mm = 0;
  int wrong_shape = 0;

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<RecordingEffectT>(*this); }
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double, double, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& sel) override {
    std::size_t offered = 0;
    F = MatrixNd(bunch.size() + (wrong_shape ? 1 : 0), 3, 0.0);
    for (std::size_t i = 0; i < bunch.size(); ++i)
      if (sel(bunch.get_particle(i))) {
        ++offered;
        F[i][0] = Fx;
      }
    calls->push_back({dt_mm, offered, bunch.t});
    Bunch6dT made(static_cast<std::size_t>(created));
    for (std::size_t i = 0; i < made.size(); ++i) {
      ParticleT& p = made.get_particle(i);
      p = particleT(zlv_test::proton, marker_mm, 0, 0, 0, 0, 100);
    }
    return made;
  }
};

// A space-charge engine that records the dt of the kicks through the force
// it gives: a constant Fx on every selected particle.
class ConstantForceEngine : public SpaceCharge {
 public:
  using SpaceCharge::compute_force;
  explicit ConstantForceEngine(double Fx_MeV_m) : Fx(Fx_MeV_m) {}
  void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
  }
  void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& sel) override {
    ++calls;
    F = MatrixNd(bunch.size(), 3, 0.0);
    for (std::size_t i = 0; i < bunch.size(); ++i) F[i][0] = sel(bunch.get_particle(i)) ? Fx : 0.0;
  }
  double Fx;
  int calls = 0;
};

// Installs an engine as ZLV::SC_engine for its lifetime.
struct EngineGuard {
  std::shared_ptr<SpaceCharge> saved;
  explicit EngineGuard(std::shared_ptr<SpaceCharge> e) : saved(ZLV::SC_engine) { ZLV::SC_engine = std::move(e); }
  ~EngineGuard() { ZLV::SC_engine = saved; }
};

}  // namespace volume_test

#endif
