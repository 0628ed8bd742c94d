// Argument checks of the entry points: refusals that say what to fix.
#include <tarn/arg_checks.hpp>
#include <tarn/window_scan.hpp>

#include <algorithm>
#include <cstddef>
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

// The shape of an array, a tensor (its `shape`) or a nested list (as numpy reads it).
Shape shape_of(const char* function, const char* argument, py::handle value) {
    py::object shape = get_or_none(value, "shape"_n);
    if (shape.is_none()) {
        if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
            throw py::type_error(std::string(function) + ": " + argument + " is " + type_name(value) +
                                 "; expected an array, a tensor or a nested list");
        }
        shape = import_cached("numpy").attr("shape")(value);
    }
    Shape out;
    for (py::handle extent : shape) {
        out.push_back(extent.is_none() ? -1L : py::cast<long>(checked(PyNumber_Index(extent.ptr()))));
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

// A list of Python integers, as longs.
std::vector<long> longs(py::handle values) {
    std::vector<long> out;
    for (py::handle v : values) out.push_back(py::cast<long>(checked(PyNumber_Index(v.ptr()))));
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

}  // namespace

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

// "a tuple", "a numpy.ndarray", "an int", "None"
std::string a_value_of_type(py::handle value) {
    if (value.is_none()) return "None";
    const std::string name = type_name(value);
    const bool vowel = !name.empty() && std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + name;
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

}  // namespace

TargetClasses check_isolation_arguments(py::handle mask_values, py::handle input, py::handle substrate,
                                        py::handle interp_mode, const Interpolation& interpolation) {
    // The input: one image. Which axis holds its channels is the model's to say.
    const Shape image = shape_of(kIsolation, "input", input);
    if (image.size() != 4) {
        std::string what = "input has shape " + text(image) + " (" + unpack_wording(image.size(), 4) +
                           "); expected " + kOneImage;
        if (image.size() == 3) what += ": add the batch axis, shape " + text({1, image[0], image[1], image[2]});
        refuse(kIsolation, what);
    }
    if (image[0] > 1 || image[0] == 0) {
        refuse(kIsolation, "input holds a batch of " + std::to_string(image[0]) + " images, shape " + text(image) +
                               "; expected " + kOneImage + ": isolate one image per call");
    }

    // The target mask: one 1 per row, at the row's class.
    py::handle np = import_cached("numpy");
    const Shape mask = shape_of(kIsolation, "target_mask", mask_values);
    py::object values = np.attr("asarray")(mask_values);
    if (mask.size() != 2) {
        refuse(kIsolation, "target_mask has shape " + text(mask) +
                               "; expected two axes, one row per target and one column per model class");
    }
    TargetClasses classes;
    if (mask[0] > 0) {
        py::object hits = rich_compare(values, py::int_(1), Py_EQ);
        const std::vector<long> counts = longs(hits.attr("sum")("axis"_a = 1).attr("tolist")());
        const std::vector<long> first =
            mask[1] > 0 ? longs(hits.attr("argmax")("axis"_a = 1).attr("tolist")()) : std::vector<long>(counts.size(), 0);
        for (std::size_t row = 0; row < counts.size(); ++row) {
            const std::string named = "target_mask row " + std::to_string(row);
            const std::string expected = "; expected exactly one 1 per row, at the target's class";
            if (counts[row] == 0) refuse(kIsolation, named + " has no entry equal to 1" + expected);
            if (counts[row] > 1) {
                const std::vector<long> at =
                    longs(np.attr("flatnonzero")(item(hits, static_cast<Py_ssize_t>(row))).attr("tolist")());
                refuse(kIsolation, named + " has " + std::to_string(counts[row]) + " entries equal to 1 (classes " +
                                       listing(at) + ")" + expected + ": give each class a row of its own");
            }
            classes.push_back(first[row]);
        }
    }

    // The substrate: one of the three texts, or an array or tensor used as it is.
    const std::string substrates =
        "\"noise\", \"blur\", \"fade\" or a tensor of the input's shape " + text(image);
    if (PyUnicode_Check(substrate.ptr())) {
        const std::string name = py::cast<std::string>(substrate);
        if (name != "noise" && name != "blur" && name != "fade") {
            refuse(kIsolation, "substrate is " + tarn::repr(substrate) + "; expected " + substrates);
        }
        // The blurred copy reflects the image at its edges by half the kernel side, which
        // each image side must exceed.
        const long side = window_scan::blur_kernel_side(image), half = side / 2;
        const long height = image[2], width = image[3];
        if (name == "blur" && ((height >= 0 && height <= half) || (width >= 0 && width <= half))) {
            const std::string size = std::to_string(side) + " x " + std::to_string(side);
            refuse_noting_layout("substrate \"blur\" has a " + size + " kernel for an input of shape " + text(image) +
                                     ", too large for its image of " + std::to_string(height) + " x " +
                                     std::to_string(width) + " pixels; expected both image sides above " +
                                     std::to_string(half) + " pixels (half the kernel side, reflected at the edges), "
                                     "or the substrate \"noise\", \"fade\" or a tensor of the input's shape",
                                 input);
        }
    } else if (get_or_none(substrate, "shape"_n).is_none()) {
        throw py::type_error(std::string(kIsolation) + ": substrate is " + type_name(substrate) + "; expected " +
                             substrates);
    }

    // The interpolation mode: one that the backend's interpolation takes for window masks.
    const std::string modes =
        "one of the modes of " + std::string(interpolation.name) + ": " + quoted_choice(interpolation.modes);
    if (!PyUnicode_Check(interp_mode.ptr())) {
        throw py::type_error(std::string(kIsolation) + ": interp_mode is " + type_name(interp_mode) + "; expected " +
                             modes);
    }
    bool known = false;
    for (const char* mode : interpolation.modes) known = known || py::cast<std::string>(interp_mode) == mode;
    if (!known) refuse(kIsolation, "interp_mode is " + tarn::repr(interp_mode) + "; expected " + modes);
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
    // One tensor of one row of class scores; trailing axes of one entry each read alike.
    const std::string one_tensor = "; expected one tensor of class scores, shape (1, classes)";
    if (!truthy(call(is_tensor, scores))) {
        throw py::type_error(std::string(kIsolation) + ": the model returned " + a_value_of_type(scores) + one_tensor);
    }
    const Shape shape = shape_of(kIsolation, "the model's scores", scores);
    bool one_row = shape.size() >= 2 && (shape[0] == 1 || shape[0] < 0);
    for (std::size_t k = 2; k < shape.size(); ++k) one_row = one_row && (shape[k] == 1 || shape[k] < 0);
    if (!one_row) {
        refuse(kIsolation, "the model's scores for the input have shape " + text(shape) + one_tensor);
    }

    // Every row's class among them.
    if (shape[1] < 0) return;
    const long outputs = shape[1];
    for (std::size_t row = 0; row < classes.size(); ++row) {
        if (classes[row] >= outputs) {
            refuse(kIsolation, "target_mask row " + std::to_string(row) + " names class " +
                                   std::to_string(classes[row]) + ", but the model gives " + std::to_string(outputs) +
                                   " class scores; expected a class from 0 to " + std::to_string(outputs - 1));
        }
    }
}

// ---------------------------------------------------------------- generator

namespace {

// A run setting, or None when the configuration lacks it: the run then fails (or not)
// where it reads the setting itself, and these checks leave it alone.
py::object setting(py::handle config, py::handle name) {
    py::object vision = get_or_none(config, "vision_config"_n);
    return vision.is_none() ? vision : get_or_none(vision, name);
}

// A whole number (an int or a numpy integer that fits a long), or nothing.
std::optional<long> whole(py::handle value) {
    if (!PyIndex_Check(value.ptr())) return std::nullopt;
    py::object number = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long out = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return out;
}

std::string batch_of(Channels layout) {
    return layout == Channels::First ? "(N, channels, height, width)" : "(N, height, width, channels)";
}

// The layout `vision_config.channel_ix` gives a batch: channel axis 1, or 3 (-1) last.
std::optional<Channels> declared_layout(py::handle config) {
    const std::optional<long> axis = whole(setting(config, "channel_ix"_n));
    if (axis == 1L) return Channels::First;
    if (axis == 3L || axis == -1L) return Channels::Last;
    return std::nullopt;
}

// The image size `vision_config.input_dim` declares: its last two entries, height and width.
std::optional<std::pair<long, long>> declared_size(py::handle config) {
    py::object dims = setting(config, "input_dim"_n);
    if (!PyList_Check(dims.ptr()) && !PyTuple_Check(dims.ptr())) return std::nullopt;
    const Py_ssize_t n = py::len(dims);
    if (n < 2) return std::nullopt;
    const std::optional<long> height = whole(item(dims, n - 2)), width = whole(item(dims, n - 1));
    if (!height || !width) return std::nullopt;
    return std::make_pair(*height, *width);
}

// A four-axis batch is swapped when its spatial axes, read as `channel_ix` says, are not
// the declared image size while the other layout's reading is. Without both settings, or
// when neither reading gives the declared size, the batch is taken as it is.
void check_layout(const Shape& images, py::handle config, Channels backend) {
    if (images.size() != 4) return;
    const std::optional<Channels> layout = declared_layout(config);
    if (!layout) return;
    const std::optional<std::pair<long, long>> size = declared_size(config);
    if (!size) return;
    auto sides = [&](Channels c) {
        return c == Channels::First ? std::make_pair(images[2], images[3]) : std::make_pair(images[1], images[2]);
    };
    const Channels other = *layout == Channels::First ? Channels::Last : Channels::First;
    if (sides(*layout) == *size || sides(other) != *size) return;
    const bool first = *layout == Channels::First;
    const std::string said_by =
        *layout == backend ? "" : ", as vision_config.channel_ix " + tarn::str(setting(config, "channel_ix"_n)) +
                                      " says";
    refuse(kGenerator, "input has shape " + text(images) + (first ? ", channels last" : ", channels first") +
                           "; expected " + batch_of(*layout) + said_by + ": " + moved(images, *layout));
}

// Every step count of the run ends in a closing journal call that needs one step at least,
// and from step 2 on the image-step test takes the step number modulo log_freq.
void check_steps(py::handle config) {
    const std::optional<long> steps = whole(setting(config, "max_steps"_n));
    if (!steps) return;
    if (*steps < 1) {
        refuse(kGenerator, "vision_config.max_steps is " + std::to_string(*steps) +
                               "; expected at least 1 optimisation step");
    }
    if (*steps < 2) return;
    py::object log_freq = setting(config, "log_freq"_n);
    const bool number = PyIndex_Check(log_freq.ptr()) || PyFloat_Check(log_freq.ptr());
    if (number && equals(log_freq, py::int_(0))) {
        refuse(kGenerator, "vision_config.log_freq is " + tarn::str(log_freq) + ", with vision_config.max_steps " +
                               std::to_string(*steps) +
                               "; expected at least 1: images are logged on step 1 and every log_freq-th step");
    }
}

// The journal of the package, at the level it logs (a caller's own journal logs as it
// likes, and level 0 logs nothing): what it reads at every step and at the final one
// can be checked before the steps. None otherwise.
py::object logging_journal(py::handle journal) {
    py::handle logger_type = import_cached("tarn_ox.common_utils.journal").attr("Logger");
    if (!tarn::isinstance(journal, logger_type)) return py::none();
    py::object level = get_or_none(journal, "verbose"_n);
    if (level.is_none() || !compare(level, py::int_(1), Py_GE)) return py::none();
    return level;
}

bool is_text(py::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && equals(value, py::str(text));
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

    py::object vision = get(get(journal, "config"_n), "vision_config"_n);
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

// What the package's journal reads of every target row: a starting image for each (from
// level 2 every row's probabilities; at level 1 those of each row with a class, for the
// image captions) and, for its final table, the row's class.
void check_journal_rows(py::handle journal, const Shape& images) {
    py::object level = logging_journal(journal);
    if (level.is_none()) return;
    const std::string logging = "the journal, logging at level " + tarn::str(level) + ", ";
    std::vector<bool> has_class;
    for (py::handle classes : get(journal, "target_classes"_n)) has_class.push_back(py::len(classes) > 0);
    const long rows = static_cast<long>(has_class.size()), n = images[0];
    const bool every_row = compare(level, py::int_(2), Py_GE);
    for (long row = n; n >= 0 && row < rows; ++row) {
        if (!every_row && !has_class[row]) continue;
        refuse(kGenerator, "input holds " + std::to_string(n) + " starting images, shape " + text(images) +
                               ", but target_mask has " + std::to_string(rows) +
                               " rows; expected a starting image for every target_mask row: " + logging +
                               "reads row " + std::to_string(row) + " (give " + std::to_string(rows) +
                               " images, drop the rows without one, or set user_config.verbose to 0)");
    }
    const long row = row_missing_its_class(journal, has_class);
    if (row >= 0) {
        refuse(kGenerator, "target_mask row " + std::to_string(row) +
                               " has no entry equal to 1; expected a 1 at the class of every row: " + logging +
                               "reads each row's class for its result table (mark the row's class, drop the row, "
                               "or set user_config.verbose to 0)");
    }
}

}  // namespace

void check_generator_arguments(py::handle config, py::handle journal, py::handle target_mask, py::handle input,
                               Channels layout) {
    const Shape mask = shape_of(kGenerator, "target_mask", target_mask);
    const Shape images = shape_of(kGenerator, "input", input);
    if (mask.size() != 2) {
        refuse(kGenerator, "target_mask has shape " + text(mask) +
                               "; expected two axes, one row per starting image and one column per model output");
    }
    if (images.empty()) {
        refuse(kGenerator, "input has shape (); expected a batch of starting images, " + batch_of(layout));
    }
    const long n = images[0], rows = mask[0];
    if (n == 0) {
        refuse(kGenerator, "input holds no starting image, shape " + text(images) +
                               "; expected at least one, with a target_mask row for each");
    }
    if (n > 0 && rows >= 0 && n > rows) {
        refuse(kGenerator, "input holds " + std::to_string(n) + " starting images, shape " + text(images) +
                               ", but target_mask has " + std::to_string(rows) +
                               " rows; expected a target_mask row for every image: at most " + std::to_string(rows) +
                               " images");
    }
    check_layout(images, config, layout);
    check_steps(config);
    check_journal_rows(journal, images);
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
        given = "a " + type_name(scores) + " of " + std::to_string(py::len(scores)) + " items";
    }
    throw py::type_error(std::string(kGenerator) + ": model returned " + given +
                         "; expected one tensor of scores, shape (N, classes): wrap the model so that it returns "
                         "the scores alone");
}

void check_generator_outputs(py::handle journal, py::handle target_mask, py::handle logits) {
    const Shape mask = shape_of(kGenerator, "target_mask", target_mask);
    const Shape out = shape_of(kGenerator, "the model's logits", logits);
    if (mask.size() != 2 || out.size() < 2 || out.back() < 0) return;
    const long outputs = out.back();
    if (mask[1] != outputs) {
        refuse(kGenerator, "target_mask has " + std::to_string(mask[1]) + " columns, shape " + text(mask) +
                               ", but the model gives " + std::to_string(outputs) +
                               " outputs; expected one column per model output, shape " + text({mask[0], outputs}));
    }

    // A prototype run's final table has a row per target and label of class_list, and
    // takes the logits of every target and output as one column of it (numpy spreads a
    // single value over every row).
    py::object level = logging_journal(journal);
    if (level.is_none() || !is_text(get(journal, "type"_n), "prototype") || out[0] < 0) return;
    py::object class_list = get(get(get(journal, "config"_n), "vision_config"_n), "class_list"_n);
    if (class_list.is_none()) return;  // the table cannot be made at all: left to the journal
    const long labels = static_cast<long>(py::len(class_list));
    const long targets = static_cast<long>(py::len(get(journal, "target_classes"_n)));
    const long cells = out[0] * outputs;
    if (labels == outputs || cells == targets * labels || cells == 1) return;
    refuse(kGenerator, "vision_config.class_list has " + std::to_string(labels) + " labels, but the model gives " +
                           std::to_string(outputs) + " outputs; expected one label per model output: the journal, "
                           "logging at level " + tarn::str(level) +
                           ", gives its result table a row per target and label");
}

}  // namespace tarn::arg_checks
