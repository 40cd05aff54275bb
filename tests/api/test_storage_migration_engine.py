"""The data-root migration of a real Engine: a dockerd of its own (overlay2,
its data-root named by the bound /etc/docker/daemon.json) that the fake
systemctl really stops and starts through its hook. An image whose second
layer deletes a file (a whiteout) and replaces a directory (an opaque one),
with owners, modes and hard links, and a container that deleted and created
files of its own: after the move the Engine starts on the target and the same
container prints the same files, owners and deletions as before.

Needs root and /usr/sbin/dockerd with overlay2 (skipped otherwise); it does not
use the shared test Engine.
"""

import hashlib
import io
import json
import os
import platform
import shlex
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time

import pytest

from fakehost import api
from test_storage import Storage, steps, wait_finished

DOCKERD = "/usr/sbin/dockerd"
IMAGE = "bk-test/migrate:latest"
BUSYBOX = "/bin/busybox"
# Prints every file of the paths that matter with its type, owner, mode,
# link count, time and size. The first run deletes /bin/cat and makes
# /marker (owned 998:997) in the container's own layer.
PROBE = ("[ -e /marker ] || { rm /bin/cat && touch /marker && chown 998:997 /marker; }; "
         "find /bin /data /etc/app /marker | sort | "
         "xargs stat -c '%n|%F|%u:%g|%a|%h|%Y|%s'")


def docker_cli():
    return shutil.which("docker") or "/usr/bin/docker"


def layer(entries):
    """A layer tar made of (TarInfo, bytes or None) pairs; its bytes and diff id."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in entries:
            info.mtime = info.mtime or 1600000000
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buf.getvalue()
    return raw, "sha256:" + hashlib.sha256(raw).hexdigest()


def entry(name, kind=tarfile.REGTYPE, mode=0o644, uid=0, gid=0, data=None, link="", mtime=0):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.uid, info.gid, info.linkname, info.mtime = kind, mode, uid, gid, link, mtime
    if data is not None:
        info.size = len(data)
    return info, data


def image_tar():
    """A docker-save archive of two layers."""
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    d = tarfile.DIRTYPE
    one = [entry("bin/", d, 0o755), entry("bin/busybox", mode=0o755, data=busybox, mtime=1500000000)]
    for tool in ("sh", "find", "sort", "xargs", "stat", "rm", "touch", "chown", "cat", "yes", "ls"):
        one.append(entry(f"bin/{tool}", tarfile.SYMTYPE, 0o777, link="busybox"))
    one += [
        entry("bin/suid", mode=0o4755, data=b"suid", mtime=1500000001),
        entry("data/", d, 0o700, 999, 999, mtime=1500000002),
        entry("data/a", mode=0o600, uid=999, gid=999, data=b"secret", mtime=1500000003),
        entry("data/b", tarfile.LNKTYPE, 0o600, 999, 999, link="data/a", mtime=1500000003),
        entry("data/sticky/", d, 0o1777, 0, 0, mtime=1500000004),
        entry("etc/", d, 0o755), entry("etc/app/", d, 0o755),
        entry("etc/app/old", data=b"old", mtime=1500000005),
    ]
    two = [
        entry("bin/", d, 0o755), entry("bin/.wh.yes", data=b""),  # deletes /bin/yes
        entry("etc/", d, 0o755), entry("etc/app/", d, 0o750, 0, 999, mtime=1500000006),
        entry("etc/app/.wh..wh..opq", data=b""),  # hides /etc/app/old
        entry("etc/app/new", mode=0o640, gid=999, data=b"new", mtime=1500000007),
    ]
    (l1, id1), (l2, id2) = layer(one), layer(two)
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    config = json.dumps({"architecture": arch, "os": "linux", "config": {"Cmd": ["/bin/sh"]},
                         "rootfs": {"type": "layers", "diff_ids": [id1, id2]},
                         "history": [{"created_by": "one"}, {"created_by": "two"}]}).encode()
    cfg_name = hashlib.sha256(config).hexdigest() + ".json"
    manifest = json.dumps([{"Config": cfg_name, "RepoTags": [IMAGE],
                            "Layers": ["l1/layer.tar", "l2/layer.tar"]}]).encode()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in ((cfg_name, config), ("l1/layer.tar", l1), ("l2/layer.tar", l2),
                           ("manifest.json", manifest)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


HOOK = """#!/bin/sh
# The "docker" unit of the fake systemctl: a real dockerd whose data-root
# comes from the daemon settings berth-keeper writes.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
run={run}
stop_engine() {{
  pid=$(cat "$run/dockerd.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  n=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1)); [ $n -lt 600 ] || {{ echo "dockerd $pid did not stop" >&2; return 1; }}
    sleep 0.1
  done
}}
case "$1" in
  stop) stop_engine ;;
  start|restart)
    [ "$1" = start ] || stop_engine || exit 1
    setsid {dockerd} --config-file {config} --host "unix://$run/docker.sock" \\
      --exec-root "$run/exec" --pidfile "$run/dockerd.pid" --storage-driver overlay2 \\
      --bridge none --iptables=false --ip-forward=false --shutdown-timeout 5 \\
      </dev/null >>"$run/dockerd.log" 2>&1 &
    n=0
    until DOCKER_CONFIG="$run/cli" {docker} -H "unix://$run/docker.sock" version >/dev/null 2>&1; do
      n=$((n + 1)); [ $n -lt 900 ] || {{ echo "dockerd did not answer" >&2; exit 1; }}
      kill -0 $! 2>/dev/null || {{ tail -n 20 "$run/dockerd.log" >&2; exit 1; }}
      sleep 0.1
    done ;;
esac
"""


class Engine:
    """A dockerd of the test's own, run by the hook of the fake systemctl."""

    def __init__(self, storage):
        # A short directory: the socket's path must fit a sockaddr_un.
        self.run = tempfile.mkdtemp(prefix="bk-mig-")
        self.storage = storage
        sd = storage.host.state / "systemd"
        sd.mkdir(parents=True, exist_ok=True)
        self.hook = sd / "docker.hook"
        self.hook.write_text(HOOK.format(run=shlex.quote(self.run), dockerd=DOCKERD,
                                         config=shlex.quote(str(storage.daemon_json)),
                                         docker=shlex.quote(docker_cli())))
        self.hook.chmod(0o755)
        (sd / "docker.active").write_text("")

    def start(self):
        out = subprocess.run([str(self.hook), "start"], capture_output=True, text=True, timeout=120)
        return out.returncode == 0, out.stderr

    def docker(self, *args, data=None, check=True):
        env = dict(os.environ, DOCKER_HOST=f"unix://{self.run}/docker.sock", DOCKER_CONFIG=f"{self.run}/cli")
        out = subprocess.run([docker_cli(), *args], input=data, capture_output=True, env=env, timeout=120)
        if check:
            assert out.returncode == 0, f"docker {args}: {out.stderr.decode(errors='replace')}"
        return out.stdout.decode()

    def close(self):
        subprocess.run([str(self.hook), "stop"], capture_output=True, timeout=120)
        shutil.rmtree(self.run, ignore_errors=True)


@pytest.fixture
def engine(server, fake_host, tmp_path):
    if os.geteuid() != 0 or not os.path.exists(DOCKERD) or not os.path.exists(BUSYBOX):
        pytest.skip("needs root, /usr/sbin/dockerd and /bin/busybox")
    storage = Storage(server, fake_host, tmp_path)
    eng = Engine(storage)
    ok, err = eng.start()
    if not ok:
        log = ""
        try:
            with open(f"{eng.run}/dockerd.log") as f:
                log = f.read()[-2000:]
        except OSError:
            pass
        eng.close()
        if "overlay" in log:
            pytest.skip(f"dockerd cannot run overlay2 here: {log}")
        pytest.fail(f"the test's dockerd did not start: {err}\n{log}")
    yield storage, eng
    eng.close()


def whiteouts(root):
    """Paths of overlay whiteouts (character devices 0/0) under root."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                out.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(out)


def test_engine_runs_the_same_container_after_the_move(engine):
    storage, eng = engine
    eng.docker("load", data=image_tar())
    first = eng.docker("run", "--name", "probe", "--network", "none", IMAGE, "sh", "-c", PROBE)
    before = eng.docker("start", "-a", "probe")
    assert before == first
    # The image and the container's own layer as overlay2 keeps them.
    lines = before.splitlines()
    assert "/data/a|regular file|999:999|600|2|1500000003|6" in lines
    assert "/data/b|regular file|999:999|600|2|1500000003|6" in lines
    assert any(l.startswith("/data|directory|999:999|700|3|1500000002|") for l in lines)
    assert "/bin/suid|regular file|0:0|4755|1|1500000001|4" in lines
    assert any(l.startswith("/data/sticky|directory|0:0|1777|") for l in lines)
    assert any(l.startswith("/etc/app|directory|0:999|750|") for l in lines)
    assert "/etc/app/new|regular file|0:999|640|1|1500000007|3" in lines
    assert any(l.startswith("/marker|regular empty file|998:997|644|1|") for l in lines)
    names = [l.split("|")[0] for l in lines]
    for gone in ("/bin/yes", "/bin/cat", "/etc/app/old"):
        assert gone not in names
    container = json.loads(eng.docker("inspect", "probe"))[0]["Id"]
    source_whiteouts = whiteouts(storage.source)
    assert len(source_whiteouts) >= 2, "overlay2 recorded no deletions"

    srv = storage.start()
    status, body = api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})
    assert status == 200, body
    final = wait_finished(srv, timeout=300)
    assert final["status"] == "succeeded", final
    assert set(steps(final).values()) == {("succeeded", "")}
    assert json.loads(storage.daemon_json.read_text())["data-root"] == storage.target_path

    # The Engine started by the last step runs on the target (the server and
    # what it starts see the disk at /mnt).
    assert json.loads(eng.docker("info", "--format", "{{json .DockerRootDir}}")) == storage.target_path
    assert json.loads(eng.docker("inspect", "probe"))[0]["Id"] == container
    after = eng.docker("start", "-a", "probe")
    assert after.splitlines() == lines
    assert whiteouts(storage.target) == source_whiteouts
    # The old data-root keeps its data.
    assert whiteouts(storage.source) == source_whiteouts
