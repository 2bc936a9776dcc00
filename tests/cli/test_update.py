"""update: recorded tools brought to the newest indexed version by an unprivileged user with a
private HOME, the artifact server's executable put in place without losing the old one, and felk
itself handed to self-update (run on a copy)."""

import os
import shutil
import subprocess

import pytest

from conftest import GITLAB_TEST_TOKEN, NOBODY, _runner, write_json
from gitlab_api import job
from test_install_tool import (  # noqa: F401  (catalogue and served are fixtures)
    PLATFORM, artifact, catalogue, installed, program, recorded, served, sha256, temp_files, tool)

NORVO_TOKEN = "norvo-s3cr3t"
NORVO_REPO = "https://127.0.0.1/infra/norvo.git"  # on the GitLab stand-in's host


def record(space, *tools):
    """Writes tools.json with (name, version) entries and their executables."""
    space.bin_dir.mkdir(parents=True, exist_ok=True)
    for name, version in tools:
        (space.bin_dir / name).write_bytes(program(f"{name} {version}"))
    write_json(space.tools_json, {"version": 1, "tools": [
        {"name": n, "version": v, "bin_path": str(space.bin_dir / n), "data_dir": "/d"} for n, v in tools]})
    space.give(space.home / ".local")


@pytest.mark.parametrize(
    "recorded_version, newest, updated",
    [
        ("1.2.0", "1.2.0", False),
        ("2.0.0", "1.5.0", False),
        ("1.0.0", "1.5.0", True),
        ("", "1.5.0", True),
        ("latest", "1.5.0", True),
    ],
    ids=["same", "newer-installed", "older", "empty", "word"],
)
def test_all_updates_what_is_older(run_user, user_space, catalogue, served, recorded_version, newest, updated):
    record(user_space, ("mytool", recorded_version))
    catalogue(tool({newest: [artifact(served(newest, program(f"mytool {newest}")))]}))
    r = run_user("update", "--all")
    assert (r.status, r.err) == (0, "")
    if updated:
        assert f"\nfelk: updating mytool v{recorded_version} -> v{newest}\n" in r.out
        assert f"felk: updated mytool to v{newest}\n" in r.out
        assert installed(user_space).read_bytes() == program(f"mytool {newest}")
        assert recorded(user_space) == [("mytool", newest, str(installed(user_space)))]
        assert r.out.endswith("\nfelk: 1 updated, 0 up to date, 0 failed\n")
    else:
        assert r.out == (f"\nfelk: mytool is up-to-date (v{recorded_version})\n"
                         "\nfelk: 0 updated, 1 up to date, 0 failed\n")
        assert installed(user_space).read_bytes() == program(f"mytool {recorded_version}")


def test_named_tool_is_reinstalled_from_unknown(run_user, user_space, catalogue, served):
    record(user_space, ("mytool", "1.5.0"))
    data = program("mytool 1.5.0 again")
    catalogue(tool({"1.5.0": [artifact(served("m", data), sha256(data))]}))
    r = run_user("update", "mytool")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "felk: updating mytool v(unknown) -> v1.5.0\n"
        f"felk: downloading from {served('m', data)}\n"
        "felk: verifying SHA256...\n"
        "felk: SHA256 OK\n"
        "felk: updated mytool to v1.5.0\n"
    )
    assert installed(user_space).read_bytes() == data


def test_a_failing_tool_is_counted_and_the_loop_goes_on(run_user, user_space, catalogue, served):
    record(user_space, ("gone", "1.0"), ("mytool", "1.0.0"), ("broken", "1.0"))
    catalogue(
        tool({"2.0.0": [artifact(served("m", program("mytool 2")))]}),
        tool({"2.0": [artifact(served("b", program("tampered")), "ab" * 32)]}, name="broken"),
    )
    r = run_user("update", "--all")
    assert r.status == 255
    assert "felk: updated mytool to v2.0.0\n" in r.out
    assert r.out.endswith("\nfelk: 1 updated, 0 up to date, 2 failed\n")
    assert r.err.startswith("felk: 'gone' not found in any index\nfelk: SHA256 mismatch\n")
    assert installed(user_space, "broken").read_bytes() == program("broken 1.0")
    assert temp_files(user_space) == []


def test_without_url_or_server_the_ci_build_of_the_tools_job_is_taken(run_user, user_space, catalogue, gitlab):
    data = program("mytool from ci")
    ci_job = "linux-aarch64" if "aarch64" in PLATFORM else "linux"
    gitlab.project("tools/mytool").pipeline("develop", [job(ci_job, artifacts={"build/mytool": data})])
    catalogue(tool({"2.0.0": [artifact("", "ab" * 32)]}))
    spy = user_space.spy_curl()
    r = run_user("update", "mytool")
    assert (r.status, r.err) == (0, "")
    assert "felk: downloading from GitLab CI...\n" in r.out and "verifying" not in r.out
    assert installed(user_space).read_bytes() == data
    spy.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_index_url_is_the_only_source_when_given(run_user, user_space, catalogue, http_server, gitlab, host):
    """The entry's URL comes first, as install takes it, also on another host than the artifact
    server's; neither the server's latest build nor CI is asked."""
    data = program("mytool 2")
    http_server.routes[("GET", "/files/m")] = data
    url = f"http://{host}:{http_server.port}/files/m"
    http_server.routes[("GET", f"/api/artifact/mytool/latest/{PLATFORM}")] = program("server latest")
    user_space.config(http_server.url, NORVO_TOKEN)
    gitlab.project("tools/mytool").pipeline("develop", [job("linux", artifacts={"build/mytool": b"ci"})])
    catalogue(tool({"2.0.0": [artifact(url, sha256(data))]}))
    r = run_user("update", "mytool")
    assert (r.status, r.err) == (0, "")
    assert f"felk: downloading from {url}\n" in r.out and "norvo" not in r.out and "GitLab" not in r.out
    assert [req.path for req in http_server.requests] == ["/files/m"]
    assert installed(user_space).read_bytes() == data


def test_all_with_an_empty_record(run_user, user_space, catalogue):
    catalogue()
    r = run_user("update", "--all")
    assert (r.status, r.out, r.err) == (0, "felk: no tools installed\n", "")


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        ([], 1, "Usage: felk update <tool>  or  felk update --all\n       felk update --norvo\n"),
        (["-q"], 1, "felk: unknown option '-q'\n"),
        (["mytool", "-q"], 1, "felk: unknown option '-q'\n"),
        (["--brask", "mytool"], 255, "felk: --brask not yet implemented\n"),
    ],
)
def test_argument_errors(run_user, user_space, catalogue, arguments, status, message):
    catalogue()
    r = run_user("update", *arguments)
    assert (r.status, r.out, r.err) == (status, "", message)


def test_all_ignores_a_name_and_felk(run_user, user_space, catalogue, served):
    record(user_space, ("mytool", "1.0.0"))
    catalogue(tool({"1.0.0": [artifact(served("m", program("x")))]}))
    r = run_user("update", "--all", "felk")
    assert r.status == 0, r
    assert "current:" not in r.out
    assert r.out.endswith("felk: 0 updated, 1 up to date, 0 failed\n")


@pytest.mark.parametrize("arguments", [["felk"], ["--felk"], ["--felk", "--all"], ["mytool", "--felk"]])
def test_felk_is_handed_to_self_update(felk_bin, tmp_path, env, workdir, index_sources, local_index, arguments):
    copy = tmp_path / "copy" / "felk"
    copy.parent.mkdir()
    shutil.copy2(felk_bin, copy)
    current = subprocess.run([felk_bin, "--version"], capture_output=True, text=True).stdout.strip()
    entry = {"name": "felk", "type": "tool", "versions": {current: {}}}
    index_sources(("official", local_index("official", [entry])))
    r = _runner([str(copy)], env, workdir)("update", *arguments)
    assert (r.status, r.out) == (0, f"felk: current:  {current}\nfelk: up to date (v{current})\n")
    assert copy.read_bytes() == open(felk_bin, "rb").read()


NORVO_NEW = program("norvo 3.1.4")


@pytest.fixture
def norvo_server(http_server, user_space):
    http_server.routes[("GET", f"/api/artifact/norvo/latest/{PLATFORM}")] = NORVO_NEW
    user_space.config(http_server.url, NORVO_TOKEN)
    return http_server


def test_norvo_from_the_artifact_server(run_user, user_space, norvo_server):
    record(user_space)
    (user_space.bin_dir / "norvo").write_bytes(program("norvo 3.0"))
    user_space.give(user_space.bin_dir)
    spy = user_space.spy_curl()
    r = run_user("update", "--norvo", "--all")
    destination = user_space.bin_dir / "norvo"
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "felk: updating norvo...\n"
        f"felk: downloading norvo from norvo ({norvo_server.url}/api/artifact/norvo/latest/{PLATFORM})...\n"
        f"felk: norvo installed to {destination}\n"
        "felk: verifying norvo...\n"
        "felk: norvo version 3.1.4\n"
    )
    assert destination.read_bytes() == NORVO_NEW
    assert destination.stat().st_mode & 0o777 == 0o755
    assert sorted(os.listdir(user_space.bin_dir)) == ["norvo"]
    assert recorded(user_space) == []
    assert norvo_server.requests[0].headers["Authorization"] == f"Bearer {NORVO_TOKEN}"
    spy.assert_no_secret_in_arguments(NORVO_TOKEN)


@pytest.mark.parametrize(
    "repository, answer, out_tail",
    [
        (NORVO_REPO, program("norvo 4.0.0"), "felk: norvo version 4.0.0\n"),
        (NORVO_REPO, b"#!/bin/sh\necho ready\n", "felk: norvo installed (version detection unavailable)\n"),
        (None, None, "felk: resolving norvo artifact via GitLab API...\n"),
    ],
    ids=["versioned", "no-version", "no-repository"],
)
def test_norvo_from_ci(run_user, user_space, gitlab, repository, answer, out_tail):
    if repository:
        user_space.env["FELK_NORVO_REPOSITORY_URL"] = repository
    gitlab.project("infra/norvo").pipeline("develop", [job("linux", artifacts={"build/norvo": answer or b"x"})])
    spy = user_space.spy_curl()
    r = run_user("update", "--norvo")
    assert r.out.endswith(out_tail)
    if answer is None:
        assert (r.status, r.err) == (255, "felk: no repository configured for norvo (set FELK_NORVO_REPOSITORY_URL)\n")
        assert not (user_space.bin_dir / "norvo").exists()
    else:
        assert (r.status, r.err) == (0, "")
        assert (user_space.bin_dir / "norvo").read_bytes() == answer
        [request] = gitlab.requests("artifact")
        assert request.path.endswith("/artifacts/build/norvo")
    spy.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)


def private_mounts_possible():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not private_mounts_possible(), reason="needs root for a private mount namespace")
def test_norvo_that_cannot_be_placed_keeps_the_old_one(user_space, norvo_server, felk_bin):
    """The bin directory is a full file system of its own (a tiny tmpfs in a mount namespace of
    this test alone): the new executable cannot be copied there, and the old one must stay."""
    norvo_server.routes[("GET", f"/api/artifact/norvo/latest/{PLATFORM}")] = program("norvo 9") + b"#" * 400_000
    user_space.bin_dir.mkdir(parents=True)
    user_space.give(user_space.home / ".local")
    bin_dir = user_space.bin_dir
    script = (
        f'mount -t tmpfs -o size=64k,uid={NOBODY},gid={NOBODY},mode=755 felk-test "{bin_dir}" || exit 99\n'
        f'printf "#!/bin/sh\\necho norvo 3.0\\n" > "{bin_dir}/norvo"\n'
        f'{" ".join(user_space.prefix())} "$@"\n'
        'echo "status $?"\n'
        f'ls -a "{bin_dir}"\n'
        f'cat "{bin_dir}/norvo"\n'
    )
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", felk_bin, "update", "--norvo"],
        cwd=user_space.workdir, env=user_space.env, capture_output=True, text=True,
    )
    assert f"felk: could not install norvo to '{bin_dir}/norvo'\n" in proc.stderr
    assert proc.stdout.endswith("status 255\n.\n..\nnorvo\n#!/bin/sh\necho norvo 3.0\n")
    assert temp_files(user_space) == []
