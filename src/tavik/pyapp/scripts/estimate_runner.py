"""Scores one free-text request for one Python app, for the tavik daemon's intent routing.

    python estimate_runner.py <script> <input> [--manifest <base64_json>]

Prints one JSON line {"score": <0..1>} and exits 0. The app's own `estimate` hook decides when
it has one; otherwise (or when the hook gives nothing usable) the default estimate matches the
request against the manifest's name and triggers. Without a manifest a script that cannot be
loaded gives {"score": 0.0, "error": ...} and exit code 1; a bad command line exit code 2.
"""

import base64
import binascii
import difflib
import importlib.util
import inspect
import json
import os
import sys
import types

KNOWN_HOOKS = ("on_open", "on_input", "on_close", "handle", "estimate")
USAGE = "usage: estimate_runner.py <script> <input> [--manifest <base64>]"


def _reconfigure_streams():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace", line_buffering=True)
        except Exception:
            pass


def _emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _ratio(a, b):
    return difflib.SequenceMatcher(None, a, b).ratio()


def default_estimate(text, manifest):
    request = text.lower()
    name = str(manifest.get("name") or "").lower()
    triggers = manifest.get("triggers") or []
    score = 0.0
    if name:
        if name in request:
            score = 0.85
        else:
            r = _ratio(request, name)
            if r > 0.4:
                score = r * 0.7
    best = 0.0
    for trigger in triggers:
        t = str(trigger).lower()
        if not t:
            continue
        if t in request or request in t:
            best = max(best, 0.85)
        else:
            r = _ratio(request, t)
            if r > 0.4:
                best = max(best, r * 0.65)
    score = max(score, best)
    return min(score, 1.0)


def _decode_manifest(args):
    if "--manifest" not in args:
        return None
    i = args.index("--manifest")
    if i + 1 >= len(args):
        return None
    try:
        raw = base64.b64decode(args[i + 1], validate=True)
        value = json.loads(raw.decode("utf-8"))
    except (binascii.Error, ValueError, UnicodeDecodeError):
        return None
    return value if isinstance(value, dict) else None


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


def _load_instance(path):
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
        chosen = next((c for c in classes if any(callable(getattr(c, h, None)) for h in KNOWN_HOOKS)), None)
    if chosen is None:
        raise LookupError("no @tavik.script class found")
    return chosen()


def _positional_count(fn):
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return -1
    count = 0
    for p in params:
        if p.kind == p.VAR_POSITIONAL:
            return max(count, 99)
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            count += 1
    return count


class _EstimateCtx:
    def __init__(self):
        self.user = types.SimpleNamespace(locale="", preferences={})
        self.host = types.SimpleNamespace(kind="headless", has_gui=False)
        self.task = None

    def approve(self, *args, **kwargs):
        raise RuntimeError("ctx.approve is not available during estimate")

    def delegate(self, *args, **kwargs):
        raise RuntimeError("ctx.delegate is not available during estimate")


def _hook_score(instance, text):
    hook = getattr(instance, "estimate", None)
    if not callable(hook):
        return None
    try:
        if _positional_count(hook) >= 2:
            result = hook(_EstimateCtx(), text)
        else:
            result = hook(text)
    except Exception as e:
        sys.stderr.write("estimate hook error: " + str(e) + "\n")
        return None
    try:
        value = float(result)
    except (TypeError, ValueError):
        return None
    if value != value:  # NaN clamps to nothing sensible
        return None
    return min(max(value, 0.0), 1.0)


def main(argv):
    _reconfigure_streams()
    if len(argv) < 3:
        _emit({"score": 0.0, "error": USAGE})
        return 2
    path = os.path.abspath(argv[1])
    text = argv[2]
    if not os.path.isfile(path):
        _emit({"score": 0.0, "error": "script not found: " + path})
        return 2
    manifest = _decode_manifest(argv[3:])
    _install_tavik_module()
    try:
        instance = _load_instance(path)
    except Exception as e:
        if manifest is not None:
            _emit({"score": default_estimate(text, manifest)})
            return 0
        _emit({"score": 0.0, "error": str(e)})
        return 1
    score = _hook_score(instance, text)
    if score is None:
        score = default_estimate(text, manifest) if manifest is not None else 0.0
    _emit({"score": score})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
