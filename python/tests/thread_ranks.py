"""Simulated processes for asymopt_dist: one thread per rank and a reducer
that sums the ranks' int64 buffers, as an MPI integer Allreduce would."""

import threading

import numpy as np


class ThreadRanks:
    def __init__(self, size):
        self.size = size
        self._barrier = threading.Barrier(size, timeout=30)
        self._slots = [None] * size
        self.calls = [0] * size

    def reducer(self, rank):
        def reduce(buf):
            assert buf.dtype == np.int64 and buf.flags.c_contiguous and buf.flags.writeable
            self.calls[rank] += 1
            self._slots[rank] = buf.copy()
            self._barrier.wait()
            total = np.sum(self._slots, axis=0, dtype=np.int64)
            self._barrier.wait()
            buf[:] = total

        return reduce

    def run(self, body):
        """body(rank, reduce) on every rank; returns the results by rank and
        re-raises the first exception of any rank."""
        results = [None] * self.size
        errors = []

        def work(rank):
            try:
                results[rank] = body(rank, self.reducer(rank))
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)
                self._barrier.abort()

        threads = [threading.Thread(target=work, args=(r,)) for r in range(self.size)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return results


def random_cuts(rng, n, parts):
    """parts + 1 boundaries cutting range(n) into consecutive slices, some
    possibly empty."""
    inner = sorted(int(rng.integers(0, n + 1)) for _ in range(parts - 1))
    return [0, *inner, n]
