"""Small torch classifiers built in the tests (random weights, seeded, CPU-fast)."""

import torch
from torch import nn


def tiny_cnn(num_classes=3, in_channels=3, seed=0):
    """(batch, in_channels, H, W) -> logits (batch, num_classes)."""
    torch.manual_seed(seed)
    return nn.Sequential(
        nn.Conv2d(in_channels, 4, 3, padding=1),
        nn.ReLU(),
        nn.AdaptiveAvgPool2d(2),
        nn.Flatten(),
        nn.Linear(16, num_classes),
    )


def spatial_cnn(num_classes=3, in_channels=3, seed=0):
    """(batch, in_channels, H, W) -> per-pixel logits (batch, num_classes, H, W)."""
    torch.manual_seed(seed)
    return nn.Sequential(nn.Conv2d(in_channels, 4, 3, padding=1), nn.ReLU(), nn.Conv2d(4, num_classes, 1))


class MeanModel(nn.Module):
    """Logits driven by the mean m of each input: ``[0, m, -m]`` scaled by ``gain``.

    Raising the input's mean raises class 1 and lowers class 2, so an optimiser that
    lifts the input moves the classes' probabilities in a known direction. With
    ``gain`` 0 the logits never change (constant probabilities).
    """

    def __init__(self, gain=1.0):
        super().__init__()
        self.gain = gain
        self.scale = nn.Parameter(torch.ones(()))

    def forward(self, x):
        m = x.mean(dim=tuple(range(1, x.dim()))) * self.scale
        return torch.stack([torch.zeros_like(m), m, -m], dim=1) * self.gain
