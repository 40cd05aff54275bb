"""A throwaway OpenWrt device root for the package tests, and the two package
managers that install into it the way the router does.

The root gets a static busybox as /bin/sh (with every applet linked),
/dev/null and /dev/zero, the stand-ins tests/fakes/openwrt/functions.sh as
/lib/functions.sh and tests/fakes/openwrt/rc.common as /etc/rc.common (which
log each init action to /var/log/rc.log), and an rpcd init script. Package scripts run chrooted
into it, so the tests need root.
"""

import os
import pathlib
import shutil
import stat
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[3]
FAKES = REPO / "tests/fakes"
BUILDER = REPO / "packaging/openwrt/build-packages"
LUCI_ROOT = REPO / "packaging/openwrt/luci/root"
ARCH = "x86_64"


def apk_binary():
    apk = os.environ.get("APK")
    if apk:
        return apk
    return subprocess.run([str(REPO / "scripts/openwrt-tools"), "apk"], capture_output=True, text=True,
                          check=True).stdout.strip()


def run(args, **kw):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, **kw)
    assert done.returncode == 0, f"{args} exited {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def make_root(path):
    """An empty device: busybox, functions.sh, rc.common, rpcd."""
    busybox = shutil.which("busybox")
    assert busybox, "busybox-static is missing (scripts/install-deps)"
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "etc/init.d", "etc/rc.d", "tmp", "var/log"):
        (path / d).mkdir(parents=True, exist_ok=True)
    shutil.copy(busybox, path / "bin/busybox")
    applets = run([busybox, "--list"]).split()
    for applet in applets:
        if not (path / "bin" / applet).exists():
            (path / "bin" / applet).symlink_to("busybox")
    shutil.copy(FAKES / "openwrt/functions.sh", path / "lib/functions.sh")
    shutil.copy(FAKES / "openwrt/rc.common", path / "etc/rc.common")
    (path / "etc/init.d/rpcd").write_text("#!/bin/sh /etc/rc.common\nSTART=12\n")
    (path / "etc/init.d/rpcd").chmod(0o755)
    (path / "tmp").chmod(0o1777)
    # The device nodes a program's children need (standard input from /dev/null).
    (path / "dev").mkdir(exist_ok=True)
    for name, minor in (("null", 3), ("zero", 5)):
        os.mknod(path / "dev" / name, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        (path / "dev" / name).chmod(0o666)
    return path


def rc_log(root):
    log = root / "var/log/rc.log"
    return log.read_text().splitlines() if log.exists() else []


def build(out, formats, server=None, luci=False, version=None):
    """Runs the package builder; server = (binary, www)."""
    args = [BUILDER, "--out", out]
    if server:
        args += ["--server", server[0], server[1], ARCH]
    if luci:
        args.append("--luci")
    if version:
        args += ["--version", version]
    run(args + list(formats))


class Apk:
    """apk-tools 3 as on OpenWrt 25.12: `apk add --root R ...`."""
    fmt = "apk"
    new_suffix = ".apk-new"
    luci_arch = "noarch"

    def __init__(self, root, tmp):
        self.root, self.tmp, self.apk = root, tmp, apk_binary()

    def prepare(self):
        """The base packages the server and LuCI package depend on: a stub
        package providing dockerd and luci-base, installed with --initdb."""
        files = self.tmp / "stub-files"
        files.mkdir(exist_ok=True)
        stub = self.tmp / "stub.apk"
        run(["fakeroot", self.apk, "mkpkg", "--info", "name:openwrt-base-stub", "--info", "version:1.0-r1",
             "--info", "arch:noarch", "--info", "provides:dockerd=27.0-r1 luci-base=25.0-r1",
             "--files", files, "--output", stub])
        self.add(stub, initdb=True)

    def add(self, *pkgs, initdb=False):
        args = [self.apk, "add", "--root", self.root, "--allow-untrusted", "--no-network",
                "--repositories-file", "/dev/null"]
        if initdb:
            args += ["--initdb", "--arch", ARCH]
        return run(args + list(pkgs))

    install = add
    upgrade = add

    def remove(self, *names):
        return run([self.apk, "del", "--root", self.root, "--repositories-file", "/dev/null", *names])

    def version(self, name):
        for line in run([self.apk, "--root", self.root, "list", "--installed"]).splitlines():
            if line.startswith(name + "-"):
                rest = line[len(name) + 1:].split()[0]
                if rest[0].isdigit():
                    return rest
        return None

    def filelist(self, name):
        return self.root / f"lib/apk/packages/{name}.list"


class Opkg:
    """opkg as on OpenWrt 24.10, the stand-in tests/fakes/openwrt/opkg."""
    fmt = "ipk"
    new_suffix = "-opkg"
    luci_arch = "all"

    def __init__(self, root, tmp):
        self.root, self.tmp = root, tmp
        self.env = {**os.environ, "BK_FAKE_ROOT": str(root)}

    def prepare(self):
        """The device's opkg knows its architecture and has dockerd and
        luci-base installed."""
        (self.root / "etc/opkg").mkdir(parents=True, exist_ok=True)
        (self.root / "etc/opkg/arch.conf").write_text(f"arch all 1\narch noarch 1\narch {ARCH} 10\n")
        (self.root / "usr/lib/opkg").mkdir(parents=True, exist_ok=True)
        (self.root / "usr/lib/opkg/status").write_text(
            "".join(f"Package: {n}\nVersion: {v}\nStatus: install user installed\nArchitecture: {ARCH}\n\n"
                    for n, v in (("dockerd", "27.0-r1"), ("luci-base", "25.0-r1")))
        )

    def install(self, *pkgs):
        return run([FAKES / "openwrt/opkg", "install", *pkgs], env=self.env)

    upgrade = install

    def remove(self, *names):
        return run([FAKES / "openwrt/opkg", "remove", *names], env=self.env)

    def version(self, name):
        for line in run([FAKES / "openwrt/opkg", "list-installed"], env=self.env).splitlines():
            n, _, v = line.partition(" - ")
            if n == name:
                return v
        return None

    def filelist(self, name):
        return self.root / f"usr/lib/opkg/info/{name}.list"
