"""Every benchmark in one run, one table: the I/O-bound jobs, focal / terrain /
texture, reprojection, zonal and temporal, and the S3 read. Each script
generates its inputs once (kept in bench/data/) and times pixforge and its
peers as whole processes, round-robin in the same rounds, median of N.

    python bench/suite.py [--rounds 3] [--device auto|cpu|cuda]

--device sets PIXFORGE_DEVICE for every pixforge process (GPU mode: cuda; the
peers run as they always do).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = ["bench_io.py", "bench_neighbourhood.py", "bench_reproject.py",
           "bench_zonal_temporal.py", "bench_s3_read.py"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--device", choices=["auto", "cpu", "cuda"], default="auto")
    args = parser.parse_args()
    os.environ["PIXFORGE_DEVICE"] = args.device
    device = subprocess.run([sys.executable, "-c", "import pixforge; print(pixforge.device())"],
                            capture_output=True, text=True, check=True).stdout.strip()
    print(f"{os.cpu_count()} cores; pixforge on {device}; median of {args.rounds} rounds; "
          "ratio = tool / pixforge (above 1: pixforge is faster)", flush=True)
    for script in SCRIPTS:
        print(f"\n== {script}", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, script), "--rounds",
                        str(args.rounds)], check=True, cwd=HERE)


if __name__ == "__main__":
    main()
