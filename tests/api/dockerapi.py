"""Helpers for the Docker engine endpoint tests: API calls, event streams,
and things created on the test Engine that are removed again afterwards."""

import io
import json
import os
import tarfile
import time
import uuid

import requests

API = "/apps/berthkeeper/api"


def api(srv, method, path, body=None, raw=None, timeout=60, params=None):
    """Calls the API; returns (HTTP status, decoded envelope)."""
    kwargs = {"timeout": timeout, "params": params}
    if raw is not None:
        kwargs["data"] = raw
        kwargs["headers"] = {"Content-Type": "application/json"}
    elif body is not None:
        kwargs["json"] = body
    resp = requests.request(method, srv.url(API + path), **kwargs)
    return resp.status_code, resp.json()


def ok(srv, method, path, body=None, **kw):
    """Calls the API and insists on success; returns `data` (None when absent)."""
    status, env = api(srv, method, path, body, **kw)
    assert status == 200 and env["code"] == 200 and env["message"] == "success", env
    return env.get("data")


def read_events(resp, stop=None, limit=10000):
    """Reads server-sent events until the stream ends (or stop(events) is
    true); returns a list of (name, payload)."""
    events = []
    name, data = None, None
    for raw in resp.iter_lines(decode_unicode=True):
        if raw is None:
            continue
        if raw.startswith("event: "):
            name = raw[len("event: "):]
        elif raw.startswith("data: "):
            data = raw[len("data: "):]
        elif raw == "" and name is not None:
            events.append((name, json.loads(data)))
            name, data = None, None
            if (stop and stop(events)) or len(events) >= limit:
                break
    return events


def stream(srv, method, path, body=None, timeout=60, params=None):
    """Opens an event stream (the caller closes the response)."""
    return requests.request(method, srv.url(API + path), json=body, params=params, stream=True,
                            timeout=timeout)


def unique(prefix="bk-test"):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def socket_count(pid):
    """Sockets the process holds: its listener, client and Engine connections."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Cleanup:
    """Removes what a test created on the Engine, through the Engine itself."""

    def __init__(self, engine):
        self.engine = engine
        self.containers, self.networks, self.volumes, self.images = [], [], [], []

    def run(self):
        for c in self.containers:
            self.engine.request("DELETE", f"/containers/{c}?force=1&v=1")
        for n in self.networks:
            self.engine.request("DELETE", f"/networks/{n}")
        for v in self.volumes:
            self.engine.request("DELETE", f"/volumes/{v}?force=1")
        for i in self.images:
            self.engine.request("DELETE", f"/images/{i}?force=1")


def engine_container(engine, cleanup, cmd, tty=False, start=True, name=None, **extra):
    """Creates (and starts) a busybox container through the Engine; returns its id."""
    name = name or unique()
    body = {"Image": "busybox:latest", "Cmd": cmd, "Tty": tty, **extra}
    status, created = engine.request("POST", f"/containers/create?name={name}", body)
    assert status == 201, created
    cleanup.containers.append(created["Id"])
    if start:
        status, out = engine.request("POST", f"/containers/{created['Id']}/start")
        assert status == 204, out
    return created["Id"]


def wait_exited(engine, cid, timeout=20.0):
    def exited():
        status, doc = engine.get(f"/containers/{cid}/json")
        return status == 200 and doc["State"]["Status"] == "exited"
    wait_for(exited, timeout, what=f"container {cid[:12]} to exit")


def build_image(engine, tag, dockerfile, timeout=120):
    """Builds an image from a Dockerfile with the classic builder; returns the
    Engine's build output text."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        data = dockerfile.encode()
        info = tarfile.TarInfo("Dockerfile")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    conn = engine._connection(timeout)
    try:
        conn.request("POST", f"/build?t={tag}&rm=1&version=1", body=buf.getvalue(),
                     headers={"Content-Type": "application/x-tar"})
        resp = conn.getresponse()
        text = resp.read().decode(errors="replace")
    finally:
        conn.close()
    assert resp.status == 200, text
    assert "errorDetail" not in text, text
    return text
