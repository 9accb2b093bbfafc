"""The build tool that makes the embedded UI table: a later folder's file replaces an earlier
one's at the same path, identical bytes are stored once, paths come out sorted."""

import os
import re
import subprocess
from pathlib import Path

from conftest import build_dir


def test_overlay_dedupe_and_order(tmp_path):
    tool = Path(os.environ.get("TAVIK_EMBED_UI", build_dir() / "tavik_embed_ui"))
    base, over = tmp_path / "base", tmp_path / "over"
    for folder, files in ((base, {"index.html": "base index", "en/chats.html": "base chats", "a.js": "same"}),
                          (over, {"en/chats.html": "test chats", "zh/chats.html": "test chats", "b.js": "same"})):
        for name, text in files.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text(text)
    out = tmp_path / "table.cpp"
    subprocess.run([str(tool), str(out), str(base), str(over)], check=True, capture_output=True, timeout=60)
    text = out.read_text()
    # "same" twice, "test chats" twice (the base's chats replaced), "base index": three blobs.
    assert "5 paths, 3 blobs" in text.splitlines()[0]
    entries = re.findall(r'\{"(/[^"]*)", (\d+)\}', text)
    assert [p for p, _ in entries] == ["/a.js", "/b.js", "/en/chats.html", "/index.html", "/zh/chats.html"]
    blob = dict(entries)
    assert blob["/a.js"] == blob["/b.js"]
    assert blob["/en/chats.html"] == blob["/zh/chats.html"] != blob["/index.html"]
    # Nothing changed: the output is not rewritten, so nothing is rebuilt.
    before = out.stat().st_mtime_ns
    subprocess.run([str(tool), str(out), str(base), str(over)], check=True, capture_output=True, timeout=60)
    assert out.stat().st_mtime_ns == before
