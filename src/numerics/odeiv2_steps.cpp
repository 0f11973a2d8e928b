#include "numerics/odeiv2_steps.hpp"

#include <array>
#include <cstdint>

#include <gsl/gsl_errno.h>

namespace {

// Largest state the own steps serve: the ten components of a particle.  Every
// intermediate vector lives in automatic storage of this size.
constexpr std::size_t kMaxDimension = 10;
using State = std::array<double, kMaxDimension>;

// Neither step has a state object; GSL only needs a non-null pointer back.
void* stateless_alloc(std::size_t) { return reinterpret_cast<void*>(std::uintptr_t{1}); }
int stateless_set_driver(void*, const gsl_odeiv2_driver*) { return GSL_SUCCESS; }
int stateless_reset(void*, std::size_t) { return GSL_SUCCESS; }
void stateless_free(void*) {}

inline int evaluate(const gsl_odeiv2_system* sys, double t, const State& y, State& dydt) {
  return GSL_ODEIV_FN_EVAL(sys, t, y.data(), dydt.data());
}

// ---------------------------------------------------------------- rk2

unsigned int rk2_order(void*) { return 2; }

int rk2_apply(void*, std::size_t dim, double t, double h, double y[], double yerr[],
              const double dydt_in[], double dydt_out[], const gsl_odeiv2_system* sys) {
  if (dim == 0 || dim > kMaxDimension) return GSL_EBADLEN;
  // Only the first dim components of each are written and read.
  State y0, k1, k2, k3, ytmp, D, ynew, fout;
  for (std::size_t i = 0; i < dim; ++i) y0[i] = y[i];

  if (dydt_in) {
    for (std::size_t i = 0; i < dim; ++i) k1[i] = dydt_in[i];
  } else if (int status = evaluate(sys, t, y0, k1)) {
    return status;
  }
  for (std::size_t i = 0; i < dim; ++i) ytmp[i] = y0[i] + 0.5 * h * k1[i];
  if (int status = evaluate(sys, t + 0.5 * h, ytmp, k2)) return status;
  for (std::size_t i = 0; i < dim; ++i) ytmp[i] = y0[i] + h * (2.0 * k2[i] - k1[i]);
  if (int status = evaluate(sys, t + h, ytmp, k3)) return status;
  for (std::size_t i = 0; i < dim; ++i) {
    D[i] = (k1[i] + 4.0 * k2[i] + k3[i]) * (1.0 / 6.0);
    ynew[i] = y0[i] + h * D[i];
  }
  if (dydt_out) {
    if (int status = evaluate(sys, t + h, ynew, fout)) return status;
  }

  for (std::size_t i = 0; i < dim; ++i) {
    y[i] = ynew[i];
    yerr[i] = h * (k2[i] - D[i]);
  }
  if (dydt_out)
    for (std::size_t i = 0; i < dim; ++i) dydt_out[i] = fout[i];
  return GSL_SUCCESS;
}

const gsl_odeiv2_step_type rk2_type = {
    "rk2",
    1,  // can use a derivative supplied on entry
    1,  // gives the exact derivative on exit
    &stateless_alloc, &rk2_apply, &stateless_set_driver, &stateless_reset, &rk2_order, &stateless_free};

// ---------------------------------------------------------------- yoshida4

// Yoshida's weights: d1 = w1 = 1/(2 - 2^(1/3)), d2 = w0 = -2^(1/3)/(2 - 2^(1/3)),
// c1 = w1/2, c2 = (w0 + w1)/2.  2 d1 + d2 = 2 c1 + 2 c2 = 1.
constexpr double d1 = 1.3512071919596575;
constexpr double d2 = -1.7024143839193153;
constexpr double c1 = 0.6756035959798288;
constexpr double c2 = -0.17560359597982883;

unsigned int yoshida4_order(void*) { return 4; }

int yoshida4_apply(void*, std::size_t dim, double t, double h, double y[], double yerr[],
                   const double dydt_in[], double dydt_out[], const gsl_odeiv2_system* sys) {
  if (dim < 6 || dim > kMaxDimension) return GSL_EBADLEN;
  constexpr double kick[4] = {c1, c2, c2, c1};
  constexpr double drift[3] = {d1, d2, d1};  // the fourth stage has no drift

  // Two copies of the state, both starting at y: the kicked copy W moves with
  // f at Z, the drifted copy Z with f at W.  Each partial flow is then exact
  // (its derivative is constant along it) whatever f depends on, so the
  // composition is of fourth order for every f.
  State Z{}, W{}, F{};
  for (std::size_t i = 0; i < dim; ++i) Z[i] = W[i] = y[i];
  if (dydt_in) {
    for (std::size_t i = 0; i < dim; ++i) F[i] = dydt_in[i];
  } else if (int status = evaluate(sys, t, Z, F)) {
    return status;
  }

  double tZ = t, tW = t;  // the independent variable advances with each copy
  for (int stage = 0;; ++stage) {
    const double ch = kick[stage] * h;
    for (std::size_t i = 0; i < dim; ++i) W[i] += ch * F[i];
    tW += ch;
    if (stage == 3) break;
    // The drift moves with the kicked momenta.
    if (int status = evaluate(sys, tW, W, F)) return status;
    const double dh = drift[stage] * h;
    for (std::size_t i = 0; i < dim; ++i) Z[i] += dh * F[i];
    tZ += dh;
    if (int status = evaluate(sys, tZ, Z, F)) return status;
  }

  // Coordinates, lifetime and spin from the drifted copy, momenta from the
  // kicked one: for forces that depend on the coordinates only this is the
  // symplectic kick-drift composition itself.
  State Y = Z;
  for (std::size_t i = 3; i < 6; ++i) Y[i] = W[i];
  if (dydt_out) {
    if (int status = evaluate(sys, t + h, Y, F)) return status;
  }

  for (std::size_t i = 0; i < dim; ++i) {
    y[i] = Y[i];
    yerr[i] = 0.0;
  }
  if (dydt_out)
    for (std::size_t i = 0; i < dim; ++i) dydt_out[i] = F[i];
  return GSL_SUCCESS;
}

const gsl_odeiv2_step_type yoshida4_type = {
    "yoshida4",
    1,  // can use a derivative supplied on entry
    1,  // gives the exact derivative on exit
    &stateless_alloc, &yoshida4_apply, &stateless_set_driver, &stateless_reset, &yoshida4_order,
    &stateless_free};

}  // namespace

const gsl_odeiv2_step_type* const my_odeiv2_step_rk2 = &rk2_type;
const gsl_odeiv2_step_type* const gsl_odeiv2_step_yoshida4 = &yoshida4_type;
