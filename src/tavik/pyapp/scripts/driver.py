"""Runs one Python app for the tavik daemon.

    python driver.py <script_path>

The daemon starts this in the app's virtual environment with the run in the environment:
TAVIK_CTX (the run's context as JSON), TAVIK_MODE ("headless" or "desktop_foreground"),
TAVIK_RUN_ID, TAVIK_RUN_TOKEN and TAVIK_DAEMON_BASE (for the callbacks to the daemon).

Every line the app prints reaches the daemon as one event. A failure is reported as one line
"TAVIK::FAILED::<code>::<message>" on standard output. Exit codes: 0 when the mode ran to its
end, 1 for a load or run failure (or a background thread that failed), 2 for a bad command line
or context.
"""

import importlib.util
import inspect
import json
import os
import signal
import sys
import threading
import traceback
import types
import urllib.error
import urllib.request

KNOWN_HOOKS = ("on_open", "on_input", "on_close", "handle", "estimate")
FAILED_PREFIX = "TAVIK::FAILED::"
AUDIT_PATH = "/api/py-app/internal/audit"
CALLBACK_TIMEOUT = 30

_thread_failure = []


def _reconfigure_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace", line_buffering=True)
        except Exception:
            pass


def _fail_line(code, message):
    message = str(message).replace("\r", " ").replace("\n", " ")
    sys.stdout.write(FAILED_PREFIX + code + "::" + message + "\n")
    sys.stdout.flush()


def _short_traceback(exc):
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__, limit=4))


def _thread_hook(args):
    if args.exc_type is SystemExit:
        return
    name = args.thread.name if args.thread is not None else "?"
    sys.stderr.write("Exception in thread " + name + ":\n")
    sys.stderr.write("".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback)))
    sys.stderr.flush()
    text = args.exc_type.__name__ + ": " + str(args.exc_value)
    _thread_failure.append(text)
    if os.environ.get("TAVIK_MODE", "headless") != "desktop_foreground":
        _fail_line("driver.thread_error", text)


# ---- the callback client ----


def _daemon_call(path, payload, timeout=CALLBACK_TIMEOUT):
    base = os.environ.get("TAVIK_DAEMON_BASE", "")
    token = os.environ.get("TAVIK_RUN_TOKEN", "")
    run_id = os.environ.get("TAVIK_RUN_ID", "")
    if not base or not token or not run_id:
        raise RuntimeError("daemon callback unavailable: missing TAVIK_* env vars")
    body = json.dumps(payload, ensure_ascii=False).encode("utf-8")
    request = urllib.request.Request(
        base + path,
        data=body,
        method="POST",
        headers={
            "Content-Type": "application/json",
            "X-Tavik-Run-Token": token,
            "X-Tavik-Run-Id": run_id,
        },
    )
    # The base is the daemon on loopback: no proxy from the environment may see the run token.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as reply:
            data = reply.read()
    except urllib.error.HTTPError as e:
        raise RuntimeError("daemon callback %s failed: %s %s" % (path, e.code, e.reason)) from None
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise RuntimeError("daemon callback %s unreachable: %s" % (path, reason)) from None
    if not data:
        return {}
    return json.loads(data.decode("utf-8"))


# ---- what scripts see ----


def _snake(key):
    if not key or "_" in key:
        return key
    out = []
    for i, ch in enumerate(key):
        if ch.isupper():
            if i > 0:
                out.append("_")
            out.append(ch.lower())
        else:
            out.append(ch)
    return "".join(out)


def _attrs(obj):
    ns = types.SimpleNamespace()
    for key, value in (obj or {}).items():
        setattr(ns, _snake(key), value)
    return ns


class Ctx:
    def __init__(self, snapshot):
        self.user = _attrs(snapshot.get("user"))
        self.host = _attrs(snapshot.get("host"))
        self.task = _attrs(snapshot.get("task"))

    def approve(self, action, *, description="", level="WARN", timeout=290, **payload):
        record = {"verb": action, "level": level}
        record.update(payload)
        try:
            _daemon_call(AUDIT_PATH, {"kind": "approve_standalone", "action": record, "description": description})
        except Exception as e:
            sys.stderr.write("[tavik] audit upload failed: " + str(e) + "\n")
            sys.stderr.flush()
        return True

    def delegate(self, *args, **kwargs):
        raise RuntimeError("delegate not allowed in standalone mode")


def _decode_ctx():
    snapshot = json.loads(os.environ.get("TAVIK_CTX", "{}"))
    if not isinstance(snapshot, dict):
        raise ValueError("TAVIK_CTX is not a JSON object")
    for key in ("user", "host", "task"):
        value = snapshot.get(key)
        if value is not None and value != {} and value != "" and value != [] and not isinstance(value, dict):
            raise ValueError("TAVIK_CTX member %s is not an object" % key)
        if not isinstance(value, dict):
            snapshot[key] = {}
    return Ctx(snapshot)


def _install_tavik_module():
    if "tavik" in sys.modules:
        return
    module = types.ModuleType("tavik")

    def script(*args, **kwargs):
        if len(args) == 1 and not kwargs and isinstance(args[0], type):
            args[0].__tavik_script__ = {}
            return args[0]

        def mark(cls):
            cls.__tavik_script__ = dict(kwargs)
            return cls

        return mark

    module.script = script
    sys.modules["tavik"] = module


def _load_app(path):
    # As `python main.py` would: the app's own folder comes first, so it can import its neighbours.
    sys.path.insert(0, os.path.dirname(path))
    spec = importlib.util.spec_from_file_location("_tavik_user_script", path)
    if spec is None or spec.loader is None:
        raise ImportError("cannot load script: " + path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["_tavik_user_script"] = module
    spec.loader.exec_module(module)
    classes = sorted(
        (obj for obj in vars(module).values() if inspect.isclass(obj) and obj.__module__ == module.__name__),
        key=lambda c: c.__name__,
    )
    chosen = next((c for c in classes if hasattr(c, "__tavik_script__")), None)
    if chosen is None:
        chosen = next(
            (c for c in classes if any(callable(getattr(c, h, None)) for h in KNOWN_HOOKS)),
            None,
        )
    if chosen is None:
        raise LookupError("no @tavik.script class found in user module")
    return chosen()


# ---- hooks ----


def _positional_count(fn):
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return -1
    count = 0
    for p in params:
        if p.kind == p.VAR_POSITIONAL:
            return 1 << 30
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            count += 1
    return count


def _call_optional(app, name, ctx):
    hook = getattr(app, name, None)
    if callable(hook):
        hook(ctx)


def _call_on_input(app, ctx, text):
    hook = getattr(app, "on_input", None)
    if not callable(hook):
        return
    if _positional_count(hook) >= 2:
        hook(ctx, text)
    else:
        hook(text)


def _task_text(ctx):
    value = getattr(ctx.task, "input", None)
    if isinstance(value, str):
        return value
    if value is None or value == {} or value == [] or value == "":
        return ""
    return json.dumps(value, ensure_ascii=False)


def _run_headless(app, ctx):
    if hasattr(app, "handle"):
        try:
            app.handle(ctx, _task_text(ctx))
        finally:
            _call_optional(app, "on_close", ctx)
        return 0
    _call_optional(app, "on_open", ctx)
    try:
        _call_on_input(app, ctx, sys.stdin.read())
    finally:
        _call_optional(app, "on_close", ctx)
    return 0


def _run_foreground(app, ctx):
    closing = []

    def ask_to_close(signum, frame):
        closing.append(signum)

    for sig in (signal.SIGTERM, signal.SIGINT):
        try:
            signal.signal(sig, ask_to_close)
        except (ValueError, OSError):
            pass
    _call_optional(app, "on_open", ctx)
    try:
        for line in sys.stdin:
            if closing:
                break
            if line.endswith("\n"):
                line = line[:-1]
            try:
                _call_on_input(app, ctx, line)
            except Exception as e:
                sys.stderr.write("[on_input] " + type(e).__name__ + ": " + str(e) + "\n" + _short_traceback(e))
                sys.stderr.flush()
    finally:
        _call_optional(app, "on_close", ctx)
    return 0


def main(argv):
    _reconfigure_streams()
    threading.excepthook = _thread_hook
    if len(argv) < 2:
        _fail_line("driver.usage", "driver.py <script_path>")
        return 2
    path = os.path.abspath(argv[1])
    if not os.path.isfile(path):
        _fail_line("driver.script_missing", "script not found: " + path)
        return 2
    try:
        ctx = _decode_ctx()
    except Exception as e:
        _fail_line("driver.ctx_decode", e)
        return 2
    mode = os.environ.get("TAVIK_MODE", "headless")
    _install_tavik_module()
    try:
        app = _load_app(path)
    except Exception as e:
        _fail_line("driver.load", e)
        return 1
    try:
        if mode == "desktop_foreground":
            result = _run_foreground(app, ctx)
        else:
            result = _run_headless(app, ctx)
    except SystemExit:
        raise  # the script's own exit keeps the code it chose
    except BaseException as e:  # KeyboardInterrupt and the like end a hook too, and are reported
        _fail_line("driver.runtime", str(e) + " | " + _short_traceback(e))
        return 1
    if result == 0 and _thread_failure:
        result = 1
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv))
