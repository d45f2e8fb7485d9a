"""Times whole processes side by side: every tool of a job runs once per round,
round-robin, and the median of the rounds is reported with the peak RSS."""
import os
import statistics
import subprocess
import sys
import time


def run_once(argv, env=None):
    """Wall seconds and peak RSS (MB) of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{argv[:3]} failed: {child.stderr.read().decode()[-2000:]}")
    return seconds, usage.ru_maxrss / 1024


def python(code):
    """argv running `code` in this interpreter."""
    return [sys.executable, "-c", code]


def compare(jobs, rounds=3, megapixels=None):
    """jobs: {job: {tool: argv}}, pixforge first. Prints one table row per tool.
    A tool that fails (say, an older build without the job's call) gets a row
    saying so, and the others still run."""
    print(f"{'job':28s} {'tool':22s} {'seconds':>8s} {'Mpx/s':>8s} {'peak MB':>8s} {'ratio':>7s}")
    for job, tools in jobs.items():
        times = {tool: [] for tool in tools}
        peaks = {tool: 0.0 for tool in tools}
        failed = {}
        for _ in range(rounds):
            for tool, argv in tools.items():
                if tool in failed:
                    continue
                try:
                    seconds, peak = run_once(argv)
                except RuntimeError as error:
                    failed[tool] = str(error).strip().splitlines()[-1][:60]
                    continue
                times[tool].append(seconds)
                peaks[tool] = max(peaks[tool], peak)
        first = next(iter(tools))
        ours = statistics.median(times[first]) if first not in failed else None
        for tool in tools:
            if tool in failed:
                print(f"{job:28s} {tool:22s} failed: {failed[tool]}", flush=True)
                continue
            median = statistics.median(times[tool])
            rate = f"{megapixels / median:8.1f}" if megapixels else " " * 8
            ratio = f"{median / ours:6.2f}x" if ours else "    n/a"
            print(f"{job:28s} {tool:22s} {median:8.2f} {rate} {peaks[tool]:8.0f} {ratio}",
                  flush=True)
