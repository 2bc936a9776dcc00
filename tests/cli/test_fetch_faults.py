"""Faults injected into runs that change a project: signals in the middle of a fetch, two runs
at once, a broken lock file, one name claimed by two packages and a full disk. Each run that
follows must find the project whole, never half-fetched work taken for finished work."""

import fcntl
import hashlib
import json
import os
import pathlib
import resource
import signal
import subprocess
import time

import pytest
from conftest import git, write_json
from test_fetch import lock_entries, manifest, packages


def start(felk_bin, env, workdir, *args, **kw):
    """Starts felk in a session of its own, as a shell starts a foreground job."""
    return subprocess.Popen([felk_bin, *args], cwd=workdir, env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_for(condition, proc, what):
    """Polls until condition() holds; fails when the process ends first."""
    while not condition():
        if proc.poll() is not None:
            pytest.fail(f"felk ended before {what}: {proc.communicate()}")
        time.sleep(0.0005)


def staging_or_place(deps, name):
    return lambda: any(n == name or n.startswith(f".{name}.") for n in os.listdir(deps))


def assert_complete_or_absent(path, files, commit=None):
    """A dependency directory that exists is a finished one."""
    if not path.exists():
        return
    for f in files:
        assert (path / f).is_file(), f"{path} is half-fetched: {sorted(os.listdir(path))}"
    if commit:
        assert git("-C", path, "rev-parse", "HEAD") == commit


@pytest.fixture
def three_deps(make_repo, workdir, tarball, http_server, env, tmp_path):
    """A project of three dependencies; the middle one, 'mid', by a pinned git fetch or from a
    tarball of 60 files."""

    def _make(method):
        first, last = make_repo("first"), make_repo("last")
        files = {f"src/f{i:02}.vhd": f"-- {i}\n" * 200 for i in range(60)}
        mid = make_repo("mid", files)
        mid.allow_any_commit()
        deps = {"first": first.url, "mid": {"source": mid.url, "commit": mid.head()},
                "last": last.url}
        if method == "tarball":
            archive = tarball(tmp_path / "mid.tar.gz", files, top="mid-1.0.0").read_bytes()
            http_server.routes[("GET", "/mid.tar.gz")] = archive
            write_json(tmp_path / "idx/index.json", {"version": 1, "libraries": [{
                "name": "mid", "repository": mid.url, "versions": {"1.0.0": {"tarball": {
                    "url": http_server.url + "/mid.tar.gz",
                    "sha256": hashlib.sha256(archive).hexdigest()}}}}]})
            env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
            write_json(tmp_path / "config/felk/sources.json",
                       {"version": 1, "sources": [{"name": "i", "url": str(tmp_path / "idx")}]})
            write_json(tmp_path / "config/felk/config.json",
                       {"norvo": {"url": http_server.url, "token": "t"}})
            deps["mid"] = {"source": mid.url}
        write_json(workdir / "felk.json", manifest("top", deps))
        return mid, sorted(files)

    return _make


@pytest.mark.parametrize("method", ["git", "tarball"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL])
def test_interrupted_fetch_is_completed_by_the_next_run(felk_bin, env, run, workdir, three_deps,
                                                        method, sig):
    mid, files = three_deps(method)
    deps = workdir / "felk_deps"
    proc = start(felk_bin, env, workdir, "fetch")
    wait_for(lambda: deps.is_dir() and staging_or_place(deps, "mid")(), proc, "'mid' began")
    os.killpg(proc.pid, sig)
    proc.communicate()
    assert proc.returncode == -sig
    commit = mid.head() if method == "git" else None
    assert_complete_or_absent(deps / "mid", files, commit)
    assert not (workdir / "felk.lock.json").exists()

    r = run("fetch")
    assert r.status == 0, r
    assert_complete_or_absent(deps / "mid", files, commit)
    assert packages(workdir) == {"first", "mid", "last"}
    assert [n for n in os.listdir(deps) if n.startswith(".")] == [".lock"]
    member = "commit" if method == "git" else "resolved"
    assert lock_entries(workdir)["mid"][member] == (mid.head() if method == "git" else "1.0.0")


@pytest.mark.parametrize("leftover, refetched", [
    ("init", True),          # what an interrupted pinned fetch of older versions left
    ("files", False),        # anything else is the user's and stays
    ("committed", False),    # only a .git, but with a commit
])
def test_leftovers_of_older_runs(run, make_repo, workdir, env, leftover, refetched):
    dep = make_repo("dep", {"dep.vhd": "-- dep\n"})
    write_json(workdir / "felk.json", manifest("top", {"dep": dep.url}))
    place = workdir / "felk_deps/dep"
    place.mkdir(parents=True)
    if leftover == "init":
        git("init", "--quiet", place, env=env)
        git("-C", place, "remote", "add", "origin", dep.url, env=env)
    elif leftover == "files":
        (place / "mine.vhd").write_text("-- mine\n")
    else:
        # Only a .git, but one holding a commit: no trace of an interrupted fetch.
        git("clone", "--quiet", "--no-checkout", dep.url, place, env=env)
    r = run("fetch")
    assert r.status == 0, r
    assert ("felk:   already fetched\n" in r.out) != refetched
    if refetched:
        assert (place / "dep.vhd").read_text() == "-- dep\n"
        assert lock_entries(workdir)["dep"]["commit"] == dep.head()
    elif leftover == "files":
        assert sorted(os.listdir(place)) == ["mine.vhd"]


def test_staging_leftovers_of_ended_runs_go_and_live_ones_stay(run, make_repo, workdir):
    write_json(workdir / "felk.json", manifest("top", {"dep": make_repo("dep").url}))
    deps = workdir / "felk_deps"
    child = subprocess.Popen(["true"])
    child.wait()
    ended = deps / f".dep.felk-staging-{child.pid}-1"
    live = deps / f".other.felk-staging-{os.getpid()}-1"
    for d in (ended, live, pathlib.Path(f"{ended}.tmp_extract")):
        (d / "sub").mkdir(parents=True)
    r = run("fetch")
    assert r.status == 0, r
    assert sorted(n for n in os.listdir(deps) if n.startswith(".")) == [".lock", live.name]


# --- two runs at once ----------------------------------------------------------------------------

def test_two_fetches_at_once_lose_nothing(felk_bin, env, make_repo, workdir):
    repos = {f"d{i}": make_repo(f"d{i}", {f"d{i}.vhd": f"-- {i}\n"}) for i in range(4)}
    write_json(workdir / "felk.json", manifest("top", {n: r.url for n, r in repos.items()}))
    procs = [start(felk_bin, env, workdir, "fetch") for _ in range(2)]
    results = [p.communicate() + (p.returncode,) for p in procs]
    assert [r[2] for r in results] == [0, 0], results
    entries = lock_entries(workdir)
    for name, repo in repos.items():
        assert entries[name]["commit"] == repo.head()
        assert (workdir / "felk_deps" / name / f"{name}.vhd").is_file()


@pytest.mark.parametrize("args", [
    ["fetch"], ["add", "extra", "--git", "file:///x.git"], ["rm", "uart"], ["configure"],
])
def test_a_second_run_waits_for_the_project_lock(felk_bin, env, workdir, tmp_path, args):
    write_json(workdir / "felk.json", manifest("top", {"uart": {"version": "1"}}))
    (workdir / "felk_deps").mkdir()
    with open(workdir / "felk_deps/.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write(f"{os.getpid()}\n")
        held.flush()
        err = tmp_path / "err"
        with open(err, "w") as err_file:
            proc = subprocess.Popen([felk_bin, *args], cwd=workdir, env=env, text=True,
                                    stdout=subprocess.PIPE, stderr=err_file)
            line = f"felk: waiting for another felk in this project (pid {os.getpid()})...\n"
            wait_for(lambda: line in err.read_text(), proc, "it waited")
            before = (workdir / "felk.json").read_text()
            assert proc.poll() is None and (workdir / "felk.json").read_text() == before
        fcntl.flock(held, fcntl.LOCK_UN)
        proc.communicate()
    assert proc.returncode == 0, err.read_text()
    # Released at exit: the lock is free again at once.
    with open(workdir / "felk_deps/.lock") as again:
        fcntl.flock(again, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_init_and_read_only_commands_take_no_lock(run, workdir):
    assert run("init", "fresh").status == 0
    assert not (workdir / "fresh/felk_deps/.lock").exists()
    assert run("list", cwd=workdir / "fresh").status == 0
    assert not (workdir / "fresh/felk_deps/.lock").exists()


# --- broken lock file, one name claimed twice ------------------------------------------------------

@pytest.mark.parametrize("broken", ["conflict", "directory"])
def test_broken_lock_file_stops_the_fetch(run, make_repo, workdir, broken):
    write_json(workdir / "felk.json", manifest("top", {"dep": make_repo("dep").url}))
    lock = workdir / "felk.lock.json"
    if broken == "conflict":
        lock.write_text('{"dependencies": [\n<<<<<<< HEAD\n{"name": "dep", "commit": "a"}\n'
                        '=======\n{"name": "dep", "commit": "b"}\n>>>>>>> other\n]}\n')
        before = lock.read_text()
    else:
        lock.mkdir()
    r = run("fetch")
    assert r.status == 255
    assert "'felk.lock.json'" in r.err.splitlines()[-1]
    assert packages(workdir) == set()
    if broken == "conflict":
        assert lock.read_text() == before
    else:
        assert lock.is_dir() and not os.listdir(lock)


@pytest.mark.parametrize("order", ["project first", "sub-dependency first"])
def test_name_claimed_twice_keeps_the_package_on_disk(run, make_repo, workdir, order):
    mine = make_repo("mine", {"which": "mine\n"})
    theirs = make_repo("theirs", {"which": "theirs\n"})
    user = make_repo("user")
    user.commit({"felk.json": manifest("user", {"m": theirs.url})})
    deps = {"m": mine.url, "user": user.url}
    if order != "project first":
        deps = {"user": user.url, "m": mine.url}
    write_json(workdir / "felk.json", manifest("top", deps))
    r = run("fetch")
    assert r.status == 0, r
    on_disk, other = (mine, theirs) if order == "project first" else (theirs, mine)
    assert (workdir / "felk_deps/m/which").read_text() == on_disk.path.name + "\n"
    assert f"'{other.url}'" in r.err and f"'{on_disk.url}'" in r.err
    entry = lock_entries(workdir)["m"]
    assert (entry["source"], entry["commit"]) == (on_disk.url, on_disk.head())
    # A later run agrees with what is on disk as well.
    assert run("fetch").status == 0
    assert lock_entries(workdir)["m"]["commit"] == on_disk.head()


# --- configure on a full disk ----------------------------------------------------------------------

LIMIT = 4096


def full_disk():
    """Files of this run may not grow past LIMIT bytes; a write beyond fails (EFBIG)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


@pytest.mark.parametrize("big", ["build/app.json", "build/lib.json", "endpoint.json"])
def test_configure_reports_a_write_that_failed(felk_bin, env, workdir, big):
    endpoints = [{"name": "first", "top": "top", "projection": "p.json"}]
    if big == "endpoint.json":
        endpoints += [{"name": f"e{i:03}", "top": "t" * 60} for i in range(100)]
    write_json(workdir / "felk.json", manifest("p", endpoints=endpoints))
    pins = {f"pin{i}": "x" * 60 for i in range(100 if big == "build/app.json" else 1)}
    write_json(workdir / "p.json", {"pin_mapping": pins})
    (workdir / "src").mkdir()
    for i in range(200 if big == "build/lib.json" else 1):
        (workdir / f"src/unit_{i:03}_with_a_long_name.vhd").write_text("")
    proc = subprocess.run([felk_bin, "configure"], cwd=workdir, env=env, capture_output=True,
                          text=True, preexec_fn=full_disk)
    assert proc.returncode == 255, proc
    assert f"felk: cannot write '{big}'\n" in proc.stderr
    assert "felk: generated build/app.json" not in proc.stdout
    assert not (workdir / big).exists()
