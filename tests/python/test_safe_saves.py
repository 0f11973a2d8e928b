"""A save that fails (a full disk, a file-size limit) returns False and leaves
the file that was there, with no partial file beside it: every save writes a
temporary file and renames it over the target once complete.  The size limit
is a process-wide setting, so the failing saves run in a child interpreter."""

import numpy as np

SAVES = {
    "Bunch6d.save": "bunch.save(name)",
    "Bunch6dT.save": "bunch_t.save(name)",
    "Beam.save": "Zelvo.Beam(3, bunch, 1.0).save(name)",
    "BeamT.save": "Zelvo.BeamT(3, bunch_t, 1.0).save(name)",
    "Bunch6d SDDS": "bunch.save_as_sdds_file(name)",
    "Bunch6d SDDS with description": "bunch.save_as_sdds_file(name, 'the end of the linac')",
    "Bunch6dT SDDS": "bunch_t.save_as_sdds_file(name)",
    "Bunch6dT SDDS with description": "bunch_t.save_as_sdds_file(name, 'at the cathode')",
    "Bunch6d DST": "bunch.save_as_dst_file(name, 750.0)",
    "Bunch6dT DST": "bunch_t.save_as_dst_file(name, 750.0)",
}

SCRIPT = """
import os, resource, sys
import numpy as np
import Zelvo
folder = sys.argv[1]
small = np.ones((2, 6)); small[:, 5] = 100.0
large = np.ones((20000, 6)); large[:, 5] = 100.0
# Good files first, below the limit; then the limit, then the same saves of
# bunches far beyond it.
for size in ("good", "large"):
    M = small if size == "good" else large
    bunch = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
    bunch_t = Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, M)
    if size == "large":
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    for i, (what, call) in enumerate(SAVES):
        name = os.path.join(folder, "file%d" % i)
        print(size, i, eval(call), flush=True)
"""


def test_a_failed_save_keeps_the_old_file(tmp_path, fresh_python):
    result = fresh_python(f"SAVES = {list(SAVES.items())!r}\n" + SCRIPT.replace("sys.argv[1]", repr(str(tmp_path))),
                          timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    names = list(SAVES)
    for i in range(len(names)):
        assert f"good {i} True" in lines, names[i]
        assert f"large {i} False" in lines, names[i]
    assert result.stderr.count("couldn't write file") == len(names)
    # What the good saves wrote is there, and nothing else.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"file{i}" for i in range(len(names)))
    import Zelvo
    small = np.ones((2, 6))
    small[:, 5] = 100.0
    back = Zelvo.Bunch6d()
    assert back.load(str(tmp_path / "file0"))
    np.testing.assert_array_equal(back.get_phase_space("%x %xp %y %yp %t %Pc"), small)
    assert (tmp_path / "file5").read_text().startswith('SDDS1 \n&description text="the end of the linac"')
    assert (tmp_path / "file8").stat().st_size == 31 + 48 * 2  # a DST file of two particles
