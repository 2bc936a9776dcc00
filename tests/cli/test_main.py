"""The entry point: version and help switches, the command table and unknown words."""

import pytest

VERSION = "2026.1.28.62.37.84"

FORMS = [
    "init <name> [--type vhdl|c|hybrid]",
    "add <name> [--path <dir> | --git <url> | --from-index <index>]",
    "    [--version <requirement>] [--pre]",
    "add endpoint --name <n> --top <entity> --target <board> [--app <dir>] [--sw <dir>]",
    "add board <name> [--file <path>]",
    "rm <name>",
    "rm endpoint <name>",
    "rm board <name>",
    "list [--boards | --tools | --outdated | --available (-a)]",
    "     [--type (-t) library|tool] [--lang (-l) <language>]",
    "fetch [<name>] [--context <context>]... [--endpoint <endpoint>] [-j <n>]",
    "      [--strict] [--locked] [--offline]",
    "verify",
    "configure [<endpoint>]",
    "build [<endpoint>] [--tool <tool>] [--run]",
    "info [<name>] [--readme] [--all]",
    "index add <name> --url <url>",
    "index remove <name>",
    "index list",
    "index refresh",
    "search <name> [--url]",
    "install [--force] <tool>[@<version>]",
    "update <tool> | --all | --norvo | --felk | --brask",
    "update <dependency>... | --deps",
    "self-update [--check]",
    "clone [--force] <name>",
    "artifact upload|download|list [options]",
    "artifact upload <file> --name <n> --version <v> --platform <p>",
    "                [--type <t>] [--metadata <json>] [--norvo-url <url>] [--token <token>]",
    "artifact download <name>/<version>/<platform> [--output <file>]",
    "                  [--norvo-url <url>] [--token <token>]",
    "artifact list [--name <n>] [--platform <p>] [--limit <n>] [--type <t>] [--json]",
    "              [--norvo-url <url>] [--token <token>]",
    "cache list",
    "cache clean [<name>...]",
    "cache dir",
    "help [<command>]",
]

USAGE = (
    f"felk v{VERSION} -- VHDL/C package manager\n\n"
    "Usage: felk <command> [options]\n\n"
    "Commands:\n"
    + "".join(f"  {s}\n" for s in FORMS)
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
def test_help_prints_usage_to_stdout(run, switch):
    r = run(switch)
    assert (r.status, r.out, r.err) == (0, USAGE, "")


@pytest.mark.parametrize("word,hint", [
    ("Init", "; did you mean 'init'?"),
    ("ini", "; did you mean 'init'?"),
    ("fecth", "; did you mean 'fetch'?"),
    ("SELF-UPDATE", "; did you mean 'self-update'?"),
    ("lis", "; did you mean 'list'?"),
    ("serach", "; did you mean 'search'?"),
    ("--versions", "; did you mean '--version'?"),
    ("ad", ""),
    ("-vvvv", ""),
    ("-V", ""),
    ("frobnicate", ""),
    ("", ""),
])
def test_unknown_words(run, word, hint):
    r = run(word)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"felk: unknown command '{word}'{hint}\n\n" + USAGE


COMMANDS_WITH_TABLE_HELP = ["init", "add", "rm", "list", "fetch", "configure", "build", "index",
                            "search", "install", "update", "self-update", "info", "clone",
                            "artifact", "help"]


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


@pytest.mark.parametrize("args,word", [
    (("configure", "arty", "extra"), "extra"),
    (("index", "remove", "lab", "more"), "more"),
    (("index", "list", "all"), "all"),
    (("index", "refresh", "--all"), "--all"),
])
def test_words_a_command_does_not_take_are_usage_errors(run, workdir, home, args, word):
    (workdir / "felk.json").write_text('{"name": "p", "felk": {"endpoints": [{"name": "arty"}]}}\n')
    r = run(*args)
    assert (r.status, r.out, r.err) == (1, "", f"felk: unexpected argument '{word}'\n")
    assert sorted(p.name for p in workdir.iterdir()) == ["felk.json"]
    assert list(home.iterdir()) == []
