#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "numerics/odeiv2_steps.hpp"
#include "numerics/parallel_ode_solver.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"
#include "runtime/failure.hpp"

namespace {

// GSL reports through status codes, as in the running module.
class GslStatusCodes : public ::testing::Environment {
 public:
  void SetUp() override { gsl_set_error_handler_off(); }
};
::testing::Environment* const gsl_status_codes = ::testing::AddGlobalTestEnvironment(new GslStatusCodes);

using zlv_test::ThreadCount;

using State = std::array<double, 10>;

const char* const kAllNames[] = {"analytic", "leapfrog", "rk2",     "rk4",     "rkf45",
                                 "rkck",     "rk8pd",    "msadams", "yoshida4"};
const char* const kDriverNames[] = {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"};

int zero_rhs(double, const double[], double dydt[], void*) {
  for (int i = 0; i < 10; ++i) dydt[i] = 0.0;
  return GSL_SUCCESS;
}

// ---------------------------------------------------------------- settings

TEST(ParallelODESolver, DefaultsAndEveryNameRoundTrips) {
  Parallel_ODE_Solver solver;
  EXPECT_STREQ(solver.get_odeint_algorithm(), "rk2");
  EXPECT_EQ(solver.get_odeint_epsabs(), 1e-3);
  EXPECT_EQ(solver.get_odeint_epsrel(), 0.0);
  EXPECT_TRUE(solver.gsl_drivers.empty());

  for (std::int32_t code = 0; code < 9; ++code) {
    const std::string name = kAllNames[code];  // a copy: the solver must not keep the caller's pointer
    EXPECT_TRUE(solver.set_odeint_algorithm(name.c_str())) << name;
    EXPECT_EQ(solver.algorithm, code) << name;
    EXPECT_EQ(solver.get_odeint_algorithm(), name);
  }
}

TEST(ParallelODESolver, UnknownNameIsRefusedAndKeepsTheAlgorithm) {
  Parallel_ODE_Solver solver;
  ASSERT_TRUE(solver.set_odeint_algorithm("rk4"));
  for (const char* name : {"RK4", "", "rk4 ", "yoshida", "Leapfrog"}) {
    const auto errors = ZLV::error_line_count();
    EXPECT_THROW(solver.set_odeint_algorithm(name), ZLV::ValueError) << name;
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << name;
    EXPECT_EQ(ZLV::last_error_line(), std::string("unknown ODE integration algorithm '") + name + "'");
    EXPECT_STREQ(solver.get_odeint_algorithm(), "rk4");
  }
  EXPECT_THROW(solver.set_odeint_algorithm(nullptr), ZLV::ValueError);
  EXPECT_STREQ(solver.get_odeint_algorithm(), "rk4");
}

TEST(ParallelODESolver, TolerancesAreStoredUncheckedAndByTheThreeArgumentInit) {
  Parallel_ODE_Solver solver;
  solver.set_odeint_epsabs(-1.0);
  solver.set_odeint_epsrel(INFINITY);
  EXPECT_EQ(solver.get_odeint_epsabs(), -1.0);
  EXPECT_EQ(solver.get_odeint_epsrel(), INFINITY);

  std::vector<gsl_odeiv2_system> systems(2, {zero_rhs, nullptr, 10, nullptr});
  solver.init_gsl_drivers(systems, 1e-7, 1e-5);
  EXPECT_EQ(solver.get_odeint_epsabs(), 1e-7);
  EXPECT_EQ(solver.get_odeint_epsrel(), 1e-5);
  EXPECT_EQ(solver.gsl_drivers.size(), 2u);
}

// ---------------------------------------------------------------- drivers

TEST(ParallelODESolver, OneDriverPerSystemWithTheStepTypeOfTheAlgorithm) {
  std::vector<gsl_odeiv2_system> systems(3, {zero_rhs, nullptr, 10, nullptr});
  Parallel_ODE_Solver solver;
  for (const char* name : kDriverNames) {
    ASSERT_TRUE(solver.set_odeint_algorithm(name));
    for (int repeat = 0; repeat < 2; ++repeat) {  // a second init replaces, never adds
      solver.init_gsl_drivers(systems);
      ASSERT_EQ(solver.gsl_drivers.size(), 3u) << name;
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(solver.gsl_drivers[i]->sys, &systems[i]) << name;
        EXPECT_STREQ(gsl_odeiv2_step_name(solver.gsl_drivers[i]->s), name);
        EXPECT_EQ(solver.gsl_drivers[i]->h, 1.0) << name;
      }
    }
  }
}

TEST(ParallelODESolver, NoDriversForAnalyticLeapfrogEmptySystemsOrAfterFree) {
  std::vector<gsl_odeiv2_system> systems(3, {zero_rhs, nullptr, 10, nullptr});
  Parallel_ODE_Solver solver;
  for (const char* name : {"analytic", "leapfrog"}) {
    ASSERT_TRUE(solver.set_odeint_algorithm("rk4"));
    solver.init_gsl_drivers(systems);
    ASSERT_EQ(solver.gsl_drivers.size(), 3u);
    ASSERT_TRUE(solver.set_odeint_algorithm(name));
    EXPECT_EQ(solver.gsl_drivers.size(), 3u) << "selecting an algorithm does not touch the drivers";
    solver.init_gsl_drivers(systems);
    EXPECT_TRUE(solver.gsl_drivers.empty()) << name;
  }
  ASSERT_TRUE(solver.set_odeint_algorithm("rkf45"));
  solver.init_gsl_drivers({});
  EXPECT_TRUE(solver.gsl_drivers.empty());
  solver.init_gsl_drivers(systems);
  solver.free_gsl_drivers();
  EXPECT_TRUE(solver.gsl_drivers.empty());
  solver.free_gsl_drivers();
  EXPECT_TRUE(solver.gsl_drivers.empty());
}

TEST(ParallelODESolver, CopiesTakeTheSettingsButNoDrivers) {
  std::vector<gsl_odeiv2_system> systems(3, {zero_rhs, nullptr, 10, nullptr});
  Parallel_ODE_Solver original;
  ASSERT_TRUE(original.set_odeint_algorithm("rk8pd"));
  original.init_gsl_drivers(systems, 1e-9, 1e-6);

  Parallel_ODE_Solver copy(original);
  EXPECT_STREQ(copy.get_odeint_algorithm(), "rk8pd");
  EXPECT_EQ(copy.get_odeint_epsabs(), 1e-9);
  EXPECT_EQ(copy.get_odeint_epsrel(), 1e-6);
  EXPECT_TRUE(copy.gsl_drivers.empty());
  EXPECT_EQ(original.gsl_drivers.size(), 3u);

  // Assignment acts like the setters: the target keeps its own drivers.
  Parallel_ODE_Solver target;
  target.init_gsl_drivers(systems);
  const auto drivers_before = target.gsl_drivers;
  target = original;
  EXPECT_STREQ(target.get_odeint_algorithm(), "rk8pd");
  EXPECT_EQ(target.get_odeint_epsabs(), 1e-9);
  EXPECT_EQ(target.gsl_drivers, drivers_before);
  // Leaving the scope frees every driver once (the sanitizer build checks it).
}

TEST(ParallelODESolver, DriverThatCannotBeAllocatedThrowsAndLeavesNoDrivers) {
  gsl_odeiv2_system good{zero_rhs, nullptr, 10, nullptr};
  gsl_odeiv2_system empty_state{zero_rhs, nullptr, 0, nullptr};
  struct Case {
    const char* what;
    std::vector<gsl_odeiv2_system> systems;
    double epsabs;
  } cases[] = {
      {"negative tolerance", {good, good, good}, -1e-3},
      {"third system has no state", {good, good, empty_state}, 1e-3},
  };
  for (const Case& c : cases) {
    Parallel_ODE_Solver solver;
    std::vector<gsl_odeiv2_system> earlier(2, good);
    solver.init_gsl_drivers(earlier);
    ASSERT_EQ(solver.gsl_drivers.size(), 2u);
    solver.set_odeint_epsabs(c.epsabs);
    const auto errors = ZLV::error_line_count();
    try {
      solver.init_gsl_drivers(c.systems);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, ZLV::INTEGRATION_ERROR) << c.what;
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << c.what;
    EXPECT_EQ(ZLV::last_error_line(), "cannot allocate gsl ODE integrator") << c.what;
    EXPECT_TRUE(solver.gsl_drivers.empty()) << c.what;

    solver.set_odeint_epsabs(1e-3);  // the solver stays usable
    solver.init_gsl_drivers(earlier);
    EXPECT_EQ(solver.gsl_drivers.size(), 2u) << c.what;
  }
}

// Tolerances that bound no step are refused before any driver exists (an
// adaptive step would shrink without end); the algorithms without drivers
// do not care.
TEST(ParallelODESolver, TolerancesThatBoundNoStepAreRefused) {
  std::vector<gsl_odeiv2_system> systems(2, {zero_rhs, nullptr, 10, nullptr});
  struct Case {
    double epsabs, epsrel;
  } cases[] = {{0, 0}, {NAN, 1e-6}, {1e-3, NAN}};
  for (Case const& c : cases) {
    Parallel_ODE_Solver solver;
    solver.init_gsl_drivers(systems);
    const auto errors = ZLV::error_line_count();
    try {
      solver.init_gsl_drivers(systems, c.epsabs, c.epsrel);
      ADD_FAILURE() << c.epsabs << " " << c.epsrel << ": no exception";
    } catch (ZLV::EXCEPTION e) {
      EXPECT_EQ(e, ZLV::INPUT_ERROR);
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1);
    EXPECT_NE(ZLV::last_error_line().find("bound no step"), std::string::npos) << ZLV::last_error_line();
    EXPECT_TRUE(solver.gsl_drivers.empty());
    ASSERT_TRUE(solver.set_odeint_algorithm("leapfrog"));
    EXPECT_NO_THROW(solver.init_gsl_drivers(systems));
  }
  // One of the two suffices.
  Parallel_ODE_Solver solver;
  EXPECT_NO_THROW(solver.init_gsl_drivers(systems, 0, 1e-8));
  EXPECT_EQ(solver.gsl_drivers.size(), 2u);
}

// ---------------------------------------------------------------- own steps

struct StepRecord {
  const gsl_odeiv2_step_type* type;
  const char* name;
  unsigned int order;
};
const StepRecord kOwnSteps[] = {{my_odeiv2_step_rk2, "rk2", 2}, {gsl_odeiv2_step_yoshida4, "yoshida4", 4}};

TEST(OwnStepTypes, RecordsPlugIntoGsl) {
  for (const StepRecord& r : kOwnSteps) {
    EXPECT_STREQ(r.type->name, r.name);
    EXPECT_EQ(r.type->can_use_dydt_in, 1) << r.name;
    EXPECT_EQ(r.type->gives_exact_dydt_out, 1) << r.name;
    gsl_odeiv2_step* step = gsl_odeiv2_step_alloc(r.type, 10);
    ASSERT_NE(step, nullptr) << r.name;
    EXPECT_STREQ(gsl_odeiv2_step_name(step), r.name);
    EXPECT_EQ(gsl_odeiv2_step_order(step), r.order);
    EXPECT_EQ(gsl_odeiv2_step_reset(step), GSL_SUCCESS);
    gsl_odeiv2_step_free(step);
  }
}

// Right-hand sides with an exact one-step answer.
struct Forced {
  double g[10];  // constant part
  bool time;     // add t to every component
};
int forced_rhs(double t, const double[], double dydt[], void* params) {
  const Forced* f = static_cast<const Forced*>(params);
  for (int i = 0; i < 10; ++i) dydt[i] = f->g[i] + (f->time ? t : 0.0);
  return GSL_SUCCESS;
}

TEST(OwnStepTypes, StateIndependentRightHandSidesAreIntegratedExactly) {
  const double t0 = 0.75, h = 0.125;
  Forced constant{{1.5, -2.0, 0.25, 3.0, -0.5, 7.0, -1.0, 0.125, -4.0, 2.5}, false};
  Forced linear_in_t{{}, true};
  struct Case {
    const StepRecord& step;
    const Forced& rhs;
    const char* what;
  } cases[] = {
      {kOwnSteps[0], constant, "rk2, constant"},
      {kOwnSteps[0], linear_in_t, "rk2, f = t"},
      {kOwnSteps[1], constant, "yoshida4, constant"},
      {kOwnSteps[1], linear_in_t, "yoshida4, f = t"},
  };
  for (const Case& c : cases) {
    gsl_odeiv2_system sys{forced_rhs, nullptr, 10, const_cast<Forced*>(&c.rhs)};
    gsl_odeiv2_step* step = gsl_odeiv2_step_alloc(c.step.type, 10);
    State y{}, yerr, dydt_out;
    for (int i = 0; i < 10; ++i) y[i] = 0.1 * i;
    const State y0 = y;
    yerr.fill(99.0);
    ASSERT_EQ(gsl_odeiv2_step_apply(step, t0, h, y.data(), yerr.data(), nullptr, dydt_out.data(), &sys),
              GSL_SUCCESS);
    for (int i = 0; i < 10; ++i) {
      // Exact integral: h g, and h (t0 + h/2) for f = t (the trapezoid of a line).
      const double expected = c.rhs.time ? h * (t0 + 0.5 * h) : h * c.rhs.g[i];
      EXPECT_NEAR(y[i] - y0[i], expected, 4e-16 * (1 + std::abs(expected) / h)) << c.what << ", component " << i;
      EXPECT_EQ(yerr[i], 0.0) << c.what << ", component " << i;
      EXPECT_EQ(dydt_out[i], c.rhs.time ? t0 + h : c.rhs.g[i]) << c.what << ", component " << i;
    }
    gsl_odeiv2_step_free(step);
  }
}

// Fails with 'status' from evaluation number 'fail_at' on (1-based; 0 never).
struct Failing {
  int calls = 0;
  int fail_at = 0;
  int status = GSL_EBADFUNC;
};
int failing_rhs(double t, const double y[], double dydt[], void* params) {
  Failing* f = static_cast<Failing*>(params);
  ++f->calls;
  if (f->fail_at && f->calls >= f->fail_at) {
    for (int i = 0; i < 10; ++i) dydt[i] = NAN;  // whatever it wrote must not leak out
    return f->status;
  }
  for (int i = 0; i < 10; ++i) dydt[i] = std::sin(t + y[(i + 3) % 10]) + 0.1 * i;
  return GSL_SUCCESS;
}

TEST(OwnStepTypes, FailingEvaluationLeavesEveryOutputAsItWas) {
  // Evaluations of one step without a derivative on entry and with one on
  // exit: rk2 k1, k2, k3, exit; yoshida4 six inside the step plus entry and exit.
  const int evaluations[] = {4, 8};
  for (int s = 0; s < 2; ++s) {
    const StepRecord& r = kOwnSteps[s];
    for (int status : {int(GSL_EBADFUNC), int(GSL_FAILURE), 42}) {
      for (int fail_at = 1; fail_at <= evaluations[s] + 1; ++fail_at) {
        Failing rhs;
        rhs.fail_at = fail_at;
        rhs.status = status;
        gsl_odeiv2_system sys{failing_rhs, nullptr, 10, &rhs};
        State y, yerr, dydt_out;
        for (int i = 0; i < 10; ++i) {
          y[i] = 0.3 * i - 1.0;
          yerr[i] = 10.0 + i;
          dydt_out[i] = -5.0 - i;
        }
        const State y0 = y, yerr0 = yerr, out0 = dydt_out;
        const int result = r.type->apply(nullptr, 10, 0.5, 0.01, y.data(), yerr.data(), nullptr,
                                         dydt_out.data(), &sys);
        if (fail_at > evaluations[s]) {
          EXPECT_EQ(result, GSL_SUCCESS) << r.name;
          EXPECT_EQ(rhs.calls, evaluations[s]) << r.name;
          continue;
        }
        EXPECT_EQ(result, status) << r.name << " failing at evaluation " << fail_at;
        EXPECT_EQ(rhs.calls, fail_at) << r.name << ": the step stops at the failing evaluation";
        EXPECT_EQ(y, y0) << r.name << " failing at evaluation " << fail_at;
        EXPECT_EQ(yerr, yerr0) << r.name << " failing at evaluation " << fail_at;
        EXPECT_EQ(dydt_out, out0) << r.name << " failing at evaluation " << fail_at;
      }
    }
  }
}

TEST(OwnStepTypes, DerivativeOnEntryIsUsedAndOnExitIsExact) {
  // One step with the derivative supplied equals the step that evaluates it,
  // with one evaluation less, and the derivative on exit is f at the new state.
  for (const StepRecord& r : kOwnSteps) {
    Failing counter;
    gsl_odeiv2_system sys{failing_rhs, nullptr, 10, &counter};
    State y0;
    for (int i = 0; i < 10; ++i) y0[i] = 0.2 * i;
    State y_a = y0, y_b = y0, err, dydt_in, out_a, out_b, f_new;
    const double t = 0.25, h = 0.05;
    ASSERT_EQ(r.type->apply(nullptr, 10, t, h, y_a.data(), err.data(), nullptr, out_a.data(), &sys), 0);
    const int without = counter.calls;
    failing_rhs(t, y0.data(), dydt_in.data(), &counter);
    counter.calls = 0;
    ASSERT_EQ(r.type->apply(nullptr, 10, t, h, y_b.data(), err.data(), dydt_in.data(), out_b.data(), &sys), 0);
    EXPECT_EQ(counter.calls, without - 1) << r.name;
    EXPECT_EQ(y_a, y_b) << r.name;
    failing_rhs(t + h, y_a.data(), f_new.data(), &counter);
    EXPECT_EQ(out_a, f_new) << r.name;
    EXPECT_EQ(out_b, f_new) << r.name;
  }
}

TEST(OwnStepTypes, DimensionsOutsideTheServedRangeAreRefusedUntouched) {
  Forced constant{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false};
  struct Case {
    const StepRecord& step;
    std::size_t dim;
    bool served;
  } cases[] = {
      {kOwnSteps[0], 1, true},   {kOwnSteps[0], 3, true},   {kOwnSteps[0], 10, true},
      {kOwnSteps[0], 11, false}, {kOwnSteps[1], 5, false},  {kOwnSteps[1], 6, true},
      {kOwnSteps[1], 10, true},  {kOwnSteps[1], 11, false},
  };
  for (const Case& c : cases) {
    gsl_odeiv2_system sys{forced_rhs, nullptr, c.dim, &constant};
    std::vector<double> y(c.dim, 1.0), yerr(c.dim, 5.0);
    const int status = c.step.type->apply(nullptr, c.dim, 0.0, 0.5, y.data(), yerr.data(), nullptr, nullptr, &sys);
    if (c.served) {
      ASSERT_EQ(status, GSL_SUCCESS) << c.step.name << " dim " << c.dim;
      for (std::size_t i = 0; i < c.dim; ++i) EXPECT_DOUBLE_EQ(y[i], 1.0 + 0.5 * constant.g[i]);
    } else {
      EXPECT_EQ(status, GSL_EBADLEN) << c.step.name << " dim " << c.dim;
      EXPECT_EQ(y, std::vector<double>(c.dim, 1.0));
      EXPECT_EQ(yerr, std::vector<double>(c.dim, 5.0));
    }
  }
}

// ---------------------------------------------------------------- failing right-hand side through a driver

TEST(ParallelODESolver, EveryDriverReturnsTheFailureOfTheRightHandSideWithTheStateUntouched) {
  for (const char* name : kDriverNames) {
    for (int status : {int(GSL_EBADFUNC), int(GSL_FAILURE), 42}) {
      Failing rhs;
      std::vector<gsl_odeiv2_system> systems{{failing_rhs, nullptr, 10, &rhs}};
      Parallel_ODE_Solver solver;
      ASSERT_TRUE(solver.set_odeint_algorithm(name));
      solver.init_gsl_drivers(systems, 1e-8, 0.0);
      gsl_odeiv2_driver* driver = solver.gsl_drivers[0];
      State y{};
      double t = 0.0;
      gsl_odeiv2_driver_reset_hstart(driver, 0.1);
      ASSERT_EQ(gsl_odeiv2_driver_apply(driver, &t, 0.1, y.data()), GSL_SUCCESS) << name;
      const State reached = y;
      // From now on every evaluation fails: a particle outside the aperture
      // (GSL_EBADFUNC) or any other failure that GSL cannot step around.
      rhs.calls = 0;
      rhs.fail_at = 1;
      rhs.status = status;
      EXPECT_EQ(gsl_odeiv2_driver_apply(driver, &t, 0.2, y.data()), status) << name;
      EXPECT_EQ(t, 0.1) << name;
      EXPECT_EQ(y, reached) << name << " status " << status;
    }
  }
}

// ---------------------------------------------------------------- physics

// A charged particle in the uniform magnetic field B = (0, 0, Bz), in the
// state layout of the time-based tracking: X, Y, Z (mm), Px, Py, Pz (MeV/c),
// remaining proper lifetime (mm/c), spin (kept constant here); time in mm/c.
//   dX/dt = P/E,   dP/dt = Q c (P/E x B) 1e-9 (MeV/mm for c B in V/m),
//   d(lifetime)/dt = -1/gamma.
struct Gyration {
  double mass = 0.0;  // MeV/c^2
  double Q = 0.0;     // e
  double Bz = 0.0;    // T
  std::size_t particles = 0;  // tracked with this record
};
int gyration_rhs(double, const double y[], double dydt[], void* params) {
  const Gyration* g = static_cast<const Gyration*>(params);
  const double E = std::sqrt(g->mass * g->mass + y[3] * y[3] + y[4] * y[4] + y[5] * y[5]);
  const double k = g->Q * 1e-9 * ZLV::clight * g->Bz;  // MeV/mm
  for (int i = 0; i < 3; ++i) dydt[i] = y[3 + i] / E;
  dydt[3] = k * y[4] / E;
  dydt[4] = -k * y[3] / E;
  dydt[5] = 0.0;
  dydt[6] = -g->mass / E;
  dydt[7] = dydt[8] = dydt[9] = 0.0;
  return GSL_SUCCESS;
}

// The helix in closed form: with k = Q c Bz 1e-9 (MeV/mm) the transverse
// momentum u = Px + i Py turns at omega = k/E, u(t) = u0 exp(-i omega t), on a
// circle of Larmor radius |u0|/|k|: X + i Y = z0 + (i u0/k)(exp(-i omega t) - 1).
State helix(const Gyration& g, const State& y0, double t) {
  const std::complex<double> I(0.0, 1.0), u0(y0[3], y0[4]), z0(y0[0], y0[1]);
  const double E = std::sqrt(g.mass * g.mass + y0[3] * y0[3] + y0[4] * y0[4] + y0[5] * y0[5]);
  const double k = g.Q * 1e-9 * ZLV::clight * g.Bz;
  const std::complex<double> turn = std::exp(-I * (k / E) * t);
  const std::complex<double> u = u0 * turn, z = z0 + (I * u0 / k) * (turn - 1.0);
  return {z.real(), z.imag(), y0[2] + y0[5] / E * t, u.real(), u.imag(), y0[5], y0[6] - g.mass / E * t,
          y0[7],    y0[8],    y0[9]};
}

double gyration_period(const Gyration& g, const State& y0) {
  const double E = std::sqrt(g.mass * g.mass + y0[3] * y0[3] + y0[4] * y0[4] + y0[5] * y0[5]);
  return 2.0 * M_PI * E / std::abs(g.Q * 1e-9 * ZLV::clight * g.Bz);
}

TEST(ParallelODESolver, HelixWithEveryDriverInsideTheParallelLoop) {
  ThreadCount threads(3);
  const double Bz = 0.5;  // T
  struct Particle {
    double mass, Q;
    State y0;
  } particles[] = {
      {ZLV::electronmass, -1, {0, 0, 0, 3, 1, 2, 1e3, 0.6, 0, 0.8}},
      {ZLV::electronmass, +1, {1, -2, 5, 0.5, -0.2, 10, 1e3, 0, 0, 1}},
      {ZLV::protonmass, +1, {0, 0, 0, 100, 0, 30, 1e6, 0, 0, 0}},
      {ZLV::muonmass, -1, {-3, 4, 0, 50, 50, -20, ZLV::muonlifetime, 0, 1, 0}},
      {ZLV::protonmass, -1, {0, 10, 0, -5, 300, 0, 1e6, 0, 0, 0}},
      {4 * ZLV::protonmass, +2, {0, 0, -7, 200, 0, 0, 1e6, 0, 0, 0}},
      {ZLV::electronmass, -1, {2, 2, 2, 0, 2, 0, 1e3, 0, 0, 0}},
      {ZLV::muonmass, +1, {0, 0, 0, -10, 0, 5, ZLV::muonlifetime, 0, 0, 0}},
  };
  constexpr std::size_t n = sizeof(particles) / sizeof(particles[0]);
  const int steps = 260;  // 1.3 turns, 200 steps per turn

  // Largest error allowed for each algorithm, relative to the Larmor radius
  // for the positions, to |P| for the momenta and to the proper time elapsed
  // for the lifetime.  The adaptive drivers run at 1e-10 absolute and relative
  // tolerance per step and are allowed the accumulation of that over about a
  // thousand steps; "yoshida4" (fixed steps, 200 per turn) the fourth-order
  // phase error (omega h)^4 per turn, (2 pi/200)^4 ~ 1e-6.
  struct Case {
    const char* name;
    double tolerance;
  } cases[] = {{"rk2", 1e-8},   {"rk4", 3e-8},     {"rkf45", 1e-8},   {"rkck", 1e-8},
               {"rk8pd", 1e-9}, {"msadams", 2e-7}, {"yoshida4", 2e-6}};
  for (const Case& c : cases) {
    std::vector<Gyration> records(ZLV::number_of_threads);
    std::vector<gsl_odeiv2_system> systems;
    for (Gyration& r : records) {
      r.Bz = Bz;
      systems.push_back({gyration_rhs, nullptr, 10, &r});
    }
    Parallel_ODE_Solver solver;
    ASSERT_TRUE(solver.set_odeint_algorithm(c.name));
    solver.init_gsl_drivers(systems, 1e-10, 1e-10);

    std::vector<State> y(n);
    std::vector<int> status(n, -1);
    std::vector<int> wrong_driver(ZLV::number_of_threads, 0);
    ZLV::parallel_for(n, [&](std::size_t part, std::size_t begin, std::size_t end) {
      gsl_odeiv2_driver* driver = solver.gsl_drivers[part];
      Gyration& record = records[part];
      if (driver->sys->params != &record) ++wrong_driver[part];
      for (std::size_t i = begin; i < end; ++i) {
        record.mass = particles[i].mass;
        record.Q = particles[i].Q;
        ++record.particles;
        y[i] = particles[i].y0;
        const double h = gyration_period(record, y[i]) / 200.0;
        double t = 0.0;
        gsl_odeiv2_driver_reset_hstart(driver, h);
        status[i] = GSL_SUCCESS;
        for (int j = 1; j <= steps && status[i] == GSL_SUCCESS; ++j)
          status[i] = gsl_odeiv2_driver_apply(driver, &t, j * h, y[i].data());
      }
    });

    for (std::size_t part = 0; part < ZLV::number_of_threads; ++part) {
      EXPECT_EQ(wrong_driver[part], 0) << c.name;
      EXPECT_EQ(records[part].particles, ZLV::parallel_range(part, ZLV::number_of_threads, n).second -
                                             ZLV::parallel_range(part, ZLV::number_of_threads, n).first);
    }
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(status[i], GSL_SUCCESS) << c.name << " particle " << i;
      Gyration g{particles[i].mass, particles[i].Q, Bz, 0};
      const State& y0 = particles[i].y0;
      const double T = steps * (gyration_period(g, y0) / 200.0);
      const State exact = helix(g, y0, T);
      const double P = std::sqrt(y0[3] * y0[3] + y0[4] * y0[4] + y0[5] * y0[5]);
      const double radius = std::hypot(y0[3], y0[4]) / std::abs(g.Q * 1e-9 * ZLV::clight * Bz);
      const double scale[10] = {radius, radius, radius, P, P, P, y0[6] - exact[6], 1, 1, 1};
      for (int k = 0; k < 10; ++k) {
        const double error = std::abs(y[i][k] - exact[k]) / (scale[k] > 0 ? scale[k] : 1.0);
        EXPECT_LT(error, c.tolerance) << c.name << " particle " << i << " component " << k;
      }
    }
  }
}

// Slope of log(error) against log(h), least squares.
double convergence_order(const std::vector<double>& h, const std::vector<double>& error) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double m = static_cast<double>(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double x = std::log(h[i]), y = std::log(error[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

// x'' = -x + cos 2t from x = 1, p = 0, with component 6 accumulating p^2:
//   x = (4/3) cos t - (1/3) cos 2t,  p = -(4/3) sin t + (2/3) sin 2t,
//   int_0^T p^2 dt = (16/9)(T/2 - sin 2T/4) - (16/9)(sin T/2 - sin 3T/6) + (4/9)(T/2 - sin 4T/8).
int driven_oscillator_rhs(double t, const double y[], double dydt[], void*) {
  for (int i = 0; i < 10; ++i) dydt[i] = 0.0;
  dydt[0] = y[3];
  dydt[3] = -y[0] + std::cos(2.0 * t);
  dydt[6] = y[3] * y[3];
  return GSL_SUCCESS;
}
State driven_oscillator(double T) {
  State y{};
  y[0] = 4.0 / 3.0 * std::cos(T) - std::cos(2.0 * T) / 3.0;
  y[3] = -4.0 / 3.0 * std::sin(T) + 2.0 / 3.0 * std::sin(2.0 * T);
  y[6] = 16.0 / 9.0 * (T / 2 - std::sin(2 * T) / 4) - 16.0 / 9.0 * (std::sin(T) / 2 - std::sin(3 * T) / 6) +
         4.0 / 9.0 * (T / 2 - std::sin(4 * T) / 8);
  return y;
}

TEST(ParallelODESolver, FixedStepConvergenceOrders) {
  // "rk2" propagates Kutta's third-order solution (its reported order 2 is
  // that of its error estimate).  The gyration case has a momentum-dependent
  // force, on which a composition that drifts with unkicked momenta or kicks
  // with explicit Euler steps falls to first order.
  Gyration electron{ZLV::electronmass, -1.0, 0.5, 0};
  const State electron0{0, 0, 0, 3, 1, 2, 1e3, 0, 0, 0};
  struct Case {
    const char* name;
    const char* system;
    double expected_order;
  } cases[] = {
      {"rk2", "driven oscillator", 3},      {"rk4", "driven oscillator", 4}, {"yoshida4", "driven oscillator", 4},
      {"rk2", "gyration", 3},               {"rk4", "gyration", 4},          {"yoshida4", "gyration", 4},
  };
  for (const Case& c : cases) {
    const bool oscillator = std::strcmp(c.system, "driven oscillator") == 0;
    const double T = oscillator ? 2.0 : gyration_period(electron, electron0);
    const State y0 = oscillator ? State{1, 0, 0, 0, 0, 0, 0, 0, 0, 0} : electron0;
    const State exact = oscillator ? driven_oscillator(T) : helix(electron, y0, T);
    std::vector<gsl_odeiv2_system> systems{
        {oscillator ? driven_oscillator_rhs : gyration_rhs, nullptr, 10, &electron}};
    Parallel_ODE_Solver solver;
    ASSERT_TRUE(solver.set_odeint_algorithm(c.name));
    // Tolerances wide open: every fixed step is accepted.
    solver.init_gsl_drivers(systems, 1e6, 0.0);

    std::vector<double> hs, errors;
    for (unsigned long steps : {40ul, 80ul, 160ul, 320ul}) {
      State y = y0;
      double t = 0.0;
      const double h = T / steps;
      gsl_odeiv2_driver_reset_hstart(solver.gsl_drivers[0], h);
      ASSERT_EQ(gsl_odeiv2_driver_apply_fixed_step(solver.gsl_drivers[0], &t, h, steps, y.data()), GSL_SUCCESS)
          << c.name << " " << c.system;
      double error = 0.0;
      for (int k = 0; k < 7; ++k) error = std::max(error, std::abs(y[k] - exact[k]));
      hs.push_back(h);
      errors.push_back(error);
    }
    const double order = convergence_order(hs, errors);
    EXPECT_NEAR(order, c.expected_order, 0.25)
        << c.name << " on the " << c.system << ": errors " << errors[0] << " ... " << errors.back();
  }
}

}  // namespace
