"""The server-sent events of a chat reply, as the fake cloud streams them."""

from __future__ import annotations

import json


def ev(name: str, data) -> str:
    """One event; a value that is not text is sent as its compact JSON."""
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"), ensure_ascii=False)
    return f"event: {name}\ndata: {text}\n\n"


def streaming(text: str) -> str:
    return ev("STREAMING", {"id": 1, "text": text})
