"""Clones side by side: whatever the number of jobs, a fetch prints the same lines, writes the same
lock file and puts the same packages in place; a failure or an interrupt leaves no staging
directory, no half-cloned package and no process behind."""

import os
import shutil
import signal
import subprocess
import time

import pytest
from conftest import git, write_json
from git_http_server import GitHttpServer
from test_fetch import manifest, packages
from test_fetch_faults import start, wait_for


def run_in(run, workdir, *args, env=None):
    """A fetch in the project with a cache of its own, so that every run starts cold."""
    env = {**(env or run.env), "FELK_CACHE_DIR": str(workdir.parent / f"{workdir.name}-cache")}
    r = run("fetch", *args, cwd=workdir, env=env)
    lock = workdir / "felk.lock.json"
    return r.status, r.out, r.err, lock.read_bytes() if lock.exists() else None


def dot_entries(workdir):
    return sorted(n for n in os.listdir(workdir / "felk_deps") if n.startswith("."))


@pytest.fixture
def tree(make_repo, tmp_path):
    """A project whose tree has sub-dependencies, a package two packages share, a cycle, a pinned
    commit, a tag chosen by a requirement and a package already in place."""
    shared = make_repo("shared", {"shared.vhd": "-- shared\n"})
    leaf = make_repo("leaf", {"leaf.vhd": "-- leaf\n"})
    alu = make_repo("alu", {"felk.json": manifest("alu", {"leaf": leaf.url, "shared": shared.url})})
    # ping and pong need each other.
    ping = make_repo("ping")
    pong = make_repo("pong", {"felk.json": manifest("pong", {"ping": ping.url})})
    ping.commit({"felk.json": manifest("ping", {"pong": pong.url, "shared": shared.url})})
    pinned = make_repo("pinned", {"p.vhd": "-- first\n"})
    first = pinned.head()
    pinned.commit({"p.vhd": "-- second\n"})
    pinned.allow_any_commit()
    tagged = make_repo("tagged", {"t.vhd": "-- 1.0\n"})
    tagged.tag("v1.0.0")
    tagged.commit({"t.vhd": "-- 1.1\n"})
    tagged.tag("v1.1.0")
    tagged.commit({"t.vhd": "-- 2.0\n"})
    tagged.tag("v2.0.0")
    local_dep = make_repo("local_dep", {"l.vhd": "-- l\n"})

    def _project(workdir):
        write_json(workdir / "felk.json", manifest("top", {
            "alu": alu.url,
            "ping": ping.url,
            "pinned": {"source": pinned.url, "commit": first},
            "tagged": {"source": tagged.url, "version": "^1.0"},
            "mine": "file:///nowhere/mine",
            "shared": shared.url,
        }))
        # A package the user put in place; its own dependency is fetched.
        write_json(workdir / "felk_deps/mine/felk.json", manifest("mine", {"local_dep": local_dep.url}))
        return workdir

    return _project


def test_output_lock_and_packages_do_not_depend_on_jobs(run, env, tree, tmp_path):
    results = {}
    for jobs in ["1", "8", "3"]:
        workdir = tree(tmp_path / f"j{jobs}")
        results[jobs] = run_in(run, workdir, "-j", jobs)
        assert results[jobs][0] == 0, results[jobs]
        assert dot_entries(workdir) == [".lock"]
        results[jobs] += (packages(workdir),
                          git("-C", workdir / "felk_deps/tagged", "describe", "--tags"))
    assert results["8"] == results["1"]
    assert results["3"] == results["1"]
    status, out, err, lock, names, tag = results["1"]
    assert names == {"alu", "leaf", "shared", "ping", "pong", "pinned", "tagged", "mine",
                     "local_dep"}
    assert tag == "v1.1.0"
    assert "felk: 'ping'...\nfelk:   already fetched\n" in out


@pytest.mark.parametrize("spelling", [["-j8"], ["--jobs=8"], ["--jobs", "8"]])
def test_spellings_of_the_number_of_jobs(run, env, tree, tmp_path, spelling):
    sequential = run_in(run, tree(tmp_path / "seq"), "-j", "1")
    assert run_in(run, tree(tmp_path / "par"), *spelling) == sequential


@pytest.mark.parametrize("args, setting, message", [
    (["-j", "0"], None, "felk: fetch: --jobs needs a number from 1 to 256, not '0'\n"),
    (["--jobs=many"], None, "felk: fetch: --jobs needs a number from 1 to 256, not 'many'\n"),
    (["-j", "257"], None, "felk: fetch: --jobs needs a number from 1 to 256, not '257'\n"),
    (["-j"], None, "felk: fetch: --jobs needs a number from 1 to 256, not ''\n"),
    ([], "-3", "felk: FELK_JOBS needs a number from 1 to 256, not '-3'\n"),
])
def test_a_number_of_jobs_that_is_none_is_refused(run, env, workdir, make_repo, args, setting,
                                                  message):
    write_json(workdir / "felk.json", manifest("top", {"dep": make_repo("dep").url}))
    if setting is not None:
        env["FELK_JOBS"] = setting
    r = run("fetch", *args, env=env)
    assert (r.status, r.err) == (1, message)
    assert not (workdir / "felk_deps").exists()


def test_the_option_wins_over_the_setting(run, env, workdir, make_repo):
    write_json(workdir / "felk.json", manifest("top", {"dep": make_repo("dep").url}))
    env["FELK_JOBS"] = "none"
    assert run("fetch", "-j", "2", env=env).status == 0
    assert packages(workdir) == {"dep"}


def test_first_failure_in_walk_order_stops_the_fetch_and_leaves_no_trace(run, make_repo,
                                                                         tmp_path):
    """The middle dependencies fail (a missing repository, then an unreachable commit); the
    clones started for the ones after them are thrown away, and nothing is made for a later
    dependency whose place is in a directory that does not exist yet."""
    repos = {f"d{i}": make_repo(f"d{i}", {f"d{i}.vhd": f"-- {i}\n"}) for i in range(7)}
    deps = {"d0": repos["d0"].url, "d1": repos["d1"].url,
            "missing": "file:///nowhere/missing.git",
            "unreachable": {"source": repos["d2"].url, "commit": "0" * 40}}
    deps.update({n: repos[n].url for n in ("d3", "d4", "d5")})
    deps["late"] = {"source": repos["d6"].url, "target_dir": "vendor/late"}
    results = {}
    for jobs in ["1", "8"]:
        workdir = tmp_path / f"j{jobs}"
        workdir.mkdir()
        write_json(workdir / "felk.json", manifest("top", deps))
        (workdir / "felk.lock.json").write_text("{\"dependencies\": []}\n")
        results[jobs] = run_in(run, workdir, "-j", jobs) + (packages(workdir),)
        assert dot_entries(workdir) == [".lock"]
        assert not (workdir / "vendor").exists()
        assert (workdir / "felk.lock.json").read_text() == "{\"dependencies\": []}\n"
    assert results["8"] == results["1"]
    status, out, err, lock, names = results["1"]
    assert status == 255
    assert names == {"d0", "d1"}
    assert "felk: failed to clone 'file:///nowhere/missing.git'\n" in err


@pytest.fixture
def slow_remote(tmp_path, make_repo):
    """Twelve repositories of 200 files behind a server that waits a quarter of a second before
    every answer, so that clones are still running when the test acts."""
    for i in range(12):
        make_repo(f"r{i}", {f"src/f{j:03}.vhd": f"-- {i} {j}\n" * 20 for j in range(200)})
    with GitHttpServer(tmp_path / "repos", delay=0.25) as server:
        yield server


def group_is_gone(pgid, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("to_group, sig", [(True, signal.SIGINT), (False, signal.SIGTERM)])
def test_interrupt_stops_every_clone_and_removes_every_staging_directory(
        felk_bin, env, workdir, slow_remote, to_group, sig):
    """Ctrl-C reaches felk and every child; SIGTERM from another program reaches felk alone."""
    write_json(workdir / "felk.json",
               manifest("top", {f"r{i}": f"{slow_remote.url}/r{i}" for i in range(12)}))
    deps = workdir / "felk_deps"
    proc = start(felk_bin, env, workdir, "fetch", "-j", "8")
    wait_for(lambda: deps.is_dir() and len(slow_remote.log) >= 8, proc, "eight clones began")
    if to_group:
        os.killpg(proc.pid, sig)
    else:
        proc.send_signal(sig)
    proc.communicate()
    assert proc.returncode == -sig
    assert group_is_gone(proc.pid), "a child of felk is still running"
    assert dot_entries(workdir) == [".lock"]
    assert not (workdir / "felk.lock.json").exists()
    # Anything in place is a whole package.
    for name in packages(workdir):
        assert len(os.listdir(deps / name / "src")) == 200
        assert git("-C", deps / name, "status", "--porcelain") == ""


# Eight clones of a second or more each, started together, overlap almost all the time; the
# lower mark leaves room for a machine slow to start them.
@pytest.mark.parametrize("jobs, at_once", [("8", range(4, 9)), ("1", range(1, 2))])
def test_clones_run_side_by_side_up_to_the_number_of_jobs(run, workdir, slow_remote, jobs,
                                                          at_once):
    write_json(workdir / "felk.json",
               manifest("top", {f"r{i}": f"{slow_remote.url}/r{i}" for i in range(12)}))
    r = run("fetch", "-j", jobs)
    assert r.status == 0, r
    assert packages(workdir) == {f"r{i}" for i in range(12)}
    assert slow_remote.most_at_once in at_once, slow_remote.most_at_once
