"""Service, mirror and settings endpoints of the real binary on fake hosts.

The host tools (uci, systemctl, the Docker init script) are the fakes of
tests/fakes; their state lives in a temp directory named by BK_FAKE_STATE.
Where the fixed host paths matter (/etc/init.d/dockerd, /etc/docker/daemon.json)
the binary runs in a private mount namespace with temp directories bound over
/etc/init.d and /etc/docker, so the host's own files are neither read nor touched.
"""

import json
import os

import pytest

from fakehost import api, start

UNSUPPORTED = "operation is not supported by this platform adapter"
UCI_MESSAGE = "Changes are written to UCI and require restarting dockerd to fully take effect."


# ---- selection --------------------------------------------------------------------


@pytest.mark.parametrize("case", ["systemctl", "dockerd", "neither"])
@pytest.mark.parametrize("option", ["", "auto"])
def test_detection(server, fake_host, case, option):
    host = fake_host(["systemctl"] if case == "systemctl" else [])
    init_d = host.bind("/etc/init.d", "init.d")
    if case in ("systemctl", "dockerd"):
        host.install_init_script(init_d, "dockerd")
    # PATH holds only the chosen fakes: the host's own systemctl stays out of sight.
    srv = start(server, host, option, path=str(host.bin))
    status, body = api(srv, "GET", "/service/status")
    assert status == 200
    want = {"systemctl": "systemd", "dockerd": "openwrt", "neither": "noop"}[case]
    assert body["data"]["adapter"] == want
    if want == "noop":
        assert body["data"] == {"running": False, "enabled": False, "adapter": "noop", "available": False,
                                "message": "No Docker service adapter is available on this platform."}


def test_explicit_option_in_any_case_without_probe(server, fake_host):
    host = fake_host(["systemctl"])  # detection would choose systemd
    host.bind("/etc/init.d", "init.d")  # keep the host's own init scripts out of reach
    srv = start(server, host, "  OpenWrt ")
    status, body = api(srv, "GET", "/service/status")
    assert status == 200
    assert body["data"]["adapter"] == "openwrt"
    assert "systemctl" not in " ".join(host.calls())


# ---- Noop -------------------------------------------------------------------------


def test_noop_refuses_changes(server, fake_host):
    host = fake_host(["systemctl", "uci"])
    srv = start(server, host, "noop")
    for method, path, body, want_status in [
        ("POST", "/service/start", None, 500),
        ("POST", "/service/stop", None, 500),
        ("PUT", "/config/mirrors", {"mirrors": ["https://m.example"]}, 400),
        ("POST", "/config/reload", None, 400),
        ("PUT", "/settings", {"dataRoot": "/mnt/d", "autoStart": True}, 400),
    ]:
        status, got = api(srv, method, path, body)
        assert (status, got) == (want_status, {"code": want_status, "message": UNSUPPORTED}), path
    status, got = api(srv, "GET", "/config/mirrors")
    assert (status, got["data"]) == (200, {
        "mirrors": [], "insecureRegistries": None, "supported": False,
        "message": "Docker mirror configuration is not supported on this platform."})
    status, got = api(srv, "GET", "/settings")
    assert got["data"] == {"dataRoot": "", "autoStart": False, "supported": False,
                           "message": "Docker settings are not supported on this platform."}
    assert host.calls() == []


def test_preset_mirrors_in_order(server, fake_host):
    host = fake_host([])
    srv = start(server, host, "noop")
    status, got = api(srv, "GET", "/config/preset-mirrors")
    assert status == 200
    assert [m["name"] for m in got["data"]] == ["1ms", "DaoCloud", "Docker Proxy", "Baidu Cloud"]
    for m in got["data"]:
        assert set(m) == {"name", "url"}
        assert m["url"].startswith("https://") and "/" not in m["url"][len("https://"):]


# ---- systemd ----------------------------------------------------------------------


@pytest.fixture
def systemd_host(fake_host):
    host = fake_host(["systemctl"])
    host.etc_docker = host.bind("/etc/docker", "etc-docker")
    host.daemon_json = host.etc_docker / "daemon.json"
    return host


def test_systemd_service_control(server, systemd_host):
    host = systemd_host
    host.touch("systemd/docker.enabled", "static\n")
    srv = start(server, host, "systemd")
    assert api(srv, "POST", "/service/start") == (200, {"code": 200, "message": "success", "data": {"running": True}})
    status, got = api(srv, "GET", "/service/status")
    assert got["data"] == {"running": True, "enabled": False, "adapter": "systemd", "available": True}
    assert api(srv, "POST", "/config/reload")[1]["data"] == {"reloaded": True}
    assert api(srv, "POST", "/service/stop")[1]["data"] == {"running": False}
    assert host.calls() == [
        "systemctl start docker", "systemctl is-active docker", "systemctl is-enabled docker",
        "systemctl reload docker", "systemctl stop docker", "systemctl stop docker.socket"]
    # A reload of a stopped unit fails and falls back to restart.
    host.clear_calls()
    assert api(srv, "POST", "/config/reload")[0] == 200
    assert host.calls() == ["systemctl reload docker", "systemctl restart docker"]
    # A failing command reaches the user as the process error and its standard error.
    host.touch("fail", "systemctl stop docker\nsystemctl reload *\nsystemctl restart *\n")
    failed = "exit status 1: systemctl: injected failure"
    assert api(srv, "POST", "/service/stop") == (500, {"code": 500, "message": failed})
    assert api(srv, "POST", "/config/reload") == (400, {"code": 400, "message": failed})


@pytest.mark.parametrize("raw", ["", "   ", "not json", "[]", "null", '{"mirrors": "https://a"}',
                                 '{"mirrors": [1]}', '{"insecureRegistries": {}}'])
def test_systemd_bad_mirrors_body_leaves_file_untouched(server, systemd_host, raw):
    host = systemd_host
    original = '{"registry-mirrors": ["https://keep"], "debug": true}'
    host.daemon_json.write_text(original)
    srv = start(server, host, "systemd")
    status, got = api(srv, "PUT", "/config/mirrors", raw=raw)
    assert status == 400
    assert got["code"] == 400 and got["message"]
    assert "data" not in got
    assert host.daemon_json.read_text() == original


def test_systemd_mirrors_written_sorted_and_read_back(server, systemd_host):
    host = systemd_host
    host.daemon_json.write_text('{"log-opts": {"max-size": "10m", "max-file": "3"}, '
                                '"insecure-registries": ["old:5000"], "data-root": "/var/lib/docker"}')
    os.chmod(host.daemon_json, 0o600)
    srv = start(server, host, "systemd")
    status, got = api(srv, "PUT", "/config/mirrors", {"mirrors": ["https://a.example", "", "https://b.example"]})
    assert status == 200
    assert got["data"] == {"mirrors": ["https://a.example", "https://b.example"], "insecureRegistries": [],
                           "supported": True, "path": "/etc/docker/daemon.json"}
    assert host.daemon_json.read_text() == (
        "{\n"
        '  "data-root": "/var/lib/docker",\n'
        '  "insecure-registries": null,\n'
        '  "log-opts": {\n'
        '    "max-file": "3",\n'
        '    "max-size": "10m"\n'
        "  },\n"
        '  "registry-mirrors": [\n'
        '    "https://a.example",\n'
        '    "",\n'
        '    "https://b.example"\n'
        "  ]\n"
        "}\n")
    assert os.stat(host.daemon_json).st_mode & 0o777 == 0o600
    assert sorted(p.name for p in host.etc_docker.iterdir()) == ["daemon.json"]
    status, got = api(srv, "GET", "/config/mirrors")
    assert got["data"]["mirrors"] == ["https://a.example", "https://b.example"]


def test_systemd_settings_only_data_root_turns_autostart_off(server, systemd_host):
    host = systemd_host
    host.touch("systemd/docker.enabled", "enabled\n")
    srv = start(server, host, "systemd")
    status, got = api(srv, "GET", "/settings")
    assert got["data"] == {"dataRoot": "", "autoStart": True, "supported": True}
    host.clear_calls()
    status, got = api(srv, "PUT", "/settings", {"dataRoot": "/mnt/sda1/docker"})
    assert status == 200
    assert got["data"] == {"dataRoot": "/mnt/sda1/docker", "autoStart": False, "supported": True}
    assert host.calls() == ["systemctl disable docker", "systemctl is-active docker", "systemctl is-enabled docker"]
    assert json.loads(host.daemon_json.read_text()) == {"data-root": "/mnt/sda1/docker"}
    assert os.stat(host.daemon_json).st_mode & 0o777 == 0o644
    # A member of the wrong type is refused before anything runs.
    host.clear_calls()
    status, got = api(srv, "PUT", "/settings", {"autoStart": "yes"})
    assert status == 400 and "autoStart" in got["message"]
    assert host.calls() == []


# ---- OpenWrt ----------------------------------------------------------------------


@pytest.fixture
def openwrt_host(fake_host):
    host = fake_host(["uci"])
    init_d = host.bind("/etc/init.d", "init.d")
    host.install_init_script(init_d, "dockerd")
    return host


def test_openwrt_mirrors_only_mirrors_clears_insecure(server, openwrt_host):
    host = openwrt_host
    host.set_uci("dockerd.globals.insecure_registries", "list", ["old:5000"])
    srv = start(server, host, "openwrt")
    status, got = api(srv, "PUT", "/config/mirrors", {"mirrors": [" https://m.example ", " ", "https://m.example"]})
    assert status == 200
    assert got["data"] == {"mirrors": ["https://m.example", "https://m.example"], "insecureRegistries": [],
                           "supported": True, "path": "/etc/config/dockerd", "message": UCI_MESSAGE}
    assert host.calls() == [
        "uci -q delete dockerd.globals.registry_mirrors",
        "uci add_list dockerd.globals.registry_mirrors=https://m.example",
        "uci add_list dockerd.globals.registry_mirrors=https://m.example",
        "uci -q delete dockerd.globals.insecure_registries",
        "uci commit dockerd",
        "uci -q get dockerd.globals.registry_mirrors",
        "uci -q get dockerd.globals.insecure_registries",
    ]


def test_openwrt_service_and_settings(server, openwrt_host):
    host = openwrt_host
    host.set_uci("dockerd.globals.data-root", "option", ["/opt/docker"])
    srv = start(server, host, "openwrt")
    assert api(srv, "POST", "/service/start")[1]["data"] == {"running": True}
    status, got = api(srv, "GET", "/service/status")
    assert got["data"] == {"running": True, "enabled": False, "adapter": "openwrt", "available": True}
    status, got = api(srv, "GET", "/settings")
    assert got["data"] == {"dataRoot": "/opt/docker", "autoStart": False, "supported": True, "message": UCI_MESSAGE}
    host.clear_calls()
    status, got = api(srv, "PUT", "/settings", {"dataRoot": " /mnt/sda1/docker ", "autoStart": True,
                                                "supported": False, "message": "ignored"})
    assert status == 200
    assert got["data"] == {"dataRoot": "/mnt/sda1/docker", "autoStart": True, "supported": True,
                           "message": UCI_MESSAGE}
    assert host.calls() == [
        "uci set dockerd.globals.data_root=/mnt/sda1/docker",
        "uci commit dockerd",
        "/etc/init.d/dockerd enable",
        "uci -q get dockerd.globals.data_root",
        "/etc/init.d/dockerd enabled",
    ]
    # A failed uci write answers 400 with the process error and its standard error.
    host.touch("fail", "uci commit *\n")
    assert api(srv, "PUT", "/settings", {"autoStart": True}) == (
        400, {"code": 400, "message": "exit status 1: uci: injected failure"})


def test_openwrt_failed_change_is_reverted(server, openwrt_host):
    host = openwrt_host
    mirrors = ["https://a.example", "https://b.example"]
    host.set_uci("dockerd.globals.registry_mirrors", "list", mirrors)
    srv = start(server, host, "openwrt")
    # The add fails after the delete of the list is staged: the staged delete is dropped.
    host.touch("fail", "uci add_list dockerd.globals.registry_mirrors=https://bad*\n")
    host.clear_calls()
    status, got = api(srv, "PUT", "/config/mirrors", {"mirrors": ["https://bad.example"]})
    assert (status, got["message"]) == (400, "exit status 1: uci: injected failure")
    assert host.calls() == [
        "uci -q delete dockerd.globals.registry_mirrors",
        "uci add_list dockerd.globals.registry_mirrors=https://bad.example",
        "uci revert dockerd",
    ]
    assert api(srv, "GET", "/config/mirrors")[1]["data"]["mirrors"] == mirrors
    # The next, unrelated change commits nothing of the failed one.
    (host.state / "fail").unlink()
    assert api(srv, "PUT", "/settings", {"autoStart": True})[0] == 200
    assert api(srv, "GET", "/config/mirrors")[1]["data"]["mirrors"] == mirrors
    # A failed commit of settings is reverted too.
    host.touch("fail", "uci commit *\n")
    host.clear_calls()
    status, got = api(srv, "PUT", "/settings", {"dataRoot": "/mnt/x", "autoStart": True})
    assert (status, got["message"]) == (400, "exit status 1: uci: injected failure")
    assert host.calls() == ["uci set dockerd.globals.data_root=/mnt/x", "uci commit dockerd", "uci revert dockerd"]
    (host.state / "fail").unlink()
    assert api(srv, "PUT", "/settings", {"autoStart": True})[0] == 200
    assert api(srv, "GET", "/settings")[1]["data"]["dataRoot"] == ""


def test_systemd_not_booted_says_so(server, systemd_host):
    host = systemd_host
    host.touch("systemd/not-booted")
    srv = start(server, host, "systemd")
    status, got = api(srv, "POST", "/service/start")
    assert status == 500
    assert got["message"].startswith("exit status 1: System has not been booted with systemd"), got


def test_openwrt_without_uci(server, fake_host):
    host = fake_host([])  # no uci on PATH
    init_d = host.bind("/etc/init.d", "init.d")
    host.install_init_script(init_d, "dockerd")
    srv = start(server, host, "openwrt", path=str(host.bin))
    status, got = api(srv, "GET", "/config/mirrors")
    assert got["data"]["supported"] is False
    assert got["data"]["insecureRegistries"] is None
    assert api(srv, "PUT", "/config/mirrors", {"mirrors": []}) == (400, {"code": 400, "message": UNSUPPORTED})
    assert api(srv, "POST", "/service/stop")[0] == 200


# ---- the interface language in GET /session ----------------------------------------


@pytest.mark.parametrize("value, want", [
    (["de"], "de"),
    (["zh_cn"], "zh_cn"),
    (["pt-BR"], "pt-BR"),
    (["  fr  "], "fr"),
    (["auto"], None),
    (["AUTO"], None),
    ([""], None),
    (None, None),                            # no luci.main.lang at all
    (["de;reboot"], None),
    (["../../etc/passwd"], None),
    (["de DE"], None),
    (["x" * 17], None),
    (["a" * 16], "a" * 16),
    (["<script>"], None),
])
def test_openwrt_session_carries_luci_language(server, openwrt_host, value, want):
    host = openwrt_host
    if value is not None:
        host.set_uci("luci.main.lang", "option", value)
    srv = start(server, host, "openwrt")
    status, got = api(srv, "GET", "/session")
    assert status == 200
    expected = {"rights": "full"} if want is None else {"rights": "full", "lang": want}
    assert got["data"] == expected
    assert "uci -q get luci.main.lang" in host.calls()


@pytest.mark.parametrize("platform", ["systemd", "noop"])
def test_session_has_no_language_off_openwrt(server, fake_host, platform):
    host = fake_host(["systemctl", "uci"])
    host.set_uci("luci.main.lang", "option", ["de"])
    srv = start(server, host, platform)
    status, got = api(srv, "GET", "/session")
    assert (status, got["data"]) == (200, {"rights": "full"})
    assert not [c for c in host.calls() if c.startswith("uci")]
