// tarn_ox.common_utils.kit_torch: device choice and seeding for torch runs.
//
// get_device names the best device torch sees ("cuda", "mps" or "cpu"), asking afresh at every
// call; set_seed seeds torch, numpy and the standard random source, makes the convolution
// library deterministic and writes the seed to PYTHONHASHSEED. The module keeps no state.
#include <tarn/core.hpp>

namespace {

py::object get_device(const tarn::Args&) {
    py::object torch = tarn::here("torch");
    if (tarn::truthy(torch.attr("cuda").attr("is_available")())) return py::str("cuda");
    if (tarn::truthy(torch.attr("backends").attr("mps").attr("is_available")())) return py::str("mps");
    return py::str("cpu");
}

// Each step runs only when the ones before it accepted the seed.
py::object set_seed(const tarn::Args& a) {
    py::object seed = a["seed"];
    py::object torch = tarn::here("torch");
    torch.attr("manual_seed")(seed);
    torch.attr("cuda").attr("manual_seed")(seed);
    tarn::here("np").attr("random").attr("seed")(seed);
    tarn::here("random").attr("seed")(seed);
    py::object cudnn = torch.attr("backends").attr("cudnn");
    cudnn.attr("deterministic") = py::bool_(true);
    cudnn.attr("benchmark") = py::bool_(false);
    py::object env_vars = tarn::here("os").attr("environ");
    env_vars[py::str("PYTHONHASHSEED")] = py::str(seed);
    return py::none();
}

}  // namespace

TARN_MODULE(kit_torch, m) {
    m.doc() = "Device choice and seeding for the torch backend.";

    m.attr("torch") = tarn::import_cached("torch");
    m.attr("np") = tarn::import_cached("numpy");
    m.attr("random") = tarn::import_cached("random");
    m.attr("os") = tarn::import_cached("os");

    tarn::def(m, "get_device", {}, get_device,
              "Name the best device torch sees: \"cuda\" when CUDA is available, else \"mps\" when the\n"
              "Apple GPU backend is, else \"cpu\". The backend is asked afresh at every call; the name\n"
              "goes into the run configuration (user setting `device`, saliency's `config.device`).");
    tarn::def(m, "set_seed", {"seed"}, set_seed,
              "Seed every random source of a torch run, in this order: torch (CPU and CUDA), numpy's\n"
              "global generator, the standard random source; then switch cudnn to deterministic\n"
              "algorithms with benchmark mode off and set PYTHONHASHSEED to the seed's text form.\n\n"
              "Args:\n"
              "    seed: the seed, handed unchanged to every seeding call (an integer in practice).\n"
              "        A seed that one call refuses raises that call's error; the sources seeded\n"
              "        before it stay seeded and the later steps do not run.");
}
