"""Quick-look pictures of a 4-band scene (blue, green, red, NIR) computed with
pixforge: NDVI with a colour ramp, a hillshade of the NIR band read as a
surface, and the GLCM contrast texture of the NIR band.

Usage: python examples/quicklooks.py SCENE.tif OUT_DIR
"""
import os
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import pixforge  # noqa: E402


def save(image, path, title, cmap, vmin=None, vmax=None):
    fig, ax = plt.subplots(figsize=(5, 5), dpi=100)
    shown = ax.imshow(image, cmap=cmap, vmin=vmin, vmax=vmax)
    ax.set_title(title)
    ax.set_axis_off()
    fig.colorbar(shown, ax=ax, fraction=0.046, pad=0.04)
    fig.savefig(path, bbox_inches="tight")
    plt.close(fig)
    print(f"wrote {path}")


def main(scene, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    chain = pixforge.open(scene)
    ndvi = chain.algebra("(B4 - B3) / (B4 + B3)").to_memory().data
    save(ndvi, os.path.join(out_dir, "ndvi.png"), "NDVI", "RdYlGn", -0.2, 0.9)
    # NIR reflectance read as heights, scaled for a readable relief on 10 m pixels.
    shade = chain.algebra("B4 * 0.4").terrain(["hillshade"], sun_altitude=30).to_memory().data
    save(shade, os.path.join(out_dir, "hillshade.png"), "Hillshade of NIR as a surface", "gray",
         0, 255)
    contrast = chain.algebra("B4").texture(window=9, levels=64).to_memory().data[1]
    save(contrast, os.path.join(out_dir, "texture_contrast.png"), "GLCM contrast of NIR",
         "magma", 0, float(np.percentile(contrast, 99)))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
