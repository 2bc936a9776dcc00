"""`felk info`: the current project, one catalogue entry with its versions, and its README."""

import pytest
from conftest import write_json

HELP = (
    "Usage: felk info [<name>] [--readme] [--all]\n"
    "  <name>      Library or tool name to look up in the index\n"
    "              (omit to show info about the current project)\n"
    "  --readme    Also fetch and display the README from GitLab\n"
    "  --all       Show all versions (default: last 10)\n"
    "\nExamples:\n"
    "  felk info\n"
    "  felk info global\n"
    "  felk info global --readme\n"
)


@pytest.fixture
def catalogue(index_sources, local_index):
    """catalogue(*entries) -> writes one index named "main" holding the entries."""

    def _make(*entries):
        index_sources(("main", local_index("main", list(entries))))

    return _make


def numbered_versions(count):
    return {f"1.{i}": {"commit": f"c{i}"} for i in range(1, count + 1)}


# --- the project ----------------------------------------------------------------------------


@pytest.mark.parametrize("files, status, out, err", [
    ({}, 255, "", "felk: no felk.json found in current directory\n"),
    ({"felk.json": {"name": "blinky", "version": "0.2.0", "description": "LED demo",
                    "felk": {"dependencies": {"uart": "u.git", "spi": {"source": "s.git"}}}}},
     0, "Name:         blinky\nVersion:      0.2.0\nDescription:  LED demo\n"
        "Dependencies:\n  - uart\n  - spi\n", ""),
    # Only the keys shown are read; an empty dependency list and a broken manifest are no error.
    ({"felk.json": {"name": "bare", "version": 3, "felk": {"dependencies": {}}}},
     0, "Name:         bare\n", ""),
    ({"felk.json": {"version": "1.0"}, "pkg.json": {"name": "legacy", "version": "0.1"}},
     0, "Name:         legacy\nVersion:      0.1\n", ""),
])
def test_project(run, workdir, files, status, out, err):
    for name, doc in files.items():
        write_json(workdir / name, doc)
    r = run("info")
    assert (r.status, r.out, r.err) == (status, out, err)


# --- options --------------------------------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(run, flag):
    assert run("info", flag).__dict__ == {"status": 0, "out": HELP, "err": ""}


def test_unknown_option_is_refused_before_any_index_is_read(run, home):
    # A catalogue that cannot be loaded would be reported if it were read.
    write_json(home / ".config/felk/sources.json", {"version": 99})
    r = run("info", "uart", "--all", "--verbose", "--readme")
    assert (r.status, r.out, r.err) == (1, "", "felk: info: unknown option '--verbose'\n")
    assert "unsupported" in run("info", "uart", "--all").err


# --- an index entry -------------------------------------------------------------------------


def test_entry_with_every_field(run, catalogue):
    catalogue({"name": "uart", "description": "Serial\x1b[31m port", "repository": "u.git",
               "versions": {"1.0": {"commit": "aaa"},
                            "2.0.0-beta": {"artifacts": [{"platform": "linux-x86_64"},
                                                         {"platform": "freebsd-x86_64"}]},
                            "1.5": {"commit": "bbb"}}})
    r = run("info", "uart")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "Name:        uart\n"
        "Description: Serial\\x1b[31m port\n"
        "Type:        library\n"
        "Language:    vhdl\n"
        "Latest:      2.0.0-beta\n"
        "Repository:  u.git\n"
        "From index:  main\n"
        "\nVersions:\n"
        "  1.5  (commit: bbb)\n"
        "  2.0.0-beta  (commit: ?)\n"
        "    artifacts:\n"
        "        linux-x86_64\n"
        "        freebsd-x86_64\n"
        "  1.0  (commit: aaa)\n")


def test_entry_without_versions(run, catalogue):
    catalogue({"name": "fmt", "type": "tool", "language": "c", "versions": {"next": {}}},
              {"name": "bare"})
    assert run("info", "fmt").out == (
        "Name:        fmt\nDescription: \nType:        tool\nLanguage:    c\n"
        "Repository:  \nFrom index:  main\n\nVersions:\n  next  (commit: ?)\n")
    assert "Versions" not in run("info", "bare").out


@pytest.mark.parametrize("count, flags, shown, more", [
    (12, [], range(12, 2, -1), "  ... and 2 more (use --all to show all versions)\n"),
    (12, ["--all"], range(12, 0, -1), ""),
    (10, [], range(10, 0, -1), ""),
    (11, ["--all", "--all"], range(11, 0, -1), ""),
])
def test_versions_window(run, catalogue, count, flags, shown, more):
    catalogue({"name": "uart", "versions": numbered_versions(count)})
    r = run("info", "uart", *flags)
    listing = r.out.split("\nVersions:\n", 1)[1]
    assert listing == "".join(f"  1.{i}  (commit: c{i})\n" for i in shown) + more


def test_first_entry_in_catalogue_order(run, index_sources, local_index):
    first = local_index("first", [{"name": "other"}, {"name": "uart", "description": "one"},
                                  {"name": "uart", "description": "two"}])
    second = local_index("second", [{"name": "uart", "description": "three"}])
    index_sources(("first", first), ("second", second))
    assert "Description: one\n" in run("info", "uart").out
    r = run("info", "Uart")
    assert (r.status, r.out, r.err) == (255, "", "felk: 'Uart' not found in any configured index\n")
