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


FIFO_SCRIPT = """
import os, sys, threading
import numpy as np
import Zelvo
folder = sys.argv[1]
M = np.ones((3, 6)); M[:, 5] = 100.0
bunch = Zelvo.Bunch6d(Zelvo.electronmass, 1.0, -1.0, M)
bunch_t = Zelvo.Bunch6dT(Zelvo.electronmass, 1.0, -1.0, M)
for i, (what, call) in enumerate(SAVES):
    name = os.path.join(folder, "fifo%d" % i)
    os.mkfifo(name)
    print("unread", i, eval(call), flush=True)
    # With a reader the FIFO gets what a file gets.
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(fd, True)
    chunks, saved = [], threading.Event()
    def read():
        # Before the writer opens, and after it closed, a FIFO reads empty.
        while True:
            finished = saved.is_set()
            chunk = os.read(fd, 65536)
            if chunk:
                chunks.append(chunk)
            elif finished:
                break
            else:
                saved.wait(0.01)
    reader = threading.Thread(target=read)
    reader.start()
    result = eval(call)
    saved.set()
    reader.join()
    os.close(fd)
    name = os.path.join(folder, "file%d" % i)
    eval(call)
    print("read", i, result, b"".join(chunks) == open(name, "rb").read(), flush=True)
os.mkfifo(os.path.join(folder, "unwritten"))
print("load", Zelvo.Bunch6d().load(os.path.join(folder, "unwritten")), flush=True)
"""


# A FIFO that no process reads is refused at once instead of waiting for a
# reader that may never come; one that a process reads is written like a
# file, and one that nobody writes loads as an empty (damaged) file.
def test_a_fifo_is_written_only_while_a_process_reads_it(tmp_path, fresh_python):
    result = fresh_python(f"SAVES = {list(SAVES.items())!r}\n" +
                          FIFO_SCRIPT.replace("sys.argv[1]", repr(str(tmp_path))), timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for i in range(len(SAVES)):
        assert f"unread {i} False" in lines, list(SAVES)[i]
        assert f"read {i} True True" in lines, list(SAVES)[i]
    assert result.stderr.count("it is a FIFO that no process reads") == len(SAVES)
    assert lines[-1] == "load False"
