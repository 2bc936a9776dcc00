#include "cmd_update.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci_artifact.hpp"
#include "cmd_self_update.hpp"
#include "compat.hpp"
#include "config.hpp"
#include "dep_update.hpp"
#include "download.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "pkg_manifest.hpp"
#include "project_lock.hpp"
#include "project_paths.hpp"
#include "semver.hpp"
#include "text.hpp"
#include "tool_install.hpp"

namespace {

struct update_options {
  bool all = false;
  bool norvo = false;
  bool brask = false;
  bool felk = false;
  const char* tool = nullptr;  // the last name given
};

int usage() {
  std::fprintf(stderr, "Usage: felk update <tool>  or  felk update --all\n");
  std::fprintf(stderr, "       felk update --norvo\n");
  return kExitUsage;
}

// The CI jobs that build the artifact server's executable, and where it lies in their artifacts.
constexpr felk_ci_job kNorvoCiJobs[] = {
    {"linux-x86_64", "linux", "build/norvo"},         {"linux-aarch64", "linux-arm", "build/norvo"},
    {"windows-x86_64", "windows", "build/norvo.exe"}, {"freebsd-amd64", "freebsd", "build/norvo"},
    {"macos-x86_64", "macos", "build/norvo"},         {"macos-arm64", "macos-arm", "build/norvo"},
};

// Fills the file from the first source that delivers: the index URL with the artifact server's
// token (only when the URL is on that server), the server's latest build, the CI build (the
// platform string as the job, the tool name as the artifact path), the index URL without token.
bool download_update(const felk_lib_t& lib, const felk_artifact_t* artifact,
                     const std::string& platform, const std::string& output) {
  const std::string name = lib.name.str();
  const bool has_url = artifact && !artifact->url.empty();
  const std::string url = has_url ? artifact->url.str() : std::string();
  if (has_url) {
    if (const auto token = felk_server_token_for(url)) {
      std::printf("felk: downloading from %s\n", escape_controls(url).c_str());
      if (felk_download_url_with_auth(url, *token, output) == 0) return true;
    }
  }
  if (felk_norvo_try_download(name, platform, output) == 1) return true;
  std::printf("felk: downloading from GitLab CI...\n");
  if (felk_artifact_download(lib.repository.str(), platform, "develop", name, output) == 0) {
    return true;
  }
  if (has_url) {
    std::printf("felk: downloading from %s\n", escape_controls(url).c_str());
    if (felk_download_url(url, output) == 0) return true;
  }
  return false;
}

}  // namespace

int update_single_tool(felk_index_state_t& state, const char* name, const char* installed) {
  const std::string shown = escape_controls(name);
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(state, name, nullptr, matches) != 0 || matches.empty()) {
    std::fprintf(stderr, "felk: '%s' not found in any index\n", shown.c_str());
    return -1;
  }
  const felk_lib_t* lib = felk_index_first_of_type(matches, "tool");
  if (!lib) {
    std::fprintf(stderr, "felk: '%s' is not a tool in the index\n", shown.c_str());
    return -1;
  }
  std::string newest;
  if (felk_index_resolve_best_version(*lib, nullptr, 1, &newest, nullptr) != 0) {
    std::fprintf(stderr, "felk: no matching version found for '%s'\n", shown.c_str());
    return -1;
  }
  const std::string shown_newest = escape_controls(newest);
  const std::string installed_text = installed ? installed : "(unknown)";
  const std::string shown_installed = escape_controls(installed_text);
  if (installed && *installed && semver_text_not_lower(installed, newest)) {
    std::printf("felk: %s is up-to-date (v%s)\n", shown.c_str(), shown_installed.c_str());
    return 0;
  }
  std::printf("felk: updating %s v%s -> v%s\n", shown.c_str(), shown_installed.c_str(),
              shown_newest.c_str());
  const felk_platform_t platform_code = felk_platform_detect();
  if (platform_code == felk_platform_t::unknown) {
    std::fprintf(stderr, "felk: unknown platform\n");
    return -1;
  }
  const std::string platform = felk_platform_str(platform_code);
  const felk_artifact_t* artifact = felk_index_find_artifact(*lib, newest, platform);

  felk_temp_file download;
  if (download.create() != 0) return -1;
  if (!download_update(*lib, artifact, platform, download.path())) {
    std::fprintf(stderr, "felk: could not download %s v%s\n", shown.c_str(), shown_newest.c_str());
    return -1;
  }
  if (artifact && !artifact->url.empty() && !artifact->sha256.empty() &&
      felk_verify_sha256(download.path(), artifact->sha256.str(),
                         "felk: could not compute SHA256\n") != 0) {
    return -1;
  }
  if (felk_tool_install(download.path(), name, newest) != 0) return -1;
  std::printf("felk: updated %s to v%s\n", shown.c_str(), shown_newest.c_str());
  return 0;
}

namespace {

int update_all(felk_index_state_t& state) {
  std::vector<felk_tool_entry_t> tools;
  felk_tool_load_state(tools);
  if (tools.empty()) {
    std::printf("felk: no tools installed\n");
    return kExitSuccess;
  }
  int updated = 0, failed = 0;
  for (const auto& tool : tools) {
    std::printf("\n");
    if (update_single_tool(state, tool.name.c_str(), tool.version.c_str()) == 0) {
      ++updated;
    } else {
      ++failed;
    }
  }
  std::printf("\nfelk: %d updated, %d failed\n", updated, failed);
  return failed ? kExitFailure : kExitSuccess;
}

// Downloads the artifact server's executable, from the server itself when one is configured,
// else from its CI build.
int download_norvo(const std::string& platform, felk_temp_file& download) {
  felk_config_t config;
  if (felk_config_file_load(config) == 0 && config.configured) {
    const std::string url = config.url.str() + "/api/artifact/norvo/latest/" + platform;
    std::printf("felk: downloading norvo from norvo (%s)...\n", escape_controls(url).c_str());
    if (download.create() != 0) return -1;
    if (felk_download_url_with_auth(url, config.token.str(), download.path()) == 0) return 0;
    download.remove();
  }
  const felk_ci_job* ci = felk_ci_job_for(kNorvoCiJobs, platform);
  if (!ci || download.create() != 0) return -1;
  std::printf("felk: resolving norvo artifact via GitLab API...\n");
  const std::string repository = felk_setting_norvo_repository_url();
  if (repository.empty()) {
    std::fprintf(stderr,
                 "felk: no repository configured for norvo (set FELK_NORVO_REPOSITORY_URL)\n");
    return -1;
  }
  return felk_artifact_download(repository, ci->job, "develop", ci->path, download.path());
}

// The old executable stays under its name until the new one is in place; it is neither checked
// against a digest nor recorded in tools.json.
int update_norvo() {
  std::printf("felk: updating norvo...\n");
  const felk_platform_t platform = felk_platform_detect();
  if (platform == felk_platform_t::unknown) {
    std::fprintf(stderr, "felk: unknown platform\n");
    return kExitFailure;
  }
  felk_temp_file download;
  if (download_norvo(felk_platform_str(platform), download) != 0) return kExitFailure;
  const std::string bin = felk_tool_bin_dir();
  const std::string destination = bin + "/norvo" + felk_platform_exe_suffix();
  felk_mkdir_p(bin);
  const std::string backup = bin + "/norvo.backup." + std::to_string(getpid());
  if (felk_place_executable(download.path(), destination, backup) != felk_place_result::placed) {
    std::fprintf(stderr, "felk: could not install norvo to '%s'\n", destination.c_str());
    return kExitFailure;
  }
  std::printf("felk: norvo installed to %s\n", destination.c_str());
  std::printf("felk: verifying norvo...\n");
  std::string version;
  if (felk_tool_detect_version(destination, version) == 0) {
    std::printf("felk: norvo version %s\n", escape_controls(version).c_str());
  } else {
    std::printf("felk: norvo installed (version detection unavailable)\n");
  }
  return kExitSuccess;
}

int update_felk() {
  char command[] = "self-update";
  char felk[] = "felk";
  char* argv[] = {command, felk, nullptr};
  return cmd_self_update(2, argv);
}

}  // namespace

namespace {

// The dependencies an update names: every one of the project's with --deps, else the words
// given when each is a dependency of ./felk.json; none when the update is about tools.
std::optional<std::vector<std::string>> dependencies_named(int argc, char** argv) {
  felk_manifest_t m;
  if (argc < 2 || !bk_is_regular_file(project_paths::manifest) ||
      pkg_manifest_load(project_paths::manifest, m, false) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (argc == 2 && std::string_view(argv[1]) == "--deps") {
    for (const auto& d : m.deps) {
      if (!d.source.empty() && d.name != "ieee" && d.name != "std") names.push_back(d.name.str());
    }
    return names;
  }
  for (int i = 1; i < argc; ++i) {
    if (!dep_update_is_dependency(m, argv[i])) return std::nullopt;
    names.emplace_back(argv[i]);
  }
  return names;
}

int update_dependencies(const std::vector<std::string>& names) {
  if (project_lock_take() != 0) return kExitFailure;
  felk_manifest_t m;
  if (pkg_manifest_load_project(m) != 0) return kExitFailure;
  return dep_update(m, names) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

int cmd_update(int argc, char** argv) {
  if (const auto names = dependencies_named(argc, argv)) return update_dependencies(*names);
  if (argc < 2) return usage();
  update_options o;
  const cli_table table{
      .options =
          {
              {.names = {"--all"}, .apply = cli_set(o.all)},
              {.names = {"--norvo"}, .apply = cli_set(o.norvo)},
              {.names = {"--brask"}, .apply = cli_set(o.brask)},
              {.names = {"--felk"}, .apply = cli_set(o.felk)},
          },
      .other =
          [&o](const char* word) {
            if (word[0] == '-') return cli_unknown_option(word);
            o.tool = word;
            return 0;
          },
  };
  if (const int status = cli_read(argc, argv, 1, table); status != 0) return status;

  if (o.norvo) return update_norvo();
  if (o.brask) {
    std::fprintf(stderr, "felk: --brask not yet implemented\n");
    return kExitFailure;
  }
  if (o.felk || (!o.all && o.tool && std::string_view(o.tool) == "felk")) return update_felk();
  if (!o.tool && !o.all) return usage();

  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    std::fprintf(stderr, "felk: no indexes configured\n");
    return kExitFailure;
  }
  if (o.all) return update_all(state);
  return update_single_tool(state, o.tool, nullptr) == 0 ? kExitSuccess : kExitFailure;
}
