"""A/B comparison of two nexagra builds on the same workloads, side by side in one run.

    python bench/ab_compare.py [--base REV] [--current REV] [--only W1,W2] [--calls N]
                               [--rounds R] [--cpu N] [--build-dir DIR] [--json PATH]

Builds `--base` (default: the commit before the last one of `main`, or HEAD~1 when there is
no `main`) and the current source (the work tree as it is, or `--current REV`) into a
temporary directory each (`pip install --target`), then starts one worker process per build.
The parent sends both workers the same commands over pipes, "run workload W call i",
alternately (A B, then B A for the next call, so neither side always goes first), and each
worker times only its `sample` call. Both samplers make the same calls in the same order, so
they do the same work; the workers also hash every result, and the report says whether the
two builds returned identical arrays.

Per workload the report gives sampled edges per second of each build (total edges over total
`sample` time), their ratio current / base, and the median over the calls of the per-call
ratio (base time over current time of the same call). The table goes to bench/results/ab.json.
Only a ratio measured this way, in one run, means anything on a shared machine.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from build_workers import BuildWorker  # noqa: E402

DEFAULT_JSON = ROOT / "bench" / "results" / "ab.json"
DEFAULT_WORKLOADS = "W1,W2,W3,W1-cached,W2-cached"
WARMUP_CALLS = 2

# Graphs that fit in the caches: W1 and W2 scaled down, with the full seed counts.
CACHED = {
    "W1-cached": ("W1", 1 / 400),
    "W2-cached": ("W2", 1 / 400),
}


# --- worker -----------------------------------------------------------------------------------


def build_workload(name: str):
    import workloads

    if name in CACHED:
        base, scale = CACHED[name]
        return workloads.WORKLOADS[base].build(scale, 1.0)
    return workloads.WORKLOADS[name].build(1.0, 1.0)


def result_digest(result) -> str:
    digest = hashlib.sha256()
    for table in result:
        for key in sorted(table):
            digest.update(key.encode())
            digest.update(table[key].tobytes())
    return digest.hexdigest()[:16]


def worker(cpu: int | None) -> None:
    """Answers "setup W" and "run W i", one line each, on stdout, until its input ends."""
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    import gc

    import nexagra

    out = sys.stdout
    current = {}
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == "setup":
            current.clear()
            gc.collect()
            ctor, make_call = build_workload(cmd[1])
            current.update(sampler=nexagra.NeighborSampler(**ctor), make_call=make_call)
            out.write(f"ok {nexagra.__file__}\n")
        elif cmd[0] == "run":
            kw = current["make_call"](int(cmd[2]))
            gc.disable()
            t0 = time.perf_counter_ns()
            result = current["sampler"].sample(**kw)
            ns = time.perf_counter_ns() - t0
            gc.enable()
            edges = sum(a.size for a in result[0].values())
            out.write(f"{ns} {edges} {result_digest(result)}\n")
        out.flush()


# --- builds -----------------------------------------------------------------------------------


def git(*args: str) -> str:
    return subprocess.run(
        ["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True
    ).stdout.strip()


def default_base() -> str:
    for ref in ("main~1", "HEAD~1"):
        try:
            return git("rev-parse", "--verify", "--quiet", ref)
        except subprocess.CalledProcessError:
            continue
    raise SystemExit("no previous commit to compare with: give --base REV")


def export_source(rev: str | None, dest: Path) -> None:
    """The files of `rev` (or of the work tree, untracked ones included) into `dest`."""
    dest.mkdir(parents=True)
    if rev is not None:
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", "--format=tar", rev],
            check=True,
            capture_output=True,
        ).stdout
        subprocess.run(["tar", "-x", "-C", str(dest)], input=archive, check=True)
        return
    files = git("ls-files", "--cached", "--others", "--exclude-standard", "-z").split("\0")
    for name in filter(None, files):
        src = ROOT / name
        if src.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / name)


def build(rev: str | None, where: Path, label: str) -> Path:
    """pip-installs the source of `rev` (None: the work tree) into where/label/lib."""
    src, lib = where / label / "src", where / label / "lib"
    stamp = lib / ".nexagra-rev"
    if rev is not None and stamp.is_file() and stamp.read_text() == rev:
        return lib  # a kept --build-dir already holds this revision
    for old in (src, lib):
        if old.exists():
            shutil.rmtree(old)
    export_source(rev, src)
    print(f"building {label} ({rev or 'work tree'}) ...", file=sys.stderr, flush=True)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "--quiet",
            "--no-deps",
            "--target",
            str(lib),
            str(src),
        ],
        check=True,
    )
    stamp.write_text(rev or "")
    return lib


# --- parent -----------------------------------------------------------------------------------


def start_worker(lib: Path, cpu: int | None) -> BuildWorker:
    args = [Path(__file__).resolve(), "--worker"] + (["--cpu", str(cpu)] if cpu is not None else [])
    return BuildWorker(lib, args, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})


def compare(name: str, base: BuildWorker, current: BuildWorker, calls: int, rounds: int) -> dict:
    # Graph generation is untimed; both workers build it at the same time.
    for w in (base, current):
        w.send(f"setup {name}")
    for w in (base, current):
        imported = w.reply().removeprefix("ok ")
        if not imported.startswith(os.path.abspath(w.build) + os.sep):
            raise RuntimeError(f"the worker on {w.build} imported {imported}")
    totals = {"base": [0, 0], "current": [0, 0]}
    call_ratios = []  # per call: base time / current time (both did the same work)
    identical = True
    pair = {"base": base, "current": current}
    for i in range(WARMUP_CALLS + calls * rounds):
        order = ("base", "current") if i % 2 == 0 else ("current", "base")
        replies = {side: pair[side].ask(f"run {name} {i}").split() for side in order}
        identical &= replies["base"][2] == replies["current"][2]
        if i < WARMUP_CALLS:
            continue
        for side, (ns, edges, _) in replies.items():
            totals[side][0] += int(ns)
            totals[side][1] += int(edges)
        call_ratios.append(int(replies["base"][0]) / int(replies["current"][0]))
    rate = {side: edges / ns * 1e3 for side, (ns, edges) in totals.items()}  # Medges/s
    return {
        "base_medges_s": rate["base"],
        "current_medges_s": rate["current"],
        "ratio": rate["current"] / rate["base"],
        # Less swayed by a burst of load on the machine than the ratio of totals.
        "median_call_ratio": statistics.median(call_ratios),
        "identical_results": identical,
        "calls": calls * rounds,
        "edges_per_call": totals["current"][1] / (calls * rounds),
    }


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--base", help="revision to compare against (default: main~1, else HEAD~1)")
    ap.add_argument("--current", help="revision to measure (default: the work tree)")
    ap.add_argument("--only", default=DEFAULT_WORKLOADS, help=f"default {DEFAULT_WORKLOADS}")
    ap.add_argument("--calls", type=int, default=10, help="timed calls per round (default 10)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of calls (default 3)")
    ap.add_argument("--cpu", type=int, help="pin both workers to this CPU")
    ap.add_argument("--build-dir", type=Path, help="build here (kept) instead of a temp dir")
    ap.add_argument("--json", type=Path, default=DEFAULT_JSON, help=f"default {DEFAULT_JSON}")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        worker(args.cpu)
        return 0
    if args.calls < 1 or args.rounds < 1:
        ap.error("--calls and --rounds must be at least 1")

    import workloads

    known = [*workloads.WORKLOADS, *CACHED]
    names = [n.strip() for n in args.only.split(",") if n.strip()]
    unknown = [n for n in names if n not in known]
    if unknown:
        ap.error(f"unknown workloads {', '.join(unknown)}; known: {', '.join(known)}")

    base_rev = git("rev-parse", args.base) if args.base else default_base()
    current_rev = git("rev-parse", args.current) if args.current else None
    with tempfile.TemporaryDirectory(prefix="nexagra-ab-") as tmp:
        where = args.build_dir or Path(tmp)
        base_lib = build(base_rev, where, "base")
        current_lib = build(current_rev, where, "current")
        results = {}
        with (
            start_worker(base_lib, args.cpu) as base,
            start_worker(current_lib, args.cpu) as current,
        ):
            for name in names:
                print(f"{name} ...", file=sys.stderr, flush=True)
                results[name] = compare(name, base, current, args.calls, args.rounds)

    current_label = current_rev or "worktree"
    print(f"base {base_rev[:12]}  current {current_label[:12]}")
    print(
        f"{'workload':<10} {'base Me/s':>10} {'curr Me/s':>10} {'ratio':>7} {'median':>7}"
        f" {'edges/call':>11} {'same results':>12}"
    )
    for name, r in results.items():
        print(
            f"{name:<10} {r['base_medges_s']:10.2f} {r['current_medges_s']:10.2f}"
            f" {r['ratio']:7.3f} {r['median_call_ratio']:7.3f} {r['edges_per_call']:11.0f}"
            f" {str(r['identical_results']):>12}"
        )
    report = {"base": base_rev, "current": current_label, "workloads": results}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2) + "\n")
    print(f"results written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
