"""Tarball fetching with real tar.gz archives, a real HTTP server, tar and sha256sum."""

import hashlib
import os
import pathlib
import re

import pytest

TOKEN = "tarball-token"


def leftovers(home):
    d = pathlib.Path(home) / ".local/share/felk/felk_tmp"
    return sorted(os.listdir(d)) if d.exists() else []


def tree(root):
    root = pathlib.Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def served(tarball, http_server, tmp_path):
    """served(files, top=None) -> (url, sha256) of a tar.gz the server offers."""

    def _serve(files, top=None, name="pkg.tar.gz"):
        data = tarball(tmp_path / "archives" / name, files, top=top).read_bytes()
        http_server.routes[("GET", "/" + name)] = data
        return f"{http_server.url}/{name}", hashlib.sha256(data).hexdigest()

    return _serve


@pytest.mark.parametrize("case", ["lower", "upper"])
def test_single_top_folder_is_unpacked_without_that_level(driver, served, http_server, workdir,
                                                          home, case):
    url, digest = served({"src/a.vhd": "entity a is end;\n", "README": "uart\n"}, top="uart-1.2")
    expected = digest.upper() if case == "upper" else digest
    target = workdir / "felk_deps/uart"
    r = driver("tarball-fetch", url, TOKEN, expected, target)
    assert (r.status, r.err) == (0, "")
    assert tree(target) == ["README", "src", "src/a.vhd"]
    assert (target / "src/a.vhd").read_text() == "entity a is end;\n"
    assert http_server.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"
    assert leftovers(home) == []
    assert not (workdir / "felk_deps/uart.tmp_extract").exists()


def test_wrong_digest_leaves_nothing_behind(driver, served, workdir, home):
    url, digest = served({"a.vhd": "x\n"}, top="pkg")
    wrong = "0" * 64
    target = workdir / "felk_deps/pkg"
    r = driver("tarball-fetch", url, TOKEN, wrong, target)
    assert r.status == 1
    assert r.err == f"felk: SHA256 mismatch\n  expected: {wrong}\n  actual:   {digest}\n"
    assert leftovers(home) == []
    assert not target.exists()


def test_without_a_digest_nothing_is_computed(driver, env, served, workdir, restricted_path):
    # Without sha256sum on PATH any digest computation would fail.
    env["PATH"] = restricted_path(missing=("sha256sum",))
    url, _ = served({"a.vhd": "x\n"}, top="pkg")
    target = workdir / "dep"
    r = driver("tarball-fetch", url, TOKEN, "", target, env=env)
    assert (r.status, r.err) == (0, "")
    assert tree(target) == ["a.vhd"]


def test_http_error_fails_and_removes_the_download(driver, http_server, workdir, home):
    target = workdir / "dep"
    r = driver("tarball-fetch", http_server.url + "/missing.tar.gz", TOKEN, "", target)
    assert r.status == 1
    assert r.err.endswith("felk: download failed (curl returned 22)\n")
    assert leftovers(home) == []
    assert not target.exists()


def test_not_a_gzip_archive_fails_both_attempts(driver, http_server, workdir, home):
    http_server.routes[("GET", "/bad.tar.gz")] = b"this is not an archive\n" * 10
    target = workdir / "felk_deps/bad"
    r = driver("tarball-fetch", http_server.url + "/bad.tar.gz", TOKEN, "", target)
    assert r.status == 1
    m = re.search(r"^felk: tar extraction failed for '(.*)'\n\Z", r.err, re.M)
    assert m, r.err
    assert pathlib.Path(m.group(1)).parent == pathlib.Path(home) / ".local/share/felk/felk_tmp"
    assert not (workdir / "felk_deps/bad.tmp_extract").exists()
    assert target.is_dir()  # made before the first attempt, and left
    assert leftovers(home) == []


def test_second_attempt_replaces_a_target_the_first_could_not_fill(driver, tarball, workdir):
    # A directory left where the archive has a file makes the first attempt fail.
    archive = tarball(workdir / "a.tar.gz", {"f": "new\n", "g": "g\n"}, top="top")
    target = workdir / "felk_deps/dep"
    (target / "f").mkdir(parents=True)
    (target / "f/old").write_text("old\n")
    r = driver("tarball-extract", archive, target)
    assert r.status == 0, r
    assert tree(target) == ["f", "g"]
    assert (target / "f").read_text() == "new\n"
    assert not (workdir / "felk_deps/dep.tmp_extract").exists()


def test_second_attempt_keeps_only_the_first_top_level_entry(driver, tarball, workdir):
    archive = tarball(workdir / "a.tar.gz", {"x/f": "x\n", "x/g/h": "h\n"})
    target = workdir / "dep"
    (target / "f").mkdir(parents=True)
    (target / "f/old").write_text("old\n")
    assert driver("tarball-extract", archive, target).status == 0
    assert tree(target) == ["f", "g", "g/h"]
    assert not (workdir / "dep.tmp_extract").exists()


def test_second_attempt_that_cannot_place_the_folder_fails(driver, tarball, workdir):
    # The target is a link to a directory that holds a conflicting folder: the first attempt
    # fails, and the unpacked folder cannot take the link's place. That is a failure, not a
    # success with nothing placed.
    archive = tarball(workdir / "a.tar.gz", {"f": "new\n"}, top="top")
    real = workdir / "checkout"
    (real / "f").mkdir(parents=True)
    (real / "f/old").write_text("old\n")
    target = workdir / "dep"
    target.symlink_to(real)
    r = driver("tarball-extract", archive, target)
    assert (r.status, r.err.splitlines()[-1]) == (1, f"felk: tar extraction failed for '{archive}'")
    assert not (workdir / "dep.tmp_extract").exists()


def test_verify_compares_without_regard_to_case(driver, workdir):
    f = workdir / "file"
    f.write_bytes(b"abc")
    digest = hashlib.sha256(b"abc").hexdigest()
    assert driver("tarball-verify", f, digest.upper()).status == 0
    r = driver("tarball-verify", f, "ab" * 32)
    assert r.status == 1
    assert r.err == f"felk: SHA256 mismatch\n  expected: {'ab' * 32}\n  actual:   {digest}\n"
    assert f.exists()


def test_download_gives_a_temporary_file(driver, served, home):
    url, digest = served({"a": "a\n"}, top="t")
    r = driver("tarball-download", url, TOKEN)
    assert r.status == 0
    path = pathlib.Path(r.out.strip())
    assert path.parent == pathlib.Path(home) / ".local/share/felk/felk_tmp"
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


@pytest.mark.parametrize(
    "args,message",
    [
        (("tarball-download", "", TOKEN), "felk: tarball_download: no URL provided\n"),
        (("tarball-verify", "some-file", ""), "felk: tarball_verify: no SHA256 checksum provided\n"),
        (("tarball-extract", "", "dir"), "felk: tarball_extract: no tarball path provided\n"),
        (("tarball-extract", "a.tar.gz", ""), "felk: tarball_extract: no target directory provided\n"),
        (("tarball-extract", "missing.tar.gz", "dir"),
         "felk: tarball_extract: 'missing.tar.gz' not found or not a file\n"),
        (("tarball-extract", ".", "dir"), "felk: tarball_extract: '.' not found or not a file\n"),
    ],
)
def test_missing_inputs_are_refused(driver, workdir, args, message):
    r = driver(*args)
    assert (r.status, r.err) == (1, message)
    assert not (workdir / "dir").exists()
