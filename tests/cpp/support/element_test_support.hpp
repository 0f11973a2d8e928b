#ifndef ZELVO_TESTS_ELEMENT_TEST_SUPPORT_HPP
#define ZELVO_TESTS_ELEMENT_TEST_SUPPORT_HPP

// Small elements and recording fakes shared by the element tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "elements/collective_effect.hpp"
#include "elements/element.hpp"
#include "elements/generic_field.hpp"
#include "elements/transport_table.hpp"
#include "elements/space_charge.hpp"
#include "elements/visitor.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace element_test {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The shared fixtures of every test folder (support/): the thread-count
// guard, an electron of momentum Pc (MeV/c) at (x, y) with slopes (xp, yp),
// and a bunch of given records at S (m).
using zlv_test::bunch_of;
using zlv_test::electron;
using zlv_test::ThreadCount;

// A statistics record of a few numbers, answering "%S", "%t", "%mean_x",
// "%N" (particles selected) and "%count" (all particles), each key
// separated by blanks.
struct FakeInfo {
  double S = 0, mean_x = 0, selected = 0, count = 0;
  std::vector<double> get_bunch_info(char const* format) const {
    std::vector<double> v;
    for (char const* c = std::strchr(format, '%'); c != nullptr; c = std::strchr(c + 1, '%')) {
      std::string key;
      for (char const* k = c + 1; *k != '\0' && *k != ' ' && *k != '%'; ++k) key += *k;
      if (key == "S" || key == "t") v.push_back(S);
      if (key == "mean_x") v.push_back(mean_x);
      if (key == "N") v.push_back(selected);
      if (key == "count") v.push_back(count);
    }
    return v;
  }
};

template <class B>
FakeInfo fake_info(B const& bunch, double position, ParticleSelector const& sel) {
  FakeInfo info;
  info.S = position;
  info.count = static_cast<double>(bunch.size());
  double sum = 0;
  for (std::size_t i = 0; i < bunch.size(); ++i) {
    if (!sel(bunch.get_particle(i))) continue;
    info.selected += 1;
    if constexpr (std::is_same_v<B, Bunch6d>)
      sum += bunch.get_particle(i).x;
    else
      sum += bunch.get_particle(i).X;
  }
  info.mean_x = info.selected > 0 ? sum / info.selected : 0;
  return info;
}

// What the fakes saw, in order: a kind ("row", "sc", "cfx") and the bunch S
// (m) at that moment.
struct Seen {
  std::string kind;
  double S;
};
inline std::vector<Seen>& seen() {
  static std::vector<Seen> log;
  return log;
}

// A space-charge engine that records the call and pushes every particle with
// the force (Fx, 0, 0) MeV/m.
class RecordingEngine : public SpaceCharge {
 public:
  using SpaceCharge::compute_force;
  explicit RecordingEngine(double Fx_MeV_m) : Fx(Fx_MeV_m) {}
  void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const&) override {
    seen().push_back({"sc", bunch.S});
    xp_seen.push_back(bunch.size() > 0 ? bunch.get_particle(0).xp : nan_value);
    F = MatrixNd(bunch.size(), 3, 0.0);
    for (std::size_t i = 0; i < bunch.size(); ++i) F[i][0] = Fx;
  }
  void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
  }
  double Fx;
  std::vector<double> xp_seen;  // xp of particle 0 before each kick
};

// A collective effect that records its calls (shared between its clones),
// pushes every particle with (Fx, 0, 0) MeV/m and creates `created`
// particles per bunch, at x = marker_mm.  With wrong_bunch_count its
// per-beam form returns one bunch more than it was given.
class RecordingEffect : public CollectiveEffect {
 public:
  using CollectiveEffect::compute_force;
  struct Call {
    double S_mm, dS_mm, bunch_S;
    double xp0;  // xp of particle 0 of the bunch
    Element* owner;
    ParticleSelector const* selector;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  double Fx = 0;
  int created = 0;
  double marker_mm = 0;
  bool wrong_bunch_count = false;

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<RecordingEffect>(*this); }
  Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                     ParticleSelector const& sel) override {
    Beam result = CollectiveEffect::compute_force(F, beam, S_mm, dS_mm, sel);
    if (wrong_bunch_count) result.push_back(result.empty() ? Bunch6d() : result.back());
    return result;
  }
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& sel) override {
    seen().push_back({"cfx", bunch.S});
    calls->push_back({S_mm, dS_mm, bunch.S, bunch.size() > 0 ? bunch.get_particle(0).xp : nan_value, owner_element, &sel});
    F = MatrixNd(bunch.size(), 3, 0.0);
    for (std::size_t i = 0; i < bunch.size(); ++i) F[i][0] = sel(bunch.get_particle(i)) ? Fx : 0.0;
    Bunch6d made(static_cast<std::size_t>(created));
    for (std::size_t i = 0; i < made.size(); ++i) made.get_particle(i) = electron(marker_mm, 0, 0, 0, 0, 100);
    return made;
  }
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double, ParticleSelector const&) override {
    F = MatrixNd(bunch.size(), 3, 0.0);
    return Bunch6dT();
  }
};

// Installs the fake statistics for the lifetime of the object.
struct FakeStatistics {
  TransportTable::Statistics saved = TransportTable::get_statistics();
  FakeStatistics() {
    TransportTable::Statistics s;
    s.of_bunch = [](Bunch6d const& b, ParticleSelector const& sel) -> TransportTable::RecordPtr {
      seen().push_back({"row", b.S});
      return std::make_shared<TransportTable::RecordOf<FakeInfo>>(fake_info(b, b.S, sel));
    };
    s.of_bunchT = [](Bunch6dT const& b, ParticleSelector const& sel) -> TransportTable::RecordPtr {
      return std::make_shared<TransportTable::RecordOf<FakeInfo>>(fake_info(b, b.t, sel));
    };
    TransportTable::set_statistics(s);
  }
  ~FakeStatistics() { TransportTable::set_statistics(saved); }
};

// An analytic element of length L that moves nothing and records every
// stretch track0 is asked for.
class StepRecorder : public Element {
 public:
  struct Call {
    int start, end, nsteps;
  };
  explicit StepRecorder(double L_m) : L(L_m) {}
  double get_length() const override { return L; }
  void track0(Particle&, int start, int end, int n, unsigned long) const override {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back({start, end, n});
  }
  void accept_(Visitor& v) override { v.visit(this); }
  void accept_(ConstVisitor& v) const override { v.visit(this); }
  std::shared_ptr<Element> clone() const override { return std::make_shared<StepRecorder>(L); }

  double L;
  mutable std::mutex m;
  mutable std::vector<Call> calls;
};

// Static uniform fields over the element's length; NaN beyond z_nan_mm.
class UniformField : public GenericField {
 public:
  UniformField(double L_m, StaticVector<3> E_Vm, StaticVector<3> B_T) : GenericField(L_m), E(E_Vm), B(B_T) {}
  using GenericField::get_field;
  Field get_field(double, double, double z_mm, double) const override {
    if (z_mm > z_nan_mm) return {StaticVector<3>(nan_value), StaticVector<3>(nan_value)};
    return {E, B};
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<UniformField>(*this); }

  StaticVector<3> E, B;
  double z_nan_mm = std::numeric_limits<double>::infinity();
};

}  // namespace element_test

#endif
