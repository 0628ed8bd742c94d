"""What the argument checks cost before the first model call, on a large image.

Each isolation (torch and tensorflow) gets a 1 x 3 x 4096 x 4096 float32 image and a model
that stops the run at its first call; each generator gets a batch of two such images,
(2, 3, 4096, 4096) for torch and (2, 4096, 4096, 3) for tensorflow. In a fresh process per
entry point it prints the best wall time from the call to that first model call over a few
calls, and the peak resident memory the call adds over the process's peak with the input
built (0 when the call stays under it). The checks read the input through a reduction, so
neither figure should grow with anything but one pass over the pixels.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python benchmarks/bench_checks.py [--side N] [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, os, resource, sys, tempfile, time
side, repeat, which = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
os.chdir(tempfile.mkdtemp())
from types import SimpleNamespace
import numpy as np


class Stop(Exception):
    pass


class Journal:  # a journal of the caller's own: it takes the calls and does nothing
    def update(self, *args):
        pass


def stop(*args, **kwargs):
    raise Stop


user = SimpleNamespace(device="cpu", verbose=0, tarn_logging=False, tarn_api_key="", tarn_org_slug="",
                       wandb_api_key=None, wandb_entity=None, project_name="bench")
vision = SimpleNamespace(target_classes=[[1]], target_class_ix=[1], class_list=["a", "b", "c"], project_name="bench",
                         mode="pt", channel_ix=1, use_alpha=False, alpha_only=False, input_dim=[side, side],
                         lr=0.1, isolation_lr=0.05, min_lr=1e-4, max_lr=1.0, find_lr_steps=0, find_lr_windows=2,
                         stop_lr_early=False, use_blur=False, blur_max=0.5, blur_min=0.05, max_steps=4, log_freq=2,
                         logit_clamp=False, always_update=False, objective_weight=1.0)
config = SimpleNamespace(user_config=user, vision_config=vision, device="cpu", max_steps=4)
mask = np.eye(3)[[1]]

if which.startswith("torch"):
    import torch
    torch.set_num_threads(1)
    model = torch.nn.Module()
    model.forward = stop
    if which == "torch isolation":
        from tarn_ox.vision.saliency import hierarchical_perturbation as fn
        image = torch.rand(1, 3, side, side)
        call = lambda: fn(config, model, mask, image, logger=Journal())
    else:
        from tarn_ox.vision.generation import generator
        from tarn_ox.vision.objectives import logit_objective
        image = torch.rand(2, 3, side, side)
        call = lambda: generator(config, model, np.eye(3)[[1, 2]], image, objectives=[logit_objective],
                                 channel_slice=np.s_[:, :3], logger=Journal())
else:
    import tensorflow as tf
    tf.config.threading.set_intra_op_parallelism_threads(1)
    if which == "tensorflow isolation":
        from tarn_ox.vision.perturb_flow import hierarchical_perturbation as fn
        image = np.random.rand(1, 3, side, side).astype(np.float32)
        call = lambda: fn(config, stop, mask, image, logger=Journal())
    else:
        from tarn_ox.vision.synthesis_flow import generator
        from tarn_ox.vision.goals_flow import logit_objective
        vision.mode, vision.channel_ix = "tf", 3
        image = np.random.rand(2, side, side, 3).astype(np.float32)
        call = lambda: generator(config, stop, np.eye(3)[[1, 2]], image, objectives=[logit_objective],
                                 channel_slice=np.s_[..., :3], logger=Journal())

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best = float("inf")
for _ in range(repeat):
    start = time.perf_counter()
    try:
        call()
    except Stop:
        pass
    best = min(best, time.perf_counter() - start)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ms": best * 1e3, "added_mib": (after - before) / 1024}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    env = dict(os.environ, OMP_NUM_THREADS="1", TF_CPP_MIN_LOG_LEVEL="3", WANDB_MODE="offline")
    print(f"image side {args.side}, best of {args.repeat} calls, one thread")
    for which in ("torch isolation", "tensorflow isolation", "torch generator", "tensorflow generator"):
        out = subprocess.run([sys.executable, "-c", CHILD, str(args.side), str(args.repeat), which], env=env,
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{which:22s} failed:\n{out.stderr[-2000:]}")
            continue
        figures = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{which:22s} {figures['ms']:9.1f} ms to the first model call, "
              f"{figures['added_mib']:7.1f} MiB added to the peak")


if __name__ == "__main__":
    main()
