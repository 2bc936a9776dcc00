"""Replacing an executable: a candidate that does not run, or is not the announced felk, never
replaces the old one; an interrupted or killed replacement leaves the old executable whole; felk
comes only from its own index; concurrent installations keep every record."""

import hashlib
import os
import signal
import subprocess

import pytest

from conftest import write_json
from test_install_tool import PLATFORM, artifact, catalogue, installed, program, recorded, served, temp_files, tool  # noqa: F401
from test_self_update import NORVO_TOKEN, FelkCopy, current, other_file_system, server_config  # noqa: F401
from test_self_update import temp_files as temp_files_of_home

JSON_ANSWER = b'{"detail": "Not Found"}\n'


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


@pytest.fixture
def truncated(felk_bin):
    return open(felk_bin, "rb").read()[:65536]


@pytest.fixture
def felk_copy(felk_bin, tmp_path, env, workdir, index_sources):
    index_sources()
    return FelkCopy(felk_bin, tmp_path / "copy", env, workdir)


@pytest.mark.parametrize("answer", ["json", "truncated"])
def test_self_update_refuses_a_candidate_that_does_not_run(felk_copy, http_server, home, truncated, answer):
    http_server.routes[("GET", f"/api/artifact/felk/latest/{PLATFORM}")] = JSON_ANSWER if answer == "json" else truncated
    server_config(home, http_server.url)
    before = digest(felk_copy.path)
    r = felk_copy.run("self-update")
    assert r.status == 255
    assert "felk: update refused: the new executable " in r.err
    assert "updated successfully" not in r.out
    assert digest(felk_copy.path) == before and os.listdir(felk_copy.dir) == ["felk"]
    assert temp_files_of_home(home) == []


def test_self_update_refuses_a_felk_that_is_not_the_announced_version(felk_copy, index_sources, local_index, http_server, home):
    other = b"#!/bin/sh\necho 'felk 2098.0.0'\n"
    http_server.routes[("GET", "/felk-new")] = other
    entry = {"name": "felk", "type": "tool", "versions": {"2099.1.0": {"artifacts": [
        {"platform": PLATFORM, "url": http_server.url + "/felk-new", "sha256": ""}]}}}
    index_sources(("official", local_index("official", [entry])))
    before = digest(felk_copy.path)
    r = felk_copy.run("self-update")
    assert r.status == 255
    assert r.err == "felk: update refused: the new executable reports version '2098.0.0', not the announced 2099.1.0\n"
    assert digest(felk_copy.path) == before and os.listdir(felk_copy.dir) == ["felk"]


@pytest.mark.parametrize("answer", ["json", "truncated", "fails"])
def test_update_norvo_refuses_a_candidate_that_does_not_run(run_user, user_space, http_server, truncated, answer):
    body = {"json": JSON_ANSWER, "truncated": truncated, "fails": b"#!/bin/sh\nexit 3\n"}[answer]
    http_server.routes[("GET", f"/api/artifact/norvo/latest/{PLATFORM}")] = body
    user_space.config(http_server.url, NORVO_TOKEN)
    user_space.bin_dir.mkdir(parents=True)
    old = program("norvo 3.0")
    (user_space.bin_dir / "norvo").write_bytes(old)
    user_space.give(user_space.home / ".local")
    r = run_user("update", "--norvo")
    assert r.status == 255
    assert "felk: norvo not installed: the new executable " in r.err
    assert "norvo installed to" not in r.out
    assert (user_space.bin_dir / "norvo").read_bytes() == old
    assert os.listdir(user_space.bin_dir) == ["norvo"] and temp_files(user_space) == []


def test_install_refuses_a_candidate_that_does_not_run(run_user, user_space, catalogue, served):
    catalogue(tool({"1.0.0": [artifact(served("mytool", JSON_ANSWER))]}))
    r = run_user("install", "mytool")
    assert r.status == 255
    assert r.err.startswith("felk: not installed: the new executable does not run: its --version ended with status ")
    assert not installed(user_space).exists() and recorded(user_space) is None
    assert temp_files(user_space) == []


# A candidate that tells the test it runs, then waits to be stopped: felk is then between the
# staged copy and the rename.
WAITING = "#!/bin/sh\necho running > '{fifo}'\nexec sleep 600\n"


@pytest.mark.parametrize("where", ["same-file-system", "other-file-system"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["SIGINT", "SIGKILL"])
def test_a_stopped_replacement_leaves_the_old_executable_whole(
        felk_bin, tmp_path, env, workdir, index_sources, http_server, home, where, sig):
    index_sources()
    directory = tmp_path / "copy"
    if where == "other-file-system":
        directory = other_file_system()
        if directory is None:
            pytest.skip("no second file system")
    fifo = tmp_path / "running"
    os.mkfifo(fifo)
    http_server.routes[("GET", f"/api/artifact/felk/latest/{PLATFORM}")] = WAITING.format(fifo=fifo).encode()
    server_config(home, http_server.url)
    try:
        copy = FelkCopy(felk_bin, directory, env, workdir)
        size, before = copy.path.stat().st_size, digest(copy.path)
        proc = subprocess.Popen([str(copy.path), "self-update"], cwd=workdir, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            with open(fifo) as f:
                assert f.read() == "running\n"
            proc.send_signal(sig)
            assert proc.wait(timeout=60) == -sig
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        assert (copy.path.stat().st_size, digest(copy.path)) == (size, before)
        if sig == signal.SIGINT:
            assert os.listdir(copy.dir) == ["felk"] and temp_files_of_home(home) == []
    finally:
        if where == "other-file-system":
            subprocess.run(["rm", "-rf", str(directory)])


@pytest.mark.parametrize(
    "trusted, says",
    [
        (None, "felk: up to date (v{current})\n"),
        ("extra", "felk: update available: v{current} -> v2099.1.0\nfelk: use 'felk self-update' to update\n"),
    ],
    ids=["default-source", "named-in-config"],
)
def test_felk_comes_only_from_its_own_index(felk_copy, index_sources, local_index, home, current, trusted, says):
    def felk_entry(version):
        return {"name": "felk", "type": "tool", "versions": {version: {"artifacts": [
            {"platform": PLATFORM, "url": "http://127.0.0.1:9/felk", "sha256": ""}]}}}

    index_sources(("official", local_index("official", [felk_entry(current)])),
                  ("extra", local_index("extra", [felk_entry("2099.1.0")])))
    if trusted:
        write_json(home / ".config/felk/config.json", {"felk_index": trusted})
    r = felk_copy.run("self-update", "--check")
    assert (r.status, r.out) == (0, f"felk: current:  {current}\n" + says.format(current=current))
    warned = "felk: warning: ignoring felk v2099.1.0 offered by index 'extra': felk comes only from index 'official'\n"
    assert r.err == ("" if trusted else warned)


def test_concurrent_installs_keep_every_record(user_space, catalogue, served, felk_bin):
    names = [f"tool{i}" for i in range(8)]
    catalogue(*[tool({"1.0.0": [artifact(served(n, program(f"{n} 1.0.0")))]}, name=n) for n in names])
    procs = [subprocess.Popen([*user_space.prefix(), felk_bin, "install", n], cwd=user_space.workdir,
                              env=user_space.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for n in names]
    statuses = [p.wait(timeout=120) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    assert statuses == [0] * 8
    assert sorted(r[0] for r in recorded(user_space)) == names
    assert sorted(os.listdir(user_space.bin_dir)) == names


@pytest.mark.parametrize("arguments", [["install", "mytool"], ["update", "--all"]])
def test_an_unreadable_record_stops_the_command_naming_it(run_user, user_space, catalogue, served, arguments):
    user_space.tools_json.parent.mkdir(parents=True)
    user_space.tools_json.write_text('{"tools": [')
    user_space.give(user_space.home / ".local")
    catalogue(tool({"1.0.0": [artifact(served("mytool", program("mytool 1.0.0")))]}))
    r = run_user(*arguments)
    assert r.status == 255
    assert f"felk: the tool record '{user_space.tools_json}' cannot be read; repair or remove it\n" in r.err
    assert user_space.tools_json.read_text() == '{"tools": ['
    assert not installed(user_space).exists()
