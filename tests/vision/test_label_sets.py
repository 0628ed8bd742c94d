import pytest

from support.fresh_python import run_json
from tarn_ox.vision import label_sets

ANCHORS = {
    0: "tench, Tinca tinca",
    1: "goldfish, Carassius auratus",
    2: "great white shark, white shark, man-eater, man-eating shark, Carcharodon carcharias",
    100: "black swan, Cygnus atratus",
    134: "crane",
    200: "Tibetan terrier, chrysanthemum dog",
    300: "tiger beetle",
    400: "academic gown, academic robe, judge's robe",
    477: "carpenter's kit, tool kit",
    480: "cash machine, cash dispenser, automated teller machine, automatic teller machine, "
         "automated teller, automatic teller, ATM",
    500: "cliff dwelling",
    517: "crane",
    600: "hook, claw",
    607: "jack-o'-lantern",
    638: "maillot",
    639: "maillot, tank suit",
    700: "paper towel",
    800: "slot, one-armed bandit",
    836: "sunglass",
    837: "sunglasses, dark glasses, shades",
    900: "water tower",
    999: "toilet tissue, toilet paper, bathroom tissue",
}


@pytest.mark.parametrize("key", sorted(ANCHORS))
def test_anchor_rows(key):
    assert label_sets.imagenet_dict[key] == ANCHORS[key]


def test_imagenet_dict_keys_in_ascending_order():
    d = label_sets.imagenet_dict
    assert type(d) is dict
    assert list(d) == list(range(1000))
    assert all(type(k) is int for k in d)


def test_descriptions_identify_the_published_list():
    texts = list(label_sets.imagenet_dict.values())
    assert all(type(t) is str and t.isascii() and t == t.strip() for t in texts)
    # every comma is followed by exactly one blank
    assert all(part.startswith(" ") and not part.startswith("  ") for t in texts for part in t.split(",")[1:])
    assert sum("," in t for t in texts) == 492
    assert sum("'" in t for t in texts) == 11
    longest = max(map(len, texts))
    assert longest == 121
    assert [k for k, t in enumerate(texts) if len(t) == longest] == [319, 480]
    assert texts[319].startswith("dragonfly, ")
    assert [k for k, t in enumerate(texts) if t == "crane"] == [134, 517]


def test_imagenet_is_the_first_synonym_of_each_class():
    names = label_sets.imagenet
    assert type(names) is list and len(names) == 1000
    assert names == [t.split(",")[0] for t in label_sets.imagenet_dict.values()]
    assert not any("," in n for n in names)
    assert names[:3] == ["tench", "goldfish", "great white shark"]
    assert names[300] == "tiger beetle"
    assert names[999] == "toilet tissue"
    assert names.index("crane") == 134 and names[517] == "crane"
    assert names.index("maillot") == 638 and names[639] == "maillot"
    assert len(set(names)) == 998


def test_imagenette_and_pascal_voc():
    assert label_sets.imagenette == ["tench", "English springer", "cassette player", "chain saw", "church",
                                     "French horn", "garbage truck", "gas pump", "golf ball", "parachute"]
    assert label_sets.imagenette == [label_sets.imagenet[k] for k in (0, 217, 482, 491, 497, 566, 569, 571, 574, 701)]
    voc = label_sets.pascal_voc
    assert len(voc) == 21 and voc[0] == "background" and voc[-1] == "tvmonitor"
    assert voc[1:] == ["aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat", "chair", "cow",
                       "diningtable", "dog", "horse", "motorbike", "person", "pottedplant", "sheep", "sofa",
                       "train", "tvmonitor"]


def test_import_builds_the_tables_once_and_imports_nothing(tmp_path):
    facts = run_json(
        """
        import importlib.machinery, json, sys
        before = set(sys.modules)
        from tarn_ox.vision import label_sets
        new = sorted(set(sys.modules) - before)
        label_sets.imagenet_dict[0] = "changed, later"
        print(json.dumps({
            "new": new,
            "extension": label_sets.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)),
            "first": label_sets.imagenet[0],
            "names": sorted(n for n in vars(label_sets) if not n.startswith("__")),
        }))
        """,
        cwd=tmp_path,
    )
    assert facts["new"] == ["tarn_ox", "tarn_ox.vision", "tarn_ox.vision.label_sets"]
    assert facts["extension"]
    assert facts["first"] == "tench"  # computed at import, not following later changes
    assert facts["names"] == ["imagenet", "imagenet_dict", "imagenette", "pascal_voc"]
