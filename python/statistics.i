// Statistics records of the bunches: Bunch6d_info (an s-based bunch at its
// position S) and Bunch6dT_info (a time-based bunch at its time t).  Value
// classes of doubles in the core's units, snapshots that share nothing with
// the bunch they describe; a new record is all zeros.  get_bunch_info names
// statistics with the '%' keys of the transport tables and returns them as an
// (n, 1) column, numbers between keys included.

%{
#include "beam/bunch6d_info.hpp"
#include "beam/bunch6dt_info.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6d_info)
ZELVO_VALUE_CLASS(Bunch6dT_info)

%feature("docstring") Bunch6d_info "
Statistics of an s-based bunch at its position S [m], over its alive
particles: means, rms sizes [mm], emittances [mm mrad],
Twiss functions [m], dispersions and transmission.  A snapshot: it shares nothing with the
bunch; a new record is all zeros.";
struct Bunch6d_info {
  %feature("docstring") S "Position of the bunch [m].";
  double S;
  %feature("docstring") mean_x "Mean horizontal position [mm].";
  double mean_x;
  %feature("docstring") mean_y "Mean vertical position [mm].";
  double mean_y;
  %feature("docstring") mean_t "Mean arrival time [mm/c].";
  double mean_t;
  %feature("docstring") mean_xp "Mean horizontal slope [mrad].";
  double mean_xp;
  %feature("docstring") mean_yp "Mean vertical slope [mrad].";
  double mean_yp;
  %feature("docstring") mean_Px "Mean horizontal momentum [MeV/c].";
  double mean_Px;
  %feature("docstring") mean_Py "Mean vertical momentum [MeV/c].";
  double mean_Py;
  %feature("docstring") mean_Pz "Mean longitudinal momentum [MeV/c].";
  double mean_Pz;
  %feature("docstring") mean_P "Mean total momentum [MeV/c].";
  double mean_P;
  %feature("docstring") mean_K "Mean kinetic energy [MeV].";
  double mean_K;
  %feature("docstring") mean_E "Mean total energy [MeV].";
  double mean_E;
  %feature("docstring") mean_Sx "Mean spin, x component [1].";
  double mean_Sx;
  %feature("docstring") mean_Sy "Mean spin, y component [1].";
  double mean_Sy;
  %feature("docstring") mean_Sz "Mean spin, z component [1].";
  double mean_Sz;
  %feature("docstring") sigma_x "Rms horizontal size [mm].";
  double sigma_x;
  %feature("docstring") sigma_y "Rms vertical size [mm].";
  double sigma_y;
  %feature("docstring") sigma_t "Rms bunch length in time [mm/c].";
  double sigma_t;
  %feature("docstring") sigma_px "Rms horizontal momentum px [per mille of the reference momentum].";
  double sigma_px;
  %feature("docstring") sigma_py "Rms vertical momentum py [per mille of the reference momentum].";
  double sigma_py;
  %feature("docstring") sigma_pt "Rms energy deviation pt [per mille of the reference momentum].";
  double sigma_pt;
  %feature("docstring") sigma_E "Rms total energy [MeV].";
  double sigma_E;
  %feature("docstring") sigma_P "Rms total momentum [MeV/c].";
  double sigma_P;
  %feature("docstring") emitt_x "Normalised rms horizontal emittance, projected: not corrected for dispersion [mm mrad].";
  double emitt_x;
  %feature("docstring") emitt_y "Normalised rms vertical emittance, projected: not corrected for dispersion [mm mrad].";
  double emitt_y;
  %feature("docstring") emitt_z "Normalised rms longitudinal emittance in (t, pt) [mm/c per mille].";
  double emitt_z;
  %feature("docstring") emitt_4d "Normalised rms transverse 4-D emittance [mm mrad].";
  double emitt_4d;
  %feature("docstring") emitt_6d "Normalised rms 6-D emittance [mm mrad mm/c per mille].";
  double emitt_6d;
  %feature("docstring") alpha_x "Horizontal Twiss alpha, of the dispersion-corrected (x, x') covariance like beta_x [1].";
  double alpha_x;
  %feature("docstring") alpha_y "Vertical Twiss alpha, of the dispersion-corrected (y, y') covariance like beta_y [1].";
  double alpha_y;
  %feature("docstring") alpha_z "Longitudinal Twiss alpha [1].";
  double alpha_z;
  %feature("docstring") beta_x "Horizontal Twiss beta of the dispersion-corrected (x, x') covariance (the part correlated with the momentum deviation removed); with alpha_x it obeys beta gamma - alpha^2 = 1 over the corrected emittance, which differs from emitt_x when the bunch has dispersion [m].";
  double beta_x;
  %feature("docstring") beta_y "Vertical Twiss beta of the dispersion-corrected (y, y') covariance, as beta_x [m].";
  double beta_y;
  %feature("docstring") beta_z "Longitudinal Twiss beta [mm/c per mille].";
  double beta_z;
  %feature("docstring") disp_x "Horizontal dispersion [m].";
  double disp_x;
  %feature("docstring") disp_y "Vertical dispersion [m].";
  double disp_y;
  %feature("docstring") disp_z "Longitudinal dispersion [mm/c per mille].";
  double disp_z;
  %feature("docstring") disp_px "Horizontal dispersion of the slope [rad].";
  double disp_px;
  %feature("docstring") disp_py "Vertical dispersion of the slope [rad].";
  double disp_py;
  %feature("docstring") rmax "Largest radial distance from the axis [mm].";
  double rmax;
  %feature("docstring") rmax90 "Radius holding 90 percent of the particles [mm].";
  double rmax90;
  %feature("docstring") rmax99 "Radius holding 99 percent of the particles [mm].";
  double rmax99;
  %feature("docstring") rmax99p9 "Radius holding 99.9 percent of the particles [mm].";
  double rmax99p9;
  %feature("docstring") transmission "Real particles of the alive macro-particles, the sum of their N [1].";
  double transmission;

  // Keys: the field names, rmax99.9 (rmax99p9), mean_Pc (mean_P), N
  // (transmission).  The longest key that the text after a '%' begins with
  // is taken; an unknown key (or a key followed by more of a word, such as
  // %sigma_xx) refuses the call.
  %feature("docstring") get_bunch_info "
The statistics named by the '%' keys of format, such as
'%S %sigma_x %emitt_x' (the field names, and rmax99.9, mean_Pc for mean_P,
N for transmission); numbers written between keys are taken as they stand.
Without format: '%S %mean_x %mean_y %emitt_x %emitt_y'.  An unknown key
('%sigma', '%sigmax') raises ValueError.
Returns an (n, 1) array of the values [each field's unit: S in m, ...].";
  std::vector<double> get_bunch_info(char const * format) const;
  %extend {
    std::vector<double> get_bunch_info() const { return $self->get_bunch_info("%S %mean_x %mean_y %emitt_x %emitt_y"); }
  }
};

%feature("docstring") Bunch6dT_info "
Statistics of a time-based bunch at its time t [mm/c], over its alive
particles: means, rms sizes [mm], emittances [mm mrad], Twiss functions [m],
dispersions and transmission.  A snapshot; a new record is all zeros.";
struct Bunch6dT_info {
  %feature("docstring") t "Time of the bunch [mm/c].";
  double t;
  %feature("docstring") mean_X "Mean position X [mm].";
  double mean_X;
  %feature("docstring") mean_Y "Mean position Y [mm].";
  double mean_Y;
  %feature("docstring") mean_Z "Mean position Z [mm].";
  double mean_Z;
  %feature("docstring") mean_Px "Mean momentum Px [MeV/c].";
  double mean_Px;
  %feature("docstring") mean_Py "Mean momentum Py [MeV/c].";
  double mean_Py;
  %feature("docstring") mean_Pz "Mean momentum Pz [MeV/c].";
  double mean_Pz;
  %feature("docstring") mean_K "Mean kinetic energy [MeV].";
  double mean_K;
  %feature("docstring") mean_E "Mean total energy [MeV].";
  double mean_E;
  %feature("docstring") mean_Sx "Mean spin, x component [1].";
  double mean_Sx;
  %feature("docstring") mean_Sy "Mean spin, y component [1].";
  double mean_Sy;
  %feature("docstring") mean_Sz "Mean spin, z component [1].";
  double mean_Sz;
  %feature("docstring") sigma_X "Rms size in X [mm].";
  double sigma_X;
  %feature("docstring") sigma_Y "Rms size in Y [mm].";
  double sigma_Y;
  %feature("docstring") sigma_Z "Rms size in Z [mm].";
  double sigma_Z;
  %feature("docstring") sigma_Px "Rms momentum Px [MeV/c].";
  double sigma_Px;
  %feature("docstring") sigma_Py "Rms momentum Py [MeV/c].";
  double sigma_Py;
  %feature("docstring") sigma_Pz "Rms momentum Pz [MeV/c].";
  double sigma_Pz;
  %feature("docstring") sigma_E "Rms total energy [MeV].";
  double sigma_E;
  %feature("docstring") emitt_x "Normalised rms horizontal emittance, projected: not corrected for dispersion [mm mrad].";
  double emitt_x;
  %feature("docstring") emitt_y "Normalised rms vertical emittance, projected: not corrected for dispersion [mm mrad].";
  double emitt_y;
  %feature("docstring") emitt_z "Normalised rms longitudinal emittance [mm mrad].";
  double emitt_z;
  %feature("docstring") emitt_4d "Normalised rms transverse 4-D emittance [mm mrad].";
  double emitt_4d;
  %feature("docstring") emitt_6d "Normalised rms 6-D emittance [mm mrad].";
  double emitt_6d;
  %feature("docstring") alpha_x "Horizontal Twiss alpha, of the dispersion-corrected (x, x') covariance like beta_x [1].";
  double alpha_x;
  %feature("docstring") alpha_y "Vertical Twiss alpha, of the dispersion-corrected (y, y') covariance like beta_y [1].";
  double alpha_y;
  %feature("docstring") alpha_z "Longitudinal Twiss alpha [1].";
  double alpha_z;
  %feature("docstring") beta_x "Horizontal Twiss beta of the dispersion-corrected (x, x') covariance (the part correlated with the momentum deviation removed); with alpha_x it obeys beta gamma - alpha^2 = 1 over the corrected emittance, which differs from emitt_x when the bunch has dispersion [m].";
  double beta_x;
  %feature("docstring") beta_y "Vertical Twiss beta of the dispersion-corrected (y, y') covariance, as beta_x [m].";
  double beta_y;
  %feature("docstring") beta_z "Longitudinal Twiss beta [m].";
  double beta_z;
  %feature("docstring") disp_x "Horizontal dispersion [mm per unit relative change of Pz].";
  double disp_x;
  %feature("docstring") disp_y "Vertical dispersion [mm per unit relative change of Pz].";
  double disp_y;
  %feature("docstring") disp_z "Longitudinal dispersion [mm per unit relative change of Pz].";
  double disp_z;
  %feature("docstring") disp_px "Dispersion of Px, cov(Px, Pz)/var(Pz) [1].";
  double disp_px;
  %feature("docstring") disp_py "Dispersion of Py, cov(Py, Pz)/var(Pz) [1].";
  double disp_py;
  %feature("docstring") rmax "Largest radial distance from the axis [mm].";
  double rmax;
  %feature("docstring") rmax90 "Radius holding 90 percent of the particles [mm].";
  double rmax90;
  %feature("docstring") rmax99 "Radius holding 99 percent of the particles [mm].";
  double rmax99;
  %feature("docstring") rmax99p9 "Radius holding 99.9 percent of the particles [mm].";
  double rmax99p9;
  %feature("docstring") transmission "Real particles of the alive macro-particles, the sum of their N [1].";
  double transmission;

  // Keys: the field names, rmax99.9 (rmax99p9), mean_S (mean_Z), mean_P and
  // mean_Pc (the length of the mean momentum), N (transmission).  Otherwise
  // as Bunch6d_info::get_bunch_info.
  %feature("docstring") get_bunch_info "
The statistics named by the '%' keys of format, such as
'%t %sigma_X %emitt_x' (the field names, and rmax99.9, mean_S for mean_Z,
mean_P and mean_Pc for the length of the mean momentum, N for
transmission); numbers written between keys are taken as they stand.
Without format: '%t %mean_X %mean_Y %emitt_x %emitt_y'.  An unknown key
('%sigma', '%sigma_x': a Bunch6d_info key) raises ValueError.
Returns an (n, 1) array of the values [each field's unit: t in mm/c, ...].";
  std::vector<double> get_bunch_info(char const * format) const;
  %extend {
    std::vector<double> get_bunch_info() const { return $self->get_bunch_info("%t %mean_X %mean_Y %emitt_x %emitt_y"); }
  }
};
