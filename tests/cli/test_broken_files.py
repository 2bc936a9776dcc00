"""A JSON file that does not parse: felk says which file, on which line and column, and what it
expected or found there, right after the reader's own line; a broken manifest ends the search
for one."""

import pytest
from conftest import write_json

TRAILING_COMMA = '{\n  "name": "blinky",\n  "version": "1.0.0",\n}\n'
CUT_SHORT = '{"name": "blinky", "x": [1, 2'
STRAY_BYTE = '{"name": "bl\u00e9inky" \x7f}'

TEXTS = {
    "trailing comma": (TRAILING_COMMA, "4:1: unexpected '}', expected a member name"),
    "cut short": (CUT_SHORT, "1:30: unexpected end of text, expected ',' or ']'"),
    "stray byte": (STRAY_BYTE, "1:20: unexpected byte 0x7f, expected ',' or '}'"),
}


def manifest_lines(name, where):
    return (f"brask: JSON parse error in '{name}'\n"
            f"felk: {name}:{where}\n"
            f"felk: JSON parse error in '{name}'\n")


@pytest.mark.parametrize("text, where", TEXTS.values(), ids=TEXTS.keys())
@pytest.mark.parametrize("name, before", [
    ("felk.json", ""),
    ("pkg.json", "felk: cannot load 'felk.json'\n"),
    ("lib.json", "felk: cannot load 'felk.json'\nfelk: cannot load 'pkg.json'\n"),
])
def test_a_broken_manifest_says_where_and_ends_the_search(run, workdir, name, before, text,
                                                          where):
    (workdir / name).write_text(text)
    # The files after it in the search are valid, yet never stand in for it.
    search = ["felk.json", "pkg.json", "lib.json"]
    for later in search[search.index(name) + 1:]:
        write_json(workdir / later, {"name": "other"})
    r = run("fetch")
    assert (r.status, r.err) == (255, before + manifest_lines(name, where))
    assert (workdir / name).read_text() == text
    assert not (workdir / "felk_deps").exists()


def sources_json(home, workdir, text):
    path = home / ".config/felk/sources.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    return path, ["index", "list"], 255, f"felk: cannot parse '{path}'\n"


def index_json(home, workdir, text):
    index = home / "myindex"
    index.mkdir()
    (index / "index.json").write_text(text)
    write_json(home / ".config/felk/sources.json",
               {"version": 1, "sources": [{"name": "mine", "url": str(index)}]})
    path = index / "index.json"
    return path, ["search", "uart"], 0, (f"felk: cannot parse index 'mine' ({path})\n"
                                         "felk: warning: could not load index 'mine'\n")


def tools_json(home, workdir, text):
    path = home / ".local/share/felk/tools.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    return path, ["list", "--tools"], 255, (f"felk: the tool record '{path}' cannot be read; "
                                            "repair or remove it\n")


def config_json(home, workdir, text):
    path = home / ".config/felk/config.json"
    path.parent.mkdir(parents=True)
    path.write_text(text)
    write_json(workdir / "felk.json", {"name": "blinky"})
    return path, ["fetch"], 0, f"felk: warning: cannot parse '{path}'\n"


def lock_file(home, workdir, text):
    write_json(workdir / "felk.json", {"name": "blinky"})
    path = workdir / "felk.lock.json"
    path.write_text(text)
    return "felk.lock.json", ["fetch"], 255, ("felk: lock file 'felk.lock.json' cannot be "
                                              "parsed; fix or remove it\n")


@pytest.mark.parametrize("text, where", TEXTS.values(), ids=TEXTS.keys())
@pytest.mark.parametrize("kind", [sources_json, index_json, tools_json, config_json, lock_file])
def test_every_json_file_says_where_it_is_broken(run, home, workdir, kind, text, where):
    path, args, status, own_line = kind(home, workdir, text)
    r = run(*args)
    lines = (f"brask: JSON parse error in '{path}'\n"
             f"felk: {path}:{where}\n" + own_line)
    assert r.status == status
    assert lines in r.err
    assert r.err.count("JSON parse error") == 1
