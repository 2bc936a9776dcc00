"""A stand-in for the REST API (v4) of a GitLab server, served by the tests' HTTP server.

It knows projects by their path (group/sub/name; requests name them percent-encoded, "/" as
%2F), each with pipelines of branches, the jobs of each pipeline, the artifact files of each
job and repository files per branch:

    api = GitLabApi(http_server, token="glpat-x")
    tool = api.project("tools/mytool")
    tool.pipeline("develop", [job("linux", artifacts={"build/mytool": b"..."})])
    tool.files[("main", "README.md")] = "# mytool\\n"

Routes:
    GET /api/v4/projects/<project>
    GET /api/v4/projects/<project>/pipelines?ref=<branch>&status=success&per_page=1
    GET /api/v4/projects/<project>/pipelines/<id>/jobs
    GET /api/v4/projects/<project>/jobs/<id>/artifacts/<path>
    GET /api/v4/projects/<project>/repository/files/<encoded path>/raw?ref=<branch>

Access: with a token set, a request must carry "PRIVATE-TOKEN: <token>" or "Authorization:
Bearer <token>". A wrong token is answered 401; no token at all is answered 404 for a private
project (as GitLab hides private projects) and served for a public one. `answer[kind] = status`
makes every request of that kind ("project", "pipelines", "jobs", "artifact", "file") fail with
that status. With `redirect_artifacts` set, artifact requests are answered with a redirect to
/storage/... on the same server, as a GitLab server with object storage does.

Every API and storage request is logged in `log` as (kind, Request).
"""

import itertools
import json
import urllib.parse
from dataclasses import dataclass, field

from stub_server import Reply


def job(name, status="success", artifacts=None):
    """A job of a pipeline: its name, status and artifact files ({path: bytes or str})."""
    return GitLabJob(name, status, dict(artifacts or {}))


@dataclass
class GitLabJob:
    name: str
    status: str = "success"
    artifacts: dict = field(default_factory=dict)
    id: int = 0


@dataclass
class GitLabPipeline:
    id: int
    ref: str
    status: str
    jobs: list


class GitLabProject:
    def __init__(self, api, path, public):
        self.api = api
        self.path = path
        self.public = public
        self.pipelines = []  # oldest first
        self.files = {}  # (branch, file path) -> text or bytes

    @property
    def encoded(self):
        return self.path.replace("/", "%2F")

    def pipeline(self, ref="develop", jobs=(), status="success"):
        """Adds the newest pipeline of the branch; returns it (ids are unique per stand-in)."""
        for j in jobs:
            j.id = next(self.api._ids)
        p = GitLabPipeline(next(self.api._ids), ref, status, list(jobs))
        self.pipelines.append(p)
        return p


class GitLabApi:
    __test__ = False

    def __init__(self, server, token=None):
        self.server = server
        self.token = token
        self.projects = {}
        self.answer = {}
        self.redirect_artifacts = False
        self.log = []
        self._ids = itertools.count(1001)
        server.fallback = self._handle

    @property
    def url(self):
        return self.server.url

    def project(self, path, public=False):
        return self.projects.setdefault(path, GitLabProject(self, path, public))

    def requests(self, kind=None):
        return [req for k, req in self.log if kind is None or k == kind]

    # Request handling.

    def _handle(self, req):
        parsed = urllib.parse.urlsplit(req.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        if parsed.path.startswith("/storage/"):
            return self._storage(req, parsed.path)
        prefix = "/api/v4/projects/"
        if not parsed.path.startswith(prefix):
            return None
        encoded, _, rest = parsed.path[len(prefix):].partition("/")
        kind, route = self._route(rest.split("/") if rest else [])
        self.log.append((kind, req))
        if kind is None:
            return _json(404, {"error": "404 Not Found"})
        project = self.projects.get(urllib.parse.unquote(encoded))
        refused = self._access(req, project)
        if refused:
            return refused
        if kind in self.answer:
            return _json(self.answer[kind], {"message": f"{self.answer[kind]} on demand"})
        return route(project, query)

    def _route(self, parts):
        if not parts:
            return "project", lambda p, q: _json(200, {"id": 1, "path_with_namespace": p.path})
        if parts == ["pipelines"]:
            return "pipelines", self._pipelines
        if len(parts) == 3 and parts[0] == "pipelines" and parts[2] == "jobs":
            return "jobs", lambda p, q: self._jobs(p, parts[1])
        if len(parts) >= 4 and parts[0] == "jobs" and parts[2] == "artifacts":
            return "artifact", lambda p, q: self._artifact(p, parts[1], "/".join(parts[3:]))
        if len(parts) == 4 and parts[:2] == ["repository", "files"] and parts[3] == "raw":
            name = urllib.parse.unquote(parts[2])
            return "file", lambda p, q: self._file(p, q.get("ref", ""), name)
        return None, None

    def _access(self, req, project):
        given = _token_of(req.headers)
        if self.token is not None and given is not None and given != self.token:
            return _json(401, {"message": "401 Unauthorized"})
        if project is None or (given is None and not project.public):
            return _json(404, {"message": "404 Project Not Found"})
        return None

    def _pipelines(self, project, query):
        found = [
            p for p in reversed(project.pipelines)
            if p.ref == query.get("ref") and p.status == query.get("status", p.status)
        ]
        found = found[: int(query.get("per_page", 20))]
        return _json(200, [{"id": p.id, "ref": p.ref, "status": p.status} for p in found])

    def _jobs(self, project, pipeline_id):
        for p in project.pipelines:
            if str(p.id) == pipeline_id:
                return _json(200, [{"id": j.id, "name": j.name, "status": j.status}
                                   for j in p.jobs])
        return _json(404, {"message": "404 Not found"})

    def _find_artifact(self, project, job_id, path):
        for p in project.pipelines:
            for j in p.jobs:
                if str(j.id) == job_id and path in j.artifacts:
                    data = j.artifacts[path]
                    return data.encode() if isinstance(data, str) else data
        return None

    def _artifact(self, project, job_id, path):
        data = self._find_artifact(project, job_id, path)
        if data is None:
            return _json(404, {"message": "404 Not Found"})
        if self.redirect_artifacts:
            location = f"{self.url}/storage/{project.encoded}/{job_id}/{path}"
            return Reply(302, b"", {"Location": location})
        return Reply(200, data, {"Content-Type": "application/octet-stream"})

    def _storage(self, req, path):
        self.log.append(("storage", req))
        encoded, job_id, artifact = path[len("/storage/"):].split("/", 2)
        project = self.projects.get(urllib.parse.unquote(encoded))
        data = project and self._find_artifact(project, job_id, artifact)
        return Reply(200, data) if data is not None else Reply(404, b"no such object")

    def _file(self, project, ref, name):
        data = project.files.get((ref, name))
        if data is None:
            return _json(404, {"message": "404 File Not Found"})
        return Reply(200, data.encode() if isinstance(data, str) else data)


def _token_of(headers):
    lowered = {k.lower(): v for k, v in headers.items()}
    if "private-token" in lowered:
        return lowered["private-token"]
    auth = lowered.get("authorization")
    if auth is not None and auth.startswith("Bearer "):
        return auth[len("Bearer "):]
    return auth


def _json(status, value):
    return Reply(status, json.dumps(value).encode(), {"Content-Type": "application/json"})
