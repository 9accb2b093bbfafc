#!/usr/bin/env python3
"""Runs clang-tidy (the checks of the root .clang-tidy) over every translation unit of a build.

Usage: scripts/run_tidy.py BUILD_DIR [--jobs N | --cores-per-job N] [--shard K/N] [--clang-tidy PROGRAM]
                           [--cache DIR | --no-cache] [FILE...]

The units are those of BUILD_DIR/compile_commands.json (CMAKE_EXPORT_COMPILE_COMMANDS), the
unity units included: they include the sources of a folder, which clang-tidy then checks as it
checks headers (HeaderFilterRegex). The build's commands are g++'s; they are rewritten for
clang 16 into BUILD_DIR/tidy/compile_commands.json. FILE... limits the run to those units (a
path as the database names it, or a source that a unity unit includes). --shard K/N checks the
K-th of N shares of the units (1-based), each about as costly as the others: the tidy test runs
as N such shares side by side, so that its work spreads over the jobs ctest runs.

The findings of each unit are kept under ~/.cache/tavik-tidy by a digest of the preprocessed
unit, the checks and clang-tidy's version, as ccache keeps objects: a unit that did not change
is not checked again.

Prints each finding once (a header seen by many units is reported by the first) and exits 1 if
there is one, or if a unit does not compile for clang. clang-tidy 16, not 14: clang 14 cannot
instantiate libstdc++ 12's std::expected, whose special members are conditionally trivial.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What clang needs beside g++'s flags: libstdc++ 12 offers std::expected only at the C++20 concepts
# level, which clang 16 implements but does not advertise (as CMakeLists.txt does for the fuzzing
# build); g++-only warning options are ignored.
CLANG_EXTRA = ["-Wno-unknown-warning-option", "-Wno-builtin-macro-redefined", "-U__cpp_concepts",
               "-D__cpp_concepts=202002L"]

DIAGNOSTIC = re.compile(r"^(?P<file>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): "
                        r"(?P<text>.*?)(?: \[(?P<check>[^\]]+)\])?$")


def clang_arguments(entry):
    """The entry's compile command as clang 16 takes it."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = ["/usr/bin/clang++-16"]
    for a in args[1:]:
        if a.startswith(("-fsanitize", "-fno-sanitize")):
            continue  # no code is generated; the sanitizers change nothing clang-tidy looks at
        if a == "-std=c++23":
            a = "-std=c++2b"  # clang 16's name for it
        out.append(a)
    return out[:1] + CLANG_EXTRA + out[1:]


def units(build_dir, wanted):
    """The entries to check: our C++ sources and the unity units, each file once, nothing generated."""
    entries = json.loads((build_dir / "compile_commands.json").read_text())
    generated = build_dir / "generated"
    seen, chosen = set(), []
    for e in entries:
        path = Path(e["directory"], e["file"]).resolve()
        if path in seen or generated in path.parents or path.suffix != ".cpp":
            continue  # each file once; nothing generated; assembly is not C++
        if ROOT not in path.parents and build_dir not in path.parents:
            continue  # nothing of ours
        seen.add(path)
        chosen.append(dict(e, file=str(path), arguments=clang_arguments(e)))
    if wanted:
        wanted = {Path(w).resolve() for w in wanted}

        def includes_wanted(path):
            if path in wanted:
                return True
            if path.parent.name != "unity":
                return False
            text = path.read_text()
            return any(f'#include "{w.relative_to(ROOT / "src")}"' in text
                       for w in wanted if (ROOT / "src") in w.parents)

        chosen = [e for e in chosen if includes_wanted(Path(e["file"]))]
    return chosen


def header_bytes(build_dir):
    """Object file -> the bytes of every file its compile read, from Ninja's record of the
    compiler's dependencies; empty when the build is not Ninja's or not built yet."""
    try:
        out = subprocess.run(["ninja", "-C", str(build_dir), "-t", "deps"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
    except OSError:
        return {}
    sizes, totals, current = {}, {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0]
            totals[current] = 0
        elif line.strip() and current is not None:
            path = line.strip()
            if path not in sizes:
                try:
                    sizes[path] = (build_dir / path).stat().st_size
                except OSError:
                    sizes[path] = 0
            totals[current] += sizes[path]
    return totals


def shard(chosen, spec, build_dir):
    """The K-th of N shares of the units ("K/N"), of about the same cost each: the units are dealt
    out costliest first, each to the share with the least so far. A unit costs clang-tidy about
    what its compile reads (every header, Asio's and Beast's most of all), as Ninja recorded it
    for the build's compile; a unit without that record counts as a middling one."""
    index, count = (int(part) for part in spec.split("/"))
    if not 1 <= index <= count:
        raise SystemExit(f"--shard {spec}: K must be within 1..N")
    read = header_bytes(build_dir)

    def object_of(entry):
        args = entry["arguments"]
        return args[args.index("-o") + 1] if "-o" in args else None

    known = sorted(read.values())
    middling = known[len(known) // 2] if known else 1
    costs = {e["file"]: read.get(object_of(e), middling) or middling for e in chosen}

    loads = [0] * count
    mine = []
    for entry in sorted(chosen, key=lambda e: (-costs[e["file"]], e["file"])):
        least = loads.index(min(loads))
        loads[least] += costs[entry["file"]]
        if least == index - 1:
            mine.append(entry)
    return mine


def cache_key(clang_tidy, entry):
    """A digest of everything a unit's findings depend on: the checks, clang-tidy's version and
    the unit as the preprocessor hands it to clang (every header it includes), with the
    checkout's own path taken out so that clones of one tree share their results. None when the
    unit does not preprocess (clang-tidy then reports why)."""
    args, skip = [], False
    for a in entry["arguments"]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD"):
            args.append(a)
    proc = subprocess.run(args + ["-E", "-o", "-"], cwd=entry["directory"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        return None
    digest = hashlib.sha256()
    for part in (subprocess.run([clang_tidy, "--version"], stdout=subprocess.PIPE).stdout,
                 (ROOT / ".clang-tidy").read_bytes(), proc.stdout.replace(bytes(ROOT), b"")):
        digest.update(hashlib.sha256(part).digest())
    return digest.hexdigest()


def run_one(clang_tidy, database_dir, cache_dir, entry):
    """(file, exit code, output, seconds); a unit whose digest was checked before, by this tree
    or a clone of it, is answered from the cache."""
    started = time.monotonic()
    key = cache_key(clang_tidy, entry) if cache_dir else None
    cached = cache_dir / key if key else None
    if cached and cached.exists():
        code, _, output = cached.read_text().partition("\n")
        return entry["file"], int(code), output.replace("{ROOT}", str(ROOT)), time.monotonic() - started
    proc = subprocess.run([clang_tidy, "--quiet", f"--config-file={ROOT / '.clang-tidy'}",
                           "-p", str(database_dir), entry["file"]],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if cached:
        cached.parent.mkdir(parents=True, exist_ok=True)
        temp = cached.with_name(cached.name + f".{os.getpid()}.tmp")
        temp.write_text(f"{proc.returncode}\n" + proc.stdout.replace(str(ROOT), "{ROOT}"))
        temp.replace(cached)
    return entry["file"], proc.returncode, proc.stdout, time.monotonic() - started


def findings_of(output):
    """(key, text) per diagnostic: its first line and the source lines clang-tidy shows with it."""
    found, current = [], None
    for line in output.splitlines():
        m = DIAGNOSTIC.match(line)
        if m:
            current = [line]
            found.append(((m["file"], int(m["line"]), int(m["col"]), m["check"] or m["kind"]), current))
        elif current is not None and not line.startswith(("Suppressed ", "Use -header-filter")) \
                and not re.match(r"^\d+ (warnings?|errors?)( and \d+ errors?)? generated\.$", line):
            current.append(line)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("files", nargs="*")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))  # the cores we may use
    parser.add_argument("--cores-per-job", type=int,
                        help="instead of --jobs: one clang-tidy per this many of the processors we may use (at least one)")
    parser.add_argument("--shard", help="K/N: check only the K-th of N shares of the units")
    parser.add_argument("--clang-tidy", default=shutil.which("clang-tidy-16") or "clang-tidy-16")
    default_cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "tavik-tidy"
    parser.add_argument("--cache", type=Path, default=default_cache,
                        help="where the findings of each unit are kept by digest (default: %(default)s)")
    parser.add_argument("--no-cache", action="store_true", help="check every unit again")
    args = parser.parse_args()
    if args.cores_per_job:
        args.jobs = max(1, len(os.sched_getaffinity(0)) // args.cores_per_job)

    if not shutil.which(args.clang_tidy):
        print(f"{args.clang_tidy} not found (scripts/install-deps.sh installs clang-tidy-16)", file=sys.stderr)
        return 1
    build_dir = args.build_dir.resolve()
    if not (build_dir / "compile_commands.json").exists():
        print(f"no {build_dir / 'compile_commands.json'}: configure the build first", file=sys.stderr)
        return 1
    chosen = units(build_dir, args.files)
    if not chosen:
        print("no translation unit to check", file=sys.stderr)
        return 1
    # Every share writes the same database (all the units), each through a file of its own.
    database_dir = build_dir / "tidy"
    database_dir.mkdir(exist_ok=True)
    written = database_dir / f"compile_commands.json.{os.getpid()}.tmp"
    written.write_text(json.dumps(chosen, indent=1))
    written.replace(database_dir / "compile_commands.json")
    if args.shard:
        chosen = shard(chosen, args.shard, build_dir)
        if not chosen:
            print(f"shard {args.shard}: no unit", file=sys.stderr)
            return 0

    cache_dir = None if args.no_cache else args.cache.resolve()
    started = time.monotonic()
    reported, failed, slowest = {}, [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for file, code, output, seconds in pool.map(lambda e: run_one(args.clang_tidy, database_dir, cache_dir, e), chosen):
            slowest.append((seconds, file))
            found = findings_of(output)
            for key, text in found:
                reported.setdefault(key, text)
            if code != 0 and not found:
                failed.append((file, output))

    for key in sorted(reported):
        print("\n".join(reported[key]))
    for file, output in failed:
        print(f"clang-tidy failed on {file}:\n{output}")
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    slowest.sort(reverse=True)
    print(f"{len(chosen)} units, {len(reported)} findings, {time.monotonic() - started:.0f} s, "
          f"{usage.ru_utime + usage.ru_stime:.0f} CPU-s; slowest: "
          + ", ".join(f"{Path(f).name} {s:.0f} s" for s, f in slowest[:3]), file=sys.stderr)
    return 1 if reported or failed else 0


if __name__ == "__main__":
    sys.exit(main())
