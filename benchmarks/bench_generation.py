"""Cost of the prototype generators' loops, torch (`generation`) and tensorflow (`synthesis_flow`).

Times each `generator` (journal quiet) against
  (a) a bare loop of its backend: forward, objective, gradient and optimiser step only, and
  (b) the plain-Python rendering of the generator's steps (tests/support),
on a tiny CNN and on a mid-size CNN at 224x224 (random weights; the same layer shapes
in torch and in keras, channels last on the tensorflow side), with the same steps and
items, and prints the ratios. Targets: generator / Python rendering at most 1.05 on
the tiny model; generator / bare loop at most 1.10 on the mid-size one.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python benchmarks/bench_generation.py [torch] [tf]
"""

import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

from support.generation_reference import reference_generator  # noqa: E402
from support.run_config import make_config, target_mask  # noqa: E402
from tarn_ox.common_utils.journal import Logger  # noqa: E402
from tarn_ox.vision import generation  # noqa: E402
from tarn_ox.vision.objectives import logit_objective  # noqa: E402

CLASSES = [f"class {k}" for k in range(10)]


def tiny_model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(4), nn.Flatten(),
                         nn.Linear(128, len(CLASSES)))


def mid_model():
    torch.manual_seed(0)
    layers, width = [], 3
    for out in (32, 64, 128, 256):
        layers += [nn.Conv2d(width, out, 3, stride=2, padding=1), nn.BatchNorm2d(out), nn.ReLU(),
                   nn.Conv2d(out, out, 3, padding=1), nn.BatchNorm2d(out), nn.ReLU()]
        width = out
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(width, len(CLASSES)))


def bare_loop(config, model, mask, start):
    model.eval()
    mask = torch.Tensor(mask)
    items = [nn.Parameter(torch.tensor(start[k:k + 1])) for k in range(len(start))]
    optimisers = [torch.optim.Adam([x], lr=config.vision_config.lr) for x in items]
    for _ in range(config.vision_config.max_steps):
        for ix, x in enumerate(items):
            loss = logit_objective(logits=model(x), target_mask=mask[ix].unsqueeze(0)).sum()
            optimisers[ix].zero_grad()
            loss.backward()
            optimisers[ix].step()


def timed(fn):
    t0 = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):  # progress bars
        fn()
    return time.perf_counter() - t0


def measure(name, make_model, size, steps, items, repeats):
    config = make_config(
        user={"verbose": 0},
        vision={"class_list": CLASSES, "target_classes": [[k] for k in range(items)],
                "target_class_ix": list(range(items)), "input_dim": [size, size], "max_steps": steps,
                "log_freq": steps, "lr": 0.05})
    mask = target_mask(config)
    start = np.random.RandomState(0).rand(items, 3, size, size).astype(np.float32)
    model = make_model()
    journal = Logger(config, mask, [logit_objective], [], None, None, "prototype")
    kwargs = dict(objectives=[logit_objective], channel_slice=np.s_[:, :3], logger=journal)
    compare(name, items, steps, size, repeats, {
        "bare": lambda: bare_loop(config, model, mask, start),
        "python": lambda: reference_generator(config, model, mask, start, **kwargs),
        "generator": lambda: generation.generator(config, model, mask, start, **kwargs),
    })


def compare(name, items, steps, size, repeats, runs):
    for fn in runs.values():  # warm-up
        timed(fn)
    times = {key: [] for key in runs}
    order = list(runs)
    for _ in range(repeats):  # interleaved, in turning order, so drifts hit every contender alike
        for key in order:
            times[key].append(timed(runs[key]))
        order.reverse()
    best = {key: min(values) for key, values in times.items()}
    med = {key: statistics.median(values) for key, values in times.items()}
    print(f"{name}: {items} items x {steps} steps at {size}x{size}, {repeats} repeats")
    for key in runs:
        print(f"  {key:<10} min {best[key] * 1e3:9.2f} ms   median {med[key] * 1e3:9.2f} ms")
    print(f"  generator / python rendering: {best['generator'] / best['python']:.3f} (min)"
          f"  {med['generator'] / med['python']:.3f} (median)")
    print(f"  generator / bare loop:        {best['generator'] / best['bare']:.3f} (min)"
          f"  {med['generator'] / med['bare']:.3f} (median)")


# ---------------------------------------------------------------- tensorflow twin

def tf_tiny_model():
    from tensorflow import keras

    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.layers.Input((32, 32, 3)), keras.layers.Conv2D(8, 3, padding="same"),
                             keras.layers.ReLU(), keras.layers.AveragePooling2D(8), keras.layers.Flatten(),
                             keras.layers.Dense(len(CLASSES))])


def tf_mid_model():
    from tensorflow import keras

    keras.utils.set_random_seed(0)
    layers = [keras.layers.Input((224, 224, 3))]
    for out in (32, 64, 128, 256):
        layers += [keras.layers.Conv2D(out, 3, strides=2, padding="same"), keras.layers.BatchNormalization(),
                   keras.layers.ReLU(), keras.layers.Conv2D(out, 3, padding="same"),
                   keras.layers.BatchNormalization(), keras.layers.ReLU()]
    return keras.Sequential(layers + [keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(len(CLASSES))])


def tf_bare_loop(config, model, mask, start):
    import tensorflow as tf

    from tarn_ox.vision.goals_flow import logit_objective as tf_logit_objective

    model.trainable = False
    mask = tf.convert_to_tensor(mask, dtype=tf.float32)
    items = [tf.Variable(start[k:k + 1]) for k in range(len(start))]
    optimisers = [tf.optimizers.Adam(learning_rate=config.vision_config.lr) for _ in items]
    for _ in range(config.vision_config.max_steps):
        for ix, x in enumerate(items):
            with tf.GradientTape() as tape:
                logits = model(x)
                loss = tf.reduce_sum(tf_logit_objective(logits=logits, target_mask=mask[ix:ix + 1]))
            optimisers[ix].apply_gradients([(tape.gradient(loss, x), x)])


def tf_measure(name, make_model, size, steps, items, repeats):
    from support.synthesis_reference import reference_generator as tf_reference_generator
    from tarn_ox.vision import synthesis_flow
    from tarn_ox.vision.goals_flow import logit_objective as tf_logit_objective

    synthesis_flow.log = lambda message: None
    config = make_config(
        user={"verbose": 0, "device": "CPU"},
        vision={"class_list": CLASSES, "target_classes": [[k] for k in range(items)], "channel_ix": 3,
                "mode": "tf", "target_class_ix": list(range(items)), "input_dim": [size, size],
                "max_steps": steps, "log_freq": steps, "lr": 0.05})
    mask = target_mask(config)
    start = np.random.RandomState(0).rand(items, size, size, 3).astype(np.float32)
    model = make_model()
    journal = Logger(config, mask, [tf_logit_objective], [], None, None, "prototype")
    kwargs = dict(objectives=[tf_logit_objective], channel_slice=np.s_[..., :3], logger=journal)
    compare(name + " (tensorflow)", items, steps, size, repeats, {
        "bare": lambda: tf_bare_loop(config, model, mask, start),
        "python": lambda: tf_reference_generator(config, model, mask, start, **kwargs),
        "generator": lambda: synthesis_flow.generator(config, model, mask, start, **kwargs),
    })


def main():
    backends = sys.argv[1:] or ["torch", "tf"]
    generation.log = lambda message: None  # the per-call device line
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        if "torch" in backends:
            measure("tiny CNN", tiny_model, 32, steps=50, items=2, repeats=30)
            measure("mid-size CNN", mid_model, 224, steps=20, items=2, repeats=6)
        if "tf" in backends:
            tf_measure("tiny CNN", tf_tiny_model, 32, steps=50, items=2, repeats=30)
            tf_measure("mid-size CNN", tf_mid_model, 224, steps=20, items=2, repeats=6)


if __name__ == "__main__":
    main()
