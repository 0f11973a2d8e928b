// The base of the collective effects (wakefields, scattering, space charge,
// effects written in Python): registered here so that elements take effects
// (Element.add_collective_effect); its own functions come with the effect
// family.  A base only: Python makes no CollectiveEffect itself.

%{
#include "elements/collective_effect.hpp"
%}

ZELVO_SHARED_CLASS(CollectiveEffect)

%nodefaultctor CollectiveEffect;

%feature("docstring") CollectiveEffect "
The base of the collective effects (space charge, wakefields, scattering,
effects written in Python) that an element applies to the bunches it
tracks, at its cfx_nsteps steps (Element.add_collective_effect).  A base
only: Python makes no CollectiveEffect itself.";
class CollectiveEffect {
 public:
  virtual ~CollectiveEffect();
};
