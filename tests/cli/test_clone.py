"""`felk clone`: an entry's repository cloned into the current directory, over SSH when the
user can log in to the GitLab server."""

import pytest
from conftest import git

SERVER = "https://gitlab.test"

HELP = (
    "Usage: felk clone <name>\n"
    "  <name>      Package name to clone from the index\n"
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
    ([], 1, "", "Usage: felk clone <name>\n"),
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


def test_clones_a_file_url_and_replaces_what_is_there(run, entry, make_repo, workdir):
    repo = make_repo("uart", {"uart.vhd": "entity uart is end;\n"})
    entry(repo.url)
    (workdir / "uart").mkdir()
    (workdir / "uart" / "stale.txt").write_text("old\n")
    r = run("clone", "uart")
    assert (r.status, r.out) == (
        0, f"felk: cloning 'uart' from {repo.url}\nfelk: cloned 'uart'\n")
    assert r.err == "felk: warning: 'uart' already exists, overwriting...\n"
    assert sorted(p.name for p in (workdir / "uart").iterdir()) == [".git", "uart.vhd"]
    assert git("rev-parse", "HEAD", cwd=workdir / "uart") == repo.head()


def test_failed_clone(run, entry, workdir, tmp_path):
    entry(f"file://{tmp_path}/nowhere.git")
    r = run("clone", "uart")
    assert r.status == 255
    assert r.err.endswith(f"felk: failed to clone 'file://{tmp_path}/nowhere.git'\n"
                          "felk: failed to clone 'uart'\n")
    assert not (workdir / "uart").exists()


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
