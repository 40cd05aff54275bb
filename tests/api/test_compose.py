"""Compose projects end to end: the store over HTTP, the runtime through the
docker CLI and a compose CLI plugin shim (tests/fakes/docker-cli-plugins,
over Debian's docker-compose v1) against the test Engine, build tasks and
the two compose event streams.

The server gets a PATH whose first entry holds `docker` -> /usr/bin/docker
(Debian's client, checked with the shim) and a DOCKER_CONFIG whose
cli-plugins/ holds the shim.
"""

import json
import os
import pathlib
import re
import shutil
import time
import uuid

import pytest
import requests

from conftest import ASAN, REPO, wait_until

SHIM = REPO / "tests" / "fakes" / "docker-cli-plugins" / "docker-compose"
DOCKER_CLI = "/usr/bin/docker"

WEB_COMMAND = "trap 'exit 0' TERM; echo web says hello; while :; do sleep 1; done"
APP_COMMAND = "trap 'exit 0' TERM; while :; do sleep 1; done"


# ---- helpers ---------------------------------------------------------------------


class Api:
    def __init__(self, srv):
        self.srv = srv

    def url(self, path):
        return self.srv.url("/api" + path)

    def call(self, method, path, body=None, raw=None, timeout=180, **kw):
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        resp = requests.request(method, self.url(path), data=data, timeout=timeout, **kw)
        assert resp.headers.get("Content-Type", "").startswith("application/json"), resp.text
        doc = resp.json()
        assert doc["code"] == resp.status_code
        return resp.status_code, doc

    def ok(self, method, path, body=None, **kw):
        status, doc = self.call(method, path, body, **kw)
        assert status == 200, doc
        assert doc["message"] == "success"
        return doc.get("data")


def sse_events(resp):
    """Yields (event, data) of a server-sent-event response."""
    name, data = None, None
    for raw in resp.iter_lines(decode_unicode=True):
        if raw is None:
            continue
        if raw == "":
            if name is not None:
                yield name, json.loads(data) if data else None
            name, data = None, None
        elif raw.startswith("event: "):
            name = raw[len("event: "):]
        elif raw.startswith("data: "):
            data = raw[len("data: "):]


def following_logs(project):
    """Whether the project's log command (docker-compose v1 under the shim)
    follows: its tailing threads have started beside the main one."""
    for pid in processes_matching("--project-name=" + project, "logs"):
        try:
            if "python" in os.readlink(f"/proc/{pid}/exe") and len(os.listdir(f"/proc/{pid}/task")) > 1:
                return True
        except OSError:
            pass
    return False


def processes_matching(*words):
    """Pids of live (not zombie) processes whose command line holds every word."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        args = [a.decode(errors="replace") for a in cmdline]
        if stat[stat.rfind(")") + 2:][:1] == "Z":
            continue
        if all(w in args for w in words):
            found.append(int(entry.name))
    return found


def compose_containers(engine, project):
    filters = json.dumps({"label": [f"com.docker.compose.project={project}"]})
    status, body = engine.get("/containers/json?all=1&filters=" + requests.utils.quote(filters))
    assert status == 200, body
    return body


@pytest.fixture
def compose_server(server, tmp_path):
    """Factory: a server with the shim installed (plugin=True), or without it."""

    def start(plugin=True, env=None, path_prefix=None):
        config = tmp_path / ("docker-config" if plugin else "docker-config-empty")
        (config / "cli-plugins").mkdir(parents=True, exist_ok=True)
        if plugin:
            shutil.copy(SHIM, config / "cli-plugins" / "docker-compose")
        bindir = tmp_path / "bin"
        bindir.mkdir(exist_ok=True)
        if not (bindir / "docker").exists():
            os.symlink(DOCKER_CLI, bindir / "docker")
        data = tmp_path / "data"
        full = {"BERTH_KEEPER_BASE_PATH": "/", "BERTH_KEEPER_DATA_DIR": str(data),
                "DOCKER_CONFIG": str(config)}
        full.update(env or {})
        return Api(server(full, path_prefix=path_prefix or [bindir])), data

    return start


def unique(prefix):
    return f"{prefix}{uuid.uuid4().hex[:8]}"


# ---- the store over HTTP (no compose command runs) --------------------------------


def test_projects_over_http(compose_server, tmp_path):
    api, data = compose_server()
    assert api.ok("GET", "/compose") == []

    yaml = "services:\n  web:\n    image: busybox\n"
    created = api.ok("POST", "/compose", {"name": "site", "yaml": yaml, "env": "A=1\n"})
    assert created["name"] == "site"
    assert created["primaryFile"] == "compose.yaml"
    assert created["files"] == [{"name": "compose.yaml", "content": yaml, "primary": True}]
    assert (data / "compose" / "site" / ".env").read_text() == "A=1\n"

    status, doc = api.call("POST", "/compose", {"name": "site", "yaml": yaml})
    assert (status, doc["message"]) == (500, "compose project already exists")
    assert "data" not in doc

    got = api.ok("GET", "/compose/site")
    assert got["yaml"] == yaml and got["env"] == "A=1\n"

    # Update: unknown names are created; a blank env removes .env.
    updated = api.ok("PUT", "/compose/site", {"name": "other", "yaml": yaml + "  db:\n    image: busybox\n"})
    assert "env" not in updated
    assert not (data / "compose" / "site" / ".env").exists()
    assert not (data / "compose" / "other").exists()
    api.ok("PUT", "/compose/fresh", {"yaml": yaml})

    # Import a directory.
    src = tmp_path / "stacks" / "imported"
    src.mkdir(parents=True)
    (src / "docker-compose.yml").write_text(yaml)
    (src / "compose.yml").write_text(yaml)
    imported = api.ok("POST", "/compose/import", {"path": str(src)})
    assert imported["name"] == "imported"
    assert imported["primaryFile"] == "compose.yml"

    status, doc = api.call("POST", "/compose", raw="{not json")
    assert status == 400
    status, doc = api.call("POST", "/compose", {"name": 5})
    assert status == 400 and "cannot unmarshal number" in doc["message"]

    status, doc = api.call("POST", "/compose/validate", {"yaml": "version: '3'\n"})
    assert (status, doc["message"]) == (400, "compose yaml must contain services")
    # null decodes to the empty record; the record is then judged as usual.
    status, doc = api.call("POST", "/compose/validate", raw="null")
    assert (status, doc["message"]) == (400, "compose yaml is required")
    valid = api.ok("POST", "/compose/validate", {"yaml": yaml + "  db:\n    image: busybox\n"})
    assert valid["valid"] is True and sorted(valid["services"]) == ["db", "web"]
    assert valid["message"] == "compose yaml is valid"

    status, doc = api.call("GET", "/compose/ghost")
    assert status == 500
    assert doc["message"] == f"open {data}/compose/ghost/compose.yaml: no such file or directory"

    # Names that could leave the compose root never reach the file system.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "compose.yaml").write_text(yaml)
    for name in ["%2E%2E", "a%20b", ".%2E%2Foutside", "%2E%2E%2Foutside", "..", "../outside"]:
        for method in ("PUT", "DELETE"):
            status, doc = api.call(method, "/compose/" + name, {"yaml": yaml})
            # The server refuses dot segments, no route matches, or the
            # store refuses the name.
            assert (status, doc["message"]) in [(500, "invalid compose project name"), (404, "not found"),
                                                (400, "malformed request target")], name
            if name == "a%20b":
                assert status == 500, name
    assert (outside / "compose.yaml").read_text() == yaml
    assert sorted(p.name for p in (data / "compose").iterdir()) == ["fresh", "imported", "site"]

    status, doc = api.call("POST", "/compose/site/build/stop")
    assert (status, doc["message"]) == (404, "build task not found")
    status, doc = api.call("GET", "/compose/site/build/stream?taskId=nope")
    assert (status, doc["message"]) == (404, "build task not found")


def test_log_stream_of_unknown_project_is_one_error_event(compose_server):
    api, data = compose_server()
    resp = requests.get(api.url("/compose/ghost/logs/stream"), stream=True, timeout=30)
    assert resp.status_code == 200
    assert resp.headers["Content-Type"] == "text/event-stream"
    assert resp.headers["X-Accel-Buffering"] == "no"
    events = list(sse_events(resp))
    assert events == [("error", {"message": f"open {data}/compose/ghost/compose.yaml: no such file or directory"})]


def test_missing_plugin_and_missing_docker(compose_server, tmp_path):
    api, _ = compose_server(plugin=False)
    api.ok("POST", "/compose", {"name": "web", "yaml": "services:\n  web:\n    image: busybox\n"})
    for method, path in [("POST", "/compose/web/start"), ("POST", "/compose/web/stop"),
                         ("POST", "/compose/web/restart?recreate=true"), ("GET", "/compose/web/logs")]:
        status, doc = api.call(method, path)
        assert (status, doc["message"]) == (500, "docker compose plugin is not available"), path
    [project] = api.ok("GET", "/compose")
    assert project["status"] == "error"
    assert project["statusMessage"] == "docker compose plugin is not available"

    with requests.get(api.url("/compose/web/logs/stream"), stream=True, timeout=30) as resp:
        events = list(sse_events(resp))
    assert events[-1][0] == "error"
    assert re.fullmatch(r"exit status \d+", events[-1][1]["message"]), events
    complaints = [d["line"] for e, d in events if e == "line"]
    assert complaints and all(d["stream"] == "stderr" for e, d in events if e == "line")
    assert any("docker" in line for line in complaints), complaints

    task = api.ok("POST", "/compose/web/build")
    with requests.get(api.url(f"/compose/web/build/stream?taskId={task['id']}"), stream=True, timeout=30) as resp:
        statuses = [d for e, d in sse_events(resp) if e == "status"]
    assert statuses[-1]["status"] == "failed"
    assert re.fullmatch(r"exit status \d+", statuses[-1]["error"]), statuses

    empty = tmp_path / "empty-bin"
    empty.mkdir()
    api2, _ = compose_server(env={"PATH": str(empty)})
    api2.ok("PUT", "/compose/web", {"yaml": "services:\n  web:\n    image: busybox\n"})
    status, doc = api2.call("POST", "/compose/web/start")
    assert (status, doc["message"]) == (500, "docker CLI is not available")


# ---- the whole life of a project on the test Engine ---------------------------------


@pytest.fixture
def project_cleanup(engine):
    """Takes down what a test left on the Engine (containers, network, built images)."""
    names = []
    yield names
    for name in names:
        for c in compose_containers(engine, name):
            engine.request("DELETE", f"/containers/{c['Id']}?force=1&v=1")
        engine.request("DELETE", f"/networks/{name}_default")
        engine.request("DELETE", f"/images/{name}_app?force=1")


def test_project_life_on_the_engine(compose_server, engine, tmp_path, project_cleanup):
    api, data = compose_server()
    name = unique("bkc")
    project_cleanup.append(name)
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    (app_dir / "Dockerfile").write_text("FROM busybox\nRUN echo built-by-berth-keeper > /built\n")
    yaml = (
        "services:\n"
        "  web:\n"
        "    image: busybox\n"
        f"    command: [\"sh\", \"-c\", {json.dumps(WEB_COMMAND)}]\n"
        "  app:\n"
        f"    build: {json.dumps(str(app_dir))}\n"
        f"    command: [\"sh\", \"-c\", {json.dumps(APP_COMMAND)}]\n"
    )
    api.ok("POST", "/compose", {"name": name, "yaml": yaml})

    # Build as a task and follow it to the end.
    task = api.ok("POST", f"/compose/{name}/build")
    assert task["status"] == "running" and task["id"].startswith(name + "-")
    with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                      timeout=300) as resp:
        assert resp.status_code == 200
        events = list(sse_events(resp))
    statuses = [d for e, d in events if e == "status"]
    lines = [d for e, d in events if e == "line"]
    assert statuses[-1]["status"] == "succeeded", lines
    assert statuses[-1]["finishedAt"]
    assert [d["sequence"] for d in lines] == list(range(1, len(lines) + 1))
    assert any("built-by-berth-keeper" in d["line"] for d in lines)

    # Following a finished task: one status, then every kept line.
    with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                      timeout=30) as resp:
        again = list(sse_events(resp))
    assert again[0] == ("status", statuses[-1])
    assert [d for e, d in again[1:]] == lines
    assert api.ok("POST", f"/compose/{name}/build/stop?taskId={task['id']}")["status"] == "succeeded"

    # Start: both services run.
    started = api.ok("POST", f"/compose/{name}/start")
    assert started["exitCode"] == 0

    def listed():
        [p] = [p for p in api.ok("GET", "/compose") if p["name"] == name]
        return p

    project = listed()
    assert project["status"] == "running", project
    services = {s["name"]: s for s in project["services"]}
    assert set(services) == {"web", "app"}
    assert all(s["status"] == "running" and s["containerId"] for s in services.values())
    assert services["web"]["image"] == "busybox"

    # Logs, whole and followed.
    logs = wait_until(lambda: (lambda d: "web says hello" in d["stdout"] and d)(
        api.ok("GET", f"/compose/{name}/logs?service=web&tail=50")), timeout=20, what="web's log line")
    assert logs["exitCode"] == 0

    with requests.get(api.url(f"/compose/{name}/logs/stream?service=web"), stream=True, timeout=30) as resp:
        for event, payload in sse_events(resp):
            assert event == "line", payload
            assert payload["stream"] in ("stdout", "stderr") and payload["timestamp"]
            if "web says hello" in payload["line"]:
                break
    wait_until(lambda: not processes_matching("--project-name=" + name, "logs"), timeout=1.0,
               what="the followed log command to end after the client left")

    # A silent service: closing the stream still ends the command at once.
    resp = requests.get(api.url(f"/compose/{name}/logs/stream?service=app&tail=0"), stream=True, timeout=30)
    assert resp.status_code == 200
    wait_until(lambda: following_logs(name), timeout=20, what="the log command to follow the service")
    resp.close()
    closed = time.monotonic()
    wait_until(lambda: not processes_matching("--project-name=" + name, "logs"), timeout=1.0,
               what="the silent log command to be killed after the client left")
    assert time.monotonic() - closed < 1.0

    # Stop: every service exited.
    assert api.ok("POST", f"/compose/{name}/stop")["exitCode"] == 0
    project = listed()
    assert project["status"] == "exited", project
    assert {s["status"] for s in project["services"]} == {"exited"}

    # Delete: containers and folder gone.
    result = api.ok("DELETE", f"/compose/{name}?deleteVolumes=true")
    assert result["exitCode"] == 0
    assert compose_containers(engine, name) == []
    assert not (data / "compose" / name).exists()
    assert all(p["name"] != name for p in api.ok("GET", "/compose"))


def test_stopping_a_build(compose_server, engine, tmp_path, project_cleanup):
    api, _ = compose_server()
    name = unique("bkb")
    project_cleanup.append(name)
    app_dir = tmp_path / "slow"
    app_dir.mkdir()
    (app_dir / "Dockerfile").write_text("FROM busybox\nRUN echo slow-build-started && sleep 60\n")
    yaml = f"services:\n  app:\n    build: {json.dumps(str(app_dir))}\n"
    api.ok("POST", "/compose", {"name": name, "yaml": yaml})
    task = api.ok("POST", f"/compose/{name}/build")

    def started():
        with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                          timeout=60) as resp:
            for event, payload in sse_events(resp):
                if event == "line" and "slow-build-started" in payload["line"]:
                    return True
        return False

    assert started()
    stopped = api.ok("POST", f"/compose/{name}/build/stop?taskId={task['id']}")
    assert stopped["id"] == task["id"]
    with requests.get(api.url(f"/compose/{name}/build/stream?taskId={task['id']}"), stream=True,
                      timeout=30) as resp:
        final = [d for e, d in sse_events(resp) if e == "status"][-1]
    assert final["status"] == "canceled"
    assert final["error"] and final["finishedAt"]
    assert not processes_matching("--project-name=" + name, "build")


# ---- bounded checks, all-or-nothing writes, deletes that finish ---------------------


def test_validate_survives_hostile_yaml(compose_server):
    api, _ = compose_server(plugin=False)
    # Linear work answers within a second or two; the sanitizer's build runs several
    # times slower on a shared machine. An expansion of the aliases would take hours.
    budget = 8 if ASAN else 2
    # An alias inside its own anchor.
    status, doc = api.call("POST", "/compose/validate",
                           {"yaml": "services:\n  s: &a\n    image: busybox\n    x: *a\n"})
    assert (status, doc["message"]) == (400, 'yaml: line 4: anchor "a" value contains itself')
    # Billion laughs: seven levels of aliases, under a kilobyte.
    text = 'a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]\n'
    for prev, cur in zip("abcdefg", "bcdefgh"):
        text += f"{cur}: &{cur} [" + ",".join([f"*{prev}"] * 9) + "]\n"
    text += "services:\n  s:\n    image: busybox\n    x: *h\n"
    start = time.monotonic()
    status, doc = api.call("POST", "/compose/validate", {"yaml": text})
    assert time.monotonic() - start < budget
    assert (status, doc["message"]) == (400, "yaml: document contains excessive aliasing")
    # The largest text accepted, made of as many nodes as it can hold, answers in time.
    big = "services:\n  s:\n    image: busybox\n    x: [" + ",".join(["1"] * 500000) + "]\n"
    big = big[: (1 << 20) - 8] + "1]\n" if len(big) > (1 << 20) else big
    start = time.monotonic()
    status, doc = api.call("POST", "/compose/validate", {"yaml": big})
    assert time.monotonic() - start < budget, doc
    assert (status, doc["message"]) == (400, "yaml: document contains excessive aliasing")
    # The server is still there, and the same texts are refused by a create, which writes nothing.
    status, doc = api.call("POST", "/compose", {"name": "loop", "yaml": "services:\n  s: &a\n    x: *a\n"})
    assert status == 500 and "contains itself" in doc["message"]
    assert api.ok("GET", "/compose") == []


def test_update_with_files_is_the_whole_set(compose_server):
    api, data = compose_server(plugin=False)
    yaml = "services:\n  web:\n    image: busybox\n"
    api.ok("POST", "/compose", {"name": "web", "files": [
        {"name": "compose.yaml", "content": yaml, "primary": True},
        {"name": "old.yml", "content": yaml}, {"name": "keep.yml", "content": yaml}]})
    (data / "compose" / "web" / "notes.txt").write_text("mine")
    p = api.ok("PUT", "/compose/web", {"files": [
        {"name": "stack.yml", "content": yaml, "primary": True}, {"name": "keep.yml", "content": "x: 1\n"}]})
    assert p["primaryFile"] == "stack.yml"
    assert [(f["name"], f.get("primary", False)) for f in p["files"]] == [("stack.yml", True), ("keep.yml", False)]
    assert sorted(f.name for f in (data / "compose" / "web").iterdir()) == [
        ".primary", "keep.yml", "notes.txt", "stack.yml"]
    got = api.ok("GET", "/compose/web")
    assert got["primaryFile"] == "stack.yml" and got["yaml"] == yaml


def test_links_planted_in_a_project_folder_are_never_followed(compose_server, tmp_path):
    """A container that mounts its own project folder can plant links in it."""
    api, data = compose_server()
    yaml = "services:\n  web:\n    image: busybox\n"
    secret = tmp_path / "shadow"
    secret.write_text("root:$6$secret-hash:19000::::::\n")
    api.ok("POST", "/compose", {"name": "p1", "yaml": yaml, "env": "A=1\n"})
    folder = data / "compose" / "p1"
    (folder / "leak.yml").symlink_to(secret)
    (folder / ".env").unlink()
    (folder / ".env").symlink_to(secret)

    got = api.ok("GET", "/compose/p1")
    listed = api.ok("GET", "/compose")
    assert "secret-hash" not in json.dumps(got) + json.dumps(listed)
    assert [f["name"] for f in got["files"]] == ["compose.yaml"]

    # The compose tool would read them by path: running is refused, saying why.
    status, doc = api.call("POST", "/compose/p1/start")
    assert status in (400, 500) and doc["message"] == "compose project p1: .env is a symbolic link, which is not followed"

    # A write replaces the links themselves; what they pointed at is untouched.
    api.ok("PUT", "/compose/p1", {"env": "B=2\n", "files": [
        {"name": "compose.yaml", "content": yaml, "primary": True}, {"name": "leak.yml", "content": yaml}]})
    assert secret.read_text() == "root:$6$secret-hash:19000::::::\n"
    assert not (folder / "leak.yml").is_symlink() and not (folder / ".env").is_symlink()
    assert (folder / ".env").read_text() == "B=2\n"

    # A project folder that is itself a link is no project.
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "compose.yaml").write_text(yaml)
    (data / "compose" / "p2").symlink_to(tmp_path / "elsewhere")
    status, doc = api.call("GET", "/compose/p2")
    assert status != 200 and "symbolic link" in doc["message"]
    assert "p2" not in [p["name"] for p in api.ok("GET", "/compose")]


def test_delete_without_the_plugin_when_nothing_runs(compose_server):
    api, data = compose_server(plugin=False)
    name = unique("bkdel")
    api.ok("POST", "/compose", {"name": name, "yaml": "services:\n  web:\n    image: busybox\n"})
    result = api.ok("DELETE", f"/compose/{name}")
    assert result["exitCode"] != 0  # what down said
    assert not (data / "compose" / name).exists()
    status, doc = api.call("GET", f"/compose/{name}")
    assert status == 500


def test_a_project_named_like_an_option_is_never_an_option(compose_server, project_cleanup):
    # "--version" is a valid project name; the tool must get it as the
    # project's name, never as an option that ends it with success.
    api, _ = compose_server()
    name = "--version"
    project_cleanup.append(name)
    api.ok("POST", "/compose", {"name": name, "yaml": "services:\n  web:\n    image: busybox\n"})
    status, doc = api.call("POST", f"/compose/{name}/start")
    text = json.dumps(doc)
    assert "Compose version" not in text and "docker-compose version" not in text, text
    # The tool took it as the name: it ran the project, or refused the name.
    data = doc.get("data") or {}
    ran = status == 200 and data.get("exitCode") == 0 and f"{name}_default" in data.get("stderr", "")
    refused = "project name" in text.lower()
    assert ran or refused, text
    api.ok("DELETE", f"/compose/{name}")


def test_delete_refused_by_the_cli_keeps_a_running_project(compose_server, engine, project_cleanup):
    api, data = compose_server(plugin=False)
    name = unique("bkdel")
    api.ok("POST", "/compose", {"name": name, "yaml": "services:\n  web:\n    image: busybox\n"})
    # A container the compose tool would have made for the project.
    status, created = engine.request("POST", f"/containers/create?name={name}-web-1", {
        "Image": "busybox:latest", "Cmd": ["sleep", "300"],
        "Labels": {"com.docker.compose.project": name}})
    assert status == 201, created
    try:
        status, doc = api.call("DELETE", f"/compose/{name}")
        assert status == 500
        assert doc["message"].startswith("docker compose plugin is not available; still present: container "
                                          f"{name}-web-1 (created)"), doc
        assert (data / "compose" / name / "compose.yaml").exists()
    finally:
        engine.request("DELETE", f"/containers/{created['Id']}?force=1")
    api.ok("DELETE", f"/compose/{name}")
    assert not (data / "compose" / name).exists()


# ---- actions as streamed tasks ----------------------------------------------------

# "up" waits for base to turn healthy (two seconds and more) before it creates
# web: it prints lines long before it ends.
SLOW_UP_YAML = (
    "services:\n"
    "  base:\n"
    "    image: busybox\n"
    "    command: [\"sh\", \"-c\", \"sleep 2; touch /tmp/ready; trap 'exit 0' TERM; while :; do sleep 1; done\"]\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"test\", \"-f\", \"/tmp/ready\"]\n"
    "      interval: 1s\n"
    "      timeout: 2s\n"
    "      retries: 60\n"
    "  web:\n"
    "    image: busybox\n"
    f"    command: [\"sh\", \"-c\", {json.dumps(WEB_COMMAND)}]\n"
    "    depends_on:\n"
    "      base:\n"
    "        condition: service_healthy\n"
)


def start_action(api, name, action):
    return api.ok("POST", f"/compose/{name}/actions", {"action": action})


def follow_action(api, name, task_id=None, timeout=300):
    """Every event of an action's stream, each with the time it arrived."""
    query = f"?taskId={task_id}" if task_id else ""
    with requests.get(api.url(f"/compose/{name}/actions/stream{query}"), stream=True, timeout=timeout) as resp:
        assert resp.status_code == 200, resp.text
        assert resp.headers["Content-Type"].startswith("text/event-stream")
        return [(event, data, time.monotonic()) for event, data in sse_events(resp)]


def final_status(events):
    event, data, _ = events[-1]
    assert event == "status", events[-1]
    assert data["status"] != "running"
    return data


def test_actions_stream_their_output_while_they_run(compose_server, engine, project_cleanup):
    api, data = compose_server()
    name = unique("bka")
    project_cleanup.append(name)
    api.ok("POST", "/compose", {"name": name, "yaml": SLOW_UP_YAML})

    task = start_action(api, name, "up")
    assert task["status"] == "running" and task["action"] == "up" and task["projectName"] == name
    assert task["id"].startswith(name + "-")

    # One action of a project at a time: the up is still waiting for base.
    status, doc = api.call("POST", f"/compose/{name}/actions", {"action": "restart"})
    assert status == 409 and doc["message"] == f"compose project {name} is busy: up is still running", doc

    events = follow_action(api, name, task["id"])
    final = final_status(events)
    lines = [d for e, d, _ in events if e == "line"]
    assert final["status"] == "succeeded", lines
    assert final["id"] == task["id"] and final["action"] == "up" and final["finishedAt"]
    assert "error" not in final
    assert [d["sequence"] for d in lines] == list(range(1, len(lines) + 1))
    assert all(d["taskId"] == task["id"] and d["stream"] in ("stdout", "stderr") and d["timestamp"] for d in lines)
    assert any(f"{name}_base_1" in d["line"] for d in lines), lines
    assert final["eventCount"] == len(lines)

    # Lines came while the up still ran: the status sent after the first line
    # said "running", and the end came later.
    first_line = next(i for i, (e, _, _) in enumerate(events) if e == "line")
    next_status = next(d for e, d, _ in events[first_line:] if e == "status")
    assert next_status["status"] == "running", events[:first_line + 2]
    assert events[-1][2] > events[first_line][2]

    # The containers run.
    [project] = [p for p in api.ok("GET", "/compose") if p["name"] == name]
    assert project["status"] == "running", project
    assert {s["name"] for s in project["services"]} == {"base", "web"}

    # Following the finished action again (without an id: the project's
    # newest) gives every kept line, then its final status.
    again = follow_action(api, name)
    assert [d for e, d, _ in again[:-1]] == lines
    assert again[-1][:2] == ("status", final)
    assert api.ok("POST", f"/compose/{name}/actions/stop?taskId={task['id']}")["status"] == "succeeded"

    # The synchronous endpoints answer as before: the whole output at the end.
    for path in ("start", "restart", "stop"):
        result = api.ok("POST", f"/compose/{name}/{path}", timeout=180)
        assert set(result) == {"stdout", "stderr", "exitCode"} and result["exitCode"] == 0, (path, result)
    [project] = [p for p in api.ok("GET", "/compose") if p["name"] == name]
    assert project["status"] == "exited", project

    # Down removes the containers and keeps the project's files.
    down = start_action(api, name, "down")
    final = final_status(follow_action(api, name, down["id"]))
    assert final["status"] == "succeeded" and final["action"] == "down", final
    assert compose_containers(engine, name) == []
    assert (data / "compose" / name / "compose.yaml").exists()


def test_pull_action(compose_server, engine, project_cleanup):
    registry = os.environ.get("BK_TEST_REGISTRY")
    if not registry:
        pytest.fail("BK_TEST_REGISTRY is not set: run scripts/test-engine start and eval its env")
    api, _ = compose_server()
    name = unique("bkp")
    project_cleanup.append(name)
    image = f"{registry}/bk-test/layered:latest"
    engine.request("DELETE", "/images/" + requests.utils.quote(image, safe="") + "?force=1")
    yaml = f"services:\n  app:\n    image: {image}\n"
    api.ok("POST", "/compose", {"name": name, "yaml": yaml})

    task = start_action(api, name, "pull")
    assert task["action"] == "pull"
    final = final_status(follow_action(api, name, task["id"]))
    assert final["status"] == "succeeded", final
    status, _ = engine.get("/images/" + requests.utils.quote(image, safe="") + "/json")
    assert status == 200

    # A tag the registry does not have: the action fails, with the tool's complaint among its lines.
    api.ok("PUT", f"/compose/{name}", {"yaml": f"services:\n  app:\n    image: {registry}/bk-test/missing:1.0\n"})
    task = start_action(api, name, "pull")
    events = follow_action(api, name, task["id"])
    final = final_status(events)
    assert final["status"] == "failed" and final["error"], final
    assert any(d["stream"] == "stderr" for e, d, _ in events if e == "line"), events


@pytest.mark.parametrize("body,message", [
    ({"action": "build"}, 'unknown compose action "build": use up, down, stop, restart, recreate or pull'),
    ({"action": "UP"}, 'unknown compose action "UP": use up, down, stop, restart, recreate or pull'),
    ({"action": "up -d; rm -rf /"}, 'unknown compose action "up -d; rm -rf /": use up, down, stop, restart, '
                                    'recreate or pull'),
    ({}, 'unknown compose action "": use up, down, stop, restart, recreate or pull'),
    ({"action": ["up"]}, None),
    ("up", None),
    (None, "request body is empty"),
])
def test_refused_action_requests(compose_server, body, message):
    api, data = compose_server()
    api.ok("POST", "/compose", {"name": "web", "yaml": "services:\n  web:\n    image: busybox\n"})
    status, doc = api.call("POST", "/compose/web/actions", body)
    assert status == 400, doc
    if message:
        assert doc["message"] == message
    # Nothing ran: there is no action to follow.
    status, doc = api.call("GET", "/compose/web/actions/stream")
    assert status == 404 and doc["message"] == "compose action not found"


def test_actions_refused_before_the_tool_runs(compose_server, tmp_path):
    api, data = compose_server()
    yaml = "services:\n  web:\n    image: busybox\n"
    status, doc = api.call("POST", "/compose/ghost/actions", {"action": "up"})
    assert status == 500 and "no such file or directory" in doc["message"], doc
    for bad in ("a%2Bb", "a%3Bb", "a%20b"):
        status, doc = api.call("POST", f"/compose/{bad}/actions", {"action": "up"})
        assert status == 500 and doc["message"] == "invalid compose project name", (bad, doc)

    # The same check of links as the synchronous actions.
    api.ok("POST", "/compose", {"name": "p1", "yaml": yaml})
    secret = tmp_path / "shadow"
    secret.write_text("secret\n")
    (data / "compose" / "p1" / ".env").symlink_to(secret)
    status, doc = api.call("POST", "/compose/p1/actions", {"action": "up"})
    assert status == 500 and doc["message"] == "compose project p1: .env is a symbolic link, which is not followed"

    # Ids of another project, and unknown ids, are not found.
    (data / "compose" / "p1" / ".env").unlink()
    api.ok("POST", "/compose", {"name": "p2", "yaml": yaml})
    task = start_action(api, "p1", "stop")
    for method, path in [("GET", f"/compose/p2/actions/stream?taskId={task['id']}"),
                         ("POST", f"/compose/p2/actions/stop?taskId={task['id']}"),
                         ("GET", "/compose/p1/actions/stream?taskId=p1-1"),
                         ("POST", "/compose/p2/actions/stop")]:
        status, doc = api.call(method, path)
        assert status == 404 and doc["message"] == "compose action not found", (path, doc)
    final = final_status(follow_action(api, "p1", task["id"], timeout=60))
    assert final["status"] == "succeeded", final


def test_stopping_an_action(compose_server, engine, project_cleanup):
    api, _ = compose_server()
    name = unique("bks")
    project_cleanup.append(name)
    api.ok("POST", "/compose", {"name": name, "yaml": SLOW_UP_YAML})
    task = start_action(api, name, "up")

    # Stopped while it waits for base to turn healthy: the command is killed,
    # the task ends "canceled". (Base's create and start are done by then; a
    # kill while the Engine still creates it could leave its network busy for
    # the down below.)
    with requests.get(api.url(f"/compose/{name}/actions/stream?taskId={task['id']}"), stream=True,
                      timeout=60) as resp:
        for event, payload in sse_events(resp):
            if event == "line" and f"{name}_base_1" in payload["line"] and payload["line"].rstrip().endswith("done"):
                break
    stopped = api.ok("POST", f"/compose/{name}/actions/stop")  # without an id: the project's newest
    assert stopped["id"] == task["id"]
    final = final_status(follow_action(api, name, task["id"], timeout=60))
    assert final["status"] == "canceled" and final["error"] and final["finishedAt"], final
    wait_until(lambda: not processes_matching("--project-name=" + name, "up"), timeout=10, what="the killed up to be gone")

    # The project is free again.
    down = start_action(api, name, "down")
    events = follow_action(api, name, down["id"])
    assert final_status(events)["status"] == "succeeded", [d["line"] for e, d, _ in events if e == "line"]
    assert compose_containers(engine, name) == []
