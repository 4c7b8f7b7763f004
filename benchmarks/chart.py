"""The speed-up chart: one horizontal bar per benchmark row that has a peer,
the ratio (peer time / ours) on a log axis, coloured by area, the peer named in
the label.

run.py calls write_chart() with the tables of its run. Run on its own, this
script redraws the chart from a Markdown file that run.py wrote:

    python benchmarks/chart.py benchmarks/latest.md [benchmarks/speedups.png]
"""

from __future__ import annotations

import os
import re
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PATH = os.path.join(HERE, "speedups.png")

TIME_UNITS = ("s", "ms", "us")
LABEL_WIDTH = 60  # characters per label line
COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]


def area_name(title: str) -> str:
    """'Code retrieval (process CPU time, medians)' -> 'Code retrieval'."""
    return re.sub(r"\s*\(.*\)\s*$", "", title).strip() or title


def bar_rows(areas):
    """(area, label, ratio) for every timed row with a peer.

    `areas` is a list of (title, rows), each row a dict with name, peer, unit
    and ratio. An indented row ("  vs igraph ...") continues the row above it,
    so its label starts with that row's routine name."""
    out = []
    for title, rows in areas:
        parent = ""
        for r in rows:
            name = r["name"]
            if not name.startswith(" "):
                parent = name.split(",")[0].split(":")[0].strip()
            if r["ratio"] is None or r["unit"] != "time" or r["ratio"] <= 0:
                continue
            label = name.strip()
            if name.startswith(" ") and parent and not label.startswith(parent):
                label = f"{parent}: {label}"
            if r["peer"] and r["peer"].lower() not in label.lower():
                label = f"{label} - vs {r['peer']}"
            out.append((area_name(title), label, r["ratio"]))
    return out


def areas_from_tables(tables):
    return [(t.title, t.figures) for t in tables]


def areas_from_markdown(text: str):
    """The tables of a Markdown file written by run.py (ratios as printed, one decimal)."""
    areas = []
    for line in text.splitlines():
        heading = re.match(r"^#+\s+(.*)$", line)
        if heading:
            areas.append((heading.group(1).strip(), []))
            continue
        if not line.startswith("|") or not areas or set(line) <= set("|- "):
            continue
        cells = [c[1:] if c.startswith(" ") else c for c in line.split("|")[1:-1]]
        cells = [c.rstrip() for c in cells]
        if len(cells) != 5 or cells[0] == "benchmark":
            continue
        name, ours, peer, _, ratio = cells
        unit = "time" if ours.rsplit(" ", 1)[-1] in TIME_UNITS else ours.rsplit(" ", 1)[-1]
        value = float(ratio[:-1]) if ratio.endswith("x") else None
        areas[-1][1].append({"name": name, "peer": peer, "unit": unit, "ratio": value})
    return areas


def write_chart(areas, path: str = DEFAULT_PATH, subtitle: str = "") -> int:
    """Draws the chart of `areas` (see bar_rows) into `path`; returns the number of bars."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator

    bars = bar_rows(areas)
    if not bars:
        return 0
    order = list(dict.fromkeys(a for a, _, _ in bars))
    colour = {a: COLOURS[i % len(COLOURS)] for i, a in enumerate(order)}

    # Top to bottom in run order, a gap between areas; a two-line label gets a taller slot.
    # Each area opens with its name as a bold heading row.
    labels, ys, ratios, colours = [], [], [], []
    heads, head_ys = [], []
    y, prev = 0.0, None
    for area, label, ratio in bars:
        if area != prev:
            y += 0.5 if prev is not None else 0.0
            heads.append(area)
            head_ys.append(y + 0.5)
            y += 1.0
        wrapped = textwrap.fill(label, LABEL_WIDTH, subsequent_indent="  ")
        slot = 1.0 + 0.45 * wrapped.count("\n")
        labels.append(wrapped)
        ys.append(y + slot / 2)
        ratios.append(ratio)
        colours.append(colour[area])
        y += slot
        prev = area

    fig, ax = plt.subplots(figsize=(10, 1.3 + 0.2 * y), dpi=110)
    # Bars start at 1x, so a row slower than its peer points left.
    ax.barh(ys, [r - 1.0 for r in ratios], left=1.0, color=colours, height=0.7)
    ax.set_xscale("log")
    ax.set_xlim(min(min(ratios) / 2.0, 0.5), max(ratios) * 5.0)
    ax.set_ylim(y + 0.2, -0.2)
    ax.set_yticks(ys + head_ys)
    ax.set_yticklabels(labels + heads, fontsize=8.5)
    for tick, area in zip(ax.get_yticklabels()[len(ys):], heads):
        tick.set_fontweight("bold")
        tick.set_fontsize(9.5)
        tick.set_color(colour[area])
    ax.tick_params(axis="y", length=0)
    ax.xaxis.set_major_locator(LogLocator(base=10))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
    ax.tick_params(axis="x", labelsize=8.5)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.grid(axis="x", which="major", linestyle=":", linewidth=0.6, color="#999999")
    ax.set_axisbelow(True)
    for yy, r in zip(ys, ratios):
        # A slower row's figure goes right of the 1x line, clear of the labels.
        text = f"{r:,.1f}x" if r >= 1.0 else f"{r:.2f}x (slower)"
        ax.text(max(r, 1.0) * 1.08, yy, text, va="center", ha="left", fontsize=8)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    ax.set_xlabel("speed-up: peer time / kelvo_native time (log scale; 1x = same speed)",
                  fontsize=9)
    title = "kelvo_native speed-up per benchmark"
    if subtitle:
        title += f"\n{subtitle}"
    ax.set_title(title, fontsize=11, loc="left")
    fig.tight_layout()
    tmp = f"{path}.tmp{os.getpid()}.png"
    fig.savefig(tmp)
    plt.close(fig)
    os.replace(tmp, path)
    return len(bars)


def main(argv) -> None:
    if not argv or len(argv) > 2:
        sys.exit(__doc__)
    with open(argv[0], encoding="utf-8") as fh:
        areas = areas_from_markdown(fh.read())
    path = argv[1] if len(argv) > 1 else DEFAULT_PATH
    n = write_chart(areas, path)
    print(f"chart: {n} bars -> {path}")


if __name__ == "__main__":
    main(sys.argv[1:])
