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
struct Bunch6d_twiss {
  double emitt_x;   // mm mrad
  double emitt_y;   // mm mrad
  double emitt_z;   // (mm/c) permille
  double alpha_x;
  double alpha_y;
  double alpha_z;
  double beta_x;    // m
  double beta_y;    // m
  double beta_z;    // (mm/c) per permille
  double sigma_t;   // mm/c; negative: uniform of that full width
  double sigma_pt;  // permille; negative: uniform of that full width
  double disp_x;    // mm per permille
  double disp_px;   // mrad per permille
  double disp_y;    // mm per permille
  double disp_py;   // mrad per permille
  double disp_z;    // mm/c per permille
};

// Longitudinal coordinate Z (mm), deviation pz = 1000 (Pz - P_ref)/P_ref.
struct Bunch6dT_twiss {
  double emitt_x;   // mm mrad
  double emitt_y;   // mm mrad
  double emitt_z;   // mm permille
  double alpha_x;
  double alpha_y;
  double alpha_z;
  double beta_x;    // m
  double beta_y;    // m
  double beta_z;    // mm per permille
  double sigma_z;   // mm; negative: uniform of that full width
  double sigma_pz;  // permille; negative: uniform of that full width
  double disp_x;    // mm per permille
  double disp_px;   // mrad per permille
  double disp_y;    // mm per permille
  double disp_py;   // mrad per permille
  double disp_z;    // mm per permille
};
