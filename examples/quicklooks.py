"""Quick-look pictures computed with pixforge, with map coordinates on the
axes: the NDVI of a 4-band scene (blue, green, red, NIR), and the hillshade of
a terrain and the GLCM contrast of its slope (nodata honoured).

Usage: python examples/quicklooks.py SCENE.tif DEM.tif OUT_DIR
"""
import os
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import pixforge  # noqa: E402


def save(result, path, title, cmap, vmin=None, vmax=None):
    """One band of a RasterResult drawn on its own map extent, in kilometres."""
    g = result.geotransform
    extent = [g[0] / 1e3, (g[0] + result.width * g[1]) / 1e3,
              (g[3] + result.height * g[5]) / 1e3, g[3] / 1e3]
    fig, ax = plt.subplots(figsize=(5.5, 5), dpi=100)
    shown = ax.imshow(np.ma.masked_invalid(result.data), cmap=cmap, vmin=vmin, vmax=vmax,
                      extent=extent)
    ax.set_title(title)
    ax.set_xlabel("easting (km, UTM 33N)")
    ax.set_ylabel("northing (km)")
    ax.ticklabel_format(useOffset=False, style="plain")
    fig.colorbar(shown, ax=ax, fraction=0.046, pad=0.04)
    fig.savefig(path, bbox_inches="tight")
    plt.close(fig)
    print(f"wrote {path}")


def main(scene, dem, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    ndvi = pixforge.open(scene).algebra("(B4 - B3) / (B4 + B3)").to_memory()
    save(ndvi, os.path.join(out_dir, "ndvi.png"), "NDVI", "RdYlGn", -0.2, 0.9)
    terrain = pixforge.open(dem, masked=True)
    shade = terrain.terrain(["hillshade"], sun_altitude=35).to_memory()
    save(shade, os.path.join(out_dir, "hillshade.png"), "Hillshade (sun 315°, 35°)", "gray",
         0, 255)
    # Texture of the slope, not of the heights: rough ground, not contour lines.
    contrast = (terrain.terrain(["slope"]).texture(features=["contrast"], window=11, levels=32)
                .to_memory())
    save(contrast, os.path.join(out_dir, "texture_contrast.png"),
         "GLCM contrast of slope, 11 x 11 window", "magma", 0,
         float(np.nanpercentile(contrast.data, 99)))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
