#ifndef ZELVO_EFFECTS_ABSORBER_HPP
#define ZELVO_EFFECTS_ABSORBER_HPP

// A slab of material in a beamline: a foil, a window or a degrader.  It is a
// field-free ConstantField of length L (m), so particles cross it as a
// drift, and it carries the three matter effects built from one Material,
// applied at 10 collective-effect steps across the slab by the element's
// step schedule: multiple Coulomb scattering, energy straggling and
// stopping power, in this order, each switched on or off by its flag.
// Particles that stop in the slab are lost there.
//
// A shape restricts the effects to the particles inside a rectangle or an
// ellipse (half sizes ax, ay, given in m, kept in mm; strict comparisons):
// the others cross the slab untouched, as through a gap beside it.
//
// The effects tracked are copies of the three prototypes below: every toggle
// rebuilds the element's effect list from them (init_effects), which also
// drops an effect a user attached since.

#include <memory>
#include <string>

#include "effects/energy_straggling.hpp"
#include "effects/material.hpp"
#include "effects/multiple_coulomb_scattering.hpp"
#include "effects/stopping_power.hpp"
#include "elements/aperture.hpp"
#include "elements/constant_field.hpp"

class Absorber : public ConstantField {
 public:
  // The particles the effects act on: the alive ones inside the shape (all
  // of them without a shape, or while a half size is unset).
  class ParticleSelector_shape : public ParticleSelector {
   public:
    bool operator()(Particle const& p) const override {
      return p.is_valid() && aperture.is_point_inside_aperture(p.x, p.y);
    }
    bool operator()(ParticleT const& p) const override {
      return p.is_valid() && aperture.is_point_inside_aperture(p.X, p.Y);
    }
    ~ParticleSelector_shape() override;

    Aperture aperture;  // half sizes in mm, -1 until set; shape none until set
  };

  // Length in m; the material of Material(X0, Z, A, density, I): X0 in cm, A
  // in g/mol, density in g/cm^3, I in eV (-1: 10 Z eV).  The defaults give
  // no material: the effects are attached but inert.
  explicit Absorber(double length_m = 0, double X0_cm = 0, double Z = 0, double A_g_mol = 0,
                    double density_g_cm3 = 0, double I_eV = -1);
  // A material by name (Material(std::string)); an unknown name is refused
  // with ZLV::ValueError.
  Absorber(double length_m, std::string const& material_name);
  ~Absorber() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Absorber>(*this); }

  ParticleSelector const& get_selector() const override { return shape_selector; }

  // Empties the element's effect list (effects attached by a user included)
  // and attaches copies of the enabled prototypes: scattering, straggling,
  // stopping power, in this order.
  void init_effects();

  // Switches of the scattering prototype; each rebuilds the effect list.
  void enable_log_term();
  void disable_log_term();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();
  // The three effects; each rebuilds the effect list.
  void enable_multiple_coulomb_scattering();
  void disable_multiple_coulomb_scattering();
  void enable_energy_straggling();
  void disable_energy_straggling();
  void enable_stopping_power();
  void disable_stopping_power();

  // Aperture::set_aperture on the selector's aperture: half sizes in m (ay =
  // -1: ay = ax), shape "rectangular", "circular" or "none"; another name throws
  // ZLV::ValueError and changes nothing.  Takes effect at the next step,
  // without a rebuild.
  void set_shape(char const* shape, double ax_m, double ay_m = -1);
  char const* get_shape() const { return shape_selector.aperture.get_aperture_shape(); }

  Material const& get_material() const { return material; }
  MultipleCoulombScattering const& get_multiple_coulomb_scattering() const { return mcs; }

 private:
  void set_up();

  Material material;
  ParticleSelector_shape shape_selector;
  MultipleCoulombScattering mcs;
  EnergyStraggling es;
  StoppingPower sp;
  bool mcs_enabled = true;
  bool es_enabled = true;
  bool sp_enabled = true;
};

#endif
