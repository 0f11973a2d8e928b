#ifndef ZELVO_BEAM_BUNCH6DT_GENERATOR_HPP
#define ZELVO_BEAM_BUNCH6DT_GENERATOR_HPP

// The bunch generator: a compact physical description of a bunch (species,
// charge, reference energy, one named distribution with its sizes per
// phase-space axis, optional emission from a cathode) and make_bunch, which
// turns it into the phase space of N macro-particles by inverse-transform
// sampling (beam/samplers.hpp).
//
// The record takes the generator's own input units (nC, MeV, keV, keV/c, eV,
// ns, mm, m); make_bunch returns the core's units.  make_bunch works on its
// own copy, so the caller's record never changes.
//
// Failures (an unknown species or distribution, a missing size, an energy
// that cannot give the requested spread or chirp) print one line on
// ZLV::error() and make make_bunch return the empty matrix; they throw
// nothing.  Only a bunch that cannot be allocated throws (std::bad_alloc, at
// once when N particles cannot be held in memory), and an interrupt of the
// host between the sampling passes (ZLV::Interrupted).
//
// The distributions are one table in bunch6dt_generator.cpp: per
// distribution its names, the axes where it is accepted, its size rules with
// their messages, and its density tables or coupled sampler.

#include <cstddef>
#include <string>

#include "numerics/matrix_nd.hpp"

struct Bunch6dT_Generator {
  std::string species = "electron";  // matched case-insensitively: electron, positron, proton, muon, ...
  bool noise_reduc = true;  // true: uniform numbers from the quasi-random sequence `rand_generator`;
                            // false: pseudo-random (randu, one draw of ZLV::rng per bunch)
  std::string rand_generator = "halton";  // halton, reversehalton, sobol, niederreiter
  bool cathode = false;  // true: dist_z is a distribution of emission time t at z = 0;
                         // false: of position z at emission time 0
  double q_total = 0;    // total bunch charge (magnitude), nC, > 0
  double ref_zpos = 0;   // added to every Z, mm
  double ref_clock = 0;  // added to every emission time, ns
  double ref_ekin = 0;   // kinetic energy of the reference particle, MeV

  // Longitudinal position (not cathode) or emission time (cathode).
  std::string dist_z = "gaussian";
  double sig_z = 0;      // rms length, mm
  double shape_z = 2.0;  // exponent of the generalised Gaussian
  double c_sig_z = 4.0;  // cut-off, in units of sig_z
  double lz = 0;         // uniform: total length (2 sqrt(3) sig_z); plateau: flat-top length, mm
  double rz = 0;         // plateau rise length, mm
  double sig_t = 0;      // rms emission-time spread, ns
  double shape_t = 2.0;
  double c_sig_t = 4.0;  // cut-off, in units of sig_t
  double lt = 0;         // uniform: sqrt(3) sig_t; plateau: flat-top length, ns
  double rt = 0;         // plateau rise length, ns

  // Kinetic energy (or a three-dimensional momentum distribution).
  std::string dist_pz = "gaussian";
  double sig_ekin = 0;      // rms kinetic-energy spread, keV
  double c_sig_ekin = 4.0;  // cut-off, in units of sig_ekin
  double le = 0;            // uniform: sqrt(3) sig_ekin; plateau: flat-top width;
                            // isotropic: kinetic energy of every particle, keV
  double re = 0;            // plateau rise width, keV
  double emit_z = 0;        // longitudinal emittance, keV mm (alternative to sig_ekin, not cathode)
  double emit_t = 0;        // longitudinal emittance (alternative to sig_ekin, cathode):
                            // sig_ekin = emit_t / (1000 sig_t)
  double cor_ekin = 0;      // energy chirp: kinetic-energy change per rms length of z offset, keV
  double e_photon = 0;      // photon energy of the photo-emission distribution fd_300, eV
  double phi_eff = 0;       // effective work function of fd_300, eV

  // Horizontal position (or the radius of a radial x-y distribution).
  std::string dist_x = "gaussian";
  double sig_x = 0;      // rms size, mm
  double shape_x = 2.0;
  double c_sig_x = 4.0;  // cut-off, in units of sig_x
  double lx = 0;         // uniform: sqrt(3) sig_x; plateau: flat-top length;
                         // radial-uniform: radius; radial-plateau: radius scale, mm
  double rx = 0;         // plateau rise length, mm
  double x_off = 0;      // added to every x, mm
  double disp_x = 0;     // dispersion, m: x changes by disp_x 1000 (P - P0)/P0 mm

  std::string dist_y = "gaussian";
  double sig_y = 0;  // as for x
  double shape_y = 2.0;
  double c_sig_y = 4.0;
  double ly = 0;
  double ry = 0;
  double y_off = 0;
  double disp_y = 0;

  // Horizontal momentum (or a radial or three-dimensional distribution).
  std::string dist_px = "gaussian";
  double nemit_x = 0;     // normalised emittance, mm mrad (alternative to sig_px)
  double sig_px = 0;      // rms momentum spread, keV/c
  double c_sig_px = 4.0;  // cut-off, in units of sig_px
  double lpx = 0;         // uniform: sqrt(3) sig_px; plateau: flat-top width;
                          // radial-plateau: radius scale, keV/c
  double rpx = 0;         // plateau rise width, keV/c
  double cor_px = 0;      // correlated divergence: px change per rms size of x offset,
                          // relative to the particle's momentum, mrad

  std::string dist_py = "gaussian";
  double nemit_y = 0;  // as for px
  double sig_py = 0;
  double c_sig_py = 4.0;
  double lpy = 0;
  double rpy = 0;
  double cor_py = 0;

  // Written by the generation on its own copy; values set here are ignored.
  double charge = 0;  // particle charge, e
  double mass = 0;    // MeV/c^2
  double p_ref = 0;   // reference momentum sqrt(2 ref_ekin mass + ref_ekin^2), MeV/c
  double nmacro = 0;  // elementary charges (real particles) per macro-particle
};

// ---------------------------------------------------------------- generation

// The phase space of N macro-particles drawn from g, an N x 10 matrix:
//   0 X (mm)   1 Px (MeV/c)   2 Y (mm)   3 Py (MeV/c)   4 Z (mm)   5 Pz (MeV/c)
//   6 mass (MeV/c^2)   7 Q (e)   8 N (real particles per macro-particle)
//   9 t0 (emission time, mm/c)
// the layout read by Bunch6dT(MatrixNd const&).  Z is ref_zpos for every row
// of a cathode bunch, t0 is ref_clock (converted to mm/c) for every row of any
// other.  With
// noise_reduc equal settings give equal bunches; without it every call takes
// one draw of ZLV::rng.  A failure prints its reason and returns the empty
// matrix; a kinetic energy drawn below 0, or a transverse momentum drawn
// above the total, is no failure: its message is printed and that row and
// every later one get Pz = p_ref.  The per-particle work runs on ZLV::number_of_threads parts and the
// result does not depend on their number.
MatrixNd make_bunch(Bunch6dT_Generator g, std::size_t N);

// The s-based form of a cathode bunch, for Bunch6d's set_phase_space: for
// every row of the matrix of make_bunch, the 9 columns
//   x (mm), x' = 1000 Px/Pz (mrad), y (mm), y' = 1000 Py/Pz (mrad),
//   t = t0 (mm/c), P = |(Px, Py, Pz)| (MeV/c), mass, Q, N.
// A particle emitted with Pz = 0 gets infinite slopes.  The empty matrix gives
// the empty matrix; a matrix that is neither empty nor 10 columns wide prints
// the reason and throws ZLV::INPUT_ERROR.
MatrixNd bunch6d_phase_space_from_generator(MatrixNd const& M);

// ---------------------------------------------------------------- set-up passes
//
// Used by make_bunch on its copy; exposed for scripts and tests.  Each prints
// its own messages (info lines on ZLV::info(), a failure as one line on
// ZLV::error()) and returns false when the generation cannot go on.

// Lower-cases the names, checks N and q_total, sets charge, mass and p_ref from
// the species, normalises and checks the distribution names and completes the
// position sizes (for example sig_x from lx).
bool prepare_generator(Bunch6dT_Generator& g, std::size_t N);

// The canonical name of a lower-cased distribution name ("u" -> "uniform",
// "r" -> "radial-uniform", ...); an unlisted name, the empty one included, is
// "gaussian".
std::string normalize_distribution_name(std::string const& name);

// Completes the momentum settings (sig_px from nemit_x and sig_x, sig_ekin from
// emit_z and sig_z, ...) once sig_x, sig_y, sig_z and sig_t hold the rms sizes
// of the drawn positions.
bool prepare_momentum_settings(Bunch6dT_Generator& g);

#endif
