// tarn_ox.vision.nets_torch: torch model loaders (torchvision, Hugging Face, timm).
//
// Every loader returns a model bundle (preprocessing, model, class list): the torchvision
// transforms to apply to a batch before the model (or None where none is known), the model in
// inference mode, called with a (batch, channels, height, width) tensor and returning class
// scores, and the list of class labels (or None). Standard class lists are the label tables of
// tarn_ox.vision.label_sets themselves, not copies.
//
// Fetching, caching and authentication of weights, Hub repositories and image processors are
// left to torchvision, timm and transformers; the loaders pass them nothing but the model name.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

py::handle builtins() { return tarn::import_cached("builtins"); }

// The logger is looked up on the module at each call, so it is whatever
// tarn_ox.common_utils.console.log was bound to at import.
void log(py::handle message) { tarn::here("log")(message); }

// Python's hasattr: true when getting the attribute raises nothing, so a property that raises
// counts as missing.
bool has_attribute(py::handle obj, const char* name) { return tarn::truthy(builtins().attr("hasattr")(obj, name)); }

// Both notices are logged by get_huggingface_timm_model on every load; the first one also when a
// transformers configuration has no id2label.
const char* const no_class_list = "No class list found - please provide your own class list.";
const char* const no_preprocessing = "No preprocessing found - please provide your own preprocessing if applicable.";

// ---------------------------------------------------------------- model wrappers

// A torch module that holds `model` in inference mode and returns the `entry` item of its output.
void make_wrapper(py::module_& m, const char* name, const char* entry, const char* doc) {
    py::object base = tarn::here("nn").attr("Module");
    // The class subclasses torch.nn.Module and is set as attribute `name` of the module; `doc`
    // serves as both the class docstring and forward's docstring.
    tarn::ClassBuilder(m, name, py::make_tuple(base), doc)
        .method("__init__", {"self", "model"},
                [](const tarn::Args& a) -> py::object {
                    py::object self = a["self"];
                    py::object model = a["model"];
                    // This must come before the setattr below: nn.Module's __setattr__ needs the
                    // registries that nn.Module.__init__ creates and fails on a submodule assigned
                    // before them.
                    tarn::here("nn").attr("Module").attr("__init__")(self);  // nn.Module.__init__(self)
                    // nn.Module's attribute machinery registers it as the child module "model".
                    py::setattr(self, "model", model.attr("eval")());
                    return py::none();
                },
                "Run nn.Module's initialiser, then keep `model`, switched to inference mode, as the\n"
                "child module `model`.")
        .method("forward", {"self", "x"},
                [entry](const tarn::Args& a) -> py::object {
                    // forward is what nn.Module's __call__ runs, so calling a wrapper instance on
                    // a batch comes here.
                    py::object model = a["self"].attr("model");
                    py::object output = model(a["x"]);
                    // `entry` points at a string literal given at module setup, so the captured
                    // pointer stays valid. The output must accept a string key: a dict for
                    // torchvision segmentation models, a transformers output record for Hugging
                    // Face ones.
                    return output[py::str(entry)];
                },
                doc)
        .finish();
}

// ---------------------------------------------------------------- torchvision

py::object get_torchvision_model(const tarn::Args& a) {
    py::object model_name = a["model_name"];
    tarn::check_str(model_name, "model_name");
    // The flag is read with Python truth rules, so any truthy object selects the segmentation
    // branch.
    const bool segmentation = tarn::truthy(a["segmentation"]);

    // 1. namespace and class list
    py::object models = tarn::here("models");
    // The explicit py::object makes both branches one type; the segmentation submodule was
    // imported at module setup so the attribute exists.
    py::object namespace_ = segmentation ? py::object(models.attr("segmentation")) : models;
    // The class list follows the flag alone: Pascal VOC labels for segmentation models, ImageNet
    // labels for classifiers.
    py::object class_list = tarn::here("label_sets").attr(segmentation ? "pascal_voc" : "imagenet");

    // 2-3. constructor by name
    py::object constructor = tarn::get_or_none(namespace_, model_name);
    if (constructor.is_none()) {
        tarn::raise(PyExc_ValueError,
                    py::str("Cannot find model name: {} in module {}").format(model_name, namespace_));
    }

    // 4-5. pretrained model, wrapped when it is a segmentation model
    py::object model = constructor("weights"_a = "DEFAULT");
    // The wrapper is looked up on the module, and its __init__ already switches the model to
    // inference mode; the eval() on return then covers the plain classifier too.
    if (segmentation) model = tarn::here("TorchvisionSegmentationWrapper")(model);

    // 6. ImageNet normalisation, red-green-blue order
    py::list preprocessing;
    py::object normalize = tarn::here("transforms").attr("Normalize");
    // Normalize only subtracts and divides per channel; the list holds no resize or scaling step.
    preprocessing.append(normalize("mean"_a = py::make_tuple(0.485, 0.456, 0.406),
                                   "std"_a = py::make_tuple(0.229, 0.224, 0.225)));

    // 7.
    return py::make_tuple(preprocessing, model.attr("eval")(), class_list);
}

// ---------------------------------------------------------------- timm

py::object get_huggingface_timm_model(const tarn::Args& a) {
    py::object model_id = a["model_id"];
    tarn::check_str(model_id, "model_id");
    try {
        // 1.
        py::object name = py::str("hf_hub:") + model_id;
        py::object model = tarn::here("timm").attr("create_model")(name, "pretrained"_a = true);
        // 2-3. timm knows neither the class list nor the preprocessing
        log(py::str(no_class_list));
        log(py::str(no_preprocessing));
        // 4.
        return py::make_tuple(py::none(), model.attr("eval")(), py::none());
    } catch (py::error_already_set& e) {
        // Only an OSError is translated; any other Python error from timm, the logger or eval()
        // propagates unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        // The ValueError keeps the OSError as its context, per the docstring.
        tarn::raise_with_context(PyExc_ValueError,
                                 py::str("Unable to find model {} on HuggingFace").format(model_id), e);
    }
}

// ---------------------------------------------------------------- Hugging Face

// The first three channels of a batch-first tensor in reverse order (RGB <-> BGR).
py::object flip_channels(const tarn::Args& a) {
    // The index list reorders and keeps only channels 2, 1, 0, so the result has exactly three
    // channels on axis 1; a (4, 3, 224, 224) batch stays (4, 3, 224, 224) with red and blue
    // swapped.
    return tarn::item(a["x"], py::make_tuple(tarn::all(), tarn::list_of(2, 1, 0)));  // x[:, [2, 1, 0]]
}

// Set once at module setup (see TARN_MODULE below) and shared by every Lambda step the Hugging
// Face loader builds.
py::handle flip_channels_fn;  // made once at import

py::object get_huggingface_model(const tarn::Args& a) {
    py::object model_id = a["model_id"];
    tarn::check_str(model_id, "model_id");

    // 1. the wrapper class as the module offers it now
    py::object wrapper_class = tarn::here("TorchHfModelWrapper");

    // 2.
    log(py::str("Checking huggingface for {}").format(model_id));

    // 3. transformers first; an id it refuses goes to timm
    py::object model;
    try {
        // The flag is read inside the try, so only errors from the load itself can take the timm
        // route; a missing `segmentation` argument is not one of the caught kinds.
        const bool segmentation = tarn::truthy(a["segmentation"]);
        py::object auto_class =
            tarn::here(segmentation ? "AutoModelForSemanticSegmentation" : "AutoModelForImageClassification");
        model = auto_class.attr("from_pretrained")(model_id);
    } catch (py::error_already_set& e) {
        // ValueError and OSError send the id to timm; every other error type is rethrown
        // untouched.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        tarn::Handling refused(e);
        // timm's loader is called by name through the module with the id positionally, and its
        // (None, model, None) result is returned as is, so the processor below is never consulted
        // for that id.
        return tarn::here("get_huggingface_timm_model")(model_id);
    }
    py::object config = model.attr("config");

    // 4. class list in index order 0 .. n-1, whatever the mapping's own order
    py::object class_list = py::none();
    if (has_attribute(config, "id2label")) {
        py::object id2label = config.attr("id2label");
        // Labels are taken by integer key 0 .. n-1, so {1: "cat", 0: "dog"} gives ["dog", "cat"];
        // a mapping without some key in that range raises KeyError instead.
        const py::ssize_t n = py::len(id2label);
        py::list labels;
        for (py::ssize_t i = 0; i < n; ++i) labels.append(id2label[py::int_(i)]);
        class_list = labels;
    } else {
        log(py::str(no_class_list));
    }

    // 5.
    py::object wrapped = wrapper_class(model);

    // 6. the processor's settings by name
    py::object processor = tarn::here("AutoImageProcessor").attr("from_pretrained")(model_id);
    // vars gives the processor's instance attribute dict, so ops.get returns None for a setting
    // the processor lacks, which the truth tests below read as off.
    py::object ops = builtins().attr("vars")(processor);

    // 7. resize (size from the model configuration), normalise, flip channel order
    py::object transforms = tarn::here("transforms");
    py::list preprocessing;
    if (has_attribute(config, "image_size")) {
        py::object s = config.attr("image_size");
        // The same value s is used for both sides, so image_size 224 gives Resize([224, 224]).
        preprocessing.append(transforms.attr("Resize")(tarn::list_of(s, s), "antialias"_a = true));
    }
    if (tarn::truthy(ops.attr("get")("do_normalize"))) {
        // Once do_normalize is true, both keys are indexed directly, so a processor lacking either
        // raises KeyError.
        py::object mean = ops[py::str("image_mean")];
        py::object std_ = ops[py::str("image_std")];
        preprocessing.append(transforms.attr("Normalize")("mean"_a = mean, "std"_a = std_));
    }
    // Either flag name turns the flip on. The flip comes after Normalize, so image_mean and
    // image_std apply in the channel order before the flip.
    if (tarn::truthy(ops.attr("get")("do_flip_channels")) || tarn::truthy(ops.attr("get")("do_flip_channel_order"))) {
        preprocessing.append(transforms.attr("Lambda")(flip_channels_fn));
    }

    // 8.
    return py::make_tuple(preprocessing, wrapped.attr("eval")(), class_list);
}

void annotate(py::module_& m, const char* name, py::dict annotations) {
    // The dict replaces any annotations the function had, rather than merging with them.
    m.attr(name).attr("__annotations__") = std::move(annotations);
}

}  // namespace

TARN_MODULE(nets_torch, m) {
    m.doc() =
        "Torch model loaders: torchvision constructors by name, Hugging Face image classifiers and\n"
        "semantic-segmentation models through transformers, and timm models from the Hub.\n\n"
        "Each loader returns (preprocessing, model, class list): a list of torchvision transforms\n"
        "(or None), a torch module in inference mode that maps a (batch, channels, height, width)\n"
        "tensor to class scores, and a list of class labels (or None). The wrappers\n"
        "TorchvisionSegmentationWrapper and TorchHfModelWrapper give models whose output is a\n"
        "record the plain call batch -> class-score tensor.";

    py::handle torchvision = tarn::import_cached("torchvision");
    // Importing the submodules makes sure torchvision.transforms and torchvision.models are bound
    // as package attributes before the lines below read them.
    tarn::import_cached("torchvision.transforms");
    tarn::import_cached("torchvision.models");
    m.attr("transforms") = torchvision.attr("transforms");
    m.attr("models") = torchvision.attr("models");
    m.attr("nn") = tarn::import_cached("torch").attr("nn");
    m.attr("timm") = tarn::import_cached("timm");
    py::handle transformers = tarn::import_cached("transformers");
    m.attr("AutoModelForImageClassification") = transformers.attr("AutoModelForImageClassification");
    m.attr("AutoModelForSemanticSegmentation") = transformers.attr("AutoModelForSemanticSegmentation");
    m.attr("AutoImageProcessor") = transformers.attr("AutoImageProcessor");
    m.attr("label_sets") = tarn::import_cached("tarn_ox.vision.label_sets");
    m.attr("log") = tarn::import_cached("tarn_ox.common_utils.console").attr("log");

    // Both wrapper classes must exist before any loader runs, because the loaders find them by
    // name on the module at call time.
    make_wrapper(m, "TorchvisionSegmentationWrapper", "out",
                 "Call the torchvision segmentation model and return the \"out\" entry of its output:\n"
                 "the per-pixel class scores, (batch, classes, height, width). Other entries are dropped.");
    make_wrapper(m, "TorchHfModelWrapper", "logits",
                 "Call the transformers model and return the \"logits\" entry of its output: the class\n"
                 "scores, (batch, classes) or, for segmentation, (batch, classes, height, width).");

    // tarn::leak's result is kept in a plain handle, so the function object stays alive for every
    // later Lambda.
    flip_channels_fn = tarn::leak(tarn::make_function("tarn_ox.vision.nets_torch",
                                                      "get_huggingface_model.<locals>.flip_channels", {"x"},
                                                      flip_channels,
                                                      "Channels 2, 1, 0 of a batch-first tensor (axis 1)."));

    // segmentation defaults to False here, while get_huggingface_model below requires it.
    tarn::def(m, "get_torchvision_model", {"model_name", {"segmentation", py::bool_(false)}}, get_torchvision_model,
              "Load a pretrained torchvision model by constructor name.\n\n"
              "Args:\n"
              "    model_name (str): a constructor name in torchvision.models, or in\n"
              "        torchvision.models.segmentation when `segmentation` is true, e.g. \"resnet50\".\n"
              "        The constructor is called with weights=\"DEFAULT\".\n"
              "    segmentation: when true, load a segmentation model, wrapped so that its call returns\n"
              "        the \"out\" scores, with the Pascal VOC class list; otherwise a classifier with the\n"
              "        ImageNet class list.\n\n"
              "Returns:\n"
              "    ([Normalize(ImageNet mean and std, RGB)], model in inference mode, class list), the\n"
              "    class list being label_sets.imagenet or label_sets.pascal_voc itself.\n\n"
              "Raises:\n"
              "    TypeError: model_name is not text.\n"
              "    ValueError: \"Cannot find model name: NAME in module MODULE\" for an unknown name.");
    tarn::def(m, "get_huggingface_timm_model", {"model_id"}, get_huggingface_timm_model,
              "Load a pretrained timm model from the Hugging Face Hub (timm name \"hf_hub:\" + model_id).\n\n"
              "Args:\n"
              "    model_id (str): a Hub repository id, e.g. \"timm/resnet18.a1_in1k\".\n\n"
              "Returns:\n"
              "    (None, model in inference mode, None): timm gives neither preprocessing nor class\n"
              "    list, which the two logged notices say.\n\n"
              "Raises:\n"
              "    TypeError: model_id is not text.\n"
              "    ValueError: \"Unable to find model ID on HuggingFace\" in place of an OSError (kept as\n"
              "        its context).");
    // Its fallback calls get_huggingface_timm_model by name on the module, so both must stay
    // defined under these names.
    tarn::def(m, "get_huggingface_model", {"model_id", "segmentation"}, get_huggingface_model,
              "Load an image classifier or semantic-segmentation model with its image processor from the\n"
              "Hugging Face Hub through transformers; an id that transformers refuses (ValueError or\n"
              "OSError) is handed to get_huggingface_timm_model, whose result is returned.\n\n"
              "Args:\n"
              "    model_id (str): a Hub repository id.\n"
              "    segmentation: when true, load with AutoModelForSemanticSegmentation, otherwise with\n"
              "        AutoModelForImageClassification. Required.\n\n"
              "Returns:\n"
              "    (preprocessing, TorchHfModelWrapper in inference mode, class list). preprocessing is a\n"
              "    list, possibly empty, of: Resize([s, s]) when the model configuration has image_size s;\n"
              "    Normalize(image_mean, image_std) when the processor's do_normalize is true; a channel\n"
              "    flip (channels 2, 1, 0) when do_flip_channels or do_flip_channel_order is true. The\n"
              "    class list holds config.id2label[0 .. n-1], or is None without id2label.\n\n"
              "Raises:\n"
              "    TypeError: model_id is not text.");

    py::handle typing = tarn::import_cached("typing");
    py::object List = typing.attr("List");
    py::object Tuple = typing.attr("Tuple");
    py::object Optional = typing.attr("Optional");
    py::object Union = typing.attr("Union");
    py::object Module = m.attr("nn").attr("Module");
    py::object str_type = builtins().attr("str");
    py::object bool_type = builtins().attr("bool");
    py::object module_list = List[Module];
    py::object text_list = List[str_type];
    annotate(m, "get_torchvision_model",
             py::dict("model_name"_a = str_type, "segmentation"_a = bool_type,
                      "return"_a = Tuple[py::make_tuple(module_list, Module, text_list)]));
    annotate(m, "get_huggingface_timm_model", py::dict("model_id"_a = str_type));
    // A preprocessing step is annotated as either a torch module, such as Resize or Normalize, or
    // a torchvision Lambda, such as the channel flip.
    py::object steps = List[Union[py::make_tuple(Module, m.attr("transforms").attr("Lambda"))]];
    annotate(m, "get_huggingface_model",
             py::dict("model_id"_a = str_type, "segmentation"_a = bool_type,
                      "return"_a = Tuple[py::make_tuple(Optional[steps], Module, Optional[text_list])]));
}
