"""`felk add` and `felk rm`: dependencies by source or resolved through the indexes, endpoints
and boards, and the manifest written back in its current form."""

import json

import pytest

UART_REPO = "https://git.example/uart.git"


def manifest_text(workdir, name="felk.json"):
    return (workdir / name).read_text()


def manifest(workdir, name="felk.json"):
    return json.loads(manifest_text(workdir, name))


def deps(workdir, name="felk.json"):
    return manifest(workdir, name)["felk"].get("dependencies", {})


@pytest.fixture
def project(run, workdir):
    (workdir / "felk.json").write_text(
        json.dumps({"name": "top", "version": "0.1.0", "felk": {"type": "vhdl"},
                    "brask": {}, "cmake": None}, indent=2))
    return workdir


@pytest.fixture
def catalogue(index_sources, local_index):
    """Two local indexes: hw with versioned entries, lab with a second uart and others."""
    hw = local_index("hw", [
        {"name": "uart", "description": "Serial port", "repository": UART_REPO,
         "versions": {"1.0": {"commit": "c10"}, "1.2": {"commit": "c12"},
                      "2.0.0-rc1": {"commit": "c20rc"}, "1.1": {"commit": "c11"}}},
        {"name": "fifo", "description": "FIFO", "repository": "https://git.example/fifo.git"},
        {"name": "edge", "repository": "https://git.example/edge.git",
         "versions": {"0.9.0-beta": {"commit": "cb"}}},
        {"name": "pinned", "repository": "https://git.example/pinned.git", "version": "3.1"},
    ])
    lab = local_index("lab", [
        {"name": "spi", "description": "Lab SPI", "repository": "https://lab.example/spi.git",
         "versions": {"0.1": {}}},
        {"name": "fifo", "description": "Lab FIFO", "repository": "https://lab.example/fifo.git"},
    ])
    index_sources(("hw", str(hw)), ("lab", str(lab)))


# --- usage ------------------------------------------------------------------------------------


def test_usage_without_a_word(run, project):
    r = run("add")
    assert (r.status, r.out) == (1, "")
    assert r.err == (
        "felk: usage: add <name> [--path <dir> | --git <url> | --from-index <name>] "
        "[--version <ver>] [--pre]\n"
        "       add endpoint --name <n> --app <dir> --top <e> --target <t>\n"
        "       add board <name> [--file <path>]\n")
    r = run("rm")
    assert (r.status, r.out) == (1, "")
    assert r.err == "felk: usage: rm <name>\n       rm endpoint <name>\n       rm board <name>\n"


@pytest.mark.parametrize("args, word", [
    (["uart", "--branch", "x"], "--branch"),
    (["uart", "--git"], "--git"),
    (["uart", "--version"], "--version"),
    (["uart", "--pre", "stray"], "stray"),
    (["endpoint", "--name", "m", "--bogus", "x"], "--bogus"),
    (["endpoint", "--name"], "--name"),
    (["board", "arty", "--path", "x"], "--path"),
    (["board", "arty", "--file"], "--file"),
])
def test_unexpected_arguments_change_nothing(run, project, args, word):
    before = manifest_text(project)
    r = run("add", *args)
    assert (r.status, r.out, r.err) == (1, "", f"felk: unexpected argument '{word}'\n")
    assert manifest_text(project) == before


# --- dependencies with a source -----------------------------------------------------------------


def test_add_with_a_source_reads_no_index(run, project, home):
    r = run("add", "uart", "--path", "../uart", "--from-index", "hw", "--pre",
            "--git", UART_REPO, "--version", "^1.0")
    assert (r.status, r.out, r.err) == (0, "felk: added 'uart'\n", "")
    r = run("add", "spi", "--git", "https://x/spi.git", "--path", "../spi")
    assert r.status == 0
    assert deps(project) == {"uart": {"source": UART_REPO, "version": "^1.0"},
                             "spi": {"source": "../spi"}}
    assert not (home / ".config").exists(), "the indexes were consulted"


def test_add_refuses_a_duplicate_and_keeps_the_file(run, project):
    assert run("add", "uart", "--git", UART_REPO).status == 0
    before = manifest_text(project)
    r = run("add", "uart", "--path", "elsewhere")
    assert (r.status, r.out, r.err) == (255, "", "felk: dependency 'uart' already exists\n")
    assert manifest_text(project) == before


def test_add_with_a_source_needs_a_manifest(run, workdir):
    r = run("add", "uart", "--git", UART_REPO)
    assert (r.status, r.out) == (255, "")
    assert r.err.endswith("felk: no felk.json or pkg.json found\n")


def test_older_manifest_is_saved_in_the_current_form(run, workdir):
    (workdir / "pkg.json").write_text(json.dumps({
        "library": "old", "version": "1.0", "homepage": "https://old.example",
        "dependencies": [{"library": "ieee"},
                         {"library": "spi", "source": "../spi", "mirror": "https://m/spi"}],
        "brask": {"part": "xc7a35t"}}))
    r = run("add", "uart", "--git", UART_REPO)
    assert r.status == 0
    assert not (workdir / "felk.json").exists()
    text = manifest_text(workdir, "pkg.json")
    assert text.endswith("}\n")
    assert json.dumps(json.loads(text)) == json.dumps({
        "name": "old", "version": "1.0",
        "felk": {"dependencies": {"ieee": {},
                                  "spi": {"source": "../spi", "mirror": "https://m/spi"},
                                  "uart": {"source": UART_REPO}}},
        "homepage": "https://old.example", "brask": {"part": "xc7a35t"},
    })


# --- edits keep what felk does not change -------------------------------------------------------

RICH_MANIFEST = {
    "name": "top",
    "version": "0.3.0",
    "description": "A long description. " * 20,
    "authors": ["Ada", "Grace"],
    "homepage": "https://top.example",
    "felk": {
        "type": "hybrid",
        "vhdl": {"standard": "08", "top_entity": "top_e", "library": "work"},
        "dependencies": {
            "UART": {"source": "https://git.example/UART.git"},
            "uart": {"source": UART_REPO, "version": "^1.0", "mirror": "https://m/uart.git"},
        },
        "targets": [{"name": "arty", "path": "targets/arty.json", "revision": "a7-35"}],
        "endpoints": [{"name": "main", "top": "top_e", "target": "arty",
                       "projection": "endpoints/main/endpoint.json", "clock_mhz": 100}],
        "notes": {"owner": "lab"},
    },
    "brask": {"part": "xc7a35tcsg324-1", "flow": {"synth": ["-flatten"], "jobs": 4}},
    "cmake": {"generator": "Ninja", "options": {"FOO": "ON"}},
    "x-ci": [1, None, True],
}


def _added_dep(m):
    m["felk"]["dependencies"]["spi"] = {"source": "https://git.example/spi.git"}


def _removed_dep(m):
    del m["felk"]["dependencies"]["uart"]


def _added_board(m):
    m["felk"]["targets"].append({"name": "de10", "path": "targets/de10.json"})


def _removed_board(m):
    del m["felk"]["targets"]


def _added_endpoint(m):
    m["felk"]["endpoints"].append({"name": "sim", "top": "tb", "target": "arty",
                                   "projection": "endpoints/sim/endpoint.json"})


def _removed_endpoint(m):
    del m["felk"]["endpoints"]


@pytest.mark.parametrize("args, change", [
    (["add", "spi", "--git", "https://git.example/spi.git"], _added_dep),
    (["rm", "uart"], _removed_dep),
    (["add", "board", "de10"], _added_board),
    (["rm", "board", "arty"], _removed_board),
    (["add", "endpoint", "--name", "sim", "--top", "tb", "--target", "arty"], _added_endpoint),
    (["rm", "endpoint", "main"], _removed_endpoint),
], ids=["add dependency", "rm dependency", "add board", "rm board", "add endpoint",
        "rm endpoint"])
def test_edits_keep_everything_else(run, workdir, args, change):
    (workdir / "felk.json").write_text(json.dumps(RICH_MANIFEST, indent=4))
    r = run(*args)
    assert (r.status, r.err) == (0, ""), r
    expected = json.loads(json.dumps(RICH_MANIFEST))
    change(expected)
    # Dumped, the comparison also holds the members to their order.
    assert json.dumps(manifest(workdir)) == json.dumps(expected)


# --- dependencies resolved through the indexes ------------------------------------------------


@pytest.mark.parametrize("options, version, commit", [
    ([], "1.2", "c12"),
    (["--version", "~1.0"], "1.0", "c10"),
    (["--version", "<1.2"], "1.1", "c11"),
    (["--pre"], "2.0.0-rc1", "c20rc"),
    (["--version", ">=1.1", "--pre"], "2.0.0-rc1", "c20rc"),
])
def test_add_resolves_the_best_version(run, project, catalogue, options, version, commit):
    r = run("add", "uart", *options)
    assert (r.status, r.err) == (0, "")
    assert r.out == (f"felk: resolved 'uart' v{version} from index 'hw'\n"
                     "felk: added 'uart'\n")
    assert deps(project) == {"uart": {"source": UART_REPO, "commit": commit, "version": version}}


def test_single_version_string_has_no_commit(run, project, catalogue):
    r = run("add", "pinned")
    assert r.out == "felk: resolved 'pinned' v3.1 from index 'hw'\nfelk: added 'pinned'\n"
    assert deps(project)["pinned"] == {"source": "https://git.example/pinned.git",
                                       "version": "3.1"}


@pytest.mark.parametrize("options, recorded", [([], None), (["--version", "^2"], "^2")])
def test_entry_without_versions(run, project, catalogue, options, recorded):
    r = run("add", "fifo", "--from-index", "lab", *options)
    assert (r.status, r.err) == (0, "")
    assert r.out == ("felk: resolved 'fifo' from index 'lab' (no version info)\n"
                     "felk: added 'fifo'\n")
    expected = {"source": "https://lab.example/fifo.git"}
    if recorded:
        expected["version"] = recorded
    assert deps(project) == {"fifo": expected}


def test_ambiguous_name_lists_every_match(run, project, catalogue):
    before = manifest_text(project)
    r = run("add", "fifo")
    assert r.status == 255
    assert r.out == ("'fifo' found in multiple indexes:\n"
                     "  fifo  (index: hw)  FIFO\n"
                     "  fifo  (index: lab)  Lab FIFO\n")
    assert r.err == "felk: error: ambiguous, use --from-index <name> to choose\n"
    assert manifest_text(project) == before


def test_from_index_picks_one_of_several(run, project, catalogue):
    r = run("add", "fifo", "--from-index", "hw")
    assert r.status == 0
    assert deps(project) == {"fifo": {"source": "https://git.example/fifo.git"}}


@pytest.mark.parametrize("args, message", [
    (["nothing"], "felk: 'nothing' not found in any configured index\n"),
    (["uart", "--from-index", "lab"], "felk: 'uart' not found in index 'lab'\n"),
    (["Uart"], "felk: 'Uart' not found in any configured index\n"),
])
def test_name_not_in_the_indexes(run, project, catalogue, args, message):
    before = manifest_text(project)
    r = run("add", *args)
    assert (r.status, r.out) == (255, "")
    assert r.err == message + "  (use --git/--path to specify the source directly)\n"
    assert manifest_text(project) == before


@pytest.mark.parametrize("args, message", [
    (["uart", "--version", "^9"], "felk: no version matching '^9' for 'uart' in index 'hw'\n"),
    (["edge"], "felk: no version matching '*' for 'edge' in index 'hw'\n"),
])
def test_no_version_meets_the_requirement(run, project, catalogue, args, message):
    before = manifest_text(project)
    r = run("add", *args)
    assert (r.status, r.out, r.err) == (255, "", message)
    assert manifest_text(project) == before


def test_prerelease_only_entry_with_pre(run, project, catalogue):
    r = run("add", "edge", "--pre")
    assert r.status == 0
    assert deps(project)["edge"] == {"source": "https://git.example/edge.git", "commit": "cb",
                                     "version": "0.9.0-beta"}


def test_manifest_is_looked_for_after_resolving(run, workdir, catalogue):
    r = run("add", "uart")
    assert r.status == 255
    assert r.out == "felk: resolved 'uart' v1.2 from index 'hw'\n"
    assert r.err.endswith("felk: no felk.json or pkg.json found\n")


def test_indexes_that_cannot_be_loaded(run, project, home):
    path = home / ".config" / "felk" / "sources.json"
    path.parent.mkdir(parents=True)
    path.write_text('{"version": 5}')
    r = run("add", "uart")
    assert (r.status, r.out) == (255, "")
    assert r.err == ("felk: unsupported sources.json version\n"
                     "felk: could not load indexes\n"
                     "  (use 'felk index add <name> --url <url>' or specify --git/--path)\n")


def test_remote_index_is_fetched_for_add(run, project, make_repo, index_sources):
    upstream = make_repo("idx", {"index.json": {"version": 1, "libraries": [
        {"name": "pwm", "repository": "file:///srv/pwm",
         "versions": {"0.2.0": {"commit": "p2"}}}]}})
    index_sources(("remote", upstream.url))
    r = run("add", "pwm")
    assert r.status == 0, r
    assert r.out == ("felk: fetching index 'remote'...\n"
                     "felk: resolved 'pwm' v0.2.0 from index 'remote'\nfelk: added 'pwm'\n")
    assert deps(project)["pwm"] == {"source": "file:///srv/pwm", "commit": "p2",
                                    "version": "0.2.0"}


# --- endpoints and boards -----------------------------------------------------------------------


def test_add_and_remove_an_endpoint(run, project):
    r = run("add", "endpoint", "--name", "main", "--app", "app", "--top", "old", "--top", "top_e",
            "--target", "arty")
    assert (r.status, r.out, r.err) == (
        0, "felk: added endpoint 'main' (top=top_e, target=arty)\n", "")
    assert manifest(project)["felk"]["endpoints"] == [
        {"name": "main", "app_dir": "app", "top": "top_e", "target": "arty",
         "projection": "endpoints/main/endpoint.json"}]
    r = run("add", "endpoint", "--name", "main", "--top", "t", "--target", "arty")
    assert (r.status, r.err) == (255, "felk: endpoint 'main' already exists\n")
    r = run("rm", "endpoint", "main", "ignored")
    assert (r.status, r.out, r.err) == (0, "felk: removed endpoint 'main'\n", "")
    assert "endpoints" not in manifest(project)["felk"]


@pytest.mark.parametrize("args", [
    [], ["--name", "m", "--target", "arty"], ["--top", "t", "--target", "a"],
    ["--name", "m", "--top", "t"]])
def test_endpoint_requires_name_top_and_target(run, project, args):
    r = run("add", "endpoint", *args)
    assert (r.status, r.out, r.err) == (
        1, "", "felk: --name, --top and --target are required for endpoint\n")


def test_endpoint_and_board_need_a_manifest(run, workdir):
    r = run("add", "endpoint", "--name", "m", "--top", "t", "--target", "a")
    assert (r.status, r.err) == (255, "felk: cannot load 'felk.json'\nfelk: cannot load "
                                      "'pkg.json'\nfelk: no felk.json found in current directory\n")
    r = run("add", "board", "arty")
    assert r.status == 255 and r.err.endswith("felk: no felk.json found in current directory\n")


def test_add_and_remove_boards(run, project):
    r = run("add", "board", "arty")
    assert (r.status, r.out, r.err) == (0, "felk: added board 'arty' -> targets/arty.json\n", "")
    r = run("add", "board", "de10", "--file", "a.json", "--file", "boards/de10.json")
    assert (r.status, r.out) == (0, "felk: added board 'de10' -> boards/de10.json\n")
    assert manifest(project)["felk"]["targets"] == [
        {"name": "arty", "path": "targets/arty.json"},
        {"name": "de10", "path": "boards/de10.json"}]
    r = run("add", "board")
    assert (r.status, r.err) == (1, "felk: usage: add board <name> [--file <path>]\n")
    r = run("rm", "board", "arty")
    assert (r.status, r.out) == (0, "felk: removed board 'arty'\n")
    assert manifest(project)["felk"]["targets"] == [{"name": "de10", "path": "boards/de10.json"}]
    r = run("rm", "board", "arty")
    assert (r.status, r.out, r.err) == (255, "", "felk: board 'arty' not found\n")


# --- rm -----------------------------------------------------------------------------------------


def test_rm_dependency(run, project):
    run("add", "uart", "--git", UART_REPO)
    run("add", "spi", "--git", "s")
    run("add", "i2c", "--git", "i")
    r = run("rm", "spi", "extra")
    assert (r.status, r.out, r.err) == (0, "felk: removed 'spi'\n", "")
    assert list(deps(project)) == ["uart", "i2c"]
    before = manifest_text(project)
    r = run("rm", "spi")
    assert (r.status, r.out, r.err) == (255, "", "felk: dependency 'spi' not found\n")
    assert manifest_text(project) == before


@pytest.mark.parametrize("form", ["endpoint", "board"])
def test_rm_usage_comes_after_the_manifest(run, workdir, form):
    r = run("rm", form)
    assert (r.status, r.out) == (255, "")
    assert r.err.endswith("felk: no felk.json found in current directory\n")
    (workdir / "felk.json").write_text('{"name": "p"}')
    r = run("rm", form)
    assert (r.status, r.out, r.err) == (1, "", f"felk: usage: rm {form} <name>\n")
    r = run("rm", form, "missing")
    assert (r.status, r.err) == (255, f"felk: {form} 'missing' not found\n")
