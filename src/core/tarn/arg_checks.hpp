// Argument checks of the entry points that tell the caller what to fix.
//
// A run that is handed a mistaken argument fails somewhere deep inside, with a message
// about something else (an index out of range, a reshape, a convolution's channels), or
// not at all. These checks refuse such calls up front, with a ValueError (a TypeError for
// a value of the wrong kind) worded "<function>: <argument> <what was given>; expected
// <what is expected>". A setting the run would read and the configuration lacks is refused
// with an AttributeError that names where it belongs. Each backend of an entry point makes
// the same checks, so they live here.
//
// The order follows what reads the arguments: a target mask and an objective list are
// checked before the journal reads them; everything that the arguments, the settings and
// the journal settle on their own is checked right after the journal is built, before
// the first model call; what needs the model's number of outputs, right after the
// starting scores.
#pragma once

#include <tarn/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn __attribute__((visibility("default"))) {
namespace arg_checks {

// Where a backend's images keep their channels: (batch, channels, height, width) or
// (batch, height, width, channels).
enum class Channels { First, Last };

// `target_mask` as `function` receives it (`values`: as numpy reads it; a tensor's host
// copy) is an array, a tensor or a nested list of two axes, one row per `rows_are`: a
// TypeError for any other kind (text, bytes, a mapping), a ValueError for another number
// of axes. The journal reads its rows first thing, so this comes before the journal.
void check_target_mask(const char* function, py::handle values, const char* rows_are);

// Before the journal is built (`journal` None) or re-targeted (the package's `Logger`):
// the settings it reads then, present, `user_config.verbose` a number, and a label of
// `vision_config.class_list` for every class of a `target_mask` row (an IndexError
// otherwise). A journal of the caller's own reads what it likes.
void check_journal_settings(const char* function, py::handle config, py::handle journal, py::handle target_mask,
                            py::handle base_classes);

// `input`, holding finite values only, or a ValueError that names the argument: NaN or
// infinity spreads through every score and map and comes back as a result that reads like
// any other. `total` is the sum of its entries (the backend's reduction, which NaN and
// infinity pass through, with no copy of the input); only when the sum is not finite,
// which large finite entries can also give, does `all_finite` (the backend's entry-wise
// test) decide.
void check_finite(const char* function, const char* argument, py::handle input, py::handle total,
                  const std::function<bool()>& all_finite);

// ---------------------------------------------------------------- hierarchical_perturbation

// The target class of each row of a target mask, in row order.
using TargetClasses = std::vector<long>;

// What an isolation backend takes: the interpolation it scales window masks with (its name
// as a message gives it, and the modes it takes for that use), and the substrates it can
// cut windows from.
struct Isolation {
    const char* interpolation;
    std::vector<const char*> modes;
    // The type a substrate tensor must be (torch.Tensor); None takes anything with a shape
    // that the backend converts (an array or a tensor).
    py::handle substrate_type;
    // Windows are cut out of the substrate by slicing its last two axes: it needs the
    // image's four axes, height and width (batch and channels may be 1). Otherwise the
    // substrate only needs to broadcast to the image's shape.
    bool sliced_substrate;
    // The run reads `config.device`.
    bool reads_device;
};

// Once `check_target_mask` has passed and the journal is built: `input` is one image
// (1, channels, height, width), every row of the target mask (`mask_values`, as numpy
// reads it) holds exactly one 1, `substrate` is "noise", "blur" (with a kernel that fits
// the image), "fade" or a tensor that fits the image, `interp_mode` is one of the
// backend's modes, `max_depth` is an integer, and the configuration holds every
// setting the run and the package's `journal`, at its level, will read. Returns the class
// of each row. The input's layout is not guessed from its extents: an image declares no
// size (see `starting_scores`).
TargetClasses check_isolation_arguments(py::handle config, py::handle journal, py::handle mask_values,
                                        py::handle input, py::handle substrate, py::handle interp_mode,
                                        py::handle max_depth, const Isolation& backend);

// Refuses the call with ValueError("hierarchical_perturbation: <what>"). When `input` reads
// as channels last, the error carries a note that says how to move the axis: a guess from
// the extents, so it only ever comes with an error.
[[noreturn]] void refuse_noting_layout(const std::string& what, py::handle input);

// `model(input)`, the starting scores. When the model fails with an Exception on an input
// that reads as channels last, that same error goes on with a note that says how to move
// the axis.
py::object starting_scores(py::handle model, py::handle input);

// The starting scores are one tensor (`is_tensor`, the backend's test) of shape
// (1, classes), and every row's class is one of the model's outputs.
void check_isolation_outputs(const TargetClasses& classes, py::handle scores, py::handle is_tensor);

// ---------------------------------------------------------------- generator

// What differs between the generator backends, for the checks: their own image layout
// (for the wording) and whether the learning-rate finder reads losses through tensorflow
// (mode "tf") or as torch tensors (any other mode).
struct Generator {
    Channels layout;
    bool tensorflow;
};

// What both generators refuse, as their docstrings' Raises section lists it (each module
// adds what passes through unchanged).
inline constexpr const char* generator_refusals =
    R"doc(    TypeError: fewer than 4 or more than 18 positional arguments; a target mask that is
        no array, tensor or nested list (text, bytes or a mapping), `objectives` that is
        no list of functions (a single function, or names), or a `user_config.verbose`
        that is no number, before the journal reads them; an input of no such kind, a
        `vision_config.max_steps` that is no integer, a `find_lr_steps` that is no
        integer or an `input_dim` that is no list of sizes while the gradient blur runs,
        a `channel_ix` that is no number where the journal reads it (none equal to a
        whole number in an alpha-only run), a `target_class_ix` entry that is no
        number where a prototype table reads it, or `transforms` given as text (a preset
        key: pass the list `get_transforms` makes), before any model call; a model whose
        output for the starting images is not one tensor of scores, such as a tuple or a
        dict (right after that first model call).
    AttributeError: a setting that the run will read, at the verbosity and run type
        given, missing from the configuration, named with where it belongs: before the
        journal, what the package's journal reads as it is built or re-targeted (at
        every verbosity); before any model call, the rest (for example
        `config.vision_config.target_class_ix`, which the journal reads for a prototype
        run's result table from level 1 on). A setting that the run does not read is not
        required. An AttributeError that a setting's own getter raises passes unchanged.
    ValueError: an argument or setting outside its limits, with its name, what was given
        and what is expected. Before the journal: a target mask without two axes; an
        empty `objectives`. Before any model call: an input holding no image, more images
        than the mask has rows, or a value that is NaN or infinite; a four-axis input
        whose reading as `channel_ix` says (channels C, height H, width W) `input_dim`
        does not declare as [H, W], [C, H, W] or [H, W, C] (or, given as a batch's whole
        shape, [N, C, H, W] or [N, H, W, C], any N), while it declares the other
        layout's reading (its channels on the wrong side: the message names the axis to
        move and the `channel_ix` that such a batch needs; not checked without both
        settings); for a four-axis input, a `channel_ix` equal to a number (a bool, or a
        0-d array or tensor, reads as the number it equals) that names neither axis 1 nor
        the last axis (2 or -2, the batch axis, as False does, an axis past either end, or
        no whole number) where the gradient blur, the package's transforms in
        `transforms`, alpha-only items or the journal, logging at level 1 or above, read
        it; while the gradient blur runs on a four-axis input, empty images, or an
        `input_dim` and `blur_max` (or a `blur_min` above it) that give a kernel whose half
        reaches the images' height or width: where the images, read as `channel_ix` says,
        have a side no larger than a channel count while the batch read the other way has
        that many channels and larger sides, the message says the batch looks laid out the
        other way and names both ways out (the axis to move, or the `channel_ix` for a
        model that takes that layout), and what fits those images where the kernel does
        not; otherwise `input_dim` set to the image size, or the largest `blur_max` (or
        `blur_min`), to three significant digits, that fits; `objective_weights` that are
        empty, or hold neither
        one weight per objective nor one for them all; `max_steps` below 1; `log_freq` 0
        in a run of two steps or more; a negative or NaN rate for the optimisers to start
        from (`lr` with the finder off, `isolation_lr` for run types other than
        "prototype" and "baseline"); with the learning-rate finder on, `min_lr` or
        `max_lr` not above 0, `find_lr_windows` below 1 or above `find_lr_steps`, or a
        `mode` that does not read the backend's losses ("tf" for tensorflow, any other
        for torch); and, with the package's `Logger` logging at level 1 or above, fewer
        starting images than the mask rows it reads (every row, for a prototype run's
        result table), a `target_class_ix` with fewer entries than mask rows, naming no
        class of the model (the mask's width) or an entry other than its row's first
        class, for a prototype run's result table, or a mask row without a 1 whose class
        its result table reads.
        Right after the starting logits: a mask whose width is not the model's number of
        outputs, and, in a prototype run so logged, a `class_list` (or a number of
        starting images) that does not fill its result table.
    IndexError: a mask row's class past the end of `config.vision_config.class_list`
        (with `base_classes`, also a class of `config.vision_config.target_classes`),
        before the journal, which labels every row's classes as it is built or
        re-targeted. The journal has been built or re-targeted before every refusal above
        but those made before the journal.)doc";

// Before the journal reads them: `target_mask` is a two-axis array, tensor or nested list
// and `objectives` a non-empty list (or tuple) of callables.
void check_generator_kinds(py::handle target_mask, py::handle objectives);

// Before the first model call, once the journal `journal` is built or re-targeted:
// `input` holds from one image up to one per mask row; the configuration holds every
// setting the run of type `type` and the package's journal, at its level, will read; a
// `vision_config.channel_ix` that the gradient blur, the package's transforms in
// `transforms` or the journal read for a four-axis `input` names axis 1 or the last axis;
// a four-axis `input` has its spatial axes where `vision_config.channel_ix` puts them, when
// `vision_config.input_dim` names the image size; the step count, logging frequency,
// learning rates and finder settings are within their limits; the gradient blur's kernels
// fit the images; and the package's journal, at the level it logs, has a starting image
// for every mask row it reads and a class in every row its result table reads.
// Returns the blur-kernel schedule where the run blurs (`input_dim` is read once, for the
// check and the run), nothing otherwise.
std::optional<std::vector<long>> check_generator_arguments(py::handle config, py::handle journal,
                                                           py::handle target_mask, py::handle input, py::handle type,
                                                           py::handle transforms, const Generator& backend);

// Before the first model call: `objective_weights` (None, or anything holding numbers) has
// one weight per objective or one for them all, and `transforms` is no text (a preset key
// given where the list of transforms goes).
void check_weights_and_transforms(py::handle objectives, py::handle objective_weights, py::handle transforms);

// The model's output for the starting images is one tensor of scores (anything with a
// shape), as every later step reads it: a TypeError naming what it is otherwise.
void check_generator_scores(py::handle scores);

// Given the starting logits (N, outputs): the target mask has one column per model
// output, and the package's journal, where its result table needs it, has one label of
// `vision_config.class_list` per output and one row of logits per mask row.
void check_generator_outputs(py::handle journal, py::handle target_mask, py::handle logits);

}  // namespace arg_checks
}  // namespace tarn
