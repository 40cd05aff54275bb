"""The OpenWrt packages, installed the way the router installs them: apk
(OpenWrt 25.12 and later) and opkg (24.10 and older) into a throwaway device
root, upgraded, removed, and the installed server started from its UCI
config.

    make openwrt
    /usr/bin/python3 -m pytest tests/packaging/openwrt

The packages are read from $BK_OPENWRT_PACKAGES (default release/openwrt),
the x86_64 server package and the LuCI package in both formats. Needs root
(package scripts run chrooted into the device root).
"""

import hashlib
import importlib.util
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import time
import urllib.parse

import pytest
import requests

from openwrt_device import ARCH, FAKES, LUCI_ROOT, REPO, Apk, Opkg, build, make_root, rc_log, run

BASE = (REPO / "packaging/VERSION").read_text().strip()
RELEASE = int((REPO / "packaging/openwrt/RELEASE").read_text().strip())
VERSION = f"{BASE}-r{RELEASE}"
BRIDGE = "/cgi-bin/luci/admin/services/berth-keeper/auth"
COOKIE = "berth_keeper_sid"

# Init actions logged by a fresh install, an upgrade while enabled, an
# upgrade while disabled, a removal. apk runs the package's own post-install
# part after default_postinst; opkg's default_postinst sources it first.
FRESH = ["berth-keeper enable", "berth-keeper start", "rpcd reload"]
UPGRADE = {"apk": ["berth-keeper start", "berth-keeper restart"],
           "ipk": ["berth-keeper restart", "berth-keeper start"]}
REMOVE = ["berth-keeper disable", "berth-keeper stop"]

SERVER_FILES = {
    "usr/sbin/berth-keeper": 0o755,
    "etc/init.d/berth-keeper": 0o755,
    "etc/config/berth-keeper": 0o644,
    "usr/share/berth-keeper/www/index.html": 0o644,
}

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="package scripts run chrooted: needs root")


@pytest.fixture(scope="session")
def packages():
    d = pathlib.Path(os.environ.get("BK_OPENWRT_PACKAGES", REPO / "release/openwrt")).resolve()
    assert d.is_dir(), f"{d} missing: run make openwrt first"
    return d


@pytest.fixture(params=[Apk, Opkg], ids=["apk", "opkg"])
def device(request, tmp_path):
    root = make_root(tmp_path / "root")
    pm = request.param(root, tmp_path)
    pm.prepare()
    return pm


def server_package(packages, pm, version=VERSION):
    return packages / f"berth-keeper_{version}_{ARCH}.{pm.fmt}"


def luci_package(packages, pm):
    return packages / f"luci-app-berth-keeper_{VERSION}_{pm.luci_arch}.{pm.fmt}"


def luci_tree():
    """{relative path: (bytes, mode)} of the LuCI tree as it lies."""
    out = {}
    for p in sorted(LUCI_ROOT.rglob("*")):
        if p.is_file() and not p.is_symlink():
            out[str(p.relative_to(LUCI_ROOT))] = (p.read_bytes(), 0o755 if p.stat().st_mode & 0o100 else 0o644)
    return out


def newer_server(pm, version):
    """The server package again under a newer version, from the installed
    binary and front end."""
    src = pm.tmp / f"src-{version}"
    src.mkdir()
    shutil.copy(pm.root / "usr/sbin/berth-keeper", src / "berth-keeper")
    shutil.copytree(pm.root / "usr/share/berth-keeper/www", src / "www")
    out = pm.tmp / f"out-{version}"
    build(out, [pm.fmt], server=(src / "berth-keeper", src / "www"), version=version)
    return out / f"berth-keeper_{version}_{ARCH}.{pm.fmt}"


def test_install_upgrade_remove(packages, device):
    pm, root = device, device.root
    (root / "tmp/luci-indexcache.0123abcd.json").write_text("{}")
    (root / "tmp/luci-modulecache").mkdir()
    (root / "tmp/luci-modulecache/x").write_text("x")

    pm.install(server_package(packages, pm), luci_package(packages, pm))
    assert pm.version("berth-keeper") == VERSION
    assert pm.version("luci-app-berth-keeper") == VERSION
    # Enabled and started; LuCI's caches cleared and rpcd reloaded.
    assert rc_log(root) == FRESH
    assert os.readlink(root / "etc/rc.d/S99berth-keeper") == "../init.d/berth-keeper"
    assert not list((root / "tmp").glob("luci-indexcache.*"))
    assert not (root / "tmp/luci-modulecache").exists()

    for name, mode in SERVER_FILES.items():
        st = (root / name).lstat()
        assert stat.S_IMODE(st.st_mode) == mode, name
        assert (st.st_uid, st.st_gid) == (0, 0), name
    assert (root / "etc/init.d/berth-keeper").read_bytes() == (REPO / "packaging/openwrt/berth-keeper.init").read_bytes()
    config = (REPO / "packaging/openwrt/berth-keeper.config").read_bytes()
    assert (root / "etc/config/berth-keeper").read_bytes() == config
    listed = pm.filelist("berth-keeper").read_text().split()
    assert {"/usr/sbin/berth-keeper", "/etc/init.d/berth-keeper", "/etc/config/berth-keeper"} <= set(listed)
    assert all((root / p.lstrip("/")).exists() for p in listed)
    if pm.fmt == "apk":
        # As OpenWrt's apk packages carry them.
        meta = root / "lib/apk/packages"
        assert listed == sorted(listed) and not [p for p in listed if p.startswith("/lib/apk/packages/")]
        assert (meta / "berth-keeper.conffiles").read_text() == "/etc/config/berth-keeper\n"
        assert (meta / "berth-keeper.conffiles_static").read_text() == \
            f"/etc/config/berth-keeper {hashlib.sha256(config).hexdigest()}\n"
        assert (meta / "luci-app-berth-keeper.list").is_file()
        assert not (meta / "luci-app-berth-keeper.conffiles").exists()

    tree = luci_tree()
    assert tree, f"{LUCI_ROOT} holds no file"
    luci_listed = set(pm.filelist("luci-app-berth-keeper").read_text().split())
    for rel, (body, mode) in tree.items():
        st = (root / rel).lstat()
        assert (root / rel).read_bytes() == body, rel
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mode, 0, 0), rel
        assert "/" + rel in luci_listed, rel

    # Upgrade over an edited config: the server restarts, the edit stays,
    # the package's config lands beside it.
    edited = config + b"\n# changed on the router\n"
    (root / "etc/config/berth-keeper").write_bytes(edited)
    r2 = f"{BASE}-r{RELEASE + 1}"
    pm.upgrade(newer_server(pm, r2))
    assert pm.version("berth-keeper") == r2
    assert rc_log(root) == FRESH + UPGRADE[pm.fmt]
    assert (root / "etc/config/berth-keeper").read_bytes() == edited
    assert (root / f"etc/config/berth-keeper{pm.new_suffix}").read_bytes() == config

    # Upgrade of a disabled service: neither started nor restarted.
    run(["chroot", root, "/etc/init.d/berth-keeper", "disable"])
    before = rc_log(root)
    r3 = f"{BASE}-r{RELEASE + 2}"
    pm.upgrade(newer_server(pm, r3))
    assert pm.version("berth-keeper") == r3
    assert rc_log(root) == before
    assert (root / "etc/config/berth-keeper").read_bytes() == edited

    # Removal: stopped and disabled; files gone but the edited config.
    pm.remove("luci-app-berth-keeper")
    pm.remove("berth-keeper")
    assert rc_log(root) == before + REMOVE
    assert pm.version("berth-keeper") is None and pm.version("luci-app-berth-keeper") is None
    for name in ("usr/sbin/berth-keeper", "etc/init.d/berth-keeper", "usr/share/berth-keeper/www/index.html",
                 *tree):
        assert not (root / name).exists(), name
    assert (root / "etc/config/berth-keeper").read_bytes() == edited


def load_uci():
    spec = importlib.util.spec_from_file_location("openwrt_init_cases", REPO / "tests/api/test_openwrt_init.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.load_uci


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_installed_server_answers(packages, device, tmp_path):
    pm, root = device, device.root
    pm.install(server_package(packages, pm), luci_package(packages, pm))

    # The installed init script under the procd and uci stand-ins, reading the
    # installed config (only the listen address moved to a free port).
    port = free_port()
    state = tmp_path / "state"
    load_uci()(state, (root / "etc/config/berth-keeper").read_text(), {"listen": f"127.0.0.1:{port}"})
    done = subprocess.run(["/bin/sh", "-c", '. "$1"; . "$2"; start_service', "sh", FAKES / "procd.sh",
                           root / "etc/init.d/berth-keeper"],
                          env={"PATH": f"{FAKES}:/usr/bin:/bin", "BK_FAKE_STATE": str(state)},
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = (state / "procd").read_text().splitlines()
    command = [l.split("\t", 1)[1] for l in lines if l.startswith("set command\t")]
    env = dict(l.split("\t", 1)[1].split("=", 1) for l in lines if l.startswith("append env\t"))
    assert command == ["/usr/sbin/berth-keeper"]
    assert env["BERTH_KEEPER_OPENWRT_AUTH_COOKIE"] == COOKIE
    assert env["BERTH_KEEPER_OPENWRT_AUTH_BRIDGE"] == BRIDGE
    assert env["BERTH_KEEPER_AUTH_MODE"] == "openwrt_luci"

    # Started as procd would, inside the device root; sessions are checked
    # with the ubus stand-in.
    shutil.copy(FAKES / "ubus", root / "bin/ubus")
    sid = "0123456789abcdef0123456789abcdef"
    env.pop("SSL_CERT_FILE", None)
    log = open(tmp_path / "server.log", "wb")
    proc = subprocess.Popen(["chroot", str(root), *command], stdout=log, stderr=subprocess.STDOUT,
                            env={**env, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "BK_FAKE_UBUS_VALID": sid})
    try:
        base = f"http://127.0.0.1:{port}{env['BERTH_KEEPER_BASE_PATH'].rstrip('/')}"
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, (tmp_path / "server.log").read_text()
            try:
                anonymous = requests.get(f"{base}/api/status", allow_redirects=False, timeout=5)
                break
            except requests.ConnectionError:
                assert time.monotonic() < deadline, "no answer within 30 s"
                time.sleep(0.05)
        # Without a session: sent to the LuCI bridge the package configures.
        assert anonymous.status_code == 401
        assert urllib.parse.urlsplit(anonymous.headers["Location"]).path == BRIDGE
        answer = requests.get(f"{base}/api/status", cookies={COOKIE: sid}, timeout=5)
        assert answer.status_code == 200, (tmp_path / "server.log").read_text()
        assert answer.json()["data"] == {"running": False}
        index = requests.get(f"{base}/", cookies={COOKIE: sid}, timeout=5)
        assert index.status_code == 200
        # The installed page, with the configured base path written into its head.
        tag = f'<meta name="berth-keeper-base" content="{env["BERTH_KEEPER_BASE_PATH"].rstrip("/")}/">'.encode()
        assert tag in index.content
        assert index.content.replace(tag, b"", 1) == (root / "usr/share/berth-keeper/www/index.html").read_bytes()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


@pytest.mark.parametrize("args, message", [
    (["--version", "0.1.0-1"], "not X.Y.Z-rN"),
    (["--version", "0.1.0-r1;x"], "not X.Y.Z-rN"),
    (["--server", "{bin}", "{www}", "x86_64,../evil"], "no OpenWrt architecture"),
    (["--server", "{bin}", "{www}", "all"], "no OpenWrt architecture"),
    (["--server", "{bin}", "{tmp}/no-www", "x86_64"], "no front end"),
    (["--server", "{tmp}/no-binary", "{www}", "x86_64"], "no server binary"),
    ([], "nothing to build"),
])
def test_builder_refuses(tmp_path, args, message):
    (tmp_path / "www").mkdir()
    (tmp_path / "www/index.html").write_text("x")
    (tmp_path / "bin").write_bytes(b"\x7fELF")
    subst = {"bin": tmp_path / "bin", "www": tmp_path / "www", "tmp": tmp_path}
    args = [a.format(**subst) for a in args]
    if "--server" not in args and args:
        args += ["--server", str(tmp_path / "bin"), str(tmp_path / "www"), ARCH]
    done = subprocess.run([REPO / "packaging/openwrt/build-packages", "--out", tmp_path / "out", *args, "ipk"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert message in done.stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())
