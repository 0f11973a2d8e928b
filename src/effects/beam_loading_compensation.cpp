// Compensation tables of BeamLoading: the cells of the RF element, the
// unloaded gradient of a travelling wave fed with a power pulse, and the
// filling of a standing wave for early injection.

#include "effects/beam_loading.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "effects/rf_field_probe.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

namespace {

// |Ez| on the axis at t = 0, V/m.
double on_axis_amplitude(RF_Field const& field, double z_mm) { return field.get_field_abs(0, 0, z_mm, 0).first[2]; }

struct Integrand {
  RF_Field const* field;
  std::exception_ptr failure;
};

double integrand(double z, void* p) {
  auto* data = static_cast<Integrand*>(p);
  try {
    return on_axis_amplitude(*data->field, z);
  } catch (...) {
    if (!data->failure) data->failure = std::current_exception();
    return 0.0;
  }
}

// The average of |Ez| over [a, a + L] (adaptive Gauss-Kronrod, 61 points,
// relative tolerance 1e-7); GSL's status is not an error here.
class CellAverage {
 public:
  CellAverage() : workspace(gsl_integration_workspace_alloc(1000)), handler(gsl_set_error_handler_off()) {
    if (workspace == nullptr) {
      gsl_set_error_handler(handler);
      throw std::bad_alloc();
    }
  }
  ~CellAverage() {
    gsl_integration_workspace_free(workspace);
    gsl_set_error_handler(handler);
  }
  CellAverage(CellAverage const&) = delete;
  CellAverage& operator=(CellAverage const&) = delete;

  double operator()(RF_Field const& field, double a, double L) {
    Integrand data{&field, nullptr};
    gsl_function f;
    f.function = integrand;
    f.params = &data;
    double result = 0, abserr = 0;
    gsl_integration_qag(&f, a, a + L, 0.0, 1e-7, 1000, GSL_INTEG_GAUSS61, workspace, &result, &abserr);
    if (data.failure) std::rethrow_exception(data.failure);
    return result / L;
  }

 private:
  gsl_integration_workspace* workspace;
  gsl_error_handler_t* handler;
};

}  // namespace

// Cell peaks: the strict local maxima of |Ez| on the axis, scanned on the
// structure mesh over the element's length.  The first peak is the
// structure's entrance z0; mesh point i of the structure takes the average
// of |Ez| over one cell from the peak of its cell, the last peak for the
// points beyond the peaks found.
void BeamLoading::detect_cells(RF_Field const& field, double& z0_mm, Mesh1d& final) const {
  const RF_FieldProbe probe(field);
  const double dz = Lcell / static_cast<double>(nsub);
  const double L_f = 1000 * field.get_length();
  // The scan takes a field sample every dz over the whole field: a field
  // longer than 1e6 m (the longest spacing any setter takes) would be
  // scanned for days.
  if (!(L_f <= 1e9))
    ZLV::fail("the RF field is " + ZLV::reason(field.get_length()) +
              " m long; the cells of at most 1e+06 m of field are looked for");
  std::vector<double> peaks;
  ZLV::InterruptPacer pacer(4096);
  double before = on_axis_amplitude(field, 0), here = on_axis_amplitude(field, dz);
  for (std::size_t j = 1; static_cast<double>(j) * dz < L_f - dz; ++j) {
    const double after = on_axis_amplitude(field, static_cast<double>(j + 1) * dz);
    if (here > before && here > after) peaks.push_back(static_cast<double>(j) * dz);
    before = here;
    here = after;
    pacer.done();
  }
  if (peaks.empty()) ZLV::fail("unable to detect cells in fieldmap.");

  const std::size_t n = vg.size();
  Mesh1d G(n);
  CellAverage average;
  std::map<std::size_t, double> of_cell;  // one integral per cell
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t c = static_cast<std::size_t>(std::floor(static_cast<double>(i) * dz / Lcell));
    c = std::min(c, peaks.size() - 1);
    auto found = of_cell.find(c);
    if (found == of_cell.end()) found = of_cell.emplace(c, average(field, peaks[c], Lcell)).first;
    G(i) = found->second;
  }
  z0_mm = peaks.front();
  final = std::move(G);
}

void BeamLoading::set_unloaded_gradient(std::vector<double> const& P, double dt_P, double tinj_mm,
                                        RF_Field const& field) {
  if (P.empty()) ZLV::fail("the power profile of set_unloaded_gradient needs at least one value");
  for (double p : P)
    if (!(std::isfinite(p) && p >= 0)) ZLV::fail("the input power must be finite and not negative, not " + ZLV::reason(p) + " W");
  if (!(std::isfinite(dt_P) && dt_P > 0))
    ZLV::fail("the time step of the power profile must be positive and finite, not " + ZLV::reason(dt_P) + " mm/c");
  if (!std::isfinite(tinj_mm)) ZLV::fail("the injection time must be finite, not " + ZLV::reason(tinj_mm) + " mm/c");

  double z0_new = 0;
  Mesh1d final;
  detect_cells(field, z0_new, final);

  const std::size_t N = vg.size() - 1;
  const double dz = Lcell / static_cast<double>(nsub);
  const double np = static_cast<double>(P.size());
  // The pulse and one filling time after it; a standing wave (infinite
  // filling time) keeps a zero table over the pulse.
  const bool travelling = vg_max > 0;
  const double columns = std::floor((np - 1) * dt_P / dz + (travelling ? tfill / dz : 0.0)) + 1;
  if (!(columns * static_cast<double>(N + 1) * sizeof(double) < static_cast<double>(ZLV::memory_bound_bytes())))
    ZLV::fail("the unloaded gradient over " + ZLV::reason(columns) + " time steps cannot be held in memory");
  const std::size_t T = static_cast<std::size_t>(columns);
  Mesh2d table(N + 1, T);

  if (travelling) {
    const double k = omega;
    Mesh1d_CINT P_t(P.size());
    for (std::size_t s = 0; s < P.size(); ++s) P_t(s) = P[s];
    // The entrance field of the power fed in (V/m for r/Q in Ohm/m, P in
    // W); a parabola through three samples may dip below zero: no power.
    auto entrance = [&](double power) { return std::sqrt(1000 * k * r_Q[0] * std::max(power, 0.0) / vg[0]); };
    table(std::size_t(0), std::size_t(0)) = entrance(P[0]);
    for (std::size_t t = 1; t < T; ++t)
      table(std::size_t(0), t) = entrance(P_t(std::min(static_cast<double>(t) * dz / dt_P, np - 1)));
    const std::vector<double> c = upwind_coefficients();
    ZLV::InterruptPacer pacer(1 << 20);
    for (std::size_t i = 1; i <= N; ++i) {
      for (std::size_t t = 1; t < T; ++t)
        table(i, t) = (c[i] * table(i, t - 1) + vg[i] * table(i - 1, t - 1) / dz) * dz;
      pacer.done(T);
    }
  } else {
    ZLV::warning() << "Compensation technique not available for SW structures. Try set_early_injection.\n";
  }

  compensation = true;
  tinj = tinj_mm;
  t_unloaded_injection = tinj_mm;
  z0 = z0_new;
  G_final = std::move(final);
  G_unloaded = std::move(table);
}

void BeamLoading::set_early_injection(double const& tinj_mm, RF_Field const& field) {
  if (!(std::isfinite(tinj_mm) && tinj_mm >= 0))
    ZLV::fail("the injection time must be finite and not negative, not " + ZLV::reason(tinj_mm) + " mm/c");
  double z0_new = 0;
  Mesh1d final;
  detect_cells(field, z0_new, final);

  const std::size_t N = vg.size() - 1;
  const double dz = Lcell / static_cast<double>(nsub);
  const double tau = tau5 / 5;
  const double columns = std::max((tau5 - tinj_mm) / dz, 1.0);
  if (!(columns * static_cast<double>(N + 1) * sizeof(double) < static_cast<double>(ZLV::memory_bound_bytes())))
    ZLV::fail("the filling over " + ZLV::reason(columns) + " time steps cannot be held in memory");
  const std::size_t T = static_cast<std::size_t>(columns);
  Mesh2d table(N + 1, T);
  for (std::size_t i = 0; i <= N; ++i)
    for (std::size_t t = 0; t < T; ++t)
      table(i, t) = (1 - std::exp(-(tinj_mm + static_cast<double>(t) * dz) / tau)) * final(i);

  compensation = true;
  tinj = tinj_mm;
  t_unloaded_injection = 0;
  z0 = z0_new;
  G_final = std::move(final);
  G_unloaded = std::move(table);
}
