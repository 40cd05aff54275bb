"""The container image: built from the release's build context with the test
Engine (no registry: the base is scratch), run with that Engine's socket
mounted, it lists the Engine's containers.

Needs the test Engine: scripts/test-engine start; eval "$(scripts/test-engine env)".
"""

import json
import os
import socket
import subprocess
import time
import urllib.request
import uuid

import pytest

DOCKER = "/usr/bin/docker"


@pytest.fixture
def engine_socket():
    host = os.environ.get("DOCKER_HOST", "")
    assert host.startswith("unix://"), "DOCKER_HOST must name the test Engine's socket (scripts/test-engine env)"
    path = host.removeprefix("unix://")
    assert subprocess.run([DOCKER, "version"], capture_output=True, timeout=60).returncode == 0, \
        f"no Engine answers at {host}"
    return path


def docker(*args, **kw):
    return subprocess.run([DOCKER, *args], capture_output=True, text=True, timeout=300, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def test_image_lists_the_engines_containers(release_dir, version, engine_socket):
    context = release_dir / f"berth-keeper-{version}-container.tar.gz"
    assert context.is_file(), f"{context} missing: run make release first"
    tag = f"bk-pkg-test:{uuid.uuid4().hex[:8]}"
    probe = f"bk-pkg-probe-{uuid.uuid4().hex[:8]}"
    server = f"bk-pkg-server-{uuid.uuid4().hex[:8]}"
    port = free_port()
    try:
        with context.open("rb") as f:
            built = docker("build", "-q", "-t", tag, "-", stdin=f)
        assert built.returncode == 0, built.stderr
        layers = json.loads(docker("image", "inspect", tag).stdout)[0]
        assert layers["Config"]["Entrypoint"] == ["/usr/sbin/berth-keeper"]

        made = docker("create", "--name", probe, "busybox:latest", "true")
        assert made.returncode == 0, made.stderr
        run = docker("run", "-d", "--name", server, "--network", "host",
                     "-v", f"{engine_socket}:/var/run/docker.sock",
                     "-e", f"BERTH_KEEPER_ADDR=127.0.0.1:{port}", tag)
        assert run.returncode == 0, run.stderr

        base = f"http://127.0.0.1:{port}/apps/berthkeeper"
        deadline = time.monotonic() + 30
        while True:
            try:
                status = get(f"{base}/api/status")
                break
            except OSError:
                assert time.monotonic() < deadline, docker("logs", server).stderr
                time.sleep(0.1)
        assert status["data"] == {"running": True}

        listed = get(f"{base}/api/containers?all=true")["data"]
        names = {c["name"] for c in listed}
        assert {probe, server} <= names, listed

        # The host's Docker service is out of reach from a container.
        service = get(f"{base}/api/service/status")["data"]
        assert service["adapter"] == "noop"
        assert service["message"] == "No Docker service adapter is available on this platform."

        index = urllib.request.urlopen(f"{base}/", timeout=10).read()
        assert b"<html" in index.lower()
    finally:
        docker("rm", "-f", server, probe)
        docker("rmi", "-f", tag)
