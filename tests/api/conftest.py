"""Fixtures for the black-box tests: start the real binary, reach the Engine.

    def test_index(server):
        srv = server({"BERTH_KEEPER_BASE_PATH": "/"})
        assert requests.get(srv.url("/")).status_code == 200

The server runs with a clean environment: PATH, HOME, DOCKER_HOST (and TZ)
from the test run, BERTH_KEEPER_ADDR on a free loopback port and
BERTH_KEEPER_STATIC_ROOT at a small stand-in front end (index.html,
assets/app.css, desktop-entry.js; the real one is a Node.js build these tests
do not need), then the given variables (a value of None removes a variable).
"""

import http.client
import json
import os
import pathlib
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

from dockerapi import Cleanup, wait_for
from fakehost import FakeHost

REPO = pathlib.Path(__file__).resolve().parents[2]
START_TIMEOUT = 15.0
# The binary is built with a sanitizer (scripts/run-tests: AddressSanitizer
# with UndefinedBehaviorSanitizer, or ThreadSanitizer): its memory figures are
# the sanitizer's, it runs slower, and any report it prints fails the test.
ASAN = os.environ.get("BK_ASAN") == "1" or os.environ.get("BK_TSAN") == "1"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ThreadSanitizer: ",
                     "runtime error: ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=5.0, interval=0.02, what="condition"):
    """Polls predicate until it returns a true value (returned) or fails the test."""
    return wait_for(predicate, timeout, interval, what)


class Server:
    """A running berth-keeper process."""

    def __init__(self, proc, port, stdout_path, stderr_path, env):
        self.proc = proc
        self.port = port
        self.env = env
        self.base = f"http://127.0.0.1:{port}"
        self._stdout_path = stdout_path
        self._stderr_path = stderr_path

    @property
    def pid(self):
        return self.proc.pid

    def url(self, path="/"):
        if not path.startswith("/"):
            path = "/" + path
        return self.base + path

    def stdout_text(self):
        return self._stdout_path.read_text(errors="replace")

    def stderr_text(self):
        return self._stderr_path.read_text(errors="replace")

    def wait_for_stderr(self, text, timeout=5.0):
        """Waits until the standard error contains text; returns it all."""
        return wait_until(lambda: text in self.stderr_text() and self.stderr_text(),
                          timeout, what=f"{text!r} on the server's stderr")

    def wait_for_stdout(self, text, timeout=5.0):
        return wait_until(lambda: text in self.stdout_text() and self.stdout_text(),
                          timeout, what=f"{text!r} on the server's stdout")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def _port_of(addr):
    return int(addr.rpartition(":")[2])


def _listening(pgid, port):
    """Whether a process of the group pgid listens on the TCP port (so that
    another program's listener on the same port is not taken for ours)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            continue
    if not inodes:
        return False
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                stat = f.read()
            if int(stat.rsplit(")", 1)[1].split()[2]) != pgid:
                continue
            for fd in os.scandir(f"/proc/{entry.name}/fd"):
                if os.readlink(fd.path) in inodes:
                    return True
        except OSError:
            continue
    return False


@pytest.fixture(scope="session")
def binary():
    path = pathlib.Path(os.environ.get("BK_BINARY") or REPO / "build" / "berth-keeper")
    if not path.is_absolute():
        path = REPO / path
    if not os.access(path, os.X_OK):
        pytest.fail(f"berth-keeper binary not found at {path} (make build, or set BK_BINARY)")
    return str(path)


@pytest.fixture
def fakes_dir():
    return REPO / "tests" / "fakes"


@pytest.fixture(scope="session")
def static_root(tmp_path_factory):
    """A stand-in for the built front end with the files the shell serves."""
    root = tmp_path_factory.mktemp("static-root")
    (root / "assets").mkdir()
    (root / "index.html").write_text(
        "<!doctype html><html><head><title>berth-keeper</title></head><body>index</body></html>\n")
    (root / "assets" / "app.css").write_text("body { margin: 0; }\n")
    (root / "desktop-entry.js").write_text("window.BerthKeeperEntry = {};\n")
    return root


@pytest.fixture
def fake_host(tmp_path, fakes_dir):
    """Factory: fake_host(tools) -> a FakeHost (fakehost.py) with those fakes."""
    def make(tools):
        return FakeHost(tmp_path / "host", fakes_dir, tools)
    return make


@pytest.fixture
def server(binary, tmp_path, static_root):
    """Factory: server(env=None, *, path_prefix=None, cwd=None, command_prefix=None, wait=True).

    path_prefix: a directory or list of directories put first on PATH (fakes).
    command_prefix: argv run in front of the binary, e.g. ["unshare", "-m", "--"].
    wait: wait until the process listens on its port (it must stay up).
    """
    started = []

    def start(env=None, *, path_prefix=None, cwd=None, command_prefix=None, wait=True):
        index = len(started)
        path = os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
        if path_prefix:
            prefixes = [path_prefix] if isinstance(path_prefix, (str, os.PathLike)) else path_prefix
            path = os.pathsep.join([str(p) for p in prefixes] + [path])
        full_env = {"PATH": path, "HOME": os.environ.get("HOME", str(tmp_path))}
        for name in ("DOCKER_HOST", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if os.environ.get(name):
                full_env[name] = os.environ[name]
        full_env["BERTH_KEEPER_STATIC_ROOT"] = str(static_root)
        explicit_addr = env is not None and "BERTH_KEEPER_ADDR" in env
        for attempt in range(3):
            run_env = dict(full_env)
            if not explicit_addr:
                run_env["BERTH_KEEPER_ADDR"] = f"127.0.0.1:{free_port()}"
            for key, value in (env or {}).items():
                if value is None:
                    run_env.pop(key, None)
                else:
                    run_env[key] = str(value)
            port = _port_of(run_env.get("BERTH_KEEPER_ADDR", "").strip() or "0.0.0.0:8192")
            out = tmp_path / f"server-{index}-{attempt}.stdout"
            err = tmp_path / f"server-{index}-{attempt}.stderr"
            with open(out, "wb") as fo, open(err, "wb") as fe:
                proc = subprocess.Popen(
                    list(command_prefix or []) + [binary],
                    env=run_env, cwd=str(cwd or REPO), stdin=subprocess.DEVNULL,
                    stdout=fo, stderr=fe, start_new_session=True)
            srv = Server(proc, port, out, err, run_env)
            started.append(srv)
            if not wait:
                return srv
            deadline = time.monotonic() + START_TIMEOUT
            while srv.alive() and not _listening(proc.pid, port):
                if time.monotonic() >= deadline:
                    pytest.fail(f"server did not listen on port {port} within "
                                f"{START_TIMEOUT}s; stderr:\n{srv.stderr_text()}")
                time.sleep(0.02)
            if srv.alive():
                return srv
            srv.stop()
            # Another process may have taken the free port in between: retry.
            if explicit_addr or "address already in use" not in srv.stderr_text().lower():
                pytest.fail(f"server exited with {proc.returncode}; stderr:\n{srv.stderr_text()}")
        pytest.fail("server could not bind a free port")

    yield start

    reports = []
    for srv in started:
        srv.stop()
        err = srv.stderr_text()
        if err:
            print(f"--- server pid {srv.pid} stderr ---\n{err[-4000:]}")
        for marker in SANITIZER_REPORTS:
            if marker in err:
                reports.append(err[err.index(marker):][:4000])
                break
    if reports:
        pytest.fail("sanitizer report from the server:\n" + reports[0])


# ---- the Engine ------------------------------------------------------------------


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over a unix socket (the Engine's)."""

    def __init__(self, socket_path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = socket_path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self.socket_path)
        self.sock = sock


class Engine:
    """A minimal client of the Engine API at DOCKER_HOST (unix:// or plain tcp://)."""

    def __init__(self, docker_host):
        self.docker_host = docker_host

    def _connection(self, timeout):
        url = urllib.parse.urlparse(self.docker_host)
        if url.scheme == "unix":
            return UnixHTTPConnection(url.path, timeout)
        if url.scheme in ("tcp", "http"):
            return http.client.HTTPConnection(url.hostname, url.port or 2375, timeout=timeout)
        raise ValueError(f"unsupported DOCKER_HOST {self.docker_host!r}")

    def request(self, method, path, body=None, timeout=60):
        """Returns (status, decoded JSON or text)."""
        conn = self._connection(timeout)
        try:
            headers = {}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
        finally:
            conn.close()
        text = raw.decode(errors="replace")
        try:
            return resp.status, json.loads(text)
        except ValueError:
            return resp.status, text

    def get(self, path, **kw):
        return self.request("GET", path, **kw)


@pytest.fixture(scope="session")
def docker_host():
    """DOCKER_HOST of the test Engine; fails (never skips) when it does not answer."""
    host = os.environ.get("DOCKER_HOST", "").strip()
    if not host:
        pytest.fail("DOCKER_HOST is not set: run scripts/test-engine start and "
                    "eval \"$(scripts/test-engine env)\" (make test does this)")
    try:
        status, body = Engine(host).get("/_ping", timeout=10)
    except (OSError, ValueError) as exc:
        pytest.fail(f"the Engine at DOCKER_HOST={host} does not answer: {exc}")
    if status != 200:
        pytest.fail(f"the Engine at DOCKER_HOST={host} answered /_ping with {status}: {body}")
    return host


@pytest.fixture(scope="session")
def engine(docker_host):
    return Engine(docker_host)


@pytest.fixture
def cleanup(engine):
    """Removes what a test made on the Engine."""
    c = Cleanup(engine)
    yield c
    c.run()


@pytest.fixture
def bk(server, docker_host):
    return server()
