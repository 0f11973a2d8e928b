// UserField: a field supplied by a subclass, integrated by GenericField over
// the element's own length; an error of the host passes through tracking as
// it was thrown, from any thread.

#include <gtest/gtest.h>

#include <atomic>

#include "elements/constant_field.hpp"
#include "elements/user_field.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/exception.hpp"
#include "runtime/host_error.hpp"

using field_element_test::mixed_bunch;
using field_element_test::same_bits;
using field_element_test::tracked;

namespace {

class UniformBy : public UserField {
 public:
  UniformBy(double L_m, double By_T) : UserField(L_m), By(By_T) {}
  Field get_field(double, double, double, double) const override { return {{0, 0, 0}, {0, By, 0}}; }
  double By;
};

struct ScriptError : ZLV::HostError {
  void hand_back() const override {}
};

// Throws the host's error for particles with x above a threshold (mm).
class Failing : public UserField {
 public:
  explicit Failing(double x_min_mm) : UserField(1.0), x_min(x_min_mm) {}
  Field get_field(double x, double, double, double) const override {
    if (x > x_min) throw ScriptError();
    return {};
  }
  double x_min;
};

}  // namespace

TEST(UserField, WithoutAnOverrideItIsADriftOfItsOwnLength) {
  UserField plain(1.5);
  plain.set_length(3.0);
  EXPECT_EQ(plain.get_length(), 1.5);
  const Bunch6d in = mixed_bunch(100, 2, 1);
  const Bunch6d out = tracked(plain, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Particle &a = in.get_particle(i), &b = out.get_particle(i);
    EXPECT_NEAR(b.x, a.x + 1.5 * a.xp, 1e-12);
    EXPECT_DOUBLE_EQ(b.xp, a.xp);
    EXPECT_EQ(b.Pc, a.Pc);
  }
}

TEST(UserField, AFieldOfItsOwnIsIntegratedLikeTheCoreOne) {
  zlv_test::ThreadCount threads(3);
  for (char const* algorithm : {"rk2", "rkf45", "leapfrog", "analytic"}) {
    UniformBy user(0.8, 0.05);
    ConstantField core(0.8);
    core.set_static_Bfield(0, 0.05, 0);
    for (GenericField* e : {static_cast<GenericField*>(&user), static_cast<GenericField*>(&core)}) {
      e->set_nsteps(9);
      ASSERT_TRUE(e->set_odeint_algorithm(algorithm));
    }
    const Bunch6d in = mixed_bunch(50, 2, 1);
    EXPECT_TRUE(same_bits(tracked(user, in), tracked(core, in))) << algorithm;
  }
}

TEST(UserField, AnErrorOfTheHostPassesThroughTrackingFromAnyPart) {
  zlv_test::ThreadCount threads(4);
  const Bunch6d in = mixed_bunch(100, 2, 1);  // x from -2 to 2 mm
  for (double x_min : {-10.0, 1.0, 1.9}) {
    Failing e(x_min);
    EXPECT_THROW(tracked(e, in), ScriptError) << x_min;
  }
  Failing none(10.0);
  EXPECT_NO_THROW(tracked(none, in));
}
