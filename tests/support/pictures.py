"""The PNG files a run's journal wrote, read back."""

from PIL import Image


def written_pictures(folder):
    """{"image" | "alpha": {((width, height), mode), ...}} of the pictures under folder/tarn_files;
    "alpha" holds the alpha pictures ("..._alpha.png")."""
    kinds = {}
    for picture in (folder / "tarn_files").glob("*.png"):
        with Image.open(picture) as png:
            kind = "alpha" if picture.name.endswith("_alpha.png") else "image"
            kinds.setdefault(kind, set()).add((png.size, png.mode))
    return kinds


def expected_pictures(width, height, alpha):
    """What written_pictures gives for a run's images of width x height, with or without alpha."""
    if not alpha:
        return {"image": {((width, height), "RGB")}}
    return {"image": {((width, height), "RGBA")}, "alpha": {((width, height), "L")}}
