// Files from the newest successful CI build of a repository on the GitLab server, through its
// REST API (v4): the newest successful pipeline of a branch, the successful job of a name in it,
// and one file of that job's artifacts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "gitlab_client.hpp"

// Downloads the artifact file of the first successful job named `job_name` in the newest
// successful pipeline of `branch` into the output path. The API host is always the configured
// GitLab server; only the project path is taken from the repository URL, and the token goes
// with the requests only when the repository lies on that server. Returns 0, or -1 after the
// lines that say why on standard error. The output path is left for the caller to remove.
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
