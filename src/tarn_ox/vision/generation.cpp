// Prototype generation, torch backend.
//
// `generator` optimises one trainable tensor per target row so that the model's
// outputs for that row's classes rise under the caller's objectives, transforms
// and preprocessing. It keeps a best record per item, reports every step to the
// run journal and hands back the best inputs with their logits.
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

// A detached copy (clone, then detach).
py::object detached_copy(py::handle tensor) { return method(method(tensor, "clone"_n), "detach"_n); }

// A tensor on the host, as a numpy array.
py::object host(py::handle tensor) { return method(method(tensor, "cpu"_n), "numpy"_n); }

// ---------------------------------------------------------------- generator

py::list nones(std::size_t n) {
    py::list out;
    for (std::size_t k = 0; k < n; ++k) out.append(py::none());
    return out;
}

py::object generator(const tarn::Args& a) {
    py::handle torch = tarn::import_cached("torch");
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
    py::object no_grad = torch.attr("no_grad");
    py::object cat = torch.attr("cat");
    py::object softmax = torch.attr("softmax");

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
        config, logger, target_mask, input, type, transforms,
        {tarn::arg_checks::Channels::First, /*tensorflow=*/false});
    tarn::arg_checks::check_weights_and_transforms(objectives, objective_weights, transforms);

    // 2. Device, objective weights and gradient mask (kept only with the shape of one
    //    input item, batch axis included).
    py::object device = config.attr("user_config").attr("device");
    tarn::here("log")(py::str("Using device {}").format(device));
    if (objective_weights.is_none()) {
        objective_weights = torch.attr("ones")(py::len(objectives)).attr("to")(device);
    } else {
        // A tensor is taken as torch.Tensor takes it (in its own type); anything else (a
        // list, an array or a single number, which weights every objective) in torch's
        // default float type, as torch.Tensor takes a list.
        py::object tensor_type = torch.attr("Tensor");
        objective_weights = tarn::isinstance(objective_weights, tensor_type)
                                ? tensor_type(objective_weights)
                                : torch.attr("as_tensor")(objective_weights,
                                                          "dtype"_a = torch.attr("get_default_dtype")());
        objective_weights = objective_weights.attr("to")(device);
    }
    if (!input_mask.is_none()) {
        py::object first_item = input[py::slice(0, 1, 1)];
        if (input_mask.attr("shape").equal(first_item.attr("shape"))) {
            input_mask = input_mask.attr("to")(device);
        } else {
            input_mask = py::none();
        }
    }

    // 3. Conversions and the model. The input is copied: on the CPU the float tensor
    //    constructor shares memory with the caller's array or tensor, and the
    //    optimisers write into the items.
    input = torch.attr("Tensor")(input).attr("to")(device, "copy"_a = true);
    tarn::arg_checks::check_finite("generator", "input", input, torch.attr("sum")(input),
                                   [&] { return tarn::truthy(torch.attr("isfinite")(input).attr("all")()); });
    target_mask = torch.attr("Tensor")(target_mask).attr("to")(device);
    post_processing = tarn::here("compose")(post_processing);
    if (!alpha_mask.is_none()) alpha_mask = alpha_mask.attr("to")(device);
    model.attr("to")(device);
    model.attr("eval")();

    // 4. Starting logits, without gradient tracking; spatial outputs take their
    //    largest value over every input axis but the batch and channel axes.
    //    A manager that suppresses an error leaves the rest unset (read through `bound`).
    py::object orig_input, orig_logits, orig_probs;
    static_cast<void>(tarn::with(no_grad(), [&](py::object&) {
        orig_input = input.attr("clone")().attr("detach")()[channel_slice];
        orig_logits = model(preprocessing(orig_input));
        tarn::arg_checks::check_generator_scores(orig_logits);  // one tensor, as every step reads it
        if (py::len(orig_logits.attr("shape")) == 4) {
            const std::size_t ndim = py::len(input.attr("shape"));
            py::object channel_ix = tarn::channel_axis_or_given(vision("channel_ix"_n), ndim);
            py::list axes;
            for (std::size_t d = 1; d < ndim; ++d) {
                if (!py::int_(d).equal(channel_ix)) axes.append(d);
            }
            orig_logits = orig_logits.attr("amax")(py::tuple(axes));
        }
        orig_probs = softmax(orig_logits, -1);
    }));

    // 4b. The target mask gives every model output a column, as the starting logits show,
    //     and so does the class list where the journal's result table needs it (unset
    //     starting logits are reported where they are first read, below).
    if (orig_logits) tarn::arg_checks::check_generator_outputs(logger, target_mask, orig_logits);

    // 5. Items (one trainable leaf per row, with a batch axis) and the learning rate.
    py::object source = tarn::truthy(vision("alpha_only"_n)) ? py::object(input[alpha_slice]) : input;
    py::object parameter = torch.attr("nn").attr("Parameter");
    py::list all_inputs;
    for (auto row : source) all_inputs.append(parameter(row.attr("unsqueeze")(0)));
    const std::size_t item_axes = py::len(get(source, "shape"_n));  // an item keeps the batch axis
    // The axis where the blur and the package's transforms take an item's channels.
    constexpr long own_channels = 1;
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

    // 7. Per-item state: learning rates, optimisers and the best records, which start
    //    empty but for the starting logits and probabilities.
    py::list lrs;
    py::list optimisers;
    for (std::size_t k = 0; k < n_items; ++k) {
        lrs.append(lr);
        py::list params;
        params.append(all_inputs[k]);
        optimisers.append(optim(params, "lr"_a = lr));
    }
    py::object transforms_a = tarn::here("add_alpha")(channel_slice, alpha_slice);
    // The package's layout-bound transforms work on rows and columns at axes 2 and 3: where
    // `channel_ix` puts the batch's channels elsewhere, they run in a list of our own with
    // the channels moved to axis 1 and back. The caller's list and own transforms stay as given.
    if (!transforms.is_none()) {
        const std::optional<long> moved_from = tarn::moved_channel_axis(
            get(config, "vision_config"_n), item_axes, own_channels);
        if (moved_from) {
            transforms = tarn::follow_channel_axis(transforms, *moved_from, own_channels, torch.attr("movedim"),
                                                   tarn::here.name());
        }
    }
    transforms = tarn::here("compose")(transforms);
    py::list all_inputs_a = nones(n_items);
    py::list all_losses = nones(n_items);
    py::list all_transformed_inputs = nones(n_items);
    py::list all_probs, all_logits;
    for (auto row : tarn::bound(orig_probs, "orig_probs")) all_probs.append(row.attr("unsqueeze")(0));
    for (auto row : orig_logits) all_logits.append(row.attr("unsqueeze")(0));

    // 8. Blur-kernel schedule: no blur during the finder's steps, then odd kernels
    //    shrinking geometrically from max_ks to min_ks; entry i - 1 is step i's. The blur
    //    works on the last two axes, so it takes the channels at axis 1: where `channel_ix`
    //    puts them elsewhere, read once here, they are moved there and back around it.
    std::vector<long> all_ks;
    std::optional<long> channels_at;
    if (blur_kernels) {  // the schedule the checks made, where the run blurs
        all_ks = *blur_kernels;
        channels_at = tarn::moved_channel_axis(get(config, "vision_config"_n), item_axes, own_channels);
    }

    // 9. The step loop, items in index order within each step.
    static py::handle objective_keywords = tarn::leak(py::make_tuple(
        "input"_n, "all_inputs"_n, "orig_logits"_n, "all_logits"_n, "logits"_n, "target_mask"_n, "alpha_mask"_n,
        "alpha"_n));
    py::object stack = torch.attr("stack");
    py::object minimum = torch.attr("minimum");
    py::object movedim = torch.attr("movedim");
    py::object spatial_axes = py::make_tuple(2, 3);
    py::object max_steps = vision("max_steps"_n);
    py::object steps = tarn::here("tqdm")(builtins.attr("range")(one, max_steps + one), "desc"_a = "steps");
    py::object i = py::none();
    for (auto step : steps) {
        i = py::reinterpret_borrow<py::object>(step);
        const bool first_step = i.equal(one);
        for (std::size_t ix = 0; ix < n_items; ++ix) {
            py::object x = all_inputs[ix];
            py::object row_ix = py::int_(ix);

            // 9a. Forward pass; alpha-only items ride behind their fixed image channels.
            py::object input_a = x;
            if (tarn::truthy(vision("alpha_only"_n))) {
                py::list parts;
                parts.append(method(item(orig_input, row_ix), "unsqueeze"_n, zero));
                parts.append(x);
                input_a = call(cat, parts, tarn::channel_axis_or_given(vision("channel_ix"_n), item_axes));
            }
            py::object transformed_input = call(preprocessing, call(transforms, input_a));
            py::object logits = call(model, transformed_input);
            if (py::len(get(logits, "shape"_n)) == 4) logits = method(logits, "amax"_n, spatial_axes);
            py::object probs = call(softmax, logits, last_axis);
            if (tarn::truthy(vision("logit_clamp"_n)) && type.not_equal(prototype)) {
                logits = call(minimum, logits, method(item(orig_logits, row_ix), "unsqueeze"_n, zero));
            }

            // 9b. Best record: refreshed unless a prototype item lost target probability.
            py::object target_row = method(item(target_mask, row_ix), "unsqueeze"_n, zero);
            auto refresh_rule = [&]() {
                py::object now = method(probs * target_row, "sum"_n);
                py::object best = method(py::object(all_probs[ix]) * target_row, "sum"_n);
                return compare(now, best, Py_GE) || first_step || type.not_equal(prototype) ||
                       compare(vision("objective_weight"_n), zero, Py_LT);
            };
            if (tarn::truthy(vision("always_update"_n)) || refresh_rule()) {
                all_inputs_a[ix] = detached_copy(input_a);
                all_transformed_inputs[ix] = detached_copy(transformed_input);
                all_logits[ix] = detached_copy(logits);
                all_probs[ix] = detached_copy(probs);
            }

            // 9c. Objectives, called by keyword with values built for each call.
            py::list results;
            for (auto objective : objectives) {
                bool complete = true;
                for (auto record : all_inputs_a) complete = complete && !record.is_none();
                results.append(tarn::call_keywords(
                    objective, objective_keywords, input_a,
                    complete ? call(cat, all_inputs_a, zero) : py::object(py::list()),
                    method(item(orig_logits, row_ix), "unsqueeze"_n, zero), call(cat, all_logits, zero), logits,
                    method(item(target_mask, row_ix), "unsqueeze"_n, zero), alpha_mask, item(input_a, alpha_slice)));
            }
            py::object losses = call(stack, results);

            // 9d. Weighting: row k is objective k's loss times weight k.
            losses = losses * method(objective_weights, "reshape"_n, last_axis, one);
            py::object loss = method(losses, "sum"_n);

            // 9e. Gradient, mask, blur and update.
            py::object optimiser = optimisers[ix];
            method(optimiser, "zero_grad"_n);
            method(loss, "backward"_n);
            if (!input_mask.is_none()) method(get(x, "grad"_n), "mul_"_n, input_mask);
            if (tarn::truthy(vision("use_blur"_n)) && uses_finder_and_blur(type)) {
                const long k = all_ks.at(i.cast<long>() - 1);
                if (k > 1) {
                    py::object grad = get(x, "grad"_n);
                    if (channels_at) grad = call(movedim, grad, *channels_at, own_channels);
                    grad = tarn::here("blur")(grad, "ks"_a = k, "sigma"_a = static_cast<double>(k) / 6);
                    if (channels_at) grad = call(movedim, grad, own_channels, *channels_at);
                    x.attr("grad") = grad;
                }
            }
            method(optimiser, "step"_n);

            // 9f. The finder sets the item's learning rate for the next step.
            if (find_lr) {
                lrs[ix] = method(rate_probes[ix], "update"_n, i - one, lrs[ix], losses);
                optimiser.attr("param_groups")[zero]["lr"] = py::object(lrs[ix]);
            }

            // 9g. The stored losses belong to the same step as the record.
            if (refresh_rule()) all_losses[ix] = detached_copy(losses);
        }

        // 10. Step logging: images on the first and every log_freq-th step but the
        //     last, plain records otherwise when the user asked for them.
        static_cast<void>(tarn::with(call(no_grad), [&](py::object&) {  // sets nothing read after it
            const bool image_step =
                (first_step || remainder(i, vision("log_freq"_n)).equal(zero)) && i.not_equal(vision("max_steps"_n));
            if (image_step) {
                py::object post_proc = call(post_processing, call(cat, all_inputs_a, zero));
                py::object post_proc_alpha_collapsed = post_proc;
                if (tarn::truthy(vision("use_alpha"_n))) {
                    post_proc_alpha_collapsed =
                        call(post_processing, call(transforms_a, call(cat, all_inputs_a, zero)));
                }
                logger.attr("verbose_log")(i, host(call(cat, all_logits, zero)), host(call(cat, all_probs, zero)),
                                           host(call(cat, all_losses, last_axis)), lrs,
                                           host(call(cat, all_transformed_inputs, zero)), host(post_proc),
                                           host(post_proc_alpha_collapsed), host(orig_logits), "final"_a = false);
            } else if (compare(get(get(config, "user_config"_n), "verbose"_n), zero, Py_GT)) {
                method(logger, "step_log"_n, i, host(call(cat, all_logits, zero)), host(call(cat, all_probs, zero)),
                       host(call(cat, all_losses, last_axis)), lrs);
            }
        }));
    }

    // 11. Closing journal call with the final records, at the last step number.
    static_cast<void>(tarn::with(no_grad(), [&](py::object&) {  // sets nothing read after it
        py::object post_proc = post_processing(cat(all_inputs_a, 0));
        py::object post_proc_alpha_collapsed = post_proc;
        if (tarn::truthy(vision("use_alpha"_n))) {
            post_proc_alpha_collapsed = post_processing(transforms_a(cat(all_inputs_a, 0)));
        }
        logger.attr("verbose_log")(i, host(cat(all_logits, 0)), host(cat(all_probs, 0)), host(cat(all_losses, -1)),
                                   lrs, host(cat(all_transformed_inputs, 0)), host(post_proc),
                                   host(post_proc_alpha_collapsed), host(orig_logits), "final"_a = true);
    }));

    // 12. Accelerator cache: at most one is released, mps first.
    if (tarn::truthy(torch.attr("backends").attr("mps").attr("is_available")())) {
        torch.attr("mps").attr("empty_cache")();
    } else if (tarn::truthy(torch.attr("cuda").attr("is_available")())) {
        torch.attr("cuda").attr("empty_cache")();
    }

    // 13. Result: the image channels of the best inputs, preprocessed, and their logits.
    py::object final_inputs = preprocessing(cat(all_inputs_a, 0)[channel_slice]);
    py::object final_logits = model(final_inputs);
    return py::make_tuple(host(final_inputs.attr("detach")()), host(final_logits.attr("detach")()), logger);
}

}  // namespace

TARN_MODULE(generation, m) {
    m.doc() = R"doc(Prototype generation, torch backend.

Entry point: `generator`, which optimises one trainable input per row of a target mask so
that a torch classifier's outputs for that row's classes rise under the caller's
objectives, transforms and preprocessing, keeps a best record per item, reports the run to
the run journal (`Logger`) and returns the best inputs with their logits. It reads
`config.user_config.device` and `config.user_config.verbose` and the run settings of
`config.vision_config` listed on `generator`. The module also carries every public name of
`tarn_ox.vision.objectives` and `tarn_ox.vision.transforms`.
)doc";

    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("Logger") = py::module_::import("tarn_ox.common_utils.journal").attr("Logger");
    m.attr("LRFinder") = py::module_::import("tarn_ox.common_utils.rate_probe").attr("LRFinder");
    tarn::star_import(m, "tarn_ox.vision.objectives");
    tarn::star_import(m, "tarn_ox.vision.transforms");
    tarn::star_import(m, "tarn_ox.common_utils");
    m.attr("log") = py::module_::import("tarn_ox.common_utils.console").attr("log");

    // The defaults are made once, here, and shared by every call.
    py::handle torch = tarn::import_cached("torch");
    py::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    py::object fn = tarn::def(m, "generator",
              {"config", "model", "target_mask", "input",
               {"objectives", default_objectives},
               {"objective_weights", py::none()},
               {"transforms", py::list()},
               {"preprocessing", torch.attr("nn").attr("Identity")()},
               {"post_processing", py::list()},
               {"optim", torch.attr("optim").attr("Adam")},
               {"alpha_mask", py::none()},
               {"alpha_slice", py::none()},
               {"channel_slice", py::none()},
               {"input_mask", py::none()},
               {"type", py::str("prototype")},
               {"base_classes", py::none()},
               {"base_class_ix", py::none()},
               {"logger", py::none()}},
              generator,
              (R"doc(Optimise one input per target row so that the model's outputs for the row's classes rise.

Each item gets its own trainable tensor (a batch axis of length 1) and its own optimiser.
On every step, for every item: the item (joined behind its fixed image channels in
alpha-only runs) goes through `transforms`, `preprocessing` and the model; the best record
is refreshed; the objectives are called by keyword (`input`, `all_inputs`, `orig_logits`,
`all_logits`, `logits`, `target_mask`, `alpha_mask`, `alpha`), weighted and summed; the
gradient is masked and blurred as configured and the optimiser steps. The journal logs
images on step 1 and every `log_freq` steps (and once more at the end) and plain step
records otherwise when the user's verbosity is above 0. Prototype and baseline runs use
`lr`, the learning-rate finder and the gradient blur; other run types use `isolation_lr`
and neither.

Args:
    config: the run configuration. Read: `config.user_config.device` (torch device
        name), `config.user_config.verbose`; from `config.vision_config`: `channel_ix`
        (channel axis of a batched input: 1 or -3 for torch, 3 or -1 for a model that
        takes channels last; a value is read as the number it equals: 3.0 and
        np.array(3.0) as 3, True as 1, False as 0; a four-axis batch holds its channels at
        no other axis, so the blur, the package's transforms, alpha-only items and the
        journal take no other number), `alpha_only`, `lr` and `isolation_lr` (0 or more),
        `find_lr_steps`, `min_lr` and `max_lr` (above 0), `find_lr_windows` (1 to
        `find_lr_steps`), `stop_lr_early`, `mode` (not "tf" when the finder is on),
        `use_blur` (the gradient blur, which acts on height and width wherever
        `channel_ix` puts the channels), `input_dim` (image size: height and width, alone
        or with the channel count first or last, or the batch's whole shape, whose batch
        size is not read; its largest entry scales the blur's kernels), `blur_max`,
        `blur_min`, `max_steps` (an integer from 1), `logit_clamp`, `always_update`,
        `objective_weight`, `log_freq` (not 0 when `max_steps` is 2 or more),
        `use_alpha`; the journal reads more (see `Logger`). Only what the run will read,
        at its verbosity and run type, must be there.
    model: the classifier, a torch module; called on a preprocessed batch it returns
        logits of shape (batch, C), or (batch, C, H, W) for spatial outputs (reduced by
        their maximum over the spatial axes). Moved to the device and set to eval mode.
    target_mask: shape (N, C): one row per item, one 0/1 entry per model output (an array
        or anything `torch.Tensor` accepts).
    input: the starting images, batch first with channels at axis 1, shape (N, channels,
        height, width) (or where `channel_ix` puts them), one item per target-mask row,
        finite values only (an array or tensor; copied).
    objectives: a non-empty list of objective functions, each returning one loss per row
        (default: a list holding `logit_objective`).
    objective_weights: one weight per objective, or one for them all (a single number, or
        a list, array or tensor of one), or None for all ones.
    transforms: transforms applied in order to each item before the preprocessing on
        every step (default: none): a list or another sequence, taken as given, or any
        iterable (an iterator, a generator), read once into a list before the journal
        reads their names. The package's own (`random_transform`, `roll`,
        `random_crop`, `img_normalise` of `tarn_ox.vision.transforms`, so the
        `get_transforms` presets) act on height and width wherever `channel_ix` puts
        the channels: where it names another axis than 1, each runs with the item's
        channels moved to axis 1 and back, in a list of the generator's own (the given
        list is not changed). A transform of the caller's own gets the item as it is.
    preprocessing: callable applied after the transforms and before the model (default:
        one shared `torch.nn.Identity()`).
    post_processing: callables applied in order to the best inputs for the journal's
        images (default: none).
    optim: optimiser class, built once per item with `[item]` and `lr=` (default
        `torch.optim.Adam`).
    alpha_mask: handed to every objective as `alpha_mask`, or None.
    alpha_slice: index object selecting the alpha channel of a batched input, keeping
        the channel axis (e.g. `np.s_[:, 3:4]`).
    channel_slice: index object selecting the image channels of a batched input (e.g.
        `np.s_[:, :3]`); None adds a leading axis instead of selecting.
    input_mask: multiplies each item's gradient; kept only when its shape equals that of
        one input item with its batch axis, (1, channels, height, width).
    type: the run type: "prototype" (default), "baseline", "isolation",
        "sample_isolation" or other text.
    base_classes: handed to the journal (isolation runs).
    base_class_ix: handed to the journal (isolation runs).
    logger: a `Logger` to re-target with `update`, or None to build one.

)doc" + std::string(tarn::docs::generator_returns) + R"doc(
Raises:
)doc" + std::string(tarn::arg_checks::generator_refusals) + R"doc(
        Errors of the model, objectives, transforms, journal or torch reach the caller
        unchanged.
)doc")
                  .c_str());
    tarn::word_arity_by_count(fn);
}
