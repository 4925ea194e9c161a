"""Progress lines of a run, through the standard ``logging`` module.

Lines go to the logger ``asymopt_driver`` at level INFO. When a run asks for
them (``disp=True``) and logging is not configured at all, the run attaches a
plain handler on standard output for its own duration, so that the lines are
seen without any set-up; with logging configured, the application decides.
"""

from __future__ import annotations

import contextlib
import logging
import math
import sys
import threading
from collections.abc import Iterator

logger = logging.getLogger("asymopt_driver")

# The last column counts the subspace iterations of the dual solver so far that
# ended on their iteration limit (the core's " WARNING IN SUBROUTINE SUBSPA").
HEADER = (
    f"{'iter':>5} {'objective':>15} {'max viol':>10} {'KKT res':>10} "
    f"{'x change':>10} {'time [s]':>9} {'subspa':>6}"
)


def _short(value: float) -> str:
    return f"{'-':>10}" if math.isnan(value) else f"{value:10.3e}"


def line(
    nit: int, fun: float, maxcv: float, kkt: float, xchange: float, elapsed: float, hits: int
) -> str:
    """One row of the iteration log; NaN (not yet defined, at iteration 0) prints as '-'."""
    return (
        f"{nit:5d} {fun:15.8e} {maxcv:10.3e} {_short(kkt)} {_short(xchange)} {elapsed:9.2f}"
        f" {hits:6d}"
    )


class _Console:
    """The plain handler on standard output that runs attach while logging is not configured.

    Runs in several threads share one handler: the first run that needs it
    attaches it, the last one to finish removes it, so that no run loses its
    lines when another one ends first.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._handler: logging.Handler | None = None
        self._users = 0
        self._level = logging.NOTSET

    def acquire(self) -> bool:
        """Attach the handler (or count one more user of it); False when logging is configured."""
        with self._lock:
            if self._handler is None:
                if logger.hasHandlers():
                    return False
                handler = logging.StreamHandler(sys.stdout)
                handler.setFormatter(logging.Formatter("%(message)s"))
                self._level = logger.level
                logger.addHandler(handler)
                logger.setLevel(logging.INFO)
                self._handler = handler
            self._users += 1
            return True

    def release(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0 and self._handler is not None:
                logger.removeHandler(self._handler)
                logger.setLevel(self._level)
                self._handler = None


_console = _Console()


@contextlib.contextmanager
def visible(enabled: bool) -> Iterator[None]:
    """Make INFO lines of ``logger`` visible for the block if nothing else would show them."""
    if not enabled or not _console.acquire():
        yield
        return
    try:
        yield
    finally:
        _console.release()


class Reporter:
    """Writes the header and one line per iteration when enabled."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def header(self, text: str | None = None) -> None:
        if self.enabled:
            if text:
                logger.info(text)
            logger.info(HEADER)

    def row(
        self,
        nit: int,
        fun: float,
        maxcv: float,
        kkt: float,
        xchange: float,
        elapsed: float,
        hits: int,
    ) -> None:
        if self.enabled:
            logger.info(line(nit, fun, maxcv, kkt, xchange, elapsed, hits))

    def final(self, message: str) -> None:
        if self.enabled:
            logger.info(message)
