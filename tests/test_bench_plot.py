"""The benchmark plot shows every workload that ran, leaves out panels without data, and
draws the A/B ratio only when A/B results exist."""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import plot_benchmarks  # noqa: E402


def workload(seeds, edges_per_call, ns_per_edge, graph_edges=1_000_000):
    seconds = edges_per_call * ns_per_edge / 1e9
    return {
        "seeds_per_call": seeds,
        "graph_edges": graph_edges,
        "sampled_edges_per_call": edges_per_call,
        "ns_per_sampled_edge": ns_per_edge,
        "seconds_per_call": seconds,
        "calls_per_second": 1 / seconds,
    }


def report(*names):
    table = {
        "W1": workload(1024, 760_000, 120, 60_000_000),
        "W1-seeds/4": workload(256, 190_000, 125, 60_000_000),
        "W1-graph/4": workload(1024, 767_000, 100, 15_000_000),
        "W2": workload(512, 236_000, 67),
        "W2-seeds/4": workload(128, 58_000, 63),
        "W2-seeds*4": workload(2048, 918_000, 58),
        "W3": workload(512, 255_000, 69),
    }
    return {
        "settings": {"rounds": 3, "calls": 10, "warmup_calls": 2, "quick": False},
        "machine": {"cpu": "test CPU", "python": "3.11.7", "numpy": "2.4.6"},
        "workloads": {name: table[name] for name in names},
    }


AB = {
    "base": "abc1234",
    "current": "worktree",
    "workloads": {
        "W1": {"base_medges_s": 8.0, "current_medges_s": 8.8, "ratio": 1.1},
        "W3": {"base_medges_s": 14.0, "current_medges_s": 13.3, "ratio": 0.95},
    },
}


@pytest.mark.parametrize(
    "names, scaling",
    [
        (["W1", "W1-seeds/4", "W1-graph/4", "W2", "W2-seeds/4", "W2-seeds*4", "W3"], True),
        (["W2", "W2-seeds/4", "W2-seeds*4", "W3"], True),  # --only 'W2*,W3'
        (["W3"], False),  # one point shows no scaling: no such panel
    ],
)
def test_plan_has_every_workload_that_ran(names, scaling):
    plan = plot_benchmarks.plan(report(*names), None)
    assert [p.name for p in plan.points] == names
    assert [p.name for p in plan.scaling] == (names if scaling else [])
    assert plan.ratios == [] and plan.ab_title == ""
    w3 = {p.name: p for p in plan.points}.get("W3")
    if w3:
        assert w3.group == "W3" and "512 seeds/call" in w3.label
        assert w3.ms_per_call == pytest.approx(255_000 * 69 / 1e6)


def test_plan_takes_the_ab_ratios():
    plan = plot_benchmarks.plan(report("W1", "W2"), AB)
    assert [(r.name, r.ratio, r.current, r.base) for r in plan.ratios] == [
        ("W1", 1.1, 8.8, 8.0),
        ("W3", 0.95, 13.3, 14.0),
    ]
    assert "worktree" in plan.ab_title and "abc1234" in plan.ab_title


def test_ab_results_are_read_only_when_they_exist(tmp_path, monkeypatch):
    monkeypatch.setattr(plot_benchmarks, "DEFAULT_AB", tmp_path / "ab.json")
    assert plot_benchmarks.load_ab(None) is None
    (tmp_path / "ab.json").write_text(json.dumps(AB))
    assert plot_benchmarks.load_ab(None) == AB
    with pytest.raises(FileNotFoundError):
        plot_benchmarks.load_ab(tmp_path / "missing.json")
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps({"workloads": {"W1": {"ratio": 1.0}}}))
    with pytest.raises(ValueError, match="W1 lacks base_medges_s, current_medges_s"):
        plot_benchmarks.load_ab(broken)


@pytest.mark.parametrize(
    "names, ab, panels",
    [
        (["W1", "W1-seeds/4", "W2", "W3"], AB, ["Cost per sampled edge", "Time per call", "A/B"]),
        (
            ["W2", "W2-seeds/4", "W2-seeds*4", "W3"],
            None,
            ["Cost per sampled edge", "Time per call"],
        ),
        (["W3"], None, ["Cost per sampled edge"]),
        (["W3"], AB, ["Cost per sampled edge", "A/B"]),
    ],
)
def test_figure_has_only_the_panels_with_data(tmp_path, names, ab, panels):
    pytest.importorskip("matplotlib")
    out = tmp_path / "plot.png"
    titles = plot_benchmarks.draw(plot_benchmarks.plan(report(*names), ab), out)
    assert len(titles) == len(panels)
    assert all(title.startswith(start) for title, start in zip(titles, panels, strict=True))
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
