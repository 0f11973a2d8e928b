"""The electron cooler from Python: its constructor and current, the three
electron-mesh forms with the step count, the shared cooling-force tables,
and tracking in a lattice (cooling, neutral particles, one table row,
backward refused).  Every cooler here keeps the default electron
temperatures, so the session builds one set of tables."""

import math

import numpy as np
import pytest
from scipy import constants as sc

import Zelvo
from Zelvo import _Zelvo

from binding_texts import overload_text

ME = 0.51099895
MP = 938.2720813
COOLER_FORMS = ["ElectronCooler::ElectronCooler(double,double,double,double,double)",
                "ElectronCooler::ElectronCooler(double,double,double,double)",
                "ElectronCooler::ElectronCooler(double,double,double)",
                "ElectronCooler::ElectronCooler(double,double)", "ElectronCooler::ElectronCooler(double)",
                "ElectronCooler::ElectronCooler()"]


def protons(beta, dP, x=0.0, Q=1.0):
    """A proton bunch along z at beta with the momentum deviations dP (MeV/c)."""
    P0 = MP * beta / math.sqrt(1 - beta * beta)
    M = np.zeros((len(dP), 6))
    M[:, 0] = x
    M[:, 5] = P0 + np.asarray(dP)
    return Zelvo.Bunch6d(MP, 1e6, Q, M), P0


def test_constructor_defaults_current_and_count_error():
    c = Zelvo.ElectronCooler()
    assert (c.get_length(), c.get_nsteps(), c.get_mass(), c.get_Q()) == (0, 1, ME, -1)
    assert c.get_D_ele_r() == pytest.approx(math.sqrt(0.04 / ME) / 1000, rel=1e-15)
    assert c.get_D_ele_l() == pytest.approx(math.sqrt(1.7e-4 / ME) / 1000, rel=1e-15)
    assert c.get_temperature() == pytest.approx((0.08 + 1.7e-4) / 3, rel=1e-13)
    c = Zelvo.ElectronCooler(1.5, 0.01, 0.02, 1e14, 0.1)
    I = -1e14 * sc.e * 0.1 * sc.c * math.pi * 0.01 * 0.02  # A
    np.testing.assert_allclose(c.get_current(0, 0, 750).ravel(), [0, 0, I], rtol=1e-9)
    np.testing.assert_array_equal(c.get_current(0, 0, 1600), np.zeros((3, 1)))
    with pytest.raises(TypeError) as error:
        _Zelvo.new_ElectronCooler(1, 2, 3, 4, 5, 6)
    assert str(error.value) == ("new_ElectronCooler expected at most 5 arguments, got 6\nAdditional information:\n"
                                + overload_text("new_ElectronCooler", COOLER_FORMS))
    with pytest.raises(TypeError, match="in method 'ElectronCooler_compute_cooling_force', argument 1 of type "
                                        "'ElectronCooler \\*'"):
        _Zelvo.ElectronCooler_compute_cooling_force(Zelvo.Plasma())


@pytest.mark.parametrize("arguments, shape", [
    ((2, 3, 7, 1e14, 0, 0, 0.1), (2, 3, 7)),
    ((4, np.full((2, 2), 1e14), np.zeros((2, 2)), np.zeros((2, 2)), np.full((2, 2), 0.1)), (2, 2, 4)),
    ((np.ones((4, 5, 6)),) + (np.zeros((4, 5, 6)),) * 3, (4, 5, 6)),
])
def test_electron_mesh_forms_set_the_step_count(arguments, shape):
    c = Zelvo.ElectronCooler(1, 0.01, 0.01, 1e14, 0.1)
    c.set_electron_mesh(*arguments)
    assert c.get_density_mesh().shape == shape and c.get_nsteps() == shape[2]
    # A refused mesh changes neither the mesh nor the step count (its
    # message: test_plasma.py).
    with pytest.raises(ValueError, match="must have equal size"):
        c.set_electron_mesh(9, np.ones((2, 2)), np.zeros((3, 2)), np.zeros((2, 2)), np.zeros((2, 2)))
    assert c.get_density_mesh().shape == shape and c.get_nsteps() == shape[2]


def test_coolers_with_equal_temperatures_share_the_tables(capfd):
    a, b = Zelvo.ElectronCooler(1, 0.01, 0.01, 1e14, 0.1), Zelvo.ElectronCooler(2, 0.02, 0.02, 1e13, 0.2)
    a.compute_cooling_force()  # builds them unless an earlier test did
    capfd.readouterr()
    b.compute_cooling_force()
    assert "pre-computing" not in capfd.readouterr().out
    a.set_temperature(0, 0.01)
    with pytest.raises(RuntimeError, match="need electron velocity spreads above 0"):
        a.compute_cooling_force()


def test_tracking_in_a_lattice():
    beta = 0.1
    cooler = Zelvo.ElectronCooler(3, 0.005, 0.005, 1e15, beta)
    cooler.set_nsteps(10)
    cooler.set_tt_nsteps(5)  # the cooler records one row whatever its table count
    line = Zelvo.Lattice()
    line.append(cooler)
    rng = np.random.default_rng(4)
    dP = rng.normal(0, 0.05 * cooler.get_D_ele_r() * MP, 400)
    bunch, P0 = protons(beta, dP)
    out = line.track(bunch)
    assert out.get_ngood() == 400
    after = out.get_phase_space("%Pc")[:, 0] - P0
    assert np.std(after) < np.std(dP)  # cooled
    assert np.corrcoef(after, dP)[0, 1] > 0.99  # every ion pulled towards the electrons' velocity
    assert len(line.get_transport_table("%S")[0]) == 1
    assert out.get_S() == pytest.approx(3)

    # No charge: no force, a straight line.
    neutral, _ = protons(beta, [0.3], x=0.5, Q=0.0)
    M = neutral.get_phase_space("%x %xp %y %yp %t %Pc")
    M[0, 1] = 0.4
    neutral.set_phase_space(M)
    straight = line.track(neutral).get_phase_space("%x %xp %Pc")
    np.testing.assert_allclose(straight[0], [0.5 + 0.4 * 3, 0.4, P0 + 0.3], rtol=1e-12)

    with pytest.raises(RuntimeError, match="^backtracking not implemented in ElectronCooler$"):
        line.btrack(bunch)


def test_a_cooler_being_tracked_keeps_its_electrons():
    # Another thread re-filling the electron mesh with the same cells while a
    # lattice with fields written in Python tracks the cooler: refused while the tracking's workers read
    # the cells (through the cooler's Plasma part as through its own
    # methods), taken between the loops; the tracking gives the same result
    # as without the attempts.  In a child interpreter: a crash fails the case.
    from conftest import run_python
    done = run_python("""
import threading, time
import numpy as np
import Zelvo
Zelvo.cvar.number_of_threads = min(4, Zelvo.cvar.max_number_of_threads)
MP = 938.2720813
cooler = Zelvo.ElectronCooler(1, 0.005, 0.005, 1e15, 0.1)
cooler.set_electron_mesh(6, 6, 20, 1e15, 0, 0, 0.1)
class Field(Zelvo.UserField):
    # A field written in Python: the tracking gives the interpreter lock up
    # while its workers run, so the other thread runs meanwhile.
    def get_field(self, x, y, z, t):
        return [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
lattice = Zelvo.Lattice()
for e in (Field(0.01), cooler, Field(0.01)):
    lattice.append_ref(e)
M = np.zeros((400, 6)); M[:, 0] = np.linspace(-2, 2, 400); M[:, 5] = MP * 0.1 / np.sqrt(0.99) * (1 + 1e-4)
def track():
    return lattice.track(Zelvo.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")
reference = track()
texts, stop = set(), threading.Event()
def changer():
    while not stop.is_set():
        for change in (lambda: cooler.set_plasma_mesh(6, 6, 20, 1e15, 0, 0, 0.1),
                       lambda: cooler.set_electron_mesh(6, 6, 20, 1e15, 0, 0, 0.1)):
            try:
                change()
            except RuntimeError as error:
                texts.add(str(error))
        time.sleep(1e-4)
thread = threading.Thread(target=changer)
thread.start()
results = [track() for repeat in range(4)]
stop.set()
thread.join()
print("same:", all(np.array_equal(r, reference) for r in results))
for text in sorted(texts):
    print("refused:", text)
""", timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split("\n")
    assert "same: True" in lines, done.stdout
    refusals = {line[len("refused: "):] for line in lines if line.startswith("refused: ")}
    assert refusals <= {"in method 'Plasma_set_plasma_mesh': the ElectronCooler is in use by a running call and "
                        "cannot be changed now",
                        "in method 'ElectronCooler_set_electron_mesh': the ElectronCooler is in use by a running "
                        "call and cannot be changed now"}, refusals
    assert "in method 'Plasma_set_plasma_mesh': the ElectronCooler is in use by a running call and cannot be " \
           "changed now" in refusals
