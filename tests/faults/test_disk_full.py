"""A full disk (a small tmpfs, filled) under each file the server writes.

Every write answers a clear error naming the full disk; the file it would
have replaced stays as it was, and nothing half-written is left beside it.
"""

import base64
import json
import os

import requests
import websocket

from conftest import wait_until
from fakehost import api as host_api
from test_compose import Api
from test_storage import Storage, make_tree, snapshot, steps, wait_finished

API = "/apps/berthkeeper/api"
NO_SPACE = "no space left on device"


def listing(root):
    """Every path under root with its contents (files) or None (directories)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root)] = None
        for name in filenames:
            p = os.path.join(dirpath, name)
            if name.startswith(".filler"):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


# ---- compose files ---------------------------------------------------------------------


def test_compose_save(server, small_disk, tmp_path):
    data = tmp_path / "data"
    disk = small_disk(data, "256k")
    api = Api(server({"BERTH_KEEPER_BASE_PATH": "/", "BERTH_KEEPER_DATA_DIR": str(data)}))
    old = "services:\n  web:\n    image: busybox\n"
    api.ok("POST", "/compose", {"name": "keep", "yaml": old, "env": "A=1\n"})
    before = listing(data)

    disk.fill()
    # Bigger than any page a file of the folder has spare.
    new = old + "".join(f"# line {i} of a long comment\n" for i in range(2000))
    for method, path, body in [
            ("PUT", "/compose/keep", {"yaml": new, "env": "A=2\n"}),
            ("POST", "/compose", {"name": "fresh", "yaml": new})]:
        status, doc = api.call(method, path, body)
        assert status == 500 and NO_SPACE in doc["message"], doc
        assert listing(data) == before
    assert api.ok("GET", "/compose/keep")["yaml"] == old

    disk.free()
    api.ok("PUT", "/compose/keep", {"yaml": new, "env": "A=2\n"})
    assert (data / "compose" / "keep" / "compose.yaml").read_text() == new


# ---- the terminal audit log --------------------------------------------------------------


def session_to_missing_container(srv, long_id):
    """A terminal session for a container the Engine does not know: the
    server audits its open, its failure and its close."""
    ws = websocket.create_connection(f"ws://127.0.0.1:{srv.port}{API}/containers/{long_id}/exec/ws",
                                     timeout=10)
    try:
        while True:
            opcode, _ = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                break
    except (websocket.WebSocketConnectionClosedException, OSError):
        pass
    ws.close()


def audit_lines(path):
    raw = path.read_bytes()
    assert raw == b"" or raw.endswith(b"\n"), f"a torn last line: {raw[-200:]!r}"
    return [json.loads(line) for line in raw.splitlines()]


def audit(srv, **params):
    r = requests.get(srv.url(API + "/terminal/audit"), params=dict(limit="500", **params), timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["data"]


def test_audit_append(server, small_disk, tmp_path, private_engine):
    data = tmp_path / "data"
    disk = small_disk(data, "256k")
    srv = server({"BERTH_KEEPER_DATA_DIR": str(data)})
    log = data / "state" / "terminal-audit.jsonl"
    # Lines of about 3 KiB: the container id of the path is kept whole.
    ids = [f"missing-{i}-" + "x" * 3000 for i in range(40)]
    session_to_missing_container(srv, ids[0])
    wait_until(lambda: len(audit(srv)) == 3, what="three events of the first session")
    before = audit_lines(log)

    disk.fill()
    for cid in ids[1:12]:
        session_to_missing_container(srv, cid)
        # Each append is whole or absent, before and after the last page
        # of the file is used up.
        lines = audit_lines(log)
        assert lines[:len(before)] == before
    assert len(lines) < len(before) + 3 * 11, "no append met the full disk"
    assert "terminal audit write failed" in srv.wait_for_stderr("terminal audit write failed")
    assert NO_SPACE in srv.stderr_text()

    disk.free()
    session_to_missing_container(srv, ids[20])
    wait_until(lambda: [e for e in audit(srv, containerId=ids[20])], what="the events after the disk has room")
    lines = audit_lines(log)
    assert sorted(e["event"] for e in lines if e.get("containerId") == ids[20]) == ["close", "error", "open"]
    assert len(audit(srv)) == len(lines)


# ---- the storage migration -----------------------------------------------------------------


def test_migration_copy(server, fake_host, tmp_path, small_disk):
    storage = Storage(server, fake_host, tmp_path)
    make_tree(storage.source)
    source_before = snapshot(storage.source)
    settings_before = storage.daemon_json.read_text()
    # Room for the preflight's look; filled once the service has stopped.
    # (A tmpfs target is refused: its contents do not survive a reboot.)
    disk = small_disk(storage.disk, "8M", kind="ext4")
    storage.host.touch("block", "systemctl stop docker\n")
    srv = storage.start()
    status, body = host_api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})
    assert status == 200, body
    wait_until(lambda: "systemctl stop docker" in storage.host.calls(), what="the service stop")
    disk.fill()
    (storage.host.state / "block").unlink()

    final = wait_finished(srv)
    assert final["status"] == "failed" and NO_SPACE in final["error"], final
    copy = steps(final)["copy_data"]
    assert copy[0] == "failed" and NO_SPACE in copy[1]
    assert steps(final)["write_settings"] == ("pending", "")
    wait_until(lambda: "systemctl start docker" in storage.host.calls(), what="the service restart")
    # The source and the settings are as they were; the state file is whole.
    assert snapshot(storage.source) == source_before
    assert storage.daemon_json.read_text() == settings_before
    assert json.loads(storage.state_file.read_text()) == final


def test_migration_state_file(server, fake_host, tmp_path, small_disk):
    storage = Storage(server, fake_host, tmp_path)
    make_tree(storage.source)
    storage.data_dir.mkdir()
    disk = small_disk(storage.data_dir, "256k")
    srv = storage.start()
    assert host_api(srv, "POST", "/storage/migrate", {"target": storage.target_path, "confirm": True})[0] == 200
    first = wait_finished(srv)
    assert first["status"] == "succeeded", first
    saved = storage.state_file.read_text()
    settings = storage.daemon_json.read_text()
    def calls():
        return [c for c in storage.host.calls() if not c.startswith("systemctl is-")]
    done = calls()

    disk.fill()
    status, body = host_api(srv, "POST", "/storage/migrate", {"target": "/mnt/again", "confirm": True})
    assert status == 500 and NO_SPACE in body["message"], body
    assert "state" in body["message"]
    # Nothing was started: the service runs, the settings and the state stay.
    assert calls() == done
    assert storage.daemon_json.read_text() == settings
    assert storage.state_file.read_text() == saved
    assert sorted(os.listdir(storage.state_file.parent)) == ["storage-migration.json"]
    assert host_api(srv, "GET", "/storage/migrate/status")[1]["data"] == first


# ---- daemon.json -----------------------------------------------------------------------


def test_daemon_json_write(server, fake_host, small_disk):
    host = fake_host(["systemctl"])
    etc = host.bind("/etc/docker", "etc-docker")
    disk = small_disk(etc, "64k")
    original = '{"registry-mirrors": ["https://keep.example"], "data-root": "/var/lib/docker"}'
    (etc / "daemon.json").write_text(original)
    srv = server(host.env("systemd"), path_prefix=host.bin, command_prefix=host.command_prefix())
    assert host_api(srv, "GET", "/config/mirrors")[1]["data"]["mirrors"] == ["https://keep.example"]

    disk.fill()
    many = [f"https://mirror-{i}.example" for i in range(200)]
    for path, body in [("/config/mirrors", {"mirrors": many}),
                       ("/settings", {"dataRoot": "/srv/docker", "autoStart": True})]:
        # These endpoints answer 400 for every failed write of the settings.
        status, got = host_api(srv, "PUT", path, body)
        assert status == 400 and NO_SPACE in got["message"], got
        assert (etc / "daemon.json").read_text() == original
        assert sorted(p.name for p in etc.iterdir() if not p.name.startswith(".filler")) == ["daemon.json"]

    disk.free()
    assert host_api(srv, "PUT", "/config/mirrors", {"mirrors": many})[0] == 200
    assert json.loads((etc / "daemon.json").read_text())["registry-mirrors"] == many
