"""`felk build`: checks, tool detection and the brask command line."""

import json
import os
import shutil

import pytest
from conftest import write_json

NO_BOARD = (
    "felk: build/app.json ne contient pas de board.\n"
    "  Vérifie que l'endpoint déclare un target dans felk.json\n"
    "  et que le fichier board existe (targets/, boards/...).\n"
)


@pytest.fixture
def project(workdir):
    write_json(workdir / "felk.json", {
        "name": "blinky",
        "felk": {
            "dependencies": {"uart": "u.git"},
            "endpoints": [
                {"name": "arty", "top": "top", "target": "arty_a7"},
                {"name": "bare", "top": "top"},
            ],
        },
    })
    (workdir / "felk_deps/uart").mkdir(parents=True)
    write_json(workdir / "targets/arty_a7.json", {})
    return workdir


@pytest.fixture
def tools_path(tmp_path, env, restricted_path):
    """tools_path(*names): PATH holding stand-ins for the named FPGA tools, then links to every
    other program of the system's PATH; the system's own FPGA tools and brask are hidden."""

    def _make(*names):
        bin_dir = tmp_path / "fpga-bin"
        shutil.rmtree(bin_dir, ignore_errors=True)
        bin_dir.mkdir()
        for name in names:
            script = bin_dir / name
            script.write_text("#!/bin/sh\nexit 0\n")
            script.chmod(0o755)
        system = restricted_path(missing=("vivado", "quartus_sh", "ghdl", "brask"))
        env["PATH"] = f"{bin_dir}:{system}"
        return bin_dir

    return _make


@pytest.mark.parametrize("tools, chosen", [
    (["ghdl"], "ghdl"),
    (["vivado", "ghdl"], "vivado"),
    (["quartus_sh"], "quartus"),
    (["quartus_sh", "ghdl"], "quartus"),
])
def test_detected_tool_and_printed_command(run, project, tools_path, tools, chosen):
    tools_path(*tools)
    r = run("build")
    assert r.status == 0, r
    assert r.out == (
        "felk: build/app.json not found, running configure first...\n"
        "felk: generated endpoint.json (2 endpoint(s))\n"
        "felk: generated build/app.json\n"
        f"felk: detected tool: {chosen}\n"
        "brask run build -b targets/arty_a7.json --tool " + chosen + "\n"
        "felk: to build now, add --run or copy-paste the command above\n"
    )


def test_given_tool_skips_detection_and_existing_description_is_kept(run, project, tools_path):
    tools_path()
    write_json(project / "build/app.json", {"name": "blinky", "board": "boards/custom.json"})
    r = run("build", "--tool", "yosys")
    assert r.status == 0
    assert r.out == ("brask run build -b boards/custom.json --tool yosys\n"
                     "felk: to build now, add --run or copy-paste the command above\n")


def test_no_tool_found(run, project, tools_path):
    tools_path()
    r = run("build")
    assert r.status == 255
    assert r.err == "felk: no FPGA tool found (vivado, quartus, ghdl). Specify with --tool <name>\n"


def test_missing_dependency_stops_before_configure(run, project):
    os.rmdir(project / "felk_deps/uart")
    r = run("build", "--tool", "ghdl")
    assert r.status == 255
    assert r.err == "felk: dependency 'uart' not fetched. Run 'felk fetch' first.\n"
    assert not (project / "build").exists()


def test_endpoint_without_board_gives_the_three_lines(run, project):
    r = run("build", "bare", "--tool", "ghdl")
    assert r.status == 255
    assert "felk: generated build/app.json (endpoint: bare)\n" in r.out
    assert r.err == NO_BOARD


def test_unknown_endpoint(run, project):
    r = run("build", "zynq")
    assert (r.status, r.err) == (255, "felk: endpoint 'zynq' not found\n")


def test_run_execs_brask_with_the_argument_vector(run, project, tools_path, tmp_path):
    bin_dir = tools_path("ghdl")
    log = tmp_path / "brask.log"
    brask = bin_dir / "brask"
    brask.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{log}"\nexit 7\n')
    brask.chmod(0o755)
    r = run("build", "--run")
    assert r.status == 7
    assert r.err.endswith("felk: starting: brask run build -b targets/arty_a7.json --tool ghdl\n")
    lines = log.read_text().splitlines()
    assert lines == ["run", "build", "-b", "targets/arty_a7.json", "--tool", "ghdl"]


def test_run_without_brask_says_so_with_the_command(run, project, tools_path):
    tools_path("ghdl")
    r = run("build", "--run")
    assert (r.status, r.err) == (
        255, "felk: brask is not installed (not found on PATH); the build command is: "
             "brask run build -b targets/arty_a7.json --tool ghdl\n")


def test_dependency_in_its_target_dir_is_fetched_and_listed(run, workdir, tools_path):
    tools_path()
    write_json(workdir / "felk.json", {
        "name": "blinky",
        "felk": {"dependencies": {"uart": {"source": "u.git", "target_dir": "vendor/uart"}},
                 "endpoints": [{"name": "arty", "top": "top", "target": "arty_a7"}]}})
    write_json(workdir / "targets/arty_a7.json", {})
    (workdir / "vendor/uart").mkdir(parents=True)
    r = run("build", "--tool", "ghdl")
    assert r.status == 0, r
    assert json.loads((workdir / "build/app.json").read_text())["dependencies"] == ["vendor/uart"]


@pytest.mark.parametrize("made_for, regenerated", [("bare", True), ("arty", False), (None, True)])
def test_named_endpoint_regenerates_a_description_made_for_another(run, project, made_for,
                                                                   regenerated):
    app = {"name": "blinky", "board": "boards/old.json"}
    if made_for:
        app["endpoint"] = made_for
    write_json(project / "build/app.json", app)
    r = run("build", "arty", "--tool", "ghdl")
    assert r.status == 0, r
    board = "targets/arty_a7.json" if regenerated else "boards/old.json"
    assert f"brask run build -b {board} --tool ghdl\n" in r.out
    assert ("felk: build/app.json was generated for another endpoint, running configure first...\n"
            "felk: generated endpoint.json (2 endpoint(s))\n"
            "felk: generated build/app.json (endpoint: arty)\n" in r.out) == regenerated
