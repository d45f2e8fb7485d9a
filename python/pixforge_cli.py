"""The pixforge command line: describe a raster, or run a chain on it.

    pixforge info scene.tif --stats
    pixforge run scene.tif ndvi.tif --algebra "(B4 - B3) / (B4 + B3)"
    pixforge run dem.tif terrain.tif --terrain slope,aspect,hillshade
    pixforge run scene.tif field.tif --algebra B4 --clip field.geojson --focal median:2
    pixforge run scene.tif wgs84.tif --reproject EPSG:4326 --resampling nearest
    pixforge run scene.tif indices.tif --algebra "(B4 - B3) / (B4 + B3); (B2 - B4) / (B2 + B4)"
    pixforge run dem.tif steep.tif --terrain slope --algebra "B1 > 30" --focal max:2
    pixforge run scene.tif fields.csv --algebra "(B4 - B3) / (B4 + B3)" --zonal fields.geojson
    pixforge run dem.tif shade.tif --terrain hillshade --ot Byte --cog

Each band's nodata value marks missing pixels, as GDAL's tools treat it: steps
skip or propagate them, and OUT holds them as its nodata (--no-mask reads the
stored values as they are).
Steps run in the order they are given, each on the result of the one before it
(all bands of IN for the first); OUT gets every band of the last (no steps:
a copy of every band). Exit codes: 0 done, 1 the run failed, 2 bad arguments.

Expressions: bands B1, B2, ... (1-based bands of the result of the step before),
numbers (1.5, 1e-3, -2), parentheses.
Operators, weakest binding first:
  |            logical or      (1 or 0; any non-zero value is true)
  &            logical and     (1 or 0)
  > < >= <= == !=  comparisons (1 or 0); they do not chain: write (a < b) & (b < c)
  + -          add, subtract
  * / %        multiply, divide, remainder (C fmod: sign of the left operand; x % 0 is NaN)
  - ~          unary minus, logical not (~x is 1 where x is 0, else 0)
  **           power, right-associative; -2 ** 2 is -4
Operators of equal strength group left to right (except **).
Functions: sqrt abs log log10 exp sin cos tan floor ceil (one argument),
  min(a, b), max(a, b), where(cond, a, b) (a where cond is non-zero, else b).
Division is exact; only a divisor that is exactly zero is replaced by 1e-6,
so x / 0 is x * 1e6 and 0 / 0 is 0.
NaN: arithmetic and the functions propagate it (min/max included); comparisons
of NaN are false (!= true), and & | ~ where treat NaN as true.
Missing pixels (unless --no-mask): a missing pixel stays missing through every op;
comparisons, & | ~ and where's condition give a missing result for a missing
operand; where(cond, a, b) is missing where cond is, or where the branch it picks is.
"""
import argparse
import csv
import json
import math
import os
import re
import sys
import warnings

import numpy as np

import pixforge

RASTER_SUFFIXES = (".tif", ".tiff")
TABLE_SUFFIXES = (".csv", ".json")
TYPES = ["Byte", "UInt16", "Int16", "UInt32", "Int32", "Float32", "Float64"]
RESAMPLINGS = ["nearest", "bilinear", "cubic", "average"]
STEP_FLAGS = {"algebra": "--algebra", "clip": "--clip", "reproject": "--reproject",
              "focal": "--focal", "terrain": "--terrain", "texture": "--texture",
              "zonal_stats": "--zonal", "temporal": "--temporal"}


class Step(argparse.Action):
    """Records a chain step in command-line order."""

    def __call__(self, parser, namespace, values, option_string=None):
        steps = getattr(namespace, "steps", None) or []
        steps.append((self.dest, values))
        namespace.steps = steps


def version_text():
    return f"pixforge {pixforge.__version__} (GDAL {pixforge.gdal_version}, {pixforge.device()})"


def build_parser():
    parser = argparse.ArgumentParser(
        prog="pixforge", description=__doc__.split("\n\n")[0], allow_abbrev=False,
        epilog="\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=version_text())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser(
        "info", allow_abbrev=False,
        help="size, bands, type, nodata, CRS and EPSG code, bounds, blocks, compression, "
             "overviews of a raster",
        description="Describe a raster; --stats adds each band's statistics.")
    info.add_argument("input", metavar="IN")
    info.add_argument("--json", action="store_true",
                      help="print the description as JSON (the keys of pixforge.describe)")
    info.add_argument("--stats", action="store_true",
                      help="compute min, max, mean and std of each band (over valid pixels)")
    info.add_argument("--no-mask", action="store_true",
                      help="with --stats, count pixels equal to nodata as values")

    run = commands.add_parser(
        "run", allow_abbrev=False, help="run a chain and write a tiled, compressed GeoTIFF",
        description="Run the steps in the order given and write the result to OUT.")
    run.add_argument("input", metavar="IN")
    run.add_argument("output", metavar="OUT",
                     help="output GeoTIFF (.tif): a local path, or s3://bucket/key to upload it; "
                          "with --zonal a table (.csv or .json)")
    steps = run.add_argument_group("steps (run in the order given)")
    steps.add_argument("--algebra", metavar="EXPR", action=Step,
                       help='band algebra, e.g. "(B4 - B3) / (B4 + B3)"; expressions '
                            'separated by ";" give one band each (the language: below)')
    steps.add_argument("--clip", metavar="FILE.geojson", action=Step,
                       help="keep the pixels inside the polygons of a GeoJSON file")
    steps.add_argument("--reproject", metavar="CRS", action=Step,
                       help="reproject to a CRS (EPSG:4326, a WKT or PROJ string)")
    steps.add_argument("--focal", metavar="STAT[:RADIUS]", action=Step,
                       help="focal statistic: mean, sum, min, max, std, variance, median, range")
    steps.add_argument("--terrain", metavar="METRICS", action=Step,
                       help="comma-separated: slope, aspect, hillshade, tri, tpi, roughness, "
                            "prof_curv, plan_curv, total_curv")
    steps.add_argument("--texture", metavar="WINDOW[:LEVELS]", action=Step,
                       help="18 GLCM texture bands (e.g. 11:32)")

    polygons = run.add_argument_group("polygons")
    polygons.add_argument("--crs", help="CRS of the --clip and --zonal polygons (default: the "
                                        "GeoJSON's own crs member, else the raster's)")
    polygons.add_argument("--crop", action="store_true",
                          help="with --clip: the output covers only the polygons' bounds, on "
                               "the raster's own pixel grid (as gdalwarp -crop_to_cutline, "
                               "which rounds the bounds inwards; pixforge keeps every pixel "
                               "they touch)")

    warp = run.add_argument_group("reprojection")
    warp.add_argument("--res", metavar=("X", "Y"), nargs=2, type=float,
                      help="output resolution, in target units")
    warp.add_argument("--te", metavar=("XMIN", "YMIN", "XMAX", "YMAX"), nargs=4, type=float,
                      help="output extent, in target units")
    warp.add_argument("--resampling", choices=RESAMPLINGS, help="resampling (default bilinear)")

    terrain = run.add_argument_group("terrain")
    terrain.add_argument("--unit", choices=["degrees", "percent", "radians"],
                         help="of slope (default degrees)")
    terrain.add_argument("--z-factor", type=float, metavar="Z",
                         help="vertical exaggeration: elevations are multiplied by Z")
    terrain.add_argument("--azimuth", type=float, help="of the sun, for hillshade (default 315)")
    terrain.add_argument("--altitude", type=float, help="of the sun, for hillshade (default 45)")
    terrain.add_argument("--method", choices=["horn", "zevenbergen"],
                         help="gradient method (default horn)")

    zonal = run.add_argument_group("zonal statistics")
    zonal.add_argument("--zonal", metavar="ZONES.geojson",
                       help="instead of a raster, write per-polygon statistics of the result to "
                            "OUT (.json, else CSV)")
    zonal.add_argument("--band", type=int, help="band of the result --zonal measures (default 1)")

    output = run.add_argument_group("output")
    output.add_argument("--ot", choices=TYPES, metavar="TYPE",
                        help="output type: " + ", ".join(TYPES) + " (default Float32); values "
                             "are rounded and clamped to the type's range")
    output.add_argument("--co", action="append", default=[], metavar="KEY=VALUE",
                        help="creation option: COMPRESS=DEFLATE|ZSTD|LZW|NONE, PREDICTOR=1|2|3, "
                             "ZLEVEL, ZSTD_LEVEL, BIGTIFF=YES|NO|IF_NEEDED|IF_SAFER, TILED=YES|NO, "
                             "BLOCKSIZE, BLOCKXSIZE, BLOCKYSIZE (repeatable)")
    output.add_argument("--cog", action="store_true",
                        help="write a Cloud Optimized GeoTIFF with overviews")
    output.add_argument("--nodata", type=float, help="the value missing pixels are written as")
    output.add_argument("--overwrite", action="store_true", help="replace an existing OUT")

    run.add_argument("--no-mask", action="store_true",
                     help="read the stored values as they are: nodata marks nothing")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="print nothing but errors (no progress, warnings or summary)")
    return parser, {"info": info, "run": run}


def read_geojson(path):
    """A GeoJSON file's text, checked to be JSON (json's ValueError otherwise)."""
    with open(path, encoding="utf-8") as geojson:
        return json.dumps(json.load(geojson))


def flag_message(error):
    """An engine message with the method it names replaced by the flag."""
    text = str(error)
    match = re.match(r"(\w+): ", text)
    if match and match.group(1) in STEP_FLAGS:
        return STEP_FLAGS[match.group(1)] + ": " + text[match.end():]
    return text


def is_remote(path):
    return path.startswith(("s3://", "/vsis3/"))


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_run_arguments(args, fail):
    """Refuses what would be ignored or would destroy an input."""
    given = [step for step, _ in getattr(args, "steps", None) or []]
    needs = [("--res", args.res, "reproject"), ("--te", args.te, "reproject"),
             ("--resampling", args.resampling, "reproject"), ("--crop", args.crop, "clip"),
             ("--unit", args.unit, "terrain"), ("--z-factor", args.z_factor, "terrain"),
             ("--azimuth", args.azimuth, "terrain"), ("--altitude", args.altitude, "terrain"),
             ("--method", args.method, "terrain"), ("--band", args.band, None)]
    for flag, value, step in needs:
        if value is None or value is False:
            continue
        if step is None and not args.zonal:
            fail(f"{flag} applies to --zonal, which is not given")
        if step is not None and step not in given:
            fail(f"{flag} applies to --{step}, which is not given")
    if args.crs is not None and "clip" not in given and not args.zonal:
        fail("--crs applies to --clip or --zonal, neither of which is given")
    if args.crop and (given.count("clip") != 1 or given[-1] != "clip"):
        fail("--crop needs exactly one --clip, as the last step")
    if given.count("terrain") > 1 and (args.z_factor is not None):
        fail("--z-factor applies to one --terrain step")
    if args.zonal:
        for flag, value in [("--ot", args.ot), ("--co", args.co), ("--cog", args.cog),
                            ("--nodata", args.nodata)]:
            if value:
                fail(f"{flag} applies to a raster OUT, not to --zonal's table")
        if not args.output.lower().endswith(TABLE_SUFFIXES):
            fail(f"OUT {args.output}: --zonal writes a .csv or .json table")
        if is_remote(args.output):
            fail(f"OUT {args.output}: --zonal writes a local table")
    elif not args.output.lower().endswith(RASTER_SUFFIXES):
        fail(f"OUT {args.output}: pixforge writes GeoTIFFs; name it .tif or .tiff")
    if not is_remote(args.input) and not os.path.exists(args.input):
        fail(f"IN {args.input}: no such file")
    if not is_remote(args.output):
        inputs = [args.input, *(v for s, v in getattr(args, "steps", None) or [] if s == "clip")]
        inputs += [args.zonal] if args.zonal else []
        for source in inputs:
            if not is_remote(source) and same_file(source, args.output):
                fail(f"OUT {args.output} is an input ({source}); it would be overwritten")
        if os.path.lexists(args.output) and not args.overwrite:
            fail(f"OUT {args.output} exists; pass --overwrite to replace it")


def polygons_bounds(geojson_text):
    """xmin, ymin, xmax, ymax of every coordinate of a GeoJSON text."""
    points = []

    def walk(value):
        if isinstance(value, dict):
            if "coordinates" in value:
                collect(value["coordinates"])
            for key in ("geometry", "geometries", "features"):
                if key in value:
                    walk(value[key])
        elif isinstance(value, list):
            for item in value:
                walk(item)

    def collect(coordinates):
        if coordinates and isinstance(coordinates[0], (int, float)):
            points.append(coordinates[:2])
        else:
            for item in coordinates:
                collect(item)

    walk(json.loads(geojson_text))
    xy = np.asarray(points, dtype=float)
    return xy[:, 0].min(), xy[:, 1].min(), xy[:, 0].max(), xy[:, 1].max()


def build_chain(args, fail):
    """The chain the steps describe, each step compiled as it is added, so that
    its error names its flag. An input that cannot be read is a failed run."""
    chain = pixforge.open(args.input, masked=not args.no_mask)
    chain.get_info()
    for step, value in getattr(args, "steps", None) or []:
        try:
            if step == "algebra":
                chain = chain.algebra([e.strip() for e in value.split(";")])
            elif step == "clip":
                chain = chain.clip(read_geojson(value), crs=args.crs or "")
            elif step == "reproject":
                res = args.res or (0.0, 0.0)
                te = args.te or (0.0, 0.0, 0.0, 0.0)
                chain = chain.reproject(value, res_x=res[0], res_y=res[1],
                                        resampling=args.resampling or "bilinear",
                                        te_xmin=te[0], te_ymin=te[1], te_xmax=te[2],
                                        te_ymax=te[3])
            elif step == "focal":
                stat, _, radius = value.partition(":")
                if radius and not radius.isdigit():
                    raise ValueError(f"radius '{radius}' is not a whole number")
                chain = chain.focal(stat, int(radius) if radius else 1)
            elif step == "terrain":
                if args.z_factor is not None:
                    chain = chain.algebra(f"B1 * {args.z_factor!r}")
                chain = chain.terrain(
                    [m.strip() for m in value.split(",") if m.strip()],
                    unit=args.unit or "degrees",
                    sun_azimuth=315.0 if args.azimuth is None else args.azimuth,
                    sun_altitude=45.0 if args.altitude is None else args.altitude,
                    method=args.method or "horn")
            elif step == "texture":
                window, _, levels = value.partition(":")
                if not window.isdigit() or (levels and not levels.isdigit()):
                    raise ValueError("expected WINDOW[:LEVELS], whole numbers")
                chain = chain.texture(window=int(window), levels=int(levels) if levels else 32)
            chain.get_info()
        except (OSError, ValueError, RuntimeError) as error:
            fail(f"--{step} {value}: {flag_message(error)}")
    if args.crop:
        chain = crop_to_clip(chain, args, fail)
    return chain


def crop_to_clip(chain, args, fail):
    """The clipped chain on the raster's own grid, cut to the polygons' bounds:
    a nearest-neighbour warp onto the same CRS and pixel size, aligned to the
    source grid, copies the pixels."""
    clip_file = [v for s, v in args.steps if s == "clip"][0]
    info = chain.get_info()
    gt = info["geotransform"]
    if gt[2] or gt[4]:
        fail("--crop: the raster is rotated; crop it with --reproject --te instead")
    if args.crs:
        fail("--crop: the polygons must be in the raster's CRS (no --crs)")
    xmin, ymin, xmax, ymax = polygons_bounds(read_geojson(clip_file))
    # Snapped outwards to whole pixels of the source grid, within the raster.
    c0 = max(0, math.floor((xmin - gt[0]) / gt[1]))
    c1 = min(info["width"], math.ceil((xmax - gt[0]) / gt[1]))
    r0 = max(0, math.floor((ymax - gt[3]) / gt[5]))
    r1 = min(info["height"], math.ceil((ymin - gt[3]) / gt[5]))
    if c0 >= c1 or r0 >= r1:
        fail(f"--crop: the polygons of {clip_file} do not overlap the raster")
    return chain.reproject(info["crs"], res_x=gt[1], res_y=-gt[5], resampling="nearest",
                           nodata=math.nan, te_xmin=gt[0] + c0 * gt[1], te_xmax=gt[0] + c1 * gt[1],
                           te_ymin=gt[3] + r1 * gt[5], te_ymax=gt[3] + r0 * gt[5])


def crs_name(wkt):
    """The name a WKT gives its reference system, e.g. WGS 84 / UTM zone 33N."""
    match = re.match(r'\s*\w+\["([^"]*)"', wkt)
    return match.group(1) if match else (wkt[:80] or "(none)")


def band_statistics(path, masked):
    """min, max, mean, std (population) of each band over its valid pixels,
    streamed in chunks; NaN is never a value."""
    chain = pixforge.open(path, masked=masked)
    count = total = mean = m2 = low = high = None
    for chunk in chain.iter_begin():
        data = chunk["data"].astype(np.float64)
        if data.ndim == 2:
            data = data[None]
        data = data.reshape(data.shape[0], -1)
        valid = ~np.isnan(data)
        n = valid.sum(axis=1)
        safe = np.where(valid, data, 0.0)
        chunk_mean = np.divide(safe.sum(axis=1), n, out=np.zeros(len(n)), where=n > 0)
        chunk_m2 = (np.where(valid, data - chunk_mean[:, None], 0.0) ** 2).sum(axis=1)
        chunk_low = np.where(valid, data, np.inf).min(axis=1)
        chunk_high = np.where(valid, data, -np.inf).max(axis=1)
        if count is None:
            count, mean, m2, low, high = n, chunk_mean, chunk_m2, chunk_low, chunk_high
            continue
        # Chan's merge of two partial means and sums of squared deviations.
        both = count + n
        delta = chunk_mean - mean
        ratio = np.divide(n, both, out=np.zeros(len(n)), where=both > 0)
        mean = mean + delta * ratio
        m2 = m2 + chunk_m2 + delta ** 2 * count * ratio
        count, low, high = both, np.minimum(low, chunk_low), np.maximum(high, chunk_high)
    stats = []
    for b in range(len(count)):
        if count[b] == 0:
            stats.append({"count": 0, "min": None, "max": None, "mean": None, "std": None})
        else:
            stats.append({"count": int(count[b]), "min": float(low[b]), "max": float(high[b]),
                          "mean": float(mean[b]), "std": float(math.sqrt(m2[b] / count[b]))})
    return stats


def describe(args):
    info = pixforge.describe(args.input)
    info["bounds"] = list(info["bounds"])
    info["overviews"] = [list(o) for o in info["overviews"]]
    if args.stats:
        info["stats"] = band_statistics(args.input, masked=not args.no_mask)
    if args.json:
        return json.dumps(info, indent=1)
    epsg = f"EPSG:{info['epsg']}" if info["epsg"] else "no EPSG code"
    lines = [f"{args.input}",
             f"  size         {info['width']} x {info['height']}, {info['bands']} band(s) of "
             f"{info['data_type']}",
             f"  crs          {crs_name(info['crs'])} ({epsg})",
             "  bounds       xmin {:.10g} ymin {:.10g} xmax {:.10g} ymax {:.10g}".format(
                 *info["bounds"]),
             f"  geotransform {info['geotransform']}",
             f"  blocks       {info['block_width']} x {info['block_height']}"
             f" ({'tiles' if info['tiled'] else 'strips'}), {info['interleave']} interleaved",
             f"  compression  {info['compression']}, predictor {info['predictor']}",
             "  overviews    " + (", ".join(f"{w}x{h}" for w, h in info["overviews"]) or "none")]
    for b in range(info["bands"]):
        nodata = info["nodata"][b]
        line = (f"  band {b + 1:<7} {info['band_descriptions'][b] or '(no description)'}, "
                f"nodata {'none' if nodata is None else f'{nodata:.10g}'}")
        if args.stats:
            s = info["stats"][b]
            line += ("; no valid pixel" if not s["count"] else
                     "; min {min:.6g} max {max:.6g} mean {mean:.6g} std {std:.6g}".format(**s))
        lines.append(line)
    return "\n".join(lines)


STATISTICS = ["count", "sum", "mean", "min", "max", "std_dev"]


def write_zones(results, path):
    """One row per zone: its id, its feature's id and properties, its statistics.
    A statistic a zone does not have (no valid pixel) is null in JSON and an
    empty field in CSV."""
    rows = []
    for zone in results:
        row = zone.to_dict()
        for name in STATISTICS:
            if isinstance(row[name], float) and math.isnan(row[name]):
                row[name] = None
        rows.append(row)
    with open(path, "w", encoding="utf-8", newline="") as out:
        if path.lower().endswith(".json"):
            json.dump(rows, out, indent=1, allow_nan=False)
            return
        keys = list(dict.fromkeys(key for row in rows for key in row["properties"]))
        writer = csv.DictWriter(out, fieldnames=["zone_id", "feature_id", *STATISTICS, *keys])
        writer.writeheader()
        for row in rows:
            properties = row.pop("properties")
            writer.writerow({**{key: properties.get(key) for key in keys}, **row})


def show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"pixforge: warning: {message}", file=sys.stderr)


def run(args, fail):
    check_run_arguments(args, fail)
    chain = build_chain(args, fail)
    verbose = not args.quiet and sys.stdout.isatty()
    if args.zonal:
        try:
            zones = read_geojson(args.zonal)
        except (OSError, ValueError) as error:
            fail(f"--zonal {args.zonal}: {error}")
        try:
            results = chain.zonal_stats(zones, band=args.band or 1, verbose=verbose,
                                        crs=args.crs or "")
        except ValueError as error:
            fail(flag_message(error))
        write_zones(results, args.output)
    else:
        save = chain.save_s3 if is_remote(args.output) else chain.save_local
        try:
            save(args.output, verbose=verbose, dtype=args.ot or "Float32",
                 creation_options=args.co, cog=args.cog, nodata=args.nodata)
        except ValueError as error:
            fail(flag_message(error))
    if not args.quiet:
        print(f"wrote {args.output}")


def main(argv=None):
    warnings.showwarning = show_warning
    parser, commands = build_parser()
    args, unknown = parser.parse_known_args(argv)
    command = commands[args.command]
    if unknown:
        command.error("unrecognized arguments: " + " ".join(unknown))
    if getattr(args, "quiet", False):
        warnings.simplefilter("ignore")
    try:
        if args.command == "info":
            if not is_remote(args.input) and not os.path.exists(args.input):
                command.error(f"IN {args.input}: no such file")
            print(describe(args))
        else:
            run(args, command.error)
        return 0
    except (RuntimeError, ValueError, OSError, MemoryError) as error:
        print(f"pixforge: error: {flag_message(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("pixforge: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
