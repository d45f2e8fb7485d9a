"""pixforge chains as Dask arrays and xarray DataArrays.

Each Dask block is one row window of the chain, computed by pixforge's engine
wherever Dask's scheduler runs it (threads, processes or a distributed
cluster); chains travel to workers by pickling. Needs dask (and xarray for
to_xarray): pip install .[dask]
"""
import numpy as np

# A block's buffers stay near this size, whatever the raster's width.
_BLOCK_BYTES = 64 << 20


def _rows(chain, y0, y1):
    return chain.to_memory(rows=(y0, y1)).data


def to_dask(chain, rows_per_block=None):
    """A lazy dask.array.Array of the chain's result: shape (bands, height, width),
    or (height, width) for one band, float32, one task per block of rows."""
    import dask
    import dask.array as da

    info = chain.get_info()
    height, width = info["height"], info["width"]
    bands = info["bands"]
    if rows_per_block is None:
        rows_per_block = max(1, _BLOCK_BYTES // (4 * width * bands))
    if rows_per_block < 1:
        raise ValueError("rows_per_block must be at least 1")
    blocks = []
    for y0 in range(0, height, rows_per_block):
        y1 = min(height, y0 + rows_per_block)
        shape = (bands, y1 - y0, width) if bands > 1 else (y1 - y0, width)
        blocks.append(da.from_delayed(dask.delayed(_rows, pure=True)(chain, y0, y1),
                                      shape=shape, dtype=np.float32))
    return da.concatenate(blocks, axis=-2)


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
