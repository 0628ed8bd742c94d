// tarn_ox.common_utils.rate_probe: a per-item learning-rate search over windows of steps.
//
// All arithmetic runs on Python number objects (floor division, true division, powers,
// modulo and rich comparisons), so integers, floats, numpy scalars and NaN behave exactly
// as they would in the interpreter, division by zero included.
#include <tarn/core.hpp>

#include <string>

using namespace pybind11::literals;

namespace {

using tarn::checked;
using tarn::compare;
using tarn::floordiv;
using tarn::power;
using tarn::remainder;
using tarn::truediv;
using tarn::truthy;

py::object lr_finder_init(const tarn::Args& a) {
    py::object self = a["self"];
    py::object min_lr = a["min_lr"], max_lr = a["max_lr"], num_windows = a["num_windows"];
    self.attr("min_lr") = min_lr;
    self.attr("max_lr") = max_lr;
    self.attr("num_windows") = num_windows;
    self.attr("lr_window") = floordiv(a["num_steps"], num_windows);
    self.attr("best_loss") = py::float_(999999999.0);
    self.attr("best_lr") = min_lr;
    self.attr("lr_losses") = py::list();
    self.attr("mult") = power(truediv(max_lr, min_lr), truediv(py::int_(1), num_windows));
    self.attr("lr") = min_lr;
    self.attr("stop_lr_early") = a["stop_lr_early"];
    self.attr("mode") = a["mode"];
    self.attr("class_name") = a["class_name"];
    self.attr("find_lr") = py::bool_(true);
    return py::none();
}

// One step of the search: record the step's loss and, when a window closes, judge it,
// move the learning rate on by one factor, and end the search after the last window or
// when the losses diverge.
py::object update(const tarn::Args& a) {
    py::object self = a["self"];
    py::object i = a["i"], lr = a["lr"], losses = a["losses"];
    py::object np = tarn::here("np");

    py::object tf;
    const bool tf_mode = compare(self.attr("mode"), py::str("tf"), Py_EQ);
    if (tf_mode) tf = py::reinterpret_borrow<py::object>(tarn::import_cached("tensorflow"));

    if (!truthy(self.attr("find_lr"))) return lr;

    py::object first = losses[py::int_(0)];
    py::object loss = tf_mode ? tf.attr("reduce_mean")(first).attr("numpy")()
                              : first.attr("mean")().attr("item")();
    self.attr("lr_losses").attr("append")(loss);

    py::object lr_window = self.attr("lr_window");
    if (compare(remainder(i, lr_window), py::int_(0), Py_NE)) return lr;

    // the window has closed: judge it on its largest loss
    py::object recent = self.attr("lr_losses")[py::reinterpret_steal<py::slice>(
        checked(PySlice_New((-lr_window).ptr(), Py_None, Py_None)))];
    py::object max_loss = np.attr("max")(recent);

    if (compare(max_loss, self.attr("best_loss"), Py_LT) || compare(i, py::int_(0), Py_EQ)) {
        self.attr("best_loss") = max_loss;
        self.attr("best_lr") = lr;
    }

    lr = lr * self.attr("mult");

    py::object best_loss = self.attr("best_loss");
    const bool diverged =
        compare(np.attr("abs")(max_loss - best_loss), py::int_(2) * np.attr("abs")(best_loss), Py_GT) &&
        compare(max_loss, best_loss, Py_GT) && truthy(self.attr("stop_lr_early"));

    if (compare(i, lr_window * self.attr("num_windows"), Py_GE) ||
        (diverged && compare(i, lr_window, Py_GT))) {
        py::object best_lr = self.attr("best_lr");
        // built from Python texts, so any class label that str() accepts is written as it is
        py::object message = py::str("Setting lr for ") + py::str(self.attr("class_name")) + py::str(" to ") +
                             py::str(best_lr);
        tarn::here("log")(message);
        self.attr("lr") = best_lr;
        self.attr("find_lr") = py::bool_(false);
        return self.attr("lr");
    }
    return lr;
}

}  // namespace

TARN_MODULE(rate_probe, m) {
    // Constructor arguments, shown by the class and by its initialiser.
    const std::string lr_finder_args = R"doc(Args:
    min_lr: the lowest (starting) learning rate.
    max_lr: the highest learning rate; the rate is multiplied by
        (max_lr / min_lr) ** (1 / num_windows) after every window.
    num_windows: the number of windows, at least 1.
    num_steps: the number of search steps, at least num_windows; a window is
        num_steps // num_windows steps.
    stop_lr_early: when true, end the search once a window's loss diverges (it exceeds
        the best window loss by more than twice the best loss's size).
    mode: the backend mode: "tf" reads losses with tensorflow, anything else as torch
        tensors.
    class_name: the item's label, written in the closing console line.
)doc";
    m.doc() = R"doc(A per-item learning-rate search over windows of steps.

Entry point: the class `LRFinder`; `generator` builds one per item from the finder settings
of the run configuration (`config.vision_config.min_lr`, `max_lr`, `find_lr_windows`,
`find_lr_steps`, `stop_lr_early`, `mode`) and calls `update` on every step. The finder
itself takes these as arguments and reads no configuration.
)doc";

    m.attr("np") = tarn::import_cached("numpy");
    m.attr("log") = tarn::import_cached("tarn_ox.common_utils.console").attr("log");

    tarn::ClassBuilder(m, "LRFinder",
                       (R"doc(Search a learning rate for one optimised item over windows of steps.

The learning rate sweeps geometrically from min_lr towards max_lr in num_windows windows:
after each window it is multiplied by one factor; the search ends after the
last window (or early on divergence) and then keeps the best window's learning rate.

)doc" + lr_finder_args).c_str())
        .method("__init__",
                {"self", "min_lr", "max_lr", "num_windows", "num_steps", "stop_lr_early", "mode", "class_name"},
                lr_finder_init,
                (R"doc(Start a search at min_lr.

)doc" + lr_finder_args).c_str())
        .method("update", {"self", "i", "lr", "losses"}, update,
                R"doc(Record the step's loss and return the learning rate for the next step.

Args:
    i: the index of the step just taken, counted from 0.
    lr: the learning rate of that step (what the previous call returned).
    losses: the step's losses for the item; only `losses[0]` is read and reduced to its
        mean (a torch tensor, or with mode "tf" a tensorflow tensor). The generator passes
        its weighted losses, one row per objective.

Returns:
    `lr` unchanged, `lr` times the window factor when a window closes, or, once, when the
    search ends (after the last window, or on divergence with `stop_lr_early`), the best
    window's learning rate, with the console line "Setting lr for <class_name> to <lr>".
)doc")
        .finish();
}
