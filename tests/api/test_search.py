"""Image search through the real binary.

The accelerator's mirror is a local HTTP server named by
BERTH_KEEPER_ULVANE_MIRROR_URL. Docker Hub is reached the way the binary
reaches any outside registry: over HTTPS, here through HTTPS_PROXY, a local
proxy that opens the CONNECT tunnel itself and answers as hub.docker.com with a
certificate of a test CA (trusted through OpenSSL's SSL_CERT_FILE). The last
source is the real test Engine, whose own registry search fails offline.
"""

import http.server
import json
import socket
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests

HUB_PATH = "/v2/search/repositories/"


def page_of(prefix, count=1):
    return {"count": 1000, "results": [
        {"repo_name": f"{prefix}/app{i}", "short_description": f"{prefix} image {i}", "star_count": i,
         "pull_count": 10 * i, "is_official": i == 0, "is_automated": False, "last_updated": "2026-01-02T03:04:05Z"}
        for i in range(count)]}


class Answers:
    """What a fake registry answers, and the targets it was asked for."""

    def __init__(self, prefix):
        self.status = 200
        self.body = json.dumps(page_of(prefix))
        self.targets = []
        self.lock = threading.Lock()

    def answer(self, target):
        with self.lock:
            self.targets.append(target)
            return self.status, self.body

    def fail(self, status, body='{"message":"nope"}'):
        self.status, self.body = status, body


def http_answer(status, body):
    data = body.encode()
    return (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n\r\n").encode() + data


def read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        buf += chunk
    return buf.split(b"\r\n\r\n", 1)[0].decode()


class MirrorServer:
    """The accelerator's mirror: plain HTTP on 127.0.0.1."""

    def __init__(self):
        self.answers = Answers("ulvane")
        answers = self.answers

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = answers.answer(self.path)
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class HubProxy:
    """An HTTPS proxy that is itself "Docker Hub": it accepts CONNECT, then
    speaks TLS with the certificate it was given and answers the request."""

    def __init__(self, tls_context):
        self.answers = Answers("hub")
        self.connects = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = read_head(self.request)
                if head is None:
                    return
                proxy.connects.append(head.split("\r\n")[0])
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                try:
                    tls = tls_context.wrap_socket(self.request, server_side=True)
                    inner = read_head(tls)
                except (ssl.SSLError, OSError):
                    return
                if inner is None:
                    return
                target = inner.split("\r\n")[0].split(" ")[1]
                status, body = proxy.answers.answer(target)
                tls.sendall(http_answer(status, body))
                tls.close()

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A CA and a certificate for hub.docker.com signed by it."""
    d = tmp_path_factory.mktemp("ca")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=berth-keeper test CA",
            "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    openssl("req", *ec, "-subj", "/CN=hub", "-keyout", str(d / "hub.key"), "-out", str(d / "hub.csr"))
    (d / "hub.ext").write_text("subjectAltName=DNS:hub.docker.com\n")
    openssl("x509", "-req", "-in", str(d / "hub.csr"), "-CA", str(d / "ca.pem"), "-CAkey", str(d / "ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", str(d / "hub.ext"), "-out", str(d / "hub.pem"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(d / "hub.pem"), str(d / "hub.key"))
    return d / "ca.pem", ctx


@pytest.fixture
def mirror():
    m = MirrorServer()
    yield m
    m.close()


@pytest.fixture
def hub(test_ca):
    h = HubProxy(test_ca[1])
    yield h
    h.close()


@pytest.fixture
def search_server(server, docker_host, hub, test_ca):
    """Factory: the binary with Docker Hub behind the proxy; env adds variables."""

    def start(env=None, trust_hub=True):
        full = {"HTTPS_PROXY": hub.url}
        if trust_hub:
            full["SSL_CERT_FILE"] = str(test_ca[0])
        full.update(env or {})
        return server(full)

    return start


def search(srv, timeout=30, **params):
    resp = requests.get(srv.url("/apps/berthkeeper/api/registry/search"), params=params, timeout=timeout)
    return resp.status_code, resp.json()


def hub_query(hub, index=-1):
    target = hub.answers.targets[index]
    path, _, query = target.partition("?")
    assert path == HUB_PATH
    return query


def test_blank_query_answers_at_once(search_server, hub, mirror):
    srv = search_server({"BERTH_KEEPER_ULVANE_MIRROR_URL": mirror.url})
    status, body = search(srv, term="   ", page="3", page_size="10")
    assert (status, body) == (200, {"code": 200, "message": "success", "data": {
        "results": [], "page": 3, "pageSize": 10, "total": 0, "source": "dockerhub"}})
    assert hub.connects == [] and mirror.answers.targets == []


def test_docker_hub_over_https_is_first_without_a_mirror(search_server, hub):
    srv = search_server()
    status, body = search(srv, term=" nginx web ")
    assert status == 200, body
    data = body["data"]
    assert (data["source"], data["page"], data["pageSize"], data["total"]) == ("dockerhub", 1, 25, 1000)
    assert "message" not in data and "error" not in data
    assert data["results"] == [{"name": "hub/app0", "description": "hub image 0", "official": True,
                                "automated": False, "stars": 0, "pulls": 0,
                                "lastUpdated": "2026-01-02T03:04:05Z", "source": "dockerhub"}]
    assert hub.connects == ["CONNECT hub.docker.com:443 HTTP/1.1"]
    assert hub_query(hub) == "page=1&page_size=25&query=nginx+web"


@pytest.mark.parametrize("params,page,size", [
    ({"page": "0"}, 1, 25),
    ({"page": "abc", "page_size": "0"}, 1, 25),
    ({"page": "-2", "page_size": "101"}, 1, 25),
    ({"page": "2", "page_size": "abc"}, 2, 25),
    ({"page_size": "100"}, 1, 100),
    ({"limit": "7"}, 1, 7),
    ({"limit": "7", "page_size": "9"}, 1, 9),
    ({"limit": "7", "page_size": ""}, 1, 25),
    ({"page": ""}, 1, 25),
])
def test_page_rules(search_server, hub, params, page, size):
    srv = search_server()
    status, body = search(srv, term="app", **params)
    assert status == 200, body
    assert (body["data"]["page"], body["data"]["pageSize"]) == (page, size)
    assert hub_query(hub) == f"page={page}&page_size={size}&query=app"


def test_mirror_answers_first(search_server, hub, mirror):
    srv = search_server({"BERTH_KEEPER_ULVANE_MIRROR_URL": mirror.url + "/"})
    status, body = search(srv, term="app", page="2", page_size="5")
    assert status == 200, body
    data = body["data"]
    assert (data["source"], data["page"], data["pageSize"]) == ("ulvane", 2, 5)
    assert data["results"][0]["name"] == "ulvane/app0" and data["results"][0]["source"] == "ulvane"
    assert mirror.answers.targets == ["/v2/search/repositories/?page=2&page_size=5&query=app"]
    assert hub.connects == []


def test_mirror_fails_docker_hub_answers(search_server, hub, mirror):
    mirror.answers.fail(404)
    srv = search_server({"BERTH_KEEPER_ULVANE_MIRROR_URL": mirror.url})
    status, body = search(srv, term="app")
    assert status == 200, body
    assert body["data"]["source"] == "dockerhub"
    assert "message" not in body["data"] and "error" not in body["data"]
    assert len(mirror.answers.targets) == 1 and len(hub.answers.targets) == 1


def test_every_source_fails(search_server, hub, mirror, engine):
    mirror.answers.fail(500)
    hub.answers.fail(503)
    srv = search_server({"BERTH_KEEPER_ULVANE_MIRROR_URL": f"  {mirror.url}/  "})
    status, body = search(srv, term="busybox")
    assert status == 500
    message = body["message"]
    prefix = (f"image registry search failed: Ulvane mirror {mirror.url} failed: registry search returned HTTP 500; "
              "Docker Hub search failed: registry search returned HTTP 503; Docker client fallback failed: ")
    assert message.startswith(prefix), message
    # The Engine's own search fails offline with the Engine's error.
    assert message[len(prefix):].startswith("Error response from daemon: "), message
    assert body["code"] == 500 and "data" not in body


def test_bare_host_mirror_and_untrusted_hub(search_server, hub):
    srv = search_server({"BERTH_KEEPER_ULVANE_MIRROR_URL": "mirror.local"}, trust_hub=False)
    status, body = search(srv, term="busybox")
    assert status == 500
    notes = body["message"].split("; ")
    assert notes[0] == ('image registry search failed: Ulvane mirror mirror.local failed: '
                        'invalid registry mirror URL "mirror.local"')
    url = "https://hub.docker.com/v2/search/repositories/?page=1&page_size=25&query=busybox"
    assert notes[1] == f'Docker Hub search failed: GET "{url}": x509: certificate signed by unknown authority'
    assert notes[2].startswith("Docker client fallback failed: ")
    assert hub.answers.targets == [], "nothing is sent over an unverified connection"
