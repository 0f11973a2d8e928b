// Collective effects: the base CollectiveEffect (elements, lattices and
// volumes take effects with add_collective_effect), the compute_force forms
// every effect shares, and MultipoleKick.  UserEffect, the effect a script
// writes, is in user_classes.i.
//
// Forces are one row of three components (MeV/m) per particle record of the
// bunch; S_mm and dS_mm (mm) are the position and length of an s-based step,
// dt_mm (mm/c) a time step, handed to the effect unchanged.
//
// Two ways to ask an effect for its forces outside tracking:
//   CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm) or
//   CollectiveEffect.compute_force(effect, bunchT, dt_mm)
//     -> [force array (N, 3), bunch of the particles the effect created],
//     with the default selector (alive particles);
//   Effect.compute_force(F, bunch, S_mm, dS_mm[, selector]),
//   Effect.compute_force(F, bunchT, dt_mm) (and for effects acting on whole
//   trains the same with a force buffer and a Beam or BeamT)
//     -> the created bunch (or beam), the forces written into F, which must
//     be a wrapped MatrixNd (std::valarray<MatrixNd>) object made through the
//     shared binding runtime: the module makes none, and refuses an array.

%{
#include <valarray>

#include "effects/multipole_kick.hpp"
#include "elements/collective_effect.hpp"
%}

ZELVO_SHARED_CLASS(CollectiveEffect)
ZELVO_SHARED_CLASS(MultipoleKick)

// The per-beam force buffer, one matrix per bunch: a type without a Python
// class, passed by reference and written by the effect.
ZELVO_BARE_POINTER_TYPE(std::valarray< MatrixNd >)

// [force array, new owned bunch]; the pair is moved, not copied, out of the
// core and out of a Python override (the binding's value wrapper).
%feature("valuewrapper") std::pair< MatrixNd, Bunch6d >;
%feature("valuewrapper") std::pair< MatrixNd, Bunch6dT >;
ZELVO_FORCE_AND_BUNCH_PAIR(Bunch6d)
ZELVO_FORCE_AND_BUNCH_PAIR(Bunch6dT)

// ---------------------------------------------------------------- the compute_force family
//
// The forms with a force output, inside the class of each effect that has
// its own compute_force function, in the order its overload message lists
// them: the three per-bunch forms, the two s-based per-beam forms, the
// time-based per-beam form.  The binding chooses among the forms of one
// argument count by testing argument 2 (the force output) and then argument
// 3 (the particles), nothing else; the form it takes last is not tested, and
// the first argument that fails in the chosen form is reported with the
// overload message appended.
//   class MultipoleKick : public CollectiveEffect { ... ZELVO_EFFECT_BUNCH_FORMS };
//   class BeamLoading : ... { ... ZELVO_EFFECT_BUNCH_FORMS ZELVO_EFFECT_BEAM_FORMS ZELVO_EFFECT_BEAMT_FORM };
//   class LongRangeWakefield : ... { ... ZELVO_EFFECT_BEAM_FORMS ZELVO_EFFECT_BUNCH_FORMS };
// The forms without a selector pass a fresh default one (alive particles).
%define ZELVO_EFFECT_BUNCH_FORMS
  Bunch6d compute_force(MatrixNd & F, Bunch6d const & bunch, double S_mm, double dS_mm,
                        ParticleSelector const & selector);
  %extend {
    Bunch6d compute_force(MatrixNd & F, Bunch6d const & bunch, double S_mm, double dS_mm) {
      return $self->compute_force(F, bunch, S_mm, dS_mm, ParticleSelector());
    }
    Bunch6dT compute_force(MatrixNd & F, Bunch6dT const & bunch, double dt_mm) {
      return $self->compute_force(F, bunch, dt_mm, ParticleSelector());
    }
  }
%enddef
%define ZELVO_EFFECT_BEAM_FORMS
  Beam compute_force(std::valarray< MatrixNd > & F, Beam const & beam, double S_mm, double dS_mm,
                     ParticleSelector const & selector);
  %extend {
    Beam compute_force(std::valarray< MatrixNd > & F, Beam const & beam, double S_mm, double dS_mm) {
      return $self->compute_force(F, beam, S_mm, dS_mm, ParticleSelector());
    }
  }
%enddef
%define ZELVO_EFFECT_BEAMT_FORM
  %extend {
    BeamT compute_force(std::valarray< MatrixNd > & F, BeamT const & beam, double dt_mm) {
      return $self->compute_force(F, beam, dt_mm, ParticleSelector());
    }
  }
%enddef

// The docstring of a family member's compute_force.
%define ZELVO_EFFECT_FORMS_DOCSTRING(CLASS)
%feature("docstring") CLASS::compute_force
"compute_force(F, bunch, S_mm, dS_mm[, selector]) or compute_force(F, bunchT, dt_mm)

The effect's forces on the particles of one bunch, written into
F [MeV/m]: one row of three components per particle record, rows of
unselected particles zero.  F must be a wrapped MatrixNd object (the module
makes none; use CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)
for a force array).
S_mm, dS_mm [mm]: the position and length of the step.
dt_mm [mm/c]: the time step.
selector picks the particles that take part (default: the alive ones).
Returns a new bunch of the particles the effect created (empty when it
creates none).";
%enddef

// ---------------------------------------------------------------- CollectiveEffect

%feature("docstring") CollectiveEffect
"The base of the collective effects: an object that an element, a lattice or
a volume applies at each of its collective-effect steps (cfx_nsteps,
cfx_dt_mm), giving every particle a force (MeV/m) and possibly new
particles.  Elements keep their own copy (add_collective_effect).  A base
only: effects are made by their own classes.";

%feature("docstring") CollectiveEffect::compute_force
"compute_force(bunch, S_mm, dS_mm) or compute_force(bunchT, dt_mm)

The effect's forces on the alive particles of one bunch, outside tracking.
S_mm, dS_mm [mm]: the position and the length of an s-based step.
dt_mm [mm/c]: the time step of a time-based bunch.
Returns a list [F, created]: F [MeV/m] a new (N, 3) float64 array of forces,
one row per particle record ((0, 0) for an empty bunch), and a new bunch
holding the particles the effect created (empty when it creates none).";

%nodefaultctor CollectiveEffect;

class CollectiveEffect {
 public:
  virtual ~CollectiveEffect();
  virtual std::pair< MatrixNd, Bunch6d > compute_force(Bunch6d const & bunch, double S_mm, double dS_mm);
  virtual std::pair< MatrixNd, Bunch6dT > compute_force(Bunch6dT const & bunch, double dt_mm);
};

// ---------------------------------------------------------------- MultipoleKick

// The coefficients (T/m^n) are a one-dimensional NumPy array that converts
// safely to complex128 (real arrays give zero imaginary parts); anything
// else is refused with TypeError.
%typemap(in, noblock=1) std::vector< std::complex< double > > const & Bn_T_per_m_n (std::vector< std::complex< double > > temp) {
  if (!zelvo_python::numpy_to_complex_vector($input, temp, ZELVO_ARGUMENT_TEXT)) {
    zelvo_python::raise_as_type_error();
    SWIG_fail;
  }
  $1 = &temp;
}

%feature("docstring") MultipoleKick
"MultipoleKick(Bn) or MultipoleKick()

The Lorentz force of a static transverse multipole field, applied at every
collective-effect step of its element, lattice or volume:
By + i Bx = sum_n Bn[n] (x + i y)^n / n!, x, y in m; F = Q c (beta x B)/10^6
in MeV/m.
Bn_T_per_m_n [T/m^n]: the coefficients, a one-dimensional NumPy array
(complex or real; n = 0 in T, 1 in T/m, ...; real part normal, imaginary
part skew); without it every force is zero.";
%feature("docstring") MultipoleKick::set_Bn
"set_Bn(Bn): replaces the coefficients by those of the one-dimensional array
Bn_T_per_m_n [T/m^n] (kept per mm^n inside).  Returns None.";
%feature("docstring") MultipoleKick::get_Bn
"get_Bn() -> the coefficients.
Returns a new (N, 1) complex128 array [T/m^n], coefficient n (as set_Bn
received them, up to rounding).";
ZELVO_EFFECT_FORMS_DOCSTRING(MultipoleKick)

class MultipoleKick : public CollectiveEffect {
 public:
  MultipoleKick(std::vector< std::complex< double > > const & Bn_T_per_m_n);
  MultipoleKick();
  virtual ~MultipoleKick();
  void set_Bn(std::vector< std::complex< double > > const & Bn_T_per_m_n);
  std::vector< std::complex< double > > get_Bn() const;
  ZELVO_EFFECT_BUNCH_FORMS
};
