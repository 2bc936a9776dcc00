"""Downloads by curl against a real HTTP server on 127.0.0.1: plain, with a bearer token kept
off curl's command line, and the artifact server's latest build."""

import os
import pathlib
import shutil

import pytest

from conftest import Reply

TOKEN = "s3cr3t-t0ken"


def temp_dir(home):
    return pathlib.Path(home) / ".local/share/felk/felk_tmp"


def leftovers(home):
    d = temp_dir(home)
    return sorted(os.listdir(d)) if d.exists() else []


def with_auth(verb_args, token=TOKEN):
    url, out = verb_args
    return ("download-auth", url, token, out)


def plain(verb_args):
    return ("download", *verb_args)


VARIANTS = pytest.mark.parametrize("variant", [plain, with_auth], ids=["plain", "auth"])


@VARIANTS
def test_download_writes_the_body(driver, http_server, workdir, home, variant):
    http_server.routes[("GET", "/files/tool")] = b"\x7fELF binary"
    out = workdir / "tool"
    r = driver(*variant((http_server.url + "/files/tool", out)))
    assert (r.status, r.err) == (0, "")
    assert out.read_bytes() == b"\x7fELF binary"
    assert leftovers(home) == []


def test_redirects_are_followed(driver, http_server, workdir):
    http_server.routes[("GET", "/old")] = Reply(302, b"", {"Location": "/new"})
    http_server.routes[("GET", "/new")] = b"moved"
    out = workdir / "f"
    assert driver("download", http_server.url + "/old", out).status == 0
    assert out.read_bytes() == b"moved"


@VARIANTS
def test_http_error_fails_with_curls_code(driver, http_server, workdir, variant):
    r = driver(*variant((http_server.url + "/missing", workdir / "f")))
    assert r.status == 1
    assert r.err.endswith("felk: download failed (curl returned 22)\n")


@VARIANTS
def test_empty_body_is_a_failure(driver, http_server, workdir, variant):
    http_server.routes[("GET", "/empty")] = b""
    r = driver(*variant((http_server.url + "/empty", workdir / "f")))
    assert (r.status, r.err) == (1, "felk: download produced empty or missing file\n")


@VARIANTS
def test_missing_curl_is_code_127(driver, env, home, workdir, restricted_path, variant):
    env["PATH"] = restricted_path(missing=("curl",))
    r = driver(*variant(("http://127.0.0.1:9/x", workdir / "f")), env=env)
    assert (r.status, r.err) == (1, "felk: download failed (curl returned 127)\n")
    assert leftovers(home) == []


def test_bearer_header_reaches_the_server(driver, http_server, workdir):
    http_server.routes[("GET", "/a")] = b"payload"
    assert driver("download-auth", http_server.url + "/a", TOKEN, workdir / "f").status == 0
    assert http_server.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"


def test_plain_download_sends_no_authorization(driver, http_server, workdir):
    http_server.routes[("GET", "/a")] = b"payload"
    assert driver("download", http_server.url + "/a", workdir / "f").status == 0
    assert "Authorization" not in http_server.requests[-1].headers


def test_token_never_reaches_curls_command_line_nor_a_file(driver, spy_curl, http_server,
                                                            workdir, home):
    http_server.routes[("GET", "/a")] = b"payload"
    out = workdir / "f"
    url = http_server.url + "/a"
    r = driver("download-auth", url, TOKEN, out)
    assert (r.status, r.err) == (0, "")
    assert http_server.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"

    [call] = spy_curl.calls
    spy_curl.assert_no_secret_in_arguments(TOKEN)
    # The header reaches curl on its standard input; URL globbing is off; a stalled transfer is
    # given up after the default limit.
    assert call["args"] == ["--globoff", "--connect-timeout", "120", "--speed-time", "120",
                            "--speed-limit", "1", "-H", "@-", "-L", "-s", "-S", "-f", "-o",
                            str(out), url]
    assert call["stdin"] == f"Authorization: Bearer {TOKEN}\n"
    assert leftovers(home) == []


def test_brackets_and_braces_of_a_url_are_not_expanded(driver, http_server, workdir):
    http_server.routes[("GET", "/x[1-2]{a,b}")] = b"literal"
    r = driver("download", http_server.url + "/x[1-2]{a,b}", workdir / "f")
    assert (r.status, r.err) == (0, "")
    assert [q.path for q in http_server.requests] == ["/x[1-2]{a,b}"]


def test_nothing_is_left_when_curl_fails(driver, spy_curl, http_server, workdir, home):
    r = driver("download-auth", http_server.url + "/missing", TOKEN, workdir / "f")
    assert r.status == 1 and "curl returned 22" in r.err
    assert TOKEN not in r.err + r.out
    assert leftovers(home) == []


@VARIANTS
def test_url_that_looks_like_an_option_is_refused(driver, spy_curl, workdir, variant):
    url = "-K" + str(workdir / "curlrc")
    r = driver(*variant((url, workdir / "f")))
    assert (r.status, r.err) == (1, f"felk: invalid download URL '{url}'\n")
    assert spy_curl.calls == []
