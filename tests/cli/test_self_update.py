"""self-update: a copy of the built felk in a temporary directory replaces itself with a newer
build from the artifact server, the indexes or CI; the build's own binary is never touched."""

import hashlib
import os
import pathlib
import platform
import shutil
import subprocess
import tempfile

import pytest

from conftest import GITLAB_TEST_TOKEN, _runner, write_json
from gitlab_api import job

PLATFORM = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[platform.machine()]
NORVO_TOKEN = "norvo-s3cr3t"
NEW = b"#!/bin/sh\necho 'felk 2099.1.0'\n"
REPO = "https://127.0.0.1/felk/felk.git"  # on the GitLab stand-in's host


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def current(felk_bin):
    return subprocess.run([felk_bin, "--version"], capture_output=True, text=True).stdout.strip()


class FelkCopy:
    def __init__(self, felk_bin, directory, env, workdir):
        directory.mkdir(parents=True, exist_ok=True)
        self.dir = directory
        self.path = directory / "felk"
        shutil.copy2(felk_bin, self.path)
        self.run = _runner([str(self.path)], env, workdir)

    def version(self):
        return subprocess.run([str(self.path), "--version"], capture_output=True, text=True).stdout

    def replaced(self):
        return self.path.read_bytes() == NEW and sorted(os.listdir(self.dir)) == ["felk"]


@pytest.fixture
def copy(felk_bin, tmp_path, env, workdir, index_sources):
    """A copy of felk to update, with no index source unless a test writes one."""
    index_sources()
    return FelkCopy(felk_bin, tmp_path / "copy", env, workdir)


@pytest.fixture
def felk_index(index_sources, local_index):
    """felk_index(version, url, digest): an index whose tool "felk" has that version."""

    def _write(version, url, digest=""):
        entry = {"name": "felk", "type": "tool", "repository": REPO, "versions": {
            version: {"artifacts": [{"platform": PLATFORM, "url": url, "sha256": digest}]}}}
        index_sources(("official", local_index("official", [entry])))

    return _write


def temp_files(home):
    d = pathlib.Path(home) / ".local/share/felk/felk_tmp"
    return sorted(os.listdir(d)) if d.exists() else []


def server_config(home, url):
    write_json(pathlib.Path(home) / ".config/felk/config.json", {"norvo": {"url": url, "token": NORVO_TOKEN}})


def other_file_system():
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev:
        return None
    return pathlib.Path(tempfile.mkdtemp(dir="/dev/shm", prefix="felk-copy-"))


@pytest.mark.parametrize("where", ["same-file-system", "other-file-system"])
def test_artifact_server_build_replaces_the_copy(
    felk_bin, tmp_path, env, workdir, index_sources, http_server, home, spy_curl, current, where
):
    index_sources()
    directory = tmp_path / "copy"
    if where == "other-file-system":
        directory = other_file_system()
        if directory is None:
            pytest.skip("no second file system")
    try:
        copy = FelkCopy(felk_bin, directory, env, workdir)
        latest = f"/api/artifact/felk/latest/{PLATFORM}"
        http_server.routes[("GET", latest)] = NEW
        server_config(home, http_server.url)
        r = copy.run("self-update")
        assert (r.status, r.err) == (0, "")
        assert r.out == (
            f"felk: current:  {current}\n"
            f"felk: downloading from norvo ({http_server.url}{latest})...\n"
            "felk: downloaded version: 2099.1.0\n"
            f"felk: replacing {copy.path}\n"
            "felk: updated successfully\n"
            "felk: please restart to use the new version\n"
        )
        assert http_server.requests[0].headers["Authorization"] == f"Bearer {NORVO_TOKEN}"
        assert copy.replaced() and copy.version() == "felk 2099.1.0\n"
        assert os.access(copy.path, os.X_OK)
        assert temp_files(home) == []
        spy_curl.assert_no_secret_in_arguments(NORVO_TOKEN)
    finally:
        if where == "other-file-system":
            shutil.rmtree(directory)


@pytest.mark.parametrize(
    "uploads, says",
    [
        ([("2099.1.0", PLATFORM), ("3000.0.0", "windows-x86_64")],
         "felk: update available via norvo: v{current} -> v2099.1.0\nfelk: use 'felk self-update' to update\n"),
        ([("0.0.1", PLATFORM)], "felk: up to date (v{current})\n"),
        ([], "felk: up to date (v{current})\n"),
    ],
    ids=["newer", "older", "none"],
)
@pytest.mark.parametrize("arguments", [["--check"], ["felk", "--check"], ["--check", "--other"]])
def test_check_asks_the_artifact_server(copy, artifact_server, home, current, uploads, says, arguments):
    artifact_server.token = NORVO_TOKEN
    for version, where in uploads:
        artifact_server.store.add(NEW, name="felk", version=version, platform=where, type="artifact")
    server_config(home, artifact_server.url)
    r = copy.run("self-update", *arguments)
    assert (r.status, r.err) == (0, "")
    assert r.out == f"felk: current:  {current}\n" + says.format(current=current)
    assert [req.path.split("?")[0] for req in artifact_server.requests] == ["/api/artifacts"]
    assert not copy.replaced()


def test_check_with_nothing_configured_says_so(copy):
    r = copy.run("self-update", "--check")
    assert r.status == 255
    assert r.err.startswith("felk: no update source configured")
    assert "available" not in r.out and not copy.replaced()


@pytest.mark.parametrize("arguments", [[], ["--check"]])
def test_index_at_the_current_version_is_up_to_date(copy, felk_index, current, arguments):
    felk_index(current, "http://127.0.0.1:9/felk")
    r = copy.run("self-update", *arguments)
    assert (r.status, r.out) == (0, f"felk: current:  {current}\nfelk: up to date (v{current})\n")


def test_index_newer_with_its_digest_replaces_the_copy(copy, felk_index, http_server, current, home):
    http_server.routes[("GET", "/felk-new")] = NEW
    felk_index("2099.1.0", http_server.url + "/felk-new", sha256(NEW).upper())
    r = copy.run("self-update")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        f"felk: current:  {current}\n"
        f"felk: updating v{current} -> v2099.1.0\n"
        f"felk: downloading from {http_server.url}/felk-new\n"
        "felk: verifying SHA256...\n"
        "felk: SHA256 OK\n"
        "felk: downloaded version: 2099.1.0\n"
        "felk: installing update...\n"
        f"felk: replacing {copy.path}\n"
        "felk: updated successfully\n"
        "felk: please restart to use the new version\n"
    )
    assert copy.replaced() and temp_files(home) == []


def test_check_with_a_newer_index_version_reports_it(copy, felk_index, http_server, current):
    felk_index("2099.1.0", http_server.url + "/felk-new")
    r = copy.run("self-update", "--check")
    assert (r.status, r.out) == (0, f"felk: current:  {current}\n"
                                    f"felk: update available: v{current} -> v2099.1.0\n"
                                    "felk: use 'felk self-update' to update\n")
    assert http_server.requests == [] and not copy.replaced()


def test_wrong_index_digest_fails_and_keeps_the_copy(copy, felk_index, http_server, gitlab, env, home):
    tampered = b"#!/bin/sh\necho 'felk 2099.1.0'\necho tampered\n"
    http_server.routes[("GET", "/felk-new")] = tampered
    felk_index("2099.1.0", http_server.url + "/felk-new", "ab" * 32)
    env["FELK_REPOSITORY_URL"] = REPO
    gitlab.project("felk/felk").pipeline("develop", [job("linux", artifacts={"build/felk": NEW})])
    r = copy.run("self-update")
    assert r.status == 255
    assert r.err == f"felk: SHA256 mismatch\n  expected: {'ab' * 32}\n  actual:   {sha256(tampered)}\n"
    assert gitlab.requests("artifact") == [] and "GitLab" not in r.out
    assert not copy.replaced() and temp_files(home) == []


@pytest.mark.parametrize("repository, message", [
    (REPO, "felk: no successful job named 'linux' found in pipeline"),
    (None, "felk: no repository configured for felk (set FELK_REPOSITORY_URL)\n"),
])
def test_failing_ci_source(copy, gitlab, env, home, repository, message):
    if repository:
        env["FELK_REPOSITORY_URL"] = repository
    gitlab.project("felk/felk").pipeline("develop", [job("linux", "failed", {"build/felk": NEW})])
    r = copy.run("self-update")
    assert r.status == 255
    assert message in r.out + r.err
    assert r.out.endswith("felk: error: could not download from GitLab CI\n"
                          "felk: check that GITLAB_TOKEN is set and has 'api' scope\n")
    assert not copy.replaced() and temp_files(home) == []


def test_started_by_a_bare_name_on_path(copy, http_server, home, env, workdir):
    http_server.routes[("GET", f"/api/artifact/felk/latest/{PLATFORM}")] = NEW
    server_config(home, http_server.url)
    env["PATH"] = f"{copy.dir}:{env['PATH']}"
    r = _runner(["felk"], env, workdir)("self-update")
    assert r.status == 0, r
    assert f"felk: replacing {copy.path}\n" in r.out
    assert copy.replaced()
