"""Runs every fuzz target (or those named) for a fixed time each and prints
the runs per target:

    python fuzz/run.py --time 60 [target ...]

Seeds are (re)written first; the corpora grow in fuzz/corpus/<target>/ and a
failing input is saved as fuzz/crashes/<target>-crash-*. Exits non-zero when
any target failed."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    import make_seeds
    import targets

    ap = argparse.ArgumentParser()
    ap.add_argument("--time", type=int, default=60, help="seconds per target")
    ap.add_argument("--seed", type=int, default=0,
                    help="libFuzzer's random seed (0: a fresh one each run); a fixed seed "
                         "makes a short run repeat the same inputs")
    ap.add_argument("names", nargs="*", help="targets (default: all)")
    opts = ap.parse_args()
    names = opts.names or list(targets.TARGETS)
    corpus_root = make_seeds.main()
    crashes = os.path.join(HERE, "crashes")
    os.makedirs(crashes, exist_ok=True)
    rows, failed = [], []
    scratch = tempfile.mkdtemp(prefix="kv-fuzz-",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    env = dict(os.environ, KV_FUZZ_TMP=scratch)
    try:
        for name in names:
            run_one(name, opts.time, opts.seed, corpus_root, crashes, env, rows, failed)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print_table(rows)
    if failed:
        print("failed targets:", " ".join(failed))
        sys.exit(1)


def run_one(name, seconds, seed, corpus_root, crashes, env, rows, failed):
    """Fuzzes one target in its own process; appends its row (and its name to
    `failed` when it found something)."""
    start = time.monotonic()
    cmd = [sys.executable, os.path.join(HERE, "fuzz_one.py"), name,
           os.path.join(corpus_root, name), f"-max_total_time={seconds}",
           f"-artifact_prefix={crashes}/{name}-", "-max_len=4096", "-timeout=30",
           "-rss_limit_mb=4096", "-print_final_stats=1", f"-seed={seed}"]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", env=env)
    took = time.monotonic() - start
    done = re.findall(r"Done (\d+) runs in (\d+) second", proc.stdout)
    runs = int(done[-1][0]) if done else None
    execs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", proc.stdout)
    if runs is None and execs:
        runs = int(execs[-1])
    cov = re.findall(r"(?:cov|ft): (\d+)", proc.stdout)
    status = "ok" if proc.returncode == 0 else f"FAILED (exit {proc.returncode})"
    rows.append((name, runs, cov[-1] if cov else "-", f"{took:.0f}s", status))
    if proc.returncode != 0:
        failed.append(name)
        tail = "\n".join(proc.stdout.splitlines()[-60:])
        print(f"---- {name} failed; last output:\n{tail}\n", flush=True)


def print_table(rows):
    width = max(len(r[0]) for r in rows)
    print(f"{'target':<{width}}  {'runs':>9}  {'features':>8}  {'time':>5}  result")
    for name, runs, cov, took, status in rows:
        print(f"{name:<{width}}  {runs if runs is not None else '?':>9}  {cov:>8}  {took:>5}  "
              f"{status}")


if __name__ == "__main__":
    main()
