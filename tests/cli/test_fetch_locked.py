"""`felk fetch --locked`: the lock file is never changed, a lock that does not describe the
tree stops the run before anything is fetched, and a describing lock gives its commits."""

import json
import os
import shutil

import pytest
from conftest import git, write_json

HINT = "felk: run 'felk fetch' without --locked to update the lock\n"


def write_project(workdir, deps):
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": deps}})


def deps_state(workdir):
    """Every name under felk_deps/ (hidden ones too) with the commit each package is at."""
    deps = workdir / "felk_deps"
    names = sorted(os.listdir(deps)) if deps.exists() else []
    return {n: git("rev-parse", "HEAD", cwd=deps / n) if (deps / n / ".git").exists() else None
            for n in names}


@pytest.fixture
def tree(make_repo, workdir, run):
    """A project on lib (^1.0, tagged v1.0.0) and app (which needs sub), fetched once; then each
    remote moves on, so that only the lock can give the first commits."""
    lib = make_repo("lib", {"lib.vhd": "-- 1.0.0\n"})
    lib.tag("v1.0.0")
    sub = make_repo("sub", {"sub.vhd": "-- first\n"})
    app = make_repo("app", {"felk.json": {"name": "app", "felk": {"dependencies": {
        "sub": sub.url}}}})
    for repo in (lib, sub, app):
        repo.allow_any_commit()
    deps = {"lib": {"source": lib.url, "version": "^1.0"}, "app": app.url}
    write_project(workdir, deps)
    assert run("fetch").status == 0
    first = deps_state(workdir)
    lib.commit({"lib.vhd": "-- 1.1.0\n"}, "next")
    lib.tag("v1.1.0")
    sub.commit({"sub.vhd": "-- second\n"}, "next")
    return {"lib": lib, "sub": sub, "app": app, "deps": deps, "first": first}


def drop_lock_entry(workdir, name):
    path = workdir / "felk.lock.json"
    lock = json.loads(path.read_text())
    lock["dependencies"] = [e for e in lock["dependencies"] if e["name"] != name]
    path.write_text(json.dumps(lock, indent=2) + "\n")


@pytest.mark.parametrize("change, expected", [
    ("new dependency", "felk: 'extra' has no entry in felk.lock.json\n"),
    ("requirement", "felk: 'lib' in felk.lock.json does not match felk.json "
                    "(requirement now ^1.1)\n"),
    ("source", "felk: 'lib' in felk.lock.json does not match felk.json (source now {sub})\n"),
    ("branch", "felk: 'lib' in felk.lock.json does not match felk.json (branch now main)\n"),
    ("removed dependency", "felk: 'app' in felk.lock.json is no longer needed\n"
                           "felk: 'sub' in felk.lock.json is no longer needed\n"),
    ("sub-dependency without entry", "felk: 'sub' has no entry in felk.lock.json\n"),
])
def test_a_lock_that_does_not_describe_the_tree_changes_nothing(
        run, workdir, env, tmp_path, wrapper, tree, change, expected):
    deps = json.loads(json.dumps(tree["deps"]))
    if change == "new dependency":
        deps["extra"] = tree["sub"].url
    elif change == "requirement":
        deps["lib"]["version"] = "^1.1"
    elif change == "source":
        deps["lib"]["source"] = tree["sub"].url
    elif change == "branch":
        deps["lib"]["branch"] = "main"
    elif change == "removed dependency":
        del deps["app"]
    else:
        drop_lock_entry(workdir, "sub")
    write_project(workdir, deps)
    lock_before = (workdir / "felk.lock.json").read_bytes()
    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"

    r = run("fetch", "--locked", "-j", "4")

    assert r.status == 255, r
    assert r.err == expected.format(sub=tree["sub"].url) + HINT
    assert (workdir / "felk.lock.json").read_bytes() == lock_before
    assert deps_state(workdir) == tree["first"]
    calls = log.read_text() if log.exists() else ""
    assert not any(word in calls.split("\n") for word in ("clone", "fetch", "ls-remote")), calls


def test_a_dependency_met_inside_a_fresh_package_is_checked_before_its_fetch(run, workdir,
                                                                                 tree):
    drop_lock_entry(workdir, "sub")
    shutil.rmtree(workdir / "felk_deps")
    lock_before = (workdir / "felk.lock.json").read_bytes()

    r = run("fetch", "--locked")

    assert r.status == 255, r
    assert r.err.endswith("felk: 'sub' has no entry in felk.lock.json\n" + HINT)
    assert (workdir / "felk.lock.json").read_bytes() == lock_before
    assert not (workdir / "felk_deps/sub").exists()


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_a_describing_lock_gives_its_commits_and_stays(run, workdir, tree, jobs):
    shutil.rmtree(workdir / "felk_deps")
    lock_before = (workdir / "felk.lock.json").read_bytes()

    r = run("fetch", "--locked", "-j", jobs)

    assert r.status == 0, r
    assert deps_state(workdir) == tree["first"]
    assert (workdir / "felk_deps/lib/lib.vhd").read_text() == "-- 1.0.0\n"
    assert (workdir / "felk.lock.json").read_bytes() == lock_before
