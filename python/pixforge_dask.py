"""pixforge chains as Dask arrays and xarray DataArrays, and terminals run as Dask tasks.

Each Dask block is one row window of the chain, computed by pixforge's engine
wherever Dask's scheduler runs it (threads, processes or a distributed
cluster). Chains travel to workers by pickling: they name their sources, never
credentials, so a worker reading S3 signs its requests with the credentials of
its own environment. Needs dask (and xarray for to_xarray): pip install .[dask]
"""
import functools
import operator
import os
import shutil
import subprocess
import tempfile
from xml.sax.saxutils import escape

import numpy as np

# A block's buffers stay near this size, whatever the raster's width.
_BLOCK_BYTES = 64 << 20


def _windows(height, rows_per_block, row_bytes):
    """The (y0, y1) row windows of the blocks, top to bottom."""
    if rows_per_block is None:
        rows_per_block = max(1, _BLOCK_BYTES // row_bytes)
    rows_per_block = operator.index(rows_per_block)
    if rows_per_block < 1:
        raise ValueError("rows_per_block must be at least 1")
    return [(y0, min(height, y0 + rows_per_block)) for y0 in range(0, height, rows_per_block)]


def _prepared(chain):
    """The chain every block runs, and its grid. A texture step's automatic value
    range is measured here, once, rather than by every block."""
    chain = chain.with_resolved_ranges()
    return chain, chain.get_info()


def _rows(chain, y0, y1):
    return chain.to_memory(rows=(y0, y1)).data


def to_dask(chain, rows_per_block=None):
    """A lazy dask.array.Array of the chain's result: shape (bands, height, width),
    or (height, width) for one band, float32, one task per block of rows."""
    import dask
    import dask.array as da

    chain, info = _prepared(chain)
    width, bands = info["width"], info["bands"]
    blocks = []
    for y0, y1 in _windows(info["height"], rows_per_block, 4 * width * bands):
        shape = (bands, y1 - y0, width) if bands > 1 else (y1 - y0, width)
        blocks.append(da.from_delayed(dask.delayed(_rows, pure=True)(chain, y0, y1),
                                      shape=shape, dtype=np.float32))
    return da.concatenate(blocks, axis=-2)


def _zone_partials(chain, geojson, rows, arguments):
    return chain.zonal_partials(geojson, rows=rows, **arguments)


def _merged(partials):
    # In block order: Chan's combination is exact only up to rounding, so a
    # fixed order is what makes two runs agree to the last bit.
    return functools.reduce(lambda above, below: above.merge(below), partials)


def zonal_stats_dask(chain, geojson, rows_per_block=None, stats=None, band=1, crs=""):
    """chain.zonal_stats(geojson, stats, band, crs=crs) as Dask tasks: each block of
    rows gives its zones' partial statistics (Chain.zonal_partials), and one more
    task merges them in block order. Returns the list of ZoneResult."""
    import dask

    chain, info = _prepared(chain)
    arguments = {"stats": list(stats or []), "band": band, "crs": crs}
    partials = [dask.delayed(_zone_partials, pure=True)(chain, geojson, window, arguments)
                for window in _windows(info["height"], rows_per_block, 4 * info["width"])]
    return dask.delayed(_merged, pure=True)(partials).compute().results()


# save_local's layout of a Float32 result (see its creation_options).
_FLOAT32_LAYOUT = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE",
                   "PREDICTOR=3", "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"]
# Parts are read back once: quick to write beats small.
_PART_OPTIONS = {"COMPRESS": "ZSTD", "ZSTD_LEVEL": "1"}


def _save_part(chain, part, rows):
    chain.save_local(part, rows=rows, creation_options=_PART_OPTIONS)
    return part


def _mosaic_vrt(info, parts, windows):
    """A GDAL VRT of the part files, each at its rows, with the result's
    georeferencing, band names and nodata."""
    width, height = info["width"], info["height"]
    lines = [f'<VRTDataset rasterXSize="{width}" rasterYSize="{height}">']
    if info["crs"]:
        lines.append(f"  <SRS>{escape(info['crs'])}</SRS>")
    lines.append("  <GeoTransform>" + ", ".join(repr(v) for v in info["geotransform"]) +
                 "</GeoTransform>")
    for band, name in enumerate(info["band_names"], start=1):
        lines.append(f'  <VRTRasterBand dataType="Float32" band="{band}">')
        lines.append(f"    <Description>{escape(name)}</Description>")
        if info["result_nodata"] is not None:
            lines.append(f"    <NoDataValue>{info['result_nodata']!r}</NoDataValue>")
        for part, (y0, y1) in zip(parts, windows):
            lines += ["    <SimpleSource>",
                      f'      <SourceFilename relativeToVRT="0">{escape(part)}</SourceFilename>',
                      f"      <SourceBand>{band}</SourceBand>",
                      f'      <SrcRect xOff="0" yOff="0" xSize="{width}" ySize="{y1 - y0}"/>',
                      f'      <DstRect xOff="0" yOff="{y0}" xSize="{width}" ySize="{y1 - y0}"/>',
                      "    </SimpleSource>"]
        lines.append("  </VRTRasterBand>")
    lines.append("</VRTDataset>")
    return "\n".join(lines) + "\n"


def _join_parts(parts, windows, info, target):
    """One GeoTIFF at `target` from the part files: GDAL copies the mosaic block
    by block, so no process holds the whole raster."""
    folder = os.path.dirname(parts[0])
    vrt, joined = os.path.join(folder, "whole.vrt"), os.path.join(folder, "whole.tif")
    with open(vrt, "w", encoding="utf-8") as out:
        out.write(_mosaic_vrt(info, parts, windows))
    command = ["gdal_translate", "-q", "-of", "GTiff"]
    for option in _FLOAT32_LAYOUT:
        command += ["-co", option]
    done = subprocess.run(command + [vrt, joined], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"Cannot write output: {target}: {done.stderr.strip()}")
    os.replace(joined, target)


def save_dask(chain, path, rows_per_block=None):
    """chain.save_local(path) as Dask tasks: each block of rows is written by
    pixforge to a part file (save_local(rows=...)) in a folder beside `path`, and
    a last task joins the parts into one tiled GeoTIFF with gdal_translate. The
    client never holds the array; on a cluster, `path` must lie on storage that
    every worker shares. The file is renamed into place when complete, through a
    symbolic link to its target."""
    import dask

    target = os.path.realpath(os.fspath(path))
    if os.path.exists(target) and not os.path.isfile(target):
        raise ValueError(f"Cannot save to {os.fspath(path)}: " +
                         ("it is a directory" if os.path.isdir(target)
                          else "it is not a regular file"))
    chain, info = _prepared(chain)
    windows = _windows(info["height"], rows_per_block, 4 * info["width"] * info["bands"])
    folder = tempfile.mkdtemp(prefix=os.path.basename(target) + ".parts-",
                              dir=os.path.dirname(target))
    try:
        parts = [dask.delayed(_save_part, pure=False)(chain, os.path.join(folder, f"{k:06d}.tif"),
                                                      window)
                 for k, window in enumerate(windows)]
        dask.delayed(_join_parts, pure=False)(parts, windows, info, target).compute()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def to_xarray(chain, rows_per_block=None, lazy=False, squeeze=True, name=None):
    """The chain's result as an xarray.DataArray named `name` (default
    "band_data", as xarray's rasterio engine names it): y/x coordinates of pixel
    centres, a band dimension whose coordinate is the band names
    (get_info()["band_names"]), dropped for one band unless squeeze=False, the
    CRS in a spatial_ref coordinate (the CF / rioxarray convention) and the
    result's nodata as _FillValue (rioxarray's rio.nodata). Lazy (Dask-backed)
    when asked."""
    import xarray as xr

    info = chain.get_info()
    g = info["geotransform"]
    if g[2] != 0 or g[4] != 0:
        raise ValueError("to_xarray: the grid is rotated; x/y coordinates cannot describe it")
    data = to_dask(chain, rows_per_block) if lazy else chain.to_memory().data
    if data.ndim == 2 and not squeeze:
        data = data[None]
    y = g[3] + (np.arange(info["height"]) + 0.5) * g[5]
    x = g[0] + (np.arange(info["width"]) + 0.5) * g[1]
    dims = ("band", "y", "x") if data.ndim == 3 else ("y", "x")
    coords = {"y": y, "x": x}
    if data.ndim == 3:
        coords["band"] = info["band_names"]
    spatial_ref = xr.DataArray(0, attrs={"crs_wkt": info["crs"], "spatial_ref": info["crs"],
                                         "GeoTransform": " ".join(repr(v) for v in g)})
    coords["spatial_ref"] = spatial_ref
    attrs = {} if info["result_nodata"] is None else {"_FillValue": info["result_nodata"]}
    result = xr.DataArray(data, dims=dims, coords=coords, name=name or "band_data", attrs=attrs)
    result.encoding["grid_mapping"] = "spatial_ref"
    return result
