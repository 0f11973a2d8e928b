"""What a script finds in a lattice and how it edits one: elements come back
as their own classes (by position, name and iteration) or as the class asked
for (typed queries), in nested order; name patterns; copies and shared
elements; editing around an element."""

import gc

import numpy as np
import pytest

import Zelvo


def named(element, name):
    element.set_name(name)
    return element


def nested_line():
    """Q1 C1 [ M1 Q2 C2 S1 ] Q3 B1: a nested lattice between quadrupoles."""
    inner = named(Zelvo.Lattice(), "inner")
    inner.append(named(Zelvo.Multipole(0.1), "M1"))
    inner.append(named(Zelvo.Quadrupole(0.2), "Q2"))
    inner.append(named(Zelvo.Corrector(0.0), "C2"))
    inner.append(named(Zelvo.Sextupole(0.1), "S1"))
    line = Zelvo.Lattice()
    line.append(named(Zelvo.Quadrupole(0.3), "Q1"))
    line.append(named(Zelvo.Corrector(0.0), "C1"))
    line.append(inner)
    line.append(named(Zelvo.Quadrupole(0.3), "Q3"))
    line.append(named(Zelvo.SBend(1.0, 0.1, 1000.0), "B1"))
    line.append(named(Zelvo.Drift(0.5), "D/1"))
    line.append(named(Zelvo.Solenoid(0.2), "sol"))
    line.append(named(Zelvo.Coil(), "coil"))
    line.append(named(Zelvo.Bpm(), "bpm"))
    line.append(named(Zelvo.Screen(), "screen"))
    return line


def names(items):
    return [e.get_name() for e in items]


def test_elements_come_back_as_their_own_classes():
    line = nested_line()
    kinds = [Zelvo.Quadrupole, Zelvo.Corrector, Zelvo.Lattice, Zelvo.Quadrupole, Zelvo.SBend, Zelvo.Drift,
             Zelvo.Solenoid, Zelvo.Coil, Zelvo.Bpm, Zelvo.Screen]
    assert [type(line[i]) for i in range(line.size())] == kinds
    assert [type(e) for e in line] == kinds
    assert [type(e) for e in line[2]] == [Zelvo.Multipole, Zelvo.Quadrupole, Zelvo.Corrector, Zelvo.Sextupole]
    assert type(line.clone()) is Zelvo.Lattice


@pytest.mark.parametrize("query, cls, expected", [
    ("get_quadrupoles", Zelvo.Quadrupole, ["Q1", "Q2", "Q3"]),
    ("get_correctors", Zelvo.Corrector, ["C1", "C2"]),
    ("get_multipoles", Zelvo.Multipole, ["C1", "M1", "C2"]),     # correctors among the multipoles
    ("get_sextupoles", Zelvo.Sextupole, ["S1"]),
    ("get_lattices", Zelvo.Lattice, ["inner"]),
    ("get_sbends", Zelvo.SBend, ["B1"]),
    ("get_drifts", Zelvo.Drift, ["D/1"]),
    ("get_solenoids", Zelvo.Solenoid, ["sol"]),
    ("get_coils", Zelvo.Coil, ["coil"]),
    ("get_bpms", Zelvo.Bpm, ["bpm"]),
    ("get_screens", Zelvo.Screen, ["screen"]),
    ("get_rf_elements", Zelvo.RF_Field, []),
])
def test_typed_queries_in_nested_order(query, cls, expected):
    line = nested_line()
    found = getattr(line, query)()
    assert type(found) is list and names(found) == expected
    assert all(type(e) is cls for e in found)
    assert getattr(Zelvo.Lattice(), query)() == []


def test_counts_and_shared_results():
    line = nested_line()
    assert line.get_ncorrectors() == len(line.get_correctors()) == 2
    assert line.get_nbpms() == len(line.get_bpms()) == 1
    assert Zelvo.Lattice().get_ncorrectors() == 0 and Zelvo.Lattice().get_nbpms() == 0
    q2 = line.get_quadrupoles()[1]
    q2.set_name("changed")
    assert line[2][1].get_name() == "changed"
    del line
    gc.collect()
    assert q2.get_name() == "changed" and q2.get_length() == 0.2   # the proxy keeps its element


@pytest.mark.parametrize("pattern, expected", [
    ("*", ["Q1", "C1", "inner", "M1", "Q2", "C2", "S1", "Q3", "B1", "D/1", "sol", "coil", "bpm", "screen"]),
    ("Q?", ["Q1", "Q2", "Q3"]),
    ("[CS]*", ["C1", "C2", "S1"]),
    ("[!Q]1", ["C1", "M1", "S1", "B1"]),
    ("q1", []),                              # case counts
    ("*1", ["Q1", "C1", "M1", "S1", "B1", "D/1"]),   # '*' matches '/' too
    ("D/1", "D/1"),
    ("\\Q1", "Q1"),                          # a backslash quotes the next character
    ("s*", ["sol", "screen"]),               # a letter and a star: names beginning with it
    ("", []),
])
def test_name_patterns(pattern, expected):
    line = nested_line()
    for found in (line[pattern], line.get_elements_by_name(pattern)):
        if isinstance(expected, str):
            assert not isinstance(found, list) and found.get_name() == expected
        else:
            assert type(found) is list and names(found) == expected
    one = line["M1"]
    assert type(one) is Zelvo.Multipole


def test_append_copies_and_append_ref_shares():
    q = Zelvo.Quadrupole(0.5, 100.0)
    line = Zelvo.Lattice()
    line.append(q)
    line.append_ref(q)
    q.set_strength(200.0)
    q.set_name("mine")
    assert line[0].get_strength() == 100.0 and line[0].get_name() == ""
    assert line[1].get_strength() == 200.0 and line[1].get_name() == "mine"
    # Copies of a lattice are independent of it.
    copy = Zelvo.Lattice(line)
    copy[1].set_strength(300.0)
    assert q.get_strength() == 200.0
    inserted = Zelvo.Lattice()
    inserted.insert(line)
    inserted.insert_ref(line)
    assert inserted.size() == 4
    inserted[3].set_strength(400.0)
    inserted[1].set_strength(500.0)
    assert q.get_strength() == 400.0


def test_a_lattice_never_contains_itself(capfd):
    line = Zelvo.Lattice()
    line.append(Zelvo.Drift(1.0))
    line.append(Zelvo.Drift(2.0))
    line.insert(line)
    assert line.size() == 4 and line.get_length() == 6.0
    line.insert_ref(line)
    assert line.size() == 8
    capfd.readouterr()
    with pytest.raises(ValueError, match="a lattice cannot contain itself"):
        line.append_ref(line)
    outer = Zelvo.Lattice()
    outer.append_ref(line)
    with pytest.raises(ValueError, match="a lattice cannot contain itself"):
        line.append_ref(outer)
    assert line.size() == 8 and capfd.readouterr().err != ""


def test_editing_around_an_element():
    line = Zelvo.Lattice()
    a, b, c = named(Zelvo.Drift(1.0), "a"), named(Zelvo.Quadrupole(0.5), "b"), named(Zelvo.Drift(2.0), "c")
    for e in (a, b, c):
        line.append_ref(e)
    new = named(Zelvo.Sextupole(0.3), "new")
    b.insert(new, 0.001, 0, 0)                 # a copy, in front of b, moved by 1 mm
    assert names(line) == ["a", "new", "b", "c"]
    np.testing.assert_allclose(line[1].get_offsets().get_origin().ravel(), [1, 0, 0], rtol=1e-15)
    new.set_name("changed")
    assert line[1].get_name() == "new"
    b.insert_ref_after(new, 0, 0, 0, 0, 0, 0)  # the object itself, behind b
    assert names(line) == ["a", "new", "b", "changed", "c"]
    new.set_name("shared")
    assert line[3].get_name() == "shared"
    b.insert_after(Zelvo.Drift(0.1))
    b.insert_ref(named(Zelvo.Drift(0.2), "r"), 0, 0, 0, "center")
    assert names(line) == ["a", "new", "r", "b", "", "shared", "c"]
    # replace_with: the entry keeps its placement and name, the new element is shared.
    b.set_offsets(0.002, 0, 0)
    other = named(Zelvo.Quadrupole(0.5, 7.0), "other")
    b.replace_with(other)
    assert names(line) == ["a", "new", "r", "b", "", "shared", "c"] and other.get_name() == "b"
    assert line[3].get_strength() == 7.0
    np.testing.assert_allclose(other.get_offsets().get_origin().ravel(), [2, 0, 0], rtol=1e-15)
    c.remove()
    assert line.size() == 6 and names(line)[-1] == "shared"
    c.remove()                                  # no longer in the lattice: nothing happens
    assert line.size() == 6
    # The same element twice: offsets move both entries, get_offsets reads the last.
    twice = Zelvo.Lattice()
    d = Zelvo.Drift(1.0)
    twice.append_ref(d)
    twice.append_ref(d)
    d.set_offsets(0, 0.003, 0)
    for e in twice:
        np.testing.assert_allclose(e.get_offsets().get_origin().ravel(), [0, 3, 0], rtol=1e-15)
    assert d.get_S("entrance") == 0.0 and d.get_S() == 1.0   # the first entry holding it
