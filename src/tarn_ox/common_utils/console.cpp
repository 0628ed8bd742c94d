// tarn_ox.common_utils.console: the package's console lines, warnings and logging set-up.
//
// Importing this module configures nothing: the driver calls configure_logging once. Lines go
// through the root logger's own methods, so writing a line before configure_logging does not
// install a default handler that would make the later configuration a no-op.
//
// The handler configure_logging installs writes each line through tqdm's own write path: a
// line logged while a progress bar runs on the same terminal lands above the bar instead of
// being glued to it, and the bar is drawn again below. With no bar running the bytes written
// are those of the logging facility's stream handler. tqdm is imported when the handler writes
// its first line, not when this module loads. A handler without a stream (standard error
// closed, so sys.stderr is None) emits as the stream handler does: tqdm.write would take the
// missing stream for standard output, where the stream handler writes nothing.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

using tarn::truthy;

py::object root_logger() { return tarn::here("logging").attr("getLogger")(); }

py::handle stream_handler_class;  // logging.StreamHandler, TqdmHandler's base; set at import

}  // namespace

TARN_MODULE(console, m) {
    m.doc() = R"doc(Console lines, warnings and the logging set-up of the package.

Entry points: `configure_logging` (called once by the driver; importing the module
configures nothing), `log` (one information-level line), `print_error` and
`print_warning` (a line or warning that is also reported to the error-reporting service
through `monitoring`), and `simple_warning_format`. `TqdmHandler`, the handler that
`configure_logging` installs, writes lines above any running tqdm progress bar. The
settings read are "log_level" and "suppress_warnings" (through `tarn_ox.env`); the run
configuration is not read.
)doc";

    m.attr("monitoring") = tarn::import_cached("tarn_ox.common_utils.monitoring");
    py::handle env = tarn::import_cached("tarn_ox.env");
    m.attr("get_env_bool") = env.attr("get_env_bool");
    m.attr("get_env_str") = env.attr("get_env_str");
    m.attr("logging") = tarn::import_cached("logging");
    m.attr("os") = tarn::import_cached("os");
    m.attr("warnings") = tarn::import_cached("warnings");
    m.attr("sys") = tarn::import_cached("sys");

    stream_handler_class = tarn::leak(tarn::import_cached("logging").attr("StreamHandler"));
    tarn::ClassBuilder(m, "TqdmHandler", py::make_tuple(stream_handler_class),
        R"doc(A stream handler that writes each line with `tqdm.write`.

A line logged while a tqdm progress bar runs on the same stream (or on the other of
standard output and standard error) lands on its own line above the bar, which is then
drawn again. With no bar running it writes what `logging.StreamHandler` writes: the
formatted line and the terminator, then a flush. Constructed as `logging.StreamHandler`
(default stream: standard error). When its stream is None (standard error closed, so
`sys.stderr` is None) it emits exactly as `logging.StreamHandler` does, so nothing goes
to standard output. tqdm is imported when the first line is written.
)doc")
        .method("emit", {"self", "record"}, [](const tarn::Args& a) -> py::object {
            py::object self = a["self"];
            bool no_stream = false;
            try {
                // tqdm.write takes a None file to mean standard output: a handler without a
                // stream emits as the base class does (after this block).
                no_stream = tarn::get_or_none(self, "stream"_n).is_none();
                if (!no_stream) {
                    py::object line = self.attr("format")(a["record"]);
                    py::object bar_class = tarn::import_cached("tqdm").attr("tqdm");
                    bar_class.attr("write")(line, "file"_a = self.attr("stream"), "end"_a = self.attr("terminator"));
                    self.attr("flush")();
                }
            } catch (py::error_already_set& e) {
                // As the stream handler does: a recursion error and anything that is not an
                // Exception pass; other errors go to handleError while being handled.
                if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception)) throw;
                tarn::Handling handling(e);
                self.attr("handleError")(a["record"]);
            }
            // The base class formats, fails to write to None and reports that through
            // handleError, which writes nothing while standard error is closed.
            if (no_stream) stream_handler_class.attr("emit")(self, a["record"]);
            return py::none();
        }, "Write the formatted record and the terminator through `tqdm.write`, then flush.\n\n"
           "Without a stream (None), `logging.StreamHandler.emit` instead.")
        .finish();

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
        R"doc(Report an error, write it as an error line and, when exit is true, end with status 2.

The error goes to `monitoring.capture_exception`; the line is `message` when it is
non-empty text, else the error's text form.

Args:
    e: the error, an instance of Exception or of a class derived from it.
    message: text to write instead of the error's own text, or None.
    exit: taken by its truth; when true, `sys.exit(2)` follows the line.

Raises:
    TypeError: `e` is not an Exception instance, or `message` is neither text nor None.
    SystemExit: with status 2, when `exit` is true.
)doc");

    tarn::def(m, "simple_warning_format",
        {"message", "category", "filename", "lineno", {"line", py::none()}},
        [](const tarn::Args& a) -> py::object {
            return py::str("\n\nWARNING: {}\n\n").format(a["message"]);
        },
        R"doc(Format a warning as its message alone, set apart by blank lines.

The warnings facility's format hook (installed by `configure_logging` when the setting
"suppress_warnings" is true).

Args:
    message: the warning or its message; its text form is used.
    category: the warning class (not used).
    filename: the file that issued the warning (not used).
    lineno: its line number (not used).
    line: the source line, or None (not used).

Returns:
    "\n\nWARNING: <message>\n\n".
)doc");

    tarn::def(m, "print_warning", {"message", {"level", py::str("warning")}},
        [](const tarn::Args& a) -> py::object {
            tarn::check_str(a["message"], "message");
            tarn::here("monitoring").attr("capture_message")(a["message"], a["level"]);
            tarn::here("warnings").attr("warn")(a["message"]);
            return py::none();
        },
        R"doc(Report a warning and issue it through the warnings facility.

Args:
    message: the warning text, exactly text.
    level: the level handed to `monitoring.capture_message` (default "warning").

Raises:
    TypeError: `message` is not text.
)doc");

    tarn::def(m, "configure_logging", {}, [](const tarn::Args&) -> py::object {
        tarn::here("logging").attr("basicConfig")("level"_a = tarn::here("get_env_str")("log_level"),
                                         "format"_a = "%(levelname)s: %(message)s",
                                         "handlers"_a = tarn::list_of(tarn::here("TqdmHandler")()));
        if (truthy(tarn::here("get_env_bool")("suppress_warnings"))) {
            py::object warnings = tarn::here("warnings");
            warnings.attr("formatwarning") = tarn::here("simple_warning_format");
            warnings.attr("filterwarnings")("ignore", "module"_a = "tensorflow");
            warnings.attr("filterwarnings")("ignore", "module"_a = "torch");
            tarn::here("os").attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "2";
        }
        return py::none();
    }, R"doc(Set the log level and line format from the settings and, when asked, quieten warnings.

Calls `logging.basicConfig` with the level of the setting "log_level", the format
"%(levelname)s: %(message)s" and one `TqdmHandler` on standard error (so that a line
logged while a progress bar runs prints above it). When the setting "suppress_warnings" is true it also
installs `simple_warning_format`, ignores warnings from the tensorflow and torch modules
and sets the environment variable TF_CPP_MIN_LOG_LEVEL to "2". Takes no arguments.
)doc");

    tarn::def(m, "log", {"message"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["message"], "message");
        root_logger().attr("info")(a["message"]);
        return py::none();
    }, R"doc(Write one information-level line through the root logger.

Args:
    message: the line, exactly text.

Raises:
    TypeError: `message` is not text.
)doc");
}
