"""Networks, volumes and the system prune through the real binary and the test Engine."""

import ipaddress

import pytest

from dockerapi import api, engine_container, ok, unique

NETWORK_KEYS = ["id", "name", "driver", "scope", "internal", "attachable", "ipam", "containers", "created",
                "labels", "options"]
VOLUME_KEYS = ["name", "driver", "mountpoint", "created", "labels", "options", "scope", "usedBy"]



def free_subnet(engine):
    """A /24 in 10.x that no Engine network uses."""
    used = []
    for n in engine.get("/networks")[1]:
        for c in (n.get("IPAM") or {}).get("Config") or []:
            if c.get("Subnet"):
                used.append(ipaddress.ip_network(c["Subnet"], strict=False))
    for third in range(200, 255):
        candidate = ipaddress.ip_network(f"10.{third}.77.0/24")
        if not any(candidate.overlaps(u) for u in used):
            return candidate
    pytest.fail("no free subnet")


def networks_by_id(srv):
    return {n["id"]: n for n in ok(srv, "GET", "/networks")}


def test_create_list_and_remove_networks(bk, engine, cleanup):
    plain = unique("bk-net")
    nid = ok(bk, "POST", "/networks", {"name": plain})["id"]
    cleanup.networks.append(nid)
    subnet = free_subnet(engine)
    gateway = str(subnet.network_address + 1)
    shaped = unique("bk-net")
    sid = ok(bk, "POST", "/networks", {"name": shaped, "subnet": str(subnet), "gateway": gateway,
                                       "internal": True, "attachable": True,
                                       "labels": {"bk.test": "yes"}, "options": {"com.docker.network.bridge.enable_icc": "true"}})["id"]
    cleanup.networks.append(sid)
    # A gateway without a subnet is ignored.
    loose = unique("bk-net")
    lid = ok(bk, "POST", "/networks", {"name": loose, "gateway": "10.254.254.1"})["id"]
    cleanup.networks.append(lid)

    nets = networks_by_id(bk)
    assert all(list(n) == NETWORK_KEYS for n in nets.values())
    n = nets[nid]
    assert (n["name"], n["driver"], n["scope"], n["internal"]) == (plain, "bridge", "local", False)
    assert n["containers"] == {}
    assert n["ipam"]["driver"] == "default" and n["ipam"]["config"], n["ipam"]  # the Engine's defaults
    assert n["created"].endswith("Z") and "." not in n["created"] and len(n["created"]) == 20
    s = nets[sid]
    assert s["ipam"] == {"driver": "default", "config": [{"subnet": str(subnet), "gateway": gateway}]}
    assert (s["internal"], s["attachable"], s["labels"]) == (True, True, {"bk.test": "yes"})
    assert s["options"] == {"com.docker.network.bridge.enable_icc": "true"}
    assert all(c.get("gateway") != "10.254.254.1" for c in nets[lid]["ipam"]["config"])

    assert ok(bk, "DELETE", f"/networks/{plain}") is None
    assert nid not in networks_by_id(bk)
    status, env = api(bk, "DELETE", f"/networks/{plain}")
    assert status == 500 and env["message"].startswith("Error response from daemon: ")

    status, env = api(bk, "POST", "/networks", {"name": "  "})
    assert (status, env) == (500, {"code": 500, "message": "network name is required"})
    status, env = api(bk, "POST", "/networks", raw="[1]")
    assert status == 400


def test_connect_and_disconnect(bk, engine, cleanup):
    name = unique("bk-net")
    nid = ok(bk, "POST", "/networks", {"name": name})["id"]
    cleanup.networks.append(nid)
    cname = unique()
    cid = engine_container(engine, cleanup, ["sleep", "300"], name=cname)

    assert ok(bk, "POST", f"/networks/{name}/connect", {"containerId": cname}) == {"connected": True}
    # (The Engine's network list leaves attached containers out; inspect shows them.)
    assert cid in engine.get(f"/networks/{nid}")[1]["Containers"]
    attached = ok(bk, "GET", f"/containers/{cid}")["networks"][name]
    assert attached["networkID"] == nid and attached["ipAddress"]

    # A network in use is refused with the Engine's text.
    status, env = api(bk, "DELETE", f"/networks/{nid}")
    assert status == 500 and "active endpoints" in env["message"], env

    assert ok(bk, "POST", f"/networks/{nid}/disconnect", {"containerId": cid}) == {"connected": False}
    assert name not in ok(bk, "GET", f"/containers/{cid}")["networks"]

    for action in ("connect", "disconnect"):
        status, env = api(bk, "POST", f"/networks/{nid}/{action}", {"containerId": "   "})
        assert (status, env) == (500, {"code": 500, "message": "containerId is required"})
        status, env = api(bk, "POST", f"/networks/{nid}/{action}", {"containerId": 7})
        assert status == 400


def test_volumes(bk, engine, cleanup):
    used = unique("bk-vol")
    created = ok(bk, "POST", "/volumes", {"name": used, "labels": {"bk.test": "yes"}})
    cleanup.volumes.append(used)
    # The Engine's own record, under its key names.
    assert list(created)[:3] == ["Name", "Driver", "Mountpoint"]
    assert created["Name"] == used and created["Driver"] == "local"
    assert created["Labels"] == {"bk.test": "yes"} and created["Scope"] == "local"
    assert "CreatedAt" in created and "Options" in created
    free = unique("bk-vol")
    ok(bk, "POST", "/volumes", {"name": free, "driver": "local", "options": {"type": "tmpfs", "device": "tmpfs"}})
    cleanup.volumes.append(free)

    # One container mounts the volume twice (stopped), another once (running).
    twice = unique()
    engine_container(engine, cleanup, ["true"], start=False, name=twice,
                     HostConfig={"Binds": [f"{used}:/one", f"{used}:/two"]})
    once = unique()
    ok(bk, "POST", "/containers", {"name": once, "image": "busybox", "command": ["sleep", "300"],
                                   "volumes": [{"hostPath": used, "containerPath": "/data"}]})
    cleanup.containers.append(once)

    vols = {v["name"]: v for v in ok(bk, "GET", "/volumes")}
    assert all(list(v) == VOLUME_KEYS for v in vols.values())
    assert sorted(vols[used]["usedBy"]) == sorted([twice, twice, once])
    assert vols[used]["labels"] == {"bk.test": "yes"}
    assert vols[free]["usedBy"] is None
    assert vols[free]["options"] == {"type": "tmpfs", "device": "tmpfs"}

    status, env = api(bk, "DELETE", f"/volumes/{used}")
    assert status == 500 and "volume is in use" in env["message"], env
    assert ok(bk, "DELETE", f"/volumes/{free}") is None
    assert free not in {v["name"] for v in ok(bk, "GET", "/volumes")}
    status, env = api(bk, "POST", "/volumes", {"name": " "})
    assert (status, env) == (500, {"code": 500, "message": "volume name is required"})


def test_prune(bk, engine, cleanup):
    stopped = engine_container(engine, cleanup, ["true"], start=False)
    net = unique("bk-net")
    ok(bk, "POST", "/networks", {"name": net})
    cleanup.networks.append(net)
    vol = unique("bk-vol")
    ok(bk, "POST", "/volumes", {"name": vol})
    cleanup.volumes.append(vol)
    keep = engine_container(engine, cleanup, ["sleep", "300"])

    result = ok(bk, "POST", "/system/prune", timeout=180)
    assert list(result) == ["containersDeleted", "imagesDeleted", "networksDeleted", "volumesDeleted",
                            "spaceReclaimed"]
    assert result["containersDeleted"] >= 1 and result["networksDeleted"] >= 1 and result["volumesDeleted"] >= 1
    assert result["imagesDeleted"] >= 0 and result["spaceReclaimed"] >= 0
    assert engine.get(f"/containers/{stopped}/json")[0] == 404
    assert engine.get(f"/networks/{net}")[0] == 404
    assert engine.get(f"/volumes/{vol}")[0] == 404
    assert engine.get(f"/containers/{keep}/json")[0] == 200
    assert engine.get("/images/busybox:latest/json")[0] == 200


@pytest.mark.parametrize("kinds, removed", [
    ("networks", {"network"}),
    ("volumes", {"volume"}),
    ("containers,volumes", {"container", "volume"}),
])
def test_prune_only_the_kinds_asked_for(bk, engine, cleanup, kinds, removed):
    stopped = engine_container(engine, cleanup, ["true"], start=False)
    net = unique("bk-net")
    ok(bk, "POST", "/networks", {"name": net})
    cleanup.networks.append(net)
    vol = unique("bk-vol")
    ok(bk, "POST", "/volumes", {"name": vol})
    cleanup.volumes.append(vol)

    result = ok(bk, "POST", f"/system/prune?kinds={kinds}", timeout=180)
    present = {
        "container": engine.get(f"/containers/{stopped}/json")[0] == 200,
        "network": engine.get(f"/networks/{net}")[0] == 200,
        "volume": engine.get(f"/volumes/{vol}")[0] == 200,
    }
    assert {k for k, there in present.items() if not there} == removed
    for kind in ("container", "network", "volume", "image"):
        if kind not in removed:
            assert result[f"{kind}sDeleted"] == 0, result


@pytest.mark.parametrize("query", ["kinds=", "kinds=images,", "kinds=everything", "kinds=containers,,volumes"])
def test_prune_refuses_unknown_kinds(bk, engine, cleanup, query):
    stopped = engine_container(engine, cleanup, ["true"], start=False)
    status, env = api(bk, "POST", f"/system/prune?{query}")
    assert status == 400 and "kinds" in env["message"], env
    assert engine.get(f"/containers/{stopped}/json")[0] == 200


def test_list_shows_the_members_of_each_network(bk, engine, cleanup):
    name = unique("bk-net")
    nid = ok(bk, "POST", "/networks", {"name": name})["id"]
    cleanup.networks.append(nid)
    cid = engine_container(engine, cleanup, ["sleep", "300"], name=unique())
    assert ok(bk, "POST", f"/networks/{nid}/connect", {"containerId": cid}) == {"connected": True}
    members = networks_by_id(bk)[nid]["containers"]
    assert list(members) == [cid]
    assert members[cid], members
