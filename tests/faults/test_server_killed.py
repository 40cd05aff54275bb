"""The server killed (SIGKILL) while it writes: big writes in a loop, the
kill at a random moment among them, and after each restart every file is
the old or the new version, never a mix or a part.
"""

import json
import random
import threading
import time

import requests
import websocket

from conftest import wait_until
from fakehost import api as host_api
from test_compose import Api
from test_disk_full import audit, audit_lines, session_to_missing_container

ROUNDS = 6
REFUSED = object()  # a write answered with an error before the kill


def writer(call, versions):
    """Calls call(version) with the versions in turn until stopped; returns
    (thread, stop event, list of answered versions)."""
    done = []
    stop = threading.Event()

    def run():
        i = 0
        while not stop.is_set():
            v = versions[i % len(versions)]
            try:
                if not call(v):
                    done.append(REFUSED)
                    return
                done.append(v)
            except (requests.RequestException, OSError, websocket.WebSocketException):
                return  # the server is gone
            i += 1

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, stop, done


def kill_during(srv, done, rng):
    """Kills the server at a random moment after a few writes have answered."""
    want = rng.randint(1, 4)
    wait_until(lambda: len(done) >= want or REFUSED in done, timeout=60, what=f"{want} writes")
    assert REFUSED not in done, "a write was refused before the kill"
    time.sleep(rng.uniform(0, 0.03))  # a random point within the next write
    srv.stop()


def test_compose_save(server, tmp_path):
    data = tmp_path / "data"
    env = {"BERTH_KEEPER_BASE_PATH": "/", "BERTH_KEEPER_DATA_DIR": str(data)}
    # Two versions just under the 1 MiB the server takes, and the first one.
    base = "services:\n  web:\n    image: busybox\n"
    versions = [base + f"# version {v}\n" + ("# " + v * 60 + "\n") * 16000 for v in "ab"]
    api = Api(server(env))
    api.ok("POST", "/compose", {"name": "torn", "yaml": base})
    seen = {base}
    rng = random.Random(23)
    for _ in range(ROUNDS):
        t, stop, done = writer(lambda v: api.call("PUT", "/compose/torn", {"yaml": v})[0] == 200, versions)
        kill_during(api.srv, done, rng)
        stop.set()
        t.join(timeout=30)
        seen.update(done)
        on_disk = (data / "compose" / "torn" / "compose.yaml").read_text()
        assert on_disk in seen | set(versions), f"torn compose file of {len(on_disk)} bytes"
        api = Api(server(env))
        assert api.ok("GET", "/compose/torn")["yaml"] == on_disk
        assert [p["name"] for p in api.ok("GET", "/compose")] == ["torn"]


def test_settings_write(server, fake_host):
    host = fake_host(["systemctl"])
    etc = host.bind("/etc/docker", "etc-docker")
    daemon_json = etc / "daemon.json"
    daemon_json.write_text('{"data-root": "/var/lib/docker"}')
    versions = [[f"https://{v}-{i}.mirror.example" for i in range(3000)] for v in "ab"]
    allowed = [None] + versions
    rng = random.Random(24)
    srv = server(host.env("systemd"), path_prefix=host.bin, command_prefix=host.command_prefix())
    for _ in range(ROUNDS):
        t, stop, done = writer(lambda v: host_api(srv, "PUT", "/config/mirrors", {"mirrors": v})[0] == 200,
                               versions)
        kill_during(srv, done, rng)
        stop.set()
        t.join(timeout=30)
        doc = json.loads(daemon_json.read_text())
        assert doc.get("registry-mirrors") in allowed, "torn daemon.json"
        assert doc["data-root"] == "/var/lib/docker"
        srv = server(host.env("systemd"), path_prefix=host.bin, command_prefix=host.command_prefix())
        got = host_api(srv, "GET", "/config/mirrors")[1]["data"]["mirrors"]
        assert got == (doc.get("registry-mirrors") or [])
    # A write cut short leaves at most its hidden temp file, never a second daemon.json.
    assert all(p.name == "daemon.json" or p.name.startswith(".daemon.json.tmp") for p in etc.iterdir())


def test_audit_append(server, tmp_path, private_engine):
    data = tmp_path / "data"
    env = {"BERTH_KEEPER_DATA_DIR": str(data)}
    log = data / "state" / "terminal-audit.jsonl"
    rng = random.Random(25)
    srv = server(env)
    for r in range(ROUNDS):
        ids = iter(f"missing-{r}-{i}-" + "y" * 3000 for i in range(100000))

        def one(_):
            session_to_missing_container(srv, next(ids))
            return True
        threads = [writer(one, [None]) for _ in range(3)]
        kill_during(srv, threads[0][2], rng)
        for t, stop, _ in threads:
            stop.set()
            t.join(timeout=30)
        lines = audit_lines(log)  # every line whole, the last one ended
        srv = server(env)
        assert len(audit(srv)) == min(len(lines), 500)
    fresh = "after-the-kills-" + "z" * 3000
    session_to_missing_container(srv, fresh)
    wait_until(lambda: len(audit(srv, containerId=fresh)) == 3, what="the events after the restarts")


def test_audit_line_torn_by_a_crash_is_not_joined_to_the_next(server, tmp_path, private_engine):
    """A crash while the last line was written leaves it without its end:
    the next event starts on a line of its own and reads back."""
    data = tmp_path / "data"
    (data / "state").mkdir(parents=True)
    log = data / "state" / "terminal-audit.jsonl"
    whole = json.dumps({"id": "1", "timestamp": "2024-01-01T00:00:00Z", "event": "open", "containerId": "c"})
    log.write_text(whole + "\n" + whole[:40])
    srv = server({"BERTH_KEEPER_DATA_DIR": str(data)})
    session_to_missing_container(srv, "missing-after-a-crash")
    events = wait_until(lambda: (e := audit(srv, containerId="missing-after-a-crash")) and len(e) == 3 and e,
                        what="the three new events")
    assert sorted(e["event"] for e in events) == ["close", "error", "open"]
    text = log.read_text()
    assert text.startswith(whole + "\n" + whole[:40] + "\n")
