"""How an error raised while a module body runs ends the import, in a fresh interpreter each.

`tarn_ox.env` reads python-dotenv in its body; a stand-in `dotenv` whose every name raises lets
the body fail at a known point.
"""
import signal

import pytest

from support.fresh_python import run, run_json

STAND_IN = """
    import json, sys, types
    dotenv = types.ModuleType("dotenv")
    def failing(name):
        raise {error}
    dotenv.__getattr__ = failing
    sys.modules["dotenv"] = dotenv
"""


@pytest.mark.parametrize("error", ["KeyboardInterrupt()", "SystemExit(3)", "GeneratorExit()"])
def test_an_error_that_is_no_exception_ends_the_import_unchanged(tmp_path, error):
    facts = run_json(STAND_IN.format(error=error) + """
    try:
        import tarn_ox.env
    except BaseException as caught:
        print(json.dumps([type(caught).__name__, repr(caught.__cause__), "tarn_ox.env" in sys.modules]))
    """, cwd=tmp_path)
    assert facts == [error.split("(")[0], "None", False]


def test_an_interrupted_import_ends_the_program_as_an_interrupt(tmp_path):
    result = run(STAND_IN.format(error="KeyboardInterrupt()") + "    import tarn_ox.env\n", cwd=tmp_path, check=False)
    assert result.returncode == -signal.SIGINT and result.stderr.rstrip().endswith("KeyboardInterrupt")


def test_an_exception_still_ends_the_import_as_an_import_error_from_it(tmp_path):
    facts = run_json(STAND_IN.format(error="ValueError('no settings')") + """
    try:
        import tarn_ox.env
    except ImportError as caught:
        print(json.dumps([str(caught), repr(caught.__cause__)]))
    """, cwd=tmp_path)
    assert facts == ["initialization failed", "ValueError('no settings')"]
