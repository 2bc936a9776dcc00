/*
 * Works out where a tool's file comes from, downloads it into a temporary file and checks its
 * digest. tool_source_request_for fills a request from the index artifact, the repository and the
 * CI table. tool_source_fetch then uses the index URL when the request has one, else tries the
 * artifact server and then a GitLab CI job in that order. Before each attempt the report callback
 * is called, and returning false skips that source. The file also asks the artifact server for a
 * tool's newest version, and picks felk's own entry from the index config.json trusts, listing
 * newer felk versions offered by the other indexes.
 */
#include "tool_source.hpp"

#include <cstdio>

#include "compat.hpp"
#include "config.hpp"
#include "download.hpp"
#include "json_helpers.hpp"
#include "semver.hpp"
#include "text.hpp"

// With no artifact the URL and digest stay empty, so tool_source_fetch skips the index URL and
// tries the artifact server and CI instead.
tool_source_request tool_source_request_for(const std::string& name, const std::string& platform,
                                            const felk_artifact_t* artifact,
                                            const std::string& repository,
                                            std::span<const felk_ci_job> ci_table) {
  tool_source_request request;
  request.name = name;
  request.platform = platform;
  if (artifact) {
    request.url = artifact->url.str();
    request.sha256 = artifact->sha256.str();
  }
  request.repository = repository;
  request.ci_job = felk_ci_job_for(ci_table, platform);
  if (request.ci_job) {
    request.ci_path = request.ci_job->path;
    // Only the first "%s" is replaced: a path "bin/%s.tar.gz" for the tool "x" becomes
    // "bin/x.tar.gz".
    if (const std::size_t at = request.ci_path.find("%s"); at != std::string::npos) {
      request.ci_path.replace(at, 2, name);
    }
  }
  return request;
}

int tool_download::create() {
  // The old guard is dropped and the old file removed before a new one is made, so a second create
  // leaves only the newest file behind.
  guard_.reset();
  file_.remove();
  // Signals wait until the new file is registered, so no interruption can leave it behind.
  interrupts_held held;
  if (file_.create() != 0) return -1;
  guard_.emplace(file_.path());
  return 0;
}

std::optional<tool_artifact_server> tool_source_artifact_server() {
  felk_config_t config;
  // A configuration that cannot be loaded, or one that is not configured, means there is no
  // artifact server.
  if (felk_config_file_load(config) != 0 || !config.configured) return std::nullopt;
  return tool_artifact_server{config.url.str(), config.token.str()};
}

namespace {

bool from_index_url(const tool_source_request& request, const tool_source_report& report,
                    const std::string& output) {
  // A false answer from the report callback skips this source before anything is downloaded.
  if (!report(tool_source_step::index_url, request.url)) return false;
  return felk_download_artifact_url(request.url, output) == 0;
}

bool from_artifact_server(const tool_source_request& request, const tool_source_report& report,
                          const std::string& output) {
  const auto server = tool_source_artifact_server();
  if (!server) return false;
  // The URL has the form "<server>/api/artifact/<name>/latest/<platform>", so this source always
  // fetches the newest artifact.
  const std::string url =
      server->url + "/api/artifact/" + request.name + "/latest/" + request.platform;
  if (!report(tool_source_step::artifact_server, url)) return false;
  return felk_download_url_with_auth(url, server->token, output) == 0;
}

bool from_gitlab_ci(const tool_source_request& request, const tool_source_report& report,
                    const std::string& output) {
  // Without a CI job for the platform this source is skipped; the branch is always "develop".
  if (!request.ci_job || !report(tool_source_step::gitlab_ci, request.repository)) return false;
  return felk_artifact_download(request.repository, request.ci_job->job, "develop", request.ci_path,
                                output) == 0;
}

tool_fetch_error check_digest(const tool_source_request& request, const tool_source_report& report,
                              const std::string& path, tool_fetch_result& result) {
  report(tool_source_step::verifying, path);
  // The expected digest is recorded first, so tool_fetch_digest_text can show both digests on a
  // mismatch.
  result.expected_digest = request.sha256;
  switch (felk_check_sha256(path, request.sha256, result.actual_digest)) {
    case felk_digest_check::not_computed:
      return tool_fetch_error::digest_not_computed;
    case felk_digest_check::mismatch:
      return tool_fetch_error::digest_mismatch;
    case felk_digest_check::match:
      break;
  }
  report(tool_source_step::verified, path);
  return tool_fetch_error::none;
}

}  // namespace

tool_fetch_result tool_source_fetch(const tool_source_request& request,
                                    const tool_source_report& report, tool_download& download) {
  tool_fetch_result result;
  if (download.create() != 0) {
    result.error = tool_fetch_error::no_temporary_file;
    return result;
  }
  const std::string& output = download.path();
  // When the index gives a URL and that download fails, the artifact server and CI are not tried.
  if (!request.url.empty()) {
    result.source = tool_source_step::index_url;
    if (!from_index_url(request, report, output)) result.error = tool_fetch_error::not_delivered;
  } else if (from_artifact_server(request, report, output)) {
    result.source = tool_source_step::artifact_server;
  } else if (from_gitlab_ci(request, report, output)) {
    result.source = tool_source_step::gitlab_ci;
  } else {
    result.error = tool_fetch_error::not_delivered;
  }
  // The digest is checked only for the index URL or artifact server sources, and only when the
  // request names one.
  if (result.error == tool_fetch_error::none && result.source != tool_source_step::gitlab_ci &&
      !request.sha256.empty()) {
    result.error = check_digest(request, report, output, result);
  }
  return result;
}

std::string tool_fetch_digest_text(const tool_fetch_result& result) {
  // Only the two digest errors have a message; any other result gives an empty text.
  switch (result.error) {
    case tool_fetch_error::digest_not_computed:
      return "felk: could not compute SHA256 of downloaded file\n";
    case tool_fetch_error::digest_mismatch:
      return "felk: SHA256 mismatch\n  expected: " + escape_controls(result.expected_digest) +
             "\n  actual:   " + escape_controls(result.actual_digest) + "\n";
    default:
      return {};
  }
}

std::optional<std::string> tool_source_server_latest_version(const tool_artifact_server& server,
                                                             const std::string& name,
                                                             const std::string& platform,
                                                             bool& failed) {
  // `failed` stays true until a list has been read. A null result with `failed` false means the
  // server answered but had no matching entry.
  failed = true;
  tool_download answer;
  if (answer.create() != 0) return std::nullopt;
  const std::string url =
      server.url + "/api/artifacts?name=" + name + "&platform=" + platform + "&limit=1";
  if (felk_download_url_with_auth(url, server.token, answer.path()) != 0) return std::nullopt;
  json_ptr root = json_load(answer.path());
  if (!root) return std::nullopt;
  // Both a bare array and an object holding an "artifacts" array are accepted.
  const cJSON* list =
      cJSON_IsArray(root.get()) ? root.get() : cJSON_GetObjectItem(root.get(), "artifacts");
  if (!cJSON_IsArray(list)) return std::nullopt;
  failed = false;
  // The server lists the newest first; entries of other names or platforms are not trusted to
  // be filtered away.
  for (const cJSON* item = list->child; item; item = item->next) {
    const char* item_name = json_string_member(item, "name");
    const char* item_platform = json_string_member(item, "platform");
    const char* version = json_string_member(item, "version");
    if (item_name && item_platform && version && name == item_name && platform == item_platform) {
      return std::string(version);
    }
  }
  return std::nullopt;
}

namespace {

// The index config.json names for felk's own updates, else the default source.
std::string trusted_felk_index() {
  // The configuration's own loader has reported a broken file already.
  std::string text;
  json_ptr config;
  if (bk_read_file(felk_config_file_path(), text)) config.reset(cJSON_Parse(text.c_str()));
  // The fallback applies when the file cannot be read or parsed, or when "felk_index" is missing
  // or not a string.
  const char* named = json_string_member(config.get(), "felk_index");
  // An empty name also falls back to "official".
  return named && *named ? named : "official";
}

// The first entry named "felk" whose type is "tool"; an entry named felk of another type is passed
// over.
const felk_lib_t* felk_entry_of(const felk_index_t& index) {
  for (const auto& lib : index.libs) {
    if (lib.name == "felk" && lib.type == "tool") return &lib;
  }
  return nullptr;
}

}  // namespace

// Only the trusted index supplies found.entry, and only its first felk entry counts. Every other
// index whose newest felk version is above `current` is listed in `ignored`: with current 1.2.0,
// an index offering 1.3.0 is listed, one offering 1.1.0 or 1.2.0 is not.
tool_source_felk_entry tool_source_trusted_felk(const felk_index_state_t& state,
                                                const std::string& current) {
  tool_source_felk_entry found;
  found.trusted_index = trusted_felk_index();
  for (const auto& index : state.indexes) {
    const felk_lib_t* entry = felk_entry_of(index);
    if (!entry) continue;
    if (index.source.name == found.trusted_index) {
      if (!found.entry) found.entry = entry;
      continue;
    }
    std::string newest;
    // Pre-releases count here, since allow_prerelease is set, and any requirement is accepted.
    if (felk_index_resolve_best_version(*entry, nullptr, 1, &newest, nullptr) == 0 &&
        !semver_text_not_lower(current, newest)) {
      found.ignored.emplace_back(index.source.name.str(), newest);
    }
  }
  return found;
}
