"""How berth-keeper reaches the Engine: a dead socket, and the Engine over TLS."""

import os

import pytest

from dockerapi import api, ok, read_events, stream

# Every Docker engine endpoint, with a body that decodes where one is needed.
ENDPOINTS = [
    ("GET", "/info", None),
    ("GET", "/stats", None),
    ("GET", "/containers", None),
    ("POST", "/containers", {"image": "busybox"}),
    ("GET", "/containers/x", None),
    ("GET", "/containers/x/stats", None),
    ("GET", "/containers/x/logs", None),
    ("POST", "/containers/x/start", None),
    ("POST", "/containers/x/stop", None),
    ("POST", "/containers/x/restart", None),
    ("POST", "/containers/x/pause", None),
    ("POST", "/containers/x/unpause", None),
    ("DELETE", "/containers/x", None),
    ("GET", "/images", None),
    ("GET", "/images/x", None),
    ("DELETE", "/images/x", None),
    ("GET", "/networks", None),
    ("POST", "/networks", {"name": "n"}),
    ("DELETE", "/networks/x", None),
    ("POST", "/networks/x/connect", {"containerId": "c"}),
    ("POST", "/networks/x/disconnect", {"containerId": "c"}),
    ("GET", "/volumes", None),
    ("POST", "/volumes", {"name": "v"}),
    ("DELETE", "/volumes/x", None),
    ("POST", "/system/prune", None),
]


@pytest.fixture
def dead(server, tmp_path):
    host = f"unix://{tmp_path}/no-engine.sock"
    return server({"DOCKER_HOST": host}), host


def test_engine_down(dead):
    srv, host = dead
    want = f"Cannot connect to the Docker daemon at {host}. Is the docker daemon running?"
    for method, path, body in ENDPOINTS:
        status, env = api(srv, method, path, body, timeout=20)
        assert (status, env) == (500, {"code": 500, "message": want}), (method, path)
    # The status endpoint reports the Engine as not running instead.
    assert ok(srv, "GET", "/status") == {"running": False}
    # The log text's follow refusal comes before any Engine call.
    status, env = api(srv, "GET", "/containers/x/logs", params={"follow": "true"})
    assert status == 400
    # Streams report it as their "error" event.
    with stream(srv, "GET", "/containers/x/logs/stream") as resp:
        assert resp.status_code == 200
        assert read_events(resp) == [("error", {"message": want})]
    with stream(srv, "POST", "/images/pull", {"image": "busybox"}) as resp:
        assert resp.status_code == 200
        assert "X-Accel-Buffering" not in resp.headers
        assert read_events(resp) == [("error", {"message": want})]


def test_unusable_docker_host(server):
    srv = server({"DOCKER_HOST": "localhost:2375"})
    status, env = api(srv, "GET", "/containers")
    assert (status, env["message"]) == (500, "unable to parse docker host `localhost:2375`")


def tls_env(certs):
    host = os.environ.get("BK_TEST_TLS_HOST")
    if not host:
        pytest.fail("BK_TEST_TLS_HOST is not set: run scripts/test-engine start and eval its env")
    return {"DOCKER_HOST": host, "DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": os.environ[certs]}


def test_tls_engine(server, docker_host, engine):
    srv = server(tls_env("BK_TEST_CERTS"))
    assert ok(srv, "GET", "/status") == {"running": True}
    names = {c["name"] for c in ok(srv, "GET", "/containers")}
    assert names == {c["Names"][0][1:] for c in engine.get("/containers/json?all=1")[1] if c["Names"]}
    # Streams work over TLS too: a pull from the local registry.
    image = os.environ["BK_TEST_LAYERED_IMAGE"]
    with stream(srv, "POST", "/images/pull", {"image": image}) as resp:
        events = read_events(resp)
    assert events[-1][0] == "complete", events
    assert events[-1][1]["image"] == image


def test_tls_engine_with_a_wrong_ca_is_refused(server, docker_host):
    srv = server(tls_env("BK_TEST_WRONG_CERTS"))
    status, env = api(srv, "GET", "/containers")
    assert status == 500
    assert env["message"].startswith("error during connect: ")
    assert "x509: certificate signed by unknown authority" in env["message"]
    assert ok(srv, "GET", "/status") == {"running": False}


def test_tls_files_missing(server, docker_host, tmp_path):
    env = tls_env("BK_TEST_CERTS")
    env["DOCKER_CERT_PATH"] = str(tmp_path)
    srv = server(env)
    status, body = api(srv, "GET", "/containers")
    assert status == 500
    assert body["message"] == (f'could not read CA certificate "{tmp_path}/ca.pem": '
                               f"open {tmp_path}/ca.pem: no such file or directory")
