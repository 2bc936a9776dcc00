"""Shell completion: bash run with the completion sourced and COMP_WORDS/COMP_CWORD set; the
zsh file's name reader against the same documents."""

import json
import shutil
import subprocess

import pytest
from conftest import ROOT, write_json

BASH = ROOT / "share" / "bash-completion" / "completions" / "felk"
ZSH = ROOT / "share" / "zsh" / "vendor-completions" / "_felk"

COMMANDS = ["init", "add", "rm", "list", "fetch", "verify", "configure", "build", "info", "index", "search",
            "install", "update", "self-update", "clone", "artifact", "cache", "help", "--version", "--help"]

MANIFEST = {
    "name": "blinky",
    "felk": {
        "dependencies": {"uart": "u.git", "fifo": {"source": "f.git"}},
        "endpoints": [{"name": "arty", "top": "top"}, {"name": "zed", "top": "top"}],
        "targets": [{"name": "arty_a7", "path": "targets/arty_a7.json"}],
    },
}


def complete(env, cwd, *words):
    """The completions bash offers for the words, the last being the one completed."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _felk; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", BASH, "felk",
                           *words], cwd=cwd, env=env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return sorted(line for line in proc.stdout.split("\n") if line)


@pytest.fixture
def project(workdir):
    write_json(workdir / "felk.json", MANIFEST)
    return workdir


@pytest.mark.parametrize("words, offered", [
    ([""], sorted(COMMANDS)),
    (["se"], ["search", "self-update"]),
    (["rm", ""], ["--help", "-h", "board", "endpoint", "fifo", "uart"]),
    (["rm", "u"], ["uart"]),
    (["rm", "endpoint", ""], ["arty", "zed"]),
    (["rm", "board", ""], ["arty_a7"]),
    (["fetch", ""], ["--context", "--endpoint", "--help", "--jobs", "--locked", "--offline", "--strict", "-h", "-j", "fifo", "uart"]),
    (["fetch", "--endpoint", ""], ["arty", "zed"]),
    (["configure", ""], ["--help", "-h", "arty", "zed"]),
    (["build", "a"], ["arty"]),
    (["build", "arty", "--"], ["--help", "--run", "--tool"]),
    (["build", "--tool", ""], ["ghdl", "quartus", "vivado"]),
    (["add", "endpoint", "--target", ""], ["arty_a7"]),
    (["init", "x", "--type", ""], ["c", "hybrid", "vhdl"]),
    (["list", "--type", ""], ["library", "tool"]),
    (["add", "uart", "--"], ["--from-index", "--git", "--path", "--pre", "--version"]),
    (["index", ""], ["--help", "-h", "add", "list", "refresh", "remove"]),
    (["self-update", ""], ["--check", "--help", "-h"]),
    (["update", "--"], ["--all", "--brask", "--deps", "--felk", "--help", "--norvo"]),
    (["artifact", "list", "--"],
     ["--help", "--json", "--limit", "--name", "--norvo-url", "--platform", "--token", "--type"]),
    (["index", "remove", "-"], ["--help", "-h"]),
])
def test_words_options_and_names_from_the_manifest(env, project, words, offered):
    assert complete(env, project, *words) == offered


def test_older_manifest_name_is_read(env, workdir):
    write_json(workdir / "pkg.json", {"name": "old", "dependencies": [{"library": "spi"}]})
    assert complete(env, workdir, "fetch", "s") == ["spi"]


@pytest.mark.parametrize("config", ["xdg", "home"])
def test_index_remove_offers_the_source_names(env, home, tmp_path, workdir, config):
    base = tmp_path / "xdg" if config == "xdg" else home / ".config"
    if config == "xdg":
        env["XDG_CONFIG_HOME"] = str(base)
    write_json(base / "felk" / "sources.json",
               {"version": 1, "sources": [{"name": "official", "url": "felk:starter"},
                                          {"name": "lab", "url": "/srv/idx"}]})
    assert complete(env, workdir, "index", "remove", "") == ["lab", "official"]


@pytest.mark.parametrize("words", [["add", "board", "b", "--file", "no"], ["artifact", "upload", "no"],
                                   ["artifact", "download", "x/1/p", "--output", "no"]])
def test_file_names_where_a_file_is_expected(env, workdir, words):
    (workdir / "notes.txt").write_text("")
    (workdir / "north").mkdir()
    assert complete(env, workdir, *words) == ["north", "notes.txt"]


def test_project_directory_completes_directories_only(env, workdir):
    (workdir / "notes.txt").write_text("")
    (workdir / "north").mkdir()
    assert complete(env, workdir, "init", "no") == ["north"]


def test_hostile_names_are_quoted_never_run(env, workdir, tmp_path):
    marker = tmp_path / "ran"
    write_json(workdir / "felk.json", {"name": "p", "felk": {"dependencies": {
        f"$(touch {marker})": "a", "two words": "b", "line\nbreak": "c", "tab\tname": "d",
        "`id`": "f"}}})
    offered = complete(env, workdir, "rm", "")
    assert not marker.exists()
    names = [w for w in offered if w not in ("--help", "-h", "board", "endpoint")]
    # Each offer is the name quoted for the shell: bash reads it back as the name itself.
    unquoted = subprocess.run(["bash", "-c", 'for w in ' + " ".join(names) + '; do echo "$w"; done'],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    assert sorted(unquoted) == sorted([f"$(touch {marker})", "two words", "`id`"])
    assert not marker.exists()


@pytest.mark.parametrize("text", [
    '{"felk": {"dependencies": {"uart": "u.git"',            # cut short
    '{"felk": {"dependencies": {"uart": "u.git"}}} trailing',
    '{"felk": {"dependencies": {"uart" "u.git"}}}',
    "not json",
])
def test_a_manifest_that_does_not_parse_offers_no_names(env, workdir, text):
    (workdir / "felk.json").write_text(text)
    assert complete(env, workdir, "rm", "") == ["--help", "-h", "board", "endpoint"]


READER_CASES = [
    (MANIFEST, "keys", "/felk/dependencies", ["uart", "fifo"]),
    (MANIFEST, "values", "/felk/endpoints/#/name", ["arty", "zed"]),
    ({"FELK": {"Dependencies": {"a": 1, "b": [1, {"c": "d"}], "e": None, "f": True}}},
     "keys", "/felk/dependencies", ["a", "b", "e", "f"]),
    ({"sources": [{"name": "x\\y\"z/w"}, {"name": 3}, "plain", {"url": "u"}]},
     "values", "/sources/#/name", ['x\\y"z/w']),
    ({"felk": {"dependencies": {"\u00e9t\u00e9": "x", "ok": "y"}}}, "keys", "/felk/dependencies",
     ["ok"]),
    ('{"sources": [{"name": "\\u0041b\\/c"}, {"name": "caf\u00e9"}]}', "values", "/sources/#/name",
     ["Ab/c", "caf\u00e9"]),
]


@pytest.mark.parametrize("shell", ["bash", "zsh"])
@pytest.mark.parametrize("doc, mode, path, names", READER_CASES)
def test_name_reader_of_both_shells(workdir, shell, doc, mode, path, names):
    if shell == "zsh" and not shutil.which("zsh"):
        pytest.fail("zsh is not installed (scripts/install-deps installs it)")
    file = workdir / "doc.json"
    file.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    source = BASH if shell == "bash" else ZSH
    proc = subprocess.run([shell, "-c", 'source "$1"; _felk_json_names "$2" "$3" "$4"', shell,
                           source, mode, path, file], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout.splitlines()) == (0, names), proc.stderr


def test_zsh_file_registers_the_completion(tmp_path):
    script = 'autoload -U compinit; compinit -u -D -d "$1"; source "$2"; print -r -- $_comps[felk]'
    proc = subprocess.run(["zsh", "-f", "-c", script, "zsh", tmp_path / "zcompdump", ZSH],
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (0, "_felk\n"), proc.stderr
