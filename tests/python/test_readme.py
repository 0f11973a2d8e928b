"""Every Python block of README.md runs as it is written, each in a fresh
interpreter in an empty folder, so that the README cannot drift from the
module.

A block meant as a fragment of a larger script is marked by an HTML comment
right above it that holds the lines completing it (they are not shown when
the README is rendered):

    <!-- fragment
    import Zelvo
    lattice = Zelvo.Lattice()
    -->
    ```python
    lattice.append(Zelvo.Drift(1.0))
    ```
"""

import re
import textwrap

import pytest

from conftest import ROOT, run_python

BLOCK = re.compile(r"(?:^[ \t]*<!--[ \t]*fragment[ \t]*\n(?P<prelude>.*?)^[ \t]*-->[ \t]*\n)?"
                   r"^(?P<indent>[ \t]*)```python[ \t]*\n(?P<code>.*?)^(?P=indent)```[ \t]*$",
                   re.MULTILINE | re.DOTALL)


def readme_blocks():
    text = (ROOT / "README.md").read_text()
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        prelude = textwrap.dedent(match.group("prelude") or "")
        blocks.append(pytest.param(prelude + textwrap.dedent(match.group("code")), id="line%d" % line))
    return blocks


BLOCKS = readme_blocks()


def test_the_readme_has_python_blocks():
    # The pattern still finds the blocks: a change of the README's fences
    # must not leave this test running nothing.
    assert len(BLOCKS) >= 3


@pytest.mark.parametrize("code", BLOCKS)
def test_readme_block_runs(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = run_python(code, timeout=300)
    assert result.returncode == 0, "the README block failed:\n%s\n%s" % (code, result.stderr)
    assert "Traceback" not in result.stderr
