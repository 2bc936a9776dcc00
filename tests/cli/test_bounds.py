"""Every wait has a bound: a server that accepts and never answers, a git that ignores
interrupts, a run killed outright and an answer too large to keep each end in a bounded time
and leave nothing running or locked behind."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest
from conftest import git, write_json
from test_fetch import manifest
from test_fetch_faults import start
from test_fetch_parallel import dot_entries, group_is_gone

STALL = "2"
# Far beyond the stall limit: a run that ends before it did not wait without a bound.
BOUND = 60


class SilentServer:
    """Accepts connections on 127.0.0.1 and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def silent_server(env):
    env["FELK_STALL_SECONDS"] = STALL
    server = SilentServer()
    yield server
    server.close()


def stall_line(url):
    return (f"felk: no data from '{url}' for {STALL} seconds; "
            "FELK_STALL_SECONDS sets how long felk waits\n")


# What each case asks the silent server for: (program, arguments, the URL the run names).
def fetch_by_git(workdir, env, server):
    url = f"{server}/lib.git"
    write_json(workdir / "felk.json", manifest("top", {"lib": url}))
    return "felk", ["fetch"], url


def tarball_download(workdir, env, server):
    url = f"{server}/lib.tar.gz"
    return "driver", ["tarball-fetch", url, "token", "0" * 64, workdir / "felk_deps/lib"], url


def artifact_list(workdir, env, server):
    env["NORVO_URL"] = server
    return "felk", ["artifact", "list"], f"{server}/api/artifacts"


@pytest.mark.parametrize("case", [fetch_by_git, tarball_download, artifact_list])
def test_a_server_that_never_answers_fails_naming_the_url_and_the_setting(
        run, driver, env, workdir, silent_server, case):
    program, args, url = case(workdir, env, silent_server.url)
    r = (run if program == "felk" else driver)(*args, timeout=BOUND)
    assert r.status != 0, r
    line = next((l for l in r.err.splitlines(True) if l.startswith("felk: no data from")), None)
    assert line is not None, r
    # The artifact list's URL ends in its query.
    assert line.startswith(f"felk: no data from '{url}") and line.endswith(
        f"' for {STALL} seconds; FELK_STALL_SECONDS sets how long felk waits\n"), line
    assert not (workdir / "felk_deps/lib").exists()


def test_an_index_on_a_server_that_never_answers_is_given_up(run, env, home, silent_server):
    url = f"{silent_server.url}/index.git"
    write_json(home / ".config/felk/sources.json",
               {"version": 1, "sources": [{"name": "far", "url": url}]})
    r = run("search", "uart", timeout=BOUND)
    assert stall_line(url) in r.err, r
    assert not (home / ".local/felk/indexes/far").exists()


class OversizedServer:
    """Answers every request with more than 64 MiB, with or without a Content-Length."""

    SIZE = (64 << 20) + 4096

    def __init__(self, with_length):
        self.with_length = with_length
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.sent = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn = self.sock.accept()[0]
            except OSError:
                return
            with conn:
                conn.recv(65536)
                head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                if self.with_length:
                    head += f"Content-Length: {self.SIZE}\r\n"
                chunk = b"[" + b" " * (1 << 20)
                try:
                    conn.sendall((head + "\r\n").encode())
                    while self.sent < self.SIZE:
                        conn.sendall(chunk)
                        self.sent += len(chunk)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("with_length", [True, False])
def test_an_answer_past_the_limit_is_refused(run, env, with_length):
    server = OversizedServer(with_length)
    try:
        env["NORVO_URL"] = server.url
        r = run("artifact", "list", timeout=BOUND)
    finally:
        server.close()
    assert r.status == 255, r
    assert (f"felk: the answer of '{server.url}/api/artifacts" in r.err
            and "' is larger than 64 MiB; felk refuses it\n" in r.err), r
    assert r.out == "felk: fetching artifact list...\n"


# A git that, asked to clone, notes that it began and then ignores every interrupt until it is
# killed; anything else goes to the real git. Cloning hangs only while the file "hang" exists.
STUBBORN_GIT = """#!/bin/sh
case " $* " in
  *" clone "*)
    if [ -e "{dir}/hang" ]; then
      echo started >> "{dir}/started"
      trap '' INT TERM HUP
      exec sleep 300
    fi;;
esac
exec {git} "$@"
"""


@pytest.fixture
def stubborn_git(tmp_path, env):
    bin_dir = tmp_path / "stubborn"
    bin_dir.mkdir()
    script = bin_dir / "git"
    script.write_text(STUBBORN_GIT.format(dir=bin_dir, git=shutil.which("git")))
    script.chmod(0o755)
    (bin_dir / "hang").touch()
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    return bin_dir


def clones_began(proc, stubborn, count):
    """Waits until `count` clones are hanging; fails when felk ends first or it takes too long."""
    deadline = time.monotonic() + BOUND
    started = stubborn / "started"
    while not (started.exists() and len(started.read_text().split()) >= count):
        assert proc.poll() is None, f"felk ended before the clones began: {proc.communicate()}"
        assert time.monotonic() < deadline, "the clones did not begin"
        time.sleep(0.01)


@pytest.fixture
def three_deps(make_repo, workdir):
    repos = [make_repo(f"r{i}") for i in range(3)]
    write_json(workdir / "felk.json", manifest("top", {f"r{i}": r.url for i, r in enumerate(repos)}))
    return workdir


@pytest.mark.parametrize("sig, to_group, times", [
    (signal.SIGINT, True, 1),    # Ctrl-C: felk, its workers and every git get it
    (signal.SIGINT, False, 2),   # again while felk waits for its workers to stop their git
    (signal.SIGTERM, False, 1),
    (signal.SIGHUP, False, 1),   # the terminal closed
])
def test_an_interrupt_ends_a_fetch_whose_git_ignores_it(
        felk_bin, env, three_deps, stubborn_git, sig, to_group, times):
    proc = start(felk_bin, env, three_deps, "fetch", "-j", "8")
    clones_began(proc, stubborn_git, 3)
    for _ in range(times):
        try:
            if to_group:
                os.killpg(proc.pid, sig)
            else:
                proc.send_signal(sig)
        except ProcessLookupError:
            break
        time.sleep(0.2)
    out, err = proc.communicate(timeout=BOUND)
    assert proc.returncode == -sig, (out, err)
    assert group_is_gone(proc.pid), "a process of felk's group is still running"
    assert dot_entries(three_deps) == [".lock"]
    assert not (three_deps / "felk.lock.json").exists()


def test_a_killed_fetch_leaves_nothing_running_and_the_next_fetch_does_not_wait(
        felk_bin, run, env, three_deps, stubborn_git):
    proc = start(felk_bin, env, three_deps, "fetch", "-j", "8")
    clones_began(proc, stubborn_git, 3)
    proc.kill()
    proc.communicate(timeout=BOUND)
    assert group_is_gone(proc.pid, within=BOUND), "a worker or git of the killed run is running"
    (stubborn_git / "hang").unlink()
    r = run("fetch", timeout=BOUND)
    assert r.status == 0, r
    assert "waiting" not in r.err
    assert [e["name"] for e in lock_entries(three_deps)] == ["r0", "r1", "r2"]


def lock_entries(workdir):
    return json.loads((workdir / "felk.lock.json").read_text())["dependencies"]


def test_a_waiting_run_says_when_the_holder_of_the_lock_has_ended(felk_bin, env, three_deps):
    """The lock is held by a process that outlived the run whose id the lock file names."""
    (three_deps / "felk_deps").mkdir()
    ended = subprocess.Popen(["true"])
    ended.wait()
    holder = subprocess.Popen(
        ["python3", "-c",
         "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'a+'); fcntl.flock(f, fcntl.LOCK_EX)\n"
         "f.seek(0); f.truncate(); f.write(sys.argv[2] + '\\n'); f.flush()\n"
         "print('held', flush=True); sys.stdin.read()",
         str(three_deps / "felk_deps/.lock"), str(ended.pid)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        proc = start(felk_bin, env, three_deps, "fetch")
        ready, _, _ = select.select([proc.stderr], [], [], BOUND)
        assert ready, "felk neither waited nor said so"
        first_line = proc.stderr.readline()
    finally:
        holder.communicate()
    proc.communicate(timeout=BOUND)
    assert proc.returncode == 0
    assert first_line == (f"felk: waiting for the lock of this project: felk (pid {ended.pid}) "
                          "that took it has ended, but a process it started still holds "
                          "'felk_deps/.lock'...\n")


@pytest.mark.parametrize("pinned", [False, True])
@pytest.mark.parametrize("relative", [True, False])
def test_a_local_path_is_cloned_one_commit_deep_without_advice(run, workdir, make_repo, relative,
                                                               pinned):
    repo = make_repo("lib", {"lib.vhd": "-- 1\n"})
    repo.tag("v1.0.0")
    tip = repo.commit({"lib.vhd": "-- 2\n"})
    repo.tag("v1.1.0")
    source = os.path.relpath(repo.path, workdir) if relative else str(repo.path)
    wanted = {"commit": tip} if pinned else {"version": "^1.0"}
    write_json(workdir / "felk.json", manifest("top", {"lib": {"source": source, **wanted}}))
    r = run("fetch")
    assert r.status == 0, r
    for noise in ["detached HEAD", "--depth is ignored", "advice"]:
        assert noise not in r.err
    lib = workdir / "felk_deps/lib"
    assert (lib / "lib.vhd").read_text() == "-- 2\n"
    assert git("-C", lib, "rev-parse", "--is-shallow-repository") == "true"
    assert [e["source"] for e in lock_entries(workdir)] == [source]
    # The origin is what git records for a clone of the path itself.
    origin = f"{workdir}/{source}" if relative else source
    assert git("-C", lib, "config", "remote.origin.url") == origin
