"""Engine connections kept alive and reused, through a socket in front of
the test Engine that counts connections: fewer connections than requests,
a kept connection the Engine closed is replaced, and an Engine that went
away is noticed on the next request."""

import os
import socket
import threading

import pytest

from dockerapi import api, engine_container, ok, wait_for

class Proxy:
    """A Unix socket in front of the test Engine that counts the connections
    made through it, and can close them all or stop answering at once."""

    def __init__(self, path, target):
        self.path, self.target = path, target
        self.accepted = 0
        self.lists = 0  # container lists asked of the Engine
        self.answers = threading.Event()  # cleared: the Engine's answers are held back
        self.answers.set()
        self.conns = []
        self.lock = threading.Lock()
        self.listener = None
        self.start()

    def start(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.target)
            with self.lock:
                self.accepted += 1
                self.conns += [client, upstream]
            threading.Thread(target=self.pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self.pipe, args=(upstream, client, False), daemon=True).start()

    def pipe(self, a, b, asking):
        try:
            while data := a.recv(65536):
                if asking:
                    with self.lock:
                        self.lists += data.count(b"/containers/json")
                else:
                    self.answers.wait()
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_connections(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def stop(self):
        self.listener.close()
        os.unlink(self.path)
        self.drop_connections()


@pytest.fixture
def proxied(server, docker_host, tmp_path):
    assert docker_host.startswith("unix://")
    proxy = Proxy(str(tmp_path / "engine.sock"), docker_host[len("unix://"):])
    srv = server({"DOCKER_HOST": f"unix://{proxy.path}"})
    yield srv, proxy
    proxy.drop_connections()
    proxy.listener.close()


def test_engine_connections_are_reused(proxied):
    srv, proxy = proxied
    for _ in range(30):
        ok(srv, "GET", "/containers", params={"all": "true"})
        ok(srv, "GET", "/info")
    # One request at a time: one kept connection serves them (a few at most,
    # should one be dropped), not a new one per request.
    assert proxy.accepted <= 3


def test_a_closed_idle_connection_is_replaced(proxied):
    srv, proxy = proxied
    ok(srv, "GET", "/containers")
    before = proxy.accepted
    proxy.drop_connections()
    for path in ("/containers", "/info", "/networks"):
        ok(srv, "GET", path)
    assert proxy.accepted > before


def test_an_engine_that_went_away_is_noticed_on_the_next_request(proxied):
    srv, proxy = proxied
    host = f"unix://{proxy.path}"
    ok(srv, "GET", "/containers")
    proxy.stop()
    want = f"Cannot connect to the Docker daemon at {host}. Is the docker daemon running?"
    for path in ("/containers", "/info"):
        status, env = api(srv, "GET", path, timeout=20)
        assert (status, env["message"]) == (500, want), path
    assert ok(srv, "GET", "/status") == {"running": False}
    proxy.start()
    ok(srv, "GET", "/containers")
    assert ok(srv, "GET", "/status") == {"running": True}


def accepted_clients(srv):
    """Client connections the server has accepted and holds (its own sockets
    on its port, established)."""
    held = set()
    for fd in os.listdir(f"/proc/{srv.pid}/fd"):
        try:
            held.add(os.readlink(f"/proc/{srv.pid}/fd/{fd}"))
        except OSError:
            pass
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == srv.port:
                count += f"socket:[{fields[9]}]" in held
    return count


def test_lists_asked_for_at_once_share_an_engine_call_but_never_an_older_one(proxied, engine, cleanup):
    srv, proxy = proxied
    ok(srv, "GET", "/status")  # a kept connection, so that the next list is under way at once
    proxy.answers.clear()
    first = []
    t = threading.Thread(target=lambda: first.append(api(srv, "GET", "/containers", params={"all": "true"})))
    t.start()
    wait_for(lambda: proxy.lists == 1, what="the first list asked of the Engine")
    # A container made while that list is under way: every request that
    # comes after it must see it, so none may take the answer under way.
    made = engine_container(engine, cleanup, ["true"], start=False)
    answers = [None] * 19

    def ask(i):
        answers[i] = api(srv, "GET", "/containers", params={"all": "true"})

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(answers))]
    for th in threads:
        th.start()
    # Every one accepted (one more may be the status request's, not yet
    # closed: the bound below leaves room for a late one).
    wait_for(lambda: accepted_clients(srv) >= 1 + len(answers), what="every client accepted")
    proxy.answers.set()
    t.join(30)
    for th in threads:
        th.join(30)
    assert first[0][0] == 200
    for status, env in answers:
        assert status == 200, env
        assert made in {c["id"] for c in env["data"]}
    # The nineteen came while the first was under way: they share the next
    # call (a few more, should one come late), not one call each.
    assert proxy.lists <= 6, proxy.lists
