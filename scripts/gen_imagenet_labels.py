"""Writes the ImageNet-1k description table into src/tarn_ox/vision/label_sets.cpp.

The descriptions are the ILSVRC 2012 synset descriptions in class-index order, as the installed
timm package ships them. Run once with the project's environment when the table has to be made
again; the package itself imports nothing for it:

    .venv/bin/python scripts/gen_imagenet_labels.py
"""
import pathlib
import re

from timm.data import ImageNetInfo

BEGIN = "// BEGIN GENERATED IMAGENET TABLE (scripts/gen_imagenet_labels.py)\n"
END = "// END GENERATED IMAGENET TABLE\n"
TARGET = pathlib.Path(__file__).resolve().parents[1] / "src" / "tarn_ox" / "vision" / "label_sets.cpp"


def descriptions():
    info = ImageNetInfo()
    texts = [info.index_to_description(k, detailed=False) for k in range(1000)]
    if info.num_classes() != 1000:
        raise SystemExit(f"expected 1000 classes, got {info.num_classes()}")
    for k, text in enumerate(texts):
        if not text.isascii() or text != text.strip() or re.search(r",(?! \S)", text) or '"' in text or "\\" in text:
            raise SystemExit(f"class {k}: unexpected text {text!r}")
    return texts


def table(texts):
    rows = [f'    "{text}",  // {k}\n' for k, text in enumerate(texts)]
    return (BEGIN + "const char* const imagenet_descriptions[1000] = {\n" + "".join(rows) + "};\n" + END)


def main():
    source = TARGET.read_text()
    start, stop = source.index(BEGIN), source.index(END) + len(END)
    TARGET.write_text(source[:start] + table(descriptions()) + source[stop:])
    print(f"wrote 1000 descriptions into {TARGET}")


if __name__ == "__main__":
    main()
