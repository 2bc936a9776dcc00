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
    + "\nRun 'felk <command> --help' for a command's options; see also 'man felk'.\n"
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


COMMANDS_WITH_TABLE_HELP = ["init", "add", "rm", "list", "fetch", "configure", "build", "index",
                            "search", "install", "update", "self-update", "info", "clone"]


@pytest.mark.parametrize("switch", ["--help", "-h"])
@pytest.mark.parametrize("command", COMMANDS_WITH_TABLE_HELP)
def test_every_command_answers_help_on_stdout_and_does_nothing_else(run, workdir, home, command,
                                                                    switch):
    r = run(command, switch)
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith(f"Usage: felk {command}")
    assert list(workdir.iterdir()) == [] and list(home.iterdir()) == []


@pytest.mark.parametrize(
    "args,message",
    [
        (("init", "--help-me"), "felk: init: unknown option '--help-me'\n"),
        (("init", "-x", "--type", "c"), "felk: init: unknown option '-x'\n"),
        (("add", "--verbose"), "felk: add: unknown option '--verbose'\n"),
        (("add", "board", "-b"), "felk: add: unknown option '-b'\n"),
        (("add", "endpoint", "--name", "-e", "--top", "t", "--target", "b"),
         "felk: add: unknown option '-e'\n"),
        (("rm", "-x"), "felk: rm: unknown option '-x'\n"),
        (("rm", "endpoint", "--all"), "felk: rm: unknown option '--all'\n"),
        (("fetch", "--force"), "felk: fetch: unknown option '--force'\n"),
        (("fetch", "--context"), "felk: fetch: unknown option '--context'\n"),
        (("index", "add", "-n", "--url", "/srv/x"), "felk: index: unknown option '-n'\n"),
        (("index", "remove", "--all"), "felk: index: unknown option '--all'\n"),
        (("info", "-x"), "felk: info: unknown option '-x'\n"),
        (("clone", "--depth"), "felk: clone: unknown option '--depth'\n"),
    ],
)
def test_a_name_that_begins_with_a_dash_is_a_usage_error(run, workdir, home, args, message):
    (workdir / "felk.json").write_text('{"name": "p", "felk": {"dependencies": {}}}\n')
    r = run(*args)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert sorted(p.name for p in workdir.iterdir()) == ["felk.json"]
    assert list(home.iterdir()) == []
