import os
import random

import numpy as np
import pytest
import tensorflow as tf

from tarn_ox.common_utils import kit_flow


@pytest.mark.parametrize("listed, expected", [(["gpu:0"], "GPU"), (["gpu:0", "gpu:1"], "GPU"), ([], "CPU")])
def test_get_device(monkeypatch, listed, expected):
    asked = []
    monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind: asked.append(kind) or listed)
    assert kit_flow.get_device() == expected
    assert asked == ["GPU"]


@pytest.fixture
def seed_state(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "untouched")
    np_state, random_state = np.random.get_state(), random.getstate()
    yield
    np.random.set_state(np_state)
    random.setstate(random_state)


def draws():
    return np.random.rand(2).tolist(), [random.random() for _ in range(2)], tf.random.uniform([2]).numpy().tolist()


def test_set_seed_makes_draws_repeat(seed_state):
    kit_flow.set_seed(99)
    first = draws()
    kit_flow.set_seed(seed=99)
    assert draws() == first
    assert os.environ["PYTHONHASHSEED"] == "99"


def test_set_seed_writes_the_environment_before_seeding_tensorflow(seed_state, monkeypatch):
    calls = []
    for owner, name, label in [(np.random, "seed", "numpy"), (random, "seed", "random"),
                               (tf.random, "set_seed", "tensorflow")]:
        monkeypatch.setattr(owner, name, lambda s, label=label: calls.append((label, s, os.environ["PYTHONHASHSEED"])))
    assert kit_flow.set_seed(3) is None
    assert calls == [("numpy", 3, "untouched"), ("random", 3, "untouched"), ("tensorflow", 3, "3")]


def test_a_refused_seed_stops_at_the_refusing_step(seed_state, monkeypatch):
    monkeypatch.setattr(tf.random, "set_seed", lambda s: pytest.fail("tensorflow seeded"))
    before = random.getstate()
    with pytest.raises(ValueError):
        kit_flow.set_seed(-1)  # numpy's generator refuses it
    assert random.getstate() == before
    assert os.environ["PYTHONHASHSEED"] == "untouched"


def test_module_names():
    import importlib.machinery

    assert kit_flow.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert sorted(n for n in vars(kit_flow) if not n.startswith("__")) == [
        "get_device", "np", "os", "random", "set_seed", "tf"]
    assert kit_flow.tf is tf and kit_flow.np is np and kit_flow.random is random and kit_flow.os is os
