"""Runs every benchmarks/bench_*.py (or those named on the command line).

    python benchmarks/run.py                      # all; also writes benchmarks/speedups.png
    python benchmarks/run.py bm25                 # only bench_bm25.py (no chart unless --chart)
    python benchmarks/run.py --markdown benchmarks/latest.md   # the tables as Markdown too
    python benchmarks/run.py fusion --chart /tmp/fusion.png

The chart (benchmarks/chart.py, needs matplotlib) has one bar per row with a
peer. A run of all benchmarks writes it to benchmarks/speedups.png unless
--no-chart is given; a partial run writes one only where --chart says.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402


def write_markdown(path: str, tables, note: str) -> None:
    parts = [f"<!-- {note} -->"] + [t.markdown(level=3) for t in tables]
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write("\n\n".join(parts) + "\n")
    os.replace(tmp, path)


def main(argv) -> None:
    names = sorted(f[len("bench_"):-3] for f in os.listdir(HERE)
                   if f.startswith("bench_") and f.endswith(".py"))
    parser = argparse.ArgumentParser(description="Runs the benchmarks and prints their tables.")
    parser.add_argument("names", nargs="*", metavar="name",
                        help=f"benchmarks to run (default all: {', '.join(names)})")
    parser.add_argument("--markdown", metavar="PATH", help="also write the tables to PATH")
    parser.add_argument("--chart", metavar="PATH",
                        help="write the speed-up chart to PATH (default for a full run: "
                             "benchmarks/speedups.png)")
    parser.add_argument("--no-chart", action="store_true", help="write no chart")
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in names]
    if unknown:
        parser.error(f"no benchmark {', '.join(unknown)} (choose from {', '.join(names)})")

    wanted = args.names or names
    for name in wanted:
        module = importlib.import_module(f"bench_{name}")
        module.main()

    tables = list(common.PRINTED)
    note = (f"benchmarks/run.py {' '.join(wanted)}; {datetime.date.today().isoformat()}, "
            f"Python {platform.python_version()}, {os.cpu_count()} CPUs")
    if args.markdown:
        write_markdown(args.markdown, tables, note)
        print(f"\ntables written to {args.markdown}")

    chart = args.chart or (None if args.names else os.path.join(HERE, "speedups.png"))
    if chart and not args.no_chart:
        try:
            import chart as chart_writer

            n = chart_writer.write_chart(chart_writer.areas_from_tables(tables), chart)
        except ImportError as exc:  # matplotlib is in the bench extra; the tables stand anyway
            print(f"\nno chart written ({exc}); pip install matplotlib")
        else:
            print(f"chart of {n} speed-ups written to {chart}")


if __name__ == "__main__":
    main(sys.argv[1:])
