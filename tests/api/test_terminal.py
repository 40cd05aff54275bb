"""The container terminal over WebSocket and its audit log, against the test Engine.

Sessions run /bin/sh in a running busybox container; the audit log lives in
the server's data directory and is read back through GET /terminal/audit.
"""

import base64
import json
import os
import re
import socket
import struct
import time
import uuid

import pytest
import requests
import websocket

from conftest import wait_until

API = "/apps/berthkeeper/api"


# ---- helpers ---------------------------------------------------------------------


@pytest.fixture
def container(engine):
    """A running busybox container; removed afterwards."""
    name = "bk-term-" + uuid.uuid4().hex[:10]
    status, body = engine.request("POST", f"/containers/create?name={name}",
                                  {"Image": "busybox:latest", "Cmd": ["sleep", "3600"]})
    assert status == 201, body
    cid = body["Id"]
    status, body = engine.request("POST", f"/containers/{cid}/start")
    assert status == 204, body
    yield cid
    engine.request("DELETE", f"/containers/{cid}?force=1")


@pytest.fixture
def srv(server, tmp_path):
    return server({"BERTH_KEEPER_DATA_DIR": str(tmp_path / "data")})


def ws_url(srv, container_id, query=""):
    return f"ws://127.0.0.1:{srv.port}{API}/containers/{container_id}/exec/ws" + (
        "?" + query if query else "")


def connect(srv, container_id, query="", **kw):
    return websocket.create_connection(ws_url(srv, container_id, query), timeout=10, **kw)


def handshake_status(srv, container_id, query=""):
    """The status a WebSocket handshake is answered with (101 when it opens)."""
    try:
        connect(srv, container_id, query).close()
        return 101
    except websocket.WebSocketBadStatusException as e:
        return e.status_code


def audit(srv, **params):
    r = requests.get(srv.url(API + "/terminal/audit"), params=params, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["data"]


def events_of(srv, container_id):
    return [e["event"] for e in audit(srv, containerId=container_id)]


def read_until(ws, predicate, timeout=10):
    """Collects (opcode, data) messages until predicate(messages) holds; a
    test failure when it does not within timeout seconds."""
    got = []
    deadline = time.monotonic() + timeout
    before = ws.gettimeout()
    try:
        while not predicate(got):
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"no expected output; got {got!r}")
            ws.settimeout(left)
            try:
                got.append(ws.recv_data())
            except websocket.WebSocketTimeoutException:
                pass
    finally:
        ws.settimeout(before)
    return got


def joined(messages):
    return b"".join(data for _, data in messages)


def wait_closed(ws, timeout=10):
    """Reads until the server ends the connection; returns what came before."""
    got = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            opcode, data = ws.recv_data()
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                break
            got.append((opcode, data))
        else:
            pytest.fail("the session did not end")
    except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
        pass
    return got


def handshake_headers(srv):
    return {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}


def open_session(srv, container_id, query=""):
    """A session whose shell is known to run (its first output arrived)."""
    ws = connect(srv, container_id, query)
    ws.send("echo ready\n")
    read_until(ws, lambda m: b"ready" in joined(m))
    return ws


# ---- sessions --------------------------------------------------------------------


def test_shell_echoes_input_and_exit_ends_the_session(srv, container):
    ws = connect(srv, container, "rows=5&cols=1000")
    ws.send("echo hello-$((6*7)); stty size\n")
    got = read_until(ws, lambda m: b"hello-42" in joined(m) and b"10 240" in joined(m))
    assert all(op == websocket.ABNF.OPCODE_BINARY for op, _ in got)
    ws.send("exit\n")
    wait_closed(ws)

    events = wait_until(lambda: (e := audit(srv, containerId=container)) and
                        [x["event"] for x in e] == ["close", "open"] and e, what="open and close")
    close, open_ = events
    assert open_["command"] == "/bin/sh"
    assert open_["tty"] is True and open_["rows"] == 10 and open_["cols"] == 240
    assert "durationMs" not in open_ and "message" not in open_
    assert open_["remote"].startswith("127.0.0.1:")
    assert close["durationMs"] > 0 and "message" not in close
    assert close["remote"] == open_["remote"] and close["command"] == "/bin/sh"
    assert list(open_) == ["id", "timestamp", "event", "containerId", "remote", "command", "tty",
                           "rows", "cols"]

    err = srv.wait_for_stderr("terminal session closed container=" + container)
    assert (f"terminal session opened container={container} remote={open_['remote']} "
            "tty=true rows=10 cols=240") in err
    assert f"terminal session closed container={container} remote={open_['remote']}" in err
    audit_file = srv.env["BERTH_KEEPER_DATA_DIR"] + "/state/terminal-audit.jsonl"
    assert os.stat(audit_file).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("tty", ["false"])
def test_tty_off_sends_stderr_as_prefixed_text(srv, container, tty):
    ws = connect(srv, container, "tty=" + tty + "&cmd=sh%20-l")
    ws.send("echo out; echo err >&2\n")
    got = read_until(ws, lambda m: any(op == websocket.ABNF.OPCODE_TEXT for op, _ in m) and
                     b"out" in joined(m))
    text = [d for op, d in got if op == websocket.ABNF.OPCODE_TEXT]
    binary = [d for op, d in got if op == websocket.ABNF.OPCODE_BINARY]
    assert text == [b"[stderr] err\n"]
    assert b"".join(binary) == b"out\n"
    ws.close()
    open_ = wait_until(lambda: [e for e in audit(srv, containerId=container, event="open")],
                       what="open event")[0]
    assert "tty" not in open_ and open_["command"] == "sh -l"
    assert open_["rows"] == 24 and open_["cols"] == 80


@pytest.mark.parametrize("query,tty", [("tty=False", True), ("tty=0", True), ("tty=", True)])
def test_only_false_turns_the_terminal_off(srv, container, query, tty):
    ws = open_session(srv, container, query)
    ws.close()
    open_ = wait_until(lambda: audit(srv, containerId=container, event="open"), what="open")[0]
    assert open_.get("tty", False) is tty


def test_fifth_session_is_refused_and_a_slot_frees_when_a_session_ends(srv, container):
    sessions = [open_session(srv, container) for _ in range(4)]
    try:
        # The slot is taken before the command is judged.
        r = requests.get(ws_url(srv, container, "cmd=python3").replace("ws://", "http://"),
                         headers=handshake_headers(srv), timeout=10)
        assert r.status_code == 429
        assert r.json() == {"code": 429, "message": "terminal session limit reached"}
        # A plain GET (what a cross-site page can send) is no handshake: it
        # takes no slot and writes nothing.
        r = requests.get(ws_url(srv, container).replace("ws://", "http://"), timeout=10)
        assert r.status_code == 400
        with pytest.raises(websocket.WebSocketBadStatusException) as exc:
            connect(srv, container)
        assert exc.value.status_code == 429

        denies = audit(srv, containerId=container, event="deny")
        assert len(denies) == 2
        assert all(d["message"] == "terminal session limit reached" for d in denies)
        assert all("command" not in d and "tty" not in d for d in denies)

        sessions[0].send("exit\n")
        wait_closed(sessions[0])

        def fifth_opens():
            try:
                return open_session(srv, container)
            except websocket.WebSocketBadStatusException as e:
                assert e.status_code == 429
                return None
        sessions[0] = wait_until(fifth_opens, timeout=10, interval=0.05, what="a free slot")
    finally:
        for ws in sessions:
            ws.close()


@pytest.mark.parametrize("cmd,message", [
    ("bash -c id", 'terminal command argument "-c" is not allowed'),
    ("/bin/sh -l -i", 'terminal command argument "-i" is not allowed'),
    ("/usr/local/bin/bash", 'terminal command "/usr/local/bin/bash" is not allowed'),
    ("SH", 'terminal command "SH" is not allowed'),
    ("sh;reboot", 'terminal command "sh;reboot" is not allowed'),
    ('"sh"', 'terminal command "\\"sh\\"" is not allowed'),
])
def test_refused_command_answers_400_and_audits_the_raw_cmd(srv, container, cmd, message):
    r = requests.get(srv.url(f"{API}/containers/{container}/exec/ws"), params={"cmd": cmd},
                     headers=handshake_headers(srv), timeout=10)
    assert r.status_code == 400
    assert r.json() == {"code": 400, "message": message}
    [deny] = audit(srv, containerId=container)
    assert deny["event"] == "deny" and deny["command"] == cmd and deny["message"] == message
    assert deny["remote"].startswith("127.0.0.1:")


def test_overlong_command_is_refused_before_anything_is_written(srv, container):
    cmd = "sh" + " -l" * 1400  # over 4 KiB
    r = requests.get(srv.url(f"{API}/containers/{container}/exec/ws"), params={"cmd": cmd},
                     headers=handshake_headers(srv), timeout=10)
    assert r.status_code == 400
    assert r.json() == {"code": 400, "message": "terminal command is longer than 4096 bytes"}
    assert audit(srv) == []


def test_origin_rule(srv, container):
    with pytest.raises(websocket.WebSocketBadStatusException) as exc:
        connect(srv, container, origin="http://evil.example")
    assert exc.value.status_code == 403
    with pytest.raises(websocket.WebSocketBadStatusException) as exc:
        connect(srv, container, origin=f"http://127.0.0.1:{srv.port + 1}")
    assert exc.value.status_code == 403
    # A refused command from another site is not even audited.
    r = requests.get(srv.url(f"{API}/containers/{container}/exec/ws"), params={"cmd": "nope"},
                     headers={**handshake_headers(srv), "Origin": "http://evil.example"}, timeout=10)
    assert r.status_code == 403
    assert audit(srv, containerId=container) == []

    for kw in ({"origin": f"HTTP://127.0.0.1:{srv.port}"}, {"suppress_origin": True}):
        ws = connect(srv, container, **kw)
        ws.send("echo ok\n")
        read_until(ws, lambda m: b"ok" in joined(m))
        ws.close()


def test_plain_get_takes_and_releases_a_slot_without_audit(srv, container):
    for _ in range(6):
        r = requests.get(ws_url(srv, container).replace("ws://", "http://"), timeout=10)
        assert r.status_code == 400
    # All four slots are free again.
    sessions = [open_session(srv, container) for _ in range(4)]
    for ws in sessions:
        ws.close()
    wait_until(lambda: events_of(srv, container).count("close") == 4, what="four close events")
    assert events_of(srv, container).count("deny") == 0
    assert len(events_of(srv, container)) == 8


def test_unknown_container_gets_the_engine_error_then_the_connection_closes(srv):
    missing = "no-such-" + uuid.uuid4().hex[:8]
    ws = connect(srv, missing)
    opcode, data = ws.recv_data()
    assert opcode == websocket.ABNF.OPCODE_TEXT
    assert data == f"Error response from daemon: No such container: {missing}".encode()
    assert wait_closed(ws) == []
    events = wait_until(lambda: (e := audit(srv, containerId=missing)) and len(e) == 3 and e,
                        what="three events")
    assert [e["event"] for e in events] == ["close", "error", "open"]
    assert events[1]["message"] == data.decode()
    assert list(events[1]) == ["id", "timestamp", "event", "containerId", "remote", "command",
                               "message"]
    assert list(events[2]) == ["id", "timestamp", "event", "containerId", "remote", "command", "tty",
                               "rows", "cols"]
    assert events[0]["command"] == "/bin/sh" and "message" not in events[0]


@pytest.mark.parametrize("how", ["half-close", "fin", "reset"])
def test_client_gone_right_after_the_upgrade_is_audited_open_then_close(srv, container, how):
    # half-close: the client has said all it will before the answer comes.
    s = _raw_session(srv, container, shut_write=how == "half-close")
    if how == "reset":
        # An abortive close: the server's next read or write fails at once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    events = wait_until(lambda: (e := audit(srv, containerId=container)) and e[0]["event"] == "close" and e,
                        what="the close event")
    names = [e["event"] for e in events]  # newest first
    # The client may be noticed gone before the process started (its start
    # fails for that, and says so) or only once it runs (a busy machine
    # starts it first); the session is audited open then close either way.
    assert names in (["close", "open"], ["close", "error", "open"]), names
    if how == "half-close" and names[1] == "error":
        assert events[1]["message"] == "context canceled"
    open_, close = events[-1], events[0]
    assert open_["id"] < close["id"]  # fixed-width time stamps
    assert open_["remote"] == close["remote"] and open_["command"] == close["command"] == "/bin/sh"
    assert "tty" not in open_  # the raw session asked for tty=false
    # The slot is free again: four sessions fit.
    sessions = [open_session(srv, container) for _ in range(4)]
    for ws in sessions:
        ws.close()


def _raw_session(srv, container_id, shut_write=False):
    """A WebSocket speaking raw frames (to send what a well-behaved client would not).

    With shut_write the client ends its sending side right after the handshake."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {API}/containers/{container_id}/exec/ws?tty=false HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{srv.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    if shut_write:
        s.shutdown(socket.SHUT_WR)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def _frame_header(opcode, length, mask=b"\x01\x02\x03\x04"):
    if length < 126:
        return bytes([0x80 | opcode, 0x80 | length]) + mask
    if length <= 0xFFFF:
        return bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", length) + mask
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length) + mask


def _masked(payload, mask=b"\x01\x02\x03\x04"):
    return bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_frame(s):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf
    head = exact(2)
    if head is None:
        return None
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", exact(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", exact(8))[0]
    return head[0] & 0x0F, exact(length)


def test_message_over_65536_bytes_ends_the_session(srv, container):
    s = _raw_session(srv, container)
    try:
        # Exactly 65,536 bytes pass: one harmless shell line.
        line = b":" + b" " * 65534 + b"\n"
        s.sendall(_frame_header(2, len(line)) + _masked(line))
        echo = b"echo alive\n"
        s.sendall(_frame_header(1, len(echo)) + _masked(echo))
        out = b""
        while b"alive" not in out:
            opcode, data = _read_frame(s)
            out += data
        # One byte more: a close frame with status 1009, then the end.
        s.sendall(_frame_header(2, 65537) + _masked(b"x" * 1000))
        opcode, data = _read_frame(s)
        assert opcode == 8 and struct.unpack(">H", data[:2])[0] == 1009
        assert _read_frame(s) is None
    finally:
        s.close()
    wait_until(lambda: events_of(srv, container) == ["close", "open"], what="close event")


def test_text_that_is_not_utf8_ends_the_session_with_1007(srv, container):
    s = _raw_session(srv, container)
    try:
        bad = b"echo \xff\xfe\n"
        s.sendall(_frame_header(1, len(bad)) + _masked(bad))
        opcode, data = _read_frame(s)
        while opcode != 8:
            opcode, data = _read_frame(s)
        assert struct.unpack(">H", data[:2])[0] == 1007
    finally:
        s.close()


def test_a_closed_terminal_leaves_no_shell_behind(srv, container, engine):
    ws = open_session(srv, container)
    ws.send("echo ready\n")
    read_until(ws, lambda m: b"ready" in joined(m))
    assert _container_processes(engine, container) == 2
    ws.sock.shutdown(socket.SHUT_RDWR)  # the browser tab is gone
    ws.close()
    wait_until(lambda: _container_processes(engine, container) == 1, timeout=3,
               what="the shell gone from the container")


def test_ping_is_answered_and_close_is_echoed(srv, container):
    s = _raw_session(srv, container)
    try:
        s.sendall(_frame_header(9, 4) + _masked(b"ping"))
        frame = _read_frame(s)
        while frame[0] != 10:  # output of the shell may come first
            frame = _read_frame(s)
        assert frame == (10, b"ping")
        s.sendall(_frame_header(8, 2) + _masked(struct.pack(">H", 1000)))
        frames = []
        while (frame := _read_frame(s)) is not None:
            frames.append(frame)
        assert frames[-1] == (8, struct.pack(">H", 1000))
    finally:
        s.close()


# ---- no leaks --------------------------------------------------------------------


def _resources(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    tasks = os.listdir(f"/proc/{pid}/task")
    children = []
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/children") as f:
                children += f.read().split()
        except FileNotFoundError:
            pass
    return fds, len(tasks), children


def _container_processes(engine, cid):
    status, top = engine.get(f"/containers/{cid}/top")
    assert status == 200, top
    return len(top["Processes"])


def test_no_thread_socket_or_process_left_after_a_burst(srv, container, engine):
    # A first session starts what the process keeps for good (timer threads).
    ws = open_session(srv, container)
    ws.send("exit\n")
    wait_closed(ws)
    wait_until(lambda: events_of(srv, container).count("close") == 1, what="first close")
    before = _resources(srv.pid)
    assert before[2] == []

    for i in range(4):
        held = [open_session(srv, container, "tty=false" if j % 2 else "") for j in range(4)]
        held[0].send("exit\n")                    # the shell ends
        held[1].close()                           # the browser closes
        held[2].sock.shutdown(socket.SHUT_RDWR)   # the network goes away
        held[3].send_binary(b"x" * 70000)         # too long
        for ws in held:
            try:
                wait_closed(ws)
            except OSError:
                pass
            ws.close()
        # The slots come free once each session's clean-up has ended: a
        # handshake with a refused command is then refused for its command
        # (400), no longer for want of a slot (429).
        wait_until(lambda: handshake_status(srv, container, "cmd=nope") == 400, timeout=10,
                   what="a free slot")
        bad = connect(srv, "missing-" + str(i))
        wait_closed(bad)
        bad.close()

    wait_until(lambda: events_of(srv, container).count("close") == 17, timeout=20,
               what="every session closed")
    # Request threads of the warm-up may still have been ending when counted:
    # nothing may be above the first count once the burst is over.
    def settled():
        fds, tasks, children = _resources(srv.pid)
        return fds <= before[0] and tasks <= before[1] and children == []
    wait_until(settled, timeout=10, what=f"fds, threads and children back to {before}")
    # Shells without a terminal end with their standard input, exited ones
    # are gone, and the shells with a terminal that the Engine keeps running
    # are ended by the server: only the container's own process is left.
    wait_until(lambda: _container_processes(engine, container) == 1, timeout=10,
               what="the ended shells gone from the container")


# ---- the audit endpoint ----------------------------------------------------------


def _write_audit(srv, lines):
    state = os.path.join(srv.env["BERTH_KEEPER_DATA_DIR"], "state")
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "terminal-audit.jsonl"), "a") as f:
        for line in lines:
            f.write((line if isinstance(line, str) else json.dumps(line)) + "\n")


def test_audit_without_data_dir_is_empty(server, container):
    srv = server({"BERTH_KEEPER_DATA_DIR": None})
    r = requests.get(ws_url(srv, container, "cmd=nope").replace("ws://", "http://"), timeout=10)
    assert r.status_code == 400
    r = requests.get(srv.url(API + "/terminal/audit"), timeout=10)
    assert r.status_code == 200
    assert r.json() == {"code": 200, "message": "success", "data": []}


def test_audit_query_rules(srv):
    assert audit(srv) == []  # no file yet
    events = [{"id": str(i), "timestamp": f"2024-01-01T{10 + i // 60:02d}:{i % 60:02d}:00Z",
               "event": "open" if i % 2 else "close", "containerId": "a" if i < 250 else "b"}
              for i in range(300)]
    _write_audit(srv, events[:150] + ["{corrupt"] + events[150:])
    for limit, want in [(None, 200), ("0", 200), ("-5", 200), ("501", 200), ("abc", 200), ("500", 300),
                        ("3", 3)]:
        params = {} if limit is None else {"limit": limit}
        got = audit(srv, **params)
        assert len(got) == want, limit
        assert got[0]["id"] == "299"
    got = audit(srv, containerId="a", event="open", limit="500")
    assert [e["id"] for e in got][:3] == ["249", "247", "245"] and len(got) == 125
    assert len(audit(srv, since="not a time", limit="500")) == 300
    got = audit(srv, since="2024-01-01T14:10:00Z")
    assert [e["id"] for e in got] == [str(i) for i in range(299, 249, -1)]
    got = audit(srv, since="2024-01-01T12:00:00+01:00", limit="500")  # 11:00 UTC
    assert len(got) == 240

    # An over-long line is skipped; the events after it are still listed.
    _write_audit(srv, ["x" * 70000, {"id": "300", "timestamp": "2024-01-01T15:00:00Z", "event": "close"}])
    got = audit(srv, limit="2")
    assert [e["id"] for e in got] == ["300", "299"]


# ---- the audit log's own limits ------------------------------------------------------

def test_refusals_are_short_and_limited_per_address(srv, container):
    cmd = "sh " + "A" * 4000  # under the 4 KiB bound, far over what a refusal keeps
    for _ in range(25):
        r = requests.get(srv.url(f"{API}/containers/{container}/exec/ws"), params={"cmd": cmd},
                         headers=handshake_headers(srv), timeout=10)
        assert r.status_code == 400
    denies = audit(srv, containerId=container, event="deny")
    assert len(denies) == 10
    for d in denies:
        assert len(d["command"].encode()) <= 256 and len(d["message"].encode()) <= 256
        assert cmd.startswith(d["command"])


@pytest.mark.parametrize("fail_closed", [True, False])
def test_an_unwritable_audit_log_fails_closed_only_when_so_set(server, tmp_path, container, fail_closed):
    data = tmp_path / "data"
    # The audit file's place is taken by a directory: every append fails.
    (data / "state" / "terminal-audit.jsonl").mkdir(parents=True)
    env = {"BERTH_KEEPER_DATA_DIR": str(data)}
    if fail_closed:
        env["BERTH_KEEPER_AUDIT_FAIL_CLOSED"] = "1"
    srv = server(env)
    ws = connect(srv, container)
    if fail_closed:
        got = wait_closed(ws)
        assert got == [(websocket.ABNF.OPCODE_TEXT, b"terminal audit log unavailable; session refused")]
    else:
        ws.send("echo ok\n")
        read_until(ws, lambda m: b"ok" in joined(m))
        ws.close()


# ---- the terminal protocol ---------------------------------------------------------

PROTOCOL = "berth-keeper.terminal.v1"
TEXT, BINARY = websocket.ABNF.OPCODE_TEXT, websocket.ABNF.OPCODE_BINARY


@pytest.mark.parametrize("offered,agreed", [
    ([PROTOCOL], PROTOCOL),
    (["chat", PROTOCOL], PROTOCOL),
    (["chat"], None),
    ([PROTOCOL.upper()], None),
    (None, None),
])
def test_protocol_is_confirmed_only_when_offered(srv, container, offered, agreed):
    headers = handshake_headers(srv)
    if offered:
        headers["Sec-WebSocket-Protocol"] = ", ".join(offered)
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    try:
        path = f"{API}/containers/{container}/exec/ws"
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n" +
                   "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            assert chunk, answer
            answer += chunk
    finally:
        s.close()
    lines = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 101 Switching Protocols"
    got = [l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("sec-websocket-protocol:")]
    assert got == ([agreed] if agreed else [])


def protocol_session(srv, container_id, query=""):
    ws = connect(srv, container_id, query, subprotocols=[PROTOCOL])
    assert ws.getsubprotocol() == PROTOCOL
    ws.send_binary(b"echo ready\n")
    read_until(ws, lambda m: b"ready" in joined(m))
    return ws


def resize(ws, rows, cols):
    ws.send(json.dumps({"type": "resize", "rows": rows, "cols": cols}))


def after_prompt(marker):
    """A predicate: the output holds marker followed by the shell's next prompt."""
    return lambda m: re.search(re.escape(marker) + rb".*# ", joined(m), re.S)


def console_size_becomes(ws, want):
    """Asks `stty size` until it prints want; the last resize may still be on
    its way, and a line typed while the shell takes the terminal back is
    dropped (so it is typed again)."""
    got = []
    deadline = time.monotonic() + 20
    while want not in joined(got):
        assert time.monotonic() < deadline, f"stty size never showed {want!r}: {joined(got)!r}"
        ws.send_binary(b"stty size\n")
        try:
            got += read_until(ws, after_prompt(b"stty size\r\n"), timeout=5)
        except pytest.fail.Exception:
            continue


def test_resize_follows_the_window_and_never_reaches_the_input(srv, container):
    ws = protocol_session(srv, container, "rows=24&cols=80")
    # A resize storm in the middle of a line typed into a file. The shell
    # discards what was typed ahead when it hands the terminal to a command,
    # so the line is typed once cat runs.
    ws.send_binary(b"echo go; cat > /tmp/notes.txt\n")
    read_until(ws, lambda m: b"go\r\n" in joined(m))
    ws.send_binary(b"first ")
    for i in range(30):
        resize(ws, 20 + i % 5, 90 + i)
    ws.send_binary(b"line\n")
    resize(ws, 33, 111)
    read_until(ws, lambda m: b"first line\r\n" in joined(m))
    ws.send_binary(b"\x04")
    read_until(ws, lambda m: b"# " in joined(m))
    ws.send_binary(b"od -c /tmp/notes.txt; wc -c < /tmp/notes.txt\n")
    # The count, then the shell's prompt: it is ready for the next line.
    out = joined(read_until(ws, lambda m: re.search(rb"\n\s*11\s*\r?\n.*# ", joined(m), re.S)))
    assert re.search(rb"f\s+i\s+r\s+s\s+t\s+l\s+i\s+n\s+e\s+\\n", out), out
    assert b"stty" not in out and b"resize" not in out
    # The last size wins, and the clamps of the start apply.
    console_size_becomes(ws, b"33 111")
    resize(ws, 5, 1000)
    console_size_becomes(ws, b"10 240")
    resize(ws, 500, 0)
    console_size_becomes(ws, b"80 40")
    ws.close()
    assert wait_until(lambda: events_of(srv, container), what="events") and \
        set(events_of(srv, container)) <= {"open", "close"}


@pytest.mark.parametrize("message,code,reason", [
    ("not json", 1007, b"control message is not a JSON object"),
    ('{"type":"resize","rows":"x","cols":80}', 1007, b"resize needs whole numbers rows and cols"),
    ('{"type":"paste","data":"ls"}', 1003, b"unknown control message type"),
])
def test_refused_control_message_closes_with_its_status(srv, container, message, code, reason):
    ws = protocol_session(srv, container)
    ws.send(message)
    deadline = time.monotonic() + 10
    while True:
        assert time.monotonic() < deadline
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            break
    assert struct.unpack(">H", data[:2])[0] == code
    assert data[2:] == reason
    wait_until(lambda: "close" in events_of(srv, container), what="the session's end")


def test_text_input_without_the_protocol_stays_input(srv, container):
    ws = connect(srv, container)
    ws.send('{"type":"resize","rows":30,"cols":100}\n')
    ws.send("echo after-$((1+1))\n")
    out = joined(read_until(ws, lambda m: b"after-2" in joined(m)))
    assert b"not found" in out  # the shell got the JSON as a command line
    ws.close()


@pytest.mark.parametrize("subprotocols", [None, [PROTOCOL]])
def test_stderr_that_is_not_utf8_goes_out_as_binary(srv, container, subprotocols):
    ws = connect(srv, container, "tty=false", subprotocols=subprotocols)
    send = ws.send_binary if subprotocols else ws.send
    send(b"printf '\\377\\376' >&2; echo err >&2; echo out\n" if subprotocols else
         "printf '\\377\\376' >&2; echo err >&2; echo out\n")
    got = read_until(ws, lambda m: b"\xff\xfe" in joined(m) and b"err" in joined(m) and b"out" in joined(m))
    def utf8(d):
        try:
            d.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False
    # Chunks may come together; text is only ever valid UTF-8.
    assert any(op == BINARY and b"\xff\xfe" in d for op, d in got)
    assert all(op == BINARY for op, d in got if not utf8(d))
    if subprotocols:
        assert all(op == BINARY for op, _ in got)
    # The session goes on.
    send(b"echo still-here\n" if subprotocols else "echo still-here\n")
    read_until(ws, lambda m: b"still-here" in joined(m))
    ws.close()


@pytest.mark.parametrize("tty", ["false", "true"])
def test_a_closed_terminal_ends_the_shells_foreground_child(srv, container, engine, tty):
    ws = open_session(srv, container, "tty=" + tty)
    assert _container_processes(engine, container) == 2
    ws.send("sleep 1000\n")
    wait_until(lambda: _container_processes(engine, container) == 3, what="sleep running")
    ws.close()
    wait_until(lambda: _container_processes(engine, container) == 1, timeout=5,
               what="the shell and its child gone from the container")
