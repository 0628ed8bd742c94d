"""The quick-start driver of README.md, run exactly as written there."""
import re
from pathlib import Path

from support.fresh_python import run

ROOT = Path(__file__).resolve().parents[2]


def quick_start_code():
    """The first python block of the README's "Quick start" section."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert blocks, "README.md: no python block under ## Quick start"
    return blocks[0]


def test_quick_start_runs_as_written(tmp_path):
    (tmp_path / "quick_start.py").write_text(quick_start_code())
    launcher = f"""
        source = open("quick_start.py").read()
        exec(compile(source, "quick_start.py", "exec"), {{"__name__": "__main__"}})
    """
    result = run(launcher, cwd=tmp_path, env={"WANDB_API_KEY": None, "TARN_API_KEY": None, "OMP_NUM_THREADS": "1"})
    out = result.stdout
    # the table rows that carry the two prototypes' image files, then the isolation's shapes
    assert out.count("'target_class': 'cat'") == 1 and out.count("'target_class': 'dog'") == 1
    assert "torch.Size([1, 3, 32, 32]) torch.Size([1, 3])" in out
    pngs = sorted(p.name for p in (tmp_path / "tarn_files").glob("prototype_20_*.png"))
    assert pngs == ["prototype_20_0_cat.png", "prototype_20_1_dog.png"]
