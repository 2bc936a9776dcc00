"""felk artifact: upload, download and list against a real artifact server on 127.0.0.1."""

import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import Reply, Result

TOKEN = "s3cr3t-artifact-t0ken"
USAGE_LINE = "Usage: felk artifact upload|download|list [options]\n"
UPLOAD_USAGE = "Usage: felk artifact upload <file> --name <n> --version <v> --platform <p>\n"
DOWNLOAD_USAGE = ("Usage: felk artifact download <name>/<version>/<platform> "
                  "[--output <file>]\n")
USAGE = (
    USAGE_LINE + "\n"
    "Subcommands:\n"
    "  upload   <file> --name <n> --version <v> --platform <p>\n"
    "                 [--type <t>] [--metadata <json>]\n"
    "  download <name>/<version>/<platform> [--output <file>]\n"
    "  list     [--name <n>] [--platform <p>] [--limit <n>]\n"
    "                 [--type <t>] [--json]\n"
    "\n"
    "Options:\n"
    "  --norvo-url <url>   norvo server URL (default: http://localhost:8080)\n"
    "  --token <token>     auth token (default: $NORVO_TOKEN)\n"
    "\n"
    "Server URL is taken from --norvo-url flag, NORVO_URL env var,\n"
    "or defaults to http://localhost:8080.\n")
IDENTITY = ["--name", "core", "--version", "1.0", "--platform", "linux/x86_64"]


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def artifact(run, artifact_server):
    """artifact(*args) runs "felk artifact" against the artifact server."""
    def _run(*args, env=None):
        return run("artifact", *args, "--norvo-url", artifact_server.url, env=env)
    return _run


@pytest.fixture
def design(workdir):
    path = workdir / "design.bit"
    path.write_bytes(b"\x00bitstream\r\n\xff")
    return path


def test_usage_names_the_default_server(run):
    assert run("artifact") == Result(1, "", USAGE)


@pytest.mark.parametrize("switch", ["--help", "-h"])
def test_help_prints_the_usage_on_standard_output(run, spy_curl, switch):
    assert run("artifact", switch) == Result(0, USAGE, "")
    assert spy_curl.calls == []


@pytest.mark.parametrize("args,status,err", [
    (["bogus"], 1, "felk: unknown artifact subcommand 'bogus'\n" + USAGE_LINE),
    (["upload"], 1, UPLOAD_USAGE),
    (["upload", *IDENTITY], 1, UPLOAD_USAGE),
    (["upload", "design.bit", "--foo", "x"], 1, "felk: unknown option '--foo'\n"),
    (["upload", "design.bit", "--name"], 1, "felk: unknown option '--name'\n"),
    (["upload", "design.bit", "--name", "core", "--version", "", "--platform", "p"], 1,
     "felk: --name, --version, and --platform are required for upload\n"),
    (["upload", "absent.bit", *IDENTITY], 255, "felk: file not found: 'absent.bit'\n"),
    (["download"], 1, DOWNLOAD_USAGE),
    (["download", "--output", "x"], 1, DOWNLOAD_USAGE),
    (["download", "core/1.0"], 1,
     "felk: invalid artifact reference 'core/1.0'. Use format: <name>/<version>/<platform>\n"),
    (["download", "core//linux"], 1, "felk: invalid artifact reference 'core//linux'\n"),
    (["download", "core/1.0/linux", "--token"], 1, "felk: unknown option '--token'\n"),
    (["list", "stray"], 1, "felk: unexpected argument 'stray'\n"),
    (["list", "--all"], 1, "felk: unknown option '--all'\n"),
    (["list", "--limit"], 1, "felk: unknown option '--limit'\n"),
    (["list", "--norvo-url", "-K/tmp/x"], 1, "felk: invalid server URL '-K/tmp/x'\n"),
    *[(["list", "--limit", limit], 1, f"felk: --limit takes a positive number, not '{limit}'\n")
      for limit in ["0", "-3", "many", " 7", "7x", "+7", ""]],
])
def test_argument_errors_send_nothing(run, spy_curl, design, args, status, err):
    r = run("artifact", *args)
    assert (r.status, r.out, r.err) == (status, "", err)
    assert spy_curl.calls == []


# Upload.

@pytest.mark.parametrize("options,extra", [
    ([], [("type", None, b"artifact")]),
    (["--type", "bit", "--metadata", '{"board": "arty; a7", "note": "@x <y"}'],
     [("type", None, b"bit"), ("metadata", None, b'{"board": "arty; a7", "note": "@x <y"}')]),
], ids=["defaults", "type-and-metadata"])
def test_upload_sends_the_form_fields_in_order(artifact, artifact_server, design, options, extra):
    r = artifact("upload", design.name, *IDENTITY, *options)
    assert r.status == 0, r
    [upload] = artifact_server.uploads()
    assert upload.path == "/api/artifact"
    assert upload.fields == [("file", "design.bit", design.read_bytes()),
                             ("name", None, b"core"), ("version", None, b"1.0"),
                             ("platform", None, b"linux/x86_64"), *extra]
    uploading, answer, complete = r.out.splitlines()
    assert uploading == "felk: uploading 'design.bit' as core v1.0 (linux/x86_64)..."
    assert json.loads(answer)["artifact"]["name"] == "core"
    assert complete == "felk: upload complete"


def test_upload_of_a_file_whose_name_reads_as_form_syntax(artifact, artifact_server, workdir):
    odd = workdir / 'a,b;type=x "q".bit'
    odd.write_bytes(b"odd")
    assert artifact("upload", odd.name, *IDENTITY).status == 0
    assert artifact_server.uploads()[0].fields[0] == ("file", odd.name, b"odd")


@pytest.mark.parametrize("metadata,kept", [
    ("a" * 3000, 2045),
    ('"' + "a" * 3000, 2044),
    ("a" * 2043 + "\\" + "b" * 10, 2044),
    ("a" * 2044, 2044),
], ids=["plain", "quote-counts-twice", "limit-on-backslash", "short-enough"])
def test_long_metadata_is_cut(artifact, artifact_server, design, metadata, kept):
    assert artifact("upload", design.name, *IDENTITY, "--metadata", metadata).status == 0
    [upload] = artifact_server.uploads()
    assert upload.fields[-1] == ("metadata", None, metadata[:kept].encode())


def test_upload_to_an_unreachable_server_gives_curls_code(run, design):
    r = run("artifact", "upload", design.name, *IDENTITY, "--norvo-url", closed_port_url())
    assert r.status == 255
    assert r.err.endswith("felk: upload failed (curl returned 7)\n")
    assert "upload complete" not in r.out


def test_refused_upload_fails_and_shows_the_answer(artifact, artifact_server, design):
    artifact_server.token = TOKEN
    r = artifact("upload", design.name, *IDENTITY)
    assert r.status == 255
    assert r.out.endswith('{"error": "unauthorized"}\n')
    assert r.err.endswith("felk: upload failed: the server wants a token (HTTP 401); "
                          "give one with --token or NORVO_TOKEN\n")
    assert artifact_server.store.query() == []


@pytest.mark.parametrize("status,token,reason", [
    (401, None, "the server wants a token (HTTP 401); give one with --token or NORVO_TOKEN"),
    (401, TOKEN, "the server refused the token (HTTP 401)"),
    (403, TOKEN, "the server refused the token (HTTP 403)"),
    (404, TOKEN, "{absent} {url} (HTTP 404)"),
    (500, TOKEN, None),
])
@pytest.mark.parametrize("args,route,failed,absent", [
    (["upload", "design.bit", *IDENTITY], ("POST", "/api/artifact"), "upload failed", "nothing at"),
    (["download", "core/1.0/linux"], ("GET", "/api/artifact/core/1.0/linux"), "download failed",
     "no artifact at"),
    (["list"], ("GET", "/api/artifacts"), "failed to fetch artifact list", "nothing at"),
], ids=["upload", "download", "list"])
def test_a_refusal_says_why(run, http_server, design, workdir, status, token, reason, args, route,
                            failed, absent):
    http_server.routes[route] = Reply(status, b'{"error": "no"}')
    r = run("artifact", *args, "--norvo-url", http_server.url, *(["--token", token] if token else []))
    assert r.status == 255
    if reason is None:
        tail = {"download failed": "felk: download failed\n"}.get(
            failed, f"felk: {failed} (curl returned 22)\n")
    else:
        url = http_server.url + route[1]
        tail = f"felk: {failed}: " + reason.format(absent=absent, url=url) + "\n"
    assert r.err.endswith(tail)
    assert sorted(os.listdir(workdir)) == ["design.bit"]


def test_server_answer_is_shown_with_control_characters_escaped(run, http_server, design):
    http_server.routes[("POST", "/api/artifact")] = Reply(403, b"denied\x1b[2J\r\n")
    r = run("artifact", "upload", design.name, *IDENTITY, "--norvo-url", http_server.url)
    assert r.status == 255
    assert r.out.endswith("...\ndenied\\x1b[2J\\x0d\n")


# Download.

@pytest.mark.parametrize("reference,options,written", [
    ("core/1.0/linux-x86_64", [], "core-1.0-linux-x86_64"),
    ("core/1.0/linux/arm64", [], "core-1.0-linux-arm64"),
    ("core/1.0/linux/arm64", ["--output", "out/core.bit"], "out/core.bit"),
])
def test_download_writes_the_artifact_once(artifact, artifact_server, workdir, reference,
                                           options, written):
    (workdir / "out").mkdir()
    name, version, platform = reference.split("/", 2)
    artifact_server.store.add(b"bits\x00", name=name, version=version, platform=platform,
                              type="bit")
    r = artifact("download", reference, *options)
    assert (r.status, r.err) == (0, "")
    url = f"{artifact_server.url}/api/artifact/{reference}"
    assert r.out == (f"felk: downloading {name} v{version} ({platform})...\n"
                     f"felk: from {url}\n"
                     f"felk: downloaded to {written} (5 bytes)\n")
    assert artifact_server.requests[-1].path == f"/api/artifact/{reference}"
    assert (workdir / written).read_bytes() == b"bits\x00"

    (workdir / written).write_bytes(b"mine")
    again = artifact("download", reference, *options)
    assert (again.status, again.out) == (255, "")
    assert again.err == f"felk: output file '{written}' already exists\n"
    assert (workdir / written).read_bytes() == b"mine"


@pytest.mark.parametrize("occupant", ["dangling-link", "directory"])
def test_download_never_writes_through_what_is_at_the_output(artifact, artifact_server, workdir,
                                                             tmp_path, occupant):
    artifact_server.store.add(b"bits", name="core", version="1.0", platform="linux", type="bit")
    target = tmp_path / "elsewhere"
    if occupant == "directory":
        target.mkdir()
    os.symlink(target, workdir / "core-1.0-linux")
    r = artifact("download", "core/1.0/linux")
    assert r.status == 255
    assert r.err == "felk: output file 'core-1.0-linux' already exists\n"
    assert os.path.islink(workdir / "core-1.0-linux")
    assert not target.is_file() and artifact_server.requests == []


@pytest.mark.parametrize("stored,err", [
    (None, "felk: download failed: no artifact at {url}/api/artifact/core/1.0/linux (HTTP 404)\n"),
    (b"", "felk: download produced empty or missing file\n"),
], ids=["unknown", "empty"])
def test_failed_download_leaves_no_file(artifact, artifact_server, workdir, stored, err):
    if stored is not None:
        artifact_server.store.add(stored, name="core", version="1.0", platform="linux",
                                  type="bit")
    r = artifact("download", "core/1.0/linux")
    assert r.status == 255
    assert r.err.endswith(err.format(url=artifact_server.url))
    assert os.listdir(workdir) == []


# List.

def publish(server, *names):
    for n in names:
        server.store.add(n.encode(), name=n, version="1.0", platform="linux-x86_64", type="bit")


@pytest.mark.parametrize("options,query", [
    (["--limit", "5", "--name", "core"], "?name=core&limit=5"),
    (["--type", "bit"], "?type=bit"),
    (["--type", "t", "--platform", "p", "--name", "n"], "?name=n&platform=p&type=t"),
    (["--limit", "99999999999"], "?limit=2147483647"),
])
def test_list_query(artifact, artifact_server, options, query):
    publish(artifact_server, "n")
    r = artifact("list", *options)
    assert r.out.startswith("felk: fetching artifact list...\n")
    assert [q.path for q in artifact_server.requests] == ["/api/artifacts" + query]


@pytest.mark.parametrize("options,footer", [
    ([], "Total: 3 artifact(s)"),
    (["--limit", "3"], "(Showing 3 of 3+ artifacts, use --limit to adjust)"),
    (["--limit", "4"], "Total: 3 artifact(s)"),
])
def test_list_table(artifact, artifact_server, options, footer):
    publish(artifact_server, "alpha", "a-name-longer-than-its-column", "gamma")
    r = artifact("list", *options)
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "felk: fetching artifact list...\n"
        "Artifacts:\n"
        "  Name                     Version          Platform             Type\n"
        "  ------------------------ ---------------- -------------------- ----\n"
        "  gamma                    1.0              linux-x86_64         bit\n"
        "  a-name-longer-than-its-column 1.0              linux-x86_64         bit\n"
        "  alpha                    1.0              linux-x86_64         bit\n"
        f"\n{footer}\n")


def test_list_of_a_bare_array_counts_what_it_skips(run, http_server):
    http_server.routes[("GET", "/api/artifacts")] = json.dumps(
        [{"name": "core\x1b]0;x\x07", "version": "1", "platform": "p", "type": "t"}, 5,
         {"name": 7, "type": "bit"}])
    r = run("artifact", "list", "--norvo-url", http_server.url)
    assert r.status == 0
    rows = r.out.splitlines()[4:]
    assert rows == ["  %-24s %-16s %-20s %s" % ("core\\x1b]0;x\\x07", "1", "p", "t"),
                    "  %-24s %-16s %-20s %s" % ("", "", "", "bit"),
                    "", "Total: 3 artifact(s)"]


def test_list_as_json_prints_the_answer_as_sent(artifact, artifact_server):
    publish(artifact_server, "alpha", "beta")
    r = artifact("list", "--json")
    assert r.status == 0
    head, printed, tail = r.out.split("\n")
    assert (head, tail) == ("felk: fetching artifact list...", "")
    assert " " not in printed
    assert json.loads(printed) == {"artifacts": [
        {"name": n, "version": "1.0", "platform": "linux-x86_64", "type": "bit", "size": len(n)}
        for n in ("beta", "alpha")]}


@pytest.mark.parametrize("answer", ["[]", '{"artifacts": []}'])
@pytest.mark.parametrize("as_json,shown", [([], "No artifacts found."), (["--json"], "[]")])
def test_empty_list(run, http_server, answer, as_json, shown):
    http_server.routes[("GET", "/api/artifacts")] = answer
    r = run("artifact", "list", *as_json, "--norvo-url", http_server.url)
    assert (r.status, r.out) == (0, f"felk: fetching artifact list...\n{shown}\n")


@pytest.mark.parametrize("reply,err", [
    (Reply(200, b"not json"), "felk: invalid JSON response from server\n"),
    (Reply(200, b'{"items": []}'), "felk: unexpected response format (expected array)\n"),
    (Reply(200, b'"text"'), "felk: unexpected response format (expected array)\n"),
    (Reply(200, b""), "felk: failed to fetch artifact list (curl returned 0)\n"),
    (Reply(500, b"[]"), "felk: failed to fetch artifact list (curl returned 22)\n"),
])
def test_list_rejects_unusable_answers(run, http_server, reply, err):
    http_server.routes[("GET", "/api/artifacts")] = reply
    r = run("artifact", "list", "--norvo-url", http_server.url)
    assert r.status == 255
    assert r.err.endswith(err)


# Server, token and the limits of a request.

@pytest.mark.parametrize("option,variable,chosen", [
    (None, None, "http://localhost:8080"),
    (None, "http://127.0.0.1:9/env", "http://127.0.0.1:9/env"),
    ("", "http://127.0.0.1:9/env", "http://127.0.0.1:9/env"),
    ("http://127.0.0.1:9/opt", "http://127.0.0.1:9/env", "http://127.0.0.1:9/opt"),
])
def test_server_url_choice(run, env, spy_curl, option, variable, chosen):
    if variable:
        env["NORVO_URL"] = variable
    args = ["--norvo-url", option] if option is not None else []
    run("artifact", "list", *args)
    [call] = spy_curl.calls
    assert call["args"][-1] == chosen + "/api/artifacts"


@pytest.mark.parametrize("option,variable,sent", [
    (None, None, None),
    (None, "from-env", "Bearer from-env"),
    ("", "from-env", "Bearer from-env"),
    ("from-option", "from-env", "Bearer from-option"),
])
def test_token_choice(artifact, artifact_server, env, option, variable, sent):
    if variable:
        env["NORVO_TOKEN"] = variable
    args = ["--token", option] if option is not None else []
    assert artifact("list", *args).status == 0
    assert artifact_server.requests[-1].headers.get("Authorization") == sent


def test_token_stays_off_curls_command_line(artifact, artifact_server, env, spy_curl, design,
                                            workdir):
    artifact_server.token = env["NORVO_TOKEN"] = TOKEN
    results = [artifact("upload", design.name, *IDENTITY),
               artifact("list"),
               artifact("download", "core/1.0/linux/x86_64", "--output", "copy.bit")]
    assert [r.status for r in results] == [0, 0, 0], results
    assert (workdir / "copy.bit").read_bytes() == design.read_bytes()
    assert len(spy_curl.calls) == 3
    spy_curl.assert_no_secret_in_arguments(TOKEN)
    for call in spy_curl.calls:
        assert "--globoff" in call["args"]
        assert call["stdin"] == f"Authorization: Bearer {TOKEN}\n"
    assert not any(TOKEN in r.out + r.err for r in results)


def test_token_does_not_follow_a_redirect_to_another_server(run, env, http_server,
                                                            artifact_server, workdir):
    artifact_server.store.add(b"bits", name="core", version="1.0", platform="linux", type="bit")
    http_server.routes[("GET", "/api/artifact/core/1.0/linux")] = Reply(
        302, b"", {"Location": artifact_server.url + "/api/artifact/core/1.0/linux"})
    env["NORVO_TOKEN"] = TOKEN
    r = run("artifact", "download", "core/1.0/linux", "--norvo-url", http_server.url)
    assert r.status == 0, r
    assert http_server.requests[0].headers["Authorization"] == f"Bearer {TOKEN}"
    assert "Authorization" not in artifact_server.requests[0].headers
    assert (workdir / "core-1.0-linux").read_bytes() == b"bits"


@pytest.mark.parametrize("args", [
    ["upload", "design.bit", *IDENTITY],
    ["download", "core/1.0/linux"],
    ["list"],
])
def test_overlong_command_is_refused(run, spy_curl, design, workdir, args):
    r = run("artifact", *args, "--token", "t" * 8200, "--norvo-url", "http://127.0.0.1:9")
    assert r.status == 255
    assert r.err == "felk: command buffer too small\n"
    assert spy_curl.calls == [] and not (workdir / "core-1.0-linux").exists()


def test_command_length_limit_is_exact(run, spy_curl):
    url = "http://127.0.0.1:9"
    # curl -s -S -f -H "Authorization: Bearer <token>" "<url>/api/artifacts"
    fixed = len('curl -s -S -f -H "Authorization: Bearer " ""') + len(url + "/api/artifacts")
    fits = run("artifact", "list", "--norvo-url", url, "--token", "t" * (8191 - fixed))
    assert "command buffer too small" not in fits.err and len(spy_curl.calls) == 1
    over = run("artifact", "list", "--norvo-url", url, "--token", "t" * (8192 - fixed))
    assert over.err == "felk: command buffer too small\n" and len(spy_curl.calls) == 1


def test_list_url_limit(run, spy_curl):
    base = "http://127.0.0.1:9/api/artifacts?name="
    fits = run("artifact", "list", "--norvo-url", "http://127.0.0.1:9",
               "--name", "n" * (1023 - len(base)))
    assert "URL buffer too small" not in fits.err and len(spy_curl.calls) == 1
    over = run("artifact", "list", "--norvo-url", "http://127.0.0.1:9",
               "--name", "n" * (1024 - len(base)))
    assert (over.status, over.out, over.err) == (255, "", "felk: URL buffer too small\n")
    assert len(spy_curl.calls) == 1


# An interrupted download.

class SlowArtifact:
    """Serves one artifact of 1 MiB: the first half at once (more than curl keeps in its
    buffer), the rest only after released is set."""

    SIZE = 1024 * 1024

    def __init__(self):
        self.released = threading.Event()
        self.requests = 0
        slow = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                slow.requests += 1
                self.send_response(200)
                self.send_header("Content-Length", str(slow.SIZE))
                self.end_headers()
                half = slow.SIZE // 2
                self.wfile.write(b"a" * half)
                slow.released.wait(60)
                try:
                    self.wfile.write(b"a" * (slow.SIZE - half))
                except OSError:
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def slow_artifact():
    server = SlowArtifact()
    yield server
    server.close()


def processes_naming(text):
    """Processes whose command line holds the text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_download_leaves_nothing_and_the_rerun_succeeds(
        felk_bin, run, env, workdir, slow_artifact, sig):
    proc = subprocess.Popen(
        [felk_bin, "artifact", "download", "core/1.0/linux", "--norvo-url", slow_artifact.url],
        cwd=workdir, env=env, start_new_session=True, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    # Half-written: the first piece is on disk, under a name that is not the artifact's.
    while not any(os.path.getsize(workdir / n) > 0 for n in os.listdir(workdir)):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.001)
    assert os.listdir(workdir) != ["core-1.0-linux"]
    proc.send_signal(sig)
    proc.wait()
    # curl ended with felk: nothing writes on after the run ended.
    still_running = processes_naming(slow_artifact.url)
    slow_artifact.released.set()
    proc.communicate()
    assert proc.returncode == -sig
    assert still_running == []
    assert os.listdir(workdir) == []

    r = run("artifact", "download", "core/1.0/linux", "--norvo-url", slow_artifact.url)
    assert r.status == 0, r
    assert os.listdir(workdir) == ["core-1.0-linux"]
    assert (workdir / "core-1.0-linux").read_bytes() == b"a" * SlowArtifact.SIZE


def test_a_file_that_appears_at_the_output_during_the_download_is_kept(
        felk_bin, env, workdir, slow_artifact):
    proc = subprocess.Popen(
        [felk_bin, "artifact", "download", "core/1.0/linux", "--norvo-url", slow_artifact.url],
        cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while not os.listdir(workdir):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.001)
    (workdir / "core-1.0-linux").write_bytes(b"mine")
    slow_artifact.released.set()
    _, err = proc.communicate()
    assert proc.returncode == 255
    assert err == "felk: output file 'core-1.0-linux' already exists\n"
    assert os.listdir(workdir) == ["core-1.0-linux"]
    assert (workdir / "core-1.0-linux").read_bytes() == b"mine"
