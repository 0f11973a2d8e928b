"""Import of the module: banner, thread count from the environment, version
check against a local package index."""

import http.server
import json
import socket
import threading

import pytest

import Zelvo
from conftest import run_python

MAX_THREADS = Zelvo.cvar.max_number_of_threads


@pytest.mark.parametrize(
    "env, shown",
    [
        ({}, True),
        ({"ZELVO_NOSPLASH": ""}, False),
        ({"ZELVO_NO_SPLASH": ""}, False),
        ({"ZELVO_NO_SPLASH": "0"}, False),
    ],
)
def test_banner(env, shown):
    result = run_python("import Zelvo", env, remove=("ZELVO_NOSPLASH", "ZELVO_NO_SPLASH"))
    assert result.returncode == 0, result.stderr
    if shown:
        assert result.stdout.startswith("\nZelvo, version %s\n\n" % Zelvo.ZELVO_VERSION)
        assert "Zelvo was compiled with GSL-" in result.stdout
        assert result.stdout.endswith("\n\n")
        assert "Author and contact:\n" in result.stdout
    else:
        assert result.stdout == ""


def thread_cases():
    n = MAX_THREADS
    cases = [("0", n), ("-2", n), (str(n), n), (str(n + 4), n), ("letters", n), ("", n)]
    if n > 1:
        cases += [("  1abc", 1), ("+1", 1)]
    if n > 3:
        cases += [("  3x", 3), ("+2", 2)]
    return cases


@pytest.mark.parametrize("value, expected", thread_cases())
def test_thread_count_from_environment(value, expected):
    result = run_python(
        "import Zelvo; print(Zelvo.cvar.number_of_threads, Zelvo.cvar.max_number_of_threads)",
        {"ZELVO_NUMBER_OF_THREADS": value},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(expected), str(MAX_THREADS)]


class Index(http.server.BaseHTTPRequestHandler):
    """A package index that answers every request with `status` and `body`."""

    status = 200
    body = b""
    content_type = "application/json"
    paths = []
    agents = []

    def do_GET(self):
        Index.paths.append(self.path)
        Index.agents.append(self.headers.get("User-Agent"))
        self.send_response(self.status)
        self.send_header("Content-Type", self.content_type)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def index():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Index)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    Index.paths.clear()
    Index.agents.clear()
    Index.status = 200
    yield server
    server.shutdown()
    server.server_close()


def newer(version):
    parts = [int(p) for p in version.split(".")]
    parts[-1] += 1
    return ".".join(str(p) for p in parts)


def older(version):
    return "0.0.0" if version != "0.0.0" else version


def import_with_check(url):
    return run_python(
        "import Zelvo; print('imported')",
        {"ZELVO_PACKAGE_INDEX_URL": url, "ZELVO_NO_UPDATE_CHECK": "0"},
        remove=(),
    )


VERSION = Zelvo.ZELVO_VERSION


@pytest.mark.parametrize(
    "status, body, stdout_has",
    [
        (200, json.dumps({"info": {"version": VERSION}}), None),
        (200, json.dumps({"info": {"version": newer(VERSION)}}),
         "[Info] New Zelvo version available: %s (you have %s).\n"
         "To update, run:\n    pip install --upgrade Zelvo\n\n" % (newer(VERSION), VERSION)),
        (200, json.dumps({"info": {"version": older(VERSION)}}), None),
        # No update information, and nothing said: the index's answer for a
        # package it does not list, other statuses, bodies that name no release.
        (404, "", None),
        (404, json.dumps({"message": "Not Found"}), None),
        (503, "<html><body>Service Unavailable</body></html>", None),
        (200, "", None),
        (200, "<html><body>Not Found</body></html>", None),
        (200, json.dumps({"releases": {}}), None),
        (200, json.dumps({"info": {"version": "latest"}}), None),
        # A newer release behind an error status is not believed.
        (500, json.dumps({"info": {"version": newer(VERSION)}}), None),
    ],
    ids=["same", "newer", "older", "404-empty", "404-json", "503-html", "empty", "html", "no-info",
         "not-a-release", "500-newer"],
)
def test_version_check(index, status, body, stdout_has):
    Index.status = status
    Index.body = body.encode()
    url = "http://127.0.0.1:%d/pypi/" % index.server_address[1]
    result = import_with_check(url)
    assert result.returncode == 0, result.stderr
    assert Index.paths == ["/pypi/Zelvo/json"]
    assert Index.agents == ["Zelvo Updater/1.0"]
    assert result.stdout.replace("imported\n", "") == (stdout_has or "")
    assert result.stderr == ""


class Endless(http.server.BaseHTTPRequestHandler):
    """An index whose 200 reply never ends (no length, a megabyte of JSON
    text after another), until the client goes."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        block = b'{"info": {"version": "' + b"9" * (1 << 20)
        try:
            while True:
                self.wfile.write(block)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def test_an_endless_reply_does_not_stop_the_import_under_a_memory_limit():
    # 1.5 GB of address space: the import fits; the reply, collected whole,
    # would not (before: std::bad_alloc through libcurl ended the process).
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endless)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        result = run_python(
            "import resource\n"
            "resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
            "import Zelvo; print('imported')",
            {"ZELVO_PACKAGE_INDEX_URL": "http://127.0.0.1:%d/pypi/" % server.server_address[1],
             "ZELVO_NO_UPDATE_CHECK": "0"}, timeout=120)
    finally:
        server.shutdown()
        server.server_close()
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == "imported\n"
    assert result.stderr == ""


def test_version_check_unreachable_index():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    result = import_with_check("http://127.0.0.1:%d/pypi/" % port)
    assert result.returncode == 0
    assert result.stdout == "imported\n"
    assert result.stderr == ""


def test_version_check_refuses_other_protocols(tmp_path):
    (tmp_path / "Zelvo").mkdir()
    (tmp_path / "Zelvo" / "json").write_text(json.dumps({"info": {"version": "999.0.0"}}))
    result = import_with_check("file://%s/" % tmp_path)
    assert result.returncode == 0
    assert result.stdout == "imported\n"
    assert result.stderr == ""


@pytest.mark.parametrize("raised, caught, text", [
    # A broken NumPy: an ImportError that names NumPy's own error.
    ("ImportError('numpy is broken here')", "ImportError",
     "Zelvo cannot import NumPy's array interface (NumPy 1.25 or later is needed): ImportError: numpy is broken here"),
    ("RuntimeError('module compiled against another ABI')", "ImportError",
     "Zelvo cannot import NumPy's array interface (NumPy 1.25 or later is needed): RuntimeError: module compiled "
     "against another ABI"),
    # Ctrl-C or no memory while NumPy loads: the real cause, as it is.
    ("KeyboardInterrupt()", "KeyboardInterrupt", ""),
    ("MemoryError('no room for numpy')", "MemoryError", "no room for numpy"),
], ids=["ImportError", "RuntimeError", "KeyboardInterrupt", "MemoryError"])
def test_a_failed_import_of_numpy_names_its_cause(tmp_path, raised, caught, text):
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise %s\n" % raised)
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "try:\n    import Zelvo\nexcept BaseException as e:\n"
        "    print(type(e).__name__, type(e.__cause__).__name__)\n    print(e)\n"
        % str(tmp_path)
    )
    result = run_python(code, remove=("ZELVO_NOSPLASH",))
    assert result.returncode == 0, result.stderr
    cause = raised.split("(")[0] if caught == "ImportError" else "NoneType"
    assert result.stdout == "%s %s\n%s\n" % (caught, cause, text)  # and no banner
