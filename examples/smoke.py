"""A short prototype run on a small convolutional classifier, all on the CPU.

The model is built here with fixed random weights (no download); the run writes its images and the
entanglement rows under ./tarn_files/ and prints how far each target's probability rose. Weights &
Biases and the job-event service stay off (no keys are set).
"""
from types import SimpleNamespace

import numpy as np
import torch

from tarn_ox.vision import generation, objectives, transforms

CLASSES = ["tench", "goldfish", "great white shark", "tiger shark"]
TARGETS = [[1], [2]]


def small_classifier():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(8, 8, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(8, len(CLASSES)),
    )


def run_config(steps=40):
    user = SimpleNamespace(device="cpu", verbose=2, tarn_logging=False, tarn_api_key=None, tarn_org_slug="",
                           wandb_api_key=None, wandb_entity=None, project_name="tarn-demo")
    vision = SimpleNamespace(
        target_classes=TARGETS, target_class_ix=[t[0] for t in TARGETS], class_list=CLASSES,
        project_name="tarn-demo", mode="pt", channel_ix=1, use_alpha=False, alpha_only=False,
        input_dim=[32, 32], lr=0.2, isolation_lr=0.01, min_lr=1e-4, max_lr=1.0, find_lr_steps=0,
        find_lr_windows=2, stop_lr_early=False, use_blur=True, blur_max=0.25, blur_min=0.05,
        max_steps=steps, log_freq=10, logit_clamp=False, always_update=False, objective_weight=1.0)
    return SimpleNamespace(user_config=user, vision_config=vision)


def main():
    model = small_classifier().eval()
    config = run_config()
    mask = np.zeros((len(TARGETS), len(CLASSES)), dtype=np.float32)
    for row, classes in enumerate(TARGETS):
        mask[row, classes] = 1
    rng = np.random.default_rng(0)
    start = rng.uniform(0, 1, size=(len(TARGETS), 3, 32, 32)).astype(np.float32)

    with torch.no_grad():
        before = torch.softmax(model(torch.from_numpy(start)), -1).numpy()
    channels, alpha = np.s_[:, :3], np.s_[:, 3:]  # three colour channels, no alpha channel
    inputs, logits, journal = generation.generator(
        config, model, mask, start, objectives=[objectives.logit_objective],
        transforms=transforms.get_transforms("s", 32, 32, channels, alpha),
        channel_slice=channels, alpha_slice=alpha)
    after = torch.softmax(torch.from_numpy(logits), -1).numpy()
    for row, classes in enumerate(TARGETS):
        label = CLASSES[classes[0]]
        print(f"{label}: target probability {before[row, classes].sum():.3f} -> {after[row, classes].sum():.3f}")
    columns, table = journal.get_table()
    print(f"result table: {0 if table is None else len(table)} rows; files under tarn_files/")
    journal.finish()


if __name__ == "__main__":
    main()
