"""Layout of the release: static binaries, the OpenWrt packages, the Debian
packages, the container build context and the checksums."""

import hashlib
import io
import pathlib
import stat
import struct
import subprocess
import tarfile

import pytest

from conftest import REPO, TARGETS, control_fields, openwrt_archs


def elf_header(data):
    """(machine, class bits, has PT_INTERP, has PT_DYNAMIC) of an ELF image."""
    assert data[:4] == b"\x7fELF"
    bits = 64 if data[4] == 2 else 32
    machine = struct.unpack_from("<H", data, 18)[0]
    if bits == 64:
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
    else:
        phoff, = struct.unpack_from("<I", data, 28)
        phentsize, phnum = struct.unpack_from("<HH", data, 42)
    types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    return machine, bits, 3 in types, 2 in types


def test_binary_is_static_for_its_cpu(release_dir, version, targets, target):
    data = (release_dir / f"berth-keeper-{version}-linux-{target}").read_bytes()
    machine, bits, interp, dynamic = elf_header(data)
    assert (machine, bits) == TARGETS[target][2:]
    assert not interp and not dynamic, "needs a program interpreter or shared libraries"
    sections = subprocess.run(["readelf", "-S", "-W", str(release_dir / f"berth-keeper-{version}-linux-{target}")],
                              capture_output=True, text=True, check=True).stdout
    assert ".symtab" not in sections, "not stripped"


def read_ipk(path):
    """(outer member names, {member: bytes}) of an ipk."""
    with tarfile.open(path, "r:gz") as outer:
        names = outer.getnames()
        return names, {n: outer.extractfile(n).read() for n in names}


def tar_members(blob):
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as t:
        return {m.name.removeprefix("./"): (m, t.extractfile(m).read() if m.isfile() else None)
                for m in t.getmembers()}


def test_openwrt_package(release_dir, openwrt_version, version, targets, target):
    archs = openwrt_archs(target)
    assert TARGETS[target][0] in archs
    binary = (release_dir / f"berth-keeper-{version}-linux-{target}").read_bytes()
    for arch in archs:
        # apk-tools 3 packages (ADB, deflate); their install is tested in openwrt/.
        assert (release_dir / f"berth-keeper_{openwrt_version}_{arch}.apk").read_bytes()[:4] == b"ADBd", arch
        names, members = read_ipk(release_dir / f"berth-keeper_{openwrt_version}_{arch}.ipk")
        assert names == ["./debian-binary", "./data.tar.gz", "./control.tar.gz"]
        assert members["./debian-binary"] == b"2.0\n"

        control = tar_members(members["./control.tar.gz"])
        fields = control_fields(control["control"][1].decode())
        assert fields["Package"] == "berth-keeper"
        assert fields["Version"] == openwrt_version
        assert fields["Architecture"] == arch
        assert fields["Depends"] == "dockerd"
        assert fields["Description"]
        assert control["conffiles"][1].decode().split() == ["/etc/config/berth-keeper"]
        for script in ("postinst", "prerm"):
            m, body = control[script]
            assert m.mode & 0o111 and body.startswith(b"#!/bin/sh\n")
            assert b"default_" + script.encode() in body

        data = tar_members(members["./data.tar.gz"])
        expect = {
            "usr/sbin/berth-keeper": 0o755,
            "etc/init.d/berth-keeper": 0o755,
            "etc/config/berth-keeper": 0o644,
            "usr/share/berth-keeper/www/index.html": 0o644,
        }
        for name, mode in expect.items():
            m, _ = data[name]
            assert stat.S_IMODE(m.mode) == mode, name
            assert (m.uid, m.gid) == (0, 0), name
        assert data["usr/sbin/berth-keeper"][1] == binary
        assert data["etc/init.d/berth-keeper"][1] == (REPO / "packaging/openwrt/berth-keeper.init").read_bytes()
        assert data["etc/config/berth-keeper"][1] == (REPO / "packaging/openwrt/berth-keeper.config").read_bytes()
        assert int(fields["Installed-Size"]) >= len(binary)
        assert not [n for n in data if n.startswith(("lib/", "usr/lib/"))]


def test_luci_package(release_dir, openwrt_version):
    assert (release_dir / f"luci-app-berth-keeper_{openwrt_version}_noarch.apk").read_bytes()[:4] == b"ADBd"
    names, members = read_ipk(release_dir / f"luci-app-berth-keeper_{openwrt_version}_all.ipk")
    fields = control_fields(tar_members(members["./control.tar.gz"])["control"][1].decode())
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == \
        ("luci-app-berth-keeper", openwrt_version, "all")
    assert fields["Depends"] == "luci-base, berth-keeper"


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True, check=True).stdout


def test_debian_package(release_dir, version, targets, target, tmp_path):
    arch = TARGETS[target][1]
    deb = release_dir / f"berth-keeper_{version}_{arch}.deb"
    fields = control_fields(dpkg_deb("-f", str(deb)))
    assert fields["Package"] == "berth-keeper"
    assert fields["Version"] == version
    assert fields["Architecture"] == arch
    assert "docker.io" in fields["Recommends"]
    assert "Depends" not in fields  # static: no library to depend on

    dpkg_deb("-e", str(deb), str(tmp_path / "control"))
    assert (tmp_path / "control/conffiles").read_text().split() == ["/etc/default/berth-keeper"]
    for script in ("postinst", "prerm", "postrm"):
        assert (tmp_path / "control" / script).stat().st_mode & 0o111

    listing = {}
    for line in dpkg_deb("-c", str(deb)).splitlines():
        perms, owner, *_rest, name = line.split(None, 5)
        listing[name.removeprefix("./").split(" -> ")[0]] = (perms, owner)
    for name, perms in {
        "usr/sbin/berth-keeper": "-rwxr-xr-x",
        "lib/systemd/system/berth-keeper.service": "-rw-r--r--",
        "etc/default/berth-keeper": "-rw-r--r--",
        "usr/share/berth-keeper/www/index.html": "-rw-r--r--",
    }.items():
        assert listing[name] == (perms, "root/root"), name

    dpkg_deb("-x", str(deb), str(tmp_path / "root"))
    binary = (release_dir / f"berth-keeper-{version}-linux-{target}").read_bytes()
    assert (tmp_path / "root/usr/sbin/berth-keeper").read_bytes() == binary


def test_container_context(release_dir, version, targets):
    path = release_dir / f"berth-keeper-{version}-container.tar.gz"
    with tarfile.open(path, "r:gz") as t:
        names = {n.removeprefix("./") for n in t.getnames()}
        dockerfile = t.extractfile("./Dockerfile").read().decode()
    assert dockerfile == (REPO / "packaging/container/Dockerfile").read_text()
    assert "FROM scratch" in dockerfile
    docker_arch = {"amd64": "amd64", "arm64": "arm64", "armhf": "arm"}
    for t in targets:
        assert f"bin/{docker_arch[TARGETS[t][1]]}/berth-keeper" in names
    assert {"www/index.html", "ca-certificates.crt", "data"} <= names


def test_checksums_cover_every_artifact(release_dir):
    sums = {}
    for line in (release_dir / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(None, 1)
        sums[name.lstrip("*")] = digest
    files = {p.name for p in release_dir.iterdir() if p.is_file() and p.name != "SHA256SUMS"}
    assert set(sums) == files
    for name, digest in sums.items():
        assert hashlib.sha256((release_dir / name).read_bytes()).hexdigest() == digest, name
