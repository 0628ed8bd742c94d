// tarn_ox.common_utils.utils: label, normalisation, entanglement and device helpers.
//
// - get_labels(targets, class_list, probs=None): one label per target, the labels of its class
//   indices joined with ", " ("" for a target with no class; an index is written as its number
//   when class_list is None). With probs (targets x classes) each label becomes a caption
//   "label (p=0.123)", p being the mean probability of the target's classes in its row (a target
//   with no class keeps the bare label).
// - normalise(x): min-max scaling of the whole array into [0, 1], same shape; a constant array
//   gives zeros.
// - calc_entanglement(orig_logits, logits): for every row t, with delta = logits - orig_logits
//   and k = argmax of delta[t] (the class the run raised most, normally the row's target),
//   entanglement[t, c] = delta[t, c] / |delta[t, k]|: 1 at that class when it rose, and how
//   far each other class moved relative to it. Dividing by the size of the change keeps the
//   sign of every entry: below 0 is a class that fell, even in a row where every class fell.
//   The reference is the change, not the final top class, so the reading does not depend on
//   whether the target has overtaken the top class yet (with many classes it often has not
//   after a short run). A row whose largest change is zero (zero denominator) gives zeros.
// - get_device(): the best torch device name, "cuda", "mps" or "cpu".
#include <tarn/core.hpp>

#include <string>

using namespace pybind11::literals;

namespace {

py::handle np() { return tarn::import_cached("numpy"); }

py::object float_array(py::handle x) {
    py::object arr = np().attr("asarray")(x);
    if (!np().attr("issubdtype")(arr.attr("dtype"), np().attr("floating")).cast<bool>()) {
        arr = arr.attr("astype")(np().attr("float64"));
    }
    return arr;
}

py::object index_of(py::handle index) { return tarn::checked(PyNumber_Index(index.ptr())); }

// A class's label. A class past the end of a sized class_list is refused with an IndexError
// that names the list, the class and how many labels there are.
py::str label_of(py::handle class_list, py::handle i) {
    if (class_list.is_none()) return py::str(i);
    const Py_ssize_t labels = PyObject_Size(class_list.ptr());
    if (labels < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // no length: the list's own indexing decides
    } else if (tarn::compare(i, py::int_(labels), Py_GE)) {
        throw py::index_error("class_list has " + std::to_string(labels) + (labels == 1 ? " label" : " labels") +
                              ", none for class " + tarn::repr(i) +
                              "; expected one label per model output, in output order");
    }
    return py::str(class_list[i]);
}

}  // namespace

TARN_MODULE(utils, m) {
    m.doc() = R"doc(Label, normalisation, entanglement and device helpers.

Entry points: `get_labels` (text labels and captions of target rows), `normalise` (min-max
scaling of an array), `calc_entanglement` (how far each class's logit moved during a run,
relative to the class that rose most, normally the target) and `get_device` (the best torch
device name). The journal calls the first three; none of them reads the run configuration
(callers pass `config.vision_config.class_list` to `get_labels`).
)doc";

    tarn::def(m, "get_labels", {"targets", "class_list", {"probs", py::none()}},
        [](const tarn::Args& a) -> py::object {
            py::object class_list = a["class_list"];
            py::object probs = a["probs"].is_none() ? py::object(py::none()) : np().attr("asarray")(a["probs"]);
            py::list labels;
            std::size_t row = 0;
            for (py::handle target : py::iter(a["targets"])) {
                py::list names;
                py::list indices;
                for (py::handle index : py::iter(target)) {
                    py::object i = index_of(index);
                    names.append(label_of(class_list, i));
                    indices.append(i);
                }
                py::object label = py::str(", ").attr("join")(names);
                if (!probs.is_none() && py::len(indices) > 0) {
                    py::object row_probs = probs[py::int_(row)];
                    double p = np().attr("mean")(row_probs[indices]).cast<double>();
                    label = py::str("{} (p={:.3f})").format(label, p);
                }
                labels.append(label);
                ++row;
            }
            return labels;
        },
        R"doc(One label per target: the labels of its class indices joined by ", ".

Args:
    targets: one entry per target, each an iterable of integer class indices (numpy
        integers included); a target without classes gets "".
    class_list: the output-class labels indexed by class (the journal passes
        `config.vision_config.class_list`), or None to write each index as its number. A
        class index past the end of the list raises IndexError naming `class_list`, the
        class and the number of labels.
    probs: None, or an array of shape (targets, classes) of probabilities; then each
        label of a target with classes becomes the caption "label (p=0.123)", p being the
        mean probability of the target's classes in its row.

Returns:
    A list of texts, one per target, in order.
)doc");

    tarn::def(m, "normalise", {"x"}, [](const tarn::Args& a) -> py::object {
        py::object arr = float_array(a["x"]);
        py::object low = arr.attr("min")();
        py::object span = arr.attr("max")() - low;
        if (!(span > py::int_(0))) return np().attr("zeros_like")(arr);
        return (arr - low) / span;
    }, R"doc(Scale the whole array into [0, 1] by its minimum and range.

Args:
    x: an array of any shape (e.g. an image of shape (height, width, channels)); an
        integer array is converted to float64.

Returns:
    A float array of the same shape; a constant array gives zeros.
)doc");

    tarn::def(m, "calc_entanglement", {"orig_logits", "logits"}, [](const tarn::Args& a) -> py::object {
        py::object orig = np().attr("asarray")(a["orig_logits"], "dtype"_a = np().attr("float64"));
        py::object logits = np().attr("asarray")(a["logits"], "dtype"_a = np().attr("float64"));
        py::object delta = logits - orig;
        py::object raised_most = delta.attr("argmax")("axis"_a = -1, "keepdims"_a = true);
        py::object denominator = np().attr("take_along_axis")(delta, raised_most, "axis"_a = -1);
        py::object moved = denominator.attr("__ne__")(py::int_(0));
        py::object safe = np().attr("where")(moved, np().attr("abs")(denominator), py::float_(1.0));
        return np().attr("where")(moved, delta / safe, py::float_(0.0));
    }, R"doc(Per target row, each class's logit change relative to that of the class that rose most.

Entanglement says which other classes a prototype raised along with its target: with
delta = logits - orig_logits and k = argmax of row t of delta (the class the run raised
most, normally the target), entry (t, c) is delta[t, c] / |delta[t, k]|. It reads exactly
1 at class k when k rose, whatever the final top class is; a class near 1 rose about as
much, 0 did not move and below 0 fell. The sign is each class's own: in a row where every
class fell, every entry is below 0 (-1 at the class that fell least). A row whose largest
change is zero gives zeros.

Args:
    orig_logits: starting logits, shape (targets, classes).
    logits: final logits, the same shape.

Returns:
    A float64 array of shape (targets, classes).
)doc");

    tarn::def(m, "get_device", {}, [](const tarn::Args&) -> py::object {
        py::handle torch = tarn::import_cached("torch");
        if (torch.attr("cuda").attr("is_available")().cast<bool>()) return py::str("cuda");
        if (torch.attr("backends").attr("mps").attr("is_available")().cast<bool>()) return py::str("mps");
        return py::str("cpu");
    }, R"doc(The best available torch device name.

Takes no arguments.

Returns:
    "cuda" when torch sees a CUDA device, else "mps" when the MPS backend is available,
    else "cpu".
)doc");
}
