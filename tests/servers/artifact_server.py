#!/usr/bin/env python3
"""A small artifact server for felk's tests and demo, in Python's standard library.

It keeps artifacts in a directory and answers felk's HTTP API:

    POST /api/artifact                                  multipart form: file, name, version,
                                                        platform, type, metadata
    GET  /api/artifact/<name>/<version>/<platform>      the artifact's bytes (platform may hold "/")
    GET  /api/artifact/<name>/latest/<platform>         the newest upload of that name and platform
    GET  /api/artifacts?name=&platform=&type=&limit=    {"artifacts": [...]}, newest first

With a token, every request must carry "Authorization: Bearer <token>" (else 401). An unknown
artifact is 404. It binds 127.0.0.1 on a free port unless told one.

By hand:  python3 tests/servers/artifact_server.py --dir /tmp/artifacts [--token T] [--port 8080]
It prints its URL on the first line of standard output, then serves until interrupted.
"""

import argparse
import http.server
import json
import pathlib
import re
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field

INDEX = "artifacts.json"


@dataclass
class Received:
    """One request as the server saw it; `fields` holds an upload's form fields in the order
    they arrived, each (name, filename or None, content bytes)."""

    method: str
    path: str
    headers: dict
    fields: list = field(default_factory=list)


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body, in order, as (name, filename, content)."""
    params = dict(
        p.strip().split("=", 1) for p in content_type.split(";")[1:] if "=" in p
    )
    boundary = params.get("boundary", "").strip('"')
    if not content_type.startswith("multipart/form-data") or not boundary:
        raise ValueError("not a multipart form")
    delimiter = b"--" + boundary.encode()
    fields = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        head, sep, content = chunk.partition(b"\r\n\r\n")
        if not sep or not content.endswith(b"\r\n"):
            raise ValueError("malformed part")
        disposition = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-disposition":
                disposition = _disposition_params(value)
        fields.append((disposition.get("name"), disposition.get("filename"), content[:-2]))
    return fields


_PARAM = re.compile(r';\s*([\w-]+)=("(?:[^"\\]|\\.)*"|[^;]*)')
# How a form encodes the three characters that cannot stand in a quoted parameter.
_FORM_ESCAPES = {"%22": '"', "%0D": "\r", "%0A": "\n"}


def _disposition_params(value):
    params = {}
    for key, v in _PARAM.findall(value):
        if len(v) >= 2 and v[0] == v[-1] == '"':
            v = re.sub(r"\\(.)", r"\1", v[1:-1])
        params[key.lower()] = re.sub("%22|%0D|%0A", lambda m: _FORM_ESCAPES[m.group()], v)
    return params


class ArtifactStore:
    """Artifacts as files in a directory, with an index of their records in upload order."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.lock = threading.Lock()
        index = self.dir / INDEX
        self.records = json.loads(index.read_text()) if index.exists() else []

    def add(self, content, **record):
        with self.lock:
            self.records = [r for r in self.records if _key(r) != _key(record)]
            serial = max((r["serial"] for r in self.records), default=0) + 1
            record.update(serial=serial, size=len(content), file=f"{serial}.bin")
            (self.dir / record["file"]).write_bytes(content)
            self.records.append(record)
            (self.dir / INDEX).write_text(json.dumps(self.records, indent=2) + "\n")
            return dict(record)

    def find(self, name, version, platform):
        with self.lock:
            matches = [r for r in self.records
                       if r["name"] == name and r["platform"] == platform
                       and version in ("latest", r["version"])]
        return matches[-1] if matches else None

    def content(self, record):
        return (self.dir / record["file"]).read_bytes()

    def query(self, name=None, platform=None, type=None, limit=0):
        with self.lock:
            found = [r for r in reversed(self.records)
                     if (name is None or r["name"] == name)
                     and (platform is None or r["platform"] == platform)
                     and (type is None or r["type"] == type)]
        return found[:limit] if limit > 0 else found


def _key(record):
    return (record["name"], record["version"], record["platform"])


def _public(record):
    return {k: record[k] for k in ("name", "version", "platform", "type", "size", "metadata")
            if k in record}


class ArtifactServer:
    """The server, running in a thread once started. `requests` logs every request received;
    `url` is its base URL; `token` may be changed while it runs."""

    def __init__(self, directory, token=None, port=0):
        self.store = ArtifactStore(directory)
        self.token = token
        self.requests = []
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), _handler(self))
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def uploads(self):
        return [r for r in self.requests if r.method == "POST"]


def _handler(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _reply(self, status, body, content_type="application/json"):
            if isinstance(body, (dict, list)):
                body = (json.dumps(body) + "\n").encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _begin(self):
            received = Received(self.command, self.path, dict(self.headers.items()))
            server.requests.append(received)
            if server.token and self.headers.get("Authorization") != f"Bearer {server.token}":
                self._reply(401, {"error": "unauthorized"})
                return None
            return received

        def do_GET(self):
            if not self._begin():
                return
            url = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(url.path)
            if path == "/api/artifacts":
                self._list(urllib.parse.parse_qs(url.query))
            elif path.startswith("/api/artifact/") and path.count("/") >= 5:
                name, version, platform = path[len("/api/artifact/"):].split("/", 2)
                record = server.store.find(name, version, platform)
                if record is None:
                    self._reply(404, {"error": "artifact not found"})
                else:
                    self._reply(200, server.store.content(record), "application/octet-stream")
            else:
                self._reply(404, {"error": "not found"})

        def _list(self, query):
            def one(key):
                return query[key][0] if key in query else None

            try:
                limit = int(one("limit") or 0)
            except ValueError:
                self._reply(400, {"error": "limit is not a number"})
                return
            found = server.store.query(one("name"), one("platform"), one("type"), limit)
            self._reply(200, {"artifacts": [_public(r) for r in found]})

        def do_POST(self):
            # The body is read first, so a refusal leaves the connection in order.
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            received = self._begin()
            if not received:
                return
            if urllib.parse.urlsplit(self.path).path != "/api/artifact":
                self._reply(404, {"error": "not found"})
                return
            try:
                received.fields = parse_multipart(self.headers.get("Content-Type", ""), body)
            except ValueError as e:
                self._reply(400, {"error": str(e)})
                return
            form = {name: (filename, content) for name, filename, content in received.fields}
            missing = [k for k in ("file", "name", "version", "platform") if k not in form]
            if missing:
                self._reply(400, {"error": "missing fields: " + ", ".join(missing)})
                return
            record = {k: form[k][1].decode() for k in ("name", "version", "platform")}
            record["type"] = form["type"][1].decode() if "type" in form else "artifact"
            if "metadata" in form:
                record["metadata"] = form["metadata"][1].decode()
            stored = server.store.add(form["file"][1], filename=form["file"][0], **record)
            self._reply(201, {"status": "stored", "artifact": _public(stored)})

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description="A small artifact server for felk.")
    parser.add_argument("--dir", required=True, help="directory that keeps the artifacts")
    parser.add_argument("--token", help="bearer token every request must carry")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: free)")
    args = parser.parse_args(argv)
    server = ArtifactServer(args.dir, args.token, args.port)
    print(server.url, flush=True)
    try:
        server.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.httpd.server_close()


if __name__ == "__main__":
    sys.exit(main())
