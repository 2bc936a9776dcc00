#include "ci_artifact.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include "curl_run.hpp"
#include "felk.hpp"
#include "text.hpp"

namespace {

// Success, or the lines that say why not.
struct felk_ci_result {
  bool ok = true;
  std::string error;
};

// The header goes to curl on its standard input; with no token there is none to send, and a
// public project answers without it.
std::vector<std::string> token_headers(const std::string& token) {
  if (token.empty()) return {};
  return {"PRIVATE-TOKEN: " + token};
}

bool non_empty_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

felk_ci_result failure(std::string lines) {
  return {false, std::move(lines)};
}

// Asks for the project itself to tell why the pipelines request was refused.
felk_ci_result explain_refusal(const std::string& api, const std::string& encoded,
                               const std::vector<std::string>& headers) {
  std::string answer;
  curl_run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", api}, headers, &answer);
  answer = answer.substr(0, answer.find('\n')).substr(0, 15);
  const std::string project = single_quoted(encoded);
  if (answer == "401" || answer == "403") {
    return failure("felk: token rejected (HTTP " + answer + ") for project " + project +
                   "\n  Check that GITLAB_TOKEN is valid and has 'api' scope.\n");
  }
  if (answer == "404") {
    return failure("felk: project " + project +
                   " not found or token lacks access (HTTP 404)\n"
                   "  Check that GITLAB_TOKEN has 'api' scope and access to this project.\n");
  }
  if (!answer.empty()) {
    return failure("felk: GitLab API returned HTTP " + escape_controls(answer) + " for project " +
                   project + "\n");
  }
  return failure("felk: failed to query GitLab pipelines for " + project + " (network error?)\n");
}

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// The artifact request carries the token, so it follows no redirect: curl would hand the
// PRIVATE-TOKEN header to whatever host a redirect names, and GitLab sends artifact requests on
// to object storage. A redirect is fetched by a second request without any token.
int download_artifact_file(const std::string& url, const std::vector<std::string>& headers,
                           const std::string& output_path) {
  std::string written;
  const int status = curl_run(
      {"curl", "-s", "-S", "-f", "-w", "%{http_code} %{redirect_url}", "-o", output_path, url},
      headers, &written);
  if (status != 0) return -1;
  const std::size_t space = written.find(' ');
  const std::string code = written.substr(0, space);
  if (code.empty() || code[0] != '3') return 0;
  const std::string location = space == std::string::npos ? "" : written.substr(space + 1);
  if (!is_http_url(location)) return -1;
  return curl_run({"curl", "-L", "-s", "-S", "-f", "-o", output_path, location}) == 0 ? 0 : -1;
}

felk_ci_result felk_ci_artifact_fetch(const std::string& repository_url,
                                      const std::string& job_name, const std::string& branch,
                                      const std::string& artifact_path,
                                      const std::string& output_path) {
  const std::string base = felk_setting_gitlab_base_url();
  if (base.empty()) return failure("felk: no GitLab server configured (set FELK_GITLAB_URL)\n");
  std::string project;
  if (felk_extract_gitlab_project(repository_url, project) != 0) {
    return failure("felk: could not extract GitLab project path from '" +
                   escape_controls(repository_url) + "'\n");
  }
  // The path is looked up on the configured server; a repository elsewhere may name a project
  // there that is not its own, so the token stays home.
  const auto headers = gitlab_serves_repository(base, repository_url)
                           ? token_headers(gitlab_ci_token())
                           : std::vector<std::string>{};
  const std::string encoded = felk_gitlab_encode_project(project);
  const std::string api = gitlab_project_api(base, project);

  std::string answer;
  if (curl_run({"curl", "-s", "-S", "-f",
                api + "/pipelines?ref=" + branch + "&status=success&per_page=1"},
               headers, &answer) != 0) {
    return explain_refusal(api, encoded, headers);
  }
  const gitlab_id pipeline = gitlab_newest_pipeline(answer, encoded, branch);
  if (!pipeline.id) return failure(pipeline.error);

  const std::string pipeline_id = std::to_string(*pipeline.id);
  if (curl_run({"curl", "-s", "-S", "-f", api + "/pipelines/" + pipeline_id + "/jobs"}, headers,
               &answer) != 0) {
    return failure("felk: failed to query GitLab jobs for pipeline " + pipeline_id + "\n");
  }
  const gitlab_id job = gitlab_successful_job_id(answer, job_name, *pipeline.id);
  if (!job.id) return failure(job.error);

  const std::string job_id = std::to_string(*job.id);
  const std::string artifact_url = api + "/jobs/" + job_id + "/artifacts/" + artifact_path;
  if (download_artifact_file(artifact_url, headers, output_path) != 0) {
    return failure("felk: failed to download artifact from job " + job_id + "\n");
  }
  if (!non_empty_file(output_path)) {
    return failure("felk: artifact download produced empty or missing file\n");
  }
  return {};
}

}  // namespace

int felk_artifact_download(const std::string& repository_url, const std::string& job_name,
                           const std::string& branch, const std::string& artifact_path,
                           const std::string& output_path) {
  const felk_ci_result result =
      felk_ci_artifact_fetch(repository_url, job_name, branch, artifact_path, output_path);
  if (result.ok) return 0;
  std::fputs(result.error.c_str(), stderr);
  return -1;
}

const felk_ci_job* felk_ci_job_for(std::span<const felk_ci_job> table, std::string_view platform) {
  for (const auto& row : table) {
    if (platform == row.platform) return &row;
  }
  return nullptr;
}
