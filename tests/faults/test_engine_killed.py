"""The Engine killed (SIGKILL) in the middle of each kind of long request.

Each stream or request ends within 5 s of the kill with its error event,
error answer or close; once the Engine is back (scripts/test-engine start
in the suite's own directory) the same server answers again, and it holds no
more descriptors, threads or children than it did warm, and about the same
memory.
"""

import json
import os
import threading
import time

import pytest
import requests
import websocket

from conftest import Events, held, wait_released, wait_until
from dockerapi import API, engine_container, ok, read_events, stream, unique
from slowproxy import SlowProxy
from test_compose import compose_server, processes_matching, project_cleanup, sse_events  # noqa: F401

# How long a stream may take to end once the Engine is gone.
END_WITHIN = 5.0

TICKER = ["sh", "-c", "while :; do echo tick; sleep 0.2; done"]


@pytest.fixture
def revive(private_engine, cleanup):
    """Starts the Engine again after the test, whatever happened in it
    (before what the test made is removed)."""
    yield private_engine
    private_engine.start()


def warm(bk):
    """Figures after the warm-up, once descriptors and threads stop falling.
    A list first: what the process starts once for any request with a time
    limit (the deadline timer's thread) is part of the warm figure."""
    prefix = "/api" if bk.env.get("BERTH_KEEPER_BASE_PATH") == "/" else API
    assert requests.get(bk.url(prefix + "/containers"), timeout=30).status_code == 200
    pid = bk.pid
    last = held(pid)

    def steady():
        nonlocal last
        now = held(pid)
        same = now[:2] == last[:2]
        last = now
        return same and now
    return wait_until(steady, timeout=10, interval=0.2, what="steady figures")


def engine_answers_again(bk, engine, cleanup):
    """After the restart: a list and a followed log of a new container work
    on the same server."""
    data = ok(bk, "GET", "/containers", params={"all": "true"})
    assert isinstance(data, list)
    cid = engine_container(engine, cleanup, TICKER)
    with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}, timeout=10) as resp:
        events = read_events(resp, stop=lambda ev: len(ev) >= 2)
    assert [n for n, _ in events] == ["log", "log"], events
    engine.request("DELETE", f"/containers/{cid}?force=1")


def ended_after(killed):
    took = time.monotonic() - killed
    assert took < END_WITHIN, f"the stream ended {took:.1f} s after the kill"
    return took


# ---- streams ------------------------------------------------------------------------


def test_followed_log(server, engine, cleanup, revive):
    bk = server()
    cid = engine_container(engine, cleanup, TICKER)
    for _ in range(2):
        with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}, timeout=10) as resp:
            read_events(resp, stop=lambda ev: len(ev) >= 2)
    before = warm(bk)

    with stream(bk, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}, timeout=10) as resp:
        events = Events(resp)
        first = events.read(stop=lambda ev: len(ev) >= 2)
        assert [n for n, _ in first] == ["log", "log"]
        killed = revive.kill()
        rest = events.read()
    ended_after(killed)
    assert rest and rest[-1][0] == "error", rest[-3:]
    assert rest[-1][1]["message"]

    revive.start()
    engine_answers_again(bk, engine, cleanup)
    wait_released(bk.pid, before)


def test_statistics(server, engine, cleanup, revive):
    bk = server()
    cid = engine_container(engine, cleanup, TICKER)
    for path in (f"/containers/{cid}/stats", "/stats"):
        ok(bk, "GET", path)
    before = warm(bk)

    # Requests one after the other while the Engine dies: the one under way
    # and those after answer an error, none waits.
    results = []
    stop = threading.Event()

    def load():
        i = 0
        while not stop.is_set():
            path = f"/containers/{cid}/stats" if i % 2 == 0 else "/stats"
            started = time.monotonic()
            try:
                r = requests.get(bk.url(API + path), timeout=30)
                results.append((started, time.monotonic(), r.status_code, r.json()))
            except requests.RequestException as exc:
                results.append((started, time.monotonic(), None, str(exc)))
            i += 1

    t = threading.Thread(target=load)
    t.start()
    try:
        wait_until(lambda: any(r[2] == 200 for r in results), timeout=30, what="stats answered")
        killed = revive.kill()
        wait_until(lambda: sum(1 for r in results if r[0] > killed) >= 2, timeout=15,
                   what="requests after the kill")
    finally:
        stop.set()
        t.join(timeout=60)
    for started, finished, status, body in results:
        if finished > killed:
            assert finished - max(started, killed) < END_WITHIN, (started, finished, killed)
        if started > killed:
            assert status == 500 and body["code"] == 500 and body["message"], body
    for started, finished, status, body in results:
        assert status is not None, body

    revive.start()
    engine_answers_again(bk, engine, cleanup)
    new = engine_container(engine, cleanup, TICKER)
    assert ok(bk, "GET", f"/containers/{new}/stats")
    assert ok(bk, "GET", "/stats") is not None
    wait_released(bk.pid, before)


def test_pull(server, engine, cleanup, revive):
    bk = server()
    registry = revive.vars.get("BK_TEST_REGISTRY")
    assert registry, "the private Engine has no registry"
    host, port = registry.rsplit(":", 1)
    repo = "bk-test/layered:latest"
    engine.request("DELETE", f"/images/{registry}/{repo}?force=1")
    # Warm: a pull that fails at once (the tag is missing).
    with stream(bk, "POST", "/images/pull", {"image": f"{registry}/bk-test/layered", "tag": "missing"},
                timeout=30) as resp:
        assert read_events(resp)[-1][0] == "error"
    before = warm(bk)

    # Through a proxy that passes the layers at 64 KiB/s: the pull is under
    # way when the Engine dies.
    with SlowProxy((host, int(port)), bytes_per_second=64 << 10) as proxy:
        image = f"127.0.0.1:{proxy.port}/{repo}"
        cleanup.images.append(image)
        with stream(bk, "POST", "/images/pull", {"image": image}, timeout=30) as resp:
            events = Events(resp)
            first = events.read(stop=lambda ev: any(
                e.get("status") in ("Downloading", "Pulling fs layer", "Waiting") for _, e in ev))
            assert first and first[-1][0] == "progress", first
            killed = revive.kill()
            rest = events.read()
        ended_after(killed)
    assert rest and rest[-1][0] == "error", rest[-3:]
    assert not any(n == "complete" for n, _ in rest)

    revive.start()
    with stream(bk, "POST", "/images/pull", {"image": f"{registry}/{repo}"}, timeout=120) as resp:
        events = read_events(resp)
    assert events[-1][0] == "complete", events[-3:]
    cleanup.images.append(f"{registry}/{repo}")
    engine_answers_again(bk, engine, cleanup)
    wait_released(bk.pid, before)


# ---- a terminal -------------------------------------------------------------------------


def open_terminal(bk, cid):
    ws = websocket.create_connection(f"ws://127.0.0.1:{bk.port}{API}/containers/{cid}/exec/ws", timeout=10)
    ws.send("echo re''ady\n")
    got = b""
    while b"ready" not in got:
        got += ws.recv_data()[1]
    return ws


def read_to_close(ws):
    """(close code or None, when the connection ended)."""
    code = None
    try:
        while True:
            opcode, data = ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                code = int.from_bytes(data[:2], "big") if len(data) >= 2 else 1005
                break
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        pass
    return code, time.monotonic()


def test_terminal_session(server, engine, cleanup, tmp_path, revive):
    bk = server({"BERTH_KEEPER_DATA_DIR": str(tmp_path / "data")})
    cid = engine_container(engine, cleanup, ["sleep", "3600"])
    ws = open_terminal(bk, cid)
    ws.send("exit\n")
    read_to_close(ws)
    ws.close()
    before = warm(bk)

    ws = open_terminal(bk, cid)
    killed = revive.kill()
    code, ended = read_to_close(ws)
    ws.close()
    assert ended - killed < END_WITHIN
    assert code is not None and code != 1000, f"close code {code}"

    def audited():
        r = requests.get(bk.url(API + "/terminal/audit"), params={"containerId": cid}, timeout=10)
        return [e["event"] for e in r.json()["data"]].count("close") == 2
    wait_until(audited, timeout=10, what="the session's close in the audit log")

    revive.start()
    new = engine_container(engine, cleanup, ["sleep", "3600"])
    ws = open_terminal(bk, new)
    ws.send("exit\n")
    read_to_close(ws)
    ws.close()
    engine_answers_again(bk, engine, cleanup)
    wait_released(bk.pid, before)


# ---- compose -----------------------------------------------------------------------------


SERVICE = "trap 'exit 0' TERM; while :; do sleep 1; done"


def talking(pid):
    """Whether the process is docker-compose (a Python program, under the
    docker CLI and its plugin) and holds a socket."""
    try:
        if "python" not in os.readlink(f"/proc/{pid}/exe"):
            return False
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def test_compose_up(compose_server, engine, cleanup, project_cleanup, revive):  # noqa: F811
    api, _ = compose_server()
    bk = api.srv
    name = unique("bkf").replace("-", "")
    project_cleanup.append(name)
    yaml = f"services:\n  web:\n    image: busybox\n    command: [\"sh\", \"-c\", {json.dumps(SERVICE)}]\n"
    api.ok("POST", "/compose", {"name": name, "yaml": yaml})
    assert api.ok("POST", f"/compose/{name}/start")["exitCode"] == 0
    assert api.ok("POST", f"/compose/{name}/stop")["exitCode"] == 0
    before = warm(bk)

    answer = {}

    def up():
        r = requests.post(api.url(f"/compose/{name}/start"), timeout=120)
        answer.update(status=r.status_code, body=r.json(), at=time.monotonic())

    t = threading.Thread(target=up)
    t.start()
    try:
        # Once the command talks to the Engine (it has a socket open): its
        # own start-up (a Python program) is not the server's to bound.
        wait_until(lambda: any(talking(pid) for pid in processes_matching("-p", name, "up")),
                   timeout=60, interval=0.01, what="the compose up command to reach the Engine")
        killed = revive.kill()
    finally:
        t.join(timeout=60)
    assert answer, "no answer to the compose start"
    assert answer["at"] - killed < END_WITHIN, answer
    assert answer["status"] == 500 or answer["body"]["data"]["exitCode"] != 0, answer
    wait_until(lambda: not processes_matching("-p", name, "up"), timeout=5, what="compose up to end")

    revive.start()
    assert api.ok("POST", f"/compose/{name}/start")["exitCode"] == 0
    assert api.ok("POST", f"/compose/{name}/stop")["exitCode"] == 0
    wait_released(bk.pid, before)


def test_build(compose_server, engine, cleanup, project_cleanup, tmp_path, revive):  # noqa: F811
    api, _ = compose_server()
    bk = api.srv
    name = unique("bkf").replace("-", "")
    project_cleanup.append(name)
    app = tmp_path / "app"
    app.mkdir()
    (app / "Dockerfile").write_text("FROM busybox\nRUN echo slow-build-started && sleep 60\n")
    quick = tmp_path / "quick"
    quick.mkdir()
    (quick / "Dockerfile").write_text("FROM busybox\nRUN echo quick-build\n")
    api.ok("POST", "/compose", {"name": name, "yaml": f"services:\n  app:\n    build: {json.dumps(str(quick))}\n"})

    def follow(task, stop=None):
        with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                          timeout=30) as resp:
            events = []
            for event in sse_events(resp):
                events.append(event)
                if stop and stop(event):
                    return events, resp
            return events, None

    task = api.ok("POST", f"/compose/{name}/build")
    events, _ = follow(task)
    assert [d for e, d in events if e == "status"][-1]["status"] == "succeeded", events[-5:]
    before = warm(bk)

    api.ok("PUT", f"/compose/{name}", {"yaml": f"services:\n  app:\n    build: {json.dumps(str(app))}\n"})
    task = api.ok("POST", f"/compose/{name}/build")
    with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                      timeout=30) as resp:
        events = sse_events(resp)
        for event, payload in events:
            if event == "line" and "slow-build-started" in payload["line"]:
                break
        killed = revive.kill()
        rest = list(events)
    ended_after(killed)
    statuses = [d for e, d in rest if e == "status"]
    assert statuses and statuses[-1]["status"] == "failed", rest[-5:]
    wait_until(lambda: not processes_matching("-p", name, "build"), timeout=5, what="the build command to end")

    revive.start()
    api.ok("PUT", f"/compose/{name}", {"yaml": f"services:\n  app:\n    build: {json.dumps(str(quick))}\n"})
    task = api.ok("POST", f"/compose/{name}/build")
    events, _ = follow(task)
    assert [d for e, d in events if e == "status"][-1]["status"] == "succeeded", events[-5:]
    wait_released(bk.pid, before)
