// tarn_ox.env: the package settings.
//
// Built-in defaults overlaid by the pairs of a ".env" file. The file is read once, at the
// first import, by python-dotenv's own search for ".env" started at the current working
// directory, with its default parsing; a changed file takes effect only in a new process.
// File values are stored exactly as the reader gives them (text, or None for a key written
// without "="); the typed getters convert on every call.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

using tarn::truthy;

}  // namespace

// Runs once per process at the first import; the three tables are built here, and the getters
// below look them up by name when they are called instead of capturing them.
TARN_MODULE(env, m) {
    m.doc() = R"doc(Package settings: built-in defaults overlaid by the pairs of a ".env" file.

The file is found by python-dotenv's search started at the working directory and read
once, at the first import; a changed file takes effect in a new process. The tables are
`default_env_config` (the defaults: "tarn_api_url_base", "log_level",
"suppress_warnings"), `local_env_config` (the file's own pairs) and `env_config` (the
defaults overlaid by the file). Entry points: `get_env_value` and its typed forms
`get_env_bool`, `get_env_str`, `get_env_int` and `get_env_float`. Nothing here reads the
run configuration.
)doc";

    // The static handle keeps the imported dotenv module for the life of the process, so later
    // uses of this block do not import it again.
    static py::handle dotenv = tarn::import_cached("dotenv");
    py::object dotenv_values = dotenv.attr("dotenv_values");
    m.attr("dotenv_values") = dotenv_values;

    py::dict defaults;
    defaults["tarn_api_url_base"] = py::str("https://api.tarn-ox.dev/api");
    defaults["log_level"] = py::str("INFO");
    // A real boolean, not text, so get_env_bool returns it through its isinstance branch; every
    // value read from the file is text or None instead.
    defaults["suppress_warnings"] = py::bool_(true);
    m.attr("default_env_config") = defaults;

    // One reading serves both tables: the file's own pairs and the overlay.
    py::object path = dotenv.attr("find_dotenv")("usecwd"_a = true);
    // The pairs are read in the order the file gives them; a key repeated in the file keeps the
    // value that dotenv_values ends with.
    py::object local = dotenv_values(path);
    m.attr("local_env_config") = local;

    py::dict effective;
    // Defaults go in first and the file's pairs second, so the file wins. For example, a file line
    // log_level=DEBUG makes env_config["log_level"] equal to "DEBUG". A key that only the file
    // sets is also copied in, which is what the `safe` check guards against.
    effective.attr("update")(defaults);
    effective.attr("update")(local);
    m.attr("env_config") = effective;

    auto get_env_value = [](const tarn::Args& a) -> py::object {
        py::object key = a["key"];
        // The key is checked before any table is read, so a key that is not text raises TypeError
        // even when `safe` is false.
        tarn::check_str(key, "key");
        py::object local_config = tarn::here("local_env_config");
        py::object default_config = tarn::here("default_env_config");
        // Only a key that is in the file's pairs and not in the defaults is refused. A
        // default-only key passes, and so does a key found nowhere, which then yields None. With
        // safe false, a file-only key is returned as stored.
        if (truthy(a["safe"]) && local_config.contains(key) && !default_config.contains(key)) {
            // Messages are built as Python text, so any key (lone surrogates included) fits.
            tarn::raise_instance(py::handle(PyExc_KeyError)(
                py::str("Key '{}' found in .env but not in default config. This could result in "
                        "issues in the packaged library.").format(key)));
        }
        // dict.get gives None both for an absent key and for a key written without "=", so a
        // caller cannot tell the two apart.
        return tarn::here("env_config").attr("get")(key);
    };
    tarn::def(m, "get_env_value", {"key", {"safe", py::bool_(true)}}, get_env_value,
              R"doc(Return the setting stored for key, or None when there is none.

Args:
    key: the setting's name, exactly text.
    safe: when true (the default), refuse a key that the ".env" file sets but the
        built-in defaults do not know.

Returns:
    The stored value as the file gives it (text, or None for a key written without
    "="), the default's own value, or None for an unknown key.

Raises:
    TypeError: `key` is not text.
    KeyError: `safe` is true and the key is set in ".env" but has no default.
)doc");

    tarn::def(m, "get_env_bool", {"key", {"safe", py::bool_(true)}},
        [get_env_value](const tarn::Args& a) -> py::object {
            // The arguments go through unchanged, so `safe` and the key check apply exactly as in
            // get_env_value.
            py::object value = get_env_value(a);
            if (py::isinstance<py::bool_>(value)) return value;
            // Only the exact texts are accepted: "true", "1" or "TRUE" from the file reach the
            // ValueError below.
            if (value.equal(py::str("True"))) return py::bool_(true);
            if (value.equal(py::str("False"))) return py::bool_(false);
            tarn::raise_instance(py::handle(PyExc_ValueError)(
                py::str("Value for key '{}' must be 'True' or 'False'.").format(a["key"])));
        },
        R"doc(Return the setting as a boolean.

Args:
    key: the setting's name, exactly text.
    safe: when true (the default), refuse a key that the ".env" file sets but the
        built-in defaults do not know.

Returns:
    The stored value when it is a boolean; True or False for the texts "True" and "False".

Raises:
    TypeError: `key` is not text.
    KeyError: `safe` is true and the key is set in ".env" but has no default.
    ValueError: the value is anything else (None included).
)doc");

    tarn::def(m, "get_env_str", {"key", {"safe", py::bool_(true)}},
        [get_env_value](const tarn::Args& a) -> py::object {
            py::object value = get_env_value(a);
            if (py::isinstance<py::str>(value)) return value;
            // This is str() of the value: None gives "None" and the default True gives "True".
            return py::str(value);
        },
        R"doc(Return the setting as text.

Args:
    key: the setting's name, exactly text.
    safe: when true (the default), refuse a key that the ".env" file sets but the
        built-in defaults do not know.

Returns:
    The stored text, or the text form of any other value ("None" for a missing key).

Raises:
    TypeError: `key` is not text.
    KeyError: `safe` is true and the key is set in ".env" but has no default.
)doc");

    tarn::def(m, "get_env_int", {"key", {"safe", py::bool_(true)}},
        [get_env_value](const tarn::Args& a) -> py::object {
            // This is int() of the value. For example, "42" gives 42 and the default True gives 1.
            // "4.2" and "0x10" are refused because text is read in base 10, and None is refused as
            // well.
            return tarn::checked(PyNumber_Long(get_env_value(a).ptr()));
        },
        R"doc(Return the setting converted to an integer, as int() converts it.

Args:
    key: the setting's name, exactly text.
    safe: when true (the default), refuse a key that the ".env" file sets but the
        built-in defaults do not know.

Returns:
    The integer; a value that int() refuses raises int()'s own error.

Raises:
    TypeError: `key` is not text.
    KeyError: `safe` is true and the key is set in ".env" but has no default.
)doc");

    tarn::def(m, "get_env_float", {"key", {"safe", py::bool_(true)}},
        [get_env_value](const tarn::Args& a) -> py::object {
            // This is float() of the value. For example, "1e-3" gives 0.001, "inf" gives infinity,
            // and None is refused.
            return tarn::checked(PyNumber_Float(get_env_value(a).ptr()));
        },
        R"doc(Return the setting converted to a floating-point number, as float() converts it.

Args:
    key: the setting's name, exactly text.
    safe: when true (the default), refuse a key that the ".env" file sets but the
        built-in defaults do not know.

Returns:
    The number; a value that float() refuses raises float()'s own error.

Raises:
    TypeError: `key` is not text.
    KeyError: `safe` is true and the key is set in ".env" but has no default.
)doc");

}
