"""Splits one test file's cases over several runs: ctest starts a long file as shards that run side
by side, each in namespaces of its own. TAVIK_TEST_SHARD="K/N" keeps every N-th case from the K-th
(1-based), in collection order; unset, every case runs."""

from __future__ import annotations

import os


def keep_shard(config, items: list) -> None:
    """From `pytest_collection_modifyitems`: deselects the cases of the other shards."""
    spec = os.environ.get("TAVIK_TEST_SHARD")
    if not spec:
        return
    index, count = (int(part) for part in spec.split("/"))
    if not 1 <= index <= count:
        raise ValueError(f"TAVIK_TEST_SHARD={spec!r}: K must be within 1..N")
    kept = [item for i, item in enumerate(items) if i % count == index - 1]
    dropped = [item for i, item in enumerate(items) if i % count != index - 1]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = kept
