"""Cost of hierarchical perturbation against sliding-window occlusion.

On (a) a small CNN at 224x224 whose decision depends on one 32-pixel square (a few
convolutions whose features are read only inside that square; the image holds a bright
square there) and (b) a ResNet-18 with random weights at 224x224, it runs
`hierarchical_perturbation` (journal quiet) and captum's `Occlusion` with the finest window
and stride of the last depth (2 cells and 1 cell of a 64-cell grid: 6 and 3 pixels), and
prints model calls, wall time and their ratios, and the share of hierarchical
perturbation's wall time spent outside model calls. Targets: on (a) at least 10x fewer
model calls and 8x less wall time than occlusion, and at most 10% of the time outside
model calls; on (b) at most 3%. Then it runs (a), and a model that ignores its input (every
window of every depth kept: the worst case), at 384x384 in fresh processes and prints the
peak memory of the call, beside what holding every perturbed copy of a depth would add.

captum is a benchmark-only requirement, installed beside the pinned environment:

    .venv/bin/python -m pip install --no-deps --target build/bench-deps -r benchmarks/requirements.txt
    PYTHONPATH=build/dev/pkg .venv/bin/python benchmarks/bench_saliency.py [--threads N] \
  # default 1: stable figures on a shared machine

(`make bench` does both.)
"""

import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The search path handed to child processes, which run in a temporary folder: each entry
# as seen from where this script was started.
CHILD_PYTHONPATH = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(1, str(ROOT / "build" / "bench-deps"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

from support.run_config import make_config  # noqa: E402
from tarn_ox.vision import saliency  # noqa: E402

CLASSES = [f"class {k}" for k in range(10)]
SQUARE = (96, 128)  # rows and columns of the square the small CNN reads


class SquareReader(nn.Module):
    """A few convolutions; the features are averaged only inside SQUARE, so the
    decision depends on that square alone."""

    def __init__(self, num_classes=10, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.features = nn.Sequential(
            nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(),
            nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(32, 32, 3, stride=2, padding=1), nn.ReLU())
        self.head = nn.Linear(32, num_classes)

    def forward(self, x):
        f = self.features(x)
        scale = x.shape[-1] // f.shape[-1]
        a, b = SQUARE[0] // scale, SQUARE[1] // scale
        return self.head(f[:, :, a:b, a:b].mean((2, 3)))


class Timed(nn.Module):
    """Counts the calls of the wrapped model and the time spent inside them."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.calls = 0
        self.seconds = 0.0

    def forward(self, x):
        t0 = time.perf_counter()
        out = self.inner(x)
        self.seconds += time.perf_counter() - t0
        self.calls += 1
        return out


def image(size):
    rng = np.random.RandomState(0)
    x = 0.3 * rng.rand(1, 3, size, size).astype(np.float32)
    a, b = SQUARE
    x[:, :, a:b, a:b] = 1.0
    return torch.from_numpy(x)


def run_hp(model, x, target):
    config = make_config(user={"verbose": 0}, vision={
        "class_list": CLASSES, "target_classes": [[target]], "target_class_ix": [target], "max_steps": 100})
    mask = np.zeros((1, len(CLASSES)), np.int64)
    mask[0, target] = 1
    timed = Timed(model)
    t0 = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):  # progress bars
        input_c, logits, logger = saliency.hierarchical_perturbation(config, timed, mask, x)
    return timed, time.perf_counter() - t0


def run_occlusion(model, x, target, window, stride):
    from captum.attr import Occlusion

    timed = Timed(model)
    t0 = time.perf_counter()
    with torch.no_grad():
        Occlusion(timed).attribute(x, sliding_window_shapes=(3, window, window), strides=(3, stride, stride),
                                   target=target, baselines=0.0)
    return timed, time.perf_counter() - t0


def compare(name, model, x):
    model.eval()
    with torch.no_grad():
        target = int(model(x).argmax())
    cells = 64  # the last depth's grid at 224
    window, stride = 2 * (x.shape[-1] // cells), x.shape[-1] // cells
    hp, hp_wall = run_hp(model, x, target)
    occ, occ_wall = run_occlusion(model, x, target, window, stride)
    outside = (hp_wall - hp.seconds) / hp_wall
    print(f"\n{name}")
    print(f"  model call, mean          {1000 * hp.seconds / hp.calls:9.2f} ms")
    print(f"  hierarchical perturbation {hp.calls:9d} calls {hp_wall:9.2f} s")
    print(f"  occlusion {window}px / {stride}px       {occ.calls:9d} calls {occ_wall:9.2f} s")
    print(f"  ratio occlusion / hp      {occ.calls / hp.calls:9.1f} x calls {occ_wall / hp_wall:7.1f} x wall time")
    print(f"  hp outside model calls    {100 * outside:9.1f} % of its wall time "
          f"({hp_wall - hp.seconds:.3f} s)")


class Blind(nn.Module):
    """Ignores its input: the map stays zero, so every window of every depth is kept and
    evaluated (the worst case for memory)."""

    def forward(self, x):
        return torch.arange(len(CLASSES), dtype=torch.float32).repeat(x.shape[0], 1)


PEAK_CHILD = r"""
import contextlib, io, json, os, sys
sys.path[:0] = [os.environ["BENCH_ROOT"] + "/tests", os.environ["BENCH_ROOT"] + "/benchmarks"]
import numpy as np, torch
torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
import bench_saliency as bench
from support.run_config import make_config
from tarn_ox.vision import saliency

kept = []
def bar(iterable, **options):
    values = list(iterable)
    if values and values[0] != -1:
        kept.append(len(values))
    return values
saliency.tqdm = bar
model = getattr(bench, os.environ["BENCH_MODEL"])().eval()
x = bench.image(384)
with torch.no_grad():
    target = int(model(x).argmax())
config = make_config(user={"verbose": 0}, vision={
    "class_list": bench.CLASSES, "target_classes": [[target]], "target_class_ix": [target], "max_steps": 100})
mask = np.zeros((1, len(bench.CLASSES)), np.int64); mask[0, target] = 1

def status(key):
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith(key)][0]
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:  # the peak resident size starts again from here
    f.write("5")
saliency.hierarchical_perturbation(config, model, mask, x)
print(json.dumps({"before_kib": before, "peak_kib": status("VmHWM"), "kept": kept}))
"""


def peak_memory(model_name, title, threads):
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, BENCH_ROOT=str(ROOT), BENCH_THREADS=str(threads),
               BENCH_MODEL=model_name)
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD], cwd=tmp, env=env, capture_output=True, text=True)
        wall = time.perf_counter() - t0
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    facts = json.loads(out.stdout.strip().splitlines()[-1])
    copy_mib = 3 * 384 * 384 * 4 / 2 ** 20
    most = max(facts["kept"])
    print(f"\n{title} at 384x384, fresh process ({wall:.0f} s)")
    print(f"  windows kept per depth    {facts['kept']}")
    print(f"  resident before the call  {facts['before_kib'] / 1024:9.1f} MiB")
    print(f"  peak resident in the call {facts['peak_kib'] / 1024:9.1f} MiB "
          f"(+{(facts['peak_kib'] - facts['before_kib']) / 1024:.1f} MiB)")
    print(f"  holding every perturbed copy of the largest depth at once: {most} x {copy_mib:.2f} MiB "
          f"= {most * copy_mib / 1024:.2f} GiB more")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    try:
        import captum  # noqa: F401
    except ImportError:
        raise SystemExit("captum is missing: .venv/bin/python -m pip install --no-deps --target build/bench-deps "
                         "-r benchmarks/requirements.txt")
    torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {args.threads} threads, load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the journal makes tarn_files/ here
        compare("(a) small CNN reading one 32-pixel square, 224x224", SquareReader(), image(224))
        from torchvision.models import resnet18

        torch.manual_seed(0)
        compare("(b) ResNet-18, random weights, 224x224", resnet18(weights=None, num_classes=len(CLASSES)),
                image(224))
        os.chdir(ROOT)
    peak_memory("SquareReader", "(a) small CNN", args.threads)
    peak_memory("Blind", "a model that ignores its input (every window kept)", args.threads)
    print(f"\nthis process's peak resident memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
