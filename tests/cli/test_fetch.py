"""`felk fetch`: the dependency tree into felk_deps/, recorded in felk.lock.json."""

import hashlib
import json
import os
import shutil

import pytest
from conftest import write_json


def manifest(name, deps=None, endpoints=None, **felk):
    section = dict(felk)
    if deps is not None:
        section["dependencies"] = deps
    if endpoints is not None:
        section["endpoints"] = endpoints
    return {"name": name, "felk": section}


def lock_entries(workdir):
    return {e["name"]: e for e in json.loads((workdir / "felk.lock.json").read_text())["dependencies"]}


def packages(workdir):
    """The package directories in felk_deps/ (felk's own dot-named files left out)."""
    return {n for n in os.listdir(workdir / "felk_deps") if not n.startswith(".")}


@pytest.fixture
def project(workdir):
    def _write(deps, endpoints=None, file="felk.json"):
        write_json(workdir / file, manifest("top", deps, endpoints))
        return workdir

    return _write


def test_default_branch_branch_and_pinned_commit(run, project, make_repo, workdir):
    uart = make_repo("uart", {"uart.vhd": "-- v1\n"})
    first = uart.head()
    uart.commit({"uart.vhd": "-- v2\n"})
    spi = make_repo("spi", {"spi.vhd": "-- main\n"})
    spi.branch("dev")
    dev = spi.commit({"spi.vhd": "-- dev\n"})
    spi.checkout("main")
    uart.allow_any_commit()
    project({
        "uart": {"source": uart.url, "commit": first, "version": "^1.0"},
        "spi": {"source": spi.url, "branch": "dev"},
        "plain": make_repo("plain").url,
    })
    r = run("fetch")
    assert r.status == 0, r
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- v1\n"
    assert (workdir / "felk_deps/spi/spi.vhd").read_text() == "-- dev\n"
    assert (workdir / "felk_deps/plain/README").exists()
    assert f"felk: 'uart'...\nfelk:   fetching...\nfelk:   pinned at {first}\n" in r.out
    assert f"felk: 'spi'...\nfelk:   fetching...\nfelk:   commit {dev}\n" in r.out
    entries = json.loads((workdir / "felk.lock.json").read_text())["dependencies"]
    assert [e["name"] for e in entries] == ["uart", "spi", "plain"]
    assert entries[0] == {"name": "uart", "source": uart.url, "version": "^1.0", "commit": first}
    assert entries[1] == {"name": "spi", "source": spi.url, "branch": "dev", "commit": dev}


def test_deleted_dependency_comes_back_at_the_locked_commit(run, project, make_repo, workdir):
    uart = make_repo("uart", {"uart.vhd": "-- v1\n"})
    recorded = uart.head()
    uart.allow_any_commit()
    project({"uart": uart.url})
    assert run("fetch").status == 0
    uart.commit({"uart.vhd": "-- v2\n"})

    again = run("fetch")
    assert again.out == "felk: 'uart'...\nfelk:   already fetched\n"
    assert lock_entries(workdir)["uart"]["commit"] == recorded

    shutil.rmtree(workdir / "felk_deps/uart")
    r = run("fetch")
    assert r.status == 0, r
    assert f"felk:   pinned at {recorded}\n" in r.out
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- v1\n"
    assert lock_entries(workdir)["uart"]["commit"] == recorded


def test_sub_dependencies_land_flat_and_cycles_end(run, project, make_repo, workdir):
    a = make_repo("a")
    b = make_repo("b")
    fifo = make_repo("fifo", {"fifo.vhd": "--\n"})
    a.commit({"felk.json": manifest("a", {"b": b.url, "fifo": fifo.url})})
    b.commit({"pkg.json": manifest("b", {"a": a.url})})
    project({"a": a.url})
    r = run("fetch")
    assert r.status == 0, r
    for name in ["a", "b", "fifo"]:
        assert (workdir / "felk_deps" / name).is_dir(), name
    assert not (workdir / "felk_deps/a/felk_deps").exists()
    assert "felk:   'a' has 2 sub-dependencies\n" in r.out
    assert "felk:   'b' has 1 sub-dependencies\nfelk: 'a'...\nfelk:   already fetched\n" in r.out
    assert r.out.count("felk:   fetching...\n") == 3
    assert list(lock_entries(workdir)) == ["a", "b", "fifo"]


def test_standard_libraries_and_sourceless_dependencies_are_skipped(run, project, workdir):
    project({"ieee": "https://example.invalid/ieee.git", "std": {"source": "x"},
             "local": {"version": "1.0"}})
    r = run("fetch")
    assert r.status == 0
    assert r.out == (
        "felk: 'ieee'...\nfelk:   standard library, skipping\n"
        "felk: 'std'...\nfelk:   standard library, skipping\n"
        "felk: 'local'...\nfelk:   no source URL, skipping\n"
    )
    assert json.loads((workdir / "felk.lock.json").read_text()) == {"dependencies": []}


def test_present_directory_keeps_method_and_pin_but_drops_integrity(run, project, workdir):
    (workdir / "felk_deps/uart").mkdir(parents=True)
    (workdir / "felk_deps/never").mkdir(parents=True)
    write_json(workdir / "felk_deps/uart/felk.json", manifest("uart", {"never": "/nowhere"}))
    write_json(workdir / "felk.lock.json", {"dependencies": [
        {"name": "uart", "source": "file:///nowhere/uart.git", "version": "^1",
         "commit": "1.2.0.0", "method": "tarball", "integrity": "sha256-x"}]})
    project({"uart": {"source": "file:///nowhere/uart.git", "version": "^1"}})
    r = run("fetch")
    assert r.status == 0
    # The package in place is left alone, but its own dependencies are still visited.
    assert r.out == ("felk: 'uart'...\nfelk:   already fetched\n"
                     "felk:   'uart' has 1 sub-dependencies\n"
                     "felk: 'never'...\nfelk:   already fetched\n")
    assert lock_entries(workdir)["uart"] == {
        "name": "uart", "source": "file:///nowhere/uart.git", "version": "^1",
        "commit": "1.2.0.0", "method": "tarball"}


@pytest.mark.parametrize("args, fetched", [
    (["--context", "sim"], {"uart", "simsynth", "plain"}),
    (["--context", "sim", "--context", "lint"], {"uart", "simsynth", "plain", "lint"}),
    (["--context", " "], {"uart", "plain"}),
    (["--endpoint", "uart_only"], {"uart"}),
    (["--endpoint", "everything"], {"uart", "simsynth", "synth", "plain", "lint"}),
    (["uart"], {"uart"}),
])
def test_filters(run, project, make_repo, workdir, args, fetched):
    repo = make_repo("shared")
    project(
        {
            "uart": repo.url,
            "simsynth": {"source": repo.url, "context": "sim  synth"},
            "synth": {"source": repo.url, "context": "synth"},
            "plain": {"source": repo.url},
            "lint": {"source": repo.url, "context": ["lint"]},
        },
        endpoints=[{"name": "uart_only", "dependencies": ["uart"]}, {"name": "everything"}],
    )
    r = run("fetch", *args)
    assert r.status == 0, r
    assert packages(workdir) == fetched
    assert set(lock_entries(workdir)) == fetched


@pytest.mark.parametrize("args, message", [
    (["--endpoint", "nope"], "felk: endpoint 'nope' not found\n"),
    (["uartt"], "felk: no dependency named 'uartt'; did you mean 'uart'?\n"),
])
def test_unknown_endpoint_or_dependency_fails_before_anything(run, project, workdir, args, message):
    project({"uart": "y"})
    old_lock = '{"dependencies": [{"name": "uart", "commit": "abc"}]}'
    (workdir / "felk.lock.json").write_text(old_lock)
    r = run("fetch", *args)
    assert (r.status, r.err) == (255, message)
    assert not (workdir / "felk_deps").exists()
    assert (workdir / "felk.lock.json").read_text() == old_lock


def test_second_of_three_failing_keeps_the_old_lock(run, project, make_repo, workdir):
    good = make_repo("good")
    project({"first": good.url, "broken": "file:///nonexistent/repo.git", "third": good.url})
    old_lock = '{"dependencies": [{"name": "kept", "commit": "abc"}]}'
    (workdir / "felk.lock.json").write_text(old_lock)
    r = run("fetch")
    assert r.status == 255
    assert (workdir / "felk_deps/first").is_dir()
    assert not (workdir / "felk_deps/broken").exists()
    assert not (workdir / "felk_deps/third").exists()
    assert "felk: 'third'" not in r.out
    assert (workdir / "felk.lock.json").read_text() == old_lock


def test_manifest_fallbacks(run, make_repo, workdir):
    write_json(workdir / "lib.json", {"library": "lib", "dependencies": [
        {"library": "dep", "source": make_repo("dep").url}]})
    r = run("fetch")
    assert r.status == 0, r
    assert r.err == "felk: cannot load 'felk.json'\nfelk: cannot load 'pkg.json'\n"
    assert (workdir / "felk_deps/dep").is_dir()


def test_no_manifest_at_all(run, workdir):
    r = run("fetch")
    assert r.status == 255
    assert r.err.endswith("felk: no felk.json, pkg.json or lib.json found\n")


@pytest.mark.parametrize("deps, shown", [
    ({"../escape": "REPO"}, "../escape"),
    ({"a/b": "REPO"}, "a/b"),
    ({"..": "REPO"}, ".."),
    ({"": "REPO"}, "''"),
    ({"ok": {"source": "REPO", "target_dir": "/tmp/felk-escape"}}, "/tmp/felk-escape"),
    ({"ok": {"source": "REPO", "target_dir": "felk_deps/../../escape"}}, "felk_deps/../../escape"),
])
def test_fetched_manifest_cannot_write_outside_the_project(run, project, make_repo, workdir,
                                                           tmp_path, deps, shown):
    target = make_repo("target")
    evil = make_repo("evil")
    deps = {k: (target.url if v == "REPO" else dict(v, source=target.url)) for k, v in deps.items()}
    evil.commit({"felk.json": manifest("evil", deps)})
    project({"evil": evil.url})
    (workdir / "felk.lock.json").write_text("{}\n")
    r = run("fetch")
    assert r.status == 255
    assert shown.strip("'") in r.err and "evil" in r.err
    assert not os.path.exists("/tmp/felk-escape")
    assert not (tmp_path / "escape").exists()
    assert not (workdir / "escape").exists()
    assert packages(workdir) == {"evil"}
    assert (workdir / "felk.lock.json").read_text() == "{}\n"


def test_project_manifest_may_name_any_target_dir(run, project, make_repo, workdir):
    repo = make_repo("vendored")
    project({"vendored": {"source": repo.url, "target_dir": "../outside/vendored"}})
    (workdir.parent / "outside").mkdir()
    assert run("fetch").status == 0
    assert (workdir.parent / "outside/vendored/README").exists()


# --- tarballs through the indexes and the artifact server -------------------------------------

@pytest.fixture
def artifact_server(http_server, env, tarball, tmp_path, workdir):
    """An artifact server holding uart 1.2.0 as a tarball, an index naming it, and the user's
    configuration pointing at the server."""
    archive = tarball(tmp_path / "uart-1.2.0.tar.gz", {"uart.vhd": "-- from tarball\n"},
                      top="uart-1.2.0")
    data = archive.read_bytes()
    http_server.routes[("GET", "/uart-1.2.0.tar.gz")] = data
    digest = hashlib.sha256(data).hexdigest()

    def publish(sha256=digest, versions=("1.0.0", "1.2.0"), repository="unused"):
        index_dir = tmp_path / "idx"
        write_json(index_dir / "index.json", {"version": 1, "libraries": [{
            "name": "uart",
            "repository": repository,
            "versions": {v: {"commit": "c" + v, "tarball": {
                "url": f"{http_server.url}/uart-{v}.tar.gz", "sha256": sha256}}
                for v in versions},
        }]})
        write_json(tmp_path / "config" / "felk" / "sources.json",
                   {"version": 1, "sources": [{"name": "local", "url": str(index_dir)}]})

    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config" / "felk" / "config.json",
               {"norvo": {"url": http_server.url, "token": "s3cret-token"}})
    publish()
    http_server.publish = publish
    return http_server


def test_tarball_of_the_resolved_version(run, project, make_repo, workdir, artifact_server):
    repo = make_repo("uart")
    artifact_server.publish(repository=repo.url)
    project({"uart": {"source": repo.url, "version": "^1.0"}})
    r = run("fetch")
    assert r.status == 0, r
    assert "felk:   fetching uart v1.2.0 via tarball...\n" in r.out
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- from tarball\n"
    entry = lock_entries(workdir)["uart"]
    assert entry == {
        "name": "uart", "source": repo.url, "version": "^1.0", "method": "tarball",
        "resolved": "1.2.0", "tree": entry["tree"]}
    downloads = [q for q in artifact_server.requests if q.path == "/uart-1.2.0.tar.gz"]
    assert downloads and downloads[0].headers.get("Authorization") == "Bearer s3cret-token"
    assert "s3cret-token" not in r.out + r.err


def test_wrong_digest_falls_back_to_git(run, project, make_repo, workdir, artifact_server):
    repo = make_repo("uart", {"uart.vhd": "-- from git\n"})
    artifact_server.publish(sha256="0" * 64, repository=repo.url)
    project({"uart": {"source": repo.url}})
    r = run("fetch")
    assert r.status == 0, r
    assert "felk:   tarball fetch failed, falling back to git clone\n" in r.out
    assert "0" * 64 in r.err
    assert (workdir / "felk_deps/uart/uart.vhd").read_text() == "-- from git\n"
    assert lock_entries(workdir)["uart"]["commit"] == repo.head()
    assert "method" not in lock_entries(workdir)["uart"]


def test_requirement_no_version_meets_goes_to_git_quietly(run, project, make_repo, workdir,
                                                          artifact_server):
    repo = make_repo("uart")
    artifact_server.publish(repository=repo.url)
    project({"uart": {"source": repo.url, "version": "^9"}})
    r = run("fetch")
    assert r.status == 0, r
    assert "tarball" not in r.out
    assert lock_entries(workdir)["uart"]["commit"] == repo.head()
    assert not [q for q in artifact_server.requests if q.path.endswith(".tar.gz")]


def test_without_a_server_no_index_is_read(run, project, make_repo, workdir, env, tmp_path):
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config/felk/sources.json", {"version": 1, "sources": [
        {"name": "remote", "url": "file:///nonexistent/index.git"}]})
    repo = make_repo("uart")
    project({"uart": repo.url})
    r = run("fetch")
    assert r.status == 0
    assert "index" not in r.out + r.err
    assert not (tmp_path / "home" / ".local").exists()
