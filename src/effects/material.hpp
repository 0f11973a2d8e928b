#ifndef ZELVO_EFFECTS_MATERIAL_HPP
#define ZELVO_EFFECTS_MATERIAL_HPP

// The matter a beam crosses, as the matter effects (multiple scattering,
// energy straggling, stopping power) and the absorber read it: a plain value,
// copied into every owner.
//
// A material is given by five numbers or chosen by name.  From numbers, the
// radiation length follows, when it is not given (0 or negative) and both Z
// and the density are, from the fit of the Particle Data Group,
//   X0 = 716.4 A / (Z (Z + 1) ln(287 / sqrt Z)) / density      (cm),
// and the mean excitation energy I = -1 stands for 10 Z eV.  A material with
// X0 = 0 is no material: every matter effect built from it does nothing.

#include <cstdint>
#include <string>

class Material {
 public:
  // 0 air, 1 water, 2 liquid hydrogen, 3 any other material.  The stopping
  // power takes its tabulated electron losses for air and water only.
  enum Kind : std::int32_t { AIR = 0, WATER = 1, LIQUID_HYDROGEN = 2, OTHER = 3 };

  std::int32_t kind = OTHER;
  double X0 = 0;        // radiation length, cm (a length, not a mass thickness)
  double Z = 0;         // atomic number; 0 for the mixtures air and water
  double Z_over_A = 0;  // mol/g
  double density = 0;   // g/cm^3
  double I = 0;         // mean excitation energy, eV

  // X0 in cm, A in g/mol, density in g/cm^3, I in eV.  Every combination is
  // accepted: Z_over_A = Z / A as it divides (A = 0 gives an infinity or a
  // NaN), a negative X0 counts as 0, a NaN X0 stays NaN.
  Material(double X0_cm, double Z, double A_g_mol, double density_g_cm3, double I_eV);
  // "air", "water", "liquid_hydrogen", "lithium", "beryllium", "titanium" or
  // "tungsten", in any case.  Any other name prints "unknown material '<name
  // in lower case>'. Possible options are ..." on ZLV::error() and throws
  // ZLV::ValueError.
  explicit Material(std::string name);
};

#endif
