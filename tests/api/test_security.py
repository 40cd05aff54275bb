"""The doors of the server, tried from outside as an attacker on the router's
network would: request targets that could slip past the session check, the
anonymous LuCI session, foreign Host headers (DNS rebinding), connections
and bodies sent without a session, and descriptors handed to children."""

import http.client
import os
import re
import socket
import threading
import time

import pytest
import requests

from conftest import ASAN, wait_until

API = "/apps/berthkeeper/api"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def raw(port, request, timeout=10):
    """Sends raw bytes and reads until the server closes the connection."""
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(request)
            while chunk := s.recv(65536):
                data += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
    return data


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


@pytest.fixture
def luci(server, fakes_dir, tmp_path):
    """The LuCI mode with a ubus that knows no session at all (its calls are
    logged)."""
    log = tmp_path / "ubus.log"

    def start(extra=None):
        env = {"BERTH_KEEPER_AUTH_MODE": "openwrt_luci", "BK_FAKE_UBUS_VALID": "",
               "BK_FAKE_UBUS_LOG": str(log), "BERTH_KEEPER_DATA_DIR": str(tmp_path / "data")}
        env.update(extra or {})
        srv = server(env, path_prefix=fakes_dir)
        srv.ubus_log = log
        return srv
    return start


# ---- request targets ---------------------------------------------------------------

# target, answer to GET, answer to POST
ODD_TARGETS = [
    ("apps/berthkeeper/api/containers", 400, 400),              # no leading slash
    ("apps/berthkeeper/api/containers/x/exec/ws", 400, 400),
    ("*", 400, 400),
    ("127.0.0.1:80", 400, 400),                                 # authority form
    ("//apps/berthkeeper/api/containers", 400, 400),            # empty segment
    ("/apps//berthkeeper/api/containers", 400, 400),
    ("/./apps/berthkeeper/api/containers", 400, 400),
    ("/x/../apps/berthkeeper/api/containers", 400, 400),
    ("/apps/berthkeeper/../berthkeeper/api/containers", 400, 400),
    ("/apps/berthkeeper/api/../../berthkeeper/api/containers", 400, 400),
    ("/apps/berthkeeper/%2e%2e/berthkeeper/api/containers", 400, 400),
    ("/apps/berthkeeper/api%2f..%2f..%2fberthkeeper/api/containers", 400, 400),
    ("/apps%2fberthkeeper%2fapi%2fcontainers", 404, 404),       # one segment: no route, nothing told
    ("/apps/berthkeeper/api/containers%00", 400, 400),
    ("http://evil.example/apps/berthkeeper/api/containers", 401, 401),  # absolute form: its path
    ("HTTP://x/apps/berthkeeper/api/containers?all=1", 401, 401),
    ("ftp://x/apps/berthkeeper/api/containers", 400, 400),
    ("/apps/berthkeeper/api/containers/" + "a" * 5000, 401, 404),  # no route takes a POST there
    ("/apps/berthkeeper/api/containers/" + "a" * 70000, 431, 431),  # very long
]


@pytest.mark.parametrize("target,get_want,post_want", ODD_TARGETS, ids=lambda v: str(v)[:40])
def test_odd_targets_never_reach_a_handler(luci, engine, target, get_want, post_want):
    srv = luci()
    for method, want in (("GET", get_want), ("POST", post_want)):
        body = b'{"image":"busybox:latest","name":"bk-sneaked-in"}'
        answer = raw(srv.port, f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                               f"Connection: close\r\n\r\n".encode() + body)
        assert status_of(answer) == want, (method, answer[:200])
    # Nothing was created, and ubus was asked about nothing (no cookie came).
    status, found = engine.get("/containers/json?all=1&filters=%7B%22name%22%3A%5B%22bk-sneaked-in%22%5D%7D")
    assert status == 200 and found == []
    assert not srv.ubus_log.exists()


def test_every_route_under_the_base_is_checked(luci):
    srv = luci()
    for path in ["/apps/berthkeeper/", "/apps/berthkeeper/assets/app.css", "/apps/berthkeeper/desktop-entry.js",
                 API + "/containers", API + "/terminal/audit"]:
        r = requests.get(srv.url(path), headers={"Sec-Fetch-Mode": "cors"}, allow_redirects=False, timeout=10)
        assert r.status_code == 401, path
        assert r.content == b""
    # A deep link is checked like the base page; an unknown API path
    # reveals nothing but its 404.
    r = requests.get(srv.url("/apps/berthkeeper/containers/abc/logs"), allow_redirects=False, timeout=10)
    assert r.status_code == 302 and r.headers["Location"].startswith("http://127.0.0.1/")
    r = requests.get(srv.url(API + "/no-such-route"), timeout=10)
    assert r.status_code == 404


# ---- the anonymous session -----------------------------------------------------------


def test_anonymous_session_is_refused_without_asking_ubus(luci):
    srv = luci({"BK_FAKE_UBUS_VALID": "c0ffee"})
    zeros = "0" * 32
    r = requests.get(srv.url(API + "/status"), cookies={"quorvik_openwrt_sid": zeros}, timeout=10)
    assert r.status_code == 401
    assert not srv.ubus_log.exists() or zeros not in srv.ubus_log.read_text()
    srv.wait_for_stderr("reason=invalid_session")
    # A real login passes; the fake ubus answers both kinds like the real one.
    r = requests.get(srv.url(API + "/status"), cookies={"quorvik_openwrt_sid": "c0ffee"}, timeout=10)
    assert r.status_code == 200


def own_ubus(tmp_path, script):
    """A ubus program of the test's own: the given shell script."""
    path = tmp_path / "ubus"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)
    return {"BERTH_KEEPER_OPENWRT_AUTH_UBUS": str(path)}


def test_a_session_without_a_user_is_refused(luci, tmp_path):
    # A ubus that answers every id like the anonymous session.
    srv = luci(own_ubus(tmp_path, "printf '{\"values\": {}}\\n'\n"))
    r = requests.get(srv.url(API + "/status"), cookies={"quorvik_openwrt_sid": "abc"}, timeout=10)
    assert r.status_code == 401


# ---- the Host header -----------------------------------------------------------------


def test_host_header_must_name_this_machine(server):
    srv = server({"BERTH_KEEPER_ALLOWED_HOSTS": "nas.example, Other.Example:8080"})
    me = socket.gethostname().lower()
    cases = [
        (f"127.0.0.1:{srv.port}", 200), ("localhost", 200), ("LOCALHOST:1", 200),
        ("[::1]:8192", 200), ("192.168.1.1", 200), (me, 200), (f"{me}.lan:8192", 200),
        (f"{me}.local", 200), ("nas.example", 200), ("other.example", 200),
        ("evil.example", 403), (f"{me}.evil.example", 403), ("localhost.evil.example", 403),
        ("", 403), ("127.0.0.1.nip.io", 403),
    ]
    for host, want in cases:
        answer = raw(srv.port, f"GET {API}/status HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        assert status_of(answer) == want, (host, answer[:200])
        if want == 403:
            assert answer.endswith(b'{"code":403,"message":"host not allowed"}'), host
    log = srv.wait_for_stderr("host not allowed")
    assert "BERTH_KEEPER_ALLOWED_HOSTS" in log


def test_a_rebinding_page_cannot_open_a_terminal(server):
    srv = server()
    # The page's own name is both its Origin and the Host, so only the Host
    # check stands in the way.
    r = requests.get(srv.url(API + "/containers/x/exec/ws"), timeout=10, headers={
        "Host": f"attacker.example:{srv.port}", "Origin": f"http://attacker.example:{srv.port}",
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version": "13"})
    assert r.status_code == 403
    assert r.json() == {"code": 403, "message": "host not allowed"}


def test_star_allows_every_host(server):
    srv = server({"BERTH_KEEPER_ALLOWED_HOSTS": "*"})
    r = requests.get(srv.url(API + "/status"), headers={"Host": "anything.example"}, timeout=10)
    assert r.status_code == 200


# ---- connections and bodies without a session ---------------------------------------


def test_slow_heads_cannot_hold_the_server(luci):
    srv = luci()
    base = rss_kib(srv.pid)
    socks = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            socks.append(s)
            try:
                s.sendall(b"GET " + API.encode() + b"/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
            except OSError:
                pass  # beyond the limit: answered 503 and closed
        peak = rss_kib(srv.pid)
        start = time.monotonic()

        def answered():
            try:
                r = requests.get(srv.url(API + "/status"), timeout=2)
                return r.status_code == 401
            except requests.RequestException:
                return False
        wait_until(answered, timeout=20, interval=0.5, what="a normal request answered again")
        assert time.monotonic() - start < 20
        peak = max(peak, rss_kib(srv.pid))
        # No dead connection keeps its slot: the server has closed them all
        # (a socket still open times out here and fails the test).
        for s in socks:
            s.settimeout(max(0.1, start + 20 - time.monotonic()))
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        if not ASAN:  # the sanitizer's shadow memory says nothing about ours
            assert peak < 30 * 1024, f"resident memory {peak} KiB (from {base} KiB)"
        assert srv.alive()
    finally:
        for s in socks:
            s.close()


def test_bodies_without_a_session_cost_no_memory(luci):
    # 64 bodies at once from one address: above the default share of an address.
    srv = luci({"BERTH_KEEPER_MAX_CONNECTIONS_PER_CLIENT": "100"})
    base = rss_kib(srv.pid)
    body = b"x" * (16 << 20)
    peak = base
    lock = threading.Lock()
    outcomes = []

    def send():
        nonlocal peak
        try:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=20) as s:
                s.sendall(f"POST {API}/compose HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n".encode())
                try:
                    s.sendall(body)
                except OSError:
                    pass
                answer = s.recv(4096)
        except OSError:
            answer = b""
        with lock:
            outcomes.append(status_of(answer))
            peak = max(peak, rss_kib(srv.pid))

    threads = [threading.Thread(target=send) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(outcomes) == 64
    assert set(outcomes) <= {401, None}, outcomes
    assert outcomes.count(401) > 0
    if not ASAN:
        assert peak - base < 20 * 1024, f"resident memory grew from {base} to {peak} KiB"
    assert srv.alive()


def served_on(s, request):
    """Sends a request on an open connection and reads its whole answer (by
    its Content-Length), leaving the connection open; the answer's status."""
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    assert length, head
    while len(body) < int(length.group(1)):
        chunk = s.recv(65536)
        assert chunk, f"connection closed after {data!r}"
        body += chunk
    return status_of(head)


def test_the_connection_limit_answers_503(server):
    srv = server({"BERTH_KEEPER_MAX_CONNECTIONS": "4"})
    held = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(4)]
    try:
        # Each held connection is served once, so the server has taken all
        # four (and four are allowed) before the fifth comes.
        for s in held:
            assert served_on(s, f"GET {API}/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()) == 200
        answer = raw(srv.port, f"GET {API}/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        assert status_of(answer) == 503
        assert answer.endswith(b'{"code":503,"message":"too many connections"}')
    finally:
        for s in held:
            s.close()
    wait_until(lambda: requests.get(srv.url(API + "/status"), timeout=5).status_code == 200,
               timeout=10, what="served again once connections ended")


# ---- load without a session -----------------------------------------------------------


def request_from(srv, source, path, sid=None, method="GET", close=True):
    """One request from the loopback address `source`; (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10, source_address=(source, 0))
    try:
        headers = {"Host": "127.0.0.1"}
        if sid is not None:
            headers["Cookie"] = f"quorvik_openwrt_sid={sid}"
        if close:
            headers["Connection"] = "close"
        c.request(method, path, headers=headers)
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def ubus_calls(srv):
    return len(srv.ubus_log.read_text().splitlines()) if srv.ubus_log.exists() else 0


def test_confirmed_sessions_and_refusals_are_cached(luci):
    srv = luci({"BK_FAKE_UBUS_VALID": "c0ffee"})
    for _ in range(20):
        assert request_from(srv, "127.0.0.1", API + "/session", "c0ffee")[0] == 200
    # One check: `session get` and `session access` (write).
    assert ubus_calls(srv) == 2
    for _ in range(5):
        assert request_from(srv, "127.0.0.1", API + "/session", "forged")[0] == 401
    assert ubus_calls(srv) == 3
    # The id itself is kept nowhere but in the ubus arguments.
    assert "c0ffee" not in srv.stderr_text() + srv.stdout_text()


def test_random_cookies_are_held_back_but_not_a_logged_in_user(luci):
    srv = luci({"BK_FAKE_UBUS_VALID": "c0ffee"})
    assert request_from(srv, "127.0.0.1", API + "/session", "c0ffee")[0] == 200
    statuses = [request_from(srv, "127.0.0.1", API + "/session", f"forged{i}")[0] for i in range(40)]
    assert statuses[:10] == [401] * 10
    assert set(statuses[10:]) == {429}
    status, headers, body = request_from(srv, "127.0.0.1", API + "/session", "forged-again")
    assert status == 429 and 1 <= int(headers["Retry-After"]) <= 5
    assert body == b'{"code":429,"message":"too many refused sessions"}'
    # Held back before ubus is asked.
    assert ubus_calls(srv) == 2 + 10
    # The user on the same address, and a user elsewhere, pass.
    assert request_from(srv, "127.0.0.1", API + "/session", "c0ffee")[0] == 200
    assert request_from(srv, "127.0.0.2", API + "/session", "c0ffee")[0] == 200


def test_denial_lines_are_rate_limited_and_summarised(luci):
    srv = luci()
    for _ in range(100):
        assert request_from(srv, "127.0.0.1", API + "/session")[0] == 401
    lines = [l for l in srv.stderr_text().splitlines() if "openwrt auth denied" in l]
    assert 1 <= len(lines) <= 12, len(lines)

    def summarised():
        request_from(srv, "127.0.0.1", API + "/session")
        return "more denials suppressed" in srv.stderr_text()
    wait_until(summarised, timeout=10, interval=0.3, what="the summary of the dropped lines")
    summary = next(l for l in srv.stderr_text().splitlines() if "more denials suppressed" in l)
    assert int(summary.split("openwrt auth: ")[1].split()[0]) >= 80, summary


def test_a_refused_request_ends_its_connection(luci):
    srv = luci({"BK_FAKE_UBUS_GRANTS": "reader:luci-app-berth-keeper:read"})
    for sid, method, path, want in [(None, "GET", "/session", 401), ("forged", "GET", "/session", 401),
                                    ("reader", "POST", "/system/prune", 403)]:
        cookie = f"Cookie: quorvik_openwrt_sid={sid}\r\n" if sid else ""
        # Keep-alive asked for, and a second request already sent behind it.
        req = (f"{method} {API}{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{cookie}\r\n").encode()
        answer = raw(srv.port, req + req)
        assert status_of(answer) == want, answer[:200]
        assert answer.count(b"HTTP/1.1 ") == 1, answer
        assert b"Connection: close" in answer


def test_connections_per_address_are_capped(luci):
    srv = luci({"BERTH_KEEPER_MAX_CONNECTIONS_PER_CLIENT": "4", "BK_FAKE_UBUS_VALID": "c0ffee"})
    held = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(4)]
    try:
        def refused():
            answer = raw(srv.port, f"GET {API}/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            return status_of(answer) == 503 and answer
        answer = wait_until(refused, timeout=5, what="the fifth connection refused")
        assert answer.endswith(b'{"code":503,"message":"too many connections from this address"}')
        # Another address is served meanwhile.
        assert request_from(srv, "127.0.0.2", API + "/session", "c0ffee")[0] == 200
    finally:
        for s in held:
            s.close()
    wait_until(lambda: request_from(srv, "127.0.0.1", API + "/session", "c0ffee")[0] == 200,
               timeout=10, what="served again once its connections ended")


def test_idle_connections_after_a_refusal_lock_nobody_out(luci):
    # As many refused connections as the server takes, spread over addresses
    # so that the share of an address does not stop them first.
    srv = luci({"BERTH_KEEPER_MAX_CONNECTIONS": "64", "BK_FAKE_UBUS_VALID": "c0ffee"})
    socks = []
    try:
        for i in range(64):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10,
                                         source_address=(f"127.0.0.{3 + i % 8}", 0))
            s.sendall(f"GET {API}/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            socks.append(s)
        # Each got its 401, and the server closed each one (no slot is held).
        for s in socks:
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            assert status_of(data) == 401
        start = time.monotonic()
        assert request_from(srv, "127.0.0.2", API + "/session", "c0ffee")[0] == 200
        assert time.monotonic() - start < 2
    finally:
        for s in socks:
            s.close()


def test_a_connection_that_never_authenticated_waits_briefly_for_its_next_request(luci):
    """Kept alive after a navigation's redirect, it is closed after 15 s of
    quiet; a logged-in connection opened at the same time is still there."""
    srv = luci({"BK_FAKE_UBUS_VALID": "c0ffee"})

    def open_one(headers):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=40)
        s.sendall((f"GET /apps/berthkeeper/ HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(65536)
        length = int(next((line.split(b":")[1] for line in head.split(b"\r\n")
                            if line.lower().startswith(b"content-length:")), b"0"))
        rest = head.split(b"\r\n\r\n", 1)[1]
        while len(rest) < length:
            rest += s.recv(65536)
        return s, status_of(head)

    stranger, status = open_one("Sec-Fetch-Mode: navigate\r\nAccept: text/html\r\n")
    assert status == 302
    member, status = open_one("Cookie: quorvik_openwrt_sid=c0ffee\r\n")
    assert status == 200
    try:
        start = time.monotonic()
        assert stranger.recv(1) == b""  # closed by the server
        waited = time.monotonic() - start
        assert 13 < waited < 25, waited
        member.settimeout(0.5)
        with pytest.raises(socket.timeout):
            member.recv(1)  # still open, nothing to read
    finally:
        stranger.close()
        member.close()


# ---- descriptors -----------------------------------------------------------------------


def children_of(pid):
    out = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry.name))
    return out


def exe_of(pid):
    """The program a process runs; "" once it has gone (a child can end
    between listing and looking)."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def test_children_get_only_their_standard_streams(luci, tmp_path):
    # A ubus that lingers, so that its descriptors can be looked at.
    srv = luci(own_ubus(tmp_path, "exec sleep 3\n"))
    # Other connections are open meanwhile, so there is something to leak.
    idle = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(3)]
    try:
        t = threading.Thread(target=lambda: requests.get(
            srv.url(API + "/status"), cookies={"quorvik_openwrt_sid": "abc"}, timeout=10))
        t.start()
        child = wait_until(lambda: [c for c in children_of(srv.pid) if exe_of(c).endswith("sleep")],
                           timeout=5, what="the ubus child")[0]
        fds = sorted(os.listdir(f"/proc/{child}/fd"), key=int)
        assert fds == ["0", "1", "2"], [(fd, os.readlink(f"/proc/{child}/fd/{fd}")) for fd in fds]
        t.join(10)
    finally:
        for s in idle:
            s.close()


# ---- deep input ------------------------------------------------------------------------


def deep_yaml(kind, depth):
    if kind == "flow-sequence":
        return "services: " + "[" * depth + "1" + "]" * depth + "\n"
    if kind == "flow-mapping":
        return "services: " + "{a: " * depth + "1" + "}" * depth + "\n"
    return "".join(" " * i + "k:\n" for i in range(depth)) + " " * depth + "v\n"


@pytest.mark.parametrize("kind", ["flow-sequence", "flow-mapping", "block-mapping"])
def test_deeply_nested_documents_are_answered(server, kind):
    """Documents nested as deep as the parsers allow, and deeper, get an
    answer and leave the server running: the threads' small stacks hold them."""
    srv = server()
    for depth in (490, 3000):
        r = requests.post(srv.url(API + "/compose/validate"), json={"yaml": deep_yaml(kind, depth)}, timeout=30)
        assert r.status_code in (200, 400), r.text[:200]
    # JSON as deep as the reader takes (and one level more), on endpoints
    # that read a body.
    for depth in (511, 513):
        body = "[" * depth + "]" * depth
        for path in ("/networks", "/compose/validate", "/settings"):
            method = "PUT" if path == "/settings" else "POST"
            r = requests.request(method, srv.url(API + path), data=body, timeout=30,
                                 headers={"Content-Type": "application/json"})
            assert r.status_code == 400, (path, depth, r.text[:200])
    assert requests.get(srv.url(API + "/healthz"), timeout=10).status_code in (200, 503)
    assert srv.proc.poll() is None


# ---- origins, browser headers and static files ------------------------------------

def post_with(srv, headers):
    """A state-changing request no handler acts on before the guards (a missing
    container): the guards answer 403, a request that passes them gets 404."""
    return requests.post(srv.url(f"{API}/containers/bk-no-such-container/stop"), headers=headers, timeout=10)


def test_origins_must_match_scheme_host_and_port_exactly(server):
    srv = server()
    p = srv.port
    host = {"Host": f"127.0.0.1:{p}", "X-Requested-With": "berth-keeper"}
    refused = [f"http://127.0.0.1:{p}.evil.com", f"http://127.0.0.1:{p}x", f"ftp://127.0.0.1:{p}",
               f"https://127.0.0.1:{p}", f"http://127.0.0.1:{p + 1}", "http://127.0.0.1",
               f"http://user@127.0.0.1:{p}", f"http://127.0.0.1:{p}/path", "null", ""]
    for origin in refused:
        r = post_with(srv, {**host, "Origin": origin})
        assert r.status_code == 403 and r.json()["message"] == "cross-origin request refused", origin
    assert post_with(srv, {**host, "Origin": f"http://127.0.0.1:{p}"}).status_code != 403
    # A proxy in front that speaks HTTPS says so; its page's origin is https.
    r = post_with(srv, {**host, "Origin": f"https://127.0.0.1:{p}", "X-Forwarded-Proto": "https"})
    assert r.status_code != 403


def test_cross_site_fetches_and_browser_requests_without_the_custom_header_are_refused(server):
    srv = server()
    same = {"Origin": f"http://127.0.0.1:{srv.port}"}
    cases = [
        ({**same, "X-Requested-With": "berth-keeper", "Sec-Fetch-Site": "cross-site"}, "cross-origin request refused"),
        ({"X-Requested-With": "berth-keeper", "Sec-Fetch-Site": "cross-site"}, "cross-origin request refused"),
        (same, "the X-Requested-With header is required"),
        ({"Cookie": "sysauth_http=x"}, "the X-Requested-With header is required"),
        ({"Sec-Fetch-Site": "same-origin"}, "the X-Requested-With header is required"),
    ]
    for headers, message in cases:
        r = post_with(srv, headers)
        assert r.status_code == 403 and r.json()["message"] == message, headers
    for headers in ({}, {**same, "X-Requested-With": "berth-keeper", "Sec-Fetch-Site": "same-origin"},
                    {"Cookie": "sysauth_http=x", "X-Requested-With": "XMLHttpRequest"}):
        assert post_with(srv, headers).status_code != 403, headers
    # Reading stays open to a browser without the header.
    assert requests.get(srv.url(f"{API}/health"), headers=same, timeout=10).status_code != 403


def test_every_answer_carries_the_security_headers(server):
    srv = server()
    for path, api in ((f"{API}/health", True), (f"{API}/no-such-route", True), ("/apps/berthkeeper/", False),
                      ("/apps/berthkeeper/assets/app.css", False)):
        r = requests.get(srv.url(path), timeout=10)
        h = r.headers
        assert h["X-Content-Type-Options"] == "nosniff", path
        assert h["Referrer-Policy"] == "no-referrer", path
        csp = h["Content-Security-Policy"]
        if api:
            # Data, never a page: nothing may load and no one may frame it.
            assert csp == "default-src 'none'; frame-ancestors 'none'", (path, csp)
        else:
            for directive in ("script-src 'self';", "style-src 'self' 'unsafe-inline';", "frame-ancestors 'self'",
                              "object-src 'none'"):
                assert directive in csp, (path, csp)
        assert "unsafe-eval" not in csp
        assert (h.get("Cache-Control") == "no-store") == api, path
        assert "Strict-Transport-Security" not in h
    # Refusals too.
    r = post_with(srv, {"Origin": "http://evil.example"})
    assert r.status_code == 403 and r.headers["Cache-Control"] == "no-store"
    assert r.headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("extra,ancestors", [
    ({"BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN": "https://Router.lan:8443/"}, "'self' https://router.lan:8443"),
    ({"BERTH_KEEPER_OPENWRT_AUTH_BRIDGE": "http://luci.lan/cgi-bin/luci/admin/bridge"}, "'self' http://luci.lan"),
    ({}, "'self' http://127.0.0.1 https://127.0.0.1"),
])
def test_the_luci_origin_may_embed_the_page(luci, extra, ancestors):
    srv = luci(extra)
    # The login page the bridge leads to, as a stranger sees it (the pages'
    # policy), and an API answer, which no one may frame.
    r = requests.get(srv.url("/apps/berthkeeper/"), allow_redirects=False, timeout=10)
    csp = r.headers["Content-Security-Policy"]
    assert csp.endswith("frame-ancestors " + ancestors), csp
    r = requests.get(srv.url(f"{API}/health"), timeout=10)
    assert r.headers["Content-Security-Policy"].endswith("frame-ancestors 'none'")


def test_no_directory_listing_and_no_hidden_files(server, tmp_path):
    root = tmp_path / "dist"
    (root / "assets" / "sub").mkdir(parents=True)
    (root / "index.html").write_text("<!doctype html><title>x</title>\n")
    (root / "assets" / "app.js").write_text("console.log(1)\n")
    (root / "assets" / "sub" / "a.js").write_text("1\n")
    (root / "assets" / ".env").write_text("SECRET=1\n")
    (root / "assets" / ".git").mkdir()
    (root / "assets" / ".git" / "config").write_text("[core]\n")
    (root / "assets" / "link.js").symlink_to(root / "assets" / ".env")
    srv = server({"BERTH_KEEPER_STATIC_ROOT": str(root)})
    base = srv.url("/apps/berthkeeper/assets")
    assert requests.get(base + "/app.js", timeout=10).status_code == 200
    for path in ("/", "/sub/", "/sub", "/.env", "/.git/config", "/.git/", "/sub/../.env", "/link.js"):
        # A missing file falls back like a deep link (the index page): never the file or a listing.
        r = requests.get(base + path, timeout=10)
        assert r.status_code in (200, 400, 404), path
        assert r.status_code != 200 or r.content == b"<!doctype html><title>x</title>\n", path
        assert b"SECRET" not in r.content and b"app.js" not in r.content and b"[core]" not in r.content, path


def test_only_the_pages_own_inline_scripts_may_run(server, tmp_path):
    import base64
    import hashlib
    loader = "(function () { window.x = 1; })();"
    root = tmp_path / "dist"
    (root / "assets").mkdir(parents=True)
    (root / "index.html").write_text(f"<!doctype html><head><script>{loader}</script>"
                                     "<script type=\"module\" src=\"assets/a.js\"></script></head>\n")
    (root / "assets" / "a.js").write_text("window.y = 1;\n")
    srv = server({"BERTH_KEEPER_STATIC_ROOT": str(root)})
    want = "'sha256-" + base64.b64encode(hashlib.sha256(loader.encode()).digest()).decode() + "'"
    for path in ("/apps/berthkeeper/", "/apps/berthkeeper/containers"):
        r = requests.get(srv.url(path), timeout=10)
        csp = r.headers["Content-Security-Policy"]
        assert f"script-src 'self' {want};" in csp, csp
        assert csp.count("sha256-") == 1
        # The page is revalidated by its tag, and a browser takes the headers
        # of a 304 over for the page it keeps: the 304 carries the same
        # policy, or the kept page's loader would no longer run.
        again = requests.get(srv.url(path), headers={"If-None-Match": r.headers["ETag"]}, timeout=10)
        assert again.status_code == 304
        assert again.headers["Content-Security-Policy"] == csp
    # Other answers allow no inline script.
    csp = requests.get(srv.url("/apps/berthkeeper/assets/a.js"), timeout=10).headers["Content-Security-Policy"]
    assert "script-src 'self';" in csp
    csp = requests.get(srv.url(f"{API}/health"), timeout=10).headers["Content-Security-Policy"]
    assert csp == "default-src 'none'; frame-ancestors 'none'"
