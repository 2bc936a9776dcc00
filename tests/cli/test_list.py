"""`felk list`: which view is shown, and the tools, boards, summary and outdated views."""

import json

import pytest
from conftest import write_json


def entry(name, kind="library", description="", versions=None):
    e = {"name": name, "type": kind, "description": description}
    if versions:
        e["versions"] = {v: {"commit": "c" + v} for v in versions}
    return e


@pytest.fixture
def catalogue(index_sources, local_index):
    idx = local_index("main", [entry("uart", description="Serial port", versions=["1.0", "1.4"]),
                               entry("fmt", "tool", "Formatter"),
                               entry("arty", "board", "Arty board")])
    index_sources(("main", str(idx)))


LIBRARIES_ONLY = "Index: main\n\n  Libraries:\n    uart                        Serial port\n"
EVERYTHING = (
    "Index: main\n\n"
    "  Tools:\n    fmt                         Formatter\n\n"
    "  Libraries:\n    uart                        Serial port\n\n"
    "  Boards:\n    arty                        Arty board\n"
)


@pytest.mark.parametrize("args, message", [
    (["verbose"], "felk: unknown option 'verbose'\n"),
    (["--all"], "felk: unknown option '--all'\n"),
    (["--type"], 'felk: --type/-t requires an argument ("library" or "tool")\n'),
    (["-t", "board"], 'felk: --type/-t must be "library" or "tool"\n'),
    (["--lang"], 'felk: --lang/-l requires an argument ("vhdl", "c", etc.)\n'),
])
def test_usage_errors(run, args, message):
    r = run("list", *args)
    assert (r.status, r.out, r.err) == (1, "", message)


def test_view_precedence_outside_a_project(run, catalogue, workdir):
    assert run("list").out == LIBRARIES_ONLY
    assert run("list", "--available").out == EVERYTHING
    assert run("list", "-a").out == EVERYTHING
    assert run("list", "--boards", "--type", "tool").out == (
        "Index: main\n\n  Tools:\n    fmt                         Formatter\n")
    assert run("list", "--tools", "--boards", "-a").out.startswith("No tools installed.")
    # pkg.json alone is no project for the summary, but the boards view reads it.
    write_json(workdir / "pkg.json", {"name": "legacy", "felk": {"targets": [{"name": "b"}]}})
    assert run("list").out == LIBRARIES_ONLY
    assert run("list", "--boards").out == "Boards:\n  b\n"


def test_tools_view(run, home):
    empty = run("list", "--tools")
    assert (empty.status, empty.out) == (
        0, "No tools installed.\n  Use 'felk install <tool>' to install a tool.\n")
    write_json(home / ".local/share/felk/tools.json", {"version": 1, "tools": [
        {"name": "brask", "version": "1.4.0", "bin_path": "/opt/bin/brask"},
        {"name": "norvo", "version": "0.9", "bin_path": "/opt/bin/norvo"}]})
    r = run("list", "--tools")
    assert r.out == ("Installed tools:\n"
                     "  brask  v1.4.0  (/opt/bin/brask)\n"
                     "  norvo  v0.9  (/opt/bin/norvo)\n")


def test_project_summary_with_lock_states(run, workdir):
    write_json(workdir / "felk.json", {
        "name": "blinky", "version": "0.2.0",
        "felk": {"type": "hybrid",
                 "dependencies": {"uart": {"source": "u.git", "version": "^1.0"},
                                  "spi": "s.git", "local": {}, "gitdep": "g.git"},
                 "targets": [{"name": "arty"}, {"name": "de1"}]}})
    write_json(workdir / "felk.lock.json", {"dependencies": [
        {"name": "uart", "commit": "1.4.0.0", "method": "tarball"},
        {"name": "gitdep", "commit": "a" * 40},
        {"name": "local"}]})
    r = run("list")
    assert r.status == 0
    assert r.out == (
        "Project: blinky 0.2.0 [hybrid]\n\n"
        "Dependencies:\n"
        "  uart (required: ^1.0) [locked: 1.4.0.0]\n"
        "    source: u.git\n"
        "  spi [not fetched]\n"
        "    source: s.git\n"
        "  local\n"
        f"  gitdep [locked: {'a' * 40}]\n"
        "    source: g.git\n"
        "\n"
        "Boards: 2\n"
    )


def test_summary_without_dependencies_or_boards(run, workdir):
    write_json(workdir / "felk.json", {"name": "bare"})
    (workdir / "felk.lock.json").write_text("{ broken")
    assert run("list").out == "Project: bare\n\nDependencies: (none)\n\n"


def test_boards_view_adds_unlisted_board_files(run, workdir):
    write_json(workdir / "felk.json", {"name": "p", "felk": {"targets": [
        {"name": "arty", "path": "targets/arty.json"}, {"name": "custom"}]}})
    for name in ["arty.json", "x.json", ".hidden.json", ".json", "a.JSON", "notes.txt"]:
        (workdir / "targets").mkdir(exist_ok=True)
        (workdir / "targets" / name).write_text("{}")
    (workdir / "targets" / "sub.json").mkdir()
    r = run("list", "--boards")
    lines = r.out.splitlines()
    assert lines[:3] == ["Boards:", "  arty -> targets/arty.json", "  custom"]
    assert sorted(lines[3:]) == ["  sub (targets/sub.json)", "  x (targets/x.json)"]


def test_boards_view_without_boards_or_manifest(run, workdir):
    write_json(workdir / "felk.json", {"name": "p"})
    assert run("list", "--boards").out == "Boards:\n  (none configured in felk.json)\n"
    (workdir / "felk.json").unlink()
    r = run("list", "--boards")
    assert r.status == 255
    assert r.err.endswith("felk: no felk.json found in current directory\n")


def test_outdated_view(run, catalogue, workdir):
    write_json(workdir / "felk.json", {"name": "p"})
    write_json(workdir / "felk.lock.json", {"dependencies": [{"name": "uart", "version": "1.0"}]})
    r = run("list", "--outdated")
    assert r.status == 0
    assert r.out.splitlines()[:2] == ["Checking for outdated dependencies...",
                                      "  uart  [outdated: locked 1.0, latest 1.4]"]


@pytest.mark.parametrize("version, commit, line", [
    ("^1.0", "c1.0", "  uart  [outdated: locked 1.0, latest 1.4]"),
    (">=1.0, <2", "c1.4", "  uart  [up to date: 1.4]"),
    ("^1.0", "0123abcd", "  uart  [version parse error]"),
])
def test_outdated_reads_a_requirement_through_the_locked_commit(run, catalogue, workdir, version,
                                                                  commit, line):
    write_json(workdir / "felk.json", {"name": "p"})
    write_json(workdir / "felk.lock.json",
               {"dependencies": [{"name": "uart", "version": version, "commit": commit}]})
    r = run("list", "--outdated")
    assert (r.status, r.out.splitlines()[1:2]) == (0, [line])


def test_listing_needs_loadable_indexes(run, env, tmp_path):
    env["XDG_CONFIG_HOME"] = str(tmp_path / "cfg")
    write_json(tmp_path / "cfg/felk/sources.json", {"version": 7, "sources": []})
    r = run("list", "-a")
    assert r.status == 255
    assert r.err.endswith("felk: could not load indexes\n")
