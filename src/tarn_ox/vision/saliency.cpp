// Isolation by hierarchical perturbation, torch backend.
//
// `hierarchical_perturbation` finds, for one input image and every target row of a
// target mask, the regions whose replacement by a substrate (noise, a blurred copy or
// zeros) lowers the model's score for that row's class. It works depth by depth over
// ever finer square grids: every window of two by two cells is scored against the
// saliency found so far, the windows that reach the depth's threshold are perturbed and
// scored by the model, and each drop is spread over its window into the row's map.
// After each depth the input is blended toward the substrate where the map is low and
// handed, with the map as an extra channel, to the run journal.
//
// The window scan is done in C++ over plain buffers (tarn/window_scan.hpp, shared with
// the tensorflow twin); everything else goes through torch.
#include <tarn/arg_checks.hpp>
#include <tarn/core.hpp>
#include <tarn/shared_docs.hpp>
#include <tarn/window_scan.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;


// =====================================================================================
// torch backend
// =====================================================================================
namespace {

namespace scan = tarn::window_scan;
using tarn::all;
using tarn::call;
using tarn::get;
using tarn::item;
using tarn::method;

// A tensor on the host, detached, as a numpy array.
py::object host(py::handle tensor) { return method(method(method(tensor, "detach"_n), "cpu"_n), "numpy"_n); }

// The values of a tensor, flattened, as doubles.
std::vector<double> values_of(py::handle tensor) {
    std::vector<double> out;
    py::object flat = method(method(method(tensor, "reshape"_n, -1), "cpu"_n), "tolist"_n);
    for (py::handle v : flat) out.push_back(py::cast<double>(v));
    return out;
}

// x[:, :, top:bottom, left:right]
py::tuple rect_index(const scan::Rect& r) {
    return py::make_tuple(all(), all(), py::slice(r.top, r.bottom, 1), py::slice(r.left, r.right, 1));
}

// x[:, :, y1:y2, x1:x2] on the cell grid
py::tuple cell_index(const scan::Window& w) {
    return py::make_tuple(all(), all(), py::slice(w.y1, w.y2, 1), py::slice(w.x1, w.x2, 1));
}

// (x - min) / range, the range bounded below by 1e-4.
py::object normalise(const tarn::Args& a) {
    py::object x = a["x"];
    py::object m = method(x, "min"_n);
    py::object d = method(x, "max"_n) - m;
    if (tarn::compare(d, py::float_(1e-4), Py_LT)) d = py::float_(1e-4);
    return (x - m) / d;
}

// torch's interpolate scales window masks with corner alignment, which on images it takes
// in these modes.
const char* const interpolation = "torch's interpolate with align_corners=True";
const std::vector<const char*> interp_modes{"bilinear", "bicubic"};

// The values one depth hands to the journal and, for the last completed depth, back to
// the caller.
struct DepthResult {
    py::object step, logits, probs, input_c, input_a, n_input;
};

py::object hierarchical_perturbation(const tarn::Args& a) {
    py::object config = a["config"];
    py::object model = a["model"];
    py::object target_mask = a["target_mask"];
    py::object input = a["input"];
    py::object type = a["type"];
    py::object base_classes = a["base_classes"];
    py::object substrate = a["substrate"];
    py::object threshold_mode = a["threshold_mode"];
    py::object interp_mode = a["interp_mode"];
    py::object max_depth_given = a["max_depth"];
    py::object logger = a["logger"];

    py::object torch = tarn::here("torch");
    py::object np = tarn::here("np");
    py::object interpolate = get(tarn::here("F"), "interpolate"_n);
    py::object normalise_each = tarn::here("normalise_each");

    // 0. What the journal reads first: the target mask's rows and its own settings. A mask
    //    tensor of any type and device is read through its comparison with 1.
    py::object tensor_type = get(torch, "Tensor"_n);
    py::object mask_values = target_mask;
    if (tarn::isinstance(target_mask, tensor_type)) {
        mask_values = host(tarn::rich_compare(target_mask, py::int_(1), Py_EQ));
    }
    tarn::arg_checks::check_target_mask("hierarchical_perturbation", mask_values, "target");
    tarn::arg_checks::check_journal_settings("hierarchical_perturbation", config, logger, target_mask,
                                             base_classes);

    // 1. Journal: no objectives, one identity transform. The base-class index is 0, but
    //    for a sample isolation without base classes, whose files the journal names by
    //    this value: there it is the run's own sample number, unique within the process,
    //    so no run's files replace another's (a refused call gives its number back).
    py::list objectives;
    py::list transforms = tarn::list_of(call(get(get(torch, "nn"_n), "Identity"_n)));
    py::int_ base_class_ix(0);
    std::optional<tarn::SampleNumber> sample;
    if (base_classes.is_none() && tarn::equals(type, py::str("sample_isolation"))) {
        base_class_ix = py::int_(sample.emplace().value());
    }
    if (logger.is_none()) {
        logger = call(tarn::here("Logger"), config, target_mask, objectives, transforms, base_classes, base_class_ix,
                      type);
    } else {
        method(logger, "update"_n, config, target_mask, objectives, transforms, base_classes, base_class_ix, type);
    }

    // 1b. Arguments and settings: mistakes they show on their own, or with the journal,
    //     are refused before any model call.
    const tarn::arg_checks::Isolation backend{interpolation, interp_modes, tensor_type, /*sliced_substrate=*/true,
                                              /*reads_device=*/true};
    const tarn::arg_checks::TargetClasses target_classes = tarn::arg_checks::check_isolation_arguments(
        config, logger, mask_values, input, substrate, interp_mode, max_depth_given, backend);

    // 2. Device, input, model and the class of each target row (its one position equal
    //    to 1, as the checks found it), as a list of one for each row.
    py::object device = get(config, "device"_n);
    py::object dtype = call(get(torch, "get_default_dtype"_n));
    input = method(get(torch, "as_tensor"_n)(input, "dtype"_a = dtype), "to"_n, device);
    tarn::arg_checks::check_finite("hierarchical_perturbation", "input", input, call(get(torch, "sum"_n), input), [&] {
        return tarn::truthy(method(call(get(torch, "isfinite"_n), input), "all"_n));
    });
    method(model, "to"_n, device);
    method(model, "eval"_n);
    py::list class_ix;
    for (long k : target_classes) class_ix.append(tarn::list_of(k));
    const long num_classes = static_cast<long>(py::len(class_ix));
    const py::tuple pick_classes = py::make_tuple(all(), class_ix);
    const bool mean_mode = tarn::equals(threshold_mode, py::str("mean"));
    const bool var_mode = tarn::equals(threshold_mode, py::str("var"));

    DepthResult last;
    bool completed = false;
    // The blend and its logits as last assigned, which the return reads: when the manager
    // suppresses an error they may be a depth's own, an earlier depth's, or unset.
    py::object input_c, logits;
    py::object no_grad = call(get(torch, "no_grad"_n));
    static_cast<void>(tarn::with(no_grad, [&](py::object&) {
        // 3. Grid and number of depths.
        const std::vector<py::object> shape = tarn::unpack(get(input, "shape"_n), 4);
        const long input_y_dim = py::cast<long>(shape[2]);
        const long input_x_dim = py::cast<long>(shape[3]);
        const long dim = std::min(input_x_dim, input_y_dim);
        long depth = 0;
        const scan::Grid grid = scan::grid_for(dim);
        long num_cells = grid.num_cells;
        const long max_depth = scan::resolve_max_depth(max_depth_given, grid.base_max_depth);
        const std::string why = scan::no_depth_reason(input_y_dim, input_x_dim, dim, max_depth_given, max_depth,
                                                grid.base_max_depth, num_classes, var_mode);
        if (!why.empty()) scan::no_completed_depth(why, input);

        // 4. Unperturbed scores (every row's class must be among them) and the accumulators.
        py::object starting = tarn::arg_checks::starting_scores(model, input);
        tarn::arg_checks::check_isolation_outputs(target_classes, starting, get(torch, "is_tensor"_n));
        if (sample) sample->keep();  // the call is accepted
        py::object output = item(starting, pick_classes);
        py::object zeros = get(torch, "zeros"_n);
        py::object saliency = zeros(py::make_tuple(num_classes, 1, input_y_dim, input_x_dim), "device"_a = device);
        py::object depth_saliency =
            zeros(py::make_tuple(max_depth + 1, num_classes, 1, input_y_dim, input_x_dim), "device"_a = device);

        // 5. Substrate.
        std::vector<long> extents;
        for (py::handle extent : shape) extents.push_back(py::cast<long>(extent));
        const long k_size = scan::blur_kernel_side(extents);
        if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("blur"))) {
            substrate = method(call(tarn::here("gaussian_blur"), method(input, "clone"_n),
                                    py::make_tuple(k_size, k_size)),
                               "to"_n, device);
        }
        if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("noise"))) {
            substrate = call(get(torch, "rand_like"_n), input);
        }
        if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("fade"))) {
            substrate = call(get(torch, "zeros_like"_n), input);
        }

        static py::handle interpolate_keywords =
            tarn::leak(py::make_tuple("input"_n, "size"_n, "mode"_n, "align_corners"_n));
        const py::tuple image_size = py::make_tuple(input_y_dim, input_x_dim);
        const py::tuple image_axes = py::make_tuple(2, 3);
        py::object amin = get(torch, "amin"_n), amax = get(torch, "amax"_n), var = get(torch, "var"_n);
        py::object clamp = get(torch, "clamp"_n), ones = get(torch, "ones"_n);
        py::list lrs;
        for (long k = 0; k < num_classes; ++k) lrs.append(py::float_(0.0));

        // 6. The depth loop.
        while (depth < max_depth) {
            num_cells *= 2;
            depth += 1;

            // 7. Threshold of the depth, from the maps of the earlier depths.
            py::object threshold;
            if (mean_mode) {
                threshold = method(saliency, "mean"_n, image_axes);
            } else {
                py::object low = call(amin, saliency, image_axes);
                py::object high = call(amax, saliency, image_axes);
                threshold = low + (high - low) / py::int_(2);
            }
            if (var_mode) threshold = -call(var, threshold);
            std::vector<double> thresholds = values_of(threshold);

            // 8-10. Window scan and selection. A window's score, as a tensor formula: its
            //       mask on the cell grid scaled to the image, times the map; per row the
            //       largest value clipped below at 0, or in "var" mode minus the variance
            //       of the rows' largest values.
            const long y_cell_dim = input_y_dim / num_cells;
            const long x_cell_dim = input_x_dim / num_cells;
            const py::tuple grid_shape = py::make_tuple(num_classes, 1, num_cells, num_cells);
            scan::ExactScores exact = [&](const scan::Window& w) {
                py::object mask = zeros(grid_shape, "device"_a = device);
                mask[cell_index(w)] = py::float_(1.0);
                py::object local = tarn::call_keywords(interpolate, interpolate_keywords, mask, image_size,
                                                       interp_mode, py::bool_(true)) *
                                   saliency;
                if (var_mode) {
                    local = -call(var, call(amax, local, image_axes));
                } else {
                    local = call(amax, clamp(local, "min"_a = 0), image_axes);
                }
                return values_of(local);
            };
            // The map and each axis's interpolation weights (the scaled identity of the
            // cell grid), read once into host buffers.
            auto weights = [&](long pixels_along) {
                py::object eye = method(call(get(torch, "eye"_n), num_cells), "reshape"_n, 1, num_cells, num_cells, 1);
                py::object scaled = tarn::call_keywords(interpolate, interpolate_keywords, eye,
                                                        py::make_tuple(pixels_along, 1), interp_mode, py::bool_(true));
                return py::array(call(get(np, "ascontiguousarray"_n), host(method(scaled, "reshape"_n, num_cells,
                                                                                  pixels_along))));
            };
            py::array map_host(call(get(np, "ascontiguousarray"_n), host(saliency)));
            if (thresholds.size() != static_cast<std::size_t>(var_mode ? 1 : num_classes)) {
                throw py::value_error("the threshold has " + std::to_string(thresholds.size()) +
                                      " values for " + std::to_string(num_classes) + " target rows");
            }
            // The buffers are read only as blocks of the map's float type in C order and of
            // their expected shapes; anything else (a rebound module name can hand back any
            // array) leaves every window to the tensor formula.
            const scan::DepthBars bars{tarn::here("tqdm"), depth, max_depth};  // this depth's two bars
            const std::vector<scan::Window> selected =
                scan::scan_depth(bars, map_host, weights, /*doubles=*/true, num_classes, input_y_dim, input_x_dim,
                                 num_cells, thresholds, scan::Rule{var_mode, 1}, exact);

            // 11. A depth that selects nothing ends the loop; nothing of it is kept.
            const long num_masks = static_cast<long>(selected.size());
            if (num_masks == 0) break;

            // 12. Evaluation, from the last selected window back to the first. Each
            //     window's perturbed copy is built when it is evaluated and dropped
            //     right after the model call: one copy at a time.
            py::object entry = item(depth_saliency, depth);
            long remaining = num_masks;
            py::object bar = bars(py::module_::import("builtins").attr("range")(num_masks), "windows");
            for (py::handle tick : bar) {
                (void)tick;
                if (remaining == 0) throw py::index_error("pop from empty list");
                const scan::Window& w = selected[static_cast<std::size_t>(--remaining)];

                // The drop of each row's score when the window is replaced by the
                // substrate, clipped below at 0 (the perturbed copy lives for this call only).
                py::object scores;
                {
                    const py::tuple where = rect_index(scan::pixel_rect(w, y_cell_dim, x_cell_dim));
                    py::object subs_in = method(input, "clone"_n);
                    subs_in[where] = item(substrate, where);
                    scores = item(call(model, subs_in), pick_classes);
                }
                py::object perturbed_outputs = clamp(output - scores, "min"_a = 0);

                // A window that moves no selecting row's score adds exactly 0 everywhere:
                // its contribution is skipped, the maps keep the same values.
                if (scan::adds_nothing(values_of(perturbed_outputs), w.rows)) continue;

                // The window's weight over the image: its inverse mask |mask - 1| on the
                // cell grid, scaled to the image, minus 1, absolute.
                py::object masks = ones(grid_shape, "device"_a = device);
                masks[cell_index(w)] = py::float_(0.0);
                masks = tarn::call_keywords(interpolate, interpolate_keywords, masks, image_size, interp_mode,
                                            py::bool_(true));

                // The drop spread over the window, for the rows that selected it.
                py::list flags;
                for (unsigned char f : w.rows) flags.append(py::int_(f));
                py::object class_mask = get(torch, "tensor"_n)(flags, "device"_a = device);
                py::object sal = method(perturbed_outputs, "reshape"_n, num_classes, 1, 1, 1) *
                                 method(method(masks, "sub_"_n, 1), "abs_"_n) *
                                 method(class_mask, "reshape"_n, static_cast<long>(w.rows.size()), 1, 1, 1);

                // Accumulated into the running map and the depth's own entry.
                method(saliency, "add_"_n, sal);
                method(entry, "add_"_n, sal);
            }
            if (remaining != 0) throw py::value_error("the progress bar stopped before every window was evaluated");

            // 13. Blending.
            DepthResult now;
            py::object n_saliency =
                call(normalise_each, get(torch, "prod"_n)(depth_saliency + py::int_(1), "dim"_a = 0));
            now.n_input = method(call(normalise_each, input), "repeat"_n, num_classes, 1, 1, 1);
            now.input_a = get(torch, "cat"_n)(tarn::list_of(now.n_input, n_saliency), "dim"_a = 1);
            input_c = now.input_c = now.n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
            logits = now.logits = call(model, now.input_c);
            now.probs = call(get(torch, "softmax"_n), now.logits, -1);

            // 14. Journal after the depth; the last depth is logged by the closing call.
            py::object ratio = py::float_(static_cast<double>(depth) / static_cast<double>(max_depth));
            now.step = py::int_(ratio * get(config, "max_steps"_n));
            last = std::move(now);
            completed = true;
            if (depth != max_depth) {
                const tarn::ChannelsFirstPictures pictures;  // the images are (C, H, W), whatever channel_ix says
                get(logger, "verbose_log"_n)(last.step, host(last.logits), host(last.probs), py::none(), lrs,
                                             host(last.input_c), host(last.input_a), host(last.n_input), py::none(),
                                             "final"_a = false);
            }
        }

        // 15. Closing journal call with the last completed depth's values.
        if (!completed) {
            scan::no_completed_depth("no window reached the threshold at depth " + std::to_string(depth) +
                                         " (every score or threshold is undefined)",
                                     input);
        }
        const tarn::ChannelsFirstPictures pictures;  // the images are (C, H, W), whatever channel_ix says
        get(logger, "verbose_log"_n)(last.step, host(last.logits), host(last.probs), py::none(), lrs,
                                     host(last.input_c), host(last.input_a), host(last.n_input), py::none(),
                                     "final"_a = true);
    }));

    py::object image = method(tarn::bound(input_c, "input_c"), "detach"_n);
    return py::make_tuple(image, method(tarn::bound(logits, "logits"), "detach"_n), logger);
}

const char* const module_doc =
    "Isolation by hierarchical perturbation, torch backend.\n"
    "\n"
    "hierarchical_perturbation(config, model, target_mask, input, ...) maps, for every target row,\n"
    "the regions of one image whose replacement by a substrate lowers the model's score for the\n"
    "row's class, and blends the image toward the substrate where that map is low.\n"
    "normalise(x) scales a tensor into the range 0 to 1.";

const char* const normalise_doc =
    "Scale x into [0, 1]: (x - min(x)) / range, the range bounded below by 1e-4.\n"
    "\n"
    "Args:\n"
    "    x: a tensor (or array) of any shape; min and range are taken over all its values.\n"
    "\n"
    "Returns a new tensor of x's shape; a constant x gives zeros.";

const char* const hierarchical_perturbation_doc_head =
    "Map the regions of one image that each target's score depends on, by hierarchical perturbation.\n"
    "\n"
    "Depth by depth over ever finer square grids of cells (the grid doubles each depth), every\n"
    "window of two by two cells is scored against the saliency of the earlier depths; the windows\n"
    "that reach the depth's threshold are replaced by the substrate one at a time and scored by\n"
    "the model, and each row's drop in score is spread over the window into the row's map. After\n"
    "each depth the image is blended toward the substrate where the map is low, scored, and sent to\n"
    "the run journal. Gradient tracking is off from the grid set-up until the closing journal call.\n"
    "\n"
    "Args:\n"
    "    config: the run configuration. Reads config.device (device of the model and every tensor)\n"
    "        and config.max_steps (scale of the journal's step numbers: depth d of D logs step\n"
    "        int(d / D * max_steps)); the journal reads config.user_config and config.vision_config\n"
    "        (but channel_ix: the images it receives are channels first, and it writes them so).\n"
    "    model: torch module mapping images (batch, channels, H, W) to class scores (batch, classes).\n"
    "        Moved to config.device and switched to eval mode in place.\n"
    "    target_mask: one row per target, one 0/1 entry per model class, exactly one 1 per row (the\n"
    "        target's class, one of the model's outputs); numpy array, nested list or tensor (of any\n"
    "        number type, on any device).\n"
    "    input: the image as a batch of one, (1, channels, H, W), channels first, array or tensor of\n"
    "        finite values; converted to the default float type. Its smaller side must be at least 4\n"
    "        pixels.\n"
    "    post_processing: accepted and not read (default: a shared torch.nn.Identity).\n"
;

// After the type and base classes, which the twins describe alike.
const char* const hierarchical_perturbation_doc_tail =
    "    substrate: what replaces a window's pixels: \"noise\" (uniform [0, 1)), \"blur\" (Gaussian\n"
    "        blur of the input, kernel side int(sqrt(largest extent)) made odd, reflected at the\n"
    "        edges: both image sides must exceed half the kernel side), \"fade\" (zeros), or a torch\n"
    "        tensor of the input's shape, used as it is (not moved, not scaled; its batch and channel\n"
    "        axes may be 1, one substrate for every channel).\n"
    "    threshold_mode: \"mean\" (per-row mean of the map), \"var\" (one decision for all rows: minus\n"
    "        the unbiased variance over the rows; needs at least two rows), anything else the\n"
    "        per-row mid-range (min + (max - min) / 2).\n"
    "    interp_mode: interpolation mode that scales window masks from the cell grid to the image,\n"
    "        always with corner alignment: \"bilinear\" or \"bicubic\", the modes in which torch's\n"
    "        interpolate aligns corners on images.\n"
    "    max_depth: number of depths, an integer; -1 (default) or more than the image allows means\n"
    "        all it allows.\n"
    "    logger: a journal Logger to re-target with update() and reuse; None builds a new one.\n"
    "\n"
    "Returns:\n"
    "    (input_c, logits, logger): the blended images of the last completed depth (C, channels,\n"
    "    H, W) and their scores (C, classes), detached on config.device, and the journal.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a target mask that is no array, tensor or nested list (text, bytes or a mapping),\n"
    "        or a config.user_config.verbose that is no number, before the journal reads them; an\n"
    "        input of no such kind, a config.max_steps that is no number, a\n"
    "        substrate that is neither text nor a torch tensor (a numpy array included), an\n"
    "        interp_mode that is not text, or a max_depth that is no integer (before any model\n"
    "        call); a model that returns anything but one tensor (right after its first call).\n"
    "    IndexError: a target row whose class config.vision_config.class_list has no label for,\n"
    "        before the journal, which labels every row's class as it is built or re-targeted.\n"
    "    AttributeError: a setting the run will read missing from the configuration, named with\n"
    "        where it belongs: before the journal, what the package's journal reads as it is built\n"
    "        or re-targeted (config.user_config.verbose, tarn_logging, tarn_api_key, ...,\n"
    "        config.vision_config.class_list); then config.device, config.max_steps, and from\n"
    "        journal level 1 on config.vision_config.use_alpha\n"
    "        (before any model call). An AttributeError that a setting's own getter raises passes\n"
    "        unchanged.\n"
    "    ValueError: an argument outside its limits, with its name, what was given and what is\n"
    "        expected: a target mask without two axes (before the journal); an input that is not one\n"
    "        image (not four axes, a batch of more than one) or that holds NaN or infinite values, a\n"
    "        target row without exactly one 1, a substrate text other than the three, a \"blur\"\n"
    "        kernel too large for the image, a substrate tensor that does not fit the image (another\n"
    "        height, width or number of axes, more than one image, or other channels than the\n"
    "        image's or one), or an interp_mode other than the two (all before any model call);\n"
    "        starting scores of another shape than (1, classes), trailing axes of one included (the\n"
    "        message says to flatten them), or a row whose class the model does not score (right\n"
    "        after the starting scores). Also when no depth can complete (smaller side below 4\n"
    "        pixels, max_depth resolving to fewer than 1 depth, no target row, or \"var\" mode with\n"
    "        one target row). The journal has been built or\n"
    "        re-targeted by then, but for the target mask's checks.\n"
    "    Errors of the model, of torch and of the journal reach the caller unchanged. The layout of\n"
    "    an image is not guessed from its extents; but when the input reads as channels last\n"
    "    ((1, H, W, C), C from 1 to 4, H and W above 4), the model's error (any Exception of its\n"
    "    first call) and the refusals that no depth can complete or that the \"blur\" kernel is too\n"
    "    large carry a note that names the shape given and the axis to move.";

}  // namespace

TARN_MODULE(saliency, m) {
    m.doc() = module_doc;
    m.attr("np") = py::module_::import("numpy");
    m.attr("torch") = py::module_::import("torch");
    m.attr("F") = py::module_::import("torch.nn.functional");
    m.attr("gaussian_blur") = py::module_::import("torchvision.transforms.functional").attr("gaussian_blur");
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("Logger") = py::module_::import("tarn_ox.common_utils.journal").attr("Logger");
    m.attr("normalise_each") = py::module_::import("tarn_ox.vision.transforms").attr("normalise_each");

    tarn::def(m, "normalise", {"x"}, normalise, normalise_doc);

    // The defaults are made once, here, and shared by every call.
    py::object identity = m.attr("torch").attr("nn").attr("Identity")();
    py::object fn = tarn::def(m, "hierarchical_perturbation",
                              {"config", "model", "target_mask", "input",
                               {"post_processing", identity},
                               {"type", py::str("feature_isolation")},
                               {"base_classes", py::none()},
                               {"substrate", py::str("noise")},
                               {"threshold_mode", py::str("mid-range")},
                               {"interp_mode", py::str("bilinear")},
                               {"max_depth", py::int_(-1)},
                               {"logger", py::none()}},
                              hierarchical_perturbation,
                              (std::string(hierarchical_perturbation_doc_head) + tarn::docs::isolation_type +
                               hierarchical_perturbation_doc_tail)
                                  .c_str());
    tarn::word_arity_by_count(fn);
}
