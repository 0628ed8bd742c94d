// tarn_ox.vision.jitter_flow: tensorflow augmentations, presets, alpha compositing, blur,
// normalisation, channel equalisation and the centre-weighted mask (channels-last batches).
//
// Graph compilation: `gaussian_kernel`, `blur`, `sigmoid`, `normalise`, `normalise_each` and
// `p_sigmoid` are bound as tf.function graph functions when the module is imported; the
// factories `random_crop`, `roll`, `random_transform`, `add_alpha`, `img_normalise` and
// `enhance` compile the transform they return at every call. Inside a graph, tests on
// tensor values are graph conditionals (decided on every call's data); tests on plain values
// and static shapes, and numpy draws (the `roll` shifts), happen once per trace.
//
// Module-level names (the imported ones included) are looked up at call time, as a
// Python module body would, so code that rebinds them sees its own bindings.
#include <tarn/core.hpp>
#include <tarn/shared_docs.hpp>

#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace {

using tarn::truthy;
using tarn::equals;
using tarn::floordiv;
using tarn::power;

using tarn::item;
using tarn::list_of;

py::object at(py::handle obj, int index) { return tarn::item(obj, index); }

// tensorflow's `function` applied to one of our function objects, with default options.
// The function objects have no Python source, so AutoGraph calls them as they are.
py::object compile(py::object fn) { return tarn::here("tf").attr("function")(std::move(fn)); }

// A transform made by `factory`: the graph function of a function object "factory.<locals>.inner"
// that owns the values it was made from.
py::object compiled_inner(const char* factory, std::vector<py::object> captured, tarn::Impl impl) {
    return compile(tarn::make_closure(tarn::here.name(), std::string(factory) + ".<locals>.inner", {"x"},
                                      std::move(captured), std::move(impl)));
}

// The same for a transform that works on the channels-last layout alone (rows and columns
// at axes 1 and 2, channels last): marked, so that a generator whose batch keeps its
// channels elsewhere moves them last and back around it.
py::object compiled_layout_bound(const char* factory, std::vector<py::object> captured, tarn::Impl impl) {
    return tarn::mark_layout_bound(compiled_inner(factory, std::move(captured), std::move(impl)), /*channels_at=*/3);
}

// A branch of a graph conditional (a callable of no arguments).
py::object branch(const std::string& qualname, std::vector<py::object> captured, tarn::Impl impl) {
    return tarn::make_closure(tarn::here.name(), qualname, {}, std::move(captured), std::move(impl));
}

// The keras random image layers: the experimental preprocessing namespace where the
// installed keras still has it, otherwise the layers' own namespace.
py::object preprocessing_layers() {
    py::object layers = tarn::here("tf").attr("keras").attr("layers");
    if (py::hasattr(layers, "experimental")) {
        py::object experimental = layers.attr("experimental");
        if (py::hasattr(experimental, "preprocessing")) return experimental.attr("preprocessing");
    }
    return layers;
}

// A copy of `part` cut from the gradient whose items are flattened (row, column, channel),
// reordered by one random permutation shared by the batch, and reshaped back.
py::object pixel_shuffle(const py::object& part) {
    py::object tf = tarn::here("tf");
    py::object copy = tf.attr("stop_gradient")(tf.attr("identity")(part));
    py::object n = tf.attr("size")(at(copy, 0));
    py::object idx = tf.attr("random").attr("shuffle")(tf.attr("range")(n));
    py::object shape = tf.attr("shape")(copy);
    py::object flat = tf.attr("reshape")(copy, list_of(at(shape, 0), -1));
    py::object shuffled = tf.attr("gather")(flat, idx, "axis"_a = 1);
    return tf.attr("reshape")(shuffled, shape);
}

// ------------------------------------------------------------------ kernel and blur

// Normalised square Gaussian kernel, 32-bit float; offsets -m..m (odd size) or -m+1..m (even).
py::object gaussian_kernel(const tarn::Args& a) {
    py::object kernel_size = a["kernel_size"], sigma = a["sigma"];
    py::object tf = tarn::here("tf");
    py::object start = floordiv(-kernel_size, py::int_(2)) + py::int_(1);
    py::object limit = floordiv(kernel_size, py::int_(2)) + py::int_(1);
    py::object offsets = tf.attr("range")(start, limit, "dtype"_a = tf.attr("float32"));
    py::object s = tf.attr("cast")(sigma, tf.attr("float32"));
    py::object grid = tf.attr("meshgrid")(offsets, offsets);
    py::object xx = at(grid, 0), yy = at(grid, 1);
    py::object two = py::int_(2);
    py::object exponent = -(power(xx, two) + power(yy, two)) / (py::float_(2.0) * power(s, two));
    py::object kernel = tf.attr("exp")(exponent);
    return kernel / tf.attr("reduce_sum")(kernel);
}

// Depthwise Gaussian blur of every channel, zero-padded borders ("SAME").
py::object blur(const tarn::Args& a) {
    py::object x = a["x"], ks = a["ks"], sigma = a["sigma"];
    py::object tf = tarn::here("tf");
    py::object gauss_kernel = tf.attr("reshape")(tarn::here("gaussian_kernel")(ks, sigma), list_of(ks, ks, 1, 1));
    gauss_kernel = tf.attr("cast")(gauss_kernel, x.attr("dtype"));
    py::object channels = at(tf.attr("shape")(x), -1);
    gauss_kernel = tf.attr("tile")(gauss_kernel, list_of(1, 1, channels, 1));
    return tf.attr("nn").attr("depthwise_conv2d")(x, gauss_kernel, "strides"_a = list_of(1, 1, 1, 1),
                                                  "padding"_a = "SAME");
}

// ------------------------------------------------------------------ presets

py::object get_transforms(const tarn::Args& a) {
    py::object transf = a["transf"], height = a["height"], width = a["width"];
    py::list transforms;
    if (truthy(a["alpha"])) {
        py::list with_alpha = list_of(tarn::here("add_alpha")(a["channel_slice"], a["alpha_slice"]));
        for (py::handle t : transforms) with_alpha.append(t);
        transforms = with_alpha;
    }
    auto affine = [&](py::object rotation, py::object translate, py::object scale) {
        py::dict kwargs;
        if (!rotation.is_none()) kwargs["rotation"] = rotation;
        if (!translate.is_none()) kwargs["translate"] = translate;
        if (!scale.is_none()) kwargs["scale"] = scale;
        transforms.append(tarn::here("random_transform")(height, width, **kwargs));
    };
    const py::object none = py::none();
    if (equals(transf, py::str("s"))) affine(py::float_(0.05), py::float_(0.05), py::float_(0.05));
    if (equals(transf, py::str("m"))) affine(py::float_(0.1), py::float_(0.05), py::float_(0.1));
    if (equals(transf, py::str("l"))) affine(py::float_(0.2), py::float_(0.1), py::float_(0.2));
    if (equals(transf, py::str("xl"))) affine(py::float_(0.2), py::float_(0.2), py::float_(0.2));
    if (equals(transf, py::str("shift"))) affine(none, py::float_(0.2), none);
    if (equals(transf, py::str("shift_scale"))) affine(none, py::float_(0.2), py::float_(0.2));
    if (equals(transf, py::str("roll"))) transforms.append(tarn::here("roll")(height, width, "translate"_a = 0.2));
    if (equals(transf, py::str("random_crop"))) transforms.append(tarn::here("random_crop")(height, width));
    return transforms;
}

// ------------------------------------------------------------------ random crop and roll

// One random crop keeping the input's aspect ratio (side fraction in [scale_min, scale_max)),
// resized bilinearly with antialiasing to height x width.
py::object random_crop(const py::object& x, const py::object& height, const py::object& width,
                       const py::object& scale_min, const py::object& scale_max) {
    py::object tf = tarn::here("tf");
    py::object shape = tf.attr("shape")(x);
    py::object size = tf.attr("cast")(item(shape, tarn::slice(py::int_(1), py::int_(3))), tf.attr("float32"));
    py::object scale = tf.attr("random").attr("uniform")(py::list(), "minval"_a = scale_min, "maxval"_a = scale_max);
    py::object crop_size = tf.attr("cast")(size * scale, tf.attr("int32"));
    py::object cropped_image = tf.attr("image").attr("random_crop")(
        x, list_of(at(shape, 0), at(crop_size, 0), at(crop_size, 1), at(shape, 3)));
    return tf.attr("image").attr("resize")(cropped_image, list_of(height, width),
                                           "method"_a = tf.attr("image").attr("ResizeMethod").attr("BILINEAR"),
                                           "antialias"_a = true);
}

// Cyclic shift along rows and columns. The shifts are numpy draws: inside the graph
// function they are taken while tracing and stay fixed for that input signature.
py::object roll(const py::object& x, const py::object& height, const py::object& width, const py::object& translate) {
    py::object uniform = tarn::here("np").attr("random").attr("uniform");
    py::object u1 = uniform(-1, 1);
    py::object u2 = uniform(-1, 1);
    py::list shifts = list_of(py::int_(height * translate * u1), py::int_(width * translate * u2));
    return tarn::here("tf").attr("roll")(x, "shift"_a = shifts, "axis"_a = list_of(1, 2));
}

// ------------------------------------------------------------------ random affine

// Pixels whose channel mean in the warped batch `tfx` is exactly 0 take all their channels
// from a pixel-shuffled copy of `x`. A batch that sums to 0 comes back as warped without a
// permutation being drawn; the test is a graph conditional on each call's data.
py::object refill(const py::object& x, const py::object& tfx) {
    py::object tf = tarn::here("tf");
    py::object blank = tf.attr("equal")(tf.attr("reduce_sum")(x), 0);
    py::object unchanged = branch("random_transform.<locals>.inner.<locals>.unchanged", {tfx},
                                  [](const tarn::Args& b) -> py::object { return b.captured(0); });
    py::object refilled = branch("random_transform.<locals>.inner.<locals>.refilled", {x, tfx},
                                 [](const tarn::Args& b) -> py::object {
                                     py::object tf = tarn::here("tf");
                                     py::object x = b.captured(0), tfx = b.captured(1);
                                     py::object bgd = pixel_shuffle(x);
                                     py::object mask = tf.attr("equal")(
                                         tf.attr("reduce_mean")(tfx, "axis"_a = -1, "keepdims"_a = true), 0);
                                     return tf.attr("where")(mask, bgd, tfx);
                                 });
    return tf.attr("cond")(blank, unchanged, refilled);
}

// Rotation, then zoom, then translation by the keras random layers, then the refill.
//
// The batch is read once, here, in the transform's own graph, and the branches capture that
// tensor. A tf.Variable read inside a branch graph would be recorded (weakly) as a variable
// of the graph function itself: tensorflow exempts an argument variable only in the graph
// whose input it is. Every later call of that trace under a gradient tape then marks the
// first caller's variable as read, and fails once it is gone (the generator's items die
// with its call). A tensor argument passes through unchanged.
py::object random_transform(const py::object& batch, const py::object& rotate, const py::object& zoom,
                            const py::object& translate) {
    py::object x = tarn::here("tf").attr("convert_to_tensor")(batch);
    py::object tfx = rotate(x, "training"_a = true);
    tfx = zoom(tfx, "training"_a = true);
    tfx = translate(tfx, "training"_a = true);
    return refill(x, tfx);
}

// ------------------------------------------------------------------ alpha compositing

// image x opacity + background x (1 - opacity); the background is uniform noise when the
// image part holds one value throughout the batch, else a pixel-shuffled copy of it.
py::object add_alpha(const py::object& x, const py::object& channel_slice, const py::object& alpha_slice,
                     const py::object& use_sigmoid) {
    py::object tf = tarn::here("tf");
    py::object img = item(x, channel_slice);
    py::object constant = tf.attr("equal")(tf.attr("reduce_min")(img), tf.attr("reduce_max")(img));
    py::object noise = branch("add_alpha.<locals>.inner.<locals>.noise", {img}, [](const tarn::Args& b) -> py::object {
        return tarn::here("tf").attr("random").attr("uniform")(tarn::here("tf").attr("shape")(b.captured(0)));
    });
    py::object shuffled = branch("add_alpha.<locals>.inner.<locals>.shuffled", {img},
                                 [](const tarn::Args& b) -> py::object { return pixel_shuffle(b.captured(0)); });
    py::object background = tf.attr("cond")(constant, noise, shuffled);

    py::object alpha = item(x, alpha_slice);
    py::object opacity = truthy(use_sigmoid) ? tf.attr("sigmoid")(alpha) : tf.attr("clip_by_value")(alpha, 0, 1);

    py::object image = item(x, channel_slice);
    py::object front = image * opacity;
    py::object transparency = py::int_(1) - opacity;
    py::object back = background * transparency;
    return front + back;
}

// ------------------------------------------------------------------ mask

// Product of two tent profiles of the larger side, resampled to height x width, in [0, 1].
py::object get_mask(const tarn::Args& a) {
    py::object height = a["height"], width = a["width"];
    py::object tf = tarn::here("tf");
    py::object d = width > height ? width : height;
    py::object r = tf.attr("range")(d, "dtype"_a = tf.attr("float32"));
    py::object reversed = tf.attr("reverse")(r, "axis"_a = list_of(-1));
    py::object profile = (d - py::int_(1)) - tf.attr("abs")(r - reversed);
    py::object square = tf.attr("linalg").attr("matmul")(tf.attr("expand_dims")(profile, -1),
                                                         tf.attr("expand_dims")(profile, 0));
    py::object image = tf.attr("expand_dims")(tf.attr("expand_dims")(square, 0), -1);
    py::object resized = tf.attr("image").attr("resize")(image, list_of(height, width), "method"_a = "bilinear");
    py::object mask = item(resized, py::make_tuple(0, tarn::all(), tarn::all(), 0));
    return tarn::here("normalise")(mask);
}

// ------------------------------------------------------------------ filters

py::object sigmoid(const tarn::Args& a) { return tarn::here("tf").attr("sigmoid")(a["x"]); }

// Min-max scaling over the whole tensor, (x - xmin) / (xmax - xmin + 1e-8); the extremes
// carry no gradient.
//
// The range is read as max(x - xmin), which equals xmax - xmin exactly (rounding a
// subtraction is monotonic). Written as a subtraction, tensorflow's graph optimiser
// reassociates (xmax - xmin) + 1e-8 into xmax - (xmin - 1e-8), which loses the constant
// and turns a constant tensor into 0 / 0 instead of zeros.
py::object normalise(const tarn::Args& a) {
    py::object x = a["x"];
    py::object tf = tarn::here("tf");
    py::object frozen = tf.attr("stop_gradient")(x);
    py::object xmin = tf.attr("reduce_min")(frozen);
    py::object value_range = tf.attr("reduce_max")(frozen - xmin);
    py::object numerator = x - xmin;
    py::object denominator = value_range + py::float_(1e-8);
    return numerator / denominator;
}

// Min-max scaling of every item along the first axis on its own. map_fn stacks the
// items itself (tf.stack of the one tensor it returns would change nothing and is
// deprecated).
py::object normalise_each(const tarn::Args& a) {
    py::object tf = tarn::here("tf");
    return tf.attr("map_fn")(tarn::here("normalise"), a["x"]);
}

// 1 / (1 + exp(-c x)).
py::object p_sigmoid(const tarn::Args& a) {
    py::object x = a["x"], c = a["c"];
    py::object neg_c = -c;
    py::object e = tarn::here("tf").attr("exp")(neg_c * x);
    py::object denominator = py::int_(1) + e;
    return py::int_(1) / denominator;
}

// ------------------------------------------------------------------ equalisation

// Rank of every value within its own channel of its own image, divided by H*W.
py::object equalise_channels(const tarn::Args& a) {
    py::object tf = tarn::here("tf");
    py::object image_batch = tf.attr("stop_gradient")(a["image_batch"]);

    // B, H, W, C = image_batch.shape
    tarn::unpack(image_batch.attr("shape"), 4);
    py::object shape = tf.attr("shape")(image_batch);
    py::object B = at(shape, 0), H = at(shape, 1), W = at(shape, 2), C = at(shape, 3);
    py::object pixels = H * W;

    py::object channels_first = tf.attr("transpose")(image_batch, list_of(0, 3, 1, 2));
    py::object rows = tf.attr("reshape")(channels_first, list_of(B, C, pixels));
    py::object order = tf.attr("argsort")(rows, "axis"_a = -1);
    py::object ranks = tf.attr("argsort")(order, "axis"_a = -1);
    py::object scaled = tf.attr("cast")(ranks, tf.attr("float32")) / tf.attr("cast")(pixels, tf.attr("float32"));
    py::object restored = tf.attr("reshape")(scaled, list_of(B, C, H, W));
    return tf.attr("transpose")(restored, list_of(0, 2, 3, 1));
}

// Blend of channel equalisation and per-item normalisation of the selected part of `x`
// (image channels, alpha channel or all), cut from the gradient. The tests on `equalise`,
// alpha presence and the flags are taken on plain values and static shapes (while tracing).
py::object enhance(const py::object& x, const py::object& channel_slice, const py::object& alpha_slice,
                   const py::object& channel, const py::object& equalise, const py::object& omit_alpha,
                   const py::object& alpha_only) {
    if (equals(equalise, py::int_(0))) return x;
    py::object tf = tarn::here("tf");
    py::object work = tf.attr("stop_gradient")(x);

    int contains_zero = PySequence_Contains(item(work, alpha_slice).attr("shape").ptr(), py::int_(0).ptr());
    if (contains_zero < 0) throw py::error_already_set();
    const bool alpha_present = contains_zero == 0;

    enum class Part { Image, Alpha, Whole } part = Part::Whole;
    if (alpha_present && truthy(omit_alpha)) part = Part::Image;
    else if (alpha_present && truthy(alpha_only)) part = Part::Alpha;
    py::object x_img = part == Part::Image ? item(work, channel_slice)
                       : part == Part::Alpha ? item(work, alpha_slice)
                                             : work;

    py::object equalised = tarn::here("equalise_channels")(x_img) * equalise;
    py::object normalised = tarn::here("normalise_each")(x_img);
    py::object weight = py::int_(1) - equalise;
    x_img = equalised + normalised * weight;

    switch (part) {
    case Part::Image:
        return tf.attr("concat")(list_of(x_img, item(work, alpha_slice)), "axis"_a = channel);
    case Part::Alpha:
        return tf.attr("concat")(list_of(item(work, channel_slice), x_img), "axis"_a = channel);
    case Part::Whole:
        break;
    }
    return x_img;
}

}  // namespace

TARN_MODULE(jitter_flow, m) {
    m.doc() = R"doc(Tensorflow transforms: augmentation presets and factories, alpha compositing, blur,
normalisation, channel equalisation and the centre-weighted mask.

Image batches are batch first with channels last: (batch, height, width, channels). A
factory (`random_transform`, `random_crop`, `roll`, `add_alpha`, `compose`,
`img_normalise`, `enhance`) returns a transform `inner(x)` of one tensor; all but
`compose`'s are tensorflow graph functions. `gaussian_kernel`, `blur`, `sigmoid`,
`normalise`, `normalise_each` and `p_sigmoid` are graph functions made at import. Inside a
graph, tests on tensor values are decided on each call's data; numpy draws (the `roll`
shifts) happen once per trace. `get_transforms` builds a preset list for the generator.
Nothing here reads the run configuration or the settings; `channel_slice` and
`alpha_slice` index the last axis (e.g. `np.s_[..., :3]` and `np.s_[..., 3:4]`). The
transforms of `random_transform`, `random_crop`, `roll` and `img_normalise` are bound to
this layout: the generator moves a batch's channels last and back around them where
`config.vision_config.channel_ix` puts them elsewhere.
)doc";

    m.attr("tf") = tarn::import_cached("tensorflow");
    m.attr("np") = tarn::import_cached("numpy");

    // Helpers compiled once, here; the factories compile the transform they return.
    auto def_compiled = [&m](const char* name, std::vector<tarn::Param> params, tarn::Impl impl, const char* doc) {
        m.attr(name) = compile(tarn::make_function(tarn::here.name(), name, std::move(params), std::move(impl), doc));
    };

    def_compiled("gaussian_kernel", {"kernel_size", "sigma"}, gaussian_kernel,
                 R"doc(Normalised square Gaussian kernel of kernel_size x kernel_size weights.

Args:
    kernel_size: the side, a whole number; offsets run from -(kernel_size // 2) + 1 to
        kernel_size // 2.
    sigma: the standard deviation.

Returns:
    A float32 tensor of shape (kernel_size, kernel_size) summing to 1.
)doc");
    def_compiled("blur", {"x", {"ks", py::int_(3)}, {"sigma", py::float_(1.0)}}, blur,
                 R"doc(Gaussian blur of every channel of a channels-last batch, zero-padded borders.

Args:
    x: a batch (batch, height, width, channels).
    ks: kernel side in pixels (an even size is not adjusted).
    sigma: the kernel's standard deviation.

Returns:
    The blurred batch, same shape and element type (depthwise convolution, "SAME").
)doc");

    tarn::def(m, "get_transforms",
              {"transf", "height", "width", "channel_slice", "alpha_slice", {"alpha", py::bool_(false)}},
              get_transforms, R"doc(A new list of transforms for a preset key, led by alpha compositing when asked.

Args:
    transf: the preset key: "s", "m", "l", "xl" (`random_transform` with growing
        rotation, shift and zoom; "xl" rotates as "l"), "shift", "shift_scale", "roll" or
        "random_crop"; any other key adds no preset transform.
    height: image height in pixels.
    width: image width in pixels.
    channel_slice: index object selecting the image channels (last axis) of a batch
        (used with `alpha`).
    alpha_slice: index object selecting the alpha channel of a batch (used with `alpha`).
    alpha: when true, the list starts with `add_alpha(channel_slice, alpha_slice)`.

Returns:
    A new list: the compositing transform first when `alpha` is true, then the preset's
    transform. The preset's transform works on channels-last batches; given to the
    generator, it follows `config.vision_config.channel_ix`: a batch that keeps its
    channels at another axis has them moved last and back around it. The compositing
    transform reads the batch through `channel_slice` and `alpha_slice` as given.
)doc");

    tarn::def(m, "random_crop",
              {"height", "width", {"scale_min", py::float_(0.6)}, {"scale_max", py::float_(0.8)}},
              [](const tarn::Args& a) -> py::object {
                  py::object height = a["height"], width = a["width"];
                  py::object scale_min = a["scale_min"], scale_max = a["scale_max"];
                  return compiled_layout_bound("random_crop", {height, width, scale_min, scale_max},
                                               [](const tarn::Args& b) -> py::object {
                                                   return random_crop(b["x"], b.captured(0), b.captured(1),
                                                                      b.captured(2), b.captured(3));
                                        });
              },
              R"doc(A transform that crops a random region and resizes it to height x width.

Args:
    height: output height in pixels.
    width: output width in pixels.
    scale_min: smallest crop side as a fraction of the input's side.
    scale_max: largest crop side fraction (drawn in [scale_min, scale_max)).

Returns:
    `inner(x)`, a graph function: x a batch (batch, H, W, channels); returns (batch,
    height, width, channels), one crop of the input's aspect for the whole batch, resized
    bilinearly with antialiasing.
)doc");

    tarn::def(m, "roll", {"height", "width", {"translate", py::float_(0.2)}},
              [](const tarn::Args& a) -> py::object {
                  py::object height = a["height"], width = a["width"], translate = a["translate"];
                  return compiled_layout_bound("roll", {height, width, translate},
                                               [](const tarn::Args& b) -> py::object {
                                                   return roll(b["x"], b.captured(0), b.captured(1), b.captured(2));
                                               });
              },
              R"doc(A transform that rolls the batch along rows and columns by amounts drawn when traced.

Args:
    height: image height in pixels.
    width: image width in pixels.
    translate: the largest shift as a fraction of each side.

Returns:
    `inner(x)`, a graph function: x a batch (batch, height, width, channels); returns it
    rolled along axes 1 and 2 by shifts drawn with numpy in [-translate, translate] of each
    side, once per trace.
)doc");

    tarn::def(m, "random_transform",
              {"height", "width", {"rotation", py::int_(0)}, {"translate", py::int_(0)}, {"scale", py::int_(0)},
               {"channel_dim", py::int_(3)}},
              [](const tarn::Args& a) -> py::object {
                  py::object layers = preprocessing_layers();
                  py::object zoom = layers.attr("RandomZoom")(
                      "height_factor"_a = a["scale"], "width_factor"_a = a["scale"], "fill_mode"_a = "constant",
                      "interpolation"_a = "bilinear");
                  py::object translate = layers.attr("RandomTranslation")(
                      "height_factor"_a = a["translate"], "width_factor"_a = a["translate"], "fill_mode"_a = "constant",
                      "interpolation"_a = "bilinear");
                  py::object rotate = layers.attr("RandomRotation")(
                      "factor"_a = a["rotation"], "fill_mode"_a = "constant", "interpolation"_a = "bilinear");
                  return compiled_layout_bound("random_transform", {rotate, zoom, translate},
                                               [](const tarn::Args& b) -> py::object {
                                                   return random_transform(b["x"], b.captured(0), b.captured(1),
                                                                           b.captured(2));
                                        });
              },
              R"doc(A transform that rotates, zooms and shifts the batch, refilling emptied pixels.

Rotation, zoom and translation are keras random layers (fill 0, bilinear) that draw at
every call; pixels whose channel mean is 0 afterwards take their values from a
pixel-shuffled copy of the input.

Args:
    height: accepted and not used.
    width: accepted and not used.
    rotation: largest rotation as a fraction of a full turn, both directions.
    translate: largest shift as a fraction of the height and of the width, both
        directions.
    scale: largest zoom out or in as a fraction of each side.
    channel_dim: accepted and not used.

Returns:
    `inner(x)`, a graph function: x a floating-point batch (batch, height, width,
    channels), a tensor or a `tf.Variable` (read once, at the call's start); returns a
    tensor of the same shape. It may be called again and again, under a gradient tape
    too, and on other variables than the first call's.
)doc");

    def_compiled("sigmoid", {"x"}, sigmoid, R"doc(The logistic function of every element (a graph function).

Args:
    x: a tensor of any shape.

Returns:
    A tensor of the same shape.
)doc");

    tarn::def(m, "add_alpha", {"channel_slice", "alpha_slice", {"sigmoid", py::bool_(false)}},
              [](const tarn::Args& a) -> py::object {
                  py::object channel_slice = a["channel_slice"], alpha_slice = a["alpha_slice"];
                  py::object use_sigmoid = a["sigmoid"];
                  return compiled_inner("add_alpha", {channel_slice, alpha_slice, use_sigmoid},
                                        [](const tarn::Args& b) -> py::object {
                                            return add_alpha(b["x"], b.captured(0), b.captured(1), b.captured(2));
                                        });
              },
              R"doc(A transform that composites the image channels over a random background by alpha.

The background is uniform noise when the image part holds one value throughout, else a
copy of the image part (without gradient) whose values are shuffled in one order shared by
the batch.

Args:
    channel_slice: index object selecting the image channels (last axis) of a batch.
    alpha_slice: index object selecting the alpha channel, keeping the channel axis.
    sigmoid: when true the opacity is the sigmoid of alpha, else alpha clipped to [0, 1].

Returns:
    `inner(x)`, a graph function: x a batch (batch, height, width, channels) with its
    alpha channel; returns image x opacity + background x (1 - opacity), image channels
    only.
)doc");

    tarn::def(m, "get_mask", {"height", "width"}, get_mask,
              (std::string(tarn::docs::centre_mask) + R"doc(Args:
    height: mask height, a whole number of at least 1.
    width: mask width, a whole number of at least 1.

Returns:
    A float32 tensor of shape (height, width).
)doc").c_str());

    tarn::def(m, "compose", {"transforms"},
              [](const tarn::Args& a) -> py::object {
                  py::object transforms = a["transforms"];
                  return tarn::make_closure(tarn::here.name(), "compose.<locals>.inner", {"x"}, {transforms},
                                            [](const tarn::Args& b) -> py::object {
                                                 py::object x = b["x"], transforms = b.captured(0);
                                                 if (transforms.is_none()) return x;
                                                 for (py::handle t : transforms) x = t(x);
                                                 return x;
                                             });
              },
              R"doc(A transform that applies the given transforms in order (not a graph function).

Args:
    transforms: an iterable of transforms, or None; read when the transform runs, not
        copied.

Returns:
    `inner(x)`: the last transform's result, or x itself for None or an empty list.
)doc");

    def_compiled("normalise", {"x"}, normalise,
                 R"doc(Min-max scaling over the whole tensor: (x - min) / (max - min + 1e-8) (a graph function).

The extremes carry no gradient.

Args:
    x: a tensor of any shape.

Returns:
    A tensor of the same shape, values in [0, 1).
)doc");
    def_compiled("normalise_each", {"x"}, normalise_each,
                 R"doc(Min-max scaling of every item along the first axis on its own (a graph function).

Args:
    x: a tensor whose first axis indexes items; any layout.

Returns:
    A new tensor of the same shape.
)doc");
    def_compiled("p_sigmoid", {"x", {"c", py::int_(4)}}, p_sigmoid,
                 R"doc(The logistic function with slope c: 1 / (1 + exp(-c x)) (a graph function).

Args:
    x: a tensor of any shape.
    c: the slope, a whole number.

Returns:
    A tensor of the same shape.
)doc");

    tarn::def(m, "img_normalise",
              {{"mean", py::make_tuple(0.485, 0.456, 0.406)}, {"std", py::make_tuple(0.229, 0.224, 0.225)}},
              [](const tarn::Args& a) -> py::object {
                  py::object mean = a["mean"], std = a["std"];
                  return compiled_layout_bound("img_normalise", {mean, std}, [](const tarn::Args& b) -> py::object {
                      py::object centred = b["x"] - b.captured(0);
                      return centred / b.captured(1);
                  });
              },
              R"doc(A transform that standardises the last (channel) axis.

Args:
    mean: one mean per channel (default: the ImageNet means).
    std: one standard deviation per channel (default: the ImageNet values).

Returns:
    `inner(x)`, a graph function: x a channels-last tensor, e.g. (batch, height, width,
    channels); returns (x - mean) / std.
)doc");

    tarn::def(m, "enhance",
              {"channel_slice", "alpha_slice", "channel", {"equalise", py::float_(0.5)},
               {"omit_alpha", py::bool_(true)}, {"alpha_only", py::bool_(false)}},
              [](const tarn::Args& a) -> py::object {
                  py::object channel_slice = a["channel_slice"], alpha_slice = a["alpha_slice"];
                  py::object channel = a["channel"], equalise = a["equalise"];
                  py::object omit_alpha = a["omit_alpha"], alpha_only = a["alpha_only"];
                  return compiled_inner("enhance",
                                        {channel_slice, alpha_slice, channel, equalise, omit_alpha, alpha_only},
                                        [](const tarn::Args& b) -> py::object {
                                            return enhance(b["x"], b.captured(0), b.captured(1), b.captured(2),
                                                           b.captured(3), b.captured(4), b.captured(5));
                                        });
              },
              R"doc(A transform that blends channel equalisation with per-item normalisation.

Args:
    channel_slice: index object selecting the image channels (last axis) of a batch.
    alpha_slice: index object selecting the alpha channel; a selection with an axis of
        length 0 means the batch has no alpha channel.
    channel: the channel axis along which the enhanced part and the rest are joined
        (e.g. -1 or 3).
    equalise: blend weight of the channel equalisation; 0 makes `inner` return x itself.
    omit_alpha: with alpha present, enhance only the image channels (tested first).
    alpha_only: with alpha present and `omit_alpha` false, enhance only the alpha channel.

Returns:
    `inner(x)`, a graph function: x a batch (batch, height, width, channels); returns,
    without gradient, the selected part (image channels, alpha channel, or the whole
    batch without alpha or with both flags false) replaced by
    equalise_channels(part) x equalise + normalise_each(part) x (1 - equalise), joined
    with the unselected channels along `channel`.
)doc");

    tarn::def(m, "equalise_channels", {"image_batch"}, equalise_channels,
              R"doc(Rank of every value within its channel and image, divided by the pixel count.

Args:
    image_batch: a four-axis tensor (batch, height, width, channels).

Returns:
    A float32 tensor of the same shape without gradient: in every channel of every
    image the values 0, 1/(H*W), ..., (H*W - 1)/(H*W), each once.

Raises:
    ValueError: `image_batch` does not have four axes.
)doc");
}
