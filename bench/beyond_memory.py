"""A memory-mapped graph several times larger than the memory its process may use.

Writes a graph (one node type, one edge type, random in-degrees and sources, CSC by
destination) with ``np.save`` and samples it from child processes that map it with
``np.load(mmap_mode="r")``, in one run:

- ``no limit``: no memory limit, with the graph's files in the page cache (``cached``,
  read in before the child starts) or evicted from it (``cold``);
- ``limit``: the child is in a memory cgroup whose limit (page cache included) is a
  fraction of the graph, on a cold page cache;

each with the default advice (the kernel's readahead) and with the mappings advised
``MADV_RANDOM``. Every run makes the same calls (random fan-out, seeds fixed per call).
A run that exceeds ``--budget`` seconds is stopped; the calls it finished are reported.
The cgroup is made below the cgroup of this process (memory cgroup v1 or v2, as root) and
removed at the end; where none can be made, the limited runs are skipped with the reason.

    .venv/bin/python bench/beyond_memory.py                # 794 MB of graph, about 90 s
    .venv/bin/python bench/beyond_memory.py --scale 4      # 4x the nodes and edges
"""

from __future__ import annotations

import argparse
import json
import mmap
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

FILES = ("colptr.npy", "row.npy")
BASE_NODES = 8_000_000
BASE_DEGREE = 12  # mean in-degree
FANOUT = [15, 10, 5]
SEEDS = 64
KEY = "node__to__node"


# ----------------------------------------------------------------------------- the child


def child(directory: str, advise: bool, calls: int) -> None:
    """Maps the graph, makes the calls and prints one JSON line per call."""
    import nexagra

    start = time.perf_counter()
    arrays = {}
    for name in FILES:
        array = np.load(os.path.join(directory, name), mmap_mode="r")
        if advise:
            array._mmap.madvise(mmap.MADV_RANDOM)  # numpy's memmap keeps its mmap here
        arrays[name] = array
    colptr, row = arrays["colptr.npy"], arrays["row.npy"]
    num_nodes = colptr.size - 1
    sampler = nexagra.NeighborSampler(
        ["node"], [("node", "to", "node")], {KEY: colptr}, {KEY: row}, {}, seed=7
    )
    fanout = {KEY: np.array(FANOUT, dtype=np.int64)}
    empty = np.zeros(0, dtype=np.int64)
    print(json.dumps({"opened": time.perf_counter() - start}), flush=True)
    for i in range(calls):
        seeds = np.random.default_rng(1000 + i).integers(0, num_nodes, SEEDS, dtype=np.int64)
        began = time.perf_counter()
        result = sampler.sample(fanout, {}, "node", seeds, empty)
        elapsed = time.perf_counter() - began
        edges = int(sum(hop.sum() for hop in result[5].values()))
        print(json.dumps({"call": i, "seconds": elapsed, "edges": edges}), flush=True)


# ---------------------------------------------------------------------------- the parent


def write_graph(directory: Path, scale: float) -> int:
    rng = np.random.default_rng(20260101)
    nodes = int(BASE_NODES * scale)
    counts = rng.poisson(BASE_DEGREE, nodes).astype(np.int64)
    colptr = np.zeros(nodes + 1, dtype=np.int64)
    np.cumsum(counts, out=colptr[1:])
    np.save(directory / "colptr.npy", colptr)
    del counts, colptr
    edges = 0
    total = int(np.load(directory / "colptr.npy", mmap_mode="r")[-1])
    with open(directory / "row.npy", "wb") as file:
        np.lib.format.write_array_header_1_0(
            file, {"descr": "<i8", "fortran_order": False, "shape": (total,)}
        )
        while edges < total:
            part = min(total - edges, 1 << 24)
            file.write(rng.integers(0, nodes, part, dtype=np.int64).tobytes())
            edges += part
        file.flush()
        os.fsync(file.fileno())
    return total


def evict(directory: Path) -> None:
    """Drops the graph's pages from the page cache (they are clean: written and synced)."""
    for name in FILES:
        fd = os.open(directory / name, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


class Cgroup:
    """A memory cgroup below this process's own, for the child processes."""

    def __init__(self, limit: int) -> None:
        self.path: Path | None = None
        self.version = 0
        self.reason = ""
        try:
            self.path, self.version = self._make(limit)
        except OSError as error:
            self.reason = f"{type(error).__name__}: {error}"

    @staticmethod
    def _mounts() -> dict[str, Path]:
        mounts: dict[str, Path] = {}
        with open("/proc/self/mountinfo") as file:
            for line in file:
                left, right = line.split(" - ", 1)
                fstype, _, options = right.split()[:3]
                point = Path(left.split()[4])
                if fstype == "cgroup2":
                    mounts.setdefault("v2", point)
                elif fstype == "cgroup" and "memory" in options.split(","):
                    mounts["v1"] = point
        return mounts

    def _make(self, limit: int) -> tuple[Path, int]:
        mounts = self._mounts()
        own: dict[str, str] = {}
        with open("/proc/self/cgroup") as file:
            for line in file:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if controllers == "":
                    own["v2"] = path
                elif "memory" in controllers.split(","):
                    own["v1"] = path
        name = f"nexagra-beyond-memory-{os.getpid()}"
        errors = []
        if "v1" in mounts and "v1" in own:
            path = mounts["v1"] / own["v1"].lstrip("/") / name
            try:
                path.mkdir()
                (path / "memory.limit_in_bytes").write_text(str(limit))
                return path, 1
            except OSError as error:
                errors.append(f"v1 at {path}: {error}")
                if path.exists():
                    path.rmdir()
        if "v2" in mounts and "v2" in own:
            parent = mounts["v2"] / own["v2"].lstrip("/")
            path = parent / name
            try:
                if "memory" not in (parent / "cgroup.controllers").read_text().split():
                    raise OSError(f"the memory controller is not enabled in {parent}")
                path.mkdir()
                (path / "memory.max").write_text(str(limit))
                (path / "memory.swap.max").write_text("0")
                return path, 2
            except OSError as error:
                errors.append(f"v2 at {path}: {error}")
                if path.exists():
                    path.rmdir()
        raise OSError("; ".join(errors) or "no memory cgroup is mounted for this process")

    def enter(self) -> None:
        """Moves the calling process into the cgroup (run in the child before exec)."""
        assert self.path is not None
        (self.path / "cgroup.procs").write_text(str(os.getpid()))

    def peak(self) -> int | None:
        if self.path is None:
            return None
        name = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        try:
            return int((self.path / name).read_text())
        except (OSError, ValueError):
            return None

    def reset_peak(self) -> None:
        if self.version == 1 and self.path is not None:
            (self.path / "memory.max_usage_in_bytes").write_text("0")

    def remove(self) -> None:
        if self.path is not None:
            for _ in range(50):
                try:
                    self.path.rmdir()
                    return
                except OSError:
                    time.sleep(0.1)


def read_in(directory: Path) -> None:
    """Reads the graph's files once, so that the page cache holds them."""
    for name in FILES:
        with open(directory / name, "rb") as file:
            while file.read(1 << 24):
                pass


def run(directory: Path, label: str, advise: bool, cgroup: Cgroup | None, args, cached=False):
    """The calls in a new child process, with the graph's files in the page cache or not."""
    evict(directory)
    if cached:
        read_in(directory)
    if cgroup is not None:
        cgroup.reset_peak()
    command = [sys.executable, __file__, "--child", str(directory), "--calls", str(args.calls)]
    if advise:
        command.append("--advise")
    began = time.perf_counter()
    process = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=None if cgroup is None else cgroup.enter,
    )
    assert process.stdout is not None
    lines: list[dict] = []
    reader = threading.Thread(
        target=lambda: lines.extend(json.loads(line) for line in process.stdout if line.strip())
    )
    reader.start()
    try:
        process.wait(timeout=args.budget)
        stopped = False
    except subprocess.TimeoutExpired:
        process.kill()  # the child started above
        process.wait()
        stopped = True
    reader.join()
    calls = [line for line in lines if "call" in line]
    seconds = sum(c["seconds"] for c in calls)
    edges = sum(c["edges"] for c in calls)
    return {
        "run": label,
        "calls": len(calls),
        "stopped": stopped,
        "exit": process.returncode,
        "seconds": seconds,
        "edges": edges,
        "ns_per_edge": seconds / edges * 1e9 if edges else None,
        "peak": None if cgroup is None else cgroup.peak(),
        "wall": time.perf_counter() - began,
    }


def disk_report(directory: Path) -> list[str]:
    lines = []
    df = subprocess.run(["df", "-h", str(directory)], capture_output=True, text=True)
    lines += df.stdout.strip().splitlines()
    lsblk = subprocess.run(
        ["lsblk", "-d", "-o", "NAME,SIZE,ROTA,TYPE,MODEL"], capture_output=True, text=True
    )
    lines += lsblk.stdout.strip().splitlines() or [f"lsblk: {lsblk.stderr.strip()}"]
    for device in sorted(Path("/sys/block").glob("*")):
        rotational = device / "queue" / "rotational"
        if rotational.exists() and not device.name.startswith(("loop", "ram", "zram")):
            lines.append(
                f"/sys/block/{device.name}/queue/rotational: {rotational.read_text().strip()}"
            )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scale", type=float, default=1.0, help="graph size (1: 8 M nodes, 96 M edges)"
    )
    parser.add_argument(
        "--limit-fraction", type=float, default=0.2, help="memory limit / graph size"
    )
    parser.add_argument("--calls", type=int, default=10, help="sample calls per run")
    parser.add_argument(
        "--budget", type=float, default=60.0, help="seconds before a run is stopped"
    )
    parser.add_argument("--dir", help="where to write the graph (default: a temporary directory)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--advise", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.advise, args.calls)
        return

    base = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="nexagra-beyond-"))
    base.mkdir(parents=True, exist_ok=True)
    directory = base / "graph"
    directory.mkdir(exist_ok=True)
    began = time.perf_counter()
    edges = write_graph(directory, args.scale)
    size = sum((directory / name).stat().st_size for name in FILES)
    limit = int(size * args.limit_fraction)
    print(
        f"graph: {int(BASE_NODES * args.scale)} nodes, {edges} edges, {size / 2**20:.0f} MB of "
        f"files, written in {time.perf_counter() - began:.1f} s to {directory}"
    )
    print(f"calls: {args.calls} per run, {SEEDS} seeds, random fan-out {FANOUT}")
    for line in disk_report(directory):
        print("  " + line)
    results = [
        run(directory, "no limit, cached, default", False, None, args, cached=True),
        run(directory, "no limit, cached, random", True, None, args, cached=True),
        run(directory, "no limit, cold, default", False, None, args),
        run(directory, "no limit, cold, random", True, None, args),
    ]
    cgroup = Cgroup(limit)
    if cgroup.path is None:
        print(f"\nNo memory cgroup could be made ({cgroup.reason}): the limited runs are skipped.")
    else:
        print(f"\nmemory limit {limit / 2**20:.0f} MB (cgroup v{cgroup.version} {cgroup.path})")
        try:
            results.append(run(directory, "limit, cold, random", True, cgroup, args))
            results.append(run(directory, "limit, cold, default", False, cgroup, args))
        finally:
            cgroup.remove()
    print()
    print(f"{'run (advice)':26} {'calls':>7} {'s/call':>8} {'ns/edge':>8} {'peak MB':>8}")
    for r in results:
        failed = not r["stopped"] and r["exit"] != 0
        done = f"{r['calls']}/{args.calls}" + ("*" if r["stopped"] else "!" if failed else "")
        per_call = r["seconds"] / r["calls"] if r["calls"] else float("nan")

        def show(value, scale=1.0, digits=0):
            return "-" if value is None else f"{value * scale:.{digits}f}"

        print(
            f"{r['run']:26} {done:>7} {per_call:8.3f} {show(r['ns_per_edge']):>8} "
            f"{show(r['peak'], 1 / 2**20):>8}"
        )
    calls = max(results[0]["calls"], 1)
    print(
        f"sampled edges per call: {results[0]['edges'] / calls:.0f}; cached: the files read "
        "into the page cache before the child starts; cold: evicted from it"
    )
    if any(r["stopped"] for r in results):
        print(f"* stopped after {args.budget:.0f} s (--budget)")
    for r in results:
        if not r["stopped"] and r["exit"] != 0:
            print(
                f"! {r['run']}: the child exited with status {r['exit']} (killed by the memory "
                "limit when it is below the process's own memory: use a larger --scale)"
            )
    if not args.dir:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
