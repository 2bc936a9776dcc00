"""The starter index shipped with felk and the default source that reads it beside the program."""

import json
import pathlib
import shutil
from dataclasses import dataclass

import pytest
from conftest import ROOT, _runner

STARTER = ROOT / "share" / "felk" / "index" / "index.json"
HIDDEN_NOTE = ("felk: index 'official': no starter index beside felk (looked in '{dir}'); "
               "add an index with 'felk index add <name> --url <url>'\n"
               "felk: warning: skipping index 'official'\n")


@dataclass
class Prefix:
    root: pathlib.Path
    run: object


def starter_entries():
    return json.loads(STARTER.read_text())["libraries"]


@pytest.fixture
def prefix(tmp_path, felk_bin, env, workdir):
    """prefix(name, libraries=None) -> a directory holding bin/felk (a copy of the program
    under test) and, unless libraries is None, share/felk/index/index.json with them; its
    .run(*args) runs that copy like the run fixture."""

    def _make(name, libraries=None):
        root = tmp_path / name
        (root / "bin").mkdir(parents=True)
        shutil.copy2(felk_bin, root / "bin" / "felk")
        if libraries is not None:
            index = root / "share" / "felk" / "index"
            index.mkdir(parents=True)
            (index / "index.json").write_text(json.dumps({"version": 1, "libraries": libraries}))
        return Prefix(root, _runner([str(root / "bin" / "felk")], env, workdir))

    return _make


def test_search_and_add_by_name_work_offline(prefix, env, workdir, restricted_path):
    felk = prefix("usr", starter_entries())
    env["PATH"] = restricted_path(missing=("git",))  # nothing may be cloned or pulled
    r = felk.run("search", "open-logic", "--url")
    assert r.status == 0, r
    assert r.out.startswith("Searching for 'open-logic'...\n  open-logic  (index: official)  ")
    assert r.out.endswith("    git clone https://github.com/open-logic/open-logic.git\n")

    (workdir / "felk.json").write_text('{"name": "p", "version": "0.1.0"}\n')
    r = felk.run("add", "open-logic", "--version", "~4.4")
    assert r.status == 0, r
    published = next(e for e in starter_entries() if e["name"] == "open-logic")["versions"]
    dep = json.loads((workdir / "felk.json").read_text())["felk"]["dependencies"]["open-logic"]
    assert dep == {"source": "https://github.com/open-logic/open-logic.git",
                   "commit": published["4.4.0"]["commit"], "version": "4.4.0"}


def test_sources_json_names_the_starter_index_not_its_path(prefix, home):
    """The first use records the starter index by a fixed URL, so a felk moved elsewhere reads
    the index beside its new place."""
    first = prefix("first", [{"name": "only-first"}])
    r = first.run("index", "list")
    assert (r.status, r.out, r.err) == (0, "Index sources:\n  official -> felk:starter\n", "")
    sources = json.loads((home / ".config" / "felk" / "sources.json").read_text())
    assert sources["sources"] == [{"name": "official", "url": "felk:starter"}]

    shutil.rmtree(first.root)
    moved = prefix("moved", [{"name": "only-moved"}])
    found = moved.run("search", "only-moved")
    gone = moved.run("search", "only-first")
    assert (found.status, found.err) == (0, "")
    assert "  only-moved  (index: official)" in found.out
    assert gone.out.endswith("no libraries found matching 'only-first'\n")


@pytest.mark.parametrize("written_before", [False, True], ids=["first-use", "felk-moved"])
def test_missing_starter_index_is_one_clear_line(prefix, home, index_sources,
                                                 restricted_path, env, written_before):
    if written_before:
        index_sources(("official", "felk:starter"))
    felk = prefix("bare")
    env["PATH"] = restricted_path(missing=("git",))
    r = felk.run("search", "open-logic")
    assert r.status == 0
    assert r.out == "Searching for 'open-logic'...\nno libraries found matching 'open-logic'\n"
    assert r.err == HIDDEN_NOTE.format(dir=felk.root / "share" / "felk" / "index")
    sources = json.loads((home / ".config" / "felk" / "sources.json").read_text())
    expected = "felk:starter" if written_before else "https://git.felk.dev/felk/index.git"
    assert sources["sources"] == [{"name": "official", "url": expected}]


def test_environment_names_another_default(prefix, env, home, local_index):
    env["FELK_DEFAULT_INDEX_URL"] = str(local_index("lab", [{"name": "lab-only"}]))
    felk = prefix("usr", starter_entries())
    r = felk.run("search", "lab-only")
    assert (r.status, r.err) == (0, "")
    assert "  lab-only  (index: official)" in r.out
    sources = json.loads((home / ".config" / "felk" / "sources.json").read_text())
    assert sources["sources"] == [{"name": "official", "url": env["FELK_DEFAULT_INDEX_URL"]}]
