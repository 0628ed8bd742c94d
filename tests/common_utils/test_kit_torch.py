import os
import random

import numpy as np
import pytest
import torch

from tarn_ox.common_utils import kit_torch


@pytest.mark.parametrize("cuda, mps, expected", [
    (True, True, "cuda"),
    (True, False, "cuda"),
    (False, True, "mps"),
    (False, False, "cpu"),
])
def test_get_device_prefers_cuda_then_mps(monkeypatch, cuda, mps, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    assert kit_torch.get_device() == expected


def test_get_device_asks_afresh_at_every_call(monkeypatch):
    answers = iter([False, True])
    monkeypatch.setattr(torch.cuda, "is_available", lambda: next(answers))
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)
    assert [kit_torch.get_device(), kit_torch.get_device()] == ["cpu", "cuda"]


@pytest.fixture
def seed_state(monkeypatch):
    """Restores what set_seed changes process-wide once the test is over."""
    monkeypatch.setenv("PYTHONHASHSEED", "untouched")
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", False)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", True)
    torch_state, np_state, random_state = torch.get_rng_state(), np.random.get_state(), random.getstate()
    yield
    torch.set_rng_state(torch_state)
    np.random.set_state(np_state)
    random.setstate(random_state)


def draws():
    return torch.rand(3).tolist(), np.random.rand(3).tolist(), [random.random() for _ in range(3)]


def test_set_seed_makes_draws_repeat(seed_state):
    kit_torch.set_seed(1234)
    first = draws()
    kit_torch.set_seed(seed=1234)
    assert draws() == first
    kit_torch.set_seed(1235)
    assert all(a != b for a, b in zip(draws(), first))
    assert os.environ["PYTHONHASHSEED"] == "1235"
    assert torch.backends.cudnn.deterministic is True
    assert torch.backends.cudnn.benchmark is False


def test_set_seed_order(seed_state, monkeypatch):
    calls = []
    for owner, name, label in [(torch, "manual_seed", "torch"), (torch.cuda, "manual_seed", "cuda"),
                               (np.random, "seed", "numpy"), (random, "seed", "random")]:
        monkeypatch.setattr(owner, name, lambda s, label=label: calls.append(
            (label, s, os.environ["PYTHONHASHSEED"], torch.backends.cudnn.deterministic)))
    assert kit_torch.set_seed(7) is None
    # every source is seeded before the cudnn switches and the environment variable
    assert calls == [(label, 7, "untouched", False) for label in ("torch", "cuda", "numpy", "random")]
    assert os.environ["PYTHONHASHSEED"] == "7"


def test_a_refused_seed_stops_at_the_refusing_step(seed_state):
    random.seed(5)
    before = random.getstate()
    with pytest.raises(ValueError):
        kit_torch.set_seed(2 ** 32)  # torch takes it; numpy's generator refuses it
    assert torch.initial_seed() == 2 ** 32
    assert random.getstate() == before
    assert torch.backends.cudnn.deterministic is False and torch.backends.cudnn.benchmark is True
    assert os.environ["PYTHONHASHSEED"] == "untouched"


def test_set_seed_takes_exactly_one_argument():
    with pytest.raises(TypeError, match=r"set_seed\(\) missing 1 required positional argument: 'seed'"):
        kit_torch.set_seed()
    with pytest.raises(TypeError, match=r"get_device\(\) takes 0 positional arguments but 1 was given"):
        kit_torch.get_device("cuda")


def test_import_binds_the_libraries_and_nothing_else(tmp_path):
    from support.fresh_python import run_json

    facts = run_json(
        """
        import importlib.machinery, json, sys
        from tarn_ox.common_utils import kit_torch
        print(json.dumps({
            "extension": kit_torch.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)),
            "names": sorted(n for n in vars(kit_torch) if not n.startswith("__")),
            "bound": [getattr(kit_torch, n) is sys.modules[m] for n, m in
                      [("torch", "torch"), ("np", "numpy"), ("random", "random"), ("os", "os")]],
            "tensorflow": "tensorflow" in sys.modules,
        }))
        """,
        cwd=tmp_path,
    )
    assert facts == {"extension": True, "names": ["get_device", "np", "os", "random", "set_seed", "torch"],
                     "bound": [True] * 4, "tensorflow": False}
