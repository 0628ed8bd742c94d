"""How an error raised while a module body runs ends the import, and how an import in a
sub-interpreter is refused, in a fresh interpreter each.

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


# Imports the module in a new sub-interpreter, which writes how the import ended to a file.
IN_SUBINTERPRETER = """
    import importlib, json, os
    try:
        import _interpreters as interpreters
    except ImportError:  # before 3.13
        import _xxsubinterpreters as interpreters

    def import_in_subinterpreter(name):
        interpreter = interpreters.create()
        interpreters.run_string(interpreter, (
            "try:\\n"
            f"    import {name}\\n"
            "    outcome = 'imported'\\n"
            "except BaseException as error:\\n"
            "    outcome = f'{type(error).__name__}: {error}'\\n"
            "with open('outcome.txt', 'w') as file:\\n"
            "    file.write(outcome)\\n"))
        interpreters.destroy(interpreter)
        with open("outcome.txt") as file:
            outcome = file.read()
        os.remove("outcome.txt")
        return outcome
"""


# The settings reader, a module of the standard library's names only, the console (which
# imports the settings and error reporting in its body) and the run journal (numpy, wandb and
# most of the package).
@pytest.mark.parametrize("module, name", [
    ("tarn_ox.env", "get_env_value"),
    ("tarn_ox.vision.plot_specs", "entanglement_chart"),
    ("tarn_ox.common_utils.console", "log"),
    ("tarn_ox.common_utils.journal", "Logger"),
])
def test_a_subinterpreter_import_is_refused_and_the_main_interpreter_still_imports(tmp_path, module, name):
    facts = run_json(IN_SUBINTERPRETER + f"""
    before = import_in_subinterpreter("{module}")
    loaded = hasattr(importlib.import_module("{module}"), "{name}")
    after = import_in_subinterpreter("{module}")
    print(json.dumps([before, loaded, after]))
    """, cwd=tmp_path)
    refusal = f"ImportError: module {module} does not support loading in subinterpreters"
    assert facts == [refusal, True, refusal]
