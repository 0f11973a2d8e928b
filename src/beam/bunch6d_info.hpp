#ifndef ZELVO_BEAM_BUNCH6D_INFO_HPP
#define ZELVO_BEAM_BUNCH6D_INFO_HPP

// Statistics record of an s-based bunch at its position S, filled by
// Bunch6d::get_info from the particles a selector accepts.  A plain value of
// 44 doubles, in this order.
//
// P0 and m0 are the momentum and mass of the reference particle (the first
// alive record with id 0, else the centroid of the alive records) and
// betagamma = P0/m0.  Every selected macro-particle counts once, with Bessel's
// factor n/(n - 1) in the second moments; N (real particles per
// macro-particle) enters only the transmission.  The longitudinal coordinates
// are t (mm/c) and delta = 1000 E/P0 (per mille of P0).
//
// Emittances are rms and normalised (betagamma times the geometric one); the
// Twiss beta and alpha of x and y use the emittance with the dispersive part
// removed (the determinant of the (x, xp, delta) block over var(delta)), the
// projected emittances do not.  With fewer than two selected particles every
// field from sigma_x to disp_py is 0.

#include <vector>

struct Bunch6d_info {
  double S = 0;         // position of the bunch, m
  double mean_x = 0;    // centroid of the alive particles, mm
  double mean_y = 0;    // mm
  double mean_t = 0;    // mm/c
  double mean_xp = 0;   // mrad
  double mean_yp = 0;   // mrad
  double mean_Px = 0;   // mean momentum components over the selection, MeV/c
  double mean_Py = 0;   // MeV/c
  double mean_Pz = 0;   // MeV/c
  double mean_P = 0;    // centroid Pc, MeV/c
  double mean_K = 0;    // mean_E minus the centroid mass, MeV
  double mean_E = 0;    // mean total energy, MeV
  double mean_Sx = 0;   // mean spin
  double mean_Sy = 0;
  double mean_Sz = 0;
  double sigma_x = 0;   // mm
  double sigma_y = 0;   // mm
  double sigma_t = 0;   // mm/c
  double sigma_px = 0;  // rms Px in thousandths of P0 (mrad)
  double sigma_py = 0;  // rms Py in thousandths of P0 (mrad)
  double sigma_pt = 0;  // rms E in thousandths of P0
  double sigma_E = 0;   // MeV
  double sigma_P = 0;   // rms Pc about the centroid Pc, MeV/c
  double emitt_x = 0;   // normalised rms emittance of (x, xp), mm mrad
  double emitt_y = 0;   // of (y, yp), mm mrad
  double emitt_z = 0;   // of (t, delta), mm/c per mille
  double emitt_4d = 0;  // betagamma |det Sigma4|^(1/4) over (x, xp, y, yp), mm mrad
  double emitt_6d = 0;  // betagamma |det Sigma|^(1/6) over (x, xp, y, yp, t, delta)
  double alpha_x = 0;
  double alpha_y = 0;
  double alpha_z = 0;
  double beta_x = 0;    // m (mm/mrad)
  double beta_y = 0;    // m
  double beta_z = 0;    // mm/c per mille
  double disp_x = 0;    // d x / d delta, mm per mille (m)
  double disp_y = 0;    // mm per mille
  double disp_z = 0;    // d t / d delta, mm/c per mille
  double disp_px = 0;   // d xp / d delta, mrad per mille
  double disp_py = 0;   // mrad per mille
  double rmax = 0;      // largest transverse radius of the selection, mm
  double rmax90 = 0;    // radius quantiles, mm
  double rmax99 = 0;
  double rmax99p9 = 0;
  double transmission = 0;  // sum of N over the selection (real particles)

  // The values named by the '%' keys of format (see beam/format_string.hpp),
  // in the order of the format, numbers between keys included.  Keys:
  // the field names above (mean_Pc is mean_P, rmax99.9 is rmax99p9), S and
  // N (= transmission).  The first unknown key of a call is reported on
  // ZLV::error() and skipped; a null format gives an empty list.
  std::vector<double> get_bunch_info(char const* format) const;
};

#endif
