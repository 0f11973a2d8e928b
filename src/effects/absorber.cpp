/*
 * Keeps the element's effect list in step with three prototypes and their flags. Both constructors
 * build the prototypes from one material, then fill the list. Each later switch changes a
 * prototype or flag first and calls init_effects second, because the list holds copies that would
 * otherwise keep the old setting.
 */
#include "effects/absorber.hpp"

Absorber::ParticleSelector_shape::~ParticleSelector_shape() = default;

// The prototypes read the member material, so it must stay declared before them in the class:
// members are initialized in declaration order.
Absorber::Absorber(double length_m, double X0_cm, double Z, double A_g_mol, double density_g_cm3, double I_eV)
    : ConstantField(length_m),
      material(X0_cm, Z, A_g_mol, density_g_cm3, I_eV),
      mcs(material),
      es(material),
      sp(material) {
  set_up();
}

Absorber::Absorber(double length_m, std::string const& material_name)
    : ConstantField(length_m), material(material_name), mcs(material), es(material), sp(material) {
  set_up();
}

Absorber::~Absorber() = default;

void Absorber::set_up() {
  init_effects();
  set_cfx_nsteps(10);
}

void Absorber::init_effects() {
  // Clearing first keeps repeated calls from attaching an effect twice; with all three flags off
  // the list stays empty.
  clear_collective_effects();
  if (mcs_enabled) add_collective_effect(std::make_shared<MultipleCoulombScattering>(mcs));
  if (es_enabled) add_collective_effect(std::make_shared<EnergyStraggling>(es));
  if (sp_enabled) add_collective_effect(std::make_shared<StoppingPower>(sp));
}

void Absorber::enable_log_term() {
  // While mcs_enabled is false the prototype still stores this choice, which applies once
  // scattering is enabled again.
  mcs.enable_log_term();
  init_effects();
}
void Absorber::disable_log_term() {
  mcs.disable_log_term();
  init_effects();
}
void Absorber::enable_fruehwirth_model() {
  mcs.enable_fruehwirth_model();
  init_effects();
}
void Absorber::disable_fruehwirth_model() {
  mcs.disable_fruehwirth_model();
  init_effects();
}
void Absorber::enable_wentzel_model() {
  mcs.enable_wentzel_model();
  init_effects();
}
void Absorber::disable_wentzel_model() {
  mcs.disable_wentzel_model();
  init_effects();
}

void Absorber::enable_multiple_coulomb_scattering() {
  mcs_enabled = true;
  init_effects();
}
void Absorber::disable_multiple_coulomb_scattering() {
  mcs_enabled = false;
  init_effects();
}
void Absorber::enable_energy_straggling() {
  es_enabled = true;
  init_effects();
}
void Absorber::disable_energy_straggling() {
  es_enabled = false;
  init_effects();
}
void Absorber::enable_stopping_power() {
  sp_enabled = true;
  init_effects();
}
void Absorber::disable_stopping_power() {
  sp_enabled = false;
  init_effects();
}

void Absorber::set_shape(char const* shape, double ax_m, double ay_m) {
  shape_selector.aperture.set_aperture(ax_m, ay_m, shape);
}
