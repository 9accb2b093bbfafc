"""A process that ends right after its runtime started must end cleanly every time: whatever the
silent update check left running may not outlive the runtime it refers to."""

from __future__ import annotations

import os
import re
import signal
import subprocess
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

from conftest import base_env, tavik_path

RUNS = 500
EXPECTED = (1, "Error: invalid lang 'xx', supported: en, zh\n")
# The command's own log events (on stderr, at the dev build's debug level) are not its outcome.
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\S+ +(TRACE|DEBUG|INFO|WARN|ERROR) \S+: .*\n", re.MULTILINE)


def describe(outcome: tuple[int, str]) -> str:
    status, stderr = outcome
    how = f"killed by {signal.Signals(-status).name}" if status < 0 else f"status {status}"
    # The first line that is not the expected text, e.g. the sanitizer's "ERROR: ..." line.
    extra = [line for line in stderr.replace(EXPECTED[1], "", 1).splitlines() if line.strip("= ")]
    first = next((line for line in extra if "ERROR" in line), extra[0] if extra else "")
    return f"{how}: {first[:120]}"


def test_a_command_that_fails_at_once_never_dies_at_exit(home):
    # `config set-lang xx` runs the update check first (nothing answers on the download site's
    # port, so the check fails at once), then refuses its argument: the runtime is torn down
    # moments after the check ended, where work the check left behind would strike.
    args = [str(tavik_path()), "config", "set-lang", "xx"]
    env = base_env(home)

    def run_once(_: int) -> tuple[int, str]:
        r = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=60)
        return r.returncode, LOG_LINE.sub("", r.stderr)

    # In parallel: the runs are independent (the check fails, so no cache is written), and a
    # busy machine widens the window for a late thread rather than closing it.
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        outcomes = Counter(pool.map(run_once, range(RUNS)))

    wrong = {describe(o): n for o, n in outcomes.items() if o != EXPECTED}
    assert not wrong, f"{sum(wrong.values())} of {RUNS} runs went wrong: {wrong}"
    assert not (home / ".tavik" / "config.toml").exists()
