"""`felk verify`: the packages in felk_deps/ against felk.lock.json, and the tags the lock and
the working copies carry. Real git repositories, a real tar.gz on a real HTTP server."""

import hashlib
import json
import os
import shutil

import pytest
from conftest import git, write_json


def lock_entry(workdir, name):
    entries = json.loads((workdir / "felk.lock.json").read_text())["dependencies"]
    return next(e for e in entries if e["name"] == name)


def snapshot(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            found[path] = open(path, "rb").read() if not os.path.islink(path) else b""
    return found


@pytest.fixture
def fetched(run, make_repo, workdir, http_server, tarball, tmp_path, env, local_index,
            index_sources):
    """A fetched project: 'uart' by its tag v1.0.0 (it ignores *.log), 'spi' at its default
    branch, 'ip' unpacked from an archive its index entry offers."""
    uart = make_repo("uart", {"uart.vhd": "-- 1.0\n", ".gitignore": "*.log\n"})
    uart.tag("v1.0.0")
    uart.commit({"uart.vhd": "-- next\n"})
    spi = make_repo("spi", {"spi.vhd": "-- spi\n"})
    ip = make_repo("ip", {"ip.vhd": "-- git\n"})
    data = tarball(tmp_path / "ip.tar.gz", {"ip.vhd": "-- archive\n", "doc/ip.md": "ip\n"},
                   top="ip-2.0.0").read_bytes()
    http_server.routes[("GET", "/ip.tar.gz")] = data
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    write_json(tmp_path / "config/felk/config.json", {"norvo": {"url": http_server.url,
                                                                "token": "t0ken"}})
    index_sources(("main", local_index("main", [{
        "name": "ip", "repository": ip.url, "versions": {"2.0.0": {"tarball": {
            "url": f"{http_server.url}/ip.tar.gz", "sha256": hashlib.sha256(data).hexdigest()}}}}])))
    write_json(workdir / "felk.json", {"name": "top", "felk": {"dependencies": {
        "uart": {"source": uart.url, "version": "^1.0"}, "spi": spi.url, "ip": ip.url}}})
    r = run("fetch")
    assert r.status == 0, r
    assert lock_entry(workdir, "ip")["method"] == "tarball"
    return uart


def test_a_clean_project_verifies_and_verify_writes_nothing(run, fetched, workdir):
    (workdir / "felk_deps/uart/build.log").write_text("ignored by the package's .gitignore\n")
    before = snapshot(workdir)
    r = run("verify")
    assert (r.status, r.out, r.err) == (0, "felk: 3 packages verified\n", "")
    assert snapshot(workdir) == before


@pytest.mark.parametrize("change,problem", [
    ("modified file", "felk: 'uart': felk_deps/uart has changes: uart.vhd (modified)\n"),
    ("untracked file", "felk: 'spi': felk_deps/spi has changes: extra.vhd (untracked)\n"),
    ("moved HEAD", "felk: 'spi': felk_deps/spi is at {head}, the lock records {locked}\n"),
    ("changed archive file", "felk: 'ip': the files in felk_deps/ip differ from the lock's tree\n"),
    ("added archive file", "felk: 'ip': the files in felk_deps/ip differ from the lock's tree\n"),
    ("archive file made executable",
     "felk: 'ip': the files in felk_deps/ip differ from the lock's tree\n"),
    ("missing package", "felk: 'spi': felk_deps/spi is missing\n"),
    # What a check of the files' recorded looks alone would miss.
    ("change staged, its tree written",
     "felk: 'spi': felk_deps/spi has changes: spi.vhd (modified)\n"),
    ("same size, times put back", "felk: 'spi': felk_deps/spi has changes: spi.vhd (modified)\n"),
    ("file made executable", "felk: 'spi': felk_deps/spi has changes: spi.vhd (modified)\n"),
    ("nested repository", "felk: 'spi': felk_deps/spi has changes: inner/ (untracked)\n"),
])
def test_verify_names_each_package_that_differs_from_the_lock(run, fetched, workdir, env, change,
                                                             problem):
    deps = workdir / "felk_deps"
    head = locked = None
    if change == "modified file":
        (deps / "uart/uart.vhd").write_text("-- edited\n")
    elif change == "untracked file":
        (deps / "spi/extra.vhd").write_text("-- new\n")
    elif change == "moved HEAD":
        locked = lock_entry(workdir, "spi")["commit"]
        git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "--quiet", "--allow-empty",
            "-m", "local", cwd=deps / "spi", env=env)
        head = git("rev-parse", "HEAD", cwd=deps / "spi", env=env)
    elif change == "changed archive file":
        (deps / "ip/doc/ip.md").write_text("IP\n")
    elif change == "added archive file":
        (deps / "ip/doc/more.md").write_text("more\n")
    elif change == "archive file made executable":
        os.chmod(deps / "ip/ip.vhd", 0o755)
    elif change == "missing package":
        shutil.rmtree(deps / "spi")
    elif change == "change staged, its tree written":
        (deps / "spi/spi.vhd").write_text("-- SPI\n")
        git("add", "spi.vhd", cwd=deps / "spi", env=env)
        git("write-tree", cwd=deps / "spi", env=env)
    elif change == "same size, times put back":
        before = os.stat(deps / "spi/spi.vhd")
        (deps / "spi/spi.vhd").write_text("-- SPI\n")
        os.utime(deps / "spi/spi.vhd", ns=(before.st_atime_ns, before.st_mtime_ns))
    elif change == "file made executable":
        os.chmod(deps / "spi/spi.vhd", 0o755)
    elif change == "nested repository":
        git("init", "--quiet", deps / "spi/inner", env=env)
    lock_before = (workdir / "felk.lock.json").read_text()
    r = run("verify")
    assert r.status == 255
    assert r.out == ""
    assert r.err == problem.format(head=head, locked=locked) + \
        "felk: 1 of 3 packages differ from the lock\n"
    assert (workdir / "felk.lock.json").read_text() == lock_before


def test_the_lock_and_the_working_copy_carry_the_tag_also_after_a_fetch_by_the_lock(
        run, fetched, workdir, env):
    assert lock_entry(workdir, "uart")["tag"] == "v1.0.0"
    assert "tag" not in lock_entry(workdir, "spi")
    for again in (False, True):
        if again:  # the lock now pins the commit: only that commit is fetched
            shutil.rmtree(workdir / "felk_deps/uart")
            r = run("fetch")
            assert r.status == 0, r
            assert f"felk:   pinned at {lock_entry(workdir, 'uart')['commit']}\n" in r.out
        assert git("describe", "--tags", cwd=workdir / "felk_deps/uart", env=env) == "v1.0.0"
        assert lock_entry(workdir, "uart")["tag"] == "v1.0.0"
        assert run("verify").status == 0
    members = list(lock_entry(workdir, "uart"))
    assert members == ["name", "source", "version", "commit", "tag"]
