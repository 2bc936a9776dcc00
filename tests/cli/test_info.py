"""`felk info`: the current project, one catalogue entry with its versions, and its README."""

import urllib.parse

import pytest
from conftest import GITLAB_TEST_TOKEN, write_json

HELP = (
    "Usage: felk info [<name>] [--readme] [--all]\n"
    "  <name>      Library or tool name to look up in the index\n"
    "              (omit to show info about the current project)\n"
    "  --readme    Also fetch and display the README from GitLab\n"
    "  --all       Show all versions (default: last 10)\n"
    "\nExamples:\n"
    "  felk info\n"
    "  felk info global\n"
    "  felk info global --readme\n"
)


@pytest.fixture
def catalogue(index_sources, local_index):
    """catalogue(*entries) -> writes one index named "main" holding the entries."""

    def _make(*entries):
        index_sources(("main", local_index("main", list(entries))))

    return _make


def numbered_versions(count):
    return {f"1.{i}": {"commit": f"c{i}"} for i in range(1, count + 1)}


# --- the project ----------------------------------------------------------------------------


@pytest.mark.parametrize("files, status, out, err", [
    ({}, 255, "", "felk: no felk.json found in current directory\n"),
    ({"felk.json": {"name": "blinky", "version": "0.2.0", "description": "LED demo",
                    "felk": {"dependencies": {"uart": "u.git", "spi": {"source": "s.git"}}}}},
     0, "Name:         blinky\nVersion:      0.2.0\nDescription:  LED demo\n"
        "Dependencies:\n  - uart\n  - spi\n", ""),
    # Only the keys shown are read; an empty dependency list and a broken manifest are no error.
    ({"felk.json": {"name": "bare", "version": 3, "felk": {"dependencies": {}}}},
     0, "Name:         bare\n", ""),
    ({"felk.json": {"version": "1.0"}, "pkg.json": {"name": "legacy", "version": "0.1"}},
     0, "Name:         legacy\nVersion:      0.1\n", ""),
])
def test_project(run, workdir, files, status, out, err):
    for name, doc in files.items():
        write_json(workdir / name, doc)
    r = run("info")
    assert (r.status, r.out, r.err) == (status, out, err)


# --- options --------------------------------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(run, flag):
    assert run("info", flag).__dict__ == {"status": 0, "out": HELP, "err": ""}


def test_unknown_option_is_refused_before_any_index_is_read(run, home):
    # A catalogue that cannot be loaded would be reported if it were read.
    write_json(home / ".config/felk/sources.json", {"version": 99})
    r = run("info", "uart", "--all", "--verbose", "--readme")
    assert (r.status, r.out, r.err) == (1, "", "felk: info: unknown option '--verbose'\n")
    assert "unsupported" in run("info", "uart", "--all").err


# --- an index entry -------------------------------------------------------------------------


def test_entry_with_every_field(run, catalogue):
    catalogue({"name": "uart", "description": "Serial\x1b[31m port", "repository": "u.git",
               "versions": {"1.0": {"commit": "aaa"},
                            "2.0.0-beta": {"artifacts": [{"platform": "linux-x86_64"},
                                                         {"platform": "freebsd-x86_64"}]},
                            "1.5": {"commit": "bbb"}}})
    r = run("info", "uart")
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        "Name:        uart\n"
        "Description: Serial\\x1b[31m port\n"
        "Type:        library\n"
        "Language:    vhdl\n"
        "Latest:      2.0.0-beta\n"
        "Repository:  u.git\n"
        "From index:  main\n"
        "\nVersions:\n"
        "  1.5  (commit: bbb)\n"
        "  2.0.0-beta  (commit: ?)\n"
        "    artifacts:\n"
        "        linux-x86_64\n"
        "        freebsd-x86_64\n"
        "  1.0  (commit: aaa)\n")


def test_entry_without_versions(run, catalogue):
    catalogue({"name": "fmt", "type": "tool", "language": "c", "versions": {"next": {}}},
              {"name": "bare"})
    assert run("info", "fmt").out == (
        "Name:        fmt\nDescription: \nType:        tool\nLanguage:    c\n"
        "Repository:  \nFrom index:  main\n\nVersions:\n  next  (commit: ?)\n")
    assert "Versions" not in run("info", "bare").out


@pytest.mark.parametrize("count, flags, shown, more", [
    (12, [], range(12, 2, -1), "  ... and 2 more (use --all to show all versions)\n"),
    (12, ["--all"], range(12, 0, -1), ""),
    (10, [], range(10, 0, -1), ""),
    (11, ["--all", "--all"], range(11, 0, -1), ""),
])
def test_versions_window(run, catalogue, count, flags, shown, more):
    catalogue({"name": "uart", "versions": numbered_versions(count)})
    r = run("info", "uart", *flags)
    listing = r.out.split("\nVersions:\n", 1)[1]
    assert listing == "".join(f"  1.{i}  (commit: c{i})\n" for i in shown) + more


def test_first_entry_in_catalogue_order(run, index_sources, local_index):
    first = local_index("first", [{"name": "other"}, {"name": "uart", "description": "one"},
                                  {"name": "uart", "description": "two"}])
    second = local_index("second", [{"name": "uart", "description": "three"}])
    index_sources(("first", first), ("second", second))
    assert "Description: one\n" in run("info", "uart").out
    r = run("info", "Uart")
    assert (r.status, r.out, r.err) == (255, "", "felk: 'Uart' not found in any configured index\n")


# --- the README from the GitLab server ------------------------------------------------------

README_OF = "\n--- README ({}) ---\n"
NOT_FOUND = "  (README not found or not accessible on develop/master/main)\n"


@pytest.fixture
def uart(catalogue):
    catalogue({"name": "uart", "repository": "https://gitlab.test/hdl/uart.git"})


def readme_part(out):
    return out[out.index("\n--- README"):]


def refs_asked(gitlab):
    return [req.path.rsplit("?ref=", 1)[1] for req in gitlab.requests("file")]


def test_readme_of_the_first_branch_that_has_one(run, gitlab, uart, spy_curl):
    gitlab.project("hdl/uart").files[("master", "README.md")] = "# UART\n\nA serial port.\n"
    gitlab.project("hdl/uart").files[("main", "README.md")] = "# not this one\n"
    r = run("info", "uart", "--readme")
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith("Name:        uart\n")
    assert readme_part(r.out) == README_OF.format("hdl/uart") + "# UART\n\nA serial port.\n---\n"
    assert refs_asked(gitlab) == ["develop", "master"]
    for req in gitlab.requests("file"):
        assert req.path.startswith("/api/v4/projects/hdl%2Fuart/repository/files/README.md/raw")
        assert req.headers["Authorization"] == f"Bearer {GITLAB_TEST_TOKEN}"
    assert len(spy_curl.calls) == 2
    spy_curl.assert_no_secret_in_arguments(GITLAB_TEST_TOKEN)


def test_empty_gitlab_token_sends_the_fallback_token(run, env, gitlab, uart):
    env["GITLAB_TOKEN"] = ""
    env["FELK_GITLAB_FALLBACK_TOKEN"] = GITLAB_TEST_TOKEN
    gitlab.project("hdl/uart").files[("develop", "README.md")] = "fallback\n"
    assert readme_part(run("info", "uart", "--readme").out).endswith("fallback\n---\n")
    assert [r.headers["Authorization"] for r in gitlab.requests("file")] == [
        f"Bearer {GITLAB_TEST_TOKEN}"]


@pytest.mark.parametrize("setup", ["no README", "wrong token", "empty README"])
def test_readme_not_found_keeps_the_status(run, env, gitlab, uart, setup):
    files = gitlab.project("hdl/uart").files
    if setup == "wrong token":
        env["GITLAB_TOKEN"] = "glpat-wrong"
        files[("develop", "README.md")] = "secret\n"
    elif setup == "empty README":
        files[("develop", "README.md")] = ""
    r = run("info", "uart", "--readme")
    assert (r.status, r.err) == (0, "")
    assert readme_part(r.out) == README_OF.format("hdl/uart") + NOT_FOUND + "---\n"
    assert refs_asked(gitlab) == ["develop", "master", "main"]


def test_readme_text_is_shown_safely(run, gitlab, uart):
    gitlab.project("hdl/uart").files[("develop", "README.md")] = "\x1b]0;title\x07ok\r\nend"
    out = run("info", "uart", "--readme").out
    assert readme_part(out) == README_OF.format("hdl/uart") + "\\x1b]0;title\\x07ok\\x0d\nend\n---\n"


@pytest.mark.parametrize("repository, project", [
    ("https://gitlab.test/hdl/uart.git", "hdl/uart"),
    ("ssh://git@gitlab.test:2222/hdl/uart", "hdl/uart"),
    ("git@gitlab.test:group/sub/uart.git", "group/sub/uart"),
    ("https://gitlab.test/.git", ".git"),
    ("https://gitlab.test/a.git/", "a.git/"),
])
def test_project_path_of_the_repository(run, gitlab, catalogue, repository, project):
    catalogue({"name": "uart", "repository": repository})
    gitlab.project(project).files[("develop", "README.md")] = "found\n"
    out = run("info", "uart", "--readme").out
    assert readme_part(out) == README_OF.format(project) + "found\n---\n"


@pytest.mark.parametrize("project", [
    "hdl/u?private_token=x&ref=main", "hdl/u#fragment", "hdl/a b%2Fc&d"])
def test_project_path_reaches_the_server_as_one_encoded_segment(run, gitlab, catalogue, project):
    catalogue({"name": "uart", "repository": f"https://gitlab.test/{project}.git"})
    gitlab.project(project).files[("develop", "README.md")] = "found\n"
    out = run("info", "uart", "--readme").out
    assert readme_part(out) == README_OF.format(project) + "found\n---\n"
    [req] = gitlab.requests("file")
    encoded = urllib.parse.quote(project, safe="")
    assert req.path == f"/api/v4/projects/{encoded}/repository/files/README.md/raw?ref=develop"


@pytest.mark.parametrize("repository", [
    "", "uart.git", "https://", "https://gitlab.test", ":uart.git", "https://h/" + "p" * 512])
def test_unreadable_repository_url(run, gitlab, catalogue, repository):
    catalogue({"name": "uart", "repository": repository})
    r = run("info", "uart", "--readme")
    assert r.status == 0
    assert r.out.endswith(f"\n  (could not parse repository URL: {repository})\n")
    assert gitlab.requests() == []


def test_readme_without_a_server(run, uart, spy_curl):
    r = run("info", "uart", "--readme")
    assert (r.status, r.err) == (0, "")
    assert readme_part(r.out) == (README_OF.format("hdl/uart") +
                                  "  (FELK_GITLAB_URL is not set: no GitLab server to read the"
                                  " README from)\n---\n")
    assert spy_curl.calls == []
