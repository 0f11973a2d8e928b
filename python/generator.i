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

%feature("docstring") Bunch6dT_Generator "
Settings of the bunch generator: species, total charge [nC], reference
kinetic energy [MeV] and, per phase-space axis, a named distribution with
its sizes, in the generator's own input units (mm, ns, keV, keV/c, eV,
mm mrad).  Bunch6d(generator, N) and Bunch6dT(generator, N) draw N
macro-particles from it; they work on a copy, so the record keeps what the
script wrote.  Bunch6dT_Generator() holds the defaults (an electron,
Gaussian distributions with zero sizes).";
struct Bunch6dT_Generator {
  %feature("docstring") species "Particle species, case-insensitive: 'electron', 'positron', 'proton' (or 'hydrogen'), 'muon' and their short forms ('el', 'po', 'pr', 'mu').";
  std::string species;
  %feature("docstring") noise_reduc "True: uniform numbers from the quasi-random sequence rand_generator (equal settings give equal bunches); False: pseudo-random numbers from the module's generator.";
  bool noise_reduc;
  %feature("docstring") rand_generator "Quasi-random sequence when noise_reduc is True: 'halton', 'reversehalton', 'sobol' or 'niederreiter'.";
  std::string rand_generator;
  %feature("docstring") cathode "True: dist_z is a distribution of emission times at z = 0 (a cathode); False: of positions z at time 0.";
  bool cathode;
  %feature("docstring") q_total "Total charge of the bunch (magnitude) [nC], > 0.";
  double q_total;
  %feature("docstring") ref_zpos "Offset added to every Z [mm].";
  double ref_zpos;
  %feature("docstring") ref_clock "Offset added to every emission time [ns].";
  double ref_clock;
  %feature("docstring") ref_ekin "Kinetic energy of the reference particle [MeV].";
  double ref_ekin;

  %feature("docstring") dist_z "Longitudinal distribution (of z, or of emission time on a cathode): 'gaussian', 'uniform', 'plateau', ...";
  std::string dist_z;
  %feature("docstring") sig_z "Rms bunch length [mm].";
  double sig_z;
  %feature("docstring") shape_z "Exponent of the generalised Gaussian in z [1] (2: Gaussian).";
  double shape_z;
  %feature("docstring") c_sig_z "Cut-off of the z distribution, in units of sig_z [1].";
  double c_sig_z;
  %feature("docstring") lz "Uniform: total length (the distribution spans +-lz/2, rms lz/(2 sqrt 3)); plateau: flat-top length [mm]. A positive sig_z takes precedence: lz = 2 sqrt(3) sig_z.";
  double lz;
  %feature("docstring") rz "Plateau rise length in z [mm].";
  double rz;
  %feature("docstring") sig_t "Rms emission-time spread (cathode) [ns].";
  double sig_t;
  %feature("docstring") shape_t "Exponent of the generalised Gaussian in emission time [1].";
  double shape_t;
  %feature("docstring") c_sig_t "Cut-off of the emission-time distribution, in units of sig_t [1].";
  double c_sig_t;
  %feature("docstring") lt "Uniform: half-width of the emission times (they span +-lt, rms lt/sqrt 3); plateau: flat-top length [ns]. A positive sig_t takes precedence: lt = sqrt(3) sig_t.";
  double lt;
  %feature("docstring") rt "Plateau rise time [ns].";
  double rt;

  %feature("docstring") dist_pz "Kinetic-energy distribution: 'gaussian', 'uniform', 'plateau', or a three-dimensional momentum distribution ('isotropic', 'fd_300', ...).";
  std::string dist_pz;
  %feature("docstring") sig_ekin "Rms kinetic-energy spread [keV].";
  double sig_ekin;
  %feature("docstring") c_sig_ekin "Cut-off of the energy distribution, in units of sig_ekin [1].";
  double c_sig_ekin;
  %feature("docstring") le "Uniform: half-width (energies span +-le, rms le/sqrt 3); plateau: flat-top width; isotropic: kinetic energy of every particle [keV]. A positive sig_ekin takes precedence for uniform: le = sqrt(3) sig_ekin.";
  double le;
  %feature("docstring") re "Plateau rise width in energy [keV].";
  double re;
  %feature("docstring") emit_z "Longitudinal emittance, an alternative to sig_ekin off a cathode [keV mm].";
  double emit_z;
  %feature("docstring") emit_t "Longitudinal emittance, an alternative to sig_ekin on a cathode [keV ns]: sig_ekin = emit_t/(1000 sig_t).";
  double emit_t;
  %feature("docstring") cor_ekin "Energy chirp: kinetic-energy change per rms length of z offset [keV].";
  double cor_ekin;
  %feature("docstring") e_photon "Photon energy of the photo-emission distribution 'fd_300' [eV].";
  double e_photon;
  %feature("docstring") phi_eff "Effective work function of 'fd_300' [eV].";
  double phi_eff;

  %feature("docstring") dist_x "Horizontal position distribution: 'gaussian', 'uniform', 'plateau', or a radial x-y distribution ('radial-uniform', 'radial-gaussian', ...).";
  std::string dist_x;
  %feature("docstring") sig_x "Rms horizontal size [mm].";
  double sig_x;
  %feature("docstring") shape_x "Exponent of the generalised Gaussian in x [1].";
  double shape_x;
  %feature("docstring") c_sig_x "Cut-off of the x distribution, in units of sig_x [1].";
  double c_sig_x;
  %feature("docstring") lx "Uniform: half-width (x spans +-lx, rms lx/sqrt 3); plateau: flat-top length; radial-uniform: radius; radial-plateau: radius scale [mm]. A positive sig_x takes precedence: uniform lx = sqrt(3) sig_x. Radial-uniform takes both planes together: radius 2 max(sig_x, sig_y) when either is positive, else max(lx, ly) (and then sig_x = sig_y = radius/2, lx = ly = radius).";
  double lx;
  %feature("docstring") rx "Plateau rise length in x [mm].";
  double rx;
  %feature("docstring") x_off "Offset added to every x [mm].";
  double x_off;
  %feature("docstring") disp_x "Horizontal dispersion [m]: x changes by disp_x 1000 (P - P0)/P0 mm.";
  double disp_x;

  %feature("docstring") dist_y "Vertical position distribution, as dist_x.";
  std::string dist_y;
  %feature("docstring") sig_y "Rms vertical size [mm].";
  double sig_y;
  %feature("docstring") shape_y "Exponent of the generalised Gaussian in y [1].";
  double shape_y;
  %feature("docstring") c_sig_y "Cut-off of the y distribution, in units of sig_y [1].";
  double c_sig_y;
  %feature("docstring") ly "Uniform: half-width (y spans +-ly, rms ly/sqrt 3); plateau: flat-top length; radial-uniform: radius, as lx [mm]. A positive sig_y takes precedence: ly = sqrt(3) sig_y.";
  double ly;
  %feature("docstring") ry "Plateau rise length in y [mm].";
  double ry;
  %feature("docstring") y_off "Offset added to every y [mm].";
  double y_off;
  %feature("docstring") disp_y "Vertical dispersion [m].";
  double disp_y;

  %feature("docstring") dist_px "Horizontal momentum distribution: 'gaussian', 'uniform', 'plateau', or a radial or three-dimensional one.";
  std::string dist_px;
  %feature("docstring") nemit_x "Normalised horizontal emittance, an alternative to sig_px [mm mrad].";
  double nemit_x;
  %feature("docstring") sig_px "Rms horizontal momentum spread [keV/c].";
  double sig_px;
  %feature("docstring") c_sig_px "Cut-off of the px distribution, in units of sig_px [1].";
  double c_sig_px;
  %feature("docstring") lpx "Uniform: half-width (px spans +-lpx, rms lpx/sqrt 3); plateau: flat-top width; radial-plateau: radius scale [keV/c]. A positive sig_px or nemit_x takes precedence.";
  double lpx;
  %feature("docstring") rpx "Plateau rise width in px [keV/c].";
  double rpx;
  %feature("docstring") cor_px "Correlated divergence: px change per rms size of x offset, relative to the particle's momentum [mrad].";
  double cor_px;

  %feature("docstring") dist_py "Vertical momentum distribution, as dist_px.";
  std::string dist_py;
  %feature("docstring") nemit_y "Normalised vertical emittance, an alternative to sig_py [mm mrad].";
  double nemit_y;
  %feature("docstring") sig_py "Rms vertical momentum spread [keV/c].";
  double sig_py;
  %feature("docstring") c_sig_py "Cut-off of the py distribution, in units of sig_py [1].";
  double c_sig_py;
  %feature("docstring") lpy "Uniform: half-width (py spans +-lpy, rms lpy/sqrt 3); plateau: flat-top width [keV/c]. A positive sig_py or nemit_y takes precedence.";
  double lpy;
  %feature("docstring") rpy "Plateau rise width in py [keV/c].";
  double rpy;
  %feature("docstring") cor_py "Correlated vertical divergence [mrad].";
  double cor_py;

  %feature("docstring") charge "Particle charge [e]; written by the generation on its own copy (a value set here is ignored).";
  double charge;
  %feature("docstring") mass "Particle mass [MeV/c^2]; written by the generation on its own copy.";
  double mass;
  %feature("docstring") p_ref "Reference momentum [MeV/c]; written by the generation on its own copy.";
  double p_ref;
  %feature("docstring") nmacro "Real particles per macro-particle [1]; written by the generation on its own copy.";
  double nmacro;
};
