#ifndef ZELVO_BEAM_BUNCH_TWISS_HPP
#define ZELVO_BEAM_BUNCH_TWISS_HPP

// Bunches sampled from the optics description of a beam: Twiss functions and
// normalised emittances of the two transverse planes, a longitudinal plane
// given by an emittance with a beta function or by two rms spreads, and
// dispersion.  The records below feed the Twiss constructors of Bunch6d and
// Bunch6dT and the quasi-random builder Bunch6d_QR.
//
// Normalised emittances: with beta*gamma = P_ref/mass the geometric emittance
// of a plane is its field divided by beta*gamma (emitt_z too).  With
// emittances in mm mrad and beta functions in m (mm per mrad) positions come
// out in mm and slopes in mrad.  A plane with beta 0 has no spread.
//
// Longitudinal plane, completed on the callee's copy of the record (the
// caller's record never changes), with eps_z = emitt_z/(beta*gamma) and
// sigma_l, sigma_d standing for (sigma_t, sigma_pt) or (sigma_z, sigma_pz):
//   emitt_z, sigma_l given:   beta_z = sigma_l^2/eps_z, sigma_d = eps_z/|sigma_l|
//   emitt_z, sigma_d given:   beta_z = eps_z/sigma_d^2, sigma_l = eps_z/|sigma_d|
//   neither spread given:     sigma_l = sqrt(eps_z beta_z),
//                             sigma_d = sqrt(eps_z/beta_z) (0 when beta_z is 0)
// Both spreads given: they are used as they stand, and emitt_z and beta_z only
// enter the chirp -alpha_z/beta_z (the deviation added per unit of the
// longitudinal coordinate).  A negative spread asks for a uniform distribution
// of that full width instead of a Gaussian.
//
// Nothing is validated: a negative beta or emittance gives NaN coordinates, a
// total energy below the mass a NaN momentum, and such particles stay in the
// bunch.

#include <cstddef>

class Bunch6d;

// For the s-based bunch: the longitudinal coordinate is the arrival time t and
// the deviation pt = 1000 (E - E_ref)/P_ref, E_ref = hypot(mass, P_ref).
struct Bunch6d_twiss {
  double emitt_x = 0;   // normalised rms emittance of x, mm mrad
  double emitt_y = 0;   // normalised rms emittance of y, mm mrad
  double emitt_z = 0;   // normalised longitudinal emittance, (mm/c) permille
  double alpha_x = 0;
  double alpha_y = 0;
  double alpha_z = 0;   // sets the t-pt correlation (chirp -alpha_z/beta_z)
  double beta_x = 0;    // m (mm per mrad)
  double beta_y = 0;    // m
  double beta_z = 0;    // (mm/c) per permille
  double sigma_t = 0;   // rms of t, mm/c; negative: uniform of full width |sigma_t|
  double sigma_pt = 0;  // rms of pt, permille; negative: uniform of full width |sigma_pt|
  double disp_x = 0;    // mm of x per permille of pt (numerically m)
  double disp_px = 0;   // mrad of x' per permille
  double disp_y = 0;    // mm per permille
  double disp_py = 0;   // mrad per permille
  double disp_z = 0;    // mm/c of t per permille
};

// For the time-based bunch: the longitudinal coordinate is the position Z and
// the deviation pz = 1000 (Pz - P_ref)/P_ref.
struct Bunch6dT_twiss {
  double emitt_x = 0;   // normalised rms emittance of x, mm mrad
  double emitt_y = 0;   // normalised rms emittance of y, mm mrad
  double emitt_z = 0;   // normalised longitudinal emittance, mm permille
  double alpha_x = 0;
  double alpha_y = 0;
  double alpha_z = 0;   // sets the Z-pz correlation (chirp -alpha_z/beta_z)
  double beta_x = 0;    // m (mm per mrad)
  double beta_y = 0;    // m
  double beta_z = 0;    // mm per permille
  double sigma_z = 0;   // rms of Z, mm; negative: uniform of full width |sigma_z|
  double sigma_pz = 0;  // rms of pz, permille; negative: uniform of full width |sigma_pz|
  double disp_x = 0;    // mm of X per permille of pz (numerically m)
  double disp_px = 0;   // mrad of Px/P_ref per permille
  double disp_y = 0;    // mm per permille
  double disp_py = 0;   // mrad per permille
  double disp_z = 0;    // mm of Z per permille
};

// The s-based Twiss bunch of the Bunch6d constructor drawn from quasi-random
// instead of pseudo-random numbers: the first N points of a six-dimensional
// Halton sequence mapped to normal deviates through gauss(1, c, 1001), c the
// cut-off when positive, else 6 (a NaN cut-off gives a table that cannot be
// sampled: the reason and ZLV::INPUT_ERROR).  The deviates are shifted so that
// the first point maps to the median, which puts particle 0 at the centre of
// phase space up to the accuracy of the interpolation; there is no mean
// subtraction.  The transverse planes are rescaled to their exact rms
// emittance as in the constructor.  ZLV::rng is not used: equal arguments give
// equal bunches.  mass in MeV/c^2, population = real particles of the whole
// bunch, Q = charge of one particle (e), P_ref in MeV/c, N macro-particles;
// N = 0 gives the empty bunch.
Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, std::size_t N,
                   double cutoff = 0.0);

#endif
