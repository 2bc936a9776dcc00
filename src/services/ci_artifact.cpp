#include "ci_artifact.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "curl_run.hpp"
#include "felk.hpp"
#include "json_helpers.hpp"
#include "text.hpp"

namespace {

// GITLAB_TOKEN, else GITLAB_READONLY_ACCESS_TOKEN, else the fallback setting; empty when none.
std::string gitlab_token() {
  for (const char* variable : {"GITLAB_TOKEN", "GITLAB_READONLY_ACCESS_TOKEN"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return text<512>(value).str();
  }
  return text<512>(felk_setting_gitlab_readonly_fallback_token()).str();
}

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

// Asks for the project itself to tell why the pipelines request was refused, and says so.
void explain_refusal(const std::string& base, const std::string& encoded,
                     const std::vector<std::string>& headers) {
  std::string answer;
  curl_run(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/api/v4/projects/" + encoded},
      headers, &answer);
  answer = answer.substr(0, answer.find('\n')).substr(0, 15);
  const char* project = encoded.c_str();
  if (answer == "401" || answer == "403") {
    std::fprintf(stderr,
                 "felk: token rejected (HTTP %s) for project '%s'\n"
                 "  Check that GITLAB_TOKEN is valid and has 'api' scope.\n",
                 answer.c_str(), project);
  } else if (answer == "404") {
    std::fprintf(stderr,
                 "felk: project '%s' not found or token lacks access (HTTP 404)\n"
                 "  Check that GITLAB_TOKEN has 'api' scope and access to this project.\n",
                 project);
  } else if (!answer.empty()) {
    std::fprintf(stderr, "felk: GitLab API returned HTTP %s for project '%s'\n",
                 escape_controls(answer).c_str(), project);
  } else {
    std::fprintf(stderr, "felk: failed to query GitLab pipelines for '%s' (network error?)\n",
                 project);
  }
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

// Reads an answer that must be a JSON array; prints the parse message on failure.
json_ptr load_answer(const std::string& path, const char* parse_failure) {
  json_ptr answer = json_load(path);
  if (!answer) std::fprintf(stderr, "%s", parse_failure);
  return answer;
}

}  // namespace

std::optional<long long> felk_gitlab_answer_id(const cJSON* object) {
  const cJSON* id = cJSON_GetObjectItem(object, "id");
  if (!cJSON_IsNumber(id) || !std::isfinite(id->valuedouble)) return std::nullopt;
  const double value = std::trunc(id->valuedouble);
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<long long>(value);
}

const cJSON* felk_gitlab_successful_job(const cJSON* jobs, std::string_view job_name) {
  const cJSON* job = nullptr;
  cJSON_ArrayForEach(job, jobs) {
    const char* name = json_string_member(job, "name");
    const char* status = json_string_member(job, "status");
    if (name && status && job_name == name && std::string_view(status) == "success") return job;
  }
  return nullptr;
}

int felk_extract_gitlab_project(std::string_view url, std::string& out) {
  if (url.empty()) return -1;
  std::string_view path;
  const std::size_t scheme = url.find("://");
  const std::size_t at = url.find('@');
  if (scheme == std::string_view::npos && at != std::string_view::npos &&
      url.find(':', at + 1) != std::string_view::npos) {
    path = url.substr(url.find(':', at + 1) + 1);
  } else {
    if (scheme == std::string_view::npos) return -1;
    const std::size_t slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return -1;
    path = url.substr(slash + 1);
  }
  if (path.empty()) return -1;
  if (path.size() > 4 && path.ends_with(".git")) path.remove_suffix(4);
  out.assign(path.substr(0, 1023));
  return 0;
}

std::string felk_gitlab_encode_project(std::string_view project) {
  std::string encoded;
  for (const char c : project) {
    if (encoded.size() >= 1020) break;
    if (c == '/') {
      encoded += "%2F";
    } else {
      encoded += c;
    }
  }
  return encoded;
}

int felk_artifact_download(const std::string& repository_url, const std::string& job_name,
                           const std::string& branch, const std::string& artifact_path,
                           const std::string& output_path) {
  const std::string base = felk_setting_gitlab_base_url();
  if (base.empty()) {
    std::fprintf(stderr, "felk: no GitLab server configured (set FELK_GITLAB_URL)\n");
    return -1;
  }
  const auto headers = token_headers(gitlab_token());
  std::string project;
  if (felk_extract_gitlab_project(repository_url, project) != 0) {
    std::fprintf(stderr, "felk: could not extract GitLab project path from '%s'\n",
                 escape_controls(repository_url).c_str());
    return -1;
  }
  const std::string encoded = felk_gitlab_encode_project(project);
  const std::string shown = escape_controls(encoded);
  const std::string api = base + "/api/v4/projects/" + encoded;

  // The answers go to fresh files of their own, so two runs under one home never read each
  // other's; both are removed on every return.
  felk_temp_file pipelines_file, jobs_file;
  if (pipelines_file.create() != 0 || jobs_file.create() != 0) return -1;

  if (curl_run({"curl", "-s", "-S", "-f",
                api + "/pipelines?ref=" + branch + "&status=success&per_page=1", "-o",
                pipelines_file.path()},
               headers) != 0) {
    explain_refusal(base, encoded, headers);
    return -1;
  }
  long long pipeline_id = 0;
  {
    const json_ptr pipelines =
        load_answer(pipelines_file.path(), "felk: could not parse pipelines response\n");
    if (!pipelines) return -1;
    if (!cJSON_IsArray(pipelines.get()) || cJSON_GetArraySize(pipelines.get()) == 0) {
      std::fprintf(stderr, "felk: no successful pipelines found for '%s' ref '%s'\n", shown.c_str(),
                   escape_controls(branch).c_str());
      return -1;
    }
    const auto id = felk_gitlab_answer_id(cJSON_GetArrayItem(pipelines.get(), 0));
    if (!id) {
      std::fprintf(stderr, "felk: pipeline response missing 'id'\n");
      return -1;
    }
    pipeline_id = *id;
  }

  if (curl_run(
          {"curl", "-s", "-S", "-f", api + "/pipelines/" + std::to_string(pipeline_id) + "/jobs",
           "-o", jobs_file.path()},
          headers) != 0) {
    std::fprintf(stderr, "felk: failed to query GitLab jobs for pipeline %lld\n", pipeline_id);
    return -1;
  }
  const json_ptr jobs = load_answer(jobs_file.path(), "felk: could not parse jobs response\n");
  if (!jobs) return -1;
  if (!cJSON_IsArray(jobs.get())) {
    std::fprintf(stderr, "felk: unexpected jobs response format\n");
    return -1;
  }
  const cJSON* chosen = felk_gitlab_successful_job(jobs.get(), job_name);
  if (!chosen) {
    std::fprintf(stderr, "felk: no successful job named '%s' found in pipeline %lld\n",
                 escape_controls(job_name).c_str(), pipeline_id);
    return -1;
  }
  const auto job_id = felk_gitlab_answer_id(chosen);
  if (!job_id) {
    std::fprintf(stderr, "felk: job response missing 'id'\n");
    return -1;
  }

  const std::string artifact_url =
      api + "/jobs/" + std::to_string(*job_id) + "/artifacts/" + artifact_path;
  if (download_artifact_file(artifact_url, headers, output_path) != 0) {
    std::fprintf(stderr, "felk: failed to download artifact from job %lld\n", *job_id);
    return -1;
  }
  if (!non_empty_file(output_path)) {
    std::fprintf(stderr, "felk: artifact download produced empty or missing file\n");
    return -1;
  }
  return 0;
}

const felk_ci_job* felk_ci_job_for(std::span<const felk_ci_job> table, std::string_view platform) {
  for (const auto& row : table) {
    if (platform == row.platform) return &row;
  }
  return nullptr;
}
