"""The entry point: version and help switches, the command table and unknown words."""

import pytest

VERSION = "2026.1.28.62.37.84"

SYNOPSES = [
    "init <name> [--type vhdl|c|hybrid]",
    "add <name> [--path <dir> | --git <url> | --from-index <name>] [--version <req>]",
    "rm <name>",
    "list [--boards | --tools | --available (-a)]",
    "fetch [name]",
    "configure [endpoint_name]",
    "build [endpoint_name]",
    "info [<name>] [--readme]",
    "index add/remove/list/refresh <name> [--url <url>]",
    "search <name>",
    "install <tool>[@<version>]",
    "update <tool> | --all",
    "self-update [--check]",
    "clone <name>",
    "artifact upload|download|list [options]",
]

USAGE = (
    f"felk v{VERSION} -- VHDL/C package manager\n\n"
    "Usage: felk <command> [options]\n\n"
    "Commands:\n"
    + "".join(f"  {s}\n" for s in SYNOPSES)
    + "\nSee felk-dev_plan.md for full documentation.\n"
)


def test_no_arguments_prints_usage_and_fails(run):
    r = run()
    assert (r.status, r.out, r.err) == (1, "", USAGE)


@pytest.mark.parametrize("switch", ["--version", "-v"])
def test_short_version_line(run, switch):
    r = run(switch)
    assert (r.status, r.out, r.err) == (0, VERSION + "\n", "")


@pytest.mark.parametrize("switch", ["-vv", "-vvv"])
def test_long_version_line_names_the_toolchain(run, switch):
    r = run(switch, "ignored")
    assert r.status == 0 and r.err == ""
    prefix = VERSION + " ["
    assert r.out.startswith(prefix) and r.out.endswith("]\n")
    toolchain = r.out[len(prefix):-2]
    name, _, number = toolchain.partition(" ")
    assert name and all(part.isdigit() for part in number.split("."))


@pytest.mark.parametrize("switch", ["--help", "-h"])
def test_help_prints_usage_to_stderr(run, switch):
    r = run(switch)
    assert (r.status, r.out, r.err) == (0, "", USAGE)


@pytest.mark.parametrize("word", ["help", "Init", "ini", "-vvvv", "-V", "--versions", ""])
def test_unknown_words(run, word):
    r = run(word)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"felk: unknown command '{word}'\n\n" + USAGE


def test_help_after_a_command_reaches_its_handler(run):
    r = run("build", "--help")
    assert "unknown command" not in r.err
    assert "Usage: felk" not in r.err


def test_handler_status_passes_through(run):
    usage_error = run("init")
    assert usage_error.status == 1
    assert usage_error.err == "felk: usage: init <name> [--type vhdl|c|hybrid]\n"


def test_self_path_names_the_running_program(driver):
    r = driver("self-path")
    assert r.status == 0
    assert r.out.strip().endswith("/felk_test_driver")
