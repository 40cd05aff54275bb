"""Fixtures of the release tests: the artifacts of scripts/release.

    /usr/bin/python3 -m pytest tests/packaging --release-dir release

They test what `make release` wrote; a missing artifact fails the test.
"""

import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
# Release target -> OpenWrt architecture, Debian architecture, ELF machine, ELF class.
TARGETS = {
    "x86_64": ("x86_64", "amd64", 62, 64),
    "aarch64": ("aarch64_generic", "arm64", 183, 64),
    "armv7": ("arm_cortex-a7_neon-vfpv4", "armhf", 40, 32),
}


def pytest_addoption(parser):
    parser.addoption("--release-dir", default=str(REPO / "release"), help="what scripts/release wrote")
    parser.addoption("--targets", default=" ".join(TARGETS), help="the release targets to test")


def pytest_generate_tests(metafunc):
    if "target" in metafunc.fixturenames:
        metafunc.parametrize("target", metafunc.config.getoption("--targets").split())


@pytest.fixture(scope="session")
def release_dir(request):
    d = pathlib.Path(request.config.getoption("--release-dir")).resolve()
    assert d.is_dir(), f"{d} missing: run make release first"
    return d


@pytest.fixture(scope="session")
def version():
    return (REPO / "packaging/VERSION").read_text().strip()


@pytest.fixture(scope="session")
def openwrt_version(version):
    """X.Y.Z-rN of the OpenWrt packages."""
    return f"{version}-r{(REPO / 'packaging/openwrt/RELEASE').read_text().strip()}"


def openwrt_archs(target):
    """The OpenWrt architectures the target's binary is packaged for."""
    for line in (REPO / "packaging/openwrt/architectures").read_text().splitlines():
        words = line.split()
        if words and not words[0].startswith("#") and words[0] == target:
            return words[1:]
    raise AssertionError(f"no OpenWrt architectures for {target}")


@pytest.fixture(scope="session")
def targets(request, release_dir, version):
    """The targets under test; each binary must be in the release directory."""
    wanted = request.config.getoption("--targets").split()
    for t in wanted:
        assert t in TARGETS, f"unknown target {t}"
        assert (release_dir / f"berth-keeper-{version}-linux-{t}").is_file(), f"{t} missing from {release_dir}"
    return wanted


def control_fields(text):
    """The fields of a Debian-style control file (continuation lines joined)."""
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line[1:]
        elif m := re.match(r"^([A-Za-z0-9-]+):\s*(.*)$", line):
            key = m.group(1)
            fields[key] = m.group(2)
    return fields
