// Files from the newest successful CI build of a repository on the GitLab server, through its
// REST API (v4): the newest successful pipeline of a branch, the successful job of a name in it,
// and one file of that job's artifacts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct cJSON;

// The project path (group/sub/name) of a repository URL: after the ":" of the SSH form
// user@host:path, else after the host of scheme://host/path; a ".git" ending is dropped unless it
// is the whole path. Returns 0, or -1 when the URL has no path.
int felk_extract_gitlab_project(std::string_view repository_url, std::string& out);

// The project path as the API names it: every "/" written as %2F.
std::string felk_gitlab_encode_project(std::string_view project);

// Readers of the API's answers (outside input: any text may arrive).
// The "id" of an answer object as the integer part of its number; nothing when it has none.
std::optional<long long> felk_gitlab_answer_id(const cJSON* object);
// The first job of a jobs answer with exactly that name and the status "success", or null.
const cJSON* felk_gitlab_successful_job(const cJSON* jobs, std::string_view job_name);

// Downloads the artifact file of the first successful job named `job_name` in the newest
// successful pipeline of `branch` into the output path. The API host is always the configured
// GitLab server; only the project path is taken from the repository URL. Returns 0, or -1 after
// one message. The output path is left for the caller to remove.
int felk_artifact_download(const std::string& repository_url, const std::string& job_name,
                           const std::string& branch, const std::string& artifact_path,
                           const std::string& output_path);

// The CI job that builds a program for a platform, and where the executable lies in its
// artifacts. Each program has its own table.
struct felk_ci_job {
  const char* platform;
  const char* job;
  const char* path;
};

// The row of the table for the platform string, or null.
const felk_ci_job* felk_ci_job_for(std::span<const felk_ci_job> table, std::string_view platform);
