// Test-only extension exercising the shared layer directly (not part of the package).
#include <tarn/core.hpp>

using namespace pybind11::literals;

PYBIND11_MODULE(_tarn_core_probe, m) {
    auto echo = [](const tarn::Args& a) -> py::object {
        py::dict out;
        for (std::size_t i = 0; i < a.size(); ++i) out[py::int_(i)] = a[i];
        out["args"] = a.varargs();
        out["kwargs"] = a.kwargs();
        return out;
    };
    tarn::def(m, "plain", {"a", "b", "c"}, echo, "Three required parameters.");
    tarn::def(m, "with_defaults", {"x", {"y", py::int_(1)}, {"z", py::list()}}, echo);
    tarn::def(m, "full", {"x", {"y", py::int_(1)}, tarn::varargs(), tarn::kwonly("k"), tarn::kwonly("j", py::none()),
                          tarn::varkw()}, echo);
    tarn::def(m, "nothing", {}, [](const tarn::Args&) { return py::none(); });
    tarn::def(m, "catch_all", {"input", "logits", tarn::varkw()}, echo);
    tarn::def(m, "given", {"x", {"y", py::none()}}, [](const tarn::Args& a) -> py::object {
        return py::make_tuple(a.given("x"), a.given("y"));
    });
    tarn::def(m, "factory", {"n"}, [](const tarn::Args& a) -> py::object {
        py::object n = a["n"];
        return tarn::make_function("_tarn_core_probe", "factory.<locals>.inner", {"x"},
                                   [n](const tarn::Args& b) -> py::object { return b["x"] * n; });
    });
    tarn::def(m, "text", {"key"}, [](const tarn::Args& a) -> py::object {
        tarn::check_str(a["key"], "key");
        return a["key"];
    });
    tarn::def(m, "optional_text", {"message"}, [](const tarn::Args& a) -> py::object {
        tarn::check_optional_str(a["message"], "message");
        return a["message"];
    });
    tarn::def(m, "error", {"e"}, [](const tarn::Args& a) -> py::object {
        tarn::check_exception(a["e"], "e");
        return a["e"];
    });
    tarn::def(m, "replace_error", {"fn"}, [](const tarn::Args& a) -> py::object {
        try {
            return a["fn"]();
        } catch (py::error_already_set& e) {
            tarn::raise_with_context(PyExc_ValueError, "replaced", e);
        }
    });
    tarn::def(m, "guarded", {"cm", "fn"}, [](const tarn::Args& a) -> py::object {
        tarn::Guard guard(a["cm"]);
        return a["fn"](guard.value());
    });
    tarn::def(m, "star", {"target", "source"}, [](const tarn::Args& a) -> py::object {
        py::module_ target = py::reinterpret_borrow<py::module_>(a["target"]);
        tarn::star_import(target, py::str(a["source"]).cast<std::string>().c_str());
        return py::none();
    });
    tarn::ClassBuilder(m, "Thing", "A plain class.")
        .method("__init__", {"self", "value", {"scale", py::int_(2)}}, [](const tarn::Args& a) -> py::object {
            a["self"].attr("value") = a["value"] * a["scale"];
            return py::none();
        })
        .method("get", {"self"}, [](const tarn::Args& a) -> py::object { return a["self"].attr("value"); })
        .finish();
    tarn::ClassBuilder(m, "ProbeError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)), "An error.")
        .method("__init__", {"self", "message", "response"}, [](const tarn::Args& a) -> py::object {
            py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__")(a["self"], a["message"]);
            a["self"].attr("response") = a["response"];
            return py::none();
        })
        .finish();
}
