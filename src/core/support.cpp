// Argument checks, error chaining, `with` blocks, module scopes, import and call helpers.
#include <tarn/core.hpp>

#include <atomic>
#include <cmath>
#include <string>
#include <unordered_map>

namespace tarn {

// Converts through Python's own str(); an exception raised by the object's __str__ propagates as a
// C++ error.
std::string str(py::handle obj) { return py::str(obj); }
std::string repr(py::handle obj) { return py::repr(obj); }

// Names the object's type as Python error messages do: builtins are bare, so 5 gives "int", while
// others are qualified, so a numpy array gives "numpy.ndarray".
std::string type_name(py::handle obj) {
    py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    std::string module = py::str(t.attr("__module__"));
    std::string qualname = py::str(t.attr("__qualname__"));
    return module == "builtins" ? qualname : module + "." + qualname;
}

namespace {
// Shared by the check_* functions. For example, check_str(5, "name") raises TypeError 'type of
// argument "name" must be str; got int instead'.
[[noreturn]] void refuse(py::handle value, const char* arg, const char* expected) {
    throw py::type_error(std::string("type of argument \"") + arg + "\" must be " + expected + "; got " +
                         type_name(value) + " instead");
}
}  // namespace

void check_str(py::handle value, const char* arg) {
    if (!PyUnicode_Check(value.ptr())) refuse(value, arg, "str");
}

// None passes, and so does any str or str subclass; everything else is refused with the union
// spelled out.
void check_optional_str(py::handle value, const char* arg) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) refuse(value, arg, "one of (str, NoneType)");
}

// Only Exception and its subclasses match, so BaseException-only types such as KeyboardInterrupt
// or SystemExit return false.
bool is_exception(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

void check_exception(py::handle value, const char* arg) {
    if (!is_exception(value)) refuse(value, arg, "Exception");
}

bool isinstance(py::handle value, py::handle cls) {
    // PyObject_IsInstance returns -1 when __instancecheck__ or the class check itself fails; that
    // error is rethrown rather than read as false.
    const int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void raise_instance(py::handle exception_instance) {
    // What a substituted error class returns may be anything: raise only exceptions.
    if (!PyExceptionInstance_Check(exception_instance.ptr())) {
        throw py::type_error("exceptions must derive from BaseException");
    }
    // The error is set with the instance's own type, so a subclass instance keeps its exact class,
    // and error_already_set then takes over the pending error.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception_instance.ptr())), exception_instance.ptr());
    throw py::error_already_set();
}

// exc_type is called with the message, so any callable works; raise_instance refuses whatever
// non-exception it returns.
void raise(py::handle exc_type, const std::string& message) {
    py::object inst = py::reinterpret_borrow<py::object>(exc_type)(message);
    raise_instance(inst);
}

void raise(py::handle exc_type, py::handle message) {
    py::object inst = py::reinterpret_borrow<py::object>(exc_type)(message);
    raise_instance(inst);
}

// RAII guard: saved_ holds a new reference to whatever exception was being handled before, and the
// caught error becomes the handled one until destruction.
Handling::Handling(const py::error_already_set& error)
    : saved_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    // A caught error keeps its traceback apart from the exception (before 3.12 the
    // exception's own __traceback__ is still unset while the error is in flight); an
    // `except` block gives it to the exception, and so must we: sys.exc_info() and
    // everything built on it (logging's handleError, traceback.print_exc) read it there.
    if (error.trace() && PyException_SetTraceback(error.value().ptr(), error.trace().ptr()) < 0) {
        throw py::error_already_set();
    }
    PyErr_SetHandledException(error.value().ptr());
}

// Puts back the previously handled exception (possibly null), so guards nest in stack order.
Handling::~Handling() { PyErr_SetHandledException(saved_.ptr()); }

// Converts the message to a Python str and defers to the handle overload.
void raise_with_context(py::handle exc_type, const std::string& message, const py::error_already_set& original) {
    raise_with_context(exc_type, py::str(message), original);
}

void raise_with_context(py::handle exc_type, py::handle message, const py::error_already_set& original) {
    py::object inst = py::reinterpret_borrow<py::object>(exc_type)(message);
    if (!PyExceptionInstance_Check(inst.ptr())) throw py::type_error("exceptions must derive from BaseException");
    // Set the context ourselves and restore without the interpreter's implicit chaining,
    // so the original error stays __context__ whatever the caller is handling.
    PyException_SetContext(inst.ptr(), Py_NewRef(original.value().ptr()));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr()));
    // PyErr_Restore steals all three arguments: the type gets a fresh reference and the instance
    // is released from `inst`; the null traceback lets the interpreter attach one as it unwinds.
    PyErr_Restore(Py_NewRef(type), inst.release().ptr(), nullptr);
    throw py::error_already_set();
}

namespace detail {
namespace {
// type(obj).<name> bound to obj, as the interpreter finds special methods (an attribute of
// the instance does not count); null when the type has none.
py::object special_method(py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    // _PyType_Lookup walks the MRO and returns a borrowed reference, or null without setting an
    // error.
    PyObject* found = _PyType_Lookup(type, name.ptr());
    if (!found) return py::object();
    py::object attr = py::reinterpret_borrow<py::object>(found);  // kept while __get__ runs
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    // A plain attribute without __get__ is returned as is; functions have __get__ and come back
    // bound to obj.
    if (!get) return attr;
    return checked(get(attr.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(type)));
}

// The empty suffix covers a missing __enter__ and the "(missed __exit__ method)" suffix a missing
// __exit__, as in the interpreter's own message.
[[noreturn]] void no_manager(py::handle obj, const char* missing) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(obj.ptr())->tp_name, missing);
    throw py::error_already_set();
}
}  // namespace

// Both methods are looked up before __enter__ is called, so a manager lacking __exit__ is refused
// without running __enter__. The bound __exit__ is kept for the caller to invoke later, exactly
// once, with or without an error.
Entered enter(py::handle manager) {
    py::object enter = special_method(manager, "__enter__"_n);
    if (!enter) no_manager(manager, "");
    py::object exit = special_method(manager, "__exit__"_n);
    if (!exit) no_manager(manager, " (missed __exit__ method)");
    py::object value = checked(PyObject_CallNoArgs(enter.ptr()));
    return Entered{std::move(exit), std::move(value)};
}

bool exit_with_error(const py::object& exit, py::error_already_set& error) {
    // The statement runs __exit__ in its handler: the interpreter itself chains what is
    // raised there (an error of __exit__ replaces the block's, which becomes its context).
    Handling handling(error);
    // __exit__ takes None, never a null, when the error carries no traceback.
    py::object trace = error.trace() ? error.trace() : py::none();
    py::object suppress = checked(PyObject_CallFunctionObjArgs(exit.ptr(), error.type().ptr(), error.value().ptr(),
                                                               trace.ptr(), nullptr));
    // A truthy return from __exit__ means the error is swallowed; the caller decides whether to
    // rethrow. The Handling guard restores the previous handled exception on return or throw.
    return truthy(suppress);
}

void check_keyword_names(py::handle names, std::size_t count) {
    // names must be a tuple whose length matches the number of keyword values; a list or a short
    // tuple is an internal calling error, hence SystemError rather than TypeError.
    if (!PyTuple_Check(names.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(names.ptr())) != count) {
        PyErr_Format(PyExc_SystemError, "keyword call with %zu values needs a tuple of as many names, got %R", count,
                     names.ptr());
        throw py::error_already_set();
    }
}
}  // namespace detail

// Null stands for a local not yet assigned; reading it gives the same UnboundLocalError text
// Python uses, while a set value is returned by reference unchanged.
const py::object& bound(const py::object& value, const char* name) {
    if (!value) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", name);
        throw py::error_already_set();
    }
    return value;
}

// Gives up ownership: the returned handle keeps the reference that no destructor will ever drop.
py::handle leak(py::object obj) { return obj.release(); }

py::handle import_cached(const char* module) {
    // Heap-allocated and never freed, so the cached module pointers outlive interpreter teardown
    // ordering; each entry owns one strong reference.
    static auto* cache = new std::unordered_map<std::string, PyObject*>();
    auto it = cache->find(module);
    if (it != cache->end()) return it->second;
    py::object mod = py::module_::import(module);
    auto [pos, inserted] = cache->emplace(module, mod.ptr());
    // Ownership moves into the map only when this call inserted the entry; otherwise `mod` drops
    // its reference normally.
    if (inserted) mod.release();
    return pos->second;
}

// No caching here: the module is imported and the attribute read on every call.
py::object lookup(const char* module, const char* attr) { return py::module_::import(module).attr(attr); }

void Module::bind(py::module_& m) {
    // Borrowing then releasing leaves one extra strong reference to the module, owned by module_
    // for as long as the object lives.
    module_ = py::reinterpret_borrow<py::object>(m).release().ptr();
}

std::string Module::name() const { return py::str(py::handle(module_).attr("__name__")); }

// Looks the attribute up at call time, so later reassignments on the module are seen.
py::object Module::operator()(const char* attr) const { return checked(PyObject_GetAttrString(module_, attr)); }

namespace detail {
PyObject* intern(const char* text) {
    // Returns a new reference to an interned str, which the caller owns; repeated calls with equal
    // text yield the same object.
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}
}  // namespace detail

py::object get(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }
py::object get_or_none(py::handle obj, py::handle name) {
    // Only AttributeError means "absent" and becomes None; any other error raised during lookup,
    // for example by a property, propagates.
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}
py::object item(py::handle obj, py::handle key) { return checked(PyObject_GetItem(obj.ptr(), key.ptr())); }
// The index is boxed as a Python int so negative indexes and __getitem__ overrides behave as
// obj[index] does in Python.
py::object item(py::handle obj, Py_ssize_t index) {
    py::object key = checked(PyLong_FromSsize_t(index));
    return item(obj, key);
}
// The step is left null, which PySlice_New stores as None: the result is start:stop.
py::object slice(py::handle start, py::handle stop) { return checked(PySlice_New(start.ptr(), stop.ptr(), nullptr)); }


// Copies the source's public names onto `into` as attributes, like `from source import *`: __all__
// wins when present, and otherwise every __dict__ key not starting with an underscore is taken.
void star_import(py::module_& into, const char* source) {
    py::module_ mod = py::module_::import(source);
    py::object names;
    if (py::hasattr(mod, "__all__")) {
        names = mod.attr("__all__");
    } else {
        py::list public_names;
        for (auto item : py::reinterpret_borrow<py::dict>(mod.attr("__dict__"))) {
            std::string key = py::str(item.first);
            // The emptiness check guards key[0]; keys are compared as their str() text.
            if (!key.empty() && key[0] != '_') public_names.append(item.first);
        }
        names = public_names;
    }
    for (auto name : names) {
        into.attr(name) = mod.attr(name);
    }
}

// Consumes the iterable once and stops as soon as an (n+1)th value appears. With n = 2 and [1, 2,
// 3], the third value raises "too many values to unpack (expected 2...", and with [1] the message
// ends "got 1)".
std::vector<py::object> unpack(py::handle iterable, std::size_t n) {
    std::vector<py::object> values;
    const std::string expected = "(expected " + std::to_string(n);
    for (py::handle value : iterable) {
        if (values.size() == n) {
#if PY_VERSION_HEX >= 0x030E0000
            // On Python 3.14 and later the message also reports the iterable's full length, which
            // len() must support.
            throw py::value_error("too many values to unpack " + expected + ", got " +
                                  std::to_string(py::len(iterable)) + ")");
#else
            throw py::value_error("too many values to unpack " + expected + ")");
#endif
        }
        values.push_back(py::reinterpret_borrow<py::object>(value));
    }
    if (values.size() < n) {
        throw py::value_error("not enough values to unpack " + expected + ", got " +
                              std::to_string(values.size()) + ")");
    }
    return values;
}

bool uses_finder_and_blur(py::handle type) {
    // Compares by Python equality, so only the strings "prototype" and "baseline" (or objects
    // equal to them) return true.
    return equals(type, py::str("prototype")) || equals(type, py::str("baseline"));
}

// For each row of a 0/1 mask, lists the positions holding 1 as Python ints: a row [0, 1, 1] gives
// [1, 2]. Lists and tuples are made into arrays first, since a plain list compared with 1 would
// give a single bool.
py::list target_classes_of(py::handle target_mask) {
    py::handle np = import_cached("numpy");
    py::list target_classes;
    for (py::handle given_row : target_mask) {
        const bool listed = PyList_Check(given_row.ptr()) || PyTuple_Check(given_row.ptr());
        py::object row = listed ? np.attr("asarray")(given_row) : py::reinterpret_borrow<py::object>(given_row);
        // nonzero returns one index array per dimension; only the first is kept, matching
        // one-dimensional rows.
        py::object first = np.attr("nonzero")(rich_compare(row, py::int_(1), Py_EQ))[py::int_(0)];
        py::list positions;
        for (py::handle position : first) positions.append(py::int_(py::reinterpret_borrow<py::object>(position)));
        target_classes.append(positions);
    }
    return target_classes;
}

// A four-entry shape loses its first entry, so (None, 3, 32, 32) becomes [3, 32, 32]; any other
// length is copied unchanged.
py::list image_size(py::handle input_dim) {
    py::list sizes = py::reinterpret_borrow<py::list>(checked(PySequence_List(input_dim.ptr())));
    if (py::len(sizes) == 4) sizes = py::reinterpret_borrow<py::list>(checked(PyList_GetSlice(sizes.ptr(), 1, 4)));
    return sizes;
}

// Builds one blur kernel size per step: find_lr_steps zeros, then sizes shrinking geometrically
// from min(m*blur_max, m) to max(m*blur_min, 1), where m is the largest image dimension. If
// geomspace yields 32, 16, 8, 4, 2, 1, the schedule continues 31, 15, 7, 3, 1, 1.
std::vector<long> blur_kernel_schedule(py::handle vision, py::handle sizes) {
    py::handle builtins = import_cached("builtins");
    py::handle np = import_cached("numpy");
    const py::int_ one(1);
    py::object m = builtins.attr("max")(sizes);
    py::object max_ks = builtins.attr("min")(m * vision.attr("blur_max"), m);
    py::object min_ks = builtins.attr("max")(m * vision.attr("blur_min"), one);
    py::object blur_steps = vision.attr("max_steps") - vision.attr("find_lr_steps");
    std::vector<long> all_ks;
    // With at most one blurring step there is no schedule to spread: every one of max_steps steps
    // gets 0.
    if (compare(blur_steps, one, Py_LE)) {
        all_ks.assign(vision.attr("max_steps").cast<long>(), 0);
        return all_ks;
    }
    py::object ks = np.attr("geomspace")(max_ks, min_ks, blur_steps, "endpoint"_a = true, "dtype"_a = np.attr("int32"));
    const long prefix = vision.attr("find_lr_steps").cast<long>();
    for (long k = 0; k < prefix; ++k) all_ks.push_back(0);
    for (py::handle k : ks) {
        const long value = py::int_(py::reinterpret_borrow<py::object>(k)).cast<long>();
        // Even sizes drop by one so every kernel size is odd: 8 becomes 7 while 9 stays 9.
        all_ks.push_back(value % 2 == 0 ? value - 1 : value);
    }
    return all_ks;
}

// Values without __index__ and integers outside the range of long both give nullopt; an error
// raised by __index__ itself propagates.
std::optional<long> index_integer(py::handle value) {
    if (!PyIndex_Check(value.ptr())) return std::nullopt;
    py::object number = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long out = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return out;
}

std::optional<long> whole_number(py::handle value) {
    // Integers, bools and other __index__ types go straight through; floats count only when
    // integral, so 3.0 gives 3 and 3.5 gives nothing.
    if (PyIndex_Check(value.ptr())) return index_integer(value);
    const bool real = PyFloat_Check(value.ptr()) || tarn::isinstance(value, import_cached("numpy").attr("floating"));
    if (!real) return std::nullopt;
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // 2**63 is the first double past a long's range; NaN fails every comparison.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0) || std::trunc(x) != x) return std::nullopt;
    return static_cast<long>(x);
}

// Reduces a number-like value to a plain Python int, float or complex: indexable values become
// ints, floats and complex numbers with a zero imaginary part become floats, and zero-dimensional
// numeric arrays, tensors and numpy scalars yield the number they hold. Anything else gives None.
py::object number_of(py::handle value) {
    if (PyIndex_Check(value.ptr())) {
        PyObject* index = PyNumber_Index(value.ptr());
        if (index) return py::reinterpret_steal<py::object>(index);
        // A float array or tensor refuses to be an index (tensorflow's with an AttributeError
        // from numpy): its number is read below.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    // PyNumber_Float also turns float subclasses such as numpy.float64 into an exact float.
    if (PyFloat_Check(value.ptr())) return checked(PyNumber_Float(value.ptr()));
    if (PyComplex_Check(value.ptr())) {
        const Py_complex z = PyComplex_AsCComplex(value.ptr());
        if (z.imag == 0.0) return py::float_(z.real);
        // A complex with a nonzero imaginary part is returned as the same object.
        return py::reinterpret_borrow<py::object>(value);
    }
    // A 0-d array or tensor, or a numpy scalar, of a numeric type: the number it holds.
    if (!equals(get_or_none(value, "ndim"_n), py::int_(0))) return py::none();
    // numpy's kinds: bool, signed and unsigned integer, float, complex.
    py::object kind = get_or_none(get_or_none(value, "dtype"_n), "kind"_n);
    // A dtype whose kind is not a string, or that has no kind at all, is not refused here; the
    // check on the held value below still applies.
    if (PyUnicode_Check(kind.ptr()) && std::string("biufc").find(str(kind)) == std::string::npos) {
        return py::none();
    }
    py::object held;
    if (py::object item = get_or_none(value, "item"_n); PyCallable_Check(item.ptr())) {
        held = item();
    } else if (py::object numpy = get_or_none(value, "numpy"_n); PyCallable_Check(numpy.ptr())) {
        held = numpy();  // a tensorflow tensor: a numpy scalar
    } else {
        return py::none();
    }
    held = plain_number(held);
    const bool plain = PyLong_Check(held.ptr()) || PyFloat_Check(held.ptr()) || PyComplex_Check(held.ptr());
    // The recursion ends quickly because `held` is now a plain int, float or complex. For example,
    // numpy.float32(2.5) has ndim 0 and kind "f", item() gives 2.5, and the result is the float
    // 2.5.
    return plain ? number_of(held) : py::none();
}

// Normalises a channel index for four-axis data: -1 gives 3 and -3 gives 1, while 0, -4 or 5 give
// nullopt, because only axes 1 to 3 (after the leading axis) can hold channels.
std::optional<long> channel_axis(py::handle channel_ix) {
    std::optional<long> axis = whole_number(number_of(channel_ix));
    if (!axis) return std::nullopt;
    if (*axis < 0) *axis += 4;
    if (*axis < 1 || *axis > 3) return std::nullopt;
    return axis;
}

py::object channel_axis_or_given(py::handle channel_ix, std::size_t axes) {
    // Only four-axis items get range checking; otherwise any whole number is accepted. When no
    // number can be read, the caller gets channel_ix back unchanged.
    const std::optional<long> axis = axes == 4 ? channel_axis(channel_ix) : whole_number(number_of(channel_ix));
    return axis ? py::object(py::int_(*axis)) : py::reinterpret_borrow<py::object>(channel_ix);
}

py::object list_unless_sequence(py::handle value) {
    const bool iterable = Py_TYPE(value.ptr())->tp_iter != nullptr;
    // Sequences and non-iterables are returned as they are; other iterables such as generators or
    // sets are drained into a list, so they can be walked more than once.
    if (PySequence_Check(value.ptr()) || !iterable) return py::reinterpret_borrow<py::object>(value);
    return checked(PySequence_List(value.ptr()));
}

namespace {
// A nesting depth per thread, so a scope opened on one thread never affects another.
thread_local int channels_first_pictures = 0;
}  // namespace

// RAII marker: any live instance on the current thread makes active() true, and nested instances
// stack.
ChannelsFirstPictures::ChannelsFirstPictures() { ++channels_first_pictures; }
ChannelsFirstPictures::~ChannelsFirstPictures() { --channels_first_pictures; }
bool ChannelsFirstPictures::active() { return channels_first_pictures > 0; }

// Returns the configured channel axis only when the item has four axes and the axis differs from
// own_axis; a missing channel_ix reads as None, which yields nullopt.
std::optional<long> moved_channel_axis(py::handle vision_config, std::size_t item_axes, long own_axis) {
    if (item_axes != 4) return std::nullopt;
    const std::optional<long> axis = channel_axis(get_or_none(vision_config, "channel_ix"_n));
    if (!axis || *axis == own_axis) return std::nullopt;
    return axis;
}

namespace {
std::atomic<long> sample_count{0};
}  // namespace

// Takes the next number from a process-wide counter shared by all threads.
SampleNumber::SampleNumber() : value_(sample_count.fetch_add(1)) {}

SampleNumber::~SampleNumber() {
    if (kept_) return;
    long next = value_ + 1;
    // Gives the number back only when no later number was taken: with value_ 5 and the counter at
    // 6 it returns to 5, but if another sample already moved it to 7 it stays there. Kept numbers
    // are never returned.
    sample_count.compare_exchange_strong(next, value_);
}

namespace {
// A marked transform: the weak reference whose callback forgets it, and the channel axis
// it takes.
struct LayoutMark {
    // Owned strong reference to the weak reference; the transform itself is not kept alive by the
    // map.
    PyObject* ref;
    long channels_at;
};

// Every marked transform by address.
std::unordered_map<PyObject*, LayoutMark>& layout_marks() {
    // Keyed by raw address, so a key can be reused by a new object after the old one dies;
    // leads_to tells the two apart.
    static auto* marks = new std::unordered_map<PyObject*, LayoutMark>();  // never destroyed
    return *marks;
}

// Whether the weak reference `ref` still leads to `target`.
bool leads_to(PyObject* ref, PyObject* target) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    // PyWeakref_GetRef hands out a strong reference; it is dropped at once because only the
    // pointer is compared, never dereferenced.
    if (PyWeakref_GetRef(ref, &object) < 0) throw py::error_already_set();
    Py_XDECREF(object);
    return object == target;
#else
    return PyWeakref_GetObject(ref) == target;
#endif
}

void forget_layout_mark(PyObject* key) {
    auto& marks = layout_marks();
    auto found = marks.find(key);
    if (found == marks.end()) return;
    PyObject* ref = found->second.ref;
    // The entry is erased before the weak reference is released, so the map never holds a freed
    // pointer.
    marks.erase(found);
    Py_DECREF(ref);  // the interpreter holds its own reference while the callback runs
}
}  // namespace

py::object mark_layout_bound(py::object transform, long channels_at) {
    PyObject* key = transform.ptr();
    auto& marks = layout_marks();
    auto found = marks.find(key);
    // A live entry only has its axis updated; no second weak reference or callback is created for
    // the same object.
    if (found != marks.end()) {
        if (leads_to(found->second.ref, key)) {
            found->second.channels_at = channels_at;
            return transform;
        }
        forget_layout_mark(key);  // a stale entry: its object went without the callback
    }
    // The closure captures the address as a Python int rather than the transform, so the callback
    // cannot keep the transform alive.
    py::object address = checked(PyLong_FromVoidPtr(key));
    py::object forget = make_closure("tarn_ox", "mark_layout_bound.<locals>.forget", {"ref"}, {address},
                                     [](const Args& a) -> py::object {
                                         void* key = PyLong_AsVoidPtr(a.captured(0).ptr());
                                         if (!key && PyErr_Occurred()) throw py::error_already_set();
                                         forget_layout_mark(static_cast<PyObject*>(key));
                                         return py::none();
                                     });
    // Objects that do not support weak references fail here with the interpreter's TypeError, and
    // nothing is recorded.
    PyObject* ref = PyWeakref_NewRef(key, forget.ptr());
    if (!ref) throw py::error_already_set();
    marks.emplace(key, LayoutMark{ref, channels_at});
    return transform;
}

std::optional<long> layout_bound_axis(py::handle transform) {
    const auto& marks = layout_marks();
    auto found = marks.find(transform.ptr());
    // A mark counts only while its weak reference still reaches this very object, so a reused
    // address never inherits an old axis.
    if (found == marks.end() || !leads_to(found->second.ref, transform.ptr())) return std::nullopt;
    return found->second.channels_at;
}

// Wraps each transform marked for own_axis so it sees data with channels at own_axis: the input is
// moved from channels_at to own_axis, transformed, and moved back. Unmarked transforms and those
// marked for another axis pass through unchanged, and the order is kept.
py::list follow_channel_axis(py::handle transforms, long channels_at, long own_axis, py::handle move,
                             const std::string& module) {
    py::list out;
    for (py::handle transform : transforms) {
        // An absent mark compares unequal to own_axis, so unmarked transforms take this branch.
        if (layout_bound_axis(transform) != own_axis) {
            out.append(transform);
            continue;
        }
        std::vector<py::object> captured{py::reinterpret_borrow<py::object>(transform),
                                         py::reinterpret_borrow<py::object>(move), py::int_(channels_at),
                                         py::int_(own_axis)};
        out.append(make_closure(module, "generator.<locals>.moved", {"x"}, std::move(captured),
                                [](const Args& a) -> py::object {
                                    py::object transform = a.captured(0), move = a.captured(1);
                                    py::object at = a.captured(2), own = a.captured(3);
                                    py::object moved = call(move, a["x"], at, own);
                                    return call(move, call(transform, moved), own, at);
                                }));
    }
    return out;
}

py::object plain_number(py::handle value) {
    // Looks only in sys.modules and never imports numpy; if numpy was never loaded, no value can
    // be a numpy scalar.
    PyObject* loaded = PyImport_GetModule("numpy"_n.ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object np = py::reinterpret_steal<py::object>(loaded);
    // sys.modules may hold a stand-in (None blocks the import): then there is no numpy.
    py::object generic = get_or_none(np, "generic"_n);
    // Values that are not numpy scalars come back as the same object, which callers use to detect
    // "no conversion".
    if (!PyType_Check(generic.ptr()) || !tarn::isinstance(value, generic)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object plain = method(value, "item"_n);
    // item() keeps a long double (and its complex kind) as the numpy scalar it is.
    if (tarn::isinstance(plain, generic)) {
        const bool complex = tarn::isinstance(plain, get(np, "complexfloating"_n));
        // A long double, or its complex kind, still a numpy scalar after item(), is forced to a
        // Python complex or float, which may lose precision.
        plain = checked(complex ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), plain.ptr())
                                : PyNumber_Float(plain.ptr()));
    }
    return plain;
}

// Builds a callable for json's `default` hook: numpy scalars become plain numbers, and anything
// else raises TypeError in the wording json itself uses.
py::object json_numpy_default(const std::string& module, const std::string& qualname) {
    return make_function(module, qualname, {"o"}, [](const Args& a) -> py::object {
        py::object o = a["o"];
        py::object plain = plain_number(o);
        // Identity, not equality: plain_number returns its input unchanged exactly when no
        // conversion applies.
        if (plain.ptr() != o.ptr()) return plain;
        throw py::type_error("Object of type " + str(py::type::of(o).attr("__name__")) +
                             " is not JSON serializable");
    });
}

// Takes ownership of a new reference from a C API call; null means the call failed and left an
// error set.
py::object checked(PyObject* new_reference) {
    if (!new_reference) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(new_reference);
}

bool truthy(py::handle value) {
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises; that error is rethrown instead of
    // being read as false.
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
// The comparison result is passed to truth testing, so an object returned by __eq__ or __lt__,
// such as an array, must itself have a single truth value.
bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }
bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
py::object floordiv(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Py_None as the third argument means plain two-argument pow(a, b), with no modulus.
py::object power(py::handle a, py::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object remainder(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

}  // namespace tarn
