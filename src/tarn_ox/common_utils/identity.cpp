// tarn_ox.common_utils.identity: where the user id comes from.
//
// get_user_id() gives the environment variable TARN_USER_ID when it is set and not empty;
// otherwise a stable anonymous id, the name-based UUID (version 5) of the login name and the
// host name, so the login name itself never leaves the machine.
#include <tarn/core.hpp>

#include <string>

TARN_MODULE(identity, m) {
    m.doc() = R"doc(Where the user id comes from.

Entry point: `get_user_id`, used by the job-event client. It reads the environment
variable TARN_USER_ID, not the run configuration or the settings.
)doc";

    tarn::def(m, "get_user_id", {}, [](const tarn::Args&) -> py::object {
        py::object given = tarn::import_cached("os").attr("environ").attr("get")("TARN_USER_ID");
        if (!given.is_none() && py::len(given) > 0) return given;
        py::object login;
        try {
            login = tarn::import_cached("getpass").attr("getuser")();
        } catch (py::error_already_set& e) {
            // No login name known to the system (e.g. a container user without a passwd entry).
            if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_OSError)) throw;
            login = py::str(tarn::import_cached("os").attr("getuid")());
        }
        py::object host = tarn::import_cached("socket").attr("gethostname")();
        py::handle uuid = tarn::import_cached("uuid");
        py::str name = py::str("tarn-ox:user:{}@{}").format(login, host);
        return py::str(uuid.attr("uuid5")(uuid.attr("NAMESPACE_URL"), name));
    }, R"doc(The user id: TARN_USER_ID when set, else a stable anonymous id for this login and host.

Takes no arguments.

Returns:
    The environment variable TARN_USER_ID when it is set and not empty; otherwise the
    text of the name-based UUID (version 5) of the login name and the host name, so the
    login name itself never leaves the machine.
)doc");
}
