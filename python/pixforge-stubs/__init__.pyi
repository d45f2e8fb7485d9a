"""Type stub of the pixforge extension module."""
import os
from typing import Any, Literal, Optional, TypedDict, Union

import dask.array
import numpy as np
import numpy.typing as npt
import xarray

__version__: str
gdal_version: str

# The names every call accepts; a misspelt one is a type error before it is a ValueError.
Resampling = Literal["nearest", "bilinear", "cubic", "average"]
FocalStat = Literal["mean", "sum", "min", "max", "std", "variance", "median", "range"]
FocalShape = Literal["square", "circle"]
TerrainMetric = Literal["slope", "aspect", "hillshade", "tri", "tpi", "roughness", "prof_curv",
                        "plan_curv", "total_curv"]
TerrainUnit = Literal["degrees", "radians", "percent"]
TerrainMethod = Literal["horn", "zevenbergen"]
TextureFeature = Literal["asm", "contrast", "correlation", "variance", "homogeneity",
                         "sum_average", "sum_variance", "sum_entropy", "entropy", "diff_variance",
                         "diff_entropy", "dissimilarity", "autocorrelation", "max_probability",
                         "cluster_shade", "cluster_prominence", "imc1", "imc2"]
DirectionMode = Literal["average", "separate"]
TemporalOp = Literal["diff", "ratio", "anomaly_mean", "anomaly_baseline", "trend", "mean", "std",
                     "min", "max"]
ZoneStatistic = Literal["count", "sum", "mean", "min", "max", "std_dev"]
OutputType = Literal["Byte", "UInt16", "Int16", "UInt32", "Int32", "Float32", "Float64",
                     "uint8", "uint16", "int16", "uint32", "int32", "float32", "float64"]
CreationOptions = Union[dict[str, Union[str, int]], list[str], None]

class GridInfo(TypedDict):
    width: int
    height: int
    geotransform: list[float]
    crs: str

class ChainInfo(GridInfo):
    nodata: list[Optional[float]]
    masked: bool
    bands: int
    band_names: list[str]
    result_nodata: Optional[float]

class RasterDescription(GridInfo):
    bands: int
    data_type: str
    block_width: int
    block_height: int
    tiled: bool
    interleave: str
    compression: str
    predictor: int
    nodata: list[Optional[float]]
    bounds: tuple[float, float, float, float]
    epsg: Optional[int]
    band_descriptions: list[str]
    overviews: list[tuple[int, int]]

class Chunk(TypedDict):
    y_offset: int
    width: int
    height: int
    data: npt.NDArray[np.float32]

def open(path: str | os.PathLike[str], masked: bool = False) -> Chain:
    """Open a GeoTIFF and return a lazy Chain (the file is not touched yet)."""

def open_stack(files: list[str | os.PathLike[str]], masked: bool = False) -> StackChain:
    """Open a series of co-registered scenes (same size), in time order."""

def to_dask(chain: Chain, rows_per_block: Optional[int] = None) -> dask.array.Array:
    """A lazy dask.array.Array of the chain's result, one task per block of rows."""

def zonal_stats_dask(
    chain: Chain, geojson: str, rows_per_block: Optional[int] = None,
    stats: Optional[list[ZoneStatistic]] = None, band: int = 1, crs: str = "",
) -> list[ZoneResult]:
    """chain.zonal_stats as Dask tasks, one per block of rows, merged in row order."""

def save_dask(
    chain: Chain, path: str | os.PathLike[str], rows_per_block: Optional[int] = None
) -> None:
    """chain.save_local(path) as Dask tasks: part files per block, joined by GDAL."""

def device() -> str:
    """The device backend in use and why, e.g. 'cpu (no CUDA device)'."""

def describe(path: str | os.PathLike[str]) -> RasterDescription:
    """Size, bands, sample type, blocks, compression and georeferencing of a raster."""

class Chain:
    def algebra(self, expression: str | list[str]) -> Chain: ...
    def clip(self, geojson: str, crs: str = "") -> Chain: ...
    def get_info(self) -> ChainInfo: ...
    def reproject(
        self,
        target_crs: str,
        res_x: float = 0.0,
        res_y: float = 0.0,
        resampling: Resampling = "bilinear",
        nodata: float = -9999.0,
        te_xmin: float = 0.0,
        te_ymin: float = 0.0,
        te_xmax: float = 0.0,
        te_ymax: float = 0.0,
    ) -> Chain: ...
    def focal(
        self, stat: FocalStat = "mean", radius: int = 1, shape: FocalShape = "square",
        clamp_border: bool = True
    ) -> Chain: ...
    def terrain(
        self,
        metrics: list[TerrainMetric] = [],
        unit: TerrainUnit = "degrees",
        sun_azimuth: float = 315.0,
        sun_altitude: float = 45.0,
        method: TerrainMethod = "horn",
        band: int = 1,
    ) -> Chain: ...
    def texture(
        self,
        features: list[TextureFeature] = [],
        window: int = 11,
        levels: int = 32,
        direction_mode: DirectionMode = "average",
        log_scale: bool = False,
        val_min: float = 0.0,
        val_max: float = 0.0,
        band: int = 1,
    ) -> Chain: ...
    def zonal_stats(
        self, geojson: str, stats: list[ZoneStatistic] = [], band: int = 1, verbose: bool = False,
        crs: str = "",
    ) -> list[ZoneResult]: ...
    def zonal_partials(
        self, geojson: str, stats: list[ZoneStatistic] = [], band: int = 1, crs: str = "",
        rows: Optional[tuple[int, int]] = None,
    ) -> ZonePartials: ...
    def with_resolved_ranges(self) -> Chain: ...
    def save_local(
        self, path: str | os.PathLike[str], verbose: bool = False, *,
        dtype: OutputType = "Float32", creation_options: CreationOptions = None,
        cog: bool = False, nodata: Optional[float] = None,
        rows: Optional[tuple[int, int]] = None,
    ) -> None: ...
    def save_s3(
        self, s3_path: str, verbose: bool = False, *,
        dtype: OutputType = "Float32", creation_options: CreationOptions = None,
        cog: bool = False, nodata: Optional[float] = None,
    ) -> None: ...
    def to_memory(
        self, verbose: bool = False, rows: Optional[tuple[int, int]] = None
    ) -> RasterResult: ...
    def to_xarray(
        self, rows_per_block: Optional[int] = None, lazy: bool = False, squeeze: bool = True,
        name: Optional[str] = None,
    ) -> xarray.DataArray: ...
    def iter_begin(self, buf_chunks: int = 4) -> ChunkQueue: ...

class StackChain:
    def algebra(self, expression: str | list[str]) -> StackChain: ...
    def clip(self, geojson: str, crs: str = "") -> StackChain: ...
    def reproject(
        self,
        target_crs: str,
        res_x: float = 0.0,
        res_y: float = 0.0,
        resampling: Resampling = "bilinear",
        nodata: float = -9999.0,
    ) -> StackChain: ...
    def temporal(
        self,
        op: TemporalOp | list[TemporalOp],
        t0: int = 0,
        t1: int = -1,
        baseline: str = "mean",
        time_values: list[float] = [],
    ) -> Chain: ...

class RasterResult:
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bands(self) -> int: ...
    @property
    def proj(self) -> str: ...
    @property
    def crs(self) -> str: ...
    @property
    def geotransform(self) -> tuple[float, float, float, float, float, float]: ...
    @property
    def nodata(self) -> Optional[float]: ...
    @property
    def band_names(self) -> list[str]: ...
    @property
    def data(self) -> npt.NDArray[np.float32]: ...

class ZoneResult:
    @property
    def zone_id(self) -> int: ...
    @property
    def mean(self) -> float: ...
    @property
    def min(self) -> float: ...
    @property
    def max(self) -> float: ...
    @property
    def std_dev(self) -> float: ...
    @property
    def count(self) -> int: ...
    @property
    def sum(self) -> float: ...
    @property
    def feature_id(self) -> Any: ...
    @property
    def properties(self) -> dict[str, Any]: ...
    def to_dict(self) -> dict[str, Any]: ...

class ZonePartials:
    @property
    def count(self) -> npt.NDArray[np.int64]: ...
    @property
    def sum(self) -> npt.NDArray[np.float64]: ...
    @property
    def mean(self) -> npt.NDArray[np.float64]: ...
    @property
    def m2(self) -> npt.NDArray[np.float64]: ...
    @property
    def min(self) -> npt.NDArray[np.float64]: ...
    @property
    def max(self) -> npt.NDArray[np.float64]: ...
    def merge(self, later: ZonePartials) -> ZonePartials: ...
    def results(self) -> list[ZoneResult]: ...

class ChunkQueue:
    def next(self) -> Optional[Chunk]:
        """Return the next chunk dict {y_offset, width, height, data} or None at EOF."""
    def __iter__(self) -> ChunkQueue: ...
    def __next__(self) -> Chunk: ...
