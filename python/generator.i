// The parameter record of the bunch generator (beam/bunch6dt_generator.hpp):
// species, charge, reference energy and one named distribution with its
// sizes per phase-space axis.  A plain value record in the generator's own
// input units (nC, MeV, keV, keV/c, eV, ns, mm, m); a new record holds the
// defaults below.  The bunch constructors copy it, and the generation works
// on its own copy, so a script's record keeps exactly what the script wrote
// (charge, mass, p_ref and nmacro are filled in on that copy only).  Text
// members are copied whole, embedded NUL characters included.

%{
#include "beam/bunch6dt_generator.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6dT_Generator)
%naturalvar Bunch6dT_Generator;

struct Bunch6dT_Generator {
  std::string species;          // "electron": electron, positron, proton, muon (and their short forms)
  bool noise_reduc;             // true: quasi-random numbers of rand_generator; false: ZLV::rng
  std::string rand_generator;   // "halton", "reversehalton", "sobol" or "niederreiter"
  bool cathode;                 // true: dist_z is a distribution of emission times
  double q_total;               // total charge, nC
  double ref_zpos;              // added to every Z, mm
  double ref_clock;             // added to every emission time, ns
  double ref_ekin;              // reference kinetic energy, MeV

  std::string dist_z;           // longitudinal distribution
  double sig_z;                 // mm
  double shape_z;               // exponent of the generalised Gaussian, 2
  double c_sig_z;               // cut-off in units of sig_z, 4
  double lz;                    // mm
  double rz;                    // mm
  double sig_t;                 // ns
  double shape_t;
  double c_sig_t;
  double lt;                    // ns
  double rt;                    // ns

  std::string dist_pz;          // kinetic-energy distribution
  double sig_ekin;              // keV
  double c_sig_ekin;
  double le;                    // keV
  double re;                    // keV
  double emit_z;                // keV mm
  double emit_t;                // keV ns
  double cor_ekin;              // keV per rms length
  double e_photon;              // eV
  double phi_eff;               // eV

  std::string dist_x;           // horizontal position distribution
  double sig_x;                 // mm
  double shape_x;
  double c_sig_x;
  double lx;                    // mm
  double rx;                    // mm
  double x_off;                 // mm
  double disp_x;                // m

  std::string dist_y;
  double sig_y;
  double shape_y;
  double c_sig_y;
  double ly;
  double ry;
  double y_off;
  double disp_y;

  std::string dist_px;          // horizontal momentum distribution
  double nemit_x;               // mm mrad
  double sig_px;                // keV/c
  double c_sig_px;
  double lpx;                   // keV/c
  double rpx;                   // keV/c
  double cor_px;                // mrad per rms size

  std::string dist_py;
  double nemit_y;
  double sig_py;
  double c_sig_py;
  double lpy;
  double rpy;
  double cor_py;

  double charge;                // e; filled in by the generation on its copy
  double mass;                  // MeV/c^2
  double p_ref;                 // MeV/c
  double nmacro;                // real particles per macro-particle
};
