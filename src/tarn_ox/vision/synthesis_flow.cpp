// Prototype generation, tensorflow backend.
//
// `generator` optimises one variable per target row so that the model's outputs
// for that row's classes rise under the caller's objectives, transforms and
// preprocessing. Every step of every item runs under its own gradient tape, the
// whole run under one device scope. It keeps a best record per item, reports every
// step to the run journal and hands back the best inputs with their logits.
#include <tarn/arg_checks.hpp>
#include <tarn/core.hpp>
#include <tarn/shared_docs.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

using tarn::call;
using tarn::get;
using tarn::item;
using tarn::method;
using tarn::compare;
using tarn::remainder;
using tarn::uses_finder_and_blur;

// A tensor as a numpy array.
py::object host(py::handle tensor) { return method(tensor, "numpy"_n); }

// ---------------------------------------------------------------- generator

py::list nones(std::size_t n) {
    py::list out;
    for (std::size_t k = 0; k < n; ++k) out.append(py::none());
    return out;
}

const std::string kGeneratorDoc =
    R"doc(Optimise one input per target row so that the model's outputs for the row's classes rise.

Each item gets its own `tf.Variable` (a batch axis of length 1) and its own optimiser;
the whole run happens inside one `tf.device` scope, and every item and step under its own
`tf.GradientTape`. On every step, for every item: the item (joined behind its fixed image
channels in alpha-only runs) goes through `transforms`, `preprocessing` and the model; the
best record is refreshed; the objectives are called by keyword (`input`, `all_inputs`,
`orig_input`, `orig_logits`, `all_logits`, `logits`, `target_mask`, `alpha_mask`,
`alpha`; `all_inputs` is an empty list for every item at step 1), weighted and summed;
the gradient is masked and blurred as configured and applied by the optimiser. The journal
logs images on step 1 and every `log_freq` steps (and once more at the end) and plain step
records otherwise when the user's verbosity is above 0. Prototype and baseline runs use
`lr`, the learning-rate finder and the gradient blur; other run types use `isolation_lr`
and neither.

Args:
    config: the run configuration. Read: `config.user_config.device` (tensorflow device
        name, e.g. "CPU" or "GPU"), `config.user_config.verbose`; from
        `config.vision_config`: `channel_ix` (channel axis of a batched input, 3 or -1 for
        channels-last images, 1 or -3 for a model that takes channels first; a value is
        read as the number it equals: 1.0 and np.array(1.0) as 1, True as 1, False as 0; a
        four-axis batch holds its channels at no other axis, so the blur, the package's
        transforms, alpha-only items and the journal take no other number), `alpha_only`,
        `lr` and `isolation_lr` (0 or more), `find_lr_steps`, `min_lr` and `max_lr`
        (above 0), `find_lr_windows` (1 to `find_lr_steps`), `stop_lr_early`, `mode`
        ("tf" when the finder is on), `use_blur` (the gradient blur, which acts on height
        and width wherever `channel_ix` puts the channels), `input_dim` (image size:
        height and width, alone or with the channel count first or last, as a keras
        input shape, or the batch's whole shape, whose batch size is not read; its largest
        entry scales the blur's kernels), `blur_max`, `blur_min`, `max_steps` (an integer
        from 1), `logit_clamp`, `always_update`, `objective_weight`,
        `log_freq` (not 0 when `max_steps` is 2 or more), `use_alpha`; the journal reads
        more (see `Logger`). Only what the run will read, at its verbosity and run type,
        must be there. The loop reads its settings again on every step and item; the blur
        and the transforms read `channel_ix` once, before the steps.
    model: a keras model; called on a (batch, height, width, channels) tensor it returns
        logits (batch, C), or per-pixel logits (batch, height, width, C) (reduced by their
        maximum over axes 1 and 2). Its `trainable` is set to False and stays so.
    target_mask: shape (N, C): one row per item, one 0/1 entry per model output (anything
        tensorflow converts to float32).
    input: the starting images, batch first with channels last, shape (N, height, width,
        channels) (or where `channel_ix` puts them), one item per target-mask row, finite
        values only (anything tensorflow converts to float32; the caller's object is not
        changed).
    objectives: a non-empty list of objective functions, each returning one loss per row
        (default: a list holding `logit_objective` of `goals_flow`).
    objective_weights: one weight per objective, or one for them all (a single number, or
        a list, array or tensor of one), or None for all ones.
    transforms: transforms applied in order to each item before the preprocessing on
        every step (default: none): a list or another sequence, taken as given, or any
        iterable (an iterator, a generator), read once into a list before the journal
        reads their names. The package's own (`random_transform`, `roll`,
        `random_crop`, `img_normalise` of `tarn_ox.vision.jitter_flow`, so the
        `get_transforms` presets) act on height and width wherever `channel_ix` puts
        the channels: where it names another axis than 3, each runs with the item's
        channels moved last and back, in a list of the generator's own (the given list
        is not changed). A transform of the caller's own gets the item as it is.
    preprocessing: callable applied after the transforms and before the model (default
        `tf.identity`); the starting record `orig_input` is taken through it too.
    post_processing: callables applied in order to the best inputs for the journal's
        images (default: none).
    optim: optimiser factory, called once per item with `learning_rate=`; the result has
        `apply_gradients` and a `learning_rate` variable (default `tf.optimizers.Adam`).
    alpha_mask: handed to every objective as `alpha_mask` (converted to a tensor), or None.
    alpha_slice: index object selecting the alpha channel of a batched input, keeping the
        channel axis (e.g. `np.s_[..., 3:4]`).
    channel_slice: index object selecting the image channels of a batched input (e.g.
        `np.s_[..., :3]`); None adds a leading axis instead of selecting.
    input_mask: multiplies each item's gradient, unchanged; kept only when its shape equals
        that of one input item with its batch axis, (1, height, width, channels).
    type: the run type: "prototype" (default), "baseline", "isolation",
        "sample_isolation" or other text.
    base_classes: handed to the journal (isolation runs).
    base_class_ix: handed to the journal (isolation runs).
    logger: a `Logger` to re-target with `update`, or None to build one.

)doc" + std::string(tarn::docs::generator_returns) + R"doc(
Raises:
)doc" + std::string(tarn::arg_checks::generator_refusals) + R"doc(
        Errors of the model, objectives, transforms, optimiser, finder, journal or
        tensorflow reach the caller unchanged; the device scope and the tape are left on
        the way out.
)doc";

py::object generator(const tarn::Args& a) {
    py::handle tf = tarn::import_cached("tensorflow");
    py::handle builtins = tarn::import_cached("builtins");

    py::object config = a["config"];
    py::object model = a["model"];
    py::object target_mask = a["target_mask"];
    py::object input = a["input"];
    py::object objectives = a["objectives"];
    py::object objective_weights = a["objective_weights"];
    py::object transforms = a["transforms"];
    py::object preprocessing = a["preprocessing"];
    py::object post_processing = a["post_processing"];
    py::object optim = a["optim"];
    py::object alpha_mask = a["alpha_mask"];
    py::object alpha_slice = a["alpha_slice"];
    py::object channel_slice = a["channel_slice"];
    py::object input_mask = a["input_mask"];
    py::object type = a["type"];
    py::object base_classes = a["base_classes"];
    py::object base_class_ix = a["base_class_ix"];
    py::object logger = a["logger"];

    // Run settings are read where they are used, afresh on every step and item (but for the
    // blur's and the transforms' reading of `channel_ix`, made once before the steps).
    auto vision = [&config](py::handle key) { return get(get(config, "vision_config"_n), key); };
    const py::str prototype("prototype");
    const py::int_ zero(0), one(1), last_axis(-1);
    py::object float32 = tf.attr("float32");
    py::object convert = tf.attr("convert_to_tensor");
    py::object concat = tf.attr("concat");
    py::object expand_dims = tf.attr("expand_dims");
    py::object softmax = tf.attr("nn").attr("softmax");
    py::object reduce_max = tf.attr("math").attr("reduce_max");
    py::object reduce_sum = tf.attr("reduce_sum");
    py::object identity = tf.attr("identity");
    py::object variable_type = tf.attr("Variable");

    // 0. What the journal reads first: the target mask's rows, the objectives' names and
    //    its own settings.
    tarn::arg_checks::check_generator_kinds(target_mask, objectives);
    tarn::arg_checks::check_journal_settings("generator", config, logger, target_mask, base_classes);

    // 1. Journal: build one, or re-target the caller's, with the arguments as received,
    //    but for transforms given as an iterator (or another iterable that is no
    //    sequence): read once, into a list, as the journal reads their names before the
    //    steps apply them.
    transforms = tarn::list_unless_sequence(transforms);
    if (logger.is_none()) {
        logger = tarn::here("Logger")(config, target_mask, objectives, transforms, base_classes,
                                       base_class_ix, type);
    } else {
        logger.attr("update")(config, target_mask, objectives, transforms, base_classes, base_class_ix, type);
    }

    // 1b. Arguments: mistakes they show on their own, or with the run settings and the
    //     journal, are refused before any model call.
    // The blur's kernels, where the run blurs: `input_dim` is read once, here.
    const std::optional<std::vector<long>> blur_kernels = tarn::arg_checks::check_generator_arguments(
        config, logger, target_mask, input, type, transforms, {tarn::arg_checks::Channels::Last, /*tensorflow=*/true});
    tarn::arg_checks::check_weights_and_transforms(objectives, objective_weights, transforms);

    // 2. Device, objective weights and gradient mask (kept, as given, only with the
    //    shape of one input item, batch axis included); all before the device scope.
    py::object device = config.attr("user_config").attr("device");
    tarn::here("log")(py::str("Using device {}").format(device));
    if (objective_weights.is_none()) {
        objective_weights = tf.attr("ones")(py::len(objectives));
    } else {
        objective_weights = convert(objective_weights, "dtype"_a = float32);
    }
    if (!input_mask.is_none()) {
        py::object first_item = input[py::slice(0, 1, 1)];
        if (!input_mask.attr("shape").equal(first_item.attr("shape"))) input_mask = py::none();
    }

    // 3. to 13. run inside one device scope, left however the call ends.
    py::object result;
    const bool ran = tarn::with(tf.attr("device")(device), [&](py::object&) {
        // 3. Conversions; the model's weights stay out of every tape.
        input = convert(input, "dtype"_a = float32);
        tarn::arg_checks::check_finite("generator", "input", input, reduce_sum(input), [&] {
            return tarn::truthy(tf.attr("reduce_all")(tf.attr("math").attr("is_finite")(input)));
        });
        target_mask = convert(target_mask, "dtype"_a = float32);
        post_processing = tarn::here("compose")(post_processing);
        if (!alpha_mask.is_none()) alpha_mask = convert(alpha_mask);
        model.attr("trainable") = false;

        // 4. Starting record: the detached image channels, their preprocessed copy
        //    (`orig_input`) and its logits; spatial outputs take their largest value
        //    over every input axis but the batch and channel axes.
        py::object orig_channels = tf.attr("stop_gradient")(identity(input))[channel_slice];
        py::object orig_input = preprocessing(orig_channels);
        py::object scores = model(orig_input);
        tarn::arg_checks::check_generator_scores(scores);  // one tensor, as every step reads it
        py::object orig_logits = tf.attr("stop_gradient")(scores);
        if (py::len(orig_logits.attr("shape")) == 4) {
            const std::size_t ndim = py::len(input.attr("shape"));
            py::object channel_ix = tarn::channel_axis_or_given(vision("channel_ix"_n), ndim);
            py::list axes;
            for (std::size_t d = 1; d < ndim; ++d) {
                if (!py::int_(d).equal(channel_ix)) axes.append(d);
            }
            orig_logits = reduce_max(orig_logits, "axis"_a = axes);
        }
        py::object orig_probs = softmax(orig_logits, "axis"_a = -1);

        // 4b. The target mask gives every model output a column, as the starting logits show,
        //     and so does the class list where the journal's result table needs it.
        tarn::arg_checks::check_generator_outputs(logger, target_mask, orig_logits);

        // 5. Items (one trainable variable per row, with a batch axis) and the learning rate.
        py::object source = tarn::truthy(vision("alpha_only"_n)) ? py::object(input[alpha_slice]) : input;
        py::list all_inputs;
        for (auto row : source) all_inputs.append(variable_type(expand_dims(row, 0), "trainable"_a = true));
        const std::size_t item_axes = py::len(get(source, "shape"_n));  // an item keeps the batch axis
        // The axis where the blur and the package's transforms take an item's channels.
        constexpr long own_channels = 3;
        const std::size_t n_items = py::len(all_inputs);
        py::object lr = uses_finder_and_blur(type) ? vision("lr"_n) : vision("isolation_lr"_n);

        // 6. Learning-rate finders, one per item, named by the journal's target labels.
        bool find_lr = false;
        py::list rate_probes;
        if (uses_finder_and_blur(type) && compare(vision("find_lr_steps"_n), zero, Py_GT)) {
            find_lr = true;
            lr = vision("min_lr"_n);
            py::object finder = tarn::here("LRFinder");
            py::object labels = logger.attr("target_class_labels");
            for (std::size_t k = 0; k < n_items; ++k) {
                rate_probes.append(finder(vision("min_lr"_n), vision("max_lr"_n), vision("find_lr_windows"_n),
                                          vision("find_lr_steps"_n), vision("stop_lr_early"_n), vision("mode"_n),
                                          labels[py::int_(k)]));
            }
        }

        // 7. Per-item state: learning rates, optimisers (each meets its variable at its
        //    first update) and the best records, which start empty but for the starting
        //    logits and probabilities.
        py::list lrs;
        py::list optimisers;
        for (std::size_t k = 0; k < n_items; ++k) {
            lrs.append(lr);
            optimisers.append(optim("learning_rate"_a = lr));
        }
        py::object transforms_a = tarn::here("add_alpha")(channel_slice, alpha_slice);
        // The package's layout-bound transforms work on channels-last batches: where
        // `channel_ix` puts the batch's channels elsewhere, they run in a list of our own with
        // the channels moved last and back. The caller's list and own transforms stay as given.
        if (!transforms.is_none()) {
            const std::optional<long> moved_from = tarn::moved_channel_axis(
                get(config, "vision_config"_n), item_axes, own_channels);
            if (moved_from) {
                transforms = tarn::follow_channel_axis(transforms, *moved_from, own_channels,
                                                       tf.attr("experimental").attr("numpy").attr("moveaxis"),
                                                       tarn::here.name());
            }
        }
        transforms = tarn::here("compose")(transforms);
        py::list all_inputs_a = nones(n_items);
        py::list all_losses = nones(n_items);
        py::list all_transformed_inputs = nones(n_items);
        py::list all_probs, all_logits;
        for (auto row : orig_probs) all_probs.append(expand_dims(row, 0));
        for (auto row : orig_logits) all_logits.append(expand_dims(row, 0));

        // 8. Blur-kernel schedule: no blur during the finder's steps, then odd kernels
        //    shrinking geometrically from max_ks to min_ks; entry i - 1 is step i's. The blur
        //    is a depthwise convolution of a channels-last batch: where `channel_ix` puts the
        //    channels elsewhere, read once here, they are moved last and back around it.
        std::vector<long> all_ks;
        std::optional<long> channels_at;
        if (blur_kernels) {  // the schedule the checks made, where the run blurs
            all_ks = *blur_kernels;
            channels_at = tarn::moved_channel_axis(get(config, "vision_config"_n), item_axes, own_channels);
        }

        // 9. The step loop, items in index order within each step.
        static py::handle objective_keywords = tarn::leak(py::make_tuple(
            "input"_n, "all_inputs"_n, "orig_input"_n, "orig_logits"_n, "all_logits"_n, "logits"_n,
            "target_mask"_n, "alpha_mask"_n, "alpha"_n));
        py::object stack = tf.attr("stack");
        py::object reshape = tf.attr("reshape");
        py::object minimum = tf.attr("minimum");
        py::object moveaxis = tf.attr("experimental").attr("numpy").attr("moveaxis");
        py::object gradient_tape = tf.attr("GradientTape");
        py::object spatial_axes = tarn::list_of(1, 2);
        py::object weight_column = tarn::list_of(-1, 1);
        py::object max_steps = vision("max_steps"_n);
        py::object steps = tarn::here("tqdm")(builtins.attr("range")(one, max_steps + one), "desc"_a = "steps");
        py::object i = py::none();
        // What a tape's block sets lives on from item to item and step to step: a tape that
        // suppresses an error leaves the last values assigned, or none (read through `bound`).
        py::object input_a, probs, losses, loss;
        for (auto step : steps) {
            i = py::reinterpret_borrow<py::object>(step);
            const bool first_step = i.equal(one);
            for (std::size_t ix = 0; ix < n_items; ++ix) {
                py::object x = all_inputs[ix];
                py::object row_ix = py::int_(ix);

                // 9b's test, read afresh each time: refreshed unless a prototype item
                // lost target probability.
                py::object target_row = call(expand_dims, item(target_mask, row_ix), zero);
                auto refresh_rule = [&]() {
                    py::object now = call(reduce_sum, probs * target_row);
                    py::object best = call(reduce_sum, py::object(all_probs[ix]) * target_row);
                    return tarn::truthy(vision("always_update"_n)) || compare(now, best, Py_GE) || first_step ||
                           type.not_equal(prototype) || compare(vision("objective_weight"_n), zero, Py_LT);
                };

                // One tape per item and step, around 9a to 9d.
                py::object tape = call(gradient_tape);
                static_cast<void>(tarn::with(tape, [&](py::object& recording) {
                    tape = recording;  // `as tape`
                    method(tape, "watch"_n, x);

                    // 9a. Forward pass; alpha-only items ride behind their fixed image
                    //     channels (the starting channels, before preprocessing).
                    input_a = x;
                    if (tarn::truthy(vision("alpha_only"_n))) {
                        input_a = call(concat, tarn::list_of(call(expand_dims, item(orig_channels, row_ix), zero), x),
                                       tarn::channel_axis_or_given(vision("channel_ix"_n), item_axes));
                    }
                    py::object transformed_input = call(preprocessing, call(transforms, input_a));
                    py::object logits = call(model, transformed_input);
                    if (py::len(get(logits, "shape"_n)) == 4) logits = call(reduce_max, logits, spatial_axes);
                    probs = call(softmax, logits, last_axis);
                    if (tarn::truthy(vision("logit_clamp"_n)) && type.not_equal(prototype)) {
                        logits = call(minimum, logits, call(expand_dims, item(orig_logits, row_ix), zero));
                    }

                    // 9b. Best record. Tensors never change, but the item is a variable
                    //     that the optimiser keeps changing: the record takes its value.
                    if (refresh_rule()) {
                        all_inputs_a[ix] = input_a.is(x) ? call(identity, x) : input_a;
                        all_transformed_inputs[ix] = tarn::isinstance(transformed_input, variable_type)
                                                         ? call(identity, transformed_input)
                                                         : transformed_input;
                        all_logits[ix] = logits;
                        all_probs[ix] = probs;
                    }

                    // 9c. Objectives, called by keyword with values built for each call;
                    //     every item gets an empty list of inputs at step 1.
                    py::list results;
                    for (auto objective : objectives) {
                        results.append(tarn::call_keywords(
                            objective, objective_keywords, input_a,
                            first_step ? py::object(py::list()) : call(concat, all_inputs_a, zero),
                            call(expand_dims, item(orig_input, row_ix), zero),
                            call(expand_dims, item(orig_logits, row_ix), zero), call(concat, all_logits, zero),
                            logits, target_row, alpha_mask, item(input_a, alpha_slice)));
                    }
                    losses = call(stack, results);

                    // 9d. Weighting: row k is objective k's loss times weight k.
                    losses = losses * call(reshape, objective_weights, weight_column);
                    loss = call(reduce_sum, losses);
                }));

                // 9e. Gradient, mask, blur and update.
                py::object gradient = get(tape, "gradient"_n);
                py::object grads = call(gradient, tarn::bound(loss, "loss"), x);
                tape = py::none();
                if (!input_mask.is_none()) grads = grads * input_mask;
                if (tarn::truthy(vision("use_blur"_n)) && uses_finder_and_blur(type)) {
                    const long k = all_ks.at(i.cast<long>() - 1);
                    if (k > 1) {
                        if (channels_at) grads = call(moveaxis, grads, *channels_at, own_channels);
                        grads = tarn::here("blur")(grads, "ks"_a = k, "sigma"_a = static_cast<double>(k) / 6);
                        if (channels_at) grads = call(moveaxis, grads, own_channels, *channels_at);
                    }
                }
                py::object optimiser = optimisers[ix];
                method(optimiser, "apply_gradients"_n, tarn::list_of(py::make_tuple(grads, x)));

                // 9f. The finder sets the item's learning rate for the next step.
                if (find_lr) {
                    lrs[ix] = method(rate_probes[ix], "update"_n, i - one, lrs[ix], losses);
                    method(get(optimiser, "learning_rate"_n), "assign"_n, lrs[ix]);
                }

                // 9g. The stored losses belong to the same step as the record.
                if (refresh_rule()) all_losses[ix] = losses;
            }

            // 10. Step logging: images on the first and every log_freq-th step but the
            //     last, plain records otherwise when the user asked for them.
            const bool image_step =
                (first_step || remainder(i, vision("log_freq"_n)).equal(zero)) && i.not_equal(vision("max_steps"_n));
            if (image_step) {
                py::object post_proc = call(post_processing, call(concat, all_inputs_a, zero));
                py::object post_proc_alpha_collapsed = post_proc;
                if (tarn::truthy(vision("use_alpha"_n))) {
                    post_proc_alpha_collapsed =
                        call(post_processing, call(transforms_a, call(concat, all_inputs_a, zero)));
                }
                logger.attr("verbose_log")(i, host(call(concat, all_logits, zero)), host(call(concat, all_probs, zero)),
                                           host(call(concat, all_losses, last_axis)), lrs,
                                           host(call(concat, all_transformed_inputs, zero)), host(post_proc),
                                           host(post_proc_alpha_collapsed), host(orig_logits), "final"_a = false);
            } else if (compare(get(get(config, "user_config"_n), "verbose"_n), zero, Py_GT)) {
                method(logger, "step_log"_n, i, host(call(concat, all_logits, zero)),
                       host(call(concat, all_probs, zero)), host(call(concat, all_losses, last_axis)), lrs);
            }
        }

        // 11. Closing journal call with the final records, at the last step number.
        py::object post_proc = post_processing(concat(all_inputs_a, 0));
        py::object post_proc_alpha_collapsed = post_proc;
        if (tarn::truthy(vision("use_alpha"_n))) {
            post_proc_alpha_collapsed = post_processing(transforms_a(concat(all_inputs_a, 0)));
        }
        logger.attr("verbose_log")(i, host(concat(all_logits, 0)), host(concat(all_probs, 0)),
                                   host(concat(all_losses, -1)), lrs, host(concat(all_transformed_inputs, 0)),
                                   host(post_proc), host(post_proc_alpha_collapsed), host(orig_logits),
                                   "final"_a = true);

        // 12. No accelerator cache to release on this backend.

        // 13. Result: the image channels of the best inputs, preprocessed, and their logits.
        py::object final_inputs = preprocessing(concat(all_inputs_a, 0)[channel_slice]);
        py::object final_logits = model(final_inputs);
        result = py::make_tuple(host(final_inputs), host(final_logits), logger);
    });
    // The result is returned from inside the scope: a suppressed error returns None.
    return ran ? result : py::none();
}

}  // namespace

TARN_MODULE(synthesis_flow, m) {
    m.doc() = "Prototype generation on tensorflow: `generator` optimises one input per target row, under "
              "the caller's objectives, transforms and preprocessing, so that the model's outputs for the "
              "row's classes rise, and reports every step to the run journal.";
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("tf") = tarn::import_cached("tensorflow");
    m.attr("Logger") = py::module_::import("tarn_ox.common_utils.journal").attr("Logger");
    m.attr("LRFinder") = py::module_::import("tarn_ox.common_utils.rate_probe").attr("LRFinder");
    tarn::star_import(m, "tarn_ox.vision.goals_flow");
    tarn::star_import(m, "tarn_ox.vision.jitter_flow");
    tarn::star_import(m, "tarn_ox.common_utils");
    m.attr("log") = py::module_::import("tarn_ox.common_utils.console").attr("log");

    // The defaults are made once, here, and shared by every call.
    py::handle tf = tarn::import_cached("tensorflow");
    py::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    py::object fn = tarn::def(m, "generator",
              {"config", "model", "target_mask", "input",
               {"objectives", default_objectives},
               {"objective_weights", py::none()},
               {"transforms", py::list()},
               {"preprocessing", tf.attr("identity")},
               {"post_processing", py::list()},
               {"optim", tf.attr("optimizers").attr("Adam")},
               {"alpha_mask", py::none()},
               {"alpha_slice", py::none()},
               {"channel_slice", py::none()},
               {"input_mask", py::none()},
               {"type", py::str("prototype")},
               {"base_classes", py::none()},
               {"base_class_ix", py::none()},
               {"logger", py::none()}},
              generator, kGeneratorDoc.c_str());
    tarn::word_arity_by_count(fn);
}
