"""The examples run as scripts, with matplotlib absent (no picture, no error)
and present (a PNG), and what they print agrees with the physics they state,
computed here from closed forms."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import brentq

from conftest import BUILD_PYTHON, ROOT

EXAMPLES = ROOT / "examples"

# An import blocker for the "absent" runs: matplotlib cannot be imported.
BLOCKER = '''import sys
class _NoMatplotlib:
    def find_spec(self, name, path=None, target=None):
        if name == "matplotlib" or name.startswith("matplotlib."):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None
sys.meta_path.insert(0, _NoMatplotlib())
'''


def run(example, tmp_path, matplotlib):
    site = tmp_path / "site"
    site.mkdir()
    path = [str(BUILD_PYTHON)]
    if not matplotlib:
        (site / "sitecustomize.py").write_text(BLOCKER)
        path.insert(0, str(site))
    env = dict(os.environ, ZELVO_NOSPLASH="1", ZELVO_NO_UPDATE_CHECK="1", MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join(path + [os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, str(EXAMPLES / example)], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    picture = tmp_path / example.replace(".py", ".png")
    if matplotlib:
        assert "wrote %s" % picture.name in result.stdout
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert "matplotlib is not installed: no picture" in result.stdout
        assert not picture.exists()
    return result.stdout


def numbers(line):
    return [float(x) for x in re.findall(r"[-+]?\d+\.?\d*(?:e[-+]?\d+)?", line)]


def line_of(out, start):
    (line,) = [l for l in out.splitlines() if l.startswith(start)]
    return line


@pytest.fixture(params=[False, True], ids=["without matplotlib", "with matplotlib"])
def matplotlib(request):
    if request.param:
        pytest.importorskip("matplotlib")
    return request.param


def thick_lens(K, L):
    k = np.sqrt(abs(K))
    if K > 0:
        return np.array([[np.cos(k * L), np.sin(k * L) / k], [-k * np.sin(k * L), np.cos(k * L)]])
    return np.array([[np.cosh(k * L), np.sinh(k * L) / k], [k * np.sinh(k * L), np.cosh(k * L)]])


def test_fodo_lattice(tmp_path, matplotlib):
    out = run("fodo_lattice.py", tmp_path, matplotlib)
    K1, Lq, Ld, P, m = 2.0, 0.2, 0.8, 100.0, 938.2720813
    O = np.array([[1.0, Ld], [0.0, 1.0]])
    expected = []
    for K in (K1, -K1):  # x sees QF first, y QD first
        M = O @ thick_lens(-K, Lq) @ O @ thick_lens(K, Lq)
        cos_mu = np.trace(M) / 2
        sin_mu = np.sign(M[0, 1]) * np.sqrt(1 - cos_mu ** 2)
        expected += [np.degrees(np.arccos(cos_mu)), M[0, 1] / sin_mu, (M[0, 0] - M[1, 1]) / (2 * sin_mu)]
    mu_x, mu_y = numbers(line_of(out, "cell phase advance"))
    beta_x, alpha_x, beta_y, alpha_y = numbers(line_of(out, "matched Twiss").split(":")[1])
    np.testing.assert_allclose([mu_x, beta_x, alpha_x, mu_y, beta_y, alpha_y], expected, rtol=1e-5)
    eps = 1.0 / (P / m)  # mm mrad
    sigma = numbers(line_of(out, "expected rms size"))[0]
    assert sigma == pytest.approx(np.sqrt(eps * expected[1]), rel=1e-5)
    # Matched: every cell end within the statistical spread of 4000 particles.
    sx = numbers(line_of(out, "sigma_x at the cell ends").split(":")[1])
    sy = numbers(line_of(out, "sigma_y at the cell ends").split(":")[1])
    assert len(sx) == len(sy) == 10
    np.testing.assert_allclose(sx, np.sqrt(eps * expected[1]), rtol=0.04)
    np.testing.assert_allclose(sy, np.sqrt(eps * expected[4]), rtol=0.04)
    assert numbers(line_of(out, "transmission"))[0] == 1.0


def test_orbit_correction(tmp_path, matplotlib):
    out = run("orbit_correction.py", tmp_path, matplotlib)
    before = numbers(line_of(out, "rms orbit before"))
    after = numbers(line_of(out, "rms orbit after"))
    assert min(before) > 0.05 and max(after) < 0.01 * min(before)
    R11 = numbers(line_of(out, "monitor 1 response").split("R =")[1])[0]
    d, P = 0.4, 100.0
    assert R11 == pytest.approx(1000 * d * 0.299792458 / P, rel=1e-5)  # kick 0.29979 hx/P rad seen d m away
    largest, smallest = numbers(line_of(out, "response matrix").split("values")[1])[:2]
    assert largest > 0 and smallest > 1e-12 * largest  # no singular value at 0


def test_rf_linac(tmp_path, matplotlib):
    out = run("rf_linac.py", tmp_path, matplotlib)
    f, E0, ncav = 1.3e9, 20e6, 4
    L = 299792458.0 / f / 2
    T = 2 / np.pi  # sin(x)/x at x = pi L/lambda = pi/2
    crest = numbers(line_of(out, "energy gain on crest").split(":")[1])[0]
    # The cavities' axis field is E0; beta = 1 - 1.3e-5 at 100 MeV/c lowers T by about as much.
    assert crest == pytest.approx(ncav * E0 * L * T / 1e6, rel=3e-5)
    rows = [numbers(l) for l in out.splitlines() if re.match(r"^\s+-?\d+\.\d\s", l)]
    assert len(rows) == 5
    for phase, gain, _ in rows:
        assert gain == pytest.approx(crest * np.cos(np.radians(phase)), abs=1e-4 * crest)


def test_volume_space_charge(tmp_path, matplotlib):
    out = run("volume_space_charge.py", tmp_path, matplotlib)
    R0, N = 1.0, 1e-12 / 1.602176634e-19  # mm, electrons in 1 pC
    k = 2.8179403262e-12 * N  # classical electron radius times N, mm
    tau = np.sqrt(R0 ** 3 / (2 * k))
    t_of = lambda x: tau * (np.sqrt(x * (x - 1)) + np.log(np.sqrt(x) + np.sqrt(x - 1)))
    rows = [numbers(l) for l in out.splitlines() if re.match(r"^\s+\d+\.\d\s", l)]
    assert len(rows) == 6
    for t, sx, sy, sz, _ in rows:
        R = R0 * brentq(lambda x: t_of(x) - t, 1.0, 100.0)
        np.testing.assert_allclose([sx, sy, sz], R / np.sqrt(5), rtol=0.02)  # 2000 particles
    assert rows[-1][0] == 600.0 and rows[-1][1] > 2.5 * R0 / np.sqrt(5)


@pytest.mark.parametrize("matplotlib", [False, True], ids=["no-matplotlib", "matplotlib"])
def test_quickstart(tmp_path, matplotlib):
    if matplotlib:
        pytest.importorskip("matplotlib")
    out = run("quickstart.py", tmp_path, matplotlib)
    rows = [numbers(l) for l in out.splitlines() if re.match(r"^\s+\d+\.\d\d\s", l)]
    assert [S for S, _, _ in rows] == [0, 1, 2, 3, 4]
    # A drift maps x to x + s x' exactly, so the size is the closed form of
    # the bunch's own moments at s = 0, to the printed digits.
    for S, measured, expected in rows:
        assert measured == pytest.approx(expected, abs=1.5e-4)