"""The cache every project of the user shares: working copies made from it without network that
read exactly like clones and stand on their own, offline fetches, entries shared safely by runs
side by side, and `felk cache`."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest
from conftest import git, write_json


def write_project(directory, deps):
    directory.mkdir(parents=True, exist_ok=True)
    write_json(directory / "felk.json", {"name": directory.name, "felk": {"dependencies": deps}})


def cache_entries(home):
    root = home / ".cache/felk/git"
    return sorted(p for p in root.iterdir() if p.name.endswith(".git")) if root.exists() else []


def remote_calls(log, *places):
    """The git invocations that talked to one of the places (fetch, clone, ls-remote)."""
    calls = [c.split("\n") for c in log.read_text().split("--\n")] if log.exists() else []
    return [c for c in calls if {"fetch", "clone", "ls-remote"} & set(c)
            and any(p in a for a in c for p in places)]


def heads(project):
    deps = project / "felk_deps"
    return {n: git("rev-parse", "HEAD", cwd=deps / n) for n in sorted(os.listdir(deps))
            if not n.startswith(".")}


def git_view(copy):
    """What a later check reads of a working copy: refs, HEAD, origin and its configuration."""
    return {"refs": git("for-each-ref", "--format=%(refname) %(objectname)", cwd=copy),
            "head": (copy / ".git/HEAD").read_text(),
            "config": git("config", "--local", "--list", cwd=copy),
            "shallow": (copy / ".git/shallow").read_text(),
            "describe": git("describe", "--tags", "--always", cwd=copy)}


@pytest.fixture
def sources(make_repo):
    """lib: an annotated v1.0.0 then moved on; pinned: a commit below its tip; plain: the
    default branch; branch: a named branch."""
    lib = make_repo("lib", {"lib.vhd": "-- 1.0.0\n"})
    lib.git("tag", "-a", "v1.0.0", "-m", "release 1.0.0")
    lib.commit({"lib.vhd": "-- later\n"}, "later")
    pinned = make_repo("pinned", {"p.vhd": "-- old\n"})
    old = pinned.head()
    pinned.commit({"p.vhd": "-- new\n"}, "new")
    plain = make_repo("plain", {"plain.vhd": "-- tip\n"})
    branched = make_repo("branched", {"b.vhd": "-- main\n"})
    branched.branch("dev")
    branched.commit({"b.vhd": "-- dev\n"}, "dev")
    for repo in (lib, pinned, plain, branched):
        repo.allow_any_commit()
    deps = {"lib": {"source": lib.url, "version": "^1.0"},
            "pinned": {"source": pinned.url, "commit": old},
            "plain": plain.url,
            "branched": {"source": branched.url, "branch": "dev"}}
    return {"deps": deps, "repos": lib.path.parent,
            "urls": {"lib": lib.url, "pinned": pinned.url, "plain": plain.url,
                     "branched": branched.url}}


@pytest.mark.parametrize("how", ["online", "--offline", "FELK_OFFLINE=1", "--locked --offline"])
def test_a_second_project_comes_from_the_cache_and_outlives_it(run, tmp_path, home, env, sources,
                                                               how):
    first, second, uncached = tmp_path / "first", tmp_path / "second", tmp_path / "uncached"
    write_project(first, sources["deps"])
    assert run("fetch", cwd=first).status == 0
    for project in (second, uncached):
        write_project(project, sources["deps"])
        shutil.copy(first / "felk.lock.json", project / "felk.lock.json")
    # A cache that cannot be made is skipped: what the fetch gives without one.
    (tmp_path / "no-cache").write_text("")
    r = run("fetch", cwd=uncached, env={**env, "FELK_CACHE_DIR": str(tmp_path / "no-cache/x")})
    assert r.status == 0, r
    if how != "online":
        sources["repos"].rename(tmp_path / "gone")
    args = [a for a in how.split() if a.startswith("--")]
    if how == "FELK_OFFLINE=1":
        env["FELK_OFFLINE"] = "1"

    r = run("fetch", "-j", "4", *args, cwd=second)

    assert r.status == 0, r
    assert heads(second) == heads(first)
    assert (second / "felk.lock.json").read_text() == (first / "felk.lock.json").read_text()
    for name in sources["deps"]:
        copy = second / "felk_deps" / name
        assert git_view(copy) == git_view(uncached / "felk_deps" / name), name
        assert not (copy / ".git/objects/info/alternates").exists()
        assert git("status", "--porcelain", "--ignored", cwd=copy) == ""
    assert git("describe", "--tags", cwd=second / "felk_deps/lib") == "v1.0.0"
    assert (second / "felk_deps/pinned/p.vhd").read_text() == "-- old\n"

    listed = run("cache", "list")
    assert listed.status == 0
    assert all(f"  source: {u}\n" in listed.out for u in sources["urls"].values()), listed.out
    assert run("cache", "clean").status == 0
    assert cache_entries(home) == []
    for project in (first, second):
        for name in sources["deps"]:
            copy = project / "felk_deps" / name
            git("fsck", "--no-progress", cwd=copy)
            assert git("status", "--porcelain", cwd=copy) == ""
    assert run("verify", cwd=second).status == 0


@pytest.mark.parametrize("pinned_by", ["felk.json commit", "lock", "branch naming a cached tag"])
def test_what_the_cache_holds_costs_no_network(run, tmp_path, env, wrapper, make_repo,
                                               pinned_by):
    lib = make_repo("lib", {"lib.vhd": "-- 1.0.0\n"})
    lib.tag("v1.0.0")
    commit = lib.head()
    lib.commit({"lib.vhd": "-- later\n"}, "later")
    lib.allow_any_commit()
    first = tmp_path / "first"
    write_project(first, {"lib": {"source": lib.url, "version": "^1.0"}})
    assert run("fetch", cwd=first).status == 0
    second = tmp_path / "second"
    if pinned_by == "felk.json commit":
        write_project(second, {"lib": {"source": lib.url, "commit": commit}})
    elif pinned_by == "lock":
        write_project(second, {"lib": {"source": lib.url, "version": "^1.0"}})
        shutil.copy(first / "felk.lock.json", second / "felk.lock.json")
    else:
        write_project(second, {"lib": {"source": lib.url, "branch": "v1.0.0"}})
    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"

    r = run("fetch", cwd=second)

    assert r.status == 0, r
    assert git("rev-parse", "HEAD", cwd=second / "felk_deps/lib") == commit
    assert log.exists() and remote_calls(log, str(lib.path)) == []


def test_offline_names_what_the_cache_lacks_and_fetches_nothing(run, tmp_path, make_repo):
    held = make_repo("held", {"h.vhd": "-- h\n"})
    held.tag("v1.0.0")
    missing = make_repo("missing", {"m.vhd": "-- m\n"})
    missing.tag("v2.0.0")
    pinned = make_repo("pinned", {"p.vhd": "-- p\n"})
    first = tmp_path / "first"
    write_project(first, {"held": {"source": held.url, "version": "^1.0"}})
    assert run("fetch", cwd=first).status == 0
    second = tmp_path / "second"
    write_project(second, {"held": {"source": held.url, "version": "^1.0"},
                           "missing": {"source": missing.url, "version": "^2.0"},
                           "pinned": {"source": pinned.url, "commit": pinned.head()},
                           "branch": {"source": held.url, "branch": "main"}})

    r = run("fetch", "--offline", cwd=second)

    assert r.status == 255
    assert r.err == "".join(
        f"felk: '{name}' at {what} is not in the cache; fetch it once with the network\n"
        for name, what in [("missing", "^2.0"), ("pinned", pinned.head()), ("branch", "main")])
    assert not (second / "felk.lock.json").exists()
    assert sorted(os.listdir(second / "felk_deps")) == [".lock"]


def test_offline_resolves_requirements_against_the_cached_tags(run, tmp_path, make_repo):
    lib = make_repo("lib", {"lib.vhd": "-- 1.0.0\n"})
    lib.tag("v1.0.0")
    first = tmp_path / "first"
    write_project(first, {"lib": {"source": lib.url, "version": "^1.0"}})
    assert run("fetch", cwd=first).status == 0
    lib.commit({"lib.vhd": "-- 1.1.0\n"}, "1.1.0")
    lib.tag("v1.1.0")
    offline, online = tmp_path / "offline", tmp_path / "online"
    for project in (offline, online):
        write_project(project, {"lib": {"source": lib.url, "version": "^1.0"}})

    assert run("fetch", "--offline", cwd=offline).status == 0
    assert run("fetch", cwd=online).status == 0

    assert (offline / "felk_deps/lib/lib.vhd").read_text() == "-- 1.0.0\n"
    assert (online / "felk_deps/lib/lib.vhd").read_text() == "-- 1.1.0\n"


@pytest.mark.parametrize("moved", ["tag", "branch"])
def test_a_moved_tag_or_branch_is_fetched_again_online(run, tmp_path, make_repo, moved):
    lib = make_repo("lib", {"lib.vhd": "-- one\n"})
    lib.tag("v1.0.0")
    dep = ({"source": lib.url, "version": "^1.0"} if moved == "tag"
           else {"source": lib.url, "branch": "main"})
    first = tmp_path / "first"
    write_project(first, {"lib": dep})
    assert run("fetch", cwd=first).status == 0
    lib.commit({"lib.vhd": "-- two\n"}, "two")
    if moved == "tag":
        lib.git("tag", "-f", "v1.0.0")
    second = tmp_path / "second"
    write_project(second, {"lib": dep})

    assert run("fetch", cwd=second).status == 0

    assert (second / "felk_deps/lib/lib.vhd").read_text() == "-- two\n"
    assert git("rev-parse", "HEAD", cwd=second / "felk_deps/lib") == lib.head()


def test_projects_fetching_side_by_side_share_one_sound_entry(felk_bin, env, tmp_path, home,
                                                              make_repo):
    libs = [make_repo(f"lib{i}", {"a.vhd": f"-- {i}\n"}) for i in range(3)]
    for lib in libs:
        lib.tag("v1.0.0")
    deps = {f"lib{i}": {"source": lib.url, "version": "^1"} for i, lib in enumerate(libs)}
    projects = [tmp_path / "a", tmp_path / "b", tmp_path / "c"]
    for project in projects:
        write_project(project, deps)

    runs = [subprocess.Popen([felk_bin, "fetch", "-j", "3"], cwd=p, env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for p in projects]
    results = [(p.wait(), p.communicate()) for p in runs]

    assert [status for status, _ in results] == [0, 0, 0], results
    expected = {f"lib{i}": lib.head() for i, lib in enumerate(libs)}
    assert all(heads(p) == expected for p in projects)
    entries = cache_entries(home)
    assert len(entries) == 3
    for entry in entries:
        git("fsck", "--no-progress", cwd=entry)


def test_a_killed_run_leaves_a_cache_the_next_run_can_use(felk_bin, run, env, tmp_path, home,
                                                          make_repo):
    lib = make_repo("lib", {"a.vhd": "-- 1\n"})
    first = tmp_path / "first"
    write_project(first, {"lib": lib.url})
    assert run("fetch", cwd=first).status == 0
    [entry] = cache_entries(home)
    # What a run killed while it filled the cache leaves: a half-made entry under its staging
    # name, a pack without its index, metadata half written under a temporary name.
    shutil.copytree(entry, str(entry) + ".staging")
    (entry / "objects/pack/pack-0123456789abcdef0123456789abcdef01234567.pack").write_bytes(b"PA")
    (entry / "felk/commits" / (lib.head() + ".tmp99")).write_text("object pack/x")
    # And a run killed with -9 while its clone ran.
    lib.commit({"a.vhd": "-- 2\n"}, "two")
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "git").write_text(f"#!/bin/sh\nsleep 0.3\nexec {shutil.which('git')} \"$@\"\n")
    (slow / "git").chmod(0o755)
    killed = tmp_path / "killed"
    write_project(killed, {"lib": lib.url})
    proc = subprocess.Popen([felk_bin, "fetch"], cwd=killed, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True,
                            env={**env, "PATH": f"{slow}:{env['PATH']}"})
    time.sleep(0.5)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    second = tmp_path / "second"
    write_project(second, {"lib": lib.url})

    r = run("fetch", cwd=second)

    assert r.status == 0, r
    assert (second / "felk_deps/lib/a.vhd").read_text() == "-- 2\n"
    git("fsck", "--no-progress", cwd=entry)
    assert run("fetch", "--offline", cwd=killed).status == 0
    assert (killed / "felk_deps/lib/a.vhd").read_text() == "-- 2\n"
    # Cleaning the whole cache takes the leftovers too.
    (home / ".cache/felk/archives").mkdir()
    (home / ".cache/felk/archives" / ("0" * 64 + ".tmp-x1Y2z3")).write_bytes(b"half")
    assert run("cache", "clean").status == 0
    assert sorted(p.name for p in (home / ".cache/felk").rglob("*")
                  if not p.name.endswith(".lock")) == ["archives", "git"]


@pytest.fixture
def nested(nested_submodules):
    return nested_submodules["outer"]


SUBMODULES = ["3rdParty/inner", "3rdParty/inner/3rdParty/deep"]


def submodule_views(package):
    """Each submodule's refs, HEAD, configuration and fsck report, and their status."""
    views = {"status": git("submodule", "status", "--recursive", cwd=package),
             "registered": git("config", "--local", "--get-regexp", "^submodule", cwd=package)}
    for level in SUBMODULES:
        copy = package / level
        git_dir = git("rev-parse", "--absolute-git-dir", cwd=copy)
        views[level] = {
            "refs": git("for-each-ref", "--format=%(refname) %(objectname) %(symref)", cwd=copy),
            "head": (pathlib.Path(git_dir) / "HEAD").read_text(),
            "config": git("config", "--local", "--list", cwd=copy),
            "fsck": git("fsck", "--no-progress", cwd=copy)}
    return views


@pytest.mark.parametrize("how", ["online", "--offline"])
def test_submodules_come_from_the_cache_like_their_package(run, tmp_path, nested, how):
    first, second = tmp_path / "first", tmp_path / "second"
    write_project(first, {"outer": nested.url})
    assert run("fetch", cwd=first).status == 0
    write_project(second, {"outer": nested.url})
    shutil.copy(first / "felk.lock.json", second / "felk.lock.json")
    # With a lock and every source gone, only the cache can give the package and its submodules.
    (tmp_path / "repos").rename(tmp_path / "gone")

    r = run("fetch", *([how] if how != "online" else []), cwd=second)

    assert r.status == 0, r
    package = second / "felk_deps/outer"
    assert (package / "3rdParty/inner/inner.vhd").read_text() == "-- inner\n"
    assert (package / "3rdParty/inner/3rdParty/deep/deep.vhd").read_text() == "-- deep\n"
    # What git shows of each level is what a fetch from the network gave, origins included.
    assert submodule_views(package) == submodule_views(first / "felk_deps/outer")
    assert git("config", "remote.origin.url", cwd=package / "3rdParty/inner") == (
        "file://" + str(tmp_path / "repos/inner"))
    assert not list(package.glob(".git/**/alternates"))
    assert run("cache", "clean").status == 0
    assert git("status", "--porcelain", "--ignored", cwd=package) == ""
    for level in [".", *SUBMODULES]:
        assert git("fsck", "--no-progress", cwd=package / level) == ""
    assert run("verify", cwd=second).status == 0


def test_offline_names_a_submodule_the_cache_lacks(run, tmp_path, home, nested):
    first, second, third = tmp_path / "first", tmp_path / "second", tmp_path / "third"
    for project in (first, second, third):
        write_project(project, {"outer": nested.url})
    assert run("fetch", cwd=first).status == 0
    recorded = git("rev-parse", "HEAD", cwd=first / "felk_deps/outer/3rdParty/inner")
    [inner_entry] = [e.name for e in cache_entries(home) if e.name.startswith("inner") or
                     "_inner-" in e.name]
    assert run("cache", "clean", inner_entry).status == 0

    r = run("fetch", "--offline", cwd=second)

    assert r.status == 255
    assert (f"felk: the submodule '3rdParty/inner' of 'outer' at {recorded} is not in the cache; "
            "fetch it once with the network\n") in r.err
    assert not (second / "felk.lock.json").exists()
    assert sorted(os.listdir(second / "felk_deps")) == [".lock"]
    # Online it comes from the network, and into the cache again for the next project.
    assert run("fetch", cwd=second).status == 0
    r = run("fetch", "--offline", cwd=third)
    assert r.status == 0, r
    assert git("rev-parse", "HEAD", cwd=third / "felk_deps/outer/3rdParty/inner") == recorded


def test_a_hostile_cache_entry_name_or_tag_stays_inside_the_cache(run, tmp_path, home, make_repo):
    lib = make_repo("lib", {"a.vhd": "-- 1\n"})
    lib.tag("v1.0.0")
    project = tmp_path / "p"
    write_project(project, {"lib": {"source": lib.url, "branch": "../../../escape"}})
    assert run("fetch", cwd=project).status == 255
    assert not (home / ".cache/escape").exists() and not (tmp_path / "escape").exists()
    r = run("cache", "clean", "../../p")
    assert (r.status, r.err) == (255, "felk: no cache entry named '../../p'\n")
    assert (project / "felk.json").exists()


@pytest.mark.parametrize("settings, expected", [
    ({"FELK_CACHE_DIR": "/srv/felk-cache", "XDG_CACHE_HOME": "/x"}, "/srv/felk-cache"),
    ({"XDG_CACHE_HOME": "/x"}, "/x/felk"),
    ({}, "{home}/.cache/felk"),
])
def test_cache_dir_follows_the_settings(run, env, home, settings, expected):
    env.update(settings)
    r = run("cache", "dir")
    assert (r.status, r.out) == (0, expected.format(home=home) + "\n")


@pytest.mark.parametrize("args, status, err", [
    (["clean", "nothing.git"], 255, "felk: no cache entry named 'nothing.git'\n"),
    (["clean", "../x.git"], 255, "felk: no cache entry named '../x.git'\n"),
    (["list", "extra"], 1, "felk: unexpected argument 'extra'\n"),
])
def test_cache_refuses_what_it_does_not_hold(run, args, status, err):
    r = run("cache", *args)
    assert (r.status, r.err) == (status, err)
