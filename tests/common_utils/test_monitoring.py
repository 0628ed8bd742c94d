import pytest

from support.fresh_python import run_json
from tarn_ox.common_utils import monitoring


class Client:
    """Records the calls a hook makes to the error-reporting client."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


@pytest.fixture
def client(monkeypatch):
    recorder = Client()
    monkeypatch.setattr(monitoring, "sentry_sdk", recorder)
    return recorder


class Custom(RuntimeError):
    pass


ERROR = Custom("boom")

HOOK_CALLS = [
    (lambda: monitoring.set_user("u-1"), ("set_user", ({"id": "u-1"},), {})),
    (lambda: monitoring.set_job_context(job_id="j-1"), ("set_context", ("job", {"id": "j-1"}), {})),
    (lambda: monitoring.set_tag("mode", "pt"), ("set_tag", ("mode", "pt"), {})),
    (lambda: monitoring.set_tag(key="colour", value="red"), ("set_tag", ("colour", "red"), {})),
    (lambda: monitoring.capture_exception(ERROR), ("capture_exception", (ERROR,), {})),
    (lambda: monitoring.capture_message("hello"), ("capture_message", ("hello",), {"level": "info"})),
    (lambda: monitoring.capture_message("hello", level="error"), ("capture_message", ("hello",), {"level": "error"})),
    (lambda: monitoring.drain(), ("flush", (), {})),
]


def test_development_build_starts_nothing():
    assert monitoring.IS_PRODUCTION is False
    assert monitoring.Tag.__args__ == ("mode", "modality")


@pytest.mark.parametrize("call, _", HOOK_CALLS)
def test_hooks_are_inert_in_a_development_build(client, call, _):
    assert call() is None
    assert client.calls == []


@pytest.mark.parametrize("call, expected", HOOK_CALLS)
def test_hooks_forward_one_call_in_a_production_build(client, monkeypatch, call, expected):
    monkeypatch.setattr(monitoring, "IS_PRODUCTION", True)  # read at every call
    assert call() is None
    assert client.calls == [expected]


@pytest.mark.parametrize("production", [False, True])
@pytest.mark.parametrize("call, argument, got", [
    (lambda: monitoring.set_user(None), "user_id", "NoneType"),
    (lambda: monitoring.set_user(7), "user_id", "int"),
    (lambda: monitoring.set_job_context(b"j"), "job_id", "bytes"),
    (lambda: monitoring.set_tag("mode", 3), "value", "int"),
    (lambda: monitoring.capture_message(None), "message", "NoneType"),
    (lambda: monitoring.capture_message("m", None), "level", "NoneType"),
])
def test_text_parameters_are_checked_in_both_builds(client, monkeypatch, production, call, argument, got):
    monkeypatch.setattr(monitoring, "IS_PRODUCTION", production)
    with pytest.raises(TypeError, match=f'type of argument "{argument}" must be str; got {got} instead'):
        call()
    assert client.calls == []


@pytest.mark.parametrize("value", [None, "boom", ValueError, SystemExit(1), KeyboardInterrupt()])
def test_capture_exception_accepts_only_exception_instances(client, value):
    with pytest.raises(TypeError, match='type of argument "exception" must be Exception; got '):
        monitoring.capture_exception(value)


@pytest.mark.parametrize("call, message", [
    (lambda: monitoring.drain(1), "takes 0 positional arguments but 1 was given"),
    (lambda: monitoring.set_user(), "missing 1 required positional argument: 'user_id'"),
    (lambda: monitoring.set_tag("mode"), "missing 1 required positional argument: 'value'"),
    (lambda: monitoring.capture_message("m", "info", "x"), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: monitoring.set_job_context(id="j"), "got an unexpected keyword argument 'id'"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# In a fresh process: substitute the package version, wrap the client's start so that it keeps
# every event in memory, and report what reached the client.
PRODUCTION_RUN = """
    import json
    import sentry_sdk
    from sentry_sdk.transport import Transport
    import tarn_ox
    tarn_ox.__version__ = VERSION

    class Memory(Transport):
        envelopes = []
        def capture_envelope(self, envelope):
            Memory.envelopes.append(envelope)
        def flush(self, timeout=None, callback=None):
            pass

    starts = []
    real_init = sentry_sdk.init
    def init(*args, **kwargs):
        starts.append([list(args), kwargs])
        return real_init(*args, transport=Memory(), default_integrations=False, **kwargs)
    sentry_sdk.init = init

    from tarn_ox.common_utils import monitoring
    monitoring.set_user("u-1")
    monitoring.set_job_context("j-1")
    monitoring.set_tag("mode", "pt")
    monitoring.capture_message("hello")
    try:
        raise KeyError("boom")
    except KeyError as e:
        monitoring.capture_exception(e)
    monitoring.drain()
    events = [item.payload.json for env in Memory.envelopes for item in env.items if item.type == "event"]
    print(json.dumps({
        "production": monitoring.IS_PRODUCTION,
        "starts": starts,
        "events": [{"release": e.get("release"), "user": e.get("user"), "tags": e.get("tags"),
                    "job": e.get("contexts", {}).get("job"), "level": e.get("level"),
                    "message": e.get("message"),
                    "exception": [v["type"] for v in e.get("exception", {}).get("values", [])]}
                   for e in events],
    }))
"""


def test_production_build_starts_the_client_once_and_reports(tmp_path):
    facts = run_json(PRODUCTION_RUN.replace("VERSION", '"1.2.3"'), cwd=tmp_path)
    assert facts["production"] is True
    assert facts["starts"] == [[[], {"dsn": "", "release": "tarn-ox@1.2.3"}]]
    common = {"release": "tarn-ox@1.2.3", "user": {"id": "u-1"}, "tags": {"mode": "pt"}, "job": {"id": "j-1"}}
    assert facts["events"] == [
        {**common, "level": "info", "message": "hello", "exception": []},
        {**common, "level": "error", "message": None, "exception": ["KeyError"]},
    ]


def test_development_version_never_starts_the_client(tmp_path):
    facts = run_json(PRODUCTION_RUN.replace("VERSION", '"0.0.0"'), cwd=tmp_path)
    assert facts == {"production": False, "starts": [], "events": []}
