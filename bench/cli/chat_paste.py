#!/usr/bin/python3
"""How long `tavik chat` takes to turn a typed line or a large paste into a turn.

One fake cloud on 127.0.0.1:18931 answers every turn with a one-piece reply; one daemon relays it.
`tavik chat` runs with standard input and standard error on a pseudo-terminal (standard output on
a pipe). Each figure is the time from writing the bytes to the terminal to the fake cloud's receipt
of the turn (the head of POST /kelm/user/chat/message), measured over ROUNDS rounds:
  line        "hi" and Enter                                     (the reference)
  bracketed   a LINES-line paste of 60-character lines between the paste markers, then Enter
  unmarked    the same lines without markers, each ended by Enter, in one write
The paste figures are given minus the line's, which is the work of reading the paste itself
(goal: under 100 ms). A second client with standard input on a pipe sends the same line: the
difference between the terminal's and the pipe's line is what the short drain after a line on a
terminal costs (about 20 ms). For scale, the same unmarked paste is also timed into `head -n LINES`
on the same kind of terminal: what the terminal itself (line discipline and echo) costs.

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cli/chat_paste.py [LINES] [ROUNDS]'

Defaults: 5000 lines, 5 rounds.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from signed_in import base_env, signed_in_home, start_daemon, tavik_path  # noqa: E402

from fakes.fake_cloud import FakeCloud  # noqa: E402
from pty_run import PtyRun  # noqa: E402

MESSAGE = "/kelm/user/chat/message"
DETAIL = "/kelm/user/chat/branch/detail"
PROMPT = b"\r\033[K> "
REPLY = 'event: STREAMING\ndata: {"id":1,"text":"ok\\n"}\n\n'


class Turns:
    """Waits for the fake's next turn and tells when its head arrived."""

    def __init__(self, cloud: FakeCloud):
        self.cloud = cloud
        self.seen = 0

    def next(self, timeout: float = 60) -> tuple[float, str]:
        deadline = time.monotonic() + timeout
        while True:
            turns = self.cloud.requests_to(MESSAGE)
            if len(turns) > self.seen and turns[self.seen].body is not None:
                turn = turns[self.seen]
                self.seen += 1
                return turn.at, json.loads(turn.body)["content"]
            if time.monotonic() > deadline:
                raise AssertionError("no turn reached the fake cloud")
            time.sleep(0.0005)


def on_terminal(run: PtyRun, turns: Turns, data: bytes, expected: str) -> float:
    """Writes `data` from a thread (the terminal echoes while it reads) and times the turn."""
    start = time.monotonic()
    writer = threading.Thread(target=run.send, args=(data,))
    writer.start()
    while len(turns.cloud.requests_to(MESSAGE)) <= turns.seen:
        run._pump(0.001)
    writer.join()
    at, content = turns.next()
    assert content == expected, (len(content), len(expected))
    run.expect(PROMPT, timeout=60)
    run.pty_bytes = b""
    return at - start


def on_pipe(proc: subprocess.Popen, turns: Turns) -> float:
    start = time.monotonic()
    proc.stdin.write(b"hi\n")
    proc.stdin.flush()
    at, content = turns.next()
    assert content == "hi"
    return at - start


def terminal_alone(data: bytes, lines: int) -> float:
    run = PtyRun(["sh", "-c", f"head -n {lines} >/dev/null; echo done"], {"PATH": "/usr/bin:/bin"})
    time.sleep(0.2)
    start = time.monotonic()
    writer = threading.Thread(target=run.send, args=(data,))
    writer.start()
    run.expect(b"done", timeout=60, on_stdout=True)
    secs = time.monotonic() - start
    writer.join()
    run.wait(10)
    return secs


def main() -> int:
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    paste_lines = [f"{i:05d} " + "x" * 54 for i in range(lines)]
    text = "\n".join(paste_lines)
    bracketed = b"\033[200~" + "\r".join(paste_lines).encode() + b"\033[201~\r"
    unmarked = "".join(line + "\r" for line in paste_lines).encode()
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = signed_in_home(tmp)
        d = start_daemon(home)
        try:
            cloud.reply("GET", DETAIL, data={"id": 0})
            cloud.stream("POST", MESSAGE, [REPLY])
            turns = Turns(cloud)
            argv = [str(tavik_path()), "--log-level", "warn", "chat"]
            run = PtyRun(argv, base_env(home), cwd=tmp)
            run.expect(PROMPT)
            figures: dict[str, list[float]] = {"line": [], "bracketed": [], "unmarked": [], "piped": []}
            for _ in range(rounds):
                figures["line"].append(on_terminal(run, turns, b"hi\r", "hi"))
                figures["bracketed"].append(on_terminal(run, turns, bracketed, text))
                figures["unmarked"].append(on_terminal(run, turns, unmarked, text))
            run.send(b"\x04")
            run.wait(60)
            piped = subprocess.Popen(argv, env=base_env(home), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=tmp)
            time.sleep(1)  # past the start-up, which is not what this measures
            for _ in range(rounds):
                figures["piped"].append(on_pipe(piped, turns))
                time.sleep(0.2)  # the reply is drawn before the next line is read
            piped.stdin.close()
            piped.wait(60)
        finally:
            d.stop()
    figures["terminal"] = [terminal_alone(unmarked, lines) for _ in range(rounds)]
    ms = {k: statistics.median(v) * 1000 for k, v in figures.items()}
    print(f"{lines} lines of 60 characters, {rounds} rounds, medians (time from the write to the fake's receipt):")
    print(f"  line on a terminal {ms['line']:.1f} ms, on a pipe {ms['piped']:.1f} ms, "
          f"difference {ms['line'] - ms['piped']:.1f} ms (the drain: about 20 ms)")
    print(f"  bracketed paste {ms['bracketed']:.1f} ms, minus the line: {ms['bracketed'] - ms['line']:.1f} ms "
          f"(goal < 100 ms)")
    print(f"  unmarked paste  {ms['unmarked']:.1f} ms, minus the line: {ms['unmarked'] - ms['line']:.1f} ms "
          f"(goal < 100 ms)")
    print(f"  the same paste into head -n {lines}: {ms['terminal']:.1f} ms (the terminal's own share)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
