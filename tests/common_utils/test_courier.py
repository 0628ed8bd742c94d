"""The job-event client against a loopback job-event service (support.fake_service)."""
import atexit
import contextlib
import json
import logging
import math
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests
from urllib3.util.retry import Retry

import tarn_ox
from support.fake_service import FakeJobService, Reply
from tarn_ox.common_utils import courier

API_KEY = "tk-5f0c1e-secret"
CONFIG = {"project_name": "tests", "lr": 0.05, "objectives": ["logit_objective"], "type": "prototype"}
BATCH = "/events/job/record/batch"
BACKOFF = [0, 2, 4, 8, 16]  # waits before retries 1 to 5


def image(path, data=None, caption="tabby 0.91", priority=1):
    """A TarnFile-like record whose PNG bytes are on disk."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if data is not None else b"\x89PNG" + str(path).encode())
    return SimpleNamespace(path=str(path), content_type="IMAGE", caption=caption, priority=priority)


def record(content_type, data=None, priority=3):
    """A TarnData-like record."""
    return SimpleNamespace(content_type=content_type, data=data, priority=priority)


def same_json(a, b):
    """Equal values with keys in the same order."""
    return json.dumps(a) == json.dumps(b)


def number_record(step, value):
    return {"step": step, "payload": {"data": [{"name": "loss", "type": "NUMBER", "value": value, "priority": 3}]}}


@pytest.fixture(autouse=True)
def waits(monkeypatch):
    """The retry policy's waits, recorded instead of slept."""
    seen = []

    def sleep(self, response=None):
        after = self.get_retry_after(response) if response is not None else None
        seen.append(after if after is not None else self.get_backoff_time())

    monkeypatch.setattr(Retry, "sleep", sleep)
    return seen


@pytest.fixture
def service():
    with FakeJobService() as fake:
        yield fake


@pytest.fixture
def hooks(monkeypatch):
    """Exit hooks the clients register, kept here instead of running at process exit."""
    registered = []
    real = atexit.register

    def register(func, *args, **kwargs):
        if isinstance(getattr(func, "__self__", None), courier.TarnLogger):
            registered.append(func)
            return func
        return real(func, *args, **kwargs)

    monkeypatch.setattr(atexit, "register", register)
    yield registered
    for hook in registered:
        hook.__self__.thread_pool.shutdown(wait=True)
        hook.__self__.session.close()


@pytest.fixture
def connect(service, hooks, monkeypatch, in_tmp, caplog):
    """connect(slug=..., base_url=...) builds a client that talks to the fake service."""
    caplog.set_level(logging.INFO)

    def build(slug="acme", base_url=None, config=CONFIG):
        url = base_url or service.base_url
        settings = {"tarn_api_url_base": url}
        monkeypatch.setattr(courier, "get_env_value", lambda key, safe=True: settings.get(key))
        return courier.TarnLogger(API_KEY, slug, config)

    return build


@pytest.fixture
def timeouts(monkeypatch):
    """The time-out of every request the sessions send."""
    seen = []
    send = requests.Session.send

    def spy(self, request, **kwargs):
        seen.append(kwargs.get("timeout"))
        return send(self, request, **kwargs)

    monkeypatch.setattr(requests.Session, "send", spy)
    return seen


def lines(caplog):
    return [r.getMessage() for r in caplog.records]


def test_job_life_follows_the_protocol(connect, service, caplog, timeouts):
    client = connect()
    start = service.requests("POST", "/events/job/start")[0]
    assert start.path == "/api/events/job/start"
    assert same_json(start.json, {"config": CONFIG})
    assert start.headers["x-api-key"] == API_KEY
    assert start.headers["x-tarn-ox-version"] == tarn_ox.__version__
    assert start.headers["x-tarn-org-slug"] == "acme"
    assert start.headers["x-tarn-user-id"] == "test-user"
    assert start.headers["content-type"] == "application/json"
    assert "x-tarn-job-id" not in start.headers
    assert client.job_id == "job-1" and client.user_id == "test-user" and client.finished is False

    first = [image("tarn_files/prototype_1_0.png"), image("tarn_files/prototype_1_1.png")]
    chart = '{"mark": "bar"}'
    client.log(1, {"probs": {"tabby": 0.91}, "wandb_table": record("WANDB_TABLE"), "chart": record("VEGA", chart)},
               {"images": first})
    client.wait_for_completion()
    expected_first = {"step": 1, "payload": {"data": [
        {"name": "probs", "type": "NUMBER", "value": {"tabby": 0.91}, "priority": 3},
        {"name": "chart", "type": "VEGA", "value": chart, "priority": 3},
        {"name": "images", "type": "IMAGE", "value": {"key": "key-1", "caption": "tabby 0.91"}, "priority": 1},
        {"name": "images", "type": "IMAGE", "value": {"key": "key-2", "caption": "tabby 0.91"}, "priority": 1},
    ]}}
    assert [same_json(b, {"job_id": "job-1", "batch": [expected_first]}) for b in service.bodies(BATCH)] == [True]

    uploads = [{"job_id": "job-1", "step": 1, "entity_name": f"prototype_1_{i}.png", "content_type": "IMAGE/png"}
               for i in range(2)]
    assert same_json(service.bodies("/events/job/upload"), uploads)
    puts = service.requests("PUT")
    assert [(p.host, p.path, p.body) for p in puts] == [
        ("upload", f"/files/{i + 1}", Path(f.path).read_bytes()) for i, f in enumerate(first)]
    for put in puts:
        assert "x-api-key" not in put.headers and "content-type" not in put.headers
        assert put.headers["x-tarn-job-id"] == "job-1"

    for step in range(2, 10):
        client.log(step, {"loss": {"total": step}}, {})
    client.wait_for_completion()
    assert len(service.bodies(BATCH)) == 1  # steps 2 to 9 are only queued
    client.log(10, {"loss": {"total": 10}}, {})
    client.wait_for_completion()
    client.log(11, {"loss": {"total": 11}}, {})
    client.wait_for_completion()
    batches = [b["batch"] for b in service.bodies(BATCH)]
    assert len(batches) == 2
    assert sorted(r["step"] for r in batches[1]) == list(range(2, 11)) and batches[1][-1]["step"] == 10

    client.finish()
    batches = [b["batch"] for b in service.bodies(BATCH)]
    assert batches[2:] == [[number_record(11, {"total": 11})]]
    end = service.requests()[-1]
    assert end.path == "/api/events/job/end"
    assert same_json(end.json, {"job_id": "job-1", "error": False, "error_message": None})
    assert end.headers["x-tarn-job-id"] == "job-1" and end.headers["x-api-key"] == API_KEY
    for request in service.requests("POST")[1:]:
        assert request.headers["x-tarn-job-id"] == "job-1"
    assert client.finished is True

    sent = len(service.requests())
    client.finish()  # a second finish does nothing
    assert len(service.requests()) == sent
    with pytest.raises(RuntimeError):
        client.log(12, {"loss": {}}, {})

    assert timeouts and all(isinstance(t, tuple) and len(t) == 2 and all(0 < v < math.inf for v in t)
                            for t in timeouts)
    assert lines(caplog) == (["Run started. View the report at: https://reports.invalid/job-1"]
                             + ["Waiting for logging to complete..."] * 4 + ["Finishing..."])


@pytest.mark.parametrize("slug, suffix, path", [
    (None, "", "/api/events/job/start"),
    ("", "/", "/api//events/job/start"),
])
def test_no_slug_header_and_untrimmed_base_url(connect, service, slug, suffix, path):
    connect(slug=slug, base_url=service.base_url + suffix).finish()
    requests_seen = service.requests()
    assert requests_seen[0].path == path
    assert requests_seen[-1].path == path.replace("start", "end")
    assert all("x-tarn-org-slug" not in r.headers for r in requests_seen)


@pytest.mark.parametrize("path, as_list, entity_name, content_type", [
    ("tarn_files/run/proto_1_0.png", True, "proto_1_0.png", "IMAGE/png"),
    ("flat.png", False, "flat.png", "IMAGE/png"),
    ("tarn_files/noext", True, "noext", "IMAGE/noext"),
    ("dir.v2/name.final.jpeg", False, "name.final.jpeg", "IMAGE/jpeg"),
])
def test_upload_names_the_file(connect, service, path, as_list, entity_name, content_type):
    client = connect()
    file = image(path)
    client.log(3, {}, {"images": [file] if as_list else file})
    client.finish()
    (upload,) = service.bodies("/events/job/upload")
    assert (upload["entity_name"], upload["content_type"], upload["step"]) == (entity_name, content_type, 3)
    assert [p.body for p in service.requests("PUT")] == [Path(path).read_bytes()]
    entry = service.batched_records()[0]["payload"]["data"][0]
    assert entry == {"name": "images", "type": "IMAGE", "value": {"key": "key-1", "caption": "tabby 0.91"},
                     "priority": 1}


nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("data_log, entries, error", [
    ({"probs": {}}, [{"name": "probs", "type": "NUMBER", "value": {}, "priority": 3}], None),
    ({"table": record("WANDB_TABLE")}, None, None),
    ({"note": record("STRING", "hello", 2), "n": record("NUMBER", 5), "page": record("HTML", "<p>")},
     [{"name": "note", "type": "STRING", "value": "hello", "priority": 2},
      {"name": "n", "type": "NUMBER", "value": 5, "priority": 3}], None),
    # numbers that JSON cannot carry go as null, without costing the other values
    ({"loss": {"a": nan, "b": inf, "c": -inf, "d": 1.5}},
     [{"name": "loss", "type": "NUMBER", "value": {"a": None, "b": None, "c": None, "d": 1.5}, "priority": 3}], None),
    ({"loss": {"a": object()}}, None, "Object of type object is not JSON serializable"),
    ({"loss": [1, 2]}, None, "'list' object has no attribute 'content_type'"),
])
def test_step_entries(connect, service, caplog, data_log, entries, error):
    client = connect()
    client.log(1, data_log, {})
    client.wait_for_completion()
    client.log(2, {"loss": {"total": 0.5}}, {})  # a later step still goes out
    client.finish()
    expected = ([{"step": 1, "payload": {"data": entries}}] if entries else []) + [number_record(2, {"total": 0.5})]
    assert same_json(service.batched_records(), expected)
    errors = [line for line in lines(caplog) if line.startswith("Error logging to server: ")]
    assert errors == ([f"Error logging to server: {error}"] if error else [])


@pytest.mark.parametrize("method, path, reply, message", [
    ("POST", "/events/job/upload", Reply(400), "Failed to get upload URL. Response: <Response [400]>"),
    ("PUT", "", Reply(403), "Failed to upload file. Response: <Response [403]>"),
    ("POST", "/events/job/upload", Reply(json={"upload_url": "http://127.0.0.1:9/never"}), "'key'"),
])
def test_refused_upload_drops_the_step(connect, service, caplog, method, path, reply, message):
    client = connect()
    service.script(method, path, reply)
    client.log(10, {"loss": {"total": 1.0}}, {"images": [image("tarn_files/a.png"), image("tarn_files/b.png")]})
    client.wait_for_completion()
    client.finish()
    assert service.bodies(BATCH) == []
    assert len(service.bodies("/events/job/upload")) == 1  # the task stops at its first failure
    assert f"Error logging to server: {message}" in lines(caplog)
    assert API_KEY not in caplog.text


@pytest.mark.parametrize("replies, message, backoff", [
    ([Reply(400)], "Failed to upload batch log. Response: <Response [400]>", []),
    ([Reply(503)] * 6, "too many 503 error responses", BACKOFF),
    ([Reply(drop=True)] * 6, "Connection aborted", BACKOFF),
], ids=["refused", "retries-exhausted", "no-reply"])
def test_failed_batch_keeps_its_records(connect, service, caplog, waits, replies, message, backoff):
    client = connect()
    service.script("POST", BATCH, *replies)
    client.log(1, {"loss": {"total": 1}}, {})
    client.wait_for_completion()
    assert client.batch_payloads == [number_record(1, {"total": 1})]
    client.log(2, {"loss": {"total": 2}}, {})
    client.finish()
    bodies = service.bodies(BATCH)
    assert len(bodies) == len(replies) + 1
    assert bodies[-1]["batch"] == [number_record(1, {"total": 1}), number_record(2, {"total": 2})]
    errors = [line for line in lines(caplog) if line.startswith("Error logging to server: ")]
    assert len(errors) == 1 and message in errors[0]
    assert API_KEY not in caplog.text
    assert waits == backoff


def test_refused_batch_goes_back_behind_records_queued_meanwhile(connect, service):
    client = connect()
    service.script("POST", BATCH, Reply(400, delay=0.3))
    client.log(1, {"loss": {"total": 1}}, {})
    deadline = time.monotonic() + 5
    while not service.bodies(BATCH) and time.monotonic() < deadline:  # the batch is in flight
        time.sleep(0.005)
    client.log(2, {"loss": {"total": 2}}, {})
    client.wait_for_completion()
    assert [r["step"] for r in client.batch_payloads] == [2, 1]
    client.finish()
    assert [[r["step"] for r in b["batch"]] for b in service.bodies(BATCH)] == [[1], [2, 1]]


class Unreadable(list):
    """A queue whose records cannot be read."""

    def __iter__(self):
        raise OSError("unreadable queue")


def test_a_lock_that_suppresses_a_failed_take_leaves_the_batch_unset(connect, service):
    client = connect()
    client.batch_lock = contextlib.suppress(OSError)
    client.batch_payloads = Unreadable([number_record(1, {"total": 1})])
    with pytest.raises(UnboundLocalError, match="^cannot access local variable 'to_send' where it is not associated"):
        client.upload_log_batch()
    assert service.bodies(BATCH) == []


def test_finish_sends_records_of_tasks_still_running(connect, service):
    client = connect()
    service.script("PUT", "", Reply(delay=0.3))
    client.log(2, {"loss": {"total": 2}}, {"images": [image("tarn_files/slow.png")]})
    client.finish()  # no wait_for_completion first
    assert [r["step"] for r in service.batched_records()] == [2]
    assert service.requests()[-1].path.endswith("/events/job/end")


def test_refused_last_batch_leaves_the_client_open(connect, service):
    client = connect()
    client.log(2, {"loss": {"total": 2}}, {})
    service.script("POST", BATCH, Reply(422))
    with pytest.raises(courier.LoggingError, match=r"^Failed to upload batch log\. Response: <Response \[422\]>$"):
        client.finish()
    assert client.finished is False and service.bodies("/events/job/end") == []
    client.log(3, {"loss": {"total": 3}}, {})  # the pool still takes steps
    client.finish()
    assert [[r["step"] for r in b["batch"]] for b in service.bodies(BATCH)] == [[2], [2, 3]]
    assert client.finished is True


@pytest.mark.parametrize("replies, started, backoff", [
    *[([Reply(s), Reply(s)], True, [0, 2]) for s in (405, 429, 500, 502, 503, 504)],
    ([Reply(429, headers={"Retry-After": "3"})] * 2, True, [3, 3]),
    ([Reply(413, headers={"Retry-After": "1"})], True, [1]),
    *[([Reply(s)], False, []) for s in (400, 401, 403, 404, 413, 422)],
])
def test_retry_policy(connect, service, waits, replies, started, backoff):
    service.script("POST", "/events/job/start", *replies)
    if started:
        assert connect().job_id == "job-1"
    else:
        with pytest.raises(courier.LoggingError):
            connect()
    attempts = len(replies) + 1 if started else 1
    assert len(service.requests("POST", "/events/job/start")) == attempts
    assert waits == backoff


def test_retried_upload_resends_the_whole_file(connect, service):
    client = connect()
    service.script("PUT", "", Reply(503), Reply(502))
    file = image("tarn_files/big.png", data=bytes(range(256)) * 64)
    client.log(2, {}, {"images": [file]})
    client.finish()
    assert [p.body for p in service.requests("PUT")] == [Path(file.path).read_bytes()] * 3
    assert [r["step"] for r in service.batched_records()] == [2]


@pytest.mark.parametrize("start, end, raised, text, ends, ends_after_hook", [
    ([Reply(400)], [], courier.LoggingError, "Failed to start job. Response: <Response [400]>",
     [{"job_id": None, "error": True, "error_message": "Failed to start job: <Response [400]>"}], []),
    ([Reply(400)], [Reply(400)], Exception, "Failed to end job: <Response [400]>",
     [{"job_id": None, "error": True, "error_message": "Failed to start job: <Response [400]>"}],
     [{"job_id": None, "error": False, "error_message": None}]),
    ([Reply(503)] * 6, [], requests.exceptions.RetryError, None,
     [], [{"job_id": None, "error": False, "error_message": None}]),
    ([Reply(json={"job_id": "job-9"})], [], KeyError, "'report_url'",
     [], [{"job_id": "job-9", "error": False, "error_message": None}]),
    ([Reply(json={"job_id": 7, "report_url": "r"})], [], TypeError, None,
     [], [{"job_id": 7, "error": False, "error_message": None}]),
], ids=["refused", "refused-end-refused", "no-reply", "reply-lacks-report", "job-id-not-text"])
def test_failed_start(connect, service, hooks, caplog, start, end, raised, text, ends, ends_after_hook):
    service.script("POST", "/events/job/start", *start)
    service.script("POST", "/events/job/end", *end)
    with pytest.raises(raised) as caught:
        connect()
    assert type(caught.value) is raised
    if text is not None:
        assert str(caught.value) == text
    if raised is courier.LoggingError:
        assert caught.value.response.status_code == 400
    assert service.bodies("/events/job/end") == ends
    assert len(hooks) == 1
    hooks[0]()  # what runs at process exit
    assert service.bodies("/events/job/end") == ends + ends_after_hook
    for request in service.requests("POST", "/events/job/end"):
        job_id = request.json["job_id"]
        assert request.headers.get("x-tarn-job-id") == (None if job_id is None else str(job_id))
    if ends:
        assert "Failed with Failed to start job: <Response [400]>" in lines(caplog)
    assert API_KEY not in caplog.text and API_KEY not in str(caught.value)


@pytest.mark.parametrize("kwargs, line, body", [
    ({}, None, {"job_id": "job-1", "error": False, "error_message": None}),
    ({"error": True}, "Failed with None", {"job_id": "job-1", "error": True, "error_message": None}),
    ({"error": True, "error_message": "boom"}, "Failed with boom",
     {"job_id": "job-1", "error": True, "error_message": "boom"}),
])
def test_finish_reports_the_outcome(connect, service, caplog, kwargs, line, body):
    connect().finish(**kwargs)
    assert service.bodies("/events/job/end") == [body]
    failed = [x for x in lines(caplog) if x.startswith("Failed with")]
    assert failed == ([line] if line else [])
    assert service.bodies(BATCH) == []  # an empty queue sends no batch


@pytest.mark.parametrize("upload_url, keeps_key", [
    ("{upload}/files/x", False),
    ("http://localhost:{api_port}/files/x", False),
    ("http://127.0.0.1:{api_port}@127.0.0.1:{upload_port}/files/x", False),  # starts like the base URL
    ("HTTP://127.0.0.1:{api_port}/files/x", True),
])
def test_upload_sends_the_key_only_to_the_service_origin(connect, service, upload_url, keeps_key):
    client = connect()
    url = upload_url.format(upload=service.upload_base, api_port=service.api_base.rsplit(":", 1)[1],
                            upload_port=service.upload_base.rsplit(":", 1)[1])
    service.script("POST", "/events/job/upload", Reply(json={"upload_url": url, "key": "k-1"}))
    client.log(1, {}, {"images": [image("tarn_files/x.png")]})
    client.finish()
    (put,) = service.requests("PUT")
    assert ("x-api-key" in put.headers) == keeps_key
    assert put.headers["x-tarn-job-id"] == "job-1"
    assert service.batched_records()[0]["payload"]["data"][0]["value"]["key"] == "k-1"


@pytest.mark.parametrize("location, keeps_key", [
    ("{upload}/landing", False),
    ("{api}/api/landing", True),
])
def test_redirects_keep_the_key_on_the_service_origin(connect, service, location, keeps_key):
    client = connect()
    target = location.format(upload=service.upload_base, api=service.api_base)
    service.script("POST", BATCH, Reply(307, headers={"Location": target}))
    client.log(1, {"loss": {"total": 1}}, {})
    client.finish()
    (landed,) = service.requests("POST", "/landing")
    assert ("x-api-key" in landed.headers) == keeps_key
    assert landed.json["batch"] == [number_record(1, {"total": 1})]
    assert landed.headers["x-tarn-job-id"] == "job-1"


EXIT_SCRIPT = """
from tarn_ox.common_utils.courier import TarnLogger
client = TarnLogger({key!r}, None, {{"run": 1}})
client.log(2, {{"loss": {{"total": 0.5}}}}, {{}})
client.wait_for_completion()
{ending}
"""


@pytest.mark.parametrize("ending, end_replies, ends", [
    ("", [], [False]),
    ("client.finish()", [], [False]),
    ("try:\n    client.finish(True, 'stopped')\nexcept Exception as e:\n    print(e)", [Reply(400), Reply(400)],
     [True, False]),
], ids=["never-finished", "finished", "end-refused"])
def test_exit_hook(service, tmp_path, ending, end_replies, ends):
    service.script("POST", "/events/job/end", *end_replies)
    (tmp_path / ".env").write_text(f"tarn_api_url_base={service.base_url}\n")
    code = textwrap.dedent(EXIT_SCRIPT).format(key=API_KEY, ending=ending)
    package_root = str(Path(tarn_ox.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert [r["step"] for r in service.batched_records()] == [2]
    assert [b["error"] for b in service.bodies("/events/job/end")] == ends
    assert all(b["job_id"] == "job-1" for b in service.bodies("/events/job/end"))
    if len(ends) > 1:
        assert "Failed to end job: <Response [400]>" in done.stdout  # the caller's own finish
        assert "Failed to end job: <Response [400]>" in done.stderr  # the exit hook's, reported
    assert API_KEY not in done.stdout + done.stderr


def test_the_worker_reads_its_own_copy_of_the_callers_lists(connect, service, in_tmp):
    client = connect()
    files = [image(in_tmp / f"tarn_files/{k}.png") for k in range(20)]
    data = {"loss": {"a": 1.0}}
    client.log(1, data, {"images": files})
    files.clear()  # the caller goes on with its own list while the worker uploads
    data.clear()
    client.finish()
    (step,) = service.batched_records()
    assert len(step["payload"]["data"]) == 21


def test_interpreter_exit_with_daemon_threads_inside_package_calls(tmp_path):
    code = """
        import threading
        import numpy as np
        from tarn_ox.vision import plot_specs
        from tarn_ox.common_utils import utils

        rows = [{"target_class": "a", "output_class": "b", "entanglement": 0.5}]

        def busy():
            while True:
                plot_specs.entanglement_chart(rows)
                utils.normalise(np.ones((8, 8, 3)))

        for _ in range(8):
            threading.Thread(target=busy, daemon=True).start()
        print("started")
    """
    for _ in range(6):
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                timeout=120,
                                env={**os.environ, "PYTHONPATH": os.path.abspath(os.environ["PYTHONPATH"])})
        assert result.returncode == 0, result.stderr[-2000:]
