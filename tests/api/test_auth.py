"""LuCI session authentication through the real binary, with a stand-in
ubus that knows the session id "good"."""

import urllib.parse

import pytest
import requests

BRIDGE = "/cgi-bin/luci/admin/services/quorvik_auth/auth"


@pytest.fixture
def openwrt(server, fakes_dir):
    def start(extra=None):
        env = {"BERTH_KEEPER_AUTH_MODE": "openwrt", "BK_FAKE_UBUS_VALID": "good",
               "BERTH_KEEPER_ALLOWED_HOSTS": "router.lan, r.lan"}
        env.update(extra or {})
        return server(env, path_prefix=fakes_dir)
    return start


def get(srv, path, headers=None, cookie=None):
    headers = dict(headers or {})
    if cookie is not None:
        headers["Cookie"] = f"quorvik_openwrt_sid={cookie}"
    return requests.get(srv.url(path), headers=headers, allow_redirects=False, timeout=10)


def test_api_call_without_cookie(openwrt):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/api/containers", {"Host": "router.lan"})
    assert r.status_code == 401
    assert r.text == ""
    assert r.headers["Location"] == f"{BRIDGE}?return=%2Fapps%2Fberthkeeper%2F"
    text = srv.wait_for_stderr("reason=missing_cookie")
    assert "openwrt auth denied method=GET path=/apps/berthkeeper/api/containers remote=127.0.0.1:" in text


@pytest.mark.parametrize("cookie,reason", [("   ", "empty_cookie"), ("bad", "invalid_session")])
def test_rejected_cookies(openwrt, cookie, reason):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/api/containers", {"Host": "router.lan"}, cookie=cookie)
    assert r.status_code == 401
    srv.wait_for_stderr(f"reason={reason}")


def test_valid_session_passes_and_secret_is_not_logged(openwrt):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/", cookie="good")
    assert r.status_code == 200
    assert "<html" in r.text.lower()
    assert "good" not in srv.stderr_text() + srv.stdout_text()


def test_browser_navigation_on_standard_port_redirects_to_relative_bridge(openwrt):
    srv = openwrt()
    for host in ["router.lan", "router.lan:80"]:
        r = get(srv, "/apps/berthkeeper/", {"Host": host})
        assert r.status_code == 302
        assert r.headers["Location"] == f"{BRIDGE}?return=%2Fapps%2Fberthkeeper%2F"
        assert "Set-Cookie" not in r.headers


def test_manager_port_uses_absolute_bridge_and_return_cookie(openwrt):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/containers?x=1",
            {"Host": "192.168.1.1:8192", "Sec-Fetch-Mode": "navigate"})
    want_return = urllib.parse.quote_plus("http://192.168.1.1:8192/apps/berthkeeper/containers?x=1", safe="")
    # A deep front-end path is served by the fallback, outside authentication.
    assert r.status_code == 200
    r = get(srv, "/apps/berthkeeper/?x=1", {"Host": "192.168.1.1:8192", "Sec-Fetch-Mode": "navigate"})
    want_return = urllib.parse.quote_plus("http://192.168.1.1:8192/apps/berthkeeper/?x=1", safe="")
    assert r.status_code == 302
    assert r.headers["Location"] == f"http://192.168.1.1{BRIDGE}?return={want_return}"
    cookie = r.headers["Set-Cookie"]
    assert cookie == (f"quorvik_openwrt_return={want_return}; Path={BRIDGE}; Max-Age=300; "
                      "HttpOnly; SameSite=Lax")


@pytest.mark.parametrize("proto,scheme", [("https", "https"), ("HTTPS", "http"), ("gopher", "http")])
def test_forwarded_proto(openwrt, proto, scheme):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/", {"Host": "r.lan:8192", "X-Forwarded-Proto": proto})
    assert r.headers["Location"].startswith(f"{scheme}://r.lan{BRIDGE}?return={scheme}%3A%2F%2Fr.lan%3A8192")


def test_fetch_that_is_not_navigation_gets_401(openwrt):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/", {"Host": "router.lan", "Sec-Fetch-Mode": "cors"})
    assert r.status_code == 401
    assert r.headers["Location"] == f"{BRIDGE}?return=%2Fapps%2Fberthkeeper%2F"


def test_fallback_variables_and_bridge_origin(server, fakes_dir):
    srv = server({"BERTH_KEEPER_AUTH_MODE": " ", "QUORVIK_AUTH_PROVIDER": "OpenWrt_LuCI",
                  "QUORVIK_OPENWRT_AUTH_COOKIE": "sid", "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN": "https://luci.lan",
                  "BK_FAKE_UBUS_VALID": "good", "BERTH_KEEPER_ALLOWED_HOSTS": "router.lan"}, path_prefix=fakes_dir)
    r = requests.get(srv.url("/apps/berthkeeper/"), headers={"Host": "router.lan", "Cookie": "sid=good"},
                     allow_redirects=False, timeout=10)
    assert r.status_code == 200
    r = requests.get(srv.url("/apps/berthkeeper/"), headers={"Host": "router.lan"},
                     allow_redirects=False, timeout=10)
    assert r.status_code == 302
    assert r.headers["Location"].startswith(f"https://luci.lan{BRIDGE}?return=http%3A%2F%2Frouter.lan")


def test_unsupported_mode_refuses_everything_under_the_base(server):
    srv = server({"BERTH_KEEPER_AUTH_MODE": "basic"})
    r = requests.get(srv.url("/apps/berthkeeper/"), allow_redirects=False, timeout=10)
    assert r.status_code == 401
    assert r.json() == {"code": 401, "message": "auth mode is not supported"}
    assert requests.get(srv.url("/elsewhere"), timeout=10).status_code == 404


def test_missing_ubus_denies(server, tmp_path):
    srv = server({"BERTH_KEEPER_AUTH_MODE": "openwrt", "BERTH_KEEPER_OPENWRT_AUTH_UBUS": str(tmp_path / "none")})
    r = get(srv, "/apps/berthkeeper/api/containers", cookie="good")
    assert r.status_code == 401
    srv.wait_for_stderr("reason=invalid_session")
