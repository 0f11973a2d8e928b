"""A call that cannot do what it was asked raises, and leaves its object as
it was: OSError for files that cannot be written, ValueError for names,
shapes and values the call does not know, RuntimeError for the state of an
object (an element placed nowhere, a laser without a spot radius).  Before,
each of these printed an "error:" line and returned as if it had worked: the
element was appended anyway, the snapshots of a volume run were lost, the
material was none, the matrix was ignored.

Each case builds its object, records what the call may change, makes the
call and checks the exception, its text and that the record is the same."""

import math
import os

import numpy as np
import pytest

import Zelvo

MASS = Zelvo.electronmass  # MeV/c^2


def bunch(n=3):
    """n electrons of 100 MeV/c on the axis, spread in x [mm]."""
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1, 1, n)
    M[:, 5] = 100.0
    return Zelvo.Bunch6d(MASS, 1.0, -1.0, M)


def bunch_t(n=3):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1, 1, n)
    M[:, 5] = 100.0
    return Zelvo.Bunch6dT(MASS, 1.0, -1.0, M)


def spins(b):
    return np.array(b.get_phase_space("%Sx %Sy %Sz"))


def steering_lattice():
    """Drift, monitor, corrector, drift, monitor, corrector, drift."""
    L = Zelvo.Lattice()
    for _ in range(2):
        L.append(Zelvo.Drift(0.5))
        L.append(Zelvo.Bpm())
        L.append(Zelvo.Corrector())
    L.append(Zelvo.Drift(0.5))
    L.set_correctors_strengths(np.array([[0.1, -0.2], [0.3, 0.4]]))
    L.set_bpm_resolution(np.array([0.01, 0.02]))
    return L


def lattice_of_drifts():
    L = Zelvo.Lattice()
    L.append(Zelvo.Drift(1.0))
    L.append(Zelvo.Drift(2.0), 0.001, 0, 0, 0.002, 0, 0, "center")
    return L


def volume_of_drift():
    V = Zelvo.Volume()
    V.add(Zelvo.Drift(1.0), 0, 0, 0)
    return V


def laser(**settings):
    """A laser beam without any spot radius, with the given attributes."""
    las = Zelvo.LaserBeam(1.0)
    for name, value in settings.items():
        setattr(las, name, value)
    return las


def laser_record(las):
    return [las.get_M2(), las.get_M2x(), las.get_M2y(), las.Rx, las.Ry, las.R]


def placements(L):
    return np.array(L.get_elements_offsets()) if L.size() else np.zeros((0, 7))


def tracked_with(V, algorithm):
    """Tracks a bunch through the volume with the options' algorithm named."""
    V.odeint_algorithm = algorithm
    return V.track(bunch_t())


def holding(element):
    """A lattice that holds the element itself."""
    L = Zelvo.Lattice()
    L.append_ref(element)
    return L


def volume_record(V):
    return V.size(), V.get_length()


ALONE = "can be called only for elements placed in a Lattice"
REFERENCE = "argument 'reference' must be either 'entrance', 'center', or 'exit'"
MATERIAL = "unknown material 'unobtainium'. Possible options are 'air', 'water'"
CORRECTORS = "expected a 2-column matrix with as many rows as correctors in the lattice."
LASER_R = "uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry"

# name: (make the object, the call, exception, text, what the call must not change)
CASES = {
    # The call did something anyway: the element was appended or placed.
    "Lattice.append with a bad reference": (
        lattice_of_drifts, lambda L: L.append(Zelvo.Drift(1), 0, 0, 0, 0, 0, 0, "bad"),
        ValueError, REFERENCE, lambda L: (L.size(), placements(L))),
    "Lattice.append_ref with a bad reference": (
        lattice_of_drifts, lambda L: L.append_ref(Zelvo.Drift(1), 0, 0, 0, 0, 0, 0, "bad"),
        ValueError, REFERENCE, lambda L: (L.size(), placements(L))),
    "Lattice.append_ref of the lattice itself": (
        lattice_of_drifts, lambda L: L.append_ref(L), ValueError, "a lattice cannot contain itself",
        lambda L: L.size()),
    "Volume.add with a bad reference": (
        volume_of_drift, lambda V: V.add(Zelvo.Drift(1), 0, 0, 0, "bad"), ValueError, REFERENCE, volume_record),
    "Volume.add_ref with a bad reference": (
        volume_of_drift, lambda V: V.add_ref(Zelvo.Drift(1), 0, 0, 0, 0, 0, 0, "bad"), ValueError, REFERENCE,
        volume_record),
    "Volume.add of a lattice with a bad reference": (
        volume_of_drift, lambda V: V.add(lattice_of_drifts(), 0, 0, 0, "middle"), ValueError, REFERENCE,
        volume_record),
    "Volume.add_ref of a lattice that holds the volume": (
        volume_of_drift, lambda V: V.add_ref(holding(V), 0, 0, 0), ValueError, "a volume cannot hold itself",
        volume_record),
    "Element.set_offsets with a bad reference": (
        lattice_of_drifts, lambda L: L[1].set_offsets(0.1, 0, 0, 0, 0, 0, "bad"), ValueError, REFERENCE, placements),
    "Lattice.scatter_elements with a bad reference": (
        lattice_of_drifts, lambda L: L.scatter_elements(1, 1, 1, 1, 1, 1, "bad"), ValueError, REFERENCE,
        placements),
    "Lattice.scatter_elements of an unknown type": (
        steering_lattice, lambda L: L.scatter_elements("quadrupol", 1, 1, 1, 1, 1, 1), ValueError,
        "couldn't find elements of type 'quadrupol' in the lattice", placements),

    # Unknown names.
    "Material": (lambda: None, lambda _: Zelvo.Material("unobtainium"), ValueError, MATERIAL, None),
    "Absorber": (lambda: None, lambda _: Zelvo.Absorber(0.1, "unobtainium"), ValueError, MATERIAL, None),
    "MultipleCoulombScattering": (lambda: None, lambda _: Zelvo.MultipleCoulombScattering("unobtainium"),
                                  ValueError, MATERIAL, None),
    "EnergyStraggling": (lambda: None, lambda _: Zelvo.EnergyStraggling("unobtainium"), ValueError, MATERIAL, None),
    "StoppingPower": (lambda: None, lambda _: Zelvo.StoppingPower("unobtainium"), ValueError, MATERIAL, None),
    "Parallel_ODE_Solver.set_odeint_algorithm": (
        Zelvo.Parallel_ODE_Solver, lambda s: s.set_odeint_algorithm("RK4"), ValueError,
        "unknown ODE integration algorithm 'RK4'", lambda s: s.get_odeint_algorithm()),
    "a volume run with an unknown algorithm": (
        volume_of_drift, lambda V: tracked_with(V, "RK4"), ValueError, "unknown ODE integration algorithm 'RK4'",
        volume_record),
    "an element's set_odeint_algorithm": (
        lambda: Zelvo.Static_Magnetic_FieldMap_1d(np.ones(5), 0.1), lambda e: e.set_odeint_algorithm("euler"),
        ValueError, "unknown ODE integration algorithm 'euler'", lambda e: e.get_odeint_algorithm()),

    # Shapes and counts.
    "Lattice.set_correctors_strengths of 3 rows": (
        steering_lattice, lambda L: L.set_correctors_strengths(np.ones((3, 2))), ValueError, CORRECTORS,
        lambda L: np.array(L.get_correctors_strengths())),
    "Lattice.set_correctors_strengths of 3 columns": (
        steering_lattice, lambda L: L.set_correctors_strengths(np.ones((2, 3))), ValueError, CORRECTORS,
        lambda L: np.array(L.get_correctors_strengths())),
    "Lattice.vary_correctors_strengths": (
        steering_lattice, lambda L: L.vary_correctors_strengths(np.ones((1, 2))), ValueError, CORRECTORS,
        lambda L: np.array(L.get_correctors_strengths())),
    "Lattice.set_elements_offsets": (
        steering_lattice, lambda L: L.set_elements_offsets(np.zeros((7, 6))), ValueError,
        "expected a 7-column matrix with as many rows as elements in the lattice.", placements),
    "Lattice.set_bpm_resolution with too few values": (
        steering_lattice, lambda L: L.set_bpm_resolution(np.array([1.0])), ValueError,
        "expected one resolution per monitor in the lattice: 2 needed, 1 given",
        lambda L: np.array(L.get_bpm_resolution())),
    "Lattice.set_bpm_resolution with too many values": (
        steering_lattice, lambda L: L.set_bpm_resolution(np.ones(3)), ValueError,
        "expected one resolution per monitor in the lattice: 2 needed, 3 given",
        lambda L: np.array(L.get_bpm_resolution())),
    "Bunch6d.set_polarization": (
        bunch, lambda b: b.set_polarization(0.00116, np.ones((2, 3))), ValueError,
        "Bunch6d::set_polarization() requires a 3-column matrix with as many rows as particles", spins),
    "Bunch6dT.set_polarization": (
        bunch_t, lambda b: b.set_polarization(0.00116, np.ones((3, 2))), ValueError,
        "Bunch6dT::set_polarization() requires a 3-column matrix with as many rows as particles", spins),
    "Element.set_offsets with a short row": (
        lattice_of_drifts, lambda L: L[0].set_offsets(np.zeros((1, 6))), ValueError,
        "Element::set_offsets() needs a row of seven values", placements),
    "Plasma.set_plasma_mesh of unequal matrices": (
        lambda: Zelvo.Plasma(1, 0.01, 0.01, 1e14),
        lambda p: p.set_plasma_mesh(5, np.ones((2, 3)), np.zeros((3, 2)), np.zeros((2, 3)), np.zeros((2, 3))),
        ValueError, "the input matrices for Plasma::set_plasma_mesh() must have equal size",
        lambda p: np.array(p.get_density_mesh())),
    "Plasma.set_plasma_mesh of unequal meshes": (
        lambda: Zelvo.Plasma(1, 0.01, 0.01, 1e14),
        lambda p: p.set_plasma_mesh(np.ones((4, 4, 4)), np.zeros((4, 4, 5)), np.zeros((4, 4, 4)),
                                    np.zeros((4, 4, 4))),
        ValueError, "the input 3d meshes for Plasma::set_plasma_mesh() must have equal size",
        lambda p: np.array(p.get_density_mesh())),
    "BroadbandDielectricStructure.set_field_n beyond the slices": (
        lambda: Zelvo.BroadbandDielectricStructure(0, 0, 0.01, 0.01, 0.01, 0.1, 0, 1, 2),
        lambda s: s.set_field_n(5, *[np.zeros((2, 2, 2))] * 6), ValueError, "first you need to call the method",
        lambda s: s.get_length()),

    # Values.
    "Plasma.set_nsteps(-7)": (
        lambda: Zelvo.Plasma(1, 0.01, 0.01, 1e14), lambda p: p.set_nsteps(-7), ValueError,
        "Plasma::set_nsteps() needs a number of slices >= 0, not -7", lambda p: np.array(p.get_density_mesh())),
    "Plasma.set_plasma_mesh faster than light": (
        lambda: Zelvo.Plasma(1, 0.01, 0.01, 1e14), lambda p: p.set_plasma_mesh(2, 2, 2, 1e14, 0, 0, 1.0),
        ValueError, "must be numbers below the speed of light", lambda p: np.array(p.get_density_mesh())),
    "Lattice.get_response_matrix with a NaN excitation": (
        steering_lattice, lambda L: L.get_response_matrix(bunch(1), math.nan), ValueError,
        "the excitation of the response matrix must be a finite number other than 0, not nan",
        lambda L: np.array(L.get_correctors_strengths())),

    # Elements placed nowhere.
    "Element.remove": (lambda: Zelvo.Drift(1), lambda e: e.remove(), RuntimeError,
                       "Element::remove() " + ALONE + " or in a Volume.", lambda e: e.get_length()),
    "Element.insert": (lambda: Zelvo.Drift(1), lambda e: e.insert(Zelvo.Drift(2)), RuntimeError,
                       "Element::insert() " + ALONE + ".", None),
    "Element.insert_ref": (lambda: Zelvo.Drift(1), lambda e: e.insert_ref(Zelvo.Drift(2)), RuntimeError,
                           "Element::insert() " + ALONE + ".", None),
    "Element.insert_after": (lambda: Zelvo.Drift(1), lambda e: e.insert_after(Zelvo.Drift(2)), RuntimeError,
                             "Element::insert_after() " + ALONE + ".", None),
    "Element.replace_with": (lambda: Zelvo.Drift(1), lambda e: e.replace_with(Zelvo.Drift(2)), RuntimeError,
                             "Element::replace_with() " + ALONE + ".", lambda e: e.get_length()),
    "Element.get_offsets": (lambda: Zelvo.Drift(1), lambda e: e.get_offsets(), RuntimeError,
                            "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.",
                            None),
    "Element.set_offsets": (lambda: Zelvo.Drift(1), lambda e: e.set_offsets(0.001, 0, 0), RuntimeError,
                            "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.",
                            None),

    # A laser without a spot radius: its Rayleigh range was NaN.
    "LaserBeam.check_R": (laser, lambda las: las.check_R(), RuntimeError, LASER_R, laser_record),
    "LaserBeam.check_R with Rx only": (lambda: laser(Rx=1.0), lambda las: las.check_R(), RuntimeError,
                                       "only one of the spot radii Rx, Ry is set", laser_record),
    "LaserBeam.check_M2": (lambda: laser(R=1.0, M2=math.nan), lambda las: las.check_M2(), RuntimeError,
                           "uninitialized M2 parameter", laser_record),
    "LaserBeam.get_zR without M2": (lambda: laser(R=1.0, M2=math.nan), lambda las: las.get_zR(), RuntimeError,
                                    "uninitialized M2 parameter", laser_record),
    "LaserBeam.get_zR": (laser, lambda las: las.get_zR(), RuntimeError, LASER_R, laser_record),
    "LaserBeam.get_zRx": (laser, lambda las: las.get_zRx(), RuntimeError, LASER_R, laser_record),
    "LaserBeam.get_zRy": (laser, lambda las: las.get_zRy(), RuntimeError, LASER_R, laser_record),
    "LaserBeam.set_zR": (laser, lambda las: las.set_zR(100.0), RuntimeError, LASER_R, laser_record),
    "LaserBeam.set_zRx": (laser, lambda las: las.set_zRx(100.0), RuntimeError, LASER_R, laser_record),
    "LaserBeam.set_zRy": (laser, lambda las: las.set_zRy(100.0), RuntimeError, LASER_R, laser_record),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_refused_call_raises_and_changes_nothing(name):
    make, call, kind, text, record = CASES[name]
    obj = make()
    before = record(obj) if record else None
    with pytest.raises(kind) as error:
        call(obj)
    assert text in str(error.value)
    if record:
        np.testing.assert_equal(record(obj), before)


@pytest.mark.parametrize("frequency", [math.inf, -math.inf, math.nan])
@pytest.mark.parametrize("make", [bunch, bunch_t])
def test_a_dst_file_needs_a_finite_frequency(tmp_path, make, frequency):
    # A frequency of 0 keeps its answer False (test_bunch6d.py); no RF phase
    # can be computed for one that is not a number.
    name = tmp_path / "b.dst"
    b = make()
    before = np.array(b.get_phase_space())
    with pytest.raises(ValueError, match="frequency must be a finite number, not"):
        b.save_as_dst_file(str(name), frequency)
    assert not name.exists()
    np.testing.assert_array_equal(np.array(b.get_phase_space()), before)


# Places where no snapshot can be written (first is the name of the first
# snapshot file): a folder that does not exist, a name that is a folder, and
# a full disk (the first file is a link to /dev/full, which takes the file
# open and refuses every write); the text of the OSError, plain and with
# gzip.
def missing_folder(tmp_path, first):
    return str(tmp_path / "no such folder" / "w"), ("cannot open output file", "cannot open output file")


def name_taken_by_a_folder(tmp_path, first):
    (tmp_path / first).mkdir()
    return str(tmp_path / "w"), ("cannot open output file", "cannot open output file")


def full_disk(tmp_path, first):
    if not os.path.exists("/dev/full"):
        pytest.skip("this system has no /dev/full")
    (tmp_path / first).symlink_to("/dev/full")
    return str(tmp_path / "w"), ("cannot write output file", "gzip exited with status")


def read_only_folder(tmp_path, first):
    if os.geteuid() == 0:
        pytest.skip("the superuser writes into read-only folders")
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o500)
    return str(folder / "w"), ("cannot open output file", "cannot open output file")


@pytest.mark.parametrize("gzip", [False, True], ids=["text", "gzip"])
@pytest.mark.parametrize("place", [missing_folder, name_taken_by_a_folder, full_disk, read_only_folder])
def test_a_volume_run_whose_snapshots_cannot_be_written_raises_oserror(tmp_path, place, gzip):
    basename, texts = place(tmp_path, "w.00000000.txt" + (".gz" if gzip else ""))
    text = texts[gzip]
    V = volume_of_drift()
    V.wp_basename, V.wp_gzip = basename, gzip
    V.wp_dt_mm, V.dt_mm, V.t_max_mm = 200.0, 10.0, 1000.0
    b = bunch_t()
    before = np.array(b.get_phase_space("%X %Px %Y %Py %Z %Pz"))
    with pytest.raises(OSError, match=text):
        V.track(b)
    np.testing.assert_array_equal(np.array(b.get_phase_space("%X %Px %Y %Py %Z %Pz")), before)
    assert V.size() == 1


def test_a_volume_run_with_a_writable_place_keeps_every_snapshot(tmp_path):
    # The same run as above, where it can write: one file per 200 mm/c from
    # t = 0 to 1000 mm/c (six), and no exception.
    V = volume_of_drift()
    V.wp_basename = str(tmp_path / "w")
    V.wp_dt_mm, V.dt_mm, V.t_max_mm = 200.0, 10.0, 1000.0
    V.track(bunch_t())
    assert sorted(os.listdir(tmp_path)) == ["w.%08d.txt" % k for k in range(6)]
