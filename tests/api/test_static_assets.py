"""The front end's files as a browser on a slow link gets them: the
precompressed copy it accepts (not for the page, which the server writes
its base path into), hashed assets kept for a year, the page and the other
fixed names checked with a strong tag (a 304 with the page's own script
policy), byte ranges and HEAD of whichever copy is sent."""

import base64
import gzip
import hashlib
import os
import re

import pytest
import requests

BASE = "/apps/berthkeeper"
LOADER = "(function () { window.loaded = 1; })();"
HTML = f"<!doctype html><head><script>{LOADER}</script></head><body>{'x' * 600}</body>\n"
SCRIPT = "export const a = 1;\n" + "console.log('berth keeper');\n" * 200
ENTRY = "// desktop entry\n" + "window.bk = 1;\n" * 50


def write_with_copies(path, text, br=True, gz=True):
    path.write_text(text)
    data = text.encode()
    if gz:
        (path.parent / (path.name + ".gz")).write_bytes(gzip.compress(data, 9))
    if br:
        # Any bytes do: the server sends the copy as it is, never decodes it.
        (path.parent / (path.name + ".br")).write_bytes(b"BR:" + gzip.compress(data, 1)[:40])


@pytest.fixture
def site(server, tmp_path):
    root = tmp_path / "dist"
    (root / "assets").mkdir(parents=True)
    write_with_copies(root / "index.html", HTML)
    write_with_copies(root / "desktop-entry.js", ENTRY)
    write_with_copies(root / "assets" / "index-B3x_9aQz.js", SCRIPT)
    (root / "assets" / "plain.js").write_text(SCRIPT)
    write_with_copies(root / "assets" / "only-gz-Q1w2E3r4.css", "body{color:red}\n" * 40, br=False)
    return root, server({"BERTH_KEEPER_STATIC_ROOT": str(root)})


def get(srv, path, headers=None, method="GET"):
    return requests.request(method, srv.url(BASE + path), headers=headers or {}, timeout=10, stream=True)


def body(r):
    return r.raw.read(decode_content=False)


@pytest.mark.parametrize("accept,coding,suffix", [
    ("br, gzip", "br", ".br"),
    ("gzip, deflate, br", "br", ".br"),
    ("gzip", "gzip", ".gz"),
    ("br;q=0, gzip;q=0.5", "gzip", ".gz"),
    ("identity", None, ""),
    ("", None, ""),
    ("*", "br", ".br"),
    ("*, br;q=0", "gzip", ".gz"),
])
def test_the_best_accepted_copy_is_sent(site, accept, coding, suffix):
    root, srv = site
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": accept})
    want = (root / "assets" / ("index-B3x_9aQz.js" + suffix)).read_bytes()
    assert r.status_code == 200
    assert body(r) == want
    assert r.headers.get("Content-Encoding") == coding
    assert r.headers["Content-Length"] == str(len(want))
    assert r.headers["Vary"] == "Accept-Encoding"
    assert r.headers["Content-Type"] == "text/javascript; charset=utf-8"


def test_a_file_without_copies_is_sent_as_it_is(site):
    root, srv = site
    r = get(srv, "/assets/plain.js", {"Accept-Encoding": "br, gzip"})
    assert body(r) == SCRIPT.encode() and "Content-Encoding" not in r.headers and "Vary" not in r.headers
    r = get(srv, "/assets/only-gz-Q1w2E3r4.css", {"Accept-Encoding": "br, gzip"})
    assert r.headers["Content-Encoding"] == "gzip"


def test_a_copy_older_than_its_file_or_a_link_is_never_sent(site, tmp_path):
    root, srv = site
    js = root / "assets" / "index-B3x_9aQz.js"
    st = js.stat()
    os.utime(root / "assets" / "index-B3x_9aQz.js.br", (st.st_atime - 100, st.st_mtime - 100))
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": "br, gzip"})
    assert r.headers["Content-Encoding"] == "gzip"
    (tmp_path / "secret").write_text("secret")
    gz = root / "assets" / "index-B3x_9aQz.js.gz"
    gz.unlink()
    gz.symlink_to(tmp_path / "secret")
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": "gzip"})
    assert "Content-Encoding" not in r.headers and body(r) == SCRIPT.encode()


def test_hashed_assets_are_kept_for_a_year(site):
    _, srv = site
    for path in ("/assets/index-B3x_9aQz.js", "/assets/only-gz-Q1w2E3r4.css"):
        r = get(srv, path)
        assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable", path
        r = get(srv, path, {"If-Modified-Since": r.headers["Last-Modified"]})
        assert r.status_code == 304, path


@pytest.mark.parametrize("path", ["/", "/containers/abc/logs", "/desktop-entry.js", "/assets/plain.js"])
def test_fixed_names_are_checked_with_a_strong_tag(site, path):
    _, srv = site
    tags = {}
    for accept in ("br", "gzip", "identity"):
        r = get(srv, path, {"Accept-Encoding": accept})
        assert r.status_code == 200
        assert r.headers["Cache-Control"] == "no-cache", path
        tag = r.headers["ETag"]
        assert re.fullmatch(r'"[0-9a-f]{32}(-br|-gz)?"', tag), tag
        tags[accept] = tag
        again = get(srv, path, {"Accept-Encoding": accept, "If-None-Match": tag})
        assert again.status_code == 304 and body(again) == b""
        assert again.headers["ETag"] == tag
        assert get(srv, path, {"Accept-Encoding": accept, "If-None-Match": '"0000"'}).status_code == 200
        assert get(srv, path, {"Accept-Encoding": accept, "If-None-Match": '"0000", ' + tag}).status_code == 304
    # The page (also as a deep link's) is sent as made, with the base path
    # written in: one representation, one tag, never a compressed copy.
    page = path in ("/", "/containers/abc/logs")
    assert len(set(tags.values())) == (1 if page or path == "/assets/plain.js" else 3)
    if page:
        assert "Content-Encoding" not in get(srv, path, {"Accept-Encoding": "br, gzip"}).headers
    assert "immutable" not in get(srv, path).headers["Cache-Control"]


def test_a_304_of_the_page_keeps_its_script_policy(site):
    """A browser takes the headers of a 304 over for the page it keeps: the
    policy there must still allow the page's own loader."""
    root, srv = site
    want = "'sha256-" + base64.b64encode(hashlib.sha256(LOADER.encode()).digest()).decode() + "'"
    first = get(srv, "/", {"Accept-Encoding": "br"})
    r = get(srv, "/", {"Accept-Encoding": "br", "If-None-Match": first.headers["ETag"]})
    assert r.status_code == 304
    assert f"script-src 'self' {want};" in r.headers["Content-Security-Policy"]
    # A new build changes the tag; the old one no longer matches.
    write_with_copies(root / "index.html", HTML.replace("x", "y"))
    r = get(srv, "/", {"Accept-Encoding": "br", "If-None-Match": first.headers["ETag"]})
    assert r.status_code == 200 and r.headers["ETag"] != first.headers["ETag"]


@pytest.mark.parametrize("accept,suffix", [("br", ".br"), ("gzip", ".gz"), ("identity", "")])
@pytest.mark.parametrize("rng,span", [
    ("bytes=0-9", (0, 10)),
    ("bytes=5-", (5, None)),
    ("bytes=-7", (-7, None)),
    ("bytes=3-100000", (3, None)),
])
def test_ranges_of_the_copy_sent(site, accept, suffix, rng, span):
    root, srv = site
    whole = (root / "assets" / ("index-B3x_9aQz.js" + suffix)).read_bytes()
    part = whole[span[0]:span[1]]
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": accept, "Range": rng})
    assert r.status_code == 206
    assert body(r) == part
    first = span[0] if span[0] >= 0 else len(whole) + span[0]
    assert r.headers["Content-Range"] == f"bytes {first}-{first + len(part) - 1}/{len(whole)}"
    assert r.headers["Content-Length"] == str(len(part))
    assert r.headers["Accept-Ranges"] == "bytes"


def test_odd_ranges(site):
    root, srv = site
    size = len((root / "assets" / "plain.js").read_bytes())
    r = get(srv, "/assets/plain.js", {"Range": f"bytes={size}-"})
    assert r.status_code == 416 and r.headers["Content-Range"] == f"bytes */{size}"
    for rng in ("bytes=0-1,4-5", "items=0-3", "bytes=9-2", "bytes=x-"):
        r = get(srv, "/assets/plain.js", {"Range": rng})
        assert r.status_code == 200 and len(body(r)) == size, rng
    # A range of another version (If-Range) gets the whole file.
    plain = {"Accept-Encoding": "identity"}
    r = get(srv, "/desktop-entry.js", {**plain, "Range": "bytes=0-3", "If-Range": '"old"'})
    assert r.status_code == 200
    tag = r.headers["ETag"]
    r = get(srv, "/desktop-entry.js", {**plain, "Range": "bytes=0-3", "If-Range": tag})
    assert r.status_code == 206 and body(r) == ENTRY.encode()[:4]


@pytest.mark.parametrize("accept,suffix", [("br", ".br"), ("gzip", ".gz"), ("identity", "")])
def test_head_tells_the_length_of_the_copy(site, accept, suffix):
    root, srv = site
    want = (root / "assets" / ("index-B3x_9aQz.js" + suffix)).read_bytes()
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": accept}, method="HEAD")
    assert r.status_code == 200 and body(r) == b""
    assert r.headers["Content-Length"] == str(len(want))
    r = get(srv, "/assets/index-B3x_9aQz.js", {"Accept-Encoding": accept, "Range": "bytes=2-5"}, method="HEAD")
    assert r.status_code == 206 and r.headers["Content-Length"] == "4"
