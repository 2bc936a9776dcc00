"""git's smart HTTP on 127.0.0.1: every request is answered by `git http-backend`, after a delay
that stands for a distant server's round trip.

As a module: `with GitHttpServer(root, delay) as server: server.url + "/<repo>"`.
As a program: `git_http_server.py <root> <delay seconds>` prints the base URL on one line and
serves until it is terminated.
"""

import contextlib
import http.server
import os
import subprocess
import sys
import threading
import time


def _handler(root, delay, server):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self._backend()

        def do_POST(self):
            self._backend()

        # The answer is counted until its last byte is ready, not until it is written: a client
        # that has read it may end, and the next one begin, before this thread runs again.
        def _backend(self):
            with server.counting():
                status, headers, payload = self._answer()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def _answer(self):
            time.sleep(delay)
            path, _, query = self.path.partition("?")
            server.log.append((self.command, path))
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GIT_PROJECT_ROOT": str(root),
                "GIT_HTTP_EXPORT_ALL": "1",
                "REQUEST_METHOD": self.command,
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_ADDR": self.client_address[0],
            }
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            out = subprocess.run(["git", "http-backend"], input=body, env=env,
                                 capture_output=True).stdout
            head, _, payload = out.partition(b"\r\n\r\n")
            status, headers = 200, []
            for line in head.split(b"\r\n"):
                name, _, value = line.decode("latin-1").partition(":")
                if name.lower() == "status":
                    status = int(value.split()[0])
                elif name:
                    headers.append((name, value.strip()))
            return status, headers, payload

    return Handler


class GitHttpServer:
    """Serves the repositories under root (each a directory with a .git, or a bare one)."""

    def __init__(self, root, delay=0.0):
        self.log = []
        self.most_at_once = 0  # the most requests that were being answered at the same time
        self._at_once = 0
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                       _handler(root, delay, self))
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @contextlib.contextmanager
    def counting(self):
        with self._lock:
            self._at_once += 1
            self.most_at_once = max(self.most_at_once, self._at_once)
        try:
            yield
        finally:
            with self._lock:
                self._at_once -= 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


if __name__ == "__main__":
    server = GitHttpServer(sys.argv[1], float(sys.argv[2]))
    print(server.url, flush=True)
    server._server.serve_forever()
