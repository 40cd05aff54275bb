"""GET /healthz of the real binary: the Engine, the host's Docker service
through the adapter (fakes of tests/fakes), the data-root diagnosis and the
docker CLI, gathered in one report that never fails.
"""

import json

import pytest

from fakehost import api

NO_ADAPTER = "No Docker service adapter is available on this platform."
NO_MOUNTS = "Storage mount diagnostics are not supported by the current platform adapter"
CHECK_IDS = ["docker-api", "service-adapter", "service-running", "settings", "data-root", "registry-mirrors"]


def healthz(srv):
    status, body = api(srv, "GET", "/healthz")
    assert status == 200
    assert (body["code"], body["message"]) == (200, "success")
    return body["data"]


def checks(data):
    return {c["id"]: (c["status"], c["message"]) for c in data["checks"]}


def assert_shape(data):
    assert list(data) == ["checks", "compose", "docker", "healthy", "platform", "storage"]
    assert [c["id"] for c in data["checks"]] == CHECK_IDS
    for c in data["checks"]:
        assert list(c) == ["action", "id", "label", "message", "status"]
    assert [(c["label"], c["action"]) for c in data["checks"]] == [
        ("Docker API", "start-service"), ("Docker service adapter", "service-settings"),
        ("Docker service running", "start-service"), ("Docker settings", "settings"),
        ("Docker data-root", "storage"), ("Registry mirror config", "mirrors")]
    assert list(data["compose"]) == ["available", "message"]
    assert list(data["docker"]) == ["message", "running"]
    assert list(data["platform"]) == ["adapter", "available", "message", "running"]
    assert list(data["storage"]) == ["diagnostics", "managerDataDir", "migration"]


def start(server, host, platform, env=None, path=None):
    full = host.env(platform, path)
    full.update(env or {})
    return server(full, path_prefix=host.bin, command_prefix=host.command_prefix())


def systemd_host(fake_host, data_root=None):
    host = fake_host(["systemctl"])
    etc_docker = host.bind("/etc/docker", "etc-docker")
    if data_root is not None:
        (etc_docker / "daemon.json").write_text(json.dumps({"data-root": data_root}))
    return host


def test_engine_down_openwrt_service_stopped(server, fake_host, tmp_path):
    host = fake_host(["uci"])
    init_d = host.bind("/etc/init.d", "init.d")
    host.install_init_script(init_d, "dockerd")
    srv = start(server, host, "openwrt", {"DOCKER_HOST": f"unix://{tmp_path}/no-engine.sock",
                                          "BERTH_KEEPER_DATA_DIR": str(tmp_path / "bk")})
    data = healthz(srv)
    assert_shape(data)
    assert data["healthy"] is False
    # The Engine's absence is explained by the connection's error.
    reason = data["docker"]["message"]
    assert data["docker"] == {"message": reason, "running": False}
    assert "no-engine.sock" in reason, reason
    assert data["platform"] == {"adapter": "openwrt", "available": True, "message": "", "running": False}
    got = checks(data)
    assert got["docker-api"] == ("error", reason)
    assert got["service-adapter"] == ("ok", "")
    assert got["service-running"] == ("error", "")
    assert got["data-root"] == ("ok", "Docker data-root is not set: the Engine uses its default")
    assert data["storage"]["managerDataDir"] == str(tmp_path / "bk")
    assert data["storage"]["migration"]["status"] == "idle"
    assert data["storage"]["diagnostics"]["issues"] == []


@pytest.mark.parametrize("platform,healthy", [("noop", False), ("systemd", True)])
def test_engine_up(server, fake_host, docker_host, platform, healthy):
    host = systemd_host(fake_host, "/srv/docker")
    srv = start(server, host, platform, {"DOCKER_HOST": docker_host})
    data = healthz(srv)
    assert_shape(data)
    assert data["docker"] == {"message": "", "running": True}
    assert checks(data)["docker-api"] == ("ok", "")
    assert data["healthy"] is healthy
    if platform == "noop":
        # The Engine runs, but there is no service adapter on this host.
        assert data["platform"] == {"adapter": "noop", "available": False, "message": NO_ADAPTER,
                                    "running": False}
        assert checks(data)["service-adapter"] == ("error", NO_ADAPTER)
        assert checks(data)["settings"] == ("error", "Docker settings are not supported on this platform.")
        assert checks(data)["registry-mirrors"] == (
            "error", "Docker mirror configuration is not supported on this platform.")
    else:
        assert checks(data)["service-adapter"] == ("ok", "")
        assert checks(data)["settings"] == ("ok", "")
        assert checks(data)["registry-mirrors"] == ("ok", "")


@pytest.mark.parametrize("data_root,data_dir,want", [
    ("/srv/docker", None, ("ok", NO_MOUNTS)),
    ("relative/docker", None, ("error", "Docker data-root must be an absolute path; " + NO_MOUNTS)),
    ("/srv/docker", "/srv/docker/bk",
     ("error", "Docker data-root conflicts with Berth Keeper data_dir; " + NO_MOUNTS)),
])
def test_data_root_check(server, fake_host, tmp_path, data_root, data_dir, want):
    host = systemd_host(fake_host, data_root)
    env = {"DOCKER_HOST": f"unix://{tmp_path}/no-engine.sock"}
    if data_dir:
        env["BERTH_KEEPER_DATA_DIR"] = data_dir
    data = healthz(start(server, host, "systemd", env))
    assert checks(data)["data-root"] == want
    assert data["storage"]["diagnostics"]["dataRoot"] == data_root


def test_without_docker_cli(server, fake_host, tmp_path):
    host = systemd_host(fake_host, "/srv/docker")
    env = {"DOCKER_HOST": f"unix://{tmp_path}/no-engine.sock"}
    with_cli = healthz(start(server, host, "systemd", env))
    # PATH holds only the fakes: no docker program anywhere.
    without = healthz(start(server, host, "systemd", env, path=str(host.bin)))
    assert without["compose"] == {"available": False, "message": "docker CLI is not available"}
    assert without["checks"] == with_cli["checks"]
    assert without["healthy"] == with_cli["healthy"]


NOT_BOOTED = ("systemd does not run this host (/run/systemd/system is missing), "
              "so the Docker service cannot be managed through systemctl")


def test_systemd_without_systemd_running_the_host(server, fake_host, docker_host):
    host = systemd_host(fake_host, "/srv/docker")
    host.systemd_booted = False
    srv = start(server, host, "systemd", {"DOCKER_HOST": docker_host})
    data = healthz(srv)
    assert_shape(data)
    assert data["platform"] == {"adapter": "systemd", "available": False, "message": NOT_BOOTED,
                                "running": False}
    assert checks(data)["service-adapter"] == ("error", NOT_BOOTED)
    assert checks(data)["service-running"] == ("error", NOT_BOOTED)
    assert data["healthy"] is False
    # The service operations refuse with the reason, without running systemctl.
    for path, want in (("/service/start", 500), ("/service/stop", 500), ("/config/reload", 400)):
        status, body = api(srv, "POST", path)
        assert status == want, (path, body)
        assert NOT_BOOTED in body["message"], (path, body)
    assert not any(c.startswith("systemctl ") and c.split()[1] in ("start", "stop", "reload", "restart")
                   for c in host.calls())


def test_unset_data_root_is_the_engines_default_and_only_warns(server, fake_host, docker_host, engine):
    host = systemd_host(fake_host, None)
    srv = start(server, host, "systemd", {"DOCKER_HOST": docker_host})
    status, info = engine.get("/info")
    assert status == 200
    root = info["DockerRootDir"]
    data = healthz(srv)
    assert checks(data)["data-root"] == (
        "ok", f"Docker data-root is not set: the Engine uses its default {root}; " + NO_MOUNTS)
    diagnostics = data["storage"]["diagnostics"]
    assert diagnostics["dataRoot"] == root and diagnostics["issues"] == []


def test_unset_data_root_with_the_engine_down_only_warns(server, fake_host, tmp_path):
    host = systemd_host(fake_host, None)
    data = healthz(start(server, host, "systemd", {"DOCKER_HOST": f"unix://{tmp_path}/no-engine.sock"}))
    assert checks(data)["data-root"] == ("ok", "Docker data-root is not set: the Engine uses its default")
