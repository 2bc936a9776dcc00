#include "cmd_install.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ci_artifact.hpp"
#include "download.hpp"
#include "felk.hpp"
#include "index.hpp"
#include "options.hpp"
#include "text.hpp"
#include "tool_install.hpp"

// "--force" counts only in first place; the words after the tool are ignored.
const command_decl install_command{
    .words = "install",
    .usage = {"install [--force] <tool>[@<version>]"},
    .options = {{.names = {"--force"},
                 .help = "install even where another program of that name is found on PATH"}},
    .column = 8,
    .other_words = cli_other_words::ignored,
};

namespace {

struct install_request {
  text<128> name;
  text<64> version;  // empty: the highest version
};

// The CI job that builds tools for the platform, and where the executable lies in its
// artifacts ("%s": the tool name).
constexpr felk_ci_job kToolCiJobs[] = {
    {"freebsd-amd64", "freebsd", "build/%s"}, {"windows-x86_64", "windows", "build/%s.exe"},
    {"linux-x86_64", "linux", "build/%s"},    {"linux-aarch64", "linux-aarch64", "build/%s"},
    {"macos-x86_64", "macos", "build/%s"},    {"macos-arm64", "macos-arm64", "build/%s"},
};

std::string artifact_path_for(const felk_ci_job& source, const std::string& name) {
  std::string path = source.path;
  path.replace(path.find("%s"), 2, name);
  return path;
}

// "--force" counts only in first place: later it is a word like any other. The first word that
// is not that option names the tool; the words after it are not read.
int read_arguments(int argc, char** argv, install_request& request) {
  bool force = false;
  const char* tool = nullptr;
  const cli_action word = [&](const char* w) {
    if (!tool) tool = w;
    return 0;
  };
  const cli_table table{
      .options = {{.names = {"--force"},
                   .apply =
                       [&](const char* w) {
                         if (tool || force) return word(w);
                         force = true;
                         return 0;
                       }}},
      .other = word,
  };
  if (const int status = cli_read(argc, argv, 1, install_command, table); status != 0) {
    return status;
  }
  g_felk_force_install = force;
  if (!tool) {
    std::fprintf(stderr, "Usage: felk install [--force] <tool>[@<version>]\n");
    return kExitUsage;
  }
  if (const int status = cli_refuse_option_as_name("install", tool); status != 0) return status;
  const std::string_view argument = tool;
  const std::size_t at_sign = argument.find('@');
  request.name = argument.substr(0, at_sign);
  if (at_sign != std::string_view::npos) request.version = argument.substr(at_sign + 1);
  return 0;
}

// Fills the temporary file from the first source that has the artifact. Returns 0 with
// `checked` telling whether the index's digest applies to what arrived, or -1.
int download_artifact(const felk_lib_t& lib, const felk_artifact_t& artifact,
                      const std::string& platform, const std::string& output, bool& checked) {
  checked = true;
  if (!artifact.url.empty()) {
    std::printf("felk: downloading from %s\n", escape_controls(artifact.url).c_str());
    return felk_download_artifact_url(artifact.url.str(), output);
  }
  const std::string name = lib.name.str();
  if (felk_norvo_try_download(name, platform, output) == 1) return 0;
  checked = false;
  std::printf("felk: resolving artifact via GitLab API...\n");
  const felk_ci_job* ci = felk_ci_job_for(kToolCiJobs, platform);
  if (!ci) return -1;
  return felk_artifact_download(lib.repository.str(), ci->job, "develop",
                                artifact_path_for(*ci, name), output);
}

int install(felk_index_state_t& state, const install_request& request) {
  const std::string name = request.name.str();
  const std::string shown = escape_controls(name);
  std::vector<const felk_lib_t*> matches;
  if (felk_index_find_lib(state, name.c_str(), nullptr, matches) != 0 || matches.empty()) {
    std::fprintf(stderr, "felk: tool '%s' not found in any index%s\n", shown.c_str(),
                 did_you_mean(name, felk_index_entry_names(state, "tool")).c_str());
    return kExitFailure;
  }
  const felk_lib_t* lib = felk_index_first_of_type(matches, "tool");
  if (!lib) {
    std::fprintf(stderr, "felk: '%s' is not a tool (no tool entries found)\n", shown.c_str());
    return kExitFailure;
  }
  std::string version;
  if (!request.version.empty()) {
    const std::string requirement = "=" + request.version.str();
    if (felk_index_resolve_best_version(*lib, requirement.c_str(), 1, &version, nullptr) != 0) {
      std::fprintf(stderr, "felk: version '%s' not found for tool '%s'\n",
                   escape_controls(request.version).c_str(), shown.c_str());
      return kExitFailure;
    }
  } else if (felk_index_resolve_best_version(*lib, nullptr, 1, &version, nullptr) != 0) {
    std::fprintf(stderr, "felk: no matching version found for tool '%s'\n", shown.c_str());
    return kExitFailure;
  }
  const std::string shown_version = escape_controls(version);
  std::printf("felk: installing %s v%s\n", shown.c_str(), shown_version.c_str());

  const felk_platform_t platform_code = felk_platform_detect();
  if (platform_code == felk_platform_t::unknown) {
    std::fprintf(stderr, "felk: unknown platform -- cannot install\n");
    return kExitFailure;
  }
  const std::string platform = felk_platform_str(platform_code);
  const felk_artifact_t* artifact = felk_index_find_artifact(*lib, version, platform);
  if (!artifact) {
    std::fprintf(stderr, "felk: no artifact for platform '%s' in %s v%s\n", platform.c_str(),
                 shown.c_str(), shown_version.c_str());
    return kExitFailure;
  }

  felk_temp_file download;
  if (download.create() != 0) return kExitFailure;
  bool checked = true;
  if (download_artifact(*lib, *artifact, platform, download.path(), checked) != 0)
    return kExitFailure;
  if (checked && !artifact->sha256.empty() &&
      felk_verify_sha256(download.path(), artifact->sha256.str(),
                         "felk: could not compute SHA256 of downloaded file\n") != 0) {
    return kExitFailure;
  }
  felk_index_state_free(state);
  if (felk_tool_install(download.path(), name, version) != 0) return kExitFailure;
  std::printf("felk: installed %s v%s\n", shown.c_str(), shown_version.c_str());
  return kExitSuccess;
}

}  // namespace

int cmd_install(int argc, char** argv) {
  install_request request;
  if (const int status = read_arguments(argc, argv, request); status != 0) return status;
  felk_index_state_t state;
  if (felk_index_load_all(state) != 0) {
    std::fprintf(stderr, "felk: no indexes configured (use 'felk index add')\n");
    return kExitFailure;
  }
  return install(state, request);
}
