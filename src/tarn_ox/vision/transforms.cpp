// tarn_ox.vision.transforms: torch augmentations, presets, alpha compositing, blur,
// normalisation, channel equalisation and the centre-weighted mask.
//
// Every transform a factory returns is a function object named `inner` that takes one
// tensor and returns a new one. Random values come from torch's global generator (numpy's
// for `roll`) and are drawn at each call of `inner`, never when the factory is called.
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
using tarn::remainder;

using tarn::item;
using tarn::list_of;

// The transform a factory returns: `inner(x)`, owning the values it was made from.
py::object inner(const char* factory, std::vector<py::object> captured, tarn::Impl impl) {
    return tarn::make_closure(tarn::here.name(), std::string(factory) + ".<locals>.inner", {"x"},
                              std::move(captured), std::move(impl));
}

// The same for a transform that works on the channels-first layout alone (rows and
// columns at axes 2 and 3, channels at 1): marked, so that a generator whose batch keeps
// its channels elsewhere moves them to axis 1 and back around it.
py::object layout_bound(const char* factory, std::vector<py::object> captured, tarn::Impl impl) {
    return tarn::mark_layout_bound(inner(factory, std::move(captured), std::move(impl)), /*channels_at=*/1);
}

// ------------------------------------------------------------------ filters

// Gaussian blur of every channel; an even kernel size is raised to the next odd one.
py::object blur(const tarn::Args& a) {
    // The kernel size and sigma arrive as the caller's objects, and the kernel size may be changed
    // below before use.
    py::object x = a["x"], ks = a["ks"], sigma = a["sigma"];
    // GaussianBlur accepts only odd kernel sizes. This step makes any even size odd: ks=4 gives 4
    // % 2 == 0, so it becomes 5; ks=3 is left as it is.
    if (equals(remainder(ks, py::int_(2)), py::int_(0))) ks = ks + py::int_(1);
    // A fresh GaussianBlur is built on every call and applied at once. GaussianBlur is looked up
    // on the module at call time, so a rebound attribute takes effect.
    return tarn::here("GaussianBlur")(ks, "sigma"_a = sigma)(x);
}

py::object sigmoid(const tarn::Args& a) { return tarn::here("torch").attr("sigmoid")(a["x"]); }

// Min-max scaling over the whole tensor; the extremes carry no gradient.
py::object normalise(const tarn::Args& a) {
    py::object x = a["x"];
    // Both extremes come from detached tensors, so autograd treats them as constants. The gradient
    // then flows only through `x - xmin` and the division.
    py::object xmin = x.attr("detach")().attr("min")();
    py::object xmax = x.attr("detach")().attr("max")();
    py::object numerator = x - xmin;
    // The 1e-8 keeps a constant tensor from dividing by zero; such a tensor comes back as all
    // zeros. For x = [2, 4, 6]: (x - 2) / (4 + 1e-8) gives about [0, 0.5, 0.99999999].
    py::object denominator = xmax - xmin + py::float_(1e-8);
    return numerator / denominator;
}

// Min-max scaling of every item along the first axis on its own.
py::object normalise_each(const tarn::Args& a) {
    py::list items;
    // Iterating a tensor walks its first axis, so each item is scaled by its own min and max.
    // `normalise` is looked up at call time, so rebinding it changes this function too.
    for (py::handle xi : a["x"]) items.append(tarn::here("normalise")(xi));
    // Stacking on axis 0 restores the original first axis. An empty first axis leaves nothing to
    // stack, and torch.stack rejects an empty list.
    return tarn::here("torch").attr("stack")(items, "dim"_a = 0);
}

// 1 / (1 + exp(-k (x - x0))).
py::object p_sigmoid(const tarn::Args& a) {
    py::object x = a["x"], k = a["k"], x0 = a["x0"];
    py::object neg_k = -k;
    py::object shifted = x - x0;
    // Example with k=10, x0=0.5, x=0.6: exp(-10 x 0.1) = exp(-1), about 0.368. The result is then
    // 1 / 1.368, about 0.731. At x = x0 the result is 1 / (1 + 1) = 0.5.
    py::object e = tarn::here("torch").attr("exp")(neg_k * shifted);
    py::object denominator = py::int_(1) + e;
    return py::int_(1) / denominator;
}

// Rank of every value within its own channel of its own image, divided by H*W.
py::object equalise_channels(const tarn::Args& a) {
    py::object image_batch = a["image_batch"];
    py::object torch = tarn::here("torch");
    py::object result;
    // The whole computation runs under torch.no_grad, so the ranks carry no gradient. `ran` is
    // false only when the block's error was suppressed by the context manager, and `result` is
    // then left unset.
    const bool ran = tarn::with(torch.attr("no_grad")(), [&](py::object&) {
        // B, C, H, W = image_batch.shape
        const std::vector<py::object> dims = tarn::unpack(image_batch.attr("shape"), 4);
        py::object B = dims[0], C = dims[1], H = dims[2], W = dims[3];

        // Each channel of each image becomes one row of H*W values, so ranks are taken per channel
        // per image.
        py::object rows = image_batch.attr("view")(B, C, -1);
        // Element [1] of torch.sort's result is the indices tensor. order[j] is the position of
        // the j-th smallest value in the row.
        py::object order = torch.attr("sort")(rows, "dim"_a = 2)[py::int_(1)];
        // The argsort of a permutation is its inverse, which gives each position its rank. Row
        // [30, 10, 20]: sort indices [1, 2, 0], argsort [2, 0, 1], so 30 ranks 2, 10 ranks 0 and
        // 20 ranks 1. Ties are still split into distinct ranks.
        py::object ranks = torch.attr("argsort")(order, "dim"_a = 2);
        // Dividing by H*W maps ranks 0..H*W-1 into [0, (H*W-1)/(H*W)]. With the three values above
        // this gives [0.667, 0, 0.333].
        py::object scaled = ranks.attr("float")() / (H * W);
        result = scaled.attr("view")(B, C, H, W);
    });
    // The result is returned from inside the block: a suppressed error returns None.
    return ran ? result : py::none();
}

// ------------------------------------------------------------------ mask

// Product of two tent profiles of the larger side, resampled to height x width, in [0, 1].
py::object get_mask(const tarn::Args& a) {
    py::object height = a["height"], width = a["width"];
    py::object torch = tarn::here("torch");
    // The profile is built over the larger side and resampled below to the requested shape. On a
    // tie, `height` is taken, which has the same value.
    py::object d = width > height ? width : height;
    py::object r = torch.attr("arange")(d);
    py::object reversed = torch.attr("flip")(r, "dims"_a = py::make_tuple(0));
    // This is (d-1) - |2i - (d-1)|, a tent that is 0 at both ends and peaks at the centre. For
    // d=5: r - reversed = [-4, -2, 0, 2, 4], so the profile is [0, 2, 4, 2, 0]. For d=4 it is [0,
    // 2, 2, 0]; for d=1 it is [0].
    py::object profile = (d - py::int_(1)) - torch.attr("abs")(r - reversed);
    // The outer product of the profile with itself is a d x d product of the two tents. The two
    // unsqueezes make it (1, 1, d, d), the batch-and-channel form that F.interpolate expects for
    // bilinear mode.
    py::object square = torch.attr("outer")(profile, profile).attr("unsqueeze")(0).attr("unsqueeze")(0);
    // torch.arange gives integers, and bilinear interpolation needs a floating tensor, hence the
    // float conversion. The size is the requested height and width.
    py::object resized = tarn::here("F").attr("interpolate")(square.attr("float")(), "size"_a = list_of(height, width),
                                                    "mode"_a = "bilinear");
    // Indexing [0][0] strips the two leading axes added above, leaving (height, width).
    py::object mask = item(item(resized, py::int_(0)), py::int_(0));
    // Dividing by the maximum plus 1e-8 leaves the peak just below 1. When d=1 the profile is all
    // zero, so the whole mask stays 0.
    return tarn::here("normalise")(mask);
}

// ------------------------------------------------------------------ random affine

// Pixels whose channel mean in the warped batch `tfx` is exactly 0 take all their channels
// from a pixel-shuffled copy of `x` (one permutation per call, shared by the batch).
// A batch that sums to 0 comes back as warped, without drawing a permutation.
py::object refill(const py::object& x, const py::object& tfx) {
    py::object torch = tarn::here("torch");
    // A batch summing to 0 returns before randperm, so torch's generator is not advanced on that
    // path.
    if (equals(torch.attr("sum")(x), py::int_(0))) return tfx;
    // The background is a separate copy with no gradient, so nothing that flows back through the
    // refilled pixels reaches `x`.
    py::object bgd = x.attr("clone")().attr("detach")();
    // n is the element count of one item, channels x H x W. The permutation therefore mixes values
    // across channels as well as positions.
    py::object n = item(bgd, py::int_(0)).attr("numel")();
    py::object idx = torch.attr("randperm")(n);
    // Each item is flattened to one row of n values. Indexing every row with the same `idx`
    // applies one shuffle to the whole batch; a (B, 3, H, W) batch gives rows of 3HW columns.
    py::object flat = bgd.attr("reshape")(item(bgd.attr("shape"), py::int_(0)), -1);
    py::object shuffled = item(flat, py::make_tuple(tarn::all(), idx));
    bgd = shuffled.attr("reshape")(bgd.attr("shape"));
    // With keepdim the mask has shape (B, 1, H, W), so torch.where broadcasts it across channels
    // and a refilled pixel takes every channel from the background. Only an exact channel mean of
    // 0 counts, including values that happen to cancel.
    py::object mask = tarn::rich_compare(tfx.attr("mean")("dim"_a = 1, "keepdim"_a = true), py::int_(0), Py_EQ);
    return torch.attr("where")(mask, bgd, tfx);
}

// One rotation (whole degrees in [-degrees, degrees)), right/down shift and zoom for the
// whole batch, then the refill of the emptied pixels.
py::object random_affine(const py::object& x, const py::object& height, const py::object& width,
                         const py::object& degrees, const py::object& translate, const py::object& scale,
                         const py::object& interpolation) {
    py::object torch = tarn::here("torch");
    py::object angle = py::int_(0);
    // With degrees 0 no randint is drawn, so later draws use different generator states than with
    // a nonzero degrees. randint's upper bound is exclusive: degrees=5 gives an angle in -5..4.
    if (!equals(degrees, py::int_(0)))
        angle = torch.attr("randint")(-degrees, degrees, "size"_a = py::make_tuple(1)).attr("item")();
    // The draws happen in a fixed order: randint (when degrees is nonzero), then u1, u2 and u3,
    // then randperm inside `refill`. Reproducing a seeded run depends on that order.
    py::object u1 = torch.attr("rand")(1);
    py::object u2 = torch.attr("rand")(1);
    py::list shift;
    // torch.rand lies in [0, 1), so both shifts are non-negative. For example, height 100,
    // translate[0] 0.05 and u1 0.5 give 2.5. Each entry is a one-element tensor.
    shift.append(height * u1 * item(translate, py::int_(0)));
    shift.append(width * u2 * item(translate, py::int_(1)));
    py::object u3 = torch.attr("rand")(1);
    py::object s0 = item(scale, py::int_(0)), s1 = item(scale, py::int_(1));
    // A uniform zoom in [s0, s1). With scale (0.9, 1.1) and u3 = 0.25 this gives 0.9 + 0.25 x 0.2
    // = 0.95.
    py::object zoom = s0 + u3 * (s1 - s0);
    // fill=0 leaves every pixel uncovered by the warp at exactly 0, which is what `refill` detects
    // through the channel mean.
    py::object tfx = tarn::here("affine")(x, "angle"_a = angle, "translate"_a = shift, "scale"_a = zoom, "shear"_a = 0,
                                 "interpolation"_a = interpolation, "fill"_a = 0);
    return refill(x, tfx);
}

// ------------------------------------------------------------------ alpha compositing

// The image channels composited over a background by the alpha channel's opacity. The
// background is noise when the image part holds one value throughout, otherwise a
// pixel-shuffled copy of the image part; it carries no gradient.
py::object composite(const py::object& x, const py::object& channel_slice, const py::object& alpha_slice,
                     const py::object& use_sigmoid) {
    py::object torch = tarn::here("torch");
    // This is the image part selected by the caller's index object. `x` itself is never modified.
    py::object img = item(x, channel_slice);
    py::object bgd;
    // When the image part is constant, for example all zeros, shuffling it would return the same
    // constant. Uniform noise in [0, 1) of the same shape is used instead.
    if (equals(img.attr("min")(), img.attr("max")())) {
        bgd = torch.attr("rand_like")(img);
    } else {
        // detach makes the background carry no gradient, so only the front term and the opacity
        // pass gradients back to `x`.
        py::object copy = img.attr("detach")();
        // As in `refill`, n spans channels x H x W. One permutation, shared by the batch, reorders
        // values across channels and positions alike.
        py::object n = item(copy, py::int_(0)).attr("numel")();
        py::object idx = torch.attr("randperm")(n);
        // reshape: the image part of a channels-last batch is a strided slice, which a view
        // cannot flatten (a contiguous one gets the same view either way).
        py::object flat = copy.attr("reshape")(item(copy.attr("shape"), py::int_(0)), -1);
        py::object shuffled = item(flat, py::make_tuple(tarn::all(), idx));
        // Advanced indexing returns a new contiguous tensor, so `view` can restore the image
        // part's shape here.
        bgd = shuffled.attr("view")(copy.attr("size")());
    }
    py::object alpha = item(x, alpha_slice);
    // With alpha 0.5, clamp gives an opacity of 0.5 and sigmoid gives about 0.62. With alpha -2,
    // clamp gives 0 and sigmoid about 0.12.
    py::object opacity = truthy(use_sigmoid) ? torch.attr("sigmoid")(alpha)
                                             : torch.attr("clamp")(alpha, 0, 1);
    // The image part is read from `x` again. Gradients reach the image channels through this
    // product and the alpha channel through `opacity`.
    py::object front = item(x, channel_slice) * opacity;
    py::object transparency = py::int_(1) - opacity;
    py::object back = bgd * transparency;
    // The result has the image part's shape, with the alpha channel dropped. Alpha's single
    // channel broadcasts over the image channels only because `alpha_slice` keeps the channel
    // axis.
    return front + back;
}

// ------------------------------------------------------------------ enhancement

// A gradient-free copy of `x` whose selected part is replaced by a blend of its channel
// equalisation and its per-item min-max normalisation.
py::object enhanced(const py::object& x, const py::object& channel_slice, const py::object& alpha_slice,
                    const py::object& equalise, const py::object& omit_alpha, const py::object& alpha_only) {
    // A zero weight returns the input object itself, with its gradient, instead of a detached
    // copy. Python equality is used, so 0.0 also matches.
    if (equals(equalise, py::int_(0))) return x;
    py::object work = x.attr("clone")().attr("detach")();
    // A selection with an axis of length 0 marks a batch with no alpha channel. A three-channel
    // batch sliced at [:, 3:4] has shape (B, 0, H, W).
    bool alpha_present = !item(work, alpha_slice).attr("shape").contains(py::int_(0));

    const py::object* target = nullptr;  // selector written back into, or none for the whole tensor
    py::object x_img = work;
    // `omit_alpha` is tested first, so it wins when both flags are true. Without an alpha channel
    // neither flag matters and the whole tensor is enhanced.
    if (alpha_present && truthy(omit_alpha)) {
        target = &channel_slice;
    } else if (alpha_present && truthy(alpha_only)) {
        target = &alpha_slice;
    }
    if (target) x_img = item(work, *target);

    // Each step on its own line: the blend is evaluated strictly in this order.
    py::object equalised = tarn::here("equalise_channels")(x_img) * equalise;
    py::object normalised = tarn::here("normalise_each")(x_img);
    py::object weight = py::int_(1) - equalise;
    // Example with equalise 0.5, a rank of 0.25 and a normalised value of 0.8: 0.25 x 0.5 + 0.8 x
    // 0.5 = 0.525.
    py::object blended = equalised + normalised * weight;
    // In the whole-tensor case the blend is returned as a new tensor and `work` is dropped.
    if (!target) return blended;
    // The blend is written into the selected part of the detached clone. The other channels keep
    // their original values and the clone is what gets returned.
    work[*target] = blended;
    return work;
}

// ------------------------------------------------------------------ presets

// Compositing transform first when `alpha` is true, then the preset's transform.
py::object get_transforms(const tarn::Args& a) {
    py::object transf = a["transf"], height = a["height"], width = a["width"];
    py::list out;
    // The compositing transform is placed at the head of the list, so `compose` applies it before
    // the preset's transform.
    if (truthy(a["alpha"])) {
        py::list with_alpha;
        with_alpha.append(tarn::here("add_alpha")(a["channel_slice"], a["alpha_slice"]));
        for (py::handle t : out) with_alpha.append(t);
        out = with_alpha;
    }
    auto pair = [](double lo, double hi) { return py::make_tuple(lo, hi); };
    // Each preset appends only when its key equals `transf`. The keys below are all distinct, so
    // at most one preset transform is added, and an unknown key adds none.
    auto affine_preset = [&](const char* key, const py::dict& kw) {
        if (equals(transf, py::str(key))) out.append(tarn::here("random_transform")(height, width, **kw));
    };
    // The "s" preset draws angles in -5..4 degrees, shifts up to 5 percent of each side and zooms
    // in [0.95, 1.05).
    affine_preset("s", py::dict("degrees"_a = 5, "translate"_a = pair(0.05, 0.05), "scale"_a = pair(0.95, 1.05)));
    affine_preset("m", py::dict("degrees"_a = 10, "translate"_a = pair(0.05, 0.05), "scale"_a = pair(0.9, 1.1)));
    affine_preset("l", py::dict("degrees"_a = 20, "translate"_a = pair(0.1, 0.1), "scale"_a = pair(0.8, 1.2)));
    affine_preset("xl", py::dict("degrees"_a = 30, "translate"_a = pair(0.2, 0.2), "scale"_a = pair(0.7, 1.3)));
    // The shift presets keep the factory defaults for the rest: degrees 0 means no rotation and no
    // randint draw, and scale (1, 1) means a zoom of exactly 1.
    affine_preset("shift", py::dict("translate"_a = pair(0.2, 0.2)));
    affine_preset("shift_scale", py::dict("translate"_a = pair(0.2, 0.2), "scale"_a = pair(0.8, 1.2)));
    // The roll preset uses shifts of up to 20 percent of each side in either direction. Rolling
    // wraps pixels around, so none are emptied.
    if (equals(transf, py::str("roll"))) out.append(tarn::here("roll")(height, width, "translate"_a = 0.2));
    if (equals(transf, py::str("random_crop"))) out.append(tarn::here("random_crop")(height, width));
    // The list is returned as a Python object, and every call builds a new one.
    return std::move(out);
}

}  // namespace

TARN_MODULE(transforms, m) {
    m.doc() = R"doc(Torch transforms: augmentation presets and factories, alpha compositing, blur,
normalisation, channel equalisation and the centre-weighted mask.

Image batches are batch first with channels at axis 1: (batch, channels, height, width).
A factory (`random_transform`, `random_crop`, `roll`, `add_alpha`, `compose`,
`img_normalise`, `enhance`) returns a transform `inner(x)` that takes one tensor and
returns a new one; random values are drawn at each call of `inner` (torch's global
generator; numpy's for `roll`). `get_transforms` builds a preset list for `generator`,
which also uses `compose`, `add_alpha` and `blur`. Nothing here reads the run
configuration or the settings; `channel_slice` and `alpha_slice` are the driver's index
objects on the channel axis (e.g. `np.s_[:, :3]` and `np.s_[:, 3:4]`). The transforms of
`random_transform`, `random_crop`, `roll` and `img_normalise` are bound to this layout:
`generator` moves a batch's channels to axis 1 and back around them where
`config.vision_config.channel_ix` puts them elsewhere.
)doc";

    // Imported names, bound as module attributes.
    py::object torch = py::reinterpret_borrow<py::object>(tarn::import_cached("torch"));
    // Imported modules and classes are stored as module attributes. The functions above reach them
    // through `tarn::here` at call time, not through these local handles.
    m.attr("torch") = torch;
    py::handle tv_transforms = tarn::import_cached("torchvision.transforms");
    m.attr("Normalize") = tv_transforms.attr("Normalize");
    m.attr("GaussianBlur") = tv_transforms.attr("GaussianBlur");
    m.attr("RandomResizedCrop") = tv_transforms.attr("RandomResizedCrop");
    py::handle tv_functional = tarn::import_cached("torchvision.transforms.functional");
    m.attr("affine") = tv_functional.attr("affine");
    m.attr("InterpolationMode") = tv_functional.attr("InterpolationMode");
    m.attr("F") = py::reinterpret_borrow<py::object>(tarn::import_cached("torch.nn.functional"));
    m.attr("np") = py::reinterpret_borrow<py::object>(tarn::import_cached("numpy"));

    // With the defaults, ks 3 and sigma 1 give a 3 x 3 kernel.
    tarn::def(m, "blur", {"x", {"ks", py::int_(3)}, {"sigma", py::int_(1)}}, blur,
              R"doc(Blur every channel with a square Gaussian kernel (torchvision's GaussianBlur).

Args:
    x: a tensor of shape (..., height, width), e.g. a batch (batch, channels, height,
        width) or one item's gradient.
    ks: kernel side in pixels, a whole number; an even size is raised by one.
    sigma: the kernel's standard deviation.

Returns:
    The blurred tensor, same shape.
)doc");

    tarn::def(m, "get_transforms",
              {"transf", "height", "width", "channel_slice", "alpha_slice", {"alpha", py::bool_(false)}},
              get_transforms, R"doc(A new list of transforms for a preset key, for `generator`'s `transforms`.

Args:
    transf: the preset key: "s", "m", "l", "xl" (`random_transform` with growing
        rotation, shift and zoom), "shift", "shift_scale", "roll" or "random_crop";
        any other key adds no preset transform.
    height: image height in pixels that the transforms work at.
    width: image width in pixels.
    channel_slice: index object selecting the image channels of a batch (used with
        `alpha`).
    alpha_slice: index object selecting the alpha channel of a batch (used with `alpha`).
    alpha: when true, the list starts with `add_alpha(channel_slice, alpha_slice)`.

Returns:
    A new list: the compositing transform first when `alpha` is true, then the preset's
    transform. The preset's transform works on channels-first batches; given to
    `generator`, it follows `config.vision_config.channel_ix`: a batch that keeps its
    channels at another axis has them moved to axis 1 and back around it. The compositing
    transform reads the batch through `channel_slice` and `alpha_slice` as given.
)doc");

    tarn::def(m, "random_crop", {"height", "width", {"scale", py::make_tuple(0.6, 0.8)}},
              [](const tarn::Args& a) -> py::object {
                  // One RandomResizedCrop is built when the factory runs and is shared by every
                  // call of `inner`. torchvision draws the crop box on each application. ratio (1,
                  // 1) makes the crop square.
                  py::object crop = tarn::here("RandomResizedCrop")(list_of(a["height"], a["width"]),
                                                           "scale"_a = a["scale"], "ratio"_a = py::make_tuple(1, 1),
                                                           "antialias"_a = true);
                  // The crop is captured at index 0 and applied to the whole batch, so every item
                  // gets the same box.
                  return layout_bound("random_crop", {crop},
                                      [](const tarn::Args& b) -> py::object { return b.captured(0)(b["x"]); });
              },
              R"doc(A transform that crops a random square region and resizes it to height x width.

Args:
    height: output height in pixels.
    width: output width in pixels.
    scale: (low, high) range of the cropped area as a fraction of the image area.

Returns:
    `inner(x)`: x a batch (batch, channels, H, W); returns (batch, channels, height,
    width), one crop for the whole batch (torchvision's RandomResizedCrop, aspect 1).
)doc");

    tarn::def(m, "roll", {"height", "width", {"translate", py::float_(0.2)}},
              [](const tarn::Args& a) -> py::object {
                  py::object height = a["height"], width = a["width"], translate = a["translate"];
                  // Height, width and translate are captured in that order, and `inner` reads them
                  // back by the same indices.
                  return layout_bound("roll", {height, width, translate}, [](const tarn::Args& b) -> py::object {
                      py::object height = b.captured(0), width = b.captured(1), translate = b.captured(2);
                      py::object uniform = tarn::here("np").attr("random").attr("uniform");
                      py::object u1 = uniform(-1, 1);
                      py::object u2 = uniform(-1, 1);
                      py::list shifts;
                      // int() truncates toward zero. With height 64, translate 0.2 and u1 -0.7,
                      // the shift is int(-8.96) = -8 rows.
                      shifts.append(py::int_(height * translate * u1));
                      shifts.append(py::int_(width * translate * u2));
                      // torch.roll wraps values around axes 2 and 3, so the shape and pixel values
                      // are kept and nothing needs refilling.
                      return tarn::here("torch").attr("roll")(b["x"], "shifts"_a = shifts, "dims"_a = list_of(2, 3));
                  });
              },
              R"doc(A transform that rolls the batch along rows and columns by random amounts.

Args:
    height: image height in pixels.
    width: image width in pixels.
    translate: the largest shift as a fraction of each side.

Returns:
    `inner(x)`: x a batch (batch, channels, height, width); returns it rolled along axes 2
    and 3 by whole-pixel shifts drawn uniformly in [-translate, translate] of each side
    (numpy's generator), the same for the whole batch.
)doc");

    // The default interpolation is read once, when the module is set up, from the
    // InterpolationMode bound just above.
    py::object bilinear = m.attr("InterpolationMode").attr("BILINEAR");
    tarn::def(m, "random_transform",
              {"height", "width", {"degrees", py::int_(0)}, {"translate", py::make_tuple(0, 0)},
               {"scale", py::make_tuple(1, 1)}, {"interpolation", bilinear}},
              [](const tarn::Args& a) -> py::object {
                  py::object height = a["height"], width = a["width"], degrees = a["degrees"];
                  py::object translate = a["translate"], scale = a["scale"], interpolation = a["interpolation"];
                  // The capture order matches random_affine's parameters after `x`: captured 0..5
                  // are height, width, degrees, translate, scale and interpolation.
                  return layout_bound("random_transform", {height, width, degrees, translate, scale, interpolation},
                                      [](const tarn::Args& b) -> py::object {
                                          return random_affine(b["x"], b.captured(0), b.captured(1), b.captured(2),
                                                               b.captured(3), b.captured(4), b.captured(5));
                               });
              },
              R"doc(A transform that rotates, zooms and shifts the batch, refilling emptied pixels.

One rotation, shift and zoom is drawn per call for the whole batch; pixels whose channel
mean is 0 after the warp take their values from a pixel-shuffled copy of the input.

Args:
    height: image height in pixels (scales the shift).
    width: image width in pixels.
    degrees: largest rotation, whole degrees (angle drawn in [-degrees, degrees)).
    translate: a pair of fractions: the shift reaches up to height x translate[0] and
        width x translate[1] pixels, right and down only.
    scale: (low, high) range of the zoom factor.
    interpolation: a torchvision `InterpolationMode` (default BILINEAR).

Returns:
    `inner(x)`: x a floating-point batch (batch, channels, height, width); returns a
    tensor of the same shape.
)doc");

    tarn::def(m, "sigmoid", {"x"}, sigmoid, R"doc(The logistic function of every element.

Args:
    x: a tensor of any shape.

Returns:
    A tensor of the same shape.
)doc");

    tarn::def(m, "add_alpha", {"channel_slice", "alpha_slice", {"sigmoid", py::bool_(false)}},
              [](const tarn::Args& a) -> py::object {
                  py::object channel_slice = a["channel_slice"], alpha_slice = a["alpha_slice"];
                  py::object use_sigmoid = a["sigmoid"];
                  // Captured 0..2 are passed to `composite` in its parameter order: channel slice,
                  // alpha slice, then the sigmoid flag.
                  return inner("add_alpha", {channel_slice, alpha_slice, use_sigmoid},
                               [](const tarn::Args& b) -> py::object {
                                   return composite(b["x"], b.captured(0), b.captured(1), b.captured(2));
                               });
              },
              R"doc(A transform that composites the image channels over a random background by alpha.

The background is uniform noise when the image part holds one value throughout, else a
copy of the image part (without gradient) whose pixels are shuffled in one order shared by
the batch.

Args:
    channel_slice: index object selecting the image channels of a batch.
    alpha_slice: index object selecting the alpha channel, keeping the channel axis.
    sigmoid: when true the opacity is the sigmoid of alpha, else alpha clipped to [0, 1].

Returns:
    `inner(x)`: x a batch (batch, channels, height, width) with its alpha channel;
    returns image x opacity + background x (1 - opacity), image channels only.
)doc");

    tarn::def(m, "get_mask", {"height", "width"}, get_mask,
              (std::string(tarn::docs::centre_mask) + R"doc(Args:
    height: mask height, a whole number of at least 1.
    width: mask width, a whole number of at least 1.

Returns:
    A float32 tensor of shape (height, width) on the CPU.
)doc").c_str());

    tarn::def(m, "compose", {"transforms"},
              [](const tarn::Args& a) -> py::object {
                  py::object transforms = a["transforms"];
                  // The iterable itself is captured, so changes to a list after the factory call
                  // show on the next run. A one-shot iterator is used up by the first run, and
                  // later runs return x unchanged.
                  return inner("compose", {transforms}, [](const tarn::Args& b) -> py::object {
                      py::object x = b["x"], transforms = b.captured(0);
                      if (transforms.is_none()) return x;
                      // Each transform receives the previous one's output, in iteration order.
                      for (py::handle t : transforms) x = t(x);
                      return x;
                  });
              },
              R"doc(A transform that applies the given transforms in order.

Args:
    transforms: an iterable of transforms, or None; read when the transform runs, not
        copied.

Returns:
    `inner(x)`: the last transform's result, or x itself for None or an empty list.
)doc");

    tarn::def(m, "normalise", {"x"}, normalise,
              R"doc(Min-max scaling over the whole tensor: (x - min) / (max - min + 1e-8).

The extremes carry no gradient.

Args:
    x: a tensor of any shape.

Returns:
    A tensor of the same shape, values in [0, 1).
)doc");
    tarn::def(m, "normalise_each", {"x"}, normalise_each,
              R"doc(Min-max scaling of every item along the first axis on its own, as `normalise` does.

Args:
    x: a tensor whose first axis indexes items, e.g. a batch (batch, channels, height,
        width).

Returns:
    A new tensor of the same shape.
)doc");
    // With the defaults, k=10 and x0=0.5, the curve passes 0.5 at x=0.5.
    tarn::def(m, "p_sigmoid", {"x", {"k", py::int_(10)}, {"x0", py::float_(0.5)}}, p_sigmoid,
              R"doc(The logistic function with slope k centred on x0: 1 / (1 + exp(-k (x - x0))).

Args:
    x: a tensor of any shape.
    k: the slope, a whole number.
    x0: the centre.

Returns:
    A tensor of the same shape.
)doc");

    tarn::def(m, "img_normalise",
              {{"mean", py::make_tuple(0.485, 0.456, 0.406)}, {"std", py::make_tuple(0.229, 0.224, 0.225)}},
              [](const tarn::Args& a) -> py::object {
                  // Normalize is built once per factory call, with mean and std converted to
                  // lists. Every call of `inner` reuses that same object.
                  py::object norm =
                      tarn::here("Normalize")("mean"_a = py::list(a["mean"]), "std"_a = py::list(a["std"]));
                  return layout_bound("img_normalise", {norm},
                                      [](const tarn::Args& b) -> py::object { return b.captured(0)(b["x"]); });
              },
              R"doc(A transform that standardises every channel (torchvision's Normalize).

Args:
    mean: one mean per channel (default: the ImageNet means).
    std: one standard deviation per channel (default: the ImageNet values).

Returns:
    `inner(x)`: x an image or batch with channels before height and width
    ((batch, channels, height, width)); returns (x - mean) / std per channel.
)doc");

    // `channel` is a parameter but is not captured by `inner`, so its value has no effect on the
    // result.
    tarn::def(m, "enhance",
              {"channel_slice", "alpha_slice", "channel", {"equalise", py::float_(0.5)},
               {"omit_alpha", py::bool_(true)}, {"alpha_only", py::bool_(false)}},
              [](const tarn::Args& a) -> py::object {
                  py::object channel_slice = a["channel_slice"], alpha_slice = a["alpha_slice"];
                  py::object equalise = a["equalise"], omit_alpha = a["omit_alpha"], alpha_only = a["alpha_only"];
                  // Five values are captured in enhanced's parameter order after `x`; `channel` is
                  // not among them.
                  return inner("enhance", {channel_slice, alpha_slice, equalise, omit_alpha, alpha_only},
                               [](const tarn::Args& b) -> py::object {
                                   return enhanced(b["x"], b.captured(0), b.captured(1), b.captured(2),
                                                   b.captured(3), b.captured(4));
                               });
              },
              R"doc(A transform that blends channel equalisation with per-item normalisation.

Args:
    channel_slice: index object selecting the image channels of a batch.
    alpha_slice: index object selecting the alpha channel; a selection with an axis of
        length 0 means the batch has no alpha channel.
    channel: the channel axis; accepted and not used on the torch side.
    equalise: blend weight of the channel equalisation; 0 makes `inner` return x itself.
    omit_alpha: with alpha present, enhance only the image channels (tested first).
    alpha_only: with alpha present and `omit_alpha` false, enhance only the alpha channel.

Returns:
    `inner(x)`: x a batch (batch, channels, height, width); returns a copy without
    gradient in which the selected part (image channels, alpha channel, or the whole
    batch without alpha or with both flags false) is replaced by
    equalise_channels(part) x equalise + normalise_each(part) x (1 - equalise).
)doc");

    // Every call returns a new tensor; the input batch is only read.
    tarn::def(m, "equalise_channels", {"image_batch"}, equalise_channels,
              R"doc(Rank of every value within its channel and image, divided by the pixel count.

Args:
    image_batch: a four-axis tensor (batch, channels, height, width).

Returns:
    A float32 tensor of the same shape without gradient: in every channel of every
    image the values 0, 1/(H*W), ..., (H*W - 1)/(H*W), each once.

Raises:
    ValueError: `image_batch` does not have four axes.
)doc");
}
