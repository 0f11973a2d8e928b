#ifndef ZELVO_BEAM_BUNCH6DT_INFO_HPP
#define ZELVO_BEAM_BUNCH6DT_INFO_HPP

// Statistics record of a time-based bunch at its time t, filled by
// Bunch6dT::get_info from the records a selector accepts.  A plain value of
// 40 doubles, in this order.
//
// P0 = |P| and m0 are the momentum and mass of the reference particle (the
// first record with id 0 when the selector accepts it, else the mean of the
// selection).  Means are plain means over the selection; second moments carry
// Bessel's factor n/(n - 1), so a single selected record gives NaN spreads.
// Emittances are rms and normalised: 1000/m0 times the emittance of
// (position mm, momentum MeV/c), so in mm mrad.  Dispersions are taken
// against the relative change of Pz; the Twiss beta and alpha of X and Y use
// the emittance with the dispersive part removed.

#include <vector>

struct Bunch6dT_info {
  double t = 0;         // time of the bunch, mm/c
  double mean_X = 0;    // mm
  double mean_Y = 0;    // mm
  double mean_Z = 0;    // mm
  double mean_Px = 0;   // MeV/c
  double mean_Py = 0;   // MeV/c
  double mean_Pz = 0;   // MeV/c
  double mean_K = 0;    // mean_E minus the mean mass, MeV
  double mean_E = 0;    // mean total energy, MeV
  double mean_Sx = 0;   // mean spin
  double mean_Sy = 0;
  double mean_Sz = 0;
  double sigma_X = 0;   // mm
  double sigma_Y = 0;   // mm
  double sigma_Z = 0;   // mm
  double sigma_Px = 0;  // MeV/c
  double sigma_Py = 0;  // MeV/c
  double sigma_Pz = 0;  // MeV/c
  double sigma_E = 0;   // MeV
  double emitt_x = 0;   // normalised rms emittance of (X, Px), mm mrad
  double emitt_y = 0;   // of (Y, Py), mm mrad
  double emitt_z = 0;   // of (Z, Pz), mm mrad
  double emitt_4d = 0;  // 1000 |det Sigma4|^(1/4)/m0 over (X, Px, Y, Py), mm mrad
  double emitt_6d = 0;  // 1000 |det Sigma|^(1/6)/m0 over (X, Px, Y, Py, Z, Pz)
  double alpha_x = 0;
  double alpha_y = 0;
  double alpha_z = 0;
  double beta_x = 0;    // m (mm/mrad)
  double beta_y = 0;    // m
  double beta_z = 0;    // m
  double disp_x = 0;    // mean_Pz cov(X, Pz)/var(Pz): d X per unit dPz/Pz, mm
  double disp_y = 0;    // mm
  double disp_z = 0;    // mm
  double disp_px = 0;   // cov(Px, Pz)/var(Pz)
  double disp_py = 0;   // cov(Py, Pz)/var(Pz)
  double rmax = 0;      // largest radius in the X-Y plane of the selection, mm
  double rmax90 = 0;    // radius quantiles, mm
  double rmax99 = 0;
  double rmax99p9 = 0;
  double transmission = 0;  // sum of N over the selection (real particles)

  // The values named by the '%' keys of format (see beam/format_string.hpp),
  // in the order of the format, numbers between keys included.  Keys:
  // the field names above (rmax99.9 is rmax99p9, mean_S is mean_Z), mean_P
  // and mean_Pc (the length of the mean momentum), t and N (= transmission).
  // The first unknown key of a call is reported on ZLV::error() and skipped;
  // a null format gives an empty list.
  std::vector<double> get_bunch_info(char const* format) const;
};

#endif
