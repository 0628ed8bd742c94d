"""The progress bars of a prototype run and of an isolation, in both backends: each bar says what
it counts, and the per-depth bars of an isolation leave nothing on the console once done."""
import io

import numpy as np
import pytest
import torch
import tqdm

from support import tiny_keras, tiny_models
from support.run_config import make_config, target_mask
from support.terminal import screen
from tarn_ox.vision import generation, perturb_flow, saliency, synthesis_flow


class Journal:
    """Stands in for the run journal."""

    target_class_labels = ["one", "two"]

    def update(self, *args):
        pass

    def verbose_log(self, *args, **kwargs):
        pass

    def step_log(self, *args):
        pass


def prototypes(module, model, x, channel_slice, **vision):
    config = make_config(vision={"max_steps": 3, **vision})
    module.generator(config, model, target_mask(config), x, channel_slice=channel_slice, logger=Journal())


def isolation(module, model, x, **user):
    config = make_config(user=user, vision={"target_classes": [[1]], "target_class_ix": [1]})
    module.hierarchical_perturbation(config, model, target_mask(config), x, substrate="fade", logger=Journal())


STEPS = [("steps", True, 3)]  # (label, left on screen, ticks) per bar
# A model that ignores its input keeps every window: 3 columns and 9 windows of 2 x 2 cells at
# depth 1, 5 and 25 of 4 x 4 cells at depth 2 (an 8 x 8 image has these two depths).
DEPTHS = [("depth 1/2 scan", False, 3), ("depth 1/2 windows", False, 9),
          ("depth 2/2 scan", False, 5), ("depth 2/2 windows", False, 25)]

RUNS = {  # module, run, its bars, the start of each line left on screen
    "generator": (generation, lambda: prototypes(
        generation, tiny_models.tiny_cnn(), torch.rand(2, 3, 8, 8), np.s_[:, :3]), STEPS, ["steps: 100%|"]),
    "generator (tensorflow)": (synthesis_flow, lambda: prototypes(
        synthesis_flow, tiny_keras.tiny_cnn(), np.random.rand(2, 8, 8, 3).astype(np.float32), np.s_[..., :3],
        channel_ix=3, mode="tf"), STEPS, ["steps: 100%|"]),
    "isolation": (saliency, lambda: isolation(
        saliency, tiny_models.MeanModel(gain=0), torch.rand(1, 3, 8, 8)), DEPTHS, []),
    "isolation (tensorflow)": (perturb_flow, lambda: isolation(
        perturb_flow, tiny_keras.MeanModel(gain=0), np.random.rand(1, 3, 8, 8).astype(np.float32),
        device="CPU"), DEPTHS, []),
}


@pytest.mark.parametrize("run", RUNS)
def test_bars_say_what_they_count_and_per_depth_bars_clear(monkeypatch, run):
    module, go, bars, shown = RUNS[run]
    stream, made = io.StringIO(), []

    def recorded(iterable, **options):
        made.append(tqdm.tqdm(iterable, file=stream, **options))
        return made[-1]

    monkeypatch.setattr(module, "tqdm", recorded)
    go()
    assert [(bar.desc, bar.leave, bar.n) for bar in made] == bars
    left = screen(stream.getvalue())
    assert len(left) == len(shown) and all(line.startswith(start) for line, start in zip(left, shown)), left
