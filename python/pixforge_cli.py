"""The pixforge command line: describe a raster, or run a chain on it.

    pixforge info scene.tif
    pixforge run scene.tif ndvi.tif --algebra "(B4 - B3) / (B4 + B3)"
    pixforge run dem.tif terrain.tif --terrain slope,aspect,hillshade
    pixforge run scene.tif field.tif --algebra B4 --clip field.geojson --focal median:2
    pixforge run scene.tif wgs84.tif --reproject EPSG:4326 --resampling nearest
    pixforge run scene.tif indices.tif --algebra "(B4 - B3) / (B4 + B3); (B2 - B4) / (B2 + B4)"
    pixforge run dem.tif steep.tif --terrain slope --algebra "B1 > 30" --focal max:2
    pixforge run scene.tif fields.csv --algebra "(B4 - B3) / (B4 + B3)" --zonal fields.geojson

Steps run in the order they are given, each on the result of the one before it
(all bands of IN for the first); OUT gets every band of the last. Exit codes:
0 done, 1 the run failed, 2 bad arguments.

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
With --masked: a missing pixel stays missing through every op;
comparisons, & | ~ and where's condition give a missing result for a missing
operand; where(cond, a, b) is missing where cond is, or where the branch it picks is.
"""
import argparse
import csv
import json
import math
import re
import sys
import warnings

import pixforge


class Step(argparse.Action):
    """Records a chain step in command-line order."""

    def __call__(self, parser, namespace, values, option_string=None):
        steps = getattr(namespace, "steps", None) or []
        steps.append((self.dest, values))
        namespace.steps = steps


def build_parser():
    parser = argparse.ArgumentParser(
        prog="pixforge", description=__doc__.split("\n\n")[0],
        epilog="\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="size, bands, types, CRS, geotransform, blocks, "
                                            "compression of a raster")
    info.add_argument("input", metavar="IN")

    run = commands.add_parser(
        "run", help="run a chain and write a tiled, compressed Float32 GeoTIFF",
        description="Run the steps in the order given and write the result to OUT.")
    run.add_argument("input", metavar="IN")
    run.add_argument("output", metavar="OUT",
                     help="output GeoTIFF: a local path, or s3://bucket/key to upload it")
    run.add_argument("--algebra", metavar="EXPR", action=Step,
                     help='band algebra, e.g. "(B4 - B3) / (B4 + B3)"; expressions '
                          'separated by ";" give one band each (the language: below)')
    run.add_argument("--clip", metavar="FILE.geojson", action=Step,
                     help="keep the pixels inside the polygons of a GeoJSON geometry")
    run.add_argument("--reproject", metavar="CRS", action=Step,
                     help="reproject to a CRS (EPSG:4326, a WKT or PROJ string)")
    run.add_argument("--res", metavar=("X", "Y"), nargs=2, type=float,
                     help="output resolution of --reproject, in target units")
    run.add_argument("--resampling", choices=["nearest", "bilinear", "cubic", "average"],
                     default="bilinear", help="resampling of --reproject (default bilinear)")
    run.add_argument("--focal", metavar="STAT[:RADIUS]", action=Step,
                     help="focal statistic: mean, sum, min, max, std, variance, median, range")
    run.add_argument("--terrain", metavar="METRICS", action=Step,
                     help="comma-separated: slope, aspect, hillshade, tri, tpi, roughness, "
                          "prof_curv, plan_curv, total_curv")
    run.add_argument("--texture", metavar="WINDOW[:LEVELS]", action=Step,
                     help="18 GLCM texture bands (e.g. 11:32)")
    run.add_argument("--zonal", metavar="ZONES.geojson",
                     help="instead of a raster, write per-polygon statistics of the result to "
                          "OUT (.json, else CSV)")
    run.add_argument("--band", type=int, default=1, help="band of the result --zonal measures")
    run.add_argument("--crs", default="",
                     help="CRS of the --clip and --zonal polygons (default: the GeoJSON's own "
                          "crs member, else the raster's)")
    run.add_argument("--masked", action="store_true",
                     help="treat each band's nodata value as missing: steps skip or propagate "
                          "missing pixels, and OUT holds them as NaN with nodata tagged NaN")
    run.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return parser


def read_geojson(path):
    """A GeoJSON file's text, checked to be JSON (json's ValueError otherwise)."""
    with open(path, encoding="utf-8") as geojson:
        return json.dumps(json.load(geojson))


def build_chain(args, parser):
    chain = pixforge.open(args.input, masked=args.masked)
    for step, value in getattr(args, "steps", None) or []:
        try:
            if step == "algebra":
                chain = chain.algebra([e.strip() for e in value.split(";")])
            elif step == "clip":
                chain = chain.clip(read_geojson(value), crs=args.crs)
            elif step == "reproject":
                res = args.res or (0.0, 0.0)
                chain = chain.reproject(value, res_x=res[0], res_y=res[1],
                                        resampling=args.resampling)
            elif step == "focal":
                stat, _, radius = value.partition(":")
                chain = chain.focal(stat, int(radius) if radius else 1)
            elif step == "terrain":
                chain = chain.terrain([m for m in value.split(",") if m])
            elif step == "texture":
                window, _, levels = value.partition(":")
                chain = chain.texture(window=int(window), levels=int(levels) if levels else 32)
        except (OSError, ValueError, RuntimeError) as error:
            parser.error(f"--{step} {value}: {error}")
    return chain


def crs_name(wkt):
    """The name a WKT gives its reference system, e.g. WGS 84 / UTM zone 33N."""
    match = re.match(r'\s*\w+\["([^"]*)"', wkt)
    return match.group(1) if match else (wkt[:80] or "(none)")


def describe(path):
    info = pixforge.describe(path)
    lines = [f"{path}",
             f"  size         {info['width']} x {info['height']}, {info['bands']} band(s) of "
             f"{info['data_type']}",
             f"  blocks       {info['block_width']} x {info['block_height']}"
             f" ({'tiles' if info['tiled'] else 'strips'}), {info['interleave']} interleaved",
             f"  compression  {info['compression']}, predictor {info['predictor']}",
             f"  geotransform {info['geotransform']}",
             f"  crs          {crs_name(info['crs'])}"]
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
        if path.endswith(".json"):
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


def main(argv=None):
    warnings.showwarning = show_warning
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            print(describe(args.input))
            return 0
        chain = build_chain(args, parser)
        verbose = not args.quiet and sys.stdout.isatty()
        if args.zonal:
            try:
                zones = read_geojson(args.zonal)
            except (OSError, ValueError) as error:
                parser.error(f"--zonal {args.zonal}: {error}")
            write_zones(chain.zonal_stats(zones, band=args.band, verbose=verbose, crs=args.crs),
                        args.output)
            print(f"wrote {args.output}")
            return 0
        if args.output.startswith(("s3://", "/vsis3/")):
            chain.save_s3(args.output, verbose=verbose)
        else:
            chain.save_local(args.output, verbose=verbose)
        print(f"wrote {args.output}")
        return 0
    except (RuntimeError, ValueError, OSError, MemoryError) as error:
        print(f"pixforge: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("pixforge: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
