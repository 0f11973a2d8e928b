"""A walk with accept holds every container it walks: the entries of the
lattice and of its nested lattices, or the placements of the volume and the
entries of the lattices among them, cannot be changed by the visitor's
visits (nor by another Python thread meanwhile); each such change is refused
with RuntimeError, the walk goes on over the containers as they were, and
changes are taken again once it has ended.

Such edits read moved or freed entries before, so every case runs in a child
interpreter with a time-out."""

import textwrap

import pytest

from conftest import run_python

SETUP = textwrap.dedent("""
    import threading
    import Zelvo

    def outcome(action):
        try:
            action()
            return "done"
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)

    def drifts(n):
        lattice = Zelvo.Lattice()
        for _ in range(n):
            lattice.append(Zelvo.Drift(0.1))
        return lattice

    class Editor(Zelvo.UserVisitor):
        # Tries each edit(visited, walked lattice) at every drift and records
        # what came of it; a lattice visited is the one whose entries follow.
        def __init__(self, *edits):
            super().__init__()
            self.edits, self.walked, self.seen, self.visits = edits, [], set(), 0
        def visit(self, e):
            self.visits += 1
            if isinstance(e, Zelvo.Lattice):
                self.walked.append(e)
            elif isinstance(e, Zelvo.Drift):
                for edit in self.edits:
                    self.seen.add(outcome(lambda: edit(e, self.walked[-1])))
""")

LATTICE = "RuntimeError: in method '%s': the Lattice is in use by a running call and its entries cannot be changed now"
VOLUME = "RuntimeError: in method '%s': the Volume is in use by a running call and its placements cannot be changed now"


def run(body, timeout=120):
    done = run_python(SETUP + textwrap.dedent(body), timeout=timeout)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    return done.stdout.split("\n")


# Each case: how the volume takes the outer lattice, and the edit made at
# every drift of the inner lattice in a Volume.accept walk.
@pytest.mark.parametrize("place, edit, refused", [
    ("add_ref", "e.remove()", LATTICE % "Element_remove"),
    ("add_ref", "[walked.append(Zelvo.Drift(0.1)) for _ in range(100)]", LATTICE % "Lattice_append"),
    ("add", "[walked.append(Zelvo.Drift(0.1)) for _ in range(100)]", LATTICE % "Lattice_append"),
    ("add_ref", "e.replace_with(Zelvo.Drift(0.2))", LATTICE % "Element_replace_with"),
    ("add_ref", "walked.insert_ref(drifts(3))", LATTICE % "Lattice_insert_ref"),
    ("add", "walked.__assign__(drifts(1))", LATTICE % "Lattice___assign__"),
    ("add_ref", "volume.add(Zelvo.Drift(0.1), 0, 0, 0)", VOLUME % "Volume_add"),
], ids=["remove", "append_100", "append_100_to_a_copy", "replace_with", "insert_ref", "assign_to_a_copy",
        "add_to_the_volume"])
def test_a_volume_walk_holds_the_lattices_placed_in_it(place, edit, refused):
    out = run("""
        inner = drifts(20)
        outer = Zelvo.Lattice()
        outer.append_ref(inner)
        volume = Zelvo.Volume()
        volume.%s(outer, 0, 0, 0)
        editor = Editor(lambda e, walked: %s)
        volume.accept(editor)
        walked = editor.walked[0]
        print(editor.visits, walked.size(), volume.size())
        print(sorted(editor.seen))
        walked.append(Zelvo.Drift(0.1))
        volume.add(Zelvo.Drift(0.1), 0, 0, 0)
        print(walked.size(), volume.size())
    """ % (place, edit))
    assert out[0] == "22 20 1"  # the volume, the inner lattice and its 20 drifts, none changed
    assert out[1] == str([refused])
    assert out[2] == "21 2"  # taken again after the walk


def test_walks_nested_either_way_hold_what_they_walk():
    # A lattice holds a volume in which a lattice is placed; the visit of the
    # volume walks it (a walk of its own), whose visits try to change the
    # inner lattice, the volume and the top lattice.  A lattice walk visits
    # a volume entry itself only: its placements stay free to change.
    out = run("""
        inner = drifts(5)
        placed = Zelvo.Lattice()
        placed.append_ref(inner)
        volume = Zelvo.Volume()
        volume.add_ref(placed, 0, 0, 0)  # places inner
        top = Zelvo.Lattice()
        top.append_ref(volume)
        top.append(Zelvo.Drift(0.1))
        inner_walk = Editor(lambda e, walked: e.remove(), lambda e, walked: walked.append(Zelvo.Drift(0.1)),
                            lambda e, walked: volume.add_ref(Zelvo.Drift(0.1), 0, 0, 0),
                            lambda e, walked: top.append(Zelvo.Drift(0.1)))
        class Outer(Zelvo.UserVisitor):
            def __init__(self):
                super().__init__()
                self.seen = []
            def visit(self, e):
                if isinstance(e, Zelvo.Volume):
                    self.seen.append(outcome(lambda: e.accept(inner_walk)))
                    self.seen.append(outcome(lambda: e.add(Zelvo.Drift(0.1), 0, 0, 0)))
                elif isinstance(e, Zelvo.Drift):
                    self.seen.append(outcome(lambda: volume.add(Zelvo.Drift(0.1), 0, 0, 0)))
                    self.seen.append(outcome(lambda: top.append(Zelvo.Drift(0.1))))
        outer = Outer()
        top.accept(outer)
        print(inner_walk.visits, inner.size(), volume.size(), top.size())
        print(sorted(inner_walk.seen))
        print(outer.seen)
    """)
    # The inner walk visits the volume, the inner lattice and its 5 drifts,
    # all its edits refused; the outer walk's two volume edits are taken.
    assert out[0] == "7 5 3 2"
    assert out[1] == str(sorted([LATTICE % "Element_remove", LATTICE % "Lattice_append",
                                 VOLUME % "Volume_add_ref"]))
    assert out[2] == str(["done", "done", "done", LATTICE % "Lattice_append"])


def test_edits_by_another_thread_during_a_walk_are_refused():
    # The visit of the first drift lets another Python thread try the edits
    # and waits for it: the lattice walked inside the volume is held too.
    out = run("""
        inner = drifts(4)
        outer = Zelvo.Lattice()
        outer.append_ref(inner)
        volume = Zelvo.Volume()
        volume.add_ref(outer, 0, 0, 0)
        results = []
        def edits():
            results.append(outcome(lambda: inner.append(Zelvo.Drift(0.1))))
            results.append(outcome(lambda: inner[0].remove()))
            results.append(outcome(lambda: volume.add(Zelvo.Drift(0.1), 0, 0, 0)))
        class Waiting(Zelvo.UserVisitor):
            def visit(self, e):
                if isinstance(e, Zelvo.Drift) and not results:
                    t = threading.Thread(target=edits)
                    t.start()
                    t.join(60)
        for walk in (lambda: volume.accept(Waiting()), lambda: outer.accept(Waiting())):
            del results[:]
            walk()
            print(results)
        print(inner.size(), volume.size())
    """)
    assert out[0] == str([LATTICE % "Lattice_append", LATTICE % "Element_remove", VOLUME % "Volume_add"])
    assert out[1] == str([LATTICE % "Lattice_append", LATTICE % "Element_remove", "done"])  # a lattice walk
    assert out[2] == "4 2"
