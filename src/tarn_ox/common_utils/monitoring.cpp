// tarn_ox.common_utils.monitoring: hooks to the error-reporting service.
//
// A production build (any package version but "0.0.0") starts the error-reporting client
// once, at the first import, with the project address set at build time
// (TARN_ERROR_REPORTING_DSN; empty leaves the client unable to send) and the release
// "tarn-ox@<version>". In a development build the client is never started and every hook
// returns at once. Argument types are checked on entry in both builds.
#include <tarn/core.hpp>

using namespace pybind11::literals;

#ifndef TARN_ERROR_REPORTING_DSN
#define TARN_ERROR_REPORTING_DSN ""
#endif

namespace {

// Looks up IS_PRODUCTION on this module at each call, so every hook follows the flag stored during
// import and needs that attribute set before any hook runs.
bool is_production() { return tarn::truthy(tarn::here("IS_PRODUCTION")); }

// Hands back the sentry_sdk module stored on this module during import; each hook calls that
// module's top-level functions.
py::object client() { return tarn::here("sentry_sdk"); }

}  // namespace

TARN_MODULE(monitoring, m) {
    m.doc() = R"doc(Hooks to the error-reporting service (sentry_sdk).

A production build (package version other than "0.0.0") starts the client once, at the
first import, with the release "tarn-ox@<version>"; in a development build the client is
never started and every hook returns at once (`IS_PRODUCTION` tells which). Argument types
are checked in both builds. Entry points: `set_user`, `set_job_context`, `set_tag`,
`capture_exception`, `capture_message` and `drain`; each returns None. Nothing here reads
the run configuration or the settings.
)doc";

    // All three imports come before the client starts, because the release text needs the
    // package's __version__.
    py::handle sentry_sdk = tarn::import_cached("sentry_sdk");
    py::object literal = tarn::import_cached("typing").attr("Literal");
    py::object version = tarn::import_cached("tarn_ox").attr("__version__");
    m.attr("sentry_sdk") = sentry_sdk;
    m.attr("Literal") = literal;
    m.attr("__version__") = version;

    // Tag is only a typing alias naming the two tag keys; set_tag does not check its key against
    // it.
    m.attr("Tag") = literal[py::make_tuple("mode", "modality")];

    // Python equality decides this, so only a version equal to the exact text "0.0.0" counts as
    // development; "1.2.0", or any non-text version, counts as production.
    bool production = !version.equal(py::str("0.0.0"));
    m.attr("IS_PRODUCTION") = py::bool_(production);

    // Runs inside module initialisation, so the client starts once per process, when the module is
    // first imported.
    if (production) {
        sentry_sdk.attr("init")("dsn"_a = TARN_ERROR_REPORTING_DSN,
                                "release"_a = py::str("tarn-ox@") + py::str(version));
    }

    tarn::def(m, "set_user", {"user_id"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["user_id"], "user_id");
        if (!is_production()) return py::none();
        // The service receives a one-key dict, {"id": user_id}.
        py::dict user;
        user["id"] = a["user_id"];
        client().attr("set_user")(user);
        return py::none();
    }, R"doc(Attach the user id to the reports that follow.

Args:
    user_id: the user id, exactly text.

Raises:
    TypeError: `user_id` is not text.
)doc");

    tarn::def(m, "set_job_context", {"job_id"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["job_id"], "job_id");
        if (!is_production()) return py::none();
        // Stored under the context name "job" as {"id": job_id}, replacing any earlier job
        // context.
        py::dict job;
        job["id"] = a["job_id"];
        client().attr("set_context")("job", job);
        return py::none();
    }, R"doc(Attach the job id to the reports that follow (context "job").

Args:
    job_id: the remote job's id, exactly text.

Raises:
    TypeError: `job_id` is not text.
)doc");

    tarn::def(m, "set_tag", {"key", "value"}, [](const tarn::Args& a) -> py::object {
        // Only the value is type-checked; the key goes to the client as given.
        tarn::check_str(a["value"], "value");
        if (!is_production()) return py::none();
        client().attr("set_tag")(a["key"], a["value"]);
        return py::none();
    }, R"doc(Tag the reports that follow.

Args:
    key: the tag name, "mode" or "modality" (not checked).
    value: the tag value, exactly text.

Raises:
    TypeError: `value` is not text.
)doc");

    tarn::def(m, "capture_exception", {"exception"}, [](const tarn::Args& a) -> py::object {
        tarn::check_exception(a["exception"], "exception");
        if (!is_production()) return py::none();
        client().attr("capture_exception")(a["exception"]);
        return py::none();
    }, R"doc(Report an error to the service.

Args:
    exception: an instance of Exception or of a class derived from it.

Raises:
    TypeError: `exception` is not an Exception instance.
)doc");

    // When the caller omits level, it is the Python text "info", which then passes the same check
    // as an explicit level.
    tarn::def(m, "capture_message", {"message", {"level", py::str("info")}}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["message"], "message");
        tarn::check_str(a["level"], "level");
        if (!is_production()) return py::none();
        // The level goes as a keyword argument and the message positionally.
        client().attr("capture_message")(a["message"], "level"_a = a["level"]);
        return py::none();
    }, R"doc(Report a message at the given level.

Args:
    message: the message, exactly text.
    level: the level name, exactly text (default "info").

Raises:
    TypeError: `message` or `level` is not text.
)doc");

    // Takes no arguments, so unlike the other hooks it has nothing to check; in development it
    // returns without flushing anything.
    tarn::def(m, "drain", {}, [](const tarn::Args&) -> py::object {
        if (!is_production()) return py::none();
        client().attr("flush")();
        return py::none();
    }, R"doc(Send what the client still holds (sentry_sdk.flush with its default time limit).

Takes no arguments; the job-event client calls it when a job ends.
)doc");
}
