/*
 * Turns repository URLs into GitLab API requests and reads the JSON answers to them.
 * felk_extract_gitlab_project takes the project path out of an SSH-style or scheme URL, and
 * gitlab_project_api encodes it as one segment of a projects URL. gitlab_serves_repository
 * compares hosts only, in lower case. The answer readers parse the text themselves and return any
 * failure as message text inside gitlab_id rather than printing it, so the caller decides where it
 * goes.
 */
#include "gitlab_client.hpp"

#include <cjson/cJSON.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "felk.hpp"
#include "json_helpers.hpp"
#include "text.hpp"

namespace {

// Longer project paths are no repository's: GitLab's own limits are far below.
constexpr std::size_t kProjectPathLimit = 512;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an authority "[user@]host[:port]", brackets of an IPv6 address kept.
std::string_view host_of_authority(std::string_view authority) {
  // The last "@" ends the user part, so "git@host" gives "host" and a user name holding "@" still
  // leaves only the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    // Without a closing "]", find gives npos and npos + 1 wraps to 0, so an unclosed bracket
    // yields an empty host.
    return authority.substr(0, authority.find(']') + 1);
  }
  // Without a port, find gives npos and the whole authority is the host.
  return authority.substr(0, authority.find(':'));
}

// The first variable that is set and not empty wins; only when none is does the fallback setting
// apply, which may itself be empty.
std::string first_set(std::initializer_list<const char*> variables) {
  for (const char* variable : variables) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return felk_setting_gitlab_readonly_fallback_token();
}

json_ptr parse(const std::string& answer) {
  // The length is passed, so parsing stops at the answer's size; the json_ptr owns the parsed
  // tree, and a null one means the text was not JSON.
  return json_ptr(cJSON_ParseWithLength(answer.data(), answer.size()));
}

}  // namespace

int felk_extract_gitlab_project(std::string_view url, std::string& out) {
  std::string_view path;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return -1;
    path = url.substr(slash + 1);
  } else {
    // [user@]host:path; the host may not be empty.
    const std::size_t colon = url.find(':');
    // An empty host, as in ":group/name" or "user@:group/name", is refused so that the text is not
    // taken as a host:path URL.
    if (colon == std::string_view::npos || host_of_authority(url.substr(0, colon)).empty()) {
      return -1;
    }
    path = url.substr(colon + 1);
  }
  // The size test keeps ".git" when it is the whole path; "git@host:group/name.git" gives
  // "group/name".
  if (path.size() > 4 && path.ends_with(".git")) path.remove_suffix(4);
  // 511 characters pass, while 512 give -1, as does a URL ending in its host's "/".
  if (path.empty() || path.size() >= kProjectPathLimit) return -1;
  out.assign(path);
  return 0;
}

std::string felk_gitlab_encode_project(std::string_view project) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : project) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      // Each byte becomes two upper-case hex digits, high nibble first: "/" (0x2F) gives "%2F", so
      // "group/sub" becomes "group%2Fsub".
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

// The host a URL names, in lower case: of scheme://[user@]host[:port]/..., or of
// [user@]host:path. Empty when there is none.
static std::string gitlab_url_host(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    return lower(host_of_authority(rest.substr(0, rest.find_first_of("/?#"))));
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  return lower(host_of_authority(url.substr(0, colon)));
}

bool gitlab_serves_repository(std::string_view base_url, std::string_view repository_url) {
  const std::string server = gitlab_url_host(base_url);
  // An empty host never matches, so a base URL without one serves no repository.
  return !server.empty() && server == gitlab_url_host(repository_url);
}

std::string gitlab_project_api(std::string_view base_url, std::string_view project) {
  return std::string(base_url) + "/api/v4/projects/" + felk_gitlab_encode_project(project);
}

std::string gitlab_ci_token() {
  return first_set({"GITLAB_TOKEN", "GITLAB_READONLY_ACCESS_TOKEN"});
}

std::string gitlab_readme_token() {
  return first_set({"GITLAB_TOKEN"});
}

std::optional<long long> felk_gitlab_answer_id(const cJSON* object) {
  const cJSON* id = cJSON_GetObjectItem(object, "id");
  // A missing id, a non-number, NaN or infinity gives nothing.
  if (!cJSON_IsNumber(id) || !std::isfinite(id->valuedouble)) return std::nullopt;
  const double value = std::trunc(id->valuedouble);
  // The limits sit just below 2^63, so the cast never gets a value outside long long; larger ids
  // clamp to INT64_MAX or INT64_MIN.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<long long>(value);
}

const cJSON* felk_gitlab_successful_job(const cJSON* jobs, std::string_view job_name) {
  const cJSON* job = nullptr;
  cJSON_ArrayForEach(job, jobs) {
    const char* name = json_string_member(job, "name");
    const char* status = json_string_member(job, "status");
    // Names compare exactly, case included; jobs lacking a string name or status are passed over.
    if (name && status && job_name == name && std::string_view(status) == "success") return job;
  }
  return nullptr;
}

gitlab_id gitlab_newest_pipeline(const std::string& answer, std::string_view project,
                                 std::string_view branch) {
  const json_ptr pipelines = parse(answer);
  if (!pipelines) return {std::nullopt, "felk: could not parse pipelines response\n"};
  // A non-array and an empty array both mean there is no pipeline, and both get the same message.
  if (!cJSON_IsArray(pipelines.get()) || cJSON_GetArraySize(pipelines.get()) == 0) {
    return {std::nullopt, "felk: no successful pipelines found for '" + escape_controls(project) +
                              "' ref '" + escape_controls(branch) + "'\n"};
  }
  // Only the first element is read, so the newest-first order of the answer decides the pipeline.
  const auto id = felk_gitlab_answer_id(cJSON_GetArrayItem(pipelines.get(), 0));
  if (!id) return {std::nullopt, "felk: pipeline response missing 'id'\n"};
  return {id, ""};
}

gitlab_id gitlab_successful_job_id(const std::string& answer, std::string_view job_name,
                                   long long pipeline) {
  const json_ptr jobs = parse(answer);
  if (!jobs) return {std::nullopt, "felk: could not parse jobs response\n"};
  // A non-array is reported as a format fault, unlike an array that merely lacks the job.
  if (!cJSON_IsArray(jobs.get())) return {std::nullopt, "felk: unexpected jobs response format\n"};
  const cJSON* chosen = felk_gitlab_successful_job(jobs.get(), job_name);
  if (!chosen) {
    return {std::nullopt, "felk: no successful job named '" + escape_controls(job_name) +
                              "' found in pipeline " + std::to_string(pipeline) + "\n"};
  }
  const auto id = felk_gitlab_answer_id(chosen);
  if (!id) return {std::nullopt, "felk: job response missing 'id'\n"};
  return {id, ""};
}
