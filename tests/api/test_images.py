"""Images and pulls through the real binary and the test Engine (and its local registry)."""

import os

import pytest
import requests

from dockerapi import API, api, build_image, engine_container, ok, read_events, stream, unique

IMAGE_KEYS = ["id", "repoTags", "repoDigests", "created", "size", "virtualSize", "labels", "containers"]



@pytest.fixture
def built(engine, cleanup):
    """An image built in steps (so with untagged intermediate images) that
    exposes two ports and declares two volumes."""
    tag = unique("bk-test-img") + ":v1"
    build_image(engine, tag, "FROM busybox:latest\n"
                             "RUN echo one > /one\n"
                             "EXPOSE 8080/tcp 443\n"
                             "VOLUME /b /a\n"
                             "LABEL bk.test=yes\n"
                             "ENV MODE=test\n"
                             "WORKDIR /srv\n"
                             "CMD [\"sleep\", \"60\"]\n")
    cleanup.images.append(tag)
    return tag


def test_list_includes_intermediate_images(bk, engine, built):
    images = ok(bk, "GET", "/images")
    assert all(list(i) == IMAGE_KEYS for i in images)
    ids = {i["id"] for i in images}
    top_level = {i["Id"] for i in engine.get("/images/json")[1]}
    every = {i["Id"] for i in engine.get("/images/json?all=1")[1]}
    assert ids == every
    assert every - top_level, "the build left no intermediate image"
    tagged = [i for i in images if built in (i["repoTags"] or [])]
    assert len(tagged) == 1
    assert tagged[0]["labels"] == {"bk.test": "yes"}
    assert tagged[0]["size"] > 0 and tagged[0]["created"] > 0


def test_inspect(bk, engine, built):
    detail = ok(bk, "GET", f"/images/{built}")
    raw = engine.get(f"/images/{built}/json")[1]
    assert detail["id"] == raw["Id"]
    assert detail["repoTags"] == [built]
    assert detail["exposedPorts"] == ["443/tcp", "8080/tcp"]
    assert detail["volumes"] == ["/a", "/b"]
    assert detail["labels"] == {"bk.test": "yes"}
    assert "MODE=test" in detail["env"]
    assert detail["cmd"] == ["sleep", "60"]
    assert detail["workingDir"] == "/srv"
    assert detail["rootFSLayers"] == raw["RootFS"]["Layers"] and len(detail["rootFSLayers"]) >= 2
    assert detail["graphDriver"] == raw["GraphDriver"]["Name"]
    assert detail["os"] == "linux" and detail["architecture"] == raw["Architecture"]
    assert "entrypoint" not in detail and "author" not in detail  # omitted when empty
    keys = list(detail)
    assert keys.index("id") == 0 and keys.index("size") < keys.index("exposedPorts") < keys.index("graphDriver")

    status, env = api(bk, "GET", "/images/bk-no-such-image:nope")
    assert status == 500
    assert env["message"].startswith("Error response from daemon: ")
    assert env["message"].endswith("No such image: bk-no-such-image:nope")


def test_remove(bk, engine, cleanup, built):
    cid = engine_container(engine, cleanup, ["true"], start=False, Image=built)
    # Another tag of the same image, in use by the container.
    second = unique("bk-test-img") + ":v2"
    repo, tag = second.split(":")
    assert engine.request("POST", f"/images/{built}/tag?repo={repo}&tag={tag}")[0] == 201
    cleanup.images.append(second)
    assert ok(bk, "DELETE", f"/images/{second}") is None  # untags only
    assert engine.get(f"/images/{second}/json")[0] == 404

    image_id = engine.get(f"/images/{built}/json")[1]["Id"]
    status, env = api(bk, "DELETE", f"/images/{image_id}", params={"force": "yes"})
    assert status == 500
    assert env["message"].startswith("Error response from daemon: conflict: unable to delete"), env
    engine.request("DELETE", f"/containers/{cid}?force=1")
    assert ok(bk, "DELETE", f"/images/{built}", params={"force": "true"}) is None
    assert engine.get(f"/images/{built}/json")[0] == 404
    status, env = api(bk, "DELETE", f"/images/{built}")
    assert (status, env["message"]) == (500, f"Error response from daemon: No such image: {built}")


@pytest.fixture
def layered(engine):
    image = os.environ.get("BK_TEST_LAYERED_IMAGE")
    if not image:
        pytest.fail("BK_TEST_LAYERED_IMAGE is not set: run scripts/test-engine start and eval its env")
    engine.request("DELETE", f"/images/{image}?force=1")  # not present locally
    yield image
    engine.request("DELETE", f"/images/{image}?force=1")


def pull(srv, body):
    with stream(srv, "POST", "/images/pull", body, timeout=120) as resp:
        assert resp.status_code == 200
        assert resp.headers["Content-Type"] == "text/event-stream"
        assert resp.headers["Cache-Control"] == "no-store"
        assert "X-Accel-Buffering" not in resp.headers
        return read_events(resp)


def test_pull_reports_layers_and_completes(bk, engine, layered):
    tag = layered.rsplit(":", 1)[1]
    events = pull(bk, {"image": layered})
    names = [n for n, _ in events]
    assert names[-1] == "complete" and names.count("complete") == 1
    assert set(names[:-1]) == {"progress"}, names
    progress = [e for n, e in events if n == "progress"]
    for e in progress:
        assert list(e)[:7] == ["id", "status", "progress", "overallProgress", "completedLayers",
                               "totalLayers", "layers"]
        assert "image" not in e and "error" not in e
        assert e["totalLayers"] == len(e["layers"])
        # The Engine's lines about the whole image carry the tag: not a layer.
        assert tag not in e["layers"]
    downloads = [e for e in progress if e["status"] == "Downloading"]
    assert downloads and all(0 < e["progress"] <= 100 for e in downloads)
    assert any(0 < e["overallProgress"] < 100 for e in progress)
    # At least two layers came from the registry, each ending complete.
    pulled = {e["id"] for e in progress if e["status"] == "Pull complete"}
    assert len(pulled) >= 2
    done = events[-1][1]
    assert done["id"] == layered and done["image"] == layered and done["status"] == "complete"
    assert done["progress"] == 100 and done["overallProgress"] == 100
    assert done["completedLayers"] == done["totalLayers"] == len(done["layers"])
    assert tag not in done["layers"]
    for layer_id in pulled:
        assert done["layers"][layer_id]["complete"] is True
        assert list(done["layers"][layer_id]) == ["id", "status", "current", "total", "complete"]
    assert engine.get(f"/images/{layered}/json")[0] == 200


def test_pull_with_a_registry_port_pulls_the_tag(bk, engine, layered):
    # The colon of the registry's host:port is not a tag: the tag asked for is pulled.
    repo, tag = layered.rsplit(":", 1)  # 127.0.0.1:PORT/bk-test/layered, its tag
    events = pull(bk, {"image": repo, "tag": tag})
    assert events[-1][0] == "complete", events[-3:]
    assert events[-1][1]["image"] == layered
    assert engine.get(f"/images/{layered}/json")[0] == 200
    # A tag the registry does not have fails instead of pulling another one.
    events = pull(bk, {"image": repo, "tag": "no-such-tag"})
    assert events[-1][0] == "error", events[-3:]
    assert "no-such-tag" in events[-1][1]["message"]
    # A tag in the image itself wins over the tag field.
    events = pull(bk, {"image": layered, "tag": "no-such-tag"})
    assert events[-1][0] == "complete" and events[-1][1]["image"] == layered
    # So does a digest.
    digest = engine.get(f"/images/{layered}/json")[1]["RepoDigests"][0]  # repo@sha256:...
    events = pull(bk, {"image": digest, "tag": "no-such-tag"})
    assert events[-1][0] == "complete", events[-3:]
    assert events[-1][1]["image"] == digest


def test_pull_failures(bk, engine):
    registry = os.environ.get("BK_TEST_REGISTRY")
    if not registry:
        pytest.fail("BK_TEST_REGISTRY is not set: run scripts/test-engine start and eval its env")
    events = pull(bk, {"image": f"{registry}/bk-test/missing", "tag": "1.0"})
    assert events[-1][0] == "error"
    assert list(events[-1][1]) == ["message"]
    assert "manifest unknown" in events[-1][1]["message"] or "not found" in events[-1][1]["message"]
    assert pull(bk, {"image": "   ", "tag": "x"}) == [("error", {"message": "image is required"})]
    # A body that does not decode is refused before the stream starts.
    status, env = api(bk, "POST", "/images/pull", raw="{")
    assert status == 400 and env["code"] == 400
    status, env = api(bk, "POST", "/images/pull", {"image": 5})
    assert (status, env["message"]) == (400, 'json: cannot unmarshal number into field "image" of type string')


def test_names_with_a_slash_reach_the_image(bk, engine, cleanup, built):
    repo = "bk-test/" + unique("slash")
    assert engine.request("POST", f"/images/{built}/tag?repo={repo}&tag=v1")[0] == 201
    cleanup.images.append(f"{repo}:v1")
    escaped = f"{repo}:v1".replace("/", "%2F")
    detail = ok(bk, "GET", f"/images/{escaped}")
    assert f"{repo}:v1" in detail["repoTags"]
    # Dot segments stay refused, escaped or not.
    for path in ("/images/..%2F..%2Fetc", "/images/a%2F..%2Fb", "/images/a%2F%2Fb"):
        resp = requests.get(bk.url(API + path), timeout=30)
        assert resp.status_code in (400, 404), path
    assert ok(bk, "DELETE", f"/images/{escaped}") is None
    assert engine.get(f"/images/{repo}:v1/json")[0] == 404
