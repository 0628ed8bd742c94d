// Plain Python classes assembled from C++ function objects.
#include <tarn/core.hpp>

namespace tarn {

// Delegates with a one-element bases tuple holding the built-in object type, as a class statement
// with no bases would.
ClassBuilder::ClassBuilder(py::module_& m, const char* name, const char* doc)
    : ClassBuilder(m, name,
                   py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                   doc) {}

ClassBuilder::ClassBuilder(py::module_& m, const char* name, py::tuple bases, const char* doc)
    : module_(m), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = m.attr("__name__");
    ns_["__qualname__"] = py::str(name);
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    // The qualname is Class.method, so argument-binding errors name the method as they would for a
    // def in a class body.
    ns_[name] = make_function(py::str(module_.attr("__name__")), name_ + "." + name, std::move(params), std::move(impl),
                              doc);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    py::object fn = make_function(py::str(module_.attr("__name__")), name_ + "." + name, std::move(params),
                                  std::move(impl), doc);
    // Wrapping in builtins.staticmethod keeps lookup on an instance from binding it as the first
    // argument.
    ns_[name] = py::module_::import("builtins").attr("staticmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    // A name given twice keeps the later value.
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // type() copies the namespace when it is called, so every method and attr call must come
    // before finish.
    py::object cls = type(py::str(name_), bases_, ns_);
    // Also binds the class on the module under its name, replacing any earlier attribute.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace tarn
