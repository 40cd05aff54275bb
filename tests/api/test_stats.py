"""The statistics of running containers from the sampler: every running
container in each answer, containers that start and stop while it watches,
and the event stream of all of them."""

import pytest

from dockerapi import api, engine_container, ok, read_events, stream, unique

STATS_KEYS = ["id", "name", "cpuPercent", "memoryUsage", "memoryLimit", "memoryPercent", "networkRx",
              "networkTx", "blockRead", "blockWrite", "timestamp"]


def by_id(data):
    return {c["id"]: c for c in data["containers"]}


def test_every_running_container_has_its_figures(bk, engine, cleanup):
    names = [unique() for _ in range(3)]
    ids = [engine_container(engine, cleanup, ["sleep", "300"], name=n) for n in names]
    stopped = engine_container(engine, cleanup, ["sleep", "300"], start=False)
    status, running = engine.get("/containers/json")
    assert status == 200
    for _ in range(2):  # the first answer fills the sampler; the second comes from it
        data = ok(bk, "GET", "/stats")
        got = by_id(data)
        assert {c["Id"] for c in running} <= set(got)
        assert stopped not in got
        for cid, name in zip(ids, names):
            assert list(got[cid]) == STATS_KEYS, got[cid]
            assert got[cid]["name"] == name and got[cid]["memoryUsage"] > 0 and got[cid]["memoryLimit"] > 0
        assert data["summary"]["containerCount"] == len(data["containers"])
        assert data["summary"]["totalMemoryUsage"] == sum(c["memoryUsage"] for c in data["containers"])


@pytest.mark.parametrize("ref", ["id", "short", "name"])
def test_one_running_container_by_id_prefix_or_name(bk, engine, cleanup, ref):
    name = unique()
    cid = engine_container(engine, cleanup, ["sleep", "300"], name=name)
    ok(bk, "GET", "/stats")  # the sampler watches
    key = {"id": cid, "short": cid[:12], "name": name}[ref]
    one = ok(bk, "GET", f"/containers/{key}/stats")
    assert list(one) == STATS_KEYS and one["id"] == cid and one["name"] == name


def test_a_stopped_container_gets_the_engines_own_answer(bk, engine, cleanup):
    cid = engine_container(engine, cleanup, ["sleep", "300"], start=False)
    one = ok(bk, "GET", f"/containers/{cid}/stats")
    assert one["id"] == cid and one["cpuPercent"] == 0 and "error" not in one
    status, env = api(bk, "GET", "/containers/bk-no-such-container-x/stats")
    assert status == 500 and "No such container" in env["message"]


def test_containers_that_start_and_stop_while_watched(bk, engine, cleanup):
    first = engine_container(engine, cleanup, ["sleep", "300"])
    assert first in by_id(ok(bk, "GET", "/stats"))
    later = engine_container(engine, cleanup, ["sleep", "300"])
    got = by_id(ok(bk, "GET", "/stats"))
    assert later in got and "error" not in got[later] and got[later]["memoryUsage"] > 0
    status, _ = engine.request("POST", f"/containers/{first}/stop?t=0")
    assert status in (204, 304)
    got = by_id(ok(bk, "GET", "/stats"))
    assert first not in got and later in got


def test_the_stream_sends_every_container_again_and_again(bk, engine, cleanup):
    ids = [engine_container(engine, cleanup, ["sleep", "300"]) for _ in range(2)]
    with stream(bk, "GET", "/stats/stream") as resp:
        assert resp.status_code == 200
        assert resp.headers["Content-Type"].startswith("text/event-stream")
        events = read_events(resp, limit=2)
    assert [name for name, _ in events] == ["stats", "stats"]
    for _, data in events:
        assert list(data) == ["containers", "summary", "timestamp"]
        got = by_id(data)
        for cid in ids:
            assert list(got[cid]) == STATS_KEYS
    assert events[1][1]["timestamp"] > events[0][1]["timestamp"]


def test_the_stream_reports_an_engine_it_cannot_reach(server, tmp_path):
    host = f"unix://{tmp_path}/no-engine.sock"
    srv = server({"DOCKER_HOST": host})
    with stream(srv, "GET", "/stats/stream") as resp:
        events = read_events(resp, limit=1)
    assert events == [("error", {"message": f"Cannot connect to the Docker daemon at {host}. Is the docker daemon running?"})]
