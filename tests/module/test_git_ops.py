"""Git operations against real repositories: shallow clones of the default branch, of a branch
and of one revision, checkout, the commit id of a working copy, and the clone choice of the
source fetcher. Driven through the test driver's git-* verbs."""

import os
import re
import subprocess

import pytest

from conftest import Reply

FALLBACK = "felk:   commit not directly fetchable, trying branch...\n"
NOT_INSTALLED = "felk: git is not installed or not in PATH\n"
# What every git call that talks to a server is given first: no detached-HEAD advice, and the
# low-speed limits of the default stall limit.
REMOTE = ["-c", "advice.detachedHead=false", "-c", "http.lowSpeedLimit=1",
          "-c", "http.lowSpeedTime=120"]


def git_out(*args, cwd, env):
    return subprocess.run(
        ["git", *map(str, args)], cwd=str(cwd), env=env, capture_output=True, text=True, check=True
    ).stdout.rstrip("\n")


def speak_protocol_v0(env):
    """Protocol version 2 lets a server hand out any commit it has; version 0 keeps to the
    server's own rule (uploadpack.allowAnySHA1InWant), which is what these tests are about."""
    env["GIT_CONFIG_COUNT"] = "1"
    env["GIT_CONFIG_KEY_0"] = "protocol.version"
    env["GIT_CONFIG_VALUE_0"] = "0"


def fill(directory):
    """A destination that is already full: files, a subdirectory, a stale repository."""
    (directory / "sub").mkdir(parents=True)
    (directory / "old.txt").write_text("old\n")
    (directory / "sub" / "deep.txt").write_text("deep\n")
    (directory / ".git").mkdir()
    return directory


def two_commits(make_repo):
    repo = make_repo("lib", {"README": "first\n"})
    first = repo.head()
    tip = repo.commit({"README": "second\n", "new.vhd": "entity x is end;\n"}, "second")
    return repo, first, tip


def logged_calls(log):
    """The argument vectors a logging wrapper saw, one list per call."""
    calls, current = [], []
    for line in log.read_text().splitlines():
        if line == "--":
            calls.append(current)
            current = []
        else:
            current.append(line)
    return calls


@pytest.fixture
def log_git(tmp_path, env, wrapper):
    """log_git() puts a logging wrapper of the real git first on PATH (call it once the
    repositories are made) and returns the log file."""

    def _install():
        log = tmp_path / "git.log"
        bin_dir = tmp_path / "wrap-bin"
        wrapper(bin_dir, "git", log)
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
        return log

    return _install


def test_clone_replaces_whatever_was_at_the_destination(driver, make_repo, workdir, env):
    repo, _, tip = two_commits(make_repo)
    dest = fill(workdir / "dest")
    r = driver("git-clone", repo.url, dest)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert sorted(os.listdir(dest)) == [".git", "README", "new.vhd"]
    assert (dest / "README").read_text() == "second\n"
    assert git_out("rev-parse", "HEAD", cwd=dest, env=env) == tip
    # One commit deep: the history stays on the server.
    assert git_out("rev-list", "--count", "HEAD", cwd=dest, env=env) == "1"


def test_branch_clone_checks_out_that_branch(driver, make_repo, workdir, env):
    repo = make_repo("lib", {"README": "main\n"})
    repo.branch("dev")
    dev = repo.commit({"README": "dev\n"}, "on dev")
    repo.checkout("main")
    dest = fill(workdir / "dest")
    r = driver("git-clone-branch", repo.url, "dev", dest)
    assert (r.status, r.err) == (0, "")
    assert (dest / "README").read_text() == "dev\n"
    assert not (dest / "old.txt").exists()
    assert git_out("rev-parse", "--abbrev-ref", "HEAD", cwd=dest, env=env) == "dev"
    assert git_out("rev-parse", "HEAD", cwd=dest, env=env) == dev


@pytest.mark.parametrize("kind", ["clone", "branch", "commit"])
def test_failed_clone_leaves_nothing_and_shows_gits_reason(driver, make_repo, workdir, kind):
    repo = make_repo("lib")
    missing = "file://" + str(workdir / "no-such-repo")
    dest = fill(workdir / "dest")
    if kind == "clone":
        r = driver("git-clone", missing, dest)
        ours = f"felk: failed to clone '{missing}'\n"
    elif kind == "branch":
        r = driver("git-clone-branch", repo.url, "nope", dest)
        ours = f"felk: failed to clone branch 'nope' from '{repo.url}'\n"
    else:
        r = driver("git-clone-commit", missing, dest, "a" * 40)
        ours = FALLBACK + f"felk: failed to fetch for '{dest}'\n"
    assert r.status == 255
    assert not os.path.lexists(dest)
    felk_lines = "".join(line + "\n" for line in r.err.splitlines() if line.startswith("felk:"))
    assert felk_lines == ours
    # git's own explanation reaches the user too.
    assert "fatal:" in r.err


@pytest.mark.parametrize(
    "verb, args",
    [
        ("git-clone", ["{url}", "{dest}"]),
        ("git-clone-branch", ["{url}", "main", "{dest}"]),
        ("git-clone-commit", ["{url}", "{dest}", "{head}"]),
        ("cmake-fetch", ["{url}", "{dest}"]),
        ("cmake-fetch", ["{url}", "{dest}", "main"]),
    ],
)
def test_without_git_the_destination_is_left_alone(
    driver, make_repo, workdir, env, restricted_path, verb, args
):
    repo = make_repo("lib")
    dest = fill(workdir / "dest")
    values = {"url": repo.url, "dest": dest, "head": repo.head()}
    env["PATH"] = restricted_path(missing=("git",))
    r = driver(verb, *[a.format(**values) for a in args])
    assert (r.status, r.out, r.err) == (255, "", NOT_INSTALLED)
    assert sorted(os.listdir(dest)) == [".git", "old.txt", "sub"]
    assert (dest / "sub" / "deep.txt").read_text() == "deep\n"


@pytest.mark.parametrize(
    "branch, expected",
    [
        (None, [*REMOTE, "clone", "--quiet", "--depth", "1", "{url}", "{dest}"]),
        ("", [*REMOTE, "clone", "--quiet", "--depth", "1", "{url}", "{dest}"]),
        ("dev", [*REMOTE, "clone", "--quiet", "--branch", "dev", "--depth", "1", "{url}", "{dest}"]),
    ],
)
def test_source_fetch_picks_the_clone_by_branch(
    driver, make_repo, workdir, log_git, branch, expected
):
    repo = make_repo("lib", {"README": "main\n"})
    repo.branch("dev")
    repo.commit({"README": "dev\n"}, "on dev")
    repo.checkout("main")
    dest = workdir / "dest"
    git_log = log_git()
    r = driver("cmake-fetch", repo.url, dest, *([] if branch is None else [branch]))
    assert (r.status, r.err) == (0, "")
    assert logged_calls(git_log) == [[a.format(url=repo.url, dest=dest) for a in expected]]
    assert (dest / "README").read_text() == ("dev\n" if branch else "main\n")


def test_revision_served_directly(driver, make_repo, workdir, env, log_git):
    speak_protocol_v0(env)
    repo, first, _ = two_commits(make_repo)
    repo.allow_any_commit()
    dest = fill(workdir / "dest")
    git_log = log_git()
    r = driver("git-clone-commit", repo.url, dest, first)
    assert r.status == 0, r
    assert "felk:" not in r.err
    assert logged_calls(git_log) == [
        ["init", "--quiet", str(dest)],
        ["-C", str(dest), "remote", "add", "origin", repo.url],
        [*REMOTE, "-C", str(dest), "fetch", "--depth", "1", "origin", first],
        ["-C", str(dest), "checkout", "--quiet", first],
    ]
    assert sorted(os.listdir(dest)) == [".git", "README"]
    assert (dest / "README").read_text() == "first\n"
    assert git_out("rev-parse", "HEAD", cwd=dest, env=env) == first
    assert git_out("remote", "get-url", "origin", cwd=dest, env=env) == repo.url
    # Detached: no branch name for HEAD.
    assert git_out("rev-parse", "--abbrev-ref", "HEAD", cwd=dest, env=env) == "HEAD"


def test_revision_not_served_falls_back_to_the_tip(driver, make_repo, workdir, env, log_git):
    speak_protocol_v0(env)
    repo, _, tip = two_commits(make_repo)
    # A full id of a branch tip is always served; a shortened one is no name the server knows.
    short = tip[:12]
    dest = workdir / "dest"
    git_log = log_git()
    r = driver("git-clone-commit", repo.url, dest, short)
    assert r.status == 0, r
    assert [line for line in r.err.splitlines(True) if line.startswith("felk:")] == [FALLBACK]
    assert logged_calls(git_log)[2:] == [
        [*REMOTE, "-C", str(dest), "fetch", "--depth", "1", "origin", short],
        [*REMOTE, "-C", str(dest), "fetch", "--depth", "1", "origin", "HEAD"],
        ["-C", str(dest), "checkout", "--quiet", short],
    ]
    assert git_out("rev-parse", "HEAD", cwd=dest, env=env) == tip
    assert (dest / "new.vhd").exists()


def test_revision_not_served_and_not_the_tip_leaves_nothing(driver, make_repo, workdir, env):
    speak_protocol_v0(env)
    repo, first, _ = two_commits(make_repo)
    dest = fill(workdir / "dest")
    r = driver("git-clone-commit", repo.url, dest, first)
    assert r.status == 255
    felk_lines = [line for line in r.err.splitlines(True) if line.startswith("felk:")]
    assert felk_lines == [FALLBACK, f"felk: commit {first} not in shallow clone\n"]
    assert not os.path.lexists(dest)


def test_rev_parse_gives_the_bare_commit_id(driver, make_repo, workdir, env):
    repo, _, tip = two_commits(make_repo)
    dest = workdir / "dest"
    assert driver("git-clone", repo.url, dest).status == 0
    r = driver("git-rev-parse", dest)
    assert (r.status, r.out, r.err) == (0, tip, "")
    assert re.fullmatch(r"[0-9a-f]{40}", r.out)


def test_rev_parse_without_a_commit_fails_with_gits_own_words(driver, workdir, env):
    plain = workdir / "plain"
    plain.mkdir()
    r = driver("git-rev-parse", plain)
    assert (r.status, r.out) == (255, "")
    assert "fatal:" in r.err and "felk:" not in r.err
    # A repository without any commit: git prints "HEAD" and fails; that is no commit id.
    empty = workdir / "empty"
    git_out("init", "--quiet", empty, cwd=workdir, env=env)
    r = driver("git-rev-parse", empty)
    assert (r.status, r.out) == (255, "")
    assert "felk:" not in r.err


def _layout(kind, repo, workdir, env):
    """A working copy of repo in one of the shapes a package in felk_deps/ can have."""
    copy = workdir / kind
    git_out("clone", "--quiet", repo.url, copy, cwd=workdir, env=env)
    if kind == "packed":
        git_out("pack-refs", "--all", cwd=copy, env=env)
    elif kind == "detached":
        git_out("checkout", "--quiet", "HEAD~1", cwd=copy, env=env)
    elif kind == "worktree":
        git_out("worktree", "add", "--quiet", workdir / "linked", "HEAD~1", cwd=copy, env=env)
        copy = workdir / "linked"
    elif kind == "quoted-url":
        git_out("remote", "set-url", "origin", repo.url + "#x;y", cwd=copy, env=env)
    elif kind == "rewritten":
        # A rewrite rule of the user's: the recorded URL is still the one cloned from.
        git_out("config", "url.file:///elsewhere/.insteadOf", repo.url, cwd=copy, env=env)
    return copy


@pytest.mark.parametrize("kind", ["branch", "packed", "detached", "worktree", "quoted-url",
                                  "rewritten"])
def test_head_and_origin_read_as_git_records_them(driver, make_repo, workdir, env, kind):
    repo, first, tip = two_commits(make_repo)
    copy = _layout(kind, repo, workdir, env)
    r = driver("git-rev-parse", copy)
    assert (r.status, r.out, r.err) == (0, git_out("rev-parse", "HEAD", cwd=copy, env=env), "")
    r = driver("git-origin-url", copy)
    expected = git_out("config", "--get", "remote.origin.url", cwd=copy, env=env)
    assert (r.status, r.out, r.err) == (0, expected, "")


def test_checkout_in_an_existing_working_copy(driver, make_repo, workdir, env):
    repo, first, tip = two_commits(make_repo)
    copy = workdir / "copy"
    git_out("clone", "--quiet", repo.url, copy, cwd=workdir, env=env)
    r = driver("git-checkout", copy, first)
    assert (r.status, r.err) == (0, "")
    assert git_out("rev-parse", "HEAD", cwd=copy, env=env) == first
    assert not (copy / "new.vhd").exists()

    r = driver("git-checkout", copy, "f" * 40)
    assert r.status == 255
    assert r.err.endswith(f"felk: failed to checkout commit '{'f' * 40}' in '{copy}'\n")
    assert "error:" in r.err or "fatal:" in r.err
    assert git_out("rev-parse", "HEAD", cwd=copy, env=env) == first


def test_a_server_asking_for_credentials_fails_at_once(driver, http_server, workdir, env):
    for proxy in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(proxy, None)
    challenge = Reply(401, b"", {"WWW-Authenticate": 'Basic realm="felk"'})
    http_server.routes[("GET", "/lib.git/info/refs")] = challenge
    url = http_server.url + "/lib.git"
    dest = workdir / "dest"
    # No input to give, and a bound on the wait in case git asks anyway.
    r = driver("git-clone", url, dest, input="", timeout=60)
    assert r.status == 255
    assert "terminal prompts disabled" in r.err
    assert r.err.endswith(f"felk: failed to clone '{url}'\n")
    assert not os.path.lexists(dest)
    assert http_server.requests and http_server.requests[0].path.startswith("/lib.git/info/refs")


@pytest.mark.parametrize(
    "verb, args",
    [
        ("git-clone", ["--upload-pack=touch {mark}", "{dest}"]),
        ("git-clone", ["{url}", "--upload-pack=touch {mark}"]),
        ("git-clone-branch", ["{url}", "main", "--upload-pack=touch {mark}"]),
        ("git-clone-commit", ["{url}", "{dest}", "--upload-pack=touch {mark}"]),
        ("git-checkout", ["{dest}", "--orphan={mark}"]),
    ],
)
def test_option_like_values_never_reach_git(driver, make_repo, workdir, verb, args):
    repo = make_repo("lib")
    dest = fill(workdir / "dest")
    mark = workdir / "ran"
    values = {"url": repo.url, "dest": dest, "mark": mark}
    args = [a.format(**values) for a in args]
    r = driver(verb, *args)
    assert r.status == 255
    bad = next(a for a in args if a.startswith("-"))
    assert r.err == f"felk: refusing git argument '{bad}': it begins with '-'\n"
    assert not mark.exists()
    assert sorted(os.listdir(dest)) == [".git", "old.txt", "sub"]
