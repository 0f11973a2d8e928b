#include "rf/rf_kick.hpp"

#include <cmath>
#include <sstream>

#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

RF_Kick::RF_Kick(double V_MV, double f_Hz) : RF_Field(0, f_Hz) { set_voltage(V_MV); }

void RF_Kick::set_voltage(double V_MV) {
  if (!std::isfinite(V_MV)) {
    std::ostringstream reason;
    reason << "RF_Kick: the voltage must be a finite number of MV, not " << V_MV;
    ZLV::fail(reason.str());
  }
  voltage = V_MV;
}

void RF_Kick::track0_initialize(Beam& beam, bool backward) {
  rf_structure::set_unset_t0(*this, beam);
  Element::track0_initialize(beam, backward);  // no field to integrate
}

Element::Field RF_Kick::get_field(double, double, double, double) const { return {}; }

void RF_Kick::track0(Particle& p, int start_step, int end_step, int N, unsigned long) const {
  if (!is_particle_inside_aperture(p)) {
    p.lost_at(0);
    return;
  }
  const double fraction = double(end_step - start_step) / N;
  const double m = p.mass;
  const double E = p.get_total_energy() + fraction * p.Q * voltage * std::cos((p.t - get_t0()) * omega + phi);
  // |P'|^2 and the squares of the transverse momentum and of Pz before the
  // kick, per Pc^2 / |(x', y', 1000)|^2.
  const double P2 = (E - m) * (E + m);
  const double slopes2 = p.xp * p.xp + p.yp * p.yp;
  const double per = p.Pc * p.Pc / (slopes2 + ZLV::mrad_per_rad * ZLV::mrad_per_rad);
  const double Pz2 = P2 - slopes2 * per;
  if (!(E > m && Pz2 > 0)) {  // stopped, or turned back; NaN too
    p.lost_at(0);
    return;
  }
  // Px, Py stay: the slopes scale by Pz/Pz'.
  const double k = std::sqrt(ZLV::mrad_per_rad * ZLV::mrad_per_rad * per / Pz2);
  p.xp *= k;
  p.yp *= k;
  p.Pc = std::copysign(std::sqrt(P2), p.Pc);
}
