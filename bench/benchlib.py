"""What the benches share: starting the binary, reading a process's figures
from /proc, and calls to the test Engine over its Unix socket."""

import http.client
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = pathlib.Path(__file__).resolve().parents[1]
API = "/apps/berthkeeper/api"
DEFAULT_BINARY = str(REPO / "build" / "berth-keeper")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    """A kB (or count) field of /proc/PID/status: VmRSS, VmHWM, Threads."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def figures(pid):
    """(resident kB, threads, open descriptors) of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def settled(pid, timeout=30.0):
    """Figures once two readings a second apart agree on threads and fds."""
    deadline = time.monotonic() + timeout
    last = figures(pid)
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = figures(pid)
        if now[1:] == last[1:]:
            return now
        last = now
    return last


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak(pid):
    """Starts VmHWM afresh at the current resident size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Peak:
    """Samples a process's figures five times a second and keeps the highest."""

    def __init__(self, pid):
        self.pid = pid
        self.value = figures(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.2):
            try:
                now = figures(self.pid)
            except OSError:
                return
            self.value = tuple(max(a, b) for a, b in zip(self.value, now))

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.value


class Server:
    """The binary on a free loopback port, output discarded, killed on exit.

        with Server(binary, {"BERTH_KEEPER_AUTH_MODE": "none"}) as s:
            ... s.port, s.pid ...
    """

    def __init__(self, binary, env_extra=None):
        self.binary = binary
        self.env_extra = env_extra or {}
        self.proc = None

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp.name,
               "BERTH_KEEPER_DATA_DIR": self.tmp.name,
               "BERTH_KEEPER_ADDR": f"127.0.0.1:{self.port}",
               # Every bench client comes from one loopback address.
               "BERTH_KEEPER_MAX_CONNECTIONS_PER_CLIENT": "256",
               "BERTH_KEEPER_STATIC_ROOT": str(REPO / "frontend" / "dist")}
        if os.environ.get("DOCKER_HOST"):
            env["DOCKER_HOST"] = os.environ["DOCKER_HOST"]
        env.update(self.env_extra)
        self.proc = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit(f"berth-keeper exited with {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.02)
        self.__exit__(None, None, None)
        sys.exit("berth-keeper did not accept connections")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.tmp.cleanup()


def engine_socket():
    """The Unix socket path of DOCKER_HOST; exits when it names none."""
    url = urllib.parse.urlparse(os.environ.get("DOCKER_HOST", ""))
    if url.scheme != "unix":
        sys.exit("DOCKER_HOST must name the test Engine's unix socket (eval \"$(scripts/test-engine env)\")")
    return url.path


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.path)
        self.sock = s


def engine_call(sock_path, method, path, body=None):
    """(status, raw body) of one Engine call on a new connection."""
    conn = UnixConnection(sock_path)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]
