"""Containers, their logs and statistics through the real binary and the test Engine."""

import re
import time

import pytest
import requests

from conftest import free_port

from dockerapi import (api, engine_container, ok, open_fds, read_events, socket_count, stream,
                       thread_count, unique, wait_exited, wait_for)

RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")





# Ends on the stop's SIGTERM (a plain sleep as the container's first process
# would ignore it, and the stop would wait out the Engine's 10 s).
STOPS_AT_ONCE = ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"]


def test_create_inspect_and_lifecycle(bk, engine, cleanup, tmp_path):
    name = unique()
    p1, p2 = free_port(), free_port()
    data = ok(bk, "POST", "/containers", {
        "name": name,
        "image": "busybox:latest",
        "command": STOPS_AT_ONCE,
        "env": ["GREETING=hello world"],
        "ports": [
            {"privatePort": 80, "publicPort": p1, "type": "tcp"},
            {"privatePort": 80, "publicPort": p2},  # same key: replaces the first
            {"privatePort": 53, "publicPort": 0, "type": ""},
        ],
        "volumes": [
            {"hostPath": "", "containerPath": "/skipped"},
            {"hostPath": str(tmp_path), "containerPath": "/data"},
        ],
        "labels": {"bk.test": "yes"},
        "memory": 64 * 1024 * 1024,
    })
    assert list(data) == ["id"]
    cid = data["id"]
    cleanup.containers.append(cid)

    # What reached the Engine.
    status, raw = engine.get(f"/containers/{cid}/json")
    assert status == 200
    assert raw["HostConfig"]["PortBindings"] == {
        "80/tcp": [{"HostIp": "", "HostPort": str(p2)}],
        "53/tcp": [{"HostIp": "", "HostPort": ""}],
    }
    assert raw["HostConfig"]["Binds"] == [f"{tmp_path}:/data:rw"]
    assert raw["HostConfig"]["RestartPolicy"]["Name"] == "unless-stopped"
    assert raw["State"]["Status"] == "created"  # not started

    ok(bk, "POST", f"/containers/{cid}/start")
    detail = ok(bk, "GET", f"/containers/{name}")
    assert list(detail) == ["id", "name", "image", "imageId", "created", "state", "config", "hostConfig",
                            "ports", "mounts", "networks", "labels"]
    assert detail["id"] == cid and detail["name"] == name and detail["image"] == "busybox:latest"
    assert detail["imageId"].startswith("sha256:")
    assert detail["created"] == raw["Created"]
    assert detail["state"]["status"] == "running" and detail["state"]["running"] is True
    assert detail["state"]["pid"] > 0
    assert "GREETING=hello world" in detail["config"]["env"]
    assert detail["config"]["cmd"] == STOPS_AT_ONCE
    assert detail["hostConfig"] == {"restartPolicy": "unless-stopped", "privileged": False,
                                    "memory": 64 * 1024 * 1024, "cpuShares": 0,
                                    "networkMode": raw["HostConfig"]["NetworkMode"]}
    assert detail["labels"] == {"bk.test": "yes"}
    assert detail["mounts"] == [{"type": "bind", "source": str(tmp_path), "destination": "/data",
                                 "mode": "rw", "rw": True}]
    published = {(p["privatePort"], p.get("publicPort"), p["type"]) for p in detail["ports"]}
    assert (80, p2, "tcp") in published
    assert all(p["type"] == "tcp" for p in detail["ports"])
    assert any(p["privatePort"] == 53 and p.get("publicPort", 0) > 0 for p in detail["ports"])
    assert detail["networks"], detail

    def listed(all_flag=None):
        params = None if all_flag is None else {"all": all_flag}
        return {c["id"]: c for c in ok(bk, "GET", "/containers", params=params)}

    entry = listed()[cid]
    assert list(entry) == ["id", "name", "image", "imageId", "status", "state", "created", "ports",
                           "networks", "mounts", "labels"]
    assert entry["name"] == name and entry["status"] == "running" and entry["state"] == "running"

    ok(bk, "POST", f"/containers/{cid}/pause")
    entry = listed()[cid]
    assert (entry["status"], entry["state"]) == ("paused", "paused")
    ok(bk, "POST", f"/containers/{cid}/unpause")
    ok(bk, "POST", f"/containers/{cid}/stop")
    assert listed()[cid]["status"] == "exited"
    assert cid not in listed("false")
    ok(bk, "POST", f"/containers/{cid}/restart")
    assert listed("false")[cid]["status"] == "running"

    # Running: removal without force is the Engine's refusal.
    status, env = api(bk, "DELETE", f"/containers/{cid}", params={"force": "TRUE"})
    assert status == 500 and env["code"] == 500
    assert env["message"].startswith("Error response from daemon: You cannot remove a running container")
    assert "data" not in env
    assert ok(bk, "DELETE", f"/containers/{cid}", params={"force": "true"}) is None
    assert engine.get(f"/containers/{cid}/json")[0] == 404


def test_all_flag_lists_running_ones_only_when_false(bk, engine, cleanup):
    running = engine_container(engine, cleanup, ["sleep", "300"])
    stopped = engine_container(engine, cleanup, ["true"], start=False)
    for params, want_stopped in [(None, True), ({"all": "true"}, True), ({"all": "false"}, False),
                                 ({"all": "1"}, False), ({"all": ""}, False)]:
        ids = {c["id"] for c in ok(bk, "GET", "/containers", params=params)}
        assert running in ids, params
        assert (stopped in ids) == want_stopped, params
    entry = {c["id"]: c for c in ok(bk, "GET", "/containers")}[stopped]
    assert entry["status"] == "created" and entry["ports"] == [] and entry["mounts"] == []


@pytest.mark.parametrize("body,status,message", [
    ({"image": "   "}, 500, "image is required"),
    ({"image": "busybox", "ports": [{"privatePort": 70000}]}, 400,
     'json: cannot unmarshal number 70000 into field "privatePort" of type uint16'),
    ({"image": "busybox", "ports": [{"privatePort": 80, "publicPort": -1}]}, 400,
     'json: cannot unmarshal number -1 into field "publicPort" of type uint16'),
    ("{not json", 400, None),
    ("", 400, "request body is empty"),
])
def test_create_refusals_create_nothing(bk, engine, body, status, message):
    before = len(engine.get("/containers/json?all=1")[1])
    if isinstance(body, str):
        got, env = api(bk, "POST", "/containers", raw=body)
    else:
        got, env = api(bk, "POST", "/containers", body)
    assert got == status and env["code"] == status
    if message:
        assert env["message"] == message
    assert len(engine.get("/containers/json?all=1")[1]) == before


@pytest.mark.parametrize("method,path", [
    ("GET", "/containers/bk-no-such-container"),
    ("POST", "/containers/bk-no-such-container/start"),
    ("POST", "/containers/bk-no-such-container/stop"),
    ("DELETE", "/containers/bk-no-such-container"),
    ("GET", "/containers/bk-no-such-container/stats"),
    ("GET", "/containers/bk-no-such-container/logs"),
])
def test_unknown_container_is_the_engine_error(bk, method, path):
    status, env = api(bk, method, path)
    assert status == 500
    assert env == {"code": 500, "message": "Error response from daemon: No such container: bk-no-such-container"}


# ---- logs ----

MIXED = "echo out-1; sleep 0.2; echo err-1 >&2; sleep 0.2; echo out-2; sleep 0.2; echo err-2 >&2"


def test_logs_as_text(bk, engine, cleanup):
    plain = engine_container(engine, cleanup, ["sh", "-c", MIXED])
    tty = engine_container(engine, cleanup, ["sh", "-c", "echo tty-line; echo tty-err >&2"], tty=True)
    wait_exited(engine, plain)
    wait_exited(engine, tty)
    assert ok(bk, "GET", f"/containers/{plain}/logs") == "out-1\nerr-1\nout-2\nerr-2\n"
    assert ok(bk, "GET", f"/containers/{tty}/logs") == "tty-line\r\ntty-err\r\n"
    assert ok(bk, "GET", f"/containers/{plain}/logs", params={"tail": "1"}) == "err-2\n"
    stamped = ok(bk, "GET", f"/containers/{plain}/logs", params={"timestamps": "true", "tail": "1"})
    assert re.match(r"^\d{4}-\d\d-\d\dT\S+ err-2\n$", stamped), stamped
    # "follow" other than exactly "true" is off.
    assert ok(bk, "GET", f"/containers/{plain}/logs", params={"follow": "1", "tail": "1"}) == "err-2\n"
    status, env = api(bk, "GET", f"/containers/{plain}/logs", params={"follow": "true"})
    assert (status, env) == (400, {"code": 400, "message": "follow log streaming is not supported by this endpoint yet"})


def test_a_large_log_streams_out_whole(bk, engine, cleanup):
    # Over a megabyte, with text the envelope must escape.
    script = 'i=0; while [ $i -lt 40000 ]; do echo "line $i \\"q\\" <tag> & \u00e9\tend"; i=$((i+1)); done'
    cid = engine_container(engine, cleanup, ["sh", "-c", script])
    wait_exited(engine, cid, timeout=60)
    want = "".join(f'line {i} "q" <tag> & \u00e9\tend\n' for i in range(40000))
    r = requests.get(bk.url(f"/apps/berthkeeper/api/containers/{cid}/logs"), params={"tail": "all"}, timeout=60)
    assert r.status_code == 200
    assert r.headers.get("Transfer-Encoding") == "chunked"  # sent as it was read
    assert r.json() == {"code": 200, "message": "success", "data": want}


def test_followed_log_without_line_feeds_comes_in_pieces(bk, engine, cleanup):
    # One line of 300,000 bytes (the Engine itself hands it over in pieces).
    cid = engine_container(engine, cleanup, ["sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo; sleep 30"])
    with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"tail": "all"}) as resp:
        events = read_events(resp, stop=lambda ev: sum(len(d["line"]) for _, d in ev) >= 300000)
    assert {name for name, _ in events} == {"log"}
    assert max(len(d["line"]) for _, d in events) == 65536
    assert "".join(d["line"] for _, d in events) == "x" * 300000


def test_followed_log_stream(bk, engine, cleanup):
    script = MIXED + r"; sleep 0.2; printf 'crlf\r\n\r\n\r\r\nlast-no-newline'"
    cid = engine_container(engine, cleanup, ["sh", "-c", script])
    # The line without a line feed reaches the log when the process ends; a
    # follower racing that end may miss it inside the Engine, so read after.
    wait_exited(engine, cid)
    with stream(bk, "GET", f"/containers/{cid}/logs/stream") as resp:
        assert resp.status_code == 200
        assert resp.headers["Content-Type"] == "text/event-stream"
        assert resp.headers["Cache-Control"] == "no-store"
        assert resp.headers["X-Accel-Buffering"] == "no"
        events = read_events(resp)  # the Engine ends the stream of a stopped container
    assert [n for n, _ in events] == ["log"] * 6
    got = [(e["line"], e["stream"]) for _, e in events]
    assert got == [("out-1", "stdout"), ("err-1", "stderr"), ("out-2", "stdout"), ("err-2", "stderr"),
                   ("crlf", "stdout"), ("last-no-newline", "stdout")]
    for _, e in events:
        assert list(e) == ["line", "stream", "timestamp"]
        assert RFC3339_UTC.match(e["timestamp"])


def test_followed_log_stream_of_a_tty_container(bk, engine, cleanup):
    cid = engine_container(engine, cleanup, ["sh", "-c", "echo one; echo two >&2"], tty=True)
    wait_exited(engine, cid)
    with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"timestamps": "true"}) as resp:
        events = read_events(resp)
    lines = [e["line"] for _, e in events]
    assert [e["stream"] for _, e in events] == ["stdout", "stdout"]
    # The Engine's own time stamp stays part of the line; no carriage return.
    assert re.match(r"^\d{4}-\d\d-\d\dT\S+ one$", lines[0]) and lines[1].endswith(" two"), lines


def test_log_stream_of_an_unknown_container_is_an_error_event(bk):
    with stream(bk, "GET", "/containers/bk-no-such-container/logs/stream") as resp:
        assert resp.status_code == 200
        events = read_events(resp)
    assert events == [("error", {"message": "Error response from daemon: No such container: bk-no-such-container"})]


def test_log_stream_ends_when_the_client_leaves(bk, engine, cleanup):
    cid = engine_container(engine, cleanup, ["sh", "-c", "while true; do echo tick; sleep 0.2; done"])
    sockets = socket_count(bk.pid)  # the listener only
    # A first stream, so that threads and descriptors made once exist.
    with stream(bk, "GET", f"/containers/{cid}/logs/stream") as resp:
        read_events(resp, stop=lambda ev: len(ev) >= 1)
    wait_for(lambda: socket_count(bk.pid) <= sockets, what="the first stream's connections to close")
    fds, threads = open_fds(bk.pid), thread_count(bk.pid)
    for _ in range(5):
        with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}) as resp:
            # tail=1: the second line is written while the stream follows.
            with_tail = read_events(resp, stop=lambda ev: len(ev) >= 2)
            assert [e["line"] for _, e in with_tail] == ["tick", "tick"]
        # The client leaves here, while the stream is idle.
    wait_for(lambda: socket_count(bk.pid) <= sockets and open_fds(bk.pid) <= fds and
             thread_count(bk.pid) <= threads, timeout=10,
             what="the server to drop the streams' client and Engine connections and threads")


# ---- stats ----

STATS_KEYS = ["id", "name", "cpuPercent", "memoryUsage", "memoryLimit", "memoryPercent", "networkRx",
              "networkTx", "blockRead", "blockWrite", "timestamp"]


def test_stats_of_one_and_of_all(bk, engine, cleanup):
    name = unique()
    cid = engine_container(engine, cleanup, ["sleep", "300"], name=name)
    one = ok(bk, "GET", f"/containers/{cid}/stats")
    assert list(one) == STATS_KEYS
    assert one["id"] == cid and one["name"] == name
    assert one["memoryLimit"] > 0 and one["memoryUsage"] > 0
    assert 0 <= one["memoryPercent"] <= 100 and one["cpuPercent"] >= 0
    assert RFC3339_UTC.match(one["timestamp"])

    before = time.time() * 1000
    all_stats = ok(bk, "GET", "/stats")
    assert list(all_stats) == ["containers", "summary", "timestamp"]
    assert before - 1000 <= all_stats["timestamp"] <= time.time() * 1000 + 1000
    mine = [c for c in all_stats["containers"] if c["id"] == cid]
    assert len(mine) == 1 and list(mine[0]) == STATS_KEYS and mine[0]["name"] == name
    summary = all_stats["summary"]
    assert list(summary) == ["totalCPU", "totalMemoryUsage", "totalMemoryLimit", "totalNetworkRx",
                             "totalNetworkTx", "totalBlockRead", "totalBlockWrite", "containerCount"]
    assert summary["containerCount"] == len(all_stats["containers"])
    assert summary["totalMemoryUsage"] == sum(c["memoryUsage"] for c in all_stats["containers"])
    assert summary["totalMemoryLimit"] == sum(c["memoryLimit"] for c in all_stats["containers"])
    assert summary["totalBlockRead"] == sum(c["blockRead"] for c in all_stats["containers"])
    assert summary["totalBlockWrite"] == sum(c["blockWrite"] for c in all_stats["containers"])


def test_cpu_share_is_of_the_present(bk, engine, cleanup):
    # A container that keeps one CPU busy: the share of the last second is
    # large, while its share of the host's whole uptime would be near 0.
    busy = engine_container(engine, cleanup, ["sh", "-c", "while :; do :; done"])
    idle = engine_container(engine, cleanup, ["sleep", "300"])
    assert ok(bk, "GET", f"/containers/{busy}/stats")["cpuPercent"] > 5
    by_id = {c["id"]: c for c in ok(bk, "GET", "/stats")["containers"]}
    assert by_id[busy]["cpuPercent"] > 5
    assert by_id[idle]["cpuPercent"] < by_id[busy]["cpuPercent"]


def test_status_and_info(bk, engine):
    assert ok(bk, "GET", "/status") == {"running": True}
    info = ok(bk, "GET", "/info")
    assert list(info) == ["containers", "containersRunning", "containersPaused", "containersStopped", "images",
                          "serverVersion", "operatingSystem", "architecture", "ncpu", "memTotal", "dockerRootDir"]
    raw = engine.get("/info")[1]
    assert info["serverVersion"] == raw["ServerVersion"]
    assert info["dockerRootDir"] == raw["DockerRootDir"]
    assert info["ncpu"] == raw["NCPU"] and info["memTotal"] == raw["MemTotal"]
