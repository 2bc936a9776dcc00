"""Fixtures and helpers shared by the tests of the felk command (tests/cli) and of its modules
through the test driver (tests/module).

Every test runs the built program in an isolated environment (its own HOME, no XDG_*, NORVO_*,
GITLAB_* or FELK_* variables, LC_ALL=C) against real programs: git repositories made here and
served through file:// URLs, tar.gz archives made here, and an HTTP server on 127.0.0.1.
"""

import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

sys.path.insert(0, str(ROOT / "tests" / "servers"))
from artifact_server import ArtifactServer  # noqa: E402
from stub_server import Reply, Request, TestServer  # noqa: E402,F401


def _binary():
    path = os.environ.get("FELK_BIN") or str(ROOT / "build" / "felk")
    return os.path.abspath(path)


CLEARED_PREFIXES = ("XDG_", "NORVO_", "GITLAB_", "FELK_", "GIT_")


@dataclass
class Result:
    status: int
    out: str
    err: str

    def __repr__(self):
        return f"Result(status={self.status}, out={self.out!r}, err={self.err!r})"


def _runner(program, env, workdir):
    """A callable running program with the test's environment and work directory; tests may
    replace its environment through the returned callable's .env."""

    def _run(*args, cwd=None, env=None, input=None, timeout=120):
        proc = subprocess.run(
            [*program, *[str(a) for a in args]],
            cwd=str(cwd or workdir),
            env=env if env is not None else _run.env,
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return Result(proc.returncode, proc.stdout, proc.stderr)

    _run.env = env
    return _run


def write_json(path, value):
    """Writes a JSON document as an indented file, making its directory."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, indent=2) + "\n")
    return path


@pytest.fixture
def felk_bin():
    path = _binary()
    assert os.access(path, os.X_OK), f"felk binary not built: {path}"
    return path


def driver_path(felk_bin):
    path = os.environ.get("FELK_TEST_DRIVER") or str(pathlib.Path(felk_bin).parent / "tests" / "felk_test_driver")
    return os.path.abspath(path)


@pytest.fixture
def driver(felk_bin, env, workdir):
    """driver(verb, *args, cwd=workdir, env=None) -> Result: runs the test driver, which calls
    library functions directly (see tests/driver/)."""
    path = driver_path(felk_bin)
    assert os.access(path, os.X_OK), f"test driver not built: {path}"

    return _runner([path], env, workdir)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def env(home):
    """The environment of the program under test; tests may change it before running."""
    e = {k: v for k, v in os.environ.items() if not k.startswith(CLEARED_PREFIXES)}
    e["HOME"] = str(home)
    e["LC_ALL"] = "C"
    e["GIT_CONFIG_NOSYSTEM"] = "1"
    e["GIT_AUTHOR_NAME"] = e["GIT_COMMITTER_NAME"] = "Felk Test"
    e["GIT_AUTHOR_EMAIL"] = e["GIT_COMMITTER_EMAIL"] = "test@felk.invalid"
    # Leak reports of the sanitizer build must not hide behind a passing status.
    e.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    return e


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def run(felk_bin, env, workdir):
    """run(*args, cwd=workdir, env=None, input=None) -> Result(status, out, err)."""
    return _runner([felk_bin], env, workdir)


def git(*args, cwd=None, env=None):
    """Runs git and returns its standard output without the final newline."""
    proc = subprocess.run(
        ["git", *[str(a) for a in args]],
        cwd=str(cwd) if cwd else None,
        env=env,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"git {' '.join(map(str, args))} failed: {proc.stderr}")
    return proc.stdout.rstrip("\n")


class GitRepo:
    """A real repository with a working tree; commit() writes files and records a commit."""

    def __init__(self, path, env, branch="main"):
        self.path = pathlib.Path(path)
        self.env = env
        self.path.mkdir(parents=True)
        git("init", "--quiet", "-b", branch, cwd=self.path, env=env)
        git("config", "uploadpack.allowAnySHA1InWant", "false", cwd=self.path, env=env)

    @property
    def url(self):
        return "file://" + str(self.path)

    def git(self, *args):
        return git(*args, cwd=self.path, env=self.env)

    def write(self, files):
        for name, content in files.items():
            target = self.path / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, (dict, list)):
                content = json.dumps(content, indent=2) + "\n"
            target.write_text(content)

    def commit(self, files=None, message="change"):
        self.write(files or {"README": f"{message}\n"})
        self.git("add", "-A")
        self.git("commit", "--quiet", "--allow-empty", "-m", message)
        return self.head()

    def head(self, ref="HEAD"):
        return self.git("rev-parse", ref)

    def tag(self, name, ref="HEAD"):
        self.git("tag", name, ref)

    def branch(self, name, checkout=True):
        self.git("checkout", "--quiet", "-b", name) if checkout else self.git("branch", name)

    def checkout(self, ref):
        self.git("checkout", "--quiet", ref)

    def allow_any_commit(self, allowed=True):
        """Whether the server side serves commits that no branch or tag points at."""
        self.git("config", "uploadpack.allowAnySHA1InWant", "true" if allowed else "false")


@pytest.fixture
def git_env(env):
    return env


@pytest.fixture
def make_repo(tmp_path, env):
    """make_repo(name, files={...}, branch="main") -> GitRepo with one commit of those files."""
    base = tmp_path / "repos"

    def _make(name, files=None, branch="main", message="initial"):
        repo = GitRepo(base / name, env, branch)
        repo.commit(files or {"README": f"{name}\n"}, message)
        return repo

    return _make


@pytest.fixture
def nested_submodules(make_repo, home):
    """outer -> 3rdParty/inner -> 3rdParty/deep by relative URLs; inner has moved on since outer
    recorded it, so its branch and the commit outer records differ. Returns the three repos."""
    # git refuses file:// submodules unless the user allows them: the test's own configuration.
    (home / ".gitconfig").write_text('[protocol "file"]\n\tallow = always\n')
    deep = make_repo("deep", {"deep.vhd": "-- deep\n"})
    inner = make_repo("inner", {"inner.vhd": "-- inner\n"})
    inner.git("submodule", "--quiet", "add", "../deep", "3rdParty/deep")
    inner.commit(message="with deep")
    outer = make_repo("outer", {"outer.vhd": "-- outer\n"})
    outer.git("submodule", "--quiet", "add", "../inner", "3rdParty/inner")
    outer.commit(message="with inner")
    inner.commit({"inner.vhd": "-- later\n"}, "later")
    inner.allow_any_commit()
    return {"outer": outer, "inner": inner, "deep": deep}


def make_tarball(path, files, top=None):
    """Writes a tar.gz at path holding files ({name: text or bytes}), under top/ when given."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tarfile.open(path, "w:gz") as tar:
        if top:
            info = tarfile.TarInfo(top)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for name, content in files.items():
            data = content.encode() if isinstance(content, str) else content
            info = tarfile.TarInfo(f"{top}/{name}" if top else name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return path


@pytest.fixture
def tarball():
    return make_tarball


@pytest.fixture
def http_server():
    server = TestServer()
    yield server
    server.close()


@pytest.fixture
def gitlab(http_server, env):
    """A GitLab API stand-in on the test's HTTP server that wants the token GITLAB_TEST_TOKEN
    (see gitlab_api.py). The program under test finds it through FELK_GITLAB_URL and sends the
    token from GITLAB_TOKEN; tests change or drop either in env."""
    from gitlab_api import GitLabApi

    env["FELK_GITLAB_URL"] = http_server.url
    env["GITLAB_TOKEN"] = GITLAB_TEST_TOKEN
    return GitLabApi(http_server, token=GITLAB_TEST_TOKEN)


GITLAB_TEST_TOKEN = "glpat-test-0123456789"


@pytest.fixture
def artifact_server(tmp_path):
    """An artifact server on 127.0.0.1 keeping its artifacts under tmp_path; set .token to make
    every request need it. .requests logs what it received (uploads with their form fields)."""
    server = ArtifactServer(tmp_path / "artifact-store").start()
    yield server
    server.close()


def write_wrapper(bin_dir, name, log_path, real=None):
    """A stand-in on PATH that logs its arguments one per line, then execs the real program
    (or exits 0 when there is none)."""
    bin_dir = pathlib.Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    script = bin_dir / name
    target = real if real is not None else shutil.which(name)
    tail = f'exec {target} "$@"\n' if target else "exit 0\n"
    script.write_text(
        "#!/bin/sh\n"
        f'for a in "$@"; do printf "%s\\n" "$a" >> "{log_path}"; done\n'
        f'printf -- "--\\n" >> "{log_path}"\n' + tail
    )
    script.chmod(0o755)
    return script


@pytest.fixture
def wrapper():
    return write_wrapper


SPY_CURL = """#!{python}
import json, os, sys
args = sys.argv[1:]
stdin = sys.stdin.buffer.read() if "@-" in args else None
with open({log!r}, "a") as f:
    f.write(json.dumps({{"args": args, "stdin": None if stdin is None else stdin.decode()}}) + "\\n")
if stdin is not None:
    r, w = os.pipe()
    os.write(w, stdin)
    os.close(w)
    os.dup2(r, 0)
os.execv({real!r}, [{real!r}, *args])
"""


class CurlSpy:
    """A curl on PATH that records each call (its arguments, and what it read on standard input
    for "-H @-") and then runs the real curl."""

    def __init__(self, bin_dir, log):
        bin_dir.mkdir(parents=True, exist_ok=True)
        self.bin_dir = bin_dir
        self.log = log
        script = bin_dir / "curl"
        script.write_text(SPY_CURL.format(python=shutil.which("python3"), log=str(log),
                                          real=shutil.which("curl")))
        script.chmod(0o755)

    @property
    def calls(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def assert_no_secret_in_arguments(self, *secrets):
        for call in self.calls:
            for secret in secrets:
                assert not any(secret in a for a in call["args"]), call


@pytest.fixture
def spy_curl(tmp_path, env):
    """Puts the recording curl first on the test's PATH; returns its CurlSpy."""
    spy = CurlSpy(tmp_path / "spy-bin", tmp_path / "curl-calls.jsonl")
    env["PATH"] = f"{spy.bin_dir}:{env['PATH']}"
    return spy


@pytest.fixture
def restricted_path(tmp_path):
    """restricted_path(missing=("git",)) -> a PATH value whose directory links every program
    of the system's PATH except the missing ones."""

    def _make(missing=()):
        bin_dir = tmp_path / "restricted-bin"
        if bin_dir.exists():
            shutil.rmtree(bin_dir)
        bin_dir.mkdir()
        for d in os.environ.get("PATH", "").split(":"):
            if not d or not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                if name in missing or (bin_dir / name).exists():
                    continue
                full = os.path.join(d, name)
                if os.path.isfile(full) and os.access(full, os.X_OK):
                    (bin_dir / name).symlink_to(full)
        return str(bin_dir)

    return _make


@pytest.fixture
def index_sources(env, home):
    """index_sources(("name", url), ...) -> path: writes sources.json in the configuration
    directory the program will use (XDG_CONFIG_HOME as set in env, else ~/.config)."""

    def _write(*sources):
        config = pathlib.Path(env.get("XDG_CONFIG_HOME") or home / ".config") / "felk"
        config.mkdir(parents=True, exist_ok=True)
        path = config / "sources.json"
        doc = {"version": 1, "sources": [{"name": n, "url": str(u)} for n, u in sources]}
        path.write_text(json.dumps(doc, indent="\t") + "\n")
        return path

    return _write


@pytest.fixture
def local_index(tmp_path):
    """local_index(name, libraries=[...], version=1, text=None) -> directory holding an
    index.json (the given text, else a document of that version and those entries)."""

    def _make(name, libraries=(), version=1, text=None):
        d = tmp_path / "indexes" / name
        d.mkdir(parents=True, exist_ok=True)
        if text is None:
            text = json.dumps({"version": version, "libraries": list(libraries)}, indent=2)
        (d / "index.json").write_text(text)
        return d

    return _make


NOBODY = 65534


class UserSpace:
    """A directory that an unprivileged user can read, holding a HOME of that user, for commands
    that install executables: the bin directory is then HOME/.local/bin, never the machine's
    /usr/local/bin. As root, programs run through setpriv as uid and gid 65534; otherwise as
    the current user, who is unprivileged already."""

    __test__ = False

    def __init__(self, env):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="felk-user-"))
        self.root.chmod(0o755)
        self.home = self.root / "home"
        self.home.mkdir()
        self.workdir = self.root / "work"
        self.workdir.mkdir()
        self.give(self.home)
        self.give(self.workdir)
        self.env = env
        env["HOME"] = str(self.home)

    @property
    def bin_dir(self):
        return self.home / ".local/bin"

    @property
    def tools_json(self):
        return self.home / ".local/share/felk/tools.json"

    def give(self, path):
        """Makes the path (and what it holds) belong to the unprivileged user."""
        if os.geteuid() != 0:
            return
        for p in [pathlib.Path(path), *pathlib.Path(path).rglob("*")]:
            os.lchown(p, NOBODY, NOBODY)

    def prefix(self):
        if os.geteuid() != 0:
            return []
        return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]

    def runner(self, program, workdir):
        return _runner([*self.prefix(), program], self.env, workdir)

    def sources(self, *sources):
        """Writes the user's sources.json with (name, url) pairs."""
        path = write_json(self.home / ".config/felk/sources.json",
                          {"version": 1, "sources": [{"name": n, "url": str(u)} for n, u in sources]})
        self.give(self.home / ".config")
        return path

    def config(self, url, token):
        """Writes the user's config.json naming the artifact server."""
        write_json(self.home / ".config/felk/config.json", {"norvo": {"url": url, "token": token}})
        self.give(self.home / ".config")

    def spy_curl(self):
        """A recording curl first on the program's PATH, where the unprivileged user can run it."""
        spy = CurlSpy(self.root / "spy-bin", self.root / "curl-calls.jsonl")
        spy.log.touch(mode=0o666)
        spy.log.chmod(0o666)
        self.env["PATH"] = f"{spy.bin_dir}:{self.env['PATH']}"
        return spy

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def user_space(env):
    space = UserSpace(env)
    yield space
    space.close()


@pytest.fixture
def run_user(user_space, felk_bin):
    """run_user(*args) runs felk as the unprivileged user of user_space, in a work directory of
    that user."""
    return user_space.runner(felk_bin, user_space.workdir)
