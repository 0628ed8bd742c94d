"""The example driver (examples/demo.py) end to end on a tiny budget.

A small synthetic dataset in the Fashion-MNIST file format stands in for the Debian package, the
classifier is trained for two batches and not cached, and the prototype run takes eight steps
(two of them with the learning-rate finder, the rest with gradient blur).
"""
import gzip
import importlib.util
import random
import struct
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from PIL import Image
from support.threads import torch_threads


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load_driver():
    spec = importlib.util.spec_from_file_location("tarn_example_demo", EXAMPLES / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_idx(path, array):
    header = struct.pack(">HBB", 0, 0x08, array.ndim) + struct.pack(">" + "I" * array.ndim, *array.shape)
    with gzip.open(path, "wb") as f:
        f.write(header + array.astype(np.uint8).tobytes())


def fake_fashion(folder, per_class):
    """Ten classes of 28 x 28 images: class k is a bright bar at row 2k with a little noise."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    for split, n in (("train", per_class * 10), ("t10k", per_class * 10)):
        labels = np.arange(n) % 10
        images = rng.integers(0, 30, size=(n, 28, 28))
        for i, k in enumerate(labels):
            images[i, 2 * k + 3:2 * k + 6, 4:24] = 230
        write_idx(folder / f"{split}-images-idx3-ubyte.gz", images)
        write_idx(folder / f"{split}-labels-idx1-ubyte.gz", labels)
    return folder


@pytest.fixture
def one_thread():
    """The tiny model runs batches of one: extra threads only cost time on a busy machine."""
    with torch_threads(1):
        yield


@pytest.fixture
def quiet_env(monkeypatch):
    """No remote-logging keys; the warning set-up the driver makes is undone afterwards."""
    for name in ("WANDB_API_KEY", "TARN_API_KEY", "TARN_ORG_SLUG", "WANDB_ENTITY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(warnings, "formatwarning", warnings.formatwarning)
    with warnings.catch_warnings():
        yield


def test_driver_writes_every_picture_and_prints_the_tables(in_tmp, quiet_env, one_thread, capsys):
    data = fake_fashion(in_tmp / "data", per_class=3)
    driver = load_driver()

    code = driver.main(["--data", str(data), "--cache", str(in_tmp / "cache"), "--out", str(in_tmp / "out"),
                        "--train-steps", "2", "--steps", "8", "--per-class", "1", "--threads", "1"])
    out = capsys.readouterr().out

    assert code == 0
    assert "test accuracy" in out and "not cached" in out
    assert not (in_tmp / "cache").exists()
    (run,) = (in_tmp / "out").iterdir()
    # result table: one line per class; entanglement table: header plus one line per class
    assert "Result table" in out and "Entanglement" in out
    for label in driver.fm.CLASSES:
        assert out.count(label) >= 2
    assert "Remote logging: off" in out

    sheet = Image.open(run / "prototypes_sheet.png")
    assert sheet.width >= 5 * 32 * driver.SCALE and sheet.height >= 2 * 32 * driver.SCALE
    assert (run / "charts" / "entanglement_matrix.vl.json").read_text().startswith("{")
    assert "<svg" in (run / "charts" / "entanglement_matrix.svg").read_text()
    assert (run / "tarn_files" / "prototype_prototype_entanglement.json").is_file()

    pictures = sorted((run / "isolations").glob("*.png"))
    assert len(pictures) == 10  # one test image per class
    picture = Image.open(pictures[0])
    assert picture.width >= 3 * 32 * driver.SCALE  # image | map | blend
    # the driver ends by naming where everything is
    for path in (run / "prototypes_sheet.png", run / "charts" / "entanglement_matrix.svg", run / "isolations"):
        assert str(path) in out
    # the showcase, when an image was classified correctly, is a copy of one of the pictures
    showcase = run / "isolation_showcase.png"
    assert showcase.exists() == ("Showcase isolation:" in out) == (str(showcase) in out)
    if showcase.exists():
        assert any(showcase.read_bytes() == p.read_bytes() for p in pictures)


def test_prototypes_do_not_depend_on_earlier_random_draws(in_tmp, quiet_env, one_thread):
    """Training the classifier draws from the global generators and loading it from the cache does
    not: the prototype run gives the same prototypes and tables after either."""
    driver = load_driver()
    torch.manual_seed(0)
    model = driver.fm.build_model().eval()
    config = driver.run_config(driver.parse_args(["--steps", "6"]), driver.fm.CLASSES)
    runs = []
    for draws in (0, 500):
        torch.rand(draws), np.random.rand(draws), [random.random() for _ in range(draws)]
        images, start_probs, final_probs, logger = driver.make_prototypes(config, model, seed=0)
        runs.append((images, start_probs, final_probs, driver.entanglement_rows(*logger.get_table())))
        logger.finish()
    (images, start_probs, final_probs, rows), again = runs
    assert np.array_equal(images, again[0])
    assert np.array_equal(start_probs, again[1]) and np.array_equal(final_probs, again[2])
    assert rows == again[3]


def result(target, predicted, p_blend, index=0):
    return SimpleNamespace(target=target, predicted=predicted, p_blend=p_blend, index=index)


@pytest.mark.parametrize("results, chosen", [
    # the highest blend probability among the correctly classified images, however the image fared
    ([result(1, 1, 0.40, 0), result(2, 2, 0.90, 1), result(3, 3, 0.10, 2)], 1),
    # a misclassified image never shows, even with the best blend
    ([result(1, 4, 0.99, 0), result(2, 2, 0.30, 1)], 1),
    # nothing classified correctly: no showcase
    ([result(1, 4, 0.99, 0), result(2, 5, 0.50, 1)], None),
    ([], None),
])
def test_showcase_rule(results, chosen):
    picked = load_driver().pick_showcase(results)
    assert (picked.index if picked else None) == chosen


def test_isolation_map_is_read_from_the_journal_image(in_tmp, quiet_env, one_thread):
    """The map in the isolation picture is the alpha channel the journal wrote for that sample."""
    data = fake_fashion(in_tmp / "data", per_class=2)
    driver = load_driver()
    fm = driver.fm
    model, *_ = fm.trained_classifier(data, max_steps=1)
    images, labels = fm.load_split(data, "test")
    config = driver.run_config(driver.parse_args(["--steps", "2"]), fm.CLASSES)
    _, _, logger = driver.hierarchical_perturbation(config, model, np.eye(10, dtype=np.int64)[[3]], images[3:4],
                                                    type="sample_isolation", substrate="fade")
    saliency = driver.saliency_from_journal(logger)
    assert saliency.shape == (fm.SIDE, fm.SIDE)
    assert 0.0 <= saliency.min() and saliency.max() <= 1.0
    logger.finish()


def test_missing_dataset_says_how_to_get_it(in_tmp, quiet_env, capsys):
    driver = load_driver()
    code = driver.main(["--data", str(in_tmp / "nowhere"), "--cache", str(in_tmp / "cache")])
    err = capsys.readouterr().err
    assert code == 2
    assert "apt-get install dataset-fashion-mnist" in err and str(in_tmp / "nowhere") in err
    assert not (in_tmp / "tarn_demo").exists()


def test_trained_classifier_is_cached_once(in_tmp, monkeypatch):
    """The first call trains and saves; the next one loads the same weights without training."""
    fm = load_driver().fm
    data = fake_fashion(in_tmp / "data", per_class=2)
    monkeypatch.setattr(fm, "train", lambda model, *a, **k: model.eval())
    first, acc, path, from_cache = fm.trained_classifier(data, in_tmp / "cache")
    assert not from_cache and path.is_file() and path.parent == in_tmp / "cache"
    monkeypatch.setattr(fm, "train", lambda *a, **k: pytest.fail("trained again"))
    second, acc2, path2, from_cache2 = fm.trained_classifier(data, in_tmp / "cache")
    assert from_cache2 and path2 == path and acc2 == acc
    for a, b in zip(first.state_dict().values(), second.state_dict().values()):
        assert torch.equal(a, b)
