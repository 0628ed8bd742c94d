"""Cost of hierarchical perturbation on tensorflow (`perturb_flow`).

Times `hierarchical_perturbation` (journal quiet, no progress bars) against the
plain-Python rendering of its steps (tests/support), which scores every window with the
full-size tensor formula and keeps every perturbed copy of a depth until it is evaluated,
on a tiny keras CNN of channels-first images at 64x64 (every depth) and at 224x224
(three depths), two target rows, the same seeds; and prints the ratio and, separately,
the share of the module's time spent in model calls.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python benchmarks/bench_perturb_flow.py
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from tensorflow import keras  # noqa: E402

from support.perturb_reference import reference_hierarchical_perturbation  # noqa: E402
from support.run_config import make_config, target_mask  # noqa: E402
from tarn_ox.vision import perturb_flow  # noqa: E402


class Quiet:
    def update(self, *args):
        pass

    def verbose_log(self, *args, final=False):
        pass


class Timed:
    """Wraps the model, adding up the time spent in its calls."""

    def __init__(self, model):
        self.model, self.spent, self.trainable = model, 0.0, True

    def __call__(self, x):
        t0 = time.perf_counter()
        out = self.model(x)
        self.spent += time.perf_counter() - t0
        return out


def tiny_model(size):
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.layers.Input((3, size, size)), keras.layers.Permute((2, 3, 1)),
                             keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                             keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(10)])


def measure(name, size, max_depth, repeats):
    config = make_config(vision={"class_list": [f"class {k}" for k in range(10)], "target_classes": [[1], [2]],
                                 "target_class_ix": [1, 2], "max_steps": 100})
    mask = target_mask(config)
    x = np.random.RandomState(0).rand(1, 3, size, size).astype(np.float32)
    model = Timed(tiny_model(size))
    runs = {
        "python": lambda: reference_hierarchical_perturbation(config, model, mask, x, max_depth=max_depth,
                                                              logger=Quiet()),
        "module": lambda: perturb_flow.hierarchical_perturbation(config, model, mask, x, max_depth=max_depth,
                                                                 logger=Quiet()),
    }
    times = {key: [] for key in runs}
    in_model = []
    for key, fn in runs.items():  # warm-up
        tf.random.set_seed(0)
        fn()
    order = list(runs)
    for _ in range(repeats):
        for key in order:
            tf.random.set_seed(0)
            model.spent = 0.0
            t0 = time.perf_counter()
            runs[key]()
            times[key].append(time.perf_counter() - t0)
            if key == "module":
                in_model.append(model.spent)
        order.reverse()
    best = {key: min(v) for key, v in times.items()}
    med = {key: statistics.median(v) for key, v in times.items()}
    print(f"{name}: {size}x{size}, max_depth {max_depth}, 2 target rows, {repeats} repeats")
    for key in runs:
        print(f"  {key:<8} min {best[key] * 1e3:9.1f} ms   median {med[key] * 1e3:9.1f} ms")
    print(f"  module / python rendering: {best['module'] / best['python']:.3f} (min)"
          f"  {med['module'] / med['python']:.3f} (median)")
    print(f"  module time in model calls: {statistics.median(in_model) / med['module']:.0%} (median)")


def main():
    perturb_flow.tqdm = lambda iterable, **options: iterable
    measure("tiny keras CNN", 64, -1, repeats=5)
    measure("tiny keras CNN", 224, 3, repeats=3)


if __name__ == "__main__":
    main()
