"""The headers of a request that the daemon chose, as a fake journaled them."""

from __future__ import annotations


def own_headers(sent) -> list[str]:
    """Their names in sent order, without the HTTP library's framing."""
    return [k for k, _ in sent.headers if k.lower() not in ("host", "content-length")]
