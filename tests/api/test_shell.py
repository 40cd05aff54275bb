"""The application shell seen from outside: start-up lines, the URL layout,
the front end and its fallback, the 404 envelope and the cross-site guard."""

import base64
import gzip
import hashlib
import os
import socket
import subprocess
import time
import urllib.parse

import pytest
import requests

from conftest import free_port
from dockerapi import thread_count

NOT_FOUND = {"code": 404, "message": "not found"}


def get(srv, path, **kw):
    return requests.get(srv.url(path), allow_redirects=False, timeout=10, **kw)


def test_startup_line_and_default_layout(server):
    srv = server()
    srv.wait_for_stderr(f"berth-keeper listening on 127.0.0.1:{srv.port}/apps/berthkeeper/")
    assert "warning" not in srv.stderr_text()

    r = get(srv, "/apps/berthkeeper?tab=1")
    assert r.status_code == 307
    assert r.headers["Location"] == "/apps/berthkeeper/"

    index = get(srv, "/apps/berthkeeper/")
    assert index.status_code == 200
    assert index.headers["Content-Type"].startswith("text/html")
    assert "<html" in index.text.lower()

    for path, kind in [("/apps/berthkeeper/desktop-entry.js", "javascript"),
                       ("/apps/berthkeeper/assets/app.css", "text/css")]:
        r = get(srv, path)
        assert r.status_code == 200, path
        assert kind in r.headers["Content-Type"], path

    # Front-end routes and missing assets get the index page.
    for path in ["/apps/berthkeeper/containers/abc", "/apps/berthkeeper/assets/missing.js"]:
        r = get(srv, path)
        assert r.status_code == 200, path
        assert r.text == index.text, path


@pytest.mark.parametrize("method,path", [
    ("GET", "/apps/berthkeeper/api/nope"),
    ("GET", "/apps/berthkeeper/api"),
    ("PATCH", "/apps/berthkeeper/api/containers"),
    ("GET", "/elsewhere"),
    ("POST", "/"),
])
def test_unknown_paths_and_methods_get_the_404_envelope(server, method, path):
    srv = server()
    r = requests.request(method, srv.url(path), allow_redirects=False, timeout=10)
    assert r.status_code == 404
    assert r.json() == NOT_FOUND
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"


def test_root_base_path(server):
    srv = server({"BERTH_KEEPER_BASE_PATH": " / "})
    r = get(srv, "/")
    assert r.status_code == 200 and "<html" in r.text.lower()
    assert get(srv, "/some/page").text == r.text
    for path in ["/api", "/api/nope"]:
        assert get(srv, path).json() == NOT_FOUND


def test_custom_base_path_gains_slashes(server):
    srv = server({"BERTH_KEEPER_BASE_PATH": "  console  "})
    srv.wait_for_stderr(f"listening on 127.0.0.1:{srv.port}/console/")
    assert get(srv, "/console").headers["Location"] == "/console/"
    assert get(srv, "/console/").status_code == 200
    assert get(srv, "/apps/berthkeeper/").json() == NOT_FOUND
    assert get(srv, "/console/api/nope").json() == NOT_FOUND


def base_meta(base):
    return f'<meta name="berth-keeper-base" content="{base}">'


@pytest.mark.parametrize("env,base,escaped", [
    (None, "/apps/berthkeeper/", "/apps/berthkeeper/"),
    (" console ", "/console/", "/console/"),
    ("/", "/", "/"),
    ('/a"b<c>&/', '/a"b<c>&/', "/a&#34;b&lt;c&gt;&amp;/"),
])
def test_index_page_names_the_base_path(server, tmp_path, env, base, escaped):
    root = tmp_path / "dist"
    root.mkdir()
    page = ("<!doctype html><html><HEAD data-x=1><title>t</title><script>go()</script></HEAD>"
            "<body>index</body></html>\n")
    (root / "index.html").write_text(page)
    # The build's compressed copies hold the page without the base path:
    # they are never sent for it.
    (root / "index.html.gz").write_bytes(gzip.compress(page.encode()))
    srv = server({"BERTH_KEEPER_BASE_PATH": env, "BERTH_KEEPER_STATIC_ROOT": str(root)})
    want = page.replace("<HEAD data-x=1>", "<HEAD data-x=1>" + base_meta(escaped))
    url_base = urllib.parse.quote(base)
    index = get(srv, url_base, headers={"Accept-Encoding": "gzip"})
    assert index.status_code == 200
    assert "Content-Encoding" not in index.headers
    assert index.text == want
    # The page's inline script (the loader) may still run.
    digest = base64.b64encode(hashlib.sha256(b"go()").digest()).decode()
    assert f"script-src 'self' 'sha256-{digest}'" in index.headers["Content-Security-Policy"]
    # A deep link gets the same page, with the same tag.
    deep = get(srv, url_base + "containers/abc/logs", headers={"Accept-Encoding": "gzip"})
    assert deep.text == want
    assert deep.headers["ETag"] == index.headers["ETag"]
    # The tag is the page's as sent: a browser that holds it gets 304.
    again = get(srv, url_base, headers={"If-None-Match": index.headers["ETag"]})
    assert again.status_code == 304
    assert again.headers["Content-Security-Policy"] == index.headers["Content-Security-Policy"]
    assert get(srv, url_base, headers={"If-None-Match": '"0123"'}).status_code == 200


def test_index_page_tag_follows_the_base_path(server):
    one = server({"BERTH_KEEPER_BASE_PATH": "/one/"})
    two = server({"BERTH_KEEPER_BASE_PATH": "/two/"})
    first, second = get(one, "/one/"), get(two, "/two/")
    assert base_meta("/one/") in first.text and base_meta("/two/") in second.text
    assert first.headers["ETag"] != second.headers["ETag"]
    # The tag of one base path is no tag of the other's page.
    assert get(two, "/two/", headers={"If-None-Match": first.headers["ETag"]}).status_code == 200


def test_static_files_stay_inside_the_root(server, tmp_path):
    root = tmp_path / "dist"
    (root / "assets").mkdir(parents=True)
    (root / "index.html").write_text("<html>index</html>")
    (tmp_path / "secret.txt").write_text("top secret")
    (root / "assets" / "link.txt").symlink_to(tmp_path / "secret.txt")
    srv = server({"BERTH_KEEPER_STATIC_ROOT": str(root)})
    # Dot segments are refused before routing; a link out of the root falls
    # back to the index page.
    for raw, want in [("/apps/berthkeeper/assets/../../secret.txt", b"malformed request target"),
                      ("/apps/berthkeeper/assets/%2e%2e/%2e%2e/secret.txt", b"malformed request target"),
                      ("/apps/berthkeeper/assets/link.txt", b"<html>index</html>")]:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            s.sendall(f"GET {raw} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert b"top secret" not in data, raw
        assert want in data, raw


def test_unsafe_auth_free_listen_address_is_warned_about(server):
    srv = server({"BERTH_KEEPER_ADDR": f"0.0.0.0:{free_port()}"})
    text = srv.wait_for_stderr("warning")
    assert "anyone who can reach it controls Docker" in text


def test_listener_failure_stops_the_process(binary):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        proc = subprocess.run([binary], env={"BERTH_KEEPER_ADDR": f"127.0.0.1:{port}", "PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True, timeout=20)
    assert proc.returncode == 1
    assert f"berth-keeper stopped: listen tcp 127.0.0.1:{port}: bind: address already in use" in proc.stderr


def test_body_over_16_mib_is_refused(server):
    srv = server()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(b"POST /apps/berthkeeper/api/containers HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 16777217\r\n\r\n")
        data = s.recv(65536)
    assert data.startswith(b"HTTP/1.1 413")
    assert data.endswith(b'{"code":413,"message":"request body too large"}')


@pytest.mark.parametrize("origin,refused", [
    ("http://evil.example", True),
    ("null", True),
    (None, False),
    ("same", False),
    ("same without X-Requested-With", True),
])
def test_cross_site_writes_are_refused(server, origin, refused):
    srv = server()
    headers = {}
    if origin and origin.startswith("same"):
        headers["Origin"] = f"http://127.0.0.1:{srv.port}"
        if origin == "same":
            headers["X-Requested-With"] = "berth-keeper"
    elif origin:
        headers["Origin"] = origin
    r = requests.post(srv.url("/apps/berthkeeper/api/containers/bk-no-such-container/start"),
                      headers=headers, timeout=30)
    if refused:
        assert r.status_code == 403
        want = ("the X-Requested-With header is required" if origin.startswith("same")
                else "cross-origin request refused")
        assert r.json() == {"code": 403, "message": want}
    else:
        # The handler ran and asked the Engine (which has no such container).
        assert r.status_code == 500


def settled_counts(pid, quiet=0.3, timeout=10):
    """The process's thread and descriptor counts once they have stayed the
    same for `quiet` seconds (polled); fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = (thread_count(pid), len(list(os.scandir(f"/proc/{pid}/fd"))))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
        time.sleep(0.02)
    raise AssertionError(f"thread and descriptor counts of {pid} did not settle: {last}")


def test_client_going_away_ends_an_idle_stream(server, engine):
    status, created = engine.request("POST", "/containers/create?name=bk-shell-idle-stream",
                                     body={"Image": "busybox:latest", "Cmd": ["sleep", "300"]})
    if status == 409:
        engine.request("DELETE", "/containers/bk-shell-idle-stream?force=1")
        status, created = engine.request("POST", "/containers/create?name=bk-shell-idle-stream",
                                         body={"Image": "busybox:latest", "Cmd": ["sleep", "300"]})
    assert status == 201, created
    cid = created["Id"]
    try:
        assert engine.request("POST", f"/containers/{cid}/start")[0] == 204
        srv = server()
        # Warm up: the first requests start the process-wide deadline timer
        # and disconnect watcher threads, which stay for the process's life.
        requests.get(srv.url(f"/apps/berthkeeper/api/containers/{cid}"), timeout=10)
        warm = requests.get(srv.url(f"/apps/berthkeeper/api/containers/{cid}/logs/stream"), stream=True, timeout=10)
        warm.close()
        # The warm-up's own thread and descriptors go once the server has
        # noticed the closed connection: wait for the counts to settle.
        before, fds_before = settled_counts(srv.pid)
        r = requests.get(srv.url(f"/apps/berthkeeper/api/containers/{cid}/logs/stream"), stream=True, timeout=10)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "text/event-stream"
        deadline = time.monotonic() + 5
        while thread_count(srv.pid) <= before and time.monotonic() < deadline:
            time.sleep(0.02)
        r.close()  # the stream never printed anything; the server must notice anyway
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            fds = len(list(os.scandir(f"/proc/{srv.pid}/fd")))
            if thread_count(srv.pid) <= before and fds <= fds_before:
                break
            time.sleep(0.05)
        assert thread_count(srv.pid) <= before
        assert len(list(os.scandir(f"/proc/{srv.pid}/fd"))) <= fds_before
    finally:
        engine.request("DELETE", f"/containers/{cid}?force=1")
