import copy
import importlib.util
import json
import os

import jsonschema
import numpy as np
import pytest
import vl_convert

from tarn_ox.vision import plot_specs

SCHEMA_URL = "https://vega.github.io/schema/vega-lite/v5.json"


def journal_row(output_class, target_class, entanglement, ix=(0, 0)):
    return {
        "output_class": output_class,
        "target_class": target_class,
        "logits": 1.25,
        "probs": 0.5,
        "entanglement": entanglement,
        "orig_logits": -0.75,
        "output_ix": ix[0],
        "target_ix": ix[1],
    }


ROWS = [
    journal_row("cat", "dog", 2.0, (0, 1)),
    journal_row("dog", "dog", -0.00001, (1, 1)),
    journal_row("bird", "cat", 7.5, (2, 0)),
    journal_row("dog", "cat", 0.0, (1, 0)),
]

# Expected specifications, written out in full: the writer's output must equal their
# default json.dumps text character for character (member order included).
TARGET = {"field": "target_class", "type": "nominal"}
OUTPUT = {"field": "output_class", "type": "nominal"}
ENT = {"field": "entanglement", "type": "quantitative"}
TOOLTIP = [TARGET, OUTPUT, ENT]
COLOUR = {
    "scale": {"domainMid": 0, "scheme": "viridis"},
    "field": "entanglement",
    "type": "quantitative",
    "title": "Entanglement",
    "legend": {"direction": "vertical"},
}
LABELS = {
    "mark": "text",
    "encoding": {
        "text": {"field": "entanglement", "type": "quantitative", "format": ".1f"},
        "color": {"condition": {"test": "datum['entanglement'] > 0", "value": "black"}, "value": "white"},
    },
}
TICK_ENCODING = {"x": TARGET, "y": ENT, "color": OUTPUT, "tooltip": TOOLTIP}


def head(values):
    return {"$schema": SCHEMA_URL, "title": "Prototype Entanglement", "data": {"values": values}}


def expected_chart(values):
    return {**head(values), "config": {"tick": {"thickness": 2}}, "mark": "tick", "encoding": TICK_ENCODING}


def expected_matrix(values):
    return {
        **head(values),
        "encoding": {"y": OUTPUT, "x": TARGET},
        "layer": [{"mark": "rect", "encoding": {"color": COLOUR}}, LABELS],
        "config": {"axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}},
    }


def expected_chart_and_matrix(values):
    return {
        **head(values),
        "config": {"tick": {"thickness": 2}, "axis": {"grid": True, "tickBand": "extent"}, "text": {"fontSize": 8}},
        "concat": [
            {"mark": "tick", "encoding": TICK_ENCODING},
            {
                "encoding": {"y": OUTPUT, "x": TARGET},
                "layer": [{"mark": "rect", "encoding": {"tooltip": TOOLTIP, "color": COLOUR}}, LABELS],
            },
        ],
    }


BUILDERS = [
    (plot_specs.entanglement_chart, expected_chart),
    (plot_specs.entanglement_matrix, expected_matrix),
    (plot_specs.entanglement_chart_and_matrix, expected_chart_and_matrix),
]
BUILDER_IDS = ["chart", "matrix", "chart_and_matrix"]


@pytest.fixture(scope="module")
def vega_lite_validator():
    # the Vega-Lite v5 JSON schema bundled with altair (read as a file only)
    package_dir = importlib.util.find_spec("altair").submodule_search_locations[0]
    with open(os.path.join(package_dir, "vegalite", "v5", "schema", "vega-lite-schema.json")) as f:
        schema = json.load(f)
    return jsonschema.validators.validator_for(schema)(schema)


@pytest.mark.parametrize("rows", [ROWS, []], ids=["rows", "empty"])
@pytest.mark.parametrize("build, expected", BUILDERS, ids=BUILDER_IDS)
def test_specification_text(build, expected, rows):
    before = copy.deepcopy(rows)
    text = build(rows)
    assert text == json.dumps(expected(before))
    assert rows == before  # the rows are only read


@pytest.mark.parametrize("build, expected", BUILDERS, ids=BUILDER_IDS)
def test_specification_is_valid_vega_lite_and_renders(build, expected, vega_lite_validator):
    text = build(ROWS)
    spec = json.loads(text)
    errors = [e.message for e in vega_lite_validator.iter_errors(spec)]
    assert errors == []
    svg = vl_convert.vegalite_to_svg(text, vl_version="5.20")
    assert svg.lstrip().startswith("<svg")
    # the labels of both classes and the title are drawn
    for word in ("Prototype Entanglement", "bird", "cat", "dog"):
        assert word in svg


def test_writer_form_of_values():
    rows = [
        {"entanglement": 2.0, "target_class": "caf\u00e9 \U0001f600", "output_class": 'a"b\\c/d\n'},
        {"output_class": "x", "entanglement": 0.00001, "target_class": "y", "big": 1e16, "nan": float("nan"),
         "tuple": (1, None, True), 3: "int key"},
    ]
    text = plot_specs.entanglement_chart(rows)
    assert text.isascii()
    values = text[text.index('"values": ') : text.index(', "config"')]
    assert values == (
        '"values": [{"entanglement": 2.0, "target_class": "caf\\u00e9 \\ud83d\\ude00", '
        '"output_class": "a\\"b\\\\c/d\\n"}, '
        '{"output_class": "x", "entanglement": 1e-05, "target_class": "y", "big": 1e+16, "nan": NaN, '
        '"tuple": [1, null, true], "3": "int key"}]}'
    )


def test_rows_that_cannot_be_written_are_refused():
    looped = []
    looped.append(looped)
    cases = [
        ([{"entanglement": {1, 2}}], TypeError, "set"),
        ([{("a", "b"): 1}], TypeError, None),
        (looped, ValueError, None),
    ]
    for build, _ in BUILDERS:
        for rows, error, text in cases:
            with pytest.raises(error, match=text):
                build(rows)


# (numpy value, the plain value it holds): numpy numbers of every kind, in any field.
NUMPY_AND_PLAIN = [
    (np.float32(0.5), 0.5),
    (np.float32(-0.25), -0.25),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.float32("nan"), float("nan")),
    (np.float64(1e-05), 1e-05),
    (np.float16(2.0), 2.0),
    (np.longdouble(1.5), 1.5),
    (np.int64(3), 3),
    (np.int32(-2), -2),
    (np.uint8(7), 7),
    (np.bool_(True), True),
]


def rows_of(values, ixs, label):
    rows = [journal_row(label("dog"), label("dog"), v, (i, j)) for v, (i, j) in zip(values, ixs)]
    rows[0]["probs"] = values[1]
    return rows


@pytest.mark.parametrize("build", [b for b, _ in BUILDERS] + [plot_specs.entanglement_graph],
                         ids=BUILDER_IDS + ["graph"])
def test_numpy_numbers_are_written_as_the_plain_numbers_they_hold(build):
    numpy_values = [n for n, _ in NUMPY_AND_PLAIN]
    plain_values = [p for _, p in NUMPY_AND_PLAIN]
    numpy_ixs = [(np.int64(k), np.intp(k % 3)) for k in range(len(NUMPY_AND_PLAIN))]
    plain_ixs = [(k, k % 3) for k in range(len(NUMPY_AND_PLAIN))]
    numpy_rows = rows_of(numpy_values, numpy_ixs, np.str_)
    text = build(numpy_rows)
    assert text == build(rows_of(plain_values, plain_ixs, str))
    assert '"entanglement": 0.5' in text and '"output_ix": 3' in text and "NaN" in text
    # the rows keep their numpy values
    assert all(type(row["entanglement"]) is type(n) for row, n in zip(numpy_rows, numpy_values))


@pytest.mark.parametrize("value, name", [(np.complex64(1j), "complex"), (np.clongdouble(1j), "complex"),
                                         (np.datetime64("2020-01-01"), "date"), (np.array([1.0]), "ndarray")])
def test_numpy_values_without_a_json_number_are_refused(value, name):
    for build in [b for b, _ in BUILDERS] + [plot_specs.entanglement_graph]:
        with pytest.raises(TypeError, match=f"Object of type {name} is not JSON serializable"):
            build([journal_row("a", "b", value)])


@pytest.mark.parametrize("build", [b for b, _ in BUILDERS] + [plot_specs.entanglement_graph])
def test_one_argument_by_position_or_name(build):
    name = "vega_json" if build is plot_specs.entanglement_graph else "values"
    assert build(**{name: [journal_row("a", "b", 1.0)]}) == build([journal_row("a", "b", 1.0)])
    for args, kwargs in [((), {}), (([], []), {}), ((), {"rows": []}), (([],), {name: []})]:
        with pytest.raises(TypeError):
            build(*args, **kwargs)


NULL_ROOT = dict.fromkeys(journal_row("", "", 0))


@pytest.mark.parametrize(
    "rows, after",
    [
        # a row whose target is its own output loses its target label; a null root row follows
        ([journal_row("dog", "dog", 1.0)], [{**journal_row("dog", "", 1.0)}, NULL_ROOT]),
        # labels differing in case only are not the same class
        ([journal_row("Dog", "dog", 1.0)], [journal_row("Dog", "dog", 1.0), NULL_ROOT]),
        # None equals None
        (
            [{"target_class": None, "output_class": None, "e": 1}, {"output_class": "a", "target_class": "a"}],
            [{"target_class": "", "output_class": None, "e": 1}, {"output_class": "a", "target_class": ""},
             {"target_class": None, "output_class": None, "e": None}],
        ),
    ],
    ids=["own-class", "case-differs", "none-equal"],
)
def test_entanglement_graph(rows, after):
    original_rows = list(rows)
    text = plot_specs.entanglement_graph(rows)
    assert rows == after
    assert all(a is b for a, b in zip(rows, original_rows))  # the caller's rows, changed in place
    assert text == json.dumps(after)
    # key order of every row, the root row taking the first row's order
    assert [list(r) for r in json.loads(text)] == [list(r) for r in after]


def test_entanglement_graph_twice_extends_the_root():
    rows = [{"output_class": "cat", "target_class": "dog", "entanglement": 1.5}]
    plot_specs.entanglement_graph(rows)
    text = plot_specs.entanglement_graph(rows)
    root = {"output_class": None, "target_class": None, "entanglement": None}
    assert rows == [
        {"output_class": "cat", "target_class": "dog", "entanglement": 1.5},
        {"output_class": None, "target_class": "", "entanglement": None},
        root,
    ]
    assert text == json.dumps(rows)


def test_entanglement_graph_failures_leave_earlier_rows_changed():
    def rows_before(bad):
        return [{"target_class": "a", "output_class": "a"}, bad, {"target_class": "b", "output_class": "b"}]

    cases = [
        ({"output_class": "x"}, KeyError, "target_class"),
        ({"target_class": "x"}, KeyError, "output_class"),
        (None, TypeError, None),
        (5, TypeError, None),
        (["target_class"], TypeError, None),
    ]
    for bad, error, text in cases:
        rows = rows_before(bad)
        with pytest.raises(error, match=text):
            plot_specs.entanglement_graph(rows)
        assert len(rows) == 3
        assert rows[0] == {"target_class": "", "output_class": "a"}
        assert rows[2] == {"target_class": "b", "output_class": "b"}

    empty = []
    with pytest.raises(IndexError):
        plot_specs.entanglement_graph(empty)
    assert empty == []

    rows = ({"target_class": "a", "output_class": "a"},)
    with pytest.raises(AttributeError):
        plot_specs.entanglement_graph(rows)
    assert rows[0]["target_class"] == ""
