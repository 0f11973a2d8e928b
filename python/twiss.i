// Twiss records: the optics description from which the Twiss constructors of
// Bunch6d and Bunch6dT and the quasi-random Bunch6d_QR sample a bunch.  Plain
// value records of sixteen doubles, all 0 in a new record; the constructors
// take them by value, so changing a record later leaves the bunches built
// from it alone.  Units as in beam/bunch_twiss.hpp: normalised emittances in
// mm mrad (longitudinal: the longitudinal unit times permille), beta
// functions in m, rms lengths in mm/c (t) or mm (z), spreads and dispersions
// per permille.  The two records are distinct types.

%{
#include "beam/bunch_twiss.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6d_twiss)
ZELVO_VALUE_CLASS(Bunch6dT_twiss)

// Longitudinal coordinate t (mm/c), deviation pt = 1000 (E - E_ref)/P_ref.
%feature("docstring") Bunch6d_twiss "
The optics from which the Twiss constructor of Bunch6d (and Bunch6d_QR)
samples a bunch: normalised emittances [mm mrad], alpha [1], beta [m],
bunch length sigma_t [mm/c], energy spread sigma_pt [per mille] and
dispersions.  All zero in a new record; the bunch constructors copy it.";
struct Bunch6d_twiss {
  %feature("docstring") emitt_x "Normalised rms horizontal emittance [mm mrad].";
  double emitt_x;
  %feature("docstring") emitt_y "Normalised rms vertical emittance [mm mrad].";
  double emitt_y;
  %feature("docstring") emitt_z "Normalised rms longitudinal emittance in (t, pt) [mm/c per mille].";
  double emitt_z;
  %feature("docstring") alpha_x "Horizontal Twiss alpha [1].";
  double alpha_x;
  %feature("docstring") alpha_y "Vertical Twiss alpha [1].";
  double alpha_y;
  %feature("docstring") alpha_z "Longitudinal Twiss alpha [1].";
  double alpha_z;
  %feature("docstring") beta_x "Horizontal Twiss beta [m].";
  double beta_x;
  %feature("docstring") beta_y "Vertical Twiss beta [m].";
  double beta_y;
  %feature("docstring") beta_z "Longitudinal Twiss beta [mm/c per mille].";
  double beta_z;
  %feature("docstring") sigma_t "Rms bunch length in time [mm/c]; negative: a uniform distribution of that full width.";
  double sigma_t;
  %feature("docstring") sigma_pt "Rms energy deviation pt [per mille]; negative: a uniform distribution of that full width.";
  double sigma_pt;
  %feature("docstring") disp_x "Horizontal dispersion [mm per mille].";
  double disp_x;
  %feature("docstring") disp_px "Dispersion of the horizontal slope [mrad per mille].";
  double disp_px;
  %feature("docstring") disp_y "Vertical dispersion [mm per mille].";
  double disp_y;
  %feature("docstring") disp_py "Dispersion of the vertical slope [mrad per mille].";
  double disp_py;
  %feature("docstring") disp_z "Longitudinal dispersion [mm/c per mille].";
  double disp_z;
};

// Longitudinal coordinate Z (mm), deviation pz = 1000 (Pz - P_ref)/P_ref.
%feature("docstring") Bunch6dT_twiss "
The optics from which the Twiss constructor of Bunch6dT samples a bunch:
normalised emittances [mm mrad], alpha [1], beta [m], bunch
length sigma_z [mm], momentum spread sigma_pz [per mille] and dispersions.  All zero in a
new record; the bunch constructors copy it.";
struct Bunch6dT_twiss {
  %feature("docstring") emitt_x "Normalised rms horizontal emittance [mm mrad].";
  double emitt_x;
  %feature("docstring") emitt_y "Normalised rms vertical emittance [mm mrad].";
  double emitt_y;
  %feature("docstring") emitt_z "Normalised rms longitudinal emittance in (Z, pz) [mm per mille].";
  double emitt_z;
  %feature("docstring") alpha_x "Horizontal Twiss alpha [1].";
  double alpha_x;
  %feature("docstring") alpha_y "Vertical Twiss alpha [1].";
  double alpha_y;
  %feature("docstring") alpha_z "Longitudinal Twiss alpha [1].";
  double alpha_z;
  %feature("docstring") beta_x "Horizontal Twiss beta [m].";
  double beta_x;
  %feature("docstring") beta_y "Vertical Twiss beta [m].";
  double beta_y;
  %feature("docstring") beta_z "Longitudinal Twiss beta [mm per mille].";
  double beta_z;
  %feature("docstring") sigma_z "Rms bunch length [mm]; negative: a uniform distribution of that full width.";
  double sigma_z;
  %feature("docstring") sigma_pz "Rms momentum deviation pz = 1000 (Pz - P_ref)/P_ref [per mille]; negative: a uniform distribution of that full width.";
  double sigma_pz;
  %feature("docstring") disp_x "Horizontal dispersion [mm per mille].";
  double disp_x;
  %feature("docstring") disp_px "Dispersion of the horizontal slope [mrad per mille].";
  double disp_px;
  %feature("docstring") disp_y "Vertical dispersion [mm per mille].";
  double disp_y;
  %feature("docstring") disp_py "Dispersion of the vertical slope [mrad per mille].";
  double disp_py;
  %feature("docstring") disp_z "Longitudinal dispersion [mm per mille].";
  double disp_z;
};
