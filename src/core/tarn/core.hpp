// Shared layer linked into every tarn_ox extension module.
//
// - tarn::def / tarn::make_function: function objects that bind arguments exactly as
//   Python functions do (same error wording), with __name__, __qualname__, __module__,
//   __doc__, __signature__, a "<function NAME at 0x...>" repr, and method binding.
// - tarn::ClassBuilder: plain Python classes (ordinary instance __dict__) made from C++.
// - argument checks, error chaining, context-manager guards, star imports and
//   import/lookup helpers that never leave Python objects to be destroyed after
//   interpreter shutdown.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tarn {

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

    // internal
    struct Spec;
    Args(const Spec* spec, std::vector<py::object> values, std::vector<bool> given, py::tuple va, py::dict kw)
        : spec_(spec), values_(std::move(values)), given_(std::move(given)), varargs_(std::move(va)), kwargs_(std::move(kw)) {}

private:
    std::size_t index_of(const char* name) const;
    const Spec* spec_;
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

// Make a function named `name` in module `m` and bind it as a module attribute.
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc = nullptr);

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

// Raise `exc_type(message)` (or an already-built exception instance) keeping `original`
// as its __context__ (not __cause__).
[[noreturn]] void raise_with_context(py::handle exc_type, const std::string& message,
                                     const py::error_already_set& original);
[[noreturn]] void raise_with_context(py::handle exc_type, py::handle message, const py::error_already_set& original);
[[noreturn]] void raise_instance(py::handle exception_instance);
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

// ---------------------------------------------------------------- context managers
// Enters `cm` on construction, exits on destruction (also while an exception unwinds).
class Guard {
public:
    explicit Guard(py::object cm);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // What __enter__ returned (e.g. the GradientTape).
    py::object& value() { return entered_; }
    // Exit now (errors of __exit__ propagate).
    void exit();

private:
    py::object cm_;
    py::object entered_;
    bool open_ = false;
};

// ---------------------------------------------------------------- imports & lookups
// Import once and keep for the life of the process (never released, so nothing is
// destroyed after interpreter shutdown).
py::handle import_cached(const char* module);
// `module.attr`, imported and resolved afresh at every call (tests may substitute it).
py::object lookup(const char* module, const char* attr);
// An attribute of an already-imported module object, read at call time.
py::object global(py::handle module, const char* name);
// Keep `obj` alive for the whole process and return a borrowed handle to it.
py::handle leak(py::object obj);
// `from <source> import *` into `into`: __all__ if present, else names not starting with "_".
void star_import(py::module_& into, const char* source);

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

// ---------------------------------------------------------------- small helpers
std::string str(py::handle obj);     // str(obj)
std::string repr(py::handle obj);    // repr(obj)
std::string type_name(py::handle obj);  // type(obj).__name__

}  // namespace tarn
