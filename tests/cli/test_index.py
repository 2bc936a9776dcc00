"""Index sources, the index cache, `felk index` and `felk search`, and the catalogue listing."""

import fcntl
import json
import os
import shutil
import subprocess
import time

import pytest
from conftest import git

DEFAULT_URL = "file:///nonexistent/felk-default-index.git"


def lib(name, description="", **extra):
    return {"name": name, "description": description, **extra}


def sources_file(home):
    return home / ".config" / "felk" / "sources.json"


def age(path, seconds):
    """Sets a file's modification time the given number of seconds into the past."""
    when = time.time() - seconds
    os.utime(path, (when, when))


@pytest.fixture
def default_url(env):
    env["FELK_DEFAULT_INDEX_URL"] = DEFAULT_URL
    return DEFAULT_URL


# --- sources.json ---------------------------------------------------------------------------


def test_first_run_writes_the_default_source(run, home, default_url):
    r = run("index", "list")
    assert (r.status, r.out, r.err) == (0, f"Index sources:\n  official -> {default_url}\n", "")
    text = sources_file(home).read_text()
    assert text.startswith('{\n\t"version":\t1,\n\t"sources":\t[')
    assert text.endswith("}\n")
    doc = json.loads(text)
    assert doc == {"version": 1, "sources": [{"name": "official", "url": default_url}]}
    assert list(doc["sources"][0]) == ["name", "url"]


def test_xdg_config_home_holds_sources_json(run, env, tmp_path, home, default_url):
    env["XDG_CONFIG_HOME"] = str(tmp_path / "xdg")
    assert run("index", "add", "lab", "--url", "/srv/lab").status == 0
    doc = json.loads((tmp_path / "xdg" / "felk" / "sources.json").read_text())
    assert [s["name"] for s in doc["sources"]] == ["official", "lab"]
    assert not sources_file(home).exists()


def test_default_list_is_used_when_it_cannot_be_written(run, env, tmp_path, default_url):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("")
    env["XDG_CONFIG_HOME"] = str(blocker)
    r = run("index", "list")
    assert r.status == 0
    assert r.out == f"Index sources:\n  official -> {default_url}\n"
    assert r.err == (f"felk: cannot write '{blocker}/felk/sources.json'\n"
                     "felk: warning: could not create default sources.json\n")


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"version": 2, "sources": []}', "felk: unsupported sources.json version\n"),
        ('{"version": "1", "sources": []}', "felk: unsupported sources.json version\n"),
        ('{"sources": []}', "felk: unsupported sources.json version\n"),
        ('{"version": 1, "sources": {}}', "felk: missing 'sources' array in '{path}'\n"),
        ('{"version": 1}', "felk: missing 'sources' array in '{path}'\n"),
        ('{"version": 1,', "brask: JSON parse error in '{path}'\n"
                           "felk: {path}:1:15: unexpected end of text, expected a member name\n"
                           "felk: cannot parse '{path}'\n"),
    ],
)
def test_broken_sources_json_fails_and_is_kept(run, home, text, message):
    path = sources_file(home)
    path.parent.mkdir(parents=True)
    path.write_text(text)
    for args in (["index", "list"], ["search", "uart"]):
        r = run(*args)
        assert r.status == 255, args
        assert r.err.startswith(message.format(path=path)), args
        assert path.read_text() == text


def test_odd_source_elements(run, home):
    path = sources_file(home)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"version": 1, "sources": [
        "skipped", 7, {"name": "nourl"}, {"NAME": "upper", "Url": "/srv/idx", "name": "late"}]}))
    r = run("index", "list")
    assert (r.status, r.out) == (0, "Index sources:\n  nourl\n  upper -> /srv/idx\n")


# --- index add / remove / list ---------------------------------------------------------------


def test_index_usage_errors(run, default_url):
    r = run("index")
    assert (r.status, r.out) == (1, "")
    assert r.err == ("felk: usage:\n  index add <name> --url <git-url>\n"
                     "  index remove <name>\n  index list\n")
    cases = [
        (["add"], "felk: usage: index add <name> [--url <git-url>]\n"),
        (["remove"], "felk: usage: index remove <name>\n"),
        (["frobnicate"], "felk: unknown index subcommand 'frobnicate'\n"),
    ]
    for args, message in cases:
        r = run("index", *args)
        assert (r.status, r.out, r.err) == (1, "", message), args


def test_index_add_and_list(run, home, default_url):
    r = run("index", "add", "lab", "--url", "/srv/lab")
    assert (r.status, r.out, r.err) == (0, "felk: added index source 'lab' -> /srv/lab\n", "")
    r = run("index", "add", "hw", "--url", "a", "extra", "--url", "b")
    assert (r.status, r.out) == (0, "felk: added index source 'hw' -> b\n")
    r = run("index", "list")
    assert r.out == f"Index sources:\n  official -> {default_url}\n  lab -> /srv/lab\n  hw -> b\n"
    doc = json.loads(sources_file(home).read_text())
    assert doc["sources"][1] == {"name": "lab", "url": "/srv/lab"}


@pytest.mark.parametrize("args", [("lab",), ("lab", "--url"), ("lab", "--url", "")])
def test_index_add_without_a_url_is_a_usage_error(run, home, args):
    before = sources_file(home).read_text() if sources_file(home).exists() else None
    r = run("index", "add", *args)
    assert (r.status, r.out, r.err) == (1, "", "felk: usage: index add <name> --url <url>\n")
    after = sources_file(home).read_text() if sources_file(home).exists() else None
    assert "lab" not in (after or "")
    assert before is None or before == after


def test_index_add_refuses_an_existing_name(run, home, default_url):
    r = run("index", "add", "official", "--url", "x")
    assert (r.status, r.out, r.err) == (255, "", "felk: source 'official' already exists\n")
    long = "n" * 200
    assert run("index", "add", long, "--url", "/srv/n").status == 0
    r = run("index", "add", long + "different-tail", "--url", "/srv/n")
    assert (r.status, r.err) == (255, f"felk: source '{'n' * 127}' already exists\n")
    names = [s["name"] for s in json.loads(sources_file(home).read_text())["sources"]]
    assert names == ["official", "n" * 127]


@pytest.mark.parametrize("name", ["", ".", "..", "../escape", "a/b", "a\\b"])
def test_index_add_refuses_names_that_leave_the_cache(run, home, name, default_url):
    r = run("index", "add", name, "--url", "file:///srv/idx.git")
    assert (r.status, r.out, r.err) == (255, "", f"felk: unsafe index source name '{name}'\n")
    assert [s["name"] for s in json.loads(sources_file(home).read_text())["sources"]] == [
        "official"]


def test_local_sources_may_have_any_name(run, default_url):
    r = run("index", "add", "team/fpga", "--url", "/srv/idx")
    assert (r.status, r.out) == (0, "felk: added index source 'team/fpga' -> /srv/idx\n")


def test_index_remove_keeps_order_and_leaves_the_cache(run, home, index_sources):
    index_sources(("a", "/a"), ("b", "file:///b"), ("c", "/c"))
    clone = home / ".local" / "felk" / "indexes" / "b"
    clone.mkdir(parents=True)
    r = run("index", "remove", "b")
    assert (r.status, r.out, r.err) == (0, "felk: removed index source 'b'\n", "")
    assert run("index", "list").out == "Index sources:\n  a -> /a\n  c -> /c\n"
    assert clone.is_dir()
    r = run("index", "remove", "b")
    assert (r.status, r.out, r.err) == (255, "", "felk: source 'b' not found\n")
    r = run("index", "remove", "C")
    assert (r.status, r.out, r.err) == (255, "", "felk: source 'C' not found; did you mean 'c'?\n")


def test_empty_source_list(run, index_sources):
    index_sources()
    r = run("index", "list")
    assert r.out == ("No index sources configured.\n"
                     "  Use 'felk index add <name> --url <url>' to add one.\n")


# --- index cache: clone, pull and the one-hour rule --------------------------------------------


def index_doc(*libraries):
    return {"version": 1, "libraries": list(libraries)}


def test_remote_index_is_cloned_then_pulled_only_when_stale(run, home, make_repo, index_sources):
    upstream = make_repo("hw-index", {"index.json": index_doc(lib("uart", "old"))})
    index_sources(("hw", upstream.url))
    r = run("search", "uart")
    assert r.status == 0, r
    assert r.out == ("felk: fetching index 'hw'...\n"
                     "Searching for 'uart'...\n  uart  (index: hw)  old\n")
    clone = home / ".local" / "felk" / "indexes" / "hw"
    assert (clone / ".git").is_dir()
    assert git("-C", clone, "rev-parse", "--is-shallow-repository") == "true"

    upstream.commit({"index.json": index_doc(lib("uart", "new"))}, "update")
    fresh = run("search", "uart")
    assert fresh.out == "Searching for 'uart'...\n  uart  (index: hw)  old\n"
    age(clone / "index.json", 3000)
    assert "old" in run("search", "uart").out
    age(clone / "index.json", 3601)
    stale = run("search", "uart")
    assert (stale.status, stale.err) == (0, "")
    assert stale.out == "Searching for 'uart'...\n  uart  (index: hw)  new\n"


def test_failing_pull_warns_and_uses_the_cache(run, home, make_repo, index_sources, tmp_path):
    upstream = make_repo("hw-index", {"index.json": index_doc(lib("uart", "cached"))})
    index_sources(("hw", upstream.url))
    assert run("search", "uart").status == 0
    upstream.path.rename(tmp_path / "gone")
    age(home / ".local/felk/indexes/hw/index.json", 4000)
    r = run("search", "uart")
    assert r.status == 0
    assert r.out == "Searching for 'uart'...\n  uart  (index: hw)  cached\n"
    assert r.err.endswith("felk: warning: could not update index 'hw' (using cached version)\n")


def git_calls(log, verb):
    """The logged git calls (see the wrapper fixture) whose arguments hold that verb."""
    if not log.exists():
        return []
    calls = [c.split("\n") for c in log.read_text().split("\n--\n") if c]
    return [c for c in calls if verb in c]


# Stands in for git during a clone: git has made the directory and its repository when felk is
# killed, as an interrupted clone leaves them.
KILLED_CLONE = """#!/bin/sh
for last; do :; done
case " $* " in *" clone "*) mkdir -p "$last" && {git} init --quiet "$last" && kill -9 $PPID ;; esac
exit 1
"""


@pytest.mark.parametrize("leftover", ["killed clone", "cache directory without index.json"])
def test_interrupted_clone_is_cloned_again(run, home, make_repo, index_sources, env, tmp_path,
                                           leftover):
    upstream = make_repo("hw-index", {"index.json": index_doc(lib("uart", "ok"))})
    index_sources(("hw", upstream.url))
    cache = home / ".local/felk/indexes"
    if leftover == "killed clone":
        bin_dir = tmp_path / "killer-bin"
        bin_dir.mkdir()
        (bin_dir / "git").write_text(KILLED_CLONE.replace("{git}", shutil.which("git")))
        (bin_dir / "git").chmod(0o755)
        r = run("search", "uart", env={**env, "PATH": f"{bin_dir}:{env['PATH']}"})
        assert r.status == -9
    else:
        git("init", "--quiet", cache / "hw")
    for _ in range(2):
        r = run("search", "uart")
        assert (r.status, r.err) == (0, "")
        assert r.out.endswith("Searching for 'uart'...\n  uart  (index: hw)  ok\n")
    assert os.listdir(cache) == ["hw"]
    assert os.listdir(home / ".local/felk/index-updates") == ["hw.lock"]


def test_stale_index_is_pulled_once_an_hour(run, home, make_repo, index_sources, wrapper, env,
                                            tmp_path):
    upstream = make_repo("hw-index", {"index.json": index_doc(lib("uart", "same"))})
    index_sources(("hw", upstream.url))
    assert run("search", "uart").status == 0
    index_file = home / ".local/felk/indexes/hw/index.json"
    age(index_file, 4000)
    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
    for _ in range(3):
        r = run("search", "uart")
        assert (r.status, r.err) == (0, "")
        assert r.out == "Searching for 'uart'...\n  uart  (index: hw)  same\n"
    assert len(git_calls(log, "pull")) == 1
    assert time.time() - index_file.stat().st_mtime < 600


def test_runs_wait_for_the_index_lock_and_pull_once(felk_bin, home, make_repo, index_sources,
                                                    wrapper, env, tmp_path):
    upstream = make_repo("hw-index", {"index.json": index_doc(lib("uart", "old"))})
    index_sources(("hw", upstream.url))
    search = [felk_bin, "search", "uart"]
    assert subprocess.run(search, env=env, cwd=tmp_path, capture_output=True).returncode == 0
    age(home / ".local/felk/indexes/hw/index.json", 4000)
    upstream.commit({"index.json": index_doc(lib("uart", "new"))}, "update")
    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"

    with open(home / ".local/felk/index-updates/hw.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.seek(0)
        assert held.read() == ""  # the last holder left no process id behind
        held.write(f"{os.getpid()}\n")
        held.flush()
        runs = [subprocess.Popen(search, env=env, cwd=tmp_path, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(2)]
        for proc in runs:
            assert proc.stderr.readline() == (
                f"felk: waiting for another felk updating index 'hw' (pid {os.getpid()})...\n")
        assert not log.exists()
    for proc in runs:
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (0, "")
        assert out == "Searching for 'uart'...\n  uart  (index: hw)  new\n"
    assert len(git_calls(log, "pull")) == 1


def test_unreachable_and_incomplete_sources_are_skipped(run, home, make_repo, index_sources,
                                                        local_index, tmp_path):
    good = local_index("good", [lib("uart", "ok")])
    missing = tmp_path / "empty-dir"
    missing.mkdir()
    bad_url = "file://" + str(tmp_path / "no-such-repo")
    index_sources(("gone", bad_url), ("bare", str(missing)), ("good", str(good)))
    r = run("search", "uart")
    assert r.status == 0
    assert r.out == ("felk: fetching index 'gone'...\n"
                     "Searching for 'uart'...\n  uart  (index: good)  ok\n")
    assert f"felk: failed to clone index 'gone' from '{bad_url}'\n" in r.err
    assert r.err.endswith(
        "felk: warning: skipping index 'gone'\n"
        f"felk: index 'bare': no index.json at '{missing}'\n"
        "felk: warning: skipping index 'bare'\n")


def test_relative_local_source_is_read_in_place(run, workdir, index_sources):
    (workdir / "myindex").mkdir()
    (workdir / "myindex" / "index.json").write_text(json.dumps(index_doc(lib("pwm", "p"))))
    index_sources(("mine", "./myindex"))
    r = run("search", "pwm")
    assert r.out == "Searching for 'pwm'...\n  pwm  (index: mine)  p\n"


def test_unsafe_names_in_sources_json_are_refused(run, home, make_repo, index_sources,
                                                  local_index, wrapper, env, tmp_path):
    # Were the name used as a path, ".." would read (and pull) the directory above the cache.
    above = home / ".local" / "felk"
    above.mkdir(parents=True)
    (above / "index.json").write_text(json.dumps(index_doc(lib("uart", "outside"))))
    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
    index_sources(("..", "file:///srv/idx.git"), ("", "file:///srv/idx.git"),
                  ("ok", str(local_index("ok", [lib("uart", "inside")]))))
    for args in (["search", "uart"], ["index", "refresh"]):
        r = run(*args)
        assert r.status == 0, args
        assert ("felk: unsafe index source name '..'\nfelk: warning: skipping index '..'\n"
                "felk: unsafe index source name ''\nfelk: warning: skipping index ''\n") == r.err
    assert "outside" not in run("search", "uart").out
    assert not log.exists()


def test_refresh_pulls_existing_clones_only(run, home, make_repo, index_sources, local_index,
                                            wrapper, env, tmp_path):
    hw = make_repo("hw-index", {"index.json": index_doc(lib("uart"))})
    sw = make_repo("sw-index", {"index.json": index_doc(lib("crc"))})
    local = local_index("loc", [lib("pwm")])
    index_sources(("hw", hw.url), ("loc", str(local)))
    assert run("search", "uart").status == 0
    index_sources(("hw", hw.url), ("loc", str(local)), ("sw", sw.url))

    log = tmp_path / "git.log"
    wrapper(tmp_path / "bin", "git", log)
    env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
    r = run("index", "refresh")
    assert (r.status, r.err) == (0, "")
    assert r.out == "felk: fetching index 'sw'...\nfelk: indexes refreshed\n"
    cache = home / ".local" / "felk" / "indexes"
    # Both talk to a server: no advice, and the low-speed limits of the default stall limit.
    remote = ["-c", "advice.detachedHead=false", "-c", "http.lowSpeedLimit=1",
              "-c", "http.lowSpeedTime=120"]
    calls = [
        [*remote, "-C", str(cache / "hw"), "pull", "--ff-only", "--quiet"],
        [*remote, "clone", "--depth", "1", "--quiet", "--", sw.url,
         str(home / ".local/felk/index-updates/sw.clone")],
    ]
    # The log holds each call's arguments one per line, each call followed by a "--" line.
    assert log.read_text() == "".join("\n".join(c) + "\n--\n" for c in calls)
    assert (cache / "sw" / "index.json").is_file()


def test_refresh_fails_on_a_broken_sources_json(run, home):
    path = sources_file(home)
    path.parent.mkdir(parents=True)
    path.write_text('{"version": 3}')
    r = run("index", "refresh")
    assert (r.status, r.out, r.err) == (255, "", "felk: unsupported sources.json version\n")


# --- index.json parsing as the program shows it -----------------------------------------------


@pytest.mark.parametrize("version", [0, -1, '"1"', None])
def test_invalid_index_version_skips_that_index(run, index_sources, local_index, version):
    member = "" if version is None else f'"version": {version}, '
    bad = local_index("bad", text='{' + member + '"libraries": [{"name": "uart"}]}')
    good = local_index("good", [lib("uart", "g")])
    index_sources(("bad", str(bad)), ("good", str(good)))
    r = run("search", "uart")
    assert (r.status, r.out) == (0, "Searching for 'uart'...\n  uart  (index: good)  g\n")
    assert r.err == (f"felk: invalid index version in '{bad}/index.json'\n"
                     "felk: warning: could not load index 'bad'\n")


def test_unparsable_index_is_skipped(run, index_sources, local_index):
    bad = local_index("bad", text="{not json")
    index_sources(("bad", str(bad)))
    r = run("search", "uart")
    assert (r.status, r.out) == (0, "Searching for 'uart'...\nno libraries found matching 'uart'\n")
    path = f"{bad}/index.json"
    assert r.err == (f"brask: JSON parse error in '{path}'\n"
                     f"felk: {path}:1:2: unexpected 'n', expected a member name\n"
                     f"felk: cannot parse index 'bad' ({path})\n"
                     "felk: warning: could not load index 'bad'\n")


# --- search ------------------------------------------------------------------------------------


@pytest.fixture
def two_indexes(index_sources, local_index):
    hw = local_index("hw", [
        lib("uart", "Serial port", repository="https://git.example/uart.git"),
        lib("Uart", "capitalised"),
        lib("spi", "", repository="https://git.example/spi.git"),
    ])
    lab = local_index("lab", [lib("uart", "Lab fork"), lib("uart-lite", "not a match")])
    index_sources(("hw", str(hw)), ("lab", str(lab)))


def test_search_output(run, two_indexes):
    r = run("search", "uart")
    assert (r.status, r.err) == (0, "")
    assert r.out.splitlines() == [
        "Searching for 'uart'...",
        "  uart  (index: hw)  Serial port",
        "  uart  (index: lab)  Lab fork",
    ]
    assert run("search", "uart", "extra").out == r.out
    assert run("search", "uart", "--url", "extra").out.splitlines() == [
        "Searching for 'uart'...",
        "  uart  (index: hw)  Serial port",
        "    git clone https://git.example/uart.git",
        "  uart  (index: lab)  Lab fork",
    ]
    assert run("search", "spi", "--url").out == (
        "Searching for 'spi'...\n  spi  (index: hw)  \n    git clone https://git.example/spi.git\n")


@pytest.mark.parametrize("args, shown", [
    # Names that match without regard to letter case or contain the word, then descriptions.
    (["UART"], ["  similar: uart  (index: hw)  Serial port", "  similar: Uart  (index: hw)  capitalised",
                "  similar: uart  (index: lab)  Lab fork",
                "  similar: uart-lite  (index: lab)  not a match"]),
    (["lite"], ["  similar: uart-lite  (index: lab)  not a match"]),
    (["serial"], ["  similar: uart  (index: hw)  Serial port"]),
    (["PORT", "--url"], ["  similar: uart  (index: hw)  Serial port",
                         "    git clone https://git.example/uart.git"]),
    (["i2c"], []),
])
def test_search_without_an_exact_match_shows_similar_entries(run, two_indexes, args, shown):
    r = run("search", *args)
    assert (r.status, r.err) == (0, "")
    assert r.out.splitlines() == [f"Searching for '{args[0]}'...",
                                  f"no libraries found matching '{args[0]}'", *shown]


def test_search_usage(run):
    r = run("search")
    assert (r.status, r.out, r.err) == (1, "", "felk: usage: search <name> [--url]\n")


@pytest.mark.parametrize("copies, too_many", [(32, False), (33, True)])
def test_search_match_limit(run, index_sources, local_index, copies, too_many):
    first = local_index("a", [lib("x", f"a{i}") for i in range(copies - 1)])
    second = local_index("b", [lib("x", "b0")])
    index_sources(("a", str(first)), ("b", str(second)))
    r = run("search", "x")
    assert r.status == 0
    if too_many:
        assert r.out == "Searching for 'x'...\n"
        assert r.err == "felk: too many matches for 'x'\n"
    else:
        assert len(r.out.splitlines()) == 33 and r.out.endswith("  x  (index: b)  b0\n")
