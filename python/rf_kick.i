// The thin RF cavity: a zero-length kick of the energy, dE = Q V cos(omega
// (t - t0) + phi), that keeps the position, the time and the transverse
// momentum (the slopes shrink by Pz/Pz').  The thin RFCAVITY rows of a
// twiss table become one.
//
// Units: voltage in MV per unit charge, frequency in Hz, phase in rad or
// degrees from the crest (RF_Field), t0 in mm/c.

%{
#include "rf/rf_kick.hpp"
%}

ZELVO_SHARED_CLASS(RF_Kick)

%feature("docstring") RF_Kick "
A thin RF cavity: a kick of zero length by the energy Q V cos(omega (t -
t0) + phi) [MeV] (Q the particle's charge [e], V the voltage [MV]), phase
phi from the crest at t0 (RF_Field: frequency, phase, t0, autophase).  The
position, the time and the transverse momentum stay; the slopes shrink as
the longitudinal momentum grows.  A particle stopped or turned back by it is
lost.  Its field, to field queries and in a volume, is zero.";
class RF_Kick : public RF_Field {
 public:
  %feature("docstring") RF_Kick "
RF_Kick(V_MV=0, f_Hz=0): the voltage V_MV [MV per unit charge] and the
frequency f_Hz [Hz]; phase 0 and t0 unset.  A voltage that is not finite
is refused with RuntimeError.";
  RF_Kick(double V_MV = 0, double f_Hz = 0);
  virtual ~RF_Kick();

  %feature("docstring") set_voltage "
Sets the voltage V_MV [MV per unit charge]: a particle of charge Q [e]
gains Q V_MV [MeV] on crest.  A voltage that is not finite is refused with
RuntimeError, the kick unchanged.";
  void set_voltage(double V_MV);
  %feature("docstring") get_voltage "Returns the voltage [MV per unit charge].";
  double get_voltage() const;
};
