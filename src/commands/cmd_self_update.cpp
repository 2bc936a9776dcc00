#include "cmd_self_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci_artifact.hpp"
#include "compat.hpp"
#include "config.hpp"
#include "download.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "semver.hpp"
#include "text.hpp"
#include "tool_install.hpp"

// Every other word is ignored ("update --felk" passes the word "felk").
const command_decl self_update_command{
    .words = "self-update",
    .usage = {"self-update [--check]"},
    .options = {{.names = {"--check"}, .help = "only tell whether a newer felk is available"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

namespace {

// The CI jobs that build felk itself, and where the executable lies in their artifacts.
constexpr felk_ci_job kSelfCiJobs[] = {
    {"linux-x86_64", "linux", "build/felk"},
    {"windows-x86_64", "windows", "build/felk.exe"},
    {"freebsd-amd64", "freebsd", "build/felk"},
};

struct self_update_run {
  bool check = false;
  std::string self;     // the running executable
  std::string current;  // its version
  std::string platform;
};

// Puts the downloaded file in place of the running executable and says how it went.
int replace_with(const self_update_run& run, felk_temp_file& download) {
  const int replaced = felk_self_replace(run.self, download.path());
  download.remove();
  if (replaced != 0) return kExitFailure;
  std::printf("felk: updated successfully\n");
  std::printf("felk: please restart to use the new version\n");
  return kExitSuccess;
}

void show_downloaded_version(const std::string& path) {
  std::string version;
  if (felk_tool_detect_version(path, version) == 0) {
    std::printf("felk: downloaded version: %s\n", escape_controls(version).c_str());
  }
}

int finish(const self_update_run& run, felk_temp_file& download) {
  show_downloaded_version(download.path());
  std::printf("felk: installing update...\n");
  return replace_with(run, download);
}

// The artifact server's latest build, whatever its version. Nothing when no server is
// configured or the download fails.
std::optional<int> from_artifact_server(const self_update_run& run) {
  felk_config_t config;
  if (felk_config_file_load(config) != 0 || !config.configured) return std::nullopt;
  const std::string url = config.url.str() + "/api/artifact/felk/latest/" + run.platform;
  if (run.check) {
    std::printf("felk: latest version available via norvo\n");
    std::printf("felk: use 'felk self-update' to update\n");
    return kExitSuccess;
  }
  std::printf("felk: downloading from norvo (%s)...\n", escape_controls(url).c_str());
  felk_temp_file download;
  if (download.create() != 0) return kExitFailure;
  if (felk_download_url_with_auth(url, config.token.str(), download.path()) != 0) {
    return std::nullopt;
  }
  chmod(download.path().c_str(), 0555);
  show_downloaded_version(download.path());
  return replace_with(run, download);
}

// The tool entry "felk" of the last index that lists one (the first such entry there).
const felk_lib_t* felk_tool_entry(const felk_index_state_t& state) {
  const felk_lib_t* chosen = nullptr;
  for (const auto& index : state.indexes) {
    for (const auto& lib : index.libs) {
      if (lib.name == "felk" && lib.type == "tool") {
        chosen = &lib;
        break;
      }
    }
  }
  return chosen;
}

// The newest version of the tool "felk" in the indexes, checked against its digest. Nothing
// when the indexes offer no usable build of it.
std::optional<int> from_indexes(const self_update_run& run) {
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) return std::nullopt;
  const felk_lib_t* lib = felk_tool_entry(state);
  if (!lib) return std::nullopt;
  std::string newest;
  if (felk_index_resolve_best_version(*lib, nullptr, 1, &newest, nullptr) != 0) {
    return std::nullopt;
  }
  const std::string shown_newest = escape_controls(newest);
  const std::string shown_current = escape_controls(run.current);
  if (semver_text_not_lower(run.current, newest)) {
    std::printf("felk: up to date (v%s)\n", shown_current.c_str());
    return kExitSuccess;
  }
  const felk_artifact_t* artifact = felk_index_find_artifact(*lib, newest, run.platform);
  if (!artifact || artifact->url.empty()) return std::nullopt;
  if (run.check) {
    std::printf("felk: update available: v%s -> v%s\n", shown_current.c_str(),
                shown_newest.c_str());
    std::printf("felk: use 'felk self-update' to update\n");
    return kExitSuccess;
  }
  std::printf("felk: updating v%s -> v%s\n", shown_current.c_str(), shown_newest.c_str());
  felk_temp_file download;
  if (download.create() != 0) return std::nullopt;
  std::printf("felk: downloading from %s\n", escape_controls(artifact->url).c_str());
  if (felk_download_artifact_url(artifact->url.str(), download.path()) != 0) return std::nullopt;
  if (!artifact->sha256.empty()) {
    std::printf("felk: verifying SHA256...\n");
    std::string digest;
    if (felk_sha256_file(download.path(), digest) != 0) return std::nullopt;
    if (strcasecmp(digest.c_str(), artifact->sha256.c_str()) != 0) {
      std::printf("felk: SHA256 mismatch, falling back\n");
      return std::nullopt;
    }
    std::printf("felk: SHA256 OK\n");
  }
  chmod(download.path().c_str(), 0555);
  felk_index_state_free(state);
  return finish(run, download);
}

int from_ci(const self_update_run& run) {
  const felk_ci_job* ci = felk_ci_job_for(kSelfCiJobs, run.platform);
  if (!ci) {
    std::printf("felk: error: no CI job mapping for platform '%s'\n", run.platform.c_str());
    return kExitFailure;
  }
  if (run.check) {
    std::printf("felk: updates available via GitLab CI\n");
    std::printf("felk: use 'felk self-update' to update\n");
    return kExitSuccess;
  }
  felk_temp_file download;
  if (download.create() != 0) return kExitFailure;
  std::printf("felk: resolving artifact via GitLab API...\n");
  const std::string repository = felk_setting_felk_repository_url();
  bool downloaded = false;
  if (repository.empty()) {
    std::printf("felk: no repository configured for felk (set FELK_REPOSITORY_URL)\n");
  } else {
    downloaded =
        felk_artifact_download(repository, ci->job, "develop", ci->path, download.path()) == 0;
  }
  if (!downloaded) {
    std::printf("felk: error: could not download from GitLab CI\n");
    std::printf("felk: check that GITLAB_TOKEN is set and has 'api' scope\n");
    return kExitFailure;
  }
  chmod(download.path().c_str(), 0555);
  return finish(run, download);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int felk_self_replace(const std::string& self, const std::string& replacement) {
  std::string path = text<1024>(self).str();
  bk_normalize_path(path);
  std::printf("felk: replacing %s\n", path.c_str());
  const std::string backup = directory_of(path) + "/felk.backup." + std::to_string(getpid());
  switch (felk_place_executable(replacement, path, backup)) {
    case felk_place_result::backup_failed:
      std::fprintf(stderr, "felk: failed to backup current binary\n");
      return -1;
    case felk_place_result::place_failed:
      std::fprintf(stderr, "felk: failed to install new binary\n");
      return -1;
    case felk_place_result::placed:
      break;
  }
  unlink(replacement.c_str());
  return 0;
}

int cmd_self_update(int argc, char** argv) {
  self_update_run run;
  const cli_table table{
      .options = {{.names = {"--check"}, .apply = cli_set(run.check)}},
  };
  if (const int status = cli_read(argc, argv, 1, self_update_command, table); status != 0) {
    return status;
  }

  if (felk_self_path(run.self) != 0) {
    std::printf("felk: error: could not determine current executable path\n");
    return kExitFailure;
  }
  if (felk_tool_detect_version(run.self, run.current) == 0) {
    std::printf("felk: current:  %s\n", escape_controls(run.current).c_str());
  } else {
    run.current = felk_version();
    std::printf("felk: current:  %s (from build)\n", run.current.c_str());
  }
  const felk_platform_t platform = felk_platform_detect();
  if (platform == felk_platform_t::unknown) {
    std::printf("felk: error: unknown platform\n");
    return kExitFailure;
  }
  run.platform = felk_platform_str(platform);

  if (const auto status = from_artifact_server(run)) return *status;
  if (const auto status = from_indexes(run)) return *status;
  return from_ci(run);
}
