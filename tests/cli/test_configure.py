"""`felk configure`: build/app.json, build/lib.json and endpoint.json."""

import json
import os

import pytest
from conftest import write_json

WARNING = (
    "felk: warning: board '{0}' not found in targets/, boards/digilent/ or boards/.\n"
    "  Le build échouera sans fichier board explicite.\n"
)


@pytest.fixture
def project(workdir):
    """A project with two endpoints, three dependencies and VHDL sources."""
    write_json(workdir / "felk.json", {
        "name": "blinky",
        "version": "0.3.0",
        "felk": {
            "type": "vhdl",
            "dependencies": {"uart": "u.git", "spi": "s.git", "never": "n.git"},
            "endpoints": [
                {"name": "arty", "app_dir": "hw/arty", "top": "top_arty", "target": "arty_a7",
                 "projection": "endpoints/arty/endpoint.json"},
                {"name": "de1", "top": "top_de1", "target": "de1"},
            ],
        },
    })
    for d in ["felk_deps/uart", "felk_deps/spi", "felk_deps/fifo", "felk_deps/stale"]:
        (workdir / d).mkdir(parents=True)
    # fifo is in the tree through uart's manifest; stale and gone only in the lock.
    write_json(workdir / "felk_deps/uart/felk.json",
               {"name": "uart", "felk": {"dependencies": {"fifo": "f.git"}}})
    write_json(workdir / "felk.lock.json", {"dependencies": [
        {"name": "spi"}, {"name": "fifo"}, {"name": "gone"}, {"name": "uart"}]})
    (workdir / "src").mkdir()
    for name in ["a.vhd", "b.vhdl", "c.v", "x.vhd.bak", ".vhd"]:
        (workdir / "src" / name).write_text("-- vhdl\n")
    (workdir / "src" / "nested.vhd").mkdir()
    (workdir / "targets").mkdir()
    write_json(workdir / "targets" / "arty_a7.json", {"part": "xc7a35t"})
    return workdir


def load(path):
    text = path.read_text()
    assert text.endswith("}\n")
    return json.loads(text)


def test_first_endpoint_by_default_with_projection_and_board(run, project):
    write_json(project / "endpoints/arty/endpoint.json", {
        "pin_mapping": {"led": ["H5", "J5"]}, "generics_map": {"WIDTH": 8}, "other": 1})
    r = run("configure")
    assert r.status == 0, r
    assert r.out == ("felk: generated endpoint.json (2 endpoint(s))\n"
                     "felk: generated build/app.json\n")
    assert r.err == ""
    app = load(project / "build/app.json")
    assert list(app) == ["name", "version", "endpoint", "top", "target", "app_dir",
                         "dependencies", "board", "pin_mapping", "generics_map"]
    assert app["endpoint"] == "arty" and app["app_dir"] == "hw/arty"
    assert app["dependencies"] == ["felk_deps/uart", "felk_deps/spi", "felk_deps/fifo"]
    assert app["board"] == "targets/arty_a7.json"
    assert app["pin_mapping"] == {"led": ["H5", "J5"]}
    assert app["generics_map"] == {"WIDTH": 8}

    lib = load(project / "build/lib.json")
    assert lib["library"] == "work" and lib["standard"] == "08"
    assert sorted(f["paths"][0] for f in lib["files"]) == ["../src/a.vhd", "../src/b.vhdl"]
    assert all(list(f) == ["paths"] and len(f["paths"]) == 1 for f in lib["files"])

    assert load(project / "endpoint.json") == {"endpoints": [
        {"name": "arty", "app_dir": "hw/arty", "top": "top_arty", "target": "arty_a7",
         "projection": "endpoints/arty/endpoint.json"},
        {"name": "de1", "app_dir": "", "top": "top_de1", "target": "de1"},
    ]}


@pytest.mark.parametrize("where, expected", [
    (["boards/de1.json"], "boards/de1.json"),
    (["boards/digilent/de1.json", "boards/de1.json"], "boards/digilent/de1.json"),
    (["targets/de1.json", "boards/digilent/de1.json"], "targets/de1.json"),
    ([], "boards/de1.json"),
])
def test_board_search_order(run, project, where, expected):
    for path in where:
        write_json(project / path, {})
    r = run("configure", "de1")
    assert r.status == 0
    assert r.out.endswith("felk: generated build/app.json (endpoint: de1)\n")
    assert r.err == ("" if where else WARNING.format("de1"))
    app = load(project / "build/app.json")
    assert app["board"] == expected
    # Without an app_dir of its own the endpoint builds from the project's src directory.
    assert app["app_dir"] == os.path.realpath(project / "src")
    assert "pin_mapping" not in app


@pytest.mark.parametrize("size, used", [(1048575, True), (1048576, False)])
def test_projection_size_limit(run, project, size, used):
    body = '{"pin_mapping": {"clk": "E3"}}'
    (project / "endpoints/arty").mkdir(parents=True)
    (project / "endpoints/arty/endpoint.json").write_text(body + " " * (size - len(body)))
    assert run("configure", "arty").status == 0
    assert ("pin_mapping" in load(project / "build/app.json")) == used


@pytest.mark.parametrize("content", ["", "{ not json", "[1, 2]"])
def test_unusable_projection_is_ignored_quietly(run, project, content):
    (project / "endpoints/arty").mkdir(parents=True)
    (project / "endpoints/arty/endpoint.json").write_text(content)
    r = run("configure")
    assert r.status == 0 and r.err == ""
    assert "pin_mapping" not in load(project / "build/app.json")


def test_project_without_endpoints(run, workdir):
    write_json(workdir / "felk.json", {"name": "plain"})
    (workdir / "src").mkdir()
    r = run("configure")
    assert r.status == 0
    assert r.out == ("felk: generated endpoint.json (0 endpoint(s))\n"
                     "felk: generated build/app.json\n")
    app = load(workdir / "build/app.json")
    assert app == {"name": "plain", "dependencies": [],
                   "app_dir": os.path.realpath(workdir / "src")}
    assert load(workdir / "endpoint.json") == {"endpoints": []}
    assert load(workdir / "build/lib.json")["files"] == []


def test_dependency_fetched_one_level_up(run, workdir):
    write_json(workdir / "proj/felk.json", {
        "name": "p", "felk": {"dependencies": {"shared": "x.git"},
                              "endpoints": [{"name": "e", "top": "t"}]}})
    (workdir / "felk_deps/shared").mkdir(parents=True)
    assert run("configure", cwd=workdir / "proj").status == 0
    app = load(workdir / "proj/build/app.json")
    assert app["dependencies"] == ["../felk_deps/shared"]
    assert "app_dir" not in app and "board" not in app


@pytest.mark.parametrize("args, message", [
    (["nope"], "felk: endpoint 'nope' not found in manifest\n"),
    (["--nope"], "felk: endpoint '--nope' not found in manifest\n"),
])
def test_unknown_endpoint(run, project, args, message):
    r = run("configure", *args)
    assert (r.status, r.out, r.err) == (255, "", message)
    assert not (project / "build").exists()


def test_no_manifest(run, workdir):
    r = run("configure")
    assert r.status == 255
    assert r.err.endswith("felk: no felk.json found in current directory\n")


@pytest.mark.parametrize("in_the_way, message", [
    ("build/app.json/", "felk: cannot write 'build/app.json'\n"),
    ("build", "felk: cannot write 'build'\n"),
])
def test_unwritable_description_fails(run, project, in_the_way, message):
    path = project / in_the_way
    path.parent.mkdir(parents=True, exist_ok=True)
    if in_the_way.endswith("/"):
        path.mkdir()
    else:
        path.write_text("mine\n")
    r = run("configure")
    assert (r.status, r.err) == (255, message + "felk: failed to generate build/app.json\n")
    if not in_the_way.endswith("/"):
        assert path.read_text() == "mine\n"
