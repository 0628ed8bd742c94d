// tarn_ox.vision.nets_flow: keras application models for the tensorflow backend.
//
// get_keras_model takes a model selector "namespace.model" (a module of keras.applications and
// a model constructor inside it, e.g. "mobilenet.MobileNet") and returns the model bundle
// ([namespace.preprocess_input], model with ImageNet weights returning logits, label_sets.imagenet).
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

py::handle builtins() { return tarn::import_cached("builtins"); }

// getattr(obj, name, None): a missing attribute gives None; other errors pass unchanged.
py::object get_keras_model(const tarn::Args& a) {
    // tarn::check_str rejects anything that is not text with a TypeError before the pattern is
    // tried, so re.match below always gets a string.
    py::object model_selector = a["model_selector"];
    tarn::check_str(model_selector, "model_selector");

    // 1. one line holding at least one dot
    if (tarn::here("re").attr("match")(tarn::here("model_selector_pattern"), model_selector).is_none()) {
        // The pattern is anchored at both ends and `.` does not match a newline, so a selector
        // such as "mobilenet" with no dot, or one whose dot sits after a line break, gets here.
        tarn::raise(PyExc_ValueError, py::str("Model name: {} does not fit the expected format 'namespace.model'")
                              .format(model_selector));
    }

    // 2. split at the first dot; either part may be empty
    py::list parts = model_selector.attr("split")(".", 1);
    // split(".", 1) always gives two items here because the pattern guaranteed a dot:
    // "mobilenet_v2.MobileNetV2" gives ["mobilenet_v2", "MobileNetV2"], "a.b.c" gives ["a", "b.c"]
    // and ".x" gives ["", "x"].
    py::object namespace_name = parts[0];
    py::object model_name = parts[1];

    // 3-4. namespace module, then constructor
    py::object namespace_ = tarn::get_or_none(tarn::here("applications"), namespace_name);
    // An empty or unknown namespace name finds no attribute on keras.applications, so get_or_none
    // returns None and the error names the part before the dot.
    if (namespace_.is_none()) {
        tarn::raise(PyExc_ValueError,
                    py::str("Cannot find namespace: {} in tf.keras.applications").format(namespace_name));
    }
    // A model name that still holds a dot, such as "b.c", is looked up as one attribute name, so
    // it is not found and takes the error below.
    py::object constructor = tarn::get_or_none(namespace_, model_name);
    if (constructor.is_none()) {
        tarn::raise(PyExc_ValueError, py::str("Cannot find model name: {} in module tf.keras.applications.{}")
                              .format(model_name, namespace_name));
    }

    // 5. ImageNet weights, classification head, logits out
    py::object model =
        constructor("weights"_a = "imagenet", "include_top"_a = true, "classifier_activation"_a = py::none());

    // 6-7.
    py::list preprocessing;
    // The preprocessing function comes from the same namespace module as the constructor, so each
    // model gets the input scaling of its own family.
    preprocessing.append(namespace_.attr("preprocess_input"));
    // The label table is the label_sets attribute itself, not a copy, so a caller that changes it
    // changes it for every later call.
    return py::make_tuple(preprocessing, model, tarn::here("label_sets").attr("imagenet"));
}

}  // namespace

TARN_MODULE(nets_flow, m) {
    m.doc() =
        "Keras application models for the tensorflow backend: get_keras_model(\"namespace.model\")\n"
        "returns ([preprocess_input], model with ImageNet weights returning logits, imagenet labels).";

    // Every name set on the module here is what tarn::here reads inside get_keras_model, so these
    // assignments must run before the function is first called.
    m.attr("re") = tarn::import_cached("re");
    py::handle typing = tarn::import_cached("typing");
    for (const char* name : {"Callable", "List", "Tuple", "TypeVar"}) m.attr(name) = typing.attr(name);
    m.attr("label_sets") = tarn::import_cached("tarn_ox.vision.label_sets");
    py::handle keras = tarn::import_cached("tensorflow.keras");
    m.attr("applications") = keras.attr("applications");
    m.attr("Model") = keras.attr("Model");

    // Checked with re.match, so the "^" adds nothing, and "$" also accepts one trailing newline
    // after the last character.
    m.attr("model_selector_pattern") = py::str("^.*\\..*$");
    py::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;
    py::list takes;
    takes.append(T);
    // Preprocessing is typing.Callable[[T], T]: a step that takes a value of some type and returns
    // one of the same type.
    py::object Preprocessing = typing.attr("Callable")[py::make_tuple(takes, T)];
    m.attr("Preprocessing") = Preprocessing;

    tarn::def(m, "get_keras_model", {"model_selector"}, get_keras_model,
              "Load a pretrained keras application classifier.\n\n"
              "Args:\n"
              "    model_selector (str): \"namespace.model\": a module of tf.keras.applications and a model\n"
              "        constructor inside it, split at the first dot, e.g. \"mobilenet_v2.MobileNetV2\".\n"
              "        The constructor is called with weights=\"imagenet\", include_top=True and\n"
              "        classifier_activation=None; keras fetches and caches the weights.\n\n"
              "Returns:\n"
              "    ([namespace.preprocess_input], the keras Model (outputs are logits over 1000 classes),\n"
              "    label_sets.imagenet itself).\n\n"
              "Raises:\n"
              "    TypeError: model_selector is not text.\n"
              "    ValueError: \"Model name: ... does not fit the expected format 'namespace.model'\",\n"
              "        \"Cannot find namespace: ... in tf.keras.applications\" or\n"
              "        \"Cannot find model name: ... in module tf.keras.applications.NAMESPACE\".");
    py::object List = typing.attr("List");
    py::object str_type = builtins().attr("str");
    // The annotations are replaced as one dict: str in, and out a Tuple of a list of Preprocessing
    // callables, the keras Model and a list of str.
    m.attr("get_keras_model").attr("__annotations__") = py::dict(
        "model_selector"_a = str_type,
        "return"_a = typing.attr("Tuple")[py::make_tuple(List[Preprocessing], m.attr("Model"), List[str_type])]);
}
