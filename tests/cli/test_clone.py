"""`felk clone`: an entry's repository cloned into the current directory, over SSH when the
user can log in to the GitLab server."""

import os

import pytest
from conftest import GitRepo, git

SERVER = "https://gitlab.test"

HELP = (
    "Usage: felk clone [--force] <name>\n"
    "  <name>      Package name to clone from the index\n"
    "  --force     replace a directory of that name even when it holds work\n"
    "\nExamples:\n"
    "  felk clone global\n"
)


@pytest.fixture
def entry(index_sources, local_index):
    """entry(repository, name="uart") -> writes an index holding that one entry."""

    def _make(repository, name="uart"):
        index_sources(("main", local_index("main", [{"name": name, "repository": repository}])))

    return _make


@pytest.fixture
def served(make_repo, home, env):
    """A real repository that git reaches under the GitLab server's web and SSH addresses, and
    under another host: git's own URL rewriting points all of them at the local copy."""
    repo = make_repo("group/uart.git", {"uart.vhd": "entity uart is end;\n"})
    root = repo.path.parent.parent
    for prefix in (f"{SERVER}/", "git@gitlab.test:", "https://elsewhere.test/"):
        git("config", "--global", "--add", f"url.file://{root}/.insteadOf", prefix, env=env)
    return repo


@pytest.fixture
def ssh(tmp_path, env):
    """ssh(status) -> path of the log of a stand-in ssh on PATH that records its arguments
    (one call a line) and exits with that status."""
    bin_dir = tmp_path / "ssh-bin"
    log = tmp_path / "ssh-calls"

    def _install(status):
        bin_dir.mkdir(exist_ok=True)
        script = bin_dir / "ssh"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\nexit {status}\n')
        script.chmod(0o755)
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
        return log

    return _install


def calls(log):
    return log.read_text().splitlines() if log.exists() else []


@pytest.mark.parametrize("args, status, out, err", [
    ([], 1, "", "Usage: felk clone [--force] <name>\n"),
    (["--force"], 1, "", "Usage: felk clone [--force] <name>\n"),
    (["--help"], 0, HELP, ""),
    (["-h", "uart"], 0, HELP, ""),
])
def test_usage(run, args, status, out, err):
    r = run("clone", *args)
    assert (r.status, r.out, r.err) == (status, out, err)


def test_missing_entry_or_repository(run, entry, workdir):
    entry("")
    r = run("clone", "uart")
    assert (r.status, r.err) == (255, "felk: 'uart' has no repository URL in the index\n")
    r = run("clone", "spi")
    assert (r.status, r.err) == (255, "felk: 'spi' not found in any configured index\n")
    assert list(workdir.iterdir()) == []


def tree(root):
    """Every path under root with its content (a link's target, None for a directory)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            if os.path.islink(p):
                out[p] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[p] = None
            else:
                with open(p, "rb") as f:
                    out[p] = f.read()
    return out


def test_clones_a_file_url(run, entry, make_repo, workdir):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n"})
    entry(repo.url)
    r = run("clone", "uart")
    assert (r.status, r.out, r.err) == (
        0, f"felk: cloning 'uart' from {repo.url}\nfelk: cloned 'uart'\n", "")
    assert sorted(p.name for p in (workdir / "uart").iterdir()) == [".git", "uart.vhd"]
    assert git("rev-parse", "HEAD", cwd=workdir / "uart") == repo.head()
    assert [p.name for p in workdir.iterdir()] == ["uart"]


@pytest.mark.parametrize("name", [".", "..", "../x", "a/b", "uart/", "/tmp/x", ""])
def test_a_name_that_is_not_one_plain_entry_is_refused(run, entry, make_repo, workdir, tmp_path,
                                                       name):
    # A hostile index publishes the entry under that name.
    entry(make_repo("uart").url, name=name)
    (workdir / "keep.txt").write_text("mine\n")
    before = tree(tmp_path)
    r = run("clone", name)
    assert (r.status, r.out, r.err) == (
        255, "", f"felk: refusing to clone into '{name}': not a plain directory name\n")
    assert tree(tmp_path) == before


def user_files(workdir, repo, run):
    (workdir / "uart").mkdir()
    (workdir / "uart" / "notes.txt").write_text("mine\n")


def a_file(workdir, repo, run):
    (workdir / "uart").write_text("mine\n")


def a_link_to_a_clean_clone(workdir, repo, run):
    git("clone", "--quiet", repo.url, workdir.parent / "elsewhere")
    (workdir / "uart").symlink_to(workdir.parent / "elsewhere")


def clone_of_another_repository(workdir, repo, run):
    other = GitRepo(workdir.parent / "other", repo.env)
    other.commit({"spi.vhd": "entity spi is end;\n"})
    git("clone", "--quiet", other.url, workdir / "uart")


def felk_clone_then(*steps):
    def _setup(workdir, repo, run):
        assert run("clone", "uart").status == 0
        for step in steps:
            step(workdir / "uart")

    _setup.__name__ = "_".join(s.__name__ for s in steps)
    return _setup


# The user's own commits and stashes, made without a configured identity on a fresh machine.
IDENTITY = ("-c", "user.name=Felk Test", "-c", "user.email=test@felk.invalid")


def change_a_file(copy):
    (copy / "uart.vhd").write_text("changed\n")


def add_a_file(copy):
    (copy / "new.vhd").write_text("new\n")


def add_an_ignored_file(copy):
    (copy / "build.log").write_text("kept\n")


def commit(copy):
    (copy / "new.vhd").write_text("new\n")
    git("add", "new.vhd", cwd=copy)
    git(*IDENTITY, "commit", "--quiet", "-m", "local", cwd=copy)


def stash(copy):
    change_a_file(copy)
    git(*IDENTITY, "stash", "--quiet", cwd=copy)


def reset_to_the_remote(copy):
    git("reset", "--quiet", "--hard", "origin/main", cwd=copy)


@pytest.mark.parametrize("setup", [
    user_files, a_file, a_link_to_a_clean_clone, clone_of_another_repository,
    felk_clone_then(change_a_file), felk_clone_then(add_a_file),
    felk_clone_then(add_an_ignored_file), felk_clone_then(commit), felk_clone_then(stash),
    felk_clone_then(commit, reset_to_the_remote),
], ids=lambda f: f.__name__)
def test_what_a_new_clone_would_lose_is_left_alone(run, entry, make_repo, workdir, tmp_path,
                                                   setup):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n", ".gitignore": "*.log\n"})
    entry(repo.url)
    setup(workdir, repo, run)
    repo.commit({"uart.vhd": "entity uart is end; -- v2\n"})
    before = tree(tmp_path)
    r = run("clone", "uart")
    assert (r.status, r.out, r.err) == (
        255, "", f"felk: 'uart' already exists and is not a clean clone of {repo.url}; "
                 "nothing was changed (--force replaces it)\n")
    assert tree(tmp_path) == before


@pytest.mark.parametrize("first_clone", [
    ["felk", "clone", "uart"],
    ["git", "clone", "--quiet", "{url}", "uart"],
])
def test_a_clean_clone_of_the_same_repository_is_replaced(run, entry, make_repo, workdir,
                                                          first_clone):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n"})
    entry(repo.url)
    if first_clone[0] == "felk":
        assert run(*first_clone[1:]).status == 0
    else:
        git(*[a.format(url=repo.url) for a in first_clone[1:]], cwd=workdir)
    new_head = repo.commit({"uart.vhd": "entity uart is end; -- v2\n"})
    r = run("clone", "uart")
    assert (r.status, r.out, r.err) == (
        0, f"felk: cloning 'uart' from {repo.url}\nfelk: cloned 'uart'\n",
        "felk: warning: 'uart' already exists, overwriting...\n")
    assert git("rev-parse", "HEAD", cwd=workdir / "uart") == new_head
    assert [p.name for p in workdir.iterdir()] == ["uart"]


@pytest.mark.parametrize("args", [["--force", "uart"], ["uart", "--force"]])
@pytest.mark.parametrize("setup", [user_files, a_file, felk_clone_then(commit)],
                         ids=lambda f: f.__name__)
def test_force_replaces_what_is_there(run, entry, make_repo, workdir, args, setup):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n"})
    entry(repo.url)
    setup(workdir, repo, run)
    r = run("clone", *args)
    assert (r.status, r.out, r.err) == (
        0, f"felk: cloning 'uart' from {repo.url}\nfelk: cloned 'uart'\n",
        "felk: warning: 'uart' already exists, overwriting...\n")
    assert sorted(p.name for p in (workdir / "uart").iterdir()) == [".git", "uart.vhd"]
    assert git("rev-parse", "HEAD", cwd=workdir / "uart") == repo.head()
    assert [p.name for p in workdir.iterdir()] == ["uart"]


@pytest.mark.parametrize("args, setup", [
    (["--force", "uart"], user_files),
    (["uart"], felk_clone_then()),
], ids=["forced over user files", "over a clean clone"])
def test_a_failed_clone_leaves_what_was_there(run, entry, make_repo, workdir, tmp_path, args,
                                              setup):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n"})
    entry(repo.url)
    setup(workdir, repo, run)
    # The repository is gone by the time the clone is replaced.
    repo.path.rename(tmp_path / "moved")
    before = tree(workdir)
    r = run("clone", *args)
    assert r.status == 255
    assert r.err.endswith(f"felk: failed to clone '{repo.url}'\nfelk: failed to clone 'uart'\n")
    assert tree(workdir) == before


@pytest.mark.parametrize("probe_status, url", [
    (0, "git@gitlab.test:group/uart.git"),
    (1, "git@gitlab.test:group/uart.git"),
    (255, f"{SERVER}/group/uart.git"),
])
def test_ssh_probe_chooses_the_address(run, env, entry, served, ssh, workdir, probe_status, url):
    env["FELK_GITLAB_URL"] = SERVER
    entry(f"{SERVER}/group/uart.git")
    log = ssh(probe_status)
    r = run("clone", "uart")
    assert (r.status, r.out, r.err) == (
        0, f"felk: cloning 'uart' from {url}\nfelk: cloned 'uart'\n", "")
    assert calls(log) == ["-T -o BatchMode=yes -o ConnectTimeout=3 git@gitlab.test"]
    assert (workdir / "uart" / "uart.vhd").is_file()


@pytest.mark.parametrize("server, repository", [
    (SERVER, "https://elsewhere.test/group/uart.git"),
    # Only a repository below the server's address counts, not a host that shares its prefix.
    ("https://elsewhere.tes", "https://elsewhere.test/group/uart.git"),
    ("", f"{SERVER}/group/uart.git"),
])
def test_no_probe_off_the_server(run, env, entry, served, ssh, server, repository):
    env["FELK_GITLAB_URL"] = server
    entry(repository)
    log = ssh(0)
    r = run("clone", "uart")
    assert (r.status, r.out) == (
        0, f"felk: cloning 'uart' from {repository}\nfelk: cloned 'uart'\n")
    assert calls(log) == []


def test_without_ssh_the_web_address_is_used(run, env, entry, served, restricted_path):
    env["FELK_GITLAB_URL"] = SERVER
    env["PATH"] = restricted_path(missing=("ssh",))
    entry(f"{SERVER}/group/uart.git")
    r = run("clone", "uart")
    assert (r.status, r.out) == (
        0, f"felk: cloning 'uart' from {SERVER}/group/uart.git\nfelk: cloned 'uart'\n")
