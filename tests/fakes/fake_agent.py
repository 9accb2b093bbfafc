#!/usr/bin/python3
"""A stand-in for the outside coding agents (linked as `codex`, `claude` and `qoder`).

Every run writes a journal, `<pid>.json` in the directory that FAKE_AGENT_JOURNAL names: argv,
pid, pgid, sid, what fds 0-2 point at, the environment, and whether stdin was at its end.

`codex --full-auto` alone forks a sleeping grandchild (its pid is journalled too) and idles until
it is killed. Otherwise the last argument is the prompt; a prompt that is a JSON object scripts
the run, anything else just ends with status 0:

    {"steps": [{"out": "one\\r\\n"},        # text to stdout (UTF-8)
               {"hex": "c3"},              # raw bytes to stdout
               {"pause": 0.2},             # seconds
               {"err": 1000000},           # that many bytes to stderr
               {"lines": 20000, "size": 1024}],  # numbered lines of that many bytes
     "exit": 2,                            # status (default 0)
     "kill": 9}                            # or end by this signal
"""

import json
import os
import select
import signal
import sys
import time


def stdin_at_eof() -> bool:
    ready, _, _ = select.select([0], [], [], 1.0)
    if not ready:
        return False
    try:
        return os.read(0, 1) == b""
    except OSError:
        return False


def fd_target(fd: int) -> str:
    try:
        return os.readlink(f"/proc/self/fd/{fd}")
    except OSError as e:
        return f"error: {e.strerror}"


def journal(extra: dict) -> None:
    folder = os.environ.get("FAKE_AGENT_JOURNAL")
    if not folder:
        return
    record = {
        "program": os.path.basename(sys.argv[0]),
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "fds": [fd_target(fd) for fd in range(3)],
        "env": dict(os.environ),
        "stdin_eof": stdin_at_eof(),
        **extra,
    }
    tmp = os.path.join(folder, f".{os.getpid()}.tmp")
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.rename(tmp, os.path.join(folder, f"{os.getpid()}.json"))


def write(fd: int, data: bytes) -> None:
    while data:
        n = os.write(fd, data)
        data = data[n:]


def main() -> int:
    args = sys.argv[1:]
    if os.path.basename(sys.argv[0]) == "codex" and args == ["--full-auto"]:
        child = os.fork()
        if child == 0:
            time.sleep(600)
            os._exit(0)
        journal({"grandchild": child})
        while True:
            time.sleep(60)
    journal({})
    try:
        script = json.loads(args[-1]) if args else None
    except ValueError:
        script = None
    if not isinstance(script, dict):
        return 0
    for step in script.get("steps", []):
        if "out" in step:
            write(1, step["out"].encode())
        if "hex" in step:
            write(1, bytes.fromhex(step["hex"]))
        if "pause" in step:
            time.sleep(step["pause"])
        if "err" in step:
            write(2, b"e" * step["err"])
        if "lines" in step:
            size = step.get("size", 16)
            for i in range(step["lines"]):
                head = f"{i:08d}"
                write(1, (head + "x" * max(0, size - len(head))).encode() + b"\n")
    if "kill" in script:
        os.kill(os.getpid(), script["kill"])
        time.sleep(10)
    return int(script.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
