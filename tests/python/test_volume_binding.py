"""Volume at the Python boundary: construction, placement, the tracking and
result functions, planes, length, static fields and t0 -- which overload a
call reaches, the argument and overload texts, None, ownership, and what the
results are."""

import math

import numpy as np
import pytest

import Zelvo
from Zelvo import _Zelvo
from binding_texts import overload_text


def placing(name, first, second, third):
    """The twelve placement prototypes: three numbers (with and without the
    reference) for the three kinds, then six numbers likewise."""
    protos = []
    for numbers in ("double,double,double", "double,double,double,double,double,double"):
        for kind in (first, second, third):
            protos.append("Volume::%s(std::shared_ptr< %s >,%s,std::string const &)" % (name, kind, numbers))
            protos.append("Volume::%s(std::shared_ptr< %s >,%s)" % (name, kind, numbers))
    return protos


ADD = placing("add", "Element const", "Lattice const", "Volume const")
ADD_REF = placing("add_ref", "Element", "Volume", "Lattice")
NEW = ["Volume::Volume()", "Volume::Volume(Volume const &)"]
TRACK = ["Volume::track(%s const &%s)" % (kind, opt) for kind in ("Beam", "BeamT", "Bunch6dT", "Bunch6d")
         for opt in ("", ",TrackingOptions const &")]
BTRACK = ["Volume::btrack(%s const &%s)" % (kind, opt) for kind in ("BeamT", "Bunch6dT")
          for opt in ("", ",TrackingOptions const &")]
ACCEPT = ["Volume::accept(Visitor &)", "Volume::accept(ConstVisitor &) const"]
TABLE = ["Volume::get_transport_table(char const *) const", "Volume::get_transport_table() const"]


def set_plane(plane):
    return ["Volume::set_%s(MatrixNd const &)" % plane, "Volume::set_%s(double)" % plane,
            "Volume::set_%s(double,double,double,double,double,double)" % plane,
            "Volume::set_%s(double,double,double)" % plane, "Volume::set_%s(Bunch6dT const &,double)" % plane,
            "Volume::set_%s(Bunch6dT const &)" % plane]


def with_list(text, function, prototypes):
    return text + "\nAdditional information:\n" + overload_text(function, prototypes)


def bunch():
    return Zelvo.Bunch6d(938.272088, 1.0, 1.0, np.array([[1.0, 0.1, -1.0, 0.2, 0.0, 1000.0]]))


def error_cases():
    v = Zelvo.Volume()
    d = Zelvo.Drift(1.0)
    L = Zelvo.Lattice()
    L.append(d)
    b, bt = bunch(), Zelvo.Bunch6dT(bunch())
    beamT = Zelvo.BeamT(bt)
    add_text = lambda n, t: with_list("in method 'Volume_add', argument %d of type '%s'" % (n, t), "Volume_add", ADD)
    ref_text = lambda n, t: with_list("in method 'Volume_add_ref', argument %d of type '%s'" % (n, t),
                                      "Volume_add_ref", ADD_REF)
    cases = [
        # ---- construction and placement
        ("new_Volume two", lambda: Zelvo.Volume(v, v), TypeError,
         with_list("new_Volume expected at most 1 arguments, got 2", "new_Volume", NEW)),
        ("new_Volume a drift", lambda: Zelvo.Volume(d), TypeError,
         with_list("in method 'new_Volume', argument 1 of type 'Volume const &'", "new_Volume", NEW)),
        ("new_Volume None", lambda: Zelvo.Volume(None), TypeError,
         with_list("invalid null reference in method 'new_Volume', argument 1 of type 'Volume const &'",
                   "new_Volume", NEW)),
        ("assign one", lambda: _Zelvo.Volume___assign__(v), TypeError,
         "Volume___assign__ expected 2 arguments, got 1"),
        ("assign to a drift", lambda: _Zelvo.Volume___assign__(d, v), TypeError,
         "in method 'Volume___assign__', argument 1 of type 'Volume *'"),
        ("assign None", lambda: v.__assign__(None), TypeError,
         "invalid null reference in method 'Volume___assign__', argument 2 of type 'Volume const &'"),
        ("assign a lattice", lambda: v.__assign__(L), TypeError,
         "in method 'Volume___assign__', argument 2 of type 'Volume const &'"),
        ("delete a drift", lambda: _Zelvo.delete_Volume(d), TypeError,
         "in method 'delete_Volume', argument 1 of type 'Volume *'"),
        ("size of None", lambda: _Zelvo.Volume_size(None), TypeError,
         "in method 'Volume_size', argument 1 of type 'Volume const *'"),
        ("size of a lattice", lambda: _Zelvo.Volume_size(L), TypeError,
         "in method 'Volume_size', argument 1 of type 'Volume const *'"),
        ("clear None", lambda: _Zelvo.Volume_clear(None), TypeError,
         "in method 'Volume_clear', argument 1 of type 'Volume *'"),
        ("add nothing", lambda: _Zelvo.Volume_add(v), TypeError, overload_text("Volume_add", ADD)),
        ("add no position", lambda: v.add(d), TypeError, overload_text("Volume_add", ADD)),
        ("add seven", lambda: v.add(d, 0, 0, 0, 0, 0), TypeError, overload_text("Volume_add", ADD)),
        ("add_ref seven", lambda: v.add_ref(L, 0, 0, 0, 0, 0), TypeError, overload_text("Volume_add_ref", ADD_REF)),
        ("add ten", lambda: v.add(d, 0, 0, 0, 0, 0, 0, "entrance", 0), TypeError,
         with_list("Volume_add expected at most 9 arguments, got 10", "Volume_add", ADD)),
        ("add x text", lambda: v.add(d, "0", 0, 0), TypeError, add_text(3, "double")),
        ("add lattice x text", lambda: v.add(L, "0", 0, 0), TypeError, add_text(3, "double")),
        ("add_ref volume yaw text", lambda: v.add_ref(Zelvo.Volume(), 0, 0, 0, 0, 0, "0"), TypeError,
         ref_text(8, "double")),
        ("add huge z", lambda: v.add(d, 0, 0, 2**1100), TypeError, add_text(5, "double")),
        ("add a bunch", lambda: v.add(b, 0, 0, 0), TypeError, add_text(2, "std::shared_ptr< Element const >")),
        ("add_ref a bunch", lambda: v.add_ref(b, 0, 0, 0), TypeError, ref_text(2, "std::shared_ptr< Element >")),
        ("add None", lambda: v.add(None, 0, 0, 0), TypeError, add_text(2, "std::shared_ptr< Element const >")),
        ("add_ref None", lambda: v.add_ref(None, 0, 0, 0, 0, 0, 0), TypeError,
         ref_text(2, "std::shared_ptr< Element >")),
        ("add to None", lambda: _Zelvo.Volume_add(None, d, 0, 0, 0), TypeError, add_text(1, "Volume *")),
        ("add_ref to a lattice", lambda: _Zelvo.Volume_add_ref(L, d, 0, 0, 0), TypeError, ref_text(1, "Volume *")),
        ("add reference 3", lambda: v.add(d, 0, 0, 0, 3), TypeError, add_text(6, "std::string const &")),
        ("add reference None", lambda: v.add(d, 0, 0, 0, None), TypeError,
         with_list("invalid null reference in method 'Volume_add', argument 6 of type 'std::string const &'",
                   "Volume_add", ADD)),
        ("add_ref 9 reference None", lambda: v.add_ref(L, 0, 0, 0, 0, 0, 0, None), TypeError,
         with_list("invalid null reference in method 'Volume_add_ref', argument 9 of type 'std::string const &'",
                   "Volume_add_ref", ADD_REF)),
        # ---- tracking and results
        ("track nothing", lambda: _Zelvo.Volume_track(v), TypeError, overload_text("Volume_track", TRACK)),
        ("track three", lambda: _Zelvo.Volume_track(v, b, b, b), TypeError,
         with_list("Volume_track expected at most 3 arguments, got 4", "Volume_track", TRACK)),
        ("btrack three", lambda: _Zelvo.Volume_btrack(v, bt, bt, bt), TypeError,
         with_list("Volume_btrack expected at most 3 arguments, got 4", "Volume_btrack", BTRACK)),
        ("track None", lambda: v.track(None), TypeError,
         with_list("invalid null reference in method 'Volume_track', argument 2 of type 'Bunch6d const &'",
                   "Volume_track", TRACK)),
        ("track 1", lambda: v.track(1), TypeError,
         with_list("in method 'Volume_track', argument 2 of type 'Bunch6d const &'", "Volume_track", TRACK)),
        ("track a drift with options", lambda: v.track(d, Zelvo.TrackingOptions()), TypeError,
         with_list("in method 'Volume_track', argument 2 of type 'Bunch6d const &'", "Volume_track", TRACK)),
        ("btrack a Bunch6d", lambda: v.btrack(b), TypeError,
         with_list("in method 'Volume_btrack', argument 2 of type 'Bunch6dT const &'", "Volume_btrack", BTRACK)),
        ("btrack None", lambda: v.btrack(None), TypeError,
         with_list("invalid null reference in method 'Volume_btrack', argument 2 of type 'Bunch6dT const &'",
                   "Volume_btrack", BTRACK)),
        ("track options None", lambda: v.track(beamT, None), TypeError,
         with_list("invalid null reference in method 'Volume_track', argument 3 of type 'TrackingOptions const &'",
                   "Volume_track", TRACK)),
        ("track options a drift", lambda: v.track(b, d), TypeError,
         with_list("in method 'Volume_track', argument 3 of type 'TrackingOptions const &'", "Volume_track", TRACK)),
        ("btrack options 1", lambda: v.btrack(bt, 1), TypeError,
         with_list("in method 'Volume_btrack', argument 3 of type 'TrackingOptions const &'",
                   "Volume_btrack", BTRACK)),
        ("track on None", lambda: _Zelvo.Volume_track(None, b), TypeError,
         with_list("in method 'Volume_track', argument 1 of type 'Volume *'", "Volume_track", TRACK)),
        ("track on a lattice", lambda: _Zelvo.Volume_btrack(L, bt), TypeError,
         with_list("in method 'Volume_btrack', argument 1 of type 'Volume *'", "Volume_btrack", BTRACK)),
        ("accept None", lambda: v.accept(None), TypeError,
         "invalid null reference in method 'Volume_accept', argument 2 of type 'Visitor &'"),
        ("accept a bunch", lambda: v.accept(b), TypeError,
         with_list("in method 'Volume_accept', argument 2 of type 'ConstVisitor &'", "Volume_accept", ACCEPT)),
        ("table 5", lambda: v.get_transport_table(5), TypeError,
         with_list("in method 'Volume_get_transport_table', argument 2 of type 'char const *'",
                   "Volume_get_transport_table", TABLE)),
        ("table None", lambda: v.get_transport_table(None), TypeError,
         with_list("in method 'Volume_get_transport_table', argument 2 of type 'char const *'",
                   "Volume_get_transport_table", TABLE)),
        ("table two", lambda: _Zelvo.Volume_get_transport_table(v, "%t", "%t"), TypeError,
         with_list("Volume_get_transport_table expected at most 2 arguments, got 3", "Volume_get_transport_table",
                   TABLE)),
        # ---- planes, length, fields, t0
        ("set_s0 text", lambda: v.set_s0("a"), TypeError,
         with_list("in method 'Volume_set_s0', argument 2 of type 'double'", "Volume_set_s0", set_plane("s0"))),
        ("set_s0 None", lambda: v.set_s0(None), TypeError,
         with_list("in method 'Volume_set_s0', argument 2 of type 'double'", "Volume_set_s0", set_plane("s0"))),
        ("set_s0 None, 1.0", lambda: v.set_s0(None, 1.0), TypeError,
         with_list("invalid null reference in method 'Volume_set_s0', argument 2 of type 'Bunch6dT const &'",
                   "Volume_set_s0", set_plane("s0"))),
        ("set_s0 1, 2", lambda: v.set_s0(1, 2), TypeError,
         with_list("in method 'Volume_set_s0', argument 2 of type 'Bunch6dT const &'", "Volume_set_s0",
                   set_plane("s0"))),
        ("set_s1 a Bunch6d", lambda: v.set_s1(b), TypeError,
         with_list("in method 'Volume_set_s1', argument 2 of type 'double'", "Volume_set_s1", set_plane("s1"))),
        ("set_s1 bunch, text", lambda: v.set_s1(bt, "1"), TypeError,
         with_list("in method 'Volume_set_s1', argument 3 of type 'double'", "Volume_set_s1", set_plane("s1"))),
        ("set_s0 four", lambda: v.set_s0(1, 2, 3, 4), TypeError, overload_text("Volume_set_s0", set_plane("s0"))),
        ("set_s1 five", lambda: v.set_s1(1, 2, 3, 4, 5), TypeError, overload_text("Volume_set_s1", set_plane("s1"))),
        ("set_s0 nothing", lambda: _Zelvo.Volume_set_s0(v), TypeError,
         overload_text("Volume_set_s0", set_plane("s0"))),
        ("set_s1 seven", lambda: v.set_s1(1, 2, 3, 4, 5, 6, 7), TypeError,
         with_list("Volume_set_s1 expected at most 7 arguments, got 8", "Volume_set_s1", set_plane("s1"))),
        ("set_s0 complex array", lambda: v.set_s0(np.ones(7, complex)), TypeError, None),
        ("set_length text", lambda: v.set_length("1"), TypeError,
         "in method 'Volume_set_length', argument 2 of type 'double'"),
        ("set_length two", lambda: _Zelvo.Volume_set_length(v, 1, 2), TypeError,
         "Volume_set_length expected 2 arguments, got 3"),
        ("set_t0 one", lambda: _Zelvo.Volume_set_t0(v), TypeError, "Volume_set_t0 expected 2 arguments, got 1"),
        ("B field three", lambda: _Zelvo.Volume_set_static_Bfield(v, 0, 0), TypeError,
         "Volume_set_static_Bfield expected 4 arguments, got 3"),
        ("E field text", lambda: v.set_static_Efield(0, "1", 0), TypeError,
         "in method 'Volume_set_static_Efield', argument 3 of type 'double'"),
        ("B field of None", lambda: _Zelvo.Volume_get_static_Bfield(None), TypeError,
         "in method 'Volume_get_static_Bfield', argument 1 of type 'Volume const *'"),
        ("unset_t0 None", lambda: _Zelvo.Volume_unset_t0(None), TypeError,
         "in method 'Volume_unset_t0', argument 1 of type 'Volume *'"),
    ]
    for getter in ("get_lost_particles", "get_bunch_at_s0", "get_bunch_at_s1", "get_beam_at_s0", "get_beam_at_s1",
                   "get_s0", "get_s1", "get_static_Efield"):
        function = "Volume_" + getter
        cases.append((function + " of a drift", (lambda f=function: getattr(_Zelvo, f)(d)), TypeError,
                      "in method '%s', argument 1 of type 'Volume const *'" % function))
    return cases


ERROR_CASES = error_cases()


@pytest.mark.parametrize("name, call, error, text", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_argument_and_overload_texts(name, call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_refused_calls_change_nothing():
    v = Zelvo.Volume()
    d = Zelvo.Drift(1.0)
    v.add_ref(d, 0, 0, 0)
    v.set_s1(2.0)
    L = Zelvo.Lattice()
    L.append(Zelvo.Drift(3.0))
    for call in (lambda: v.add(None, 0, 0, 0), lambda: v.add(d, "x", 0, 0), lambda: v.add(L, 0, 0, 0, 0, 0, "y"),
                 lambda: v.add_ref(d, 0, 0, 0, 0), lambda: v.set_s0(None), lambda: v.set_s1(1, "2", 3),
                 lambda: v.set_s0(np.ones(3, complex)), lambda: v.__assign__(None)):
        with pytest.raises(TypeError):
            call()
        assert v.size() == 1
        assert np.array_equal(v.get_s0().get_origin(), [[0], [0], [0]])
        assert np.array_equal(v.get_s1().get_origin(), [[0], [0], [2000]])


# ---------------------------------------------------------------- placement

def test_size_counts_element_placements_and_lattices_are_taken_apart():
    v = Zelvo.Volume()
    assert v.size() == 0
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    assert v.size() == 1
    v.add(Zelvo.Bpm(0.1), 0, 0, 1.5)  # monitors have their own list
    assert v.size() == 1
    L = Zelvo.Lattice()
    for e in (Zelvo.Drift(0.5), Zelvo.Quadrupole(0.2, 1.0), Zelvo.Bpm(), Zelvo.Drift(0.3)):
        L.append(e)
    v.add_ref(L, 0, 0, 2)
    assert v.size() == 4
    L.append(Zelvo.Drift(1.0))  # the lattice is not kept
    assert v.size() == 4
    inner = Zelvo.Volume()
    inner.add(Zelvo.Drift(1.0), 0, 0, 0)
    inner.add(Zelvo.Drift(1.0), 0, 0, 1)
    v.add(inner, 1, 0, 0)
    assert v.size() == 6
    inner.add(Zelvo.Drift(1.0), 0, 0, 2)
    assert v.size() == 6


def test_add_places_a_copy_and_add_ref_the_element_itself():
    q = Zelvo.Quadrupole(0.5, 1.0)
    copy_volume, ref_volume = Zelvo.Volume(), Zelvo.Volume()
    copy_volume.add(q, 0, 0, 0)
    ref_volume.add_ref(q, 0, 0, 0)
    q.set_strength(7.0)
    seen = []

    class Strengths(Zelvo.UserVisitor):
        def visit(self, e):
            if isinstance(e, Zelvo.Quadrupole):
                seen.append(e.get_strength())

    copy_volume.accept(Strengths())
    ref_volume.accept(Strengths())
    assert seen == [1.0, 7.0]
    del q
    seen.clear()
    ref_volume.accept(Strengths())  # the volume keeps the element alive
    assert seen == [7.0]


@pytest.mark.parametrize("args, entrance_z", [
    ((0, 0, 1.0), 1000.0),                    # 5 arguments: the entrance at z = 1 m
    ((0, 0, 1.0, "center"), -500.0),          # 6: the centre there, angles 0
    ((0, 0, 1, "exit"), -2000.0),
    ((0, 0, True, "entrance"), 1000.0),       # bool is a number
    ((0, 0, 1, 0, 0, 0), 1000.0),             # 8 arguments: the entrance
])
def test_the_placement_forms(args, entrance_z):
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(3.0), *args)
    assert v.size() == 1
    s0, s1 = v.get_s0().get_origin()[:, 0], v.get_s1().get_origin()[:, 0]
    # s0 moves back to the entrance when that lies behind it, s1 forward to the exit
    assert s0[2] == pytest.approx(min(entrance_z, 0.0))
    assert s1[2] == pytest.approx(max(entrance_z + 3000.0, 0.0))


def test_an_unknown_reference_is_reported_on_the_error_stream(capfd):
    with pytest.raises(OSError):  # a line of its own: a repeated message shows again
        Zelvo.Lattice("/nonexistent/volume-reference")
    capfd.readouterr()
    v = Zelvo.Volume()
    for reference in ("middle", "Center"):  # the words are exact: nothing is placed
        with pytest.raises(ValueError, match="^argument 'reference' must be either 'entrance', 'center', or 'exit'$"):
            v.add(Zelvo.Drift(1.0), 0, 0, 0, 0, 0, 0, reference)
    assert "argument 'reference' must be either 'entrance', 'center', or 'exit'" in capfd.readouterr().err
    assert v.size() == 0 and v.get_length() == 0


def test_a_volume_never_holds_itself():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.add(Zelvo.Drift(1.0), 0, 0, 1)
    v.add_ref(v, 0, 0, 2)  # each former placement once
    assert v.size() == 4
    holder = Zelvo.Lattice()
    holder.append_ref(v)
    with pytest.raises(ValueError, match="a volume cannot hold itself"):
        v.add_ref(holder, 0, 0, 5)  # a lattice holding this volume is refused
    assert v.size() == 4


def test_copies_assignment_and_clear():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    v.set_static_Bfield(0, 0, 1.5)
    v.set_length(2.5)
    w = Zelvo.Volume(v)
    assert w.size() == 1 and w.get_length() == 2.5
    assert np.array_equal(w.get_static_Bfield(), [[0], [0], [1.5]])
    w.add(Zelvo.Drift(1.0), 0, 0, 1)
    assert (v.size(), w.size()) == (1, 2)
    a = Zelvo.Volume()
    same = a.__assign__(w)
    assert a.size() == 2 and isinstance(same, Zelvo.Volume)
    assert a.__assign__(a).size() == 2
    del a
    assert same.size() == 2  # the returned object names the assigned volume
    same.add(Zelvo.Drift(1.0), 0, 0, 2)
    assert (same.size(), w.size()) == (3, 2)
    w.dt_mm = 0.25
    w.clear()
    assert w.size() == 0 and w.dt_mm == 0.25 and w.get_length() == 2.5
    assert np.array_equal(w.get_s1().get_origin(), [[0], [0], [0]])
    assert _Zelvo.delete_Volume(None) is None


def test_placed_volumes_come_back_as_volumes_and_visit_chooses_the_volume_overload():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    L = Zelvo.Lattice()
    L.append_ref(v)
    assert type(L[0]) is Zelvo.Volume and L[0].size() == 1
    kinds = []

    class Kinds(Zelvo.UserVisitor):
        def visit(self, e):
            kinds.append(type(e).__name__)

    L.accept(Kinds())  # a volume in a lattice is visited itself only
    assert kinds == ["Lattice", "Volume"]
    kinds.clear()
    v.accept(Kinds())  # Volume.accept walks its placements too
    assert kinds == ["Volume", "Drift"]
    assert Zelvo.Visitor().visit(v) is None and Zelvo.ConstVisitor().visit(v) is None


def test_a_visitor_that_stops_ends_the_walk():
    v = Zelvo.Volume()
    first, second = Zelvo.Drift(1.0), Zelvo.Drift(1.0)
    v.add_ref(first, 0, 0, 0)
    v.add_ref(second, 0, 0, 1)
    seen = []

    class Until(Zelvo.UserVisitor):
        def visit(self, e):
            seen.append(type(e).__name__)

    walker = Until()
    walker.stop_at(first)
    v.accept(walker)
    assert seen == ["Volume", "Drift"]


def test_placements_cannot_change_during_a_walk():
    v = Zelvo.Volume()
    v.add(Zelvo.Drift(1.0), 0, 0, 0)
    refused = []

    class Grows(Zelvo.UserVisitor):
        def visit(self, e):
            try:
                v.add(Zelvo.Drift(1.0), 0, 0, 5)
            except RuntimeError as error:
                refused.append(str(error))

    v.accept(Grows())
    assert v.size() == 1
    assert refused == ["in method 'Volume_add': the Volume is in use by a running call and its placements cannot be "
                       "changed now"] * 2


# ---------------------------------------------------------------- planes, length, fields

def rotation(a, b, c):
    """qz(a) qy(c) qx(b) as a matrix: turn about x by b, then y by c, then z by a."""
    ca, sa, cb, sb, cc, sc = math.cos(a), math.sin(a), math.cos(b), math.sin(b), math.cos(c), math.sin(c)
    Rz = np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]])
    Ry = np.array([[cc, 0, sc], [0, 1, 0], [-sc, 0, cc]])
    Rx = np.array([[1, 0, 0], [0, cb, -sb], [0, sb, cb]])
    return Rz @ Ry @ Rx


def axes(frame):
    return np.hstack([frame.get_nx(), frame.get_ny(), frame.get_nz()])


@pytest.mark.parametrize("plane", ["s0", "s1"])
def test_planes_from_numbers(plane):
    v = Zelvo.Volume()
    setter, getter = getattr(v, "set_" + plane), getattr(v, "get_" + plane)
    for value in (0.5, 1, np.float64(2.5)):
        setter(value)
        assert np.allclose(getter().get_origin(), [[0], [0], [1000.0 * value]], rtol=0, atol=1e-12)
        assert np.allclose(axes(getter()), np.eye(3), atol=1e-15)
    setter(1, 2, 3)
    assert np.allclose(getter().get_origin(), [[1000], [2000], [3000]])
    assert np.allclose(axes(getter()), np.eye(3), atol=1e-15)
    for angles in ((math.pi / 2, 0, 0), (0, math.pi / 2, 0), (0, 0, math.pi / 2), (0.3, -0.7, 1.1)):
        setter(0.1, -0.2, 0.3, *angles)
        assert np.allclose(getter().get_origin(), [[100], [-200], [300]])
        assert np.allclose(axes(getter()), rotation(*angles), atol=1e-14)


@pytest.mark.parametrize("plane", ["s0", "s1"])
def test_planes_from_matrices(plane):
    v = Zelvo.Volume()
    setter, getter = getattr(v, "set_" + plane), getattr(v, "get_" + plane)
    half = math.pi / 8  # a quarter turn about z
    stored = np.array([[1.0, 2.0, 3.0, math.cos(half), 0, 0, math.sin(half)], [9.0] * 7])
    setter(stored)  # the first row, as stored (mm and quaternion)
    assert np.allclose(getter().get_origin(), [[1], [2], [3]])
    assert np.allclose(axes(getter()), rotation(math.pi / 4, 0, 0), atol=1e-14)
    for one_value in (np.array([0.75]), np.array([[0.75]]), np.array([0.75, 5, 6, 1, 0, 0, 0]),
                      np.array([[0.75], [4.0], [1.0]])):
        setter(one_value)  # one row or one column: its first value is z in m
        assert np.allclose(getter().get_origin(), [[0], [0], [750]])
        assert np.allclose(axes(getter()), np.eye(3), atol=1e-15)
    for refused in (np.zeros((0, 7)), np.zeros((2, 3))):  # no values, fewer than seven
        with pytest.raises(RuntimeError):
            setter(refused)
        assert np.allclose(getter().get_origin(), [[0], [0], [750]])


def test_length_static_fields_and_copies_of_results():
    v = Zelvo.Volume()
    v.set_s0(0, 0, 0)
    v.set_s1(0.3, 0.4, 0)
    assert v.get_length() == pytest.approx(0.5)
    v.set_length(2.5)
    assert v.get_length() == 2.5
    v.set_length(math.nan)
    assert v.get_length() == pytest.approx(0.5)
    for get, put in ((v.get_static_Efield, v.set_static_Efield), (v.get_static_Bfield, v.set_static_Bfield)):
        field = get()
        assert field.shape == (3, 1) and field.dtype == np.float64 and not field.any()
        assert put(1, -2.5, 3e6) is None
        assert np.array_equal(get(), [[1], [-2.5], [3e6]])
        field[0, 0] = 99  # a copy
        assert np.array_equal(get(), [[1], [-2.5], [3e6]])
    frame = v.get_s1()
    frame *= Zelvo.Frame(10.0, 0, 0, 0, 0, 0)
    assert np.allclose(v.get_s1().get_origin(), [[300], [400], [0]])


def test_results_before_any_run():
    v = Zelvo.Volume()
    assert v.get_lost_particles().shape == (0, 0)
    assert v.get_transport_table().shape == (0, 0)
    assert v.get_transport_table("%t %mean_X").shape == (0, 0)
    assert v.get_bunch_at_s0().size() == 0 and v.get_bunch_at_s1().size() == 0
    assert len(v.get_beam_at_s0()) == 0 and len(v.get_beam_at_s1()) == 0
    assert isinstance(v.get_beam_at_s1(), Zelvo.Beam)


def test_set_s0_at_a_bunch_without_tracking():
    v = Zelvo.Volume()
    M = np.array([[1.0, 0.0, 2.0, 0.0, 3.0, 100.0],
                  [3.0, 0.0, 2.0, 0.0, 3.0, 100.0]])  # X Px Y Py Z Pz: the average at (2, 2, 3) along z
    bt = Zelvo.Bunch6dT(938.272088, 1.0, 1.0, M)
    for args in ((bt,), (bt, 0)):
        v.set_s0(*args)
        assert np.allclose(v.get_s0().get_origin(), [[2], [2], [3]])
        assert np.allclose(v.get_s0().get_nz(), [[0], [0], [1]])
    assert v.get_lost_particles().shape == (0, 0)
    assert np.array_equal(bt.get_phase_space("%X %Y %Z"), M[:, [0, 2, 4]])


def test_t0_reaches_the_time_dependent_fields_placed():
    v = Zelvo.Volume()
    cavity, drift = Zelvo.Pillbox_Cavity(), Zelvo.Drift(1.0)
    v.add_ref(cavity, 0, 0, 0)
    v.add_ref(drift, 0, 0, 1)
    assert cavity.t0_is_unset()
    v.set_t0(12.5)
    assert cavity.t0_is_set() and cavity.get_t0() == 12.5
    v.unset_t0()
    assert cavity.t0_is_unset()
