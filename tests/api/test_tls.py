"""HTTPS on the listener: a certificate made here with the openssl command,
plain HTTP on the same port redirected, Secure cookies, no HSTS unless asked,
and a start refused for a missing or mismatched key."""

import socket
import ssl
import subprocess

import pytest
import requests

API = "/apps/berthkeeper/api"


@pytest.fixture
def cert(tmp_path):
    def make(name):
        crt, key = tmp_path / f"{name}.crt", tmp_path / f"{name}.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
        return crt, key
    return make


def https_server(server, crt, key, extra=None):
    env = {"BERTH_KEEPER_TLS_CERT": str(crt), "BERTH_KEEPER_TLS_KEY": str(key)}
    env.update(extra or {})
    return server(env)


def test_https_serves_the_api_and_the_page(server, cert):
    crt, key = cert("a")
    srv = https_server(server, crt, key)
    r = requests.get(f"https://127.0.0.1:{srv.port}{API}/health", verify=str(crt), timeout=10)
    assert r.status_code != 400 and r.headers["Content-Type"].startswith("application/json")
    assert "Strict-Transport-Security" not in r.headers
    r = requests.get(f"https://127.0.0.1:{srv.port}/apps/berthkeeper/", verify=str(crt), timeout=10)
    assert r.status_code == 200 and b"berth-keeper" in r.content
    # Keep-alive: several requests on one TLS connection.
    with requests.Session() as s:
        for _ in range(3):
            assert s.get(f"https://127.0.0.1:{srv.port}/apps/berthkeeper/assets/app.css",
                         verify=str(crt), timeout=10).text == "body { margin: 0; }\n"
    # The same-origin rule knows the scheme: an https page may write, an http one not.
    for origin, refused in ((f"https://127.0.0.1:{srv.port}", False), (f"http://127.0.0.1:{srv.port}", True)):
        r = requests.post(f"https://127.0.0.1:{srv.port}{API}/containers/bk-none/stop", verify=str(crt),
                          headers={"Origin": origin, "X-Requested-With": "berth-keeper"}, timeout=10)
        assert (r.status_code == 403) == refused, origin


@pytest.mark.parametrize("target", ["/apps/berthkeeper/", "/apps/berthkeeper/api/containers?all=1"])
def test_plain_http_on_the_port_is_redirected(server, cert, target):
    crt, key = cert("b")
    srv = https_server(server, crt, key)
    r = requests.get(f"http://127.0.0.1:{srv.port}{target}", allow_redirects=False, timeout=10)
    assert r.status_code == 308
    assert r.headers["Location"] == f"https://127.0.0.1:{srv.port}{target}"
    # A Host that is not a plain name is not echoed into a redirect.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: evil.example/x?\r\n\r\n")
        answer = s.recv(4096)
    assert answer.startswith(b"HTTP/1.1 400")


def test_the_return_cookie_is_secure_over_https(server, cert, fakes_dir, tmp_path):
    crt, key = cert("c")
    srv = server({"BERTH_KEEPER_TLS_CERT": str(crt), "BERTH_KEEPER_TLS_KEY": str(key),
                  "BERTH_KEEPER_AUTH_MODE": "openwrt_luci", "BK_FAKE_UBUS_VALID": "",
                  "BERTH_KEEPER_DATA_DIR": str(tmp_path / "data")}, path_prefix=fakes_dir)
    r = requests.get(f"https://127.0.0.1:{srv.port}/apps/berthkeeper/", verify=str(crt), allow_redirects=False,
                     headers={"Accept": "text/html", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"},
                     timeout=10)
    assert r.status_code == 302
    cookie = r.headers["Set-Cookie"]
    assert "; Secure" in cookie and "HttpOnly" in cookie, cookie


def test_hsts_only_when_asked(server, cert):
    crt, key = cert("d")
    srv = https_server(server, crt, key, {"BERTH_KEEPER_HSTS_MAX_AGE": "600"})
    r = requests.get(f"https://127.0.0.1:{srv.port}{API}/health", verify=str(crt), timeout=10)
    assert r.headers["Strict-Transport-Security"] == "max-age=600"


def test_a_failed_handshake_does_not_stop_the_server(server, cert):
    crt, key = cert("e")
    srv = https_server(server, crt, key)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x00\x05garbage")
        assert s.recv(4096) is not None
    ctx = ssl.create_default_context(cafile=str(crt))
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(f"GET {API}/health HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    assert data.startswith(b"HTTP/1.1 ")


@pytest.mark.parametrize("which", ["missing-key", "mismatch", "only-cert"])
def test_a_bad_certificate_setting_stops_the_start(server, cert, which, tmp_path):
    crt, key = cert("f")
    other_crt, other_key = cert("g")
    env = {"missing-key": {"BERTH_KEEPER_TLS_CERT": str(crt), "BERTH_KEEPER_TLS_KEY": str(tmp_path / "none.key")},
           "mismatch": {"BERTH_KEEPER_TLS_CERT": str(crt), "BERTH_KEEPER_TLS_KEY": str(other_key)},
           "only-cert": {"BERTH_KEEPER_TLS_CERT": str(crt)}}[which]
    srv = server(env, wait=False)
    srv.proc.wait(timeout=10)
    assert srv.proc.returncode != 0
    assert "tls:" in srv.stderr_text()
