// Matter: the Material a beam crosses, the three matter effects that elements,
// lattices and volumes carry (MultipleCoulombScattering, EnergyStraggling,
// StoppingPower) and the Absorber slab that carries all three.
//
// A material is given by five numbers, X0 (radiation length, cm; 0 or
// negative: from Z, A and the density), Z, A (g/mol), the density (g/cm^3)
// and I (mean excitation energy, eV; -1: 10 Z eV), or by one of the names
// "air", "water", "liquid_hydrogen", "lithium", "beryllium", "titanium",
// "tungsten" in any case; another name prints its message and gives no
// material (every effect built from it does nothing).  Omitted trailing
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
ZELVO_SHARED_CLASS(MultipleCoulombScattering)
ZELVO_SHARED_CLASS(EnergyStraggling)
ZELVO_SHARED_CLASS(StoppingPower)
ZELVO_SHARED_CLASS(Absorber)

// ---------------------------------------------------------------- Material

%feature("docstring") Material
"Material(X0_cm, Z, A_g_mol, density_g_cm3, I_eV) or Material(name)

The matter a beam crosses, as the matter effects read it: kind (0 air, 1
water, 2 liquid hydrogen, 3 any other), X0 (radiation length, cm), Z, Z_over_A
(mol/g), density (g/cm^3) and I (mean excitation energy, eV), all read-only.
From numbers: X0 <= 0 with Z and the density given is computed as
716.4 A / (Z (Z + 1) ln(287 / sqrt Z)) / density; I = -1 stands for 10 Z eV.
By name (any case): 'air', 'water', 'liquid_hydrogen', 'lithium',
'beryllium', 'titanium', 'tungsten'; another name prints a message and gives
the material whose constants are all zero (no material: the effects built
from it do nothing).";

%immutable Material::kind;
%immutable Material::X0;
%immutable Material::Z;
%immutable Material::Z_over_A;
%immutable Material::density;
%immutable Material::I;

class Material {
 public:
  int kind;         // 0 air, 1 water, 2 liquid hydrogen, 3 any other
  double X0;        // radiation length, cm
  double Z;         // atomic number (0 for air and water)
  double Z_over_A;  // mol/g
  double density;   // g/cm^3
  double I;         // mean excitation energy, eV
  Material(double X0_cm, double Z, double A_g_mol, double density_g_cm3, double I_eV);
  Material(std::string name);
};

// ---------------------------------------------------------------- the effects

%feature("docstring") MultipleCoulombScattering
"MultipleCoulombScattering(X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1),
MultipleCoulombScattering(name) or MultipleCoulombScattering(material)

Multiple Coulomb scattering in a material: at each collective-effect step
every selected particle of positive id and non-zero mass gets a random
transverse kick for the path it travels (the momentum's magnitude kept); a
kick beyond the momentum loses the particle.  The width is Wentzel's
(screened Rutherford) or Highland's 13.6 MeV sqrt(x/X0)/(beta c p) (with the
log term 1 + 0.038 ln(x z^2/(X0 beta^2)) when enabled); the shape
Fruehwirth's core-and-tail mixture or a Gaussian.  Both models are on, the
log term off, after construction.  The material as for Material (X0 in cm, A
in g/mol, density in g/cm^3, I in eV), a name, or a Material.";
%feature("docstring") MultipleCoulombScattering::enable_log_term
"enable_log_term(): the Highland width takes its logarithmic term, coefficient
0.038.  Returns None.";
%feature("docstring") MultipleCoulombScattering::disable_log_term
"disable_log_term(): the Highland width without its logarithmic term
(coefficient 0).  Returns None.";
%feature("docstring") MultipleCoulombScattering::enable_fruehwirth_model
"enable_fruehwirth_model(): kicks drawn from Fruehwirth's mixture of a Gaussian
core and a single-scattering tail.  Returns None.";
%feature("docstring") MultipleCoulombScattering::disable_fruehwirth_model
"disable_fruehwirth_model(): kicks drawn from a two-dimensional Gaussian.
Returns None.";
%feature("docstring") MultipleCoulombScattering::enable_wentzel_model
"enable_wentzel_model(): the width of screened Rutherford scattering on nuclei
and atomic electrons (Wentzel).  Returns None.";
%feature("docstring") MultipleCoulombScattering::disable_wentzel_model
"disable_wentzel_model(): the Highland width 13.6 MeV sqrt(x/X0)/(beta c p).
Returns None.";
ZELVO_EFFECT_FORMS_DOCSTRING(MultipleCoulombScattering)

class MultipleCoulombScattering : public CollectiveEffect {
 public:
  MultipleCoulombScattering(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
                            double I_eV = -1);
  MultipleCoulombScattering(std::string const & material_name);
  MultipleCoulombScattering(Material const & material);
  virtual ~MultipleCoulombScattering();
  void enable_log_term();
  void disable_log_term();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();
  ZELVO_EFFECT_BUNCH_FORMS
};

%feature("docstring") EnergyStraggling
"EnergyStraggling(X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1),
EnergyStraggling(name) or EnergyStraggling(material)

The spread of the ionisation loss in a material: at each collective-effect
step every selected particle of positive id and non-zero mass gets a Gaussian
energy change of mean zero and Bohr's variance
Q^2 0.1569 MeV^2 cm^2/mol (Z/A) density gamma^2 (1 - beta^2/2) x[cm], as a
force (MeV/m) along its momentum; a change that would stop it loses it.  The
mean loss is StoppingPower's.  The material as for Material (X0 in cm, A in
g/mol, density in g/cm^3, I in eV), a name, or a Material.";
ZELVO_EFFECT_FORMS_DOCSTRING(EnergyStraggling)

class EnergyStraggling : public CollectiveEffect {
 public:
  EnergyStraggling(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0, double I_eV = -1);
  EnergyStraggling(std::string const & material_name);
  EnergyStraggling(Material const & material);
  virtual ~EnergyStraggling();
  ZELVO_EFFECT_BUNCH_FORMS
};

%feature("docstring") StoppingPower
"StoppingPower(X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1),
StoppingPower(name), StoppingPower(other) or StoppingPower(material)

The mean energy loss in a material: at each collective-effect step every
selected particle of non-zero mass gets the rate of energy change (MeV/m,
negative for a loss) as a force along its momentum; a loss that would stop
it within the step loses it.  Electrons and positrons of 10 keV to 1 GeV in
'air' and 'water' take tabulated total stopping powers, every other case the
Bethe formula without density-effect or shell corrections.  The material as
for Material (X0 in cm, A in g/mol, density in g/cm^3, I in eV), a name, a
Material, or a copy of another StoppingPower.  Its forces on a bunch:
CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm).";
%feature("docstring") StoppingPower::__assign__
"__assign__(other) -> this effect, which takes other's material (the two stay
independent objects).";

ZELVO_SHARED_ASSIGN_RESULT(StoppingPower)

class StoppingPower : public CollectiveEffect {
 public:
  StoppingPower(double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0, double I_eV = -1);
  StoppingPower(std::string const & material_name);
  StoppingPower(StoppingPower const & other);
  StoppingPower(Material const & material);
  virtual ~StoppingPower();
  %rename(__assign__) operator=;
  StoppingPower & operator=(StoppingPower const & other);
};

// ---------------------------------------------------------------- Absorber

%feature("docstring") Absorber
"Absorber(length_m=0, X0_cm=0, Z=0, A_g_mol=0, density_g_cm3=0, I_eV=-1) or
Absorber(length_m, name)

A slab of material of length length_m (m): a field-free element (particles
cross it as a drift) carrying multiple Coulomb scattering, energy straggling
and stopping power built from one material, applied at 10 collective-effect
steps across the slab; particles that stop in it are lost there.  The
material as for Material (X0 in cm, A in g/mol, density in g/cm^3, I in eV;
X0 <= 0 computed from Z, A and the density) or by name.  Each switch below
rebuilds the slab's effect list, dropping effects added with
add_collective_effect.";
%feature("docstring") Absorber::set_shape
"set_shape(shape, ax_m[, ay_m]): the effects act only on the particles inside
the shape 'rectangular' (|x| < ax, |y| < ay) or 'circular' (the ellipse of half
axes ax, ay), or on all with 'none'; half sizes in m (ay omitted: ay = ax).
Another shape name prints a message and keeps the shape, the sizes being
stored.  Returns None.";
%feature("docstring") Absorber::get_shape
"get_shape() -> 'none', 'rectangular' or 'circular', the shape the effects act in.";
%feature("docstring") Absorber::enable_log_term
"enable_log_term(): the scattering's Highland width takes its logarithmic term
(coefficient 0.038).  Returns None.";
%feature("docstring") Absorber::disable_log_term
"disable_log_term(): the scattering's Highland width without its logarithmic
term.  Returns None.";
%feature("docstring") Absorber::enable_fruehwirth_model
"enable_fruehwirth_model(): scattering kicks from Fruehwirth's core-and-tail
mixture.  Returns None.";
%feature("docstring") Absorber::disable_fruehwirth_model
"disable_fruehwirth_model(): Gaussian scattering kicks.  Returns None.";
%feature("docstring") Absorber::enable_wentzel_model
"enable_wentzel_model(): the scattering width of Wentzel's screened Rutherford
scattering.  Returns None.";
%feature("docstring") Absorber::disable_wentzel_model
"disable_wentzel_model(): the Highland scattering width.  Returns None.";
%feature("docstring") Absorber::enable_multiple_coulomb_scattering
"enable_multiple_coulomb_scattering(): the slab scatters.  Returns None.";
%feature("docstring") Absorber::disable_multiple_coulomb_scattering
"disable_multiple_coulomb_scattering(): the slab does not scatter.  Returns None.";
%feature("docstring") Absorber::enable_energy_straggling
"enable_energy_straggling(): the slab spreads the energy loss.  Returns None.";
%feature("docstring") Absorber::disable_energy_straggling
"disable_energy_straggling(): no straggling in the slab.  Returns None.";
%feature("docstring") Absorber::enable_stopping_power
"enable_stopping_power(): the slab takes the mean energy loss.  Returns None.";
%feature("docstring") Absorber::disable_stopping_power
"disable_stopping_power(): the slab takes no mean energy loss.  Returns None.";

class Absorber : public ConstantField {
 public:
  Absorber(double length_m = 0, double X0_cm = 0, double Z = 0, double A_g_mol = 0, double density_g_cm3 = 0,
           double I_eV = -1);
  Absorber(double length_m, std::string const & material_name);
  virtual ~Absorber();
  void enable_log_term();
  void disable_log_term();
  void set_shape(char const * shape, double ax_m, double ay_m = -1);
  char const * get_shape() const;
  void enable_multiple_coulomb_scattering();
  void enable_energy_straggling();
  void enable_stopping_power();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();
  void disable_multiple_coulomb_scattering();
  void disable_energy_straggling();
  void disable_stopping_power();
};
