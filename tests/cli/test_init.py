"""`felk init`: project layout, first manifest, ignore list and repository."""

import json
import os
import subprocess

import pytest

GITIGNORE = "build/\nfelk_deps/\n*.o\n*.a\n*.so\n.DS_Store\n"


def manifest(path):
    return json.loads((path / "felk.json").read_text())


@pytest.mark.parametrize(
    "args, kind, brask, cmake",
    [
        ([], "vhdl", {}, None),
        (["--type", "c"], "c", None, {}),
        (["--type", "hybrid"], "hybrid", {}, {}),
        (["--type", "c", "--type", "vhdl"], "vhdl", {}, None),
    ],
)
def test_project_types(run, workdir, args, kind, brask, cmake):
    r = run("init", "blinky", *args)
    assert (r.status, r.out) == (0, f"felk: initialized 'blinky' ({kind})\n")
    project = workdir / "blinky"
    text = (project / "felk.json").read_text()
    assert list(json.loads(text)) == ["name", "version", "felk", "brask", "cmake"]
    assert text.endswith("}\n")
    assert manifest(project) == {
        "name": "blinky",
        "version": "0.1.0",
        "felk": {"type": kind},
        "brask": brask,
        "cmake": cmake,
    }
    for sub in ["src", "endpoints", "targets", "felk_deps", ".git"]:
        assert (project / sub).is_dir(), sub
    assert (project / "hw").is_dir() == (kind == "hybrid")
    assert (project / "sw").is_dir() == (kind == "hybrid")
    assert (project / ".gitignore").read_text() == GITIGNORE


@pytest.mark.parametrize(
    "args, message",
    [
        (["p", "--type", "C"], "felk: invalid project type 'C'. Use: vhdl, c, or hybrid\n"),
        (["p", "--type", "verilog"],
         "felk: invalid project type 'verilog'. Use: vhdl, c, or hybrid\n"),
        (["p", "--type"], "felk: unexpected argument '--type'\n"),
        (["p", "--kind", "c"], "felk: unexpected argument '--kind'\n"),
        (["p", "--type", "c", "extra"], "felk: unexpected argument 'extra'\n"),
    ],
)
def test_usage_errors_create_nothing(run, workdir, args, message):
    r = run("init", *args)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert not (workdir / "p").exists()


def test_existing_directory_without_manifest_becomes_a_project(run, workdir):
    project = workdir / "proj"
    (project / "src").mkdir(parents=True)
    (project / "src" / "keep.vhd").write_text("entity keep is end;\n")
    (project / ".gitignore").write_text("mine\n")
    r = run("init", "proj", "--type", "c")
    assert r.status == 0
    assert manifest(project)["felk"]["type"] == "c"
    assert (project / ".gitignore").read_text() == GITIGNORE
    assert (project / "src" / "keep.vhd").read_text() == "entity keep is end;\n"
    assert (project / ".git").is_dir()


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("file, arg, cwd", [
    ("felk.json", "proj", "."),
    ("pkg.json", "proj", "."),
    ("felk.json", ".", "proj"),
    ("felk.json", "proj/", "."),
])
def test_existing_manifest_is_never_replaced(run, workdir, file, arg, cwd):
    project = workdir / "proj"
    project.mkdir()
    text = '{"name": "old", "felk": {"dependencies": {"uart": "u.git"}}, "extra": [1, 2]}'
    (project / file).write_text(text)
    before = tree(workdir)
    r = run("init", arg, "--type", "hybrid", cwd=workdir / cwd)
    message = f"felk: '{arg}' already has a {file}; nothing changed\n"
    assert (r.status, r.out, r.err) == (255, "", message)
    assert (project / file).read_text() == text
    assert tree(workdir) == before


@pytest.mark.parametrize("arg, cwd, name", [
    (".", "blinky", "blinky"),
    ("./", "blinky", "blinky"),
    ("blinky/", ".", "blinky"),
    ("boards/arty//", ".", "boards/arty"),
    ("blinky/.", ".", "blinky"),
    ("..", "blinky/sub", "blinky"),
])
def test_directory_arguments_name_the_project_after_the_directory(run, workdir, arg, cwd, name):
    (workdir / cwd).mkdir(parents=True, exist_ok=True)
    r = run("init", arg, cwd=workdir / cwd)
    assert (r.status, r.out) == (0, f"felk: initialized '{name}' (vhdl)\n"), r
    project = (workdir / cwd / arg).resolve()
    assert manifest(project)["name"] == name
    assert (project / ".git").is_dir()


def test_empty_name_is_a_usage_error(felk_bin, env, workdir):
    # Run as an unprivileged user where possible: were the empty name taken, the project would
    # land in "/".
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
    proc = subprocess.run([*prefix, felk_bin, "init", ""], cwd=workdir, env=env,
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "felk: usage: init <name> [--type vhdl|c|hybrid]\n"
    assert os.listdir(workdir) == []
    assert not os.path.exists("/felk.json")


@pytest.mark.parametrize("name", ["--bare", "--separate-git-dir=elsewhere", "-q"])
def test_option_like_names_are_refused(run, workdir, name):
    r = run("init", name)
    assert (r.status, r.out, r.err) == (1, "", f"felk: init: unknown option '{name}'\n")
    assert os.listdir(workdir) == []


def test_missing_git_only_warns(run, env, workdir, restricted_path):
    env["PATH"] = restricted_path(missing=("git",))
    r = run("init", "nogit")
    assert r.status == 0
    assert r.out == "felk: initialized 'nogit' (vhdl)\n"
    assert r.err == "felk: warning: git init failed (git not installed?)\n"
    assert (workdir / "nogit" / "felk.json").is_file()
    assert not (workdir / "nogit" / ".git").exists()


def test_nested_name_keeps_its_slashes(run, workdir):
    r = run("init", "boards/arty/blinky")
    assert r.status == 0
    project = workdir / "boards" / "arty" / "blinky"
    assert manifest(project)["name"] == "boards/arty/blinky"
    assert (project / "felk_deps").is_dir()


def test_unwritable_manifest_fails_and_keeps_directories(run, workdir):
    # A directory where felk.json should go makes the manifest unwritable, even for root.
    (workdir / "blocked" / "felk.json").mkdir(parents=True)
    r = run("init", "blocked")
    assert r.status == 255
    assert r.out == ""
    assert r.err == (
        "felk: cannot write 'blocked/felk.json'\n"
        "felk: failed to initialize project 'blocked'\n"
    )
    assert (workdir / "blocked" / "src").is_dir()
    assert not (workdir / "blocked" / ".git").exists()
    assert os.listdir(workdir / "blocked" / "felk.json") == []
