"""Clients that vanish in the middle of a request, of a stream and of a
WebSocket upgrade: the server drops their connections, its Engine calls and
threads, and is back to its warm figures (descriptors, threads, children).
"""

import base64
import os
import socket
import struct

import requests

from conftest import held, wait_released, wait_until
from dockerapi import API, engine_container, read_events, stream

TICKER = ["sh", "-c", "while :; do echo tick; sleep 0.2; done"]


def connect(srv):
    return socket.create_connection(("127.0.0.1", srv.port), timeout=10)


def reset(s):
    """Closes with a reset, as a host that went away abruptly."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def head(method, path, extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}".encode()


def ws_head(path):
    key = base64.b64encode(os.urandom(16)).decode()
    return head("GET", path, "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                f"Sec-WebSocket-Key: {key}\r\n\r\n")


def read_until(s, marker):
    got = b""
    while marker not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def steady(pid):
    last = held(pid)

    def same():
        nonlocal last
        now = held(pid)
        ok = now[:2] == last[:2]
        last = now
        return ok and now
    return wait_until(same, timeout=10, interval=0.2, what="steady figures")


def test_clients_that_vanish(server, engine, cleanup, tmp_path):
    srv = server({"BERTH_KEEPER_DATA_DIR": str(tmp_path / "data")})
    cid = engine_container(engine, cleanup, TICKER)
    logs = f"{API}/containers/{cid}/logs/stream?tail=1"
    term = f"{API}/containers/{cid}/exec/ws"

    def one_of_each():
        # Whole requests of every kind first: what the process keeps for good exists.
        with stream(srv, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}, timeout=10) as resp:
            read_events(resp, stop=lambda ev: len(ev) >= 1)
        s = connect(srv)
        s.sendall(ws_head(term))
        read_until(s, b"\r\n\r\n")
        s.sendall(b"\x88\x82abcd" + bytes(a ^ b for a, b in zip(b"\x03\xe8", b"ab")))
        while s.recv(65536):
            pass
        s.close()

    for _ in range(2):
        one_of_each()
    # A request with a time limit: the deadline timer's thread is part of the warm figure.
    assert requests.get(srv.url(API + "/containers"), timeout=10).status_code == 200
    before = steady(srv.pid)

    for round_ in range(3):
        cases = []
        # Mid-request: half a head; a head and part of a body; a whole
        # request whose answer is never read.
        s = connect(srv)
        s.sendall(head("GET", f"{API}/containers")[:30])
        cases.append(s)
        s = connect(srv)
        s.sendall(head("POST", f"{API}/compose/validate",
                       "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n") + b"{\"yaml\": \"" + b"x" * 20000)
        cases.append(s)
        s = connect(srv)
        s.sendall(head("GET", f"{API}/containers/{cid}/stats", "\r\n"))
        cases.append(s)
        # Mid-stream: a followed log read a little, then gone.
        for _ in range(3):
            s = connect(srv)
            s.sendall(head("GET", logs, "\r\n"))
            read_until(s, b"event: log")
            cases.append(s)
        # Mid-upgrade: the head only; the upgrade answered but no frame; half a frame.
        s = connect(srv)
        s.sendall(ws_head(term)[:-10])
        cases.append(s)
        s = connect(srv)
        s.sendall(ws_head(term))
        cases.append(s)
        s = connect(srv)
        s.sendall(ws_head(term))
        read_until(s, b"\r\n\r\n")
        s.sendall(b"\x81\xfe\x10\x00abcd" + b"x" * 100)
        cases.append(s)
        for i, s in enumerate(cases):
            if (i + round_) % 2:
                reset(s)
            else:
                s.close()

    wait_released(srv.pid, before, timeout=15)
    # The server still answers, and its terminal slots are all free again.
    with stream(srv, "GET", f"/containers/{cid}/logs/stream", params={"tail": "1"}, timeout=10) as resp:
        assert read_events(resp, stop=lambda ev: len(ev) >= 1)[0][0] == "log"
    try:
        # Each clean-up may first wait for a shell that was still starting.
        wait_until(lambda: len(_container_processes(engine, cid)) == 1, timeout=30,
                   what="no shell left in the container")
    except AssertionError:
        raise AssertionError(f"processes left: {_container_processes(engine, cid)}")


def _container_processes(engine, cid):
    status, top = engine.get(f"/containers/{cid}/top")
    assert status == 200, top
    return top["Processes"]
