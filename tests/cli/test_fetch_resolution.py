"""`felk fetch`: requirements resolved against tags, submodules, and a lock that describes the
packages on disk and only the packages of the tree."""

import json
import shutil

import pytest
from conftest import git, write_json


def write_project(workdir, deps):
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": deps}})


def lock_list(workdir):
    return json.loads((workdir / "felk.lock.json").read_text())["dependencies"]


def assert_lock_matches_disk(workdir):
    for entry in lock_list(workdir):
        assert entry["commit"] == git("rev-parse", "HEAD", cwd=workdir / "felk_deps" / entry["name"])


@pytest.fixture
def tagged(make_repo):
    """A repository with release tags (some annotated), a pre-release and a tag that is no
    version; each tagged commit writes its own version into lib.vhd."""
    repo = make_repo("lib", {"lib.vhd": "-- 0\n"})
    for tag, annotated in [("v1.0.0", False), ("v1.4.2", True), ("v2.0.0", True),
                           ("v2.1.0-rc1", False), ("nightly", False)]:
        repo.commit({"lib.vhd": f"-- {tag}\n"}, tag)
        repo.git("tag", *(["-a", "-m", tag] if annotated else []), tag)
    repo.commit({"lib.vhd": "-- unreleased\n"}, "tip")
    return repo


@pytest.mark.parametrize("requirement, tag", [
    ("^1.0", "v1.4.2"),
    (">=1.0", "v2.0.0"),
    (">=2.1.0-rc0", "v2.1.0-rc1"),
])
def test_requirement_chooses_the_highest_satisfying_tag(run, workdir, tagged, requirement, tag):
    write_project(workdir, {"lib": {"source": tagged.url, "version": requirement}})
    r = run("fetch")
    assert r.status == 0, r
    assert f"felk:   fetching...\nfelk:   tag {tag}\nfelk:   commit " in r.out
    assert (workdir / "felk_deps/lib/lib.vhd").read_text() == f"-- {tag}\n"
    assert_lock_matches_disk(workdir)


def test_sub_dependency_requirement_is_honoured(run, workdir, tagged, make_repo):
    app = make_repo("app", {"felk.json": {"name": "app", "felk": {
        "dependencies": {"lib": {"source": tagged.url, "version": "^1.0"}}}}})
    write_project(workdir, {"app": app.url})
    r = run("fetch")
    assert r.status == 0, r
    assert (workdir / "felk_deps/lib/lib.vhd").read_text() == "-- v1.4.2\n"
    assert_lock_matches_disk(workdir)


def test_no_satisfying_tag_fails_and_keeps_the_lock(run, workdir, tagged):
    write_project(workdir, {"lib": {"source": tagged.url, "version": "^3.0"}})
    old_lock = '{"dependencies": [{"name": "other", "commit": "abc"}]}'
    (workdir / "felk.lock.json").write_text(old_lock)
    r = run("fetch")
    assert r.status == 255
    assert "felk: no tag of 'lib' satisfies '^3.0'\n" in r.err
    assert (workdir / "felk.lock.json").read_text() == old_lock
    assert not (workdir / "felk_deps/lib").exists()


def test_repository_without_version_tags_gives_its_default_branch(run, workdir, make_repo):
    repo = make_repo("plain", {"a.vhd": "-- tip\n"})
    repo.tag("nightly")
    write_project(workdir, {"plain": {"source": repo.url, "version": "^1.0"}})
    r = run("fetch")
    assert r.status == 0, r
    assert "tag" not in r.out
    assert (workdir / "felk_deps/plain/a.vhd").read_text() == "-- tip\n"


def test_lock_pins_only_while_felk_json_asks_for_the_same(run, workdir, tagged):
    write_project(workdir, {"lib": {"source": tagged.url, "version": "^1.0"}})
    assert run("fetch").status == 0
    tagged.allow_any_commit()
    shutil.rmtree(workdir / "felk_deps/lib")
    again = run("fetch")
    assert again.status == 0, again
    assert "felk:   pinned at " in again.out
    shutil.rmtree(workdir / "felk_deps/lib")
    write_project(workdir, {"lib": {"source": tagged.url, "version": "^2.0"}})
    changed = run("fetch")
    assert changed.status == 0, changed
    assert "pinned" not in changed.out and "felk:   tag v2.0.0\n" in changed.out
    assert_lock_matches_disk(workdir)


@pytest.mark.parametrize("lock_kept", [True, False])
def test_lock_records_the_working_copy_in_place(run, workdir, make_repo, lock_kept):
    repo = make_repo("uart", {"u.vhd": "-- one\n"})
    first = repo.head()
    second = repo.commit({"u.vhd": "-- two\n"})
    repo.allow_any_commit()
    write_project(workdir, {"uart": {"source": repo.url, "commit": first}})
    assert run("fetch").status == 0
    if not lock_kept:
        (workdir / "felk.lock.json").unlink()
    write_project(workdir, {"uart": {"source": repo.url, "commit": second, "version": "^2"}})
    r = run("fetch")
    assert r.status == 0, r
    if lock_kept:
        # felk fetched the package in place for the old entry: it is replaced.
        assert (f"felk: 'uart' {first[:12]} -> {second[:12]} (requirement now ^2, commit now "
                f"{second})\n") in r.out
        assert lock_list(workdir) == [
            {"name": "uart", "source": repo.url, "version": "^2", "commit": second}]
        assert_lock_matches_disk(workdir)
        return
    # A package the lock does not know was put there by the user: it stays, and without an entry.
    assert "felk:   already fetched\n" in r.out
    assert (f"felk: warning: 'uart' in felk_deps/uart is at {first}, felk.json asks for {second}; "
            "remove felk_deps/uart and run 'felk fetch' to change it\n") in r.err
    assert lock_list(workdir) == []
    assert (workdir / "felk_deps/uart/u.vhd").read_text() == "-- one\n"


def test_whole_tree_fetch_drops_packages_no_longer_needed(run, workdir, make_repo):
    leaf = make_repo("leaf")
    mid = make_repo("mid", {"felk.json": {"name": "mid", "felk": {"dependencies": {
        "leaf": leaf.url}}}})
    keep = make_repo("keep")
    write_project(workdir, {"mid": mid.url, "keep": keep.url})
    assert run("fetch").status == 0
    assert [e["name"] for e in lock_list(workdir)] == ["mid", "leaf", "keep"]
    write_project(workdir, {"keep": keep.url})
    filtered = run("fetch", "keep")
    assert filtered.status == 0, filtered
    assert [e["name"] for e in lock_list(workdir)] == ["mid", "leaf", "keep"]
    r = run("fetch")
    assert r.status == 0, r
    assert ("felk: 'mid' is no longer needed; felk_deps/mid left in place\n"
            "felk: 'leaf' is no longer needed; felk_deps/leaf left in place\n") in r.out
    assert [e["name"] for e in lock_list(workdir)] == ["keep"]
    assert (workdir / "felk_deps/mid").is_dir()
    assert run("configure").status == 0
    app = json.loads((workdir / "build/app.json").read_text())
    assert app["dependencies"] == ["felk_deps/keep"]


@pytest.fixture
def file_submodules(home):
    # git refuses file:// submodules unless the user allows them; this is the test's own
    # configuration, never felk's.
    (home / ".gitconfig").write_text('[protocol "file"]\n\tallow = always\n')


def test_nested_submodules_with_relative_urls_arrive(run, workdir, nested_submodules):
    write_project(workdir, {"outer": nested_submodules["outer"].url})
    r = run("fetch")
    assert r.status == 0, r
    assert (workdir / "felk_deps/outer/3rdParty/inner/inner.vhd").read_text() == "-- inner\n"
    assert (workdir / "felk_deps/outer/3rdParty/inner/3rdParty/deep/deep.vhd").exists()
    assert_lock_matches_disk(workdir)


def test_failing_submodule_fails_that_dependency(run, workdir, make_repo, file_submodules):
    gone = make_repo("gone")
    outer = make_repo("outer")
    outer.git("submodule", "--quiet", "add", "../gone", "sub")
    outer.commit(message="with sub")
    shutil.rmtree(gone.path)
    write_project(workdir, {"outer": outer.url})
    r = run("fetch")
    assert r.status == 255
    assert "felk: failed to fetch the submodules of 'outer'\n" in r.err
    assert not (workdir / "felk_deps/outer").exists()
    assert not (workdir / "felk.lock.json").exists()
