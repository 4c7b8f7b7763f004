"""Timing for the demo: our call beside the pure-Python routine's on the same data.

The pure-Python routines are the models in tests/models/ (what the host package
runs without the module); demo.py puts tests/ on sys.path. Times are process CPU
time (time.process_time), the median of a few runs: the machine is shared, and
wall-clock time would also count other programs' work.
"""

from __future__ import annotations

import gc
import importlib
import statistics
import time

REPEATS = 3  # runs per measurement; the median is shown
SLOW = 0.5  # a call slower than this many CPU seconds runs only once
MIN_RUN = 0.005  # fast calls are looped until one run takes this long

_routines: dict[str, object] = {}
missing_reason: str | None = None


def routines(area: str):
    """tests/models/<area>.py, or None when the models cannot be imported."""
    global missing_reason
    if area not in _routines:
        try:
            _routines[area] = importlib.import_module(f"models.{area}")
        except ImportError as exc:
            _routines[area] = None
            missing_reason = missing_reason or str(exc)
    return _routines[area]


def cpu_time(fn, repeats: int = REPEATS):
    """(median CPU seconds per call, last result, number of runs) of fn()."""
    gc.collect()
    t0 = time.process_time()
    result = fn()
    first = time.process_time() - t0
    if first >= SLOW:
        return first, result, 1
    number = 1 if first >= MIN_RUN else max(1, min(10_000, int(MIN_RUN / max(first, 1e-7))))
    times = [first] if number == 1 else []
    while len(times) < repeats:
        gc.collect()
        t0 = time.process_time()
        for _ in range(number):
            result = fn()
        times.append((time.process_time() - t0) / number)
    return statistics.median(times), result, len(times)


def fmt(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    if seconds >= 1e-5:
        return f"{seconds * 1e6:.0f} us"
    return f"{seconds * 1e6:.1f} us"


class Versus:
    """A small table: each step's CPU time with kelvo_native and with the Python routine."""

    def __init__(self, title: str = "CPU time"):
        self.title = title
        self.rows: list[tuple[str, str, str, str]] = []
        self.notes: list[str] = []
        self.last_ours = self.last_python = None  # seconds of the last add()
        self.single_runs = False

    def add(self, step: str, ours, python=None, area: str | None = None, per: int = 1):
        """Times ours() and, when the routines are importable, python(); returns both
        results (None for the one not run). `per` divides the times (per query)."""
        t_ours, r_ours, n_ours = cpu_time(ours)
        r_py = self.last_python = None
        self.last_ours = t_ours
        cells = [step, self._cell(t_ours / per, n_ours), "", ""]
        if python is not None and (area is None or routines(area) is not None):
            t_py, r_py, n_py = cpu_time(python)
            self.last_python = t_py
            ratio = t_py / max(t_ours, 1e-9)
            cells[2:] = [self._cell(t_py / per, n_py),
                         f"{ratio:,.0f}x" if ratio >= 10 else f"{ratio:.1f}x"]
        self.rows.append(tuple(cells))
        return r_ours, r_py

    def _cell(self, seconds: float, runs: int) -> str:
        if runs > 1:
            return fmt(seconds)
        self.single_runs = True
        return fmt(seconds) + "*"

    def note(self, text: str) -> None:
        """A line printed under the table."""
        self.notes.append(text)

    def print(self) -> None:
        head = (f"{self.title} (median of {REPEATS} runs)", "kelvo_native", "Python routine",
                "speed-up")
        rows = [head, *self.rows]
        w = [max(len(r[i]) for r in rows) for i in range(4)]
        print()
        for k, r in enumerate(rows):
            print(f"  {r[0]:<{w[0]}}  {r[1]:>{w[1]}}  {r[2]:>{w[2]}}  {r[3]:>{w[3]}}")
            if k == 0:
                print("  " + "-" * (sum(w) + 6))
        if self.single_runs:
            print(f"  * one run: a call over {SLOW:g} s of CPU is not repeated")
        for n in self.notes:
            print(f"  {n}")
        if missing_reason and any(not r[2] for r in self.rows):
            print(f"  (Python routines not importable: {missing_reason})")
