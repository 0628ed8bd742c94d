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

bool is_production() { return tarn::truthy(tarn::here("IS_PRODUCTION")); }

py::object client() { return tarn::here("sentry_sdk"); }

}  // namespace

TARN_MODULE(monitoring, m) {
    py::handle sentry_sdk = tarn::import_cached("sentry_sdk");
    py::object literal = tarn::import_cached("typing").attr("Literal");
    py::object version = tarn::import_cached("tarn_ox").attr("__version__");
    m.attr("sentry_sdk") = sentry_sdk;
    m.attr("Literal") = literal;
    m.attr("__version__") = version;

    m.attr("Tag") = literal[py::make_tuple("mode", "modality")];

    bool production = !version.equal(py::str("0.0.0"));
    m.attr("IS_PRODUCTION") = py::bool_(production);

    if (production) {
        sentry_sdk.attr("init")("dsn"_a = TARN_ERROR_REPORTING_DSN,
                                "release"_a = py::str("tarn-ox@") + py::str(version));
    }

    tarn::def(m, "set_user", {"user_id"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["user_id"], "user_id");
        if (!is_production()) return py::none();
        py::dict user;
        user["id"] = a["user_id"];
        client().attr("set_user")(user);
        return py::none();
    }, "Attach the user id to the reports that follow.");

    tarn::def(m, "set_job_context", {"job_id"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["job_id"], "job_id");
        if (!is_production()) return py::none();
        py::dict job;
        job["id"] = a["job_id"];
        client().attr("set_context")("job", job);
        return py::none();
    }, "Attach the job id to the reports that follow.");

    tarn::def(m, "set_tag", {"key", "value"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["value"], "value");
        if (!is_production()) return py::none();
        client().attr("set_tag")(a["key"], a["value"]);
        return py::none();
    }, "Tag the reports that follow (keys: \"mode\", \"modality\").");

    tarn::def(m, "capture_exception", {"exception"}, [](const tarn::Args& a) -> py::object {
        tarn::check_exception(a["exception"], "exception");
        if (!is_production()) return py::none();
        client().attr("capture_exception")(a["exception"]);
        return py::none();
    }, "Report an error.");

    tarn::def(m, "capture_message", {"message", {"level", py::str("info")}}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["message"], "message");
        tarn::check_str(a["level"], "level");
        if (!is_production()) return py::none();
        client().attr("capture_message")(a["message"], "level"_a = a["level"]);
        return py::none();
    }, "Report a message at the given level.");

    tarn::def(m, "drain", {}, [](const tarn::Args&) -> py::object {
        if (!is_production()) return py::none();
        client().attr("flush")();
        return py::none();
    }, "Send what the client still holds.");
}
