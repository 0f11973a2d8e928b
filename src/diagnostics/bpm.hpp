#ifndef ZELVO_DIAGNOSTICS_BPM_HPP
#define ZELVO_DIAGNOSTICS_BPM_HPP

// A beam position monitor: a ConstantField element (a drift unless static
// fields are set) that measures, at each pass, the centroid (mean x, mean y,
// mean t) of the first bunch at its middle and the total charge of that
// bunch (the sum of Q N over its alive particles, e).
//
// The measurement is the middle row, (R - 1)/2 of R, of the transport-table
// rows the generic schedule records inside the monitor (at least two: with
// tt_nsteps 0 or 1 the pass records one row at the middle and one at the
// exit).  With tt_nsteps 3 the middle row lies at two thirds of the length
// from where the beam enters.  A pass that records no row (a beam without
// bunches) leaves NaN as the measurement and the charge.
//
// get_reading adds instrument noise: Gaussian deviates drawn from ZLV::rng
// (calling thread only) of standard deviation resolution (mm) on x and y and
// resolution_t (mm/c) on t; the positions are then multiplied by the
// scaling factors, the time never is:
//   x = sx (mean x + dx),  y = sy (mean y + dy),  t = mean t + dt.

#include <memory>

#include "elements/constant_field.hpp"
#include "numerics/static_vector.hpp"

class Bpm : public ConstantField {
 public:
  // Length in m, resolution in mm, time resolution in mm/c, stored unchanged.
  explicit Bpm(double length_m = 0, double resolution_mm = 0, double resolution_t_mm = 0)
      : ConstantField(length_m), resolution(resolution_mm), resolution_t(resolution_t_mm) {}

  using ConstantField::track0_finalize;
  using ConstantField::track0_initialize;

  // The generic schedule with the measurement rows described above; the
  // returned table holds the rows recorded inside the monitor (none when
  // tt_nsteps is 0).  tt_nsteps is restored on every path, a failing one
  // included.
  TransportTable track_beam(Beam& beam, bool backward) override;
  ~Bpm() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Bpm>(*this); }

  void set_resolution(double resolution_mm) { resolution = resolution_mm; }
  double get_resolution() const { return resolution; }  // mm
  void set_resolution_t(double resolution_t_mm) { resolution_t = resolution_t_mm; }
  double get_resolution_t() const { return resolution_t; }  // mm/c

  // sx for x and sy for y; a negative sy (as when omitted) takes sx for both.
  // A NaN sy is stored as it is.
  void set_scaling_factor(double sx, double sy = -1) {
    scale_x = sx;
    scale_y = sy < 0 ? sx : sy;
  }
  double get_scaling_factor_x() const { return scale_x; }
  double get_scaling_factor_y() const { return scale_y; }

  // (x mm, y mm, t mm/c) with new noise at every call: three deviates, x, y
  // then t, each drawn also when its resolution is 0 (it is then 0).
  StaticVector<3> get_reading() const;
  // The measured t plus one deviate of its own (mm/c).
  double get_reading_t() const;
  // The total charge of the first bunch at the last pass, e.
  double get_total_charge() const { return total_charge; }
  // The measured means (x, y mm; t mm/c) written by a volume holding the
  // monitor, from the particles crossing its plane.
  void set_measurement(double x_mm, double y_mm, double t_mm) {
    measured_x = x_mm;
    measured_y = y_mm;
    measured_t = t_mm;
  }

 private:
  double scale_x = 1, scale_y = 1;
  double resolution;    // mm
  double resolution_t;  // mm/c
  // The last pass (0 before the first one).
  double measured_x = 0;  // mm
  double measured_y = 0;  // mm
  double measured_t = 0;  // mm/c
  double total_charge = 0;  // e
};

#endif
