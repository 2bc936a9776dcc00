"""Files from the newest successful CI build of a repository, against the GitLab API stand-in:
pipeline, job and artifact requests, the probe that explains a refusal, tokens kept off every
command line and off every host but the GitLab server."""

import os
import pathlib

import pytest

from conftest import GITLAB_TEST_TOKEN
from gitlab_api import job

# The stand-in serves on 127.0.0.1: a repository of that host lies on the GitLab server.
REPO = "git@127.0.0.1:tools/mytool.git"
ENCODED = "tools%2Fmytool"


def temp_files(home):
    d = pathlib.Path(home) / ".local/share/felk/felk_tmp"
    return sorted(os.listdir(d)) if d.exists() else []


@pytest.fixture
def fetch(driver, workdir):
    """fetch(job="linux", branch="develop", path="build/mytool", repo=REPO) -> (Result, output)."""

    def _fetch(job_name="linux", branch="develop", path="build/mytool", repo=REPO):
        out = workdir / "artifact"
        return driver("ci-artifact", repo, job_name, branch, path, out), out

    return _fetch


@pytest.mark.parametrize(
    "jobs, expected",
    [
        ([("linux", "failed", b"old"), ("linux", "success", b"new")], b"new"),
        ([("linux", "success", b"first"), ("linux", "failed", b"second")], b"first"),
        ([("windows", "success", b"win"), ("linux", "success", b"lin")], b"lin"),
    ],
    ids=["failed-then-successful", "successful-then-failed", "other-name-first"],
)
def test_first_successful_job_of_the_name_is_used(gitlab, fetch, home, spy_curl, jobs, expected):
    tool = gitlab.project("tools/mytool")
    tool.pipeline("develop", [job("linux", artifacts={"build/mytool": b"older pipeline"})])
    tool.pipeline("main", [job("linux", artifacts={"build/mytool": b"other branch"})])
    tool.pipeline("develop", [job(n, s, {"build/mytool": data}) for n, s, data in jobs])
    r, out = fetch()
    assert (r.status, r.err) == (0, "")
    assert out.read_bytes() == expected
    assert temp_files(home) == []
    paths = [req.path for req in gitlab.requests()]
    assert paths[0] == f"/api/v4/projects/{ENCODED}/pipelines?ref=develop&status=success&per_page=1"
    assert all(req.headers["PRIVATE-TOKEN"] == GITLAB_TEST_TOKEN for req in gitlab.requests())
    spy_curl.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)
    assert all(c["stdin"] == f"PRIVATE-TOKEN: {GITLAB_TEST_TOKEN}\n" for c in spy_curl.calls)


def test_job_names_are_compared_with_their_case(gitlab, fetch, home):
    gitlab.project("tools/mytool").pipeline("develop", [job("Linux", artifacts={"build/mytool": b"x"})])
    r, out = fetch()
    assert r.status == 1
    pipeline = gitlab.project("tools/mytool").pipelines[-1].id
    assert r.err == f"felk: no successful job named 'linux' found in pipeline {pipeline}\n"
    assert not out.exists() and temp_files(home) == []


@pytest.mark.parametrize(
    "refusal, message",
    [
        (401, f"felk: token rejected (HTTP 401) for project '{ENCODED}'\n"
              "  Check that GITLAB_TOKEN is valid and has 'api' scope.\n"),
        (403, f"felk: token rejected (HTTP 403) for project '{ENCODED}'\n"
              "  Check that GITLAB_TOKEN is valid and has 'api' scope.\n"),
        (404, f"felk: project '{ENCODED}' not found or token lacks access (HTTP 404)\n"
              "  Check that GITLAB_TOKEN has 'api' scope and access to this project.\n"),
        (502, f"felk: GitLab API returned HTTP 502 for project '{ENCODED}'\n"),
    ],
)
def test_refused_pipelines_request_is_explained(gitlab, fetch, home, refusal, message):
    gitlab.project("tools/mytool")
    gitlab.answer = {"pipelines": refusal, "project": refusal}
    r, _ = fetch()
    assert r.status == 1
    assert r.err.endswith(message)
    assert [k for k, _ in gitlab.log] == ["pipelines", "project"]
    assert temp_files(home) == []


def test_wrong_token_is_rejected_by_the_server(gitlab, fetch, env):
    gitlab.project("tools/mytool")
    env["GITLAB_TOKEN"] = "glpat-wrong"
    r, _ = fetch()
    assert r.err.endswith(f"felk: token rejected (HTTP 401) for project '{ENCODED}'\n"
                          "  Check that GITLAB_TOKEN is valid and has 'api' scope.\n")


def test_unreachable_server_is_http_000(gitlab, fetch, env, home):
    env["FELK_GITLAB_URL"] = "http://127.0.0.1:9"
    r, _ = fetch()
    assert r.status == 1
    assert r.err.endswith(f"felk: GitLab API returned HTTP 000 for project '{ENCODED}'\n")
    assert temp_files(home) == []


@pytest.mark.parametrize(
    "answer, message",
    [
        ("[]", f"felk: no successful pipelines found for '{ENCODED}' ref 'develop'\n"),
        ("{}", f"felk: no successful pipelines found for '{ENCODED}' ref 'develop'\n"),
        ('[{"ref": "develop"}]', "felk: pipeline response missing 'id'\n"),
        ("not json", "felk: could not parse pipelines response\n"),
    ],
)
def test_pipelines_answers_that_name_no_pipeline(gitlab, http_server, fetch, home, answer, message):
    gitlab.project("tools/mytool")
    http_server.routes[("GET", f"/api/v4/projects/{ENCODED}/pipelines")] = answer
    r, _ = fetch()
    assert r.status == 1
    assert r.err.endswith(message)
    assert temp_files(home) == []


def test_redirected_artifact_is_fetched_without_the_token(gitlab, fetch, spy_curl):
    gitlab.redirect_artifacts = True
    gitlab.project("tools/mytool").pipeline("develop", [job("linux", artifacts={"build/mytool": b"bin"})])
    r, out = fetch()
    assert (r.status, r.err) == (0, "")
    assert out.read_bytes() == b"bin"
    [storage] = gitlab.requests("storage")
    assert not {"private-token", "authorization"} & {k.lower() for k in storage.headers}
    spy_curl.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)


def test_missing_artifact_file_fails_with_the_job(gitlab, fetch, home):
    tool = gitlab.project("tools/mytool")
    tool.pipeline("develop", [job("linux", artifacts={"build/other": b"x"})])
    r, _ = fetch()
    assert r.err.endswith(f"felk: failed to download artifact from job {tool.pipelines[-1].jobs[0].id}\n")
    assert temp_files(home) == []


@pytest.mark.parametrize(
    "variables, sent",
    [
        ({"GITLAB_TOKEN": "a", "GITLAB_READONLY_ACCESS_TOKEN": "b", "FELK_GITLAB_FALLBACK_TOKEN": "c"}, "a"),
        ({"GITLAB_TOKEN": "", "GITLAB_READONLY_ACCESS_TOKEN": "b", "FELK_GITLAB_FALLBACK_TOKEN": "c"}, "b"),
        ({"GITLAB_READONLY_ACCESS_TOKEN": "", "FELK_GITLAB_FALLBACK_TOKEN": "c"}, "c"),
        ({}, None),
    ],
    ids=["gitlab-token", "read-only-token", "fallback", "none"],
)
def test_token_order(gitlab, fetch, env, variables, sent):
    env.pop("GITLAB_TOKEN")
    env.update(variables)
    gitlab.token = sent
    tool = gitlab.project("tools/mytool", public=sent is None)
    tool.pipeline("develop", [job("linux", artifacts={"build/mytool": b"bin"})])
    r, out = fetch()
    assert (r.status, out.read_bytes()) == (0, b"bin")
    assert {req.headers.get("PRIVATE-TOKEN") for req in gitlab.requests()} == {sent}


def test_no_gitlab_server_configured_sends_nothing(gitlab, fetch, env, spy_curl):
    env.pop("FELK_GITLAB_URL")
    r, _ = fetch()
    assert (r.status, r.err) == (1, "felk: no GitLab server configured (set FELK_GITLAB_URL)\n")
    assert spy_curl.calls == []


def test_repository_url_without_project_path(gitlab, fetch, spy_curl):
    r, _ = fetch(repo="gitlab.example.org/tools/mytool")
    assert r.err == "felk: could not extract GitLab project path from 'gitlab.example.org/tools/mytool'\n"
    assert spy_curl.calls == []


@pytest.mark.parametrize(
    "repo, sends_token",
    [
        ("git@127.0.0.1:tools/mytool.git", True),
        ("ssh://git@127.0.0.1:2222/tools/mytool.git", True),
        ("https://user@127.0.0.1/tools/mytool.git", True),
        ("git@gitlab.example.org:tools/mytool.git", False),
        ("https://gitlab.example.org/tools/mytool.git", False),
        ("https://127.0.0.1.example.org/tools/mytool.git", False),
        ("https://127.0.0.1@gitlab.example.org/tools/mytool.git", False),
    ],
)
def test_token_goes_only_with_a_repository_on_the_server(gitlab, fetch, spy_curl, repo, sends_token):
    """The project path is looked up on the configured server whatever host the repository
    names; a repository elsewhere is asked for without the token."""
    gitlab.project("tools/mytool", public=True).pipeline(
        "develop", [job("linux", artifacts={"build/mytool": b"bin"})])
    r, out = fetch(repo=repo)
    assert (r.status, out.read_bytes()) == (0, b"bin")
    assert {req.headers.get("PRIVATE-TOKEN") for req in gitlab.requests()} == {
        GITLAB_TEST_TOKEN if sends_token else None}
    assert {c["stdin"] for c in spy_curl.calls} == {
        f"PRIVATE-TOKEN: {GITLAB_TEST_TOKEN}\n" if sends_token else None}
