"""Fixtures of the fault suite: the real binary (the server fixtures of
tests/api), a private test Engine that the suite may kill, small file
systems that fill up, and counts of what a process holds.

The suite never touches the Engine of the other tests: it starts its own in
a temporary BK_TEST_ENGINE_DIR (scripts/test-engine), kills it with SIGKILL
and starts it again, and stops it at the end.
"""

import importlib.util
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
API_DIR = REPO / "tests" / "api"
if str(API_DIR) not in sys.path:
    sys.path.insert(0, str(API_DIR))


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


# The fixtures of the API tests, under a name of their own (both folders
# have a conftest module).
# The API tests' modules imported here (test_compose, test_storage) import
# from "conftest" what they find in theirs: all of it is here too, with the
# Engine fixtures (engine, docker_host) replaced by the private Engine's.
_api = _load("bk_api_conftest", API_DIR / "conftest.py")
globals().update({k: v for k, v in vars(_api).items() if not k.startswith("__")})
Engine = _api.Engine
wait_until = _api.wait_until

TEST_ENGINE = REPO / "scripts" / "test-engine"


# ---- the private Engine ---------------------------------------------------------


class PrivateEngine:
    """scripts/test-engine in a directory of its own, killed and started at will."""

    def __init__(self, state_dir):
        self.dir = pathlib.Path(state_dir)
        self.vars = {}

    def _script(self, *args, timeout=300):
        env = dict(os.environ, BK_TEST_ENGINE_DIR=str(self.dir))
        for name in ("DOCKER_HOST", "BK_TEST_REGISTRY", "BK_TEST_LAYERED_IMAGE"):
            env.pop(name, None)
        return subprocess.run([str(TEST_ENGINE), *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self):
        done = self._script("start")
        if done.returncode != 0:
            pytest.fail(f"the private test Engine did not start:\n{done.stderr[-3000:]}")
        env = self._script("env")
        assert env.returncode == 0, env.stderr
        self.vars = {}
        for line in env.stdout.splitlines():
            if line.startswith("export "):
                key, _, value = line[len("export "):].partition("=")
                self.vars[key] = value.strip("'\"")
        self.host = self.vars["DOCKER_HOST"]
        self.api = Engine(self.host)
        wait_until(lambda: self._answers(), timeout=30, what="the restarted Engine to answer")

    def _answers(self):
        try:
            return self.api.get("/_ping", timeout=5)[0] == 200
        except OSError:
            return False

    def pid(self):
        text = (self.dir / "dockerd.pid").read_text().strip()
        return int(text)

    def kill(self):
        """SIGKILL of dockerd; returns once it is gone (its socket refuses)."""
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not _alive(pid), timeout=10, what="dockerd to die")
        return time.monotonic()

    def stop(self):
        self._script("stop", timeout=180)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture(scope="session")
def private_engine():
    state = tempfile.mkdtemp(prefix="bk-faults-engine.", dir="/tmp")
    eng = PrivateEngine(state)
    # The server fixture passes DOCKER_HOST of this process on.
    saved = {k: os.environ.get(k) for k in ("DOCKER_HOST", "BK_TEST_REGISTRY", "BK_TEST_LAYERED_IMAGE")}
    try:
        eng.start()
        for key in saved:
            if key in eng.vars:
                os.environ[key] = eng.vars[key]
            else:
                os.environ.pop(key, None)
        yield eng
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        eng.stop()
        shutil.rmtree(state, ignore_errors=True)


@pytest.fixture
def engine(private_engine):
    return private_engine.api


@pytest.fixture
def docker_host(private_engine):
    return private_engine.host


# ---- event streams -------------------------------------------------------------------


class Events:
    """The server-sent events of one response, read in several goes (one
    line iterator for the whole response, so nothing read is lost between
    the goes)."""

    def __init__(self, resp):
        self.lines = resp.iter_lines(decode_unicode=True)

    def read(self, stop=None):
        """Events until the stream ends or stop(events) is true: (name, payload)."""
        events = []
        name, data = None, None
        for raw in self.lines:
            if raw is None:
                continue
            if raw.startswith("event: "):
                name = raw[len("event: "):]
            elif raw.startswith("data: "):
                data = raw[len("data: "):]
            elif raw == "" and name is not None:
                events.append((name, json.loads(data) if data else None))
                name, data = None, None
                if stop and stop(events):
                    break
        return events


# ---- what a process holds -----------------------------------------------------------


def held(pid):
    """(open descriptors, threads, resident kB, child processes) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    tasks = os.listdir(f"/proc/{pid}/task")
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    children = []
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/children") as f:
                children += f.read().split()
        except FileNotFoundError:
            pass
    return fds, len(tasks), rss, children


# Memory a process may keep after a fault beyond its warm figure (malloc
# keeps freed pages of its arenas; a leak per fault shows well above this).
RSS_SLACK_KB = 8 * 1024


def wait_released(pid, before, timeout=10.0, what="the server"):
    """Waits until the process holds no more descriptors and threads than
    before, and no child; then checks its memory. Returns the figures."""
    def back():
        now = held(pid)
        return now[0] <= before[0] and now[1] <= before[1] and not now[3] and now
    try:
        now = wait_until(back, timeout=timeout, what="release")
    except AssertionError:
        pytest.fail(f"{what} still holds {held(pid)[:2]} (fds, threads) and children "
                    f"{held(pid)[3]}, warm figure {before[:2]}")
    assert now[2] <= before[2] + RSS_SLACK_KB, f"resident memory grew from {before[2]} kB to {now[2]} kB"
    return now


# ---- file systems that fill up ---------------------------------------------------------


class SmallDisk:
    """A small file system mounted on a directory, filled on demand: a
    tmpfs, or (kind "ext4") a loop-mounted ext4 image without reserved
    blocks, for what refuses a tmpfs."""

    def __init__(self, path, size="512k", kind="tmpfs"):
        self.path = pathlib.Path(path)
        self.path.mkdir(parents=True, exist_ok=True)
        self.image = None
        if kind == "tmpfs":
            cmd = ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(self.path)]
        else:
            self.image = self.path.parent / (self.path.name + ".img")
            subprocess.run(["truncate", "-s", size, str(self.image)], check=True)
            made = subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", str(self.image)],
                                  capture_output=True, text=True)
            if made.returncode != 0:
                self.mounted, self.reason = False, "mkfs.ext4: " + made.stderr.strip()
                self.fillers = []
                return
            cmd = ["mount", "-o", "loop", str(self.image), str(self.path)]
        self.fillers = []
        done = subprocess.run(cmd, capture_output=True, text=True)
        self.mounted = done.returncode == 0
        self.reason = done.stderr.strip()
        if self.mounted and kind != "tmpfs":
            os.chmod(self.path, 0o755)
        self.fillers = []

    def fill(self):
        """Takes every free block (and leaves the file systems's last pages
        of existing files as they are)."""
        n = len(self.fillers)
        filler = self.path / f".filler{n}"
        self.fillers.append(filler)
        chunk = b"\0" * 4096
        with open(filler, "wb", buffering=0) as f:
            while True:
                try:
                    if f.write(chunk) == 0:
                        break
                except OSError:
                    break
            try:
                while f.write(b"\0"):
                    pass
            except OSError:
                pass
        return filler

    def free(self):
        for f in self.fillers:
            f.unlink(missing_ok=True)
        self.fillers = []

    def umount(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.path)], capture_output=True)
            self.mounted = False
        if self.image is not None:
            self.image.unlink(missing_ok=True)


@pytest.fixture
def small_disk():
    """Factory: small_disk(path, size) -> a mounted SmallDisk (unmounted afterwards)."""
    disks = []

    def make(path, size="512k", kind="tmpfs"):
        d = SmallDisk(path, size, kind)
        disks.append(d)
        if not d.mounted:
            pytest.skip(f"cannot mount a {kind} file system here (the suite needs root and "
                        f"mounts): {d.reason}")
        return d

    yield make
    for d in reversed(disks):
        d.umount()
