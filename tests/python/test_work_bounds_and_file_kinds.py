"""Work sized by one argument or by a file, as a script meets it: sizes the
machine cannot hold raise MemoryError at once, endless sources stop as
damaged files, files of one container kind are refused by another, and DST
files need a finite frequency.  Cases that would exhaust the memory before
these mends run in child interpreters with a time-out and an address-space
limit."""

import os

import numpy as np
import pytest

import Zelvo

LIMIT = """
import resource, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import Zelvo
"""


@pytest.mark.parametrize(
    "call",
    [
        "Zelvo.Beam(2**31, Zelvo.Bunch6d(3), 1.0)",
        "Zelvo.BeamT(2**31, Zelvo.Bunch6dT(3), 1.0)",
        "beam.append(2**31, Zelvo.Bunch6d(3), 1.0)",
        "beam_t.append(2**40, Zelvo.Bunch6dT(3), 1.0)",
    ],
)
def test_trains_beyond_memory_raise_memory_error_at_once_and_change_nothing(fresh_python, call):
    code = LIMIT + f"""
beam = Zelvo.Beam(2, Zelvo.Bunch6d(3), 1.0)
beam_t = Zelvo.BeamT(2, Zelvo.Bunch6dT(3), 1.0)
start = time.monotonic()
try:
    {call}
except MemoryError:
    print("MemoryError", time.monotonic() - start, len(beam), len(beam_t))
"""
    result = fresh_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    word, seconds, n, n_t = result.stdout.split()
    assert word == "MemoryError"
    assert float(seconds) < 1.0  # refused from the count, not after growing
    assert (n, n_t) == ("2", "2")
    assert "of memory of this machine" in result.stderr


@pytest.mark.parametrize("make", [Zelvo.Bunch6d, Zelvo.Bunch6dT])
def test_bunches_of_more_particles_than_memory_raise_memory_error(capfd, make):
    with pytest.raises(MemoryError):
        make(2**62)
    assert "of memory of this machine" in capfd.readouterr().err
    bunch = make(3)
    with pytest.raises(MemoryError):
        bunch.resize(2**61)
    assert len(bunch) == 3


@pytest.mark.parametrize("device", ["/dev/urandom", "/dev/zero"])
@pytest.mark.parametrize("kind", ["Bunch6d(3)", "Bunch6dT(3)", "Beam(2, Zelvo.Bunch6d(1), 1.0)",
                                  "BeamT(2, Zelvo.Bunch6dT(1), 1.0)"])
def test_loading_an_endless_device_stops_as_a_damaged_file(fresh_python, device, kind):
    if not os.access(device, os.R_OK):
        pytest.skip(f"no {device}")
    code = LIMIT + f"""
target = Zelvo.{kind}
print(target.load("{device}"), len(target))
"""
    result = fresh_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "3" if "Bunch" in kind.split("(")[0] else "2"]
    assert f"file '{device}' is truncated or damaged; nothing was loaded" in result.stderr


def bunch6d():
    M = np.column_stack([np.linspace(-1, 1, 4), np.full(4, 0.5), np.zeros(4), np.zeros(4), np.arange(4.0),
                         np.full(4, 100.0), np.full(4, 938.272), np.ones(4)])
    return Zelvo.Bunch6d(M, 2.0)


def bunch6dt():
    M = np.column_stack([np.linspace(-1, 1, 4), np.zeros(4), np.zeros(4), np.zeros(4), np.arange(4.0),
                         np.full(4, 100.0), np.full(4, 938.272), np.ones(4)])
    return Zelvo.Bunch6dT(M)


# A bunch record (position, coasting length, particle count) and a beam record
# (bunch count, then bunch records) differ in layout, so a file of one is
# refused by the other, as such, with the target unchanged; a file that is
# neither (one cut short) is damaged.  (The s-based and the time-based
# records share one layout and cannot be told apart.)
BEAM_FILE = "holds a beam, not a bunch"
BUNCH_FILE = "holds a bunch, not a beam"
DAMAGED = "is truncated or damaged"


@pytest.mark.parametrize(
    "saved, cut, target, size, reason",
    [
        ("Zelvo.Beam(3, bunch6d(), 1.0)", 0, "bunch6d()", 4, BEAM_FILE),
        ("Zelvo.Beam(1, bunch6d(), 1.0)", 0, "bunch6dt()", 4, BEAM_FILE),
        ("Zelvo.BeamT(0, bunch6dt(), 1.0)", 0, "bunch6dt()", 4, BEAM_FILE),
        ("bunch6d()", 0, "Zelvo.Beam(2, bunch6d(), 1.0)", 2, BUNCH_FILE),
        ("bunch6dt()", 0, "Zelvo.BeamT(2, bunch6dt(), 1.0)", 2, BUNCH_FILE),
        ("Zelvo.Bunch6d()", 0, "Zelvo.BeamT(2, bunch6dt(), 1.0)", 2, BUNCH_FILE),
        ("Zelvo.Beam(3, bunch6d(), 1.0)", 1, "bunch6d()", 4, DAMAGED),
        ("bunch6d()", 1, "Zelvo.Beam(2, bunch6d(), 1.0)", 2, DAMAGED),
    ],
)
def test_a_file_of_the_other_container_kind_is_refused(tmp_path, capfd, saved, cut, target, size, reason):
    name = str(tmp_path / "file")
    assert eval(saved).save(name)
    if cut:
        data = open(name, "rb").read()
        open(name, "wb").write(data[:-cut])
    obj = eval(target)
    columns = "%X %t" if "BeamT" in target else "%x %t"
    before = [np.array(b.get_phase_space(columns)) for b in obj] if "Beam" in target else None
    capfd.readouterr()
    assert obj.load(name) is False
    assert f"file '{name}' {reason}; nothing was loaded" in capfd.readouterr().err
    assert len(obj) == size
    if before is not None:
        for b, m in zip(obj, before):
            np.testing.assert_array_equal(np.array(b.get_phase_space(columns)), m)


# 0 answers False; a frequency that is no finite number raises ValueError
# (test_errors_raise.py).
@pytest.mark.parametrize("frequency", [float("nan"), float("inf"), -float("inf"), 0.0])
@pytest.mark.parametrize("make", [bunch6d, bunch6dt])
def test_dst_files_need_a_finite_nonzero_frequency(tmp_path, capfd, make, frequency):
    name = tmp_path / "b.dst"
    if frequency == 0:
        assert make().save_as_dst_file(str(name), frequency) is False
    else:
        with pytest.raises(ValueError, match="frequency must be a finite number"):
            make().save_as_dst_file(str(name), frequency)
    assert "frequency must be" in capfd.readouterr().err
    assert not name.exists()
