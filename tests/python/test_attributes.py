"""A misspelt attribute of a Zelvo object raises AttributeError naming the
class, instead of creating an attribute that nothing reads; the attributes
the classes define, the binding's own, and those of classes written in
Python keep working."""

import numpy as np
import pytest

import Zelvo


def volume():
    return Zelvo.Volume()


def bunch():
    return Zelvo.Bunch6d(Zelvo.cvar.protonmass, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, 100.0]]))


# (what is made, the misspelt name, the name meant)
MISSPELT = [
    (lambda: Zelvo.Quadrupole(0.2, 100.0, 2.0), "K1", None),
    (Zelvo.Bunch6d_twiss, "emit_x", "emitt_x"),
    (Zelvo.Bunch6dT_twiss, "sigma_t", "sigma_z"),
    (volume, "sc_dt", "sc_dt_mm"),
    (Zelvo.TrackingOptions, "dt", "dt_mm"),
    (Zelvo.TrackingOptions, "odeint_algorithim", "odeint_algorithm"),
    (bunch, "s", "S"),
    (Zelvo.Particle, "px", "xp"),
    (Zelvo.ParticleT, "x", "X"),
    (Zelvo.Bunch6d_info, "sigmax", "sigma_x"),
    (Zelvo.Bunch6dT_Generator, "q", "q_total"),
    (Zelvo.Lattice, "verbose", "verbosity"),
    (lambda: Zelvo.Drift(1.0), "length", None),
    (lambda: Zelvo.SpaceCharge_PIC_FreeSpace(8, 8, 8), "Nx", None),
    (Zelvo.Frame, "origin", None),
    (Zelvo.Screen, "name", None),
]


@pytest.mark.parametrize("make, name, meant", MISSPELT, ids=[m[1] for m in MISSPELT])
def test_a_misspelt_attribute_is_refused(make, name, meant):
    obj = make()
    cls = type(obj).__name__
    with pytest.raises(AttributeError, match="'%s' object has no attribute '%s'" % (cls, name)) as raised:
        setattr(obj, name, 3)
    assert raised.value.name == name and raised.value.obj is obj  # what Python's "Did you mean" reads
    if meant is not None:
        setattr(obj, meant, getattr(obj, meant))  # the right name still works


def test_settings_and_borrowed_proxies_still_work():
    twiss = Zelvo.Bunch6d_twiss()
    twiss.emitt_x = 1.5
    options = Zelvo.TrackingOptions()
    options.dt_mm = 0.5
    vol = Zelvo.Volume()
    vol.sc_dt_mm = 5.0
    b = bunch()
    first = b[0]  # a borrowed proxy keeps its bunch in an attribute of its own
    first.x = 2.0
    b.S = 1.0
    assert (twiss.emitt_x, options.dt_mm, vol.sc_dt_mm, b[0].x, b.S) == (1.5, 0.5, 5.0, 2.0, 1.0)
    q = Zelvo.Quadrupole(0.2, 0.0)
    q.thisown = q.thisown


class Kick(Zelvo.UserElement):
    def __init__(self):
        super().__init__(0.5)
        self.kicks = 0

    def track(self, bunch):
        self.kicks += 1


class Field(Zelvo.UserField):
    def __init__(self):
        super().__init__(0.5)
        self.By = 0.1

    def get_field(self, x, y, z, t):
        return [0, 0, 0], [0, self.By, 0]


class Walker(Zelvo.UserVisitor):
    def __init__(self):
        super().__init__()
        self.seen = []

    def visit(self, element):
        self.seen.append(type(element).__name__)


class Tagged(Zelvo.Lattice):
    pass


def test_classes_written_in_python_keep_their_own_attributes():
    kick, field, walker = Kick(), Field(), Walker()
    lattice = Tagged()
    lattice.label = "arc"  # a subclass of a core class is the script's own
    lattice.append_ref(kick)
    lattice.append_ref(field)
    lattice.track(bunch())
    lattice.accept(walker)
    assert kick.kicks == 1 and field.By == 0.1 and lattice.label == "arc"
    assert walker.seen == ["Lattice", "Kick", "Field"]


def test_every_class_of_the_module_is_checked():
    # (A class whose %include comes after the closing block of Zelvo.i would
    # be missed: new %include lines go above it.)
    for name, cls in vars(Zelvo).items():
        if isinstance(cls, type) and cls.__module__ == Zelvo.__name__ and hasattr(cls, "thisown"):
            director = "__disown__" in vars(cls)
            assert (cls.__setattr__ is object.__setattr__) == director, name
