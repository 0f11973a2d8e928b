/*
 * Fills a Material either from five numbers, deriving the radiation length or excitation energy
 * where asked, or by copying the row of a constant table that matches a lower-cased name.
 */
#include "effects/material.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "runtime/failure.hpp"

namespace {

struct NamedMaterial {
  char const* name;
  Material::Kind kind;
  double X0, Z, Z_over_A, density, I;  // cm, -, mol/g, g/cm^3, eV
};

// Radiation lengths, densities and mean excitation energies of the Particle
// Data Group's tables of atomic and nuclear properties; air's X0 is its
// 36.62 g/cm^2 at 0.001205 g/cm^3.
const NamedMaterial named_materials[] = {
    {"air", Material::AIR, 30390.041493775927, 0, 0.49919, 0.001205, 85.7},
    {"water", Material::WATER, 36.08, 0, 0.55509, 1.0, 79.7},
    {"liquid_hydrogen", Material::LIQUID_HYDROGEN, 890.4, 1, 1 / 1.008, 0.0708, 21.8},
    {"lithium", Material::OTHER, 155.0, 3, 0.43221, 0.534, 40.0},
    {"beryllium", Material::OTHER, 35.28, 4, 0.44384, 1.848, 63.7},
    {"titanium", Material::OTHER, 3.56, 22, 22 / 47.867, 4.54, 233.0},
    {"tungsten", Material::OTHER, 0.3504, 74, 74 / 183.84, 19.3, 727.0},
};

}  // namespace

Material::Material(double X0_cm, double Z_, double A_g_mol, double density_g_cm3, double I_eV)
    : kind(OTHER), Z(Z_), Z_over_A(Z_ / A_g_mol), density(density_g_cm3), I(I_eV == -1 ? 10 * Z_ : I_eV) {
  // The argument order matters: std::max returns its first argument when the comparison is false,
  // as it is for NaN.
  X0 = std::max(X0_cm, 0.0);  // keeps a NaN
  // For Z = 4, A = 9.012 and density 1.848 this gives about 35.2 cm, close to the 35.28 tabulated
  // for beryllium.
  if (X0 == 0 && Z != 0 && density != 0)
    X0 = 716.4 * A_g_mol / (density * Z * (Z + 1) * std::log(287 / std::sqrt(Z)));
}

Material::Material(std::string name) {
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (NamedMaterial const& m : named_materials) {
    if (name == m.name) {
      kind = m.kind;
      X0 = m.X0;
      Z = m.Z;
      Z_over_A = m.Z_over_A;
      density = m.density;
      I = m.I;
      return;
    }
  }
  ZLV::fail_value("unknown material '" + name +
                  "'. Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', 'titanium', "
                  "and 'tungsten'");
}
