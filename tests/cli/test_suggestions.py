"""Names that are not known get the closest known ones; a project run from below its top is
pointed to."""

import pytest
from conftest import write_json

MANIFEST = {"name": "p", "felk": {"dependencies": {"uart": {"source": "u.git"},
                                                   "fifo": {"source": "f.git"}}}}


@pytest.fixture
def project(workdir, index_sources, local_index):
    write_json(workdir / "felk.json", MANIFEST)
    index = local_index("official", [
        {"name": "vhdlstat", "type": "tool", "repository": "https://git.example/v.git"},
        {"name": "uart", "repository": "https://git.example/u.git"},
    ])
    index_sources(("official", str(index)))
    return workdir


@pytest.mark.parametrize("args, err", [
    (["fetch", "uarr"], "felk: no dependency named 'uarr'; did you mean 'uart'?\n"),
    (["fetch", "FIFO"], "felk: no dependency named 'FIFO'; did you mean 'fifo'?\n"),
    (["fetch", "spi"], "felk: no dependency named 'spi'\n"),
    (["rm", "UART"], "felk: dependency 'UART' not found\n  (did you mean 'uart'?)\n"),
    (["rm", "spi"], "felk: dependency 'spi' not found\n"),
    (["add", "uart", "--from-index", "offical"],
     "felk: 'uart' not found in index 'offical'; did you mean 'official'?\n"
     "  (use --git/--path to specify the source directly)\n"),
    (["add", "uartt", "--from-index", "official"],
     "felk: 'uartt' not found in index 'official'\n"
     "  (use --git/--path to specify the source directly)\n"),
    (["install", "vhdlsat"], "felk: tool 'vhdlsat' not found in any index; did you mean 'vhdlstat'?\n"),
    (["install", "uartt"], "felk: tool 'uartt' not found in any index\n"),  # a library, no tool
    (["update", "vhdlstta"], "felk: 'vhdlstta' not found in any index; did you mean 'vhdlstat'?\n"),
    (["index", "remove", "Official"],
     "felk: source 'Official' not found; did you mean 'official'?\n"),
])
def test_unknown_names_get_the_closest_known_ones(run, project, args, err):
    before = (project / "felk.json").read_text()
    r = run(*args)
    assert (r.status, r.err) == (255, err)
    assert (project / "felk.json").read_text() == before


@pytest.mark.parametrize("below, up", [("src", ".."), ("src/rtl/deep", "../../..")])
@pytest.mark.parametrize("args, missing", [
    (["fetch"], "felk: no felk.json, pkg.json or lib.json found\n"),
    (["rm", "uart"], "felk: no felk.json found in current directory\n"),
    (["build"], "felk: no felk.json found in current directory\n"),
])
def test_run_below_the_project_names_where_it_is(run, workdir, below, up, args, missing):
    write_json(workdir / "felk.json", MANIFEST)
    here = workdir / below
    here.mkdir(parents=True)
    r = run(*args, cwd=here)
    assert (r.status, r.out) == (255, "")
    # After the lines of the search for a manifest here.
    assert r.err.endswith(missing + f"felk: the project's felk.json is in {up}; run felk there\n")
    assert list(here.iterdir()) == []
