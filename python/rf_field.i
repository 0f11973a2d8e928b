// The base of the RF elements (cavities, structures, RF field maps): a
// time-dependent field oscillating at one frequency with a phase relative to
// the crest.  Registered here so that lattices hand their RF elements out
// as RF_Field proxies (Lattice.get_rf_elements); its own functions come
// with the RF family.  A base only: Python makes no RF_Field itself.  A
// time-dependent field: the TimeDependent_Field functions take it.

%{
#include "elements/rf_field.hpp"
%}

ZELVO_SHARED_CLASS(RF_Field)

%nodefaultctor RF_Field;

class RF_Field : public TimeDependent_Field {
 public:
  virtual ~RF_Field();
};
