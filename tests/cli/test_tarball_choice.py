"""Which dependencies a tarball may stand in for, and what the lock then records: a real HTTP
server offers the archives, real git repositories the sources, local indexes list both."""

import hashlib
import json
import os
import shutil

import pytest
from conftest import write_json


def lock_entry(workdir, name="uart"):
    entries = json.loads((workdir / "felk.lock.json").read_text())["dependencies"]
    return next(e for e in entries if e["name"] == name)


def tree_digest(root):
    """The tree digest as the README states it, computed independently of felk."""
    records = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).encode()
            if os.path.islink(path):
                mode, content = b"120000", os.readlink(path).encode()
            else:
                mode = b"100755" if os.stat(path).st_mode & 0o100 else b"100644"
                content = open(path, "rb").read()
            records.append((rel, mode + b" " + hashlib.sha256(content).hexdigest().encode() +
                            b" " + rel + b"\0"))
    return hashlib.sha256(b"".join(r for _, r in sorted(records))).hexdigest()


@pytest.fixture
def offer(http_server, env, tarball, tmp_path, local_index, index_sources):
    """offer(repository, files, top=..., sha256=..., index=...) serves uart 1.2.0 as a tar.gz,
    lists it in a local index with that repository, and points felk at the server. Indexes are
    read in the order they were offered."""
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config/felk/config.json",
               {"norvo": {"url": http_server.url, "token": "t0ken"}})
    offered = []

    def _offer(repository, files, top="uart-1.2.0", sha256=True, index="main"):
        name = f"{index}-uart-1.2.0.tar.gz"
        data = tarball(tmp_path / "archives" / name, files, top=top).read_bytes()
        http_server.routes[("GET", "/" + name)] = data
        archive = {"url": f"{http_server.url}/{name}"}
        if sha256 is True:
            archive["sha256"] = hashlib.sha256(data).hexdigest()
        elif sha256 is not None:
            archive["sha256"] = sha256
        offered.append((index, local_index(index, [{
            "name": "uart", "repository": repository,
            "versions": {"1.2.0": {"commit": "c120", "tarball": archive}}}])))
        index_sources(*offered)
        return "/" + name

    return _offer


def downloads(http_server):
    return [q.path for q in http_server.requests if q.path.endswith(".tar.gz")]


@pytest.mark.parametrize("case", ["other repository", "pinned commit", "branch"])
def test_a_squatting_tarball_never_replaces_the_project_s_dependency(
        case, run, make_repo, workdir, offer, http_server):
    repo = make_repo("uart", {"uart.vhd": "-- first\n"})
    first = repo.head()
    repo.branch("dev")
    dev = repo.commit({"uart.vhd": "-- dev\n"})
    repo.checkout("main")
    main = repo.commit({"uart.vhd": "-- main\n"})
    repo.allow_any_commit()
    dep, expected = {
        "other repository": ({"source": repo.url}, (main, "-- main\n")),
        "pinned commit": ({"source": repo.url, "commit": first}, (first, "-- first\n")),
        "branch": ({"source": repo.url, "branch": "dev"}, (dev, "-- dev\n")),
    }[case]
    squatter = "file:///elsewhere/uart" if case == "other repository" else repo.url
    offer(squatter, {"uart.vhd": "-- squatter\n"})
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {"uart": dep}}})
    r = run("fetch")
    assert r.status == 0, r
    assert "via tarball" not in r.out and "tarball fetch failed" not in r.out
    assert downloads(http_server) == []
    assert sorted(p for p in os.listdir(workdir / "felk_deps") if not p.startswith(".")) == ["uart"]
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == expected[1]
    entry = lock_entry(workdir)
    assert (entry["source"], entry["commit"]) == (repo.url, expected[0])
    assert not {"method", "resolved", "tree"} & entry.keys()


def test_of_several_indexes_the_entry_of_the_dependency_s_own_repository_supplies_it(
        run, make_repo, workdir, offer, http_server):
    repo = make_repo("uart", {"uart.vhd": "-- git\n"})
    offer("file:///elsewhere/uart", {"uart.vhd": "-- squatter\n"}, index="first")
    own = offer(repo.url, {"uart.vhd": "-- own\n", "bin/run": "#!/bin/sh\n"}, index="second")
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {
        "uart": {"source": repo.url, "version": "^1.0"}}}})
    r = run("fetch")
    assert r.status == 0, r
    assert "felk:   fetching uart v1.2.0 via tarball...\n" in r.out
    assert downloads(http_server) == [own]
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- own\n"
    assert lock_entry(workdir) == {
        "name": "uart", "source": repo.url, "version": "^1.0", "method": "tarball",
        "resolved": "1.2.0", "tree": tree_digest(workdir / "felk_deps/uart")}
    r = run("list")
    assert "  uart (required: ^1.0) [locked: 1.2.0]\n" in r.out


@pytest.mark.parametrize("case,files,top,sha256,message", [
    ("no digest", {"uart.vhd": "-- archive\n"}, "uart-1.2.0", None, "no SHA-256 digest"),
    ("empty digest", {"uart.vhd": "-- archive\n"}, "uart-1.2.0", "", "no SHA-256 digest"),
    ("flat archive", {"uart.vhd": "-- archive\n", "b.vhd": "-- b\n"}, None, True, "holds no files"),
])
def test_an_unchecked_or_empty_tarball_gives_way_to_git(case, files, top, sha256, message, run,
                                                        make_repo, workdir, offer):
    repo = make_repo("uart", {"uart.vhd": "-- git\n"})
    offer(repo.url, files, top=top, sha256=sha256)
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {"uart": repo.url}}})
    r = run("fetch")
    assert r.status == 0, r
    assert "felk:   tarball fetch failed, falling back to git clone\n" in r.out
    assert message in r.err
    assert sorted(os.listdir(workdir / "felk_deps/uart")) == [".git", "uart.vhd"]
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- git\n"
    assert lock_entry(workdir)["commit"] == repo.head()
    assert "method" not in lock_entry(workdir)


@pytest.mark.parametrize("lock_by", ["this felk", "an older felk"])
def test_a_tarball_s_lock_entry_is_fetched_by_git_once_the_tarball_is_gone(
        lock_by, run, make_repo, workdir, home, offer, http_server):
    repo = make_repo("uart", {"uart.vhd": "-- git\n"})
    path = offer(repo.url, {"uart.vhd": "-- archive\n"})
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {
        "uart": {"source": repo.url, "version": "^1.0"}}}})
    assert run("fetch").status == 0
    if lock_by == "an older felk":
        write_json(workdir / "felk.lock.json", {"dependencies": [{
            "name": "uart", "source": repo.url, "version": "^1.0", "commit": "1.2.0",
            "method": "tarball"}]})
    assert "  uart (required: ^1.0) [locked: 1.2.0]\n" in run("list").out
    # Gone from the server and from the package cache alike.
    del http_server.routes[("GET", path)]
    shutil.rmtree(home / ".cache/felk/archives")
    (workdir / "felk_deps/uart/uart.vhd").unlink()
    (workdir / "felk_deps/uart").rmdir()
    r = run("fetch")
    assert r.status == 0, r
    assert "pinned at" not in r.out
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- git\n"
    assert lock_entry(workdir) == {"name": "uart", "source": repo.url, "version": "^1.0",
                                   "commit": repo.head()}
