#ifndef ZELVO_RF_RF_FIELD_HPP
#define ZELVO_RF_RF_FIELD_HPP

// The time-dependent field of an RF element: a field oscillating at one
// angular frequency omega (1/mm: omega = 2 pi f / c with f in Hz and c in
// mm/s) with a phase phi (rad) that the user sets relative to the crest found
// by autophase.  The RF structures and field maps derive from it and supply
// the complex field amplitude with the time factor exp(i omega (t - t0)).
//
// autophase(reference) finds the crest: with phi = 0 it tracks the reference
// particle through the element for 37 trial values of t0 over one period
// T = 2 pi/omega, keeps the one of largest final momentum, and refines it
// with GSL's Brent minimiser within one sample spacing (to T/1000); phi then
// acts relative to that on-crest t0.  The user's phase is restored on every
// path.  When the reference particle is lost at every trial t0 the search
// reports so on ZLV::error() and leaves t0 unset; an exception during the
// refinement, and an interrupt (Ctrl-C) or a script's error at any trial,
// ends autophase with that exception and t0 unset.

#include <memory>
#include <utility>

#include "elements/time_dependent_field.hpp"
#include "numerics/fftw_complex.hpp"
#include "numerics/static_vector.hpp"

class Beam;

class RF_Field : public TimeDependent_Field {
 public:
  using ComplexVector = StaticVector<3, fftwComplex<double>>;
  using ComplexField = std::pair<ComplexVector, ComplexVector>;  // (E in V/m, B in T)

  // Phase 0 and the frequency f (Hz).
  explicit RF_Field(double length_m = 0, double frequency_Hz = 0) : TimeDependent_Field(length_m) {
    set_frequency(frequency_Hz);
  }

  using TimeDependent_Field::get_field;

  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  // t0 unset and a frequency other than 0.
  bool needs_autophase() const override { return t0_is_unset() && omega != 0; }
  void autophase(Particle const& reference) override;
  ~RF_Field() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<RF_Field>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(RF_Field); }

  // The complex factor of a field map made for the power P_map (W) and
  // scaled to P_actual (W) at the phase phi (rad): rho (cos phi, sin phi),
  // rho = sqrt(P_actual / P_map).  Both parts are NaN when rho is NaN (a
  // negative or 0/0 ratio) or phi is not finite (a NaN or infinite phase has
  // no direction: the field is NaN and loses the particles that meet it);
  // a part whose cosine or sine is exactly 0 is 0, also for an infinite rho.
  static fftwComplex<double> power_phase_scale(double P_map_W, double P_actual_W, double phi_rad);

  // The power (W) the field was given for and the power wanted; the field
  // maps scale their field by them.  Nothing at this level.
  virtual void set_P_map(double /*P_W*/) {}
  virtual void set_P_actual(double /*P_W*/) {}
  virtual void set_phi(double phi_rad) { phi = phi_rad; }
  virtual void set_phid(double phi_deg);
  // |E|, |B| component by component, of get_field at the same point and time.
  virtual Field get_field_abs(double x_mm, double y_mm, double z_mm, double t_mm) const;
  // Default: get_field with zero imaginary parts.
  virtual ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const;

  double get_phi() const { return phi; }  // rad
  double get_phid() const;                // degrees
  // Beyond 1e16 Hz (ultraviolet light) no RF field is modelled, and the
  // phase omega t of a run of metres keeps too few digits: a frequency that
  // is not a number or larger in magnitude prints the reason and throws
  // ZLV::INPUT_ERROR, the frequency unchanged.
  static constexpr double max_frequency_Hz = 1e16;
  void set_frequency(double f_Hz);
  double get_frequency() const;  // Hz
  double get_period() const;     // mm/c

 protected:
  double phi = 0;    // rad
  double omega = 0;  // 1/mm

 private:
  // -Pc of the reference particle after tracking beam through the element
  // with t0 = tau; NaN when it is lost.
  double autophase_objective(Beam const& beam, double tau_mm);
  // The on-crest t0 (mm/c) for the reference; false when every trial lost it.
  bool find_crest(Particle const& reference, double& t0_mm);
};

#endif
