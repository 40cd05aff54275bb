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
        assert r.headers["Set-Cookie"].startswith("quorvik_openwrt_return=%2Fapps%2Fberthkeeper%2F; ")


def test_manager_port_uses_absolute_bridge_and_return_cookie(openwrt):
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/containers?x=1",
            {"Host": "192.168.1.1:8192", "Sec-Fetch-Mode": "navigate"})
    want_return = urllib.parse.quote_plus("http://192.168.1.1:8192/apps/berthkeeper/containers?x=1", safe="")
    # A deep link is sent to the login too, with itself as the way back.
    assert r.status_code == 302
    assert r.headers["Location"] == f"http://192.168.1.1{BRIDGE}?return={want_return}"
    assert r.headers["Set-Cookie"].startswith(f"quorvik_openwrt_return={want_return}; ")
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


def test_relative_bridge_also_sets_the_return_cookie(openwrt):
    # LuCI drops the query of the bridge address after its login form, so
    # the bridge finds the return address only in this cookie.
    srv = openwrt()
    r = get(srv, "/apps/berthkeeper/?tab=1", {"Host": "router.lan"})
    assert r.status_code == 302
    assert r.headers["Location"] == f"{BRIDGE}?return=%2Fapps%2Fberthkeeper%2F%3Ftab%3D1"
    assert r.headers["Set-Cookie"] == (f"quorvik_openwrt_return=%2Fapps%2Fberthkeeper%2F%3Ftab%3D1; Path={BRIDGE}; "
                                       "Max-Age=300; HttpOnly; SameSite=Lax")


def test_absolute_bridge_url_scopes_the_cookie_to_its_path(openwrt):
    srv = openwrt({"BERTH_KEEPER_OPENWRT_AUTH_BRIDGE": "https://luci.lan:8443/cgi-bin/luci/bk?x=1"})
    r = get(srv, "/apps/berthkeeper/", {"Host": "router.lan"})
    assert r.status_code == 302
    assert r.headers["Location"] == ("https://luci.lan:8443/cgi-bin/luci/bk?x=1&return="
                                     "http%3A%2F%2Frouter.lan%2Fapps%2Fberthkeeper%2F")
    assert r.headers["Set-Cookie"] == ("quorvik_openwrt_return=http%3A%2F%2Frouter.lan%2Fapps%2Fberthkeeper%2F; "
                                       "Path=/cgi-bin/luci/bk; Max-Age=300; HttpOnly; SameSite=Lax")


@pytest.mark.parametrize("path,headers", [
    ("/apps/berthkeeper/api/containers", {}),
    ("/apps/berthkeeper/assets/app.js", {"Sec-Fetch-Mode": "no-cors"}),
    ("/apps/berthkeeper/containers", {"Sec-Fetch-Mode": "cors"}),
])
def test_refusals_that_are_not_navigations_keep_the_return_cookie(openwrt, path, headers):
    # The page's own scripts and API calls are refused after the page was
    # asked for: they must not replace the address the user is to return to.
    srv = openwrt()
    r = get(srv, path, {"Host": "router.lan:8192", **headers})
    assert r.status_code == 401
    assert r.headers["Location"].startswith(f"http://router.lan{BRIDGE}?return=")
    assert "Set-Cookie" not in r.headers


# ---- rights from the LuCI package's ACL group ----------------------------------------

GROUP = "luci-app-berth-keeper"
GRANTS = " ".join([f"reader:{GROUP}:read", f"writer:{GROUP}:write", f"writer:{GROUP}:read",
                   "outsider:luci-app-firewall:write", f"other:luci-app-other:write"])


def call(srv, method, path, sid, headers=None):
    headers = dict(headers or {})
    headers["Cookie"] = f"quorvik_openwrt_sid={sid}"
    headers.setdefault("X-Requested-With", "berth-keeper")  # as the front end sends it
    return requests.request(method, srv.url(path), headers=headers, allow_redirects=False, timeout=10)


@pytest.mark.parametrize("sid,method,path,extra,status", [
    ("good", "GET", "/apps/berthkeeper/api/session", {}, 200),            # root holds every group
    ("writer", "GET", "/apps/berthkeeper/api/session", {}, 200),
    ("reader", "GET", "/apps/berthkeeper/api/session", {}, 200),
    ("reader", "HEAD", "/apps/berthkeeper/", {}, 200),
    ("reader", "GET", "/apps/berthkeeper/", {}, 200),
    ("reader", "POST", "/apps/berthkeeper/api/system/prune", {}, 403),    # the reported fault
    ("reader", "DELETE", "/apps/berthkeeper/api/containers/x", {}, 403),
    ("reader", "PUT", "/apps/berthkeeper/api/settings", {}, 403),
    ("reader", "POST", "/apps/berthkeeper/api/service/stop", {}, 403),
    ("reader", "POST", "/apps/berthkeeper/api/compose/web/actions", {}, 403),       # no compose up
    ("reader", "POST", "/apps/berthkeeper/api/compose/web/actions/stop", {}, 403),
    ("reader", "GET", "/apps/berthkeeper/api/containers/x/exec/ws",
     {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
      "Sec-WebSocket-Version": "13"}, 403),                                  # no terminal
    ("outsider", "GET", "/apps/berthkeeper/api/session", {}, 403),         # a login without the group
    ("outsider", "POST", "/apps/berthkeeper/api/system/prune", {}, 403),
])
def test_rights_decide_what_a_login_may_do(openwrt, sid, method, path, extra, status):
    srv = openwrt({"BK_FAKE_UBUS_GRANTS": GRANTS})
    r = call(srv, method, path, sid, extra)
    assert r.status_code == status, r.text
    if status == 403:
        assert r.json() == {"code": 403, "message": "insufficient rights"}
        srv.wait_for_stderr("reason=insufficient_rights")


def test_session_endpoint_tells_the_front_end_the_rights(openwrt, server):
    srv = openwrt({"BK_FAKE_UBUS_GRANTS": GRANTS})
    for sid, rights in [("good", "write"), ("writer", "write"), ("reader", "read")]:
        r = call(srv, "GET", "/apps/berthkeeper/api/session", sid)
        assert r.json()["data"] == {"rights": rights}, sid
    r = call(srv, "GET", "/apps/berthkeeper/api/session", "forged")
    assert r.status_code == 401
    plain = server()
    assert requests.get(plain.url("/apps/berthkeeper/api/session"), timeout=10).json()["data"] == {"rights": "full"}


def test_the_acl_group_is_a_setting(openwrt):
    srv = openwrt({"BK_FAKE_UBUS_GRANTS": GRANTS, "BERTH_KEEPER_OPENWRT_AUTH_ACL_GROUP": " luci-app-other "})
    assert call(srv, "GET", "/apps/berthkeeper/api/session", "other").json()["data"] == {"rights": "write"}
    assert call(srv, "GET", "/apps/berthkeeper/api/session", "writer").status_code == 403
    assert call(srv, "GET", "/apps/berthkeeper/api/session", "good").json()["data"] == {"rights": "write"}
