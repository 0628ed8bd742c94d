import logging
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarn_ox
from tarn_ox.common_utils.rate_probe import LRFinder

NAN = float("nan")


def step_losses(loss):
    # one row per objective; the finder follows the mean of the first row
    return [np.array([loss - 1.0, loss + 1.0]), np.array([1e9])]


def search(finder, losses, lr):
    """Drive the finder as the generation loop does; return (end step, rates given, result)."""
    given = []
    for i, loss in enumerate(losses):
        given.append(lr)
        lr = finder.update(i, lr, step_losses(loss))
        if not finder.find_lr:
            return i, given, lr
    return None, given, lr


@pytest.mark.parametrize(
    "args, lr_window, mult",
    [
        ((0.01, 0.1, 1, 10), 10, 10.0),
        ((0.001, 0.1, 4, 22), 5, (0.1 / 0.001) ** 0.25),
        ((1, 4, 2, 7), 3, 2.0),
        # Python number semantics: floor division and a complex root of a negative ratio
        ((-0.1, 0.1, 2, -7), -4, (-1.0) ** 0.5),
    ],
)
def test_constructor(args, lr_window, mult):
    min_lr, max_lr, num_windows, _ = args
    finder = LRFinder(*args, True, "pt", "cat")
    assert vars(finder) == {
        "min_lr": min_lr,
        "max_lr": max_lr,
        "num_windows": num_windows,
        "lr_window": lr_window,
        "best_loss": 999999999.0,
        "best_lr": min_lr,
        "lr_losses": [],
        "mult": mult,
        "lr": min_lr,
        "stop_lr_early": True,
        "mode": "pt",
        "class_name": "cat",
        "find_lr": True,
    }
    assert list(vars(finder)) == [
        "min_lr", "max_lr", "num_windows", "lr_window", "best_loss", "best_lr", "lr_losses",
        "mult", "lr", "stop_lr_early", "mode", "class_name", "find_lr",
    ]
    assert type(finder.mult) is type(mult)


def test_geometric_sweep_reaches_max_lr():
    finder = LRFinder(0.001, 0.1, 4, 20, False, "pt", "cat")
    _, given, _ = search(finder, [1.0] * 21, 0.001)
    assert given[1:20] == [given[1]] * 5 + [given[6]] * 5 + [given[11]] * 5 + [given[16]] * 4
    assert given[20] == pytest.approx(0.1)
    assert given[5] == pytest.approx(0.001 * 100**0.25)


@pytest.mark.parametrize(
    "windows, steps, changes, end",
    [
        (3, 6, [0, 2, 4], 6),
        (3, 8, [0, 2, 4], 6),  # a window is 8 // 3 = 2 steps; steps 7 and 8 are never searched
        (2, 7, [0, 3], 6),
        (1, 10, [0], 10),
        (3, 3, [0, 1, 2], 3),
    ],
)
def test_schedule(windows, steps, changes, end):
    # step 0 alone at min_lr, then `windows` windows of steps // windows steps each
    finder = LRFinder(1.0, 2.0**windows, windows, steps, False, "pt", "cat")
    stopped, given, result = search(finder, [1.0] * (steps + 5), 1.0)
    assert stopped == end
    assert [i for i in range(end) if given[i + 1] != given[i]] == changes  # rate moved on after update(i)
    rates = sorted(set(given))
    assert rates == pytest.approx([2.0**k for k in range(windows + 1)])  # windows + 1 rates tried
    assert result == 1.0  # equal losses: the earliest window is the best


@pytest.mark.parametrize(
    "windows, steps, stop, losses, end, judged",
    [
        # one window: judged against the loss of step 0
        (1, 10, False, [1.0] + [0.5] * 10, 10, 10),
        (1, 10, False, [1.0] + [0.5] * 9 + [1.0], 10, 0),  # equal maximum: the earliest wins
        (4, 20, False, [3.0] + [2.0] * 5 + [1.0] * 5 + [1.5] * 5 + [2.0] * 5, 20, 10),
        # a window sees only its own steps (the spike at step 1 belongs to the first window)
        (4, 20, False, [1.0] + [9.0, 1.0, 1.0, 1.0, 1.0] + [0.5] * 5 + [0.8] * 10, 20, 10),
        # divergence: maximum 3.5 is 2.5 above the best of 1.0
        (4, 20, True, [2.0] + [1.0] * 5 + [1.0] * 4 + [3.5] + [1.0] * 10, 10, 5),
        (4, 20, False, [2.0] + [1.0] * 5 + [1.0] * 4 + [3.5] + [1.0] * 10, 20, 5),
        (4, 20, True, [2.0] + [1.0] * 5 + [3.0] * 5 + [1.0] * 10, 20, 5),  # 2.0 is not above twice 1.0
        # the window closing at lr_window never stops the search by divergence: the next
        # window stops it if it diverges too, and does not if it recovers
        (4, 20, True, [1.0] + [100.0] * 20, 10, 0),
        (4, 20, True, [1.0] + [100.0] * 5 + [1.0] * 15, 20, 0),
        # a first loss above the initial best still becomes the best
        (4, 20, False, [1e12] + [5e11] * 5 + [6e11] * 15, 20, 5),
        # NaN at step 0 wins every later comparison
        (4, 20, True, [NAN] + [0.1] * 20, 20, 0),
    ],
    ids=["one-better", "one-equal", "middle", "own-steps", "diverges", "no-early-stop",
         "not-diverged", "first-window", "first-window-recovers", "huge-first", "nan-first"],
)
def test_search(windows, steps, stop, losses, end, judged, caplog):
    finder = LRFinder(0.01, 0.1, windows, steps, stop, "pt", "cat")
    with caplog.at_level(logging.INFO):
        stopped, given, result = search(finder, losses, 0.01)
    assert stopped == end
    assert result == given[judged]
    assert finder.best_lr == finder.lr == result
    assert finder.lr_losses == pytest.approx(losses[: end + 1], nan_ok=True)
    assert [r.getMessage() for r in caplog.records] == [f"Setting lr for cat to {result}"]

    # ended: the given rate comes back and nothing more is recorded
    assert finder.update(end + 1, 0.5, step_losses(0.0)) == 0.5
    assert len(finder.lr_losses) == end + 1
    assert len(caplog.records) == 1


@pytest.mark.parametrize("class_name, text", [(7, "7"), ("caf\u00e9 \ud800", "caf\u00e9 \ud800")])
def test_window_of_one_step_and_class_name_text(class_name, text, caplog):
    finder = LRFinder(1, 8, 3, 3, False, "pt", class_name)
    with caplog.at_level(logging.INFO):
        rates = [finder.update(i, lr, step_losses(1.0)) for i, lr in enumerate([1, 2, 4, 8])]
    assert rates == [2.0, 4.0, 8.0, 1]
    assert type(rates[-1]) is int
    assert [r.getMessage() for r in caplog.records] == [f"Setting lr for {text} to 1"]


@pytest.mark.parametrize(
    "make, call, error",
    [
        (lambda: LRFinder(0.01, 0.1, 0, 10, True, "pt", "cat"), None, ZeroDivisionError),
        (lambda: LRFinder(0, 0.1, 2, 10, True, "pt", "cat"), None, ZeroDivisionError),
        (lambda: LRFinder(0.01, 0.1, 2, 1, True, "pt", "cat"), step_losses(1.0), ZeroDivisionError),
        (lambda: LRFinder(0.01, 0.1, 2, 10, True, "pt", "cat"), [], IndexError),
        (lambda: LRFinder(0.01, 0.1, 2, 10, True, "pt", "cat"), {}, KeyError),
    ],
    ids=["no-windows", "zero-min-lr", "zero-window-length", "no-losses", "mapping-losses"],
)
def test_limits(make, call, error):
    with pytest.raises(error):
        finder = make()
        finder.update(0, 0.01, call)


def test_tf_mode_reads_the_loss_through_tensorflow():
    tf = pytest.importorskip("tensorflow")
    finder = LRFinder(0.01, 0.1, 1, 2, False, "tf", "cat")
    assert finder.update(0, 0.01, [tf.constant([1.0, 4.0]), tf.constant([1e9])]) == pytest.approx(0.1)
    assert finder.lr_losses == [2.5]
    assert type(finder.lr_losses[0]) is np.float32
    finder.update(1, 0.1, [tf.constant([2.0])])
    assert finder.update(2, 0.1, [tf.constant([1.0])]) == pytest.approx(0.1)
    assert finder.find_lr is False
    assert finder.update(3, 0.2, [tf.constant([1.0])]) == 0.2


def test_tensorflow_is_needed_by_tf_mode_only(tmp_path):
    code = textwrap.dedent(
        """
        import sys
        import numpy as np
        sys.modules["tensorflow"] = None  # as if it were not installed
        from tarn_ox.common_utils.rate_probe import LRFinder
        for mode in ("pt", "TF"):
            assert LRFinder(0.01, 0.1, 1, 2, False, mode, "cat").update(0, 0.01, [np.ones(2)]) == 0.1
        finder = LRFinder(0.01, 0.1, 1, 2, False, "tf", "cat")
        try:
            finder.update(0, 0.01, [np.ones(2)])
        except ImportError:
            print("import error")
        """
    )
    env = {**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(os.path.abspath(tarn_ox.__file__)))}
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "import error"
