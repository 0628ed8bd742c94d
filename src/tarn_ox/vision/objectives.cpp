// Loss terms of prototype generation, torch backend.
//
// Every objective is minimised by the generator and is called with the same keyword set;
// each names the keywords it reads and collects the rest in `kwargs`. Results hold one loss
// per row (shape (1,) for the generator's single-row calls). Nothing here is compiled: the
// functions run eagerly on whatever device their tensors live on.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

// Built once at module setup and shared by every objective that takes cosines; it reduces axis 1,
// so inputs are (rows, C) and the result is (rows,).
py::handle cosine_similarity;  // torch.nn.CosineSimilarity(dim=1): plus the cosine per row

py::handle torch() { return tarn::import_cached("torch"); }

// A Python int lets `one() - tensor` go through the tensor's reflected subtraction and keep the
// tensor's dtype and device.
py::object one() { return py::int_(1); }

// Axis numbers 1 .. n-1 of `x`: every axis but the batch axis.
py::tuple non_batch_dims(py::handle x) {
    // For a (1, 3, 224, 224) input n is 4 and the tuple is (1, 2, 3); a tensor with one axis or
    // none gives an empty tuple.
    int n = x.attr("dim")().cast<int>();
    py::tuple dims(n > 1 ? n - 1 : 0);
    for (int i = 1; i < n; ++i) dims[i - 1] = py::int_(i);
    return dims;
}

py::object mean_over_rows(py::handle x, py::handle like) {
    // The axes come from `like`, not from `x`, so `x` needs at least as many axes as `like`; for
    // alpha (R, 1, H, W) the result is (R,).
    return x.attr("mean")("dim"_a = non_batch_dims(like));
}

// ------------------------------------------------------------ class-target objectives

py::object cs_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // One minimum per row, kept as a column so that each row loses its own minimum.
    py::object row_min = logits.attr("detach")().attr("amin")("dim"_a = -1, "keepdim"_a = true);
    py::object shifted = logits - row_min;
    // Logits [2, -1, 3] shift to [3, 0, 4]; with mask [0, 0, 1] the cosine is 4 / 5 = 0.8 and the
    // loss is 0.2. The shift makes every entry non-negative, so with a 0/1 mask the loss lies in
    // [0, 1].
    return one() - cosine_similarity(shifted, target_mask);
}

py::object centered_cs_objective(const tarn::Args& a) {
    // Only the current logits carry gradient; the starting logits are a constant, so the loss, in
    // [-1, 1], rewards movement toward the mask direction.
    py::object change = a["logits"] - a["orig_logits"].attr("detach")();
    return -cosine_similarity(change, a["target_mask"]);
}

py::object ce_objective(const tarn::Args& a) {
    // reduction "none" keeps one loss per row instead of averaging over the batch.
    py::object loss = torch().attr("nn").attr("CrossEntropyLoss")("reduction"_a = "none");
    // argmax returns the first maximal index, so mask [0, 1, 1] makes class 1 the target and class
    // 2 is ignored.
    py::object target = a["target_mask"].attr("argmax")("dim"_a = -1);
    return loss(a["logits"], target);
}

py::object logit_objective(const tarn::Args& a) {
    // Dividing by the class count C, not by the number of targets: logits [1, 2, 3, 4] with mask
    // [0, 0, 1, 0] give -3 / 4 = -0.75.
    return -(a["logits"] * a["target_mask"]).attr("mean")("dim"_a = -1);
}

py::object combined_logit_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // Raise the target logits, lower the others.
    py::object pos_masked_logits = -(logits * target_mask).attr("sum")("dim"_a = -1);
    py::object neg_masked_logits =
        (logits * torch().attr("abs")(target_mask - one())).attr("mean")("dim"_a = -1);
    py::object combined = pos_masked_logits + neg_masked_logits;
    return combined;
}

py::object prob_objective(const tarn::Args& a) {
    py::object probs = torch().attr("softmax")(a["logits"], "dim"_a = -1);
    // Probabilities of all target classes add up, so the loss lies in [-1, 0]; logits [0, 0] with
    // mask [1, 0] give -0.5.
    return -(probs * a["target_mask"]).attr("sum")("dim"_a = -1);
}

py::object combined_objective(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object target_mask = a["target_mask"];
    // Both terms are looked up on the module at each call and get the two tensors positionally, so
    // rebinding either name changes this sum.
    py::object ce = tarn::here("ce_objective")(logits, target_mask);
    py::object lo = tarn::here("logit_objective")(logits, target_mask);
    return lo + ce;
}

py::object log_prob_objective(const tarn::Args& a) {
    // Log-probabilities of the target classes only; the other classes add nothing.
    py::object log_probs = torch().attr("log_softmax")(a["logits"], "dim"_a = -1);
    py::object masked_log_probs = log_probs * a["target_mask"];
    return -masked_log_probs.attr("mean")("dim"_a = -1);
}

// ------------------------------------------------------------ spread objectives

enum class Spread { Variance, Range };

// One statistic per row c < R of `values`, R being the size of the first axis of `input`.
py::object per_row(py::handle input, py::handle values, Spread spread) {
    // The row count comes from `input`, so only the first R rows of `values` are used and `values`
    // must have at least R rows; R = 0 leaves the list empty, which torch.stack rejects.
    py::ssize_t rows = input.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    py::list stats;
    for (py::ssize_t c = 0; c < rows; ++c) {
        py::object row = values[py::int_(c)];
        if (spread == Spread::Variance) {
            stats.append(row.attr("var")());  // sample variance, divisor K - 1
        } else {
            // For probabilities [0.7, 0.2, 0.1] the range is 0.7 - 0.1 = 0.6.
            stats.append(row.attr("max")() - row.attr("min")());
        }
    }
    // Each statistic is a zero-axis tensor, so stacking gives shape (R,).
    return torch().attr("stack")(stats);
}

py::object probs_of(py::handle logits) { return torch().attr("softmax")(logits, "dim"_a = -1); }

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

py::object alpha_objective(const tarn::Args& a) {
    py::object alpha = a["alpha"];
    py::object s_alpha = torch().attr("sigmoid")(alpha);
    // The mean covers every non-batch axis, so the result is one value per row in (0, 1).
    return mean_over_rows(s_alpha, alpha);
}

py::object masked_alpha_objective(const tarn::Args& a) {
    py::object alpha = a["alpha"];
    // keep is 0 where the mask is 1. For four elements with alpha 0 (sigmoid 0.5) and mask [1, 0,
    // 0, 0] the loss is (0 + 3 × 0.5) / 4 = 0.375.
    py::object keep = one() - a["alpha_mask"];
    py::object s_alpha = torch().attr("sigmoid")(alpha) * keep;
    // Masked elements still count in the divisor.
    return mean_over_rows(s_alpha, alpha);
}

py::object maximise_diversity(const tarn::Args& a) {
    py::object logits = a["logits"];
    py::object all_logits = a["all_logits"];
    py::object target_mask = a["target_mask"];

    py::object num_tensors = all_logits.attr("shape")[py::int_(0)];
    py::list reps;
    reps.append(num_tensors);
    int extra_axes = logits.attr("dim")().cast<int>() - 1;
    for (int i = 0; i < extra_axes; ++i) reps.append(1);
    // For (1, C) logits the repeat counts are [N, 1], giving (N, C) to match all_logits row for
    // row.
    py::object expanded_logits = logits.attr("repeat")(reps);
    py::object masked_logits = expanded_logits * (one() - target_mask);
    // The mask is repeated N times along axis 0, so it is expected as (1, C); every item's row
    // loses this item's target classes.
    py::object masked_all_logits = all_logits * (one() - target_mask.attr("repeat")(num_tensors, 1));

    // Row minima are constants: every row is shifted to a smallest entry of 0.
    py::object min_logits = masked_logits.attr("detach")().attr("amin")("dim"_a = -1).attr("view")(-1, 1);
    py::object min_all_logits =
        masked_all_logits.attr("detach")().attr("amin")("dim"_a = -1).attr("view")(-1, 1);

    // One cosine per item row, (N,); the item's comparison with its own stored row is included.
    py::object logit_sim = cosine_similarity(masked_logits - min_logits, masked_all_logits - min_all_logits);
    // The mean over all N rows is a single value; unsqueeze gives the (1,) shape of the other
    // objectives. Lower means less alike.
    return logit_sim.attr("mean")().attr("unsqueeze")(0);
}

py::object minimise_hf(const tarn::Args& a) {
    py::object input = a["input"];
    // The two largest axes, largest first; batch and channel axes take part too.
    py::object sizes = torch().attr("tensor")(py::tuple(input.attr("shape")));
    // topk returns (values, indices); the indices give the largest axis first. Shape (1, 3, 64,
    // 32) gives axes 2 and 3; shape (64, 3, 32, 16) gives axes 0 and 2.
    py::object order = sizes.attr("topk")(2)[py::int_(1)];
    int hix = order[py::int_(0)].attr("item")().cast<int>();
    int wix = order[py::int_(1)].attr("item")().cast<int>();

    // roll wraps around, so the last element along the axis is compared with the first as well.
    py::object shifted_x_input = torch().attr("roll")(input.attr("clone")(), "shifts"_a = py::make_tuple(1),
                                                      "dims"_a = py::make_tuple(hix));
    py::object shifted_y_input = torch().attr("roll")(input.attr("clone")(), "shifts"_a = py::make_tuple(1),
                                                      "dims"_a = py::make_tuple(wix));

    py::object var_x = mean_over_rows(torch().attr("abs")(input - shifted_x_input), input);
    py::object var_y = mean_over_rows(torch().attr("abs")(input - shifted_y_input), input);
    // The two directional means are averaged, one value per row.
    return (var_x + var_y) / py::int_(2);
}

py::object minimise_alpha_hf(const tarn::Args& a) {
    // minimise_hf is looked up on the module and gets the alpha channel positionally as its
    // `input`.
    return tarn::here("minimise_hf")(a["alpha"]);
}

py::object minimise_var(const tarn::Args& a) {
    py::object input = a["input"];
    py::object rows = input.attr("shape")[py::int_(0)];
    // reshape(rows, 1, 1, 1) needs a four-axis input; the (rows,) row means then broadcast over
    // channels, height and width.
    py::object row_mean = mean_over_rows(input, input).attr("reshape")(rows, 1, 1, 1);
    py::object deviation = input - row_mean;
    // The divisor is the element count, not one less: a row holding [1, 3] has mean 2 and variance
    // 1.
    py::object loss = mean_over_rows(deviation * deviation, input);
    return loss;
}

}  // namespace

TARN_MODULE(objectives, m) {
    m.doc() = R"doc(Objectives (loss terms) of prototype generation, torch backend.

`generator` calls every objective in its `objectives` list with keywords only: `input`
(the item, (1, channels, height, width), channels at axis 1), `all_inputs` (every item's
best input joined along axis 0, or an empty list until each has one), `orig_logits`
(the item's starting logits, (1, C)), `all_logits` (every item's best logits, (N, C)),
`logits` (the item's logits, (1, C)), `target_mask` (the item's mask row, (1, C)),
`alpha_mask` and `alpha` (the item's alpha channel). Each objective names the keywords it
reads and collects the rest in `kwargs`; it returns one loss per row (shape (1,) for the
generator's calls), lower being better. Nothing here reads the run configuration.
)doc";

    m.attr("torch") = torch();
    m.attr("F") = tarn::import_cached("torch.nn.functional");
    // Imported for the module's public surface; not called here.
    py::handle transforms = tarn::import_cached("tarn_ox.vision.transforms");
    m.attr("normalise") = transforms.attr("normalise");
    m.attr("normalise_each") = transforms.attr("normalise_each");
    m.attr("blur") = transforms.attr("blur");
    m.attr("equalise_channels") = transforms.attr("equalise_channels");
    m.attr("get_device") = tarn::import_cached("tarn_ox.common_utils.utils").attr("get_device");
    // The module's cosine_similarity attribute and the handle used by the objectives are the same
    // object.
    cosine_similarity = tarn::leak(torch().attr("nn").attr("CosineSimilarity")("dim"_a = 1));
    m.attr("cosine_similarity") = cosine_similarity;

    // Every objective takes this catch-all, so the generator can pass its whole keyword set to any
    // of them.
    const auto kw = tarn::varkw("kwargs");

    tarn::def(m, "cs_objective", {"logits", "target_mask", kw}, cs_objective,
              R"doc(1 minus the cosine between the row-minimum-shifted logits and the target mask.

Each row of logits is shifted by its own minimum (taken without gradient).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "centered_cs_objective", {"logits", "orig_logits", "target_mask", kw}, centered_cs_objective,
              R"doc(Minus the cosine between the change of the logits since the start and the target mask.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    orig_logits: the starting logits, the same shape (taken without gradient).
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "ce_objective", {"logits", "target_mask", kw}, ce_objective,
              R"doc(Cross-entropy of the logits against the first target class (argmax of the mask row).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "logit_objective", {"logits", "target_mask", kw}, logit_objective,
              R"doc(Minus the target logits summed and divided by the number of classes: -mean(logits x mask).

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "combined_logit_objective", {"logits", "target_mask", kw}, combined_logit_objective,
              R"doc(Minus the sum of the target logits plus the mean of the non-target logits.

sum(-logits x mask) + mean(logits x |mask - 1|) over the class axis: raises the target
logits and lowers the others.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "prob_objective", {"logits", "target_mask", kw}, prob_objective,
              R"doc(Minus the summed softmax probability of the target classes.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "combined_objective", {"logits", "target_mask", kw}, combined_objective,
              R"doc(logit_objective plus ce_objective, each looked up by name in this module at call time.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");
    tarn::def(m, "log_prob_objective", {"logits", "target_mask", kw}, log_prob_objective,
              R"doc(Minus the target classes' log-probabilities, summed and divided by the number of classes.

-mean(log_softmax(logits) x mask) over the class axis; non-target classes add nothing.

Args:
    logits: tensor of shape (rows, C), the model's class scores.
    target_mask: tensor of shape (rows, C), 1 at the target classes and 0 elsewhere.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,): one loss per row.
)doc");

    tarn::def(m, "minimise_logit_variance", {"input", "logits", kw}, minimise_logit_variance,
              R"doc(Sample variance (divisor K - 1) of each of the first R rows of logits.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    tarn::def(m, "minimise_prob_variance", {"input", "logits", kw}, minimise_prob_variance,
              R"doc(Sample variance (divisor K - 1) of each of the first R rows of softmax probabilities.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R; softmax over the last axis.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    tarn::def(m, "minimise_prob_range", {"input", "logits", kw}, minimise_prob_range,
              R"doc(Largest minus smallest softmax probability of each of the first R rows.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R; softmax over the last axis.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");
    tarn::def(m, "minimise_logit_range", {"input", "logits", kw}, minimise_logit_range,
              R"doc(Largest minus smallest logit of each of the first R rows.

Args:
    input: the inputs; only the length of their first axis, R, is read.
    logits: tensor of shape (rows, K), rows at least R.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (R,).
)doc");

    // Its only keyword is alpha; the rest go into kwargs, so it runs in the same calls as the
    // class objectives.
    tarn::def(m, "alpha_objective", {"alpha", kw}, alpha_objective, R"doc(Mean opacity (sigmoid of alpha) per row.

Args:
    alpha: the alpha channel, (rows, 1, height, width).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,), values in (0, 1).
)doc");
    tarn::def(m, "masked_alpha_objective", {"alpha", "alpha_mask", kw}, masked_alpha_objective,
              R"doc(Mean opacity per row outside the alpha mask (masked elements count as 0).

Args:
    alpha: the alpha channel, (rows, 1, height, width).
    alpha_mask: tensor broadcasting onto alpha, 1 where opacity is not penalised.
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    tarn::def(m, "maximise_diversity", {"logits", "all_logits", "target_mask", kw}, maximise_diversity,
              R"doc(Mean cosine between this item's non-target logits and every item's.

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
    // Only input is read, so minimise_alpha_hf reuses it by passing the alpha channel in its
    // place.
    tarn::def(m, "minimise_hf", {"input", kw}, minimise_hf,
              R"doc(Mean absolute neighbour difference along the two largest axes, per row.

The two largest axes (height and width for usual images; the batch and channel axes take
part in the choice) are each rolled by one position and compared with the input.

Args:
    input: a batch, e.g. (rows, channels, height, width).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    tarn::def(m, "minimise_alpha_hf", {"alpha", kw}, minimise_alpha_hf, R"doc(minimise_hf of the alpha channel.

Args:
    alpha: the alpha channel, (rows, 1, height, width).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
    tarn::def(m, "minimise_var", {"input", kw}, minimise_var,
              R"doc(Population variance of each row of a four-axis input.

Args:
    input: a batch (rows, channels, height, width).
    **kwargs: further keywords of the calling convention; not read.

Returns:
    A tensor of shape (rows,).
)doc");
}
