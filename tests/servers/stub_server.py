"""An HTTP server on 127.0.0.1 with a route table and a log of the requests it received: the
stand-in for GitLab's API and other servers in the tests."""

import http.server
import threading
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)


class TestServer:
    """An HTTP server on 127.0.0.1 with a route table and a log of what it received.

    routes[(method, path)] is a Reply, bytes/str (200 with that body), or a callable taking the
    Request and returning one of those. The path is matched without the query string first,
    then with it. A request no route matches goes to fallback (a callable like the routes' that
    may return None) when one is set; what is still unanswered gets 404.
    """

    __test__ = False

    def __init__(self):
        self.routes = {}
        self.fallback = None
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, dict(self.headers.items()), body)
                server.requests.append(req)
                reply = server._reply_for(req)
                self.send_response(reply.status)
                for k, v in reply.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(reply.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # A client that gives up between connecting and being accepted must not leave the
        # serving thread waiting in accept(), where shutting the server down would wait forever.
        self.httpd.socket.setblocking(False)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self.thread.start()

    def _reply_for(self, req):
        bare = req.path.split("?", 1)[0]
        route = self.routes.get((req.method, bare), self.routes.get((req.method, req.path)))
        if route is None and self.fallback is not None:
            route = self.fallback
        if callable(route):
            route = route(req)
        if route is None:
            return Reply(404, b"not found")
        if isinstance(route, str):
            route = route.encode()
        if isinstance(route, bytes):
            route = Reply(200, route)
        return route

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
