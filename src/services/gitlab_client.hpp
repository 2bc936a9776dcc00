// The GitLab server's REST API (v4) as felk uses it: the project path a repository URL names,
// the URLs of its requests, which token goes with them, and readers of its answers (outside
// input: any text may arrive).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct cJSON;

// The project path (group/sub/name) of a repository URL: after the first "/" that follows the
// host of scheme://host/path, else after the ":" of [user@]host:path; a ".git" ending is
// dropped unless it is the whole path. Returns 0, or -1 when the URL has no path or one of 512
// characters or more.
int felk_extract_gitlab_project(std::string_view repository_url, std::string& out);

// The project path as one segment of an API URL: every byte but letters, digits and "-._~"
// percent-encoded, so no "/", "?", "#" or "%" of the path changes the request.
std::string felk_gitlab_encode_project(std::string_view project);

// True when the repository lies on the GitLab server of the base URL (the same host, whatever
// the scheme and port: one server answers both SSH and HTTP).
bool gitlab_serves_repository(std::string_view base_url, std::string_view repository_url);

// "<base>/api/v4/projects/<encoded project path>".
std::string gitlab_project_api(std::string_view base_url, std::string_view project);

// The token of CI requests: GITLAB_TOKEN, else GITLAB_READONLY_ACCESS_TOKEN (each when set and
// not empty), else the fallback setting; empty when none.
std::string gitlab_ci_token();
// The token of README requests: GITLAB_TOKEN when set and not empty, else the fallback setting.
std::string gitlab_readme_token();

// The "id" of an answer object as the integer part of its number; nothing when it has none.
std::optional<long long> felk_gitlab_answer_id(const cJSON* object);
// The first job of a jobs answer with exactly that name and the status "success", or null.
const cJSON* felk_gitlab_successful_job(const cJSON* jobs, std::string_view job_name);

// An id read from an answer, or the lines that say why there is none.
struct gitlab_id {
  std::optional<long long> id;
  std::string error;
};

// The newest pipeline of a pipelines answer (a JSON array, newest first). The project (as the
// request named it) and the branch are shown in the message when there is none.
gitlab_id gitlab_newest_pipeline(const std::string& answer, std::string_view project,
                                 std::string_view branch);
// The first successful job of the name in a jobs answer of the pipeline.
gitlab_id gitlab_successful_job_id(const std::string& answer, std::string_view job_name,
                                   long long pipeline);
