"""The cost of running chains as Dask tasks: NDVI, focal mean, a saved NDVI and the
zonal statistics of 200 zones of bench_io's 4-band UInt16 scene (8192 x 8192 by
default), directly and through Dask's threads scheduler, its processes scheduler
and a LocalCluster of 2 worker processes, as whole processes in the same rounds.

Each process also times its own run (after imports and, for the cluster, its
start), so the table shows the run's seconds, the whole process's seconds and
peak RSS, and the Dask overhead per block: (run - direct run) / blocks.

    python bench/bench_dask.py [--size 8192] [--rows-per-block 1024] [--rounds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_io import HERE, make_scene

JOBS = {  # job: (steps on the opened scene, the direct run, the Dask run)
    "NDVI": ('.algebra("(B4 - B3) / (B4 + B3)")', "chain.to_memory().data",
             "pixforge.to_dask(chain, ROWS).compute()"),
    "focal mean R2": ('.algebra("B4").focal("mean", 2)', "chain.to_memory().data",
                      "pixforge.to_dask(chain, ROWS).compute()"),
    "NDVI saved": ('.algebra("(B4 - B3) / (B4 + B3)")', "chain.save_local(OUT)",
                   "pixforge.save_dask(chain, OUT, ROWS)"),
    "zonal 200 zones": ('.algebra("(B4 - B3) / (B4 + B3)")', "chain.zonal_stats(ZONES)",
                        "pixforge.zonal_stats_dask(chain, ZONES, ROWS)"),
}

SCHEDULERS = {  # tool: (set-up before the timed run, how the Dask run is called)
    "direct": ("", None),
    "dask threads": ("import dask.array; dask.config.set(scheduler='threads')", "dask"),
    "dask processes": ("import dask.array; dask.config.set(scheduler='processes')", "dask"),
    "LocalCluster 2 x 1": ("import dask.array, distributed\n"
                           "    cluster = distributed.LocalCluster(n_workers=2, "
                           "threads_per_worker=1, dashboard_address=None)\n"
                           "    client = distributed.Client(cluster)", "dask"),
}


def zones(size):
    """200 rectangles on a 20 x 10 lattice over the scene, in its CRS."""
    step_x, step_y = 10 * size / 20, 10 * size / 10
    features = []
    for k in range(200):
        row, col = divmod(k, 20)
        x0, y0 = 500000 + col * step_x + 3.3, 4650000 - row * step_y - 2.7
        x1, y1 = x0 + 0.9 * step_x, y0 - 0.9 * step_y
        ring = [[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]
        features.append({"type": "Feature", "properties": {"k": k},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return json.dumps({"type": "FeatureCollection", "features": features})


def program(src, steps, setup, run, rows, zones_path, out):
    """A child's code: the timed run, its seconds printed on the last line."""
    return (f"import time, pixforge\n"
            f"def main():\n"
            f"    {setup or 'pass'}\n"
            f"    chain = pixforge.open({src!r}){steps}\n"
            f"    ROWS, OUT, ZONES = {rows}, {out!r}, open({zones_path!r}).read()\n"
            f"    start = time.perf_counter()\n"
            f"    {run}\n"
            f"    print(time.perf_counter() - start)\n"
            f"if __name__ == '__main__':\n"
            f"    main()\n")


def run_timed(code):
    """(run seconds, process seconds, peak RSS MB) of one child process."""
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", code], cwd=HERE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.stdout.read(), child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(err.decode()[-2000:])
    return float(out.split()[-1]), seconds, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rows-per-block", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    src = os.path.join(HERE, "data", f"scene_u16_{args.size}.tif")
    make_scene(src, args.size)
    blocks = -(-args.size // args.rows_per_block)
    with tempfile.TemporaryDirectory() as work:
        zones_path = os.path.join(work, "zones.geojson")
        with open(zones_path, "w") as out:
            out.write(zones(args.size))
        print(f"{args.size} x {args.size} x 4 UInt16, {blocks} blocks of {args.rows_per_block} "
              f"rows; medians of {args.rounds} rounds")
        print(f"{'job':18s} {'tool':20s} {'run s':>7s} {'process s':>9s} {'peak MB':>8s} "
              f"{'overhead/block ms':>18s}")
        for job, (steps, direct, dask_run) in JOBS.items():
            codes = {tool: program(src, steps, setup, direct if how is None else dask_run,
                                   args.rows_per_block, zones_path,
                                   os.path.join(work, "out.tif"))
                     for tool, (setup, how) in SCHEDULERS.items()}
            runs = {tool: [] for tool in codes}
            for _ in range(args.rounds):
                for tool, code in codes.items():
                    runs[tool].append(run_timed(code))
            base = statistics.median(r[0] for r in runs["direct"])
            for tool, results in runs.items():
                run = statistics.median(r[0] for r in results)
                whole = statistics.median(r[1] for r in results)
                peak = max(r[2] for r in results)
                overhead = "" if tool == "direct" else f"{1000 * (run - base) / blocks:18.1f}"
                print(f"{job:18s} {tool:20s} {run:7.2f} {whole:9.2f} {peak:8.0f} {overhead}",
                      flush=True)


if __name__ == "__main__":
    main()
