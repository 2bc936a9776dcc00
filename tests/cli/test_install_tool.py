"""install: a tool of the indexes for this platform, from its artifact URL, the artifact server or
its CI build, checked against its digest and put into the bin directory of an unprivileged user
with a private HOME."""

import hashlib
import json
import os
import pathlib
import platform
import shutil
import tempfile

import pytest

from conftest import GITLAB_TEST_TOKEN, driver_path, write_json
from gitlab_api import job

PLATFORM = {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}[platform.machine()]
REPO = "https://127.0.0.1/tools/mytool.git"  # on the GitLab stand-in's host
NORVO_TOKEN = "norvo-s3cr3t"


def program(answer):
    """An executable script that prints its answer."""
    return f"#!/bin/sh\necho '{answer}'\n".encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def artifact(url="", digest="", platform_key=PLATFORM):
    return {"platform": platform_key, "url": url, "sha256": digest}


def tool(versions, name="mytool", kind="tool"):
    """An index entry; versions maps a version text to its list of artifacts."""
    return {
        "name": name,
        "type": kind,
        "repository": REPO,
        "versions": {v: {"artifacts": a} for v, a in versions.items()},
    }


@pytest.fixture
def catalogue(user_space):
    """catalogue(*entries): an index the unprivileged user can read, the only index source."""

    def _write(*entries):
        d = user_space.root / "index"
        write_json(d / "index.json", {"version": 1, "libraries": list(entries)})
        user_space.sources(("tools", d))

    return _write


@pytest.fixture
def served(http_server):
    """served(name, data) -> URL of the data on the test server."""

    def _serve(name, data):
        http_server.routes[("GET", f"/files/{name}")] = data
        return f"{http_server.url}/files/{name}"

    return _serve


def temp_files(space):
    d = space.home / ".local/share/felk/felk_tmp"
    return sorted(os.listdir(d)) if d.exists() else []


def recorded(space):
    if not space.tools_json.exists():
        return None
    return [(t["name"], t["version"], t["bin_path"]) for t in json.loads(space.tools_json.read_text())["tools"]]


def installed(space, name="mytool"):
    return space.bin_dir / name


def test_install_places_checks_and_records(run_user, user_space, catalogue, served):
    data = program("mytool 1.0.0")
    catalogue(tool({"1.0.0": [artifact(served("mytool", data), sha256(data).upper())]}))
    r = run_user("install", "mytool")
    assert (r.status, r.err) == (0, "")
    url = served("mytool", data)
    assert r.out == (
        "felk: installing mytool v1.0.0\n"
        f"felk: downloading from {url}\n"
        "felk: verifying SHA256...\n"
        "felk: SHA256 OK\n"
        "felk: installed mytool v1.0.0\n"
        f"felk: installed as {installed(user_space)}\n"
    )
    exe = installed(user_space)
    assert exe.read_bytes() == data
    assert exe.stat().st_mode & 0o777 == 0o755
    assert sorted(os.listdir(user_space.bin_dir)) == ["mytool"]
    assert temp_files(user_space) == []
    [entry] = json.loads(user_space.tools_json.read_text())["tools"]
    assert entry == {
        "name": "mytool",
        "version": "1.0.0",
        "bin_path": str(exe),
        "data_dir": str(user_space.home / ".local/share/felk/tools/mytool"),
    }


@pytest.mark.parametrize(
    "argument, versions, chosen",
    [
        ("mytool", ["1.0.0", "2.0.0-rc1"], "2.0.0-rc1"),
        ("mytool@", ["1.0.0", "2.0.0-rc1"], "2.0.0-rc1"),
        ("mytool@1.2", ["1.2.0", "1.2.0-rc1"], "1.2.0"),
        ("mytool@1.0.0", ["1.0.0", "2.0.0-rc1"], "1.0.0"),
    ],
)
def test_version_choice(run_user, user_space, catalogue, served, argument, versions, chosen):
    catalogue(tool({v: [artifact(served(v, program(v)))] for v in versions}))
    r = run_user("install", argument)
    assert r.status == 0, r
    assert r.out.startswith(f"felk: installing mytool v{chosen}\n")
    assert installed(user_space).read_bytes() == program(chosen)
    assert recorded(user_space) == [("mytool", chosen, str(installed(user_space)))]


def test_wrong_digest_changes_nothing(run_user, user_space, catalogue, served):
    data = program("tampered")
    catalogue(tool({"1.0.0": [artifact(served("mytool", data), "ab" * 32)]}))
    r = run_user("install", "mytool")
    assert r.status == 255
    assert r.err == (f"felk: SHA256 mismatch\n  expected: {'ab' * 32}\n  actual:   {sha256(data)}\n")
    assert "felk: installed" not in r.out
    assert not user_space.bin_dir.exists() or os.listdir(user_space.bin_dir) == []
    assert recorded(user_space) is None
    assert temp_files(user_space) == []


def test_failed_download_removes_the_temporary_file(run_user, user_space, catalogue, http_server):
    catalogue(tool({"1.0.0": [artifact(http_server.url + "/missing")]}))
    r = run_user("install", "mytool")
    assert r.status == 255
    assert r.err.endswith("felk: download failed (curl returned 22)\n")
    assert temp_files(user_space) == [] and recorded(user_space) is None


def test_without_url_or_server_the_ci_build_is_installed_unchecked(run_user, user_space, catalogue, gitlab):
    data = program("from ci")
    project = gitlab.project("tools/mytool")
    project.pipeline("develop", [job("linux-aarch64" if "aarch64" in PLATFORM else "linux",
                                     artifacts={"build/mytool": data})])
    catalogue(tool({"1.0.0": [artifact("", "ab" * 32)]}))
    spy = user_space.spy_curl()
    r = run_user("install", "mytool")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "felk: installing mytool v1.0.0\n"
        "felk: resolving artifact via GitLab API...\n"
        "felk: installed mytool v1.0.0\n"
        f"felk: installed as {installed(user_space)}\n"
    )
    assert installed(user_space).read_bytes() == data
    [artifact_request] = gitlab.requests("artifact")
    assert artifact_request.path.endswith("/artifacts/build/mytool")
    spy.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)
    assert temp_files(user_space) == []


def test_without_url_the_artifact_server_build_is_checked(run_user, user_space, catalogue, http_server):
    data = program("from norvo")
    http_server.routes[("GET", f"/api/artifact/mytool/latest/{PLATFORM}")] = data
    user_space.config(http_server.url, NORVO_TOKEN)
    catalogue(tool({"1.0.0": [artifact("", sha256(data))]}))
    spy = user_space.spy_curl()
    r = run_user("install", "mytool")
    assert (r.status, r.err) == (0, "")
    assert "felk: SHA256 OK\n" in r.out
    assert installed(user_space).read_bytes() == data
    assert http_server.requests[-1].headers["Authorization"] == f"Bearer {NORVO_TOKEN}"
    spy.assert_no_secret_in_arguments(NORVO_TOKEN)


@pytest.mark.parametrize("host, sends_token", [("127.0.0.1", True), ("localhost", False)])
def test_artifact_server_token_goes_only_to_its_own_origin(
    run_user, user_space, catalogue, http_server, host, sends_token
):
    data = program("x")
    http_server.routes[("GET", "/files/mytool")] = data
    user_space.config(http_server.url, NORVO_TOKEN)
    catalogue(tool({"1.0.0": [artifact(f"http://{host}:{http_server.port}/files/mytool")]}))
    spy = user_space.spy_curl()
    r = run_user("install", "mytool")
    assert r.status == 0, r
    headers = [req.headers.get("Authorization") for req in http_server.requests]
    assert headers == [f"Bearer {NORVO_TOKEN}" if sends_token else None]
    spy.assert_no_secret_in_arguments(NORVO_TOKEN)


def test_reinstall_updates_the_record_in_place(run_user, user_space, catalogue, served):
    write_json(user_space.tools_json, {"version": 1, "tools": [
        {"name": "other", "version": "3.0", "bin_path": "/x/other", "data_dir": "/d/other"},
        {"name": "mytool", "version": "0.9", "bin_path": "/old/mytool", "data_dir": "/d/mytool"},
    ]})
    user_space.bin_dir.mkdir(parents=True)
    installed(user_space).write_bytes(program("0.9"))
    user_space.give(user_space.home / ".local")
    catalogue(tool({"1.0.0": [artifact(served("mytool", program("1.0.0")))]}))
    assert run_user("install", "mytool").status == 0
    assert recorded(user_space) == [
        ("other", "3.0", "/x/other"),
        ("mytool", "1.0.0", str(installed(user_space))),
    ]
    assert installed(user_space).read_bytes() == program("1.0.0")
    assert sorted(os.listdir(user_space.bin_dir)) == ["mytool"]


@pytest.mark.parametrize(
    "arguments, elsewhere, warned",
    [
        (["mytool"], True, True),
        (["--force", "mytool"], True, False),
        (["mytool", "--force"], True, True),
        (["mytool"], False, False),
    ],
    ids=["other-copy", "forced", "force-after-the-tool", "own-copy-only"],
)
def test_conflict_warning(run_user, user_space, catalogue, served, arguments, elsewhere, warned):
    other = user_space.root / "other-bin"
    other.mkdir()
    (other / "mytool").write_bytes(program("other"))
    (other / "mytool").chmod(0o755)
    user_space.bin_dir.mkdir(parents=True)
    installed(user_space).write_bytes(program("own"))
    installed(user_space).chmod(0o755)
    user_space.give(user_space.home / ".local")
    dirs = ([str(other)] if elsewhere else []) + [str(user_space.bin_dir)]
    user_space.env["PATH"] = ":".join(dirs + [user_space.env["PATH"]])
    catalogue(tool({"1.0.0": [artifact(served("mytool", program("1.0.0")))]}))
    r = run_user("install", *arguments)
    assert r.status == 0, r
    warning = f"felk: warning: 'mytool' is also installed at {other}/mytool\n  Use --force to suppress this warning.\n"
    assert (warning in r.out) == warned


@pytest.mark.parametrize(
    "arguments, entries, status, message",
    [
        (["--force"], [], 1, "Usage: felk install [--force] <tool>[@<version>]\n"),
        ([], [], 1, "Usage: felk install [--force] <tool>[@<version>]\n"),
        (["--force", "--force"], [], 1, "felk: install: unknown option '--force'\n"),
        (["nothere"], [], 255, "felk: tool 'nothere' not found in any index\n"),
        (["mylib"], [tool({"1.0": []}, name="mylib", kind="library")], 255,
         "felk: 'mylib' is not a tool (no tool entries found)\n"),
        (["mytool@3.0"], [tool({"1.0.0": []})], 255, "felk: version '3.0' not found for tool 'mytool'\n"),
        (["mytool"], [tool({"latest": []})], 255, "felk: no matching version found for tool 'mytool'\n"),
        (["mytool"], [tool({"1.0.0": [artifact("http://x/", platform_key="windows-x86_64")]})], 255,
         f"felk: no artifact for platform '{PLATFORM}' in mytool v1.0.0\n"),
    ],
    ids=["force-alone", "nothing", "force-as-the-tool", "unknown", "not-a-tool", "no-such-version", "no-version", "no-artifact"],
)
def test_refusals(run_user, user_space, catalogue, arguments, entries, status, message):
    catalogue(*entries)
    r = run_user("install", *arguments)
    assert (r.status, r.err) == (status, message)
    assert not user_space.bin_dir.exists()


def test_unreadable_sources(run_user, user_space):
    user_space.sources()
    (user_space.home / ".config/felk/sources.json").write_text("{")
    r = run_user("install", "mytool")
    assert r.status == 255
    assert r.err.endswith("felk: no indexes configured (use 'felk index add')\n")


def test_failed_placement_restores_the_old_executable(user_space, felk_bin):
    run = user_space.runner(driver_path(felk_bin), user_space.workdir)
    user_space.bin_dir.mkdir(parents=True)
    installed(user_space).write_bytes(program("old"))
    user_space.give(user_space.home / ".local")
    r = run("tool-install", user_space.root / "vanished", "mytool", "2.0")
    assert r.status == 1
    assert r.err == f"felk: failed to install binary to '{installed(user_space)}'\n"
    assert installed(user_space).read_bytes() == program("old")
    assert sorted(os.listdir(user_space.bin_dir)) == ["mytool"]
    assert recorded(user_space) is None


def other_file_system():
    """A directory on another file system than the test's HOME, or None."""
    if not os.path.isdir("/dev/shm"):
        return None
    if os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev:
        return None
    return pathlib.Path(tempfile.mkdtemp(dir="/dev/shm", prefix="felk-bin-"))


def test_install_across_file_systems_copies(run_user, user_space, catalogue, served):
    bin_elsewhere = other_file_system()
    if bin_elsewhere is None:
        pytest.skip("no second file system")
    try:
        user_space.bin_dir.parent.mkdir(parents=True)
        user_space.bin_dir.symlink_to(bin_elsewhere)
        (bin_elsewhere / "mytool").write_bytes(program("old"))
        user_space.give(user_space.home / ".local")
        user_space.give(bin_elsewhere)
        data = program("new")
        catalogue(tool({"1.0.0": [artifact(served("mytool", data), sha256(data))]}))
        r = run_user("install", "mytool")
        assert (r.status, r.err) == (0, "")
        assert (bin_elsewhere / "mytool").read_bytes() == data
        assert (bin_elsewhere / "mytool").stat().st_mode & 0o777 == 0o755
        assert sorted(os.listdir(bin_elsewhere)) == ["mytool"]
        assert temp_files(user_space) == []
    finally:
        shutil.rmtree(bin_elsewhere)
