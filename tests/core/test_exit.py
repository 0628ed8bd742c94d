"""Interpreter exit with threads inside package calls, against the same program in plain Python.

Each program runs in a fresh interpreter twice: with the package's `chain` (a closure calling
each function it holds in turn) and with the same closure written in Python. A hang shows as
the child's time-out, a crash as its status.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
    import sys
    if sys.argv[1] == "package":
        from _tarn_core_probe import chain
    else:
        def chain(fns):
            def inner(x):
                for f in fns:
                    x = f(x)
                return x
            return inner
"""

# The interpreter ends the thread while it waits for the lock inside a package call (the
# sleep outlasts any grace period at exit): a __del__ run by the last collection at shutdown
# lets it ask for the lock then. The value the call holds is its only reference.
ENDED_INSIDE_A_CALL = """
    import gc, threading, time
    inside = threading.Event()

    def slow(x):
        inside.set()
        time.sleep(3)
        return x

    class SlowToFree:
        def __del__(self, sleep=time.sleep):
            sleep(4)

    gc.disable()
    cycle = SlowToFree()
    cycle.me = cycle
    del cycle
    threading.Thread(target=chain([lambda x: [x], slow]), args=(1,), daemon=True).start()
    inside.wait()
    print(json.dumps({"exiting": True}))
"""

# A daemon thread makes package calls under a lock; an exit handler registered before the
# first package call takes the same lock.
LOCK_TAKEN_AT_EXIT = """
    import atexit, threading
    lock = threading.Lock()

    def take_lock():
        with lock:
            pass

    atexit.register(take_lock)
    f = chain([lambda x: x + 1])
    running = threading.Event()

    def loop():
        while True:
            with lock:
                f(1)
                running.set()

    threading.Thread(target=loop, daemon=True).start()
    running.wait()
    print(json.dumps({"exiting": True}))
"""

# A child forked while another thread is inside a package call exits normally.
FORKED_DURING_A_CALL = """
    import os, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, 3.12+
    inside = threading.Event()

    def slow(x):
        inside.set()
        time.sleep(30)
        return x

    threading.Thread(target=chain([slow]), args=(1,), daemon=True).start()
    inside.wait()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        chain([abs])(-1)  # a call of the child's own
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"child_status": status, "child_seconds": time.monotonic() - start}))
"""


def run_both(program, tmp_path):
    """Start the program with the package and in plain Python at once; both results."""
    code = textwrap.dedent(PRELUDE) + "import json\n" + textwrap.dedent(program)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    children = {
        kind: subprocess.Popen([sys.executable, "-c", code, kind], cwd=tmp_path, env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for kind in ("package", "plain")
    }
    results = {}
    for kind, child in children.items():
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            pytest.fail(f"the {kind} program did not exit")
        results[kind] = (child.returncode, json.loads(out.strip().splitlines()[-1]) if out.strip() else None, err)
    return results["package"], results["plain"]


@pytest.mark.parametrize("program", [ENDED_INSIDE_A_CALL, LOCK_TAKEN_AT_EXIT],
                         ids=["ended-inside-a-call", "lock-at-exit"])
def test_exit_with_a_daemon_thread_inside_package_calls_is_plain_pythons(program, tmp_path):
    package, plain = run_both(program, tmp_path)
    assert plain[:2] == (0, {"exiting": True}), plain[2]
    assert package[:2] == plain[:2], package[2][-3000:]
    assert "Fatal Python error" not in package[2]


def test_a_child_forked_during_a_call_exits_without_waiting_for_a_thread_it_lacks(tmp_path):
    package, plain = run_both(FORKED_DURING_A_CALL, tmp_path)
    assert plain[0] == 0 and plain[1]["child_status"] == 0, plain[2]
    assert package[0] == 0 and package[1]["child_status"] == 0, package[2][-3000:]
    # The child has nothing to wait for: it takes no longer than Python's own (a wait for
    # the thread it lacks would add seconds).
    assert package[1]["child_seconds"] < plain[1]["child_seconds"] + 1.5


def test_recursion_through_package_calls_stops_before_the_stack_ends(tmp_path):
    # However high the interpreter's limit is set, and however small a thread's stack.
    code = textwrap.dedent("""
        import json, sys, threading
        from _tarn_core_probe import chain

        def recurse():
            fns = []
            f = chain(fns)
            fns.append(f)
            try:
                f(1)
            except RecursionError as e:
                return [type(e).__name__, str(e), chain([abs])(-1)]
            return None

        sys.setrecursionlimit(1_000_000)
        seen = {"main": recurse()}
        threading.stack_size(512 * 1024)
        worker = threading.Thread(target=lambda: seen.update(thread=recurse()))
        worker.start()
        worker.join()
        print(json.dumps(seen))
    """)
    env = {**os.environ, "PYTHONPATH": os.path.abspath(os.environ["PYTHONPATH"])}
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    expected = ["RecursionError", "maximum recursion depth exceeded while calling a Python object", 1]
    assert json.loads(result.stdout) == {"main": expected, "thread": expected}
