"""Tarn OX example driver: prototypes and isolations for a real Fashion-MNIST classifier.

    python examples/demo.py                 # what `make demo` runs
    python examples/demo.py --help          # budgets, folders, device

What it does, in order:

1. Loads the small CNN of ``fashion_model.py`` (trained once on Debian's dataset-fashion-mnist,
   then cached under ~/.cache/tarn_ox/examples/) and prints its test accuracy.
2. Makes one prototype per class with ``generator``: random-affine transforms from the "s" preset of
   ``get_transforms``, the learning-rate finder for the first steps, then a shrinking gradient blur.
3. Prints the result table (start and final probability of every target) and the entanglement table
   (target x output class), writes the entanglement chart as Vega-Lite JSON and renders it to SVG.
4. Isolates a few test images per class with ``hierarchical_perturbation`` and saves, per image, the
   image, the saliency map and the blend side by side. Of these pictures it copies one to
   ``isolation_showcase.png`` by a fixed rule (``pick_showcase``): among the images the model
   classifies correctly, the one whose blend keeps the highest probability of its class.
5. Writes a contact sheet of the prototypes, enlarged, and prints where everything is.

Each random stage (the training, the prototype run, the isolations) starts from ``--seed`` where it
begins, so the run that trains the classifier and the later runs that load it draw the same pictures.

Everything of one run lands in one folder, ``tarn_demo/<date-time>/`` by default: the journal's own
files under its ``tarn_files/``, the pictures beside them. Weights & Biases and the job-event service
stay off unless WANDB_API_KEY or TARN_API_KEY is set in the environment (see README.md).
"""
import argparse
import os
import shutil
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import torch
from PIL import Image, ImageDraw, ImageFont, ImageOps
from tqdm import tqdm

from tarn_ox.common_utils import console, kit_torch
from tarn_ox.vision import generation, objectives, plot_specs, transforms
from tarn_ox.vision.saliency import hierarchical_perturbation

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fashion_model as fm  # noqa: E402

# A plain image batch (batch, channels, height, width) without an alpha channel: the image channels
# are the first one (grey), the alpha slice selects nothing.
CHANNELS = np.s_[:, :1]
ALPHA = np.s_[:, 1:]
SCALE = 6  # enlargement of the 32-pixel pictures


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--data", default=str(fm.DATA_DIR), help="folder of the four Fashion-MNIST .gz files")
    p.add_argument("--cache", default=str(fm.default_cache_dir()), help="where the trained model is kept")
    p.add_argument("--out", default="tarn_demo", help="runs are written to OUT/<date-time>/")
    p.add_argument("--steps", type=int, default=120, help="optimisation steps of the prototype run")
    p.add_argument("--per-class", type=int, default=2, help="test images isolated per class")
    p.add_argument("--epochs", type=int, default=2, help="training epochs (first run only)")
    p.add_argument("--train-steps", type=int, default=None,
                   help="quick check: train only this many batches and do not cache the model")
    p.add_argument("--device", default="cpu", help="torch device name")
    p.add_argument("--threads", type=int, default=2,
                   help="torch CPU threads (0: torch's choice, every core); this small model runs many small "
                        "calls, which more threads only slow down on a busy machine")
    p.add_argument("--seed", type=int, default=0,
                   help="seed of each random stage: training, the prototype run, the isolations")
    return p.parse_args(argv)


def run_config(args, class_list):
    """The run configuration: ``user_config`` (who runs, where results go), ``vision_config`` (what
    the run does) and three fields on the object itself that saliency and the journal read."""
    tarn_key = os.environ.get("TARN_API_KEY") or ""
    user = SimpleNamespace(
        device=args.device,
        verbose=2,                                   # 0 silent .. 2 images and numbers
        tarn_logging=bool(tarn_key),                 # job-event service only with a key
        tarn_api_key=tarn_key,
        tarn_org_slug=os.environ.get("TARN_ORG_SLUG", ""),
        wandb_api_key=os.environ.get("WANDB_API_KEY") or None,  # Weights & Biases only with a key
        wandb_entity=os.environ.get("WANDB_ENTITY") or None,
        project_name="tarn-ox-fashion-demo",
    )
    targets = [[k] for k in range(len(class_list))]
    steps = max(args.steps, 2)
    finder = min(20, steps // 4)
    vision = SimpleNamespace(
        target_classes=targets, target_class_ix=[t[0] for t in targets], class_list=list(class_list),
        project_name="tarn-ox-fashion-demo", mode="pt",
        channel_ix=1, use_alpha=False, alpha_only=False, input_dim=[fm.SIDE, fm.SIDE],
        lr=0.05, isolation_lr=0.01,
        min_lr=5e-3, max_lr=0.5, find_lr_steps=finder, find_lr_windows=max(1, min(5, finder)),
        stop_lr_early=False,
        use_blur=True, blur_max=0.25, blur_min=0.03,
        max_steps=steps, log_freq=max(1, steps // 4),
        logit_clamp=False, always_update=False, objective_weight=1.0,
    )
    config = SimpleNamespace(user_config=user, vision_config=vision)
    config.device, config.max_steps, config.class_list = user.device, vision.max_steps, vision.class_list
    return config


# ----------------------------------------------------------------------------- prototypes

def make_prototypes(config, model, logger=None, seed=0):
    """One prototype per class; returns (images (N, 1, H, W) in 0..1, start probs, final probs, logger).

    The run starts from ``seed`` whatever ran before it: the transforms draw from torch's global
    generator, which training the classifier uses up and loading it from the cache does not.
    """
    kit_torch.set_seed(seed)
    vision = config.vision_config
    n, side = len(vision.target_classes), fm.SIDE
    mask = np.zeros((n, len(vision.class_list)), dtype=np.float32)
    for row, classes in enumerate(vision.target_classes):
        mask[row, classes] = 1
    # The optimised tensor lives in logit space; the sigmoid preprocessing maps it into the 0..1
    # images the classifier was trained on. Start: mid grey with a little noise.
    rng = np.random.default_rng(seed)
    start = rng.normal(0.0, 0.5, size=(n, 1, side, side)).astype(np.float32)
    sigmoid = torch.nn.Sigmoid()
    with torch.no_grad():
        start_probs = torch.softmax(model(sigmoid(torch.from_numpy(start))), -1).numpy()
    images, logits, logger = generation.generator(
        config, model, mask, start,
        objectives=[objectives.logit_objective, objectives.minimise_hf],
        objective_weights=[1.0, 2.0],
        transforms=transforms.get_transforms("s", side, side, CHANNELS, ALPHA),
        preprocessing=sigmoid, post_processing=[sigmoid],
        channel_slice=CHANNELS, alpha_slice=ALPHA, logger=logger)
    final_probs = torch.softmax(torch.from_numpy(logits), -1).numpy()
    return images, start_probs, final_probs, logger


def print_result_table(class_list, start_probs, final_probs, columns, table):
    """One line per target: its probability before and after, the top class, and its image file."""
    print("\nResult table (prototypes)")
    path_of = {}
    if table is not None:
        col = {name: i for i, name in enumerate(columns)}
        for row in table:
            if row[col["input"]] is not None:
                path_of[row[col["target_class"]]] = row[col["input"]]
    head = f"{'target':<12} {'p(start)':>9} {'p(final)':>9}  {'top class':<12} image"
    print(head + "\n" + "-" * len(head))
    for k, label in enumerate(class_list):
        top = class_list[int(np.argmax(final_probs[k]))]
        print(f"{label:<12} {start_probs[k, k]:>9.3f} {final_probs[k, k]:>9.3f}  {top:<12} "
              f"{path_of.get(label, '-')}")


def entanglement_rows(columns, table):
    """The journal's prototype table as entanglement rows (target, output, value)."""
    col = {name: i for i, name in enumerate(columns)}
    return [{"target_class": str(r[col["target_class"]]), "output_class": str(r[col["output_class"]]),
             "entanglement": float(r[col["entanglement"]])} for r in table]


def print_entanglement(class_list, rows):
    """Target classes down, output classes across."""
    value = {(r["target_class"], r["output_class"]): r["entanglement"] for r in rows}
    short = [c[:7] for c in class_list]
    print("\nEntanglement (rows: prototype target, columns: output class)")
    print(f"{'':<12}" + "".join(f"{s:>8}" for s in short))
    for t in class_list:
        print(f"{t:<12}" + "".join(f"{value.get((t, o), float('nan')):>8.2f}" for o in class_list))


def write_chart(rows, folder):
    """The entanglement heat map as Vega-Lite JSON, and rendered to SVG (vl-convert) when installed."""
    folder.mkdir(parents=True, exist_ok=True)
    spec = plot_specs.entanglement_matrix(rows)
    json_path = folder / "entanglement_matrix.vl.json"
    json_path.write_text(spec)
    try:
        import vl_convert
    except ImportError:
        return json_path, None
    svg_path = folder / "entanglement_matrix.svg"
    svg_path.write_text(vl_convert.vegalite_to_svg(spec))
    return json_path, svg_path


# ----------------------------------------------------------------------------- pictures

def _font(size):
    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow without FreeType
        return ImageFont.load_default()


def to_picture(array, scale=SCALE):
    """(1, H, W) or (H, W) values 0..1 -> an enlarged grey Pillow image."""
    a = np.asarray(array, dtype=np.float32).reshape(array.shape[-2:])
    img = Image.fromarray((np.clip(a, 0, 1) * 255).astype(np.uint8), mode="L")
    return img.resize((img.width * scale, img.height * scale), Image.NEAREST)


def heat_picture(saliency, scale=SCALE):
    """A saliency map 0..1 coloured dark -> magenta -> pale yellow."""
    grey = to_picture(saliency, scale)
    return ImageOps.colorize(grey, black="#000004", mid="#b5367a", white="#fcfdbf")


def labelled_row(pictures, captions, title=None, pad=6):
    font = _font(13)
    w = sum(p.width for p in pictures) + pad * (len(pictures) + 1)
    top = 20 if title else 0
    h = top + max(p.height for p in pictures) + 22 + pad
    sheet = Image.new("RGB", (w, h), "white")
    draw = ImageDraw.Draw(sheet)
    if title:
        draw.text((pad, 3), title, fill="black", font=font)
    x = pad
    for pic, cap in zip(pictures, captions):
        sheet.paste(pic.convert("RGB"), (x, top))
        draw.text((x, top + pic.height + 3), cap, fill="black", font=font)
        x += pic.width + pad
    return sheet


def contact_sheet(images, class_list, probs, path, columns=5):
    """The prototypes in a grid, enlarged, each with its class and final probability."""
    tiles = [labelled_row([to_picture(images[k])], [f"{label}  p={probs[k, k]:.2f}"])
             for k, label in enumerate(class_list)]
    tw, th = max(t.width for t in tiles), max(t.height for t in tiles)
    rows = (len(tiles) + columns - 1) // columns
    sheet = Image.new("RGB", (tw * min(columns, len(tiles)), th * rows), "white")
    for i, tile in enumerate(tiles):
        sheet.paste(tile, ((i % columns) * tw, (i // columns) * th))
    path.parent.mkdir(parents=True, exist_ok=True)
    sheet.save(path)
    return path


# ----------------------------------------------------------------------------- isolations

def pick_test_images(images, labels, per_class, n_classes):
    """The first ``per_class`` test images of every class, as (index, class) pairs."""
    chosen = []
    for k in range(n_classes):
        ix = torch.nonzero(labels == k).flatten()[:per_class].tolist()
        chosen += [(i, k) for i in ix]
    return chosen


def saliency_from_journal(logger):
    """The map of the last isolation: the journal writes the normalised input with the map as its
    alpha channel (grey + alpha PNG); ``get_table`` of a "sample_isolation" run names that file."""
    columns, table = logger.get_table()
    if table is None or not len(table):
        return None
    with Image.open(table[0][-1]) as img:
        return np.asarray(img.convert("LA"), dtype=np.float32)[..., 1] / 255.0


def isolate(config, model, images, labels, chosen, class_list, folder, logger=None, seed=0):
    """Isolate each chosen test image for its true class; saves image | map | blend per image.

    The isolations start from ``seed`` (a random substrate such as "noise" draws from torch's
    global generator), so their pictures do not depend on what ran before them.

    Returns one record per image (its picture, class, test index, predicted class, the class
    probability on the image and on the blend) and the journal.
    """
    kit_torch.set_seed(seed)
    folder.mkdir(parents=True, exist_ok=True)
    results = []
    for i, k in tqdm(chosen, desc="isolations", unit="image"):
        x = images[i:i + 1]                                   # (1, 1, 32, 32), values 0..1
        mask = np.zeros((1, len(class_list)), dtype=np.int64)
        mask[0, k] = 1                                        # one target row: the true class
        blended, logits, logger = hierarchical_perturbation(
            config, model, mask, x, type="sample_isolation", substrate="fade", logger=logger)
        saliency = saliency_from_journal(logger)
        if saliency is None:
            saliency = np.zeros(x.shape[-2:], dtype=np.float32)
        with torch.no_grad():
            probs_image = torch.softmax(model(x.to(config.device)), -1)[0]
        p_image, predicted = probs_image[k].item(), int(probs_image.argmax())
        p_blend = torch.softmax(logits.detach().cpu(), -1)[0, k].item()
        row = labelled_row(
            [to_picture(x[0]), heat_picture(saliency), to_picture(blended[0].detach().cpu().numpy())],
            ["image", "map", "blend"],
            title=f"{class_list[k]}  test #{i}: p={p_image:.2f}, blend p={p_blend:.2f}")
        path = folder / f"isolation_{k}_{fm.CLASSES[k].split('/')[0].replace(' ', '_')}_{i}.png"
        row.save(path)
        results.append(SimpleNamespace(path=path, target=k, index=i, predicted=predicted,
                                       p_image=p_image, p_blend=p_blend))
    return results, logger


def pick_showcase(results):
    """The isolation to show first: among the correctly classified images, the one whose blend
    keeps the highest probability of its class (the map's regions alone hold the prediction best).
    None when no image is classified correctly."""
    correct = [r for r in results if r.predicted == r.target]
    return max(correct, key=lambda r: r.p_blend, default=None)


# ----------------------------------------------------------------------------- main

def main(argv=None):
    args = parse_args(argv)
    t0 = time.time()
    console.configure_logging()  # level and format from .env: "INFO: Setting lr for ..." lines
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    try:
        model, acc, cache_path, cached = fm.trained_classifier(
            args.data, args.cache, epochs=args.epochs, max_steps=args.train_steps, seed=args.seed)
    except fm.MissingData as e:
        print(e, file=sys.stderr)
        return 2
    where = f"cached at {cache_path}" if cached else (f"trained, saved to {cache_path}" if cache_path
                                                      else "trained briefly, not cached")
    print(f"Classifier: small CNN on Fashion-MNIST 32x32, test accuracy {acc:.3f} ({where})")
    test_images, test_labels = fm.load_split(args.data, "test")

    run_dir = (Path(args.out) / time.strftime("%Y%m%d-%H%M%S")).resolve()
    run_dir.mkdir(parents=True, exist_ok=True)
    os.chdir(run_dir)  # the journal writes tarn_files/ under the working folder
    config = run_config(args, fm.CLASSES)
    switched_on = [name for name, on in (("Weights & Biases", config.user_config.wandb_api_key),
                                         ("job-event service", config.user_config.tarn_logging)) if on]
    print(f"Remote logging: {', '.join(switched_on) if switched_on else 'off'}; run folder {run_dir}")

    images, start_probs, final_probs, logger = make_prototypes(config, model, seed=args.seed)
    columns, table = logger.get_table()
    print_result_table(fm.CLASSES, start_probs, final_probs, columns, table)
    rows = entanglement_rows(columns, table)
    print_entanglement(fm.CLASSES, rows)
    chart_json, chart_svg = write_chart(rows, run_dir / "charts")
    sheet = contact_sheet(images, fm.CLASSES, final_probs, run_dir / "prototypes_sheet.png")

    isolations, showcase = [], None
    if args.per_class > 0:
        chosen = pick_test_images(test_images, test_labels, args.per_class, len(fm.CLASSES))
        isolations, logger = isolate(config, model, test_images, test_labels, chosen, fm.CLASSES,
                                     run_dir / "isolations", logger, seed=args.seed)
        best = pick_showcase(isolations)
        if best is not None:
            showcase = run_dir / "isolation_showcase.png"
            shutil.copyfile(best.path, showcase)
            print(f"\nShowcase isolation: {fm.CLASSES[best.target]} (test #{best.index}), the correctly "
                  f"classified image whose blend keeps the highest probability of its class: "
                  f"p={best.p_image:.2f} on the image, {best.p_blend:.2f} on the blend")
    logger.finish()

    print(f"\nDone in {time.time() - t0:.0f} s. Files:")
    print(f"  prototype contact sheet   {sheet}")
    print(f"  entanglement chart        {chart_json}" + (f"\n                            {chart_svg}"
                                                         if chart_svg else "  (no vl-convert: no SVG)"))
    print(f"  entanglement rows (JSON)  {run_dir / 'tarn_files' / 'prototype_prototype_entanglement.json'}")
    if isolations:
        print(f"  isolations ({len(isolations):>2} pictures)  {run_dir / 'isolations'}")
    if showcase:
        print(f"  showcase isolation        {showcase}")
    print(f"  journal images            {run_dir / 'tarn_files'}")
    if cache_path:
        print(f"  cached classifier         {cache_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
