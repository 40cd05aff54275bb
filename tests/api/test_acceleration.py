"""The registry accelerator's endpoints of the real binary on a fake OpenWrt host.

The host is the fakes of tests/fakes: uci, the Docker init script, the calverin
init script (start puts the accelerator's mirror into Docker's UCI mirror list,
stop takes it out) and the Calverin daemon, whose admin API runs on a free
loopback port that UCI names. The binary runs in a private mount namespace with
a temp directory bound over /etc/init.d.
"""

import subprocess
import time

import pytest

from dockerapi import api

MIRROR = "https://registry.ulvane.internal:5443"
READY = "Ulvane is active and Docker is configured to use the local registry mirror."
UNSAFE_ADVICE = "Use a persistent disk path under /mnt or /opt."


def codes(status):
    return [i["code"] for i in status.get("issues", [])]


class AccelHost:
    def __init__(self, host, daemon_port):
        self.host = host
        self.daemon_port = daemon_port

    def calverin(self, option, value):
        self.host.set_uci(f"calverin.@calverin[0].{option}", "option", [value])

    def switch(self, name, text=""):
        self.host.touch(f"calverin/{name}", text)

    def running(self):
        return (self.host.state / "calverin" / "running").exists()

    def docker_mirrors(self):
        p = self.host.state / "uci" / "config" / "dockerd" / "globals.registry_mirrors"
        return p.read_text().splitlines()[1:] if p.exists() else []

    def admin_calls(self):
        p = self.host.state / "calverin" / "admin-calls"
        return p.read_text().splitlines() if p.exists() else []

    def uci_writes(self):
        return [c for c in self.host.calls() if c.startswith(("uci set calverin", "uci commit calverin"))]


@pytest.fixture
def accel_host(fake_host, fakes_dir):
    """An OpenWrt host with the accelerator's package installed and stopped."""
    host = fake_host(["uci", "Calverin"])
    init_d = host.bind("/etc/init.d", "init.d")
    host.install_init_script(init_d, "dockerd")
    host.install_init_script(init_d, "calverin", fake="calverin-init")
    daemon = subprocess.Popen([str(fakes_dir / "Calverin"), "serve"], env={"BK_FAKE_STATE": str(host.state)},
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        port = int(daemon.stdout.readline())
        h = AccelHost(host, port)
        h.calverin("adminport", str(port))
        yield h
    finally:
        daemon.kill()
        daemon.wait()


def start(server, accel_host, platform="openwrt"):
    host = accel_host.host
    env = host.env(platform) | {"BERTH_KEEPER_BASE_PATH": None}  # the default base path
    return server(env, path_prefix=host.bin, command_prefix=host.command_prefix())


def test_stopped_with_blank_cache_lists_issues_in_order(server, accel_host):
    srv = start(server, accel_host)
    status, body = api(srv, "GET", "/acceleration/status")
    assert status == 200
    data = body["data"]
    assert codes(data) == ["cache_required", "service_disabled", "service_stopped", "docker_mirror_missing"]
    assert data["message"] == "Ulvane cache path is not configured"
    assert data["issues"][3] == {"code": "docker_mirror_missing",
                                 "message": "Docker is not using the Ulvane registry mirror",
                                 "details": "Expected mirror: " + MIRROR}
    assert (data["supported"], data["installed"], data["running"], data["ready"]) == (True, True, False, False)
    assert "cachePath" not in data and "summary" not in data and "mirrors" not in data
    assert accel_host.admin_calls() == []


@pytest.mark.parametrize("port", ["0", "70000", "abc"])
def test_unusable_ports_read_as_defaults(server, accel_host, port):
    accel_host.calverin("port", port)
    (accel_host.host.state / "uci/config/calverin/@calverin[0].adminport").unlink()
    srv = start(server, accel_host)
    data = api(srv, "GET", "/acceleration/status")[1]["data"]
    assert (data["proxyPort"], data["adminPort"]) == (5443, 5003)
    assert (data["mirrorUrl"], data["adminUrl"]) == (MIRROR, "http://127.0.0.1:5003")


def test_enable_without_body_uses_the_configured_cache(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    srv = start(server, accel_host)
    status, body = api(srv, "POST", "/acceleration/enable")
    assert status == 200, body
    data = body["data"]
    assert (data["enabled"], data["running"], data["ready"], data["active"]) == (True, True, True, True)
    assert data["dockerMirrorConfigured"] is True
    assert data["message"] == READY
    assert data["summary"] == {"version": "1.4.2", "commit": "abc1234", "buildNumber": "42"}
    assert data["mirrors"]["dockerhub"]["online"] == 1 and data["mirrors"]["dockerhub"]["total"] == 2
    assert accel_host.uci_writes() == ["uci set calverin.@calverin[0].enabled=1", "uci commit calverin"]
    assert accel_host.docker_mirrors() == [MIRROR]
    # The platform's own view of Docker's mirrors agrees.
    assert api(srv, "GET", "/config/mirrors")[1]["data"]["mirrors"] == [MIRROR]


def test_enable_with_unsafe_cache_writes_nothing(server, accel_host):
    srv = start(server, accel_host)
    status, body = api(srv, "POST", "/acceleration/enable", {"cachePath": "/tmp/cache"})
    assert status == 400
    assert set(body) == {"code", "message", "details", "data"}
    assert (body["code"], body["message"], body["details"]) == (
        "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
        "The cache path /tmp/cache is refused: it is in a temporary directory, which is emptied (/tmp). "
        + UNSAFE_ADVICE)
    assert body["data"]["supported"] is True and "message" not in body["data"]
    assert accel_host.uci_writes() == []
    assert not accel_host.running()


SYSTEM = "is refused: it is inside a system directory"


def test_enable_refuses_system_overlapping_and_relative_caches(server, accel_host):
    # /mnt is a temp directory here: the manager's data directory, the
    # configured Docker data-root and a link to /etc live in it.
    mnt = accel_host.host.bind("/mnt", "mnt")
    (mnt / "bk").mkdir()
    (mnt / "etc-link").symlink_to("/etc")
    accel_host.host.set_uci("dockerd.globals.data_root", "option", ["/mnt/docker"])
    host = accel_host.host
    env = host.env("openwrt") | {"BERTH_KEEPER_BASE_PATH": None, "BERTH_KEEPER_DATA_DIR": "/mnt/bk"}
    srv = server(env, path_prefix=host.bin, command_prefix=host.command_prefix())
    cases = {
        "/etc": f"The cache path /etc {SYSTEM} (/etc)",
        "/root": f"The cache path /root {SYSTEM} (/root)",
        "/usr": f"The cache path /usr {SYSTEM} (/usr)",
        "/www": f"The cache path /www {SYSTEM} (/www)",
        "/proc/x": f"The cache path /proc/x {SYSTEM} (/proc)",
        "/rom/x": f"The cache path /rom/x {SYSTEM} (/rom)",
        "/dev/shm/cache": "The cache path /dev/shm/cache is refused: it is in a runtime directory held in memory "
                          "(/dev/shm)",
        "mnt/relative": "The cache path must be absolute",
        "/var/lib/docker": "The cache path /var/lib/docker overlaps the Docker data-root (/var/lib/docker)",
        "/mnt/docker/ulvane": "The cache path /mnt/docker/ulvane overlaps the Docker data-root (/mnt/docker)",
        "/mnt/bk/cache": "The cache path /mnt/bk/cache overlaps the manager's data directory (/mnt/bk)",
        "/mnt/etc-link/cache": f"The cache path /mnt/etc-link/cache leads to /etc/cache, which {SYSTEM} (/etc)",
    }
    for path, why in cases.items():
        status, body = api(srv, "POST", "/acceleration/enable", {"cachePath": path})
        assert (status, body["code"], body["message"], body["details"]) == (
            400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt", why + ". " + UNSAFE_ADVICE), path
    assert accel_host.uci_writes() == []
    assert not accel_host.running()


@pytest.mark.parametrize("raw", ["", "not json", "[1]", '{"cachePath": 5}'])
def test_enable_body_that_gives_no_path_is_not_an_error(server, accel_host, raw):
    srv = start(server, accel_host)
    status, body = api(srv, "POST", "/acceleration/enable", raw=raw)
    assert (status, body["code"], body["message"]) == (400, "cache_required", "Ulvane cache path is required")
    assert body["details"] == "Configure calverin cache on a persistent disk before enabling acceleration."


def test_enable_waits_for_the_mirror_then_answers_409(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    accel_host.switch("no-mirror")
    srv = start(server, accel_host)
    began = time.monotonic()
    status, body = api(srv, "POST", "/acceleration/enable")
    waited = time.monotonic() - began
    assert status == 409
    assert (body["code"], body["message"], body["details"]) == (
        "docker_mirror_missing", "Ulvane started but Docker mirror is not configured",
        "Restart or reload dockerd after checking calverin logs.")
    data = body["data"]
    assert (data["running"], data["enabled"], data["dockerMirrorConfigured"]) == (True, True, False)
    assert codes(data) == ["docker_mirror_missing"]
    # It kept asking until its 12 s were up (how often depends on how busy
    # the machine is; more than once in any case).
    assert waited >= 11.5, waited
    assert accel_host.admin_calls().count("GET /api/summary") >= 2
    assert accel_host.running(), "the accelerator stays enabled and started"


def test_disable(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    srv = start(server, accel_host)
    assert api(srv, "POST", "/acceleration/enable")[0] == 200
    status, body = api(srv, "POST", "/acceleration/disable")
    assert status == 200, body
    data = body["data"]
    assert (data["running"], data["enabled"], data["dockerMirrorConfigured"]) == (False, False, False)
    assert codes(data) == ["service_disabled", "service_stopped", "docker_mirror_missing"]
    assert accel_host.docker_mirrors() == []


def test_disable_succeeds_while_the_service_still_runs(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    srv = start(server, accel_host)
    assert api(srv, "POST", "/acceleration/enable")[0] == 200
    accel_host.switch("stuck")
    status, body = api(srv, "POST", "/acceleration/disable")
    assert status == 200, body
    assert body["data"]["running"] is True
    assert body["data"]["enabled"] is False
    assert body["data"]["dockerMirrorConfigured"] is False


def test_refresh_and_cleanup(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    srv = start(server, accel_host)
    status, body = api(srv, "POST", "/acceleration/refresh")
    assert (status, body["code"], body["details"]) == (409, "service_stopped",
                                                       "Start Ulvane before refreshing mirror tests.")
    status, body = api(srv, "POST", "/acceleration/cache/cleanup")
    assert (status, body["code"], body["details"]) == (409, "service_stopped", "Start Ulvane before cleaning cache.")
    assert body["data"]["running"] is False

    assert api(srv, "POST", "/acceleration/enable")[0] == 200
    status, body = api(srv, "POST", "/acceleration/refresh")
    assert status == 200 and body["data"]["ready"] is True
    assert "POST /api/mirrors/refresh" in accel_host.admin_calls()
    accel_host.switch("cleanup.json", '{"removed": [1, 2], "note": {"kept": null}}')
    status, body = api(srv, "POST", "/acceleration/cache/cleanup")
    assert status == 200
    assert body["data"]["result"] == {"removed": [1, 2], "note": {"kept": None}}
    assert body["data"]["status"]["ready"] is True


def test_failing_admin_api(server, accel_host):
    accel_host.calverin("cache", "/mnt/sda1/ulvane")
    srv = start(server, accel_host)
    assert api(srv, "POST", "/acceleration/enable")[0] == 200

    accel_host.switch("admin-mode", "error")
    accel_host.switch("admin-error", "mirror tests are running")
    data = api(srv, "GET", "/acceleration/status")[1]["data"]
    assert codes(data) == ["admin_unreachable"]
    assert data["issues"][0]["details"] == "mirror tests are running"
    assert data["message"] == "Ulvane admin API is unreachable"
    status, body = api(srv, "POST", "/acceleration/refresh")
    assert (status, body["code"], body["message"], body["details"]) == (
        502, "admin_unreachable", "Ulvane mirror refresh failed", "mirror tests are running")

    accel_host.switch("admin-mode", "nonjson")
    data = api(srv, "GET", "/acceleration/status")[1]["data"]
    assert data["issues"][0]["details"].startswith("Ulvane admin API returned non-JSON response: ")


def test_no_init_script_on_openwrt(server, accel_host):
    (accel_host.host.root / "init.d" / "calverin").unlink()
    srv = start(server, accel_host)
    data = api(srv, "GET", "/acceleration/status")[1]["data"]
    assert data["supported"] is False and data["ready"] is False
    assert data["issues"] == [{"code": "unsupported_platform", "message": "calverin init service is not available",
                               "details": "/etc/init.d/calverin"}]
    status, body = api(srv, "POST", "/acceleration/enable", {"cachePath": "/mnt/x"})
    assert (status, body["code"], body["message"]) == (
        501, "unsupported_platform", "OpenWrt UCI/service is required for Ulvane acceleration")
    assert "details" not in body and body["data"]["supported"] is False


def test_other_hosts_are_unsupported(server, fake_host):
    host = fake_host(["systemctl"])
    srv = server(host.env("systemd") | {"BERTH_KEEPER_BASE_PATH": None}, path_prefix=host.bin)
    status, body = api(srv, "GET", "/acceleration/status")
    assert status == 200
    message = "Ulvane acceleration is only supported on OpenWrt with the calverin package."
    assert body["data"] == {
        "supported": False, "installed": False, "enabled": False, "running": False, "ready": False,
        "active": False, "proxyPort": 5443, "adminPort": 5003, "mirrorUrl": MIRROR,
        "adminUrl": "http://127.0.0.1:5003", "dockerMirrorConfigured": False, "message": message,
        "issues": [{"code": "unsupported_platform", "message": message}]}
    refusal = {"code": "unsupported_platform", "message": "Ulvane acceleration is not supported on this platform"}
    for path in ("/acceleration/enable", "/acceleration/disable", "/acceleration/refresh",
                 "/acceleration/cache/cleanup"):
        assert api(srv, "POST", path) == (501, refusal), path
    assert host.calls() == []
