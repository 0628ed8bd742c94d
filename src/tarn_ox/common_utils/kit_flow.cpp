// tarn_ox.common_utils.kit_flow: device choice and seeding for tensorflow runs.
//
// get_device names the device kind tensorflow sees ("GPU" or "CPU"); set_seed seeds numpy, the
// standard random source and, last, tensorflow, writing the seed to PYTHONHASHSEED before
// tensorflow is seeded. The module keeps no state.
#include <tarn/core.hpp>

namespace {

py::object get_device(const tarn::Args&) {
    py::object gpus = tarn::here("tf").attr("config").attr("list_physical_devices")("GPU");
    return py::str(py::len(gpus) > 0 ? "GPU" : "CPU");
}

// Each step runs only when the ones before it accepted the seed.
py::object set_seed(const tarn::Args& a) {
    py::object seed = a["seed"];
    tarn::here("np").attr("random").attr("seed")(seed);
    tarn::here("random").attr("seed")(seed);
    py::object env_vars = tarn::here("os").attr("environ");
    env_vars[py::str("PYTHONHASHSEED")] = py::str(seed);
    tarn::here("tf").attr("random").attr("set_seed")(seed);
    return py::none();
}

}  // namespace

TARN_MODULE(kit_flow, m) {
    m.doc() = "Device choice and seeding for the tensorflow backend.";

    m.attr("tf") = tarn::import_cached("tensorflow");
    m.attr("np") = tarn::import_cached("numpy");
    m.attr("random") = tarn::import_cached("random");
    m.attr("os") = tarn::import_cached("os");

    tarn::def(m, "get_device", {}, get_device,
              "Name the device kind tensorflow sees: \"GPU\" when at least one physical GPU is listed,\n"
              "else \"CPU\". The name goes into the run configuration.");
    tarn::def(m, "set_seed", {"seed"}, set_seed,
              "Seed every random source of a tensorflow run, in this order: numpy's global generator,\n"
              "the standard random source, PYTHONHASHSEED (the seed's text form), tensorflow's global\n"
              "seed.\n\n"
              "Args:\n"
              "    seed: the seed, handed unchanged to every seeding call (an integer in practice).\n"
              "        A seed that one call refuses raises that call's error; the sources seeded\n"
              "        before it stay seeded and the later steps do not run.");
}
