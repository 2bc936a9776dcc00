"""Requirements hold after every change: a package whose felk.json entry changed is replaced
(never when it holds the user's work), requirement texts felk cannot read are refused, conflicts
in the tree are named, and what leaves felk.json leaves the build."""

import json
import shutil
import subprocess

import pytest
from conftest import git, write_json

RELEASES = ["2024.07", "2024.11", "2025.06"]
HINT = "; write e.g. ^1.2, ~1.2.3, >=1.0,<2.0\n"


def felk_lines(err):
    """felk's own diagnostics, without what git says about the clones it makes."""
    return "".join(l for l in err.splitlines(keepends=True) if l.startswith("felk:"))


def write_project(workdir, deps):
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": deps}})


def lock_list(workdir):
    return json.loads((workdir / "felk.lock.json").read_text())["dependencies"]


# --- what every lock written here must hold ---------------------------------------------------

def version_of(text):
    parts = [int(p) for p in text.lstrip("v").split("-")[0].split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def meets(version, requirement):
    v = version_of(version)
    for constraint in filter(None, (c.strip() for c in requirement.split(","))):
        op = next((o for o in ("<=", ">=", "<", ">", "=", "^", "~") if constraint.startswith(o)), "^")
        c = version_of(constraint[len(op):].strip() if constraint[0] in "<>=^~" else constraint)
        upper = (c[0] + 1, 0, 0, 0) if op == "^" else (c[0], c[1], c[2] + 1, 0)
        ok = {"<=": v <= c, ">=": v >= c, "<": v < c, ">": v > c, "=": v == c,
              "^": c <= v < upper, "~": c <= v < upper}[op]
        if not ok:
            return False
    return True


def tags_at(url, commit):
    listing = git("ls-remote", "--tags", url)
    tags = {}
    for line in listing.splitlines():
        sha, ref = line.split("\t")
        tags[ref.removeprefix("refs/tags/").removesuffix("^{}")] = sha  # peeled line comes last
    return [t for t, sha in tags.items() if sha == commit]


def assert_lock_holds(workdir):
    """Each entry's commit is the HEAD of its directory, and its version meets its requirement."""
    for entry in lock_list(workdir):
        head = git("rev-parse", "HEAD", cwd=workdir / "felk_deps" / entry["name"])
        assert entry["commit"] == head, entry
        if entry.get("version"):
            assert any(meets(t, entry["version"]) for t in tags_at(entry["source"], head)), entry


def fetch(run, workdir, *args):
    r = run("fetch", *args)
    if (workdir / "felk.lock.json").exists():
        assert_lock_holds(workdir)
    return r


@pytest.fixture
def osvvm(make_repo):
    """A library with three releases; each release's lib.vhd names it."""
    repo = make_repo("osvvm", {"lib.vhd": "-- start\n", ".gitignore": "*.log\n"})
    for release in RELEASES:
        repo.commit({"lib.vhd": f"-- {release}\n"}, release)
        repo.git("tag", "-a", "-m", release, release)
    repo.commit({"lib.vhd": "-- unreleased\n"}, "tip")
    repo.allow_any_commit()
    return repo


def release_in_place(workdir, name="osvvm"):
    return (workdir / "felk_deps" / name / "lib.vhd").read_text().removeprefix("-- ").strip()


# --- a changed felk.json entry -----------------------------------------------------------------

@pytest.mark.parametrize("change, release, what", [
    ({"version": "^2025"}, "2025.06", "requirement now ^2025"),
    ({"commit": "2024.07"}, "2024.07", "commit now {commit}"),
])
def test_changed_entry_replaces_the_package(run, workdir, osvvm, change, release, what):
    write_project(workdir, {})
    assert run("add", "osvvm", "--git", osvvm.url, "--version", "^2024").status == 0
    first = fetch(run, workdir)
    assert first.status == 0, first
    assert release_in_place(workdir) == "2024.11"
    entry = {"source": osvvm.url, "version": "^2024"}
    if "commit" in change:
        change = {"commit": osvvm.head(change["commit"] + "^{commit}")}
        what = what.format(commit=change["commit"])
    write_project(workdir, {"osvvm": {**entry, **change}})
    r = fetch(run, workdir)
    assert r.status == 0, r
    assert f"felk: 'osvvm' 2024.11 -> {release} ({what})\n" in r.out
    assert release_in_place(workdir) == release
    # The lock now pins what felk.json asks for: the package comes back as it is.
    shutil.rmtree(workdir / "felk_deps/osvvm")
    again = fetch(run, workdir)
    assert again.status == 0, again
    assert release_in_place(workdir) == release


def add_untracked(d):
    (d / "notes.txt").write_text("mine\n")


def modify_tracked(d):
    (d / "lib.vhd").write_text("-- my fix\n")


def stage_new_file(d):
    (d / "new.vhd").write_text("-- new\n")
    git("add", "new.vhd", cwd=d)


def commit_locally(d):
    (d / "lib.vhd").write_text("-- committed fix\n")
    # The user's commit, made without a configured identity on a fresh machine.
    git("-c", "user.name=Felk Test", "-c", "user.email=test@felk.invalid", "commit", "-qam", "fix",
        cwd=d)


def add_ignored(d):
    (d / "build.log").write_text("log\n")


@pytest.mark.parametrize("user_work, replaced", [
    (add_untracked, False),
    (modify_tracked, False),
    (stage_new_file, False),
    (commit_locally, False),
    (add_ignored, True),
])
def test_package_holding_user_work_is_never_replaced(run, workdir, osvvm, env, user_work,
                                                     replaced):
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2024"}})
    assert fetch(run, workdir).status == 0
    package = workdir / "felk_deps/osvvm"
    git("config", "user.email", "me@felk.invalid", cwd=package)
    git("config", "user.name", "Me", cwd=package)
    user_work(package)
    before = (workdir / "felk.lock.json").read_bytes()
    on_disk = {p.relative_to(package): p.read_bytes() for p in package.rglob("*")
               if p.is_file() and ".git" not in p.parts}
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2025"}})
    r = run("fetch")
    if replaced:
        assert r.status == 0, r
        assert release_in_place(workdir) == "2025.06"
        assert_lock_holds(workdir)
        return
    assert r.status == 255
    assert ("felk: felk_deps/osvvm has local changes; move them away or remove the directory, "
            "then fetch again\n") in r.err
    assert (workdir / "felk.lock.json").read_bytes() == before
    assert {p.relative_to(package): p.read_bytes() for p in package.rglob("*")
            if p.is_file() and ".git" not in p.parts} == on_disk


@pytest.mark.parametrize("requirement, recorded", [("^2024", True), ("^2025", False)])
def test_working_copy_put_in_place_is_recorded_only_when_it_satisfies(run, workdir, osvvm,
                                                                      requirement, recorded):
    (workdir / "felk_deps").mkdir()
    git("clone", "-q", "--branch", "2024.11", osvvm.url, workdir / "felk_deps/osvvm")
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": requirement}})
    r = fetch(run, workdir)
    assert r.status == 0, r
    assert r.out == "felk: 'osvvm'...\nfelk:   already fetched\n"
    assert release_in_place(workdir) == "2024.11"
    names = [e["name"] for e in lock_list(workdir)]
    if recorded:
        assert (names, r.err) == (["osvvm"], "")
    else:
        assert names == []
        assert r.err == ("felk: warning: 'osvvm' in felk_deps/osvvm is at 2024.11, which does not "
                         "satisfy ^2025; remove felk_deps/osvvm and run 'felk fetch' to change it\n")


def test_unpacked_package_keeps_the_entry_that_describes_it(run, workdir):
    (workdir / "felk_deps/uart").mkdir(parents=True)
    (workdir / "felk_deps/uart/uart.vhd").write_text("-- 1.2\n")
    recorded = {"name": "uart", "version": "^1", "source": "file:///nowhere/uart.git",
                "commit": "1.2.0.0", "method": "tarball", "integrity": "sha256-x"}
    write_json(workdir / "felk.lock.json", {"dependencies": [recorded]})
    write_project(workdir, {"uart": {"source": "file:///nowhere/uart.git", "version": "^2"}})
    r = run("fetch")
    assert (r.status, r.out) == (0, "felk: 'uart'...\nfelk:   already fetched\n")
    assert r.err == ("felk: warning: 'uart' in felk_deps/uart is not a git working copy and "
                     "felk.json changed (requirement now ^2); the lock keeps what is in place; "
                     "remove felk_deps/uart and run 'felk fetch' to replace it\n")
    assert lock_list(workdir) == [recorded]
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- 1.2\n"


# --- requirement texts -------------------------------------------------------------------------

REFUSED = [
    ("latest", "'latest' is not a version"),
    ("*", "'*' is not a version"),
    (">=4.4 <4.5", "'4.4 <4.5' is not a version"),
    ("4.4.*", "'4.4.*' is not a version"),
    ("^3 garbage", "'3 garbage' is not a version"),
    ("=2025.06a", "'2025.06a' is not a version"),
]


@pytest.mark.parametrize("text, problem", REFUSED)
def test_unreadable_requirement_is_refused(run, workdir, osvvm, text, problem):
    write_project(workdir, {})
    before = (workdir / "felk.json").read_bytes()
    r = run("add", "osvvm", "--git", osvvm.url, "--version", text)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"felk: invalid version requirement '{text}': {problem}{HINT}"
    assert (workdir / "felk.json").read_bytes() == before
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": text}})
    r = run("fetch")
    assert r.status == 255
    assert r.err == (f"felk: dependency 'osvvm' in felk.json has an invalid version requirement "
                     f"'{text}': {problem}\n")
    assert not (workdir / "felk_deps/osvvm").exists()
    assert not (workdir / "felk.lock.json").exists()


@pytest.mark.parametrize("text, release", [
    ("", "unreleased"),
    ("^2024", "2024.11"),
    (">=2024.07,<2024.11", "2024.07"),
    ("~2025.06", "2025.06"),
    (" >= 2024.11 , < 2025 ", "2024.11"),
])
def test_readable_requirement_is_accepted(run, workdir, osvvm, text, release):
    write_project(workdir, {})
    r = run("add", "osvvm", "--git", osvvm.url, "--version", text)
    assert (r.status, r.err) == (0, "")
    r = fetch(run, workdir)
    assert r.status == 0, r
    assert release_in_place(workdir) == release


def test_unreadable_requirement_of_a_fetched_package_stops_the_fetch(run, workdir, osvvm,
                                                                     make_repo):
    mylib = make_repo("mylib", {"felk.json": {"name": "mylib", "felk": {"dependencies": {
        "osvvm": {"source": osvvm.url, "version": "latest"}}}}})
    write_project(workdir, {"mylib": mylib.url})
    r = run("fetch")
    assert r.status == 255
    assert ("felk: dependency 'osvvm' in felk_deps/mylib/felk.json has an invalid version "
            "requirement 'latest': 'latest' is not a version\n") in r.err
    assert not (workdir / "felk_deps/osvvm").exists()
    assert not (workdir / "felk.lock.json").exists()


# --- conflicts in the tree ---------------------------------------------------------------------

@pytest.mark.parametrize("theirs, conflict", [("^2025", True), (">=2024.07", False)])
def test_conflict_is_named_and_strict_makes_it_a_failure(run, workdir, osvvm, make_repo,
                                                         theirs, conflict):
    mylib = make_repo("mylib", {"felk.json": {"name": "mylib", "felk": {"dependencies": {
        "osvvm": {"source": osvvm.url, "version": theirs}}}}})
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2024"},
                            "mylib": mylib.url})
    r = fetch(run, workdir)
    assert r.status == 0, r
    assert release_in_place(workdir) == "2024.11"
    line = f"'osvvm' 2024.11 (^2024 from the project) does not satisfy {theirs} from 'mylib'\n"
    assert felk_lines(r.err) == (f"felk: warning: {line}" if conflict else "")
    before = (workdir / "felk.lock.json").read_bytes()
    strict = run("fetch", "--strict")
    assert strict.status == (255 if conflict else 0), strict
    assert felk_lines(strict.err) == (f"felk: {line}" if conflict else "")
    assert (workdir / "felk.lock.json").read_bytes() == before


def test_packages_in_place_that_match_their_entries_cost_no_git_child(run, workdir, osvvm,
                                                                      make_repo, wrapper,
                                                                      tmp_path, env):
    mylib = make_repo("mylib", {"felk.json": {"name": "mylib", "felk": {"dependencies": {
        "osvvm": {"source": osvvm.url, "version": "^2024"}}}}})
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2024"},
                            "mylib": mylib.url})
    assert fetch(run, workdir).status == 0
    log = tmp_path / "git-calls"
    wrapper(tmp_path / "spy-bin", "git", log)
    env["PATH"] = f"{tmp_path / 'spy-bin'}:{env['PATH']}"
    r = run("fetch")
    assert (r.status, r.err) == (0, "")
    assert r.out.count("felk:   already fetched\n") == 3
    assert not log.exists()


# --- rm ----------------------------------------------------------------------------------------

def test_removed_dependency_leaves_the_build_at_once(run, workdir, make_repo):
    z = make_repo("z")
    y = make_repo("y", {"felk.json": {"name": "y", "felk": {"dependencies": {"z": z.url}}}})
    x = make_repo("x")
    write_project(workdir, {"x": x.url, "y": y.url})
    assert fetch(run, workdir).status == 0
    r = run("rm", "x")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("felk: removed 'x'\n"
                     "felk: felk_deps/x stays in place; remove it yourself when nothing needs it\n")
    assert run("configure").status == 0
    app = json.loads((workdir / "build/app.json").read_text())
    assert app["dependencies"] == ["felk_deps/y", "felk_deps/z"]
    assert (workdir / "felk_deps/x").is_dir()
    assert [e["name"] for e in lock_list(workdir)] == ["x", "y", "z"]


def test_removed_and_added_again_at_another_version_is_replaced(run, workdir, osvvm):
    write_project(workdir, {})
    assert run("add", "osvvm", "--git", osvvm.url, "--version", "^2024").status == 0
    assert fetch(run, workdir).status == 0
    assert run("rm", "osvvm").status == 0
    assert run("add", "osvvm", "--git", osvvm.url, "--version", "^2025").status == 0
    r = fetch(run, workdir)
    assert r.status == 0, r
    assert "felk: 'osvvm' 2024.11 -> 2025.06 (requirement now ^2025)\n" in r.out
    assert release_in_place(workdir) == "2025.06"


def test_init_leaves_the_lock_to_be_committed(run, workdir):
    assert run("init", "p").status == 0
    project = workdir / "p"
    (project / "felk.lock.json").write_text('{"dependencies": []}\n')
    ignored = subprocess.run(["git", "check-ignore", "-q", "felk.lock.json"], cwd=project)
    assert ignored.returncode == 1


# --- update ------------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [["osvvm"], ["--deps"]])
def test_update_moves_a_git_dependency_to_its_newest_tag(run, workdir, osvvm, args):
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2024"}})
    assert fetch(run, workdir).status == 0
    osvvm.commit({"lib.vhd": "-- 2024.12\n"}, "2024.12")
    osvvm.tag("2024.12")
    r = run("update", *args)
    assert r.status == 0, r
    assert "felk: 'osvvm' 2024.11 -> 2024.12\n" in r.out
    assert release_in_place(workdir) == "2024.12"
    assert_lock_holds(workdir)
    again = run("update", *args)
    assert (again.status, again.out) == (0, "felk: 'osvvm' 2024.12 is the newest satisfying '^2024'\n")


def test_update_moves_an_index_dependency_and_its_pin(run, workdir, osvvm, local_index,
                                                      index_sources):
    commits = {v: osvvm.head(v + "^{commit}") for v in RELEASES}
    index = local_index("main", [{"name": "osvvm", "repository": osvvm.url, "versions": {
        v: {"commit": commits[v]} for v in ["2024.07", "2024.11"]}}])
    index_sources(("main", index))
    write_project(workdir, {})
    assert run("add", "osvvm", "--version", "<2024.11").status == 0
    assert fetch(run, workdir).status == 0
    assert release_in_place(workdir) == "2024.07"
    r = run("update", "osvvm")
    assert r.status == 0, r
    assert "felk: 'osvvm' 2024.07 -> 2024.11\n" in r.out
    entry = json.loads((workdir / "felk.json").read_text())["felk"]["dependencies"]["osvvm"]
    assert entry == {"source": osvvm.url, "commit": commits["2024.11"], "version": "2024.07"}
    assert release_in_place(workdir) == "2024.11"
    assert_lock_holds(workdir)


def test_update_of_a_name_that_is_no_dependency_stays_a_tool_update(run, workdir, osvvm,
                                                                     tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    write_project(workdir, {"osvvm": {"source": osvvm.url, "version": "^2024"}})
    in_project = run("update", "vivado-tool")
    assert (in_project.status, in_project.out, in_project.err) != (0, "", "")
    assert in_project == run("update", "vivado-tool", cwd=outside)
    assert not (workdir / "felk_deps").exists()
