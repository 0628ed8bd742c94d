"""The python blocks of README.md, run as written there (budgets cut where the text allows)."""
import functools
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
import torch
import torchvision
from PIL import Image

from support.fresh_python import run
from support.threads import torch_threads

ROOT = Path(__file__).resolve().parents[2]


def python_blocks(heading):
    """The python blocks of the README section (## or ###) titled `heading`, up to the next heading
    of its level or above (lines inside code blocks are not headings)."""
    lines = (ROOT / "README.md").read_text().splitlines()
    level, body, fenced = None, [], False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        title = None if fenced else re.match(r"(#+) (.*)", line)
        if level is None:
            if title and title.group(2) == heading:
                level = len(title.group(1))
            continue
        if title and len(title.group(1)) <= level:
            break
        body.append(line)
    assert level is not None, f"README.md: no section {heading!r}"
    blocks = re.findall(r"```python\n(.*?)```", "\n".join(body) + "\n", flags=re.S)
    assert blocks, f"README.md: no python block under {heading!r}"
    return blocks


def quick_start_code():
    """The first python block of the README's "Quick start" section."""
    return python_blocks("Quick start")[0]


SEED_TORCH = """
    import torch
    torch.manual_seed(0)  # the snippets' models start from torch's default initialisation
"""


def run_as_script(tmp_path, code, prelude=SEED_TORCH):
    (tmp_path / "readme_snippet.py").write_text(code)
    launcher = prelude + """
    source = open("readme_snippet.py").read()
    exec(compile(source, "readme_snippet.py", "exec"), {"__name__": "__main__"})
    """
    return run(launcher, cwd=tmp_path, env={"WANDB_API_KEY": None, "TARN_API_KEY": None, "OMP_NUM_THREADS": "1"})


def test_quick_start_runs_as_written(tmp_path):
    out = run_as_script(tmp_path, quick_start_code()).stdout
    # the table rows that carry the two prototypes' image files, then the isolation's shapes
    assert out.count("'target_class': 'cat'") == 1 and out.count("'target_class': 'dog'") == 1
    assert "torch.Size([1, 3, 32, 32]) torch.Size([1, 3])" in out
    pngs = sorted(p.name for p in (tmp_path / "tarn_files").glob("prototype_20_*.png"))
    assert pngs == ["prototype_20_0_cat.png", "prototype_20_1_dog.png"]


# After the snippet: each map read back from the journal's file is the one its blend was made
# with (substrate "fade": blend = image scaled to 0..1, times the map), to the file's 8 bits. A
# map that is 0 everywhere (the quick start's model is untrained: no window may move a score)
# gives a blank blend and, as the README says, reads back as all ones.
MAP_CHECK = """
x = torch.as_tensor(images[1:2])
scaled = (x - x.min()) / max(float(x.max() - x.min()), 1e-4)
matched = 0
for r, label in enumerate(["dog", "bird"]):
    m = torch.as_tensor(maps[label], dtype=torch.float32)
    assert m.shape == (32, 32) and 0 <= float(m.min()) and float(m.max()) == 1.0, label
    if float(blended[r].abs().max()) == 0:
        assert float(m.min()) == 1.0, label
        continue
    error = float((blended[r] - scaled[0] * m).abs().max())
    assert error <= 1 / 255 + 1e-5, (label, error)
    matched += 1
print(f"maps match the blends ({matched} not blank)")
"""


def test_map_snippet_reads_the_map_each_blend_used(tmp_path):
    """The snippet of "The map of an isolation", placed where it says: in the quick start, before
    `journal.finish()`."""
    (snippet,) = python_blocks("The map of an isolation")
    quick = quick_start_code()
    assert quick.count("\njournal.finish()") == 1
    before, after = quick.split("\njournal.finish()")
    out = run_as_script(tmp_path, before + "\n" + snippet + MAP_CHECK + "\njournal.finish()" + after).stdout
    assert "{'dog': (32, 32), 'bird': (32, 32)}" in out
    assert "maps match the blends (" in out and "(0 not blank)" not in out


# After the tensorflow quick start: its maps are those of its channels-first blends (substrate
# "fade"), as the torch check above, for the rows whose map is not blank.
TF_MAP_CHECK = """
scaled = (dog - dog.min()) / max(float(dog.max() - dog.min()), 1e-4)
matched = 0
for r, label in enumerate(["dog", "bird"]):
    if np.abs(blended[r]).max() > 0:
        assert np.abs(blended[r] - scaled[0] * maps[label]).max() <= 1 / 255 + 1e-5, label
        matched += 1
print(f"maps match the blends ({matched} not blank)")
"""


def test_tensorflow_quick_start_runs_as_written(tmp_path):
    (code,) = python_blocks("Quick start (tensorflow)")
    out = run_as_script(tmp_path, code + TF_MAP_CHECK, prelude="").stdout
    for label in ("cat", "dog", "bird", "fish"):
        assert out.count(f"'target_class': '{label}'") == 1, label
    assert "(4, 32, 32, 3) (4, 4)" in out and "(2, 3, 32, 32) (2, 4)" in out
    assert "{'dog': (32, 32), 'bird': (32, 32)}" in out
    assert "maps match the blends (" in out and "(0 not blank)" not in out
    # channel_ix set per entry point: every picture the journal wrote is a whole 32 x 32 image
    sizes = {}
    for png in (tmp_path / "tarn_files").glob("*.png"):
        with Image.open(png) as image:
            sizes[png.name] = image.size
    assert set(sizes.values()) == {(32, 32)}
    assert {"prototype_20_3_fish.png", "sample_isolation_20_1_sample_0_bird.png"} <= set(sizes)


def test_the_driver_options_command_runs_as_written():
    """The README's command that lists the example driver's options, from the clone's folder after
    `make build` (the build this suite runs on)."""
    (command,) = re.findall(r"`([^`]*examples/demo\.py --help)`", (ROOT / "README.md").read_text())
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: demo.py") and "--steps STEPS" in result.stdout


@pytest.fixture
def two_threads():
    with torch_threads(2):
        yield


def test_imagenet_recipe_on_a_random_weight_resnet18(in_tmp, two_threads, monkeypatch):
    """The recipe's functions on a ResNet-18 with random weights at a small budget, then its usage
    block as written, with the loader answering without network and the budgets cut."""
    from tarn_ox.vision import label_sets, nets_torch

    recipe, usage = python_blocks("Recipe: a torchvision ImageNet classifier at 224 px")
    ns = {"__name__": "readme_recipe"}
    exec(compile(recipe, "README.md (recipe)", "exec"), ns)
    torch.manual_seed(0)
    classifier = ns["on_pixels"](torchvision.models.resnet18(weights=None))

    config = ns["imagenet_config"](label_sets.imagenet, [1, 207], size=64, steps=4)
    images, logits, journal = ns["imagenet_prototypes"](classifier, config)
    # the returned prototypes are displayable images: RGB, strictly inside 0..1 (the sigmoid)
    assert images.shape == (2, 3, 64, 64) and logits.shape == (2, 1000)
    assert 0 < images.min() and images.max() < 1
    with torch.no_grad():
        np.testing.assert_allclose(classifier(torch.from_numpy(images)).numpy(), logits, rtol=1e-4, atol=1e-4)

    blend, blend_logits, journal = ns["imagenet_isolation"](classifier, config, torch.from_numpy(images[:1]), 1,
                                                           max_depth=2, journal=journal)
    assert blend.shape == (1, 3, 64, 64) and blend_logits.shape == (1, 1000)
    columns, table = journal.get_table()
    assert [row[0] for row in table] == ["goldfish"] and Path(table[0][-1]).is_file()
    journal.finish()

    # the usage block: a photo file, the loader's bundle, budgets small enough for a test
    rng = np.random.default_rng(0)
    Image.fromarray(rng.integers(0, 256, (300, 260, 3), dtype=np.uint8)).save("dog.jpg")
    normalize = torchvision.transforms.Normalize((0.485, 0.456, 0.406), (0.229, 0.224, 0.225))
    monkeypatch.setattr(nets_torch, "get_torchvision_model",
                        lambda name: ([normalize], torchvision.models.resnet18(weights=None), label_sets.imagenet))
    ns["imagenet_config"] = functools.partial(ns["imagenet_config"], size=64, steps=4)
    ns["imagenet_isolation"] = functools.partial(ns["imagenet_isolation"], max_depth=1)
    exec(compile(usage, "README.md (recipe usage)", "exec"), ns)
    assert ns["images"].shape == (3, 3, 64, 64)
    assert ns["blend"].shape == (1, 3, 224, 224) and ns["blend_logits"].shape == (1, 1000)
