"""Worker processes: blocks of input read on ``concurrent.futures.ProcessPoolExecutor``, their
results taken back in the order the blocks were given."""

from __future__ import annotations

import concurrent.futures
import contextlib
import multiprocessing
import os
import signal
import sys
from collections import deque
from collections.abc import Generator, Iterator
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Generic, TypeVar

from .records import Failure

K = TypeVar("K")
T = TypeVar("T")

# Blocks in flight per worker: one being read and two waiting, so that a worker does not idle
# while the parent waits on a slower one for the block before.
BLOCKS_IN_FLIGHT = 3

_HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM}

# What the worker process reads with, set once as it starts.
_state: Any = None


def _die_with_parent(parent: int) -> None:
    """Ask the kernel to kill this process when its parent dies (Linux), so that a worker never
    outlives the command, holding its output open; elsewhere a worker that finds its parent gone
    between tasks ends (multiprocessing's own pipes tell it too)."""
    if sys.platform.startswith("linux"):
        with contextlib.suppress(OSError, AttributeError):
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            pr_set_pdeathsig = 1
            libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    # The parent may have died before the request was in place.
    if os.getppid() != parent:
        os._exit(1)


def _start_worker(state: object, parent: int) -> None:
    global _state
    _die_with_parent(parent)
    # The parent answers Ctrl-C for the whole run and ends the workers itself. The worker was
    # started with both signals blocked (see _signals_held): a Ctrl-C that came in between is
    # dropped here, once ignoring it is in place.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD_SIGNALS)
    _state = state


def _run_task(task: tuple[Any, ...]) -> Any:
    return _state.read_block(*task)


@contextlib.contextmanager
def _signals_held() -> Generator[None, None, None]:
    """SIGINT and SIGTERM held back while workers start.

    A child inherits the blocked mask, so that a Ctrl-C while it starts cannot reach it before
    it ignores the signal (no KeyboardInterrupt traceback from a worker); the parent gets its
    own copy of the signal when the block is lifted.
    """
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class Workers(Generic[K, T]):
    """N processes reading tasks; results come back in the order the tasks were given.

    At most BLOCKS_IN_FLIGHT tasks per worker are in flight: submitting one more first takes the
    oldest result. A worker that dies is an error naming the task it held, not a hang.
    """

    def __init__(self, state: object, jobs: int) -> None:
        self.jobs = jobs
        self.in_flight: deque[tuple[K, str, concurrent.futures.Future[T]]] = deque()
        # Nothing buffered may be copied into a forked child, which flushes it on exit.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                with contextlib.suppress(OSError, ValueError):
                    stream.flush()
        self.executor = concurrent.futures.ProcessPoolExecutor(
            max_workers=jobs,
            mp_context=multiprocessing.get_context(),
            initializer=_start_worker,
            initargs=(state, os.getpid()),
        )
        with _signals_held():
            # Every worker starts now, while the signals are held.
            for future in [self.executor.submit(os.getpid) for _ in range(jobs)]:
                future.result()

    def submit(self, tag: K, task: tuple[Any, ...], where: str) -> list[tuple[K, T]]:
        """Give a task to the pool; return the results that had to be taken first. ``where``
        names what the task holds, for the message if its worker dies."""
        done: list[tuple[K, T]] = []
        while len(self.in_flight) >= BLOCKS_IN_FLIGHT * self.jobs:
            done.append(self._take())
        try:
            future = self.executor.submit(_run_task, task)
        except BrokenProcessPool:
            # A worker died holding a task still in flight, which _take names.
            while self.in_flight:
                self._take()
            raise Failure(f"a worker process ended unexpectedly before {where}") from None
        self.in_flight.append((tag, where, future))
        return done

    def drain(self) -> Iterator[tuple[K, T]]:
        while self.in_flight:
            yield self._take()

    def _take(self) -> tuple[K, T]:
        tag, where, future = self.in_flight.popleft()
        try:
            return tag, future.result()
        except BrokenProcessPool:
            # The pool does not say which of the tasks in flight the dead worker held.
            held = where if not self.in_flight else f"{where} to {self.in_flight[-1][1]}"
            raise Failure(
                f"a worker process ended unexpectedly while the workers read {held}"
            ) from None
        except Exception as exc:
            raise Failure(f"internal error in a worker process reading {where}: {exc!r}") from None

    def close(self) -> None:
        self.executor.shutdown(wait=True)

    def terminate(self) -> None:
        processes: dict[int, Any] = dict(getattr(self.executor, "_processes", None) or {})
        for process in processes.values():
            with contextlib.suppress(Exception):
                process.terminate()
        self.executor.shutdown(wait=False, cancel_futures=True)
        for process in processes.values():
            with contextlib.suppress(Exception):
                process.join()
