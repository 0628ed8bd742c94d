"""What help() shows: every extension module has a docstring, and the entry points document their arguments."""
import importlib
import importlib.machinery
import importlib.util
import inspect
import typing

import pytest

MODULES = sorted({
    "tarn_ox.env",
    *(f"tarn_ox.common_utils.{name}" for name in (
        "console", "monitoring", "preflight", "requirements", "utils", "identity", "rate_probe", "courier",
        "journal")),
    *(f"tarn_ox.vision.{name}" for name in (
        "plot_specs", "transforms", "jitter_flow", "objectives", "goals_flow", "generation")),
})


def test_the_list_names_built_modules():
    # Every listed module is an extension module of the built package.
    for name in MODULES:
        spec = importlib.util.find_spec(name)
        assert spec is not None and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), name


@pytest.mark.parametrize("name", MODULES)
def test_every_module_and_its_functions_have_docs(name):
    module = importlib.import_module(name)
    assert module.__doc__ and module.__doc__.strip()
    undocumented = []
    for attr, value in vars(module).items():
        if attr.startswith("_") or not callable(value) or getattr(value, "__module__", None) != name:
            continue
        if typing.is_typeddict(value):  # a typed record, annotations only
            continue
        members = [(attr, value)]
        if isinstance(value, type):
            members += [(f"{attr}.{key}", member) for key, member in vars(value).items() if callable(member)]
        undocumented += [label for label, member in members if not (member.__doc__ or "").strip()]
    assert undocumented == []


def entry_points():
    from tarn_ox.common_utils import courier, journal, rate_probe
    from tarn_ox.vision import generation, jitter_flow, transforms
    return {
        "generator": generation.generator,
        "Logger": journal.Logger,
        "Logger.__init__": journal.Logger.__init__,
        "Logger.verbose_log": journal.Logger.verbose_log,
        "get_transforms (torch)": transforms.get_transforms,
        "get_transforms (tensorflow)": jitter_flow.get_transforms,
        "TarnLogger": courier.TarnLogger,
        "TarnLogger.log": courier.TarnLogger.log,
        "LRFinder": rate_probe.LRFinder,
    }


@pytest.mark.parametrize("label", list(entry_points()))
def test_entry_points_document_their_arguments(label):
    doc = inspect.getdoc(entry_points()[label])
    assert "Args:" in doc
    # Google style: the section's entries are indented under the heading.
    section = doc.split("Args:", 1)[1].splitlines()[1]
    assert section.startswith("    ") and ":" in section


def test_generator_names_the_run_settings_it_reads():
    from tarn_ox.vision import generation
    doc = generation.generator.__doc__
    assert "config.user_config.device" in doc
    for setting in ("channel_ix", "max_steps", "find_lr_steps", "use_blur", "log_freq"):
        assert f"`{setting}`" in doc
