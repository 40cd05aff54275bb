"""Storage endpoints of the real binary: the status page, starting and
following a data-root migration on a systemd host made of fakes (systemctl
on PATH, /etc/docker bound to a temp directory), what the copy keeps, and a
crash in the middle of the copy.
"""

import hashlib
import json
import os
import stat
import time

import pytest

from conftest import wait_until
from fakehost import api

UNSUPPORTED = "operation is not supported by this platform adapter"
INTERRUPTED = "storage migration was interrupted before completion"
GENERAL = ("Docker data-root migration requires a passing target preflight and an adapter that "
           "supports Docker settings.")
NOT_READY = "Storage target preflight failed; migration is not ready."
NO_MOUNTS = "Storage mount diagnostics are not supported by the current platform adapter"
RECOVERY_COPY = ("Data copy may be incomplete. Keep the source data-root intact, inspect the target, and "
                 "rerun migration only after cleanup or choosing a new empty target.")


def snapshot(root):
    """Every entry under root: kind, permission bits and contents (hash) or link text."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            bits = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", bits)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    out[rel] = ("file", bits, hashlib.sha256(f.read()).hexdigest())
            else:
                out[rel] = ("other", bits)
    return out


def make_tree(root, files=0):
    """A data-root of files of several sizes, nested directories, permission
    bits and a link pointing outside; `files` more small files when given."""
    (root / "image/overlay2/l1/diff/etc").mkdir(parents=True)
    (root / "containers/c1").mkdir(parents=True)
    (root / "volumes/data/_data").mkdir(parents=True)
    (root / "empty-dir").mkdir()
    (root / "image/overlay2/l1/diff/etc/big").write_bytes(os.urandom(3 << 20))
    (root / "image/overlay2/l1/diff/etc/medium").write_bytes(os.urandom(70000))
    (root / "containers/c1/config.v2.json").write_text('{"Id":"c1"}')
    (root / "containers/c1/empty").write_bytes(b"")
    key = root / "containers/c1/secret.key"
    key.write_text("k")
    os.chmod(key, 0o600)
    os.chmod(root / "volumes/data", 0o700)
    (root / "containers/c1/hostname-link").symlink_to("/etc/hostname")
    for i in range(files):
        d = root / "volumes/data/_data" / f"d{i // 100:03d}"
        d.mkdir(exist_ok=True)
        (d / f"f{i:05d}").write_bytes(os.urandom(i % 8192))
    return sum(os.lstat(os.path.join(dp, f)).st_size for dp, _, fs in os.walk(root) for f in fs
               if not os.path.islink(os.path.join(dp, f)))


class Storage:
    """A systemd host of fakes whose Docker data-root is tmp/docker."""

    def __init__(self, server, fake_host, tmp_path):
        self.server = server
        self.host = fake_host(["systemctl"])
        self.etc_docker = self.host.bind("/etc/docker", "etc-docker")
        self.daemon_json = self.etc_docker / "daemon.json"
        self.source = tmp_path / "docker"
        self.source.mkdir()
        self.data_dir = tmp_path / "bk"
        # The binary sees the disk at /mnt: a target under /tmp, where the
        # temp directories live, is refused.
        self.disk = self.host.bind("/mnt", "disk")
        self.target = self.disk / "docker"
        self.disk_path = "/mnt"
        self.target_path = "/mnt/docker"
        self.daemon_json.write_text(json.dumps({"data-root": str(self.source), "debug": True}))

    def start(self, platform="systemd"):
        env = self.host.env(platform)
        env["BERTH_KEEPER_DATA_DIR"] = str(self.data_dir)
        return self.server(env, path_prefix=self.host.bin, command_prefix=self.host.command_prefix())

    @property
    def state_file(self):
        return self.data_dir / "state" / "storage-migration.json"


@pytest.fixture
def storage(server, fake_host, tmp_path):
    return Storage(server, fake_host, tmp_path)


def wait_finished(srv, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, body = api(srv, "GET", "/storage/migrate/status")
        assert status == 200
        if not body["data"]["running"]:
            return body["data"]
        time.sleep(0.05)
    pytest.fail("the migration did not finish")


def steps(data):
    return {s["name"]: (s["status"], s.get("message", "")) for s in data["steps"]}


# ---- status page ------------------------------------------------------------------


def test_status_page_without_and_with_target(storage):
    make_tree(storage.source)
    srv = storage.start()
    status, body = api(srv, "GET", "/storage/status")
    assert status == 200
    data = body["data"]
    assert "preflight" not in data
    assert data["dataRoot"] == str(storage.source)
    assert data["managerDataDir"] == str(storage.data_dir)
    assert data["dataDirConfigured"] is True
    assert data["migrationSupported"] is False
    assert data["migrationRunning"] is False
    assert data["message"] == GENERAL
    assert data["issues"] == [] and data["warnings"] == [NO_MOUNTS] and data["recommendations"] == []
    assert data["diagnostics"]["warnings"] == [NO_MOUNTS]
    assert data["migration"]["status"] == "idle" and "progress" not in data["migration"]

    # A blank target is no target.
    status, body = api(srv, "GET", "/storage/status?target=%20%20%20")
    assert "preflight" not in body["data"]

    # systemd does not judge targets: the preflight alone decides.
    status, body = api(srv, "GET", f"/storage/status?target={storage.target_path}/")
    data = body["data"]
    assert data["migrationSupported"] is True
    assert data["message"] == GENERAL
    pre = data["preflight"]
    assert pre["target"] == storage.target_path
    assert (pre["ready"], pre["exists"], pre["empty"], pre["issues"], pre["warnings"]) == (
        True, False, True, None, None)
    assert pre["sourceBytes"] > 3 << 20

    (storage.disk / "stray").write_text("x")
    status, body = api(srv, "GET", f"/storage/status?target={storage.disk_path}")
    data = body["data"]
    assert data["migrationSupported"] is False
    assert data["message"] == NOT_READY
    assert data["preflight"]["issues"] == ["target directory is not empty"]


def test_candidates_of_a_host_without_mount_diagnostics(storage):
    srv = storage.start()
    assert api(srv, "GET", "/storage/candidates") == (200, {"code": 200, "message": "success", "data": {
        "supported": False, "adapter": "systemd",
        "message": "Automatic Docker storage path recommendation is currently only supported on OpenWrt.",
        "candidates": []}})


# ---- refusals -----------------------------------------------------------------------


def test_noop_answers_501(storage):
    srv = storage.start("noop")
    body = {"target": storage.target_path, "confirm": True}
    assert api(srv, "POST", "/storage/migrate", body) == (501, {"code": 501, "message": UNSUPPORTED})


@pytest.mark.parametrize("raw", ["", "not json", "[]", '{"target": 5}', '{"target": "/x", "confirm": "yes"}'])
def test_bad_body_answers_400(storage, raw):
    srv = storage.start()
    status, body = api(srv, "POST", "/storage/migrate", raw=raw)
    assert status == 400 and body["code"] == 400 and body["message"]
    assert not storage.state_file.exists()


def test_refusals_answer_500_and_change_nothing(storage):
    make_tree(storage.source)
    (storage.disk / "stray").write_text("x")
    srv = storage.start()
    for body, message in [
        ({"target": storage.target_path}, "storage migration requires explicit confirmation"),
        ({"target": storage.disk_path, "confirm": True},
         "storage target preflight failed: target directory is not empty"),
        ({"target": "relative/docker", "confirm": True},
         "storage target preflight failed: target path must be absolute"),
        ({"target": str(storage.source / "sub"), "confirm": True},
         "storage target preflight failed: target path overlaps the current Docker data-root"),
    ]:
        # The data-root lives in the test's temp directory, which may lie
        # under /tmp: a target inside it gets that issue as well.
        status, got = api(srv, "POST", "/storage/migrate", body)
        assert status == 500 and got["code"] == 500
        assert got["message"] == message or got["message"].startswith(message + "; target path is in a temporary")
    assert api(srv, "GET", "/storage/migrate/status")[1]["data"]["status"] == "idle"
    assert not storage.state_file.exists()
    assert not any(c.startswith(("systemctl stop", "systemctl start")) for c in storage.host.calls())


# ---- migrations -------------------------------------------------------------------


def test_migration_end_to_end(storage):
    total = make_tree(storage.source)
    before = snapshot(storage.source)
    srv = storage.start()
    status, body = api(srv, "POST", "/storage/migrate", {"target": f" {storage.target_path}/ ", "confirm": True})
    assert status == 200, body
    data = body["data"]
    assert (data["running"], data["supported"], data["status"]) == (True, True, "running")
    assert (data["source"], data["target"]) == (str(storage.source), storage.target_path)
    assert data["progress"]["totalBytes"] == total

    final = wait_finished(srv)
    assert final["status"] == "succeeded" and "error" not in final
    assert set(steps(final).values()) == {("succeeded", "")}
    assert final["progress"] == {"totalBytes": total, "copiedBytes": total, "copiedFiles": 6}
    page = api(srv, "GET", "/storage/status")[1]["data"]
    assert page["migration"] == final and page["migrationRunning"] is False
    assert page["dataRoot"] == storage.target_path

    assert snapshot(storage.target) == before
    assert snapshot(storage.source) == before
    assert json.loads(storage.daemon_json.read_text()) == {"data-root": storage.target_path, "debug": True}
    calls = [c for c in storage.host.calls() if not c.startswith("systemctl is-")]
    assert calls == ["systemctl stop docker", "systemctl stop docker.socket", "systemctl disable docker",
                     "systemctl start docker"]
    assert stat.S_IMODE(os.stat(storage.state_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(storage.state_file.parent).st_mode) == 0o755
    saved = storage.state_file.read_text()
    assert not saved.endswith("\n") and saved.startswith('{\n  "running": false,')
    assert json.loads(saved) == final


def test_failed_copy_restarts_the_service(storage):
    make_tree(storage.source)
    os.mkfifo(storage.source / "image/pipe")
    before = storage.daemon_json.read_text()
    # Once the service is stopped (after the preflight found the target
    # empty), a file appears where the copy's pipe goes.
    storage.host.touch("block", "systemctl stop docker\n")
    srv = storage.start()
    assert api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})[0] == 200
    wait_until(lambda: "systemctl stop docker" in storage.host.calls(), what="the service stop")
    (storage.target / "image").mkdir(parents=True)
    (storage.target / "image/pipe").write_text("in the way")
    (storage.host.state / "block").unlink()
    final = wait_finished(srv)
    message = f"mknod {storage.target_path}/image/pipe: file exists"
    assert (final["status"], final["error"]) == ("failed", message)
    assert steps(final) == {"stop_service": ("succeeded", ""), "copy_data": ("failed", message),
                            "write_settings": ("pending", ""), "start_service": ("pending", "")}
    # The service, stopped by the first step, is started again right after the failure.
    wait_until(lambda: "systemctl start docker" in storage.host.calls(), what="the service restart")
    calls = [c for c in storage.host.calls() if not c.startswith("systemctl is-")]
    assert calls == ["systemctl stop docker", "systemctl stop docker.socket", "systemctl start docker"]
    assert storage.daemon_json.read_text() == before
    assert (storage.target / "image/pipe").read_text() == "in the way"


def test_every_entry_type_is_copied(storage):
    """Pipes, sockets, devices and overlay whiteouts, owners, full modes,
    nanosecond times and hard links reach the target as they are."""
    if os.geteuid() != 0:
        pytest.skip("devices, owners and trusted.* attributes need root")
    make_tree(storage.source)
    src = storage.source
    os.mkfifo(src / "image/pipe")
    os.mknod(src / "image/sock", 0o140755)
    os.mknod(src / "image/overlay2/l1/diff/etc/removed", stat.S_IFCHR | 0o000, os.makedev(0, 0))
    os.link(src / "containers/c1/config.v2.json", src / "containers/c1/hardlink")
    os.chown(src / "volumes/data", 999, 999)
    os.chmod(src / "image/overlay2/l1/diff/etc/medium", 0o4755)
    os.setxattr(src / "image/overlay2/l1/diff/etc", "trusted.overlay.opaque", b"y")
    os.utime(src / "containers/c1/secret.key", ns=(1700000000123456789, 1600000000987654321))

    def meta(root):
        out = {}
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                xattrs = {} if stat.S_ISLNK(st.st_mode) else {k: os.getxattr(p, k) for k in os.listxattr(p)}
                out[os.path.relpath(p, root)] = (st.st_mode, st.st_uid, st.st_gid, st.st_rdev, st.st_mtime_ns,
                                                 st.st_nlink if not stat.S_ISDIR(st.st_mode) else 0, xattrs)
        return out

    before = meta(src)
    srv = storage.start()
    assert api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})[0] == 200
    final = wait_finished(srv)
    assert final["status"] == "succeeded", final
    assert meta(storage.target) == before
    t = storage.target
    assert os.lstat(t / "containers/c1/hardlink").st_ino == os.lstat(t / "containers/c1/config.v2.json").st_ino
    assert os.lstat(t / "image/overlay2/l1/diff/etc/removed").st_rdev == 0
    assert os.getxattr(t / "image/overlay2/l1/diff/etc", "trusted.overlay.opaque") == b"y"


def test_second_start_while_running(storage):
    make_tree(storage.source)
    storage.host.touch("block", "systemctl stop docker\n")
    srv = storage.start()
    assert api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})[0] == 200
    other = storage.disk / "other"
    assert api(srv, "POST", "/storage/migrate", {"target": str(other), "confirm": True}) == (
        500, {"code": 500, "message": "storage migration is already running"})
    data = api(srv, "GET", "/storage/migrate/status")[1]["data"]
    assert data["running"] is True and steps(data)["stop_service"] == ("running", "")
    assert api(srv, "GET", "/storage/status")[1]["data"]["migrationRunning"] is True
    (storage.host.state / "block").unlink()
    assert wait_finished(srv)["status"] == "succeeded"
    assert not other.exists()


def test_crash_in_the_middle_of_the_copy(storage):
    # Enough files, each flushed to disk on its own, that the copy takes seconds.
    make_tree(storage.source, files=6000)
    before = snapshot(storage.source)
    srv = storage.start()
    assert api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})[0] == 200
    deadline = time.monotonic() + 30
    while True:
        data = api(srv, "GET", "/storage/migrate/status")[1]["data"]
        if steps(data)["copy_data"][0] == "running" and data["progress"]["copiedFiles"] > 0:
            break
        assert data["running"], f"the migration ended before the crash: {data}"
        assert time.monotonic() < deadline, "the copy did not start"
        time.sleep(0.01)
    srv.stop()  # SIGKILL
    copied = sum(len(fs) for _, _, fs in os.walk(storage.target))
    assert 0 < copied < len(before)

    srv = storage.start()
    status, body = api(srv, "GET", "/storage/migrate/status")
    assert status == 200
    data = body["data"]
    assert (data["running"], data["supported"], data["status"]) == (False, True, "interrupted")
    assert data["error"] == INTERRUPTED
    assert data["recoveryAction"] == RECOVERY_COPY
    assert data["finishedAt"]
    assert steps(data) == {"stop_service": ("succeeded", ""), "copy_data": ("failed", INTERRUPTED),
                           "write_settings": ("pending", ""), "start_service": ("pending", "")}
    assert json.loads(storage.state_file.read_text()) == data
    assert snapshot(storage.source) == before
    # Nothing was resumed: the settings still point at the old data-root.
    assert json.loads(storage.daemon_json.read_text())["data-root"] == str(storage.source)


# ---- targets that can't be raced or stolen -------------------------------------------------

def test_status_with_a_target_writes_nothing(storage):
    srv = storage.start()
    (storage.disk / "empty").mkdir()
    status, body = api(srv, "GET", f"/storage/status?target={storage.disk_path}/empty")
    assert status == 200 and body["data"]["preflight"]["writable"] is True
    assert body["data"]["preflight"]["ready"] is True
    assert list((storage.disk / "empty").iterdir()) == []


@pytest.mark.parametrize("target,issue", [
    ("/dev/shm/bk-target", "target path is in a runtime directory held in memory"),
    ("/run/bk-target", "target path is in a runtime directory held in memory"),
    ("/etc/bk-target", "target path is inside a system directory"),
    ("/root/bk-target", "target path is inside a system directory"),
    ("/boot/bk-target", "target path is inside a system directory"),
])
def test_system_locations_are_refused(storage, target, issue):
    srv = storage.start()
    pre = api(srv, "GET", f"/storage/status?target={target}")[1]["data"]["preflight"]
    assert pre["ready"] is False and issue in pre["issues"]
    status, body = api(srv, "POST", "/storage/migrate", {"target": target, "confirm": True})
    assert status == 500 and issue in body["message"]


def test_targets_another_user_owns_or_can_write_are_refused(storage):
    if os.geteuid() != 0:
        pytest.skip("chown needs root")
    shared = storage.disk / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    (shared / "nobody").mkdir()
    os.chown(shared / "nobody", 65534, 65534)
    (storage.disk / "open").mkdir()
    os.chmod(storage.disk / "open", 0o777)
    srv = storage.start()
    for target, issue in [(f"{storage.disk_path}/shared/nobody", "target directory is owned by another user"),
                          (f"{storage.disk_path}/open", "target directory is writable by other users"),
                          (f"{storage.disk_path}/open/new",
                           f"target parent {storage.disk_path}/open is writable by other users")]:
        status, body = api(srv, "POST", "/storage/migrate", {"target": target, "confirm": True})
        assert status == 500 and issue in body["message"], target
    assert api(srv, "GET", "/storage/migrate/status")[1]["data"]["status"] == "idle"
