// tarn_ox.common_utils.preflight: start-up checks of the backend mode and of the installed
// packages, for the driver.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

using tarn::truthy;

// pkg_resources warns about its own deprecation when first imported; keep that one notice
// away from users. Null when the warning filter suppressed an error of the import: the
// module then has no such name, as a module body would leave it.
py::object import_pkg_resources() {
    py::handle warnings = tarn::import_cached("warnings");
    // Declared outside the callback so that the module imported inside the warning context is
    // still held after the context exits; it stays null until the callback assigns it.
    py::object pkg_resources;
    const bool ran = tarn::with(warnings.attr("catch_warnings")(), [&](py::object&) {
        // The ignore rule is added inside catch_warnings, which restores the caller's warning
        // filters on exit, so only this one import is silenced.
        warnings.attr("filterwarnings")("ignore", "message"_a = "pkg_resources is deprecated");
        pkg_resources = py::reinterpret_borrow<py::object>(tarn::import_cached("pkg_resources"));
    });
    // When the block did not run to completion, any half-set value is dropped and a null object is
    // returned, which the caller treats as absent.
    return ran ? pkg_resources : py::object();
}

}  // namespace

TARN_MODULE(preflight, m) {
    m.doc() = R"doc(Start-up checks of the backend mode and of the installed packages, for the driver.

Entry points: `validate_mode` (accepts "pt", refuses "tf" as experimental and anything
else as invalid), `validate_deps` (checks the requirement list of a mode) and
`is_installed` (checks one requirement list with pkg_resources). Errors:
`MissingDependencyError` (an ImportError) and `ExperimentalModeError` (a ValueError). The
requirement lists come from `tarn_ox.common_utils.requirements`; nothing here reads the run
configuration or the settings.
)doc";

    // The functions below fetch monitoring, pkg_resources, optional_requirements and the two error
    // classes by name through tarn::here, so these module attributes have to exist before any of
    // those functions is called.
    m.attr("monitoring") = tarn::import_cached("tarn_ox.common_utils.monitoring");
    if (py::object pkg_resources = import_pkg_resources()) m.attr("pkg_resources") = pkg_resources;
    py::handle typing = tarn::import_cached("typing");
    m.attr("Literal") = typing.attr("Literal");
    m.attr("cast") = typing.attr("cast");
    py::handle requirements = tarn::import_cached("tarn_ox.common_utils.requirements");
    m.attr("optional_requirements") = requirements.attr("optional_requirements");
    m.attr("RequirementList") = requirements.attr("RequirementList");

    // With ImportError as the only base, a caller that catches ImportError also catches
    // MissingDependencyError.
    py::tuple import_error = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_ImportError));
    tarn::ClassBuilder(m, "MissingDependencyError", import_error,
                       "\n    Raised when a required dependency is not installed or doesn't meet the version "
                       "requirements.\n    ")
        .method("__init__", {"self", "requirement", {"versionConflict", py::bool_(false)}},
            [](const tarn::Args& a) -> py::object {
                py::object requirement = a["requirement"];
                // The type check runs before anything is stored, so a non-text requirement raises
                // TypeError and leaves no requirement attribute on the instance.
                tarn::check_str(requirement, "requirement");
                a["self"].attr("requirement") = requirement;
                // versionConflict is judged by truthiness, so any true value picks the version
                // message. For example, "torch>=1.13.0" with the default false gives "Tarn OX
                // requires 'torch>=1.13.0' to run but it is not currently installed."
                py::str message = py::str(
                    truthy(a["versionConflict"])
                        ? "Tarn OX requires '{}' to run. The package was found on the system but it does not meet "
                          "the version requirements."
                        : "Tarn OX requires '{}' to run but it is not currently installed.").format(requirement);
                // The base initialiser is called explicitly with the finished message, so the
                // error's args and str() carry that text rather than the bare requirement.
                py::handle(PyExc_ImportError).attr("__init__")(a["self"], message);
                return py::none();
            },
            R"doc(Build the error for one requirement.

Args:
    requirement: the requirement text, e.g. "torch>=1.13.0"; kept as `requirement`.
    versionConflict: true when the package is installed in a version outside the
        requirement, false (the default) when it is not installed.

Raises:
    TypeError: `requirement` is not text.
)doc")
        .finish();

    // With ValueError as the base, a caller that catches ValueError from validate_mode gets both
    // the invalid-mode error and the experimental-mode error.
    py::tuple value_error = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_ValueError));
    tarn::ClassBuilder(m, "ExperimentalModeError", value_error,
                       "\n    Raised when the selected mode is considered experimental.\n    ")
        .method("__init__", {"self", "mode"}, [](const tarn::Args& a) -> py::object {
            // mode is stored and formatted without a type check; validate_mode has already checked
            // it before it builds this error.
            a["self"].attr("mode") = a["mode"];
            py::str message = py::str("Tarn OX's '{}' mode is currently experimental.").format(a["mode"]);
            py::handle(PyExc_ValueError).attr("__init__")(a["self"], message);
            return py::none();
        },
        R"doc(Build the error for a mode.

Args:
    mode: the backend mode that is experimental (e.g. "tf"); kept as `mode`.
)doc")
        .finish();

    tarn::def(m, "is_installed", {"requirements"}, [](const tarn::Args& a) -> py::object {
        for (py::handle entry : py::iter(a["requirements"])) {
            // Optional entries are skipped entirely. For example, the tensorflow-macos entry is
            // never passed to require.
            if (truthy(entry["optional"])) continue;
            py::object requirement = entry["requirement"];
            py::object pkg_resources = tarn::here("pkg_resources");
            try {
                // require raises on the first unmet requirement, so the loop stops at the first
                // failing entry. Its return value is not used.
                pkg_resources.attr("require")(requirement);
            } catch (py::error_already_set& e) {
                // The new error keeps the packaging error as its context.
                py::object error_class = tarn::here("MissingDependencyError");
                py::object partial = tarn::import_cached("functools").attr("partial");
                if (e.matches(pkg_resources.attr("VersionConflict"))) {
                    // partial binds the versionConflict flag in advance, so only the requirement
                    // text and the caught error are passed along.
                    tarn::raise_with_context(partial(error_class, "versionConflict"_a = true),
                                             requirement, e);
                }
                if (e.matches(pkg_resources.attr("DistributionNotFound"))) {
                    tarn::raise_with_context(partial(error_class, "versionConflict"_a = false),
                                             requirement, e);
                }
                // Any other error from require is rethrown unchanged instead of being turned into
                // MissingDependencyError.
                throw;
            }
        }
        // Reaching this point means every non-optional entry passed. An empty list, or a list of
        // only optional entries, also returns True.
        return py::bool_(true);
    }, R"doc(Check that every non-optional requirement of the list is installed.

Each entry with a false "optional" is passed to `pkg_resources.require`.

Args:
    requirements: a `RequirementList`: entries with the keys "requirement" (text) and
        "optional" (bool), such as `optional_requirements["torch"]`.

Returns:
    True when every non-optional requirement is met.

Raises:
    MissingDependencyError: a requirement is not installed, or (with `versionConflict`
        true) is installed in a version outside its condition.
)doc");

    tarn::def(m, "validate_deps", {"mode"}, [](const tarn::Args& a) -> py::object {
        py::object lists = tarn::here("optional_requirements");
        // Only exact equality with "pt" selects the torch list. "tf" selects the tensorflow list,
        // and so does any unvalidated value such as "jax".
        py::object list = a["mode"].equal(py::str("pt")) ? lists[py::str("torch")] : lists[py::str("tensorflow")];
        // The result of is_installed is discarded; a failure shows up only as the exception it
        // raises.
        tarn::here("is_installed")(list);
        return py::none();
    }, R"doc(Check the installed packages against the requirement list of the backend mode.

Args:
    mode: the backend mode: "pt" checks the "torch" list; any other value checks the
        "tensorflow" list.

Raises:
    MissingDependencyError: as `is_installed`.
)doc");

    tarn::def(m, "validate_mode", {"mode"}, [](const tarn::Args& a) -> py::object {
        py::object mode = a["mode"];
        // The type is checked before the comparisons, so for example b"pt" raises TypeError rather
        // than being reported as an invalid mode.
        tarn::check_str(mode, "mode");
        bool pt = mode.equal(py::str("pt"));
        bool tf = mode.equal(py::str("tf"));
        // The comparison is exact and case-sensitive. For example, "PT" matches neither value and
        // raises ValueError before any tag is set.
        if (!pt && !tf) {
            tarn::raise_instance(py::handle(PyExc_ValueError)(
                py::str("Invalid mode '{}'. Must be one of 'pt' or 'tf'.").format(mode)));
        }
        // Tagging comes after the validity check and before the "tf" refusal, so monitoring
        // records "tf" but never records an invalid mode.
        tarn::here("monitoring").attr("set_tag")("mode", mode);
        if (tf) tarn::raise_instance(tarn::here("ExperimentalModeError")(mode));
        // Only "pt" reaches this return.
        return mode;
    }, R"doc(Accept the mode "pt"; refuse "tf" as experimental and anything else as invalid.

The mode is tagged as "mode" for error reports (`monitoring.set_tag`) before "tf" is
refused.

Args:
    mode: the backend mode, exactly text: "pt" (torch) or "tf" (tensorflow).

Returns:
    The mode, "pt".

Raises:
    TypeError: `mode` is not text.
    ValueError: `mode` is neither "pt" nor "tf".
    ExperimentalModeError: `mode` is "tf".
)doc");
}
