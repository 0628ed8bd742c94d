// tarn_ox.common_utils.requirements: the package's requirement lists, as data.
//
// INSTALL_REQUIRES and EXTRAS_REQUIRE are the installer's tables; optional_requirements feeds
// the dependency check. The typed record and the aliases are annotations only.
#include <tarn/core.hpp>

namespace {

// Builds a plain dict with the two RequirementSpec keys. The TypedDict only annotates such dicts
// and does not construct them.
py::dict record(const char* requirement, bool optional) {
    py::dict entry;
    entry["requirement"] = py::str(requirement);
    entry["optional"] = py::bool_(optional);
    return entry;
}

}  // namespace

TARN_MODULE(requirements, m) {
    m.doc() = R"doc(The package's requirement lists, as data.

`INSTALL_REQUIRES` (the runtime requirements) and `EXTRAS_REQUIRE` (the extras
"with-tensorflow" and "with-torch") are the installer's tables;
`optional_requirements` maps "tensorflow" and "torch" to a `RequirementList` (entries
`RequirementSpec`: "requirement" text and "optional" bool) that
`preflight.validate_deps` checks. `RequirementList` and `OptionalRequirements` are type
aliases for annotations. The module has no functions and reads no configuration.
)doc";

    py::handle typing = tarn::import_cached("typing");
    py::object typed_dict = typing.attr("TypedDict");
    py::object list_alias = typing.attr("List");
    py::object dict_alias = typing.attr("Dict");
    m.attr("TypedDict") = typed_dict;
    m.attr("List") = list_alias;
    m.attr("Dict") = dict_alias;

    py::dict members;
    // The member types, str and bool, match the values that record writes under the same two keys.
    members["requirement"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    members["optional"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object requirement_spec = typed_dict("RequirementSpec", members);
    // Set explicitly so that the type reports this module as its home.
    requirement_spec.attr("__module__") = m.attr("__name__");
    m.attr("RequirementSpec") = requirement_spec;
    // These are alias objects for annotations; nothing checks the lists against them at runtime.
    py::object requirement_list = list_alias[requirement_spec];
    m.attr("RequirementList") = requirement_list;
    m.attr("OptionalRequirements") = dict_alias[py::make_tuple(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)), requirement_list)];

    py::list install_requires;
    for (const char* text : {"ipython>=7.23.1", "pandas>=1.4.4", "tqdm>=4.42.1", "wandb>=0.15.4",
                             "numpy>=1.19.5", "transformers>=4.30.2", "matplotlib>=3.3.4",
                             "sentry-sdk>=1.37.1", "python-dotenv>=1.0.0"}) {
        install_requires.append(py::str(text));
    }
    m.attr("INSTALL_REQUIRES") = install_requires;

    py::dict optional_requirements;
    py::list tensorflow;
    tensorflow.append(record("tensorflow>=2.4.0", false));
    // Marked optional, so is_installed skips it, but it is still listed in the with-tensorflow
    // extra. Its environment marker restricts the install to macOS.
    tensorflow.append(record("tensorflow-macos>=2.5.0; platform_system=='Darwin'", true));
    optional_requirements["tensorflow"] = tensorflow;
    py::list torch;
    torch.append(record("torch>=1.13.0", false));
    torch.append(record("torchvision>=0.14.0", false));
    torch.append(record("timm>=0.9.12", false));
    optional_requirements["torch"] = torch;
    m.attr("optional_requirements") = optional_requirements;

    // Every backend list, optional entries included, becomes the extra "with-<backend>".
    py::dict extras_require;
    // The dict is iterated in insertion order, so the keys come out as "with-tensorflow" and then
    // "with-torch".
    for (auto item : optional_requirements) {
        py::list texts;
        // Only the requirement text is kept here; the optional flag is dropped.
        for (auto entry : item.second) texts.append(entry["requirement"]);
        extras_require[py::str("with-") + py::reinterpret_borrow<py::str>(item.first)] = texts;
    }
    m.attr("EXTRAS_REQUIRE") = extras_require;
}
