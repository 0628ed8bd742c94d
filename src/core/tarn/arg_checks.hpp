// Argument checks of the entry points that tell the caller what to fix.
//
// A run that is handed a mistaken argument fails somewhere deep inside, with a message
// about something else (an index out of range, a reshape, a convolution's channels), or
// not at all. These checks refuse such calls up front, with a ValueError (a TypeError for
// a value of the wrong kind) worded "<function>: <argument> <what was given>; expected
// <what is expected>". Each backend of an entry point makes the same checks, so they
// live here. Checks that the arguments settle on their own run before the first model
// call; those that need the model's number of outputs run right after the starting scores.
#pragma once

#include <tarn/core.hpp>

#include <string>
#include <vector>

namespace tarn __attribute__((visibility("default"))) {
namespace arg_checks {

// Where a backend's images keep their channels: (batch, channels, height, width) or
// (batch, height, width, channels).
enum class Channels { First, Last };

// ---------------------------------------------------------------- hierarchical_perturbation

// The target class of each row of a target mask, in row order.
using TargetClasses = std::vector<long>;

// The interpolation a backend scales window masks with: its name as a message gives it,
// and the modes it takes for that use.
struct Interpolation {
    const char* name;
    std::vector<const char*> modes;
};

// `input` is one image (1, channels, height, width), every row of the target mask holds
// exactly one 1, `substrate` is "noise", "blur" (with a kernel that fits the image), "fade"
// or an array or tensor, and `interp_mode` is one of the interpolation's modes.
// `mask_values` is the target mask as numpy reads it (an array, a nested list, or a
// tensor's host copy). Returns the class of each row. The input's layout is not guessed
// from its extents: an image declares no size (see `starting_scores`).
TargetClasses check_isolation_arguments(py::handle mask_values, py::handle input, py::handle substrate,
                                        py::handle interp_mode, const Interpolation& interpolation);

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

// What both generators refuse, as their docstrings' Raises section lists it (each module
// adds what passes through unchanged).
inline constexpr const char* generator_refusals = R"doc(    TypeError: fewer than 4 or more than 18 positional arguments; an input or target mask
        that is no array, tensor or nested list (both before any model call); a model
        whose output for the starting images is not one tensor of scores, such as a tuple
        or a dict (right after that first model call).
    ValueError: an argument or setting outside its limits, with its name, what was given
        and what is expected. Before any model call: a target mask without two axes; an
        input holding no image or more images than the mask has rows; a four-axis input
        whose spatial axes, read as `channel_ix` says, are not the last two entries of
        `input_dim` while the other layout's are (its channels on the wrong side; not
        checked without both settings); `max_steps` below 1; `log_freq` 0 in a run of two
        steps or more; and, with the package's `Logger` logging at level 1 or above, fewer
        starting images than the mask rows it reads, or a mask row without a 1 whose class
        its result table reads. Right after the starting logits: a mask whose width is not
        the model's number of outputs, and, in a prototype run so logged, a `class_list`
        whose length is not.
    IndexError: a mask row's class past the end of `class_list`, from the journal as it is
        built or re-targeted (the first step). The journal has been built or re-targeted
        before every refusal above.)doc";

// Before the first model call, once the journal `journal` is built or re-targeted:
// `target_mask` has two axes; `input` holds from one image up to one per mask row; a
// four-axis `input` has its spatial axes where `vision_config.channel_ix` puts them, when
// `vision_config.input_dim` names the image size; `vision_config.max_steps` is at least 1
// and `log_freq` not 0 in a run of two steps or more; and the package's journal, at the
// level it logs, has a starting image for every mask row it reads and a class in every
// row its result table reads. Settings the configuration lacks are left to the run.
// `layout` is the backend's own layout, for the wording.
void check_generator_arguments(py::handle config, py::handle journal, py::handle target_mask, py::handle input,
                               Channels layout);

// The model's output for the starting images is one tensor of scores (anything with a
// shape), as every later step reads it: a TypeError naming what it is otherwise.
void check_generator_scores(py::handle scores);

// Given the starting logits (N, outputs): the target mask has one column per model
// output, and the package's journal, where its result table needs it, has one label of
// `vision_config.class_list` per output.
void check_generator_outputs(py::handle journal, py::handle target_mask, py::handle logits);

}  // namespace arg_checks
}  // namespace tarn
