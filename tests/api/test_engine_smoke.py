"""The test Engine that scripts/test-engine starts is there and complete."""

import http.client
import json
import os
import ssl

import pytest


def test_busybox_image_is_listed(engine):
    status, images = engine.get("/images/json")
    assert status == 200
    tags = [tag for image in images for tag in (image.get("RepoTags") or [])]
    assert "busybox:latest" in tags


def test_registry_holds_layered_test_image():
    registry = os.environ.get("BK_TEST_REGISTRY")
    if not registry:
        pytest.skip("BK_TEST_REGISTRY not set (test Engine started without its registry)")
    host, port = registry.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("GET", "/v2/bk-test/layered/manifests/latest", headers={
            "Accept": "application/vnd.docker.distribution.manifest.v2+json"})
        resp = conn.getresponse()
        manifest = json.loads(resp.read())
    finally:
        conn.close()
    assert resp.status == 200
    assert len(manifest["layers"]) >= 2


def _tls_ping(cert_dir, verify_ca_dir):
    tls_host = os.environ["BK_TEST_TLS_HOST"]
    host, port = tls_host.removeprefix("tcp://").rsplit(":", 1)
    ctx = ssl.create_default_context(cafile=os.path.join(verify_ca_dir, "ca.pem"))
    ctx.load_cert_chain(os.path.join(cert_dir, "cert.pem"), os.path.join(cert_dir, "key.pem"))
    conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=10)
    try:
        conn.request("GET", "/_ping")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("client_certs,ca_certs,ok", [
    ("BK_TEST_CERTS", "BK_TEST_CERTS", True),
    ("BK_TEST_WRONG_CERTS", "BK_TEST_CERTS", False),  # client cert the Engine does not trust
    ("BK_TEST_CERTS", "BK_TEST_WRONG_CERTS", False),  # Engine cert the client does not trust
])
def test_tls_endpoint_checks_both_sides(docker_host, client_certs, ca_certs, ok):
    if not os.environ.get("BK_TEST_TLS_HOST"):
        pytest.skip("BK_TEST_TLS_HOST not set")
    client_dir, ca_dir = os.environ[client_certs], os.environ[ca_certs]
    if ok:
        assert _tls_ping(client_dir, ca_dir) == (200, b"OK")
    else:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            _tls_ping(client_dir, ca_dir)
