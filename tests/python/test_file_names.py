"""A file name holding a NUL character is refused with ValueError "embedded
null byte", as Python's own file functions refuse it, by every call that
takes a file name: the core would see the name cut at the NUL and read or
write another file.  Runs in a child interpreter (in a scratch folder)."""

import textwrap

import pytest

from conftest import run_python

CALLS = {
    "Bunch6d.save": "Zelvo.Bunch6d(3).save(name)",
    "Bunch6d.load": "Zelvo.Bunch6d(3).load(name)",
    "Bunch6d.save_as_dst_file": "Zelvo.Bunch6d(3).save_as_dst_file(name, 1.0)",
    "Bunch6d.save_as_sdds_file": "Zelvo.Bunch6d(3).save_as_sdds_file(name)",
    "Bunch6d(filename)": "Zelvo.Bunch6d(name)",
    "Bunch6dT.save": "Zelvo.Bunch6dT(3).save(name)",
    "Bunch6dT.load": "Zelvo.Bunch6dT(3).load(name)",
    "Bunch6dT.save_as_dst_file": "Zelvo.Bunch6dT(3).save_as_dst_file(name, 1.0)",
    "Bunch6dT.save_as_sdds_file": "Zelvo.Bunch6dT(3).save_as_sdds_file(name)",
    "Bunch6dT(filename)": "Zelvo.Bunch6dT(name)",
    "Beam.save": "Zelvo.Beam(Zelvo.Bunch6d(3)).save(name)",
    "Beam.load": "Zelvo.Beam().load(name)",
    "BeamT.save": "Zelvo.BeamT(Zelvo.Bunch6dT(3)).save(name)",
    "BeamT.load": "Zelvo.BeamT().load(name)",
    "Lattice(twiss_file)": "Zelvo.Lattice(name)",
    "TransferLine(file)": "Zelvo.TransferLine(name)",
    "TransferLine(file, P)": "Zelvo.TransferLine(name, 100.0)",
    "Volume.wp_basename": "setattr(Zelvo.Volume(), 'wp_basename', name)",
}


@pytest.mark.parametrize("label", sorted(CALLS))
def test_a_file_name_with_a_nul_is_refused(label, tmp_path):
    # A file 'nul' exists (a saved bunch of 5 particles): neither written
    # over nor read through 'nul\0...'; nothing else is written.
    done = run_python(textwrap.dedent("""
        import os
        import Zelvo
        os.chdir(%r)
        Zelvo.Bunch6d(5).save("nul")
        before = open("nul", "rb").read()
        for name in ("nul\\x00tail.dat", "nul\\x00junk", "\\x00"):
            try:
                %s
                print("no error")
            except ValueError as error:
                print("ValueError:", error)
        print(open("nul", "rb").read() == before, sorted(os.listdir(".")))
    """ % (str(tmp_path), CALLS[label])), timeout=60)
    assert done.returncode == 0, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    assert done.stdout.split("\n")[:4] == ["ValueError: embedded null byte"] * 3 + ["True ['nul']"]


def test_other_texts_keep_their_nul():
    # Names are texts, not file names: stored whole.
    done = run_python("import Zelvo\nd = Zelvo.Drift(1.0)\nd.set_name('a\\x00b')\nprint(repr(d.get_name()))")
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == repr("a\x00b")
