// Test-only extension exercising the shared layer directly (not part of the package).
#include <tarn/core.hpp>

using namespace pybind11::literals;

// The echo lambda is shared by several registrations below, so a test can read back how each
// parameter spec bound its arguments.
TARN_MODULE(_tarn_core_probe, m) {
    auto echo = [](const tarn::Args& a) -> py::object {
        py::dict out;
        // Each index below a.size() becomes an integer key holding a[i]. The "args" and "kwargs"
        // entries always come from varargs() and kwargs(), whatever the spec declares.
        for (std::size_t i = 0; i < a.size(); ++i) out[py::int_(i)] = a[i];
        out["args"] = a.varargs();
        out["kwargs"] = a.kwargs();
        return out;
    };
    tarn::def(m, "plain", {"a", "b", "c"}, echo, "Three required parameters.");
    tarn::def(m, "with_defaults", {"x", {"y", py::int_(1)}, {"z", py::list()}}, echo);
    tarn::def(m, "full", {"x", {"y", py::int_(1)}, tarn::varargs(), tarn::kwonly("k"), tarn::kwonly("j", py::none()),
                          tarn::varkw()}, echo);
    // The parameter list is empty, and the body ignores its Args and returns None.
    tarn::def(m, "nothing", {}, [](const tarn::Args&) { return py::none(); });
    tarn::def(m, "catch_all", {"input", "logits", tarn::varkw()}, echo);
    tarn::def(m, "given", {"x", {"y", py::none()}}, [](const tarn::Args& a) -> py::object {
        // y has a None default, so a.given("y") can be compared between a call that omits y and
        // one that passes None explicitly.
        return py::make_tuple(a.given("x"), a.given("y"));
    });
    tarn::def(m, "factory", {"n"}, [](const tarn::Args& a) -> py::object {
        // The closure has parameter x and one captured value, n, so factory(3)(4) returns 4 * 3 =
        // 12. The module name comes from tarn::here.name().
        return tarn::make_closure(tarn::here.name(), "factory.<locals>.inner", {"x"}, {a["n"]},
                                  [](const tarn::Args& b) -> py::object { return b["x"] * b.captured(0); });
    });
    // A closure that calls every callable it holds, in order (as `compose` does).
    tarn::def(m, "chain", {"fns"}, [](const tarn::Args& a) -> py::object {
        return tarn::make_closure(tarn::here.name(), "chain.<locals>.inner", {"x"}, {a["fns"]},
                                  [](const tarn::Args& b) -> py::object {
                                      py::object x = b["x"];
                                      // fns is iterated afresh on every call, and each result
                                      // feeds the next callable, so chain([f, g])(x) computes
                                      // g(f(x)). An empty fns returns x unchanged.
                                      for (py::handle f : b.captured(0)) x = tarn::call(f, x);
                                      return x;
                                  });
    });
    // def returns the registered function object, which word_arity_by_count then receives. Because
    // c defaults to None, counted accepts two or three arguments.
    py::object counted = tarn::def(m, "counted", {"a", "b", {"c", py::none()}}, echo);
    tarn::word_arity_by_count(counted);
    // Looks up a module-level name at call time.
    tarn::def(m, "lookup_here", {"name"}, [](const tarn::Args& a) -> py::object {
        // The name goes through str() first, so a non-string argument is looked up by its string
        // form.
        return tarn::here(py::str(a["name"]).cast<std::string>().c_str());
    });
    tarn::def(m, "is_instance", {"value", "cls"}, [](const tarn::Args& a) -> py::object {
        return py::bool_(tarn::isinstance(a["value"], a["cls"]));
    });
    tarn::def(m, "raise_as", {"cls", "message"}, [](const tarn::Args& a) -> py::object {
        // Nothing is returned after this call, so control must leave through tarn::raise.
        tarn::raise(a["cls"], py::str(a["message"]));
    });
    tarn::def(m, "fast_calls", {"obj"}, [](const tarn::Args& a) -> py::object {
        py::object obj = a["obj"];
        // The list holds, in order: obj.count(2), obj[-1], len through __len__, obj[1:], the item
        // at tarn::all(), and max(obj). Its last element is dict(flag=True, n=2.5), where the
        // keyword names are paired in order with the trailing values.
        return tarn::list_of(tarn::method(obj, "count"_n, 2), tarn::item(obj, -1), tarn::get(obj, "__len__"_n)(),
                             tarn::item(obj, tarn::slice(py::int_(1), py::none())), tarn::item(obj, tarn::all()),
                             tarn::call(tarn::import_cached("builtins").attr("max"), obj),
                             tarn::call_keywords(tarn::import_cached("builtins").attr("dict"),
                                                 py::make_tuple("flag"_n, "n"_n), true, 2.5));
    });
    tarn::def(m, "text", {"key"}, [](const tarn::Args& a) -> py::object {
        // The value is returned unchanged once check_str accepts it. The string "key" is the
        // parameter name passed along with it.
        tarn::check_str(a["key"], "key");
        return a["key"];
    });
    tarn::def(m, "optional_text", {"message"}, [](const tarn::Args& a) -> py::object {
        // This follows the same pattern as text, so the two can be compared on a None argument.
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
            // The caught error e is handed over, so the new ValueError("replaced") is raised
            // together with the original failure.
            tarn::raise_with_context(PyExc_ValueError, "replaced", e);
        }
    });
    // The same n rounds of calls, through the fast helpers and through plain pybind11 calls.
    tarn::def(m, "loop_fast", {"x", "fn", "n"}, [](const tarn::Args& a) -> py::object {
        py::object x = a["x"], fn = a["fn"], out;
        // If n is zero or less, the loop is skipped entirely.
        const long n = a["n"].cast<long>();
        for (long k = 0; k < n; ++k) {
            // Each round does the same four operations in the same order as loop_plain. Only the
            // final item read survives in out.
            out = tarn::method(x, "unsqueeze"_n, 0);
            out = tarn::get(x, "shape"_n);
            out = tarn::call(fn, x, out);
            out = tarn::item(x, 0);
        }
        return out;
    });
    tarn::def(m, "loop_plain", {"x", "fn", "n"}, [](const tarn::Args& a) -> py::object {
        py::object x = a["x"], fn = a["fn"], out;
        const long n = a["n"].cast<long>();
        for (long k = 0; k < n; ++k) {
            out = x.attr("unsqueeze")(0);
            out = x.attr("shape");
            out = fn(x, out);
            out = x[py::int_(0)];
        }
        return out;
    });
    // result = "suppressed"; with cm as entered: result = fn(entered); return result
    tarn::def(m, "guarded", {"cm", "fn", {"cxx_error", py::bool_(false)}}, [](const tarn::Args& a) -> py::object {
        py::object result = py::str("suppressed");
        const bool cxx_error = tarn::truthy(a["cxx_error"]);
        // The bool from with is discarded. If fn raises and cm suppresses it, result stays
        // "suppressed". With cxx_error, result already holds fn's value before the KeyError is
        // thrown, so a suppressing cm returns that value.
        static_cast<void>(tarn::with(a["cm"], [&](py::object& entered) {
            result = a["fn"](entered);
            if (cxx_error) throw py::key_error("from C++");
        }));
        return result;
    });
    // Whether `with cm: fn()` ran its block to the end.
    tarn::def(m, "ran_to_end", {"cm", "fn"}, [](const tarn::Args& a) -> py::object {
        // fn's return value is dropped, and only the bool from with is reported.
        return py::bool_(tarn::with(a["cm"], [&](py::object&) { a["fn"](); }));
    });
    // `x` read after `with cm: x = fn()`.
    tarn::def(m, "read_after", {"cm", "fn"}, [](const tarn::Args& a) -> py::object {
        py::object x;
        static_cast<void>(tarn::with(a["cm"], [&](py::object&) { x = a["fn"](); }));
        // If fn raises and cm suppresses the exception, x is never assigned, so bound receives an
        // empty object together with the name "x".
        return tarn::bound(x, "x");
    });
    // dict(**zip(names, (1, 2))) through the keyword fast call.
    tarn::def(m, "two_keywords", {"names"}, [](const tarn::Args& a) -> py::object {
        // The names come from the caller, and the values 1 and 2 are fixed. For example, names
        // ("a", "b") gives {'a': 1, 'b': 2}.
        return tarn::call_keywords(tarn::import_cached("builtins").attr("dict"), a["names"], 1, 2);
    });
    tarn::def(m, "moved_channel_axis", {"vision", "item_axes", "own_axis"}, [](const tarn::Args& a) -> py::object {
        const std::optional<long> axis =
            tarn::moved_channel_axis(a["vision"], a["item_axes"].cast<std::size_t>(), a["own_axis"].cast<long>());
        return axis ? py::object(py::int_(*axis)) : py::none();
    });
    tarn::def(m, "star", {"target", "source"}, [](const tarn::Args& a) -> py::object {
        // target is borrowed as a module without any type check, and source is passed through
        // str().
        py::module_ target = py::reinterpret_borrow<py::module_>(a["target"]);
        tarn::star_import(target, py::str(a["source"]).cast<std::string>().c_str());
        return py::none();
    });
    tarn::ClassBuilder(m, "Thing", "A plain class.")
        .method("__init__", {"self", "value", {"scale", py::int_(2)}}, [](const tarn::Args& a) -> py::object {
            // The stored value is value * scale, so Thing(5).get() returns 10 with the default
            // scale of 2.
            a["self"].attr("value") = a["value"] * a["scale"];
            return py::none();
        })
        .method("get", {"self"}, [](const tarn::Args& a) -> py::object { return a["self"].attr("value"); })
        .finish();
    tarn::ClassBuilder(m, "ProbeError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)),
                       "An error.")
        .method("__init__", {"self", "message", "response"}, [](const tarn::Args& a) -> py::object {
            // Only message reaches Exception.__init__, so the instance's args is (message,), while
            // response is kept as a separate attribute.
            py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__")(a["self"], a["message"]);
            a["self"].attr("response") = a["response"];
            return py::none();
        })
        .finish();
}
