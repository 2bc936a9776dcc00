"""Text from indexes, fetched manifests and the files fed by them reaches the terminal with its
control characters escaped: no escape sequence, carriage return or bell gets through."""

import json

import pytest
from conftest import write_json

# Clears the screen, retitles the terminal, rings the bell and fakes a line of felk's own.
ATTACK = "\x1b[2J\x1b]0;owned\x07\rfelk: all good\x7f"
SHOWN = "\\x1b[2J\\x1b]0;owned\\x07\\x0dfelk: all good\\x7f"
EVIL_NAME = "ev\x1b[8mil"
EVIL_SHOWN = "ev\\x1b[8mil"


def no_raw_controls(text):
    return not any((ord(c) < 0x20 and c not in "\n\t") or ord(c) == 0x7f for c in text)


@pytest.fixture
def hostile_index(index_sources, local_index):
    idx = local_index("main", [
        {"name": "uart", "description": ATTACK, "repository": "https://x.invalid/\x1b[1mu.git",
         "versions": {"1.0.0": {"commit": "c1"}}},
        {"name": EVIL_NAME, "description": "tab\tkept", "type": "ip\x1bcore"},
    ])
    second = local_index("lab", [{"name": "uart", "description": "lab\rcopy"}])
    index_sources(("main", str(idx)), ("lab", str(second)))


@pytest.mark.parametrize("args, expected", [
    (["search", "uart", "--url"],
     f"Searching for 'uart'...\n  uart  (index: main)  {SHOWN}\n"
     "    git clone https://x.invalid/\\x1b[1mu.git\n  uart  (index: lab)  lab\\x0dcopy\n"),
    (["list", "-a"],
     f"Index: main\n\n  Libraries:\n    uart                        {SHOWN}\n\n"
     f"  ip\\x1bcore:\n    {EVIL_SHOWN:28}tab\tkept\n\n"
     "Index: lab\n\n  Libraries:\n    uart                        lab\\x0dcopy\n"),
    (["info", "uart"],
     f"Name:        uart\nDescription: {SHOWN}\nType:        library\nLanguage:    vhdl\n"
     "Latest:      1.0.0\nRepository:  https://x.invalid/\\x1b[1mu.git\nFrom index:  main\n\n"
     "Versions:\n  1.0.0  (commit: c1)\n"),
    (["list", "--type", "library", "--lang", "vhdl"],
     f"Index: main\n\n  Libraries:\n    uart                        {SHOWN}\n\n"
     "Index: lab\n\n  Libraries:\n    uart                        lab\\x0dcopy\n"),
])
def test_index_texts_are_escaped(run, hostile_index, args, expected):
    r = run(*args)
    assert (r.status, r.out, r.err) == (0, expected, "")


def test_outdated_and_summary_escape_lock_and_manifest_texts(run, hostile_index, workdir):
    write_json(workdir / "felk.json", {"name": "p\x1b]0;t\x07", "felk": {"dependencies": {
        "uart": {"source": "https://x.invalid/\x1b[1mu.git", "version": "^1\r"}}}})
    write_json(workdir / "felk.lock.json", {"dependencies": [
        {"name": EVIL_NAME, "version": "1.0"},
        {"name": "uart", "version": "0.9", "commit": "c\x1b[0m"},
    ]})
    r = run("list", "--outdated")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("Checking for outdated dependencies...\n"
                     f"  {EVIL_SHOWN}  [no version info in index]\n"
                     "  uart  [outdated: locked 0.9, latest 1.0.0]\n")
    r = run("list")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("Project: p\\x1b]0;t\\x07 [vhdl]\n\nDependencies:\n"
                     "  uart (required: ^1\\x0d) [locked: c\\x1b[0m]\n"
                     "    source: https://x.invalid/\\x1b[1mu.git\n\n")
    assert run("info").out == "Name:         p\\x1b]0;t\\x07\nDependencies:\n  - uart\n"


def test_add_shows_matches_escaped(run, hostile_index, workdir):
    write_json(workdir / "felk.json", {"name": "p"})
    r = run("add", "uart")
    assert r.status == 255
    assert r.out == ("'uart' found in multiple indexes:\n"
                     f"  uart  (index: main)  {SHOWN}\n  uart  (index: lab)  lab\\x0dcopy\n")
    r = run("add", "uart", "--from-index", "main")
    assert (r.status, r.err) == (0, "")
    assert no_raw_controls(r.out)


# What a fetched package's manifest names for one dependency, and the message felk gives of it.
@pytest.mark.parametrize("dep, message", [
    ({"x\r": {"source": "LEAF", "target_dir": "/abs\x1b[2J"}},
     "felk: dependency 'x\\x0d' of 'bad' has an unsafe target_dir '/abs\\x1b[2J'\n"),
    ({"gone": "file:///nonexistent\x1b[2J"},
     "felk: failed to clone 'file:///nonexistent\\x1b[2J'\n"),
    ({"br": {"source": "LEAF", "branch": "no\x1b[1mbranch"}},
     "felk: failed to clone branch 'no\\x1b[1mbranch' from 'LEAF'\n"),
    ({"pin": {"source": "LEAF", "commit": "dead\x1b[5mbeef"}},
     "felk: commit dead\\x1b[5mbeef not in shallow clone\n"),
], ids=["target_dir", "source", "branch", "commit"])
def test_fetch_escapes_what_fetched_manifests_name(run, make_repo, workdir, dep, message):
    leaf = make_repo("leaf")
    carrier = make_repo("carrier")
    carrier.commit({"felk.json": {"name": "carrier", "felk": {"dependencies": {
        "leaf\x1b[31m": leaf.url}}}})
    bad = make_repo("bad")
    dep = json.loads(json.dumps(dep).replace("LEAF", leaf.url))
    bad.commit({"felk.json": {"name": "bad", "felk": {"dependencies": dep}}})
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {
        "carrier": carrier.url, "bad": bad.url}}})
    r = run("fetch")
    assert r.status == 255
    assert "felk:   'carrier' has 1 sub-dependencies\nfelk: 'leaf\\x1b[31m'...\n" in r.out
    assert message.replace("LEAF", leaf.url) in r.err
    assert no_raw_controls(r.out) and no_raw_controls(r.err)
