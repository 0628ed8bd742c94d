"""A real classifier for the example driver: a small CNN trained on Fashion-MNIST.

The images come from Debian's ``dataset-fashion-mnist`` package, which puts the four gzipped
IDX files under /usr/share/datasets/fashion-mnist (``scripts/setup`` installs it where the machine
allows; otherwise ``apt-get install dataset-fashion-mnist``, or pass ``--data DIR`` to a folder
holding the same four files). Nothing is downloaded.

The 28 x 28 images are upsampled to 32 x 32, grey, values 0..1, batch-first and channels at axis 1:
(batch, 1, 32, 32). At 32 pixels hierarchical perturbation works on three depths (grids of 4, 8
and 16 cells per side); at 28 it would have only two.

Training takes a few epochs on the CPU the first time; the weights and the test accuracy are
then cached (``~/.cache/tarn_ox/examples/`` by default) and later runs load them at once.
"""
import gzip
import hashlib
import os
import struct
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
from tqdm import tqdm

DATA_DIR = Path("/usr/share/datasets/fashion-mnist")
FILES = {
    "train_images": "train-images-idx3-ubyte.gz",
    "train_labels": "train-labels-idx1-ubyte.gz",
    "test_images": "t10k-images-idx3-ubyte.gz",
    "test_labels": "t10k-labels-idx1-ubyte.gz",
}
CLASSES = ["T-shirt/top", "Trouser", "Pullover", "Dress", "Coat",
           "Sandal", "Shirt", "Sneaker", "Bag", "Ankle boot"]
SIDE = 32
HOW_TO_GET = (
    "Fashion-MNIST was not found in {folder}.\n"
    "Install Debian's package (root):  apt-get install dataset-fashion-mnist\n"
    "(make demo's set-up does this where it may), or pass --data DIR with the four files\n"
    "  " + ", ".join(FILES.values())
)


def default_cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "tarn_ox" / "examples"


class MissingData(FileNotFoundError):
    """The dataset files are not where they were looked for."""


def read_idx(path):
    """One gzipped IDX file as a numpy array (uint8 images (n, 28, 28) or labels (n,))."""
    with gzip.open(path, "rb") as f:
        zero, dtype, ndim = struct.unpack(">HBB", f.read(4))
        if zero != 0 or dtype != 0x08:
            raise ValueError(f"{path}: not an unsigned-byte IDX file")
        shape = struct.unpack(">" + "I" * ndim, f.read(4 * ndim))
        data = np.frombuffer(f.read(), dtype=np.uint8).copy()
    return data.reshape(shape)


def load_split(folder, split):
    """(images, labels) of "train" or "test": images float32 (n, 1, 32, 32) in 0..1, labels int64."""
    folder = Path(folder)
    paths = [folder / FILES[f"{split}_images"], folder / FILES[f"{split}_labels"]]
    if not all(p.is_file() for p in paths):
        raise MissingData(HOW_TO_GET.format(folder=folder))
    images, labels = (read_idx(p) for p in paths)
    return upsample(images), torch.from_numpy(labels.astype(np.int64))


def upsample(images):
    """uint8 (n, 28, 28) -> float32 tensor (n, 1, 32, 32), values 0..1 (bilinear)."""
    x = torch.from_numpy(images).float().div_(255).unsqueeze(1)
    return F.interpolate(x, size=(SIDE, SIDE), mode="bilinear", align_corners=False).clamp_(0, 1)


def build_model():
    """Three conv blocks and a linear head: (batch, 1, 32, 32) -> logits (batch, 10)."""
    return torch.nn.Sequential(
        torch.nn.Conv2d(1, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),   # 16 x 16
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),  # 8 x 8
        torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),  # 4 x 4
        torch.nn.Flatten(), torch.nn.Dropout(0.2), torch.nn.Linear(64 * 4 * 4, len(CLASSES)),
    )


def accuracy(model, images, labels, batch=1000):
    model.eval()
    hits = 0
    with torch.no_grad():
        for i in range(0, len(images), batch):
            hits += (model(images[i:i + batch]).argmax(1) == labels[i:i + batch]).sum().item()
    return hits / max(len(labels), 1)


def train(model, images, labels, epochs=2, batch=128, max_steps=None, seed=0):
    """Adam on cross-entropy; ``max_steps`` caps the optimiser steps (a quick check)."""
    gen = torch.Generator().manual_seed(seed)
    optimiser = torch.optim.Adam(model.parameters(), lr=2e-3)
    steps_per_epoch = (len(images) + batch - 1) // batch
    total = epochs * steps_per_epoch if max_steps is None else min(max_steps, epochs * steps_per_epoch)
    model.train()
    step = 0
    with tqdm(total=total, desc="training", unit="batch") as bar:
        for epoch in range(epochs):
            order = torch.randperm(len(images), generator=gen)
            for i in range(0, len(images), batch):
                if step == total:
                    break
                ix = order[i:i + batch]
                loss = F.cross_entropy(model(images[ix]), labels[ix])
                optimiser.zero_grad()
                loss.backward()
                optimiser.step()
                step += 1
                bar.update(1)
                bar.set_postfix(epoch=epoch + 1, loss=f"{loss.item():.3f}")
    model.eval()
    return model


def _cache_key(folder, epochs):
    """Changes with the architecture, the epochs and the dataset files."""
    h = hashlib.sha256(repr(build_model()).encode())
    h.update(f"side={SIDE} epochs={epochs}".encode())
    for name in FILES.values():
        p = Path(folder) / name
        h.update(f"{name}:{p.stat().st_size}".encode())
    return h.hexdigest()[:12]


def trained_classifier(data_dir=DATA_DIR, cache_dir=None, epochs=2, max_steps=None, seed=0):
    """The trained model (inference mode), its test accuracy, and where its weights are cached.

    With ``max_steps`` (a quick check) the model is trained for that many batches and not cached.
    Returns (model, test_accuracy, cache_path or None, from_cache).
    """
    data_dir = Path(data_dir)
    for name in FILES.values():
        if not (data_dir / name).is_file():
            raise MissingData(HOW_TO_GET.format(folder=data_dir))
    torch.manual_seed(seed)
    model = build_model()
    cache_path = None
    if max_steps is None:
        cache_dir = Path(cache_dir) if cache_dir else default_cache_dir()
        cache_path = cache_dir / f"fashion_cnn{SIDE}-{_cache_key(data_dir, epochs)}.pt"
        if cache_path.is_file():
            saved = torch.load(cache_path, weights_only=True)
            model.load_state_dict(saved["state_dict"])
            return model.eval(), float(saved["test_accuracy"]), cache_path, True
    images, labels = load_split(data_dir, "train")
    train(model, images, labels, epochs=epochs, max_steps=max_steps, seed=seed)
    test_images, test_labels = load_split(data_dir, "test")
    acc = accuracy(model, test_images, test_labels)
    if cache_path is not None:
        cache_path.parent.mkdir(parents=True, exist_ok=True)
        scratch = cache_path.with_suffix(f".{os.getpid()}.tmp")
        torch.save({"state_dict": model.state_dict(), "test_accuracy": acc}, scratch)
        os.replace(scratch, cache_path)
    return model, acc, cache_path, False
