// Loss terms of prototype generation, tensorflow backend.
//
// Every objective is minimised by the generator and is called with the same keyword set;
// each names the keywords it reads and collects the rest in `kwargs`. Results hold one loss
// per row (shape (1,) for the generator's single-row calls). Every module-level objective is a
// tensorflow graph function, traced once per argument signature; members that call other
// members go through the module-level (compiled) names.
#include <tarn/core.hpp>

#include <string>

using namespace pybind11::literals;

namespace {

// Set once in the module body and leaked, so it stays alive for the process; every objective that
// calls it reads it at call time, after import has finished.
py::handle cosine_similarity;  // keras CosineSimilarity loss, axis -1, no reduction: minus the cosine
// Null until the first def_graph call creates the subclass; after that all graph functions of the
// module share this one type.
py::handle graph_function_type;  // tensorflow's graph-function class, with a plain function's text form

py::handle tf() { return tarn::import_cached("tensorflow"); }
py::handle np() { return tarn::import_cached("numpy"); }

// A fresh Python int each call; combined with tensors it broadcasts, as in `1 - mask`.
py::object one() { return py::int_(1); }

// Axis numbers 1 .. n-1 of `x` (its static rank): every axis but the batch axis.
py::list non_batch_axes(py::handle x) {
    // Reads the static rank, so it is fixed at trace time. For a (2, 8, 8, 1) tensor n is 4 and
    // the list is [1, 2, 3].
    py::ssize_t n = py::len(x.attr("shape"));
    py::list axes;
    for (py::ssize_t i = 1; i < n; ++i) axes.append(i);
    return axes;
}

// The axes come from `like`, not `x`, so `x` needs at least the rank of `like`. Example: `like` of
// shape (2, 8, 8, 1) reduces axes 1..3 and gives shape (2,).
py::object mean_over_rows(py::handle x, py::handle like) {
    return tf().attr("reduce_mean")(x, "axis"_a = non_batch_axes(like));
}

// ------------------------------------------------------------ class-target objectives

py::object cs_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // One minimum per row, kept as a column so that each row loses its own minimum.
    py::object row_min = tf().attr("reduce_min")(tf().attr("stop_gradient")(logits), "axis"_a = -1,
                                                 "keepdims"_a = true);
    // After the shift every entry is at least 0 and the row's smallest is exactly 0. Example:
    // logits [2, -1, 3] becomes [3, 0, 4]. With mask [0, 0, 1] the cosine is 4/5, so the loss is
    // -0.8.
    py::object shifted = logits - row_min;
    return cosine_similarity(shifted, target_mask);
}

py::object ce_objective(const tarn::Args& a) {
    // tf.argmax returns the smallest index among ties, so a mask with several targets uses only
    // its first one. An all-zero row picks class 0.
    py::object target = tf().attr("argmax")(a["target_mask"], "axis"_a = -1);
    return tf().attr("nn").attr("sparse_softmax_cross_entropy_with_logits")("labels"_a = target,
                                                                             "logits"_a = a["logits"]);
}

py::object logit_objective(const tarn::Args& a) {
    // The mean divides by the class count C, not by the number of targets. Example: logits [2, -1,
    // 3] with mask [0, 0, 1] gives -3/3 = -1.
    return -tf().attr("reduce_mean")(a["logits"] * a["target_mask"], "axis"_a = -1);
}

py::object combined_logit_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // Summed, so each extra target class adds its full logit.
    py::object pos_masked_logits = -tf().attr("reduce_sum")(logits * target_mask, "axis"_a = -1);
    // For a 0/1 mask, |mask - 1| is 1 at the non-targets and 0 at the targets. The mean still
    // divides by all C classes. Example: [2, -1, 3] with mask [0, 0, 1] gives -3 + (2 - 1 + 0)/3 =
    // -8/3.
    py::object neg_masked_logits =
        tf().attr("reduce_mean")(logits * tf().attr("abs")(target_mask - one()), "axis"_a = -1);
    py::object combined = pos_masked_logits + neg_masked_logits;
    return combined;
}

py::object prob_objective(const tarn::Args& a) {
    // Softmax over the class axis. The result lies in [-1, 0] and reaches -1 only when all mass is
    // on the targets.
    py::object probs = tf().attr("nn").attr("softmax")(a["logits"], "axis"_a = -1);
    return -tf().attr("reduce_sum")(probs * a["target_mask"], "axis"_a = -1);
}

py::object combined_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // Both calls go through the module-level graph functions by name, with positional arguments.
    // Rebinding either name in the module therefore changes this objective too.
    py::object ce = tarn::here("ce_objective")(logits, target_mask);
    py::object lo = tarn::here("logit_objective")(logits, target_mask);
    return lo + ce;
}

// Unlike ce_objective, every target class counts here, not only the first.
py::object log_prob_objective(const tarn::Args& a) {
    // Log-probabilities of the target classes only; the other classes add nothing.
    py::object log_probs = tf().attr("nn").attr("log_softmax")(a["logits"], "axis"_a = -1);
    return -tf().attr("reduce_sum")(log_probs * a["target_mask"], "axis"_a = -1);
}

// ------------------------------------------------------------ spread objectives

enum class Spread { Variance, Range };

// The statistic of every row of `values`, then the first R of them, R being the run-time
// size of the first axis of `input` (a row past the end of `values` is refused by gather).
py::object per_row(py::handle input, py::handle values, Spread spread) {
    // Filled by exactly one branch; `spread` is a plain C++ value, so the choice is made at trace
    // time.
    py::object stats;
    if (spread == Spread::Variance) {
        stats = tf().attr("math").attr("reduce_variance")(values, "axis"_a = -1);  // divisor K
    } else {
        // Example: probabilities [0.7, 0.2, 0.1] give 0.7 - 0.1 = 0.6.
        stats = tf().attr("reduce_max")(values, "axis"_a = -1) - tf().attr("reduce_min")(values, "axis"_a = -1);
    }
    // A run-time shape. The number of rows kept follows each call's `input` even when its static
    // batch size is unknown.
    py::object rows = tf().attr("shape")(input)[py::int_(0)];
    // Keeps rows 0..R-1. With R smaller than the row count of `values`, the extra rows are
    // dropped.
    return tf().attr("gather")(stats, tf().attr("range")(rows));
}

// Softmax over the last axis, shared by both probability spread objectives.
py::object probs_of(py::handle logits) { return tf().attr("nn").attr("softmax")(logits, "axis"_a = -1); }

py::object minimise_logit_variance(const tarn::Args& a) {
    return per_row(a["input"], a["logits"], Spread::Variance);
}

py::object minimise_prob_variance(const tarn::Args& a) {
    py::object probs = probs_of(a["logits"]);
    return per_row(a["input"], probs, Spread::Variance);
}

py::object minimise_prob_range(const tarn::Args& a) {
    py::object probs = probs_of(a["logits"]);
    return per_row(a["input"], probs, Spread::Range);
}

py::object minimise_logit_range(const tarn::Args& a) {
    return per_row(a["input"], a["logits"], Spread::Range);
}

// ------------------------------------------------------------ input, alpha and diversity

py::object minimise_diff(const tarn::Args& a) {
    py::object input = a["input"];
    // Broadcasting lets `orig_input` have size 1 along axes where `input` is larger.
    py::object difference = tf().attr("abs")(input - a["orig_input"]);
    // Axes are taken from `input`'s static rank, so the difference must not have a higher rank
    // than `input`.
    return mean_over_rows(difference, input);
}

py::object alpha_objective(const tarn::Args& a) {
    py::object alpha = a["alpha"];
    // sigmoid maps alpha 0 to opacity 0.5. Very negative alpha approaches 0.
    py::object s_alpha = tf().attr("sigmoid")(alpha);
    return mean_over_rows(s_alpha, alpha);
}

py::object masked_alpha_objective(const tarn::Args& a) {
    py::object alpha = a["alpha"];
    // `alpha_mask` is 1 where opacity is free, so `keep` is 0 there. Example: 4 pixels, 2 of them
    // masked, all alpha 0, gives (0.5 + 0.5)/4 = 0.25.
    py::object keep = one() - a["alpha_mask"];
    py::object s_alpha = tf().attr("sigmoid")(alpha) * keep;
    // Masked elements still count in the divisor.
    return mean_over_rows(s_alpha, alpha);
}

py::object maximise_diversity(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object all_logits = a["all_logits"];
    py::object target_mask = a["target_mask"];

    // N, read at run time, so it follows each call's `all_logits`.
    py::object num_tensors = tf().attr("shape")(all_logits)[py::int_(0)];
    py::list reps;
    reps.append(num_tensors);
    // Static rank of `logits`. For (1, C) this is 1, so reps is [N, 1] and the tile gives (N, C).
    py::ssize_t extra_axes = py::len(logits.attr("shape")) - 1;
    for (py::ssize_t i = 0; i < extra_axes; ++i) reps.append(1);
    py::object expanded_logits = tf().attr("tile")(logits, reps);
    // Zeroes this item's target classes in each of the N copies.
    py::object masked_logits = expanded_logits * (one() - target_mask);
    // The tiled mask uses this item's own mask row for every row of `all_logits`. Each compared
    // item therefore loses the same classes, and the cosine is taken over matching entries. The
    // (N, 1) multiples assume a two-axis mask.
    py::object masked_all_logits =
        all_logits * (one() - tf().attr("tile")(target_mask, py::make_tuple(num_tensors, 1)));

    // Row minima are constants: every row is shifted to a smallest entry of 0.
    py::object min_logits =
        tf().attr("reduce_min")(tf().attr("stop_gradient")(masked_logits), "axis"_a = -1);
    // Same as for masked_logits, but one minimum per item of all_logits.
    py::object min_all_logits =
        tf().attr("reduce_min")(tf().attr("stop_gradient")(masked_all_logits), "axis"_a = -1);
    // Turns each minimum vector of shape (N,) into an (N, 1) column, so each row is shifted by its
    // own minimum when broadcast.
    py::object column = py::make_tuple(-1, 1);
    min_logits = tf().attr("reshape")(min_logits, column);
    min_all_logits = tf().attr("reshape")(min_all_logits, column);

    // Minus the cosine per item; 1 + the mean cosine is lowered by making the items differ.
    py::object logit_sim = cosine_similarity(masked_logits - min_logits, masked_all_logits - min_all_logits);
    // keepdims turns the mean over N into shape (1,), matching one loss per single-row call. With
    // non-negative shifted rows each cosine lies in [0, 1], so the loss lies in [1, 2].
    return one() - tf().attr("reduce_mean")(logit_sim, "axis"_a = -1, "keepdims"_a = true);
}

// The neighbour differences come from tf.roll, which wraps around. The difference between the last
// and the first row (and column) is included in the mean.
py::object minimise_hf(const tarn::Args& a) {
    py::object input = a["input"];
    // The two largest axes of the static shape (batch and channel axes take part too):
    // hix the second largest, wix the largest.
    py::object order = np().attr("argsort")(input.attr("shape").attr("as_list")());
    py::ssize_t n = py::len(order);
    int hix = order[py::int_(n - 2)].cast<int>();
    int wix = order[py::int_(n - 1)].cast<int>();

    py::object shifted_x_input = tf().attr("roll")(input, "shift"_a = 1, "axis"_a = hix);
    py::object shifted_y_input = tf().attr("roll")(input, "shift"_a = 1, "axis"_a = wix);

    // A run-time axis list 1..rank-1. The result has one value per row of the first axis.
    py::object axes = tf().attr("range")(1, tf().attr("rank")(input));
    py::object var_x = tf().attr("reduce_mean")(tf().attr("abs")(input - shifted_x_input), "axis"_a = axes);
    py::object var_y = tf().attr("reduce_mean")(tf().attr("abs")(input - shifted_y_input), "axis"_a = axes);
    // The mean of the two directions, so one direction alone weighs half.
    return (var_x + var_y) / py::int_(2);
}

py::object minimise_alpha_hf(const tarn::Args& a) {
    // Passes alpha positionally as `input` of the module-level graph function.
    return tarn::here("minimise_hf")(a["alpha"]);
}

py::object minimise_var(const tarn::Args& a) {
    py::object input = a["input"];
    py::list axes = non_batch_axes(input);
    // keepdims keeps the per-row mean broadcastable against every element of its row.
    py::object mean_centered = input - tf().attr("reduce_mean")(input, "axis"_a = axes, "keepdims"_a = true);
    // Population variance: the mean of squares with divisor equal to the element count per row.
    // Example: a row of values [1, 3] gives 1.
    py::object loss = tf().attr("reduce_mean")(tf().attr("square")(mean_centered), "axis"_a = axes);
    return loss;
}

// tensorflow's graph-function class with a plain function's text form, "<function NAME at 0x...>",
// which is how run logs name objectives; everything else about the class stays the same.
py::object graph_function_class(py::module_& m, py::handle tf_class) {
    // A subclass of tensorflow's own class, so the only behaviour added is __repr__.
    py::object cls =
        tarn::ClassBuilder(m, "Function", py::make_tuple(py::reinterpret_borrow<py::object>(tf_class)),
                           "A tensorflow graph function shown as a plain function.")
            .method("__repr__", {"self"},
                    [](const tarn::Args& a) -> py::object {
                        py::object self = a["self"];
                        py::handle builtins = tarn::import_cached("builtins");
                        // hex of id, matching the address part of Python's own function repr.
                        py::object address = builtins.attr("hex")(builtins.attr("id")(self));
                        // __qualname__ comes from the wrapped function, so run logs show names
                        // such as "cs_objective".
                        return py::str("<function {} at {}>").format(self.attr("__qualname__"), address);
                    })
            .finish();
    py::delattr(m, "Function");  // not one of the module's names
    return cls;
}

// Binds `name` in the module as a graph function of `impl`.
void def_graph(py::module_& m, const char* name, std::vector<tarn::Param> params, tarn::Impl impl,
               const char* doc) {
    // make_function gives the keyword signature, so callers can pass the generator's full keyword
    // set.
    py::object plain = tarn::make_function(tarn::here.name(), name, std::move(params), std::move(impl), doc);
    // With autograph off, the function's Python runs only while tracing. C++ branches and loops
    // over static shapes are fixed per argument signature.
    py::object compiled = tf().attr("function")(plain, "autograph"_a = false);
    // Built from the first compiled object's type and reused for every later one. Every
    // tf.function here is assumed to share that type.
    if (!graph_function_type) graph_function_type = tarn::leak(graph_function_class(m, py::type::of(compiled)));
    // Reassigning the instance's class keeps its state and changes only how it prints.
    compiled.attr("__class__") = graph_function_type;
    // Binds the compiled object, so module lookups through tarn::here reach the graph function.
    m.attr(name) = compiled;
}

}  // namespace

// Binding order matters only at call time: combined_objective and minimise_alpha_hf look up their
// callees by name when they run.
TARN_MODULE(goals_flow, m) {
    m.doc() = R"doc(Objectives (loss terms) of prototype generation, tensorflow backend.

A generator calls every objective of its list with keywords only: `input` (the item,
(1, height, width, channels), channels last), `orig_input` (its starting image),
`all_inputs`, `orig_logits` ((1, C)), `all_logits` ((N, C)), `logits` ((1, C)),
`target_mask` (the item's mask row, (1, C)), `alpha_mask` and `alpha` (the item's alpha
channel). Each objective names the keywords it reads and collects the rest in `kwargs`; it
returns one loss per row, lower being better. Every objective is a tensorflow graph
function, traced once per argument signature. Nothing here reads the run configuration.
)doc";

    // Exposed as module attributes. The objectives themselves use the cached imports directly.
    m.attr("tf") = tf();
    // Imported for the module's public surface; not called here.
    m.attr("normalise_each") = tarn::import_cached("tarn_ox.vision.jitter_flow").attr("normalise_each");
    m.attr("np") = np();
    // reduction "none" keeps one value per row instead of a batch mean. axis -1 takes the cosine
    // over the class axis.
    cosine_similarity = tarn::leak(
        tf().attr("keras").attr("losses").attr("CosineSimilarity")("axis"_a = -1, "reduction"_a = "none"));
    m.attr("cosine_similarity") = cosine_similarity;

    // One shared var-keyword parameter. It lets every objective accept keywords it does not read,
    // so the generator can pass the same set to all of them.
    const auto kw = tarn::varkw("kwargs");

    def_graph(m, "cs_objective", {"logits", "target_mask", kw}, cs_objective,
              R"doc(Minus the cosine between the row-minimum-shifted logits and the target mask.

Each row of logits is shifted by its own minimum (taken without gradient).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    def_graph(m, "ce_objective", {"logits", "target_mask", kw}, ce_objective,
              R"doc(Cross-entropy of the logits against the first target class (argmax of the mask row).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    def_graph(m, "logit_objective", {"logits", "target_mask", kw}, logit_objective,
              R"doc(Minus the target logits summed and divided by the number of classes: -mean(logits x mask).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    def_graph(m, "combined_logit_objective", {"logits", "target_mask", kw}, combined_logit_objective,
              R"doc(Minus the sum of the target logits plus the mean of the non-target logits.

sum(-logits x mask) + mean(logits x |mask - 1|) over the class axis.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    def_graph(m, "prob_objective", {"logits", "target_mask", kw}, prob_objective,
              R"doc(Minus the summed softmax probability of the target classes.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    // Its two callees must be bound in the module by the time it first runs.
    def_graph(m, "combined_objective", {"logits", "target_mask", kw}, combined_objective,
              R"doc(logit_objective plus ce_objective, each looked up by name in this module at call time.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    def_graph(m, "log_prob_objective", {"logits", "target_mask", kw}, log_prob_objective,
              R"doc(Minus the sum of the target classes' log-probabilities.

-sum(log_softmax(logits) x mask) over the class axis; non-target classes add nothing.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");

    // The four spread objectives read `input` only for its run-time row count R.
    def_graph(m, "minimise_logit_variance", {"input", "logits", kw}, minimise_logit_variance,
              R"doc(Population variance (divisor K) of each of the first R rows of logits.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    def_graph(m, "minimise_prob_variance", {"input", "logits", kw}, minimise_prob_variance,
              R"doc(Population variance (divisor K) of each of the first R rows of softmax probabilities.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R; softmax over the last axis.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    def_graph(m, "minimise_prob_range", {"input", "logits", kw}, minimise_prob_range,
              R"doc(Largest minus smallest softmax probability of each of the first R rows.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R; softmax over the last axis.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    def_graph(m, "minimise_logit_range", {"input", "logits", kw}, minimise_logit_range,
              R"doc(Largest minus smallest logit of each of the first R rows.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");

    def_graph(m, "minimise_diff", {"input", "orig_input", kw}, minimise_diff,
              R"doc(Mean absolute difference from the starting inputs, one value per row of the difference.

Args:
    input: a batch, e.g. (rows, height, width, channels).
    orig_input: the starting inputs, broadcasting against `input`.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor with one value per row of the broadcast difference.
)doc");
    def_graph(m, "alpha_objective", {"alpha", kw}, alpha_objective, R"doc(Mean opacity (sigmoid of alpha) per row.

Args:
    alpha: the alpha channel, (rows, height, width, 1).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,), values in (0, 1).
)doc");
    def_graph(m, "masked_alpha_objective", {"alpha", "alpha_mask", kw}, masked_alpha_objective,
              R"doc(Mean opacity per row outside the alpha mask (masked elements count as 0).

Args:
    alpha: the alpha channel, (rows, height, width, 1).
    alpha_mask: tensor broadcasting onto alpha, 1 where opacity is not penalised.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    // This is the only objective here that reads `all_logits`.
    def_graph(m, "maximise_diversity", {"logits", "all_logits", "target_mask", kw}, maximise_diversity,
              R"doc(1 plus the mean cosine between this item's non-target logits and every item's.

Target classes are masked out and every row is shifted to a smallest entry of 0 (without
gradient) before the cosines are taken.

Args:
    logits: the item's logits, (1, C).
    all_logits: every item's logits, (N, C).
    target_mask: the item's mask row, (1, C).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (1,).
)doc");
    def_graph(m, "minimise_hf", {"input", kw}, minimise_hf,
              R"doc(Mean absolute neighbour difference along the two largest axes, per row.

The two largest axes of the static shape (height and width for usual images; the batch
and channel axes take part in the choice) are each rolled by one position and compared
with the input.

Args:
    input: a batch, e.g. (rows, height, width, channels).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    // Calls minimise_hf by its module name, so rebinding minimise_hf changes this objective as
    // well.
    def_graph(m, "minimise_alpha_hf", {"alpha", kw}, minimise_alpha_hf, R"doc(minimise_hf of the alpha channel.

Args:
    alpha: the alpha channel, (rows, height, width, 1).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    def_graph(m, "minimise_var", {"input", kw}, minimise_var,
              R"doc(Population variance of each row over all its other axes.

Args:
    input: a batch, e.g. (rows, height, width, channels).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
}
