from unittest import mock

import pytest

from support.fresh_python import run_json
from tarn_ox.common_utils import monitoring, preflight

pkg_resources = preflight.pkg_resources

NOT_INSTALLED = "Tarn OX requires '{}' to run but it is not currently installed."
CONFLICT = ("Tarn OX requires '{}' to run. The package was found on the system but it does not meet the "
            "version requirements.")


@pytest.fixture
def tags(monkeypatch):
    calls = []
    monkeypatch.setattr(monitoring, "set_tag", lambda *a, **k: calls.append((a, k)))
    return calls


@pytest.fixture
def packaging(monkeypatch):
    """Stands in for the packaging facility: records each requirement text and fails as told."""
    class Fake:
        calls = []
        failures = {}

    def require(text):
        Fake.calls.append(text)
        if text in Fake.failures:
            raise Fake.failures[text]
        return ["resolved"]

    monkeypatch.setattr(pkg_resources, "require", require)
    return Fake


def test_validate_mode_accepts_pt_and_tags_it(tags):
    mode = "".join(["p", "t"])
    assert preflight.validate_mode(mode) is mode
    assert tags == [(("mode", "pt"), {})]


def test_validate_mode_tags_tf_then_refuses_it_as_experimental(tags):
    with pytest.raises(preflight.ExperimentalModeError) as info:
        preflight.validate_mode(mode="tf")
    assert str(info.value) == "Tarn OX's 'tf' mode is currently experimental."
    assert info.value.mode == "tf"
    assert tags == [(("mode", "tf"), {})]


@pytest.mark.parametrize("mode", ["PT", "", "torch", " pt", "\ud800"])
def test_validate_mode_refuses_other_texts_untagged(tags, mode):
    with pytest.raises(ValueError) as info:
        preflight.validate_mode(mode)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Invalid mode '{mode}'. Must be one of 'pt' or 'tf'."
    assert tags == []


@pytest.mark.parametrize("mode", [None, 1, ["pt"], b"pt"])
def test_validate_mode_refuses_non_text_untagged(tags, mode):
    with pytest.raises(TypeError, match=f'type of argument "mode" must be str; got {type(mode).__name__} instead'):
        preflight.validate_mode(mode)
    assert tags == []


@pytest.mark.parametrize("mode, failing, checked", [
    ("pt", None, ["torch>=1.13.0", "torchvision>=0.14.0", "timm>=0.9.12"]),
    ("pt", "torchvision>=0.14.0", ["torch>=1.13.0", "torchvision>=0.14.0"]),
    ("tf", None, ["tensorflow>=2.4.0"]),  # the Darwin-only entry is optional
    (None, None, ["tensorflow>=2.4.0"]),
    ("PT", "tensorflow>=2.4.0", ["tensorflow>=2.4.0"]),
])
def test_validate_deps_checks_the_backend_list_in_order(packaging, mode, failing, checked):
    if failing is None:
        assert preflight.validate_deps(mode) is None
    else:
        packaging.failures[failing] = pkg_resources.DistributionNotFound(failing, ["x"])
        with pytest.raises(preflight.MissingDependencyError) as info:
            preflight.validate_deps(mode=mode)
        assert str(info.value) == NOT_INSTALLED.format(failing)
        assert info.value.requirement == failing
    assert packaging.calls == checked


@pytest.mark.parametrize("error, message", [
    (lambda t: pkg_resources.VersionConflict("dist", t), CONFLICT),
    (lambda t: pkg_resources.ContextualVersionConflict("dist", t, {"other"}), CONFLICT),
    (lambda t: pkg_resources.DistributionNotFound(t, ["x"]), NOT_INSTALLED),
])
def test_is_installed_translates_packaging_failures_keeping_them_as_context(packaging, error, message):
    text = "numpy>=1.0"
    original = error(text)
    packaging.failures[text] = original
    with pytest.raises(preflight.MissingDependencyError) as info:
        preflight.is_installed([{"requirement": text, "optional": 0}, {"requirement": "later", "optional": False}])
    assert str(info.value) == message.format(text)
    assert isinstance(info.value, ImportError)
    assert info.value.__context__ is original
    assert packaging.calls == [text]  # the first failure ends the check


def test_is_installed_skips_optional_entries(packaging):
    entries = [{"requirement": "a", "optional": "yes"}, {"optional": True}, {"requirement": "b", "optional": None}]
    assert preflight.is_installed(entries) is True
    assert packaging.calls == ["b"]
    assert preflight.is_installed(requirements=[]) is True
    assert packaging.calls == ["b"]


@pytest.mark.parametrize("entries, error, match", [
    (5, TypeError, "not iterable"),
    ([{"requirement": "a"}], KeyError, "optional"),
    ([{"optional": False}], KeyError, "requirement"),
    ([{"requirement": "boom", "optional": False}], RuntimeError, "other failure"),
    # a missing requirement that is not text is refused by the error's own check
    ([{"requirement": ("missing",), "optional": False}], TypeError, 'argument "requirement" must be str'),
])
def test_is_installed_lets_other_errors_through(packaging, entries, error, match):
    packaging.failures["boom"] = RuntimeError("other failure")
    packaging.failures[("missing",)] = pkg_resources.DistributionNotFound("missing", ["x"])
    with pytest.raises(error, match=match):
        preflight.is_installed(entries)


@pytest.mark.parametrize("entry, outcome", [
    ("torch>=1.13.0", None),
    ("numpy>=999", CONFLICT),
    ("tarn-ox-surely-not-a-distribution>=1", NOT_INSTALLED),
])
def test_is_installed_against_the_real_environment(entry, outcome):
    entries = [{"requirement": entry, "optional": False}]
    if outcome is None:
        assert preflight.is_installed(entries) is True
    else:
        with pytest.raises(preflight.MissingDependencyError, match="^" + outcome.format(entry).replace(".", r"\.")):
            preflight.is_installed(entries)


def test_unparsable_requirement_is_the_packaging_facility_error():
    with pytest.raises(Exception) as info:
        preflight.is_installed([{"requirement": "not a requirement !!", "optional": False}])
    assert not isinstance(info.value, preflight.MissingDependencyError)


@pytest.mark.parametrize("args, kwargs, message", [
    (("torch>=1.13.0",), {}, NOT_INSTALLED),
    (("torch>=1.13.0", True), {}, CONFLICT),
    ((), {"requirement": "torch>=1.13.0", "versionConflict": "yes"}, CONFLICT),
    (("torch>=1.13.0", 0), {}, NOT_INSTALLED),
])
def test_missing_dependency_error(args, kwargs, message):
    error = preflight.MissingDependencyError(*args, **kwargs)
    assert isinstance(error, ImportError)
    assert error.args == (message.format("torch>=1.13.0"),)
    assert error.requirement == "torch>=1.13.0"
    assert not hasattr(error, "versionConflict")


def test_missing_dependency_error_takes_any_text():
    error = preflight.MissingDependencyError("\ud800", versionConflict=True)
    assert error.args == (CONFLICT.format("\ud800"),) and error.requirement == "\ud800"


def test_missing_dependency_error_needs_a_text_requirement():
    with pytest.raises(TypeError, match='type of argument "requirement" must be str; got NoneType instead'):
        preflight.MissingDependencyError(None)


@pytest.mark.parametrize("mode, text", [("tf", "tf"), (3, "3"), (2.5, "2.5"), (None, "None")])
def test_experimental_mode_error(mode, text):
    error = preflight.ExperimentalModeError(mode)
    assert isinstance(error, ValueError)
    assert error.mode is mode
    assert error.args == (f"Tarn OX's '{text}' mode is currently experimental.",)


def test_error_class_docstrings():
    assert preflight.MissingDependencyError.__doc__ == (
        "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ")
    assert preflight.ExperimentalModeError.__doc__ == (
        "\n    Raised when the selected mode is considered experimental.\n    ")


@pytest.mark.parametrize("call, message", [
    (lambda: preflight.validate_mode(), "missing 1 required positional argument: 'mode'"),
    (lambda: preflight.validate_deps("pt", "tf"), "takes 1 positional argument but 2 were given"),
    (lambda: preflight.is_installed(reqs=[]), "got an unexpected keyword argument 'reqs'"),
    (lambda: preflight.MissingDependencyError(), "missing 1 required positional argument: 'requirement'"),
    (lambda: preflight.ExperimentalModeError("tf", "pt"), "takes 2 positional arguments but 3 were given"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_import_keeps_the_packaging_deprecation_notice_quiet(tmp_path):
    facts = run_json("""
        import json, sys, warnings
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        with warnings.catch_warnings(record=True) as issued:
            warnings.simplefilter("always")
            from tarn_ox.common_utils import preflight
        print(json.dumps({
            "issued": [str(w.message) for w in issued],
            "filters_unchanged": list(warnings.filters) == filters,
            "imports": [name in sys.modules for name in ("tarn_ox.common_utils.monitoring",
                                                         "tarn_ox.common_utils.requirements")],
        }))
    """, cwd=tmp_path)
    assert not [text for text in facts["issued"] if "pkg_resources" in text]
    assert facts["filters_unchanged"] is True
    assert facts["imports"] == [True, True]


def test_a_warning_filter_that_suppresses_a_failed_import_leaves_the_name_unbound(tmp_path):
    facts = run_json("""
        import json, sys, warnings

        class Forgiving(warnings.catch_warnings):
            def __exit__(self, *exc):
                super().__exit__(*exc)
                return True

        warnings.catch_warnings = Forgiving
        sys.modules["pkg_resources"] = None  # the import fails
        from tarn_ox.common_utils import preflight
        print(json.dumps({"bound": hasattr(preflight, "pkg_resources"), "other": hasattr(preflight, "Literal")}))
    """, cwd=tmp_path)
    assert facts == {"bound": False, "other": True}


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_validate_deps_passes_on_the_projects_own_environment(mode):
    assert preflight.validate_deps(mode) is None


@pytest.mark.parametrize("substitute", [mock.Mock(), lambda *a, **k: None])
def test_a_substituted_error_class_that_makes_no_exception_is_a_type_error(monkeypatch, packaging, substitute):
    monkeypatch.setattr(preflight, "MissingDependencyError", substitute)
    monkeypatch.setattr(preflight, "ExperimentalModeError", substitute)
    packaging.failures = {"torch>=1.13.0": pkg_resources.DistributionNotFound("torch>=1.13.0", None)}
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        preflight.validate_deps("pt")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        preflight.validate_mode("tf")
