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

// Stores the settings together with the derived window length and factor. For example, min_lr
// 1e-5, max_lr 1e-2, num_windows 3 and num_steps 7 give lr_window = 7 // 3 = 2 and mult = 1000 **
// (1/3) ≈ 10.
py::object lr_finder_init(const tarn::Args& a) {
    py::object self = a["self"];
    py::object min_lr = a["min_lr"], max_lr = a["max_lr"], num_windows = a["num_windows"];
    self.attr("min_lr") = min_lr;
    self.attr("max_lr") = max_lr;
    self.attr("num_windows") = num_windows;
    // Floor division drops the leftover steps: with 7 steps and 3 windows, step 6 is the last one
    // used. A num_steps below num_windows gives 0, and then the modulo in update raises
    // ZeroDivisionError.
    self.attr("lr_window") = floordiv(a["num_steps"], num_windows);
    // The i == 0 close overwrites this value whatever the loss is, so even a first loss above it
    // becomes the best.
    self.attr("best_loss") = py::float_(999999999.0);
    self.attr("best_lr") = min_lr;
    self.attr("lr_losses") = py::list();
    // True division gives a float even for integer arguments. A min_lr of 0 raises
    // ZeroDivisionError here.
    self.attr("mult") = power(truediv(max_lr, min_lr), truediv(py::int_(1), num_windows));
    self.attr("lr") = min_lr;
    self.attr("stop_lr_early") = a["stop_lr_early"];
    self.attr("mode") = a["mode"];
    self.attr("class_name") = a["class_name"];
    // update checks this flag first; it becomes false only when the search ends.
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
    // Tensorflow is imported only in "tf" mode, so torch runs never need it installed. The import
    // happens before the flag check, so it also runs after the search has ended.
    const bool tf_mode = compare(self.attr("mode"), py::str("tf"), Py_EQ);
    if (tf_mode) tf = py::reinterpret_borrow<py::object>(tarn::import_cached("tensorflow"));

    // After the search has ended, the loss is not even read.
    if (!truthy(self.attr("find_lr"))) return lr;

    py::object first = losses[py::int_(0)];
    // Both branches reduce losses[0] to one scalar, which is appended and later compared through
    // numpy.
    py::object loss = tf_mode ? tf.attr("reduce_mean")(first).attr("numpy")()
                              : first.attr("mean")().attr("item")();
    self.attr("lr_losses").attr("append")(loss);

    py::object lr_window = self.attr("lr_window");
    // Steps between closes return early with lr unchanged. For example, with lr_window 2, i = 1, 3
    // and 5 return here, while i = 0, 2, 4 and 6 close a window.
    if (compare(remainder(i, lr_window), py::int_(0), Py_NE)) return lr;

    // the window has closed: judge it on its largest loss
    py::object recent = self.attr("lr_losses")[py::reinterpret_steal<py::slice>(
        checked(PySlice_New((-lr_window).ptr(), Py_None, Py_None)))];
    // The slice [-lr_window:] takes the last lr_window recorded losses. At i = 0 the list holds a
    // single entry, so only step 0's loss is judged.
    py::object max_loss = np.attr("max")(recent);

    // The strict less-than keeps the earlier window on a tie. The i == 0 clause seeds the best
    // from step 0, which also resets a reused finder whose best_loss is already lower.
    if (compare(max_loss, self.attr("best_loss"), Py_LT) || compare(i, py::int_(0), Py_EQ)) {
        self.attr("best_loss") = max_loss;
        self.attr("best_lr") = lr;
    }

    // The rate is advanced before the end test. If the search ends below, this advanced value is
    // discarded in favour of best_lr.
    lr = lr * self.attr("mult");

    py::object best_loss = self.attr("best_loss");
    // best_loss was just updated, so a window that sets a new best never diverges. For example,
    // with a best of 1.0, a window maximum of 3.5 gives 2.5 > 2.0 and diverges, while 3.0 gives
    // 2.0, which is not greater.
    const bool diverged =
        compare(np.attr("abs")(max_loss - best_loss), py::int_(2) * np.attr("abs")(best_loss), Py_GT) &&
        compare(max_loss, best_loss, Py_GT) && truthy(self.attr("stop_lr_early"));

    // The first clause ends the search at i = num_windows * lr_window. The second requires i >
    // lr_window, so the close of window 1 never stops early. For example, with w = 2 and 3
    // windows, the search ends at i = 6 at the latest, or at i = 4 if window 2 diverges.
    if (compare(i, lr_window * self.attr("num_windows"), Py_GE) ||
        (diverged && compare(i, lr_window, Py_GT))) {
        py::object best_lr = self.attr("best_lr");
        // built from Python texts, so any class label that str() accepts is written as it is
        py::object message = py::str("Setting lr for ") + py::str(self.attr("class_name")) + py::str(" to ") +
                             py::str(best_lr);
        tarn::here("log")(message);
        // Storing best_lr and clearing find_lr makes every later call return its lr argument
        // unchanged.
        self.attr("lr") = best_lr;
        self.attr("find_lr") = py::bool_(false);
        return self.attr("lr");
    }
    // This is the multiplied rate, used for the next window.
    return lr;
}

}  // namespace

TARN_MODULE(rate_probe, m) {
    // Constructor arguments, shown by the class and by its initialiser.
    const std::string lr_finder_args = R"doc(Args:
    min_lr: the first learning rate, that of step 0 (the lowest, for max_lr above it).
    max_lr: the last learning rate, that of the last window. The rate is multiplied
        by mult = (max_lr / min_lr) ** (1 / num_windows) at every window close but the
        last, num_windows times in all.
    num_windows: the number of windows after step 0, at least 1.
    num_steps: sets, with num_windows, the window length
        lr_window = num_steps // num_windows, which must be at least 1; the search takes
        num_windows * lr_window + 1 steps (i = 0 .. num_windows * lr_window), one more
        than num_steps when num_windows divides it.
    stop_lr_early: when true, the search also ends at the close of a window after the
        first whose largest loss diverges: exceeds the best window's largest loss (this
        window counted) by more than twice the best's magnitude.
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

    // update looks up np and log by name on each call, so both must be set as module attributes
    // here.
    m.attr("np") = tarn::import_cached("numpy");
    m.attr("log") = tarn::import_cached("tarn_ox.common_utils.console").attr("log");

    tarn::ClassBuilder(m, "LRFinder",
                       (R"doc(Search a learning rate for one optimised item over windows of steps.

Called once per step with i = 0, 1, 2, ... and, as `lr`, the rate it returned last (the
generator calls it so, with i one less than its own step number), the finder tries
num_windows + 1 rates, min_lr * mult ** k for k = 0 .. num_windows (the last is max_lr, up
to rounding). With w = lr_window = num_steps // num_windows, a window closes at every i
that is a multiple of w:

- window 0 is step 0 alone, at min_lr, and closes at i = 0;
- window k (k = 1 .. num_windows) is the w steps (k - 1) * w + 1 .. k * w, at rate
  min_lr * mult ** k, and closes at i = k * w.

So the rate changes after i = 0, w, 2 * w, .., (num_windows - 1) * w, and the search ends at
i = num_windows * w (num_steps when num_windows divides it), after num_windows * w + 1
steps, returning the best window's rate instead of a next one. E.g. num_windows 3 and
num_steps 6 or 7: w = 2, the rate changes after steps 0, 2 and 4, the search ends at step 6.
Called fewer times, the search does not end and the caller keeps the last rate returned.

Each window is judged on its largest loss; the best window is the one with the lowest (the
earlier on a tie; window 0 is the first best). With stop_lr_early the search also ends at
the close of window k >= 2 (i = k * w) when that window diverges, i.e. its largest loss
exceeds the best window's largest loss, this window counted, by more than twice the best's
magnitude (so a window that sets a new best never diverges): it ends at the close of the
divergent window itself, with the best window's rate. The close of window 1 (i = w) never
ends the search: a window 1 that diverges from step 0's loss stops it only if window 2
diverges too, at i = 2 * w.

)doc" + lr_finder_args).c_str())
        .method("__init__",
                {"self", "min_lr", "max_lr", "num_windows", "num_steps", "stop_lr_early", "mode", "class_name"},
                lr_finder_init,
                (R"doc(Start a search at min_lr.

)doc" + lr_finder_args).c_str())
        .method("update", {"self", "i", "lr", "losses"}, update,
                R"doc(Record the step's loss and return the learning rate for the next step.

Once the search has ended, nothing is recorded and `lr` comes back. Otherwise the loss is
recorded, and when i is a multiple of lr_window the window closes: its largest loss (over
the last lr_window losses recorded: step 0's alone at i = 0) becomes the best, with `lr` as
the best rate, when it is lower than the best so far or i is 0. Then the search ends when i
is at least num_windows * lr_window, or, with stop_lr_early, when i exceeds lr_window and
the window diverged from the best (this window counted); else `lr` moves on by the factor.

Args:
    i: the index of the step just taken, counted from 0.
    lr: the learning rate of that step (what the previous call returned).
    losses: the step's losses for the item; only `losses[0]` is read and reduced to its
        mean (a torch tensor, or with mode "tf" a tensorflow tensor). The generator passes
        its weighted losses, one row per objective.

Returns:
    `lr` unchanged between window closes; `lr * mult` at a window close that does not end
    the search (i = 0, lr_window, .., (num_windows - 1) * lr_window when called step by
    step); at the close that ends it, the best window's learning rate, with the console
    line "Setting lr for <class_name> to <lr>"; after the end, `lr` unchanged.
)doc")
        .finish();
}
