#ifndef ZELVO_PLASMA_LASER_BEAM_HPP
#define ZELVO_PLASMA_LASER_BEAM_HPP

// A pulsed laser crossing the beam: inverse Compton scattering of the laser
// photons on the beam particles, for s-based tracking.
//
// The pulse travels along `direction` (any non-zero length) through the
// interaction point `position` (element frame, z from the entrance), with a Gaussian (or
// flat-top) longitudinal profile of rms length `pulse_length` and a Gaussian
// beam focus of rms spot sizes Rx, Ry (the intensity ~ exp(-r^2/(2 R^2)),
// the waist w0 = 2 R) and beam quality M2x, M2y: at a distance zeta from
// the focus along the laser axis the rms spot is R sqrt(1 + (zeta/zR)^2),
// zR = pi w0^2/(M2 lambda) = 4 pi R^2/(M2 lambda), with the wavefronts
// curved by zeta/(zeta^2 + zR^2), while the pulse profile counts from the
// pulse's moving centre.  A bunch that a
// pulse meets crosses the overlap region in slices; in each slice every
// alive massive particle sees the local photon density n_gamma, scatters
// with the probability 1 - exp(-dz/lambda), lambda = 1/(2 sigma n_gamma) (the
// factor 2 = 1 - beta cos(theta) of a head-on collision), with the
// Klein-Nishina cross-section (Thomson's (8 pi/3) r^2 and angular pattern
// where the photon in the particle's rest frame is below 0.001 m, with the
// Compton relation for its scattered energy), recoils by the four-momentum
// the photon takes, and each scattered photon becomes a massless particle
// placed at the element's exit.
//
// Polarisation: with P set, the Thomson photons follow the dipole pattern
// of light polarised by P; with both P (circular polarisation, -1..1) and
// lambda_e (helicity of the particles, -1/2..1/2) set, the Klein-Nishina
// spectrum gains the helicity term of Ginzburg, Kotkin, Serbo and Telnov,
//   d sigma/dy = (2 sigma0/x)[1/(1-y) - y + (2r - 1)^2 - 2 lambda_e P x r (2r - 1)(2 - y)],
// valid for every x (y the energy fraction of the photon, r = y/(x(1 - y))).
//
// One pass per bunch: every pulse of the train (pulse j passes the focus at
// tLaser_IP + j s/rep_frequency; only one pulse when rep_frequency is 0)
// that crosses the bunch inside the element is handled within that pass,
// overlapping pulses in the same slices, and the bunch crosses the element
// once.  A pulse early or late for the bunch's arrival at the focus meets
// it upstream or downstream, where the hourglass has widened the spot: its
// slices run where the two cross, cut to the element (a thin element, of
// length 0, takes the pulses that pass its focus within the bunch's arrival
// times, give or take 5 pulse lengths).  Scattering draws on the per-part engines of
// effects/part_engines.hpp (ZLV::number_of_threads draws of ZLV::rng per
// bunch that a pulse meets), so a run is repeatable for a seed and a thread
// count.  Two modes: where the mean free path is shorter than a slice the
// scatterings are drawn one by one (at most 1000 per particle and slice,
// with a warning beyond); elsewhere min_number_of_gammas_per_slice photons
// of equal weight share the scattering probability Pe, and the particle
// recoils by Pe times their mean momentum change (energy conserved to
// first order in Pe).  A particle whose momentum would turn backwards, or
// come out not finite, is marked lost at its slice.
//
// Refused before any bunch is touched (ZLV::EXCEPTION): backward tracking
// ("backtracking is not implemented in LaserBeam"), a spot radius or beam
// quality missing after the fall-back of check_R/check_M2 (value 0,
// ZLV::INTEGRATION_ERROR), and settings that are not numbers of their range.
//
// The photons stored by one call are bounded by an eighth of the memory the
// process may use (the machine's, or its address-space limit): a call that
// would store more stops at the bound with std::bad_alloc and its reason,
// the beam and the laser's timing unchanged.
//
// Units: pulse energy mJ, pulse length ps (> 0: rms of a Gaussian; < 0:
// minus the half length of a flat top; 0: no interaction), wavelength nm,
// position and length m, rms spot sizes and Rayleigh ranges mm (negative:
// a flat-top spot of that radius), repetition rate Hz, times mm/c,
// particles as in a Bunch6d; cross-sections in fm^2.  The element has no
// field of its own.

#include <cstddef>
#include <limits>
#include <memory>

#include "elements/time_dependent_field.hpp"
#include "numerics/static_vector.hpp"

class LaserBeam : public TimeDependent_Field {
 public:
  static constexpr std::size_t max_gammas_per_slice = 1000000;
  static constexpr int max_emissions_per_slice = 1000;

  // Time (mm/c) at which the first pulse passes the interaction point; NaN:
  // set from the first bunch with alive weight, at its mean arrival time.
  double tLaser_IP = std::numeric_limits<double>::quiet_NaN();
  using GenericField::length;  // element length, m
  double pulse_energy = 28;  // mJ
  double pulse_length = 5;   // ps
  double wavelength = 1030;  // nm
  StaticVector<3> position;                                   // interaction point, m
  StaticVector<3> direction = StaticVector<3>(-30, 0, -1000);  // any length
  // Rms spot sizes at the focus (mm; the waist w0 = 2 R); NaN unset.
  // check_R completes them.
  mutable double Rx = std::numeric_limits<double>::quiet_NaN();
  mutable double Ry = std::numeric_limits<double>::quiet_NaN();
  double R = std::numeric_limits<double>::quiet_NaN();
  // Beam-quality factors; NaN unset.  check_M2 completes them.
  mutable double M2x = std::numeric_limits<double>::quiet_NaN();
  mutable double M2y = std::numeric_limits<double>::quiet_NaN();
  double M2 = 1.0;
  double P = std::numeric_limits<double>::quiet_NaN();         // laser polarisation; NaN unpolarised
  double lambda_e = std::numeric_limits<double>::quiet_NaN();  // particle helicity; NaN unpolarised
  double rep_frequency = 0;                                    // Hz; 0 a single pulse
  std::size_t number_of_pulses = 1;
  std::size_t min_number_of_gammas_per_slice = 1;
  double Nmin = 0;  // smallest weight of a stored photon

  explicit LaserBeam(double length_m = 0);
  LaserBeam(LaserBeam const&) = default;
  ~LaserBeam() override = default;

  // The spot radii: true when Rx and Ry are set, or when the missing ones
  // can be taken from R (both when neither is set, the other one when one
  // is); otherwise the reason on ZLV::error() and ZLV::StateError (nothing
  // changed; track_beam throws ZLV::INTEGRATION_ERROR instead).  check_M2
  // does the same with M2x, M2y and M2.
  bool check_R() const;
  bool check_M2() const;
  // Both, neither completing its pair unless both pass.
  void check_R_and_M2() const;

  // Rayleigh ranges 4 pi 10^6 R^2/(M2 lambda) (mm; R mm, lambda nm), after
  // both checks.
  double get_zR() const;
  double get_zRx() const;
  double get_zRy() const;
  // The beam quality that gives this Rayleigh range (mm), after check_R.
  void set_zR(double zR_mm);
  void set_zRx(double zR_mm);
  void set_zRy(double zR_mm);
  double get_M2() const { return M2; }
  double get_M2x() const { return M2x; }
  double get_M2y() const { return M2y; }
  void set_M2(double v) { M2 = v; }
  void set_M2x(double v) { M2x = v; }
  void set_M2y(double v) { M2y = v; }
  // position = (0, 0, z) (m); the getter gives z.
  void set_position(double z_m) { position = StaticVector<3>(0.0, 0.0, z_m); }
  double get_position() const { return position[2]; }
  void set_direction(double x, double y, double z) { direction = StaticVector<3>(x, y, z); }
  StaticVector<3> get_direction() const { return direction; }

  // ------------------------------------------------------------ Element
  TransportTable track_beam(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<LaserBeam>(*this); }
  // The base's reset, and tLaser_IP unset.
  void unset_t0() override;
};

#endif
