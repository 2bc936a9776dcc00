"""Hostile packages, archives and indexes against `felk fetch`: a fetched package writes only
inside felk_deps/, archives unpack as plain files, a digest is a digest, the artifact server's
token goes to that server alone, and an interrupted download leaves nothing behind."""

import hashlib
import io
import os
import pathlib
import signal
import stat
import tarfile
import threading
import time

import pytest
from conftest import TestServer, git, write_json
from test_fetch import lock_entries, manifest
from test_fetch_faults import start, wait_for

TOKEN = "s3cret-token"


def snapshot(root, skip=()):
    """Every entry under root with its type, mode, owner and content (or link target)."""
    root = pathlib.Path(root)
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = pathlib.Path(dirpath).relative_to(root)
        dirnames[:] = [d for d in dirnames if str(rel / d) not in skip]
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(p)
            elif stat.S_ISREG(st.st_mode):
                what = hashlib.sha256(p.read_bytes()).hexdigest()
            else:
                what = None
            seen[str(rel / name)] = (st.st_mode, st.st_uid, what)
    return seen


@pytest.fixture
def guarded(workdir, home, tmp_path):
    """Records the project (felk_deps/ aside), HOME and an outside directory; check() asserts
    that none of them changed."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (home / ".bashrc").write_text("# the user's own\n")
    git("init", "--quiet", workdir)
    # felk's own places in HOME: its data directory, the index cache and the package cache.
    mine = (".local/share/felk", ".local/felk", ".cache/felk")
    for d in mine:
        (home / d).mkdir(parents=True)
    places = {"project": (workdir, ("felk_deps",)), "home": (home, mine), "outside": (outside, ())}

    class Guard:
        def __init__(self):
            self.outside = outside
            self.before = None

        def record(self):
            self.before = {k: snapshot(p, skip) for k, (p, skip) in places.items()}

        def check(self, written=()):
            """written: the project's files the run was meant to write."""
            after = {k: snapshot(p, skip) for k, (p, skip) in places.items()}
            for k in places:
                changed = {n for n in after[k].keys() | self.before[k].keys()
                           if after[k].get(n) != self.before[k].get(n)}
                assert changed <= (set(written) if k == "project" else set()), (k, changed)

    return Guard()


@pytest.fixture
def server_config(env, tmp_path, http_server):
    """Configures the artifact server and an index; publish(name, url, sha256, repository)
    lists a tarball for version 1.0.0 of a package of that repository."""
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config/felk/config.json",
               {"norvo": {"url": http_server.url, "token": TOKEN}})
    write_json(tmp_path / "config/felk/sources.json",
               {"version": 1, "sources": [{"name": "i", "url": str(tmp_path / "idx")}]})
    libraries = []

    def publish(name, url, sha256, repository):
        libraries.append({"name": name, "repository": repository, "versions": {
            "1.0.0": {"tarball": {"url": url, "sha256": sha256}}}})
        write_json(tmp_path / "idx/index.json", {"version": 1, "libraries": libraries})

    return publish


def serve(http_server, path, data):
    http_server.routes[("GET", path)] = data
    return http_server.url + path, hashlib.sha256(data).hexdigest()


# --- a fetched package writes only inside felk_deps/ ---------------------------------------------

@pytest.mark.parametrize("target", [
    ".git/config",                 # the project's own repository
    "src",                         # a directory of the project outside felk_deps/
    "felk_deps",                   # felk_deps/ itself
    "felk_deps/a3/out/planted",    # through a link the package brought: out -> outside
    "felk_deps/a3/home/.bashrc",   # through a link to HOME
])
@pytest.mark.parametrize("route", ["git", "tarball"])
def test_fetched_target_dir_cannot_lead_out_of_felk_deps(run, make_repo, workdir, home, guarded,
                                                         server_config, http_server, tarball,
                                                         tmp_path, target, route):
    (workdir / "src").mkdir()
    planted = make_repo("planted", {"planted.vhd": "-- planted\n"})
    a3 = make_repo("a3")
    os.symlink(guarded.outside, a3.path / "out")
    os.symlink(home, a3.path / "home")
    a3.commit({"felk.json": manifest("a3", {"p": {"source": planted.url, "target_dir": target}})})
    if route == "tarball":
        archive = tarball(tmp_path / "p.tar.gz", {"config": "[core]\n\tfsmonitor = touch x\n"},
                          top="p-1.0.0").read_bytes()
        server_config("p", *serve(http_server, "/p.tar.gz", archive), planted.url)
    write_json(workdir / "felk.json", manifest("top", {"a3": a3.url}))
    (workdir / "felk.lock.json").write_text('{"dependencies": []}\n')
    guarded.record()
    r = run("fetch")
    assert r.status == 255, r
    assert f"felk: dependency 'p' of 'a3' has an unsafe target_dir '{target}'\n" in r.err
    guarded.check()
    assert not [q for q in http_server.requests if q.path == "/p.tar.gz"]


@pytest.mark.parametrize("in_the_way", ["file", "link to a directory", "dangling link", "fifo"])
def test_nothing_is_written_through_what_stands_at_a_target(run, make_repo, workdir, guarded,
                                                             in_the_way):
    repo = make_repo("uart")
    write_json(workdir / "felk.json", manifest("top", {"uart": repo.url}))
    place = workdir / "felk_deps/uart"
    place.parent.mkdir()
    if in_the_way == "file":
        place.write_text("mine\n")
    elif in_the_way == "link to a directory":
        place.symlink_to(guarded.outside)
    elif in_the_way == "dangling link":
        place.symlink_to(guarded.outside / "not-yet")
    else:
        os.mkfifo(place)
    guarded.record()
    before = snapshot(place.parent)
    r = run("fetch")
    assert r.status == 255, r
    assert r.err == ("felk: dependency 'uart': 'felk_deps/uart' is not a directory; nothing is "
                     "written there\n")
    guarded.check()
    after = snapshot(place.parent)
    del after[".lock"]
    assert after == before
    assert not (workdir / "felk.lock.json").exists()


def test_a_submodule_name_cannot_lead_out_of_the_package(run, make_repo, workdir, home, guarded):
    (home / ".gitconfig").write_text('[protocol "file"]\n\tallow = always\n')
    leaf = make_repo("leaf", {"leaf.vhd": "-- leaf\n"})
    hostile = make_repo("hostile")
    escape = "../" * 8 + "outside/escape"
    hostile.write({".gitmodules": f'[submodule "{escape}"]\n\tpath = sub\n\turl = ../leaf\n'})
    hostile.git("update-index", "--add", "--cacheinfo", f"160000,{leaf.head()},sub")
    hostile.git("add", ".gitmodules")
    hostile.git("commit", "--quiet", "-m", "hostile")
    # The cache comes to hold the package and the submodule's commit, so that offline only the
    # name stands between the submodule and a place outside the package.
    write_json(workdir / "felk.json", manifest("top", {"leaf": leaf.url, "hostile": hostile.url}))
    guarded.record()
    for offline in ([], ["--offline"]):
        r = run("fetch", *offline)
        assert r.status == 255, r
        assert not list(workdir.glob("felk_deps/hostile*"))
    assert "felk: the submodules of 'hostile' could not be made from the cache" in r.err
    guarded.check(written=["felk.lock.json"])
    assert not list(home.rglob("escape")) and not list(guarded.outside.rglob("*"))


# --- archives unpack as plain files ----------------------------------------------------------------

def hostile_archive(kind):
    """A tar.gz with a normal file and one member of the given kind, made with tarfile."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        def add(name, data=b"", **attrs):
            info = tarfile.TarInfo(f"p-1.0.0/{name}")
            info.size = len(data)
            for k, v in attrs.items():
                setattr(info, k, v)
            tar.addfile(info, io.BytesIO(data) if data else None)
        add("ok.vhd", b"-- ok\n", mode=0o644)
        if kind == "block device":
            add("disk", type=tarfile.BLKTYPE, devmajor=7, devminor=0, mode=0o666)
        elif kind == "char device":
            add("mem", type=tarfile.CHRTYPE, devmajor=1, devminor=1, mode=0o666)
        elif kind == "fifo":
            add("pipe", type=tarfile.FIFOTYPE, mode=0o666)
        elif kind == "set-uid":
            add("sh", b"#!/bin/sh\n", mode=0o4755)
        elif kind == "set-gid":
            add("sh", b"#!/bin/sh\n", mode=0o2755)
    return buf.getvalue()


@pytest.mark.parametrize("kind", ["block device", "char device", "fifo", "set-uid", "set-gid"])
def test_archive_with_special_members_is_refused_and_git_used(run, make_repo, workdir, guarded,
                                                              server_config, http_server, kind):
    repo = make_repo("p", {"from-git.vhd": "-- git\n"})
    server_config("p", *serve(http_server, "/p.tar.gz", hostile_archive(kind)), repo.url)
    write_json(workdir / "felk.json", manifest("top", {"p": repo.url}))
    guarded.record()
    r = run("fetch")
    assert r.status == 0, r
    assert "felk: refusing archive '" in r.err
    assert "felk:   tarball fetch failed, falling back to git clone\n" in r.out
    assert sorted(os.listdir(workdir / "felk_deps/p")) == [".git", "from-git.vhd"]
    assert "method" not in lock_entries(workdir)["p"]
    for dirpath, dirnames, filenames in os.walk(workdir / "felk_deps"):
        for name in dirnames + filenames:
            mode = os.lstat(os.path.join(dirpath, name)).st_mode
            assert stat.S_ISDIR(mode) or stat.S_ISREG(mode), name
            assert not mode & (stat.S_ISUID | stat.S_ISGID), name
    guarded.check(written=["felk.lock.json"])


def test_archive_members_are_the_users_own_files(run, make_repo, workdir, server_config,
                                                 http_server):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, mode, kind in [("p-1.0.0", 0o777, tarfile.DIRTYPE),
                                 ("p-1.0.0/open.vhd", 0o777, tarfile.REGTYPE)]:
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.uid, info.gid = kind, mode, 12345, 12345
            info.uname = info.gname = "someone"
            tar.addfile(info, io.BytesIO(b"") if kind == tarfile.REGTYPE else None)
    repo = make_repo("p")
    server_config("p", *serve(http_server, "/p.tar.gz", buf.getvalue()), repo.url)
    write_json(workdir / "felk.json", manifest("top", {"p": repo.url}))
    r = run("fetch")
    assert r.status == 0, r
    st = os.stat(workdir / "felk_deps/p/open.vhd")
    assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())
    assert not st.st_mode & 0o022  # the archive's mode goes through the user's umask


# --- the expected digest must be a digest ----------------------------------------------------------

@pytest.mark.parametrize("bad", ["right digest and one more", "63 characters", "not hexadecimal"])
def test_digest_that_is_no_digest_refuses_the_tarball(run, make_repo, workdir, server_config,
                                                      http_server, tarball, tmp_path, bad):
    data = tarball(tmp_path / "p.tar.gz", {"a.vhd": "-- tar\n"}, top="p-1.0.0").read_bytes()
    url, digest = serve(http_server, "/p.tar.gz", data)
    text = {"right digest and one more": digest + "0", "63 characters": digest[:63],
            "not hexadecimal": "g" * 64}[bad]
    repo = make_repo("p", {"b.vhd": "-- git\n"})
    server_config("p", url, text, repo.url)
    write_json(workdir / "felk.json", manifest("top", {"p": repo.url}))
    r = run("fetch")
    assert r.status == 0, r
    assert f"felk: tarball refused: '{text}' is not a SHA-256 digest\n" in r.err
    assert (workdir / "felk_deps/p/b.vhd").exists()
    assert not [q for q in http_server.requests if q.path == "/p.tar.gz"]


# --- the token goes to the configured server alone -------------------------------------------------

@pytest.mark.parametrize("where", ["same server", "other port", "other host name", "globs"])
def test_token_only_to_the_configured_origin(run, make_repo, workdir, server_config, http_server,
                                             tarball, tmp_path, where):
    data = tarball(tmp_path / "p.tar.gz", {"a.vhd": "-- tar\n"}, top="p-1.0.0").read_bytes()
    other = TestServer()
    try:
        for s in (http_server, other):
            s.routes[("GET", "/p.tar.gz")] = data
        url = {"same server": f"{http_server.url}/p.tar.gz",
               "other port": f"{other.url}/p.tar.gz",
               "other host name": f"http://localhost:{http_server.port}/p.tar.gz",
               "globs": f"http://{{127.0.0.1,localhost}}:{other.port}/x[1-2].tgz"}[where]
        repo = make_repo("p")
        server_config("p", url, hashlib.sha256(data).hexdigest(), repo.url)
        write_json(workdir / "felk.json", manifest("top", {"p": repo.url}))
        r = run("fetch")
        assert r.status == 0, r
        requests = http_server.requests + other.requests
        sent = [q.headers.get("Authorization") for q in requests]
        assert sent == ([f"Bearer {TOKEN}"] if where == "same server" else [None] * len(sent))
        if where == "globs":
            assert requests == [] and "tarball fetch failed" in r.out
        else:
            assert lock_entries(workdir)["p"]["method"] == "tarball"
    finally:
        other.close()


# --- an interrupted download ---------------------------------------------------------------------

def curl_children(marker):
    """Processes whose command line holds the marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            continue
        if marker.encode() in cmdline and b"curl" in cmdline:
            found.append(pid)
    return found


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
def test_interrupted_download_leaves_no_file_and_no_token(felk_bin, env, workdir, home, make_repo,
                                                          server_config, http_server, sig):
    release = threading.Event()
    asked = threading.Event()

    def stall(request):
        asked.set()
        release.wait(30)
        return b"too late"

    http_server.routes[("GET", "/stalled-p.tar.gz")] = stall
    repo = make_repo("p")
    server_config("p", http_server.url + "/stalled-p.tar.gz", "0" * 64, repo.url)
    # This run's own curl only: other runs of this test may be stalled at the same time.
    marker = http_server.url + "/stalled-p"
    write_json(workdir / "felk.json", manifest("top", {"p": repo.url}))
    tmp = home / ".local/share/felk/felk_tmp"
    proc = start(felk_bin, env, workdir, "fetch")
    try:
        wait_for(lambda: asked.is_set() and tmp.is_dir() and os.listdir(tmp), proc, "downloading")
        os.kill(proc.pid, sig)  # felk alone, as `kill` would: felk has to stop curl itself
        # Only felk is waited for: after SIGKILL the orphaned curl still holds its pipes.
        assert proc.wait() == -sig
        if sig != signal.SIGKILL:
            assert os.listdir(tmp) == []
            deadline = time.monotonic() + 5
            while curl_children(marker) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert curl_children(marker) == []
        for leftover in tmp.iterdir():
            assert TOKEN.encode() not in leftover.read_bytes()
    finally:
        release.set()
        for pid in curl_children(marker):
            os.kill(int(pid), signal.SIGKILL)
        proc.communicate()
