"""The command line as a user meets it: help and version on stdout with status 0, usage errors on
stderr with status 2, the localised help in English and Chinese, and the `help` paths."""

import pytest

from conftest import run_tavik

COMMANDS = ["start", "chat", "login", "logout", "whoami", "status", "chats", "stop", "restart",
            "models", "tools", "app", "do", "config", "update"]


def commands_listed(stdout: str) -> list[str]:
    section = stdout.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines() if line.strip()]


def test_version(tavik_bin, home):
    for flag in ("-V", "--version"):
        r = run_tavik(home, flag)
        assert (r.returncode, r.stdout, r.stderr) == (0, "tavik 0.2.0\n", "")


def test_version_flag_only_on_the_root(tavik_bin, home):
    r = run_tavik(home, "start", "-V")
    assert r.returncode == 2
    assert r.stdout == ""
    assert "unexpected argument '-V' found" in r.stderr


@pytest.mark.parametrize("args", [[], ["--log-level", "start"], ["--lang", "zh"], ["help"], ["--help"]])
def test_root_help_lists_the_commands_in_order(tavik_bin, home, args):
    r = run_tavik(home, *args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith("Tavik CLI daemon — AI assistant in your terminal\n")
    assert commands_listed(r.stdout) == COMMANDS + ["help"]


def test_chinese_root_help(tavik_bin, home):
    r = run_tavik(home, env={"TAVIK_LANG": "zh"})
    assert r.returncode == 0
    assert r.stdout.startswith("Tavik CLI daemon — 终端里的 AI 助手\n")
    assert commands_listed(r.stdout) == COMMANDS + ["help"]


@pytest.mark.parametrize("env, chinese", [
    ({"LANG": "zh_CN.UTF-8"}, True),
    ({"LC_ALL": "C", "LANG": "zh_CN.UTF-8"}, False),
    ({"LC_MESSAGES": "POSIX", "LANG": "zh_CN.UTF-8"}, False),
    ({"LC_ALL": "zh_TW.UTF-8", "LANG": "en_US.UTF-8"}, True),
    ({"LANGUAGE": "zh_CN:en", "LC_ALL": "C"}, True),
    ({"LANGUAGE": "C:zh_CN", "LANG": "zh_CN.UTF-8"}, False),
])
def test_help_language_from_the_locale_environment(tavik_bin, home, env, chinese):
    r = run_tavik(home, "--help", env=env)
    assert r.returncode == 0, r.stderr
    head = "Tavik CLI daemon — 终端里的 AI 助手\n" if chinese else "Tavik CLI daemon — AI assistant in your terminal\n"
    assert r.stdout.startswith(head), r.stdout


def test_chinese_help_flag_and_log_level_texts(tavik_bin, home):
    r = run_tavik(home, "status", "--help", env={"TAVIK_LANG": "zh"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert any(line.startswith("  -h, --help") and line.endswith(" 显示该子命令的帮助信息") for line in lines), r.stdout
    assert "优先级高于 TAVIK_LOG，并覆盖构建档位默认（dev=debug，pre/prod=info）。" in r.stdout


def test_invalid_value(tavik_bin, home):
    r = run_tavik(home, "chats", "--size", "ten")
    assert r.returncode == 2
    assert r.stdout == ""
    assert "invalid value 'ten' for '--size <SIZE>'" in r.stderr


@pytest.mark.parametrize("args", [
    ["app", "list", "--json", "--json"],
    ["chat", "--temperature", "-0.5"],
    ["models", "--free=true"],
    ["config", "set-lang", "en", "zh"],
    ["--lang", "zh", "--lang", "en", "status"],
    ["chat", "-5"],
    ["bogus"],
])
def test_usage_errors(tavik_bin, home, args):
    r = run_tavik(home, *args)
    assert r.returncode == 2, r.stdout
    assert r.stdout == ""
    assert r.stderr.startswith("error: ")


def test_used_twice_phrase(tavik_bin, home):
    r = run_tavik(home, "app", "list", "--json", "--json")
    assert "the argument '--json' cannot be used multiple times" in r.stderr


@pytest.mark.parametrize("args, head", [
    (["help", "chats"], "List / search the current user's chats and folders\n"),
    (["chats", "--help"], "List / search the current user's chats and folders\n"),
    (["config", "help", "get-lang"], "Show current language setting\n"),
    (["app", "help", "run"], "Run a PYTHON app locally"),
    (["config"], "Global configuration (language, PATH environment variable"),
    (["app"], "Manage Python apps (CLI mode)\n"),
])
def test_command_help(tavik_bin, home, args, head):
    r = run_tavik(home, *args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith(head)


def test_help_path_ends_with_an_empty_line(tavik_bin, home):
    r = run_tavik(home, "help", "chats")
    assert r.stdout.endswith("Print help for this subcommand\n\n")


def test_help_flag_inside_a_cluster_shows_the_built_in_text(tavik_bin, home):
    r = run_tavik(home, "app", "uninstall", "demo", "-yh")
    assert r.returncode == 0
    assert r.stdout.startswith("卸载本地已安装的 Python App（清除脚本、venv 及 registry 数据）\n")
    assert "跳过确认直接卸载" in r.stdout
