// The module runtime every tarn_ox extension module is built on. It is one shared
// library (libtarn_core), loaded once per process, so the whole package has one function
// type, one import cache and one table of interned names.
//
// - TARN_MODULE / tarn::here: declares a module; `here("name")` reads one of its
//   module-level names at call time (a caller may rebind it).
// - tarn::def / tarn::make_function / tarn::make_closure: function objects that bind
//   arguments exactly as Python functions do (same error wording), with __name__,
//   __qualname__, __module__, __doc__, __signature__, a "<function NAME at 0x...>" repr,
//   and method binding. Closures own what they capture, so the collector sees it.
// - tarn::ClassBuilder: plain Python classes (ordinary instance __dict__) made from C++.
// - argument checks, error chaining, `with` blocks, star imports, cached imports, and
//   fast call helpers (call, method, get, item, "name"_n) for loops that call a lot.
//   None of it leaves Python objects to be destroyed after interpreter shutdown.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define TARN_API __attribute__((visibility("default")))

namespace py = pybind11;

namespace tarn __attribute__((visibility("default"))) {

using namespace pybind11::literals;  // "name"_a = value for keyword calls

// ---------------------------------------------------------------- parameters
enum class Kind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;  // null handle: the parameter is required

    Param(const char* n) : name(n) {}  // NOLINT: implicit on purpose ({"x", "y"} lists)
    Param(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
    Param(const char* n, Kind k) : name(n), kind(k) {}
    Param(const char* n, Kind k, py::object d) : name(n), kind(k), default_value(std::move(d)) {}
};

inline Param kwonly(const char* name) { return Param(name, Kind::KeywordOnly); }
inline Param kwonly(const char* name, py::object d) { return Param(name, Kind::KeywordOnly, std::move(d)); }
inline Param varargs(const char* name = "args") { return Param(name, Kind::VarPositional); }
inline Param varkw(const char* name = "kwargs") { return Param(name, Kind::VarKeyword); }

// The arguments of one call, bound to the declared parameters (defaults filled in).
class Args {
public:
    // Value of a named (positional-or-keyword or keyword-only) parameter.
    py::object operator[](const char* name) const;
    // Value by position among the named parameters, in declaration order.
    py::object operator[](std::size_t index) const;
    // Whether the caller supplied the parameter (rather than its default).
    bool given(const char* name) const;
    // The *args tuple / **kwargs dict (empty when the function declares none).
    py::tuple varargs() const { return varargs_; }
    py::dict kwargs() const { return kwargs_; }
    std::size_t size() const { return values_.size(); }
    // The i-th value a closure captured (make_closure), in the order given there.
    py::object captured(std::size_t i) const;

    // internal
    struct Spec;
    Args(const Spec* spec, PyObject* captured, std::vector<py::object> values, std::vector<bool> given, py::tuple va,
         py::dict kw)
        : spec_(spec), captured_(captured), values_(std::move(values)), given_(std::move(given)),
          varargs_(std::move(va)), kwargs_(std::move(kw)) {}

private:
    std::size_t index_of(const char* name) const;
    const Spec* spec_;
    PyObject* captured_;  // borrowed: the function's own tuple, alive for the call
    std::vector<py::object> values_;
    std::vector<bool> given_;
    py::tuple varargs_;
    py::dict kwargs_;
};

using Impl = std::function<py::object(const Args&)>;

// A function object. `qualname` may be dotted ("add_alpha.<locals>.inner", "Logger.update");
// __name__ is its last component.
py::object make_function(const std::string& module, const std::string& qualname,
                         std::vector<Param> params, Impl impl, const char* doc = nullptr);

// A function object that owns the Python values its implementation uses: `impl` reads
// them with `a.captured(i)` and must capture no Python object itself. The function
// visits and clears what it holds, so a cycle through it (a list holding a transform that
// composes the list) is collected.
py::object make_closure(const std::string& module, const std::string& qualname, std::vector<Param> params,
                        std::vector<py::object> captured, Impl impl, const char* doc = nullptr);

// Make a function named `name` in module `m` and bind it as a module attribute.
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc = nullptr);

// Word a call with too few or too many positional arguments by counts, as entry points
// with many parameters do: "f() takes at least 4 positional arguments (3 given)" /
// "f() takes at most 18 positional arguments (19 given)". Keyword errors keep the
// interpreter's wording.
void word_arity_by_count(py::handle function);

// Is `obj` one of our function objects?
bool is_function(py::handle obj);

// ---------------------------------------------------------------- classes
// Builds a plain Python class: instances have an ordinary __dict__, attributes are
// absent until set, methods are function objects that bind like Python methods.
class ClassBuilder {
public:
    ClassBuilder(py::module_& m, const char* name, const char* doc = nullptr);
    ClassBuilder(py::module_& m, const char* name, py::tuple bases, const char* doc = nullptr);
    // `params` include "self" first.
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::object value);
    // Creates the class, binds it in the module and returns it.
    py::object finish();

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// ---------------------------------------------------------------- checks & errors
// Text parameters accept exactly str (bytes, None and everything else are refused).
void check_str(py::handle value, const char* arg);
void check_optional_str(py::handle value, const char* arg);
// Accepts instances of Exception or of its subclasses only.
void check_exception(py::handle value, const char* arg);
bool is_exception(py::handle value);
// isinstance(value, cls); an error raised by the check propagates.
bool isinstance(py::handle value, py::handle cls);

// Raise `exc_type(message)` (or an already-built exception instance) keeping `original`
// as its __context__ (not __cause__). What `exc_type(...)` returns must be an exception
// instance; anything else raises TypeError, as `raise` does.
[[noreturn]] void raise_with_context(py::handle exc_type, const std::string& message,
                                     const py::error_already_set& original);
[[noreturn]] void raise_with_context(py::handle exc_type, py::handle message, const py::error_already_set& original);
[[noreturn]] void raise_instance(py::handle exception_instance);
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// Makes `error` the exception being handled for the life of the scope, as an `except`
// block does: the exception gets the error's traceback as its __traceback__ (so
// sys.exc_info() shows all three parts), and errors raised meanwhile by Python code get it
// as their __context__.
class Handling {
public:
    explicit Handling(const py::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    py::object saved_;  // null when nothing was being handled
};

// ---------------------------------------------------------------- with blocks
namespace detail {
// The manager's __exit__, bound, after calling its __enter__ (both found on its type, as
// the statement finds them; the statement's TypeError when one is missing).
struct Entered {
    py::object exit;
    py::object value;
};
Entered enter(py::handle manager);
// Calls exit(type, value, traceback) for `error`, with `error` being handled meanwhile (as
// in the statement's handler: sys.exc_info() shows it, and what __exit__ raises gets it as
// its context); true when __exit__ suppressed it.
bool exit_with_error(const py::object& exit, py::error_already_set& error);
}  // namespace detail

// `with cm as entered: body(entered)`, with the statement's semantics: __exit__ gets the
// exception leaving the block (C++ errors translated to Python ones first) and may
// suppress it by returning true; the thread-exit unwind of the interpreter is never
// stopped. Returns whether the block ran to its end: false when __exit__ suppressed an
// error, and so what the block was to set after that point is unset. Every caller says
// what then happens, as the statement would have it (a local read after the block goes
// through `bound`; a function whose `return` is in the block returns None): ignoring the
// result does not compile (nodiscard, an error in every target of the build).
template <typename Body>
[[nodiscard]] bool with(py::handle cm, Body&& body) {
    detail::Entered manager = detail::enter(cm);
    try {
        body(manager.value);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& error) {
        if (!detail::exit_with_error(manager.exit, error)) throw;
        return false;
    } catch (...) {
        py::detail::try_translate_exceptions();
        py::error_already_set error;
        if (!detail::exit_with_error(manager.exit, error)) throw error;
        return false;
    }
    manager.exit(py::none(), py::none(), py::none());
    return true;
}

// A local variable read after a block that may have left it unset: the value, or the
// interpreter's UnboundLocalError naming `name`.
const py::object& bound(const py::object& value, const char* name);

// ---------------------------------------------------------------- imports & lookups
// Import once and keep for the life of the process (never released, so nothing is
// destroyed after interpreter shutdown).
py::handle import_cached(const char* module);
// `module.attr`, imported and resolved afresh at every call (tests may substitute it).
py::object lookup(const char* module, const char* attr);
// Keep `obj` alive for the whole process and return a borrowed handle to it.
py::handle leak(py::object obj);
// `from <source> import *` into `into`: __all__ if present, else names not starting with "_".
void star_import(py::module_& into, const char* source);

// One extension module: its handle, kept for the process, and its module-level names
// read at call time (a caller or a test may rebind them, as in a Python module).
class Module {
public:
    void bind(py::module_& m);
    py::handle handle() const { return module_; }
    std::string name() const;
    // The module-level name `attr`, read now.
    py::object operator()(const char* attr) const;

private:
    PyObject* module_ = nullptr;  // never released
};

// ---------------------------------------------------------------- Python semantics
// A new reference returned by the C API, or the pending Python error thrown.
py::object checked(PyObject* new_reference);
bool truthy(py::handle value);                                // bool(value)
py::object rich_compare(py::handle a, py::handle b, int op);  // a <op> b (element-wise for arrays)
bool compare(py::handle a, py::handle b, int op);             // bool(a <op> b), no identity shortcut
bool equals(py::handle a, py::handle b);                      // bool(a == b)
py::object floordiv(py::handle a, py::handle b);              // a // b
py::object truediv(py::handle a, py::handle b);               // a / b
py::object power(py::handle a, py::handle b);                 // a ** b
py::object remainder(py::handle a, py::handle b);             // a % b

// ---------------------------------------------------------------- fast calls
// For loops that make many calls: attribute names are interned once ("clone"_n), and
// calls go through the vectorcall protocol (no argument tuple, keyword dict or bound
// method is built for callees that take vectors).
namespace detail {
template <std::size_t N>
struct NameText {
    char text[N];
    constexpr NameText(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: literal conversion
};
PyObject* intern(const char* text);  // kept for the life of the process
inline py::object owned(py::handle value) { return py::reinterpret_borrow<py::object>(value); }
template <typename Policy>
py::object owned(const py::detail::accessor<Policy>& value) {
    return value;
}
inline py::object owned(bool value) { return py::bool_(value); }
inline py::object owned(int value) { return py::int_(value); }
inline py::object owned(long value) { return py::int_(value); }
inline py::object owned(double value) { return py::float_(value); }
inline py::object owned(const char* value) { return py::str(value); }
}  // namespace detail

// "name"_n: the interned text of a literal, made once per literal.
template <detail::NameText S>
py::handle operator""_n() {
    static PyObject* const name = detail::intern(S.text);
    return name;
}

// fn(args...)
template <typename... A>
py::object call(py::handle fn, const A&... args) {
    std::array<py::object, sizeof...(A)> held{{detail::owned(args)...}};
    PyObject* argv[sizeof...(A) + 1] = {nullptr};  // slot 0 is the callee's to use
    for (std::size_t k = 0; k < held.size(); ++k) argv[k + 1] = held[k].ptr();
    return checked(PyObject_Vectorcall(fn.ptr(), argv + 1, held.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(args...)
template <typename S, typename... A>
py::object method(const S& self, py::handle name, const A&... args) {
    std::array<py::object, sizeof...(A) + 1> held{{detail::owned(self), detail::owned(args)...}};
    PyObject* argv[sizeof...(A) + 1];
    for (std::size_t k = 0; k < held.size(); ++k) argv[k] = held[k].ptr();
    return checked(PyObject_VectorcallMethod(name.ptr(), argv, held.size(), nullptr));
}

namespace detail {
// Refuses a `names` that is not a tuple of exactly `count` entries.
void check_keyword_names(py::handle names, std::size_t count);
}  // namespace detail

// fn(name_1=value_1, ...), `names` a tuple of (interned) texts, one per value.
template <typename... A>
py::object call_keywords(py::handle fn, py::handle names, const A&... values) {
    detail::check_keyword_names(names, sizeof...(A));
    std::array<py::object, sizeof...(A)> held{{detail::owned(values)...}};
    PyObject* argv[sizeof...(A) + 1] = {nullptr};
    for (std::size_t k = 0; k < held.size(); ++k) argv[k + 1] = held[k].ptr();
    return checked(PyObject_Vectorcall(fn.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

py::object get(py::handle obj, py::handle name);      // obj.name
py::object get_or_none(py::handle obj, py::handle name);  // getattr(obj, name, None)
py::object item(py::handle obj, py::handle key);      // obj[key]
py::object item(py::handle obj, Py_ssize_t index);    // obj[index]
py::object slice(py::handle start, py::handle stop);  // slice(start, stop)
inline py::object all() { return py::slice(py::none(), py::none(), py::none()); }  // `:`

// [values...] as a new list.
template <typename... T>
py::list list_of(const T&... values) {
    py::list out;
    (out.append(detail::owned(values)), ...);
    return out;
}

// `a, b, c, d = iterable` for n names: the n values, or the interpreter's ValueError.
std::vector<py::object> unpack(py::handle iterable, std::size_t n);

// ---------------------------------------------------------------- shared steps
// Prototype and baseline runs share the main learning rate, the finder and the blur; runs
// of any other type start from the isolation learning rate and use neither.
bool uses_finder_and_blur(py::handle type);

// The image size that the run setting `input_dim` gives, read once: its entries as a list
// ([height, width], alone or with the channel count first or last), but for the leading
// batch size of a four-entry `input_dim`, which is a batch's whole shape. Any iterable is
// read; anything else raises as `list()` does.
py::list image_size(py::handle input_dim);

// The blur-kernel schedule of a prototype run, from `sizes` (the image size `image_size`
// reads from `input_dim`: its largest entry) and the run settings `blur_max`, `blur_min`,
// `max_steps` and `find_lr_steps`: no blur (0) during the finder's steps, then odd kernel
// sizes shrinking geometrically from max_ks to min_ks; entry i - 1 is step i's. Both
// generators use it.
std::vector<long> blur_kernel_schedule(py::handle vision_config, py::handle sizes);

// The classes of each row of a target mask: per row, a list of the positions of its
// entries equal to 1, as ints (the rows of a nested list are read as arrays). The journal
// reads its targets so, and the entry points' checks read them the same way before it.
py::list target_classes_of(py::handle target_mask);

// An integer by the index protocol (an int, a bool or a numpy integer) that fits a long, or
// nothing: a float is never one, whatever its value.
std::optional<long> index_integer(py::handle value);

// A whole number as a setting may give it: an integer as `index_integer` reads it, or a
// float (a Python float or a numpy floating value) with a whole value that fits a long, such
// as 8.0. Nothing otherwise (3.5, NaN, text, a list, None).
std::optional<long> whole_number(py::handle value);

// The number a value equals, as a Python int or float: an integer by the index protocol (an
// int, a bool, a numpy integer, a torch integer tensor of one element), a float (Python or
// numpy), a complex number without an imaginary part (its real part), or a 0-d array or
// tensor (a numpy scalar too) of a numeric type, bool included, as the number it holds.
// None for a value that is no number (None, text, a list, an array of other axes); a
// complex number with an imaginary part comes back as given, a number that no real one
// equals. Every reader of `channel_ix` reads it so.
py::object number_of(py::handle value);

// The axis of a four-axis batch (batch first) that a `channel_ix` of the run settings names
// for the channels: 1, 2 or 3. The value is read as the number it equals (`number_of`:
// True is 1, False 0, np.array(3.0) 3), a whole-valued float counts as its whole number
// (3.0 is 3), and a negative axis counts from the end (-1 is 3). Nothing for the batch axis
// (0 or -4), an axis past either end, or a value that is no whole number: such a value
// places no channels.
std::optional<long> channel_axis(py::handle channel_ix);

// What a reader of a batch of `axes` axes takes `channel_ix` for: on a four-axis batch the
// axis `channel_axis` reads (1, 2 or 3); on a batch of other axes the whole number it
// equals. Otherwise, or where it names none, the value as given, for the reader to treat as
// it always has.
py::object channel_axis_or_given(py::handle channel_ix, std::size_t axes = 4);

// An argument that a run reads more than once, such as the generator's `transforms` (the
// journal reads their names, then every step applies them): a sequence (a list, a tuple)
// as given, as is anything that cannot be iterated (None), which its readers take as they
// always have; any other iterable (an iterator, a generator, a set) read once, here, into a
// list, so that no reader finds it used up.
py::object list_unless_sequence(py::handle value);

// While one lives on this thread, the journal writes the pictures it is handed as
// channels-first images, whatever `vision_config.channel_ix` says: the isolations hand it
// their (channels, height, width) images, which are channels first on both backends.
class ChannelsFirstPictures {
public:
    ChannelsFirstPictures();
    ~ChannelsFirstPictures();
    ChannelsFirstPictures(const ChannelsFirstPictures&) = delete;
    ChannelsFirstPictures& operator=(const ChannelsFirstPictures&) = delete;
    static bool active();
};

// Where an item's channels are when they are not where the backend's gradient blur and its
// own transforms expect them, at `own_axis` (torch: 1, both work on the last two axes;
// tensorflow: 3, channels last): the axis `vision_config.channel_ix` names, for items of
// `item_axes` == 4 axes, batch first. The generator moves that axis to `own_axis` around
// the blur and each of the package's transforms, and back, so they act on height and width
// wherever the channels are. Nothing (the gradient and the item are taken as they are)
// when `channel_ix` is missing, names `own_axis`, places no channels (`channel_axis`), or
// the items have another number of axes. Both generators read it once, before their steps.
std::optional<long> moved_channel_axis(py::handle vision_config, std::size_t item_axes, long own_axis);

// The number of a sample isolation: the count of the process's sample isolations made
// before it (0 for the first). Each isolation run as "sample_isolation" without base
// classes takes one when it starts and hands it to the journal, which names the run's
// files with it, so no sample's files replace another's. A run refused before its work
// gives its number back (unless a later run has taken one meanwhile); a run keeps it once
// accepted. Both isolation backends count here.
class SampleNumber {
public:
    SampleNumber();
    ~SampleNumber();
    SampleNumber(const SampleNumber&) = delete;
    SampleNumber& operator=(const SampleNumber&) = delete;
    long value() const { return value_; }
    void keep() { kept_ = true; }

private:
    long value_;
    bool kept_ = false;
};

// ---------------------------------------------------------------- layout-bound transforms
// The transforms modules mark each transform whose work is tied to their backend's own
// layout as their factories make it, with the channel axis it takes (torch: 1; tensorflow:
// 3, channels last), and hand back the object marked. The mark goes with the object's
// identity and is forgotten when the object goes: reading it reads nothing of the object, so
// a caller's own transform, a copy of a marked one or a wrapper around it is never taken
// for one, whatever it is.
py::object mark_layout_bound(py::object transform, long channels_at);
// The channel axis a marked transform takes, or nothing for any other object.
std::optional<long> layout_bound_axis(py::handle transform);

// A generator's transforms for a batch whose channels are at `channels_at` while its
// backend's own transforms take them at `own_axis`: a new list of the transforms in order,
// in which each one marked with `own_axis` is replaced by a function object that moves the
// channel axis there with `move(x, channels_at, own_axis)`, applies it and moves the axis
// back with `move(y, own_axis, channels_at)`. Every other transform is kept as given, and
// `transforms` (any iterable, read once here) is not changed. `module` names the module of
// the function objects made.
py::list follow_channel_axis(py::handle transforms, long channels_at, long own_axis, py::handle move,
                             const std::string& module);

// ---------------------------------------------------------------- JSON of numpy values
// A numpy scalar (any numpy.generic: float32, int64, bool_, ...) as the plain Python value
// it holds (`item()`; a long double, which `item()` leaves as it is, as a float); anything
// else unchanged. numpy is never imported for it: while numpy is not loaded, nothing is a
// numpy scalar.
py::object plain_number(py::handle value);

// A `default=` hook for json.dumps: a numpy scalar is written as the plain value it holds
// (`plain_number`); anything else is refused with json's own TypeError ("Object of type X
// is not JSON serializable"). json calls it only for values it cannot write itself, so the
// text of plain values is the same with it as without. `module` and `qualname` name the
// function object made.
py::object json_numpy_default(const std::string& module, const std::string& qualname);

// ---------------------------------------------------------------- small helpers
std::string str(py::handle obj);     // str(obj)
std::string repr(py::handle obj);    // repr(obj)
std::string type_name(py::handle obj);  // type(obj).__name__

}  // namespace tarn

namespace tarn {
namespace {
// This module (each extension module is one translation unit); bound by TARN_MODULE.
[[maybe_unused]] Module here;
}  // namespace
}  // namespace tarn

using tarn::operator""_n;

namespace tarn::detail {
// Marks package code on this thread's stack for as long as it lives (every call of a
// function object holds one; so does a module's initialisation): while one lives, the
// interpreter's ending of the thread at exit never runs the C++ destructors on the stack.
class TARN_API PackageFrame {
public:
    PackageFrame();
    ~PackageFrame();
    PackageFrame(const PackageFrame&) = delete;
    PackageFrame& operator=(const PackageFrame&) = delete;
};

// Runs an extension module's body for the interpreter's import machinery (the module's
// exec slot): returns 0, or -1 with the error set. An error that is an Exception becomes
// ImportError("initialization failed") from it; one that is not (KeyboardInterrupt,
// SystemExit, GeneratorExit) passes unchanged, as it does out of a Python module body.
TARN_API int exec_module(PyObject* module, void (*init)(py::module_&));

// What a module's entry point returns in an interpreter that may not load it, or null
// where it may load. The modules run in the main interpreter only. From 3.12 their
// definition says so and the interpreter refuses a sub-interpreter's import itself; 3.11
// has no such refusal, and pybind11 takes the lock there through the main interpreter's
// thread state, which waits for ever on the lock the sub-interpreter holds. So on 3.11 a
// sub-interpreter gets a definition whose module creation raises what 3.12 raises:
// ImportError("module NAME does not support loading in subinterpreters"). Nothing else
// is touched, so the main interpreter can still import the module afterwards.
TARN_API PyObject* refused_in_this_interpreter();
}  // namespace tarn::detail

// TARN_MODULE(name, m) { ... }: an extension module whose body binds `tarn::here` first.
// Its entry point is pybind11's (multi-phase initialisation, the module's body in the exec
// slot), with the interpreter checked before pybind11 runs anything. It follows the
// PYBIND11_MODULE set-up of pybind11 3.1.0, the version requirements.lock pins, and uses
// its internals (PYBIND11_PLUGIN_IMPL, ensure_internals, init_slots): a new pin of
// pybind11 means checking this definition against that version's PYBIND11_MODULE.
#define TARN_MODULE(name, variable)                                                 \
    static void tarn_module_body(py::module_& variable);                            \
    static void tarn_module_init(py::module_& module) {                             \
        ::tarn::here.bind(module);                                                  \
        tarn_module_body(module);                                                   \
    }                                                                               \
    static int tarn_module_exec(PyObject* module) {                                 \
        return ::tarn::detail::exec_module(module, &tarn_module_init);              \
    }                                                                               \
    PYBIND11_PLUGIN_IMPL(name) {                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                               \
        if (PyObject* refused = ::tarn::detail::refused_in_this_interpreter()) {    \
            return refused;                                                         \
        }                                                                           \
        try {                                                                       \
            ::pybind11::detail::ensure_internals();                                 \
            static ::pybind11::detail::slots_array slots                            \
                = ::pybind11::detail::init_slots(&tarn_module_exec);                \
            static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name),  \
                                   nullptr, 0, nullptr, slots.data(),               \
                                   nullptr, nullptr, nullptr};                      \
            return PyModuleDef_Init(&def);                                          \
        }                                                                           \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                              \
        return nullptr;                                                             \
    }                                                                               \
    static void tarn_module_body(py::module_& variable)
