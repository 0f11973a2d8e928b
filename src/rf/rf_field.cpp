#include "rf/rf_field.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include "beam/beam.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

constexpr int crest_samples = 37;     // trial t0 over one period
constexpr int refine_iterations = 100;
constexpr double crest_resolution = 1000;  // the crest is refined to within T / crest_resolution

}  // namespace

void RF_Field::accept_(Visitor& v) { v.visit(static_cast<TimeDependent_Field*>(this)); }
void RF_Field::accept_(ConstVisitor& v) const { v.visit(static_cast<TimeDependent_Field const*>(this)); }

void RF_Field::set_phid(double phi_deg) { phi = phi_deg * ZLV::pi / 180; }
double RF_Field::get_phid() const { return phi * 180 / ZLV::pi; }

// omega = 2 pi f / c with c = ZLV::s mm/c per second.
void RF_Field::set_frequency(double f_Hz) {
  if (!(std::fabs(f_Hz) <= max_frequency_Hz)) {
    std::ostringstream reason;
    reason << "RF_Field: the frequency must be a number of at most " << max_frequency_Hz
           << " Hz in magnitude, not " << f_Hz << " Hz";
    ZLV::fail(reason.str());
  }
  omega = f_Hz * 2 * ZLV::pi / ZLV::s;
}
double RF_Field::get_frequency() const { return omega * ZLV::s / ZLV::two_pi; }
double RF_Field::get_period() const { return ZLV::two_pi / omega; }

Element::Field RF_Field::get_field_abs(double x_mm, double y_mm, double z_mm, double t_mm) const {
  Field f = get_field(x_mm, y_mm, z_mm, t_mm);
  for (int k = 0; k < 3; ++k) {
    f.first[k] = std::fabs(f.first[k]);
    f.second[k] = std::fabs(f.second[k]);
  }
  return f;
}

RF_Field::ComplexField RF_Field::get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const {
  const Field f = get_field(x_mm, y_mm, z_mm, t_mm);
  ComplexField c;
  for (int k = 0; k < 3; ++k) {
    c.first[k] = fftwComplex<double>(f.first[k]);
    c.second[k] = fftwComplex<double>(f.second[k]);
  }
  return c;
}

double RF_Field::autophase_objective(Beam const& beam, double tau_mm) {
  Beam copy = beam;
  set_t0(tau_mm);
  track_beam(copy, false);
  if (copy[0].get_ngood() < 1) return nan_value;
  return -copy[0].get_particle(0).Pc;
}

bool RF_Field::find_crest(Particle const& reference, double& t0_mm) {
  Bunch6d bunch(1);
  bunch.get_particle(0) = reference;
  const Beam beam(bunch);
  const double T = std::fabs(get_period());
  const double spacing = T / crest_samples;

  // Scan: the first of the smallest values wins; a sample that throws or loses
  // the particle is skipped.
  bool found = false;
  double best = 0, tau_best = 0;
  for (int i = 0; i < crest_samples; ++i) {
    const double tau = i * spacing;
    double g;
    try {
      g = autophase_objective(beam, tau);
    } catch (...) {
      ZLV::rethrow_if_interrupt_or_host_error();  // Ctrl-C and a script's error end the scan
      continue;
    }
    if (!std::isnan(g) && (!found || g < best)) {
      found = true;
      best = g;
      tau_best = tau;
    }
  }
  if (!found) return false;

  // Refinement of tau_best + x over [-spacing, spacing].  An exception inside
  // the objective must not cross GSL: it is kept, the objective answers NaN
  // (which stops the minimiser), and it is rethrown once the minimiser is
  // released.
  struct Context {
    RF_Field* element;
    Beam const* beam;
    double tau0;
    std::exception_ptr error;
  } context{this, &beam, tau_best, nullptr};
  gsl_function F;
  F.params = &context;
  F.function = [](double x, void* params) -> double {
    Context& c = *static_cast<Context*>(params);
    if (c.error) return nan_value;
    try {
      return c.element->autophase_objective(*c.beam, c.tau0 + x);
    } catch (...) {
      c.error = std::current_exception();
      return nan_value;
    }
  };

  double x = 0;
  gsl_min_fminimizer* minimizer = gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent);
  // A start that GSL refuses (neighbouring samples that tie with the best, or
  // a lost particle at a bracket end) keeps the best sample.
  if (minimizer != nullptr && gsl_min_fminimizer_set(minimizer, &F, 0.0, -spacing, spacing) == GSL_SUCCESS) {
    for (int iteration = 0; iteration < refine_iterations; ++iteration) {
      if (gsl_min_fminimizer_iterate(minimizer) != GSL_SUCCESS) break;
      if (gsl_min_test_interval(gsl_min_fminimizer_x_lower(minimizer), gsl_min_fminimizer_x_upper(minimizer),
                                T / crest_resolution, 0) != GSL_CONTINUE)
        break;
    }
    x = gsl_min_fminimizer_x_minimum(minimizer);
  }
  if (minimizer != nullptr) gsl_min_fminimizer_free(minimizer);
  if (context.error) std::rethrow_exception(context.error);
  t0_mm = tau_best + x;
  return true;
}

fftwComplex<double> RF_Field::power_phase_scale(double P_map_W, double P_actual_W, double phi_rad) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const double rho = std::sqrt(P_actual_W / P_map_W);
  if (std::isnan(rho) || rho < 0 || !std::isfinite(phi_rad)) return {nan, nan};
  const double c = std::cos(phi_rad), s = std::sin(phi_rad);
  return {c == 0 ? 0.0 : rho * c, s == 0 ? 0.0 : rho * s};
}

void RF_Field::autophase(Particle const& reference) {
  if (!t0_is_unset()) return;
  if (omega == 0) {
    set_t0(reference.t);
    return;
  }
  const double phid_kept = get_phid();
  double t0_found = 0;
  bool found;
  try {
    set_phid(0);
    found = find_crest(reference, t0_found);
  } catch (...) {
    unset_t0();
    set_phid(phid_kept);
    throw;
  }
  set_phid(phid_kept);
  if (found) {
    set_t0(t0_found);
  } else {
    unset_t0();
    ZLV::report_error(
        "RF_Field::autophase() could not find the crest: the reference particle was lost at every phase tried; "
        "'t0' is left unset, and tracking a beam through the element sets it to the earliest time of the beam's "
        "first bunch");
  }
}
