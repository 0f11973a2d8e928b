// The laser pulse that scatters photons off the beam (inverse Compton
// scattering): a TimeDependent_Field element without a field of its own.
// Its settings are public members, in the units below, stored unchanged:
// the spot radii and Rayleigh ranges in mm, the position and length in m,
// the pulse energy in mJ, its length in ps, the wavelength in nm, times in
// mm/c, the repetition rate in Hz.  NaN marks a setting as unset.

%{
#include "plasma/laser_beam.hpp"
%}

ZELVO_SHARED_CLASS(LaserBeam)

// position and direction: 3-vectors, read as (3, 1) arrays and set from
// arrays of three values.
%typemap(out, noblock=1) StaticVector< 3 > *position, StaticVector< 3 > *direction {
  $result = zelvo_python::StaticVector_to_numpy($1->data(), 3);
  if (!$result) SWIG_fail;
}
%typemap(in, noblock=1) StaticVector< 3 > *position (StaticVector< 3 > temp),
                        StaticVector< 3 > *direction (StaticVector< 3 > temp) {
  if (!zelvo_python::numpy_to_StaticVector($input, temp, ZELVO_ARGUMENT_TEXT)) SWIG_fail;
  $1 = &temp;
}

%feature("docstring") LaserBeam "
A pulsed laser crossing the beam: the particles of every bunch that a pulse
meets inside the element (wherever the two cross there, a pulse off the
bunch's timing meeting it away from the focus, where the spot is wider)
scatter laser photons (Thomson, or Klein-Nishina with the helicity
term when P and lambda_e are set), recoil, and the scattered photons join
the bunch as massless particles at the element's exit.  The pulse travels
along direction through the focus at position [m] with a Gaussian beam
of rms spot size R (or Rx, Ry) [mm] at the focus (the waist w0 = 2 R) and
beam quality M2 (or M2x, M2y); set R (or both Rx and Ry) before tracking.
At a distance zeta [mm] from the focus along the laser axis the rms spot is
R sqrt(1 + (zeta/zR)^2), zR = 4 pi R^2/(M2 lambda) (the hourglass of the
focus); the pulse profile counts from the pulse's moving centre.  Tracks
forward only; the laser's timing is taken from the first bunch it meets
(tLaser_IP).  A call whose photons would take more than an eighth of the
memory the process may use raises MemoryError, the beam unchanged.";
class LaserBeam : public TimeDependent_Field {
 public:
  %feature("docstring") tLaser_IP "Time [mm/c] at which the first pulse passes the focus; NaN: taken from the first bunch's mean arrival.";
  double tLaser_IP;
  %feature("docstring") length "The element length [m].";
  double length;
  %feature("docstring") pulse_energy "Energy of one pulse [mJ].";
  double pulse_energy;
  %feature("docstring") pulse_length "Pulse length [ps]: > 0 the rms of a Gaussian; < 0 minus the half length of a flat top; 0 no interaction.";
  double pulse_length;
  %feature("docstring") wavelength "Laser wavelength [nm].";
  double wavelength;
  %feature("docstring") position "The focus (x, y, z) [m] in the element frame, z from the entrance; a (3, 1) array, set from three values.";
  StaticVector< 3 > position;
  %feature("docstring") direction "Direction of propagation (any length [1]); a (3, 1) array, set from three values.";
  StaticVector< 3 > direction;
  %feature("docstring") Rx "Horizontal rms spot size at the focus [mm] (negative: a flat-top spot of that radius); NaN unset.";
  double Rx;
  %feature("docstring") Ry "Vertical rms spot size at the focus [mm] (negative: a flat-top spot of that radius); NaN unset.";
  double Ry;
  %feature("docstring") R "Rms spot size at the focus [mm] for the planes left unset (the waist w0 = 2 R).";
  double R;
  %feature("docstring") M2x "Horizontal beam-quality factor [1]; NaN unset.";
  double M2x;
  %feature("docstring") M2y "Vertical beam-quality factor [1]; NaN unset.";
  double M2y;
  %feature("docstring") M2 "Beam-quality factor [1] for the planes left unset.";
  double M2;
  %feature("docstring") P "Circular polarisation of the laser [1], -1 to 1; NaN unpolarised.";
  double P;
  %feature("docstring") lambda_e "Helicity of the beam particles [1], -1/2 to 1/2; NaN unpolarised.";
  double lambda_e;
  %feature("docstring") rep_frequency "Repetition rate of the pulse train [Hz]; 0 a single pulse.";
  double rep_frequency;
  %feature("docstring") number_of_pulses "Pulses in the train when rep_frequency is not 0.";
  size_t number_of_pulses;
  %feature("docstring") min_number_of_gammas_per_slice "Photons drawn per particle and slice where scattering is rare (each with its share of the probability); 0 draws them one by one everywhere.  All stored photons of a call must fit in an eighth of the memory the process may use, else MemoryError.";
  size_t min_number_of_gammas_per_slice;
  %feature("docstring") Nmin "Smallest weight [1] (real photons) of a stored photon.";
  double Nmin;

  %feature("docstring") LaserBeam "LaserBeam(length_m=0): a laser element of length length_m [m], 21 slices, default pulse (28 mJ, 5 ps, 1030 nm), focus at the entrance.";
  LaserBeam(double length_m = 0);
  virtual ~LaserBeam();

  %feature("docstring") check_R "
True when the spot radii Rx and Ry are set, or can be taken from R (both
planes when neither is set, the missing one when one is); otherwise raises
RuntimeError with the reason and changes nothing.  get_zR, get_zRx, get_zRy
and set_zR, set_zRx, set_zRy check the same first.";
  bool check_R() const;
  %feature("docstring") check_M2 "The same as check_R for M2x, M2y and M2.";
  bool check_M2() const;
  %feature("docstring") get_M2 "Returns M2 [1].";
  double get_M2() const;
  %feature("docstring") get_M2x "Returns M2x [1].";
  double get_M2x() const;
  %feature("docstring") get_M2y "Returns M2y [1].";
  double get_M2y() const;
  %feature("docstring") set_M2 "Sets M2 v [1].";
  void set_M2(double v);
  %feature("docstring") set_M2x "Sets M2x v [1].";
  void set_M2x(double v);
  %feature("docstring") set_M2y "Sets M2y v [1].";
  void set_M2y(double v);
  %feature("docstring") get_zR "
Runs check_R and check_M2, then
Returns the Rayleigh range 4 pi R^2/(M2 lambda) [mm] (R the rms spot size
[mm], lambda the wavelength).";
  double get_zR() const;
  %feature("docstring") get_zRx "
Runs check_R and check_M2, then
Returns the horizontal Rayleigh range 4 pi Rx^2/(M2x lambda) [mm].";
  double get_zRx() const;
  %feature("docstring") get_zRy "
Runs check_R and check_M2, then
Returns the vertical Rayleigh range 4 pi Ry^2/(M2y lambda) [mm].";
  double get_zRy() const;
  %feature("docstring") set_zR "Sets M2 = 4 pi R^2/(zR_mm lambda) [1], so that the Rayleigh range of R is zR_mm [mm] (after check_R).";
  void set_zR(double zR_mm);
  %feature("docstring") set_zRx "Sets M2x so that the horizontal Rayleigh range is zR_mm [mm].";
  void set_zRx(double zR_mm);
  %feature("docstring") set_zRy "Sets M2y so that the vertical Rayleigh range is zR_mm [mm].";
  void set_zRy(double zR_mm);
  %feature("docstring") set_position "Puts the focus on the axis at z_m [m] from the entrance.";
  void set_position(double z_m);
  %feature("docstring") get_position "Returns the z of the focus [m].";
  double get_position() const;
  %feature("docstring") set_direction "Sets the direction of propagation x, y, z [1] (not normalised; tracking refuses the zero vector).";
  void set_direction(double x, double y, double z);
  %feature("docstring") get_direction "Returns the direction of propagation [1], a (3, 1) array.";
  StaticVector< 3 > get_direction() const;
  %feature("docstring") unset_t0 "Unsets the reference time and tLaser_IP (the next tracking takes the laser's timing again).";
  virtual void unset_t0();
};
