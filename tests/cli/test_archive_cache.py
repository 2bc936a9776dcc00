"""The package cache's archives, shared by every project of the user, and offline runs: a real
HTTP server offers a tarball of a package listed in a local index, real git repositories stand
behind it and behind remote indexes; wrappers on PATH log every git and curl child."""

import hashlib
import json
import os
import subprocess
import threading
import time

import pytest
from conftest import write_json

OFFLINE_HW = "felk: offline: using the cached index 'hw' as it is\n"
OFFLINE_SW = "felk: offline: the index 'sw' is not cached\n"


@pytest.fixture
def package(http_server, env, tarball, tmp_path, local_index, index_sources, make_repo):
    """Serves uart 1.2.0 as a tar.gz of a real git repository's package, lists it in a local
    index and points felk at the server; .digest, .route, .downloads() and .project(name) make
    a project that depends on it."""
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config/felk/config.json", {"norvo": {"url": http_server.url, "token": "t0ken"}})
    data = tarball(tmp_path / "uart-1.2.0.tar.gz", {"uart.vhd": "-- archive\n"},
                   top="uart-1.2.0").read_bytes()

    class Package:
        digest = hashlib.sha256(data).hexdigest()
        route = ("GET", "/uart-1.2.0.tar.gz")
        archive = data

        def __init__(self):
            self.repo = make_repo("uart", {"uart.vhd": "-- git\n"})
            http_server.routes[self.route] = data
            index_sources(("main", local_index("main", [{
                "name": "uart", "repository": self.repo.url, "versions": {"1.2.0": {
                    "commit": "c120", "tarball": {"url": http_server.url + self.route[1],
                                                  "sha256": self.digest}}}}])))

        def downloads(self):
            return [q for q in http_server.requests if q.path == self.route[1]]

        def project(self, name):
            d = tmp_path / name
            d.mkdir()
            write_json(d / "felk.json", {"name": name, "felk": {"dependencies": {
                "uart": {"source": self.repo.url, "version": "^1.0"}}}})
            return d

    return Package()


def cache_dir(home):
    return home / ".cache/felk/archives"


def unpacked(project):
    d = project / "felk_deps/uart"
    return {p: (d / p).read_text() for p in os.listdir(d)}


def spy_children(wrapper, env, tmp_path):
    """git and curl on PATH log their arguments, then run; returns {program: its log}."""
    logs = {program: tmp_path / f"{program}.log" for program in ("git", "curl")}
    for program, log in logs.items():
        wrapper(tmp_path / "spy-bin", program, log)
    env["PATH"] = f"{tmp_path / 'spy-bin'}:{env['PATH']}"
    return logs


def children(log):
    return log.read_text() if log.exists() else ""


# --- archives kept under their digest ---------------------------------------------------------

@pytest.mark.parametrize("server", ["stopped", "answering 404"])
def test_a_second_project_unpacks_the_archive_from_the_cache(server, run, home, package,
                                                             http_server):
    first = package.project("first")
    r1 = run("fetch", cwd=first)
    assert r1.status == 0, r1
    assert "felk:   fetching uart v1.2.0 via tarball...\n" in r1.out
    assert os.listdir(cache_dir(home)) == [package.digest]
    cached = cache_dir(home) / package.digest
    assert cached.read_bytes() == package.archive
    os.utime(cached, (1000, 1000))
    if server == "stopped":
        http_server.close()
    else:
        del http_server.routes[package.route]
    second = package.project("second")
    r2 = run("fetch", cwd=second)
    assert (r2.status, r2.out, r2.err) == (r1.status, r1.out, r1.err)
    assert len(package.downloads()) == 1
    assert unpacked(second) == unpacked(first) == {"uart.vhd": "-- archive\n"}
    assert (second / "felk.lock.json").read_text() == (first / "felk.lock.json").read_text()
    assert cached.stat().st_mtime > 1000  # the last use, as `felk cache list` shows it


@pytest.mark.parametrize("damage", ["changed", "cut short", "emptied"])
def test_a_damaged_cached_archive_is_replaced_by_a_fresh_download(damage, run, home, package):
    assert run("fetch", cwd=package.project("first")).status == 0
    cached = cache_dir(home) / package.digest
    data = cached.read_bytes()
    cached.write_bytes({"changed": data[:-1] + bytes([data[-1] ^ 1]),
                        "cut short": data[:len(data) // 2], "emptied": b""}[damage])
    second = package.project("second")
    r = run("fetch", cwd=second)
    assert r.status == 0, r
    assert r.err == (f"felk: warning: the cached archive '{cached}' no longer has its SHA-256 "
                     "digest; removed\n")
    assert len(package.downloads()) == 2
    assert unpacked(second) == {"uart.vhd": "-- archive\n"}
    assert os.listdir(cache_dir(home)) == [package.digest]
    assert cached.read_bytes() == package.archive


def test_an_unusable_cache_leaves_the_fetch_as_it_was(run, env, tmp_path, package):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    env["FELK_CACHE_DIR"] = str(blocker / "cache")
    for name in ("first", "second"):
        r = run("fetch", cwd=package.project(name))
        assert (r.status, r.err) == (0, ""), r
        assert "via tarball" in r.out and "falling back" not in r.out
    assert len(package.downloads()) == 2
    assert blocker.read_text() == ""


def test_runs_storing_one_archive_at_once_both_succeed(felk_bin, env, home, package,
                                                       http_server):
    # Each download waits for the other to start, so both runs store the archive together.
    both_asked = threading.Barrier(2)

    def answer(request):
        both_asked.wait(timeout=60)
        return package.archive

    http_server.routes[package.route] = answer
    projects = [package.project(name) for name in ("first", "second")]
    runs = [subprocess.Popen([felk_bin, "fetch"], cwd=p, env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for p in projects]
    for proc in runs:
        out, err = proc.communicate(timeout=120)
        assert (proc.returncode, err) == (0, ""), out
        assert "via tarball" in out and "falling back" not in out
    assert len(package.downloads()) == 2
    assert os.listdir(cache_dir(home)) == [package.digest]
    assert (cache_dir(home) / package.digest).read_bytes() == package.archive
    for p in projects:
        assert unpacked(p) == {"uart.vhd": "-- archive\n"}


# --- offline runs ---------------------------------------------------------------------------

@pytest.mark.parametrize("cached", [True, False])
def test_an_offline_fetch_downloads_nothing(cached, run, env, home, package, wrapper, tmp_path):
    if cached:
        assert run("fetch", cwd=package.project("online")).status == 0
    logs = spy_children(wrapper, env, tmp_path)
    env["FELK_OFFLINE"] = "1"
    project = package.project("offline")
    r = run("fetch", cwd=project)
    assert children(logs["curl"]) == ""
    assert len(package.downloads()) == (1 if cached else 0)
    assert "falling back" not in r.out
    if cached:
        assert (r.status, r.err) == (0, ""), r
        assert "felk:   fetching uart v1.2.0 via tarball...\n" in r.out
        assert unpacked(project) == {"uart.vhd": "-- archive\n"}
    else:
        # The tarball route gives way to git without a word; what git does offline is its own.
        assert "via tarball" not in r.out and "tarball" not in r.err
        assert not cache_dir(home).exists()


@pytest.fixture
def cached_indexes(run, env, home, make_repo, index_sources, workdir):
    """A remote index 'hw' cloned into the index cache an hour and more ago, and a remote index
    'sw' that was never cloned; the project in workdir is empty."""
    hw = make_repo("hw-index", {"index.json": json.dumps({"version": 1, "libraries": [{
        "name": "uart", "description": "serial", "repository": "https://gitlab.test/hdl/uart.git",
        "versions": {"1.0.0": {"commit": "c100"}}}]})})
    index_sources(("hw", hw.url))
    assert run("search", "uart").status == 0
    hw.commit({"index.json": json.dumps({"version": 1, "libraries": []})}, "emptied upstream")
    index_file = home / ".local/felk/indexes/hw/index.json"
    when = time.time() - 4000
    os.utime(index_file, (when, when))
    index_sources(("hw", hw.url), ("sw", make_repo("sw-index").url))
    write_json(workdir / "felk.json", {"name": "top"})
    return index_file


@pytest.mark.parametrize("args, out", [
    (("search", "uart"), "Searching for 'uart'...\n  uart  (index: hw)  serial\n"),
    (("add", "uart"), "felk: resolved 'uart' v1.0.0 from index 'hw'\nfelk: added 'uart'\n"),
    (("info", "uart", "--readme"), "\n--- README (hdl/uart) ---\n"
                                   "  (offline: the README is not fetched)\n---\n"),
])
def test_offline_commands_read_the_cached_indexes_as_they_are(args, out, run, env, gitlab,
                                                              cached_indexes, wrapper, tmp_path):
    logs = spy_children(wrapper, env, tmp_path)
    env["FELK_OFFLINE"] = "1"
    r = run(*args)
    assert r.status == 0, r
    assert r.out.endswith(out)
    assert r.err == OFFLINE_HW + OFFLINE_SW + "felk: warning: skipping index 'sw'\n"
    assert children(logs["git"]) == children(logs["curl"]) == ""
    assert gitlab.log == []
    assert os.stat(cached_indexes).st_mtime < time.time() - 3600
    assert not (cached_indexes.parents[1] / "sw").exists()
