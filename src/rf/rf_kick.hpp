#ifndef ZELVO_RF_RF_KICK_HPP
#define ZELVO_RF_RF_KICK_HPP

// A thin RF cavity: a kick of zero length that changes a particle's energy
// by the voltage V of a wave of angular frequency omega met at the
// particle's time t,
//   dE = Q V cos(omega (t - t0) + phi)      (MeV for Q in e and V in MV),
// the thin-lens limit of a cavity (a ring's cavity as the sliced tables of
// the design programs give it: their thin RFCAVITY row).  phi = 0 is the
// crest for a particle crossing at t0, the time the reference crosses the
// kick (RF_Field's phase, frequency, t0 and autophase).  The kick moves
// neither the particle nor its transverse momentum (Px, Py): Pz takes the
// new total momentum, so the slopes shrink by Pz/Pz' (adiabatic damping),
// and x, y, t stay.  In the canonical variables (x, Px, y, Py, t, -E) it is
// a kick in E by a function of t alone, a symplectic map.  Over steps a to b
// of N the particle gets the fraction (b - a)/N of V: tracked backward
// (b < a) it takes the kick back exactly.  A particle whose energy falls to
// its rest energy, or whose new momentum cannot carry its transverse
// momentum, and one outside the aperture, is lost at S = 0.
//
// Without t0 (unset) the lattice autophases it, or its first tracking takes
// the earliest time of the first bunch's alive particles.  The field it
// shows to field queries and to a volume is zero: a thin element acts
// through its kick alone.

#include <memory>

#include "rf/rf_field.hpp"

class RF_Kick : public RF_Field {
 public:
  // Voltage V_MV (MV per unit charge) and frequency f_Hz (Hz); phase 0, t0
  // unset.  A voltage that is not finite is refused (ZLV::INPUT_ERROR).
  explicit RF_Kick(double V_MV = 0, double f_Hz = 0);

  using RF_Field::get_field;
  using RF_Field::track0_finalize;
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the first bunch's alive
  // particles; there is no field to integrate.
  void track0_initialize(Beam& beam, bool backward) override;
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  ~RF_Kick() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<RF_Kick>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(RF_Kick); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // The voltage (MV per unit charge: a particle of charge Q gains Q V on
  // crest).  Not finite: the reason printed, ZLV::INPUT_ERROR, no change.
  void set_voltage(double V_MV);
  double get_voltage() const { return voltage; }  // MV

 private:
  double voltage = 0;  // MV
};

#endif
