// Function objects with Python's own argument binding.
//
// A `tarn_ox.function` holds a parameter list (names, kinds, defaults made once when the
// function is made), the values a closure captured, and a C++ implementation. Calls bind
// positional and keyword arguments exactly as the interpreter binds them for a `def`
// function, with the interpreter's error wording, so callers cannot tell the two apart.
//
// Like the interpreter's own functions, a call is counted against the recursion limit (and
// refused with the same RecursionError when the thread's stack runs low), deallocation goes
// through the trashcan (a chain of 300,000 closures is freed without deep recursion), and the
// collector sees the captured values and the defaults.
#include <tarn/core.hpp>

#include <pybind11/detail/exception_translation.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__) && PY_VERSION_HEX < 0x030E0000
#define TARN_STOP_EXIT_UNWIND 1
// The thread library's own clean-up handler list, the one the unwind of a thread consults at
// every frame it leaves.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
#else
#define TARN_STOP_EXIT_UNWIND 0
#endif

namespace tarn {

struct Args::Spec {
    std::string module;
    std::string qualname;
    std::string name;
    std::string doc;
    bool has_doc = false;
    std::vector<Param> named;  // positional-or-keyword first, then keyword-only
    std::size_t n_pos = 0;     // positional-or-keyword parameters
    std::size_t n_pos_defaults = 0;
    bool has_varargs = false;
    bool has_varkw = false;
    bool arity_by_count = false;
    bool has_captures = false;
    std::string varargs_name;
    std::string varkw_name;
    Impl impl;
};

std::size_t Args::index_of(const char* name) const {
    for (std::size_t i = 0; i < spec_->named.size(); ++i) {
        if (spec_->named[i].name == name) return i;
    }
    throw std::logic_error(std::string("no parameter named '") + name + "' in " + spec_->qualname);
}

py::object Args::operator[](const char* name) const { return values_[index_of(name)]; }

py::object Args::operator[](std::size_t index) const {
    if (index >= values_.size()) throw std::logic_error("parameter index out of range in " + spec_->qualname);
    return values_[index];
}

bool Args::given(const char* name) const { return given_[index_of(name)]; }

py::object Args::captured(std::size_t i) const {
    if (!captured_ || i >= static_cast<std::size_t>(PyTuple_GET_SIZE(captured_))) {
        throw std::logic_error("no captured value " + std::to_string(i) + " in " + spec_->qualname);
    }
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(captured_, i));
}

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;
    PyObject* captured;  // tuple, or null for plain functions
    Args::Spec* spec;
};

std::string join_names(const std::vector<std::string>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

PyObject* type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
}

PyObject* missing_arguments(const Args::Spec& s, const char* kind, const std::vector<std::string>& names) {
    return type_error(s.qualname + "() missing " + std::to_string(names.size()) + " required " + kind +
                      " argument" + (names.size() == 1 ? "" : "s") + ": " + join_names(names));
}

PyObject* counted_arity(const Args::Spec& s, const char* bound, std::size_t count, std::size_t given) {
    return type_error(s.qualname + "() takes " + bound + " " + std::to_string(count) + " positional argument" +
                      (count == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

PyObject* too_many_positional(const Args::Spec& s, std::size_t given, std::size_t kwonly_given) {
    if (s.arity_by_count) return counted_arity(s, "at most", s.n_pos, given);
    std::string sig;
    bool plural;
    if (s.n_pos_defaults > 0) {
        sig = "from " + std::to_string(s.n_pos - s.n_pos_defaults) + " to " + std::to_string(s.n_pos);
        plural = true;
    } else {
        sig = std::to_string(s.n_pos);
        plural = s.n_pos != 1;
    }
    std::string kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    return type_error(s.qualname + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
                      std::to_string(given) + kwonly_sig + " " + ((given == 1 && !kwonly_given) ? "was" : "were") +
                      " given");
}

// ---------------------------------------------------------------- interpreter exit
// Up to Python 3.13, the interpreter ends a daemon thread that asks for the interpreter lock
// while it shuts down by unwinding the thread's stack (pthread_exit). The C++ frames of
// package code on that stack would run their destructors, and so free Python objects
// without the lock while the interpreter is torn down (or end the process, where a frame
// may not be left by an exception). So a thread inside package code keeps a clean-up
// handler registered with the thread library for as long as it is there: the unwind calls
// that handler before it runs any destructor, and the handler keeps the thread asleep for
// good instead. The thread would never have run again; nothing else changes at exit
// (other threads and exit handlers go on as they would without the package, and nobody
// waits for anybody), and the process ends as soon as the interpreter is done. The handler
// list belongs to the thread, so a forked child has its own thread's and no other.
#if TARN_STOP_EXIT_UNWIND
thread_local int depth = 0;  // this thread's nesting of package frames

void sleep_for_good(void*) {
    for (;;) pause();
}

// The unwind calls a handler at the first frame it leaves that lies at or above the
// handler's record; a record off the stack (on the heap) is reached at the very first.
struct ExitUnwindStop {
    _pthread_cleanup_buffer* record = new _pthread_cleanup_buffer{};
    ExitUnwindStop() = default;
    ExitUnwindStop(const ExitUnwindStop&) = delete;
    ExitUnwindStop& operator=(const ExitUnwindStop&) = delete;
    ~ExitUnwindStop() { delete record; }
};
thread_local ExitUnwindStop exit_unwind_stop;

void enter_package() {
    if (depth++ == 0) _pthread_cleanup_push(exit_unwind_stop.record, sleep_for_good, nullptr);
}
void leave_package() {
    if (--depth == 0) _pthread_cleanup_pop(exit_unwind_stop.record, 0);
}
#else
// Elsewhere such a thread is not unwound through its frames (from 3.14 the interpreter
// keeps it waiting for the lock instead).
void enter_package() {}
void leave_package() {}
#endif

}  // namespace

namespace detail {
PackageFrame::PackageFrame() { enter_package(); }
PackageFrame::~PackageFrame() { leave_package(); }

int exec_module(PyObject* module, void (*init)(py::module_&)) {
    PackageFrame inside;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            init(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        // A body interrupted by Ctrl-C or ended by sys.exit() ends the import the same way
        // a Python module body does: with that very exception, not an ImportError.
        if (!e.matches(PyExc_Exception)) {
            e.restore();
            return -1;
        }
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

#if PY_VERSION_HEX < 0x030C0000
namespace {
// The module's creation from its spec: raises the refusal, naming the module by its spec.
PyObject* refuse_module(PyObject* spec, PyModuleDef*) {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name) {
        PyErr_Format(PyExc_ImportError, "module %S does not support loading in subinterpreters", name);
        Py_DECREF(name);
    }
    return nullptr;
}

PyModuleDef_Slot refusal_slots[] = {{Py_mod_create, reinterpret_cast<void*>(&refuse_module)}, {0, nullptr}};
PyModuleDef refusal{PyModuleDef_HEAD_INIT, "tarn_ox", nullptr, 0, nullptr, refusal_slots, nullptr, nullptr, nullptr};
}  // namespace
#endif

PyObject* refused_in_this_interpreter() {
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return PyModuleDef_Init(&refusal);
#endif
    return nullptr;
}
}  // namespace detail

namespace {

// ---------------------------------------------------------------- recursion
// Each nested package call takes C stack. The interpreter's own count does not bound it
// everywhere: from 3.12 it counts C-level calls against a limit of its own, deeper than
// our frames allow (3.13: a chain of ten thousand calls). So a call also checks the stack
// that remains and refuses, as the interpreter does, when little is left.
struct StackBounds {
    std::uintptr_t low = 0;    // lowest address of this thread's stack; 0 when unknown
    std::uintptr_t limit = 0;  // a call starting below this address is refused
    StackBounds() {
        std::size_t size = 0;
#if defined(__APPLE__)
        size = pthread_get_stacksize_np(pthread_self());
        low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(pthread_self())) - size;
#else
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        void* addr = nullptr;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) low = reinterpret_cast<std::uintptr_t>(addr);
        pthread_attr_destroy(&attr);
#endif
        // Room for the frames one call takes before the next one checks, and for raising
        // the error: a quarter of a small stack, 256 KiB of a large one.
        if (low && size) limit = low + std::min<std::size_t>(size / 4, std::size_t{256} << 10);
    }
};
thread_local StackBounds stack_bounds;

bool stack_nearly_exhausted() {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const StackBounds& b = stack_bounds;
    return here >= b.low && here < b.limit;  // elsewhere (a coroutine's own stack): no check
}

// Leaves the interpreter's recursion count on every way out of a call.
struct RecursionScope {
    RecursionScope() = default;
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Args::Spec& s = *f->spec;
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    const std::size_t n_named = s.named.size();
    detail::PackageFrame inside;
    if (stack_nearly_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    RecursionScope recursion;
    try {
        std::vector<py::object> values(n_named);
        std::vector<bool> given(n_named, false);

        const std::size_t n_fill = nargs < s.n_pos ? nargs : s.n_pos;
        for (std::size_t i = 0; i < n_fill; ++i) {
            values[i] = py::reinterpret_borrow<py::object>(args[i]);
            given[i] = true;
        }
        py::tuple varargs(0);
        if (s.has_varargs && nargs > s.n_pos) {
            varargs = py::tuple(nargs - s.n_pos);
            for (std::size_t i = s.n_pos; i < nargs; ++i) {
                PyTuple_SET_ITEM(varargs.ptr(), i - s.n_pos, Py_NewRef(args[i]));
            }
        }
        py::dict kwargs;

        const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
        for (std::size_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) return type_error(s.qualname + "() keywords must be strings");
            const char* kname = PyUnicode_AsUTF8(key);
            if (!kname) return nullptr;
            std::size_t j = 0;
            for (; j < n_named; ++j) {
                if (s.named[j].name == kname) break;
            }
            if (j < n_named) {
                if (given[j]) return type_error(s.qualname + "() got multiple values for argument '" + kname + "'");
                values[j] = py::reinterpret_borrow<py::object>(value);
                given[j] = true;
            } else if (s.has_varkw) {
                if (PyDict_SetItem(kwargs.ptr(), key, value) < 0) return nullptr;
            } else {
                return type_error(s.qualname + "() got an unexpected keyword argument '" + kname + "'");
            }
        }

        if (nargs > s.n_pos && !s.has_varargs) {
            std::size_t kwonly_given = 0;
            for (std::size_t j = s.n_pos; j < n_named; ++j) kwonly_given += given[j] ? 1 : 0;
            return too_many_positional(s, nargs, kwonly_given);
        }

        std::vector<std::string> missing;
        for (std::size_t j = 0; j < s.n_pos; ++j) {
            if (given[j]) continue;
            if (s.named[j].default_value) values[j] = s.named[j].default_value;
            else missing.push_back(s.named[j].name);
        }
        if (!missing.empty()) {
            if (s.arity_by_count) {
                std::size_t required = 0;
                for (std::size_t j = 0; j < s.n_pos; ++j) required += s.named[j].default_value ? 0 : 1;
                return counted_arity(s, "at least", required, nargs);
            }
            return missing_arguments(s, "positional", missing);
        }
        for (std::size_t j = s.n_pos; j < n_named; ++j) {
            if (given[j]) continue;
            if (s.named[j].default_value) values[j] = s.named[j].default_value;
            else missing.push_back(s.named[j].name);
        }
        if (!missing.empty()) return missing_arguments(s, "keyword-only", missing);

        if (f->captured == nullptr && s.has_captures) {
            PyErr_Format(PyExc_RuntimeError, "%s() was cleared by the garbage collector", s.qualname.c_str());
            return nullptr;
        }
        // The call holds its own reference to what the closure captured: the collector may
        // clear the function while it runs.
        py::object captured = py::reinterpret_borrow<py::object>(f->captured);
        Args bound(&s, captured.ptr(), std::move(values), std::move(given), std::move(varargs), std::move(kwargs));
        py::object result = s.impl(bound);
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter at exit unwinds through here
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    detail::PackageFrame inside;  // freeing the defaults may run Python code
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, function_dealloc)
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captured);
    delete f->spec;
    f->spec = nullptr;
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->doc);
    Py_VISIT(f->captured);
    if (f->spec) {
        for (const Param& p : f->spec->named) Py_VISIT(p.default_value.ptr());
    }
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    detail::PackageFrame inside;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->captured);
    if (f->spec) {
        for (Param& p : f->spec->named) {
            if (p.default_value) p.default_value = py::none();  // a cleared default no longer cycles
        }
    }
    return 0;
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* build_signature(const Args::Spec& s) {
    detail::PackageFrame inside;
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        auto add = [&](const std::string& name, const char* kind, const py::object& def) {
            params.append(Parameter(name, Parameter.attr(kind), "default"_a = def ? def : empty));
        };
        for (std::size_t j = 0; j < s.n_pos; ++j)
            add(s.named[j].name, "POSITIONAL_OR_KEYWORD", s.named[j].default_value);
        if (s.has_varargs) add(s.varargs_name, "VAR_POSITIONAL", py::object());
        for (std::size_t j = s.n_pos; j < s.named.size(); ++j)
            add(s.named[j].name, "KEYWORD_ONLY", s.named[j].default_value);
        if (s.has_varkw) add(s.varkw_name, "VAR_KEYWORD", py::object());
        return inspect.attr("Signature")(params).release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->signature) {
        f->signature = build_signature(*f->spec);
        if (!f->signature) return nullptr;
    }
    return Py_NewRef(f->signature);
}

PyObject* get_defaults(PyObject* self, void*) {
    // Defaults of the positional parameters, as `def` functions expose them.
    const Args::Spec& s = *reinterpret_cast<FunctionObject*>(self)->spec;
    if (s.n_pos_defaults == 0) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(s.n_pos_defaults));
    if (!t) return nullptr;
    for (std::size_t i = 0; i < s.n_pos_defaults; ++i) {
        PyTuple_SET_ITEM(t, i, Py_NewRef(s.named[s.n_pos - s.n_pos_defaults + i].default_value.ptr()));
    }
    return t;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    const Args::Spec& s = *reinterpret_cast<FunctionObject*>(self)->spec;
    PyObject* d = nullptr;
    for (std::size_t j = s.n_pos; j < s.named.size(); ++j) {
        if (!s.named[j].default_value) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(d, s.named[j].name.c_str(), s.named[j].default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

template <std::size_t Offset, bool TextOnly>
int set_field(PyObject* self, PyObject* value, void* closure) {
    const char* attr = static_cast<const char*>(closure);
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot delete %s", attr);
        return -1;
    }
    if (TextOnly && !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field<offsetof(FunctionObject, name)>, set_field<offsetof(FunctionObject, name), true>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_field<offsetof(FunctionObject, qualname)>,
     set_field<offsetof(FunctionObject, qualname), true>, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", get_field<offsetof(FunctionObject, module)>, set_field<offsetof(FunctionObject, module), false>,
     nullptr, const_cast<char*>("__module__")},
    {"__doc__", get_field<offsetof(FunctionObject, doc)>, set_field<offsetof(FunctionObject, doc), false>, nullptr,
     const_cast<char*>("__doc__")},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "tarn_ox.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_doc = "A function implemented in C++ that binds its arguments like a Python function.";
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }



py::object make_closure(const std::string& module, const std::string& qualname, std::vector<Param> params,
                        std::vector<py::object> captured, Impl impl, const char* doc) {
    py::object fn = make_function(module, qualname, std::move(params), std::move(impl), doc);
    py::tuple values(captured.size());
    for (std::size_t i = 0; i < captured.size(); ++i) PyTuple_SET_ITEM(values.ptr(), i, captured[i].release().ptr());
    auto* f = reinterpret_cast<FunctionObject*>(fn.ptr());
    f->captured = values.release().ptr();
    f->spec->has_captures = true;
    return fn;
}

void word_arity_by_count(py::handle function) {
    if (!is_function(function)) throw std::logic_error("word_arity_by_count needs a tarn_ox function");
    reinterpret_cast<FunctionObject*>(function.ptr())->spec->arity_by_count = true;
}

py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params, Impl impl,
                         const char* doc) {
    auto spec = std::make_unique<Args::Spec>();
    spec->module = module;
    spec->qualname = qualname;
    const auto dot = qualname.rfind('.');
    spec->name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    spec->has_doc = doc != nullptr;
    if (doc) spec->doc = doc;
    spec->impl = std::move(impl);

    // Parameters must come in Python's order: positional-or-keyword, *args, keyword-only, **kwargs.
    std::vector<Param> kwonly;
    int stage = 0;
    for (auto& p : params) {
        switch (p.kind) {
        case Kind::PositionalOrKeyword:
            if (stage > 0) throw std::logic_error(qualname + ": positional parameter after *args or keyword-only");
            if (p.default_value) ++spec->n_pos_defaults;
            else if (spec->n_pos_defaults) throw std::logic_error(qualname + ": required parameter after a default");
            spec->named.push_back(std::move(p));
            ++spec->n_pos;
            break;
        case Kind::VarPositional:
            if (stage > 0) throw std::logic_error(qualname + ": *args out of order");
            spec->has_varargs = true;
            spec->varargs_name = p.name;
            stage = 1;
            break;
        case Kind::KeywordOnly:
            if (stage > 1) throw std::logic_error(qualname + ": keyword-only parameter after **kwargs");
            kwonly.push_back(std::move(p));
            stage = 1;
            break;
        case Kind::VarKeyword:
            spec->has_varkw = true;
            spec->varkw_name = p.name;
            stage = 2;
            break;
        }
    }
    for (auto& p : kwonly) spec->named.push_back(std::move(p));

    PyTypeObject* type = function_type();
    auto* f = reinterpret_cast<FunctionObject*>(type->tp_alloc(type, 0));
    if (!f) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->vectorcall = function_vectorcall;
    f->name = py::str(spec->name).release().ptr();
    f->qualname = py::str(spec->qualname).release().ptr();
    f->module = py::str(spec->module).release().ptr();
    f->doc = spec->has_doc ? py::str(spec->doc).release().ptr() : Py_NewRef(Py_None);
    f->spec = spec.release();
    return result;
}

py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    py::object fn = make_function(py::str(m.attr("__name__")), name, std::move(params), std::move(impl), doc);
    m.attr(name) = fn;
    return fn;
}

}  // namespace tarn
