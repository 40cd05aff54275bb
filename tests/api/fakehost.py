"""Helpers of the black-box tests on fake hosts: the host-tool fakes of
tests/fakes (uci, systemctl, the Docker init script) in a private bin
directory with their state in a temp directory named by BK_FAKE_STATE, and,
where the fixed host paths matter (/etc/init.d/dockerd, /etc/docker), a
private mount namespace with temp directories bound over them, so that the
host's own files are neither read nor touched.

    host = fake_host(["systemctl"])          # the conftest fixture
    srv = start(server, host, "systemd")
    status, body = api(srv, "GET", "/service/status")
"""

import shlex

import requests


class FakeHost:
    """A bin directory holding the chosen fakes, their state, and bind mounts."""

    def __init__(self, root, fakes_dir, tools):
        self.root = root
        self.bin = root / "bin"
        self.state = root / "state"
        self.bin.mkdir(parents=True)
        self.state.mkdir()
        for tool in tools:
            (self.bin / tool).symlink_to(fakes_dir / tool)
        self.fakes_dir = fakes_dir
        self.binds = {}
        # Whether systemd runs the host (/run/systemd/system exists): with
        # the systemctl fake the binary gets a /run of its own that says so
        # unless this is set False; None leaves /run alone.
        self.systemd_booted = True if "systemctl" in tools else None

    def bind(self, target, name):
        """A temp directory that the binary sees at target."""
        src = self.root / name
        src.mkdir(exist_ok=True)
        self.binds[target] = src
        return src

    def install_init_script(self, directory, name, fake="docker-init"):
        (directory / name).symlink_to(self.fakes_dir / fake)

    def command_prefix(self):
        steps = []
        if self.systemd_booted is not None:
            steps.append("/usr/bin/mount -t tmpfs tmpfs /run")
            if self.systemd_booted:
                steps.append("/usr/bin/mkdir -p /run/systemd/system")
        steps += [f"/usr/bin/mount --bind {shlex.quote(str(src))} {shlex.quote(target)}"
                  for target, src in self.binds.items()]
        if not steps:
            return None
        mounts = " && ".join(steps)
        return ["/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", mounts + ' && exec "$0"']

    def env(self, platform, path=None):
        env = {"BK_FAKE_STATE": str(self.state), "BERTH_KEEPER_BASE_PATH": "/",
               "BERTH_KEEPER_PLATFORM": platform}
        if path is not None:
            env["PATH"] = path
        return env

    def calls(self):
        p = self.state / "calls"
        return [line.replace("\t", " ") for line in p.read_text().splitlines()] if p.exists() else []

    def clear_calls(self):
        (self.state / "calls").unlink(missing_ok=True)

    def touch(self, rel, text=""):
        p = self.state / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)

    def set_uci(self, option, kind, values):
        pkg, key = option.split(".", 1)
        self.touch(f"uci/config/{pkg}/{key}", kind + "\n" + "".join(v + "\n" for v in values))


def api(srv, method, path, body=None, raw=None):
    kwargs = {"timeout": 30}
    if raw is not None:
        kwargs["data"] = raw
        kwargs["headers"] = {"Content-Type": "application/json"}
    elif body is not None:
        kwargs["json"] = body
    resp = requests.request(method, srv.url("/api" + path), **kwargs)
    return resp.status_code, resp.json()


def start(server, host, platform, path=None):
    return server(host.env(platform, path), path_prefix=host.bin, command_prefix=host.command_prefix())
