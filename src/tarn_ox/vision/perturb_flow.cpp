// Isolation by hierarchical perturbation, tensorflow backend.
//
// `hierarchical_perturbation` finds, for one input image (batch, channels, height,
// width) and every target row of a target mask, the regions whose replacement by a
// substrate (noise, a blurred copy or zeros) lowers the model's score for that row's
// class. It works depth by depth over ever finer square grids: every window of two by
// two cells is scored against the saliency found so far, the windows that reach the
// depth's threshold are perturbed and scored by the model, and each drop is spread over
// its window into the row's map. After each depth the input is blended toward the
// substrate where the map is low and handed, with the map as an extra channel, to the
// run journal. Results come back as numpy arrays.
//
// The window scan is done in C++ over plain buffers (tarn/window_scan.hpp, shared with
// the torch twin); everything else goes through tensorflow.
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

namespace {

namespace scan = tarn::window_scan;
using tarn::all;
using tarn::call;
using tarn::get;
using tarn::item;
using tarn::method;

// A tensor as a numpy array.
py::object host(py::handle tensor) { return method(tensor, "numpy"_n); }

// The values of a tensor, flattened, as doubles.
std::vector<double> values_of(py::handle tensor) {
    std::vector<double> out;
    py::object flat = method(method(host(tensor), "reshape"_n, -1), "tolist"_n);
    for (py::handle v : flat) out.push_back(py::cast<double>(v));
    return out;
}

// (x - min) / range, the range bounded below by 1e-4.
py::object normalise(const tarn::Args& a) {
    py::object tf = tarn::here("tf");
    py::object x = a["x"];
    py::object m = call(get(tf, "reduce_min"_n), x);
    py::object d = call(get(tf, "maximum"_n), call(get(tf, "reduce_max"_n), x) - m, py::float_(1e-4));
    return (x - m) / d;
}

// The methods of tensorflow's image resize, each of which scales window masks.
const char* const interpolation = "tf.image.resize";
const std::vector<const char*> interp_modes{"bilinear", "nearest", "bicubic", "area",
                                            "lanczos3", "lanczos5", "gaussian", "mitchellcubic"};

// The values one depth hands to the journal and, for the last completed depth, back to
// the caller.
struct DepthResult {
    py::object step, logits, probs, input_c, input_a, n_input;
};

// A (rows, 1, cells, cells) float32 grid holding `inside` on the window's cells and
// `outside` elsewhere.
py::array_t<float> cell_grid(long rows, long cells, const scan::Window& w, float inside, float outside) {
    py::array_t<float> grid({rows, 1L, cells, cells});
    float* data = grid.mutable_data();
    for (long r = 0; r < rows; ++r) {
        for (long i = 0; i < cells; ++i) {
            for (long j = 0; j < cells; ++j) {
                const bool in = i >= w.y1 && i < w.y2 && j >= w.x1 && j < w.x2;
                data[((r * cells) + i) * cells + j] = in ? inside : outside;
            }
        }
    }
    return grid;
}

// A (1, 1, height, width) boolean image, true on the window's pixel rectangle.
py::array_t<bool> pixel_region(long height, long width, const scan::Rect& r) {
    py::array_t<bool> region({1L, 1L, height, width});
    bool* data = region.mutable_data();
    for (long i = 0; i < height; ++i) {
        for (long j = 0; j < width; ++j) data[i * width + j] = i >= r.top && i < r.bottom && j >= r.left && j < r.right;
    }
    return region;
}

// The blur substrate: every sample and channel of a (batch, channels, height, width)
// image blurred on its own by a k x k Gaussian with torchvision's default standard
// deviation for that side, 0.3 * ((k - 1) * 0.5 - 1) + 0.8, the image extended at its
// edges by reflection.
py::object blurred_substrate(const py::object& image, long k) {
    py::object tf = tarn::here("tf");
    const double sigma = 0.3 * ((static_cast<double>(k) - 1) * 0.5 - 1) + 0.8;
    py::array_t<float> kernel({k, k, 1L, 1L});
    {
        std::vector<double> line(static_cast<std::size_t>(k));
        double total = 0;
        for (long i = 0; i < k; ++i) {
            const double x = -0.5 * static_cast<double>(k - 1) + static_cast<double>(i);
            line[i] = std::exp(-0.5 * (x / sigma) * (x / sigma));
            total += line[i];
        }
        for (auto& v : line) v /= total;
        float* data = kernel.mutable_data();
        for (long i = 0; i < k; ++i) {
            for (long j = 0; j < k; ++j) data[i * k + j] = static_cast<float>(line[i]) * static_cast<float>(line[j]);
        }
    }
    // One plane per sample and channel, channels last for the convolution.
    py::object shape = call(get(tf, "shape"_n), image);
    py::object planes = call(get(tf, "reshape"_n), image,
                             tarn::list_of(-1, item(shape, py::int_(2)), item(shape, py::int_(3)), 1));
    const long half = k / 2;
    py::object padded = get(tf, "pad"_n)(planes, tarn::list_of(tarn::list_of(0, 0), tarn::list_of(half, half),
                                                              tarn::list_of(half, half), tarn::list_of(0, 0)),
                                         "mode"_a = "REFLECT");
    py::object blurred = get(get(tf, "nn"_n), "conv2d"_n)(padded, call(get(tf, "convert_to_tensor"_n), kernel),
                                                        "strides"_a = 1, "padding"_a = "VALID");
    return call(get(tf, "reshape"_n), blurred, shape);
}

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

    py::object tf = tarn::here("tf");
    py::object np = tarn::here("np");
    py::object normalise_each = tarn::here("normalise_each");
    py::object float32 = get(tf, "float32"_n);

    // 0. What the journal reads first: the target mask's rows and its own settings.
    tarn::arg_checks::check_target_mask("hierarchical_perturbation", target_mask, "target");
    tarn::arg_checks::check_journal_settings("hierarchical_perturbation", config, logger, target_mask,
                                             base_classes);

    // 1. Journal: no objectives, one identity transform. The base-class index is 0, but
    //    for a sample isolation without base classes, whose files the journal names by
    //    this value: there it is the run's own sample number, unique within the process,
    //    so no run's files replace another's (a refused call gives its number back).
    py::list objectives;
    py::list transforms = tarn::list_of(get(tf, "identity"_n));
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
    //     are refused before any model call. A substrate is anything tensorflow converts.
    const tarn::arg_checks::Isolation backend{interpolation, interp_modes, py::none(), /*sliced_substrate=*/false,
                                              /*reads_device=*/false};
    const tarn::arg_checks::TargetClasses target_classes = tarn::arg_checks::check_isolation_arguments(
        config, logger, target_mask, input, substrate, interp_mode, max_depth_given, backend);

    // 2. Input, model and the class of each target row (its one position equal to 1, as
    //    the checks found it), as a list of one for each row.
    input = get(tf, "convert_to_tensor"_n)(input, "dtype"_a = float32);
    tarn::arg_checks::check_finite(
        "hierarchical_perturbation", "input", input, call(get(tf, "reduce_sum"_n), input), [&] {
            return tarn::truthy(call(get(tf, "reduce_all"_n), call(get(get(tf, "math"_n), "is_finite"_n), input)));
        });
    model.attr("trainable") = false;
    py::list class_ix;
    for (long k : target_classes) class_ix.append(tarn::list_of(k));
    const long num_classes = static_cast<long>(py::len(class_ix));
    const bool mean_mode = tarn::equals(threshold_mode, py::str("mean"));
    const bool var_mode = tarn::equals(threshold_mode, py::str("var"));

    // The scores of `images` for each row's classes: (batch, C, classes per row).
    py::object gather = get(tf, "gather"_n), stack = get(tf, "stack"_n);
    auto pick_classes = [&](const py::object& scores) {
        py::list columns;
        for (py::handle ix : class_ix) columns.append(gather(scores, ix, "axis"_a = 1));
        return stack(columns, "axis"_a = 1);
    };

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
                                                  grid.base_max_depth, num_classes, false);
    if (!why.empty()) scan::no_completed_depth(why, input);

    // 4. Unperturbed scores (every row's class must be among them) and the accumulators.
    py::object starting = tarn::arg_checks::starting_scores(model, input);
    tarn::arg_checks::check_isolation_outputs(target_classes, starting, get(tf, "is_tensor"_n));
    if (sample) sample->keep();  // the call is accepted
    py::object output = pick_classes(starting);
    py::object zeros = get(tf, "zeros"_n);
    py::object saliency = zeros(py::make_tuple(num_classes, 1, input_y_dim, input_x_dim), "dtype"_a = float32);
    py::object depth_saliency =
        zeros(py::make_tuple(max_depth + 1, num_classes, 1, input_y_dim, input_x_dim), "dtype"_a = float32);

    // 5. Substrate.
    std::vector<long> extents;
    for (py::handle extent : shape) extents.push_back(py::cast<long>(extent));
    const long k_size = scan::blur_kernel_side(extents);
    if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("blur"))) {
        substrate = blurred_substrate(input, k_size);
    }
    if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("noise"))) {
        substrate = get(get(tf, "random"_n), "uniform"_n)(call(get(tf, "shape"_n), input), "dtype"_a = float32);
    }
    if (py::isinstance<py::str>(substrate) && tarn::equals(substrate, py::str("fade"))) {
        substrate = call(get(tf, "zeros_like"_n), input);
    }

    // Scaling (rows, 1, cells, cells) grids to the image on their last two axes.
    py::object resize = get(get(tf, "image"_n), "resize"_n);
    py::object transpose = get(tf, "transpose"_n);
    static py::handle resize_keywords = tarn::leak(py::make_tuple("images"_n, "size"_n, "method"_n));
    const py::list image_size = tarn::list_of(input_y_dim, input_x_dim);
    const py::list to_last = tarn::list_of(0, 2, 3, 1), to_first = tarn::list_of(0, 3, 1, 2);
    auto scaled = [&](const py::object& grid_mask) {
        py::object images = call(transpose, grid_mask, to_last);
        return call(transpose, tarn::call_keywords(resize, resize_keywords, images, image_size, interp_mode), to_first);
    };
    const py::list image_axes = tarn::list_of(-1, -2);
    py::object reduce_min = get(tf, "reduce_min"_n), reduce_max = get(tf, "reduce_max"_n);
    py::object reduce_mean = get(tf, "reduce_mean"_n), variance = get(get(tf, "math"_n), "reduce_variance"_n);
    py::object relu = get(get(tf, "nn"_n), "relu"_n), abs = get(get(tf, "math"_n), "abs"_n);
    py::object convert = get(tf, "convert_to_tensor"_n), where = get(tf, "where"_n);
    py::list lrs;
    for (long k = 0; k < num_classes; ++k) lrs.append(py::float_(0.0));

    DepthResult last;
    bool completed = false;

    // 6. The depth loop.
    while (depth < max_depth) {
        num_cells *= 2;
        depth += 1;

        // 7. Threshold of the depth, from the maps of the earlier depths.
        py::object threshold;
        if (mean_mode) {
            threshold = call(reduce_mean, saliency, image_axes);
        } else {
            py::object low = call(reduce_min, saliency, image_axes);
            py::object high = call(reduce_max, saliency, image_axes);
            threshold = low + (high - low) / py::int_(2);
        }
        if (var_mode) threshold = -call(variance, threshold, image_axes);
        std::vector<double> thresholds = values_of(threshold);

        // 8-10. Window scan and selection. A window's score, as a tensor formula: its
        //       mask on the cell grid scaled to the image, times the map; per row the
        //       largest value clipped below at 0, or in "var" mode minus the population
        //       variance of the rows' largest values.
        const long y_cell_dim = input_y_dim / num_cells;
        const long x_cell_dim = input_x_dim / num_cells;
        scan::ExactScores exact = [&](const scan::Window& w) {
            py::object mask = call(convert, cell_grid(num_classes, num_cells, w, 1.0f, 0.0f));
            py::object local = scaled(mask) * saliency;
            if (var_mode) {
                local = -call(variance, call(reduce_max, local, image_axes));
            } else {
                local = call(reduce_max, call(relu, local), image_axes);
            }
            return values_of(local);
        };
        // The map and each axis's interpolation weights (the scaled identity of the cell
        // grid), read once into host buffers.
        auto weights = [&](long pixels_along) {
            py::object eye = call(get(tf, "reshape"_n), call(get(tf, "eye"_n), num_cells),
                                  tarn::list_of(num_cells, num_cells, 1, 1));
            py::object along = tarn::call_keywords(resize, resize_keywords, eye, tarn::list_of(pixels_along, 1),
                                                   interp_mode);
            return py::array(call(get(np, "ascontiguousarray"_n),
                                  host(call(get(tf, "reshape"_n), along, tarn::list_of(num_cells, pixels_along)))));
        };
        py::array map_host(call(get(np, "ascontiguousarray"_n), host(saliency)));
        if (thresholds.size() != static_cast<std::size_t>(var_mode ? 1 : num_classes)) {
            throw py::value_error("the threshold has " + std::to_string(thresholds.size()) + " values for " +
                                  std::to_string(num_classes) + " target rows");
        }
        // The buffers are read only as blocks of float in C order and of their expected
        // shapes; anything else (a rebound module name can hand back any array) leaves
        // every window to the tensor formula.
        const scan::DepthBars bars{tarn::here("tqdm"), depth, max_depth};  // this depth's two bars
        const std::vector<scan::Window> selected =
            scan::scan_depth(bars, map_host, weights, /*doubles=*/false, num_classes, input_y_dim, input_x_dim,
                             num_cells, thresholds, scan::Rule{var_mode, 0}, exact);

        // 11. A depth that selects nothing ends the loop; nothing of it is kept.
        const long num_masks = static_cast<long>(selected.size());
        if (num_masks == 0) break;

        // 12. Evaluation, from the last selected window back to the first. Each
        //     window's perturbed copy is built when it is evaluated and dropped right
        //     after the model call: one copy at a time.
        py::object entry = item(depth_saliency, py::int_(depth));
        long remaining = num_masks;
        py::object bar = bars(py::module_::import("builtins").attr("range")(num_masks), "windows");
        for (py::handle tick : bar) {
            (void)tick;
            if (remaining == 0) throw py::index_error("pop from empty list");
            const scan::Window& w = selected[static_cast<std::size_t>(--remaining)];

            // The drop of each row's score when the window is replaced by the substrate,
            // clipped below at 0 (the perturbed copy lives for this call only).
            py::object scores;
            {
                py::object region =
                    call(convert, pixel_region(input_y_dim, input_x_dim, scan::pixel_rect(w, y_cell_dim, x_cell_dim)));
                py::object subs_in = call(where, region, substrate, input);
                scores = pick_classes(call(model, subs_in));
            }
            py::object perturbed_outputs = call(relu, output - scores);

            // A window that moves no selecting row's score adds exactly 0 everywhere: its
            // contribution is skipped, the maps keep the same values.
            if (scan::adds_nothing(values_of(perturbed_outputs), w.rows)) continue;

            // The window's weight over the image: its inverse mask abs(mask - 1) on the
            // cell grid, scaled to the image, minus 1, absolute.
            py::object masks = scaled(call(convert, cell_grid(num_classes, num_cells, w, 0.0f, 1.0f)));

            // The drop spread over the window, for the rows that selected it.
            py::array_t<float> flags(static_cast<py::ssize_t>(w.rows.size()));
            for (std::size_t k = 0; k < w.rows.size(); ++k) flags.mutable_data()[k] = w.rows[k] ? 1.0f : 0.0f;
            py::object class_mask = call(convert, flags);
            py::object sal = call(get(tf, "reshape"_n), perturbed_outputs, tarn::list_of(num_classes, 1, 1, 1)) *
                             call(abs, masks - py::int_(1)) *
                             call(get(tf, "reshape"_n), class_mask,
                                  tarn::list_of(static_cast<long>(w.rows.size()), 1, 1, 1));

            // Accumulated into the running map and the depth's own entry.
            saliency = saliency + sal;
            entry = entry + sal;
        }
        if (remaining != 0) throw py::value_error("the progress bar stopped before every window was evaluated");
        depth_saliency = call(get(tf, "tensor_scatter_nd_update"_n), depth_saliency,
                              tarn::list_of(tarn::list_of(depth)), call(get(tf, "expand_dims"_n), entry, 0));

        // 13. Blending.
        DepthResult now;
        py::object n_saliency =
            call(normalise_each, get(get(tf, "math"_n), "reduce_prod"_n)(depth_saliency + py::int_(1), "axis"_a = 0));
        now.n_input = call(get(tf, "tile"_n), call(normalise_each, input), tarn::list_of(num_classes, 1, 1, 1));
        now.input_a = get(tf, "concat"_n)(tarn::list_of(now.n_input, n_saliency), "axis"_a = 1);
        now.input_c = now.n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
        now.logits = call(model, now.input_c);
        now.probs = call(get(get(tf, "nn"_n), "softmax"_n), now.logits, -1);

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
    get(logger, "verbose_log"_n)(last.step, host(last.logits), host(last.probs), py::none(), lrs, host(last.input_c),
                                 host(last.input_a), host(last.n_input), py::none(), "final"_a = true);

    return py::make_tuple(host(last.input_c), host(last.logits), logger);
}

const char* const module_doc =
    "Isolation by hierarchical perturbation, tensorflow backend.\n"
    "\n"
    "hierarchical_perturbation(config, model, target_mask, input, ...) maps, for every target row,\n"
    "the regions of one image (batch, channels, height, width) whose replacement by a substrate\n"
    "lowers the model's score for the row's class, and blends the image toward the substrate where\n"
    "that map is low. normalise(x) scales a tensor into the range 0 to 1.";

const char* const normalise_doc =
    "Scale x into [0, 1]: (x - min(x)) / range, the range bounded below by 1e-4.\n"
    "\n"
    "Args:\n"
    "    x: a tensor (or anything tensorflow converts) of any shape; min and range are taken over\n"
    "        all its values.\n"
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
    "the run journal. No gradient tape is opened.\n"
    "\n"
    "Args:\n"
    "    config: the run configuration. Reads config.max_steps (scale of the journal's step numbers:\n"
    "        depth d of D logs step int(d / D * max_steps)); the journal reads config.user_config and\n"
    "        config.vision_config (but channel_ix: the images it receives are channels first, and it\n"
    "        writes them so). No device setting is read: tensorflow places every tensor.\n"
    "    model: callable mapping float32 images (batch, channels, H, W) to class scores (batch,\n"
    "        classes), e.g. a keras model; its `trainable` is set to False and stays so.\n"
    "    target_mask: one row per target, one 0/1 entry per model class, exactly one 1 per row (the\n"
    "        target's class, one of the model's outputs); array, nested list or tensor (of any number\n"
    "        type).\n"
    "    input: the image as a batch of one, (1, channels, H, W), channels first; anything\n"
    "        tensorflow converts to float32, finite values only. Its smaller side must be at least 4\n"
    "        pixels.\n"
    "    post_processing: accepted and not read (default: a shared list holding tf.identity).\n"
;

// After the type and base classes, which the twins describe alike.
const char* const hierarchical_perturbation_doc_tail =
    "    substrate: what replaces a window's pixels: \"noise\" (uniform [0, 1) from tensorflow's\n"
    "        global generator), \"blur\" (Gaussian blur of the input, kernel side int(sqrt(largest\n"
    "        extent)) made odd, reflected edges: both image sides must exceed half the kernel side),\n"
    "        \"fade\" (zeros), or an array or tensor of the input's shape (or one that broadcasts to\n"
    "        it), used as it is (not scaled).\n"
    "    threshold_mode: \"mean\" (per-row mean of the map), \"var\" (one decision for all rows: minus\n"
    "        the population variance over the rows; works with one row), anything else the per-row\n"
    "        mid-range (min + (max - min) / 2).\n"
    "    interp_mode: the tf.image.resize method that scales window masks from the cell grid to the\n"
    "        image (default \"bilinear\"; pixel centres, no corner alignment): \"bilinear\",\n"
    "        \"nearest\", \"bicubic\", \"area\", \"lanczos3\", \"lanczos5\", \"gaussian\" or\n"
    "        \"mitchellcubic\".\n"
    "    max_depth: number of depths, an integer; -1 (default) or more than the image allows means\n"
    "        all it allows.\n"
    "    logger: a journal Logger to re-target with update() and reuse; None builds a new one.\n"
    "\n"
    "Returns:\n"
    "    (input_c, logits, logger): the blended images of the last completed depth (C, channels,\n"
    "    H, W) and their scores (C, classes) as numpy arrays, and the journal.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a target mask that is no array, tensor or nested list (text, bytes or a mapping),\n"
    "        or a config.user_config.verbose that is no number, before the journal reads them; an\n"
    "        input of no such kind, a config.max_steps that is no number, a\n"
    "        substrate that is neither text nor an array or tensor, an interp_mode that is not text,\n"
    "        or a max_depth that is no integer (before any model call); a model that returns\n"
    "        anything but one tensor (right after its first call).\n"
    "    IndexError: a target row whose class config.vision_config.class_list has no label for,\n"
    "        before the journal, which labels every row's class as it is built or re-targeted.\n"
    "    AttributeError: a setting the run will read missing from the configuration, named with\n"
    "        where it belongs: before the journal, what the package's journal reads as it is built\n"
    "        or re-targeted (config.user_config.verbose, tarn_logging, tarn_api_key, ...,\n"
    "        config.vision_config.class_list); then config.max_steps, and from journal level 1 on\n"
    "        config.vision_config.use_alpha (before any model call). An AttributeError that a\n"
    "        setting's own getter raises passes unchanged.\n"
    "    ValueError: an argument outside its limits, with its name, what was given and what is\n"
    "        expected: a target mask without two axes (before the journal); an input that is not one\n"
    "        image (not four axes, which the message tells in the words of a failed unpacking, a\n"
    "        batch of more than one) or that holds NaN or infinite values, a target row without\n"
    "        exactly one 1, a substrate text other than the three, a \"blur\" kernel too large for the\n"
    "        image, a substrate that does not broadcast to the image's shape, or an interp_mode that is\n"
    "        no method of the resize (all before any model call); starting scores of another shape\n"
    "        than (1, classes), trailing axes of one included (the message says to flatten them), or\n"
    "        a row whose class the model does not score (right after the starting scores). Also when\n"
    "        no depth can complete (smaller side below 4 pixels, max_depth resolving to fewer than 1\n"
    "        depth, or no target row). The journal\n"
    "        has been built or re-targeted by then, but for the target mask's checks.\n"
    "    Errors of the model, of tensorflow and of the journal reach the caller unchanged. The\n"
    "    layout of an image is not guessed from its extents; but when the input reads as channels\n"
    "    last ((1, H, W, C), C from 1 to 4, H and W above 4), the model's error (any Exception of\n"
    "    its first call) and the refusals that no depth can complete or that the \"blur\" kernel is\n"
    "    too large carry a note that names the shape given and the axis to move.";

}  // namespace

TARN_MODULE(perturb_flow, m) {
    m.doc() = module_doc;
    m.attr("tf") = py::module_::import("tensorflow");
    m.attr("np") = py::module_::import("numpy");
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("Logger") = py::module_::import("tarn_ox.common_utils.journal").attr("Logger");
    m.attr("normalise_each") = py::module_::import("tarn_ox.vision.jitter_flow").attr("normalise_each");

    tarn::def(m, "normalise", {"x"}, normalise, normalise_doc);

    // The defaults are made once, here, and shared by every call.
    py::list identity = tarn::list_of(m.attr("tf").attr("identity"));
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
