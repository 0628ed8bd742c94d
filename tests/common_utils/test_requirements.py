import typing

from tarn_ox.common_utils import requirements as req

TENSORFLOW = [("tensorflow>=2.4.0", False), ("tensorflow-macos>=2.5.0; platform_system=='Darwin'", True)]
TORCH = [("torch>=1.13.0", False), ("torchvision>=0.14.0", False), ("timm>=0.9.12", False)]


def test_install_requires_in_order():
    assert req.INSTALL_REQUIRES == [
        "ipython>=7.23.1", "pandas>=1.4.4", "tqdm>=4.42.1", "wandb>=0.15.4", "numpy>=1.19.5",
        "transformers>=4.30.2", "matplotlib>=3.3.4", "sentry-sdk>=1.37.1", "python-dotenv>=1.0.0",
    ]


def test_backend_lists_hold_two_member_records_in_order():
    assert list(req.optional_requirements) == ["tensorflow", "torch"]
    for backend, expected in (("tensorflow", TENSORFLOW), ("torch", TORCH)):
        entries = req.optional_requirements[backend]
        assert [list(entry) for entry in entries] == [["requirement", "optional"]] * len(expected)
        assert [(entry["requirement"], entry["optional"]) for entry in entries] == expected


def test_extras_list_every_backend_entry_optional_ones_included():
    assert list(req.EXTRAS_REQUIRE.items()) == [
        ("with-tensorflow", [text for text, _ in TENSORFLOW]),
        ("with-torch", [text for text, _ in TORCH]),
    ]


def test_typed_record_and_aliases():
    assert typing.is_typeddict(req.RequirementSpec)
    assert req.RequirementSpec.__annotations__ == {"requirement": str, "optional": bool}
    assert req.RequirementSpec.__total__ is True
    assert req.RequirementSpec.__module__ == "tarn_ox.common_utils.requirements"
    assert req.RequirementList == typing.List[req.RequirementSpec]
    assert req.OptionalRequirements == typing.Dict[str, req.RequirementList]
    assert req.RequirementSpec(requirement="x", optional=True) == {"requirement": "x", "optional": True}
