"""Worker processes that run a bench on one build of nexagra each, fed line by line.

A build is a directory holding the native modules (and nexagra_pyg), as
``pip install --target`` leaves it; ``""`` is the work tree's own build (the modules
installed in this interpreter's environment). The worker gets the build first on its
``PYTHONPATH`` and nothing of the parent's ``PYTHONPATH``, so that every worker imports its
own build only. It reads requests from stdin and writes one reply line per request; the
end of its stdin ends it.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path


def build_environment(build: str | Path, extra: Mapping[str, str] | None = None) -> dict:
    """The parent's environment with `build` (if any) as the only PYTHONPATH, and `extra`."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if str(build):
        env["PYTHONPATH"] = str(build)
    env.update(extra or {})
    return env


class BuildWorker:
    """``python ARGS...`` on `build`: requests by ``send``, replies by ``reply``, ``ask`` for
    both. With `ready`, waits for the worker's first line to be that word."""

    def __init__(
        self,
        build: str | Path,
        args: Sequence[str],
        env: Mapping[str, str] | None = None,
        ready: str | None = None,
    ) -> None:
        self.build = str(build)
        self.proc = subprocess.Popen(
            [sys.executable, *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=build_environment(build, env),
        )
        if ready is not None:
            line = self.reply()
            if line != ready:
                self.close()
                raise RuntimeError(f"worker on {self.build or 'the work tree'} said {line!r}")

    def send(self, line: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def reply(self) -> str:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            status = self.proc.wait()
            raise RuntimeError(f"worker on {self.build or 'the work tree'} exited ({status})")
        return line.strip()

    def ask(self, line: str) -> str:
        self.send(line)
        return self.reply()

    def close(self) -> int:
        """Ends the worker's input and waits for it to exit; returns its status."""
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            with contextlib.suppress(BrokenPipeError):
                self.proc.stdin.close()
        status = self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        return status

    def __enter__(self) -> BuildWorker:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


@contextlib.contextmanager
def build_workers(
    builds: Sequence[str | Path],
    args: Sequence[str],
    env: Mapping[str, str] | None = None,
    ready: str | None = None,
) -> Iterator[list[BuildWorker]]:
    """One BuildWorker per build, all running `args`; all closed when the block ends."""
    with contextlib.ExitStack() as stack:
        yield [
            stack.enter_context(BuildWorker(build, args, env=env, ready=ready)) for build in builds
        ]
