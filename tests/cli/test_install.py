"""Installation into a prefix and the Debian package: the installed or unpacked felk runs, finds
its starter index, and its manual page renders.

The build directory comes from FELK_BUILD_DIR (else the directory of FELK_BIN). The package is
FELK_DEB when given (scripts/package passes the release package it built), else one made here
with cpack from the build directory.
"""

import os
import pathlib
import re
import subprocess

import pytest
from conftest import _runner

SHARED_FILES = [
    "share/felk/index/index.json",
    "share/man/man1/felk.1",
    "share/bash-completion/completions/felk",
    "share/zsh/vendor-completions/_felk",
]


def check(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True,
                          **kwargs).stdout


@pytest.fixture(scope="module")
def build_dir():
    path = os.environ.get("FELK_BUILD_DIR") or os.path.dirname(os.environ.get("FELK_BIN", ""))
    path = pathlib.Path(path).resolve()
    assert (path / "CMakeCache.txt").is_file(), f"no CMake build directory at {path}"
    return path


@pytest.fixture(scope="module")
def version(build_dir):
    return check(os.environ.get("FELK_BIN") or build_dir / "felk", "--version").strip()


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    given = os.environ.get("FELK_DEB")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("package")
    cpack = os.environ.get("FELK_CPACK", "cpack")
    check(cpack, "-G", "DEB", "-B", out, cwd=build_dir)
    packages = list(out.glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


def assert_works_in_place(felk, env, workdir, version):
    """felk --version, and a search of the starter index beside it with a fresh HOME."""
    run = _runner([str(felk)], env, workdir)
    r = run("--version")
    assert (r.status, r.out) == (0, version + "\n")
    r = run("search", "open-logic", "--url")
    assert (r.status, r.err) == (0, ""), r
    assert "  open-logic  (index: official)  " in r.out
    assert "git clone https://github.com/open-logic/open-logic.git" in r.out


def test_install_into_a_prefix(build_dir, version, env, workdir, tmp_path):
    prefix = tmp_path / "prefix"
    check(os.environ.get("FELK_CMAKE", "cmake"), "--install", build_dir, "--prefix", prefix)
    assert os.access(prefix / "bin" / "felk", os.X_OK)
    for name in SHARED_FILES:
        assert (prefix / name).is_file(), name
    assert_works_in_place(prefix / "bin" / "felk", env, workdir, version)

    page = check("man", "-l", prefix / "share/man/man1/felk.1",
                 env={**env, "MANPAGER": "cat", "MANWIDTH": "80"})
    assert re.search(r"^NAME\n\s+felk - package manager for FPGA projects", page, re.M)
    assert f"felk {version}" in page
    for command in ["init", "add", "rm", "list", "fetch", "configure", "build", "info", "index",
                    "search", "install", "update", "self-update", "clone", "artifact"]:
        assert re.search(rf"^\s+{command} ", page, re.M), command


def test_debian_package(deb, version, env, workdir, tmp_path):
    arch = check("dpkg", "--print-architecture").strip()
    assert deb.name == f"felk_{version}_{arch}.deb"
    fields = {}
    for name in ["Package", "Version", "Architecture", "Maintainer", "Description", "Depends",
                 "Recommends"]:
        fields[name] = check("dpkg-deb", "--field", deb, name).strip()
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("felk", version, arch)
    assert re.fullmatch(r".+ <\S+@\S+>", fields["Maintainer"])
    assert fields["Description"].startswith("package manager for FPGA projects")
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    assert {"git", "curl", "tar", "coreutils", "libc6", "libcjson1"} <= depends
    assert "openssh-client" in fields["Recommends"]

    contents = check("dpkg-deb", "--contents", deb)
    listed = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
    for name in ["/usr/bin/felk", *("/usr/" + f for f in SHARED_FILES)]:
        assert name in listed, name

    scratch = tmp_path / "unpacked"
    check("dpkg-deb", "-x", deb, scratch)
    assert_works_in_place(scratch / "usr" / "bin" / "felk", env, workdir, version)
