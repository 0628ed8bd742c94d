import io
import json
import logging
import sys
import warnings

import pytest

from support.fresh_python import run, run_json
from support.terminal import screen
from tarn_ox.common_utils import console, monitoring


@pytest.fixture
def reports(monkeypatch):
    """What the console hands to the error-reporting hooks."""
    calls = []
    monkeypatch.setattr(monitoring, "capture_exception", lambda *a: calls.append(("capture_exception", a)))
    monkeypatch.setattr(monitoring, "capture_message", lambda *a: calls.append(("capture_message", a)))
    return calls


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records]


ERROR = ValueError("bad value")


@pytest.mark.parametrize("kwargs, line", [
    ({}, "bad value"),
    ({"message": "custom text"}, "custom text"),
    ({"message": ""}, "bad value"),
    ({"message": None, "exit": 0}, "bad value"),
    ({"exit": ""}, "bad value"),
])
def test_print_error_reports_and_writes_one_line(reports, lines, kwargs, line):
    assert console.print_error(ERROR, **kwargs) is None
    assert reports == [("capture_exception", (ERROR,))]
    assert lines() == [("ERROR", line)]


@pytest.mark.parametrize("exit", [True, 1, "yes"])
def test_print_error_exits_with_status_2_after_writing(reports, lines, exit):
    with pytest.raises(SystemExit) as info:
        console.print_error(ERROR, "fatal", exit)
    assert info.value.code == 2
    assert reports == [("capture_exception", (ERROR,))]
    assert lines() == [("ERROR", "fatal")]


@pytest.mark.parametrize("args, argument, got", [
    ((None,), "e", "NoneType"),
    (("bad value",), "e", "str"),
    ((SystemExit(2),), "e", "SystemExit"),
    ((None, 5), "e", "NoneType"),  # e is checked before message
    ((ERROR, 5), "message", "int"),
])
def test_print_error_refuses_wrong_types_before_reporting(reports, lines, args, argument, got):
    expected = "one of (str, NoneType)" if argument == "message" else "Exception"
    with pytest.raises(TypeError) as info:
        console.print_error(*args)
    assert str(info.value) == f'type of argument "{argument}" must be {expected}; got {got} instead'
    assert reports == [] and lines() == []


@pytest.mark.parametrize("message, text", [(UserWarning("look out"), "look out"), ("plain", "plain"), (3, "3")])
def test_simple_warning_format(message, text):
    assert console.simple_warning_format(message, UserWarning, "f.py", 1) == f"\n\nWARNING: {text}\n\n"
    assert console.simple_warning_format(message, UserWarning, "f.py", 1, line="x = 1") == f"\n\nWARNING: {text}\n\n"


def test_print_warning_reports_then_warns(reports):
    with pytest.warns(UserWarning, match="^careful$"):
        assert console.print_warning("careful") is None
    with pytest.warns(UserWarning, match="^louder$"):
        console.print_warning(message="louder", level="error")
    assert reports == [("capture_message", ("careful", "warning")), ("capture_message", ("louder", "error"))]


@pytest.mark.parametrize("args, argument, got", [((None,), "message", "NoneType"), (("m", 3), "level", "int")])
def test_print_warning_refuses_wrong_types_before_warning(args, argument, got):
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=f'type of argument "{argument}" must be str; got {got} instead'):
            console.print_warning(*args)
    assert issued == []


def test_log_writes_one_information_line(lines):
    assert console.log("step 3 done") is None
    assert lines() == [("INFO", "step 3 done")]
    with pytest.raises(TypeError, match='type of argument "message" must be str; got int instead'):
        console.log(42)


@pytest.mark.parametrize("call, message", [
    (lambda: console.configure_logging(True), "takes 0 positional arguments but 1 was given"),
    (lambda: console.log(), "missing 1 required positional argument: 'message'"),
    (lambda: console.simple_warning_format("m", UserWarning, "f.py"),
     "missing 1 required positional argument: 'lineno'"),
    (lambda: console.print_error(ERROR, "m", True, 1), "takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: console.print_warning("m", severity="x"), "got an unexpected keyword argument 'severity'"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# In a fresh process: the logging and warnings state before and after configure_logging.
CONFIGURE = """
    import io, json, logging, os, sys, warnings
    sys.stderr = captured = io.StringIO()
    from tarn_ox.common_utils import console
    console.log("before configuration")
    filters_before = list(warnings.filters)
    facts = {"error": None}
    try:
        console.configure_logging()
    except Exception as e:
        facts["error"] = [type(e).__name__, str(e)]
    console.log("hello")
    root = logging.getLogger()
    facts.update(
        level=logging.getLevelName(root.level),
        formats=[h.formatter._fmt for h in root.handlers],
        short_format=warnings.formatwarning is console.simple_warning_format,
        new_filters=[[f[0], f[3].pattern if f[3] else None] for f in warnings.filters if f not in filters_before],
        tf_level=os.environ.get("TF_CPP_MIN_LOG_LEVEL"),
        stderr=captured.getvalue(),
    )
    print(json.dumps(facts))
"""

FORMAT = ["%(levelname)s: %(message)s"]
SUPPRESSED = [["ignore", "torch"], ["ignore", "tensorflow"]]  # each added at the front


@pytest.mark.parametrize("dotenv, expected", [
    (None, {"error": None, "level": "INFO", "formats": FORMAT, "short_format": True, "new_filters": SUPPRESSED,
            "tf_level": "2", "stderr": "INFO: hello\n"}),
    ("suppress_warnings=False\nlog_level=DEBUG\n",
     {"error": None, "level": "DEBUG", "formats": FORMAT, "short_format": False, "new_filters": [],
      "tf_level": None, "stderr": "INFO: hello\n"}),
    ("suppress_warnings=false\n",
     {"error": ["ValueError", "Value for key 'suppress_warnings' must be 'True' or 'False'."],
      "level": "INFO", "formats": FORMAT, "short_format": False, "new_filters": [], "tf_level": None}),
    ("log_level=info\n", {"error": ["ValueError", "Unknown level: 'info'"], "short_format": False}),
    ("log_level\n", {"error": ["ValueError", "Unknown level: 'None'"], "short_format": False}),
])
def test_configure_logging(tmp_path, dotenv, expected):
    if dotenv is not None:
        (tmp_path / ".env").write_text(dotenv)
    facts = run_json(CONFIGURE, cwd=tmp_path, env={"TF_CPP_MIN_LOG_LEVEL": None})
    assert {key: facts.get(key) for key in expected} == expected


# In a fresh process: a line logged while a progress bar runs on standard error.
UNDER_A_BAR = """
    import io, json, logging, sys
    sys.stderr = captured = io.StringIO()
    import tqdm
    from tarn_ox.common_utils import console
    console.configure_logging()
    for i in tqdm.tqdm(range(2), desc="bar", ascii=True):
        if i == 1:
            console.log("hello")
            logging.getLogger("driver").warning("careful")
    print(json.dumps(captured.getvalue()))
"""


def test_a_line_logged_while_a_bar_runs_prints_above_it(tmp_path):
    shown = screen(run_json(UNDER_A_BAR, cwd=tmp_path))
    assert shown[:2] == ["INFO: hello", "WARNING: careful"]
    assert len(shown) == 3 and shown[2].startswith("bar: 100%|##########| 2/2"), shown


def log_a_record_that_cannot_be_formatted(handler):
    logger = logging.getLogger("tests.console.apples")
    logger.propagate = False
    logger.addHandler(handler)
    try:
        assert logger.warning("%d apples", "three") is None
    finally:
        logger.removeHandler(handler)


def test_a_record_that_cannot_be_formatted_is_reported_as_the_stream_handler_reports_it(monkeypatch):
    reports = []
    for handler in [logging.StreamHandler(io.StringIO()), console.TqdmHandler(io.StringIO())]:
        monkeypatch.setattr(sys, "stderr", io.StringIO())
        log_a_record_that_cannot_be_formatted(handler)  # one call site: the same call stack
        assert handler.stream.getvalue() == ""
        reports.append(sys.stderr.getvalue())
    # "--- Logging error ---", the traceback, the error, then "Call stack:", the caller's
    # frames, the message and its arguments; the stream handler's traceback has one more
    # frame, its own emit.
    (stream_trace, stream_rest), (tqdm_trace, tqdm_rest) = (report.split("Call stack:\n") for report in reports)
    head = "--- Logging error ---\nTraceback (most recent call last):\n"
    assert tqdm_trace.startswith(head) and tqdm_trace.endswith(
        "\nTypeError: %d format: a real number is required, not str\n")
    frames = tqdm_trace[len(head):]
    assert "in getMessage" in frames and stream_trace.endswith(frames), reports
    assert tqdm_rest == stream_rest and "Message: '%d apples'\nArguments: ('three',)\n" in tqdm_rest


# In a fresh process started with standard error closed: sys.stderr, and so the stream of
# the handler configure_logging installs, is None.
STDERR_CLOSED = """
    import json, logging, sys
    from tarn_ox.common_utils import console
    console.configure_logging()
    console.log("hello")
    logging.getLogger("app").warning("%d apples", "three")
    with open("facts.json", "w") as out:
        json.dump({"stderr": sys.stderr, "streams": [h.stream for h in logging.getLogger().handlers]}, out)
"""


def test_with_standard_error_closed_lines_go_nowhere_as_with_the_stream_handler(tmp_path):
    result = run(STDERR_CLOSED, cwd=tmp_path, close_stderr=True)  # fails unless the exit status is 0
    assert result.stdout == ""
    assert json.loads((tmp_path / "facts.json").read_text()) == {"stderr": None, "streams": [None]}


# In a fresh process: tqdm is imported by the first line the handler writes, not before.
TQDM_ON_FIRST_LINE = """
    import io, json, logging, sys
    from tarn_ox.common_utils import console
    facts = {"imported with the module": "tqdm" in sys.modules}
    handler = console.TqdmHandler(io.StringIO())
    facts["handler made"] = "tqdm" in sys.modules
    handler.handle(logging.makeLogRecord({"msg": "hello", "levelno": logging.INFO, "levelname": "INFO"}))
    facts.update({"line written": "tqdm" in sys.modules, "stream": handler.stream.getvalue()})
    print(json.dumps(facts))
"""


def test_tqdm_is_imported_by_the_first_line_written(tmp_path):
    assert run_json(TQDM_ON_FIRST_LINE, cwd=tmp_path) == {
        "imported with the module": False, "handler made": False, "line written": True, "stream": "hello\n"}
