// Matter: the Material a beam crosses, the three matter effects that elements,
// lattices and volumes carry (MultipleCoulombScattering, EnergyStraggling,
// StoppingPower) and the Absorber slab that carries all three.
//
// A material is given by five numbers, X0 (radiation length, cm; 0 or
// negative: from Z, A and the density), Z, A (g/mol), the density (g/cm^3)
// and I (mean excitation energy, eV; -1: 10 Z eV), or by one of the names
// "air", "water", "liquid_hydrogen", "lithium", "beryllium", "titanium",
// "tungsten" in any case; another name raises ValueError.  Omitted trailing
// numbers take X0 = Z = A = density = 0 and I = -1.  The Absorber's length is
// in m, its shape's half sizes too (kept in mm).

%{
#include "effects/absorber.hpp"
#include "effects/energy_straggling.hpp"
#include "effects/material.hpp"
#include "effects/multiple_coulomb_scattering.hpp"
#include "effects/stopping_power.hpp"
%}

ZELVO_VALUE_CLASS(Material)
%immutable Material::kind;
%immutable Material::X0;
%immutable Material::Z;
%immutable Material::Z_over_A;
%immutable Material::density;
%immutable Material::I;
ZELVO_SHARED_CLASS(MultipleCoulombScattering)
ZELVO_SHARED_CLASS(EnergyStraggling)
ZELVO_SHARED_CLASS(StoppingPower)
ZELVO_SHARED_CLASS(Absorber)

// ---------------------------------------------------------------- Material

// The material numbers every constructor takes, in this order.
%define ZELVO_MATERIAL_NUMBERS_TEXT
"X0_cm [cm]: the radiation length (0 or negative: computed from Z, A and
the density when both are given).
Z [1]: the atomic number.
A_g_mol [g/mol]: the atomic mass.
density_g_cm3 [g/cm^3]: the mass density.
I_eV [eV]: the mean excitation energy (-1: 10 Z eV)."
%enddef

%feature("docstring") Material "
The matter a beam crosses, as the matter effects read it: its kind, radiation
length, Z, Z/A, density and mean excitation energy, all read-only.  A
material without radiation length (X0 = 0) is no material: the effects built
from it do nothing.";
class Material {
 public:
  %feature("docstring") kind "The kind [1]: 0 air, 1 water, 2 liquid hydrogen, 3 any other material.";
  int kind;
  %feature("docstring") X0 "The radiation length X0 [cm] (a length, not a mass thickness).";
  double X0;
  %feature("docstring") Z "The atomic number Z [1] (0 for the mixtures air and water).";
  double Z;
  %feature("docstring") Z_over_A "The ratio of atomic number to atomic mass Z/A [mol/g].";
  double Z_over_A;
  %feature("docstring") density "The mass density [g/cm^3].";
  double density;
  %feature("docstring") I "The mean excitation energy I [eV].";
  double I;
  %feature("docstring") Material "
Material(X0_cm, Z, A_g_mol, density_g_cm3, I_eV): a material by its numbers;
X0 <= 0 with Z and the density given is 716.4 A / (Z (Z + 1) ln(287 / sqrt Z))
/ density.
" ZELVO_MATERIAL_NUMBERS_TEXT "
Material(name): 'air', 'water', 'liquid_hydrogen', 'lithium', 'beryllium',
'titanium' or 'tungsten', in any case; another name raises ValueError,
which lists them.";
  Material(double X0_cm, double Z, double A_g_mol, double density_g_cm3, double I_eV);
  Material(std::string name);
};

// ---------------------------------------------------------------- the effects

// The constructors of a matter effect.
%define ZELVO_MATTER_CONSTRUCTOR_TEXT(CLASS)
#CLASS "(X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1): the material of those
numbers (omitted ones take these defaults: no material).
" ZELVO_MATERIAL_NUMBERS_TEXT "
" #CLASS "(material_name): a material by name (see Material).
" #CLASS "(material): a copy of the Material material."
%enddef

%feature("docstring") MultipleCoulombScattering "
Multiple Coulomb scattering in a material: at each collective-effect step
every selected particle of positive id and non-zero mass gets a random
transverse kick for the path it travels, the magnitude of its momentum kept;
a kick beyond the momentum loses the particle.  The width is Wentzel's
(screened Rutherford scattering on nuclei and electrons) or Highland's
13.6 MeV sqrt(x/X0) / (beta c p) (times 1 + 0.038 ln(x z^2 / (X0 beta^2))
with the log term), the shape Fruehwirth's mixture of a Gaussian core and a
single-scattering tail or a Gaussian.  Both models on and no log term after
construction.  Highland's Gaussian needs only X0; the other models need Z
and A as well ('air' and 'water' take the effective Z of their composition,
7.36 and 6.60).  The log term's x is the whole layer crossed: the thickness
of the element holding the effect along the particle's direction, so that
the steps add up to Highland's width of the layer whatever their number.";
class MultipleCoulombScattering : public CollectiveEffect {
 public:
  %feature("docstring") MultipleCoulombScattering ZELVO_MATTER_CONSTRUCTOR_TEXT(MultipleCoulombScattering);
  MultipleCoulombScattering(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
                            double I_eV = -1);
  MultipleCoulombScattering(std::string const & material_name);
  MultipleCoulombScattering(Material const & material);
  virtual ~MultipleCoulombScattering();
  %feature("docstring") enable_log_term
  "The Highland width takes its logarithmic term (coefficient 0.038) of the whole layer crossed.";
  void enable_log_term();
  %feature("docstring") disable_log_term "The Highland width without its logarithmic term (coefficient 0).";
  void disable_log_term();
  %feature("docstring") enable_fruehwirth_model
  "Kicks drawn from Fruehwirth's mixture of a Gaussian core and a single-scattering tail.";
  void enable_fruehwirth_model();
  %feature("docstring") disable_fruehwirth_model "Kicks drawn from a two-dimensional Gaussian.";
  void disable_fruehwirth_model();
  %feature("docstring") enable_wentzel_model
  "The width of screened Rutherford scattering on nuclei and atomic electrons (Wentzel).";
  void enable_wentzel_model();
  %feature("docstring") disable_wentzel_model "The Highland width 13.6 MeV sqrt(x/X0) / (beta c p).";
  void disable_wentzel_model();
  ZELVO_EFFECT_BUNCH_FORMS
};
ZELVO_EFFECT_FORMS_DOCSTRING(MultipleCoulombScattering)

%feature("docstring") EnergyStraggling "
The spread of the ionisation loss in a material: at each collective-effect
step every selected charged particle of positive id and non-zero mass gets
the energy change mu - D [MeV] over its path x [m], as a force along its
momentum: D a loss drawn from collisions with the material's electrons up
to the largest energy transfer T_max (half the kinetic energy for an
electron, all of it for a positron, 2 m_e (beta gamma)^2/(1 + 2 gamma m_e/m
+ (m_e/m)^2) for a heavier particle), of mean mu, StoppingPower's collision
loss over the step.  The change has mean zero, never exceeds mu (with the
mean loss taken no particle gains energy), and has Bohr's variance
xi T_max (1 - beta^2/2), xi = 0.1535 MeV cm^2/g Q^2 (Z/A) density x/beta^2:
the Landau-Vavilov shape for a thin layer, Gaussian for a thick one.  Where
the mean loss has left its range (a very slow particle) it is a Gaussian of
Bohr's variance.  A change that would stop the particle loses it.  The
draws of a particle depend on the seed and its index alone, not on the
thread count.";
class EnergyStraggling : public CollectiveEffect {
 public:
  %feature("docstring") EnergyStraggling ZELVO_MATTER_CONSTRUCTOR_TEXT(EnergyStraggling);
  EnergyStraggling(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0, double I_eV = -1);
  EnergyStraggling(std::string const & material_name);
  EnergyStraggling(Material const & material);
  virtual ~EnergyStraggling();
  ZELVO_EFFECT_BUNCH_FORMS
};
ZELVO_EFFECT_FORMS_DOCSTRING(EnergyStraggling)

%feature("docstring") StoppingPower "
The mean energy loss in a material: at each collective-effect step every
selected particle of non-zero mass gets a force (MeV/m) along its momentum
that takes the energy the stopping power S(K) (MeV/m, negative for a loss)
integrates to over the step's path (fourth-order Runge-Kutta), so that any
number of steps gives the loss through a thick slab; a step of length 0
gives the rate S(K) itself.  A particle the step brings to rest is lost.
Electrons and positrons of 10 keV to 1 GeV in 'air' and 'water' take
tabulated total stopping powers; other electrons and positrons the
collision loss of ICRU report 37 (Moller for electrons, Bhabha for
positrons) with the density effect, plus the radiative loss E/X0 (E the
total energy); every other particle the Bethe formula without shell
corrections.  Its forces on one bunch:
CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm).";

ZELVO_SHARED_ASSIGN_RESULT(StoppingPower)

class StoppingPower : public CollectiveEffect {
 public:
  %feature("docstring") StoppingPower ZELVO_MATTER_CONSTRUCTOR_TEXT(StoppingPower) "
StoppingPower(other): a new effect with the material of the StoppingPower other.";
  StoppingPower(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0, double I_eV = -1);
  StoppingPower(std::string const & material_name);
  StoppingPower(StoppingPower const & other);
  StoppingPower(Material const & material);
  virtual ~StoppingPower();
  %rename(__assign__) operator=;
  %feature("docstring") operator= "
Takes the material of the StoppingPower other (the two stay independent
objects); returns this effect.";
  StoppingPower & operator=(StoppingPower const & other);
};

// ---------------------------------------------------------------- Absorber

%feature("docstring") Absorber "
A slab of material: a field-free element (particles cross it as a drift)
carrying multiple Coulomb scattering, energy straggling and stopping power
built from one material, applied at 10 collective-effect steps across the
slab; particles that stop in it are lost there.  A shape limits the effects
to the particles inside it.  Each switch rebuilds the slab's effect list,
which drops effects added with add_collective_effect.";
class Absorber : public ConstantField {
 public:
  %feature("docstring") Absorber "
Absorber(length_m=0, X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1): a slab of
length length_m [m] of the material of those numbers (omitted ones take these
defaults: no material).
" ZELVO_MATERIAL_NUMBERS_TEXT "
Absorber(length_m, material_name): a slab of length length_m [m] of a material
by name (see Material).";
  Absorber(double length_m = 0, double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
           double I_eV = -1);
  Absorber(double length_m, std::string const & material_name);
  virtual ~Absorber();
  %feature("docstring") enable_log_term
  "The scattering's Highland width takes its logarithmic term (coefficient 0.038).";
  void enable_log_term();
  %feature("docstring") disable_log_term "The scattering's Highland width without its logarithmic term.";
  void disable_log_term();
  %feature("docstring") set_shape "
The effects act only on the particles inside the shape: 'rectangular'
(|x| < ax, |y| < ay), 'circular' (the ellipse of half axes ax, ay) or 'none'
(all).  ax_m, ay_m [m]: the half sizes (ay_m omitted or -1: ay = ax).
Another shape name raises ValueError and changes nothing.";
  void set_shape(char const * shape, double ax_m, double ay_m = -1);
  %feature("docstring") get_shape "Returns the shape the effects act in: 'none', 'rectangular' or 'circular'.";
  char const * get_shape() const;
  %feature("docstring") enable_multiple_coulomb_scattering "The slab scatters.";
  void enable_multiple_coulomb_scattering();
  %feature("docstring") enable_energy_straggling "The slab spreads the energy loss.";
  void enable_energy_straggling();
  %feature("docstring") enable_stopping_power "The slab takes the mean energy loss.";
  void enable_stopping_power();
  %feature("docstring") enable_fruehwirth_model "Scattering kicks from Fruehwirth's core-and-tail mixture.";
  void enable_fruehwirth_model();
  %feature("docstring") disable_fruehwirth_model "Gaussian scattering kicks.";
  void disable_fruehwirth_model();
  %feature("docstring") enable_wentzel_model "The scattering width of Wentzel's screened Rutherford scattering.";
  void enable_wentzel_model();
  %feature("docstring") disable_wentzel_model "The Highland scattering width.";
  void disable_wentzel_model();
  %feature("docstring") disable_multiple_coulomb_scattering "The slab does not scatter.";
  void disable_multiple_coulomb_scattering();
  %feature("docstring") disable_energy_straggling "No straggling in the slab.";
  void disable_energy_straggling();
  %feature("docstring") disable_stopping_power "The slab takes no mean energy loss.";
  void disable_stopping_power();
};
