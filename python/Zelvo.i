// The Python module of Zelvo.  One interface file per family of the core; the
// conventions shared by every family (exceptions, typemaps) come first.
%module(directors="1", threads="1") Zelvo

// Every proxy method shows its C++ signature with parameter names and types
// above its own docstring (written beside each declaration).
%feature("autodoc", "1");

// Released holders first: the conversions of common.i are built on its check.
%include "support/released_holders.i"
%include "support/common.i"
%include "support/module_init.i"
%include "support/numpy_typemaps.i"
%include "lorentz.i"
%include "runtime.i"
%include "frame.i"
%include "parallel_ode_solver.i"
%include "support/borrowed_proxies.i"
%include "particles.i"
%include "statistics.i"
%include "twiss.i"
%include "generator.i"
%include "bunch6d.i"
%include "bunch6dt.i"
%include "beams.i"
%include "sampling.i"
%include "transport_table.i"
%include "collective_effect.i"
%include "synchrotron_radiation.i"
%include "intra_beam_scattering.i"
%include "space_charge.i"
%include "wakefields.i"
%include "support/element_proxies.i"
%include "support/director_calls.i"
%include "element.i"
%include "time_dependent_field.i"
%include "constant_field.i"
%include "matter.i"
%include "diagnostics.i"
%include "adiabatic_matching_device.i"
%include "multipole.i"
%include "sextupole.i"
%include "quadrupole.i"
%include "sbend.i"
%include "solenoid.i"
%include "coil.i"
%include "aperture_1d.i"
%include "broadband_dielectric_structure.i"
%include "rf_field.i"
%include "rf_field_map_1d.i"
%include "rf_field_map_2d.i"
%include "tw_field.i"
%include "pillbox_cavity.i"
%include "rf_kick.i"
%include "rf_structures.i"
%include "transfer_line.i"
%include "rf_field_map.i"
%include "beam_loading.i"
%include "lattice.i"
%include "tracking_options.i"
%include "volume.i"
%include "volume_queries.i"
%include "volume_tracking_tools.i"
%include "visitor.i"
%include "undulator.i"
%include "toroidal_harmonics.i"
%include "space_charge_field.i"
%include "user_classes.i"
%include "static_field_maps_1d_2d.i"
%include "static_field_maps.i"
%include "plasma.i"
%include "laser_beam.i"

// The closing block of the proxy file; new %include lines go above it.
//
// The module-level functions are bound from the second method table like the
// methods, so that they carry their docstrings.
//
// A proxy of the module takes no attribute its class does not define: a
// misspelt setting (q.K1 = 3 for set_K1, twiss.emit_x for emitt_x) raises
// AttributeError naming the class instead of creating an attribute that
// nothing reads.  The binding's own attributes ('this', 'thisown' and the
// owner a borrowed proxy keeps alive) pass, and so do the instances of a
// class written in Python: a subclass of UserElement, UserField,
// UserVisitor, UserEffect (the director classes, which stay open
// themselves) or of any other class of the module.
%pythoncode %{
_zelvo_object_setattr = object.__setattr__


def _zelvo_setattr(self, name, value):
    """Sets an attribute that the class defines; any other name raises AttributeError."""
    cls = type(self)
    if (cls.__module__ != __name__ or name in ("this", "thisown", "zelvo_owner")
            or isinstance(getattr(cls, name, None), property)):
        _zelvo_object_setattr(self, name, value)
        return
    raise AttributeError("'%s' object has no attribute '%s' (the objects of Zelvo take only the attributes "
                         "their class defines; see help(%s.%s))" % (cls.__name__, name, __name__, cls.__name__),
                         name=name, obj=self)


for _zelvo_name, _zelvo_value in list(globals().items()):
    if isinstance(_zelvo_value, type) and _zelvo_value.__module__ == __name__ and hasattr(_zelvo_value, "thisown"):
        _zelvo_value.__setattr__ = object.__setattr__ if "__disown__" in vars(_zelvo_value) else _zelvo_setattr
for _zelvo_name, _zelvo_function in list(globals().items()):
    if type(_zelvo_function) is type(len) and getattr(_zelvo_function, "__self__", None) is _Zelvo \
            and not _zelvo_name.startswith("_"):
        globals()[_zelvo_name] = _swig_new_static_method(_zelvo_function).__func__
del _zelvo_name, _zelvo_value, _zelvo_function
%}
