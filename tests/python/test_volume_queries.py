"""Finding and moving the elements placed in a Volume from Python: typed
queries, counts, name patterns and indexing (which overload a call reaches
and its texts), scattering and alignment by type name, element editing in a
volume, and a lattice's queries through the volumes it holds."""

import math

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo
from binding_texts import overload_text

P_REF = 1000.0  # MeV/c


def named(element, name):
    element.set_name(name)
    return element


def mixed_volume():
    """Q, C (corrector), So (solenoid), then the monitor B, and a lattice
    whose quadrupole Ql is spread into the volume and whose nested lattice
    (holding Qn) is placed as one element."""
    V = Zelvo.Volume()
    V.add(named(Zelvo.Quadrupole(0.3, P_REF, 1.0), "Q"), 0, 0, 0)
    V.add(named(Zelvo.Bpm(0.1), "B"), 0, 0, 0.4)
    V.add(named(Zelvo.Corrector(0.1), "C"), 0, 0, 0.6)
    V.add(named(Zelvo.Solenoid(), "So"), 0, 0, 0.8)
    inner = Zelvo.Lattice()
    inner.append(named(Zelvo.Quadrupole(0.2, P_REF, 1.0), "Qn"))
    outer = Zelvo.Lattice()
    outer.append(named(Zelvo.Quadrupole(0.2, P_REF, 1.0), "Ql"))
    outer.append_ref(inner)
    V.add_ref(outer, 0, 0, 1.0)
    return V


def names(items):
    if not isinstance(items, list):
        items = [items]
    return [e.get_name() for e in items]


QUERIES = [
    ("get_quadrupoles", "Quadrupole", ["Q", "Ql"]),
    ("get_multipoles", "Multipole", ["C"]),
    ("get_correctors", "Corrector", ["C"]),
    ("get_solenoids", "Solenoid", ["So"]),
    ("get_bpms", "Bpm", ["B"]),
    ("get_rf_elements", "RF_Field", []),
    ("get_sextupoles", "Sextupole", []),
    ("get_screens", "Screen", []),
    ("get_coils", "Coil", []),
]


@pytest.mark.parametrize("query, cls, expected", QUERIES)
def test_typed_queries_read_the_volume_own_placements(query, cls, expected):
    V = mixed_volume()
    found = getattr(V, query)()
    assert type(found) is list
    assert names(found) == expected
    assert all(type(e) is getattr(Zelvo, cls) for e in found)
    # The proxies share the elements: a change through one shows in the volume.
    if found:
        found[0].set_name("changed")
        assert names(getattr(V, query)())[0] == "changed"


@pytest.mark.parametrize("query", [q for q, _, _ in QUERIES] + ["get_elements_by_name"])
def test_typed_query_texts(query):
    function = "Volume_" + query
    args = ("*",) if query == "get_elements_by_name" else ()
    protos = (["Volume::get_elements_by_name(char const *) const", "Volume::get_elements_by_name(char const *)"]
              if args else ["Volume::%s()" % query, "Volume::%s() const" % query])
    for bad in (Zelvo.Lattice(), None):
        with pytest.raises(TypeError) as e:
            getattr(_Zelvo, function)(bad, *args)
        assert str(e.value) == ("in method '%s', argument 1 of type 'Volume *'\nAdditional information:\n" % function
                                + overload_text(function, protos))
    if args:
        with pytest.raises(TypeError) as e:
            _Zelvo.Volume_get_elements_by_name(Zelvo.Volume(), None)
        assert str(e.value).startswith("in method 'Volume_get_elements_by_name', argument 2 of type 'char const *'")


def test_counts_and_their_texts():
    V = mixed_volume()
    assert V.get_ncorrectors() == 1 and V.get_nbpms() == 1
    assert Zelvo.Volume().get_ncorrectors() == 0 and Zelvo.Volume().get_nbpms() == 0
    for function in ("Volume_get_ncorrectors", "Volume_get_nbpms"):
        with pytest.raises(TypeError) as e:
            getattr(_Zelvo, function)(None)
        assert str(e.value) == "in method '%s', argument 1 of type 'Volume const *'" % function


GETITEM = overload_text("Volume___getitem__", ["Volume::__getitem__(int)", "Volume::__getitem__(char const *)"])


@pytest.mark.parametrize("key, expected", [
    (0, "Q"),
    (True, "C"),            # a bool is an int: placement 1 (the monitor is not counted)
    (4, ""),                # the lattice placed as one element (no name)
    ("Q*", ["Q", "Ql"]),    # a list for several matches
    ("B", "B"),             # one match alone; monitors found by name
    ("*", ["Q", "C", "So", "Ql", "", "B"]),  # placements first, then the monitors
    ("Qn", []),             # nothing inside the nested lattice
])
def test_getitem_cases(key, expected):
    V = mixed_volume()
    item = V[key]
    if isinstance(expected, list):
        assert type(item) is list and names(item) == expected
    else:
        assert not isinstance(item, list) and item.get_name() == expected
    assert names(list(V)) == ["Q", "C", "So", "Ql", ""]


@pytest.mark.parametrize("key", [-1, 5, 2**31 - 1])
def test_getitem_index_errors(key):
    with pytest.raises(RuntimeError, match="^error: index out of range$"):
        mixed_volume()[key]


def test_getitem_monitors_only_and_other_keys():
    V = Zelvo.Volume()
    V.add(named(Zelvo.Bpm(0.1), "M"), 0, 0, 0)
    with pytest.raises(RuntimeError, match="index out of range"):
        V[0]
    assert V["M"].get_name() == "M"
    for key in (2**40, None, 1.5):
        with pytest.raises(TypeError) as e:
            _Zelvo.Volume___getitem__(V, key)
        assert str(e.value) == ("in method 'Volume___getitem__', argument 2 of type 'char const *'\n"
                                "Additional information:\n" + GETITEM)
    with pytest.raises(TypeError) as e:
        _Zelvo.Volume___getitem__(V)
    assert GETITEM in str(e.value)


def origin(element):
    return np.asarray(element.get_offsets().get_origin()).ravel()


@pytest.mark.parametrize("type_name, moved", [
    ("quadrupole", {"Q", "Ql"}),
    ("multipole", {"C"}),
    ("corrector", {"C"}),
    ("solenoid", {"So"}),
    ("bpm", {"B"}),
    ("lattice", {""}),
    ("absorber", set()),
    ("Quadrupole", set()),
])
def test_scatter_and_align_by_type(type_name, moved, capfd):
    V = mixed_volume()
    elements = V["*"]
    V.scatter_elements(type_name, 0.5, 0.5, 0.5, 0, 0, 0)
    err = capfd.readouterr().err
    warning = "warning: couldn't find elements of type '%s' in the lattice" % type_name
    assert (warning in err) == (not moved)
    # The offsets of the elements placed alone read back through get_offsets
    # (a spread lattice entry answers in its lattice, a monitor's record is
    # not an element record): only those of the type moved.
    alone = [e for e in elements if e.get_name() in ("Q", "C", "So")]
    assert {e.get_name() for e in alone if np.any(origin(e) != 0)} == moved & {"Q", "C", "So"}
    V.align_elements(type_name)
    assert all(np.all(origin(e) == 0) for e in alone)


def test_scatter_dispatch_seed_and_zero_sigmas():
    with pytest.raises(TypeError) as e:
        _Zelvo.Volume_scatter_elements(None, 1, 1, 1, 1, 1, 1)
    assert str(e.value).startswith("in method 'Volume_scatter_elements', argument 1 of type 'Volume *'")
    with pytest.raises(TypeError) as e:
        _Zelvo.Volume_align_elements(None)
    assert str(e.value).startswith("in method 'Volume_align_elements', argument 1 of type 'Volume *'")
    a, b = mixed_volume(), mixed_volume()
    for V in (a, b):
        Zelvo.rng_set_seed(5)
        V.scatter_elements(1, 2, 3, 1, 1, 1, "center")
    assert np.array_equal(origin(a["Q"]), origin(b["Q"])) and np.any(origin(a["Q"]) != 0)
    assert np.array_equal(origin(a["C"]), origin(b["C"]))
    a.scatter_elements(0, 0, 0, 0, 0, 0)
    assert np.all(origin(a["Q"]) == 0) and np.all(origin(a["C"]) == 0)


def test_editing_elements_in_a_volume():
    V = Zelvo.Volume()
    q = named(Zelvo.Quadrupole(0.5, P_REF, 2.0), "Q")
    V.add_ref(q, 0, 0, 1.0)
    V.set_s0(0.0, 0.0, 0.25)
    assert q.get_S("entrance") == pytest.approx(0.75, abs=1e-12)
    assert q.get_S() == pytest.approx(1.25, abs=1e-12)
    q.set_offsets(0.002, 0, 0)
    assert origin(q)[0] == pytest.approx(2.0)
    # The field moved with the placement: By = G x' at the local x' = x - 2 mm.
    G = 2.0 * P_REF / 299.792458 / 1000  # T/mm
    E, B = q.get_field(0, 0, 0, 0), V.get_field(5.0, 0, 1200.0, 0)
    assert np.asarray(B[1]).ravel()[1] == pytest.approx(G * 3.0, rel=1e-12)
    s = Zelvo.Solenoid()
    q.replace_with(s)
    assert s.get_name() == "Q" and V.size() == 1 and type(V[0]) is Zelvo.Solenoid
    s.remove()
    assert V.size() == 0 and math.isnan(s.get_S())


def test_lattice_queries_through_a_volume():
    V = mixed_volume()
    L = Zelvo.Lattice()
    L.append(named(Zelvo.Quadrupole(0.2, P_REF, 1.0), "Q0"))
    L.append_ref(V)
    assert [type(v) for v in L.get_volumes()] == [Zelvo.Volume]
    assert names(L.get_quadrupoles()) == ["Q0", "Q", "Ql"]
    assert names(L.get_bpms()) == ["B"] and L.get_nbpms() == 1 and L.get_ncorrectors() == 1
    assert names(L.get_elements_by_name("Q*")) == ["Q0"]  # name patterns do not enter volumes
    with pytest.raises(TypeError) as e:
        _Zelvo.Lattice_get_volumes(None)
    assert str(e.value).startswith("in method 'Lattice_get_volumes', argument 1 of type 'Lattice *'")
