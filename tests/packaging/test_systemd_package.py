"""The Debian package on a systemd host: the unit passes systemd-analyze
verify, the package installs into and leaves a throwaway dpkg root cleanly,
and the service's environment file decides where the server listens.

dpkg runs with --root and --force-script-chrootless: the maintainer scripts
run here with DPKG_ROOT set, as Debian's helpers expect for such roots.
"""

import os
import pathlib
import re
import shlex
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import REPO

HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                           check=True).stdout.strip()


@pytest.fixture
def deb(release_dir, version):
    path = release_dir / f"berth-keeper_{version}_{HOST_ARCH}.deb"
    assert path.is_file(), f"{path} missing: run make release first"
    return path


def dpkg(root, *args):
    return subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--log=/dev/null", *args],
                          capture_output=True, text=True, timeout=120)


def new_root(tmp_path):
    root = tmp_path / "root"
    admin = root / "var/lib/dpkg"
    for d in ("info", "updates", "triggers"):
        (admin / d).mkdir(parents=True)
    (admin / "status").write_text("")
    (admin / "available").write_text("")
    for d in ("etc", "usr/sbin", "usr/share", "lib/systemd/system"):
        (root / d).mkdir(parents=True, exist_ok=True)
    return root


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not str(p.relative_to(root)).startswith("var/lib/dpkg"))


def test_installs_enables_and_leaves_cleanly(deb, tmp_path):
    root = new_root(tmp_path)
    before = tree(root)

    done = dpkg(root, "--install", str(deb))
    assert done.returncode == 0, done.stderr
    for path in ("usr/sbin/berth-keeper", "usr/share/berth-keeper/www/index.html",
                 "lib/systemd/system/berth-keeper.service", "etc/default/berth-keeper"):
        assert (root / path).is_file(), path
    status = dpkg(root, "--status", "berth-keeper").stdout
    assert "Status: install ok installed" in status
    # Enabled as debhelper's scripts enable a service.
    wants = root / "etc/systemd/system/multi-user.target.wants/berth-keeper.service"
    assert wants.is_symlink()
    assert os.readlink(wants) == "/lib/systemd/system/berth-keeper.service"

    # Removal keeps the changed conffile; purge takes it and the enable state.
    default = root / "etc/default/berth-keeper"
    default.write_text(default.read_text() + "BERTH_KEEPER_MAX_CONNECTIONS=9\n")
    done = dpkg(root, "--remove", "berth-keeper")
    assert done.returncode == 0, done.stderr
    assert not (root / "usr/sbin/berth-keeper").exists()
    assert not (root / "usr/share/berth-keeper").exists()
    assert "BERTH_KEEPER_MAX_CONNECTIONS=9" in default.read_text()
    assert "Status: deinstall ok config-files" in dpkg(root, "--status", "berth-keeper").stdout

    done = dpkg(root, "--purge", "berth-keeper")
    assert done.returncode == 0, done.stderr
    assert dpkg(root, "--status", "berth-keeper").returncode != 0
    # Nothing of the package is left; deb-systemd-helper keeps empty directories.
    left = [p for p in tree(root) if p not in before]
    assert [p for p in left if not (root / p).is_dir()] == []


def test_unit_passes_systemd_analyze_verify(deb, tmp_path):
    """Verified as installed: the binary is laid over /usr/sbin in a private
    mount namespace, since verify checks that ExecStart= can be run."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "pkg")], check=True)
    upper, work = tmp_path / "upper", tmp_path / "work"
    upper.mkdir()
    work.mkdir()
    (upper / "berth-keeper").write_bytes((tmp_path / "pkg/usr/sbin/berth-keeper").read_bytes())
    (upper / "berth-keeper").chmod(0o755)
    unit = tmp_path / "pkg/lib/systemd/system/berth-keeper.service"
    script = ("mount --make-rprivate / && "
              f"mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir={upper},workdir={work} /usr/sbin && "
              f"exec systemd-analyze verify {shlex.quote(str(unit))}")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""

    text = unit.read_text()
    for line in ("After=network-online.target docker.service", "Wants=network-online.target docker.service",
                 "Restart=on-failure", "EnvironmentFile=-/etc/default/berth-keeper",
                 "ExecStart=/usr/sbin/berth-keeper", "WantedBy=multi-user.target"):
        assert re.search(rf"^{re.escape(line)}$", text, re.M), line


def test_the_unit_keeps_only_the_powers_it_needs(deb, tmp_path):
    """Rated by systemd-analyze security at 4.0 or better (the score is
    printed); the capability set, system-call filter and umask are there."""
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "pkg")], check=True)
    unit = tmp_path / "pkg/lib/systemd/system/berth-keeper.service"
    text = unit.read_text()
    caps = re.search(r"^CapabilityBoundingSet=(.*)$", text, re.M).group(1).split()
    assert sorted(caps) == sorted(["CAP_CHOWN", "CAP_FOWNER", "CAP_DAC_OVERRIDE", "CAP_MKNOD", "CAP_SYS_ADMIN",
                                   "CAP_SETFCAP", "CAP_KILL"])
    for line in ("SystemCallFilter=@system-service", "UMask=0077", "NoNewPrivileges=yes"):
        assert re.search(rf"^{re.escape(line)}$", text, re.M), line
    done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", str(unit)],
                          capture_output=True, text=True, timeout=120)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout)
    assert found, done.stdout + done.stderr
    print(f"systemd-analyze security: {found.group(1)}")
    assert float(found.group(1)) <= 4.0, done.stdout


def unit_environment(root):
    """The environment systemd gives the service: Environment= assignments,
    then those of the EnvironmentFile= files, which override them (lines of
    KEY=VALUE, '#' and ';' comments, optional quotes)."""
    unit = (root / "lib/systemd/system/berth-keeper.service").read_text()
    env = {}
    for value in re.findall(r"^Environment=(.*)$", unit, re.M):
        for item in shlex.split(value):
            key, _, val = item.partition("=")
            env[key] = val
    for name in re.findall(r"^EnvironmentFile=(.*)$", unit, re.M):
        optional = name.startswith("-")
        path = root / name.lstrip("-").lstrip("/")
        if not path.exists():
            assert optional, name
            continue
        for line in path.read_text().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, val = line.partition("=")
            if len(val) >= 2 and val[0] == val[-1] and val[0] in "'\"":
                val = val[1:-1]
            env[key.strip()] = val
    assert re.search(r"^ExecStart=/usr/sbin/berth-keeper$", unit, re.M)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_environment_file_decides(deb, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    env = unit_environment(tmp_path)
    # As shipped: loopback only, the package's front end and data directory.
    assert env["BERTH_KEEPER_ADDR"] == "127.0.0.1:8192"
    assert env["BERTH_KEEPER_STATIC_ROOT"] == "/usr/share/berth-keeper/www"
    assert env["BERTH_KEEPER_DATA_DIR"] == "/var/lib/berth-keeper"

    port = free_port()
    default = tmp_path / "etc/default/berth-keeper"
    default.write_text(default.read_text() + f'BERTH_KEEPER_ADDR="127.0.0.1:{port}"\n'
                       "BERTH_KEEPER_BASE_PATH=/docker/\n"
                       f"BERTH_KEEPER_STATIC_ROOT={tmp_path}/usr/share/berth-keeper/www\n"
                       f"BERTH_KEEPER_DATA_DIR={tmp_path}/data\n"
                       f"DOCKER_HOST=unix://{tmp_path}/no-engine.sock\n"
                       "BERTH_KEEPER_PLATFORM=noop\n")
    env = unit_environment(tmp_path)
    proc = subprocess.Popen([str(tmp_path / "usr/sbin/berth-keeper")], env={"PATH": "/usr/bin:/bin", **env},
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                body = urllib.request.urlopen(f"http://127.0.0.1:{port}/docker/api/status", timeout=2).read()
                break
            except OSError:
                assert proc.poll() is None, proc.stderr.read().decode()
                assert time.monotonic() < deadline, "the server did not answer"
                time.sleep(0.05)
        assert b'"running":false' in body.replace(b" ", b"")
        index = urllib.request.urlopen(f"http://127.0.0.1:{port}/docker/", timeout=5).read()
        # The installed page, with the base path written into its head.
        tag = b'<meta name="berth-keeper-base" content="/docker/">'
        assert tag in index
        assert index.replace(tag, b"", 1) == (tmp_path / "usr/share/berth-keeper/www/index.html").read_bytes()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
