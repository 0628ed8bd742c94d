// tarn_ox.common_utils.console: the package's console lines, warnings and logging set-up.
//
// Importing this module configures nothing: the driver calls configure_logging once. Lines go
// through the root logger's own methods, so writing a line before configure_logging does not
// install a default handler that would make the later configuration a no-op.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

using tarn::truthy;

py::object root_logger() { return tarn::here("logging").attr("getLogger")(); }

}  // namespace

TARN_MODULE(console, m) {
    m.attr("monitoring") = tarn::import_cached("tarn_ox.common_utils.monitoring");
    py::handle env = tarn::import_cached("tarn_ox.env");
    m.attr("get_env_bool") = env.attr("get_env_bool");
    m.attr("get_env_str") = env.attr("get_env_str");
    m.attr("logging") = tarn::import_cached("logging");
    m.attr("os") = tarn::import_cached("os");
    m.attr("warnings") = tarn::import_cached("warnings");
    m.attr("sys") = tarn::import_cached("sys");

    tarn::def(m, "print_error", {"e", {"message", py::none()}, {"exit", py::bool_(false)}},
        [](const tarn::Args& a) -> py::object {
            py::object e = a["e"];
            py::object message = a["message"];
            tarn::check_exception(e, "e");
            tarn::check_optional_str(message, "message");
            py::object line = (!message.is_none() && py::len(message) > 0) ? message : py::str(e);
            tarn::here("monitoring").attr("capture_exception")(e);
            root_logger().attr("error")(line);
            if (truthy(a["exit"])) tarn::here("sys").attr("exit")(2);
            return py::none();
        },
        "Report an error, write it as an error line and, when exit is true, end with status 2.");

    tarn::def(m, "simple_warning_format",
        {"message", "category", "filename", "lineno", {"line", py::none()}},
        [](const tarn::Args& a) -> py::object {
            return py::str("\n\nWARNING: {}\n\n").format(a["message"]);
        },
        "Format a warning as its message alone, set apart by blank lines.");

    tarn::def(m, "print_warning", {"message", {"level", py::str("warning")}},
        [](const tarn::Args& a) -> py::object {
            tarn::check_str(a["message"], "message");
            tarn::here("monitoring").attr("capture_message")(a["message"], a["level"]);
            tarn::here("warnings").attr("warn")(a["message"]);
            return py::none();
        },
        "Report a warning and issue it through the warnings facility.");

    tarn::def(m, "configure_logging", {}, [](const tarn::Args&) -> py::object {
        tarn::here("logging").attr("basicConfig")("level"_a = tarn::here("get_env_str")("log_level"),
                                         "format"_a = "%(levelname)s: %(message)s");
        if (truthy(tarn::here("get_env_bool")("suppress_warnings"))) {
            py::object warnings = tarn::here("warnings");
            warnings.attr("formatwarning") = tarn::here("simple_warning_format");
            warnings.attr("filterwarnings")("ignore", "module"_a = "tensorflow");
            warnings.attr("filterwarnings")("ignore", "module"_a = "torch");
            tarn::here("os").attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "2";
        }
        return py::none();
    }, "Set the log level and line format from the settings and, when asked, quieten warnings.");

    tarn::def(m, "log", {"message"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["message"], "message");
        root_logger().attr("info")(a["message"]);
        return py::none();
    }, "Write one information-level line.");
}
