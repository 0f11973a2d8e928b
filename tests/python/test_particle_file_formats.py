"""The particle files written for other codes (SDDS and DST): the layouts
the docstrings give, read by the official SDDS library and by the DST byte
layout, and what load says when it is given one of them (Zelvo writes these
formats but does not read them)."""

import math
import struct

import numpy as np
import pytest
import sdds  # the official SDDS library, installed by scripts/setup.sh

import Zelvo

MASS = Zelvo.cvar.protonmass
C = Zelvo.cvar.clight  # m/s


def phase_space(n, seed=3):
    rng = np.random.default_rng(seed)
    M = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 2, n), rng.normal(0, 1, n), rng.normal(0, 2, n),
                         rng.normal(0, 5, n), rng.normal(1000, 10, n)])
    return M


def with_first_lost(bunch):
    """The bunch with its first record (the reference, id 0) lost."""
    n = bunch.size()
    F = np.zeros((n, 3))
    F[0, 0] = math.nan
    bunch.kick(F, 0.0)
    assert bunch.get_ngood() == n - 1
    return bunch


# ---------------------------------------------------------------- load of another format

def sdds_of_ours(path):
    assert Zelvo.Bunch6d(MASS, 1.0, 1.0, phase_space(4)).save_as_sdds_file(path) is True


def dst_of_ours(path):
    assert Zelvo.Bunch6d(MASS, 1.0, 1.0, phase_space(4)).save_as_dst_file(path, 750.0) is True


def sdds_of_the_official_library(path):
    data = sdds.SDDS(7)
    data.defineSimpleColumn("x", data.SDDS_DOUBLE)
    data.setColumnValueList("x", [1.0, 2.0, 3.0], page=1)
    data.mode = data.SDDS_BINARY
    data.save(path)


WRITERS = {"our SDDS": (sdds_of_ours, "an SDDS"), "our DST": (dst_of_ours, "a DST"),
           "binary SDDS of the library": (sdds_of_the_official_library, "an SDDS")}

# Loaded in a child interpreter, as a script loads: in this process the array
# harness's own copy of the core puts a second duplicate-line filter on the
# error stream.
LOADS = """
import numpy as np
import Zelvo
MASS = Zelvo.cvar.protonmass
M = np.column_stack([np.linspace(-1, 1, 3), np.zeros((3, 4)), np.full(3, 1000.0)])
targets = {
    "Bunch6d": Zelvo.Bunch6d(MASS, 1.0, 1.0, M),
    "Bunch6dT": Zelvo.Bunch6dT(MASS, 1.0, 1.0, M),
    "Beam": Zelvo.Beam(2, Zelvo.Bunch6d(MASS, 1.0, 1.0, M), 1.0),
    "BeamT": Zelvo.BeamT(2, Zelvo.Bunch6dT(MASS, 1.0, 1.0, M), 1.0),
}
for name, target in sorted(targets.items()):
    bunches = list(target) if name.startswith("Beam") else [target]
    before = [b.get_phase_space("%N %Q") for b in bunches]
    loaded = [target.load(PATH), target.load(PATH)]
    after = [b.get_phase_space("%N %Q") for b in (list(target) if name.startswith("Beam") else [target])]
    same = len(after) == len(before) and all(np.array_equal(x, y) for x, y in zip(after, before))
    print(name, loaded, same, flush=True)
"""


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_file_of_another_format_is_named_at_every_load(tmp_path, fresh_python, writer):
    write, looks = WRITERS[writer]
    path = str(tmp_path / "particles")
    write(path)
    result = fresh_python(LOADS.replace("PATH", repr(path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["%s [False, False] True" % name
                                          for name in ("Beam", "BeamT", "Bunch6d", "Bunch6dT")]
    # Said at every load, although the error stream drops a line that repeats
    # the one before.
    assert result.stderr == ("error: file '%s' is not a Zelvo file: it looks like %s file, which Zelvo writes "
                             "but does not read; nothing was loaded\n" % (path, looks)) * 8


def test_a_file_that_only_starts_like_a_dst_file_is_damaged(tmp_path, capfd):
    path = str(tmp_path / "particles")
    dst_of_ours(path)
    data = open(path, "rb").read()
    open(path, "wb").write(data[:-1])  # no longer 31 + 48 N bytes
    capfd.readouterr()
    assert Zelvo.Bunch6d().load(path) is False
    assert capfd.readouterr().err == "error: file '%s' is truncated or damaged; nothing was loaded\n" % path


# ---------------------------------------------------------------- DST by its documented layout

def read_dst(path):
    """The DST file by its layout: 0xFD, 'P', int32 N, float64 current,
    float64 frequency [MHz], 'T', N rows of six float64, float64 mass."""
    data = open(path, "rb").read()
    (n,) = struct.unpack("=i", data[2:6])
    assert len(data) == 31 + 48 * n
    assert data[0] == 0xFD and data[1:2] == b"P" and data[22:23] == b"T"
    current, frequency = struct.unpack("=dd", data[6:22])
    rows = np.frombuffer(data[23:23 + 48 * n], dtype="=f8").reshape(n, 6)
    (mass,) = struct.unpack("=d", data[23 + 48 * n:])
    return current, frequency, rows, mass


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
def test_dst_files_hold_the_documented_layout_and_warn_only_where_the_reference_counts(tmp_path, capfd, kind):
    M = phase_space(6)
    bunch = with_first_lost(getattr(Zelvo, kind)(MASS, 1.0, 1.0, M))
    alive = M[1:]
    f = 1497.123456  # MHz
    path = str(tmp_path / "b.dst")
    capfd.readouterr()
    assert bunch.save_as_dst_file(path, f) is True
    err = capfd.readouterr().err
    current, frequency, rows, mass = read_dst(path)
    assert (current, frequency, mass) == (0.0, f, MASS)
    if kind == "Bunch6d":
        # x [mm], xp [mrad], y, yp, t [mm/c], Pc [MeV/c]: the phase is that of
        # the particle's own time, no reference is needed and none is named.
        assert err == ""
        x, xp, y, yp, t, P = alive.T
        K = np.hypot(MASS, P) - MASS
        degrees = np.fmod(f * 1e6 * t / 1e3 / C * 360, 360)
    else:
        # X [mm], Px [MeV/c], Y, Py, Z [mm], Pz: the phase is that of the time
        # by which a particle leads the reference, here the centroid of the
        # alive particles.
        assert err == ("warning: as the beam's first particle was lost, Bunch6dT::save_as_dst_file() will use the "
                       "beam centroid as reference particle.\n")
        x, Px, y, Py, Z, Pz = alive.T
        xp, yp = 1000 * Px / Pz, 1000 * Py / Pz
        E = np.sqrt(MASS**2 + Px**2 + Py**2 + Pz**2)
        K = E - MASS
        lead = -(Z - Z.mean()) / (Pz / E)  # mm/c
        degrees = np.fmod(lead / 1e3 / C * f * 1e6 * 360, 360)
    expected = np.column_stack([x / 10, xp / 1e3, y / 10, yp / 1e3, degrees * np.pi / 180, K])
    np.testing.assert_allclose(rows, expected, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------- SDDS of a time-based bunch

def test_sdds_file_of_a_time_based_bunch_is_read_back_by_the_official_library(tmp_path):
    M = phase_space(20)
    bunch = Zelvo.Bunch6dT(MASS, 1e9, -1.0, M)
    bunch.drift(30.0)  # the bunch time t = 30 mm/c
    path = str(tmp_path / "bunch_t.sdds")
    assert bunch.save_as_sdds_file(path, "time-based") is True
    data = sdds.SDDS(8)
    data.load(path)
    names = ["x", "xp", "y", "yp", "z", "E", "t", "px", "py", "pz", "p", "ID"]
    assert data.columnName == names
    units = {name: definition[1] for name, definition in zip(data.columnName, data.columnDefinition)}
    assert units == {"x": "mm", "xp": "mrad", "y": "mm", "yp": "mrad", "z": "mm", "E": "MeV", "t": "s",
                     "px": "MeV/c", "py": "MeV/c", "pz": "MeV/c", "p": "MeV/c", "ID": ""}
    columns = {name: np.array(data.columnData[k][0]) for k, name in enumerate(names)}
    X0, Px, Y0, Py, Z0, Pz = M.T
    P = np.sqrt(Px**2 + Py**2 + Pz**2)
    E = np.hypot(MASS, P)
    X, Y, Z = X0 + 30.0 * Px / E, Y0 + 30.0 * Py / E, Z0 + 30.0 * Pz / E  # straight lines for 30 mm/c
    expected = {"x": X, "xp": 1000 * Px / Pz, "y": Y, "yp": 1000 * Py / Pz, "z": Z, "E": E,
                "t": np.full(20, 30.0 / 1e3 / C), "px": Px, "py": Py, "pz": Pz, "p": P, "ID": np.arange(20.0)}
    for name, values in expected.items():
        # The file holds ten significant digits.
        np.testing.assert_allclose(columns[name], values, rtol=2e-9, atol=1e-12, err_msg=name)
    parameters = dict(zip(data.parameterName, (v[0] for v in data.parameterData)))
    parameter_units = {name: definition[1] for name, definition in zip(data.parameterName, data.parameterDefinition)}
    assert {k: parameter_units[k] for k in ("t0", "z0", "p0", "Q")} == {"t0": "ns", "z0": "m", "p0": "MeV/c",
                                                                         "Q": "nC"}
    assert parameters["t0"] == pytest.approx(30.0 / 1e3 / C * 1e9, rel=1e-9)
    assert parameters["z0"] == pytest.approx(Z[0] / 1e3, rel=1e-9)  # the reference: the record of id 0
    assert parameters["p0"] == pytest.approx(P[0], rel=1e-9)
    assert parameters["Q"] == pytest.approx(-1e9 * 1.602176634e-10, rel=1e-8)
