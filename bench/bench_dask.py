"""The overhead of running chains as Dask arrays: NDVI and focal mean of the
8192 x 8192 x 4 UInt16 scene of bench_io, directly and through Dask's threads and processes
schedulers, each to a numpy array, as whole processes in the same rounds.

    python bench/bench_dask.py [--rounds 3]
"""
import argparse
import os

from bench_io import HERE, make_scene
from runner import compare, python


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    src = os.path.join(HERE, "data", "scene_u16_8192.tif")
    make_scene(src, 8192)
    jobs = {}
    for job, chain in [("NDVI", '.algebra("(B4 - B3) / (B4 + B3)")'),
                       ("focal mean R2", '.algebra("B4").focal("mean", 2)')]:
        make = f"import pixforge; chain = pixforge.open({src!r}){chain}\n"
        jobs[job] = {
            "direct to_memory": python(make + "chain.to_memory().data"),
            "dask threads": python(make + "import dask\nwith dask.config.set(scheduler='threads'):"
                                   "\n    pixforge.to_dask(chain, 1024).compute()"),
            "dask processes": python(make + "import dask\nif __name__ == '__main__':\n"
                                     "    with dask.config.set(scheduler='processes'):\n"
                                     "        pixforge.to_dask(chain, 1024).compute()"),
        }
    compare(jobs, args.rounds, megapixels=8192 * 8192 / 1e6)


if __name__ == "__main__":
    main()
