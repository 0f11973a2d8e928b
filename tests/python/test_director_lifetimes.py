"""Lifetimes around the classes written in Python and the objects they are
handed: an element's list of collective effects stays as it is while a
running call holds the element; whatever a visitor is handed owns its
element; copies of the director classes are refused; the shared null cell of
the plasmas is never freed; ownership flags set by a script keep the
module's type table, and a class registered as a type's proxy class frees
its objects with that type's own function; and a UserElement or UserField
is freed once the
script, its clones and the containers holding it let go, while a released
proxy of one a container holds keeps working.

The cases that crashed run in a child interpreter with a time-out."""

import gc
import sys
import textwrap
import weakref

import numpy as np
import pytest

import Zelvo
from conftest import run_python

SETUP = textwrap.dedent("""
    import copy, gc, sys, threading, time, weakref
    import numpy as np
    import Zelvo
    M = Zelvo._Zelvo
    Zelvo.cvar.number_of_threads = 2

    def bunch(n=8):
        rows = np.zeros((n, 6)); rows[:, 0] = np.linspace(-1, 1, n); rows[:, 5] = 100.0
        return Zelvo.Bunch6d(Zelvo.electronmass, 1.0, 1.0, rows)

    def outcome(action):
        try:
            action()
            return "done"
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)
""")


def run(body, timeout=180):
    done = run_python(SETUP + textwrap.dedent(body), timeout=timeout)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    return done.stdout.split("\n")


IN_USE = "in method '%s': the %s is in use by a running call and cannot be changed now"


# ---------------------------------------------------------------- effect lists in use

def test_the_effect_list_of_an_element_a_running_call_holds_cannot_change():
    out = run("""
        # The effect waits, in the middle of the element's step schedule, for
        # the main thread's attempts; then it tries to add to its own element.
        running, tried, own = threading.Event(), threading.Event(), []
        class Waiting(Zelvo.UserEffect):
            def compute_force(self, b, *steps):
                if not running.is_set():
                    running.set()
                    tried.wait(60)
                    own.append(outcome(lambda: q.add_collective_effect(Zelvo.MultipoleKick())))
                return np.zeros((b.size(), 3))
        q = Zelvo.Quadrupole(0.5, 1.0)
        q.set_cfx_nsteps(4)
        q.add_collective_effect(Waiting())
        slab = Zelvo.Absorber(0.001, "water")
        lattice = Zelvo.Lattice()
        lattice.append_ref(q)
        lattice.append_ref(slab)
        thread = threading.Thread(target=lambda: lattice.track(bunch()))
        thread.start()
        running.wait(60)
        changes = [
            ("add", lambda: q.add_collective_effect(Zelvo.MultipoleKick())),
            ("clear", lambda: q.clear_collective_effects()),
            ("assign", lambda: q.__assign__(Zelvo.Drift(1.0))),
            ("absorber clear", lambda: slab.clear_collective_effects()),
            ("absorber scattering", lambda: slab.disable_multiple_coulomb_scattering()),
            ("absorber straggling", lambda: slab.enable_energy_straggling()),
            ("absorber model", lambda: slab.enable_wentzel_model()),
            ("lattice effects", lambda: lattice.add_collective_effect(Zelvo.MultipoleKick())),
        ]
        for name, change in changes:
            print(name, "|", outcome(change))
        tried.set()
        thread.join()
        print("own |", own[0])
        print(outcome(lambda: q.add_collective_effect(Zelvo.MultipoleKick())),
              outcome(lambda: slab.disable_stopping_power()))  # free again afterwards

        # Many additions while another thread tracks 30 times (each addition
        # once freed the list under the running schedule).
        class Slow(Zelvo.UserEffect):
            def compute_force(self, b, *steps):
                time.sleep(0.001)
                return np.zeros((b.size(), 3))
        q = Zelvo.Quadrupole(0.5, 1.0)
        q.set_cfx_nsteps(20)
        q.add_collective_effect(Slow())
        lattice = Zelvo.Lattice()
        lattice.append_ref(q)
        thread = threading.Thread(target=lambda: [lattice.track(bunch()) for _ in range(30)])
        thread.start()
        texts = set()
        while thread.is_alive():
            texts.add(outcome(lambda: q.add_collective_effect(Zelvo.MultipoleKick())))
        thread.join()
        print(sorted(texts - {"done"}))
    """)
    refused = "RuntimeError: " + IN_USE
    assert out[:8] == [
        "add | " + refused % ("Element_add_collective_effect", "Quadrupole"),
        "clear | " + refused % ("Element_clear_collective_effects", "Quadrupole"),
        "assign | " + refused % ("Element___assign__", "Quadrupole"),
        "absorber clear | " + refused % ("Element_clear_collective_effects", "Absorber"),
        "absorber scattering | " + refused % ("Absorber_disable_multiple_coulomb_scattering", "Absorber"),
        "absorber straggling | " + refused % ("Absorber_enable_energy_straggling", "Absorber"),
        "absorber model | " + refused % ("Absorber_enable_wentzel_model", "Absorber"),
        "lattice effects | " + refused % ("Element_add_collective_effect", "Lattice"),
    ]
    assert out[8] == "own | " + refused % ("Element_add_collective_effect", "Quadrupole")
    assert out[9] == "done done"
    assert out[10] == str([refused % ("Element_add_collective_effect", "Quadrupole")])


# ---------------------------------------------------------------- a lattice walked while it is handed over

@pytest.mark.parametrize("method", ["append_ref", "append"])
def test_a_lattice_being_appended_keeps_its_entries_while_its_length_is_summed(method):
    # Appending a lattice sums its length entry by entry; an entry written in
    # Python then runs its get_length, which tries to empty the lattice (its
    # entries are held only by it) and to add to it in the middle of the sum.
    out = run("""
        lattice, seen = Zelvo.Lattice(), []
        class Shrinking(Zelvo.UserElement):
            def get_length(self):
                while lattice.size() > 1:
                    result = outcome(lambda: lattice[lattice.size() - 1].remove())
                    if result != "done":
                        seen.append(result)
                        break
                seen.append(outcome(lambda: lattice.append(Zelvo.Drift(0.1))))
                return 0.5
        shrinking = Shrinking(0.5)
        lattice.append_ref(shrinking)
        for _ in range(200):
            lattice.append(Zelvo.Drift(0.1))
        del seen[:]
        line = Zelvo.Lattice()
        line.%s(lattice)
        print(lattice.size(), line.size())
        print(sorted(set(seen)))
    """ % method)
    assert out[0] == "201 1"
    assert out[1] == str(sorted({
        "RuntimeError: in method 'Element_remove': the Lattice is in use by a running call and its entries "
        "cannot be changed now",
        "RuntimeError: in method 'Lattice_append': the Lattice is in use by a running call and its entries "
        "cannot be changed now"}))


def test_a_track_started_while_a_lattice_is_being_changed_is_refused():
    # The get_length that appending a lattice runs starts a track of the line
    # being changed on another thread; that track holds the line until it is
    # released, after the change.  It must be refused instead of running over
    # the entries the change moves.
    out = run("""
        lattice, line, result, threads = Zelvo.Lattice(), Zelvo.Lattice(), [], []
        started, release, armed = threading.Event(), threading.Event(), threading.Event()
        class Waiting(Zelvo.UserElement):
            def track(self, b):
                started.set()
                release.wait(60)
        class Starting(Zelvo.UserElement):
            def get_length(self):
                if armed.is_set() and not threads and threading.current_thread() is threading.main_thread():
                    t = threading.Thread(target=lambda: result.append(outcome(lambda: line.track(bunch()))))
                    threads.append(t)
                    t.start()
                    while t.is_alive() and not started.is_set():
                        time.sleep(0.01)
                return 0.5
        line.append_ref(Waiting(0.5))
        lattice.append_ref(Starting(0.5))
        armed.set()
        line.append_ref(lattice)
        release.set()
        threads[0].join(60)
        print(line.size())
        print(result[0])
    """)
    assert out[0] == "2"
    assert "Lattice::track(): the lattice is in use by another running call" in out[1], out


# ---------------------------------------------------------------- what a visitor is handed

def test_everything_a_visitor_is_handed_owns_its_element():
    out = run("""
        class Keep(Zelvo.UserVisitor):
            def __init__(self):
                super().__init__()
                self.kept = []
            def visit(self, e):
                self.kept.append(e)

        # A volume visited by its own walk, then freed by the script.
        v = Keep()
        volume = Zelvo.Volume()
        volume.add(Zelvo.Quadrupole(0.2, 1.0), 0, 0, 0)
        volume.accept(v)
        del volume
        gc.collect()
        line = Zelvo.Lattice()
        line.append(v.kept[0])
        print([type(e).__name__ for e in v.kept], [e.thisown for e in v.kept], line.get_length())

        # Every kind of typed visit, reached through a lattice.
        inner = Zelvo.Volume()
        lattice = Zelvo.Lattice()
        for e in (Zelvo.SBend(0.5), Zelvo.Screen(), Zelvo.Sextupole(0.2, 1.0), Zelvo.Multipole(0.2),
                  Zelvo.Corrector(), Zelvo.Quadrupole(0.3, 1.0), Zelvo.TimeDependent_Field(), inner, Zelvo.Drift(0.7)):
            lattice.append(e)
        v = Keep()
        lattice.accept(v)
        lengths = [e.get_length() for e in v.kept[1:]]
        del lattice, inner
        gc.collect()
        print([type(e).__name__ for e in v.kept])
        print(all(e.thisown for e in v.kept), [e.get_length() for e in v.kept[1:]] == lengths)
        again = Zelvo.Lattice()
        for e in v.kept[1:]:
            again.append_ref(e)
        print(again.size(), again.track(bunch()).size())
    """)
    assert out[0] == "['Volume', 'Quadrupole'] [True, True] 0.2"  # the volume spans its quadrupole
    assert out[1] == str(["Lattice", "SBend", "Screen", "Sextupole", "Multipole", "Multipole", "Quadrupole",
                          "TimeDependent_Field", "Volume", "Drift"])
    assert out[2] == "True True"
    assert out[3] == "9 8"


# ---------------------------------------------------------------- copies

def test_copies_of_the_classes_written_in_python_are_refused():
    out = run("""
        seen = []
        class Effect(Zelvo.UserEffect):
            def compute_force(self, b, *steps):
                seen.append("effect")
                return np.zeros((b.size(), 3))
        class Visitor(Zelvo.UserVisitor):
            def visit(self, e):
                seen.append("visit")
        class Element(Zelvo.UserElement):
            def track(self, b):
                seen.append("track")
        class Field(Zelvo.UserField):
            def get_field(self, x, y, z, t):
                seen.append("field")
                return [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]

        def use(obj):
            # Each use reaches the object's Python methods through its C++ object.
            lattice = Zelvo.Lattice()
            if isinstance(obj, Zelvo.UserEffect):
                d = Zelvo.Drift(1.0)
                d.set_cfx_nsteps(1)
                d.add_collective_effect(obj)
                lattice.append(d)
                lattice.track(bunch(2))
            elif isinstance(obj, Zelvo.UserVisitor):
                lattice.append(Zelvo.Drift(1.0))
                lattice.accept(obj)
            else:
                lattice.append(obj)
                lattice.track(bunch(2))

        for make in (Effect, Visitor, lambda: Element(1.0), lambda: Field(1.0), lambda: Zelvo.UserElement(1.0)):
            for copier in (copy.copy, copy.deepcopy):
                original = make()
                try:
                    duplicate = copier(original)
                except TypeError as error:
                    seen.clear()
                    use(original)
                    print(copier.__name__, "refused", bool(seen) or type(original) is Zelvo.UserElement, error)
                    continue
                del original
                gc.collect()
                use(duplicate)
                print(copier.__name__, "copied", duplicate.this)
    """)
    hint = {"Effect": "make a new one", "Visitor": "make a new one"}
    names = ["Effect", "Visitor", "Element", "Field", "UserElement"]
    expected = []
    for name in names:
        for copier in ("copy", "deepcopy"):
            expected.append("%s refused True cannot copy this %s with copy.copy or copy.deepcopy: its C++ object "
                            "forwards to this very Python object; %s" %
                            (copier, name, hint.get(name, "make a new one, or use clone() for a copy of the element "
                                                          "forwarding to the same object")))
    assert out[:10] == expected


def test_the_copy_methods_are_documented_refusals():
    for cls in (Zelvo.UserElement, Zelvo.UserField, Zelvo.UserVisitor, Zelvo.UserEffect):
        assert cls.__copy__.__doc__ and cls.__deepcopy__.__doc__
    with pytest.raises(TypeError, match="^cannot copy this UserVisitor with copy.copy or copy.deepcopy"):
        Zelvo.UserVisitor().__deepcopy__({})


# ---------------------------------------------------------------- the shared null cell

def test_the_shared_null_cell_is_never_freed():
    out = run("""
        cells = [lambda: Zelvo.Plasma(0.5, 0.01, 0.01, 1e14).null_cell, lambda: Zelvo.cvar.Plasma_null_cell,
                 lambda: Zelvo.ElectronCooler(0.5, 0.01, 0.01, 1e14, 0.1).null_cell]
        for take in cells:
            cell = take()
            cell.thisown = True
            del cell
            gc.collect()
        cell = Zelvo.cvar.Plasma_null_cell
        cell.thisown = True
        print(outcome(lambda: M.delete_Plasma_Cell(cell)))
        # The cell is the module's own still: zero, and written through cvar.
        Zelvo.cvar.Plasma_null_cell = Zelvo.Plasma_Cell(2.0, 0.0, 0.0, 0.5)
        shared = Zelvo.Plasma().null_cell
        print(shared.density, shared.Pz)
        Zelvo.cvar.Plasma_null_cell = Zelvo.Plasma_Cell()
        print(Zelvo.cvar.Plasma_null_cell.density)
    """)
    assert out[:3] == ["done", "2.0 0.5", "0.0"]


# ---------------------------------------------------------------- ownership flags

def test_ownership_flags_set_by_a_script_keep_the_modules_type_table():
    # Each pointer object made owning by a script (a borrowed particle too)
    # once gave back, when freed, a reference to the type table it never
    # took: the table was destroyed under the live proxies, which then lost
    # their classes and destructors (a UserField proxy deleted afterwards
    # was freed through destroyed records).
    out = run("""
        class F(Zelvo.UserField):
            freed = 0
            def __del__(self):
                F.freed += 1
        fields = [F(1.0) for _ in range(3)]
        capsule = sys.modules["swig_runtime_data5"].type_pointer_capsule
        before = sys.getrefcount(capsule)
        for k in range(40):
            b = Zelvo.Bunch6d(3)
            p = b[0]
            try:
                p.thisown = True  # refused: the particle is the bunch's
            except ValueError:
                pass
            del p, b
            q = Zelvo.Particle()
            q.this.disown(); q.this.acquire(); q.this.own(False); q.this.own(True)
            del q
        gc.collect()
        print(sys.getrefcount(capsule) - before, type(Zelvo.Bunch6d(3)[0]).__name__)
        M.delete_UserField(fields[0])
        del fields
        gc.collect()
        print(F.freed, type(Zelvo.Lattice()).__name__)
    """)
    assert out[:2] == ["0 Particle", "3 Lattice"]


def test_a_borrowed_proxy_cannot_be_made_owning():
    # The bunch lent to a UserElement's track, a particle of a bunch, a bunch
    # of a beam and the beam an assignment hands back own nothing: setting
    # their flag is refused, and dropping them says nothing.
    done = run_python(SETUP + textwrap.dedent("""
        seen = []
        def try_owning(obj):
            for make_owning in (lambda: setattr(obj, "thisown", True), lambda: obj.this.own(1),
                                lambda: obj.this.acquire()):
                seen.append(outcome(make_owning))
            seen.append(obj.thisown)
        class Element(Zelvo.UserElement):
            def track(self, b):
                try_owning(b)
                kept.append(b)
        kept = []
        lattice = Zelvo.Lattice()
        lattice.append_ref(Element(0.1))
        lattice.track(bunch())
        beam = Zelvo.Beam(bunch())
        for obj in (bunch()[0], beam[0], Zelvo.Beam().__assign__(bunch())):
            try_owning(obj)
        del kept[:], obj, beam
        gc.collect()
        for line in seen:
            print(line)
    """), timeout=60)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    kinds = ["Bunch6d * lent for a call", "Particle * inside a Bunch6d", "Bunch6d * inside a Beam",
             "Beam * of a Beam proxy"]
    refused = "ValueError: the %s cannot be owned by its proxy: it belongs to the object that holds it"
    assert done.stdout.split("\n")[:16] == sum(([refused % kind] * 3 + ["False"] for kind in kinds), [])
    assert "memory leak" not in done.stderr


def test_a_registered_proxy_class_frees_its_objects_with_the_types_own_function():
    # A class registered for UserField with a __swig_destroy__ that is no
    # function of the module (None, a Python function) made every later
    # release of a UserField read and call through that object.
    out = run("""
        class NoneDestroy:
            __swig_destroy__ = None
        class PythonDestroy:
            __swig_destroy__ = lambda self: None
        class OtherDestroy:
            __swig_destroy__ = M.delete_Drift
        for cls in (NoneDestroy, PythonDestroy, OtherDestroy, 5):
            print(outcome(lambda: M.UserField_swigregister(cls)))
        class F(Zelvo.UserField):
            pass
        fields = [Zelvo.UserField(1.0), F(1.0)]
        M.delete_UserField(fields[1])
        del fields
        gc.collect()
        print(type(Zelvo.UserField(2.0)).__name__, outcome(lambda: M.UserField_swigregister(Zelvo.UserField)))
    """)
    refused = "TypeError: UserField_swigregister takes a proxy class whose __swig_destroy__ is delete_UserField"
    assert out[:5] == [refused] * 3 + [
        "TypeError: UserField_swigregister takes the proxy class of its type, not an object of type 'int'",
        "UserField done"]


# ---------------------------------------------------------------- elements written in Python are freed

class Counted:
    """Counts the instances freed, by class."""
    freed = []

    def __del__(self):
        Counted.freed.append(type(self).__name__)


class Kick(Counted, Zelvo.UserElement):
    def __init__(self, length_m):
        super().__init__(length_m)
        self.payload = bytearray(1 << 20)  # 1 MB that a leak would keep

    def track(self, b):
        b[0].xp += 1.0


class Bend(Counted, Zelvo.UserField):
    def __init__(self, length_m):
        super().__init__(length_m)
        self.payload = bytearray(1 << 20)

    def get_field(self, x, y, z, t):
        return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]


def _lattice(place):
    def hand(e):
        lattice = Zelvo.Lattice()
        getattr(lattice, place)(e)
        return lattice
    return hand


def _volume(place):
    def hand(e):
        volume = Zelvo.Volume()
        getattr(volume, place)(e, 0.0, 0.0, 0.0)
        return volume
    return hand


def _beside_a_drift(edit):
    # The element goes in by an edit of the lattice around a drift it holds.
    def hand(e):
        lattice = Zelvo.Lattice()
        drift = Zelvo.Drift(1.0)
        lattice.append_ref(drift)
        getattr(drift, edit)(e)
        return lattice
    return hand


def _lattice_copy(e):
    lattice = Zelvo.Lattice()
    lattice.append_ref(e)
    return Zelvo.Lattice(lattice)


def _nested(e):
    inner = Zelvo.Lattice()
    inner.append_ref(e)
    outer = Zelvo.Lattice()
    outer.insert_ref(inner)
    return outer


HANDOVERS = {
    "append": _lattice("append"), "append_ref": _lattice("append_ref"), "Volume.add": _volume("add"),
    "Volume.add_ref": _volume("add_ref"), "clone": lambda e: e.clone(), "insert_ref": _beside_a_drift("insert_ref"),
    "replace_with": _beside_a_drift("replace_with"), "lattice copy": _lattice_copy, "shared entries": _nested,
}


@pytest.mark.parametrize("make", [Kick, Bend], ids=["UserElement", "UserField"])
@pytest.mark.parametrize("handover", list(HANDOVERS), ids=list(HANDOVERS))
def test_an_element_written_in_python_is_freed_once_nobody_holds_it(make, handover):
    Counted.freed.clear()
    e = make(1.0)
    alive = weakref.ref(e)
    holder = HANDOVERS[handover](e)
    del e
    gc.collect()
    assert alive() is not None and Counted.freed == []  # the container or the clone keeps it
    del holder
    gc.collect()
    assert alive() is None and Counted.freed == [make.__name__]


@pytest.mark.parametrize("make", [Kick, Bend], ids=["UserElement", "UserField"])
def test_many_elements_handed_over_are_all_freed(make):
    Counted.freed.clear()
    refs = []
    for _ in range(50):
        e = make(1.0)
        refs.append(weakref.ref(e))
        lattice = Zelvo.Lattice()
        lattice.append_ref(e)
        lattice.append(e)
        kept = lattice[0]
        del e, lattice, kept
    gc.collect()
    assert sum(r() is not None for r in refs) == 0 and len(Counted.freed) == 50


def test_a_held_element_outlives_its_released_proxy_and_goes_with_its_container():
    # The script releases its proxy (delete_X) or drops it while a container
    # holds the element: the element keeps tracking and answering its base
    # calls, a visitor may keep it, and it is freed with the last holder.
    out = run("""
        freed = []
        class Kick(Zelvo.UserElement):
            def track(self, b):
                b[0].xp += 1.0
            def __del__(self):
                freed.append("Kick")
        class Bend(Zelvo.UserField):
            def get_field(self, x, y, z, t):
                return [0.0, 0.0, 0.0], [0.0, 0.01, 0.0]
            def __del__(self):
                freed.append("Bend")
        class Keep(Zelvo.UserVisitor):
            def visit(self, e):
                self.kept = e
        for make, delete in ((Kick, M.delete_UserElement), (Bend, M.delete_UserField)):
            for place in ("append_ref", "append"):
                freed.clear()
                element = make(1.5)
                lattice = Zelvo.Lattice()
                getattr(lattice, place)(element)
                before = lattice.track(bunch()).get_phase_space("%x %xp")
                delete(element)
                same = np.array_equal(lattice.track(bunch()).get_phase_space("%x %xp"), before)
                del element
                gc.collect()
                keep = Keep()
                lattice.accept(keep)
                visited = keep.kept
                del lattice
                gc.collect()
                alive = not freed
                kept_length = visited.get_length()
                again = Zelvo.Lattice()
                again.append_ref(visited)
                again_same = np.array_equal(again.track(bunch()).get_phase_space("%x %xp"), before)
                del visited, keep, again
                gc.collect()
                print(make.__name__, place, same, alive, kept_length, again_same, freed)
    """)
    assert out[:4] == ["Kick append_ref True True 1.5 True ['Kick']", "Kick append True True 1.5 True ['Kick']",
                       "Bend append_ref True True 1.5 True ['Bend']", "Bend append True True 1.5 True ['Bend']"]
