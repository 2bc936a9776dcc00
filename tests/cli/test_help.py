"""Help on standard output for felk, every command and every subcommand; the options each help
shows are the ones the general usage names and the shell completions offer."""

import re
import subprocess

import pytest
from conftest import ROOT
from test_completion import BASH, ZSH, complete

# Each command and subcommand, with the words after which its options are completed.
COMMANDS = [
    ("init", ["x"]), ("add", ["uart"]), ("add endpoint", []), ("add board", ["b"]),
    ("rm", []), ("rm endpoint", []), ("rm board", []), ("list", []), ("fetch", []),
    ("verify", []), ("configure", []), ("build", []), ("info", ["x"]), ("index", []), ("index add", ["lab"]),
    ("index remove", []), ("index list", []), ("index refresh", []), ("search", ["x"]),
    ("install", []), ("update", []), ("self-update", []), ("clone", []),
    ("artifact", []), ("artifact upload", []), ("artifact download", []), ("artifact list", []),
    ("cache", []), ("cache list", []), ("cache clean", []), ("cache dir", []), ("help", []),
]
SUBCOMMANDS = [words for words, _ in COMMANDS if " " in words]
OPTION = r"(?<![\w-])-{1,2}[a-zA-Z][\w-]*"


def help_of(run, words):
    r = run(*words.split(), "--help")
    assert (r.status, r.err) == (0, ""), r
    return r.out


def option_rows(text):
    """The spellings of each option row of a help ("  --path, --git <source>  ...")."""
    rows = []
    for line in text.splitlines():
        m = re.match(r"  (-[^\s,]+(?:, -[^\s,]+)*)", line)
        if m:
            rows.append(m.group(1).split(", "))
    return rows


def shown_options(text):
    return {name for row in option_rows(text) for name in row}


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"]])
def test_general_help_goes_to_stdout(run, args):
    r = run(*args)
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith("felk v") and "\nCommands:\n" in r.out
    bare = run()
    assert (bare.status, bare.out, bare.err) == (1, "", r.out)


def test_general_usage_lists_every_command(run):
    listed = {line.split()[0] for line in run("--help").out.split("Commands:\n")[1].splitlines()
              if line.startswith("  ") and not line.startswith("   ")}
    assert listed == {words.split()[0] for words, _ in COMMANDS}


@pytest.mark.parametrize("words", [w for w, _ in COMMANDS])
def test_help_of_each_command_and_subcommand(run, workdir, home, words):
    out = help_of(run, words)
    assert out.startswith(f"Usage: felk {words}")
    assert run("help", *words.split()).__dict__ == {"status": 0, "out": out, "err": ""}
    # The usage forms and the general usage name every option the rows show.
    forms = re.split(r"\n(?:  \S|\n)", out)[0]
    general = run("--help").out
    # "artifact upload|download|list [options]": each subcommand's form names them.
    texts = (general,) if words == "artifact" else (forms, general)
    for row in option_rows(out):
        for text in texts:
            assert any(re.search(rf"(?<![\w-]){re.escape(n)}(?![\w-])", text) for n in row), row
    assert list(workdir.iterdir()) == [] and list(home.iterdir()) == []


@pytest.mark.parametrize("words", SUBCOMMANDS)
def test_subcommand_help_is_its_own(run, words):
    command = words.split()[0]
    assert help_of(run, words) != help_of(run, command)


@pytest.mark.parametrize("words,before", COMMANDS)
def test_bash_offers_exactly_the_options_of_the_help(run, env, workdir, words, before):
    offered = {w for w in complete(env, workdir, *words.split(), *before, "-")}
    shown = shown_options(help_of(run, words))
    if words == "artifact":  # its server options belong to each subcommand
        shown -= {"--norvo-url", "--token"}
    assert offered - {"--help", "-h"} == shown


def zsh_branch(words):
    """The lines of the zsh completion that handle the command (or subcommand)."""
    text = ZSH.read_text()
    for depth, word in enumerate(words.split()):
        indent = " " * (8 + 4 * depth)
        m = re.search(rf"^{indent}(?:[\w-]+ \| )*{re.escape(word)}(?: \| [\w-]+)*\)(.*?)"
                      rf"(?=^{indent}[\w*-]+(?: \| [\w-]+)*\)|^{indent[:-2]}esac)", text,
                      re.S | re.M)
        assert m, f"no zsh branch for {words}"
        text = m.group(1)
    return text


@pytest.mark.parametrize("words", [w for w, _ in COMMANDS if w not in ("help",)])
def test_zsh_offers_exactly_the_options_of_the_help(run, words):
    subs = [w for w in SUBCOMMANDS if w.startswith(words + " ")]
    # The options of a command with subcommands live in its "*)" branch.
    branch = zsh_branch(words + " *" if subs else words)
    named = set(re.findall(OPTION, branch))
    if "$server" in branch:
        named |= {"--norvo-url", "--token"}
    if "$help" in branch:
        named |= {"--help", "-h"}
    shown = shown_options(help_of(run, words))
    if words == "artifact":  # its server options belong to each subcommand
        shown -= {"--norvo-url", "--token"}
    assert named - {"--help", "-h"} == shown
    assert {"--help", "-h"} <= named


@pytest.mark.parametrize("words", SUBCOMMANDS)
def test_help_after_a_subcommand_does_nothing_else(run, workdir, home, spy_curl, words):
    (workdir / "felk.json").write_text('{"name": "p", "felk": {"dependencies": {}}}\n')
    r = run(*words.split(), "-h")
    assert (r.status, r.err) == (0, "") and r.out.startswith(f"Usage: felk {words}")
    assert sorted(p.name for p in workdir.iterdir()) == ["felk.json"]
    assert list(home.iterdir()) == [] and spy_curl.calls == []


def test_help_of_an_unknown_command_is_a_usage_error(run):
    r = run("help", "fecth")
    assert (r.status, r.out) == (1, "")
    assert r.err.startswith("felk: unknown command 'fecth'; did you mean 'fetch'?\n\nfelk v")


def test_help_after_a_word_that_is_no_subcommand_is_the_command_help(run):
    assert run("help", "index", "--help").__dict__ == {"status": 0, "out": help_of(run, "index"),
                                                       "err": ""}


def test_bash_offers_commands_after_help(env, workdir):
    assert complete(env, workdir, "help", "i") == ["index", "info", "init", "install"]
    assert complete(env, workdir, "help", "index", "") == ["add", "list", "refresh", "remove"]
