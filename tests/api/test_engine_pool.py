"""Engine connections kept alive and reused, through a socket in front of
the test Engine that counts connections: fewer connections than requests,
a kept connection the Engine closed is replaced, and an Engine that went
away is noticed on the next request."""

import os
import socket
import threading

import pytest

from dockerapi import api, ok

class Proxy:
    """A Unix socket in front of the test Engine that counts the connections
    made through it, and can close them all or stop answering at once."""

    def __init__(self, path, target):
        self.path, self.target = path, target
        self.accepted = 0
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
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(a, b):
        try:
            while data := a.recv(65536):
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
