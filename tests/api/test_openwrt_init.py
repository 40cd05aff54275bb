"""The OpenWrt init script: /etc/config/berth-keeper becomes the server's
environment under procd.

The script runs in a shell with stand-ins for OpenWrt's procd functions
(tests/fakes/procd.sh) and uci (tests/fakes/uci), whose state is loaded from
the UCI file the package ships, changed where a case says so.
"""

import os
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
INIT = REPO / "packaging/openwrt/berth-keeper.init"
CONFIG = REPO / "packaging/openwrt/berth-keeper.config"
FAKES = REPO / "tests/fakes"


def load_uci(state, text, changes):
    """Writes the options of a UCI file into the fake uci's committed state,
    then applies changes {option: value | [values] | None}."""
    options = {}
    section = None
    for line in text.splitlines():
        words = re.findall(r"'([^']*)'|(\S+)", line.split("#", 1)[0])
        words = [a or b for a, b in words]
        if not words:
            continue
        if words[0] == "config":
            section = words[2]
        elif words[0] == "option":
            options[(section, words[1])] = ("option", [words[2]])
        elif words[0] == "list":
            kind, values = options.get((section, words[1]), ("list", []))
            options[(section, words[1])] = ("list", values + [words[2]])
    for name, value in changes.items():
        if value is None:
            options.pop(("main", name), None)
        elif isinstance(value, list):
            options[("main", name)] = ("list", value)
        else:
            options[("main", name)] = ("option", [value])
    pkg = state / "uci/config/berth-keeper"
    pkg.mkdir(parents=True)
    for (section, name), (kind, values) in options.items():
        (pkg / f"{section}.{name}").write_text("\n".join([kind] + values) + "\n")


def start_service(tmp_path, changes=None, timezone=None, uhttpd=None):
    state = tmp_path / "state"
    load_uci(state, CONFIG.read_text(), changes or {})
    if timezone is not None:
        system = state / "uci/config/system"
        system.mkdir(parents=True)
        (system / "@system[0].timezone").write_text(f"option\n{timezone}\n")
    script = '. "$1"; . "$2"; start_service; service_triggers'
    if uhttpd is not None:  # where uhttpd's certificate and key are looked for
        script = f'. "$1"; . "$2"; UHTTPD_CERT={uhttpd}.crt; UHTTPD_KEY={uhttpd}.key; start_service; service_triggers'
    env = {"PATH": f"{FAKES}:/usr/bin:/bin", "BK_FAKE_STATE": str(state)}
    done = subprocess.run(["/bin/sh", "-c", script, "sh", str(FAKES / "procd.sh"), str(INIT)],
                          env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    procd = state / "procd"
    lines = procd.read_text().splitlines() if procd.exists() else []
    return lines, done.stderr


def environment(lines):
    return dict(l.split("\t", 1)[1].split("=", 1) for l in lines if l.startswith("append env\t"))


def test_shipped_config():
    text = CONFIG.read_text()
    assert "config berth-keeper 'main'" in text
    for option in ("enabled", "listen", "base_path", "data_dir", "auth_mode", "auth_cookie", "auth_bridge",
                   "auth_bridge_origin", "auth_ubus", "max_connections", "allowed_hosts"):
        assert re.search(rf"^\s*#?(option|list) {option} ", text, re.M), option


def test_shipped_config_gives_a_luci_guarded_instance(tmp_path):
    lines, _ = start_service(tmp_path)
    assert lines[0] == "open_instance"
    assert "set command\t/usr/sbin/berth-keeper" in lines
    assert environment(lines) == {
        "BERTH_KEEPER_ADDR": "0.0.0.0:8192",
        "BERTH_KEEPER_BASE_PATH": "/apps/berthkeeper/",
        "BERTH_KEEPER_STATIC_ROOT": "/usr/share/berth-keeper/www",
        "BERTH_KEEPER_DATA_DIR": "/opt/berth-keeper",
        "BERTH_KEEPER_AUTH_MODE": "openwrt_luci",
        "BERTH_KEEPER_OPENWRT_AUTH_COOKIE": "berth_keeper_sid",
        "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE": "/cgi-bin/luci/admin/services/berth-keeper/auth",
        "BERTH_KEEPER_AUDIT_FAIL_CLOSED": "1",
        "BERTH_KEEPER_MAX_CONNECTIONS": "64",
        **({"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}
           if os.path.isfile("/etc/ssl/certs/ca-certificates.crt") else {}),
    }
    # Restarted when it dies, stopped with SIGTERM and a grace time.
    assert [l for l in lines if l.startswith("set respawn")] == ["set respawn\t3600", "set respawn\t5",
                                                                  "set respawn\t5"]
    assert "set term_timeout\t10" in lines
    assert lines[-2:] == ["close_instance", "reload_trigger berth-keeper"]


def test_every_option_reaches_its_variable(tmp_path):
    tricky = "a b $(touch pwned) `id` 'q' \"d\";x"
    lines, _ = start_service(tmp_path, timezone="CET-1CEST,M3.5.0,M10.5.0/3", changes={
        "listen": "192.168.1.1:9000",
        "base_path": "docker",
        "data_dir": "/mnt/sda1/berth-keeper",
        "auth_mode": "disabled",
        "auth_cookie": "sid",
        "auth_bridge": "https://router.lan/cgi-bin/luci/bridge",
        "auth_bridge_origin": "https://router.lan:8443",
        "auth_ubus": "/usr/bin/ubus",
        "auth_acl_group": "luci-app-docker",
        "audit_fail_closed": "0",
        "allowed_hosts": ["router.example.net", "docker.example.net"],
        "max_connections": "32",
        "platform": "openwrt",
        "docker_host": "tcp://nas.lan:2375",
        "ulvane_mirror_url": tricky,
    })
    env = environment(lines)
    assert env == {
        "BERTH_KEEPER_ADDR": "192.168.1.1:9000",
        "BERTH_KEEPER_BASE_PATH": "docker",
        "BERTH_KEEPER_STATIC_ROOT": "/usr/share/berth-keeper/www",
        "BERTH_KEEPER_DATA_DIR": "/mnt/sda1/berth-keeper",
        "BERTH_KEEPER_AUTH_MODE": "disabled",
        "BERTH_KEEPER_OPENWRT_AUTH_COOKIE": "sid",
        "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE": "https://router.lan/cgi-bin/luci/bridge",
        "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN": "https://router.lan:8443",
        "BERTH_KEEPER_OPENWRT_AUTH_UBUS": "/usr/bin/ubus",
        "BERTH_KEEPER_OPENWRT_AUTH_ACL_GROUP": "luci-app-docker",
        "BERTH_KEEPER_AUDIT_FAIL_CLOSED": "0",
        "BERTH_KEEPER_ALLOWED_HOSTS": "router.example.net,docker.example.net",
        "BERTH_KEEPER_MAX_CONNECTIONS": "32",
        "BERTH_KEEPER_PLATFORM": "openwrt",
        "DOCKER_HOST": "tcp://nas.lan:2375",
        "BERTH_KEEPER_ULVANE_MIRROR_URL": tricky,
        "TZ": "CET-1CEST,M3.5.0,M10.5.0/3",
        **({"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}
           if os.path.isfile("/etc/ssl/certs/ca-certificates.crt") else {}),
    }
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("changes", [{"auth_mode": None}, {"auth_mode": ""}])
def test_a_missing_auth_mode_keeps_the_luci_login(tmp_path, changes):
    lines, _ = start_service(tmp_path, changes)
    assert environment(lines)["BERTH_KEEPER_AUTH_MODE"] == "openwrt_luci"


@pytest.mark.parametrize("enabled", ["0", "", None])
def test_disabled_starts_nothing(tmp_path, enabled):
    lines, err = start_service(tmp_path, {"enabled": enabled})
    assert lines == ["reload_trigger berth-keeper"]
    assert "disabled" in err


PEM_CERT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
PEM_KEY = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"


@pytest.mark.parametrize("files,changes,want", [
    # uhttpd's own pair in PEM is used by default.
    ((PEM_CERT, PEM_KEY), {}, ("UHTTPD.crt", "UHTTPD.key")),
    # A DER pair (or any other) is left alone: plain HTTP.
    (("0\x82\x01", "0\x82\x02"), {}, None),
    # No uhttpd pair: plain HTTP.
    (None, {}, None),
    # The options win over uhttpd's pair.
    ((PEM_CERT, PEM_KEY), {"tls_cert": "/etc/bk.crt", "tls_key": "/etc/bk.key"}, ("/etc/bk.crt", "/etc/bk.key")),
    # tls '0' turns HTTPS off.
    ((PEM_CERT, PEM_KEY), {"tls": "0"}, None),
])
def test_https_uses_uhttpds_certificate(tmp_path, files, changes, want):
    base = tmp_path / "uhttpd"
    if files:
        (tmp_path / "uhttpd.crt").write_text(files[0])
        (tmp_path / "uhttpd.key").write_text(files[1])
    lines, stderr = start_service(tmp_path, changes=changes, uhttpd=str(base))
    env = environment(lines)
    got = (env.get("BERTH_KEEPER_TLS_CERT"), env.get("BERTH_KEEPER_TLS_KEY"))
    if want is None:
        assert got == (None, None)
    else:
        assert got == tuple(w.replace("UHTTPD", str(base)) for w in want)
    assert ("not PEM" in stderr) == (files is not None and not files[0].startswith("-----") and "tls" not in changes)
