"""Draws the benchmark results as one PNG that explains itself.

    python bench/plot_benchmarks.py [--json bench/results/benchmarks.json] [--ab PATH] OUT.png

Panels, each only when it has something to show:

1. Cost per sampled edge of every workload that was run (horizontal bars, each labelled).
2. Time per call against sampled edges per call, log-log, every point labelled, with a
   line of proportional cost through each group's first workload (two or more workloads).
3. The A/B throughput ratio of bench/ab_compare.py (bench/results/ab.json, or --ab PATH),
   when that file exists.

`run_benchmarks.py --plot OUT.png` calls this after a run. Needs matplotlib.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_JSON = ROOT / "bench" / "results" / "benchmarks.json"
DEFAULT_AB = ROOT / "bench" / "results" / "ab.json"

# Workloads are grouped by what a call asks for: the name before the first "-".
GROUPS = {
    "W1": f"W1*: random fan-out {workloads.W1_FANOUT} per hop, graph without times",
    "W2": f"W2*: latest-k fan-out {workloads.W2_FANOUT} per hop, graph with times",
    "W3": "W3: time windows per hop, (-365 d, 0], (none, 0], (-180 d, 0], on the W2 graph",
}
COLORS = {"W1": "tab:blue", "W2": "tab:orange", "W3": "tab:green"}
OTHER_COLOR = "tab:gray"


def group_of(name: str) -> str:
    return name.split("-", 1)[0]


def _count(n: float) -> str:
    """12_345_678 -> '12.3 M', 150_000 -> '150 k'."""
    for factor, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if n >= factor:
            value = n / factor
            return f"{value:.3g} {unit}"
    return f"{n:.0f}"


@dataclass(frozen=True)
class Point:
    name: str
    group: str
    label: str  # what the workload is, for the bar's tick label
    ns_per_edge: float
    edges_per_call: float
    ms_per_call: float
    calls_per_second: float


@dataclass(frozen=True)
class Ratio:
    name: str
    ratio: float
    base: float  # Medges/s
    current: float


@dataclass(frozen=True)
class Plan:
    """What the figure shows; empty lists leave their panel out."""

    title: str
    subtitle: str
    points: list[Point]
    scaling: list[Point]  # the cost-vs-work panel, when two or more workloads ran
    ratios: list[Ratio]
    ab_title: str


def plan(report: dict, ab: dict | None) -> Plan:
    points = []
    for name, r in report.get("workloads", {}).items():
        if not r.get("ns_per_sampled_edge") or not r.get("seconds_per_call"):
            continue  # nothing sampled: no cost per edge to show
        points.append(
            Point(
                name=name,
                group=group_of(name),
                label=f"{name}: {r['seeds_per_call']:,} seeds/call, "
                f"graph of {_count(r['graph_edges'])} edges",
                ns_per_edge=r["ns_per_sampled_edge"],
                edges_per_call=r["sampled_edges_per_call"],
                ms_per_call=r["seconds_per_call"] * 1e3,
                calls_per_second=r["calls_per_second"],
            )
        )
    ratios = []
    ab_title = ""
    if ab:
        for name, w in ab.get("workloads", {}).items():
            ratios.append(Ratio(name, float(w["ratio"]), w["base_medges_s"], w["current_medges_s"]))
        # Commit hashes shortened, so that the title fits the panel.
        current, base = (str(ab.get(key, "?"))[:12] for key in ("current", "base"))
        ab_title = f"A/B, side by side in one run: {current} against {base}"

    settings = report.get("settings", {})
    machine = report.get("machine", {})
    how = (
        f"one call on one core; fastest of {settings.get('rounds', '?')} rounds of "
        f"{settings.get('calls', '?')} calls after {settings.get('warmup_calls', '?')} warm-up"
        " calls,\neach round on a new sampler (the same calls, the same sampled edges)"
    )
    if settings.get("quick"):
        how += "; --quick: tiny graphs, 1/8 of the seeds"
    where = ", ".join(
        str(part)
        for part in (
            machine.get("cpu"),
            machine.get("nproc") and f"{machine['nproc']} CPUs",
            machine.get("python") and f"Python {machine['python']}",
            machine.get("numpy") and f"numpy {machine['numpy']}",
            machine.get("git_commit") and f"commit {machine['git_commit'][:10]}",
        )
        if part
    )
    return Plan(
        title="nexagra NeighborSampler.sample: cost per call and per sampled edge",
        subtitle=f"{how}\n{where}",
        points=points,
        scaling=points if len(points) >= 2 else [],
        ratios=ratios,
        ab_title=ab_title,
    )


def load_ab(path: Path | None) -> dict | None:
    """The A/B results at path; at the default path only if that file exists."""
    if path is None:
        if not DEFAULT_AB.exists():
            return None
        path = DEFAULT_AB
    ab = json.loads(path.read_text())
    for name, w in ab.get("workloads", {}).items():
        missing = {"ratio", "base_medges_s", "current_medges_s"} - set(w)
        if missing:
            raise ValueError(f"{path}: workload {name} lacks {', '.join(sorted(missing))}")
    return ab


def _place_labels(ax, xs, ys, texts, colors) -> None:
    """Labels every point, joined to it by a short line, on the first side where the label
    stays inside the axes and covers neither an earlier label nor a point."""
    renderer = ax.figure.canvas.get_renderer()
    dots = [ax.transData.transform((x, y)) for x, y in zip(xs, ys, strict=True)]
    taken = [(dx - 6, dy - 6, dx + 6, dy + 6) for dx, dy in dots]

    inside = ax.get_window_extent(renderer)

    def free(box) -> bool:
        x0, y0, x1, y1 = box
        if x0 < inside.x0 or x1 > inside.x1 or y0 < inside.y0 or y1 > inside.y1:
            return False
        return all(x1 < a0 or x0 > a1 or y1 < b0 or y0 > b1 for a0, b0, a1, b1 in taken)

    directions = [
        (1, 0.6, "left", "bottom"),
        (1, -0.6, "left", "top"),
        (-1, 0.6, "right", "bottom"),
        (-1, -0.6, "right", "top"),
        (0, 1, "center", "bottom"),
        (0, -1, "center", "top"),
    ]
    sides = [(dx * r, dy * r, ha, va) for r in (10, 22, 36) for dx, dy, ha, va in directions]

    def annotate(x, y, text, color, side, line):
        dx, dy, ha, va = side
        label = ax.annotate(
            text,
            (x, y),
            xytext=(dx, dy),
            textcoords="offset points",
            ha=ha,
            va=va,
            fontsize=8,
            color=color,
            arrowprops={"arrowstyle": "-", "color": color, "lw": 0.6, "shrinkB": 4}
            if line
            else None,
        )
        label.set_in_layout(False)
        return label

    def text_box(x, y, text, side):
        probe = annotate(x, y, text, "black", side, line=False)  # the text alone
        extent = probe.get_window_extent(renderer)
        probe.remove()
        return (extent.x0, extent.y0, extent.x1, extent.y1)

    def away_first(i: int) -> list:
        """The sides, nearest first, and at each distance those that point away from the
        nearest other point first."""
        others = [d for j, d in enumerate(dots) if j != i]
        if not others:
            return sides
        px, py = dots[i]
        nx, ny = min(others, key=lambda d: (d[0] - px) ** 2 + (d[1] - py) ** 2)
        vx, vy = px - nx, py - ny
        return sorted(
            sides,
            key=lambda side: (
                sides.index(side) // len(directions),
                -(side[0] * vx + side[1] * vy) / math.hypot(side[0], side[1]),
            ),
        )

    for i, (x, y, text, color) in enumerate(zip(xs, ys, texts, colors, strict=True)):
        order = away_first(i)
        boxes = ((side, text_box(x, y, text, side)) for side in order)
        first = (order[0], text_box(x, y, text, order[0]))  # when crowded on every side
        side, box = next((choice for choice in boxes if free(choice[1])), first)
        taken.append(box)
        annotate(x, y, text, color, side, line=True)


def _plain_log(**kwargs):
    """A log-axis tick formatter that writes plain numbers: 0.2, 1, 40, 10 k, 1 M."""
    from matplotlib import ticker  # here: matplotlib is needed for drawing only

    class PlainLog(ticker.LogFormatter):
        def _num_to_string(self, x, vmin, vmax):
            return _count(x) if x >= 1000 else f"{x:g}"

    return PlainLog(**kwargs)


def _rate(value: float) -> str:
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def draw(p: Plan, path: Path) -> list[str]:
    """Writes the figure of p to path; returns the titles of its panels."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    def color(group: str) -> str:
        return COLORS.get(group, OTHER_COLOR)

    lower = [panel for panel in (p.scaling, p.ratios) if panel]
    heights = [1.0, 0.6 + 0.4 * max(len(p.points), 1)] + ([4.4] if lower else [])
    fig = plt.figure(figsize=(13, sum(heights) + 0.3), layout="constrained")
    parts = fig.subfigures(len(heights), 1, height_ratios=heights)

    head = parts[0]
    head.text(0.005, 0.95, p.title, ha="left", va="top", fontsize=13)
    head.text(0.005, 0.58, p.subtitle, ha="left", va="top", fontsize=8, color="0.3")
    groups = list(dict.fromkeys([q.group for q in p.points] + [group_of(r.name) for r in p.ratios]))
    head.legend(
        handles=[Patch(color=color(g), label=GROUPS.get(g, g)) for g in groups],
        loc="upper right",
        fontsize=8,
        frameon=False,
    )

    # 1. Cost per sampled edge, one bar per workload, in run order from the top.
    ax = parts[1].subplots()
    rows = list(range(len(p.points)))[::-1]
    ax.barh(
        rows,
        [q.ns_per_edge for q in p.points],
        color=[color(q.group) for q in p.points],
        height=0.6,
    )
    ax.set_yticks(rows, [q.label for q in p.points], fontsize=9)
    top = max((q.ns_per_edge for q in p.points), default=1.0)
    ax.set_xlim(0, top * 1.75)
    for row, q in zip(rows, p.points, strict=True):
        ax.text(
            q.ns_per_edge + top * 0.01,
            row,
            f"{q.ns_per_edge:.0f} ns/edge   {q.edges_per_call:,.0f} edges/call, "
            f"{q.ms_per_call:.3g} ms/call, {_rate(q.calls_per_second)} calls/s",
            va="center",
            fontsize=8,
        )
    ax.set_xlabel("time per sampled edge (ns), whole Python call including the result arrays")
    ax.set_title("Cost per sampled edge of each workload (lower is better)", loc="left")
    ax.grid(True, axis="x", alpha=0.3)

    axes = list(parts[2].subplots(1, len(lower), squeeze=False)[0]) if lower else []
    scaling_ax = None
    # 2. Time per call against the work of the call.
    if p.scaling:
        ax = scaling_ax = axes.pop(0)
        for q in p.scaling:
            ax.plot([q.edges_per_call], [q.ms_per_call], "o", color=color(q.group))
        # Proportional cost through the first workload of each group with 2+ workloads.
        for g in groups:
            members = [q for q in p.scaling if q.group == g]
            if len(members) < 2:
                continue
            first = members[0]
            xs = sorted(q.edges_per_call for q in members)
            ax.plot(
                xs,
                [first.ms_per_call * x / first.edges_per_call for x in xs],
                ":",
                color=color(g),
                label=f"time proportional to edges, through {first.name}",
            )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_major_formatter(_plain_log())
        ax.xaxis.set_minor_formatter(_plain_log(labelOnlyBase=False, minor_thresholds=(1, 0.5)))
        ax.yaxis.set_major_formatter(_plain_log())
        ax.yaxis.set_minor_formatter(_plain_log(labelOnlyBase=False))
        ax.margins(0.15)
        ax.set_xlabel("sampled edges per call (all edge types and hops)")
        ax.set_ylabel("time per call (ms)")
        ax.set_title("Time per call against the edges it samples", loc="left")
        ax.grid(True, which="both", alpha=0.3)
        if any(not line.get_label().startswith("_") for line in ax.lines):
            ax.legend(fontsize=8, loc="upper left")

    # 3. A/B ratio of throughput.
    if p.ratios:
        ax = axes.pop(0)
        xs = list(range(len(p.ratios)))
        ax.bar(xs, [r.ratio for r in p.ratios], color=[color(group_of(r.name)) for r in p.ratios])
        ax.axhline(1.0, color="black", linewidth=0.8)
        high = max(max(r.ratio for r in p.ratios), 1.0)
        for x, r in zip(xs, p.ratios, strict=True):
            ax.text(x, high * 1.03, f"{r.ratio:.2f}x", ha="center", va="bottom", fontsize=9)
            ax.text(
                x,
                r.ratio / 2,
                f"{r.current:.3g} vs {r.base:.3g}",
                ha="center",
                va="center",
                rotation=90,
                fontsize=8,
                color="white",
            )
        ax.set_xticks(xs, [r.name for r in p.ratios], rotation=30, ha="right", fontsize=8)
        ax.set_ylim(0, high * 1.15)
        ax.set_xlabel("workload (in the bars: current vs base, Medges/s)")
        ax.set_ylabel("throughput ratio, current / base")
        ax.set_title(f"{p.ab_title}\n(above 1: current is faster)", loc="left", fontsize=10)
        ax.grid(True, axis="y", alpha=0.3)

    if scaling_ax is not None:  # labels placed on the final layout and axis limits
        fig.canvas.draw()
        _place_labels(
            scaling_ax,
            [q.edges_per_call for q in p.scaling],
            [q.ms_per_call for q in p.scaling],
            [q.name for q in p.scaling],
            [color(q.group) for q in p.scaling],
        )
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    titles = [ax.get_title(loc="left") for part in parts for ax in part.axes]
    plt.close(fig)
    return titles


def write_plot(report: dict, path: Path, ab_path: Path | None = None) -> str:
    """Draws report (run_benchmarks.py's JSON) and the A/B results into path; says what it did."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return "matplotlib is not installed: no plot written (pip install matplotlib)"
    ab = load_ab(ab_path)
    draw(plan(report, ab), path)
    with_ab = f", with the A/B ratio of {ab_path or DEFAULT_AB}" if ab else ""
    return f"plot written to {path}{with_ab}"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("out", type=Path, help="PNG to write")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"default {DEFAULT_JSON}")
    ap.add_argument("--ab", type=Path, help=f"A/B results (default {DEFAULT_AB} if it exists)")
    args = ap.parse_args(argv)
    print(write_plot(json.loads(args.json.read_text()), args.out, args.ab))
    return 0


if __name__ == "__main__":
    sys.exit(main())
