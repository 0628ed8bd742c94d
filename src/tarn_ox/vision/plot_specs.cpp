// tarn_ox.vision.plot_specs: Vega-Lite v5 chart specifications of entanglement rows.
//
// Every specification is built as Python dictionaries and lists (insertion order kept)
// and written by the standard JSON writer in its default form; numpy scalars in the rows
// are written as the plain numbers they hold, as the journal's JSON files write them.
#include <tarn/core.hpp>

using namespace pybind11::literals;

namespace {

const char* const kSchema = "https://vega.github.io/schema/vega-lite/v5.json";

py::dict obj() { return py::dict(); }

// Serialises through the module's "json" attribute with default settings, so keys come out in the
// order the builders assign them. Any value the writer cannot handle itself is passed to the numpy
// default, which writes numpy scalars as the plain numbers they hold.
py::str dumps(py::handle value) {
    py::object numpy_default = tarn::json_numpy_default(tarn::here.name(), "dumps.<locals>.default");
    return tarn::here("json").attr("dumps")(value, "default"_a = numpy_default);
}

// ------------------------------------------------------------ building blocks
// Each call makes a fresh object.

py::dict channel(const char* field, const char* type) {
    py::dict d;
    d["field"] = field;
    d["type"] = type;
    return d;
}
py::dict target_class_channel() { return channel("target_class", "nominal"); }
py::dict output_class_channel() { return channel("output_class", "nominal"); }
py::dict entanglement_channel() { return channel("entanglement", "quantitative"); }

// The list order sets the tooltip order: target class, then output class, then entanglement.
py::list tooltip_list() {
    py::list l;
    l.append(target_class_channel());
    l.append(output_class_channel());
    l.append(entanglement_channel());
    return l;
}

// Setting "domainMid" to 0 centres the viridis scale on zero, so negative and positive
// entanglements fall on opposite sides of its middle colour whatever the data's range.
py::dict entanglement_colour() {
    py::dict scale;
    scale["domainMid"] = 0;
    scale["scheme"] = "viridis";
    py::dict legend;
    legend["direction"] = "vertical";
    py::dict d;
    d["scale"] = scale;
    d["field"] = "entanglement";
    d["type"] = "quantitative";
    d["title"] = "Entanglement";
    d["legend"] = legend;
    return d;
}

// The cell labels use ".1f", so 0.456 prints as "0.5". The condition is a strict greater-than:
// values above 0 are labelled black, and 0 and every negative value are labelled white.
py::dict value_label_layer() {
    py::dict text;
    text["field"] = "entanglement";
    text["type"] = "quantitative";
    text["format"] = ".1f";
    py::dict condition;
    condition["test"] = "datum['entanglement'] > 0";
    condition["value"] = "black";
    py::dict color;
    color["condition"] = condition;
    color["value"] = "white";
    py::dict encoding;
    encoding["text"] = text;
    encoding["color"] = color;
    py::dict layer;
    layer["mark"] = "text";
    layer["encoding"] = encoding;
    return layer;
}

// "$schema", "title" and "data" of every chart.
py::dict chart_head(py::handle values) {
    py::dict data;
    data["values"] = values;
    py::dict d;
    d["$schema"] = tarn::here("vega_lite_schema");
    d["title"] = "Prototype Entanglement";
    d["data"] = data;
    return d;
}

py::dict tick_encoding() {
    py::dict e;
    e["x"] = target_class_channel();
    e["y"] = entanglement_channel();
    e["color"] = output_class_channel();
    e["tooltip"] = tooltip_list();
    return e;
}

// "y" is assigned before "x", so the JSON text lists y first. That order only affects the written
// text.
py::dict matrix_encoding() {
    py::dict e;
    e["y"] = output_class_channel();
    e["x"] = target_class_channel();
    return e;
}

py::dict tick_config() {
    py::dict tick;
    tick["thickness"] = 2;
    return tick;
}
py::dict axis_config() {
    py::dict axis;
    axis["grid"] = true;
    axis["tickBand"] = "extent";
    return axis;
}
py::dict text_config() {
    py::dict text;
    text["fontSize"] = 8;
    return text;
}

// The heat map on its own carries no tooltip; the combined chart passes true here. The tooltip key
// is written before "color" when it is present.
py::dict rect_layer(bool with_tooltip) {
    py::dict encoding;
    if (with_tooltip) encoding["tooltip"] = tooltip_list();
    encoding["color"] = entanglement_colour();
    py::dict layer;
    layer["mark"] = "rect";
    layer["encoding"] = encoding;
    return layer;
}

// ------------------------------------------------------------ charts

py::object entanglement_chart(const tarn::Args& a) {
    // The key order here is "$schema", "title", "data", "config", "mark", "encoding". Reordering
    // these assignments changes the JSON text but not the chart.
    py::dict spec = chart_head(a["values"]);
    py::dict config;
    config["tick"] = tick_config();
    spec["config"] = config;
    spec["mark"] = "tick";
    spec["encoding"] = tick_encoding();
    return dumps(spec);
}

py::object entanglement_matrix(const tarn::Args& a) {
    py::dict spec = chart_head(a["values"]);
    spec["encoding"] = matrix_encoding();
    py::list layer;
    layer.append(rect_layer(false));
    layer.append(value_label_layer());
    spec["layer"] = layer;
    py::dict config;
    config["axis"] = axis_config();
    config["text"] = text_config();
    spec["config"] = config;
    return dumps(spec);
}

// The tick, axis and text settings sit once at the top level because "config" applies to both
// concatenated views. Only the rect layer of this matrix carries tooltips.
py::object entanglement_chart_and_matrix(const tarn::Args& a) {
    py::dict spec = chart_head(a["values"]);
    py::dict config;
    config["tick"] = tick_config();
    config["axis"] = axis_config();
    config["text"] = text_config();
    spec["config"] = config;

    py::dict tick_view;
    tick_view["mark"] = "tick";
    tick_view["encoding"] = tick_encoding();

    py::dict matrix_view;
    matrix_view["encoding"] = matrix_encoding();
    py::list layer;
    layer.append(rect_layer(true));
    layer.append(value_label_layer());
    matrix_view["layer"] = layer;

    py::list concat;
    concat.append(tick_view);
    concat.append(matrix_view);
    spec["concat"] = concat;
    return dumps(spec);
}

// Rows for a graph view: a row whose target is its own output class loses its target
// label, and a root row of nulls (keyed like the first row) is appended to the caller's list.
py::object entanglement_graph(const tarn::Args& a) {
    // The caller's list and its rows are changed in place, and the same list object is serialised
    // and returned.
    py::object rows = a["vega_json"];
    for (py::handle row : rows) {
        py::object target = row[py::str("target_class")];
        py::object output = row[py::str("output_class")];
        // For example, a row with target_class "cat" and output_class "cat" gets target_class "".
        // A row with "dog" and "cat" keeps "dog".
        if (tarn::equals(target, output)) row[py::str("target_class")] = py::str("");
    }
    // The root row is built after the loop on purpose. Its target_class and output_class are both
    // None and would compare equal, so if it were appended earlier the loop would blank its
    // target_class to "".
    py::dict root;
    // The root takes its keys from the first row alone, in that row's iteration order. An empty
    // list fails at this index, so nothing is appended and no text is returned.
    py::object first = rows[py::int_(0)];
    for (py::handle key : first) root[key] = py::none();
    rows.attr("append")(root);
    return dumps(rows);
}

}  // namespace

TARN_MODULE(plot_specs, m) {
    m.doc() = R"doc(Vega-Lite v5 chart specifications of entanglement rows, as JSON text.

An entanglement row is a mapping with at least "target_class" and "output_class" (texts)
and "entanglement" (a number). A number in any field may be Python's or a numpy scalar
(float32, int64, bool_, ...): numpy scalars are written as the plain numbers they hold, as
the journal's JSON files write them, so the text is the same as for plain numbers. The
journal's "VEGA" records (`TarnData`) pass the rows of a prototype run's result table,
where entanglement is how far the output class's logit moved over the run relative to the
class that rose most (1 for a target that rose most).
Entry points: `entanglement_chart` (tick chart), `entanglement_matrix` (heat map),
`entanglement_chart_and_matrix` (both) and `entanglement_graph` (the rows prepared for a
graph view). Nothing here reads the run configuration.
)doc";

    // dumps looks up the JSON writer through this attribute rather than importing it on each call.
    m.attr("json") = tarn::import_cached("json");
    m.attr("vega_lite_schema") = py::str(kSchema);

    tarn::def(m, "entanglement_chart", {"values"}, entanglement_chart,
              R"doc(Vega-Lite tick chart of entanglement per target class, as JSON text.

Titled "Prototype Entanglement": x target_class, y entanglement, colour output_class, the
rows as inline data.

Args:
    values: list of entanglement rows (mappings with "target_class",
        "output_class" and "entanglement"); left unchanged. Numpy scalars in them are
        written as plain numbers.

Returns:
    The Vega-Lite chart as JSON text.
)doc");
    tarn::def(m, "entanglement_matrix", {"values"}, entanglement_matrix,
              R"doc(Vega-Lite heat map of entanglement, output class by target class, as JSON text.

Titled "Prototype Entanglement": rect cells coloured by entanglement ("viridis", mid-point
0) with the value printed in each cell.

Args:
    values: list of entanglement rows (mappings with "target_class",
        "output_class" and "entanglement"); left unchanged. Numpy scalars in them are
        written as plain numbers.

Returns:
    The Vega-Lite chart as JSON text.
)doc");
    tarn::def(m, "entanglement_chart_and_matrix", {"values"}, entanglement_chart_and_matrix,
              R"doc(The tick chart and the heat map side by side, as JSON text.

Args:
    values: list of entanglement rows (mappings with "target_class",
        "output_class" and "entanglement"); left unchanged. Numpy scalars in them are
        written as plain numbers.

Returns:
    The Vega-Lite chart as JSON text.
)doc");
    // This is the only entry point that mutates its argument. Its parameter is named "vega_json"
    // rather than "values".
    tarn::def(m, "entanglement_graph", {"vega_json"}, entanglement_graph,
              R"doc(Prepare entanglement rows for a graph view (in place) and return them as JSON text.

Every row whose target_class equals its output_class gets target_class "", then one root
row, holding every key of the first row with the value None, is appended.

Args:
    vega_json: list of entanglement rows, at least one; changed in place. Numpy
        scalars in them are written as plain numbers (and left as they are in the rows).

Returns:
    The JSON text of the changed list (an array, not a chart specification).
)doc");
}
