#!/usr/bin/env python3
"""Compiles every translation unit of a build once more, without the compiler cache, under
`/usr/bin/time -v`, and prints each one's peak memory and time, the largest first: the figures the
compile job pool (cmake/job_pools.cmake) and the splitting of heavy units go by.

Usage: scripts/compile_costs.py [BUILD_DIR] [--jobs N] [--match REGEX] [--limit-mb MB] [--limit-s S]

BUILD_DIR defaults to build/dev; its compile_commands.json names the units. The objects go to a
temporary folder, so the build tree stays as it is. --match keeps the units whose path matches.
Units above --limit-mb of peak memory (default 1536) or --limit-s CPU seconds (default 60) are
marked, and the exit status is 1 when there is one. CPU seconds rather than wall-clock ones: beside
other work the wall clock says more about the machine than about the unit.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def compiler_command(entry: dict, scratch: Path, index: int) -> list[str]:
    """The entry's command without the compiler-cache launcher, writing into `scratch`."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # CMAKE_CXX_COMPILER_LAUNCHER: `cmake -E env VAR=... ccache g++ ...`.
    if Path(args[0]).name == "cmake" and args[1:3] == ["-E", "env"]:
        args = args[3:]
        while args and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", args[0]):
            args = args[1:]
    if args and Path(args[0]).name == "ccache":
        args = args[1:]
    out, skip = [], None
    for a in args:
        if skip:
            out.append(str(scratch / f"{index}{skip}"))
            skip = None
        elif a in ("-o", "-MF"):
            out.append(a)
            skip = ".o" if a == "-o" else ".d"
        else:
            out.append(a)
    return out


def measure(entry: dict, scratch: Path, index: int) -> dict:
    report = scratch / f"{index}.time"
    command = ["/usr/bin/time", "-v", "-o", str(report)] + compiler_command(entry, scratch, index)
    proc = subprocess.run(command, cwd=entry["directory"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    text = report.read_text()

    def field(name: str) -> str:
        m = re.search(rf"^\s*{re.escape(name)}: (.+)$", text, re.M)
        return m.group(1) if m else "0"
    elapsed = field("Elapsed (wall clock) time (h:mm:ss or m:ss)")
    wall = 0.0
    for part in elapsed.split(":"):
        wall = wall * 60 + float(part)
    return {"file": entry["file"], "code": proc.returncode, "errors": proc.stderr,
            "peak_mb": int(field("Maximum resident set size (kbytes)")) / 1024,
            "cpu_s": float(field("User time (seconds)")) + float(field("System time (seconds)")), "wall_s": wall}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", type=Path, default=ROOT / "build" / "dev")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--match", default="")
    parser.add_argument("--limit-mb", type=float, default=1536)
    parser.add_argument("--limit-s", type=float, default=60)
    args = parser.parse_args()

    entries = json.loads((args.build_dir / "compile_commands.json").read_text())
    entries = [e for e in entries if re.search(args.match, e["file"]) and not e["file"].endswith(".S")]
    if not entries:
        print("no unit matches", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="compile-costs-") as scratch:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda p: measure(p[1], Path(scratch), p[0]), enumerate(entries)))
    results.sort(key=lambda r: r["peak_mb"], reverse=True)
    over = 0
    print(f"{'peak MB':>8} {'CPU s':>7} {'wall s':>7}  unit")
    for r in results:
        mark = ""
        if r["peak_mb"] > args.limit_mb or r["cpu_s"] > args.limit_s:
            mark, over = "  <-- over", over + 1
        if r["code"] != 0:
            mark += f"  (failed: {r['errors'].strip().splitlines()[-1] if r['errors'].strip() else r['code']})"
        name = os.path.relpath(r["file"], args.build_dir) if r["file"].startswith(str(args.build_dir)) else \
            os.path.relpath(r["file"], ROOT)
        print(f"{r['peak_mb']:8.0f} {r['cpu_s']:7.1f} {r['wall_s']:7.1f}  {name}{mark}")
    total = sum(r["cpu_s"] for r in results)
    print(f"{len(results)} units, {total:.0f} CPU-s in all, {over} over {args.limit_mb:.0f} MB or {args.limit_s:.0f} s")
    return 1 if over or any(r["code"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
