"""Run code in a fresh interpreter, for behaviour that happens once per process (module bodies).

    from support.fresh_python import run_json

    facts = run_json(code, cwd=tmp_path)      # the code prints one JSON document last
    facts = run_json(code, cwd=tmp_path, env={"NAME": "value", "DROPPED": None})
    result = run(code, cwd=tmp_path, close_stderr=True)  # started with its standard error closed

The child inherits the environment (PYTHONPATH made absolute) minus the error-reporting address
variable, so nothing it does can reach the error-reporting service.
"""
import json
import os
import subprocess
import sys
import textwrap


def run(code, cwd, env=None, check=True, close_stderr=False):
    child_env = dict(os.environ)
    child_env.pop("SENTRY_DSN", None)
    # the child starts elsewhere: keep the package search path valid from there
    paths = child_env.get("PYTHONPATH", "").split(os.pathsep)
    child_env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths if p)
    for name, value in (env or {}).items():  # None removes a variable
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    command = [sys.executable, "-c", textwrap.dedent(code)]
    if close_stderr:  # as `python ... 2>&-` in a shell: the child's sys.stderr is None
        command = ["sh", "-c", 'exec "$@" 2>&-', "sh", *command]
    result = subprocess.run(command, cwd=cwd, env=child_env, capture_output=True, text=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"child failed ({result.returncode}):\n{result.stderr}")
    return result


def run_json(code, cwd, env=None):
    """Run `code` and return the JSON document on the last line of its standard output."""
    result = run(code, cwd, env)
    return json.loads(result.stdout.strip().splitlines()[-1])
