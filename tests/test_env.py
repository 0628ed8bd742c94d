import math

import pytest

from support.fresh_python import run_json
from tarn_ox import env

BASE_URL = "https://api.tarn-ox.dev/api"
KEY_ERROR = "Key '{}' found in .env but not in default config. This could result in issues in the packaged library."


@pytest.fixture
def dotenv(monkeypatch):
    """Stand in for a `.env` file read at import: lay `pairs` over the built-in defaults."""
    def use(**pairs):
        monkeypatch.setattr(env, "local_env_config", dict(pairs))
        monkeypatch.setattr(env, "env_config", {**env.default_env_config, **pairs})
    use()
    return use


IMPORT_FACTS = """
    import json, os
    from tarn_ox import env
    def attempt(fn, *args):
        try:
            return ["ok", fn(*args)]
        except Exception as e:
            return [type(e).__name__, str(e)]
    print(json.dumps({
        "default": list(env.default_env_config.items()),
        "local": list(env.local_env_config.items()),
        "effective": list(env.env_config.items()),
        "log_level": attempt(env.get_env_str, "log_level"),
        "suppress": attempt(env.get_env_bool, "suppress_warnings"),
        "url": attempt(env.get_env_value, "tarn_api_url_base"),
        "extra": attempt(env.get_env_value, "extra"),
        "extra_unsafe": attempt(env.get_env_int, "extra", False),
    }))
"""

DEFAULT_PAIRS = [["tarn_api_url_base", BASE_URL], ["log_level", "INFO"], ["suppress_warnings", True]]


def test_import_without_dotenv_file_uses_defaults(tmp_path):
    facts = run_json(IMPORT_FACTS, cwd=tmp_path, env={"log_level": "DEBUG"})  # process env is not read
    assert facts["default"] == DEFAULT_PAIRS
    assert facts["local"] == []
    assert facts["effective"] == DEFAULT_PAIRS
    assert facts["log_level"] == ["ok", "INFO"]
    assert facts["suppress"] == ["ok", True]
    assert facts["url"] == ["ok", BASE_URL]
    assert facts["extra"] == ["ok", None]


def test_import_overlays_dotenv_file_found_from_the_working_directory(tmp_path):
    (tmp_path / ".env").write_text("extra=5\nsuppress_warnings=False\nbare\nlog_level=DEBUG\n")
    cwd = tmp_path / "deeper"  # the reader's search walks up from the working directory
    cwd.mkdir()
    facts = run_json(IMPORT_FACTS, cwd=cwd)
    assert facts["local"] == [["extra", "5"], ["suppress_warnings", "False"], ["bare", None], ["log_level", "DEBUG"]]
    # defaults keep their places with the file's text values; file-only keys follow in file order
    assert facts["effective"] == [["tarn_api_url_base", BASE_URL], ["log_level", "DEBUG"],
                                  ["suppress_warnings", "False"], ["extra", "5"], ["bare", None]]
    assert facts["default"] == DEFAULT_PAIRS
    assert facts["log_level"] == ["ok", "DEBUG"]
    assert facts["suppress"] == ["ok", False]
    assert facts["extra"] == ["KeyError", repr(KEY_ERROR.format("extra"))]
    assert facts["extra_unsafe"] == ["ok", 5]


@pytest.mark.parametrize("getter, value, expected", [
    ("get_env_bool", True, True),
    ("get_env_bool", False, False),
    ("get_env_bool", "True", True),
    ("get_env_bool", "False", False),
    ("get_env_str", "DEBUG", "DEBUG"),
    ("get_env_str", None, "None"),
    ("get_env_str", True, "True"),
    ("get_env_int", "5", 5),
    ("get_env_int", " -7 \n", -7),
    ("get_env_int", True, 1),
    ("get_env_float", "5", 5.0),
    ("get_env_float", "1e-3", 0.001),
    ("get_env_float", 2, 2.0),
    ("get_env_float", "inf", math.inf),
    ("get_env_value", None, None),
])
def test_typed_getters_convert_the_stored_value(dotenv, getter, value, expected):
    dotenv(log_level=value)
    result = getattr(env, getter)("log_level")
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("getter, value, error, message", [
    ("get_env_bool", "false", ValueError, "Value for key 'log_level' must be 'True' or 'False'."),
    ("get_env_bool", "1", ValueError, "Value for key 'log_level' must be 'True' or 'False'."),
    ("get_env_bool", None, ValueError, "Value for key 'log_level' must be 'True' or 'False'."),
    ("get_env_int", "5.0", ValueError, "invalid literal for int"),
    ("get_env_int", None, TypeError, "int()"),
    ("get_env_float", "five", ValueError, "could not convert string to float"),
    ("get_env_float", None, TypeError, "float()"),
])
def test_typed_getters_refuse_values_they_cannot_convert(dotenv, getter, value, error, message):
    dotenv(log_level=value)
    with pytest.raises(error) as info:
        getattr(env, getter)("log_level")
    assert message in str(info.value)


@pytest.mark.parametrize("key", ["nowhere", "\ud800"])  # any text, even one that is no valid UTF-8
def test_key_that_neither_side_holds(dotenv, key):
    assert env.get_env_value(key) is None
    assert env.get_env_str(key) == "None"
    with pytest.raises(ValueError) as info:
        env.get_env_bool(key)
    assert str(info.value) == f"Value for key '{key}' must be 'True' or 'False'."
    for getter in (env.get_env_int, env.get_env_float):
        with pytest.raises(TypeError):
            getter(key)


@pytest.mark.parametrize("getter", ["get_env_value", "get_env_bool", "get_env_str", "get_env_int", "get_env_float"])
def test_every_getter_guards_keys_only_the_file_holds(dotenv, getter):
    dotenv(extra="1")
    with pytest.raises(KeyError) as info:
        getattr(env, getter)("extra")
    assert info.value.args == (KEY_ERROR.format("extra"),)


@pytest.mark.parametrize("safe", [False, 0, "", None, []])
def test_falsy_safe_lifts_the_guard(dotenv, safe):
    dotenv(extra="1")
    assert env.get_env_value("extra", safe) == "1"
    assert env.get_env_int(key="extra", safe=safe) == 1


def test_guard_ignores_file_keys_that_the_defaults_also_hold(dotenv):
    dotenv(log_level="DEBUG")
    assert env.get_env_value("log_level", safe=True) == "DEBUG"


@pytest.mark.parametrize("key", [None, 5, b"log_level", ["log_level"]])
@pytest.mark.parametrize("getter", ["get_env_value", "get_env_bool", "get_env_str", "get_env_int", "get_env_float"])
def test_key_must_be_text(getter, key):
    with pytest.raises(TypeError, match=f'type of argument "key" must be str; got {type(key).__name__} instead'):
        getattr(env, getter)(key)


@pytest.mark.parametrize("call, message", [
    (lambda: env.get_env_value(), "missing 1 required positional argument: 'key'"),
    (lambda: env.get_env_str("log_level", True, 1), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: env.get_env_bool("log_level", unsafe=True), "got an unexpected keyword argument 'unsafe'"),
    (lambda: env.get_env_int("log_level", key="x"), "got multiple values for argument 'key'"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()
