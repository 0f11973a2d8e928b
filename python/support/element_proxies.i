// Elements handed out as their own classes.  A container or a clone gives a
// std::shared_ptr<Element>; a script wants the element's own proxy class (a
// Quadrupole with its strength, not a bare Element).  The conversion walks
// the table below and wraps the element in a new owned proxy of the first
// class it casts to, with a new holder sharing ownership of the element; an
// empty pointer, or an element of no listed class, gives None.
//
// The table lists every concrete element class that has a proxy class, each
// before all of its bases (Corrector before Multipole; Drift before
// ConstantField), so that the first match is the most-derived class.  A new
// element family adds its include and one line at its place.
//
// Use: %apply std::shared_ptr< Element > MOST_DERIVED { std::shared_ptr< Element > clone };

%{
#include <memory>

#include "magnets/adiabatic_matching_device.hpp"
#include "diagnostics/aperture_1d.hpp"
#include "diagnostics/bpm.hpp"
#include "rf/broadband_dielectric_structure.hpp"
#include "magnets/coil.hpp"
#include "effects/absorber.hpp"
#include "elements/constant_field.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "plasma/electron_cooler.hpp"
#include "plasma/laser_beam.hpp"
#include "elements/element.hpp"
#include "magnets/multipole.hpp"
#include "rf/pillbox_cavity.hpp"
#include "rf/rf_kick.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "magnets/solenoid.hpp"
#include "rf/sw_structure.hpp"
#include "fields/space_charge_field.hpp"
#include "fieldmaps/static_magnetic_field_map_1d.hpp"
#include "fieldmaps/static_magnetic_field_map_2d.hpp"
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "elements/time_dependent_field.hpp"
#include "magnets/toroidal_harmonics.hpp"
#include "fieldmaps/rf_field_map_1d.hpp"
#include "fieldmaps/rf_field_map.hpp"
#include "fieldmaps/rf_field_map_2d.hpp"
#include "fieldmaps/tw_field.hpp"
#include "rf/tw_structure.hpp"
#include "elements/transfer_line.hpp"
#include "magnets/undulator.hpp"
#include "elements/user_element.hpp"
#include "elements/user_field.hpp"
#include "lattice/lattice.hpp"
#include "volume/volume.hpp"
%}

%header %{
namespace zelvo_python {

// One row of the table: the holder type's name in the binding's type table,
// the class test and the new proxy sharing ownership of the element.
struct ElementProxyKind {
  char const* holder_type;
  bool (*is_a)(Element const* element);
  PyObject* (*new_proxy)(std::shared_ptr<Element> const& element, swig_type_info* type);
  swig_type_info* type;  // looked up at first use (under the interpreter lock)
};

template <class X>
bool element_is_a(Element const* element) {
  return dynamic_cast<X const*>(element) != nullptr;
}
template <class X>
PyObject* new_element_proxy(std::shared_ptr<Element> const& element, swig_type_info* type) {
  return SWIG_NewPointerObj(new std::shared_ptr<X>(std::dynamic_pointer_cast<X>(element)), type, SWIG_POINTER_OWN);
}

#define ZELVO_ELEMENT_PROXY(X) \
  { "std::shared_ptr< " #X " > *", zelvo_python::element_is_a<X>, zelvo_python::new_element_proxy<X>, nullptr }

// Most-derived first (see above); the last row ends the table.
static ElementProxyKind element_proxy_kinds[] = {
    ZELVO_ELEMENT_PROXY(Quadrupole),
    ZELVO_ELEMENT_PROXY(AdiabaticMatchingDevice),
    ZELVO_ELEMENT_PROXY(Aperture_1d),
    ZELVO_ELEMENT_PROXY(BroadbandDielectricStructure),
    ZELVO_ELEMENT_PROXY(Coil),
    ZELVO_ELEMENT_PROXY(Drift),
    ZELVO_ELEMENT_PROXY(Bpm),
    ZELVO_ELEMENT_PROXY(Screen),
    ZELVO_ELEMENT_PROXY(Corrector),
    ZELVO_ELEMENT_PROXY(Multipole),
    ZELVO_ELEMENT_PROXY(SBend),
    ZELVO_ELEMENT_PROXY(Sextupole),
    ZELVO_ELEMENT_PROXY(Solenoid),
    ZELVO_ELEMENT_PROXY(Lattice),
    ZELVO_ELEMENT_PROXY(Volume),
    ZELVO_ELEMENT_PROXY(Undulator),
    ZELVO_ELEMENT_PROXY(ToroidalHarmonics),
    ZELVO_ELEMENT_PROXY(TW_Field),  // before its base, the cubic 1-D map
    {"std::shared_ptr< RF_FieldMap_1d< ComplexMesh1d_CINT > > *", zelvo_python::element_is_a<RF_FieldMap_1d_CINT>,
     zelvo_python::new_element_proxy<RF_FieldMap_1d_CINT>, nullptr},
    {"std::shared_ptr< RF_FieldMap_1d< ComplexMesh1d_LINT > > *", zelvo_python::element_is_a<RF_FieldMap_1d_LINT>,
     zelvo_python::new_element_proxy<RF_FieldMap_1d_LINT>, nullptr},
    {"std::shared_ptr< RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,fftwComplex< double > > > > > *",
     zelvo_python::element_is_a<RF_FieldMap_2d_CINT>, zelvo_python::new_element_proxy<RF_FieldMap_2d_CINT>, nullptr},
    {"std::shared_ptr< RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,fftwComplex< double > > > > > *",
     zelvo_python::element_is_a<RF_FieldMap_2d_LINT>, zelvo_python::new_element_proxy<RF_FieldMap_2d_LINT>, nullptr},
    ZELVO_ELEMENT_PROXY(SW_Structure),
    ZELVO_ELEMENT_PROXY(Pillbox_Cavity),
    ZELVO_ELEMENT_PROXY(RF_Kick),
    ZELVO_ELEMENT_PROXY(TW_Structure),
    ZELVO_ELEMENT_PROXY(SpaceCharge_Field),
    ZELVO_ELEMENT_PROXY(TransferLine),
    ZELVO_ELEMENT_PROXY(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >),
    ZELVO_ELEMENT_PROXY(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >),
    ZELVO_ELEMENT_PROXY(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >),
    ZELVO_ELEMENT_PROXY(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >),
    ZELVO_ELEMENT_PROXY(Static_Electric_FieldMap),
    ZELVO_ELEMENT_PROXY(Static_Magnetic_FieldMap),
    {"std::shared_ptr< RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > > > *",
     zelvo_python::element_is_a<RF_FieldMap_CINT>, zelvo_python::new_element_proxy<RF_FieldMap_CINT>, nullptr},
    {"std::shared_ptr< RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > > > *",
     zelvo_python::element_is_a<RF_FieldMap_LINT>, zelvo_python::new_element_proxy<RF_FieldMap_LINT>, nullptr},
    ZELVO_ELEMENT_PROXY(ElectronCooler),
    ZELVO_ELEMENT_PROXY(LaserBeam),
    ZELVO_ELEMENT_PROXY(TimeDependent_Field),  // after every time-dependent class
    ZELVO_ELEMENT_PROXY(Absorber),  // before its base
    ZELVO_ELEMENT_PROXY(ConstantField),
    ZELVO_ELEMENT_PROXY(UserElement),
    ZELVO_ELEMENT_PROXY(UserField),
    {nullptr, nullptr, nullptr, nullptr},
};

// Ownership of the elements written in Python.  Such an element (a director)
// forwards to its Python object, which owns the element through its proxy's
// holder; the element itself holds no reference to that object, so no cycle
// keeps either alive once the script lets go.  Every other shared pointer to
// the element that the binding hands out (to a container by append_ref,
// insert_ref, replace_with or add_ref, or to a new proxy) is a keeping
// pointer: it shares the element and owns a reference to the Python object
// and a copy of its holder, both released with the last copy of the
// pointer.  So the Python object lives exactly as long as the script or a
// container needs it, and the element keeps working when the script releases
// its proxy (delete_UserField) while a container still holds it.  (A clone
// is a separate element holding a reference of its own: user_classes.i.)
// An element written in Python that holds a reference to its Python object
// itself (a clone, user_classes.i) needs no keeping pointer.
class HoldsItsPythonObject {
 public:
  virtual bool holds_its_python_object() const = 0;

 protected:
  ~HoldsItsPythonObject() = default;
};

struct PythonKeeper {
  PyObject* self;                   // one reference
  std::shared_ptr<Element> holder;  // keeps the element when the proxy is released
  PythonKeeper(PyObject* object, std::shared_ptr<Element> element) : self(object), holder(std::move(element)) {
    Py_INCREF(self);
  }
  ~PythonKeeper() {
    // At the very end of the process there is no interpreter to give the
    // reference back to.
    if (!Py_IsInitialized()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    holder.reset();
    Py_DECREF(self);
    PyGILState_Release(state);
  }
  PythonKeeper(PythonKeeper const&) = delete;
  PythonKeeper& operator=(PythonKeeper const&) = delete;
};

// The keeping pointer of an element written in Python; any other element as
// it is.  Call with the interpreter lock held, while the Python object lives.
inline std::shared_ptr<Element> keeping_pointer(std::shared_ptr<Element> const& element) {
  Swig::Director const* director = dynamic_cast<Swig::Director const*>(element.get());
  if (director == nullptr || director->swig_get_self() == nullptr) return element;
  HoldsItsPythonObject const* holding = dynamic_cast<HoldsItsPythonObject const*>(element.get());
  if (holding != nullptr && holding->holds_its_python_object()) return element;
  return std::shared_ptr<Element>(std::make_shared<PythonKeeper>(director->swig_get_self(), element), element.get());
}

// The Python object that an element written in Python stands for, when that
// object's proxy holds this very element (a new reference), else null.
inline PyObject* python_object_of(Element const* element) {
  Swig::Director const* director = dynamic_cast<Swig::Director const*>(element);
  if (director == nullptr) return nullptr;
  PyObject* self = director->swig_get_self();
  SwigPyObject* sobj = self != nullptr ? swig_this(self) : nullptr;
  if (sobj == nullptr || sobj->ptr == nullptr || sobj->ty == nullptr) return nullptr;
  static swig_type_info* const holders[] = {SWIG_TypeQuery("std::shared_ptr< UserElement > *"),
                                            SWIG_TypeQuery("std::shared_ptr< UserField > *")};
  void const* held = nullptr;
  if (sobj->ty == holders[0]) held = static_cast<std::shared_ptr<UserElement>*>(sobj->ptr)->get();
  if (sobj->ty == holders[1]) held = static_cast<std::shared_ptr<UserField>*>(sobj->ptr)->get();
  if (held == nullptr || held != static_cast<void const*>(dynamic_cast<Element const*>(element))) return nullptr;
  Py_INCREF(self);
  return self;
}

// A new owned proxy of the element's most-derived class, None for an empty
// pointer or an unlisted class; null (with a Python error) only when Python
// cannot make the object.
inline PyObject* most_derived_element_proxy(std::shared_ptr<Element> const& element) {
  if (!element) return SWIG_Py_Void();
  // An element written in Python comes back as its own Python object when
  // that object is the element's (not when the element is a clone of it).
  if (PyObject* self = python_object_of(element.get())) return self;
  for (ElementProxyKind* kind = element_proxy_kinds; kind->holder_type != nullptr; ++kind) {
    if (!kind->is_a(element.get())) continue;
    if (kind->type == nullptr) kind->type = SWIG_TypeQuery(kind->holder_type);
    if (kind->type == nullptr) {
      PyErr_Format(PyExc_SystemError, "the element class of '%s' is not wrapped", kind->holder_type);
      return NULL;
    }
    try {
      return kind->new_proxy(keeping_pointer(element), kind->type);
    } catch (std::bad_alloc const&) {
      return PyErr_NoMemory();
    }
  }
  return SWIG_Py_Void();
}

}  // namespace zelvo_python
%}

%typemap(out, noblock=1) std::shared_ptr< Element > MOST_DERIVED {
  $result = zelvo_python::most_derived_element_proxy($1);
  if (!$result) SWIG_fail;
}
