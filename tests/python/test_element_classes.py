"""Elements come back from lattices, volumes and clones as objects of their
own classes, for every element class of the module; a visitor written in
Python receives the class of the visit form the element takes (its own class
for the generic forms); the typed queries give the class they are asked for,
sharing the element."""

import numpy as np
import pytest

import Zelvo


def element_classes():
    """Every concrete element class of the module, built with arguments
    where it has no default constructor."""
    made = {
        "ToroidalHarmonics": lambda: Zelvo.ToroidalHarmonics(2.0, 1.0),
        "BroadbandDielectricStructure": lambda: Zelvo.BroadbandDielectricStructure(
            0.0, 0.0, 0.001, 0.001, 0.001, 0.01, 0.0, 1.0, 2),
        "SBend": lambda: Zelvo.SBend(1.0, 0.1, 100.0),
        "Undulator": lambda: Zelvo.Undulator(0.02, 1.0, 10),
    }
    for name, cls in sorted(vars(Zelvo).items()):
        if isinstance(cls, type) and issubclass(cls, Zelvo.Element) and name not in made:
            try:
                cls()
            except Exception:  # abstract bases (no constructor) and classes needing arguments
                continue
            made[name] = cls
    return sorted(made.items())


CLASSES = element_classes()


# The typed visit forms, most specific first: an element of one of these
# classes is visited as that class, any other as its own.
VISIT_FORMS = ["Volume", "SBend", "Screen", "Sextupole", "Multipole", "Quadrupole", "TimeDependent_Field"]


def visited_as(cls):
    for name in VISIT_FORMS:
        if issubclass(cls, getattr(Zelvo, name)):
            return getattr(Zelvo, name)
    return cls


class Seen(Zelvo.UserVisitor):
    def __init__(self):
        super().__init__()
        self.classes = []

    def visit(self, element):
        self.classes.append(type(element))


def test_the_table_covers_the_families():
    names = {name for name, _ in CLASSES}
    for family in ("Quadrupole", "Corrector", "Multipole", "SBend", "Solenoid", "Drift", "Bpm", "Screen",
                   "RF_FieldMap_1d", "RF_FieldMap_2d_CINT", "RF_FieldMap", "TW_Field", "SW_Structure",
                   "Pillbox_Cavity", "Static_Magnetic_FieldMap_1d", "Static_Electric_FieldMap", "Lattice",
                   "Volume", "UserElement", "UserField", "TransferLine", "SpaceCharge_Field"):
        assert family in names


@pytest.mark.parametrize("name, make", CLASSES, ids=[n for n, _ in CLASSES])
def test_every_element_comes_back_as_its_own_class(name, make):
    element = make()
    cls = type(element)
    element.set_name("probe")
    assert type(element.clone()) is cls

    lattice = Zelvo.Lattice()
    lattice.append(Zelvo.Drift(0.0))
    lattice.append_ref(element)
    assert type(lattice[1]) is cls
    assert type(lattice["probe"]) is cls
    assert type(lattice.get_elements_by_name("pro*")) is cls
    assert [type(e) for e in lattice] == [Zelvo.Drift, cls]
    seen = Seen()
    lattice.accept(seen)
    assert seen.classes[:2] == [Zelvo.Lattice, Zelvo.Drift]
    assert seen.classes[2] is visited_as(cls)

    if cls not in (Zelvo.Lattice, Zelvo.Volume):  # those are taken apart by a volume
        volume = Zelvo.Volume()
        volume.add_ref(element, 0.0, 0.0, 0.0)
        placed = volume[0] if volume.size() else volume.get_bpms()[0]
        assert type(placed) is cls
        assert type(volume["probe"]) is cls
        if volume.size():
            assert [type(e) for e in volume] == [cls]


def test_the_typed_queries_give_the_class_asked_for_sharing_the_element():
    corrector, cavity, quad = Zelvo.Corrector(0.0, 1.0, 2.0), Zelvo.TW_Field(), Zelvo.Quadrupole(0.2, 3.0)
    lattice = Zelvo.Lattice()
    for e in (corrector, cavity, quad):
        lattice.append_ref(e)
    cases = [
        (lattice.get_correctors, Zelvo.Corrector, corrector),
        (lattice.get_multipoles, Zelvo.Multipole, corrector),
        (lattice.get_rf_elements, Zelvo.RF_Field, cavity),
        (lattice.get_quadrupoles, Zelvo.Quadrupole, quad),
    ]
    for query, cls, element in cases:
        (found,) = query()
        assert type(found) is cls and isinstance(element, cls)
        found.set_name(cls.__name__)
        assert element.get_name() == cls.__name__  # the element itself, not a copy
    (rf,) = lattice.get_rf_elements()
    rf.set_phid(30.0)
    assert cavity.get_phid() == pytest.approx(30.0)
