// Argument checks of the entry points: refusals that say what to fix.
#include <tarn/arg_checks.hpp>
#include <tarn/window_scan.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::arg_checks {

namespace {

using Shape = std::vector<long>;  // -1 for an extent that is not known

constexpr const char* kIsolation = "hierarchical_perturbation";
constexpr const char* kGenerator = "generator";

[[noreturn]] void refuse(const char* function, const std::string& what) {
    throw py::value_error(std::string(function) + ": " + what);
}

[[noreturn]] void refuse_kind(const char* function, const std::string& what) {
    throw py::type_error(std::string(function) + ": " + what);
}

// A Python int or float (never a bool) or a numpy number: a value the checks compare with
// their limits. A tensor, a learning-rate schedule or anything else is the run's to read
// as it does.
bool is_int_or_float(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    return tarn::isinstance(value, import_cached("numpy").attr("number"));
}

// The shape of an array, a tensor (its `shape`) or a nested list (as numpy reads it).
Shape shape_of(const char* function, const char* argument, py::handle value) {
    py::object shape = get_or_none(value, "shape"_n);
    if (shape.is_none()) {
        if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
            refuse_kind(function, std::string(argument) + " is " + type_name(value) +
                                      "; expected an array, a tensor or a nested list");
        }
        shape = import_cached("numpy").attr("shape")(value);
    }
    Shape out;
    for (py::handle extent : shape) {
        if (extent.is_none()) {
            out.push_back(-1);
            continue;
        }
        const std::optional<long> n = index_integer(extent);
        if (!n) refuse(function, std::string(argument) + " has an extent of " + tarn::repr(extent));
        out.push_back(*n);
    }
    return out;
}

// "(1, 3, 32, 32)", "(3,)", "()", as Python shows a shape tuple.
std::string text(const Shape& shape) {
    std::string out = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) out += ", ";
        out += shape[k] < 0 ? std::string("None") : std::to_string(shape[k]);
    }
    return out + (shape.size() == 1 ? ",)" : ")");
}

// "1 and 2", "1, 2 and 5"
std::string listing(const std::vector<long>& values) {
    std::string out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0) out += k + 1 == values.size() ? " and " : ", ";
        out += std::to_string(values[k]);
    }
    return out;
}

// "1 row", "2 rows": a count with its noun.
std::string count_of(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A list of Python integers (small ones: counts and positions), as longs.
std::vector<long> longs(py::handle values) {
    std::vector<long> out;
    for (py::handle v : values) out.push_back(index_integer(v).value_or(-1));
    return out;
}

// What unpacking `got` values into `expected` names says, in the interpreter's words.
std::string unpack_wording(std::size_t got, std::size_t expected) {
    py::list values;
    for (std::size_t k = 0; k < got; ++k) values.append(py::none());
    try {
        unpack(values, expected);
    } catch (py::value_error& error) {
        return error.what();
    }
    return "";
}

// A four-axis batch whose extents read the other way round from `expected`: the axis that
// should hold at most a few channels holds more than 4 entries, next to a side of more
// than 4 pixels, while the axis at the other end holds 1 to 4, as channels do.
bool looks_swapped(const Shape& s, Channels expected) {
    if (s.size() != 4) return false;
    auto few = [](long n) { return n >= 1 && n <= 4; };
    if (expected == Channels::First) return s[1] > 4 && s[2] > 4 && few(s[3]);
    return few(s[1]) && s[2] > 4 && s[3] > 4;
}

// The hint for a swapped batch: the shape it has with its channels moved where they belong.
std::string moved(const Shape& s, Channels expected) {
    if (expected == Channels::First) {
        return "move the last axis to axis 1, shape " + text({s[0], s[3], s[1], s[2]});
    }
    return "move axis 1 to the end, shape " + text({s[0], s[2], s[3], s[1]});
}

// The length of a value that has one; nothing for a value without: a type with no len(),
// or a 0-d array or tensor (its `ndim` 0), whose len() refuses. Where a length of the
// caller's own fails otherwise, its error passes on.
std::optional<Py_ssize_t> length_if_sized(py::handle value) {
    const Py_ssize_t n = PyObject_Size(value.ptr());
    if (n >= 0) return n;
    const PyTypeObject* kind = Py_TYPE(value.ptr());
    const bool has_length = (kind->tp_as_sequence != nullptr && kind->tp_as_sequence->sq_length != nullptr) ||
                            (kind->tp_as_mapping != nullptr && kind->tp_as_mapping->mp_length != nullptr);
    py::error_already_set error;  // taken while `ndim` is read
    if (has_length && !equals(get_or_none(value, "ndim"_n), py::int_(0))) throw error;
    return std::nullopt;
}

// "a tuple", "a numpy.ndarray", "an int", "None"
std::string a_value_of_type(py::handle value) {
    if (value.is_none()) return "None";
    const std::string name = type_name(value);
    const bool vowel = !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
}

// Text for a message, as UTF-8: a lone surrogate, which UTF-8 cannot hold, is written as
// its escape ("\\ud800").
std::string shown_text(py::handle text) {
    py::object encoded = text.attr("encode")("utf-8", "backslashreplace");
    return std::string(py::reinterpret_borrow<py::bytes>(encoded));
}

// `value` and its kind, for a value of the wrong kind: "60.0, a float", "None".
std::string shown_with_kind(py::handle value) {
    return value.is_none() ? std::string("None") : tarn::repr(value) + ", " + a_value_of_type(value);
}

// ---------------------------------------------------------------- settings the run reads

// A setting of the run configuration: on the object itself (`part` empty) or on one of
// its two parts, "user_config" or "vision_config".
struct Setting {
    const char* part;
    const char* name;
};

// The attribute, or nothing when the lookup fails with an AttributeError of any source.
// Any other error of the lookup reaches the caller.
std::optional<py::object> attribute_if_any(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// The attribute of a setting the run reads, or nothing when the object lacks it: it has
// no such attribute at all, or a slot of that name that was never set. An AttributeError
// that the attribute's own getter raised (a property of the caller's, say) reaches the
// caller: the setting is there, and its getter is the caller's to mend.
std::optional<py::object> attribute_read(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set error;  // taken while the static lookup runs
    py::object absent = import_cached("builtins").attr("object")();
    py::object found = import_cached("inspect").attr("getattr_static")(object, py::str(name), absent);
    const bool unset_slot = tarn::isinstance(found, import_cached("types").attr("MemberDescriptorType"));
    if (!found.is(absent) && !unset_slot) throw error;
    return std::nullopt;
}

std::string path_of(const Setting& s) {
    return std::string("config.") + (*s.part ? std::string(s.part) + "." : std::string()) + s.name;
}

// Refuses a setting the run will read (`reader` says who, and when) that the configuration
// lacks, with an AttributeError naming where it belongs, as reading it would have raised
// later. Returns its value otherwise.
[[noreturn]] void refuse_missing(const char* function, py::handle holder, const Setting& s, const std::string& reader) {
    const std::string where = *s.part ? "config." + std::string(s.part) : std::string("config");
    py::dict names;
    names["name"] = py::str(s.name);
    names["obj"] = holder;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(
        *py::make_tuple(std::string(function) + ": " + path_of(s) + " is missing; " + reader + ": set it on " + where),
        **names);
    raise_instance(error);
}

py::object require(const char* function, py::handle config, const Setting& s, const std::string& reader) {
    py::object holder = py::reinterpret_borrow<py::object>(config);
    if (*s.part) {
        std::optional<py::object> part = attribute_read(config, s.part);
        if (!part) refuse_missing(function, config, Setting{"", s.part}, reader);
        holder = *part;
    }
    std::optional<py::object> value = attribute_read(holder, s.name);
    if (!value) refuse_missing(function, holder, s, reader);
    return *value;
}

// A run setting, or None when the configuration lacks it (the checks of the settings the
// run reads have refused that by then, where the run would read it).
py::object setting(py::handle config, const char* name) {
    std::optional<py::object> vision = attribute_if_any(config, "vision_config");
    if (!vision) return py::none();
    return attribute_if_any(*vision, name).value_or(py::none());
}

// Whether `journal` is the package's own (a `Logger`): a caller's own journal reads what it
// likes, so only the package's can be checked for what it will read.
bool is_package_journal(py::handle journal) {
    return tarn::isinstance(journal, import_cached("tarn_ox.common_utils.journal").attr("Logger"));
}

// The run settings the package's journal reads: its configuration's `vision_config`.
py::object journal_vision(py::handle journal) { return get(get(journal, "config"_n), "vision_config"_n); }

// The journal of the package, at the level it logs (a caller's own journal logs as it
// likes, and level 0 logs nothing): what it reads at every step and at the final one can
// be checked before the steps. None otherwise.
py::object logging_journal(py::handle journal) {
    if (!is_package_journal(journal)) return py::none();
    py::object level = get_or_none(journal, "verbose"_n);
    if (level.is_none() || !compare(level, py::int_(1), Py_GE)) return py::none();
    return level;
}

std::string journal_at(py::handle level) { return "the journal, logging at level " + tarn::str(level); }

// A value that arithmetic and comparisons take: anything with the number protocol but a
// complex number (an int, a float, a numpy scalar or array, a tensor); never text, a list
// or None.
bool takes_arithmetic(py::handle value) {
    return PyNumber_Check(value.ptr()) == 1 && !PyComplex_Check(value.ptr());
}

// Refuses a setting of the wrong kind with a TypeError naming it: "<function>:
// config.<part>.<name> is <value, kind>; expected <expected>".
[[noreturn]] void refuse_setting_kind(const char* function, const Setting& s, py::handle value,
                                      const std::string& expected) {
    throw py::type_error(std::string(function) + ": " + path_of(s) + " is " + shown_with_kind(value) + "; expected " +
                         expected);
}

// `user_config.verbose`: a number, which the journal and the generator compare with the
// logging levels.
void check_verbose(const char* function, py::handle value) {
    if (takes_arithmetic(value)) return;
    refuse_setting_kind(function, {"user_config", "verbose"}, value,
                        "a number, the logging level from 0 to 4, which the run compares with its levels");
}

const Setting kChannelIx{"vision_config", "channel_ix"};
constexpr const char* kChannelAxes =
    "the channel axis of a batch: 1 for (N, channels, height, width), 3 for (N, height, width, channels)";

// `vision_config.channel_ix` as the journal reads it: a number, by which it writes its
// images (`reader` says who reads it, and when).
void check_channel_ix_number(const char* function, py::handle value, const std::string& reader) {
    if (takes_arithmetic(value)) return;
    refuse_setting_kind(function, kChannelIx, value, std::string("a number, ") + kChannelAxes + "; " + reader);
}

// `vision_config.channel_ix` where the run joins tensors on that axis: a value equal to a
// whole number (a whole-valued float, a bool or a 0-d array reads as the number it equals).
void check_channel_ix_axis(const char* function, py::handle value, const std::string& reader) {
    if (whole_number(number_of(value))) return;
    refuse_setting_kind(function, kChannelIx, value, std::string("an integer, ") + kChannelAxes + "; " + reader);
}

bool is_text(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && equals(value, py::str(text));
}

// The settings the package's journal reads at each logged step and at the end of a run
// (its `update` has read the rest, before any check). It lays out a generator's pictures
// by `channel_ix`; an isolation's are channels first, whatever it says.
void require_journal_settings(const char* function, py::handle config, py::handle journal, bool lays_out_pictures) {
    py::object level = logging_journal(journal);
    if (level.is_none()) return;
    const std::string logging = journal_at(level) + ", reads it at every logged step";
    if (lays_out_pictures) {
        py::object channel_ix = require(function, config, {"vision_config", "channel_ix"}, logging);
        check_channel_ix_number(function, channel_ix, logging + " to write its images");
    }
    require(function, config, {"vision_config", "use_alpha"}, logging);
}

// `vision_config.class_list` as the journal reads it for the target labels: a label for
// every class of a target_mask row (an IndexError, as indexing the list past its end is).
// A list with no length, or none, is left to the journal, which reads it as it can.
// With `base_classes`, the journal first labels `vision_config.target_classes` (`targets`),
// for the base class label: those classes are checked first, where they are a list or
// tuple of sequences of integers (anything else is left to the journal).
void check_labels(const char* function, py::handle class_list, py::handle target_mask, py::handle targets) {
    if (class_list.is_none()) return;
    const Py_ssize_t labels = PyObject_Size(class_list.ptr());
    if (labels < 0) {
        PyErr_Clear();
        return;
    }
    auto check = [&](py::handle target_class, const std::string& where) {
        if (compare(target_class, py::int_(labels), Py_LT)) return;
        throw py::index_error(std::string(function) + ": config.vision_config.class_list has " +
                              count_of(labels, "label", "labels") + ", none for class " + tarn::repr(target_class) +
                              where + "; expected one label per model output, in output order");
    };
    if (PyList_Check(targets.ptr()) || PyTuple_Check(targets.ptr())) {
        py::tuple rows = py::tuple(py::reinterpret_borrow<py::object>(targets));  // kept while it is read
        for (std::size_t t = 0; t < rows.size(); ++t) {
            py::object row = rows[t];
            if (!PySequence_Check(row.ptr()) || PyUnicode_Check(row.ptr())) continue;
            const std::optional<Py_ssize_t> entries = length_if_sized(row);
            for (Py_ssize_t k = 0; entries && k < *entries; ++k) {
                py::object target_class = item(row, k);
                const std::optional<long> index = index_integer(target_class);
                if (!index) continue;
                check(py::int_(*index), " (config.vision_config.target_classes[" + std::to_string(t) +
                                            "], read for the base class label)");
            }
        }
    }
    for (py::handle row : target_classes_of(target_mask)) {
        for (py::handle target_class : row) check(target_class, "");
    }
}

}  // namespace

void check_target_mask(const char* function, py::handle values, const char* rows_are) {
    if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) || PyByteArray_Check(values.ptr()) ||
        PyDict_Check(values.ptr())) {
        refuse_kind(function, "target_mask is " + type_name(values) +
                                  "; expected an array, a tensor or a nested list of 0/1 entries");
    }
    const Shape mask = shape_of(function, "target_mask", values);
    if (mask.size() != 2) {
        refuse(function, "target_mask has shape " + text(mask) + "; expected two axes, one row per " + rows_are +
                             " and one column per model output");
    }
}

void check_journal_settings(const char* function, py::handle config, py::handle journal, py::handle target_mask,
                            py::handle base_classes) {
    const bool built = journal.is_none();
    if (!built && !is_package_journal(journal)) return;
    const std::string reads = std::string("the journal reads it as it is ") + (built ? "built" : "re-targeted") +
                              ", at every verbosity";
    auto need = [&](const char* part, const char* name, const std::string& reader) {
        return require(function, config, {part, name}, reader);
    };
    const char* user = "user_config";
    const char* vision = "vision_config";
    py::object tarn_logging = need(user, "tarn_logging", reads);
    py::object class_list = need(vision, "class_list", reads + ", for the target labels");
    if (!base_classes.is_none()) need(vision, "target_classes", reads + ", for the base class label");
    need(user, "tarn_api_key", reads);
    check_verbose(function, need(user, "verbose", reads));
    if (built) {
        need(user, "project_name", reads + ", for the run snapshot");
        if (truthy(tarn_logging)) {
            need(user, "tarn_org_slug", "the journal reads it as it starts the job-event run, on with "
                                        "config.user_config.tarn_logging");
        }
        py::object wandb_key = need(user, "wandb_api_key", reads);
        if (!wandb_key.is_none()) {
            const std::string wandb = "the journal reads it as it starts the Weights & Biases run, on with "
                                      "config.user_config.wandb_api_key";
            need(user, "wandb_entity", wandb);
            need(vision, "project_name", wandb);
        }
    }
    py::object targets = base_classes.is_none() ? py::none() : setting(config, "target_classes");
    check_labels(function, class_list, target_mask, targets);
}

void check_finite(const char* function, const char* argument, py::handle input, py::handle total,
                  const std::function<bool()>& all_finite) {
    const double sum = PyFloat_AsDouble(total.ptr());
    if (sum == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isfinite(sum) || all_finite()) return;
    refuse(function, std::string(argument) + " holds NaN or infinite values, shape " +
                         text(shape_of(function, argument, input)) + "; expected finite pixel values");
}

// ---------------------------------------------------------------- hierarchical_perturbation

namespace {

const char* const kOneImage = "one image as a batch of one, (1, channels, height, width)";

// What to do with an image that reads as channels last, for a note on the error it met.
std::string channels_last_hint(const Shape& image) {
    return std::string(kIsolation) + ": input has shape " + text(image) + ", which reads as channels last; expected " +
           kOneImage + ", channels first: " + moved(image, Channels::First);
}

// Adds `note` to the exception that `error` holds, as `except E as e: e.add_note(note)`
// would (an error of add_note itself goes on with `error` as its context).
void add_note(const py::error_already_set& error, const std::string& note) {
    Handling handling(error);
    error.value().attr("add_note")(py::str(note));
}

// "bilinear" or "bicubic"
std::string quoted_choice(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += k + 1 == names.size() ? " or " : ", ";
        out += std::string("\"") + names[k] + "\"";
    }
    return out;
}

// Whether a substrate of shape `s` can stand in for windows of `image`.
bool substrate_fits(const Shape& s, const Shape& image, bool sliced) {
    if (s.size() > image.size() || (sliced && s.size() != image.size())) return false;
    for (std::size_t k = 1; k <= s.size(); ++k) {
        const long mine = s[s.size() - k], theirs = image[image.size() - k];
        const bool spatial = k <= 2;
        if (mine < 0 || theirs < 0 || mine == theirs) continue;
        if (mine == 1 && !(sliced && spatial)) continue;
        return false;
    }
    return true;
}

// The substrate: one of the three texts, or an array or tensor that fits the image.
void check_substrate(py::handle substrate, py::handle input, const Shape& image, const Isolation& backend) {
    const std::string substrates =
        std::string("\"noise\", \"blur\", \"fade\" or ") +
        (backend.substrate_type.is_none() ? "an array or tensor" : "a tensor") + " of the input's shape " +
        text(image);
    if (PyUnicode_Check(substrate.ptr())) {
        const bool blur = equals(substrate, py::str("blur"));
        if (!blur && !equals(substrate, py::str("noise")) && !equals(substrate, py::str("fade"))) {
            refuse(kIsolation, "substrate is " + tarn::repr(substrate) + "; expected " + substrates);
        }
        // The blurred copy reflects the image at its edges by half the kernel side, which
        // each image side must exceed.
        const long side = window_scan::blur_kernel_side(image), half = side / 2;
        const long height = image[2], width = image[3];
        if (blur && ((height >= 0 && height <= half) || (width >= 0 && width <= half))) {
            const std::string size = std::to_string(side) + " x " + std::to_string(side);
            refuse_noting_layout("substrate \"blur\" has a " + size + " kernel for an input of shape " + text(image) +
                                     ", too large for its image of " + std::to_string(height) + " x " +
                                     std::to_string(width) + " pixels; expected both image sides above " +
                                     std::to_string(half) + " pixels (half the kernel side, reflected at the edges), "
                                     "or the substrate \"noise\", \"fade\" or a tensor of the input's shape",
                                 input);
        }
        return;
    }
    const bool right_kind = backend.substrate_type.is_none() ? !get_or_none(substrate, "shape"_n).is_none()
                                                             : tarn::isinstance(substrate, backend.substrate_type);
    if (!right_kind) refuse_kind(kIsolation, "substrate is " + type_name(substrate) + "; expected " + substrates);
    const Shape s = shape_of(kIsolation, "substrate", substrate);
    if (!substrate_fits(s, image, backend.sliced_substrate)) {
        refuse(kIsolation, "substrate has shape " + text(s) + "; expected " + substrates);
    }
}

}  // namespace

TargetClasses check_isolation_arguments(py::handle config, py::handle journal, py::handle mask_values,
                                        py::handle input, py::handle substrate, py::handle interp_mode,
                                        py::handle max_depth, const Isolation& backend) {
    // The input: one image. Which axis holds its channels is the model's to say.
    const Shape image = shape_of(kIsolation, "input", input);
    if (image.size() != 4) {
        std::string what = "input has shape " + text(image) + " (" + unpack_wording(image.size(), 4) +
                           "); expected " + kOneImage;
        if (image.size() == 3) what += ": add the batch axis, shape " + text({1, image[0], image[1], image[2]});
        refuse(kIsolation, what);
    }
    if (image[0] > 1 || image[0] == 0) {
        refuse(kIsolation, "input holds a batch of " + count_of(image[0], "image", "images") + ", shape " +
                               text(image) + "; expected " + kOneImage + ": isolate one image per call");
    }

    // The target mask: one 1 per row, at the row's class.
    py::handle np = import_cached("numpy");
    const Shape mask = shape_of(kIsolation, "target_mask", mask_values);
    py::object values = np.attr("asarray")(mask_values);
    TargetClasses classes;
    if (mask[0] > 0) {
        py::object hits = rich_compare(values, py::int_(1), Py_EQ);
        const std::vector<long> counts = longs(hits.attr("sum")("axis"_a = 1).attr("tolist")());
        const std::vector<long> first = mask[1] > 0 ? longs(hits.attr("argmax")("axis"_a = 1).attr("tolist")())
                                                    : std::vector<long>(counts.size(), 0);
        for (std::size_t row = 0; row < counts.size(); ++row) {
            const std::string named = "target_mask row " + std::to_string(row);
            const std::string expected = "; expected exactly one 1 per row, at the target's class";
            if (counts[row] == 0) refuse(kIsolation, named + " has no entry equal to 1" + expected);
            if (counts[row] > 1) {
                const std::vector<long> at =
                    longs(np.attr("flatnonzero")(item(hits, static_cast<Py_ssize_t>(row))).attr("tolist")());
                refuse(kIsolation, named + " has " + count_of(counts[row], "entry", "entries") +
                                       " equal to 1 (classes " + listing(at) + ")" + expected +
                                       ": give each class a row of its own");
            }
            classes.push_back(first[row]);
        }
    }

    check_substrate(substrate, input, image, backend);

    // The interpolation mode: one that the backend's interpolation takes for window masks.
    const std::string modes =
        "one of the modes of " + std::string(backend.interpolation) + ": " + quoted_choice(backend.modes);
    if (!PyUnicode_Check(interp_mode.ptr())) {
        refuse_kind(kIsolation, "interp_mode is " + type_name(interp_mode) + "; expected " + modes);
    }
    bool known = false;
    for (const char* mode : backend.modes) known = known || equals(interp_mode, py::str(mode));
    if (!known) refuse(kIsolation, "interp_mode is " + tarn::repr(interp_mode) + "; expected " + modes);

    // The number of depths: a whole number, -1 for all the image allows.
    if (!PyIndex_Check(max_depth.ptr())) {
        refuse_kind(kIsolation, "max_depth is " + shown_with_kind(max_depth) +
                                    "; expected an integer, the number of depths: -1 for every depth the image "
                                    "allows, or a count from 1");
    }

    // The settings the run reads: after every depth the journal's step number, and the
    // journal's own at every logged step.
    if (backend.reads_device) {
        require(kIsolation, config, {"", "device"}, "the isolation runs the model and every tensor there");
    }
    py::object max_steps = require(kIsolation, config, {"", "max_steps"},
                                   "the isolation reads it after every depth, for the journal's step number");
    if (!takes_arithmetic(max_steps)) {
        refuse_setting_kind(kIsolation, {"", "max_steps"}, max_steps,
                            "a number: depth d of D logs the journal step int(d / D * max_steps)");
    }
    require_journal_settings(kIsolation, config, journal, /*lays_out_pictures=*/false);
    return classes;
}

void refuse_noting_layout(const std::string& what, py::handle input) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(std::string(kIsolation) + ": " + what);
    const Shape image = shape_of(kIsolation, "input", input);
    if (looks_swapped(image, Channels::First)) error.attr("add_note")(py::str(channels_last_hint(image)));
    raise_instance(error);
}

py::object starting_scores(py::handle model, py::handle input) {
    try {
        return call(model, input);
    } catch (py::error_already_set& error) {
        const Shape image = shape_of(kIsolation, "input", input);
        if (error.matches(PyExc_Exception) && looks_swapped(image, Channels::First)) {
            add_note(error, channels_last_hint(image));
        }
        throw;
    }
}

void check_isolation_outputs(const TargetClasses& classes, py::handle scores, py::handle is_tensor) {
    // One tensor of one row of class scores: every later score, and the probabilities
    // taken over the last axis, read it so.
    const std::string one_tensor = "; expected one tensor of class scores, shape (1, classes)";
    if (!truthy(call(is_tensor, scores))) {
        refuse_kind(kIsolation, "the model returned " + a_value_of_type(scores) + one_tensor);
    }
    const Shape shape = shape_of(kIsolation, "the model's scores", scores);
    if (shape.size() != 2 || !(shape[0] == 1 || shape[0] < 0)) {
        // Scores with trailing axes of one (a network that pools to 1 x 1 and stops there)
        // are a flatten away from their row.
        const bool flattens = shape.size() > 2 && (shape[0] == 1 || shape[0] < 0) &&
                              std::all_of(shape.begin() + 2, shape.end(), [](long n) { return n == 1; });
        refuse(kIsolation, "the model's scores for the input have shape " + text(shape) + one_tensor +
                               (flattens ? ": wrap the model so that it flattens its output, e.g. with a Flatten layer "
                                           "after it"
                                         : ""));
    }

    // Every row's class among them.
    if (shape[1] < 0) return;
    const long outputs = shape[1];
    for (std::size_t row = 0; row < classes.size(); ++row) {
        if (classes[row] >= outputs) {
            refuse(kIsolation, "target_mask row " + std::to_string(row) + " names class " +
                                   std::to_string(classes[row]) + ", but the model gives " +
                                   count_of(outputs, "class score", "class scores") + "; expected a class from 0 to " +
                                   std::to_string(outputs - 1));
        }
    }
}

// ---------------------------------------------------------------- generator

namespace {

// For an input of three axes, whose first axis the checks count as its images: it may be
// one image without its batch axis.
std::string without_batch_axis(const Shape& images) {
    if (images.size() != 3) return "";
    return "; input has three axes: if it is one image, it lacks its batch axis (add it with input[None], shape " +
           text({1, images[0], images[1], images[2]}) + ")";
}

std::string batch_of(Channels layout) {
    return layout == Channels::First ? "(N, channels, height, width)" : "(N, height, width, channels)";
}

// The layout `vision_config.channel_ix` gives a four-axis batch: channels first where it
// names axis 1 (1, 1.0 or -3), last where it names axis 3 (3, 3.0 or -1).
std::optional<Channels> declared_layout(py::handle config) {
    const std::optional<long> axis = channel_axis(setting(config, "channel_ix"));
    if (axis == 1L) return Channels::First;
    if (axis == 3L) return Channels::Last;
    return std::nullopt;
}

// `vision_config.input_dim` as whole numbers (8.0 reads as 8): [height, width], or with the
// channel count first or last; four entries are a batch's whole shape, whose leading
// batch size is dropped. Nothing when it is no list of two to four such numbers.
std::vector<long> declared_dims(py::handle config) {
    py::object dims = setting(config, "input_dim");
    std::vector<long> out;
    if (!PyList_Check(dims.ptr()) && !PyTuple_Check(dims.ptr())) return out;
    for (py::handle entry : image_size(dims)) {
        const std::optional<long> n = whole_number(entry);
        if (!n) return {};
        out.push_back(*n);
    }
    if (out.size() != 2 && out.size() != 3) return {};
    return out;
}

// The height and width of the images of a four-axis `images` batch whose channels are at
// `channels` (1 or 3).
std::pair<long, long> image_sides(const Shape& images, long channels) {
    return channels == 1 ? std::pair{images[2], images[3]} : std::pair{images[1], images[2]};
}

// A four-axis batch read in layout `c` gives channels C, height H and width W; `input_dim`
// declares that reading when it is [H, W], [C, H, W] or [H, W, C].
bool declares(const std::vector<long>& dims, const Shape& images, Channels c) {
    const bool first = c == Channels::First;
    const long channels = first ? images[1] : images[3];
    const auto [height, width] = image_sides(images, first ? 1 : 3);
    if (dims.size() == 2) return dims[0] == height && dims[1] == width;
    return (dims[0] == channels && dims[1] == height && dims[2] == width) ||
           (dims[0] == height && dims[1] == width && dims[2] == channels);
}

// A four-axis batch is swapped when `input_dim` does not declare its reading in the layout
// `channel_ix` gives while it declares the other layout's reading. Without both settings,
// or when neither reading is declared, the batch is taken as it is. Either the batch or the
// setting may be the mistaken one: the refusal names both ways out.
void check_layout(const Shape& images, py::handle config, Channels backend) {
    if (images.size() != 4) return;
    const std::optional<Channels> layout = declared_layout(config);
    if (!layout) return;
    const std::vector<long> dims = declared_dims(config);
    if (dims.empty()) return;
    auto declared = [&](Channels c) { return declares(dims, images, c); };
    const Channels other = *layout == Channels::First ? Channels::Last : Channels::First;
    if (declared(*layout) || !declared(other)) return;
    const bool first = *layout == Channels::First;
    const std::string said_by = *layout == backend ? ""
                                                   : ", as " + path_of(kChannelIx) + " " +
                                                         tarn::str(setting(config, "channel_ix")) + " says";
    refuse(kGenerator, "input has shape " + text(images) + (first ? ", channels last" : ", channels first") +
                           "; expected " + batch_of(*layout) + said_by + ": " + moved(images, *layout) +
                           ", or, for a model that takes channels " + (first ? "last" : "first") +
                           ", set config.vision_config.channel_ix to " + (first ? "3" : "1"));
}

// `vision_config.input_dim` as the gradient blur reads it: its largest entry sizes the
// kernels, so it holds numbers, at least one.
void check_blur_size(py::handle dims) {
    const Setting input_dim{"vision_config", "input_dim"};
    const std::string expected =
        "the image size, [height, width] alone or with the channel count first or last: the gradient blur, on "
        "with config.vision_config.use_blur, sizes its kernels by its largest entry";
    const bool text_like = PyUnicode_Check(dims.ptr()) || PyBytes_Check(dims.ptr()) || PyByteArray_Check(dims.ptr());
    if (text_like) refuse_setting_kind(kGenerator, input_dim, dims, expected);
    if (!PySequence_Check(dims.ptr())) {
        // Another iterable the blur can still read for its largest entry: left to it.
        if (!get_or_none(dims, "__iter__"_n).is_none()) return;
        refuse_setting_kind(kGenerator, input_dim, dims, expected);
    }
    py::object entries = checked(PySequence_List(dims.ptr()));
    if (py::len(entries) == 0) refuse(kGenerator, "config.vision_config.input_dim is empty; expected " + expected);
    for (py::handle entry : entries) {
        if (!takes_arithmetic(entry)) refuse_setting_kind(kGenerator, input_dim, dims, expected);
    }
}

// What reads `vision_config.channel_ix` for the channels of a four-axis batch in a run of
// type `type`: the gradient blur, the package's own transforms in `transforms` (a list or
// another sequence, as the generator hands them on), alpha-only items, which join the image
// and its alpha channel on that axis, and the package's journal, at the level it logs, for
// its pictures. Empty where nothing does.
std::vector<std::string> channel_axis_readers(py::handle config, py::handle journal, py::handle type,
                                              py::handle transforms) {
    std::vector<std::string> readers;
    if (uses_finder_and_blur(type) && truthy(setting(config, "use_blur"))) {
        readers.push_back("the gradient blur (on with config.vision_config.use_blur)");
    }
    const bool listed = PySequence_Check(transforms.ptr()) && !PyUnicode_Check(transforms.ptr()) &&
                        !PyBytes_Check(transforms.ptr()) && !PyByteArray_Check(transforms.ptr());
    if (listed) {
        py::object kept = checked(PySequence_List(transforms.ptr()));  // kept while it is read
        Py_ssize_t k = 0;
        for (py::handle transform : kept) {
            if (layout_bound_axis(transform)) {
                readers.push_back("the package's transform at transforms[" + std::to_string(k) + "]");
                break;
            }
            ++k;
        }
    }
    if (truthy(setting(config, "alpha_only"))) {
        readers.push_back("the alpha-only join of image and alpha (on with config.vision_config.alpha_only)");
    }
    py::object level = logging_journal(journal);
    if (!level.is_none()) readers.push_back("the journal's pictures (logging at level " + tarn::str(level) + ")");
    return readers;
}

// `vision_config.channel_ix` where a run reads it for a four-axis batch: a batch holds its
// channels at axis 1 or at the last axis, so a value equal to a number (`number_of`: a
// bool, a whole-valued float, a 0-d array or tensor) must name one of those two, counted
// from either end. A value that is no number is left to each reader, which takes it as
// naming no axis, as is a batch of other axes; a run that reads nothing of it takes any
// value.
void check_channel_axis_read(const Shape& images, py::handle config, py::handle journal, py::handle type,
                             py::handle transforms) {
    if (images.size() != 4) return;
    py::object channel_ix = setting(config, "channel_ix");
    py::object number = number_of(channel_ix);
    if (number.is_none()) return;
    const std::optional<long> axis = channel_axis(channel_ix);
    if (axis == 1L || axis == 3L) return;
    const std::vector<std::string> readers = channel_axis_readers(config, journal, type, transforms);
    if (readers.empty()) return;
    std::string read_by;
    for (std::size_t k = 0; k < readers.size(); ++k) {
        read_by += (k == 0 ? "" : k + 1 == readers.size() ? " and " : ", ") + readers[k];
    }
    const std::optional<long> whole = whole_number(number);
    const bool batch_axis = whole == 0L || whole == -4L;
    const std::string names = axis ? "names axis " + std::to_string(*axis) + " of input"
                              : batch_axis ? "names the batch axis of input"
                                           : "names no axis of input";
    // 2 is where one (height, width, channels) image holds its channels: a hint where the
    // batch's last axis may hold them.
    const bool channels_last = images[3] >= 1 && images[3] <= 4;
    const std::string one_image = whole == 2L && channels_last ? " (2 is the channel axis of one image, (height, "
                                                                 "width, channels); a batch's is 3)"
                                                               : "";
    const std::string shown = PyBool_Check(channel_ix.ptr())
                                  ? tarn::repr(channel_ix) + " (" + tarn::repr(number) + ")"
                                  : tarn::repr(channel_ix);
    refuse(kGenerator, path_of(kChannelIx) + " is " + shown + ", which " + names + ", shape " +
                           text(images) + "; expected 1 (channels first, (N, channels, height, width)) or 3 "
                           "(channels last, (N, height, width, channels))" + one_image + ": " + read_by +
                           (readers.size() == 1 ? " takes" : " take") + " the channels from that axis");
}

// The largest kernel of a blur schedule.
long widest_kernel(const std::vector<long>& kernels) {
    long widest = 0;
    for (long k : kernels) widest = std::max(widest, k);
    return widest;
}

// The torch blur pads each side of an image by half the kernel, reflecting the image, which
// needs that half below the image's height and width; a kernel of one pixel or none does
// not blur.
bool kernel_fits(long kernel, long height, long width) {
    return kernel <= 1 || (kernel / 2 < height && kernel / 2 < width);
}

// The largest value, to three significant digits, that `fits` takes while the next value up
// at that precision is refused, searched from `bound`, about where the two meet. Nothing
// for a bound that is no positive number.
std::optional<double> largest_fitting(double bound, const std::function<bool(double)>& fits) {
    if (!(bound > 0.0) || !std::isfinite(bound)) return std::nullopt;
    long exponent = static_cast<long>(std::floor(std::log10(bound))) - 2;
    long digits = static_cast<long>(std::floor(bound / std::pow(10.0, static_cast<double>(exponent))));
    // digits x 10**exponent, read from its decimal text: the value a user would type.
    auto value = [](long d, long e) {
        const std::string decimal = std::to_string(d) + "e" + std::to_string(e);
        const double x = PyOS_string_to_double(decimal.c_str(), nullptr, nullptr);
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return x;
    };
    auto down = [&] {
        if (--digits < 100) digits = 999, --exponent;
    };
    auto up = [&](long& d, long& e) {
        if (++d > 999) d = 100, ++e;
    };
    digits = std::clamp(digits, 100L, 999L);
    for (int k = 0; !fits(value(digits, exponent)); ++k) {
        if (k == 1000) return std::nullopt;  // settings no fraction helps: no figure named
        down();
    }
    for (int k = 0; k < 1000; ++k) {
        long d = digits, e = exponent;
        up(d, e);
        if (!fits(value(d, e))) break;
        digits = d, exponent = e;
    }
    return value(digits, exponent);
}

// The kernels at the two ends of a blur schedule whose blurred steps follow the finder's
// (`find_lr_steps` of them): the first, which `blur_max` sizes, and the last, which
// `blur_min` sizes; every kernel between lies between them.
std::pair<long, long> schedule_ends(py::handle vision, const std::vector<long>& kernels) {
    const long prefix = std::max(0L, get(vision, "find_lr_steps"_n).cast<long>());
    return {kernels.at(static_cast<std::size_t>(prefix)), kernels.back()};
}

// `vision_config.input_dim` as a refusal shows it: as given, but for an iterator, whose
// values as read (`read`) are shown.
std::string shown_input_dim(py::handle input_dim, py::handle read) {
    if (!PyIter_Check(input_dim.ptr())) return tarn::repr(input_dim);
    std::string out;
    for (py::handle entry : read) out += (out.empty() ? "" : ", ") + tarn::str(entry);
    return "[" + out + "]";
}

// What makes the gradient blur's kernels (`kernels`, sized by `sizes`) fit images of
// `height` x `width` pixels: input_dim set to that size, where `sized` (no side may be a
// channel count), it is not that size already and the kernels it gives fit; otherwise the
// largest blur_max (and blur_min, where its kernel is too wide as well, or alone) that fits.
std::string blur_advice(py::handle vision, py::handle sizes, const std::vector<long>& kernels, long height,
                        long width, bool sized) {
    py::list image;
    image.append(height);
    image.append(width);
    py::object largest_size = get(import_cached("builtins"), "max"_n)(sizes);
    if (sized && !equals(largest_size, py::int_(std::max(height, width))) &&
        kernel_fits(widest_kernel(blur_kernel_schedule(vision, image)), height, width)) {
        return "set input_dim to the image size, [" + std::to_string(height) + ", " + std::to_string(width) +
               "], or lower blur_max";
    }
    // The fractions: a setting whose kernel is too wide is lowered; the value named is
    // checked on the schedule itself.
    const auto [from_max, from_min] = schedule_ends(vision, kernels);
    const bool max_wide = !kernel_fits(from_max, height, width);
    const bool min_wide = !kernel_fits(from_min, height, width);
    py::handle types = import_cached("types");
    auto fits = [&](double fraction) {
        py::object trial = get(types, "SimpleNamespace"_n)(
            "blur_max"_a = max_wide ? py::object(py::float_(fraction)) : get(vision, "blur_max"_n),
            "blur_min"_a = min_wide ? py::object(py::float_(fraction)) : get(vision, "blur_min"_n),
            "max_steps"_a = get(vision, "max_steps"_n), "find_lr_steps"_a = get(vision, "find_lr_steps"_n));
        return kernel_fits(widest_kernel(blur_kernel_schedule(trial, sizes)), height, width);
    };
    // A kernel of m * fraction pixels (m the largest entry of input_dim), made odd, fits
    // where it stays below 2 * side + 1 pixels.
    const double m = py::float_(largest_size).cast<double>();
    const std::optional<double> largest = largest_fitting((2.0 * std::min(height, width) + 1.0) / m, fits);
    const std::string which = max_wide && min_wide ? "config.vision_config.blur_max and blur_min"
                              : min_wide           ? "config.vision_config.blur_min"
                                                   : "config.vision_config.blur_max";
    if (!largest) return "lower " + which;
    return "lower " + which + " to " + tarn::repr(py::float_(*largest)) + " or less";
}

// The gradient blur's widest kernel on the images of a four-axis `images` batch must fit
// them (`kernel_fits`). Both backends refuse a kernel past that, as the kernels are sized
// by `input_dim` (given as `input_dim`, read as `read`; `sizes` is its image size), not by
// the images the run is given. The refusal gives the way out that helps: where the images,
// read as `channel_ix` says, have a side no larger than a channel count while the batch read
// the other way has that many channels and larger sides, the batch likely has its channels
// on the other side, and both ways out are named (plus what fits those images, where the
// kernel does not); otherwise input_dim set to the image size, or a lower blur_max.
void check_blur_fits(const Shape& images, py::handle config, py::handle input_dim, py::handle read,
                     py::handle sizes, const std::vector<long>& kernels, Channels backend) {
    if (images.size() != 4) return;
    const long own = backend == Channels::First ? 1 : 3;
    py::object channel_ix = setting(config, "channel_ix");
    const std::optional<long> named = channel_axis(channel_ix);
    const long channels = named.value_or(own);
    const auto [height, width] = image_sides(images, channels);
    if (height < 0 || width < 0) return;  // a side tensorflow does not know yet
    const long widest = widest_kernel(kernels);
    if (kernel_fits(widest, height, width)) return;

    const std::string sides = std::to_string(height) + " x " + std::to_string(width) + " pixels (height x width)";
    if (std::min(height, width) == 0) {
        refuse(kGenerator, "input has empty images, " + sides + ", shape " + text(images) +
                               "; expected images with rows and columns: the gradient blur (on with "
                               "config.vision_config.use_blur) works on their height and width");
    }
    py::object vision = get(config, "vision_config"_n);
    // The setting whose end of the schedule gives the widest kernel.
    const auto [from_max, from_min] = schedule_ends(vision, kernels);
    const std::string blur = from_min > from_max ? "config.vision_config.blur_min " + tarn::repr(setting(config, "blur_min")) +
                                            ", above blur_max " + tarn::repr(setting(config, "blur_max")) + ","
                                      : "config.vision_config.blur_max " + tarn::repr(setting(config, "blur_max"));
    const std::string given = "config.vision_config.input_dim " + shown_input_dim(input_dim, read) + " with " + blur +
                              " gives the gradient blur a " + std::to_string(widest) + "-pixel kernel, but input has " +
                              "images of " + sides + ", shape " + text(images);

    // Images with a side no larger than a channel count, while the batch read the other way
    // has that many channels and larger sides: the channels are likely on the other side.
    const long other = channels == 1 ? 3 : 1;
    const long count = images[static_cast<std::size_t>(other)];
    const auto [other_height, other_width] = image_sides(images, other);
    if (count >= 1 && count <= 4 && other_height > 4 && other_width > 4) {
        const std::string reading = channels == 1 ? "channels first" : "channels last";
        const std::string looks = other == 1 ? "channels first" : "channels last";
        const std::string said = named ? " as " + path_of(kChannelIx) + " " + tarn::repr(channel_ix) + " says" : "";
        const Shape& s = images;
        const std::string move = channels == 1 ? "move the last axis to axis 1 with np.transpose(input, [0, 3, 1, "
                                                 "2]), shape " + text({s[0], s[3], s[1], s[2]})
                                               : "move axis 1 to the end with np.transpose(input, [0, 2, 3, 1]), "
                                                 "shape " + text({s[0], s[2], s[3], s[1]});
        const std::string too =
            kernel_fits(widest, other_height, other_width)
                ? ""
                : ". Either way the kernel is too wide for images of " + std::to_string(other_height) + " x " +
                      std::to_string(other_width) + " pixels: " +
                      blur_advice(vision, sizes, kernels, other_height, other_width, /*sized=*/true);
        refuse(kGenerator, given + ", read " + reading + said + "; a side of " + std::to_string(count) +
                               " pixels is a channel count: the batch looks " + looks + ", " +
                               count_of(count, "channel", "channels") + " of " + std::to_string(other_height) +
                               " x " + std::to_string(other_width) + " pixels. For a model that takes " + reading +
                               ", " + move + ", or, for a model that takes " +
                               looks + ", set " + path_of(kChannelIx) + " to " + std::to_string(other) + too);
    }
    // A side no larger than a channel count may be one: input_dim is not set to it.
    refuse(kGenerator, given + "; expected a kernel whose half (" + std::to_string(widest / 2) +
                           " pixels) stays below the images' height and width: " +
                           blur_advice(vision, sizes, kernels, height, width, /*sized=*/count > 4));
}

// `vision_config.target_class_ix` as the result table of a prototype run reads it: per
// target row, the class whose row of the table gets the target's images, one of the
// model's `classes` (the target mask's width, which the starting scores confirm), and the
// row's own first class: the table moves on to the next target only where the two agree,
// so an entry naming another class files the images under the wrong targets.
void check_target_class_ix(py::handle journal, py::handle target_ix, long classes, const std::string& table) {
    const Setting target_class_ix{"vision_config", "target_class_ix"};
    py::object target_classes = get(journal, "target_classes"_n);
    const Py_ssize_t targets = py::len(target_classes);
    if (classes <= 0) return;  // no outputs known, or none to name
    const std::optional<Py_ssize_t> given = length_if_sized(target_ix);
    if (!given) {
        refuse_setting_kind(kGenerator, target_class_ix, target_ix,
                            "a list of class indices, one per target_mask row: " + table);
    }
    if (*given < targets) {
        refuse(kGenerator, path_of(target_class_ix) + " has " + count_of(*given, "entry", "entries") +
                               ", but target_mask has " + count_of(targets, "row", "rows") +
                               "; expected a class index per row: " + table);
    }
    for (Py_ssize_t t = 0; t < targets; ++t) {
        py::object value = item(target_ix, t);
        const std::string named = path_of(target_class_ix) + "[" + std::to_string(t) + "] is ";
        if (!takes_arithmetic(value)) {
            refuse_kind(kGenerator, named + shown_with_kind(value) + "; expected a class index: " + table);
        }
        bool one_of_them = false;
        for (long c = 0; c < classes && !one_of_them; ++c) one_of_them = equals(py::int_(c), value);
        if (!one_of_them) {
            refuse(kGenerator, named + tarn::repr(value) + "; expected a class of the model, from 0 to " +
                                   std::to_string(classes - 1) + " (target_mask has " +
                                   count_of(classes, "column", "columns") + ", one per model output): " + table +
                                   ", and puts each target's images at the row of that class");
        }
        py::object row_classes = item(target_classes, t);
        if (py::len(row_classes) == 0) continue;  // a row without a class: the table's own check names it
        py::object first = item(row_classes, 0);
        if (!equals(first, value)) {
            refuse(kGenerator, named + tarn::repr(value) + ", but the first class of target_mask row " +
                                   std::to_string(t) + " is " + tarn::repr(first) +
                                   "; expected the first class of each row: " + table +
                                   ", and files a target's images only under an entry that agrees with its row (set "
                                   "entry " + std::to_string(t) + " to " + tarn::repr(first) +
                                   ", or order target_class_ix as the rows of target_mask)");
        }
    }
}

// Every setting the run reads, at the verbosity and run type given: the generator's own
// (some only with the finder, the blur, alpha-only items or a step count of two or more)
// and, from level 1, the package journal's at every logged step and at the final one.
// `axes`: the input's number of axes.
void require_generator_settings(py::handle config, py::handle journal, py::handle type, std::size_t axes) {
    auto need = [&](const char* part, const char* name, const std::string& reader) {
        return require(kGenerator, config, {part, name}, reader);
    };
    const char* user = "user_config";
    const char* vision = "vision_config";
    const bool tuned = uses_finder_and_blur(type);
    need(user, "device", "the generator runs the model and every tensor there");
    py::object alpha_only = need(vision, "alpha_only", "the generator reads it before the steps and at every step");
    need(vision, tuned ? "lr" : "isolation_lr",
         std::string("the generator starts each item's optimiser with it in ") +
             (tuned ? "prototype and baseline runs" : "runs of other types than prototype and baseline"));
    py::object use_blur = need(vision, "use_blur", "the generator reads it before the steps and at every step");
    py::object max_steps = need(vision, "max_steps", "the generator runs that many steps");
    need(vision, "logit_clamp", "the generator reads it at every step");
    py::object always_update = need(vision, "always_update", "the generator reads it at every step");
    need(vision, "use_alpha", "the generator reads it for the closing journal call");
    check_verbose(kGenerator,
                  need(user, "verbose", "the generator reads it at the last step, to choose the journal call"));

    const std::optional<long> steps = index_integer(max_steps);
    const bool two_steps = !steps || *steps >= 2;
    if (two_steps) need(vision, "log_freq", "the generator reads it from step 2 on, to choose the journal call");
    if (equals(type, py::str("prototype")) && two_steps && !truthy(always_update)) {
        need(vision, "objective_weight",
             "the generator reads it from step 2 on in a prototype run, whenever an item's target probability falls");
    }
    if (tuned) {
        py::object find_lr_steps =
            need(vision, "find_lr_steps", "the generator reads it in prototype and baseline runs");
        if (compare(find_lr_steps, py::int_(0), Py_GT)) {
            const std::string finder = "the learning-rate finder, on with config.vision_config.find_lr_steps " +
                                       tarn::str(find_lr_steps) + ", reads it";
            for (const char* name : {"min_lr", "max_lr", "find_lr_windows", "stop_lr_early", "mode"}) {
                need(vision, name, finder);
            }
        }
        if (truthy(use_blur)) {
            const std::string blur =
                "the gradient blur, on with config.vision_config.use_blur, reads it for its kernel sizes";
            py::object input_dim = need(vision, "input_dim", blur);
            for (const char* name : {"blur_max", "blur_min"}) need(vision, name, blur);
            check_blur_size(input_dim);
        }
    }
    if (truthy(alpha_only)) {
        const std::string joins = "alpha-only items join their image channels on that axis at every step";
        check_channel_ix_axis(kGenerator, need(vision, "channel_ix", joins), joins);
    }

    require_journal_settings(kGenerator, config, journal, /*lays_out_pictures=*/true);
    py::object level = logging_journal(journal);
    if (!level.is_none() && is_text(get(journal, "type"_n), "prototype")) {
        need(vision, "target_class_ix", journal_at(level) + ", reads it for the result table of a prototype run");
    }
}

// The step count: a whole number from 1; from step 2 on, the image-step test takes the step
// number modulo log_freq.
void check_steps(py::handle config) {
    py::object max_steps = setting(config, "max_steps");
    const std::optional<long> steps = index_integer(max_steps);
    if (!steps) {
        if (PyIndex_Check(max_steps.ptr())) {
            refuse(kGenerator, "config.vision_config.max_steps is " + tarn::repr(max_steps) +
                                   "; expected a step count below 2**63");
        }
        refuse_kind(kGenerator, "config.vision_config.max_steps is " + shown_with_kind(max_steps) +
                                    "; expected an integer, the number of optimisation steps");
    }
    if (*steps < 1) {
        refuse(kGenerator, "config.vision_config.max_steps is " + std::to_string(*steps) +
                               "; expected at least 1 optimisation step");
    }
    if (*steps < 2) return;
    py::object log_freq = setting(config, "log_freq");
    const bool number = PyIndex_Check(log_freq.ptr()) || PyFloat_Check(log_freq.ptr());
    if (number && equals(log_freq, py::int_(0))) {
        refuse(kGenerator, "config.vision_config.log_freq is " + tarn::str(log_freq) +
                               ", with config.vision_config.max_steps " + std::to_string(*steps) +
                               "; expected at least 1: images are logged on step 1 and every log_freq-th step");
    }
}

// The learning rates the optimisers start from, and the finder's settings when it runs:
// the finder sweeps from min_lr to max_lr by a constant factor over find_lr_windows
// windows of find_lr_steps // find_lr_windows steps, and reads each loss through
// tensorflow in mode "tf", as a torch tensor otherwise.
void check_learning_rates(py::handle config, py::handle type, const Generator& backend) {
    auto limit = [&](const char* name, bool above_zero, const std::string& why) {
        py::object value = setting(config, name);
        if (!is_int_or_float(value)) return;
        if (compare(value, py::int_(0), above_zero ? Py_GT : Py_GE)) return;
        refuse(kGenerator, std::string("config.vision_config.") + name + " is " + tarn::repr(value) +
                               "; expected a learning rate " + (above_zero ? "above 0" : "of 0 or more") + why);
    };
    if (!uses_finder_and_blur(type)) {
        limit("isolation_lr", false, ", which runs of other types than prototype and baseline start from");
        return;
    }
    py::object find_lr_steps = setting(config, "find_lr_steps");
    if (truthy(setting(config, "use_blur")) && !index_integer(find_lr_steps)) {
        refuse_kind(kGenerator, "config.vision_config.find_lr_steps is " + shown_with_kind(find_lr_steps) +
                                    "; expected an integer, the number of the finder's steps: the gradient blur, "
                                    "on with config.vision_config.use_blur, starts after them");
    }
    if (!compare(find_lr_steps, py::int_(0), Py_GT)) {
        limit("lr", false, "");
        return;
    }
    const std::string finder = " for the learning-rate finder (on with config.vision_config.find_lr_steps " +
                               tarn::str(find_lr_steps) + "), which sweeps from min_lr to max_lr by a constant factor";
    limit("min_lr", true, finder);
    limit("max_lr", true, finder);
    py::object windows = setting(config, "find_lr_windows");
    if (is_int_or_float(windows)) {
        if (!compare(windows, py::int_(1), Py_GE)) {
            refuse(kGenerator, "config.vision_config.find_lr_windows is " + tarn::repr(windows) +
                                   "; expected at least 1 window of the learning-rate finder");
        }
        if (is_int_or_float(find_lr_steps) && compare(windows, find_lr_steps, Py_GT)) {
            refuse(kGenerator, "config.vision_config.find_lr_windows is " + tarn::repr(windows) +
                                   ", above config.vision_config.find_lr_steps " + tarn::repr(find_lr_steps) +
                                   "; expected at most one window of the learning-rate finder per finder step");
        }
    }
    py::object mode = setting(config, "mode");
    const bool reads_tf = is_text(mode, "tf");
    if (reads_tf != backend.tensorflow) {
        refuse(kGenerator, "config.vision_config.mode is " + tarn::repr(mode) + "; expected " +
                               (backend.tensorflow ? "\"tf\"" : "\"pt\"") + " for the " +
                               (backend.tensorflow ? "tensorflow" : "torch") +
                               " generator while the learning-rate finder runs (config.vision_config.find_lr_steps " +
                               tarn::str(find_lr_steps) +
                               "): the finder reads the loss through tensorflow in mode \"tf\" only, and as a torch "
                               "tensor otherwise");
    }
}

// The first target row whose class the journal's final result table reads although the
// row has none (no entry equal to 1), or -1. A prototype table places target t's images
// at the row of its block whose output class is the block's `target_class_ix`, reading
// the first class of t there (t moves on when they agree); an isolation run that fills a
// table the journal already holds reads the first class of every target.
long row_missing_its_class(py::handle journal, const std::vector<bool>& has_class) {
    const auto missing = std::find(has_class.begin(), has_class.end(), false);
    if (missing == has_class.end()) return -1;
    py::object type = get(journal, "type"_n);
    if (is_text(type, "isolation") && py::hasattr(journal, "table")) return missing - has_class.begin();
    if (!is_text(type, "prototype")) return -1;

    py::object vision = journal_vision(journal);
    py::object class_list = get(vision, "class_list"_n);
    if (class_list.is_none()) return -1;  // the table cannot be made at all: left to the journal
    py::object target_ix = get(vision, "target_class_ix"_n);
    py::object target_classes = get(journal, "target_classes"_n);
    const std::size_t classes = py::len(class_list), targets = has_class.size();
    std::size_t t = 0;
    for (std::size_t block = 0; block < targets && t < targets && classes > 0; ++block) {
        py::object own = item(target_ix, static_cast<Py_ssize_t>(block));
        for (std::size_t c = 0; c < classes && t < targets; ++c) {
            if (!equals(py::int_(c), own)) continue;
            if (!has_class[t]) return static_cast<long>(t);
            if (equals(own, item(item(target_classes, static_cast<Py_ssize_t>(t)), 0))) ++t;
        }
    }
    return -1;
}

// Whether a prototype run's result table, a row per target and label of class_list, takes
// the logits of `images` starting images and `outputs` outputs as one column (numpy
// spreads a single value over every row).
bool fills_table(long images, long outputs, long targets, long labels) {
    const long cells = images * outputs;
    return cells == targets * labels || cells == 1;
}

// The class list of a prototype run whose result table the package's journal, logging at
// `level`, builds; None otherwise.
py::object table_class_list(py::handle journal, py::handle level) {
    if (level.is_none() || !is_text(get(journal, "type"_n), "prototype")) return py::none();
    return get(journal_vision(journal), "class_list"_n);
}

// What the package's journal reads of every target row: a starting image for each (from
// level 2 every row's probabilities; at level 1 those of each row with a class, for the
// image captions, and in a prototype run every row, for its result table) and, for its
// final table, the row's class.
void check_journal_rows(py::handle journal, const Shape& images, const Shape& mask) {
    py::object level = logging_journal(journal);
    if (level.is_none()) return;
    const std::string logging = journal_at(level) + ", ";
    std::vector<bool> has_class;
    for (py::handle classes : get(journal, "target_classes"_n)) has_class.push_back(py::len(classes) > 0);
    const long rows = static_cast<long>(has_class.size()), n = images[0];
    const bool every_row = compare(level, py::int_(2), Py_GE);
    auto fewer_images = [&](long row, const std::string& reads) {
        refuse(kGenerator, "input holds " + count_of(n, "starting image", "starting images") + ", shape " +
                               text(images) + ", but target_mask has " + count_of(rows, "row", "rows") +
                               "; expected a starting image for every target_mask row: " + logging + reads +
                               " (give " + count_of(rows, "image", "images") +
                               ", drop the rows without one, or set config.user_config.verbose to 0)" +
                               without_batch_axis(images));
    };
    for (long row = n; n >= 0 && row < rows; ++row) {
        if (!every_row && !has_class[row]) continue;
        fewer_images(row, "reads row " + std::to_string(row));
    }
    // A prototype table holds a row of logits per target_mask row: a missing image leaves
    // it short whatever the rows hold (the mask's width stands for the model's outputs,
    // which the starting scores confirm).
    py::object class_list = table_class_list(journal, level);
    if (n >= 0 && n < rows && !class_list.is_none() && mask[1] >= 0 &&
        !fills_table(n, mask[1], rows, static_cast<long>(py::len(class_list)))) {
        fewer_images(n, "gives its result table the logits of every row");
    }
    if (is_text(get(journal, "type"_n), "prototype")) {
        check_target_class_ix(journal, get(journal_vision(journal), "target_class_ix"_n), mask[1],
                              journal_at(level) + ", reads it for the result table of a prototype run");
    }
    const long row = row_missing_its_class(journal, has_class);
    if (row >= 0) {
        refuse(kGenerator, "target_mask row " + std::to_string(row) +
                               " has no entry equal to 1; expected a 1 at the class of every row: " + logging +
                               "reads each row's class for its result table (mark the row's class, drop the row, "
                               "or set config.user_config.verbose to 0)");
    }
}

}  // namespace

void check_generator_kinds(py::handle target_mask, py::handle objectives) {
    check_target_mask(kGenerator, target_mask, "starting image");

    // The objectives: a list of functions, each called at every step.
    const std::string expected = "; expected a list of objective functions, such as [logit_objective]";
    const bool listed = PyList_Check(objectives.ptr()) || PyTuple_Check(objectives.ptr());
    if (!listed && PyCallable_Check(objectives.ptr())) {
        py::object name = get_or_none(objectives, "__name__"_n);
        const std::string called = PyUnicode_Check(name.ptr()) ? shown_text(name) : std::string("objective");
        refuse_kind(kGenerator, "objectives is the single function " + called +
                                    "; expected a list of objective functions, such as [" + called + "]");
    }
    if (PyUnicode_Check(objectives.ptr()) || PyBytes_Check(objectives.ptr()) || PyDict_Check(objectives.ptr())) {
        refuse_kind(kGenerator, "objectives is " + a_value_of_type(objectives) + expected);
    }
    const std::optional<Py_ssize_t> count = length_if_sized(objectives);
    if (!count) refuse_kind(kGenerator, "objectives is " + a_value_of_type(objectives) + expected);
    if (*count == 0) refuse(kGenerator, "objectives is empty" + expected + ": their weighted sum is what falls");
    Py_ssize_t k = 0;
    for (py::handle objective : objectives) {
        if (!PyCallable_Check(objective.ptr())) {
            refuse_kind(kGenerator,
                        "objectives[" + std::to_string(k) + "] is " + shown_with_kind(objective) + expected);
        }
        ++k;
    }
}

std::optional<std::vector<long>> check_generator_arguments(py::handle config, py::handle journal,
                                                           py::handle target_mask, py::handle input, py::handle type,
                                                           py::handle transforms, const Generator& backend) {
    const Shape mask = shape_of(kGenerator, "target_mask", target_mask);
    const Shape images = shape_of(kGenerator, "input", input);
    if (images.empty()) {
        refuse(kGenerator, "input has shape (); expected a batch of starting images, " + batch_of(backend.layout));
    }
    const long n = images[0], rows = mask[0];
    if (n == 0) {
        refuse(kGenerator, "input holds no starting image, shape " + text(images) +
                               "; expected at least one, with a target_mask row for each");
    }
    if (n > 0 && rows >= 0 && n > rows) {
        refuse(kGenerator, "input holds " + count_of(n, "starting image", "starting images") + ", shape " +
                               text(images) + ", but target_mask has " + count_of(rows, "row", "rows") +
                               "; expected a target_mask row for every image: at most " +
                               count_of(rows, "image", "images") + without_batch_axis(images));
    }
    require_generator_settings(config, journal, type, images.size());
    check_channel_axis_read(images, config, journal, type, transforms);
    check_layout(images, config, backend.layout);
    check_steps(config);
    check_learning_rates(config, type, backend);
    std::optional<std::vector<long>> kernels;
    if (uses_finder_and_blur(type) && truthy(setting(config, "use_blur"))) {
        // input_dim is read once, for the check and the run: an iterator gives its sizes once.
        py::object vision = get(config, "vision_config"_n);
        py::object input_dim = setting(config, "input_dim");
        py::object read = checked(PySequence_List(input_dim.ptr()));
        py::list sizes = image_size(read);
        kernels = blur_kernel_schedule(vision, sizes);
        check_blur_fits(images, config, input_dim, read, sizes, *kernels, backend.layout);
    }
    check_journal_rows(journal, images, mask);
    return kernels;
}

void check_weights_and_transforms(py::handle objectives, py::handle objective_weights, py::handle transforms) {
    // The weights: one per objective, or one for them all, as the losses' rows are weighted.
    if (!objective_weights.is_none()) {
        std::optional<long> weights;
        py::object numel = get_or_none(objective_weights, "numel"_n);
        if (PyCallable_Check(numel.ptr())) {
            weights = index_integer(numel());
        } else {
            try {
                weights = index_integer(import_cached("numpy").attr("size")(objective_weights));
            } catch (py::error_already_set& error) {
                // Weights numpy cannot count (ragged ones, say) are the run's to read.
                if (!error.matches(PyExc_Exception)) throw;
            }
        }
        const long objective_count = static_cast<long>(py::len(objectives));
        const std::string fits = "; expected one weight per objective (" +
                                 count_of(objective_count, "entry", "entries") + "), or one for them all";
        if (weights == 0L) {
            refuse(kGenerator, "objective_weights is empty" + fits + ": an empty weighting multiplies every loss away");
        }
        if (weights && *weights != 1 && *weights != objective_count) {
            refuse(kGenerator, "objective_weights has " + count_of(*weights, "entry", "entries") +
                                   ", but objectives has " + count_of(objective_count, "function", "functions") + fits);
        }
    }
    // A preset key where the list of transforms goes: its letters would be called as transforms.
    if (PyUnicode_Check(transforms.ptr()) || PyBytes_Check(transforms.ptr())) {
        refuse_kind(kGenerator, "transforms is the text " + tarn::repr(transforms) +
                                    "; expected a list of transforms, such as the one get_transforms(" +
                                    tarn::repr(transforms) + ", height, width, channel_slice, alpha_slice) makes");
    }
}

void check_generator_scores(py::handle scores) {
    if (!get_or_none(scores, "shape"_n).is_none()) return;
    std::string given = "a value of type " + type_name(scores);
    if (PyDict_Check(scores.ptr())) {
        std::string keys;
        for (auto entry : py::reinterpret_borrow<py::dict>(scores)) {
            keys += (keys.empty() ? "" : ", ") + tarn::repr(entry.first);
        }
        given = "a " + type_name(scores) + (keys.empty() ? " with no keys" : " with keys " + keys);
    } else if (PyTuple_Check(scores.ptr()) || PyList_Check(scores.ptr())) {
        given = "a " + type_name(scores) + " of " + count_of(static_cast<long>(py::len(scores)), "item", "items");
    }
    refuse_kind(kGenerator, "model returned " + given +
                                "; expected one tensor of scores, shape (N, classes): wrap the model so that it "
                                "returns the scores alone");
}

void check_generator_outputs(py::handle journal, py::handle target_mask, py::handle logits) {
    const Shape mask = shape_of(kGenerator, "target_mask", target_mask);
    const Shape out = shape_of(kGenerator, "the model's logits", logits);
    if (mask.size() != 2 || out.size() < 2 || out.back() < 0) return;
    const long outputs = out.back();
    if (mask[1] != outputs) {
        refuse(kGenerator, "target_mask has " + count_of(mask[1], "column", "columns") + ", shape " + text(mask) +
                               ", but the model gives " + count_of(outputs, "output", "outputs") +
                               "; expected one column per model output, shape " + text({mask[0], outputs}));
    }

    // A prototype run's final table has a row per target and label of class_list, and
    // takes the logits of every starting image and output as one column of it.
    py::object level = logging_journal(journal);
    py::object class_list = table_class_list(journal, level);
    if (class_list.is_none() || out[0] < 0) return;  // no table, or one that cannot be made: left to the journal
    const long labels = static_cast<long>(py::len(class_list));
    const long targets = static_cast<long>(py::len(get(journal, "target_classes"_n)));
    if (fills_table(out[0], outputs, targets, labels)) return;
    if (labels == outputs) {
        refuse(kGenerator, "input holds " + count_of(out[0], "starting image", "starting images") +
                               ", but target_mask has " + count_of(targets, "row", "rows") +
                               "; expected a starting image for every target_mask row: " + journal_at(level) +
                               ", gives its result table the logits of every row");
    }
    refuse(kGenerator, "config.vision_config.class_list has " + count_of(labels, "label", "labels") +
                           ", but the model gives " + count_of(outputs, "output", "outputs") +
                           "; expected one label per model output: " + journal_at(level) +
                           ", gives its result table a row per target and label");
}

}  // namespace tarn::arg_checks
